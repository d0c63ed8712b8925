// A pipe's access list as its socket's owner, group and mode bits
// (GetSecurityInfo, SetSecurityInfo on a server end; see security.h). It
// sits with the pipes rather than with files' access lists in
// security_access.cpp because it reads the pipe's socket.
#include "platform/pipes.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/pipes_internal.h"
#include "platform/security.h"
#include "platform/security_internal.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace {

using platform::security::DescribeObject;
using platform::security::FileIdentity;
using platform::security::IdentityOf;
using platform::security::KnownInformation;
using platform::security::ModeOfRequest;

// A pipe's server end: its socket file, with the permission bits the pipe
// keeps for it.
DWORD StatPipe(HANDLE handle, SE_OBJECT_TYPE type, const char* function, FileIdentity& file) {
  mode_t mode = 0;
  DWORD error = type == SE_KERNEL_OBJECT ? platform::pipes::PipeSocketOf(handle, file.path, mode)
                                         : static_cast<DWORD>(ERROR_NOT_SUPPORTED);
  if (error == ERROR_NOT_SUPPORTED) {
    platform::FailUnsupported(function, "objects other than a pipe's server end", ERROR_NOT_SUPPORTED);
    return error;
  }
  if (error != ERROR_SUCCESS) return error;
  if (lstat(file.path.c_str(), &file.status) != 0) return platform::Win32ErrorFromErrno(errno);
  file.status.st_mode = (file.status.st_mode & ~static_cast<mode_t>(07777)) | mode;
  return IdentityOf(file);
}

}  // namespace

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (!KnownInformation(info, "GetSecurityInfo")) return ERROR_NOT_SUPPORTED;
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  *descriptor = nullptr;
  FileIdentity file;
  const DWORD error = StatPipe(handle, type, "GetSecurityInfo", file);
  if (error != ERROR_SUCCESS) return error;
  return DescribeObject(file, info, owner, group, dacl, sacl, descriptor);
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      PACL dacl, PACL sacl) {
  FileIdentity file;
  DWORD error = StatPipe(handle, type, "SetSecurityInfo", file);
  if (error != ERROR_SUCCESS) return error;
  mode_t mode = 0;
  if ((error = ModeOfRequest("SetSecurityInfo", info, owner, group, dacl, sacl, file, mode)) != ERROR_SUCCESS)
    return error;
  return platform::pipes::SetPipeSocketMode(handle, mode);
}
