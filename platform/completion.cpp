// The completion port: a queue of packets behind a handle, and the one
// place that finishes an overlapped operation (result, event, packet).
#include "platform/completion.h"

#include "platform/completion_internal.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/handles.h"
#include "platform/pipes_internal.h"
#include "platform/spin_gate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using platform::FailWith;

// Guards the result fields of every OVERLAPPED while the layer writes them,
// and wakes GetOverlappedResult's waiters when one finishes.
struct OverlappedResults {
  // One lock serves all operations because an OVERLAPPED is the caller's memory; Internal and
  // InternalHigh change together under it.
  std::mutex mutex;
  // Shared by the waiters of all operations, so a finish has to wake all of them and each rechecks
  // its own OVERLAPPED.
  std::condition_variable finished;
};

OverlappedResults& OverlappedResultsOf() {
  static OverlappedResults* results = new OverlappedResults;  // for the process, like the handle table
  return *results;
}

// As on Windows, an event handle with its low bit set keeps the packet off
// the port; the event is the handle without that bit.
HANDLE EventOf(LPOVERLAPPED overlapped) {
  // An hEvent of 0x31 gives the event 0x30; an hEvent of 0 or 1 gives null, which the callers test
  // before they touch the event.
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
}

bool SkipsPort(LPOVERLAPPED overlapped) { return (reinterpret_cast<uintptr_t>(overlapped->hEvent) & 1) != 0; }

}  // namespace

namespace platform {
namespace completion {

// One packet can satisfy one waiter, so a single thread is woken, and only after the lock is
// released, so that it doesn't wake straight into a held mutex.
void Port::Post(const Packet& packet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
    // Stored under the lock, so the count matches the queue whenever the mutex is free. Take reads
    // it without the lock only as a hint and checks packets_ again before it removes anything.
    count_.store(packets_.size(), std::memory_order_release);
  }
  arrived_.notify_one();
}

// Works in two stages: it first watches count_ without the lock for as long as the gate allows,
// then locks and sleeps on arrived_ if the queue is still empty. Several threads may take from one
// port; the lock decides who gets a packet.
bool Port::Take(DWORD milliseconds, Packet& packet) {
  // The gate follows how soon the packets of the thread that waits come:
  // a worker that gets the answer to what it sent within microseconds
  // looks for it before sleeping, one whose packets come seldom (or never,
  // in an idle process) sleeps in the kernel at once.
  thread_local SpinGate gate;
  // Both stages measure from this moment, so looking uses up part of the caller's time: with a
  // limit of 50 ms and 1 ms spent looking, the sleep lasts at most 49 ms.
  const auto start = SpinGate::Clock::now();
  bool waited = false;
  if (milliseconds != 0 && count_.load(std::memory_order_acquire) == 0) {
    waited = true;
    // The caller's limit caps the look, so a short timeout isn't overrun by a longer one from the
    // gate.
    const auto lookUntil =
        start + std::min<SpinGate::Clock::duration>(gate.Look(), std::chrono::milliseconds(milliseconds));
    while (count_.load(std::memory_order_acquire) == 0 && SpinGate::Clock::now() < lookUntil)
      std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Checked again after every wake, because another thread may have taken the packet first or the
  // wake may be spurious.
  const auto ready = [this] { return !packets_.empty(); };
  // Noted before the wait, while it still tells whether the look alone was enough; the gate is
  // told this below.
  const bool sleeps = !ready();
  if (sleeps) {
    // A zero timeout is a pure poll: it neither looks nor sleeps, and the gate learns nothing from
    // it.
    if (milliseconds == 0) return false;
    waited = true;
    // INFINITE needs its own branch, since added to the start time it would be just a distant
    // deadline.
    if (milliseconds == INFINITE) {
      arrived_.wait(lock, ready);
    } else if (!arrived_.wait_until(lock, start + std::chrono::milliseconds(milliseconds), ready)) {
      gate.RecordTimeout();
      return false;
    }
  }
  // A packet that was already queued says nothing about how long packets take to come, so only
  // real waits are recorded.
  if (waited) gate.Record(SpinGate::Clock::now() - start, sleeps);
  packet = packets_.front();
  packets_.pop_front();
  count_.store(packets_.size(), std::memory_order_release);
  return true;
}

std::shared_ptr<Port> PortFromHandle(HANDLE handle) { return LookupHandleAs<Port>(handle); }

// Has to run before the operation can finish; run later, it would overwrite the result with
// STATUS_PENDING and clear an event already set.
void BeginOverlapped(LPOVERLAPPED overlapped) {
  {
    std::lock_guard<std::mutex> lock(OverlappedResultsOf().mutex);
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
  }
  if (HANDLE event = EventOf(overlapped)) ResetEvent(event);
}

void CompleteOverlapped(LPOVERLAPPED overlapped, DWORD error, DWORD bytes, const Association& association,
                        bool queuePacket) {
  // The event and the port bit are read before the result is published: once Internal is no longer
  // pending, a waiter may return and its owner may reuse or free the OVERLAPPED.
  const HANDLE event = EventOf(overlapped);
  const bool skipsPort = SkipsPort(overlapped);
  {
    std::lock_guard<std::mutex> lock(OverlappedResultsOf().mutex);
    overlapped->InternalHigh = bytes;
    overlapped->Internal = error;
  }
  OverlappedResultsOf().finished.notify_all();
  if (event) SetEvent(event);
  if (skipsPort || !queuePacket) return;
  // The weak pointer yields null once the port is gone, and the packet is dropped. From here the
  // OVERLAPPED is only passed on as an address.
  if (std::shared_ptr<Port> port = association.port.lock())
    port->Post(Packet{association.key, bytes, overlapped, error});
}

}  // namespace completion
}  // namespace platform

