/*
 * Checks the scheduler's decision table, its behaviour over several wakes, the end of its thread
 * and its use of the real settings. One World object plays the scheduler's sources, so a test
 * changes plain fields, calls RunPass by hand and reads back the starts and stored times; no wake
 * is waited for. The clock and tick stand still unless a test moves them, which makes exact
 * comparisons possible. A scheduler's first decision is spent without starting anything, so each
 * test that expects a start makes one extra pass first. The World must outlive the scheduler,
 * which keeps raw pointers into it.
 */
#include "backup/service/SchedulerThread.h"

#include "backup/service/LoadCalculator.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;

// In milliseconds, the unit of the tick count.
constexpr DWORD kMinute = 60000;

// Fixes the month and year and leaves the milliseconds at 0, so two times built from the same
// numbers compare equal.
wxDateTime LocalTime(int day, int hour, int minute, int second) {
  return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(day), wxDateTime::Mar, 2026,
                    static_cast<wxDateTime::wxDateTime_t>(hour), static_cast<wxDateTime::wxDateTime_t>(minute),
                    static_cast<wxDateTime::wxDateTime_t>(second));
}

// Every source of the scheduler at once, set by default so that an
// automatic backup is due: configured, the last automatic start a whole
// day ago, the user away for 31 minutes, the load at 20 percent, online,
// on mains, no standby, no run in progress.
struct World : SchedulerClock,
               UserInputSource,
               PowerSource,
               SchedulerNetworkState,
               StandbyState,
               OperationMutex,
               BackupStarter,
               ServerReachability,
               SchedulerSettings {
  // Clock.
  wxDateTime now = LocalTime(10, 14, 0, 17);
  // About 27.8 hours of ticks. It must be well above the idle time, because a wakeTick of 0 then
  // lies further back than the last input, and LaterTick picks the input: 1,860,000 ms against
  // 100,000,000 ms.
  DWORD tick = 100000000;
  // Sources.
  DWORD lastInput = tick - 31 * kMinute;
  bool onAc = true;
  bool network = true;
  bool internet = true;
  bool standby = false;
  DWORD standbyTick = 0;
  DWORD wakeTick = 0;
  bool busy = false;
  bool serversAnswer = true;
  int handshakes = 0;
  std::vector<int32_t> starts;  // the reasons StartBackup was called with
  // Settings.
  bool configured = true;
  bool suspend = false;
  int64_t interruptedSize = -1;
  int32_t interruptedRetries = 0;
  int32_t interruptedRetryCount = 3;
  bool automatic = true;
  // In minutes. The default last start is 24 hours back, which is exactly 1440 minutes; the
  // scheduler refuses only when less than the interval has passed, so the default sits right on
  // the edge and is due.
  int32_t automaticInterval = 1440;
  // Compared in seconds and strictly: 30 minutes give 1800 s, and the default idle time of 31
  // minutes gives 1860 s, which passes.
  int64_t minIdle = 30;
  int64_t maxLoad = 60;
  wxDateTime lastUnscheduled = now - wxTimeSpan::Hours(24);
  wxDateTime lastScheduled = wxDateTime(static_cast<time_t>(0));
  // The default clock of 14:00:17 is cut to 14:00:00 before the comparison, so turning automatic
  // mode off is enough to make a scheduled backup due.
  wxDateTime scheduledTime = LocalTime(1, 14, 0, 0);
  int64_t scheduledInterval = 1;
  int32_t scheduledDay = 0;
  bool ignoreNla = false;
  int32_t proxyType = 0;
  bool backupOnBattery = true;

  wxDateTime Now() override { return now; }
  DWORD TickCount() override { return tick; }
  DWORD GetLastInputTime() override { return lastInput; }
  bool IsOnAcPower() override { return onAc; }
  bool HasNetworkConnectivity() override { return network; }
  bool HasInternetConnectivity() override { return internet; }
  bool IsStandby() override { return standby; }
  void ClearStandby() override { standby = false; }
  DWORD GetStandbyTick() override { return standbyTick; }
  DWORD GetWakeTick() override { return wakeTick; }
  bool IsBusy() override { return busy; }
  void StartBackup(int32_t reason, int32_t flags) override {
    EXPECT_EQ(0, flags);
    starts.push_back(reason);
  }
  // Counted so that tests can tell a pass that skipped the handshake from one where it failed.
  bool CanReachDataServer() override {
    ++handshakes;
    return serversAnswer;
  }
  bool IsConfigured() override { return configured; }
  bool GetSuspend() override { return suspend; }
  int64_t GetInterruptedSize() override { return interruptedSize; }
  int32_t GetInterruptedRetries() override { return interruptedRetries; }
  void SetInterruptedRetries(int32_t retries) override { interruptedRetries = retries; }
  int32_t GetInterruptedRetryCount() override { return interruptedRetryCount; }
  bool IsAutomaticBackupEnabled() override { return automatic; }
  int32_t GetAutomaticInterval() override { return automaticInterval; }
  int64_t GetAutomaticMinIdle() override { return minIdle; }
  int64_t GetAutomaticMaxLoad() override { return maxLoad; }
  wxDateTime GetLastUnscheduledBackup() override { return lastUnscheduled; }
  void SetLastUnscheduledBackup(const wxDateTime& time) override { lastUnscheduled = time; }
  wxDateTime GetLastScheduledBackup() override { return lastScheduled; }
  void SetLastScheduledBackup(const wxDateTime& time) override { lastScheduled = time; }
  // Calls the real schedule computation on this object's fields, so a start stored through
  // SetLastScheduledBackup changes the next answer as it does in the service.
  wxDateTime GetNextScheduledBackup(const wxDateTime& at) override {
    return ComputeNextScheduledBackup(lastScheduled, scheduledTime, scheduledInterval, scheduledDay, at);
  }
  bool GetIgnoreNla() override { return ignoreNla; }
  int32_t GetProxyType() override { return proxyType; }
  bool GetBackupOnBattery() override { return backupOnBattery; }

  // Each pointer is this same object seen through another base class. Without a network monitor
  // the pointer is null, and NetworkAllowsStart then lets the start through without asking for
  // connectivity.
  SchedulerSources Sources(bool withNetworkMonitor = true) {
    SchedulerSources sources;
    sources.clock = this;
    sources.userInput = this;
    sources.power = this;
    sources.network = withNetworkMonitor ? this : nullptr;
    sources.standby = this;
    sources.operationMutex = this;
    sources.starter = this;
    sources.servers = this;
    sources.settings = this;
    return sources;
  }
};

