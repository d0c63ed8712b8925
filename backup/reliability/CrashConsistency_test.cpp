// Crash consistency: backups of a changing tree killed with SIGKILL at a
// random moment of the run, the service's own process or the test server's,
// then started again. After each kill the client's manifest may only hold
// versions the server stored, the next run must end well and leave both
// manifests equal, and restores of every file's latest version must come
// back byte-exact. The moments are drawn from a seeded generator (the seed
// is printed; RELIABILITY_SEED repeats a run) and timed by the service's
// log and the server's request log.
#include "backup/reliability/testing/BackupRoad.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace crash_consistency_tests {

using namespace reliability_testing;

// Where in the run a kill is aimed: after the line the service logs at the
// start (the checks and the scan follow), after an upload command reached
// the server (the prepare stage and the upload), after the server committed
// a batch (the client's recording of it), a little later (the history row
// and the end), or at any moment from the start.
enum class Moment { kScan, kUpload, kRecording, kHistory, kAnywhere };
constexpr std::array<const char*, 5> kMomentNames = {"scan", "upload", "recording", "history", "anywhere"};

struct KillPlan {
  Moment moment;
  int delayMs;
};

KillPlan DrawPlan(std::mt19937& random) {
  const Moment moment = static_cast<Moment>(random() % kMomentNames.size());
  switch (moment) {
    case Moment::kScan: return {moment, static_cast<int>(random() % 60)};
    case Moment::kUpload: return {moment, static_cast<int>(random() % 40)};
    case Moment::kRecording: return {moment, static_cast<int>(random() % 10)};
    case Moment::kHistory: return {moment, 10 + static_cast<int>(random() % 60)};
    case Moment::kAnywhere: return {moment, static_cast<int>(random() % 1500)};
  }
  return {Moment::kAnywhere, 0};
}

