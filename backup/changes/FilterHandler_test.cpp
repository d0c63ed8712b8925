#include "backup/changes/FilterHandler.h"

#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/ChangesResults.h"
#include "backup/changes/FilterDevice.h"
#include "backup/changes/ParseFilterLog.h"
#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/changes/testing/ChangeDataTest.h"
#include "backup/changes/testing/FilterLogFiles.h"
#include "backup/changes/testing/SqliteRows.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SystemExclusions.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "common/testing/WaitFor.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::FakeFilterDevice;
using testing_support::QueryRows;
using testing_support::Utf8Of;
using testing_support::WaitFor;

// Records the recoveries a pass asks for instead of running them; like
// the real ones it ends a scheduled recovery.
class RecordingRecovery : public FilterRecovery {
 public:
  void RecoverByBlindTimestamp(int64_t blindTime, SqliteManifest*) override {
    blindTimes.push_back(blindTime);
    SetRecoverFileStates(false);
  }
  void RecoverAllFileStates(SqliteManifest*) override {
    ++all;
    SetRecoverFileStates(false);
  }
  bool OpenManifestForRecovery(SqliteManifestRef&) override { return true; }

  std::vector<int64_t> blindTimes;
  int all = 0;
};

// The data directory Q:\data with the monitor's logs, the state section,
// a stand-in monitor whose current log is filter_raw.log, and recoveries
// that are only recorded.
class FilterHandlerTest : public testing_support::ChangeDataTest {
 public:
  void SetUp() override {
    ChangeDataTest::SetUp();
    if (HasFatalFailure()) return;
    FilterHandler::ResetCountersForTesting();
    FilterHandler::SetRecoveryForTesting(&m_recovery);
    SetRecoverFileStates(false);
    m_monitor.logName = L"\\??\\Q:\\data\\filter_raw.log";
  }
  void TearDown() override {
    FilterHandler::SetRecoveryForTesting(nullptr);
    ChangeDataTest::TearDown();
  }

  // Writes a log of the data directory; "$V" stands for Q:'s device.
  void WriteLog(const std::string& name, std::string text) const {
    for (size_t at = text.find("$V"); at != std::string::npos; at = text.find("$V", at))
      text.replace(at, 2, m_device);
    ASSERT_TRUE(testing_support::WriteFilterLog(Linux(name), text));
  }

  // The journal's operations in the order they were added, as
  // "path|type|time".
  std::vector<std::string> Rows() const {
    return QueryRows(Linux("changes.dat"),
                 "SELECT filename,type,timestamp FROM ops JOIN files ON ops.filename_id=files.id ORDER BY ops.rowid");
  }

  testing_support::ScopedBranding m_branding;
  FakeFilterDevice m_monitor;
  RecordingRecovery m_recovery;
};

TEST_F(FilterHandlerTest, TheClosedLogAndTheLeftoversAreParsedInOrderAndDeleted) {
  WriteLog("filter_raw.log", "40|$V|\\current|CREATE|\n");
  WriteLog("filter_raw.log.1", "10|$V|\\first|CREATE|\n");
  WriteLog("filter_raw.log.2", "20|$V|\\second|CREATE|\n");
  WriteLog("filter_raw.log.12", "30|$V|\\last searched|CREATE|\n");
  WriteLog("filter_raw.log.13", "50|$V|\\beyond the search|CREATE|\n");
  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), state_result::kResultOk);

  // filter_raw.log.3 is the first free name; the search reaches .12.
  ASSERT_FALSE(m_monitor.requestNames.empty());
  EXPECT_EQ(m_monitor.requestNames.back(), L"\\??\\Q:\\data\\filter_raw.log.3");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\current|1|40", "\\first|1|10", "\\second|1|20",
                                              "\\last searched|1|30"}));
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{
                                        "W: Parsing old log file: Q:\\data\\filter_raw.log.1",
                                        "W: Parsing old log file: Q:\\data\\filter_raw.log.2",
                                        "W: Parsing old log file: Q:\\data\\filter_raw.log.12",
                                    }));
  for (const char* name : {"filter_raw.log", "filter_raw.log.1", "filter_raw.log.2", "filter_raw.log.12"})
    EXPECT_FALSE(fs::exists(Linux(name))) << name;
  EXPECT_TRUE(fs::exists(Linux("filter_raw.log.13")));
  EXPECT_EQ(FilterHandler::GetConsecutiveFailures(), 0);
  EXPECT_EQ(m_recovery.all, 0);
}