// A real load calculator, without its thread, holding `count` readings.
std::unique_ptr<LoadCalculator> LoadOf(size_t count, double percent) {
  auto load = std::make_unique<LoadCalculator>(LoadCalculator::kDoNotStart);
  for (size_t i = 0; i < count; ++i) load->AddSample(percent);
  return load;
}

// What a stored start time is after the pass.
enum Stored { kUnchanged, kNow };

// One row of the table. The fields after `starts` have defaults, so a row stops at its last
// unusual value; to reach a later field it must spell out the ones between, as the retry row does
// with "", 60, 20.0 and true before its count of 1.
struct Case {
  const char* name;
  std::function<void(World&)> setUp;  // the change from the default world
  std::vector<int32_t> starts;        // the reasons of the backups started
  Stored lastUnscheduled = kUnchanged;
  Stored lastScheduled = kUnchanged;
  std::string message = "";  // the one warning or verbose line, "W: ..." or "V: ..."
  // A full set of readings makes the average equal loadPercent. The rows with 59 readings show
  // that a partly filled set reads 100 percent whatever the samples hold, and the row with none
  // that an empty one reads 0.
  size_t loadSamples = LoadCalculator::kSampleCount;
  double loadPercent = 20.0;
  bool withNetworkMonitor = true;
  int32_t retriesCounted = 0;  // added to state interruptedretries
};

// These lists must stand above kCases: objects in one file are initialised in the order of their
// definitions, and the table copies them while it is being built.
const std::vector<int32_t> kNone;
const std::vector<int32_t> kAutomatic{SchedulerThread::kReasonAutomatic};
const std::vector<int32_t> kScheduled{SchedulerThread::kReasonScheduled};

void Scheduled(World& w) { w.automatic = false; }

