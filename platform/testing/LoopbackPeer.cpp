// Loopback peers for the Winsock tests (see LoopbackPeer.h), on Linux's
// socket calls.
#include "platform/testing/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace testing {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket bound to 127.0.0.1 at a port of the system's choosing, and
// that port; -1 (the test failed with the reason) when it can't be made.
int BindLoopback(uint16_t& port) {
  port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return -1;
  }
  // Port 0 lets bind pick a free port; getsockname then fills in the same address, from which the
  // port is read back.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Reported before the close, which could overwrite errno.
    ADD_FAILURE() << "bind to 127.0.0.1: " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Whether the descriptor has an event of `events` within the time.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeoutMs);
    // poll reports hang-ups and errors even when not asked for, so true can also mean that the
    // next recv finds the stream ended.
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Closes the connection held so far, so its descriptor doesn't leak, and leaves `other` at -1 so
// that only one object closes the descriptor. Without the self check, a self-move would close the
// connection.
LoopbackPeerConnection& LoopbackPeerConnection::operator=(LoopbackPeerConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool LoopbackPeerConnection::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL makes a
    // vanished peer an error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

std::string LoopbackPeerConnection::Read(size_t count, int timeoutMs) {
  // One deadline covers the whole call, however many pieces arrive: with 1000 ms and a first piece
  // after 300 ms, about 700 ms remain for the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitFor(fd_, POLLIN, static_cast<int>(left.count()))) break;
    char buffer[4096];
    // Asks for no more than is still missing, so later bytes stay in the socket for the next Read.
    // For a count of 5000, the first recv asks for 4096 bytes and, if it gets them all, the second
    // for 904.
    const size_t wanted = std::min(sizeof buffer, count - got.size());
    const ssize_t n = ::recv(fd_, buffer, wanted, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or an error ends the read, and what has arrived is returned; a short result is
    // how the caller notices.
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void LoopbackPeerConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoopbackPeerConnection::Reset() {
  if (fd_ < 0) return;
  // Lingering for 0 seconds makes the close send a reset instead of an orderly end, and unsent
  // data is dropped.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

LoopbackPeerListener::LoopbackPeerListener() {
  fd_ = BindLoopback(port_);
  if (fd_ >= 0 && ::listen(fd_, 16) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    ::close(fd_);
    // With -1 here, Accept returns an empty connection and the destructor doesn't close the
    // descriptor a second time.
    fd_ = -1;
    port_ = 0;
  }
}

LoopbackPeerListener::~LoopbackPeerListener() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackPeerConnection LoopbackPeerListener::Accept(int timeoutMs) {
  if (fd_ < 0 || !WaitFor(fd_, POLLIN, timeoutMs)) return LoopbackPeerConnection();
  return LoopbackPeerConnection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

// The socket is bound but never listens, so connecting to the port is refused, while holding it
// open keeps the system from giving the port to someone else.
RefusingLoopbackPort::RefusingLoopbackPort() { fd_ = BindLoopback(port_); }

RefusingLoopbackPort::~RefusingLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing
}  // namespace platform
