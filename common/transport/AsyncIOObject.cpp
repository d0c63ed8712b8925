/*
 * Starts overlapped reads, writes and pipe connects on one handle and hands each result to the
 * callback given with it. Start records the operation in its direction and issues it; the engine's
 * port later brings the packet to OnComplete, which finds the direction by the address of its
 * OVERLAPPED record. A call that fails at once produces no packet, so its callback runs directly.
 * The named pipe adds a third record for connects and passes other packets to the base class.
 */
#include "common/transport/AsyncIOObject.h"

#include "common/transport/AsyncIOEngine.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/pipes.h"

#include <utility>

AsyncIOObjectHandle::AsyncIOObjectHandle() = default;

AsyncIOObjectHandle::~AsyncIOObjectHandle() { Close(); }

// The handle is stored first because RegisterHandle receives the whole object. Without an engine
// the object still owns the handle and closes it.
void AsyncIOObjectHandle::Attach(HANDLE handle) {
  m_handle = handle;
  if (AsyncIOEngine* engine = AsyncIOEngine::Get()) {
    // A failure is logged; the handle then produces no completions.
    static_cast<void>(engine->RegisterHandle(*this));
  }
}

bool AsyncIOObjectHandle::OpenFile(LPCWSTR name, DWORD access, DWORD shareMode, DWORD creationDisposition,
                                   DWORD flags) {
  const HANDLE handle =
      CreateFileW(name, access, shareMode, nullptr, creationDisposition, flags | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  Attach(handle);
  return true;
}

void AsyncIOObjectHandle::Close() {
  if (m_handle == INVALID_HANDLE_VALUE) return;
  CloseHandle(m_handle);
  // Resetting the member keeps the destructor from closing the same value again after an explicit
  // Close; by then the system may have given that value to another object.
  m_handle = INVALID_HANDLE_VALUE;
}

void AsyncIOObjectHandle::Read(void* buffer, uint64_t offset, DWORD count, AsyncIOCompletion callback) {
  Start(Kind::kRead, buffer, offset, count, std::move(callback));
}

void AsyncIOObjectHandle::Write(const void* buffer, uint64_t offset, DWORD count, AsyncIOCompletion callback) {
  // The cast only lets both directions share Start; WriteFile does not change the buffer.
  Start(Kind::kWrite, const_cast<void*>(buffer), offset, count, std::move(callback));
}

void AsyncIOObjectHandle::Start(Kind kind, void* buffer, uint64_t offset, DWORD count,
                                AsyncIOCompletion callback) {
  Direction& direction = kind == Kind::kRead ? m_read : m_write;
  if (direction.busy) {
    if (callback) callback(0, ERROR_BUSY);
    return;
  }
  // Everything is recorded before the system call, since the completion may run on a worker before
  // ReadFile or WriteFile has returned.
  direction.busy = true;
  direction.callback = std::move(callback);
  direction.overlapped = OVERLAPPED{};
  direction.overlapped.Offset = static_cast<DWORD>(offset);
  // The 64-bit offset is split into two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  direction.overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const BOOL started = kind == Kind::kRead ? ReadFile(m_handle, buffer, count, nullptr, &direction.overlapped)
                                           : WriteFile(m_handle, buffer, count, nullptr, &direction.overlapped);
  // Done at once or pending: either way the completion comes through the
  // port.
  if (started) return;
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) return;
  direction.busy = false;
  // The callback moves to a local because it may start the next operation, which assigns
  // direction.callback while this one is still running.
  AsyncIOCompletion failed = std::move(direction.callback);
  direction.callback = nullptr;
  if (failed) failed(0, error);
}

void AsyncIOObjectHandle::OnComplete(OVERLAPPED* overlapped, DWORD bytes, DWORD error) {
  Direction* direction = overlapped == &m_read.overlapped    ? &m_read
                         : overlapped == &m_write.overlapped ? &m_write
                                                             : nullptr;
  // A packet for an idle direction belongs to no operation of this object.
  if (!direction || !direction->busy) return;
  AsyncIOCompletion callback = std::move(direction->callback);
  direction->callback = nullptr;
  direction->busy = false;
  if (callback) callback(bytes, error);
}

bool AsyncIOObjectNamedPipe::Create(LPCWSTR name, DWORD openMode) {
  const HANDLE handle = CreateNamedPipeW(name, openMode | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  Attach(handle);
  return true;
}

void AsyncIOObjectNamedPipe::Connect(AsyncIOConnectCompletion callback) {
  if (m_connectBusy) {
    if (callback) callback(ERROR_BUSY);
    return;
  }
  m_connectBusy = true;
  m_connectCallback = std::move(callback);
  m_connect = OVERLAPPED{};
  // As in Start, success also waits for the packet, so the callback must not run here.
  if (ConnectNamedPipe(GetHandle(), &m_connect)) return;
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) return;
  // ERROR_PIPE_CONNECTED among them: a client came between the creation
  // and this call, and no completion follows.
  m_connectBusy = false;
  AsyncIOConnectCompletion finished = std::move(m_connectCallback);
  m_connectCallback = nullptr;
  if (finished) finished(error);
}

void AsyncIOObjectNamedPipe::OnComplete(OVERLAPPED* overlapped, DWORD bytes, DWORD error) {
  // The connect record is not known to the base class, which would drop its packet, so it is
  // checked first.
  if (overlapped != &m_connect) return AsyncIOObjectHandle::OnComplete(overlapped, bytes, error);
  if (!m_connectBusy) return;
  AsyncIOConnectCompletion callback = std::move(m_connectCallback);
  m_connectCallback = nullptr;
  m_connectBusy = false;
  if (callback) callback(error);
}