// Rows are grouped by the test that decides them. A row should change only what its case needs, so
// that the remaining tests would let the backup start and the expected result has a single cause.
const Case kCases[] = {
    // Automatic mode: the interval, the idle time, the load.
    {"automatic backup due", [](World&) {}, kAutomatic, kNow},
    {"interval not yet passed (23 hours)", [](World& w) { w.lastUnscheduled = w.now - wxTimeSpan::Hours(23); },
     kNone},
    {"last automatic start never (the epoch)", [](World& w) { w.lastUnscheduled = wxDateTime((time_t)0); },
     kAutomatic, kNow},
    {"last automatic start in the future (clock set back)",
     [](World& w) { w.lastUnscheduled = w.now + wxTimeSpan::Hours(2); }, kAutomatic, kNow},
    {"user idle 29 minutes", [](World& w) { w.lastInput = w.tick - 29 * kMinute; }, kNone, kUnchanged, kUnchanged,
     "V: Automatic backup skipped because idle time is 1740s, but we're waiting for 1800s"},
    {"user idle exactly the minimum", [](World& w) { w.lastInput = w.tick - 30 * kMinute; }, kNone, kUnchanged,
     kUnchanged, "V: Automatic backup skipped because idle time is 1800s, but we're waiting for 1800s"},
    {"idle test off", [](World& w) {
       // The last input is one second old, which would fail against a minimum above zero; a
       // minimum of 0 skips the comparison altogether.
       w.minIdle = 0;
       w.lastInput = w.tick - 1000;
     },
     kAutomatic, kNow},
    {"idle counted from the wake when it is later",
     [](World& w) { w.wakeTick = w.tick - 2 * kMinute; }, kNone, kUnchanged, kUnchanged,
     "V: Automatic backup skipped because idle time is 120s, but we're waiting for 1800s"},
    {"idle across the tick count's wrap", [](World& w) {
       // The subtraction goes below zero and wraps to 4293112296. Unsigned arithmetic still gives
       // tick - lastInput = 1,860,000 ms, so the idle time is 1860 s. The wake, 40 minutes back,
       // wraps too and must still count as the earlier of the two.
       w.tick = 5000;
       w.lastInput = w.tick - 31 * kMinute;
       w.wakeTick = w.tick - 40 * kMinute;
     },
     kAutomatic, kNow},
    {"load at the limit", [](World& w) { w.maxLoad = 20; }, kNone, kUnchanged, kUnchanged,
     "V: Automatic backup skipped because load average is 20.0%, and we're waiting for 20"},
    {"load just below the limit", [](World&) {}, kAutomatic, kNow, kUnchanged, "", 60, 59.9},
    {"load test off", [](World& w) { w.maxLoad = 0; }, kAutomatic, kNow, kUnchanged, "", 60, 100.0},
    {"first minute's load reads 100", [](World&) {}, kNone, kUnchanged, kUnchanged,
     "V: Automatic backup skipped because load average is 100.0%, and we're waiting for 60", 59, 0.0},
    {"first minute's load with the load test off", [](World& w) { w.maxLoad = 0; }, kAutomatic, kNow, kUnchanged,
     "", 59, 0.0},
    {"sampler never started: load 0", [](World& w) { w.maxLoad = 1; }, kAutomatic, kNow, kUnchanged, "", 0, 0.0},

    // Standby and wake.
    {"standby a minute ago", [](World& w) {
       // Only 60,000 ms have passed of the 300,000 the hold asks for. The pass ends before the
       // idle and load tests, so no message is expected.
       w.standby = true;
       w.standbyTick = w.tick - kMinute;
     },
     kNone},
    {"standby long ago but no recent input", [](World& w) {
       // The hold is over after 600,000 ms, but the last input is 31 minutes old and not within 20
       // seconds, so the machine still counts as being in standby.
       w.standby = true;
       w.standbyTick = w.tick - 10 * kMinute;
     },
     kNone},
    {"standby long ago, fresh input: an unannounced resume", [](World& w) {
       w.standby = true;
       w.standbyTick = w.tick - 10 * kMinute;
       w.lastInput = w.tick - 5000;
       // Needed because the fresh input that proves the resume also makes the idle time 5 s, which
       // the default minimum of 30 minutes would reject.
       w.minIdle = 0;
     },
     kAutomatic, kNow},
    {"standby exactly 5 minutes ago", [](World& w) {
       // The hold must be exceeded: 300,000 ms is not more than 300,000, so the otherwise
       // sufficient fresh input does not help yet.
       w.standby = true;
       w.standbyTick = w.tick - 5 * kMinute;
       w.lastInput = w.tick - 5000;
       w.minIdle = 0;
     },
     kNone},
    {"woken 20 minutes ago, user away longer", [](World& w) { w.wakeTick = w.tick - 20 * kMinute; }, kNone,
     kUnchanged, kUnchanged, "V: Automatic backup skipped because idle time is 1200s, but we're waiting for 1800s"},
    {"woken 40 minutes ago, user away 31", [](World& w) { w.wakeTick = w.tick - 40 * kMinute; }, kAutomatic, kNow},

    // Scheduled mode.
    {"scheduled backup due in this minute", Scheduled, kScheduled, kUnchanged, kNow},
    {"scheduled: a later wake in the same minute", [](World& w) {
       w.automatic = false;
       // The stored start is 14:00:02, while the compared minute is 14:00:00, so the direct
       // comparison with the last start does not match. What stops a second run is that the
       // schedule no longer names this minute.
       w.lastScheduled = w.now - wxTimeSpan::Seconds(15);
     },
     kNone},
    {"scheduled: the minute before", [](World& w) {
       w.automatic = false;
       w.now = LocalTime(10, 13, 59, 50);
     },
     kNone},
    {"scheduled: the minute after", [](World& w) {
       w.automatic = false;
       w.now = LocalTime(10, 14, 1, 5);
     },
     kNone},
    {"scheduled: last start stored on the very minute", [](World& w) {
       w.automatic = false;
       // With zero seconds the stored start equals the cut-off minute, so this is the row where
       // the scheduler's own comparison with the last start decides.
       w.now = LocalTime(10, 14, 0, 0);
       w.lastScheduled = w.now;
       w.scheduledInterval = 0;  // weekly, so the schedule itself would still name today
       w.scheduledDay = w.now.GetWeekDay();
     },
     kNone},
    {"scheduled mode ignores idle and load", [](World& w) {
       w.automatic = false;
       // Idle time 0, a limit of 1 percent and a load of 90 would each stop an automatic backup;
       // ScheduledBackupDue looks at none of them.
       w.lastInput = w.tick;
       w.maxLoad = 1;
     },
     kScheduled, kUnchanged, kNow, "", 60, 90.0},

    // Gates before the decision.
    {"not configured", [](World& w) { w.configured = false; }, kNone},
    {"suspended", [](World& w) { w.suspend = true; }, kNone},
    {"operation mutex held by a run", [](World& w) { w.busy = true; }, kNone},

    // The retry of an interrupted backup.
    {"interrupted backup retried", [](World& w) {
       w.interruptedSize = 1000;
       w.interruptedRetries = 1;
       // One hour is well inside the interval, so the ordinary automatic backup is not due and the
       // expected start can come only from the retry. The retry leaves both stored start times
       // alone and raises the count from 1 to 2.
       w.lastUnscheduled = w.now - wxTimeSpan::Hours(1);
     },
     kAutomatic, kUnchanged, kUnchanged, "", 60, 20.0, true, 1},
    {"interrupted backup with no retries left", [](World& w) {
       w.interruptedSize = 1000;
       // Three retries used of three allowed: the retry is passed over and the decision falls
       // through to the automatic test, where the interval has not passed.
       w.interruptedRetries = 3;
       w.lastUnscheduled = w.now - wxTimeSpan::Hours(1);
     },
     kNone},
    {"interrupted backup, servers silent", [](World& w) {
       w.interruptedSize = 1000;
       // A failed handshake does not end the decision. It goes on to the automatic test, which the
       // one-hour-old start holds back here, and the retry count stays as it was.
       w.serversAnswer = false;
       w.lastUnscheduled = w.now - wxTimeSpan::Hours(1);
     },
     kNone},
    {"interrupted backup while suspended", [](World& w) {
       w.interruptedSize = 1000;
       w.suspend = true;
     },
     kNone},

    // The network monitor.
    {"no network", [](World& w) { w.network = w.internet = false; }, kNone, kNow, kUnchanged,
     "W: Skipping automatic backup because no network connection detected."},
    {"no network with ignorenla", [](World& w) {
       w.network = w.internet = false;
       w.ignoreNla = true;
     },
     kAutomatic, kNow},
    {"no network, scheduled mode", [](World& w) {
       w.automatic = false;
       // The scheduled start was stored by the decision before the network was looked at, hence
       // kNow for it. The last automatic start is moved only in automatic mode.
       w.network = w.internet = false;
     },
     kNone, kUnchanged, kNow, "W: Skipping automatic backup because no network connection detected."},
    {"no network even with a proxy", [](World& w) {
       // A proxy stands in for missing internet only while some network is there; with neither,
       // its setting is not consulted.
       w.network = w.internet = false;
       w.proxyType = 1;
     },
     kNone, kNow, kUnchanged, "W: Skipping automatic backup because no network connection detected."},
    {"network without internet", [](World& w) { w.internet = false; }, kNone, kNow, kUnchanged,
     "W: Skipping automatic backup because no internet connection detected."},
    {"network without internet through a proxy", [](World& w) {
       w.internet = false;
       w.proxyType = 1;
     },
     kAutomatic, kNow},
    {"network without internet with ignorenla", [](World& w) {
       w.internet = false;
       w.ignoreNla = true;
     },
     kAutomatic, kNow},
    {"no network monitor", [](World& w) { w.network = w.internet = false; }, kAutomatic, kNow, kUnchanged, "", 60,
     20.0, false},

    // Power.
    {"on battery", [](World& w) {
       // The power test stores nothing itself. The new start time comes from the decision that ran
       // before it, so this skipped backup also waits a whole interval.
       w.onAc = false;
       w.backupOnBattery = false;
     },
     kNone, kNow, kUnchanged, "W: Skipping automatic backup because computer is not running on AC power."},
    {"on battery with backuponbattery", [](World& w) { w.onAc = false; }, kAutomatic, kNow},
    {"on mains without backuponbattery", [](World& w) { w.backupOnBattery = false; }, kAutomatic, kNow},
    {"scheduled on battery", [](World& w) {
       w.automatic = false;
       w.onAc = false;
       w.backupOnBattery = false;
     },
     kNone, kUnchanged, kNow, "W: Skipping automatic backup because computer is not running on AC power."},
};

