// What data protection and the protected settings share: publishing a file
// whole, as both do with the secrets they make.
#pragma once

#include "platform/types.h"

#include <string>
#include <sys/types.h>

namespace platform {
namespace protect {

// Publishes a file whole or not at all: the contents go into a temporary
// file (created exclusively, so no other writer shares it), which is then
// hard linked under the final name. link() fails when the name exists, so
// the first publisher wins and the others leave its file alone. With
// `chownFile` the file gets `owner` and `group`, else the thread's
// file-system identity's. A Win32 error on failure.
DWORD PublishFile(const std::string& path, const std::string& contents, mode_t mode, uid_t owner, gid_t group,
                  bool chownFile);

}  // namespace protect
}  // namespace platform
