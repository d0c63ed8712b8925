// Kernel-object handles of the layer: events, mutexes, semaphores and thread
// handles, the waits over them, and critical sections.
//
// Every waitable object carries an eventfd that is readable exactly while the
// object is signalled, so a wait is a poll over the objects' descriptors
// (and, later, over process and socket descriptors) followed by an attempt to
// take the objects under one process-wide lock. Taking all objects of a
// wait-all happens under that lock, so it is atomic as on Windows.
#pragma once

#include "platform/types.h"

#include <memory>

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259u

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

BOOL CloseHandle(HANDLE handle);

// The exit code of a thread handle, STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// A Win32 critical section: recursive, owned by one thread at a time. Its
// storage holds the recursive mutex behind it (handles.cpp checks that the
// mutex fits), opaque so that callers need no Linux header.
typedef struct _CRITICAL_SECTION {
  alignas(8) unsigned char storage[64];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

namespace platform {

// An object of another part of the layer (an open file, a directory search)
// that lives in the same handle table as the kernel objects, so CloseHandle
// closes it and a stale or foreign handle value is refused the same way.
// Its destructor runs when the last handle closes, outside the table's lock,
// so it may release what it holds (close a descriptor, leave a table of its
// own) freely. Such objects are not waitable: a wait on one fails with
// ERROR_NOT_SUPPORTED and a diagnostic line rather than returning at once.
class HandleObject {
 public:
  HandleObject() = default;
  virtual ~HandleObject();
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  // The error a wait on the object fails with. Windows can wait on some of
  // these (files), which the layer can't do, so by default the wait is
  // refused as unsupported; objects Windows can't wait on either (tokens)
  // answer ERROR_INVALID_HANDLE as it does.
  virtual DWORD WaitError() const;

  // Called by CloseHandle once the handle has left the table, outside its
  // lock. Other parts of the layer may still hold the object for a moment
  // (a thread dispatching an event to it), so its destructor can run later
  // on another thread; what the owner's close must end at once (a pipe's
  // connection, which its peer sees close) goes here.
  virtual void OnHandleClosed() {}
};

// Enters the object in the handle table and returns its new handle (never
// null nor INVALID_HANDLE_VALUE); null, with ERROR_INVALID_PARAMETER, for a
// null object.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null when the handle is closed, bogus, or
// stands for a kernel object (an event, a mutex ...).
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);

// The object behind a handle when it is of type T, else null.
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// A thread handle for a thread the program runs itself (the framework's
// threads): waitable, non-signalled while the thread runs. The thread's
// owner marks the end with MarkThreadHandleExited, which signals every
// waiter and fixes the exit code that GetExitCodeThread reports.
HANDLE CreateThreadHandle();
BOOL MarkThreadHandleExited(HANDLE thread, DWORD exitCode);

}  // namespace platform