class CrashConsistencyTest : public BackupRoadTest {
 protected:
  // Waits (bounded) for the plan's moment of the run that started after
  // `finishedBefore` ends; false when the run ended first.
  bool WaitForMoment(const KillPlan& plan, size_t startsBefore, size_t finishedBefore, size_t uploadsBefore,
                     size_t commitsBefore) {
    const auto arrived = [&] {
      switch (plan.moment) {
        case Moment::kScan: return Count(kStartingBackup) > startsBefore;
        case Moment::kUpload: return UploadsSeen() > uploadsBefore;
        case Moment::kRecording:
        case Moment::kHistory: return CommitsSeen() > commitsBefore;
        case Moment::kAnywhere: return true;
      }
      return true;
    };
    WaitFor([&] { return arrived() || Count(kFinished) > finishedBefore; }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
    return Count(kFinished) == finishedBefore;
  }
  size_t UploadsSeen() const {
    const std::string log = RequestLogText();
    return CountIn(log, " backup2 ") + CountIn(log, " backup ");
  }
  size_t CommitsSeen() const { return CountIn(RequestLogText(), " committed "); }

  // Both tests' loop: backups of a changing tree, each killed by `kill` at
  // a drawn moment; `recover` checks what the client recorded and brings
  // the killed process back (given the context for messages, the plan and
  // the count of finished runs before this one). A clean run must then
  // catch up, and every `RELIABILITY_RESTORE_EVERY`th run and the last
  // restore every file. The figures go to the summary under `suite`.
  void RunKillLoop(const char* suite, const std::function<void()>& kill,
                   const std::function<void(const std::string&, const KillPlan&, size_t)>& recover) {
    const int runs = CountFromEnvironment("RELIABILITY_KILLS", 100);
    const int restoreEvery = CountFromEnvironment("RELIABILITY_RESTORE_EVERY", 10);
    const uint32_t seed = SuiteSeed(suite);
    std::mt19937 random(seed);
    MakeTree(random, 10);
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
    ASSERT_NO_FATAL_FAILURE(WaitForMonitor());

    std::array<int, kMomentNames.size()> killedAt{};
    int killedMidRun = 0;
    size_t restoresChecked = 0, filesRestored = 0;
    for (int run = 0; run < runs; ++run) {
      const std::string context = "seed " + std::to_string(seed) + ", run " + std::to_string(run);
      ChangeTree(random);
      LetTheMonitorHear();
      const KillPlan plan = DrawPlan(random);
      const size_t startsBefore = Count(kStartingBackup), finishedBefore = Count(kFinished);
      const size_t uploadsBefore = UploadsSeen(), commitsBefore = CommitsSeen();
      StartBackup();
      const bool midRun = WaitForMoment(plan, startsBefore, finishedBefore, uploadsBefore, commitsBefore);
      kill();
      if (midRun) {
        ++killedMidRun;
        ++killedAt[static_cast<size_t>(plan.moment)];
      }
      ASSERT_NO_FATAL_FAILURE(recover(context, plan, finishedBefore));
      ASSERT_NO_FATAL_FAILURE(CatchUp(context));
      if ((run + 1) % restoreEvery == 0 || run + 1 == runs) {
        size_t restored = 0;
        const std::vector<std::string> wrong = RestoreAndCompare(restored);
        ASSERT_TRUE(wrong.empty()) << context << ":\n" << Join(wrong) << Log();
        ++restoresChecked;
        filesRestored += restored;
      }
    }
    std::string moments;
    for (size_t i = 0; i < kMomentNames.size(); ++i)
      moments += std::string(i ? ", " : "") + kMomentNames[i] + " " + std::to_string(killedAt[i]);
    WriteSummary(suite, "killed " + std::to_string(killedMidRun) + " times mid-run of " + std::to_string(runs) +
                            " runs (" + moments + "), " + std::to_string(restoresChecked) + " restores checked (" +
                            std::to_string(filesRestored) + " files byte-exact), seed " + std::to_string(seed));
    EXPECT_GT(killedMidRun, runs / 2) << "most kills should land inside a run";
  }

  // One clean run after a kill: it ends with 0 and leaves the server
  // holding the tree and both manifests' hashes equal.
  void CatchUp(const std::string& context) {
    const std::optional<uint32_t> result = RunBackup();
    ASSERT_TRUE(result.has_value()) << context << ": the run after the kill did not end\n" << ServiceGone() << Log();
    ASSERT_EQ(*result, 0u) << context << ": the run after the kill failed\n" << Log();
    const std::vector<std::string> missing = ServerHoldsTheTree();
    ASSERT_TRUE(missing.empty()) << context << ":\n" << Join(missing) << LogTail();
    // The run has ended: the service writes nothing more to the manifest.
    ASSERT_EQ(ClientHash(), ServerManifest().hash) << context;
  }
};

// The service killed in the middle of its runs.
TEST_F(CrashConsistencyTest, AServiceKilledAtAnyMomentLosesNothingAndRecordsOnlyWhatTheServerTook) {
  RunKillLoop("service kills", [this] { KillService(); },
              [this](const std::string& context, const KillPlan& plan, size_t /*finishedBefore*/) {
                const std::vector<std::string> unheld = ClientRecordsOnlyWhatTheServerHolds();
                ASSERT_TRUE(unheld.empty()) << context << " (killed at " << kMomentNames[static_cast<size_t>(plan.moment)]
                                            << " + " << plan.delayMs << " ms): the client recorded versions the "
                                            << "server does not hold:\n" << Join(unheld);
                ASSERT_NO_FATAL_FAILURE(StartService());
              });
}

// The test server killed in the middle of the runs and started again on
// its state: the run that lost it ends (by itself or when stopped).
TEST_F(CrashConsistencyTest, AServerKilledAtAnyMomentKeepsWhatItConfirmedAndTheNextRunCatchesUp) {
  RunKillLoop("server kills", [this] { KillServer(); },
              [this](const std::string& context, const KillPlan& plan, size_t finishedBefore) {
                ASSERT_NO_FATAL_FAILURE(RestartServer());
                // The run that lost its server either ends by itself with an
                // error or waits to retry; it is stopped, and must end.
                if (Count(kFinished) == finishedBefore) StopBackup();
                ASSERT_TRUE(WaitForRunEnd(finishedBefore, std::chrono::seconds(60)).has_value())
                    << context << ": the run that lost its server did not end\n" << ServiceGone() << Log();
                const std::vector<std::string> unheld = ClientRecordsOnlyWhatTheServerHolds();
                ASSERT_TRUE(unheld.empty()) << context << " (server killed at "
                                            << kMomentNames[static_cast<size_t>(plan.moment)] << " + " << plan.delayMs
                                            << " ms): the client recorded versions the server does not hold:\n"
                                            << Join(unheld);
              });
}

}  // namespace crash_consistency_tests
}  // namespace
