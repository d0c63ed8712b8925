// Crash consistency: backups of a changing tree (small files, and large ones
// edited in place) killed with SIGKILL in the middle of every run, the
// service's own process or the test server's, then started again. The
// moment is a point of the run's progress (a message of the scan, the
// preparing or sending of the k-th file, the bytes sent, a patch list read
// or a batch committed by the server, the recording of a confirmed batch,
// the history row), and the kill comes when the run reaches it, before the
// run's end: a run that ends first is a failure of the test's aim. After
// each kill the client's manifest may only hold versions the server
// stored, the next run must end well and leave both manifests equal, no
// file that exists may be recorded deleted, and a restore of every file's
// latest version must come back byte-exact.
//
// Between the runs, drawn by the same generator: the change monitor killed
// and started again during a run, or stopped cleanly during a run while
// files change and started again; the set's root deleted and made again;
// a folder deleted and restored to its own place through the service; a
// restore killed in its middle, the service started again and the restore
// finished, then compared. The seed is printed (RELIABILITY_SEED repeats a
// run).
#include "backup/reliability/testing/BackupRoad.h"
#include "backup/reliability/testing/RunPoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace crash_consistency_tests {

using namespace reliability_testing;

// The process a loop kills at the run's point.
enum class Target { kService, kServer };

// What happens before a run besides the tree's changes.
enum class Event { kMonitorKill, kMonitorStop, kRootRecreated, kRestoreInPlace, kRestoreKill, kNone };
constexpr size_t kEventKinds = 5;
// The names RELIABILITY_EVENTS takes (a comma-separated list; "none" draws
// none; all when unset).
constexpr std::array<const char*, kEventKinds> kEventKeys = {"monitor-kill", "monitor-stop", "set-root",
                                                             "restore-in-place", "restore-kill"};

// Large files beside the small ones.
constexpr int kLargeFiles = 3;
// Each event's share of the runs (at least once each).
constexpr int kRunsPerEvent = 15;

std::vector<Event> EventsAsked() {
  std::vector<Event> events;
  const char* text = std::getenv("RELIABILITY_EVENTS");
  for (size_t i = 0; i < kEventKinds; ++i) {
    if (!text || !*text ||
        ("," + std::string(text) + ",").find("," + std::string(kEventKeys[i]) + ",") != std::string::npos)
      events.push_back(static_cast<Event>(i));
  }
  return events;
}

// The events of the runs in order: each asked kind as often as its share
// gives, at drawn runs.
std::vector<Event> DrawEvents(std::mt19937& random, int runs) {
  std::vector<Event> schedule(static_cast<size_t>(runs), Event::kNone);
  std::vector<Event> drawn;
  for (Event event : EventsAsked())
    for (int i = 0; i < std::max(1, runs / kRunsPerEvent); ++i) drawn.push_back(event);
  if (drawn.size() > schedule.size()) drawn.resize(schedule.size());
  std::copy(drawn.begin(), drawn.end(), schedule.begin());
  std::shuffle(schedule.begin(), schedule.end(), random);
  return schedule;
}

