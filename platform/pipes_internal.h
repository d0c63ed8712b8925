// What the pipes offer the rest of the layer: the file functions hand pipe
// names and pipe handles over here, and the completion port associates
// pipe handles.
#pragma once

#include "platform/completion_internal.h"
#include "platform/types.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace platform {
namespace pipes {

// Whether the name is a pipe's (`\\.\pipe\...`, any case).
bool IsPipeName(LPCWSTR name);

// The client end of a pipe, for CreateFileW; INVALID_HANDLE_VALUE with the
// last error on failure.
HANDLE OpenPipeClient(LPCWSTR name, DWORD desiredAccess, DWORD creationDisposition, DWORD flagsAndAttributes);

// Whether the handle is either end of a pipe.
bool IsPipeHandle(HANDLE handle);

BOOL ReadPipe(HANDLE pipe, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WritePipe(HANDLE pipe, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);

// Sends the pipe's completions to the port under the key. ERROR_INVALID_HANDLE
// for a handle that is no pipe, ERROR_INVALID_PARAMETER for one that has a
// port already; ERROR_SUCCESS otherwise.
DWORD AssociatePipe(HANDLE pipe, const std::shared_ptr<completion::Port>& port, ULONG_PTR key);

// The socket file of a pipe's server end and the permission bits it keeps
// (the sticky bit aside, which marks a busy pipe): ERROR_NOT_SUPPORTED for a
// client end, ERROR_INVALID_HANDLE for a handle that is no pipe.
DWORD PipeSocketOf(HANDLE pipe, std::string& path, mode_t& mode);
// Sets those bits (for every instance of the name: they share the socket).
DWORD SetPipeSocketMode(HANDLE pipe, mode_t mode);

}  // namespace pipes
}  // namespace platform
