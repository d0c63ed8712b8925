#include "backup/run/BatchQueue.h"

#include "common/foundation/WorkerThread.h"

#include <utility>

namespace {

constexpr DWORD kFlagPollMilliseconds = 50;

// One step of a wait: until the event is set, the poll step has passed or
// the calling worker is asked to stop; false on a stop request.
bool WaitStep(HANDLE event) {
  WorkerThread* worker = WorkerThread::This();
  const HANDLE stop = worker ? worker->GetStopEvent() : nullptr;
  if (stop) {
    const HANDLE handles[2] = {event, stop};
    return WaitForMultipleObjects(2, handles, FALSE, BatchQueue::kPollMilliseconds) != WAIT_OBJECT_0 + 1;
  }
  if (!event) return InterruptibleSleep(BatchQueue::kPollMilliseconds);
  // A worker without a stop event is asked through its flag, looked at
  // every 50 ms as an interruptible sleep looks at it.
  WaitForSingleObject(event, worker ? kFlagPollMilliseconds : BatchQueue::kPollMilliseconds);
  return !IsCurrentThreadCancelled();
}

}  // namespace

BatchQueue::BatchQueue()
    : m_batchArrived(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_batchTaken(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

BatchQueue::~BatchQueue() {
  if (m_batchArrived) CloseHandle(m_batchArrived);
  if (m_batchTaken) CloseHandle(m_batchTaken);
}

void BatchQueue::Push() {
  // The batch stays the producer's current one while it waits for room, so
  // that a stop meanwhile leaves it there.
  PutWhenRoom([this] {
    if (m_current.empty()) return;
    Waiting entry;
    entry.batch = std::move(m_current);
    m_current = EncodedFileBatch();
    m_waiting.push_back(std::move(entry));
  });
}

void BatchQueue::PutWhenRoom(const std::function<void()>& put) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_waiting.size() < kMaxWaitingBatches) {
        put();
        if (m_batchArrived) SetEvent(m_batchArrived);
        return;
      }
      if (m_batchTaken) ResetEvent(m_batchTaken);
    }
    if (!WaitStep(m_batchTaken)) return;
  }
}

uint64_t BatchQueue::PushAhead() {
  if (m_current.empty()) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  const uint64_t number = ++m_lastAhead;
  m_ahead.emplace(number, std::move(m_current));
  m_current = EncodedFileBatch();
  if (m_batchArrived) SetEvent(m_batchArrived);
  return number;
}

void BatchQueue::PushTurn(uint64_t number) {
  if (number == 0) return;
  // A stop while waiting for room marks no turn: the batch handed ahead is
  // never confirmed, and goes with the queue.
  PutWhenRoom([this, number] {
    Waiting entry;
    entry.turnOf = number;
    m_waiting.push_back(std::move(entry));
  });
}

void BatchQueue::SetDone() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_done = true;
  if (m_batchArrived) SetEvent(m_batchArrived);
}

EncodedFileBatch BatchQueue::Pop() { return Next(false).batch; }

BatchQueue::Taken BatchQueue::Take() { return Next(true); }

BatchQueue::Taken BatchQueue::Next(bool takeAhead) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      Taken taken;
      if (takeAhead && !m_ahead.empty()) {
        taken.kind = Taken::kAhead;
        taken.number = m_ahead.begin()->first;
        taken.batch = std::move(m_ahead.begin()->second);
        m_ahead.erase(m_ahead.begin());
        return taken;
      }
      if (!m_waiting.empty()) {
        Waiting entry = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (m_batchTaken) SetEvent(m_batchTaken);
        if (entry.turnOf == 0) {
          taken.kind = Taken::kBatch;
          taken.batch = std::move(entry.batch);
          return taken;
        }
        const auto ahead = m_ahead.find(entry.turnOf);
        if (ahead == m_ahead.end()) {
          // Taken ahead: the consumer holds the batch.
          taken.kind = Taken::kTurn;
          taken.number = entry.turnOf;
          return taken;
        }
        // Nobody took it ahead: it goes now, as a batch in its turn.
        taken.kind = Taken::kBatch;
        taken.batch = std::move(ahead->second);
        m_ahead.erase(ahead);
        return taken;
      }
      if (m_done) return taken;
      if (m_batchArrived) ResetEvent(m_batchArrived);
    }
    if (!WaitStep(m_batchArrived)) return Taken();
  }
}

size_t BatchQueue::WaitingCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_waiting.size();
}
