#include "backup/run/BatchQueue.h"

#include "common/foundation/WorkerThread.h"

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
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_waiting.size() < kMaxWaitingBatches) {
        if (!m_current.empty()) {
          m_waiting.push_back(std::move(m_current));
          m_current = EncodedFileBatch();
          if (m_batchArrived) SetEvent(m_batchArrived);
        }
        return;
      }
      if (m_batchTaken) ResetEvent(m_batchTaken);
    }
    if (!WaitStep(m_batchTaken)) return;
  }
}

void BatchQueue::SetDone() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_done = true;
  if (m_batchArrived) SetEvent(m_batchArrived);
}

EncodedFileBatch BatchQueue::Pop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_waiting.empty()) {
        EncodedFileBatch batch = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (m_batchTaken) SetEvent(m_batchTaken);
        return batch;
      }
      if (m_done) return EncodedFileBatch();
      if (m_batchArrived) ResetEvent(m_batchArrived);
    }
    if (!WaitStep(m_batchArrived)) return EncodedFileBatch();
  }
}

size_t BatchQueue::WaitingCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_waiting.size();
}
