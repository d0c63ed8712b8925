// FormatMessageW and LocalFree; see messages.h for the forms supported.
//
// The formatter walks the pattern once and builds the output in a
// std::wstring; only when the whole text is known is it copied to the
// caller's buffer or to a new one, so a failure part-way through never
// leaves a half-written result behind.
#include "platform/messages.h"

#include "platform/buffers_internal.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <string>

namespace {

using platform::FailWith;

// These are the flags FormatMessageW accepts, and a bit outside this set makes it refuse the call.
// The width mask is included as a whole so that its bits get past this first check. FormatMessageW
// then looks at them on their own and takes just zero or the full mask.
constexpr DWORD kSupportedFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                  FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM |
                                  FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;

// The widest field and the longest precision an insert may ask for. Real
// patterns use a few characters; the bound keeps a damaged pattern (one
// from a resource file, say) from asking for gigabytes of padding.
constexpr unsigned kMaxFieldWidth = 4096;

// Primary language identifiers, compared with the low ten bits of the caller's language ID. Both
// lead to the same English table, so neutral acts as a default and not as a language of its own.
constexpr WORD kLangNeutral = 0x00;
constexpr WORD kLangEnglish = 0x09;

// One row of the system message table. The table must be in ascending order of code, with no code
// twice, because FindSystemMessage searches it by halving.
struct SystemMessage {
  DWORD code;
  // The text is a pattern and not finished output: Expand interprets its percent signs. Some rows
  // hold inserts such as %1, which fail unless the caller supplies arguments or sets
  // FORMAT_MESSAGE_IGNORE_INSERTS. A new text with a literal percent sign must write it as %%. The
  // pointers refer to string literals, so nothing has to free them.
  const wchar_t* text;  // without the closing CR LF, which every text gets
};

// The usual English texts of the codes in errors.h, sorted by code.
constexpr SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, L"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, L"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, L"Access is denied."},
    {ERROR_INVALID_HANDLE, L"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, L"An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_ACCESS, L"The access code is invalid."},
    {ERROR_INVALID_DATA, L"The data is invalid."},
    {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, L"The system cannot find the drive specified."},
    {ERROR_NOT_SAME_DEVICE, L"The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, L"There are no more files."},
    {ERROR_WRITE_PROTECT, L"The media is write protected."},
    {ERROR_NOT_READY, L"The device is not ready."},
    {ERROR_CRC, L"Data error (cyclic redundancy check)."},
    {ERROR_BAD_LENGTH, L"The program issued a command but the command length is incorrect."},
    {ERROR_SEEK, L"The drive cannot locate a specific area or track on the disk."},
    {ERROR_WRITE_FAULT, L"The system cannot write to the specified device."},
    {ERROR_READ_FAULT, L"The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, L"The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     L"The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, L"Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, L"The disk is full."},
    {ERROR_NOT_SUPPORTED, L"The request is not supported."},
    {ERROR_BAD_NETPATH, L"The network path was not found."},
    {ERROR_NETWORK_BUSY, L"The network is busy."},
    {ERROR_DEV_NOT_EXIST, L"The specified network resource or device is no longer available."},
    {ERROR_UNEXP_NET_ERR, L"An unexpected network error occurred."},
    {ERROR_NETNAME_DELETED, L"The specified network name is no longer available."},
    {ERROR_NETWORK_ACCESS_DENIED, L"Network access is denied."},
    {ERROR_BAD_NET_NAME, L"The network name cannot be found."},
    {ERROR_FILE_EXISTS, L"The file exists."},
    {ERROR_CANNOT_MAKE, L"The directory or file cannot be created."},
    {ERROR_INVALID_PASSWORD, L"The specified network password is not correct."},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, L"The pipe has been ended."},
    {ERROR_OPEN_FAILED, L"The system cannot open the device or file specified."},
    {ERROR_BUFFER_OVERFLOW, L"The file name is too long."},
    {ERROR_DISK_FULL, L"There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, L"This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, L"The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_INVALID_LEVEL, L"The system call level is not correct."},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found."},
    {ERROR_WAIT_NO_CHILDREN, L"There are no child processes to wait for."},
    {ERROR_NEGATIVE_SEEK, L"An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, L"The directory is not empty."},
    {ERROR_NOT_LOCKED, L"The segment is already unlocked."},
    {ERROR_BAD_ARGUMENTS, L"One or more arguments are not correct."},
    {ERROR_BAD_PATHNAME, L"The specified path is invalid."},
    {ERROR_LOCK_FAILED, L"Unable to lock a region of a file."},
    {ERROR_BUSY, L"The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, L"%1 is not a valid Win32 application."},
    {ERROR_ENVVAR_NOT_FOUND, L"The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, L"The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, L"The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_BAD_PIPE, L"The pipe state is invalid."},
    {ERROR_PIPE_BUSY, L"All pipe instances are busy."},
    {ERROR_NO_DATA, L"The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, L"No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, L"More data is available."},
    {ERROR_NO_MORE_ITEMS, L"No more data is available."},
    {ERROR_DIRECTORY, L"The directory name is invalid."},
    {ERROR_NOT_OWNER, L"Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, L"Too many posts were made to a semaphore."},
    {ERROR_PARTIAL_COPY, L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {ERROR_MR_MID_NOT_FOUND,
     L"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_INVALID_ADDRESS, L"Attempt to access invalid address."},
    {ERROR_ARITHMETIC_OVERFLOW, L"Arithmetic result exceeded 32 bits."},
    {ERROR_PIPE_CONNECTED, L"There is a process on other end of the pipe."},
    {ERROR_PIPE_LISTENING, L"Waiting for a process to open the other end of the pipe."},
    {ERROR_ELEVATION_REQUIRED, L"The requested operation requires elevation."},
    {ERROR_OPERATION_ABORTED,
     L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, L"Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, L"Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, L"Invalid access to memory location."},
    {ERROR_STACK_OVERFLOW, L"Recursion too deep; the stack overflowed."},
    {ERROR_INVALID_FLAGS, L"Invalid flags."},
    {ERROR_UNRECOGNIZED_VOLUME,
     L"The volume does not contain a recognized file system.\r\n"
     L"Please make sure that all required file system drivers are loaded and that the volume is not corrupted."},
    {ERROR_NO_TOKEN, L"An attempt was made to reference a token that does not exist."},
    {ERROR_CANTOPEN, L"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, L"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, L"The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, L"The configuration registry database is corrupt."},
    {ERROR_REGISTRY_IO_FAILED,
     L"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write "
     L"out, or flush, one of the files that contain the system's image of the registry."},
    {ERROR_NOT_REGISTRY_FILE,
     L"The system has attempted to load or restore a file into the registry, but the specified file is not in a "
     L"registry file format."},
    {ERROR_KEY_DELETED, L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_INVALID_SERVICE_CONTROL, L"The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, L"The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, L"An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     L"The service cannot be started, either because it is disabled or because it has no enabled devices "
     L"associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, L"The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, L"The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, L"The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, L"The service process could not connect to the service controller."},
    {ERROR_SERVICE_SPECIFIC_ERROR, L"The service has returned a service-specific error code."},
    {ERROR_PROCESS_ABORTED, L"The process terminated unexpectedly."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, L"The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, L"The specified service already exists."},
    {ERROR_SERVICE_NEVER_STARTED, L"No attempts to start the service have been made since the last boot."},
    {ERROR_NO_UNICODE_TRANSLATION, L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_SHUTDOWN_IN_PROGRESS, L"A system shutdown is in progress."},
    {ERROR_IO_DEVICE, L"The request could not be performed because of an I/O device error."},
    {ERROR_POSSIBLE_DEADLOCK, L"A potential deadlock condition has been detected."},
    {ERROR_TOO_MANY_LINKS, L"An attempt was made to create more links on a file than the file system supports."},
    {ERROR_DEVICE_NOT_CONNECTED, L"The device is not connected."},
    {ERROR_NOT_FOUND, L"Element not found."},
    {ERROR_BAD_DEVICE, L"The specified device name is invalid."},
    {ERROR_CONNECTION_UNAVAIL, L"The device is not currently connected but it is a remembered connection."},
    {ERROR_BAD_PROVIDER, L"The specified network provider name is invalid."},
    {ERROR_EXTENDED_ERROR, L"An extended error has occurred."},
    {ERROR_SESSION_CREDENTIAL_CONFLICT,
     L"Multiple connections to a server or shared resource by the same user, using more than one user name, are "
     L"not allowed. Disconnect all previous connections to the server or shared resource and try again."},
    {ERROR_NO_NETWORK, L"The network is not present or not started."},
    {ERROR_CANCELLED, L"The operation was canceled by the user."},
    {ERROR_CONNECTION_REFUSED, L"The remote computer refused the network connection."},
    {ERROR_ADDRESS_ALREADY_ASSOCIATED, L"The network transport endpoint already has an address associated with it."},
    {ERROR_NETWORK_UNREACHABLE,
     L"The network location cannot be reached. For information about network troubleshooting, see Windows Help."},
    {ERROR_HOST_UNREACHABLE,
     L"The network location cannot be reached. For information about network troubleshooting, see Windows Help."},
    {ERROR_CONNECTION_ABORTED, L"The network connection was aborted by the local system."},
    {ERROR_RETRY, L"The operation could not be completed. A retry should be performed."},
    {ERROR_NOT_LOGGED_ON,
     L"The operation being requested was not performed because the user has not logged on to the network. The "
     L"specified service does not exist."},
    {ERROR_NOT_ALL_ASSIGNED, L"Not all privileges or groups referenced are assigned to the caller."},
    {ERROR_INVALID_OWNER, L"This security ID may not be assigned as the owner of this object."},
    {ERROR_NO_SUCH_LOGON_SESSION, L"A specified logon session does not exist. It may already have been terminated."},
    {ERROR_NO_SUCH_PRIVILEGE, L"A specified privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, L"A required privilege is not held by the client."},
    {ERROR_NO_SUCH_USER, L"The specified account does not exist."},
    {ERROR_NO_SUCH_GROUP, L"The specified group does not exist."},
    {ERROR_MEMBER_NOT_IN_GROUP, L"The specified user account is not a member of the specified group account."},
    {ERROR_LOGON_FAILURE, L"Logon failure: unknown user name or bad password."},
    {ERROR_NONE_MAPPED, L"No mapping between account names and security IDs was done."},
    {ERROR_INVALID_SID, L"The security ID structure is invalid."},
    {ERROR_INVALID_SECURITY_DESCR, L"The security descriptor structure is invalid."},
    {ERROR_BAD_IMPERSONATION_LEVEL,
     L"Either a required impersonation level was not provided, or the provided impersonation level is invalid."},
    {ERROR_INTERNAL_ERROR, L"An internal error occurred."},
    {ERROR_FILE_CORRUPT, L"The file or directory is corrupted and unreadable."},
    {ERROR_DISK_CORRUPT, L"The disk structure is corrupted and unreadable."},
    {ERROR_NO_SYSTEM_RESOURCES, L"Insufficient system resources exist to complete the requested service."},
    {ERROR_TIMEOUT, L"This operation returned because the timeout period expired."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, L"The specified image file did not contain a resource section."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, L"The specified resource type cannot be found in the image file."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, L"The specified resource name cannot be found in the image file."},
    {ERROR_RESOURCE_LANG_NOT_FOUND, L"The specified resource language ID cannot be found in the image file."},
    {ERROR_CANT_ACCESS_FILE, L"The file cannot be accessed by the system."},
    {ERROR_CANT_RESOLVE_FILENAME, L"The name of the file cannot be resolved by the system."},
    {ERROR_NOT_CONNECTED, L"This network connection does not exist."},
    {ERROR_NOT_A_REPARSE_POINT, L"The file or directory is not a reparse point."},
    {ERROR_INVALID_REPARSE_DATA, L"The data present in the reparse buffer is invalid."},
    {ERROR_FILE_READ_ONLY, L"The specified file is read only."},
    {WSAEINTR, L"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEBADF, L"The file handle supplied is not valid."},
    {WSAEACCES, L"An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, L"The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, L"An invalid argument was supplied."},
    {WSAEMFILE, L"Too many open sockets."},
    {WSAEWOULDBLOCK, L"A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, L"A blocking operation is currently executing."},
    {WSAEALREADY,
     L"An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {WSAENOTSOCK, L"An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, L"A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE,
     L"A message sent on a datagram socket was larger than the internal message buffer or some other network "
     L"limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {WSAEPROTOTYPE,
     L"A protocol was specified in the socket function call that does not support the semantics of the socket "
     L"type requested."},
    {WSAENOPROTOOPT,
     L"An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {WSAEPROTONOSUPPORT,
     L"The requested protocol has not been configured into the system, or no implementation for it exists."},
    {WSAESOCKTNOSUPPORT, L"The support for the specified socket type does not exist in this address family."},
    {WSAEOPNOTSUPP, L"The attempted operation is not supported for the type of object referenced."},
    {WSAEPFNOSUPPORT,
     L"The protocol family has not been configured into the system or no implementation for it exists."},
    {WSAEAFNOSUPPORT, L"An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, L"The requested address is not valid in its context."},
    {WSAENETDOWN, L"A socket operation encountered a dead network."},
    {WSAENETUNREACH, L"A socket operation was attempted to an unreachable network."},
    {WSAENETRESET,
     L"The connection has been broken due to keep-alive activity detecting a failure while the operation was in "
     L"progress."},
    {WSAECONNABORTED, L"An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, L"An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS,
     L"An operation on a socket could not be performed because the system lacked sufficient buffer space or "
     L"because a queue was full."},
    {WSAEISCONN, L"A connect request was made on an already connected socket."},
    {WSAENOTCONN,
     L"A request to send or receive data was disallowed because the socket is not connected and (when sending on "
     L"a datagram socket using a sendto call) no address was supplied."},
    {WSAESHUTDOWN,
     L"A request to send or receive data was disallowed because the socket had already been shut down in that "
     L"direction with a previous shutdown call."},
    {WSAETOOMANYREFS, L"Too many references to some kernel object."},
    {WSAETIMEDOUT,
     L"A connection attempt failed because the connected party did not properly respond after a period of time, "
     L"or established connection failed because connected host has failed to respond."},
    {WSAECONNREFUSED, L"No connection could be made because the target machine actively refused it."},
    {WSAELOOP, L"Cannot translate name."},
    {WSAENAMETOOLONG, L"Name component or name was too long."},
    {WSAEHOSTDOWN, L"A socket operation failed because the destination host was down."},
    {WSAEHOSTUNREACH, L"A socket operation was attempted to an unreachable host."},
    {WSAENOTEMPTY, L"Cannot remove a directory that is not empty."},
    {WSAEUSERS, L"Ran out of quota."},
    {WSAEDQUOT, L"Ran out of disk quota."},
    {WSAESTALE, L"File handle reference is no longer available."},
    {WSAEREMOTE, L"Item is not available locally."},
    {WSASYSNOTREADY,
     L"WSAStartup cannot function at this time because the underlying system it uses to provide network services "
     L"is currently unavailable."},
    {WSAVERNOTSUPPORTED, L"The Windows Sockets version requested is not supported."},
    {WSANOTINITIALISED, L"Either the application has not called WSAStartup, or WSAStartup failed."},
    {WSAEDISCON,
     L"Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown "
     L"sequence."},
    {WSAHOST_NOT_FOUND, L"No such host is known."},
    {WSATRY_AGAIN,
     L"This is usually a temporary error during hostname resolution and means that the local server did not "
     L"receive a response from an authoritative server."},
    {WSANO_RECOVERY, L"A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, L"The requested name is valid, but no data of the requested type was found."},
};

// Compares each row with the one before it at compile time, so a row added in the wrong place
// stops the build and does not turn into a failed lookup at run time.
constexpr bool IsSortedByCode() {
  for (size_t i = 1; i < std::size(kSystemMessages); ++i) {
    // Using >= and not > also rejects equal neighbours. Two constant names with the same value
    // would otherwise leave one of their texts unreachable.
    if (kSystemMessages[i - 1].code >= kSystemMessages[i].code) return false;
  }
  return true;
}
static_assert(IsSortedByCode(), "FindSystemMessage is a binary search over the codes");

// Returns the text for a code, or null when the table has no row for it. The result lives as long
// as the program and must not be freed.
const wchar_t* FindSystemMessage(DWORD code) {
  const auto end = std::end(kSystemMessages);
  const auto found = std::lower_bound(std::begin(kSystemMessages), end, code,
                                      [](const SystemMessage& entry, DWORD value) { return entry.code < value; });
  // lower_bound gives the first row whose code is not less than the one sought, which may be a
  // higher code or the end of the table. The end must be ruled out before the row is read, and the
  // codes compared before its text is used.
  return found != end && found->code == code ? found->text : nullptr;
}

// Why a format failed: the last error to set, and for unsupported forms the
// description that goes into the diagnostic line.
struct Failure {
  // Every path on which Expand or FormatInsert returns false sets this first, since FormatMessageW
  // passes it on without checking it. ReadField has no access to it, so its callers set it.
  DWORD error = ERROR_SUCCESS;
  // When this is not null, FormatMessageW reports through FailUnsupported and not FailWith. It
  // points to a string literal, so it stays valid after the formatter returns.
  const char* unsupported = nullptr;
};

// Accepts just the ASCII digits, whatever the locale, which is what makes subtracting L'0' from an
// accepted character give its value.
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Reads a decimal field of a printf-style type; false when it exceeds the
// bound on widths and precisions.
bool ReadField(const wchar_t*& p, unsigned& value) {
  // With no digits at the cursor the value stays 0 and the read still succeeds. A missing width
  // thus means no padding, and a precision written as a lone dot means 0. No end pointer is
  // needed, because a type is followed by '!' or by the terminating NUL, and both stop the loop.
  value = 0;
  while (IsDigit(*p)) {
    value = value * 10 + static_cast<unsigned>(*p - L'0');
    // Checking after each digit also rules out overflow: the value is at most 4096 before the next
    // step, so it can reach 40969 at most. 4096 itself is accepted and 4097 is refused.
    if (value > kMaxFieldWidth) return false;
    ++p;
  }
  return true;
}

void Pad(std::wstring& out, size_t count, wchar_t fill) { out.append(count, fill); }

// Appends one insert formatted by the printf-style type in [type, typeEnd).
bool FormatInsert(const wchar_t* type, const wchar_t* typeEnd, DWORD_PTR value, std::wstring& out,
                  Failure& failure) {
  // Collects the leading flags, each kept once however often it is repeated, so the printf format
  // built later stays short. A leading zero counts as a flag and not as part of the width: "08X"
  // gives the flag 0, the width 8 and the conversion X.
  std::string flags;
  const wchar_t* p = type;
  // The bounds test has to come first. wcschr also matches the terminating NUL of its own string,
  // so a NUL at typeEnd would otherwise count as a flag.
  while (p < typeEnd && std::wcschr(L"-+ 0#", *p) != nullptr) {
    if (flags.find(static_cast<char>(*p)) == std::string::npos) flags += static_cast<char>(*p);
    ++p;
  }
  // A star is reported as an unsupported form, unlike a malformed type, which is an invalid
  // parameter. The same test is repeated after the dot for the precision.
  if (p < typeEnd && *p == L'*') {
    failure.error = ERROR_NOT_SUPPORTED;
    failure.unsupported = "a width or precision taken from an insert (*)";
    return false;
  }
  unsigned width = 0;
  unsigned precision = 0;
  bool hasPrecision = false;
  if (!ReadField(p, width)) {
    failure.error = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (p < typeEnd && *p == L'.') {
    ++p;
    if (p < typeEnd && *p == L'*') {
      failure.error = ERROR_NOT_SUPPORTED;
      failure.unsupported = "a width or precision taken from an insert (*)";
      return false;
    }
    // Remembered apart from the number, because a precision of 0 differs from none: ".0s" gives an
    // empty text, while "s" gives the whole string.
    hasPrecision = true;
    if (!ReadField(p, precision)) {
      failure.error = ERROR_INVALID_PARAMETER;
      return false;
    }
  }

  // Sizes as Windows reads them: long is 32 bits there.
  int bits = 32;
  // Set by the h prefix. For integers the 16-bit size is what counts; for s and c this flag makes
  // the insert unsupported.
  bool narrow = false;
  const size_t left = static_cast<size_t>(typeEnd - p);
  if (left >= 3 && std::wcsncmp(p, L"I64", 3) == 0) {
    bits = 64;
    p += 3;
  } else if (left >= 3 && std::wcsncmp(p, L"I32", 3) == 0) {
    p += 3;
  } else if (left >= 2 && std::wcsncmp(p, L"ll", 2) == 0) {
    bits = 64;
    p += 2;
  } else if (left >= 1 && *p == L'I') {
    bits = 64;
    ++p;
  } else if (left >= 1 && (*p == L'l' || *p == L'w')) {
    // A single l or w changes nothing: integers stay at 32 bits, and strings and characters are
    // wide already.
    ++p;
  } else if (left >= 1 && *p == L'h') {
    bits = 16;
    narrow = true;
    ++p;
  }
  // This catches both a type with no conversion, such as "5", and one with too much left over,
  // such as "dd". It also makes the read of the conversion character below stay inside the type.
  if (p + 1 != typeEnd) {  // exactly one conversion character must remain
    failure.error = ERROR_INVALID_PARAMETER;
    return false;
  }
  const wchar_t conversion = *p;
  const bool leftAlign = flags.find('-') != std::string::npos;

  // Strings and characters are padded by hand and do not go through snprintf. Of the flags just
  // the minus sign has an effect on them, so "05s" pads with spaces. Width and precision count
  // wchar_t units.
  if (conversion == L's' || conversion == L'c') {
    if (narrow) {
      failure.error = ERROR_NOT_SUPPORTED;
      failure.unsupported = "a narrow-character insert (hs, hc)";
      return false;
    }
    std::wstring text;
    if (conversion == L'c') {
      // The argument slot holds the character itself and not a pointer. The cast to 32 bits drops
      // the upper half of a 64-bit slot.
      text.assign(1, static_cast<wchar_t>(static_cast<uint32_t>(value)));
    } else {
      // The slot is taken as the address of a NUL-terminated wide string, which is copied up to
      // its NUL before the precision cuts it. A null address becomes "(null)", and that text is
      // cut and padded like any other: ".3s" turns it into "(nu".
      const auto* string = reinterpret_cast<const wchar_t*>(value);
      text = string ? string : L"(null)";
      if (hasPrecision && text.size() > precision) text.resize(precision);
    }
    // The comparison keeps the unsigned subtraction from wrapping when the text is longer than the
    // field, which then widens to fit it. For "ab" in a field of 5 the padding is 3, placed before
    // the text, or after it with the minus flag.
    const size_t padding = text.size() < width ? width - text.size() : 0;
    if (!leftAlign) Pad(out, padding, L' ');
    out += text;
    if (leftAlign) Pad(out, padding, L' ');
    return true;
  }

  // This refuses floating-point types and any other letter. It also protects the snprintf calls
  // below, which pass one 64-bit integer and need a conversion that matches it.
  if (std::wcschr(L"diuxXo", conversion) == nullptr) {
    failure.error = ERROR_INVALID_PARAMETER;
    return false;
  }
  // Integers go through the C library's printf on a 64-bit value that has
  // been cut to the insert's size first; its digits are ASCII in any locale.
  std::string format = "%" + flags;
  // A zero width is left out of the format. The numbers were parsed and bounded above, so nothing
  // from the pattern reaches printf unchecked: "-08I64x" becomes "%-08llx".
  if (width > 0) format += std::to_string(width);
  if (hasPrecision) format += "." + std::to_string(precision);
  // The prefix is ll for every insert size, because the number passed is a long long or unsigned
  // long long even when its value was cut to 16 or 32 bits.
  format += "ll";
  format += static_cast<char>(conversion);
  // Width and precision are each at most 4096, and the extra 64 characters leave room for a sign
  // or 0x prefix and the NUL. Raising kMaxFieldWidth also enlarges this stack buffer.
  char digits[kMaxFieldWidth + 64];
  int written;
  const bool isSigned = conversion == L'd' || conversion == L'i';
  // The signed cut extends the sign and the unsigned one fills with zeros, so the same slot can
  // print differently: 0xFFFFFFFF gives -1 with d and 4294967295 with u. With "hx", 0x12345 is cut
  // to 0x2345 and prints as 2345.
  if (isSigned) {
    long long number;
    if (bits == 16) {
      number = static_cast<int16_t>(value);
    } else if (bits == 32) {
      number = static_cast<int32_t>(value);
    } else {
      number = static_cast<int64_t>(value);
    }
    written = std::snprintf(digits, sizeof digits, format.c_str(), number);
  } else {
    unsigned long long number;
    if (bits == 16) {
      number = static_cast<uint16_t>(value);
    } else if (bits == 32) {
      number = static_cast<uint32_t>(value);
    } else {
      number = value;
    }
    written = std::snprintf(digits, sizeof digits, format.c_str(), number);
  }
  // snprintf returns a negative number on an error and the full length it wanted when the text is
  // cut short. Neither may reach the append below, which trusts this count.
  if (written < 0 || static_cast<size_t>(written) >= sizeof digits) {
    failure.error = ERROR_INVALID_PARAMETER;
    return false;
  }
  // Each char is widened to a wchar_t on its own, which is correct because the digits, signs,
  // prefixes and spaces are ASCII.
  out.append(digits, digits + written);
  return true;
}

// Expands one pattern. `arguments` is null when inserts are to be copied
// as they stand (ignoreInserts) or when the caller gave none.
bool Expand(const wchar_t* pattern, bool ignoreInserts, bool spaceForLineBreaks, const DWORD_PTR* arguments,
            std::wstring& out, Failure& failure) {
  // The pattern must end in NUL, which is the loop's only bound. On failure the output may already
  // hold the text before the bad insert, so the caller has to discard it.
  const wchar_t* p = pattern;
  while (*p != 0) {
    if (*p == L'\r' || *p == L'\n') {
      // Line breaks written in the pattern are copied as they are unless the caller gave the full
      // width mask. The escapes %n and %r take another path below, so they still produce real line
      // breaks in that mode.
      if (!spaceForLineBreaks) {
        out += *p++;
        continue;
      }
      // A CR LF pair is one line break.
      if (p[0] == L'\r' && p[1] == L'\n') ++p;
      // Moves past the break, or past the LF of a pair whose CR was skipped just above. "a\r\nb"
      // therefore becomes "a b" with one space, while an LF followed by a CR counts as two breaks
      // and gives two.
      ++p;
      out += L' ';
      continue;
    }
    if (*p != L'%') {
      out += *p++;
      continue;
    }
    // Reading one character ahead is within bounds, because the current one is a percent sign and
    // so at worst the NUL comes next.
    const wchar_t next = p[1];
    if (next == 0) {  // a lone % at the end has nothing to escape: kept
      out += L'%';
      break;
    }
    // %0 ends the text at once, and whatever follows it is dropped, including the CR LF added to
    // system messages. Taking it here also means that insert numbers below start at 1.
    if (next == L'0') break;
    if (!IsDigit(next)) {
      // These escapes are expanded even when inserts are ignored; that flag affects numbered
      // inserts alone.
      switch (next) {
        case L'n': out += L"\r\n"; break;
        case L'r': out += L'\r'; break;
        case L't': out += L'\t'; break;
        default: out += next; break;  // %% %. %! "% " and any other character
      }
      // Skips the percent sign and the character after it together, so the second percent sign of
      // %% is not taken as the start of another escape.
      p += 2;
      continue;
    }

    // An insert: one or two digits, then an optional !type!.
    const wchar_t* start = p;
    unsigned number = static_cast<unsigned>(next - L'0');
    p += 2;
    // At most two digits are read, so the highest insert is 99, and "%123" means insert 12
    // followed by the character 3.
    if (IsDigit(*p)) number = number * 10 + static_cast<unsigned>(*p++ - L'0');
    // Without an explicit type the insert is a wide string, as if !s! had been written. The end
    // pointer marks the one-letter literal in the same way as it marks a type inside the pattern.
    const wchar_t* type = L"s";
    const wchar_t* typeEnd = type + 1;
    if (*p == L'!') {
      // The type runs to the next exclamation mark. If there is none the insert is malformed, but
      // with inserts ignored just the number is copied and the loop goes on with the mark as plain
      // text.
      const wchar_t* close = std::wcschr(p + 1, L'!');
      if (close == nullptr) {
        if (ignoreInserts) {
          out.append(start, p);
          continue;
        }
        failure.error = ERROR_INVALID_PARAMETER;
        return false;
      }
      type = p + 1;
      typeEnd = close;
      p = close + 1;
    }
    // The insert is copied whole, type included, so that a later formatting pass can still expand
    // it. The type is not checked in this mode.
    if (ignoreInserts) {
      out.append(start, p);
      continue;
    }
    // A missing argument array is an error at the first insert and not earlier, so a pattern
    // without inserts succeeds without arguments. An empty type, as in "%1!!", is refused too.
    if (arguments == nullptr || type == typeEnd) {
      failure.error = ERROR_INVALID_PARAMETER;
      return false;
    }
    // Insert numbers count from 1 and the array from 0. The array's length isn't known here, so
    // the caller must supply a slot for the highest number the pattern uses.
    if (!FormatInsert(type, typeEnd, arguments[number - 1], out, failure)) return false;
  }
  return true;
}

}  // namespace

// Checks the flags, fetches a pattern from the caller or the message table, lets Expand build the
// text and then delivers it. The result is the length without the NUL, or 0 on failure. An empty
// text also gives 0, and callers tell the two apart by the last error.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
  const bool allocate = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  // This has to come before the write below, as the buffer argument is needed in both modes.
  if (buffer == nullptr) return FailWith(ERROR_INVALID_PARAMETER, 0u);
  // With ALLOCATE_BUFFER the buffer argument is where the new buffer's
  // address goes; it stays null unless the whole format succeeds.
  LPWSTR* allocated = reinterpret_cast<LPWSTR*>(buffer);
  // Cleared before the other checks, so a caller that frees or tests the pointer after a failure
  // finds null and not an uninitialised value.
  if (allocate) *allocated = nullptr;

  if ((flags & ~kSupportedFlags) != 0) {
    char what[64];
    std::snprintf(what, sizeof what, "the flags 0x%x", static_cast<unsigned>(flags & ~kSupportedFlags));
    platform::FailUnsupported("FormatMessageW", what, ERROR_NOT_SUPPORTED);
    return 0;
  }
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // Of the width values, 0 keeps the line breaks and the full mask turns them into spaces. Real
  // column widths in between are refused, as nothing here wraps lines.
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) {
    platform::FailUnsupported("FormatMessageW", "wrapping lines at a maximum width", ERROR_NOT_SUPPORTED);
    return 0;
  }
  const bool fromString = (flags & FORMAT_MESSAGE_FROM_STRING) != 0;
  const bool fromSystem = (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0;
  // Exactly one source must be chosen: the two being equal means that both or neither were given.
  if (fromString == fromSystem) return FailWith(ERROR_INVALID_PARAMETER, 0u);

  const bool ignoreInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  const DWORD_PTR* insertValues = nullptr;
  // With inserts ignored the arguments are not looked at, so even a va_list, which is refused
  // otherwise, does no harm there. A null argument is accepted too and becomes an error just when
  // the pattern holds an insert.
  if (!ignoreInserts) {
    if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
      insertValues = reinterpret_cast<const DWORD_PTR*>(arguments);
    } else if (arguments != nullptr) {
      platform::FailUnsupported("FormatMessageW", "a va_list of inserts", ERROR_NOT_SUPPORTED);
      return 0;
    }
  }

  std::wstring pattern;
  if (fromString) {
    if (source == nullptr) return FailWith(ERROR_INVALID_PARAMETER, 0u);
    // The pattern is copied and the output built apart from it, so the source may be the same
    // memory as the output buffer.
    pattern = static_cast<const wchar_t*>(source);
  } else {
    // The low ten bits are the primary language and the rest the sublanguage, so 0x0409 gives 0x09
    // and is accepted, as is every other variety of English. 0x0407 gives 0x07 and is refused.
    const WORD primaryLanguage = static_cast<WORD>(languageId & 0x3FF);
    if (primaryLanguage != kLangNeutral && primaryLanguage != kLangEnglish) {
      return FailWith(ERROR_RESOURCE_LANG_NOT_FOUND, 0u);
    }
    const wchar_t* text = FindSystemMessage(messageId);
    if (text == nullptr) return FailWith(ERROR_MR_MID_NOT_FOUND, 0u);
    // Every text of the message table ends its last line with CR LF.
    pattern = text;
    // Added before expansion, so it follows the same rules as the rest of the pattern: with the
    // full width mask it becomes a single trailing space.
    pattern += L"\r\n";
  }

  std::wstring out;
  Failure failure;
  if (!Expand(pattern.c_str(), ignoreInserts, width == FORMAT_MESSAGE_MAX_WIDTH_MASK, insertValues, out, failure)) {
    if (failure.unsupported != nullptr) {
      platform::FailUnsupported("FormatMessageW", failure.unsupported, failure.error);
      return 0;
    }
    return FailWith(failure.error, 0u);
  }

  // Counts the closing NUL, in characters and not bytes. The limit below keeps the length within a
  // DWORD, so the cast in the return statement loses nothing.
  const size_t needed = out.size() + 1;
  if (needed > 0xFFFFFFFFu) return FailWith(ERROR_NOT_ENOUGH_MEMORY, 0u);
  wchar_t* target = buffer;
  if (allocate) {
    // When allocating, the caller's size is a minimum and not a limit: a text needing 20
    // characters with a size of 100 gets a block of 100, and a size of 0 gives just what the text
    // needs.
    const size_t count = std::max<size_t>(needed, size);
    target = static_cast<wchar_t*>(std::malloc(count * sizeof(wchar_t)));
    if (target == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY, 0u);
  } else if (needed > size) {
    // A buffer that is too small is left untouched rather than filled in part. A text of 10
    // characters needs a size of at least 11.
    return FailWith(ERROR_INSUFFICIENT_BUFFER, 0u);
  }
  platform::CopyWithNul(out, target);
  // Published last, once the block holds the finished text. From here on the caller owns it and
  // must release it with LocalFree.
  if (allocate) *allocated = target;
  // A 0 result reads as failure; an empty text says otherwise here.
  if (out.empty()) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(out.size());
}

// Returns an ordinary C heap block, so the handle is the memory's address itself. Movable blocks
// would need a handle apart from the address, and those flags are refused. On failure the result
// is null and the last error is set.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if ((flags & ~LMEM_ZEROINIT) != LMEM_FIXED) {
    platform::FailUnsupported("LocalAlloc", "flags other than LMEM_FIXED and LMEM_ZEROINIT", ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // A zero-byte block is still a distinct block, as on Windows.
  const size_t size = bytes == 0 ? 1 : static_cast<size_t>(bytes);
  // calloc clears the block when LMEM_ZEROINIT is set; otherwise its contents are undefined and
  // the caller must fill them before reading.
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

// Releases blocks from LocalAlloc and from FormatMessageW alike. Both take them from malloc or
// calloc, so a change of allocator has to be made in all three places. A null handle does nothing,
// and the null result means success.
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

namespace platform {

namespace {
// Lets a unique_ptr hold a message buffer and release it by the same route a caller of
// FormatMessageW would use.
struct LocalDeleter {
  void operator()(wchar_t* memory) const { LocalFree(memory); }
};
}  // namespace

// Returns the system text for a code without its closing line break, or an empty string when the
// table has no such code. It leaves the caller's last error as it was, so it can be used while an
// error is still being handled.
std::wstring Win32ErrorMessage(DWORD code) {
  const DWORD saved = GetLastError();
  // Passed below by address, cast to the type of the buffer parameter, as
  // FORMAT_MESSAGE_ALLOCATE_BUFFER requires. Inserts are ignored in that call because no arguments
  // are given: a text such as the one for ERROR_BAD_EXE_FORMAT would otherwise fail, and now keeps
  // its %1.
  LPWSTR text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // Takes ownership straight away, so the block is freed even if copying it into the string
  // throws. After a failed call the pointer is null and there is nothing to free.
  const std::unique_ptr<wchar_t, LocalDeleter> owned(text);
  std::wstring message;
  if (owned) message.assign(owned.get(), length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  // Restored last because the formatting call can change it. The block is freed after this, on
  // return, but LocalFree does not set the last error.
  SetLastError(saved);
  return message;
}

}  // namespace platform
