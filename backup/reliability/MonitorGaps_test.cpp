// The change monitor's gaps in time on the whole road: what changes while
// the monitor daemon is stopped cleanly (SIGTERM, its SHUTDOWN line) and
// started again, with the machine itself still up, must still go in the
// next backup. The service sees no change of those files in the monitor's
// log; only the start without a shutdown of the machine tells it that the
// monitor was blind for a while.
#include "backup/changes/FilterDevice.h"
#include "backup/reliability/testing/BackupRoad.h"
#include "backup/reliability/testing/RunPoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {
namespace monitor_gaps_tests {

using namespace reliability_testing;

// A pass of the service that found the monitor's device away (or busy for
// a moment) logs this, and schedules a full recovery of the file states:
// the changes would then go whatever became of the gap.
constexpr const char* kDeviceAway = "Filter error: 0x";
// A few tries at a gap that no pass of the service saw.
constexpr int kGapAttempts = 3;

class MonitorGapsTest : public BackupRoadTest {
 protected:
  // The monitor's arguments as the fixture started it, read back from its
  // process, so that it comes back in the same mode (fanotify or inotify).
  std::vector<std::string> MonitorArguments() const {
    std::ifstream in("/proc/" + std::to_string(monitor_.Id()) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\0', start);
      words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!words.empty()) words.erase(words.begin());
    return words;
  }

  // The clean stop: SIGTERM, after which the daemon writes its SHUTDOWN
  // line and ends with 0.
  void StopMonitorCleanly() {
    ASSERT_TRUE(monitor_.Signal(platform::testing::ChildSignal::Terminate));
    const platform::testing::ChildExit exit = monitor_.Wait(kMonitorEndBound);
    ASSERT_TRUE(exit.Ended()) << "the monitor did not end after SIGTERM";
    monitor_ = platform::testing::ChildProcess();
    ASSERT_EQ(exit.Code(), 0) << exit;
  }

  // Starts the daemon again on its service key and waits (bounded) until
  // its control device takes an open.
  void RestartMonitor(const std::vector<std::string>& arguments) {
    monitor_ = platform::testing::ChildProcess(FILTER_DAEMON_PATH, arguments);
    ASSERT_TRUE(monitor_.Started());
    const std::wstring device = GetFilterDeviceName().ToStdWstring();
    ASSERT_TRUE(WaitFor(
        [&] {
          const HANDLE opened = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
          if (opened == INVALID_HANDLE_VALUE) return false;
          CloseHandle(opened);
          return true;
        },
        std::chrono::seconds(20)))
        << "the monitor's device did not come back";
  }

  // The versions the server holds of the file of the tree.
  size_t ServerVersions(const std::string& relative) {
    const testserver_testing::DumpManifest stored = ServerManifest();
    const auto found = stored.files.find(ManifestPath(relative));
    return found == stored.files.end() ? 0 : found->second.size();
  }

