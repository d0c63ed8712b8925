// The thread that owns a process's pipe: the completion-port engine, whose
// only worker it is, the live connections, and the two queues through which
// other threads send: the broadcast queue (to every client, with the
// service's state snapshot) and the connection-message queue (to one
// client, keyed by its connection).
//
// The broadcast queue hands its first message after an empty spell straight
// to the engine as a delivery callback, and no other until a delivery has
// found it empty: a burst of messages costs one wake-up of the pipe thread,
// and none is lost. The connection-message queue is watched one-shot by the
// engine's wait threads and re-armed once a delivery has emptied it; its
// event is reset only by the pop that empties it. A delivery takes at most
// kDeliveryBatch messages and then lets the connections' completions run
// before it goes on.
#pragma once

#include "common/foundation/ServiceState.h"
#include "common/foundation/WorkerThread.h"
#include "common/transport/AsyncIOEngine.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/StatePipeMessage.h"
#include "platform/handles.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

class PipeConnection;

// Names one connection for a message to it: its address and its serial
// number. The address alone could name a newer connection that took the
// memory of one that has closed, which would then receive another client's
// answer; the serial tells them apart. A key is taken on the pipe thread
// (PipeConnection::GetKey, while the connection surely lives) and may be
// kept and used from any thread.
struct PipeConnectionKey {
  PipeConnection* connection = nullptr;
  uint64_t serial = 0;
};

// A queue of owned items that other threads fill and the pipe thread
// drains: a manual-reset event (set while items wait), a FIFO and a
// critical section.
template <typename T>
class BlockingQueue {
 public:
  BlockingQueue() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { InitializeCriticalSection(&m_lock); }
  // Items left are deleted with the queue.
  ~BlockingQueue() {
    if (m_event) CloseHandle(m_event);
    DeleteCriticalSection(&m_lock);
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  void Push(std::unique_ptr<T> item) {
    EnterCriticalSection(&m_lock);
    m_items.push_back(std::move(item));
    SetEvent(m_event);
    LeaveCriticalSection(&m_lock);
  }
  // The oldest item, or null when none waits.
  std::unique_ptr<T> Pop() {
    EnterCriticalSection(&m_lock);
    std::unique_ptr<T> item;
    if (!m_items.empty()) {
      item = std::move(m_items.front());
      m_items.pop_front();
      if (m_items.empty()) ResetEvent(m_event);
    }
    LeaveCriticalSection(&m_lock);
    return item;
  }
  HANDLE GetEvent() const { return m_event; }

 private:
  HANDLE m_event;
  std::deque<std::unique_ptr<T>> m_items;
  CRITICAL_SECTION m_lock;
};

// A message for one connection. The key holds no reference: a message whose
// connection has gone is dropped.
struct ConnectionMessage {
  PipeConnectionKey connection;
  std::unique_ptr<PipeMessageBase> message;
};

// The messages for every client, and the state they add up to.
class BroadcastQueue {
 public:
  BroadcastQueue();
  ~BroadcastQueue();
  BroadcastQueue(const BroadcastQueue&) = delete;
  BroadcastQueue& operator=(const BroadcastQueue&) = delete;

  // From any thread; the queue owns the message. Never blocks on the pipe.
  void Push(std::unique_ptr<PipeMessageBase> message);
  // The oldest message, or null. A generic message is applied to the state
  // as it is taken, so the state always matches what has been sent. Null
  // also ends the wake-up in progress: the next push wakes the consumer.
  std::unique_ptr<PipeMessageBase> Pop();
  // The state as one message, for a client that has just connected.
  std::unique_ptr<StatePipeMessage> GetSnapshotMessage();

  // Names what wakes the consumer (empty for nothing): called, outside the
  // queue's lock, by the push that finds no wake-up in progress, and at
  // once when messages wait already. Replacing it waits for a call still
  // under way, so once this returns the old one is no longer called.
  void SetWake(std::function<void()> wake);

 private:
  std::deque<std::unique_ptr<PipeMessageBase>> m_messages;
  CRITICAL_SECTION m_lock;
  ServiceState m_state;
  std::function<void()> m_wake;  // changed only while no call of it is under way
  bool m_wakeEnabled = false;    // under the lock: m_wake may be called
  bool m_wakePending = false;    // under the lock: woken, and no pop has found the queue empty since
  std::atomic<int> m_wakesUnderWay{0};
};

void PushBroadcastMessage(BroadcastQueue& queue, std::unique_ptr<PipeMessageBase> message);
void PostConnectionMessage(BlockingQueue<ConnectionMessage>& queue, const PipeConnectionKey& connection,
                           std::unique_ptr<PipeMessageBase> message);

class PipeThread : public WorkerThread {
 public:
  // How long the shutdown lets the connections' outstanding operations
  // finish.
  static constexpr DWORD kRunDownMs = 2000;
  // Messages one delivery takes off a queue before it lets the writes'
  // completions run: a long burst then flows to the clients as it is
  // delivered instead of piling up in every connection first.
  static constexpr size_t kDeliveryBatch = 256;

  // Creates the process's engine, which must not exist yet.
  PipeThread();
  // Shuts down (when the owner has not) and destroys the engine.
  ~PipeThread() override;

  // Stops the engine and waits for the thread to end; then gives up the
  // own reference of every live connection that still has one and lets
  // their outstanding operations end, here, so the connections are gone
  // when it returns. A subclass whose connections use its members calls
  // this from its own destructor. Once only; later calls do nothing.
  void Shutdown();

  BroadcastQueue& GetBroadcastQueue() { return m_broadcasts; }
  BlockingQueue<ConnectionMessage>& GetConnectionQueue() { return m_connectionMessages; }
  AsyncIOEngine& GetEngine() { return *m_engine; }

  // By the connections' constructor and destructor only, on the pipe
  // thread (or in this thread's destructor once the engine has stopped).
  void AddConnection(PipeConnection* connection);
  void RemoveConnection(PipeConnection* connection);
  bool HasConnection(PipeConnection* connection) const;
  // The live connection the key names, or null.
  PipeConnection* FindConnection(const PipeConnectionKey& key) const;
  size_t GetConnectionCount() const { return m_connections.size(); }
  // True from the shutdown on: connections then end without logging.
  bool IsShuttingDown() const { return m_shuttingDown; }

 protected:
  ExitCode Entry() override;
  // Creates and opens the first connection or connections of this end.
  virtual void CreateConnection() = 0;

 private:
  void DeliverBroadcastMessages();
  void DeliverConnectionMessages();
  void WatchConnectionMessages();

  BroadcastQueue m_broadcasts;
  BlockingQueue<ConnectionMessage> m_connectionMessages;
  std::unordered_set<PipeConnection*> m_connections;
  std::unique_ptr<AsyncIOEngine> m_engine;
  bool m_shuttingDown = false;
};
