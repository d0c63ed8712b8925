// A private network namespace for tests of the network monitor: links made
// there (veth pairs) are seen by no other process and vanish with the test
// process. The links are made with iproute2's `ip`, its arguments passed as
// a vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace platform {
namespace testing {

// Moves the calling thread into a network namespace of its own, tried once
// per process; later calls give the first answer. Threads the caller starts
// afterwards share it; threads started before stay outside. Call from the
// main thread before the test starts threads. False, with the reason, when
// the process may not.
bool EnterPrivateNetworkNamespace(std::string& why);

// Runs `ip` with the arguments; true when it exits with 0, else false with
// its error output in `why`.
bool RunIp(const std::vector<std::string>& arguments, std::string* why = nullptr);

}  // namespace testing
}  // namespace platform
