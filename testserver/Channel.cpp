/*
 * Moves bytes between callers and a socket, through TLS when an SSL object is given. Reads consume
 * buffer_ between start_ and end_ and call Fill once it is used up. Writes end in WriteAll, though
 * short answers may first gather in queued_, which is flushed before a read would block so that
 * both sides never wait for each other. Abort touches just closed_ and the socket; the buffer,
 * queue and SSL object have no lock and must stay with one thread.
 */
#include "testserver/Channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace testserver {

namespace {
constexpr size_t kMostSslWrite = 1 << 20;
}  // namespace

Channel::Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

Channel::~Channel() {
  SSL_free(ssl_);
  ::close(fd_);
}

bool Channel::Handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

bool Channel::Fill() {
  if (closed_) return false;
  // Callers use up the buffer before they call, so this rewind offers the read the full 65536
  // bytes.
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == sizeof buffer_) {
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (!FlushBeforeWaiting()) return false;
  const int room = static_cast<int>(sizeof buffer_ - end_);
  const int got = ssl_ ? SSL_read(ssl_, buffer_ + end_, room)
                       : static_cast<int>(::recv(fd_, buffer_ + end_, static_cast<size_t>(room), 0));
  if (got <= 0) return false;
  end_ += static_cast<size_t>(got);
  return true;
}

int64_t Channel::Drain() {
  int64_t count = static_cast<int64_t>(end_ - start_);
  start_ = end_ = 0;
  while (Fill()) {
    count += static_cast<int64_t>(end_ - start_);
    start_ = end_ = 0;
  }
  return count;
}

bool Channel::ReadLine(std::string& line, size_t most) {
  line.clear();
  for (;;) {
    const char* begin = buffer_ + start_;
    const char* feed = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (feed) {
      // With "ab\ncd" buffered, the line is "ab", start_ moves on by 3 and "cd" stays for the next
      // read. A line longer than `most` is consumed too, but refused.
      line.append(begin, static_cast<size_t>(feed - begin));
      start_ += static_cast<size_t>(feed - begin) + 1;
      return line.size() <= most;
    }
    line.append(begin, end_ - start_);
    start_ = end_;
    if (line.size() > most || !Fill()) return false;
  }
}

// With 100 bytes buffered and 40000 wanted, the 100 are copied first and the other 39900 are read
// directly, being at least 32768. Once less than that remains, Fill may read past the count and
// keeps the surplus for the next call. On failure `out` may be partly written.
bool Channel::ReadExact(char* out, size_t count) {
  while (count > 0) {
    if (start_ == end_) {
      // Large reads go straight into the caller's memory.
      if (count >= sizeof buffer_ / 2) {
        const int want = static_cast<int>(std::min<size_t>(count, 1 << 20));
        if (!FlushBeforeWaiting()) return false;
        const int got = closed_ ? -1
                        : ssl_  ? SSL_read(ssl_, out, want)
                                : static_cast<int>(::recv(fd_, out, static_cast<size_t>(want), 0));
        if (got <= 0) return false;
        out += got;
        count -= static_cast<size_t>(got);
        continue;
      }
      if (!Fill()) return false;
    }
    const size_t take = std::min(count, end_ - start_);
    std::memcpy(out, buffer_ + start_, take);
    start_ += take;
    out += take;
    count -= take;
  }
  return true;
}

bool Channel::ReadExact(std::string& out, size_t count) {
  out.resize(count);
  return count == 0 || ReadExact(&out[0], count);
}

bool Channel::WaitReadable(int milliseconds) {
  // SSL_has_pending also sees the records read ahead but not yet decrypted.
  if (start_ != end_ || (ssl_ && SSL_has_pending(ssl_))) return true;
  // The peer may be waiting for these answers before it sends more, so they must go before the
  // poll.
  if (!FlushQueued()) return false;
  pollfd entry = {fd_, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) > 0;
}

bool Channel::WaitUnlessHungUp(int64_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (closed_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    // Unread bytes of the request do not end the wait; a hang-up does. The
    // steps bound how late an Abort is seen.
    pollfd entry = {fd_, POLLRDHUP, 0};
    // A wait of 250 ms polls for about 100, 100 and 50 ms, checking closed_ before each step.
    if (::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, 100))) > 0 &&
        (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return false;
  }
}

bool Channel::Queue(const std::string& bytes) {
  if (closed_) return false;
  queued_ += bytes;
  return true;
}

bool Channel::FlushBeforeWaiting() {
  if (queued_.empty() || (ssl_ && SSL_has_pending(ssl_))) return true;
  pollfd entry = {fd_, POLLIN, 0};
  // Input is already there, so the read will not block and the answers can go on gathering.
  if (::poll(&entry, 1, 0) > 0) return true;
  return FlushQueued();
}

bool Channel::FlushQueued() {
  if (queued_.empty()) return true;
  std::string out;
  // The queue is emptied before the write, so a failed flush is not repeated by a later one.
  out.swap(queued_);
  return WriteAll(out.data(), out.size());
}

bool Channel::WriteAll(const char* data, size_t size) {
  if (closed_) return false;
  if (ssl_) {
    // One record run at a time: a length past INT_MAX (a restored file of
    // 2 GiB) would not fit SSL_write's count.
    while (size > 0) {
      const int piece = static_cast<int>(std::min<size_t>(size, kMostSslWrite));
      if (SSL_write(ssl_, data, piece) != piece) return false;
      data += piece;
      size -= static_cast<size_t>(piece);
    }
    return true;
  }
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool Channel::Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

bool Channel::Write(const char* bytes, size_t size) {
  if (!queued_.empty()) {
    // One write for the answers held back and these bytes, unless these go
    // in pieces.
    if (split_ == 0) {
      queued_.append(bytes, size);
      return FlushQueued();
    }
    if (!FlushQueued()) return false;
  }
  if (split_ == 0) return WriteAll(bytes, size);
  // A split of 3 sends 8 bytes as 3, 3 and 2, pausing before the second and third.
  for (size_t at = 0; at < size; at += split_) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!WriteAll(bytes + at, std::min(split_, size - at))) return false;
  }
  return true;
}

void Channel::Close(bool orderly) {
  // Queued answers must precede SSL_shutdown, as no data can be written after close_notify.
  if (orderly && !closed_) FlushQueued();
  if (orderly && ssl_ && !closed_) SSL_shutdown(ssl_);
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Channel::Abort() {
  // Set before the shutdown, so a thread woken by it finds closed_ true. The descriptor stays open
  // until the destructor, so its number cannot be reused meanwhile.
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace testserver