struct Figures {
  int runs = 0;
  int runsStarted = 0;
  int killedMidRun = 0;
  std::array<int, kBackupPointKinds> killedAt{};
  std::vector<std::string> missed;  // plans the runs outran or never reached
  size_t restoresChecked = 0;
  size_t filesRestored = 0;
  int64_t bytesRestored = 0;
  double restoreSeconds = 0;
  std::array<int, kEventKinds> events{};
  std::vector<std::string> monitorRunResults;
  size_t inPlaceFiles = 0;
  int restoreKills = 0;
  int restoreKillsMidRun = 0;
  std::array<int, kRunPointKinds> restoreKilledAt{};
  size_t restoreKillFiles = 0;
  std::string lost;
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

class CrashConsistencyTest : public BackupRoadTest {
 protected:
  // Both tests' loop: before each run maybe an event, then changes, then a
  // backup killed (the `target`) at a drawn point of its progress; a clean
  // run must then catch up and a restore of every file come back exact.
  // The figures go to the summary under `suite`, however the loop ends.
  void RunKillLoop(const char* suite, Target target) {
    const auto began = std::chrono::steady_clock::now();
    Figures f;
    f.runs = CountFromEnvironment("RELIABILITY_KILLS", RELIABILITY_DEFAULT_KILLS);
    const uint32_t seed = SuiteSeed(suite);
    struct SummaryAtEnd {
      CrashConsistencyTest& test;
      const char* suite;
      const Figures& f;
      uint32_t seed;
      std::chrono::steady_clock::time_point began;
      ~SummaryAtEnd() { test.Summarize(suite, f, seed, began); }
    } summary{*this, suite, f, seed, began};

    ASSERT_NO_FATAL_FAILURE(LiftQuota());
    std::mt19937 random(seed);
    MakeTree(random, 10);
    MakeLargeFiles(random, kLargeFiles);
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
    ASSERT_NO_FATAL_FAILURE(WaitForMonitor());
    // The marker goes too: the events restore every file of the tree.
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << LogTail();
    const std::vector<Event> events = DrawEvents(random, f.runs);

    for (int run = 0; run < f.runs; ++run) {
      const Event event = events[static_cast<size_t>(run)];
      std::string context = "seed " + std::to_string(seed) + ", run " + std::to_string(run);
      if (event != Event::kNone) context += " after a " + std::string(kEventKeys[static_cast<size_t>(event)]);
      ASSERT_NO_FATAL_FAILURE(BetweenRuns(event, random, context, f));

      const auto kind = static_cast<RunPointKind>(random() % kBackupPointKinds);
      ChangeTree(random);
      // The changes may come down to a deletion, and the service's own
      // files are sent without a prepare of the tree's: a prepare point
      // needs a file of the tree to reach.
      if (kind == RunPointKind::kPrepare && fresh_.empty()) MakeTree(random, 1);
      std::string large;
      if (kind == RunPointKind::kLargePrepare || kind == RunPointKind::kLargeUpload || random() % 4 == 0) {
        large = *std::next(large_.begin(), static_cast<long>(random() % large_.size()));
        EditInPlace(random, large);
      }
      const RunPoint point = DrawBackupPoint(kind, random, large);
      context += std::string("; the ") + (target == Target::kService ? "service" : "server") + " killed at the " +
                 point.Describe();
      // The road so far, for a failure's output.
      std::printf("%s\n", context.c_str());
      std::fflush(stdout);
      ASSERT_NO_FATAL_FAILURE(KillRun(target, point, context, f));
      ASSERT_NO_FATAL_FAILURE(CatchUp(context, f));
      ASSERT_NO_FATAL_FAILURE(CheckRestore(context, f));
    }
    std::string missed;
    for (const std::string& plan : f.missed) missed += "  " + plan + "\n";
    EXPECT_EQ(f.killedMidRun, f.runs) << "every kill must come inside its run; these did not:\n" << missed;
    EXPECT_EQ(f.restoreKillsMidRun, f.restoreKills) << "every restore kill must come inside its restore:\n" << missed;
  }

  // A point of the run about to start, of the kind: the counts drawn below
  // what the run must reach (the files whose bytes the server has not seen,
  // half of their bytes), the large file edited for it.
  RunPoint DrawBackupPoint(RunPointKind kind, std::mt19937& random, const std::string& large) const {
    RunPoint point;
    point.kind = kind;
    // The service's own log goes with every run, so one file is always sent.
    const int64_t files = std::max<int64_t>(1, static_cast<int64_t>(fresh_.size()));
    int64_t bytes = 0;
    for (const auto& file : fresh_) bytes += file.second;
    switch (kind) {
      case RunPointKind::kScan: {
        constexpr std::array<int32_t, 5> scan = {PipeCode::kManifestSyncStarted, PipeCode::kScanFinished,
                                                 PipeCode::kFileStateCheckStarted, PipeCode::kFileStateCheckSucceeded,
                                                 PipeCode::kTotalsKnown};
        point.code = scan[random() % scan.size()];
        break;
      }
      case RunPointKind::kPrepare:
      case RunPointKind::kUploadFiles:
        point.number = static_cast<int64_t>(random() % static_cast<uint64_t>(files));
        break;
      case RunPointKind::kUploadBytes:
        point.number = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(std::max<int64_t>(1, bytes)));
        break;
      case RunPointKind::kLargePrepare:
      case RunPointKind::kLargeUpload:
        point.name = std::filesystem::path(large).filename().string();
        break;
      case RunPointKind::kServerUpload:
      case RunPointKind::kServerCommit:
        point.number = 1;
        break;
      case RunPointKind::kRecording:
        point.number = 1;
        point.ended = random() % 2 == 0;
        break;
      default:
        break;
    }
    return point;
  }

