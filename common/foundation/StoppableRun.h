// A run of the service (a backup run, a restore run) as the run control
// starts and stops it: a worker thread that also keeps why it was asked to
// stop. A run that ends because it was stopped reports -9 until it has read
// the stored reason (-9 asked by a client, -29 standby, -30 the service's
// stop); the run control writes the reason, under the run's own lock,
// before it asks the thread to stop.
#pragma once

#include "common/foundation/FoundationResults.h"
#include "common/foundation/WorkerThread.h"

#include <cstdint>
#include <mutex>

class StoppableRun : public WorkerThread {
 public:
  void SetStopReason(int32_t reason) {
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stopReason = reason;
  }
  int32_t GetStopReason() const {
    std::lock_guard<std::mutex> guard(m_stopLock);
    return m_stopReason;
  }

 private:
  mutable std::mutex m_stopLock;
  int32_t m_stopReason = foundation_result::kResultStopped;
};