TEST_F(FilterHandlerTest, LeftoversOverTheLimitAreDeletedUnread) {
  m_monitor.logName.clear();  // the monitor names no previous log
  for (const auto& [name, size] : {std::pair<const char*, uintmax_t>{"filter_raw.log.1", 100u << 20},
                                   std::pair<const char*, uintmax_t>{"filter_raw.log.2", (50u << 20) + 1}}) {
    WriteLog(name, "");
    fs::resize_file(Linux(name), size);
  }
  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultLogsTooLarge);
  EXPECT_FALSE(fs::exists(Linux("filter_raw.log.1")));
  EXPECT_FALSE(fs::exists(Linux("filter_raw.log.2")));
  EXPECT_TRUE(log.HasLineStartingWith("W: Filter did not return an old log file; continuing log parsing"));
  // A failure, recovered from at once.
  EXPECT_EQ(FilterHandler::GetConsecutiveFailures(), 1);
  EXPECT_EQ(m_recovery.all, 1);
  EXPECT_TRUE(log.HasLineStartingWith("E: Filter log rotate failed (0xf0000007), performing recovery steps."));
}

TEST_F(FilterHandlerTest, TheTenthFailureSchedulesTheRecoveryForTheNextSuccess) {
  m_monitor.statusError = 5;
  m_monitor.statusDetail = 0xC0000001u;
  for (int pass = 1; pass <= 9; ++pass)
    EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultDriverError);
  EXPECT_EQ(m_recovery.all, 9);
  EXPECT_FALSE(GetRecoverFileStates());

  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultDriverError);
  EXPECT_EQ(m_recovery.all, 9);
  EXPECT_TRUE(GetRecoverFileStates());
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{
                                        "E: Filter error: 0x00000005, 0xc0000001",
                                        "W: Filter log rotate failed (f0000003), scheduling file state recovery",
                                    }));
  // While it is scheduled, failures only count.
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultDriverError);
  EXPECT_EQ(m_recovery.all, 9);
  EXPECT_EQ(FilterHandler::GetConsecutiveFailures(), 11);

  m_monitor.statusError = 0;
  m_monitor.statusDetail = kFilterNothingWritten;
  SetSetScan(false);
  SetFsScan(false);
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), state_result::kResultOk);
  EXPECT_EQ(m_recovery.all, 10);
  EXPECT_FALSE(GetRecoverFileStates());
  EXPECT_TRUE(GetSetScan());
  EXPECT_TRUE(GetFsScan());
  EXPECT_EQ(FilterHandler::GetConsecutiveFailures(), 0);
}

TEST_F(FilterHandlerTest, AMissingDeviceSchedulesTheRecoveryAtOnce) {
  m_monitor.available = false;
  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultDeviceUnavailable);
  EXPECT_TRUE(GetRecoverFileStates());
  EXPECT_EQ(m_recovery.all, 0);
  EXPECT_TRUE(log.HasLineStartingWith("E: Filter error: 0xfffffffe, 0x00000000"));
}

// A recovery scheduled while the monitor was away runs with the pass that
// reads the blind start of the monitor come back: that pass has read its
// logs, and the run that asked for it must take what was missed.
TEST_F(FilterHandlerTest, AScheduledRecoveryRunsWithTheBlindStartsPass) {
  m_monitor.available = false;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultDeviceUnavailable);
  ASSERT_TRUE(GetRecoverFileStates());
  m_monitor.available = true;
  m_monitor.logName = L"\\??\\Q:\\data\\filter_raw.log";
  WriteLog("filter_raw.log", "123|STARTUP|QVR|00000000|00000000\n200|$V|\\seen|CREATE|\n");
  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultBlind);
  EXPECT_EQ(m_recovery.all, 1);
  EXPECT_TRUE(m_recovery.blindTimes.empty());
  EXPECT_FALSE(GetRecoverFileStates());
  EXPECT_TRUE(log.HasLineStartingWith("E: Filter went blind, performing recovery steps."));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\seen|1|200"}));
}