  // The files that the run was to send, for a report of a point it never
  // reached.
  std::string FreshFiles() const {
    std::string names;
    for (const auto& file : fresh_) names += (names.empty() ? "" : ", ") + file.first;
    return names;
  }

  // Starts a backup and kills the target when the run reaches the point;
  // then brings the target back and lets the killed run end. A run that
  // ends before the point, or whose end came before the kill, is a missed
  // aim: reported with its plan (the context, which names the point), and
  // the loop goes on.
  void KillRun(Target target, const RunPoint& point, const std::string& plan, Figures& f) {
    ++f.runsStarted;
    const size_t finishedBefore = Count(kFinished);
    // The action only signals, on the watch's thread; the processes are
    // reaped here afterwards.
    platform::testing::ChildProcess* service = &service_;
    testserver_testing::ServerProcess* server = server_.get();
    RunWatch::Action action;
    if (target == Target::kService) {
      action = [service] { service->Signal(platform::testing::ChildSignal::Kill); };
    } else {
      // The service is held where the run is, so that whatever it does
      // next meets a server that is gone.
      action = [service, server] {
        service->Signal(platform::testing::ChildSignal::Stop);
        server->Signal(platform::testing::ChildSignal::Kill);
      };
    }
    const std::string expected = FreshFiles();
    watch_.Arm(
        PipeCode::kBackupStarted, [point](const RunProgress& p) { return point.Reached(p); }, action);
    StartBackup();
    const bool fired =
        watch_.WaitForFireOr([](const RunProgress& p) { return p.backupEnded; }, std::chrono::seconds(180));
    watch_.Disarm();
    if (!fired) {
      const std::string progress = watch_.Progress().Summary();
      f.missed.push_back(plan + ": never reached");
      ADD_FAILURE() << plan << ": the run ended before it reached its point\n  the run: " << progress
                    << "\n  files to send: " << expected;
      if (!WaitForRunEnd(finishedBefore, std::chrono::seconds(120))) {
        StopBackup();
        ASSERT_TRUE(WaitForRunEnd(finishedBefore, std::chrono::seconds(60)).has_value()) << plan << "\n" << Log();
      }
      fresh_.clear();
      return;
    }
    bool midRun = false;
    if (target == Target::kService) {
      ReapKilledService();
      midRun = !watch_.Progress().backupEnded && Count(kFinished) == finishedBefore;
      const std::vector<std::string> unheld = ClientRecordsOnlyWhatTheServerHolds();
      ASSERT_TRUE(unheld.empty()) << plan << ": the client recorded versions the server does not hold:\n"
                                  << Join(unheld);
      ASSERT_NO_FATAL_FAILURE(StartService());
    } else {
      serviceHeld_ = true;
      KillServer();
      // What the held service had written to the pipe comes in.
      watch_.WaitForQuiet(std::chrono::milliseconds(50), std::chrono::seconds(2));
      midRun = !watch_.Progress().backupEnded && Count(kFinished) == finishedBefore;
      ResumeService();
      ASSERT_NO_FATAL_FAILURE(RestartServer());
      // The run that lost its server either ends by itself with an error
      // or waits to retry; it is stopped, and must end.
      if (Count(kFinished) == finishedBefore) StopBackup();
      ASSERT_TRUE(WaitForRunEnd(finishedBefore, std::chrono::seconds(60)).has_value())
          << plan << ": the run that lost its server did not end\n"
          << ServiceGone() << Log();
      const std::vector<std::string> unheld = ClientRecordsOnlyWhatTheServerHolds();
      ASSERT_TRUE(unheld.empty()) << plan << ": the client recorded versions the server does not hold:\n"
                                  << Join(unheld);
    }
    fresh_.clear();
    if (midRun) {
      ++f.killedMidRun;
      ++f.killedAt[static_cast<size_t>(point.kind)];
    } else {
      f.missed.push_back(plan + ": the run ended first");
      ADD_FAILURE() << plan << ": the run ended before the kill came (at " << watch_.ProgressWhenFired().last << ")";
    }
  }

