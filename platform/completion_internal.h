// What the completion port offers the areas whose handles finish
// overlapped operations (the pipes): the port object, a handle's
// association with one, and the one way an operation is finished.
#pragma once

#include "platform/completion.h"
#include "platform/handles.h"
#include "platform/types.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace platform {
namespace completion {

struct Packet {
  ULONG_PTR key = 0;
  DWORD bytes = 0;
  LPOVERLAPPED overlapped = nullptr;
  DWORD error = 0;
};

class Port : public HandleObject {
 public:
  void Post(const Packet& packet);
  // False when nothing came within the time (INFINITE waits for ever).
  bool Take(DWORD milliseconds, Packet& packet);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Packet> packets_;
  std::atomic<size_t> count_{0};  // packets_.size(), read without the lock
};

// The port behind a handle, or null.
std::shared_ptr<Port> PortFromHandle(HANDLE handle);

// Where a handle's completions go. A port outlives none of its handles'
// operations on purpose: once its last handle is closed, completions for
// it are dropped, as nobody can dequeue them.
struct Association {
  std::weak_ptr<Port> port;
  ULONG_PTR key = 0;
};

// Marks the operation outstanding and clears its event, before it starts.
void BeginOverlapped(LPOVERLAPPED overlapped);

// Finishes an operation: its result into the OVERLAPPED, its event set,
// its packet queued on the port. The OVERLAPPED may be gone as soon as
// this returns (its owner may take the packet or wake on the event before),
// so nothing reads it afterwards.
// An operation that fails in the call that starts it queues no packet, as on
// Windows: the caller learns of the failure from the call alone
// (`queuePacket` false then).
void CompleteOverlapped(LPOVERLAPPED overlapped, DWORD error, DWORD bytes, const Association& association,
                        bool queuePacket = true);

}  // namespace completion
}  // namespace platform
