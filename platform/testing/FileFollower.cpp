/*
 * A loop on the follower's own thread reads what lies beyond offset_, hands on the whole lines and
 * waits for a write, the stop descriptor or the timeout. offset_ and partial_ are ready before the
 * thread starts and are then used by it alone, so they need no lock.
 */
#include "platform/testing/FileFollower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {
namespace testing {
namespace {

// Also wakes now and then without an event: a watch that could not be set
// still reads the file.
constexpr int kWakeMilliseconds = 20;
constexpr size_t kReadBlock = 65536;
constexpr size_t kEventBuffer = 4096;

}  // namespace

FileFollower::FileFollower(const std::string& path, LineHandler handler)
    : path_(path), handler_(std::move(handler)) {
  notify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (notify_ >= 0) inotify_add_watch(notify_, path_.c_str(), IN_MODIFY);
  struct stat status {};
  // If the file isn't there yet, offset_ stays 0 and the file is read from its beginning once it
  // appears.
  if (stat(path_.c_str(), &status) == 0) offset_ = status.st_size;
  thread_ = std::thread([this] { Follow(); });
}

FileFollower::~FileFollower() {
  stopping_ = true;
  const uint64_t one = 1;
  // Ends the poll at once, instead of at its timeout.
  if (stop_ >= 0) {
    const ssize_t ignored = ::write(stop_, &one, sizeof one);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  if (notify_ >= 0) close(notify_);
  if (stop_ >= 0) close(stop_);
}

void FileFollower::Follow() {
  while (!stopping_) {
    ReadNew();
    pollfd entries[2] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(entries, 2, kWakeMilliseconds) > 0) {
      if (entries[1].revents & POLLIN) return;
      char events[kEventBuffer];
      // The events only serve to wake the thread, but left in the queue they would make each later
      // poll return immediately.
      while (::read(notify_, events, sizeof events) > 0) {
      }
    }
  }
}

void FileFollower::ReadNew() {
  const int file = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  char buffer[kReadBlock];
  for (;;) {
    const ssize_t got = pread(file, buffer, sizeof buffer, static_cast<off_t>(offset_));
    if (got <= 0) break;
    offset_ += got;
    partial_.append(buffer, static_cast<size_t>(got));
  }
  close(file);
  // After "ab\ncd" has been read, "ab" is handed on and "cd" waits in partial_ for its newline.
  size_t start = 0;
  for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
    handler_(partial_.substr(start, end - start));
    start = end + 1;
  }
  partial_.erase(0, start);
}

}  // namespace testing
}  // namespace platform
