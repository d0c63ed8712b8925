// The processor-load sampler: a thread that reads the processor's busy
// share once a second and keeps the mean of the last 60 readings, the
// one-minute load average that the scheduler's automatic mode waits on.
//
// Until a whole minute of readings exists the average reads 100 percent,
// so right after the service starts automatic backups wait for a minute
// whenever a load limit is set. When the processor counter can't be opened
// the thread ends at once and the average stays 0: the load then never
// holds a backup back.
#pragma once

#include "backup/service/SchedulerInputs.h"
#include "common/foundation/WorkerThread.h"

#include <deque>
#include <mutex>

class LoadCalculator : public WorkerThread, public LoadSource {
 public:
  static constexpr size_t kSampleCount = 60;
  static constexpr DWORD kSampleIntervalMs = 1000;
  static constexpr double kLoadBeforeFullMinute = 100.0;

  enum StartMode { kStartThread, kDoNotStart };

  // Creates and runs the sampling thread, unless asked not to (tests feed
  // samples through AddSample).
  explicit LoadCalculator(StartMode mode = kStartThread);
  // Stops the thread and waits for it.
  ~LoadCalculator() override;

  // The average, read under the calculator's lock.
  double GetLoadAverage() override;

  // One reading in percent: appended, the oldest dropped past 60, and the
  // average recomputed.
  void AddSample(double percent);

 protected:
  ExitCode Entry() override;

 private:
  std::deque<double> m_samples;  // only the sampling side touches these
  std::mutex m_lock;             // guards m_average
  double m_average = 0.0;
};