using platform::completion::Packet;
using platform::completion::Port;

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD /*numberOfConcurrentThreads*/) {
  std::shared_ptr<Port> port;
  HANDLE portHandle = existingPort;
  if (existingPort) {
    port = platform::completion::PortFromHandle(existingPort);
    if (!port) return FailWith(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
  }
  const bool associates = fileHandle != INVALID_HANDLE_VALUE;
  if (associates && !platform::pipes::IsPipeHandle(fileHandle)) {
    // Tells a handle that doesn't exist from a live one of another kind, which gets
    // ERROR_NOT_SUPPORTED instead.
    if (!platform::LookupHandle(fileHandle)) return FailWith(ERROR_INVALID_HANDLE, static_cast<HANDLE>(nullptr));
    platform::FailUnsupported("CreateIoCompletionPort", "a handle other than a pipe's", ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // With neither a file to associate nor a port to create, the call has nothing to do.
  if (!associates && existingPort) return FailWith(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  if (!port) {
    port = std::make_shared<Port>();
    portHandle = platform::InsertHandle(port);
    if (!portHandle) return nullptr;
  }
  if (associates) {
    if (const DWORD error = platform::pipes::AssociatePipe(fileHandle, port, completionKey)) {
      // Only a port created by this call is closed again; one the caller passed in stays open. The
      // error is set after the close, so the association's error is the one reported.
      if (!existingPort) CloseHandle(portHandle);
      return FailWith(error, static_cast<HANDLE>(nullptr));
    }
  }
  return portHandle;
}

BOOL GetQueuedCompletionStatus(HANDLE portHandle, LPDWORD bytesTransferred, PULONG_PTR completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds) {
  if (!bytesTransferred || !completionKey || !overlapped) return FailWith(ERROR_INVALID_PARAMETER);
  // The shared pointer keeps the port alive during the wait, even if another thread closes its
  // handle.
  const std::shared_ptr<Port> port = platform::completion::PortFromHandle(portHandle);
  if (!port) return FailWith(ERROR_INVALID_HANDLE);
  Packet packet;
  if (!port->Take(milliseconds, packet)) {
    *overlapped = nullptr;
    return FailWith(WAIT_TIMEOUT);
  }
  *bytesTransferred = packet.bytes;
  *completionKey = packet.key;
  *overlapped = packet.overlapped;
  // The outputs are filled before this check, so the caller can tell which operation failed.
  if (packet.error != ERROR_SUCCESS) return FailWith(packet.error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE portHandle, DWORD bytesTransferred, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped) {
  const std::shared_ptr<Port> port = platform::completion::PortFromHandle(portHandle);
  if (!port) return FailWith(ERROR_INVALID_HANDLE);
  // The pointer is queued without being read, so null or any marker value of the caller's comes
  // back unchanged.
  port->Post(Packet{completionKey, bytesTransferred, overlapped, ERROR_SUCCESS});
  return TRUE;
}

// The handle isn't needed, as the state lies in the OVERLAPPED itself. Nothing is consumed: the
// event keeps its state and a queued packet stays on its port.
BOOL GetOverlappedResult(HANDLE /*file*/, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  if (!overlapped || !bytesTransferred) return FailWith(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lock(OverlappedResultsOf().mutex);
  const auto done = [overlapped] { return overlapped->Internal != STATUS_PENDING; };
  if (!done()) {
    if (!wait) return FailWith(ERROR_IO_INCOMPLETE);
    // The wait releases the mutex, which CompleteOverlapped needs to store the result.
    OverlappedResultsOf().finished.wait(lock, done);
  }
  *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  const DWORD error = static_cast<DWORD>(overlapped->Internal);
  if (error != ERROR_SUCCESS) return FailWith(error);
  return TRUE;
}
