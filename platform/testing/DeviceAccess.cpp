/*
 * Forks a child that gives up its identity, tries the open and reports the outcome through its
 * exit status, so the calling process keeps its own user.
 */
#include "platform/testing/DeviceAccess.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace testing {

int OpenDeviceAs(const wchar_t* device, uid_t uid) {
  const pid_t child = fork();
  if (child == 0) {
    // The groups go first: once setuid has given root up, the process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(250);
    HANDLE opened =
        CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    _exit(opened == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0xFF) : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace testing
}  // namespace platform