TEST(SchedulerThread, DecidesEachCaseOfTheTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    World world;
    c.setUp(world);
    const wxDateTime unscheduledBefore = world.lastUnscheduled;
    const wxDateTime scheduledBefore = world.lastScheduled;
    const int32_t retriesBefore = world.interruptedRetries;
    SchedulerThread scheduler(LoadOf(c.loadSamples, c.loadPercent), world.Sources(c.withNetworkMonitor));
    int32_t reason = -1;
    // Calling the decision directly uses up the first pass without touching the network, power or
    // start steps, so the RunPass below is the one being tested.
    ASSERT_FALSE(scheduler.ShouldStartBackup(reason)) << "the first pass never starts";
    ASSERT_EQ(0, world.handshakes);

    // Opened after the first pass and at verbose level, since the idle and load rows expect "V:"
    // lines.
    CapturingLog log(CapturingLog::kVerbose);
    scheduler.RunPass();

    EXPECT_EQ(c.starts, world.starts);
    EXPECT_EQ(c.lastUnscheduled == kNow ? world.now : unscheduledBefore, world.lastUnscheduled);
    EXPECT_EQ(c.lastScheduled == kNow ? world.now : scheduledBefore, world.lastScheduled);
    EXPECT_EQ(retriesBefore + c.retriesCounted, world.interruptedRetries);
    const std::vector<std::string> expected =
        c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
    // Compares the whole list, so a row without a message also fails when the pass logs something
    // unexpected.
    EXPECT_EQ(expected, log.LevelledMessages(true));
  }
}