// A leftover that can't be read stays for the next pass, and the pass has
// not succeeded: what it holds is not in the journal.
TEST_F(FilterHandlerTest, ALeftoverThatCantBeReadIsKeptAndFailsThePass) {
  WriteLog("filter_raw.log", "40|$V|\\current|CREATE|\n");
  fs::create_directories(Linux("filter_raw.log.1"));
  WriteLog("filter_raw.log.2", "20|$V|\\second|CREATE|\n");
  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultLogUnreadable);
  EXPECT_TRUE(fs::exists(Linux("filter_raw.log.1")));
  EXPECT_FALSE(fs::exists(Linux("filter_raw.log.2")));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\current|1|40", "\\second|1|20"}));
  EXPECT_TRUE(log.HasLineStartingWith("W: Unable to parse log file: Q:\\data\\filter_raw.log.1 (-268435452)"));
  EXPECT_EQ(m_recovery.all, 1);
}

// The monitor named no previous log and the one leftover ends with a clean
// shutdown. When the monitor went down with the machine (it stopped after
// the service was stopped for the machine's shutdown, at 15), the log it
// has written since is rotated away and parsed at once, its start taken as
// the successor of that shutdown. When the monitor alone was stopped, the
// log's start is a blind one, found by the pass that reads that log.
TEST_F(FilterHandlerTest, AShutdownInTheOnlyLeftoverCarriesIntoTheNextLog) {
  struct Case {
    const char* name;
    int64_t shutdownStopTime;
    std::vector<int32_t> results;  // of the passes until the log since is read
    std::vector<int64_t> blindTimes;
  };
  const Case cases[] = {
      {"with the machine", 15, {state_result::kResultOk}, {}},
      {"the monitor alone", 0, {state_result::kResultOk, changes_result::kResultBlind}, {30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Linux("changes.dat"));
    ChangedFileIdCache::Instance().Clear();
    FilterHandler::ResetCountersForTesting();
    m_recovery.blindTimes.clear();
    m_monitor.requestNames.clear();
    m_monitor.logName.clear();
    SetShutdownStopTime(c.shutdownStopTime);
    WriteLog("filter_raw.log.1", "10|$V|\\before|CREATE|\n20|SHUTDOWN|QVR|00000000|00000000\n");
    bool first = true;
    m_monitor.onRotate = [&](const wxString&) {
      if (first) WriteLog("filter_raw.log", "30|STARTUP|QVR|00000000|00000000\n40|$V|\\after|CREATE|\n");
      first = false;
    };
    CapturingLog log;
    std::vector<int32_t> results;
    for (size_t pass = 0; pass < c.results.size(); ++pass) results.push_back(FilterHandler::ProcessLog(true, nullptr));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(m_monitor.requestNames, (std::vector<wxString>{L"\\??\\Q:\\data\\filter_raw.log",
                                                              L"\\??\\Q:\\data\\filter_raw.log.1"}));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"\\before|1|10", "\\after|1|40"}));
    EXPECT_EQ(log.Contains(L"Filter blind"), !c.blindTimes.empty());
    EXPECT_FALSE(fs::exists(Linux("filter_raw.log")));
    EXPECT_EQ(m_recovery.blindTimes, c.blindTimes);
    // The monitor's start after it uses the record up.
    EXPECT_EQ(GetShutdownStopTime(), 0);
    m_monitor.onRotate = nullptr;
  }
}

TEST_F(FilterHandlerTest, NothingWrittenSinceTheLastRotationNeitherRotatesNorParses) {
  m_monitor.statusDetail = kFilterNothingWritten;
  WriteLog("filter_raw.log.13", "10|$V|\\beyond the search|CREATE|\n");
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), state_result::kResultOk);
  EXPECT_EQ(m_monitor.codes, (std::vector<DWORD>{kFilterStatusCode}));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(fs::exists(Linux("filter_raw.log.13")));
}

