// The filter's tests: a driver instance per test with its log file in the
// test's machine root, rule files written as the service writes them, the
// debugger's output captured, a fixed system clock, and the check that
// every pool block is freed when the test ends.
#pragma once

#include "filter/FilterDriver.h"
#include "filter/FilterRuleTable.h"
#include "filter/OperationFeed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace filter_testing {

// The test volume's device name.
constexpr const char* kVolume = "\\Device\\HarddiskVolume1";

// The system time the clock stands at while a test runs.
constexpr LONGLONG kTestTime = 132000000000000000LL;

// UTF-16 of an ASCII or UTF-8 text.
std::u16string U16(const std::string& text);
// The UTF-16LE bytes of a text.
std::string Utf16LeBytes(const std::u16string& text);

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  FilterDriverInstance& Driver() { return *driver_; }
  // The NT name ("\??\C:\...") of a file in the test's directory.
  std::u16string NtName(const std::string& name) const;
  std::string LinuxPath(const std::string& name) const;

  // Writes a rule file (UTF-16LE, the text's lines as they are) and loads
  // it into the table; false when the load failed.
  [[nodiscard]] bool LoadRules(RuleTableKind kind, const std::string& text);
  // A filter table with "\" of the test volume and an empty blacklist.
  void WatchWholeVolume();

  // Runs one writer pass (no thread) and returns the log as text, each
  // line's characters as UTF-8; fails the test when the bytes are not
  // UTF-16LE.
  std::string WriteAndReadLog();
  // The log file's bytes as they are.
  std::string LogBytes() const;

  // The debugger's output since the test began.
  std::string DebugOutput() const;

 private:
  std::unique_ptr<FilterDriverInstance> driver_;
  std::string directory_;
};

// Times of the fixed clock in the log: the n-th reading since the start.
std::string TimeText(int reading);

}  // namespace filter_testing
