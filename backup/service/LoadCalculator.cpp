// The processor-load sampler (see LoadCalculator.h).
#include "backup/service/LoadCalculator.h"

#include "platform/handles.h"
#include "platform/pdh.h"

#include <numeric>

namespace {

constexpr const wchar_t* kProcessorTimeCounter = L"\\Processor(_Total)\\% Processor Time";

// Closes the query when the sampler ends.
struct QueryCloser {
  PDH_HQUERY query = nullptr;
  ~QueryCloser() {
    if (query) PdhCloseQuery(query);
  }
};

}  // namespace

LoadCalculator::LoadCalculator(StartMode mode) {
  if (mode != kStartThread) return;
  // If creation fails no thread feeds samples, so the average stays at 0.
  if (Create() == wxTHREAD_NO_ERROR) Run();
}

LoadCalculator::~LoadCalculator() {
  // The thread has to end here, while m_samples and m_lock, which its loop uses, still exist.
  if (IsAlive()) Delete();
}

double LoadCalculator::GetLoadAverage() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_average;
}

void LoadCalculator::AddSample(double percent) {
  m_samples.push_back(percent);
  while (m_samples.size() > kSampleCount) m_samples.pop_front();
  // With 59 readings of 10 the result is 100; a 60th of 70 makes it 660 / 60 = 11. Only the
  // sampling side reads the deque, so the sum needs no lock.
  const double average = m_samples.size() < kSampleCount
                             ? kLoadBeforeFullMinute
                             : std::accumulate(m_samples.begin(), m_samples.end(), 0.0) / m_samples.size();
  std::lock_guard<std::mutex> guard(m_lock);
  m_average = average;
}

LoadCalculator::ExitCode LoadCalculator::Entry() {
  QueryCloser closer;
  PDH_HCOUNTER counter = nullptr;
  if (PdhOpenQueryW(nullptr, 0, &closer.query) != ERROR_SUCCESS) {
    closer.query = nullptr;
    return nullptr;
  }
  if (PdhAddCounterW(closer.query, kProcessorTimeCounter, 0, &counter) != ERROR_SUCCESS) return nullptr;
  const HANDLE stop = GetStopEvent();
  for (;;) {
    if (stop) {
      // The wait is both the interval and the stop signal: only a timeout leads to another sample,
      // and a failed wait ends the loop too.
      if (WaitForSingleObject(stop, kSampleIntervalMs) != WAIT_TIMEOUT) break;
    } else if (!InterruptibleSleep(kSampleIntervalMs)) {
      break;
    }
    // A failed reading counts as 0 and still takes a place among the 60.
    double sample = 0.0;
    PDH_FMT_COUNTERVALUE value = {};
    if (PdhCollectQueryData(closer.query) == ERROR_SUCCESS &&
        PdhGetFormattedCounterValue(counter, PDH_FMT_DOUBLE, nullptr, &value) == ERROR_SUCCESS) {
      sample = value.doubleValue;
    }
    AddSample(sample);
  }
  return nullptr;
}
