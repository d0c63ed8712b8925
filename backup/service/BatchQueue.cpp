/*
 * Hands whole batches from one worker to another under a lock that both wait loops release before
 * they sleep, so the other side can get in.
 */
#include "backup/service/BatchQueue.h"

#include "common/foundation/WorkerThread.h"

void BatchQueue::Push() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_waiting.size() < kMaxWaitingBatches) {
        if (!m_current.empty()) {
          m_waiting.push_back(std::move(m_current));
          // A moved-from batch has no promised content, so the producer starts again with a fresh
          // one.
          m_current = EncodedFileBatch();
        }
        return;
      }
    }
    if (!InterruptibleSleep(kPollMilliseconds)) return;
  }
}

void BatchQueue::SetDone() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_done = true;
}

EncodedFileBatch BatchQueue::Pop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_waiting.empty()) {
        EncodedFileBatch batch = std::move(m_waiting.front());
        m_waiting.pop_front();
        return batch;
      }
      // Checked only once nothing waits, so batches pushed before SetDone still come out.
      if (m_done) return EncodedFileBatch();
    }
    if (!InterruptibleSleep(kPollMilliseconds)) return EncodedFileBatch();
  }
}

size_t BatchQueue::WaitingCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_waiting.size();
}
