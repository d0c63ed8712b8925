/*
 * Checks the processor-time counter end to end by feeding it made-up "cpu" lines. A fixture points
 * the process-wide file path at a test file, a small wrapper opens a query with its counter, and
 * the tests alternate between writing the file, collecting and reading the value. Because the path
 * is shared by the whole process, only one fixture can be in effect at a time. The cases cover the
 * arithmetic, the situations without a value, and the refusal of wrong paths and handles.
 */
#include "platform/pdh.h"

#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Mixed case on purpose: the implementation compares against lower-case strings, so each test also
// relies on the folding.
constexpr const wchar_t* kProcessorTime = L"\\Processor(_Total)\\% Processor Time";

// A /proc/stat below the test's machine root, read in place of the
// system's for as long as the object lives.
class ProcStatFixture {
 public:
  // Only the path is redirected here; the file has to be written before the first collection.
  ProcStatFixture() : m_path(platform::testing::MakeTestDirectory("proc") + "/stat") {
    platform::SetProcStatFileForTesting(m_path);
  }
  ~ProcStatFixture() { platform::SetProcStatFileForTesting(""); }

  // A whole file with this "cpu" line, the per-processor lines and the rest
  // of what the kernel writes.
  void Write(const std::string& cpuLine) const {
    // The "cpu0" line carries numbers of its own, so a reader that mistook it for the summed line
    // would get different results.
    platform::testing::WriteFileBytes(m_path, cpuLine +
                                                  "\ncpu0 1 2 3 4 5 6 7 8 0 0\n"
                                                  "intr 12345 0 0\nctxt 999\nbtime 1700000000\n"
                                                  "processes 100\nprocs_running 1\n");
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// An open query with the processor counter.
class ProcessorQuery {
 public:
  // EXPECT rather than ASSERT, because googletest's fatal assertions return from the function and
  // can't be used in a constructor.
  ProcessorQuery() {
    EXPECT_EQ(ERROR_SUCCESS, PdhOpenQueryW(nullptr, 0, &m_query));
    EXPECT_EQ(ERROR_SUCCESS, PdhAddCounterW(m_query, kProcessorTime, 0, &m_counter));
  }
  ~ProcessorQuery() { PdhCloseQuery(m_query); }

  PDH_STATUS Collect() { return PdhCollectQueryData(m_query); }
  PDH_STATUS Read(DWORD format, PDH_FMT_COUNTERVALUE& value) {
    return PdhGetFormattedCounterValue(m_counter, format, nullptr, &value);
  }

 private:
  PDH_HQUERY m_query = nullptr;
  PDH_HCOUNTER m_counter = nullptr;
};

TEST(ProcessorTimeCounter, IsTheBusyShareBetweenTheLastTwoCollections) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    double busy;
  };
  // user nice system idle iowait irq softirq steal guest guest_nice; guest
  // time is inside user time already and must not count twice.
  const Case cases[] = {
      {"all idle", "cpu  100 0 100 1000 0 0 0 0 0 0", "cpu  100 0 100 2000 0 0 0 0 0 0", 0.0},
      {"all busy", "cpu  100 0 100 1000 0 0 0 0 0 0", "cpu  600 0 600 1000 0 0 0 0 0 0", 100.0},
      {"a quarter busy", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  100 50 50 600 0 0 0 0 0 0", 25.0},
      {"I/O wait counts as idle", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  100 0 0 200 100 0 0 0 0 0", 25.0},
      {"interrupts and steal count as busy", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  0 0 0 500 0 100 100 300 0 0",
       50.0},
      {"guest time is not counted twice", "cpu  0 0 0 0 0 0 0 0 0 0", "cpu  400 0 0 400 0 0 0 0 400 0", 50.0},
      {"an old kernel's four fields", "cpu  0 0 0 0", "cpu  30 0 10 60", 40.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both objects are made anew for each case, so the count of collections starts at zero and no
    // reading carries over from the case before.
    ProcStatFixture stat;
    ProcessorQuery query;
    PDH_FMT_COUNTERVALUE value = {};
    stat.Write(c.first);
    ASSERT_EQ(ERROR_SUCCESS, query.Collect());
    EXPECT_EQ(PDH_INVALID_DATA, query.Read(PDH_FMT_DOUBLE, value)) << "one collection has no difference";
    stat.Write(c.second);
    ASSERT_EQ(ERROR_SUCCESS, query.Collect());
    ASSERT_EQ(ERROR_SUCCESS, query.Read(PDH_FMT_DOUBLE, value));
    EXPECT_EQ(static_cast<DWORD>(PDH_CSTATUS_VALID_DATA), value.CStatus);
    // For "a quarter busy" the total grows by 800 and idle by 600, giving 100 * (1 - 600 / 800) =
    // 25. In the steal case 500 of 1000 ticks are idle, giving 50.
    EXPECT_DOUBLE_EQ(c.busy, value.doubleValue);
    ASSERT_EQ(ERROR_SUCCESS, query.Read(PDH_FMT_LONG, value));
    // The expected shares are whole percentages, so the cast loses nothing and rounding in the
    // counter doesn't matter.
    EXPECT_EQ(static_cast<LONG>(c.busy), value.longValue);
  }
}

TEST(ProcessorTimeCounter, HasNoValueWithoutProcessorTimeOrAReadableFile) {
  ProcStatFixture stat;
  ProcessorQuery query;
  PDH_FMT_COUNTERVALUE value = {};
  stat.Write("cpu  10 0 10 100 0 0 0 0 0 0");
  ASSERT_EQ(ERROR_SUCCESS, query.Collect());
  // The file is unchanged, so both readings have a total of 120 and the difference is zero.
  ASSERT_EQ(ERROR_SUCCESS, query.Collect());
  EXPECT_EQ(PDH_INVALID_DATA, query.Read(PDH_FMT_DOUBLE, value)) << "no time passed";

  // The total falls from 120 to 60. This lower reading still becomes the latest one, and the last
  // step of the test builds on it.
  stat.Write("cpu  5 0 5 50 0 0 0 0 0 0");
  ASSERT_EQ(ERROR_SUCCESS, query.Collect());
  EXPECT_EQ(PDH_INVALID_DATA, query.Read(PDH_FMT_DOUBLE, value)) << "the counts went backwards";

  platform::testing::WriteFileBytes(stat.Path(), "intr 1 2 3\n");
  EXPECT_EQ(PDH_NO_DATA, query.Collect()) << "no cpu line";
  // Moves the path to a file that was never written, to tell an unreadable file from one without
  // the line.
  platform::SetProcStatFileForTesting(stat.Path() + ".missing");
  EXPECT_EQ(PDH_NO_DATA, query.Collect()) << "no file";

  // The earlier reading stays, so the next good one has a difference.
  platform::SetProcStatFileForTesting(stat.Path());
  stat.Write("cpu  15 0 15 50 0 0 0 0 0 0");
  ASSERT_EQ(ERROR_SUCCESS, query.Collect());
  ASSERT_EQ(ERROR_SUCCESS, query.Read(PDH_FMT_DOUBLE, value));
  // Measured from the reading of 60 ticks with 50 idle: the new total is 80 with idle still 50, so
  // all 20 ticks were busy. Had a failed collection replaced that reading, the difference would be
  // another.
  EXPECT_DOUBLE_EQ(100.0, value.doubleValue);
}

TEST(ProcessorTimeCounter, RefusesOtherCountersAndBadHandles) {
  PDH_HQUERY query = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, PdhOpenQueryW(nullptr, 0, &query));
  struct Case {
    const wchar_t* path;
    PDH_STATUS expected;
  };
  // The first path differs from the accepted one only in case. "Processor(0)" shows that the
  // instance counts as part of the object, and the last two are malformed: one lacks the leading
  // backslash, the other the counter's name.
  const Case cases[] = {
      {L"\\processor(_TOTAL)\\% PROCESSOR TIME", ERROR_SUCCESS},
      {L"\\Processor(0)\\% Processor Time", PDH_CSTATUS_NO_OBJECT},
      {L"\\Memory\\Available Bytes", PDH_CSTATUS_NO_OBJECT},
      {L"\\Processor(_Total)\\% Idle Time", PDH_CSTATUS_NO_COUNTER},
      {L"Processor(_Total)", PDH_CSTATUS_BAD_COUNTERNAME},
      {L"\\Processor(_Total)\\", PDH_CSTATUS_BAD_COUNTERNAME},
  };
  for (const Case& c : cases) {
    PDH_HCOUNTER counter = nullptr;
    EXPECT_EQ(c.expected, PdhAddCounterW(query, c.path, 0, &counter));
  }
  PDH_HQUERY fromLog = nullptr;
  EXPECT_EQ(PDH_INVALID_ARGUMENT, PdhOpenQueryW(L"C:\\perf.blg", 0, &fromLog)) << "only the live system";
  ASSERT_EQ(ERROR_SUCCESS, PdhCloseQuery(query));
  // The stale handle is only compared with the list of open queries, so using it after the close
  // is an error code and not an access to freed memory.
  EXPECT_EQ(PDH_INVALID_HANDLE, PdhCollectQueryData(query)) << "a closed query";
  EXPECT_EQ(PDH_INVALID_HANDLE, PdhCloseQuery(query));
  PDH_FMT_COUNTERVALUE value = {};
  // An address that was never handed out as a counter; it must be refused without being read as
  // one.
  int notACounter = 0;
  EXPECT_EQ(PDH_INVALID_HANDLE, PdhGetFormattedCounterValue(&notACounter, PDH_FMT_DOUBLE, nullptr, &value));
}

}  // namespace
