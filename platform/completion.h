// The I/O completion port and the results of overlapped operations.
//
// A port is a handle of the handle table holding a queue of completion
// packets. A pipe handle associated with a port (CreateIoCompletionPort
// with a file handle) queues one packet for each overlapped operation it
// finishes, also for one that succeeds at once, carrying the operation's
// OVERLAPPED pointer, its byte count and the handle's completion key; an
// operation that fails later queues its error with it. One that fails in
// the very call that starts it queues nothing, as on Windows: the call's
// result is all there is. Setting the low bit of an
// OVERLAPPED's hEvent keeps its completion off the port, as on Windows.
//
// While an operation is outstanding its OVERLAPPED's Internal holds
// STATUS_PENDING; afterwards the layer keeps the operation's Win32 error
// there (0 for success) and the byte count in InternalHigh, and sets
// hEvent when there is one.
#pragma once

#include "platform/files.h"
#include "platform/types.h"

#define STATUS_PENDING 0x00000103u

// Creates a port (fileHandle INVALID_HANDLE_VALUE, existingPort null), or
// associates a pipe handle with a port, new or given, under the key; the
// port's handle in both cases, null with the last error on failure. A
// handle is associated with one port for its life, and only pipe handles
// can be: any other fails with ERROR_NOT_SUPPORTED. The concurrency value
// is accepted and not used (the caller's threads decide how many dequeue).
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD numberOfConcurrentThreads);

// Takes the oldest packet, waiting up to `milliseconds` (INFINITE for no
// limit). TRUE for a successful operation or a posted packet; FALSE with the
// operation's error as the last error, and its key, bytes and OVERLAPPED
// filled in, for a failed one; FALSE with WAIT_TIMEOUT and a null
// OVERLAPPED when no packet came in time.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytesTransferred, PULONG_PTR completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds);

// Queues a packet of the caller's own, returned by GetQueuedCompletionStatus
// as given.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytesTransferred, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped);

// The result of an overlapped operation on the handle: TRUE with the byte
// count, FALSE with the operation's error; ERROR_IO_INCOMPLETE while it is
// outstanding and `wait` is FALSE, else waits for it.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
