// Follows the test server's request log while a test runs: a thread of its
// own wakes at each write to the file (inotify) and hands every new whole
// line to the callback, so that a point of a run marked by the server (an
// upload's patch list read, a batch committed) is acted on as it is logged.
// The file is appended to by every start of the server on the same state,
// so one follower serves the whole test; it starts at the file's end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace reliability_testing {

class RequestLogTail {
 public:
  using LineHandler = std::function<void(const std::string&)>;

  RequestLogTail(const std::string& path, LineHandler handler) : m_path(path), m_handler(std::move(handler)) {
    m_notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_notify >= 0) inotify_add_watch(m_notify, m_path.c_str(), IN_MODIFY);
    struct stat status {};
    if (stat(m_path.c_str(), &status) == 0) m_offset = status.st_size;
    m_thread = std::thread([this] { Follow(); });
  }
  ~RequestLogTail() {
    m_stopping = true;
    const uint64_t one = 1;
    if (m_stop >= 0) {
      const ssize_t ignored = ::write(m_stop, &one, sizeof one);
      (void)ignored;
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_notify >= 0) close(m_notify);
    if (m_stop >= 0) close(m_stop);
  }
  RequestLogTail(const RequestLogTail&) = delete;
  RequestLogTail& operator=(const RequestLogTail&) = delete;

 private:
  void Follow() {
    while (!m_stopping) {
      ReadNew();
      pollfd entries[2] = {{m_notify, POLLIN, 0}, {m_stop, POLLIN, 0}};
      // Also wakes now and then without an event: a watch that could not be
      // set still reads the file.
      if (::poll(entries, 2, 20) > 0) {
        if (entries[1].revents & POLLIN) return;
        char events[4096];
        while (::read(m_notify, events, sizeof events) > 0) {
        }
      }
    }
  }
  void ReadNew() {
    const int file = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    char buffer[65536];
    for (;;) {
      const ssize_t got = pread(file, buffer, sizeof buffer, m_offset);
      if (got <= 0) break;
      m_offset += got;
      m_partial.append(buffer, static_cast<size_t>(got));
    }
    close(file);
    size_t start = 0;
    for (size_t end = m_partial.find('\n'); end != std::string::npos; end = m_partial.find('\n', start)) {
      m_handler(m_partial.substr(start, end - start));
      start = end + 1;
    }
    m_partial.erase(0, start);
  }

  const std::string m_path;
  const LineHandler m_handler;
  int m_notify = -1;
  int m_stop = -1;
  std::atomic<bool> m_stopping{false};
  off_t m_offset = 0;
  std::string m_partial;
  std::thread m_thread;
};

}  // namespace reliability_testing
