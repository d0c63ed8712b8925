// Opening a device as another user, for the tests of who may open it.
#pragma once

#include <sys/types.h>

namespace platform {
namespace testing {

// Opens the device for reading and writing in a child that has become
// `uid` (its group too, no supplementary groups): 0 when the device opened,
// else the low byte of the last error; -1 when the child did not end
// normally.
int OpenDeviceAs(const wchar_t* device, uid_t uid);

}  // namespace testing
}  // namespace platform