  // Overwrites `length` bytes of a file of the tree at `at` in place, the
  // rest of it untouched on disk; `touch` gives it the generator's next
  // modification time, else the write's own stays.
  void OverwriteInPlace(std::mt19937& random, const std::string& relative, size_t at, size_t length, bool touch) {
    std::string& bytes = tree_[relative];
    const std::string piece = LargeRandomBytes(random, length);
    {
      std::fstream file(LinuxPath(relative), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(static_cast<std::streamoff>(at));
      file.write(piece.data(), static_cast<std::streamsize>(length));
    }
    bytes.replace(at, length, piece);
    if (touch) Touch(LinuxPath(relative));
  }
};

TEST_F(MonitorGapsTest, ChangesWhileTheMonitorWasStoppedCleanlyGoInTheNextRun) {
  std::mt19937 random(SuiteSeed("MonitorGaps"));
  MakeTree(random, 4);
  WriteTreeFile("gap/kept.bin", RandomBytes(random, 5000));
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
  ASSERT_NO_FATAL_FAILURE(WaitForMonitor());
  // The marker files go; from here on the runs take what changed from the
  // change journal.
  ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
  const std::vector<std::string> arguments = MonitorArguments();

  std::string added;
  size_t keptVersions = 0;
  bool gapUnseen = false;
  for (int attempt = 0; attempt < kGapAttempts && !gapUnseen; ++attempt) {
    keptVersions = ServerVersions("gap/kept.bin");
    const size_t awayBefore = Count(kDeviceAway);
    ASSERT_NO_FATAL_FAILURE(StopMonitorCleanly());
    // A new size as well as new bytes, so the server's latest version
    // tells the change apart.
    WriteTreeFile("gap/kept.bin", RandomBytes(random, 6000 + 100 * attempt));
    added = "gap/added " + std::to_string(attempt) + ".bin";
    WriteTreeFile(added, RandomBytes(random, 3000));
    ASSERT_NO_FATAL_FAILURE(RestartMonitor(arguments));
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
    // A pass that met the monitor away has recovered every file state;
    // that hides the gap: try again.
    gapUnseen = Count(kDeviceAway) == awayBefore;
  }
  ASSERT_TRUE(gapUnseen) << "every try at the gap met a pass of the service while the monitor was away\n" << Log();

  EXPECT_EQ(ServerVersions("gap/kept.bin"), keptVersions + 1)
      << "the file changed in the gap did not go\n" << LogTail();
  EXPECT_EQ(ServerVersions(added), 1u) << "the file made in the gap did not go\n" << LogTail();
  const std::vector<std::string> missing = ServerHoldsTheTree();
  EXPECT_TRUE(missing.empty()) << Join(missing);
  size_t restored = 0;
  const std::vector<std::string> wrong = RestoreAndCompare(restored, "gap/");
  EXPECT_TRUE(wrong.empty()) << Join(wrong);
}

// A new large file, sent whole and read as soon as the run's prepare
// begins, edited in place at its start while the monitor is stopped
// cleanly after the scan, the run still going: the bytes the run read may
// predate the edit, and the recovery at the monitor's blind start passes
// over a file that is not backed up yet, so the next run must still send
// the edit. The race is won by the reading in most attempts, not all.
TEST_F(MonitorGapsTest, AnEditInTheGapOfAFileTheRunIsSendingGoesInALaterRun) {
  ASSERT_NO_FATAL_FAILURE(LiftQuota());
  std::mt19937 random(SuiteSeed("MonitorGapsSending"));
  MakeTree(random, 3);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
  ASSERT_NO_FATAL_FAILURE(WaitForMonitor());
  ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
  const std::vector<std::string> arguments = MonitorArguments();
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::set<std::string> before = large_;
    MakeLargeFiles(random, 1);
    std::string large;
    for (const std::string& name : large_)
      if (!before.count(name)) large = name;
    RunPoint point;
    point.kind = RunPointKind::kScan;
    point.code = PipeCode::kTotalsKnown;
    platform::testing::ChildProcess* monitor = &monitor_;
    const size_t finishedBefore = Count(kFinished);
    watch_.Arm(
        PipeCode::kBackupStarted, [point](const RunProgress& p) { return point.Reached(p); },
        [monitor] { monitor->Signal(platform::testing::ChildSignal::Terminate); });
    StartBackup();
    const bool fired =
        watch_.WaitForFireOr([](const RunProgress& p) { return p.backupEnded; }, std::chrono::seconds(180));
    watch_.Disarm();
    ASSERT_TRUE(fired) << "the run ended before its scan did, " << large << " unsent";
    ASSERT_TRUE(monitor_.Wait(kMonitorEndBound).Ended());
    monitor_ = platform::testing::ChildProcess();
    OverwriteInPlace(random, large, 0, kPage, true);
    ASSERT_NO_FATAL_FAILURE(RestartMonitor(arguments));
    // The run may lose the monitor's device while it is away: its result
    // is not held to 0, the next run's is.
    ASSERT_TRUE(WaitForRunEnd(finishedBefore, std::chrono::seconds(120)).has_value()) << LogTail();
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << LogTail();
    size_t restored = 0;
    const std::vector<std::string> wrong = RestoreAndCompare(restored);
    EXPECT_TRUE(wrong.empty()) << Join(wrong) << LogTail(6000);
  }
}

}  // namespace monitor_gaps_tests
}  // namespace
