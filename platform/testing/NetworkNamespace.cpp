/*
 * Looks for the ip program at fixed paths, moves the calling thread into its own network
 * namespace, and runs ip as a child process. A child inherits the namespace of the thread that
 * starts it, so enter first, then call RunIp from that thread or one it started later.
 */
#include "platform/testing/NetworkNamespace.h"

#include "platform/testing/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <unistd.h>

namespace platform {
namespace testing {

namespace {

std::string IpProgram() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return std::string();
}

}  // namespace

bool EnterPrivateNetworkNamespace(std::string& why) {
  static std::mutex lock;
  static bool tried = false;
  static bool entered = false;
  static std::string failure;
  std::lock_guard<std::mutex> guard(lock);
  // Set before the attempt, so a failure sticks as well and later calls report the stored reason
  // without another unshare.
  if (!tried) {
    tried = true;
    if (IpProgram().empty()) {
      failure = "iproute2's ip is not installed";
    } else if (unshare(CLONE_NEWNET) != 0) {
      failure = std::string("cannot enter a network namespace: ") + std::strerror(errno);
    } else {
      entered = true;
    }
  }
  if (!entered) why = failure;
  return entered;
}

bool RunIp(const std::vector<std::string>& arguments, std::string* why) {
  const std::string program = IpProgram();
  if (program.empty()) {
    if (why) *why = "iproute2's ip is not installed";
    return false;
  }
  const ProcessResult result = RunProcess(program, arguments);
  if (result.code == 0) return true;
  if (why) *why = "ip exited with " + std::to_string(result.code) + ": " + result.err;
  return false;
}

}  // namespace testing
}  // namespace platform
