// Follows a file that another process appends lines to while a test runs:
// a thread of its own wakes at each write to the file (inotify) and hands
// every new whole line to the callback, so that a test acts on a point the
// writer logged as it is logged. It starts at the file's end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace platform {
namespace testing {

class FileFollower {
 public:
  using LineHandler = std::function<void(const std::string&)>;

  // The handler is called on the follower's thread, a line at a time, in
  // the file's order.
  FileFollower(const std::string& path, LineHandler handler);
  // Stops the thread; lines written after the last wake are not handed on.
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

 private:
  void Follow();
  void ReadNew();

  const std::string path_;
  const LineHandler handler_;
  int notify_ = -1;
  int stop_ = -1;
  std::atomic<bool> stopping_{false};
  std::int64_t offset_ = 0;
  std::string partial_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace platform