  // One clean run after a kill: it ends with 0 and leaves the server
  // holding the tree, no file that exists recorded deleted and both
  // manifests' hashes equal.
  void CatchUp(const std::string& context, Figures& f) {
    const std::optional<uint32_t> result = RunBackup();
    ASSERT_TRUE(result.has_value()) << context << ": the run after the kill did not end\n" << ServiceGone() << Log();
    ASSERT_EQ(*result, 0u) << context << ": the run after the kill failed\n" << LogTail();
    std::vector<std::string> wrong = ServerHoldsTheTree();
    const std::vector<std::string> deleted = PresentButRecordedDeleted();
    wrong.insert(wrong.end(), deleted.begin(), deleted.end());
    if (!wrong.empty()) {
      f.lost = context + ": " + wrong.front() +
               (wrong.size() > 1 ? " and " + std::to_string(wrong.size() - 1) + " more" : "");
      FAIL() << context << ":\n" << Join(wrong) << WhatWasLost(wrong) << LogTail(8000);
    }
    // The run has ended: the service writes nothing more to the manifest.
    ASSERT_EQ(ClientHash(), ServerManifest().hash) << context;
  }

  // The whole tree restored into a folder of its own and compared.
  void CheckRestore(const std::string& context, Figures& f) {
    const auto began = std::chrono::steady_clock::now();
    size_t restored = 0;
    const std::vector<std::string> wrong = RestoreAndCompare(restored);
    f.restoreSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!wrong.empty()) {
      f.lost = context + ", restore: " + wrong.front();
      FAIL() << context << ": the restore after the catch-up:\n" << Join(wrong) << WhatWasLost(wrong) << LogTail(8000);
    }
    ++f.restoresChecked;
    f.filesRestored += restored;
    for (const auto& file : tree_) f.bytesRestored += static_cast<int64_t>(file.second.size());
  }

  // Does the event; the context gains what it was (its point, its folder).
  void BetweenRuns(Event event, std::mt19937& random, std::string& context, Figures& f) {
    if (event == Event::kNone) return;
    ++f.events[static_cast<size_t>(event)];
    switch (event) {
      case Event::kMonitorKill:
      case Event::kMonitorStop:
        ASSERT_NO_FATAL_FAILURE(MonitorEventRun(event == Event::kMonitorStop, random, context, f));
        break;
      case Event::kRootRecreated:
        RecreateRoot(random);
        break;
      case Event::kRestoreInPlace: {
        // Deleted by mistake and restored at once, or only after a backup
        // recorded the files deleted.
        const std::vector<std::string> folders = TreeFolders();
        const std::string folder = folders[random() % folders.size()];
        const bool backupBetween = random() % 2 == 0;
        context += " of '" + folder + "'" + (backupBetween ? " with a backup between" : "");
        const std::vector<std::string> names = DeleteFolder(folder);
        if (backupBetween) {
          ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << context << "\n" << LogTail();
        }
        size_t exact = 0;
        const std::vector<std::string> wrong = RestoreInPlace(names, exact);
        if (!wrong.empty()) {
          f.lost = context + ": " + wrong.front();
          FAIL() << context << ":\n" << Join(wrong) << WhatWasLost(wrong) << LogTail(8000);
        }
        f.inPlaceFiles += exact;
        break;
      }
      case Event::kRestoreKill:
        ASSERT_NO_FATAL_FAILURE(KilledRestore(random, context, f));
        break;
      case Event::kNone:
        break;
    }
  }

  // A run during which the monitor is killed (or, `clean`, stopped with
  // SIGTERM while more files change) at a drawn point, and started again.
  // Before it, files change that the daemon has heard of but may not have
  // written out. The run itself must end (its result is reported, not
  // held to 0: it may lose its device); the next runs must hold it all.
  void MonitorEventRun(bool clean, std::mt19937& random, std::string& context, Figures& f) {
    ChangeTree(random);
    RunPoint point;
    const uint32_t draw = random() % 3;
    point.kind = draw == 2 ? RunPointKind::kUploadFiles : RunPointKind::kScan;
    point.code = draw == 0 ? PipeCode::kBackupStarted : PipeCode::kTotalsKnown;
    context += " (monitor " + std::string(clean ? "stopped" : "killed") + " at the " + point.Describe() + ")";
    const std::string& plan = context;
    platform::testing::ChildProcess* monitor = &monitor_;
    const platform::testing::ChildSignal end =
        clean ? platform::testing::ChildSignal::Terminate : platform::testing::ChildSignal::Kill;
    const size_t finishedBefore = Count(kFinished);
    watch_.Arm(
        PipeCode::kBackupStarted, [point](const RunProgress& p) { return point.Reached(p); },
        [monitor, end] { monitor->Signal(end); });
    StartBackup();
    const bool fired =
        watch_.WaitForFireOr([](const RunProgress& p) { return p.backupEnded; }, std::chrono::seconds(180));
    watch_.Disarm();
    if (!fired) {
      f.missed.push_back(plan + ": never reached");
      ADD_FAILURE() << plan << ": the run ended before it reached its point: " << watch_.Progress().Summary();
      monitor_.Signal(end);
    }
    ASSERT_TRUE(monitor_.Wait(kMonitorEndBound).Ended()) << plan << ": the monitor did not end";
    monitor_ = platform::testing::ChildProcess();
    if (clean) {
      // Changes while no monitor runs.
      ChangeTree(random);
      if (random() % 2) EditInPlace(random, *std::next(large_.begin(), static_cast<long>(random() % large_.size())));
    }
    ASSERT_NO_FATAL_FAILURE(StartMonitor());
    std::optional<uint32_t> result = WaitForRunEnd(finishedBefore, std::chrono::seconds(120));
    if (!result) {
      StopBackup();
      result = WaitForRunEnd(finishedBefore, std::chrono::seconds(60));
    }
    ASSERT_TRUE(result.has_value()) << plan << ": the run did not end\n" << ServiceGone() << LogTail();
    fresh_.clear();
    f.monitorRunResults.push_back(Hex(*result));
    ASSERT_NO_FATAL_FAILURE(WaitForMonitorWatching());
  }

  // A restore of the whole tree into a folder of its own, the service
  // killed at a drawn point of it, started again and asked again, which
  // finishes the queued restore; then compared.
  void KilledRestore(std::mt19937& random, std::string& context, Figures& f) {
    const std::string folder = "restore" + std::to_string(++restores_);
    const std::vector<std::string> names = TreeNames();
    int64_t total = 0;
    for (const std::string& name : names) total += static_cast<int64_t>(tree_.at(name).size());
    RunPoint point;
    point.kind = static_cast<RunPointKind>(kBackupPointKinds + random() % (kRunPointKinds - kBackupPointKinds));
    switch (point.kind) {
      case RunPointKind::kRestoreStart:
        point.code = random() % 2 ? PipeCode::kRestoreStarted : PipeCode::kRestoreTotalKnown;
        break;
      case RunPointKind::kRestoreFiles:
        point.number = static_cast<int64_t>(random() % names.size());
        break;
      case RunPointKind::kRestoreBytes:
        point.number = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(std::max<int64_t>(1, total / 2)));
        break;
      default:
        point.number = 1 + static_cast<int64_t>(random() % names.size());
        break;
    }
    context += " (service killed at the " + point.Describe() + ")";
    const std::string& plan = context;
    const int64_t id = QueueTreeRestore(names, "Q:\\" + folder);
    ASSERT_GT(id, 0) << plan << ": the restore could not be queued";
    platform::testing::ChildProcess* service = &service_;
    ++f.restoreKills;
    watch_.Arm(
        PipeCode::kRestoreStarted, [point](const RunProgress& p) { return point.Reached(p); },
        [service] { service->Signal(platform::testing::ChildSignal::Kill); });
    RunRestores();
    const bool fired =
        watch_.WaitForFireOr([](const RunProgress& p) { return p.restoreEnded; }, std::chrono::seconds(180));
    watch_.Disarm();
    if (!fired) {
      f.missed.push_back(plan + ": never reached");
      ADD_FAILURE() << plan << ": the restore ended before it reached its point: " << watch_.Progress().Summary();
    } else {
      ReapKilledService();
      int32_t result = 0;
      if (RestoreEnded(id, result)) {
        f.missed.push_back(plan + ": the restore ended first");
        ADD_FAILURE() << plan << ": the restore had ended before the kill came (at " << watch_.ProgressWhenFired().last
                      << ")";
      } else {
        ++f.restoreKillsMidRun;
        ++f.restoreKilledAt[static_cast<size_t>(point.kind)];
      }
      // The user asks again: a request left from before the service's start
      // waits for a command 51, and this one is the same request, finished.
      ASSERT_NO_FATAL_FAILURE(StartService());
      RunRestores();
    }
    std::vector<std::string> wrong = WaitForRestore(id);
    size_t exact = 0;
    if (wrong.empty()) wrong = CompareWithTree(names, drive_ + "/" + folder, exact);
    std::error_code ignored;
    std::filesystem::remove_all(drive_ + "/" + folder, ignored);
    if (!wrong.empty()) {
      f.lost = plan + ": " + wrong.front();
      FAIL() << plan << ": the restore after the kill:\n" << Join(wrong) << WhatWasLost(wrong) << LogTail(8000);
    }
    f.restoreKillFiles += exact;
  }

  void Summarize(const char* suite, const Figures& f, uint32_t seed, std::chrono::steady_clock::time_point began) {
    std::string moments;
    for (size_t i = 0; i < kBackupPointKinds; ++i)
      moments += std::string(i ? ", " : "") + kRunPointNames[i] + " " + std::to_string(f.killedAt[i]);
    std::string restoreMoments;
    for (size_t i = kBackupPointKinds; i < kRunPointKinds; ++i)
      restoreMoments += std::string(i > kBackupPointKinds ? ", " : "") + kRunPointNames[i] + " " +
                        std::to_string(f.restoreKilledAt[i]);
    std::string monitorResults;
    for (const std::string& result : f.monitorRunResults)
      monitorResults += (monitorResults.empty() ? "" : " ") + result;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    char restoreTime[64];
    std::snprintf(restoreTime, sizeof restoreTime, "%.0f MiB in %.0f s", static_cast<double>(f.bytesRestored) / kMiB,
                  f.restoreSeconds);
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.0f s", seconds);
    std::string lost = f.lost.empty() ? (HasFailure() ? "a check failed (see the test's output)" : "nothing lost")
                                      : "LOST: " + f.lost.substr(0, 300);
    WriteSummary(
        suite,
        std::to_string(f.killedMidRun) + " of " + std::to_string(f.runs) + " runs killed mid-run" +
            (f.runsStarted < f.runs ? " (the loop stopped at run " + std::to_string(f.runsStarted - 1) + ")" : "") +
            " (" + moments + "); restores checked after every kill: " + std::to_string(f.restoresChecked) + " (" +
            std::to_string(f.filesRestored) + " files byte-exact, " + restoreTime + "); monitor kills " +
            std::to_string(f.events[0]) + ", monitor clean stops " + std::to_string(f.events[1]) +
            " (those runs ended with " + (monitorResults.empty() ? "-" : monitorResults) + "), set-root re-creations " +
            std::to_string(f.events[2]) + ", folders restored in place " + std::to_string(f.events[3]) + " (" +
            std::to_string(f.inPlaceFiles) + " files byte-exact), " + "restores killed mid-run " +
            std::to_string(f.restoreKillsMidRun) + " of " + std::to_string(f.restoreKills) + " (" + restoreMoments +
            "; " + std::to_string(f.restoreKillFiles) + " files byte-exact after); " + lost + "; " + wall + ", seed " +
            std::to_string(seed));
  }
};

// The service killed in the middle of each of its runs.
TEST_F(CrashConsistencyTest, AServiceKilledAtAnyMomentLosesNothingAndRecordsOnlyWhatTheServerTook) {
  RunKillLoop("service kills", Target::kService);
}

// The test server killed in the middle of each run and started again on
// its state: the run that lost it ends (by itself or when stopped).
TEST_F(CrashConsistencyTest, AServerKilledAtAnyMomentKeepsWhatItConfirmedAndTheNextRunCatchesUp) {
  RunKillLoop("server kills", Target::kServer);
}

}  // namespace crash_consistency_tests
}  // namespace