// A pass cut off between its rotation and its parse (the service killed)
// leaves the rotated log behind, and the driver writes nothing more while
// the tree rests. The next pass takes that log into the journal all the
// same, before the run that started it reads the journal, and rotates
// nothing: the driver has not opened its new log, so that one is not
// among those that exist.
TEST_F(FilterHandlerTest, NothingWrittenSinceARotationStillTakesInTheLogACutOffPassLeft) {
  m_monitor.statusDetail = kFilterNothingWritten;
  WriteLog("filter_raw.log.1", "10|$V|\\left|CREATE|\n20|$V|\\also left|CREATE|\n");
  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), state_result::kResultOk);
  EXPECT_EQ(m_monitor.codes, (std::vector<DWORD>{kFilterStatusCode}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\left|1|10", "\\also left|1|20"}));
  EXPECT_TRUE(log.HasLineStartingWith("W: Parsing old log file: Q:\\data\\filter_raw.log.1"));
  EXPECT_FALSE(fs::exists(Linux("filter_raw.log.1")));
  EXPECT_EQ(FilterHandler::GetConsecutiveFailures(), 0);
  EXPECT_EQ(m_recovery.all, 0);
}

// The driver's check of a new log name leaves the file made, empty until
// the driver writes to it. A pass that finds nothing written leaves such an
// empty log alone, however it takes in the others: deleting it would have
// the next pass hand the driver the name it writes to already.
TEST_F(FilterHandlerTest, NothingWrittenLeavesAnEmptyLogThatMayBeTheDriversOwn) {
  m_monitor.statusDetail = kFilterNothingWritten;
  WriteLog("filter_raw.log", "");
  WriteLog("filter_raw.log.1", "10|$V|\\left|CREATE|\n");
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), state_result::kResultOk);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"\\left|1|10"}));
  EXPECT_TRUE(fs::exists(Linux("filter_raw.log")));
  EXPECT_FALSE(fs::exists(Linux("filter_raw.log.1")));

  m_monitor.statusDetail = 0;
  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), state_result::kResultOk);
  EXPECT_EQ(m_monitor.requestNames, (std::vector<wxString>{L"\\??\\Q:\\data\\filter_raw.log.1"}));
  EXPECT_FALSE(log.HasLineStartingWith("E: "));
}

TEST_F(FilterHandlerTest, ARotationIsTriedUnderASecondNameOnly) {
  m_monitor.rotateFailures = 1;
  WriteLog("filter_raw.log", "");
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), state_result::kResultOk);
  EXPECT_EQ(m_monitor.requestNames, (std::vector<wxString>{L"\\??\\Q:\\data\\filter_raw.log.1",
                                                            L"\\??\\Q:\\data\\filter_raw.log.2"}));

  m_monitor.requestNames.clear();
  m_monitor.rotateFailures = 2;
  CapturingLog log;
  EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultRotateFailed);
  EXPECT_EQ(m_monitor.requestNames, (std::vector<wxString>{L"\\??\\Q:\\data\\filter_raw.log",
                                                            L"\\??\\Q:\\data\\filter_raw.log.1"}));
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to rotate filter log, new file Q:\\data\\filter_raw.log.1: 5"));
}

