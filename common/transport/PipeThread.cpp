#include "common/transport/PipeThread.h"

#include "common/foundation/CriticalSectionLocker.h"
#include "common/transport/PipeConnection.h"

#include <wx/log.h>

#include <vector>

namespace {

constexpr const char* kConnectionsLeft = "%u pipe connections did not end at shutdown";

}  // namespace

// --- BroadcastQueue ----------------------------------------------------------

BroadcastQueue::BroadcastQueue() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_state(true) {
  InitializeCriticalSection(&m_lock);
}

BroadcastQueue::~BroadcastQueue() {
  if (m_event) CloseHandle(m_event);
  DeleteCriticalSection(&m_lock);
}

void BroadcastQueue::Push(std::unique_ptr<PipeMessageBase> message) {
  if (!message) return;
  bool first = false;
  {
    CriticalSectionLocker lock(&m_lock);
    first = m_messages.empty();
    m_messages.push_back(std::move(message));
  }
  // Only the message that makes the queue non-empty signals, and outside
  // the lock, so the woken pipe thread does not find it still held: a run
  // that pushes a few messages for each of many small files would otherwise
  // hand the lock back and forth for each. The pop that empties the queue
  // resets the event under the lock, before any later first message is
  // queued, so a signal set here is never lost.
  if (first) SetEvent(m_event);
}

std::unique_ptr<PipeMessageBase> BroadcastQueue::Pop() {
  CriticalSectionLocker lock(&m_lock);
  if (m_messages.empty()) {
    // A push's signal can come after its message was taken: an empty queue
    // clears it, so the pipe thread does not wake for nothing again.
    ResetEvent(m_event);
    return nullptr;
  }
  std::unique_ptr<PipeMessageBase> message = std::move(m_messages.front());
  m_messages.pop_front();
  if (m_messages.empty()) ResetEvent(m_event);
  if (message->GetClassId() == PipeClassId::kPipeMessage) m_state.Apply(static_cast<const PipeMessage&>(*message));
  return message;
}

std::unique_ptr<StatePipeMessage> BroadcastQueue::GetSnapshotMessage() {
  CriticalSectionLocker lock(&m_lock);
  return m_state.ToPipeMessage();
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
  if (IsAlive()) {
    m_engine->Stop();
    Wait();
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
    wxLogWarning(kConnectionsLeft, static_cast<unsigned>(m_connections.size()));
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
  WatchBroadcasts();
  WatchConnectionMessages();
  m_engine->Run();
  return nullptr;
}

void PipeThread::WatchBroadcasts() {
  m_engine->AddWaitHandle(m_broadcasts.GetEvent(), [this] { DeliverBroadcastMessages(); }, true);
}

void PipeThread::WatchConnectionMessages() {
  m_engine->AddWaitHandle(m_connectionMessages.GetEvent(), [this] { DeliverConnectionMessages(); }, true);
}

void PipeThread::DeliverBroadcastMessages() {
  std::vector<PipeConnection*> live;
  for (size_t taken = 0; taken < kDeliveryBatch; ++taken) {
    std::unique_ptr<PipeMessageBase> message = m_broadcasts.Pop();
    if (!message) return WatchBroadcasts();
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