TEST(SchedulerThread, FirstPassStartsNothingThenTheNextDoes) {
  World world;
  SchedulerThread scheduler(LoadOf(60, 0.0), world.Sources());
  scheduler.RunPass();
  EXPECT_TRUE(world.starts.empty());
  // The first pass must not store a start time, or the second would find the interval only just
  // begun.
  EXPECT_EQ(world.now - wxTimeSpan::Hours(24), world.lastUnscheduled);
  scheduler.RunPass();
  EXPECT_EQ(kAutomatic, world.starts);
}

TEST(SchedulerThread, OperationMutexHeldAtFirstKeepsTheFirstPassForLater) {
  World world;
  world.busy = true;
  SchedulerThread scheduler(LoadOf(60, 0.0), world.Sources());
  // RunPass returns at the busy mutex before it reaches ShouldStartBackup, so the first-pass flag
  // stays set. Three passes are therefore needed: one stopped by the mutex, one spent on the flag,
  // one that starts.
  scheduler.RunPass();
  world.busy = false;
  scheduler.RunPass();
  EXPECT_TRUE(world.starts.empty()) << "the first decision still comes first";
  scheduler.RunPass();
  EXPECT_EQ(kAutomatic, world.starts);
}

TEST(SchedulerThread, AutomaticBackupWaitsAWholeIntervalAfterASkippedOrStartedOne) {
  World world;
  world.network = world.internet = false;
  SchedulerThread scheduler(LoadOf(60, 0.0), world.Sources());
  scheduler.RunPass();  // the first pass
  {
    CapturingLog log;
    scheduler.RunPass();
  }
  EXPECT_TRUE(world.starts.empty());
  world.network = world.internet = true;
  // The refused pass stored the current time, so 1439 minutes later one is still missing from the
  // 1440; the minute added below brings the difference to exactly the interval, which is enough.
  // The tick does not move, so the idle time stays sufficient throughout.
  world.now += wxTimeSpan::Minutes(1439);
  scheduler.RunPass();
  EXPECT_TRUE(world.starts.empty()) << "the skipped attempt counts as the last start";
  world.now += wxTimeSpan::Minutes(1);
  scheduler.RunPass();
  EXPECT_EQ(kAutomatic, world.starts);
  world.now += wxTimeSpan::Seconds(20);
  scheduler.RunPass();
  EXPECT_EQ(kAutomatic, world.starts) << "once per interval";
}