TEST_F(FilterHandlerTest, ABlindStartRunsTheBlindTimestampRecovery) {
  struct Case {
    const char* name;
    const char* previous;
    const char* leftover;
  };
  // A blind start in the log just closed, and one in a leftover log while
  // the closed one parses cleanly (its monitor stopped with the machine,
  // after the service's stop at 50): both lost changes.
  const Case cases[] = {
      {"in the closed log", "123|STARTUP|QVR|00000000|00000000\n200|$V|\\a|CREATE|\n", nullptr},
      {"in a leftover", "100|SHUTDOWN|QVR|00000000|00000000\n123|STARTUP|QVR|00000000|00000000\n",
       "123|STARTUP|QVR|00000000|00000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_recovery.blindTimes.clear();
    SetShutdownStopTime(50);
    m_monitor.logName = L"\\??\\Q:\\data\\filter_raw.log";
    WriteLog("filter_raw.log", c.previous);
    if (c.leftover) WriteLog("filter_raw.log.1", c.leftover);
    CapturingLog log;
    EXPECT_EQ(FilterHandler::ProcessLog(true, nullptr), changes_result::kResultBlind);
    EXPECT_EQ(m_recovery.blindTimes, (std::vector<int64_t>{123}));
    EXPECT_TRUE(log.HasLineStartingWith("E: Filter went blind, performing recovery steps."));
    EXPECT_FALSE(fs::exists(Linux("filter_raw.log")));
    EXPECT_FALSE(fs::exists(Linux("filter_raw.log.1")));
    FilterHandler::ResetCountersForTesting();
  }
}

// Every 360th pass rebuilds the shared system-exclusion tree; the passes
// between use the one there is.
TEST_F(FilterHandlerTest, Every360thPassRebuildsTheSystemExclusionTree) {
  m_monitor.statusDetail = kFilterNothingWritten;
  struct ExclusionTrees {
    ExclusionTrees() {
      InitOptionsSettings();
      InitExclusionTrees();
    }
    ~ExclusionTrees() {
      ReleaseExclusionTrees();
      ReleaseOptionsSettings();
    }
  } trees;
  // The passes up to the given count; false at the first that fails.
  int passes = 0;
  const auto passUntil = [&passes](int count) {
    for (; passes < count; ++passes) {
      if (FilterHandler::ProcessLog(true, nullptr) != state_result::kResultOk) return false;
    }
    return true;
  };
  // A reference held to each tree keeps it, so no later one takes its
  // address.
  const TreeReference built(GetSystemExclusionTree(false, false));
  ASSERT_TRUE(built);
  ASSERT_TRUE(passUntil(359));
  EXPECT_EQ(TreeReference(GetSystemExclusionTree(false, true)).Get(), built.Get()) << "rebuilt before the 360th pass";
  ASSERT_TRUE(passUntil(360));
  const TreeReference rebuilt(GetSystemExclusionTree(false, true));
  EXPECT_NE(rebuilt.Get(), built.Get()) << "the 360th pass did not rebuild it";
  ASSERT_TRUE(passUntil(719));
  EXPECT_EQ(TreeReference(GetSystemExclusionTree(false, true)).Get(), rebuilt.Get());
  ASSERT_TRUE(passUntil(720));
  EXPECT_NE(TreeReference(GetSystemExclusionTree(false, true)).Get(), rebuilt.Get())
      << "the 720th pass did not rebuild it";
}

// The thread's timer turn is skipped while someone holds the scan lock (a
// backup run): no pass then, and none queued behind it. Once the lock is
// free the turns come back one pass each, a timer period apart; and a
// skipped turn never waits for the lock, so the thread still answers at
// once.
TEST_F(FilterHandlerTest, TimerTurnsSkipWhileTheScanLockIsHeld) {
  constexpr DWORD kPeriod = 40;
  // Every pass rotates; each new log exists for the pass after it to read.
  WriteLog("filter_raw.log", "");
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> rotations;
  m_monitor.onRotate = [&](const wxString& name) {
    WriteLog(Utf8Of(name.AfterLast(L'\\')), "");
    std::lock_guard<std::mutex> hold(lock);
    rotations.push_back(std::chrono::steady_clock::now());
  };
  const auto rotated = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return rotations.size();
  };

  // Held as a backup run holds it, and let go however the test ends.
  struct HeldScanLock {
    bool held = false;
    bool Take() {
      held = WaitForSingleObject(GetScanLock(), 5000) == WAIT_OBJECT_0;
      return held;
    }
    void Release() {
      if (held) ReleaseSemaphore(GetScanLock(), 1, nullptr);
      held = false;
    }
    ~HeldScanLock() { Release(); }
  } scanLock;
  ASSERT_TRUE(scanLock.Take());
  FilterHandler handler;
  handler.SetTimerPeriodForTesting(kPeriod);
  handler.SetRuleFilesWriterForTesting([] {});
  ASSERT_TRUE(handler.Start());
  // Twenty-five turns' time with the lock held.
  EXPECT_FALSE(WaitFor([&] { return rotated() > 0; }, std::chrono::milliseconds(25 * kPeriod)))
      << "a timer turn ran a pass under someone else's scan lock";
  const auto released = std::chrono::steady_clock::now();
  scanLock.Release();
  EXPECT_TRUE(WaitFor([&] { return rotated() >= 4; }));
  ASSERT_TRUE(scanLock.Take());
  const size_t passes = rotated();
  EXPECT_FALSE(WaitFor([&] { return rotated() > passes; }, std::chrono::milliseconds(5 * kPeriod)));
  handler.RequestStop();
  EXPECT_EQ(WaitForSingleObject(handler.GetThreadHandle(), 5000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the thread waited for the scan lock";
  scanLock.Release();
  handler.Stop();
  m_monitor.onRotate = nullptr;

  std::lock_guard<std::mutex> hold(lock);
  ASSERT_GE(rotations.size(), 4u);
  EXPECT_GE(rotations.front(), released);
  // A skipped turn left nothing behind: no pass follows another sooner
  // than the timer does.
  for (size_t i = 1; i < rotations.size(); ++i)
    EXPECT_GE(rotations[i] - rotations[i - 1], std::chrono::milliseconds(kPeriod / 2)) << "pass " << i;
  EXPECT_EQ(FilterHandler::GetConsecutiveFailures(), 0);
}

TEST(FilterVersionTest, ThirtyTwoBitAnswersAreWidened) {
  struct Case {
    int64_t answer;
    int64_t widened;
  };
  const Case cases[] = {
      {0x0001000F00000002LL, 0x0001000F00000002LL},
      {0x00040001LL, 0x00010004LL},
      {0x00010008LL, 0x00080001LL},
      {0x00018000LL, -0x7FFFFFFFLL},  // bit 31 set after the swap: sign-extended
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(WidenFilterVersion(c.answer), c.widened) << std::hex << c.answer;
}

// The thread: it reads the version when it starts, a request runs a pass
// and gets its result, and the first successful pass with a current
// monitor ends the case fixing.
TEST_F(FilterHandlerTest, TheThreadAnswersARequestedPass) {
  m_monitor.statusDetail = kFilterNothingWritten;
  SetFixFilterCase(true);
  FilterHandler handler;
  handler.SetTimerPeriodForTesting(60000);
  int ruleWrites = 0;
  handler.SetRuleFilesWriterForTesting([&ruleWrites] { ++ruleWrites; });
  ASSERT_TRUE(handler.Start());
  const HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<int32_t> notices;
  EXPECT_EQ(handler.RequestPass(stop, nullptr, [&](int32_t code) { notices.push_back(code); }),
            state_result::kResultOk);
  EXPECT_EQ(FilterHandler::GetFilterVersion(), 0x0001000F00000002LL);
  EXPECT_EQ(ruleWrites, 1);
  EXPECT_FALSE(fixFilterCase);
  EXPECT_FALSE(GetFixFilterCase());
  EXPECT_TRUE(notices.empty());

  // A scheduled recovery: the requester's answer comes after it (when the
  // recovery was still running, the requester waited for it and said so).
  SetRecoverFileStates(true);
  EXPECT_EQ(handler.RequestPass(stop, nullptr, [&](int32_t code) { notices.push_back(code); }),
            state_result::kResultOk);
  EXPECT_EQ(m_recovery.all, 1);
  EXPECT_TRUE(notices.empty() || notices == (std::vector<int32_t>{kRecoveryWaitStarted, kRecoveryWaitEnded}));

  // A stop request ends the wait.
  SetEvent(stop);
  m_monitor.statusDetail = 0;
  handler.Stop();
  EXPECT_EQ(handler.RequestPass(stop, nullptr, nullptr), state_result::kResultStopped);
  CloseHandle(stop);
}

}  // namespace
