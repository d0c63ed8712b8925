/*
 * Translates errno values into Win32 and Winsock codes and keeps the last error that the
 * Windows-style calls report through. The last error is held per thread, so a failure in one
 * thread doesn't disturb another. FailUnsupported joins it with the diagnostics, for calls the
 * platform can't serve.
 */
#include "platform/errors.h"

#include "platform/diagnostics.h"

#include <cerrno>
#include <cstdio>

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

namespace platform {

// The mapping can't be reversed, as several errno values share a code: EPERM, EACCES and EISDIR
// all become ERROR_ACCESS_DENIED. Values not listed become ERROR_GEN_FAILURE, so a caller that
// must tell a condition apart needs its own case here.
DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EPERM:
    case EACCES:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return ERROR_IO_DEVICE;
    case ENOSYS:
    // ENOTSUP is the same number on Linux, so adding it as another case wouldn't compile.
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EAGAIN: return ERROR_RETRY;
    case EINTR:
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ECONNRESET: return ERROR_NETNAME_DELETED;
    case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
    case ENETUNREACH:
    case ENETDOWN: return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN: return ERROR_HOST_UNREACHABLE;
    case EADDRINUSE: return ERROR_ADDRESS_ALREADY_ASSOCIATED;
    case ENOTCONN: return ERROR_NOT_CONNECTED;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ESPIPE: return ERROR_SEEK;
    case ENODEV:
    case ENXIO: return ERROR_DEV_NOT_EXIST;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ECHILD: return ERROR_WAIT_NO_CHILDREN;
    case EFAULT: return ERROR_NOACCESS;
    case ENOLCK: return ERROR_LOCK_FAILED;
    case EDEADLK: return ERROR_POSSIBLE_DEADLOCK;
    case EMLINK: return ERROR_TOO_MANY_LINKS;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
    case ESRCH:
    case E2BIG: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
  }
}

// Has its own table because sockets need other codes for the same errno: EINTR is WSAEINTR here
// but ERROR_OPERATION_ABORTED above, and EDQUOT is WSAEDQUOT, not ERROR_DISK_FULL.
int WsaErrorFromErrno(int error) {
  switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EPERM:
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN:  // EWOULDBLOCK is the same number on Linux
    // A nonblocking connect that is under way reports EINPROGRESS on Linux, where Winsock gives
    // WSAEWOULDBLOCK.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // A write to a connection the peer has reset is EPIPE on Linux (after
    // the first ECONNRESET); Windows reports the reset each time.
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    // The rest falls back to the Win32 table, so the result isn't limited to WSA codes: ENOENT
    // gives ERROR_FILE_NOT_FOUND.
    default: return static_cast<int>(Win32ErrorFromErrno(error));
  }
}

// Call it right after the failing call, since another library call in between may change errno.
DWORD SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }

DWORD SetLastErrorFromErrno(int error) {
  const DWORD code = Win32ErrorFromErrno(error);
  SetLastError(code);
  return code;
}

void FailUnsupported(const char* function, const char* what, DWORD error) {
  char line[512];
  // Text beyond 511 characters is cut off, and the line still ends with a NUL.
  std::snprintf(line, sizeof line, "%s: %s is not supported on this platform (error %u)",
                function, what, static_cast<unsigned>(error));
  ReportDiagnostic(line);
  // Set last, because the sink runs arbitrary code that may change the last error on this thread.
  SetLastError(error);
}

}  // namespace platform