TEST(SchedulerThread, ScheduledBackupStartsOnceInItsMinuteAndAgainTheNextDay) {
  World world;
  world.automatic = false;
  // The wakes fall at 14:00:05, 14:00:25 and 14:00:45, then three times in 14:01. The first starts
  // the backup and stores 14:00:05; the other two in that minute must find the schedule moved on.
  world.now = LocalTime(10, 13, 59, 45);
  SchedulerThread scheduler(LoadOf(60, 0.0), world.Sources());
  scheduler.RunPass();  // the first pass
  std::vector<int32_t> expected;
  for (int wake = 0; wake < 6; ++wake) {  // two minutes of wakes, 20 s apart
    world.now += wxTimeSpan::Seconds(20);
    scheduler.RunPass();
  }
  EXPECT_EQ(kScheduled, world.starts);
  EXPECT_EQ(LocalTime(10, 14, 0, 5), world.lastScheduled);
  world.now = LocalTime(11, 14, 0, 10);
  scheduler.RunPass();
  EXPECT_EQ(std::vector<int32_t>(2, SchedulerThread::kReasonScheduled), world.starts);
}

TEST(SchedulerThread, InterruptedBackupIsRetriedUntilTheRetriesAreUsedUp) {
  World world;
  world.interruptedSize = 4096;
  world.lastUnscheduled = world.now;  // no automatic backup due
  SchedulerThread scheduler(LoadOf(60, 0.0), world.Sources());
  scheduler.RunPass();  // the first pass
  // The interrupted size is never cleared here, so each pass tries again: three wakes raise the
  // count from 0 to 3, and the last two stop at the limit before any handshake.
  for (int wake = 0; wake < 5; ++wake) scheduler.RunPass();
  EXPECT_EQ(std::vector<int32_t>(3, SchedulerThread::kReasonAutomatic), world.starts);
  EXPECT_EQ(3, world.interruptedRetries);
  EXPECT_EQ(3, world.handshakes) << "no handshake once the retries are used up";
}

