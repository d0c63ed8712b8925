// Follows the test server's request log while a test runs: a thread of its
// own wakes at each write to the file (inotify) and hands every new whole
// line to the callback, so that a point of a run marked by the server (an
// upload's patch list read, a batch committed) is acted on as it is logged.
// The file is appended to by every start of the server on the same state,
// so one follower serves the whole test; it starts at the file's end.
#pragma once

#include "platform/testing/FileFollower.h"

#include <string>
#include <utility>

namespace reliability_testing {

class RequestLogTail {
 public:
  using LineHandler = platform::testing::FileFollower::LineHandler;

  RequestLogTail(const std::string& path, LineHandler handler) : m_follower(path, std::move(handler)) {}

 private:
  platform::testing::FileFollower m_follower;
};

}  // namespace reliability_testing
