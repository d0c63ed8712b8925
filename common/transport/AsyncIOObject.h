// The overlapped-I/O objects of the engine: each owns one handle and turns
// the completions of its operations into callbacks.
//
// One read and one write may be outstanding at the same time, never two of
// one kind: a second one of a kind fails at once with ERROR_BUSY. A
// callback may run before the call that started its operation returns
// (when the operation fails at once), and callers must be ready for it.
// A direction is idle again before its callback runs, so the callback can
// start the next operation of the same kind. An object must not be
// destroyed while an operation is outstanding: the owner's reference count
// sees to it.
#pragma once

#include "platform/files.h"
#include "platform/types.h"

#include <cstdint>
#include <functional>

// Completion of a read or a write: (bytes transferred, error code).
using AsyncIOCompletion = std::function<void(DWORD bytes, DWORD error)>;
// Completion of a pipe connect: (error code).
using AsyncIOConnectCompletion = std::function<void(DWORD error)>;

class AsyncIOObject {
 public:
  virtual ~AsyncIOObject() = default;
  // One completion packet of this object's handle, on a worker.
  virtual void OnComplete(OVERLAPPED* overlapped, DWORD bytes, DWORD error) = 0;

 protected:
  AsyncIOObject() = default;
  AsyncIOObject(const AsyncIOObject&) = delete;
  AsyncIOObject& operator=(const AsyncIOObject&) = delete;
};

class AsyncIOObjectHandle : public AsyncIOObject {
 public:
  AsyncIOObjectHandle();
  // Closes the handle.
  ~AsyncIOObjectHandle() override;

  // Takes the handle and registers it with the process's engine.
  void Attach(HANDLE handle);
  // CreateFileW with FILE_FLAG_OVERLAPPED added and no security attributes;
  // false (the system's last error set) when it fails.
  [[nodiscard]] bool OpenFile(LPCWSTR name, DWORD access, DWORD shareMode, DWORD creationDisposition, DWORD flags);
  // Closes the handle now; what is outstanding on it completes with an
  // error (ERROR_OPERATION_ABORTED) through the port.
  void Close();

  // Pipes ignore the offset.
  void Read(void* buffer, uint64_t offset, DWORD count, AsyncIOCompletion callback);
  void Write(const void* buffer, uint64_t offset, DWORD count, AsyncIOCompletion callback);

  void OnComplete(OVERLAPPED* overlapped, DWORD bytes, DWORD error) override;

  HANDLE GetHandle() const { return m_handle; }
  bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
  bool IsReading() const { return m_read.busy; }
  bool IsWriting() const { return m_write.busy; }

  // The completion key of this object's packets.
  ULONG_PTR GetCompletionKey() { return reinterpret_cast<ULONG_PTR>(static_cast<AsyncIOObject*>(this)); }

 protected:
  // One kind of operation: its OVERLAPPED record, callback and busy flag.
  struct Direction {
    OVERLAPPED overlapped{};
    AsyncIOCompletion callback;
    bool busy = false;
  };

 private:
  enum class Kind { kRead, kWrite };
  void Start(Kind kind, void* buffer, uint64_t offset, DWORD count, AsyncIOCompletion callback);

  HANDLE m_handle = INVALID_HANDLE_VALUE;
  Direction m_read;
  Direction m_write;
};

// The client end of a pipe.
class AsyncIOObjectFile : public AsyncIOObjectHandle {};

// A server instance of a pipe.
class AsyncIOObjectNamedPipe : public AsyncIOObjectHandle {
 public:
  // CreateNamedPipeW with the open mode plus FILE_FLAG_OVERLAPPED: byte
  // type and read mode, at most 255 instances, no buffer sizes, default
  // time-out 0, no security attributes. False (the last error set) when it
  // fails.
  [[nodiscard]] bool Create(LPCWSTR name, DWORD openMode);
  // Waits for a client: the callback runs with 0 (or ERROR_PIPE_CONNECTED
  // when one had come already) once a client is there, with ERROR_BUSY at
  // once when a wait is outstanding, or with the error of a connect that
  // failed.
  void Connect(AsyncIOConnectCompletion callback);
  bool IsConnecting() const { return m_connectBusy; }

  void OnComplete(OVERLAPPED* overlapped, DWORD bytes, DWORD error) override;

 private:
  OVERLAPPED m_connect{};
  AsyncIOConnectCompletion m_connectCallback;
  bool m_connectBusy = false;
};