TEST(SchedulerThread, ThreadEndsAtOnceWhenAskedToStop) {
  World world;
  // Declared after the World, so it is destroyed first and its thread cannot outlive the sources
  // it points to.
  auto scheduler = std::make_unique<SchedulerThread>(LoadOf(0, 0.0), world.Sources());
  ASSERT_EQ(wxTHREAD_NO_ERROR, scheduler->Create());
  ASSERT_EQ(wxTHREAD_NO_ERROR, scheduler->Run());
  // The first wake is 20 s away: a stop must not wait for it.
  EXPECT_EQ(wxTHREAD_NO_ERROR, scheduler->Delete());
  EXPECT_TRUE(world.starts.empty());
}

// The settings as the service has them: the branding module, then the
// options, scheduling and state sections over the test's registry.
class RegistrySettingsFixture {
 public:
  RegistrySettingsFixture() { Init(); }
  ~RegistrySettingsFixture() { Release(); }

  // Writes a value past the sections and makes them afresh, so they read it.
  void WriteSchedulingDword(const wxString& name, DWORD value) {
    RegistryKey key(GetMachineRegistryPath() + "\\scheduling");
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetDwordValue(name, value));
    Reload();
  }
  void WriteSchedulingText(const wxString& name, const wxString& value) {
    RegistryKey key(GetMachineRegistryPath() + "\\scheduling");
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetStringValue(name, value));
    Reload();
  }

 private:
  static void Init() {
    InitOptionsSettings();
    InitSchedulingSettings();
    InitStateSettings(false);
  }
  // Releases in the reverse order of Init.
  static void Release() {
    ReleaseStateSettings();
    ReleaseSchedulingSettings();
    ReleaseOptionsSettings();
  }
  static void Reload() {
    Release();
    Init();
  }

  // As a member it is made before the constructor's body runs Init and destroyed after the
  // destructor's body has run Release, so the branding is there for as long as the sections are.
  testing_support::ScopedBranding m_branding;
};

TEST(SchedulerThread, ReadsAndStoresThroughTheRegistrySettings) {
  RegistrySettingsFixture registry;
  RegistrySchedulerSettings settings;
  World world;
  SchedulerSources sources = world.Sources();
  // Only the settings are replaced; clock, input, network, handshake and start still come from the
  // World, whose own settings fields have no effect in this test.
  sources.settings = &settings;
  SchedulerThread scheduler(LoadOf(60, 20.0), sources);
  scheduler.RunPass();  // the first pass

  scheduler.RunPass();
  EXPECT_TRUE(world.starts.empty()) << "not configured yet";

  // The defaults: automatic, a day apart, 30 idle minutes, a 60 percent limit.
  SetConfigured(true);
  scheduler.RunPass();
  EXPECT_EQ(kAutomatic, world.starts);
  EXPECT_EQ(world.now, GetLastUnscheduledBackup());
  world.now += wxTimeSpan::Hours(23);
  scheduler.RunPass();
  EXPECT_EQ(kAutomatic, world.starts);

  // The retry of an interrupted backup counts in the state section.
  SetInterruptedSize(4096);
  // Just 23 hours after the last start the automatic backup is not due, but the retry is decided
  // before the interval is looked at and starts a second run.
  scheduler.RunPass();
  EXPECT_EQ(1, GetInterruptedRetries());
  EXPECT_EQ(2u, world.starts.size());
  // Ends the retries. Otherwise the next pass would take the retry first and start with the
  // automatic reason instead of the scheduled one.
  SetInterruptedSize(-1);

  // Scheduled at 09:30 every day.
  registry.WriteSchedulingDword("automatic", 0);
  registry.WriteSchedulingText("scheduled_time", "09:30:00");
  world.now = LocalTime(11, 9, 30, 12);
  scheduler.RunPass();
  EXPECT_EQ(SchedulerThread::kReasonScheduled, world.starts.back());
  EXPECT_EQ(world.now, GetLastScheduledBackup());
  // 09:30:32 is still the scheduled minute, so the count of three (automatic, retry, scheduled)
  // shows that the start stored in the registry prevents a repeat.
  world.now += wxTimeSpan::Seconds(20);
  scheduler.RunPass();
  EXPECT_EQ(3u, world.starts.size());
}

}  // namespace
