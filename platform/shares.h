// Network connections: WNetAddConnection2W and WNetCancelConnection2W.
//
// A share \\server\share is connected by mounting it with mount.cifs at the
// directory run/shares/<server>/<share> below the machine root. That needs
// a machine that allows it: the process runs as root and /sbin/mount.cifs
// exists; elsewhere the calls fail with ERROR_NOT_SUPPORTED and a
// diagnostic line. The password reaches mount.cifs only through a
// credentials file (mode 0600, in the private directory run/share-credentials
// of mode 0700) named by the option credentials=<file>, removed as soon as
// the mount program has ended; it never appears on a command line, in the
// program's environment or in a diagnostic line.
//
// The layer's path translation does not resolve UNC paths (see paths.h):
// connecting mounts the share and reports the outcome, but file functions
// given \\server\share\... still fail with ERROR_NOT_SUPPORTED.
//
// Supported: a disk resource (RESOURCETYPE_DISK or RESOURCETYPE_ANY) with no
// local device name and no provider, flags 0. A user name may carry a domain
// (domain\user). Drive-letter redirection and other flags fail with
// ERROR_NOT_SUPPORTED.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

#include <string>

#define RESOURCETYPE_ANY 0x00000000u
#define RESOURCETYPE_DISK 0x00000001u

#define RESOURCE_CONNECTED 0x00000001u
#define RESOURCE_GLOBALNET 0x00000002u

#ifndef ERROR_BAD_DEV_TYPE
#define ERROR_BAD_DEV_TYPE 66L
#endif
#ifndef ERROR_BADKEY
#define ERROR_BADKEY 1010L
#endif
#ifndef ERROR_OPEN_FILES
#define ERROR_OPEN_FILES 2401L
#endif

typedef struct _NETRESOURCEW {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPWSTR lpLocalName;
  LPWSTR lpRemoteName;
  LPWSTR lpComment;
  LPWSTR lpProvider;
} NETRESOURCEW, *LPNETRESOURCEW;

// Connects the share named by lpRemoteName with the password and user (null
// or empty: none). The result is the error code (NO_ERROR when mounted);
// the thread's last error is set to it as well. ERROR_INVALID_PARAMETER for
// a null resource or remote name or a user or password the credentials file
// can't hold (a line end); ERROR_BAD_NET_NAME for a name that is not
// \\server\share; ERROR_BAD_DEV_TYPE for a resource type other than disk;
// ERROR_BAD_PROVIDER for a provider; ERROR_SESSION_CREDENTIAL_CONFLICT when
// the share is mounted already; ERROR_NOT_SUPPORTED as above; a failed mount
// is ERROR_UNEXP_NET_ERR.
DWORD WNetAddConnection2W(LPNETRESOURCEW netResource, LPCWSTR password, LPCWSTR userName, DWORD flags);

// Unmounts the share \\server\share and removes its mount directory.
// ERROR_NOT_CONNECTED when it is not mounted; ERROR_OPEN_FILES when it is
// busy and force is false; ERROR_INVALID_PARAMETER for a null name;
// ERROR_BAD_NET_NAME for a name that is not \\server\share; local device
// names and flags fail with ERROR_NOT_SUPPORTED.
DWORD WNetCancelConnection2W(LPCWSTR name, DWORD flags, BOOL force);

namespace platform {

constexpr const char* kShareMountProgram = "/sbin/mount.cifs";
constexpr const char* kSharesDirectory = "run/shares";
constexpr const char* kShareCredentialsDirectory = "run/share-credentials";

// The Linux directory where \\server\share is mounted; false (last error
// ERROR_BAD_NET_NAME) for a name that is not \\server\share.
bool ShareMountPoint(const std::wstring& share, std::string& directory);

// For tests: the program run in place of mount.cifs (empty restores it).
// The program is called as mount.cifs is: //server/share <directory> -o
// credentials=<file>.
void SetShareMountProgram(const std::string& program);

}  // namespace platform
