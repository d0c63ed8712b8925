#include "common/transport/PipeThread.h"

#include "common/foundation/CriticalSectionLocker.h"
#include "common/transport/PipeConnection.h"
#include "common/transport/ServiceStatePipeMessage.h"
#include "common/transport/TransportLogTexts.h"

#include <wx/log.h>

#include <thread>
#include <vector>

// --- BroadcastQueue ----------------------------------------------------------

BroadcastQueue::BroadcastQueue() : m_state(true) { InitializeCriticalSection(&m_lock); }

BroadcastQueue::~BroadcastQueue() { DeleteCriticalSection(&m_lock); }

void BroadcastQueue::Push(std::unique_ptr<PipeMessageBase> message) {
  if (!message) return;
  bool wake = false;
  {
    CriticalSectionLocker lock(&m_lock);
    m_messages.push_back(std::move(message));
    if (m_wakeEnabled && !m_wakePending) {
      m_wakePending = true;
      m_wakesUnderWay.fetch_add(1);
      wake = true;
    }
  }
  // Only the message that finds no wake-up in progress wakes the consumer,
  // and outside the lock, so the woken pipe thread does not find it still
  // held: a run that pushes a few messages for each of many small files
  // would otherwise hand the lock back and forth for each.
  if (wake) {
    m_wake();
    m_wakesUnderWay.fetch_sub(1);
  }
}

void BroadcastQueue::SetWake(std::function<void()> wake) {
  bool wakeNow = false;
  for (;;) {
    {
      CriticalSectionLocker lock(&m_lock);
      // No push starts a call from here on; the function changes once no
      // call is under way (a call counts itself in under the lock).
      m_wakeEnabled = false;
      if (m_wakesUnderWay.load() == 0) {
        m_wake = std::move(wake);
        m_wakeEnabled = static_cast<bool>(m_wake);
        m_wakePending = m_wakeEnabled && !m_messages.empty();
        if (m_wakePending) {
          m_wakesUnderWay.fetch_add(1);
          wakeNow = true;
        }
        break;
      }
    }
    std::this_thread::yield();
  }
  if (wakeNow) {
    m_wake();
    m_wakesUnderWay.fetch_sub(1);
  }
}

std::unique_ptr<PipeMessageBase> BroadcastQueue::Pop() {
  CriticalSectionLocker lock(&m_lock);
  if (m_messages.empty()) {
    m_wakePending = false;
    return nullptr;
  }
  std::unique_ptr<PipeMessageBase> message = std::move(m_messages.front());
  m_messages.pop_front();
  if (message->GetClassId() == PipeClassId::kPipeMessage) {
    ApplyPipeMessage(m_state, static_cast<const PipeMessage&>(*message));
  }
  return message;
}

std::unique_ptr<StatePipeMessage> BroadcastQueue::GetSnapshotMessage() {
  CriticalSectionLocker lock(&m_lock);
  return ServiceStateToPipeMessage(m_state);
}

void PushBroadcastMessage(BroadcastQueue& queue, std::unique_ptr<PipeMessageBase> message) {
  queue.Push(std::move(message));
}

void PostConnectionMessage(BlockingQueue<ConnectionMessage>& queue, const PipeConnectionKey& connection,
                           std::unique_ptr<PipeMessageBase> message) {
  queue.Push(std::make_unique<ConnectionMessage>(ConnectionMessage{connection, std::move(message)}));
}

// --- PipeThread -----------------------------------------------------------

PipeThread::PipeThread() : m_engine(std::make_unique<AsyncIOEngine>()) {}

PipeThread::~PipeThread() {
  Shutdown();
  m_engine.reset();
}

void PipeThread::Shutdown() {
  // Messages pushed from here on wait in the queue, as nothing delivers
  // them any more.
  m_broadcasts.SetWake(nullptr);
  if (IsAlive()) {
    m_engine->Stop();
    Wait();
    // The thread may have named its wake after the call above.
    m_broadcasts.SetWake(nullptr);
  }
  if (m_shuttingDown) return;
  m_shuttingDown = true;
  // The worker has ended: what runs now runs here. Each connection gives
  // up its own reference unless an error made it do so already, and its
  // handle closes, so its outstanding operations complete and let go.
  const std::vector<PipeConnection*> live(m_connections.begin(), m_connections.end());
  for (PipeConnection* connection : live) {
    if (HasConnection(connection)) connection->Close();
  }
  if (!m_engine->RunDown(kRunDownMs, [this] { return m_connections.empty(); }))
    wxLogWarning(transport_text::kConnectionsLeft, static_cast<unsigned>(m_connections.size()));
}

void PipeThread::AddConnection(PipeConnection* connection) { m_connections.insert(connection); }

void PipeThread::RemoveConnection(PipeConnection* connection) {
  if (m_connections.erase(connection) == 0) {
    wxLogWarning("Pipe thread could not find connection to remove.  Ignoring.");
  }
}

bool PipeThread::HasConnection(PipeConnection* connection) const { return m_connections.count(connection) != 0; }

PipeConnection* PipeThread::FindConnection(const PipeConnectionKey& key) const {
  if (!HasConnection(key.connection) || key.connection->GetSerial() != key.serial) return nullptr;
  return key.connection;
}

PipeThread::ExitCode PipeThread::Entry() {
  if (!m_engine->Create(1)) return reinterpret_cast<ExitCode>(1);
  CreateConnection();
  m_broadcasts.SetWake([this] { m_engine->PostCallback([this] { DeliverBroadcastMessages(); }); });
  WatchConnectionMessages();
  m_engine->Run();
  return nullptr;
}

void PipeThread::WatchConnectionMessages() {
  m_engine->AddWaitHandle(m_connectionMessages.GetEvent(), [this] { DeliverConnectionMessages(); }, true);
}

void PipeThread::DeliverBroadcastMessages() {
  std::vector<PipeConnection*> live;
  for (size_t taken = 0; taken < kDeliveryBatch; ++taken) {
    std::unique_ptr<PipeMessageBase> message = m_broadcasts.Pop();
    if (!message) return;  // the next push wakes the thread again
    // A client dropped while this runs leaves the set; a copy keeps the
    // walk safe.
    live.assign(m_connections.begin(), m_connections.end());
    for (PipeConnection* connection : live) {
      if (HasConnection(connection)) connection->Send(*message);
    }
  }
  // More may wait: let the completions of the writes started so far run
  // first, then go on.
  m_engine->PostCallback([this] { DeliverBroadcastMessages(); });
}

void PipeThread::DeliverConnectionMessages() {
  for (size_t taken = 0; taken < kDeliveryBatch; ++taken) {
    std::unique_ptr<ConnectionMessage> pair = m_connectionMessages.Pop();
    if (!pair) return WatchConnectionMessages();
    if (!pair->message) continue;
    if (PipeConnection* connection = FindConnection(pair->connection)) connection->Send(*pair->message);
  }
  m_engine->PostCallback([this] { DeliverConnectionMessages(); });
}
