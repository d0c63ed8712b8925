// Named pipes: `\\.\pipe\NAME` is a Unix stream socket at run/pipe/NAME
// below the machine root (the name compared without case, as Windows
// does), open to every local user: the socket is 0666 and its folder
// traversable. Access to what the pipe carries is the server's to decide,
// from the client's identity (ImpersonateNamedPipeClient).
//
// The instances of one name live in one process, the server's: they share
// its listening socket, and each takes one client, in the order they were
// created among those listening. While a live process serves the name,
// another gets no instance of it (ERROR_PIPE_BUSY, or ERROR_ACCESS_DENIED
// with FILE_FLAG_FIRST_PIPE_INSTANCE) and can't take its clients away; a
// socket left by a server that has ended is replaced. A client that connects while no instance
// listens is turned away (CreateFileW fails with ERROR_PIPE_BUSY); one
// that finds no server fails with ERROR_FILE_NOT_FOUND. Pipes are byte
// streams: the type and read mode must be the byte ones, and the callers
// frame their own messages.
//
// Both ends are handles of the handle table: ReadFile, WriteFile and
// CloseHandle serve them, synchronously or overlapped (completion.h). A
// read gives what has arrived, at least one byte; a write writes
// everything. Where the peer has gone, reads fail with ERROR_BROKEN_PIPE
// and writes with ERROR_NO_DATA; on a server instance without a client they
// fail with ERROR_PIPE_LISTENING while it waits for one and with
// ERROR_PIPE_NOT_CONNECTED after DisconnectNamedPipe. Closing a handle
// ends its outstanding operations with ERROR_OPERATION_ABORTED.
#pragma once

#include "platform/files.h"
#include "platform/types.h"

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u

#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_UNLIMITED_INSTANCES 255u

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

// A server instance of the pipe. Open mode: one of the PIPE_ACCESS_ values,
// with FILE_FLAG_OVERLAPPED, WRITE_DAC and FILE_FLAG_FIRST_PIPE_INSTANCE
// (which fails with ERROR_ACCESS_DENIED when this process serves the name
// already). Pipe mode: byte type and read mode, blocking or not (only
// overlapped calls return before their work is done either way). More
// instances than maxInstances (1 to 255) fail with ERROR_PIPE_BUSY. The
// buffer sizes and the default time-out are accepted and not used, and so
// is a security descriptor: the pipe is open to every local user.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);

// Waits for a client on a server instance. With an OVERLAPPED: FALSE with
// ERROR_IO_PENDING, the completion following when a client comes. Without
// one the call returns TRUE once a client is there. FALSE with
// ERROR_PIPE_CONNECTED when a client came already (no completion is queued
// then), as on Windows; FALSE with ERROR_PIPE_LISTENING while a connect of
// the instance is outstanding already.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Ends the instance's connection (the client reads end of pipe) and an
// outstanding connect (with ERROR_PIPE_NOT_CONNECTED); the instance takes a
// new client after the next ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE pipe);

// Waits until an instance of the pipe listens: TRUE then, FALSE with
// ERROR_SEM_TIMEOUT after `timeOut` milliseconds (NMPWAIT_WAIT_FOREVER for
// no limit, NMPWAIT_USE_DEFAULT_WAIT for 50 ms), or at once with
// ERROR_FILE_NOT_FOUND when no server has the pipe. A client should open
// the pipe right after, and expect another client to have been quicker.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut);

// Makes the calling thread act as the connected client's user
// (security.h's impersonation; RevertToSelf ends it). FALSE with
// ERROR_PIPE_NOT_CONNECTED without a client.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);

// The process id of the connected client, as it was when it connected.
BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId);
