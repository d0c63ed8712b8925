// The service's side against the real monitor daemon: the rule files handed
// over its control device, real changes in the watched tree, and the pass
// that rotates the daemon's log into the change journal.
#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/ChangesResults.h"
#include "backup/changes/FilterDevice.h"
#include "backup/changes/FilterHandler.h"
#include "backup/changes/testing/MonitorDaemon.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/state/ChangesDatabase.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "platform/change_watch.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::Utf8Of;

constexpr int64_t kAllTimes = std::numeric_limits<int64_t>::max();

// Only records what a pass asks for: the daemon's fresh start makes the
// first log say the monitor was blind.
class NoRecovery : public FilterRecovery {
 public:
  void RecoverByBlindTimestamp(int64_t, SqliteManifest*) override { SetRecoverFileStates(false); }
  void RecoverAllFileStates(SqliteManifest*) override { SetRecoverFileStates(false); }
  bool OpenManifestForRecovery(SqliteManifestRef&) override { return true; }
};

struct MonitorCase {
  const char* name;
  std::vector<std::string> arguments;
  bool needsFanotify;
};

void PrintTo(const MonitorCase& c, std::ostream* out) { *out << c.name; }

// The data directory Q:\data, the watched tree Q:\T beside it, and the real
// daemon writing its log into the data directory; the daemon is stopped and
// reaped at the end.
class FilterMonitorProcessTest : public ::testing::TestWithParam<MonitorCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    m_tree = std::filesystem::path(m_data).parent_path().string() + "/T";
    std::filesystem::create_directories(m_tree);
    InitStateSettings(false);
    RefreshVolumeTable();
    ChangedFileIdCache::Instance().Clear();
    FilterHandler::ResetCountersForTesting();
    FilterHandler::SetRecoveryForTesting(&m_recovery);
    SetRecoverFileStates(false);
  }

  void TearDown() override {
    m_daemon.Stop();
    FilterHandler::SetRecoveryForTesting(nullptr);
    ReleaseStateSettings();
  }

  // Starts the daemon; true once the service's check finds it.
  bool StartDaemon() {
    if (!m_daemon.Start(GetParam().arguments)) return false;
    if (!m_daemon.WaitUntilServing(GetFilterDeviceName().ToStdWstring())) return false;
    // Six attempts, 100 ms apart here instead of a second.
    m_check = CheckFilterDriver([](DWORD) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    });
    return m_check == 0;
  }

  // Passes until the journal names the file below the tree, at most 50.
  bool PassUntil(const std::string& path) {
    const DevicePath wanted = SplitDevicePath(wxString::FromUTF8("Q:\\T\\" + path));
    for (int i = 0; i < 50; ++i) {
      const int32_t result = FilterHandler::ProcessLog(true, nullptr);
      if (result != state_result::kResultOk && result != changes_result::kResultBlind) {
        ADD_FAILURE() << "pass result " << result;
        return false;
      }
      ChangesDatabase journal;
      if (journal.GetLastChangeTime(wanted) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string m_data;
  std::string m_tree;
  NoRecovery m_recovery;
  testing_support::ScopedBranding m_branding;
  testing_support::MonitorDaemon m_daemon{FILTER_DAEMON_PATH, L"nb"};
  int32_t m_check = 1;
};

TEST_P(FilterMonitorProcessTest, TheDaemonsRotatedLogBecomesJournalRows) {
  REQUIRE_ROOT();
  if (GetParam().needsFanotify && !platform::changewatch::OpenFanotifyWatcher())
    GTEST_SKIP() << "the kernel refuses fanotify here (error " << GetLastError() << ")";
  wchar_t target[256] = {};
  ASSERT_GT(QueryDosDeviceW(L"Q:", target, 256), 0u);
  bool onDisk = false;
  for (const auto& volume : platform::changewatch::AttachedVolumes())
    onDisk = onDisk || volume.device == std::wstring(target);
  if (!onDisk) GTEST_SKIP() << "the test's directory is on no disk file system";
  ASSERT_NO_FATAL_FAILURE(m_daemon.WriteServiceKey(m_data));
  {
    // The 1 MiB file exists before the daemon starts.
    std::ofstream big(m_tree + "/big", std::ios::binary);
    big << std::string(1 << 20, 'b');
  }
  ASSERT_TRUE(StartDaemon()) << "check " << m_check;
  EXPECT_GE(QueryFilterVersion(), kMinimumFilterVersion);

  // The service hands over the rules: Q:\T watched, nothing ignored.
  StringHashSet watched;
  watched.insert(wxString("Q:\\T"));
  ASSERT_TRUE(WriteFilterRulesFile(watched, false));
  ASSERT_TRUE(WriteFilterRulesFile(StringHashSet(), true));
  // Once a change in the tree reaches the journal, the rules are in force.
  ASSERT_TRUE(std::filesystem::create_directory(m_tree + "/ready"));
  ASSERT_TRUE(PassUntil("ready"));

  const std::string script =
      "set -e; cd '" + m_tree +
      "'; echo x > a; dd if=/dev/zero of=big bs=4096 seek=2 count=1 conv=notrunc status=none;"
      " mv a b; truncate -s 100 big; rm b; mkdir zz-end";
  const platform::testing::ProcessResult shell = platform::testing::RunProcess("/bin/sh", {"-c", script});
  ASSERT_EQ(shell.code, 0) << shell.err;
  ASSERT_TRUE(PassUntil("zz-end"));

  // The pass deleted the logs it parsed; only the daemon's current one is
  // left.
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(m_data)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("filter_raw.log", 0) == 0) logs.push_back(name);
  }
  EXPECT_EQ(logs.size(), 1u);

  ChangesDatabase journal;
  std::map<std::string, int32_t> kinds;
  const DevicePathArray files = journal.GetChangedFiles(kAllTimes);
  const wxString device = SplitDevicePath("Q:\\").device;
  for (size_t i = 0; i < files.GetCount(); ++i) {
    EXPECT_EQ(files[i].device, device);
    kinds[Utf8Of(files[i].path)] = journal.GetFileChanges(files[i], kAllTimes).kind;
  }
  const std::map<std::string, int32_t> expected = {
      {"\\T\\ready", ChangeRecord::kCreatedOrUnknown},
      // Written in place, at offsets the monitor does not learn: the run
      // compares its pages with their signatures.
      {"\\T\\big", ChangeRecord::kCreatedAgain},
      {"\\T\\a", ChangeRecord::kMovedAway},  // renamed away
      {"\\T\\b", ChangeRecord::kMovedAway},  // created by the rename, then deleted
      {"\\T\\zz-end", ChangeRecord::kCreatedOrUnknown},
  };
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(journal.GetChangedFilesOfType(kAllTimes, kChangeDelete).GetCount(), 1u);
  EXPECT_EQ(journal.GetChangedFilesOfType(kAllTimes, kChangeRename).GetCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sources, FilterMonitorProcessTest,
                         ::testing::Values(MonitorCase{"fanotify", {}, true}, MonitorCase{"inotify", {"--inotify"}, false}),
                         [](const ::testing::TestParamInfo<MonitorCase>& info) { return info.param.name; });

}  // namespace
