// A console reporter that also keeps each benchmark's "MB/s" counter by
// name, for the summary lines a benchmark prints at its end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("MB/s");
      if (rate != run.counters.end()) m_rates[run.run_name.function_name] = rate->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  // The rate of the benchmark of that name; 0 when it did not run.
  std::map<std::string, double> m_rates;
};
