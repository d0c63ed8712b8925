// A console reporter that also keeps the counters of each benchmark by
// name, for the summary lines a benchmark prints at its end.
//
// With --benchmark_repetitions the library reports every repetition's row
// and then aggregate rows of the same name ("mean", "median", "stddev",
// "cv") whose counters are statistics, not rates: a summary that took the
// last row of a name would print the spread as the rate, and figures the
// benchmark's body keeps for itself include the library's trial runs that
// find the iteration count. The summary takes
// the median of the repetitions' own rows instead, and the median aggregate
// only where the repetitions were not reported
// (--benchmark_report_aggregates_only).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The middle of the values (the mean of the two middle ones for an even
// count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::string counter = "MB/s") : m_counter(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      for (const auto& counter : run.counters) {
        if (run.run_type == Run::RT_Iteration)
          m_repetitions[name][counter.first].push_back(counter.second.value);
        else if (run.aggregate_name == "median")
          m_medians[name][counter.first] = counter.second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A counter of the benchmark of that name over its repetitions (its one
  // row without repetitions); 0 when it did not run or failed.
  double Value(const std::string& name, const std::string& counter) const {
    const auto repetitions = m_repetitions.find(name);
    if (repetitions != m_repetitions.end()) {
      const auto values = repetitions->second.find(counter);
      if (values != repetitions->second.end()) return Median(values->second);
    }
    const auto medians = m_medians.find(name);
    if (medians == m_medians.end()) return 0;
    const auto median = medians->second.find(counter);
    return median != medians->second.end() ? median->second : 0;
  }

 protected:
  // The reporter's own counter ("MB/s" unless told otherwise).
  double Rate(const std::string& name) const { return Value(name, m_counter); }

 private:
  using Counters = std::map<std::string, std::vector<double>>;
  std::string m_counter;
  std::map<std::string, Counters> m_repetitions;
  std::map<std::string, std::map<std::string, double>> m_medians;
};
