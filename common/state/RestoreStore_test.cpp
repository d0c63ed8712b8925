/*
 * Exercises the restore queue against a real state database file, both through the store's own
 * calls and through SQL that looks at the rows behind them. The fixture prepares the database, a
 * machine identity and a directory for target files. Waiter runs the polling wait in a worker
 * thread, while RunChild starts this same test program again in a named role, so that one process
 * queues a request and another completes or deletes it. The parent and its children share the file
 * and the environment variables that name it. The log is captured in many tests because the exact
 * number and text of the lines are part of what is checked.
 */
#include "common/state/RestoreStore.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/MachineIdentity.h"
#include "common/state/StateDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/StateDatabaseFixture.h"
#include "common/testing/Utf8.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::Rows;
using testing_support::Strings;
using testing_support::Utf8;
using testing_support::Utf8Of;

constexpr const char* kStatePath = testing_support::StateDatabaseFixture::kStatePath;
constexpr const char* kChildTest = "RestoreStoreChild.DISABLED_Role";
// Long enough for any machine; only a waiter that never ends meets it.
constexpr DWORD kHangGuardMilliseconds = 120000;

// Two attribute bits that ApplyMetadata does not give to a file. They are mixed into the planned
// attributes so that the tests can show them being dropped while the read-only bit beside them
// still takes effect.
constexpr DWORD kCompressed = 0x800;
constexpr DWORD kEncrypted = 0x4000;

// The files of the request that one process queues and another runs: the
// target paths on Q:, the restore run's measured times and the modification
// times the server sends with the files.
struct PlannedFile {
  const char* manifestPath;
  const char* targetName;      // in Q:\target
  const char* restoredAsName;  // where the run put it in the end
  DWORD attributes;
  int32_t ctime;
  int32_t backupTime;  // the request's timestamp
  int32_t serverTime;  // the run's, applied as the last-write time
  int64_t restoreTime;
};
// Each row covers a different path: the first is read-only, the second has non-ASCII names, a
// creation time and a final name that differs from the queued one, and the third asks for hidden.
// The backup and server times differ by 100 seconds in every row, so a last-write time taken from
// the wrong one shows up in the comparison.
const PlannedFile kPlannedFiles[] = {
    {"C:\\docs\\report.doc", "report.doc", "report.doc",
     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE | kCompressed, 0, 1300000000, 1300000100, 120},
    {"C:\\docs\\d\xC3\xAFr\\\xC3\xA4.txt", "\xC3\xA4.txt", "\xC3\xA4 (2).txt", FILE_ATTRIBUTE_NORMAL, 1200000000,
     1300000200, 1300000300, 45},
    {"C:\\docs\\secret.bin", "secret.bin", "secret.bin", FILE_ATTRIBUTE_HIDDEN | kEncrypted, 0, 1300000400,
     1300000500, 7},
};
constexpr int32_t kPlannedResult = 0;
// Not zero, so that the child's check fails if the flags are lost between queuing and starting and
// arrive as 0.
constexpr int32_t kPlannedInternal = 2;

using platform::testing::kNobodyUid;

// The test program's child role on the test's state.dat, in the test's
// machine root, optionally as another user.
bool RunChild(const std::string& role, std::optional<uid_t> user = std::nullopt) {
  // The child learns everything from its environment: which role to play, which machine root to
  // map drives from and which database file to open. The root has to be the parent's own, or the
  // same Q: path would lead the child to another file.
  platform::testing::ProcessOptions options;
  options.environment = {{testing_support::kDatabaseChildRoleVariable, role},
                         {testing_support::kDatabaseChildRootVariable, platform::MachineRootPath()},
                         {testing_support::kDatabaseChildFileVariable, kStatePath},
                         {"TMPDIR", "/tmp"}};
  options.user = user;
  return platform::testing::RunChildTest(kChildTest, options, "child role " + role);
}

// A wait in a worker of its own, with its done event.
class Waiter {
 public:
  // The worker's body uses m_request through `this`, so the request is filled in before Run starts
  // the thread. The done event is created manual-reset and unsignalled: once the wait ends it
  // stays signalled, however often it is looked at.
  explicit Waiter(int64_t restoreId, HANDLE cancelEvent = nullptr)
      : m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_worker([this] { RestoreStore::WaitForRestoreCompletion(&m_request); }) {
    m_request.restoreId = restoreId;
    m_request.cancelEvent = cancelEvent;
    m_request.doneEvent = m_done.Get();
    EXPECT_EQ(m_worker.Create(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(m_worker.Run(), wxTHREAD_NO_ERROR);
  }
  // After Result the worker has normally been joined and there is nothing to do. When a failed
  // assertion leaves the test early, the worker may still be polling; it is ended here, before the
  // request and the event that it uses are destroyed.
  ~Waiter() {
    if (m_worker.IsAlive()) m_worker.Delete();
  }

  // The outcome, once the wait has ended; kWaiterHung when it did not.
  static constexpr int32_t kWaiterHung = 1000;
  int32_t Result() {
    if (WaitForSingleObject(m_done.Get(), kHangGuardMilliseconds) != WAIT_OBJECT_0) return kWaiterHung;
    // The done event is signalled from inside the worker, so the thread may still be on its way
    // out. Joining it first means that nothing else touches the request while the result is read.
    m_worker.Wait();
    return m_request.result;
  }
  bool Done() { return WaitForSingleObject(m_done.Get(), 0) == WAIT_OBJECT_0; }
  void Stop() { m_worker.RequestStop(); }

 private:
  // Members are destroyed in reverse order, so the worker has to stay last: it goes first, while
  // the request and the event it points to still exist.
  RestoreWaitRequest m_request;
  platform::ScopedHandle m_done;
  testing_support::LambdaWorker m_worker;
};

// The data directory Q:\data with a prepared state.dat, the targets'
// directory Q:\target, the branding and the account settings (the machine
// identity) loaded.
class RestoreStoreTest : public testing_support::StateDatabaseFixture {
 public:
  void SetUp() override {
    StateDatabaseFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // set-up would go on with a database that was not prepared.
    if (HasFatalFailure()) return;
    InitAccountSettings();
    // TearDown runs even when SetUp stopped early. The flag makes it release the account settings
    // just when they were initialised here.
    m_account = true;
    // The targets lie beside the data directory, not in it: the parent of Q:\data is the root of
    // the drive, which gives Q:\target. TargetLinux and Target name the same file from the two
    // sides.
    m_targets = fs::path(DataDirectory()).parent_path() / "target";
    fs::create_directories(m_targets);
  }
  void TearDown() override {
    if (m_account) ReleaseAccountSettings();
  }

  // A target file: its Linux path (made with the bytes when given) and its
  // Windows path.
  std::string TargetLinux(const std::string& name) const { return (m_targets / name).string(); }
  wxString Target(const std::string& name) const { return Utf8("Q:\\target\\" + name); }
  void MakeTarget(const std::string& name) const {
    platform::testing::WriteFileBytes(TargetLinux(name), "restored bytes");
    // The owner's write permission is set explicitly, so a file starts out writable and a
    // read-only mark found later must come from ApplyMetadata.
    fs::permissions(TargetLinux(name), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }

  // The file's attributes and times as the system reads them.
  static WIN32_FILE_ATTRIBUTE_DATA Facts(const wxString& path) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // A fatal assertion can't be used in a function that returns a value. On failure the test is
    // marked failed and the zeroed structure is returned, so the caller's comparisons still have
    // defined data.
    EXPECT_TRUE(GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &data)) << Utf8Of(path);
    return data;
  }

  // Builds the entries as a requester would: the timestamp is the backup time, and the server's
  // time is left out because the run sets it later. The size of 1000 and the overwrite flag are
  // the same for all the files and have no bearing on the metadata checks.
  std::vector<RestoreFileEntry> PlannedEntries() const {
    std::vector<RestoreFileEntry> files;
    for (const PlannedFile& f : kPlannedFiles) {
      files.emplace_back(Utf8(f.manifestPath), Target(f.targetName), 1000, true, f.ctime, f.backupTime,
                         static_cast<int32_t>(f.attributes));
    }
    return files;
  }

  testing_support::ScopedBranding m_branding;
  bool m_account = false;
  fs::path m_targets;
};

// ---------------------------------------------------------------------------
// A request from one process, run by another

TEST_F(RestoreStoreTest, ARequestQueuedHereIsRunByAnotherProcessAndTheWaiterSeesItsResult) {
  // The files are made under the names the run ends with, since that is where it applies the
  // metadata. For the second file this is the name with (2); its queued name is not created on the
  // disk.
  for (const PlannedFile& f : kPlannedFiles) MakeTarget(f.restoredAsName);
  FILETIME creationBefore[3];
  // Taken before anything is queued, as the reference for the later check that the run leaves the
  // creation times alone.
  for (size_t i = 0; i < 3; ++i) creationBefore[i] = Facts(Target(kPlannedFiles[i].restoredAsName)).ftCreationTime;

  RestoreStore store;
  const int64_t id = store.QueueRestore(PlannedEntries(), "machine-1", "alias-1", "", kPlannedInternal);
  ASSERT_GT(id, 0);
  // The wait starts before the child does, so the request is still unfinished at that point and
  // its end has to be noticed through the file, written by another process.
  Waiter waiter(id);
  ASSERT_TRUE(RunChild("service"));
  EXPECT_EQ(waiter.Result(), kPlannedResult);

  // What the run recorded.
  EXPECT_EQ(Query("SELECT restore_time, manifest_path, target_path FROM restore_files ORDER BY rowid"),
            (std::vector<std::string>{"120|C:\\docs\\report.doc|Q:\\target\\report.doc",
                                      "45|C:\\docs\\d\xC3\xAFr\\\xC3\xA4.txt|Q:\\target\\\xC3\xA4 (2).txt",
                                      "7|C:\\docs\\secret.bin|Q:\\target\\secret.bin"}));
  // The child saves 10, 30, 20 and 5 as lowest, highest, average and latency, and the columns are
  // read in that order. The end may equal the start, because both are whole seconds and the run
  // can finish within one.
  EXPECT_EQ(Query("SELECT start_time IS NOT NULL, end_time >= start_time, result, reported, rate_over_time_min, "
                  "rate_over_time_max, rate_over_time_avg, kestra_network_latency FROM restores"),
            (std::vector<std::string>{"1|1|0|0|10|30|20|5"}));

  // What the run gave the files: the read-only mark alone of the
  // attributes, the server's modification times, the creation times left.
  for (size_t i = 0; i < 3; ++i) {
    const PlannedFile& f = kPlannedFiles[i];
    SCOPED_TRACE(f.restoredAsName);
    const WIN32_FILE_ATTRIBUTE_DATA facts = Facts(Target(f.restoredAsName));
    // Both sides are masked to the one bit, so the first file must have it and the other two must
    // not. For report.doc this compares 1 with 1, for secret.bin 0 with 0.
    EXPECT_EQ(facts.dwFileAttributes & FILE_ATTRIBUTE_READONLY, f.attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(facts.dwFileAttributes & (kCompressed | kEncrypted | FILE_ATTRIBUTE_HIDDEN), 0u);
    // For report.doc this is 1300000100, which the child set on the entry, and not the queued
    // 1300000000.
    EXPECT_EQ(FileTimeToUnixTime(facts.ftLastWriteTime), f.serverTime);
    // The second file was queued with a creation time of 1200000000, so this also shows that a
    // time other than 0 in the entry does not change the file's creation time here.
    EXPECT_EQ(FileTimeToUnixTime(facts.ftCreationTime), FileTimeToUnixTime(creationBefore[i]));
  }
  // This store was opened before the child ran. Its answer has to come from the rows the child
  // committed, not from anything it remembers about the request it queued.
  EXPECT_FALSE(store.HasPendingRestore());
}

TEST_F(RestoreStoreTest, AWaiterOnARequestThatGoesAwayGetsTheFailure) {
  RestoreStore store;
  const int64_t id = store.QueueRestore(PlannedEntries(), "machine-1", "alias-1", "", 0);
  ASSERT_GT(id, 0);

  // A request that was never there.
  Waiter never(id + 1);
  EXPECT_EQ(never.Result(), state_result::kResultRequestGone);

  // A request another process deletes (a cleared or purged file) while
  // this one waits on it.
  Waiter waiter(id);
  ASSERT_TRUE(RunChild("purge"));
  EXPECT_EQ(waiter.Result(), state_result::kResultRequestGone);
  // The call returns false both for an unfinished request and for one that is gone; the result
  // value is what tells them apart. It starts at 0 so that an output left unset would be noticed.
  int32_t result = 0;
  EXPECT_FALSE(store.IsRestoreComplete(id, result));
  EXPECT_EQ(result, state_result::kResultRequestGone);
}

TEST_F(RestoreStoreTest, ACancelledWaitGivesTheStopResultAndLeavesTheRequest) {
  RestoreStore store;
  const int64_t id = store.QueueRestore(PlannedEntries(), "machine-1", "alias-1", "", 0);
  ASSERT_GT(id, 0);

  // By the cancel event.
  const platform::ScopedHandle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(cancel.Valid());
  {
    Waiter waiter(id, cancel.Get());
    // The event may be signalled before the waiter's first poll or between two polls. The outcome
    // must be the same, because the event is manual-reset and stays signalled.
    ASSERT_TRUE(SetEvent(cancel.Get()));
    EXPECT_EQ(waiter.Result(), state_result::kResultStopped);
  }
  // The events are the requester's: the cancel event still works.
  EXPECT_EQ(WaitForSingleObject(cancel.Get(), 0), WAIT_OBJECT_0);

  // Without one, by a stop request to the waiting worker.
  {
    // No cancel event is given, so the stop request to the worker is the one thing that can end
    // this wait while the request stays unfinished.
    Waiter waiter(id);
    waiter.Stop();
    EXPECT_EQ(waiter.Result(), state_result::kResultStopped);
  }
  // Both cancelled waits left the row as it was queued: no start, no end and the pending result
  // -1. Cancelling gives up the waiting and not the restore, so a service could still take the
  // request.
  EXPECT_EQ(Query("SELECT restore_id, start_time, end_time, result FROM restores"),
            (std::vector<std::string>{std::to_string(id) + "|NULL|NULL|-1"}));
  EXPECT_TRUE(store.HasPendingRestore());
}

// ---------------------------------------------------------------------------
// Queuing

TEST_F(RestoreStoreTest, ARequestRecordsItsMachineItsFilesAndWhoQueuedIt) {
  struct Case {
    const char* name;
    const char* machineId;
    const char* alias;
    wxString expectedId;
    wxString expectedAlias;
  };
  const Case cases[] = {
      {"given", "machine-1", "Ann's PC", "machine-1", "Ann's PC"},
      {"this machine", "", "", GetMachineId(), GetCachedComputerName()},
  };
  // With an empty machine id or name the second case would compare empty with empty and pass
  // without showing that the store had filled anything in.
  ASSERT_FALSE(GetMachineId().empty());
  ASSERT_FALSE(GetCachedComputerName().empty());
  const std::string requester = Utf8Of(wxString(platform::CurrentUserSidString()));
  ASSERT_FALSE(requester.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and the queries below read whole tables, so the rows of the
    // previous case have to go first.
    Run("DELETE FROM restores; DELETE FROM restore_files;");
    RestoreStore store;
    CapturingLog log;
    const std::vector<RestoreFileEntry> files = {
        RestoreFileEntry(Utf8("C:\\a\\\xD1\x84.txt"), Utf8("Q:\\target\\\xD1\x84.txt"), 5000000000LL, true, 11, 22,
                         0x21),
        RestoreFileEntry("C:\\a\\b.txt", "Q:\\target\\b.txt", 0, false, 0, 33, 0),
    };
    // The clock is read before and after the call, and the stored request time must lie between
    // the two. Comparing with a single reading would fail whenever the second changes during the
    // call.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t id = store.QueueRestore(files, c.machineId, c.alias, "key text", 3);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(Strings(log.Messages()));
    EXPECT_EQ(Query("SELECT restore_id, start_time, end_time, result, machine_id, machine_alias, encryption_key, "
                    "internal, reported, requester FROM restores"),
              (std::vector<std::string>{std::to_string(id) + "|NULL|NULL|-1|" + Utf8Of(c.expectedId) + "|" +
                                        Utf8Of(c.expectedAlias) + "|key text|3|0|" + requester}));
    const std::vector<std::string> time = Query("SELECT request_time FROM restores");
    ASSERT_EQ(time.size(), 1u);
    EXPECT_GE(std::stoll(time[0]), before);
    EXPECT_LE(std::stoll(time[0]), static_cast<int64_t>(std::time(nullptr)));
    // The timestamp column comes before ctime, so the entry made with ctime 11 and timestamp 22
    // reads back as 22|11, and its attributes 0x21 read back as 33. The size of 5000000000 does
    // not fit in 32 bits and would come back changed if it were narrowed on the way.
    EXPECT_EQ(Query("SELECT restore_id, restore_time, manifest_path, file_size, timestamp, ctime, attributes, "
                    "target_path, overwrite FROM restore_files ORDER BY rowid"),
              (std::vector<std::string>{
                  std::to_string(id) + "|NULL|C:\\a\\\xD1\x84.txt|5000000000|22|11|33|Q:\\target\\\xD1\x84.txt|1",
                  std::to_string(id) + "|NULL|C:\\a\\b.txt|0|33|0|0|Q:\\target\\b.txt|0"}));
    EXPECT_TRUE(store.HasPendingRestore());
  }
}

TEST_F(RestoreStoreTest, AFileThatFailsToInsertLeavesNothingOfTheRequest) {
  // The second of three files is refused.
  Run("CREATE TRIGGER refuse BEFORE INSERT ON restore_files WHEN NEW.manifest_path = 'C:\\bad'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  RestoreStore store;
  const std::vector<RestoreFileEntry> files = {
      RestoreFileEntry("C:\\good", "Q:\\target\\good", 1, false, 0, 1, 0),
      RestoreFileEntry("C:\\bad", "Q:\\target\\bad", 1, false, 0, 1, 0),
      RestoreFileEntry("C:\\also good", "Q:\\target\\also good", 1, false, 0, 1, 0),
  };
  CapturingLog log;
  // The first file has been inserted by the time the second is refused, so -1 alone is not enough:
  // the counts below show that the request row and the good file were taken back as well.
  EXPECT_EQ(store.QueueRestore(files, "machine-1", "alias-1", "", 0), -1);
  const std::vector<std::string> lines = Strings(log.Messages());
  ASSERT_EQ(lines.size(), 1u);
  // The line starts with the store's own text and carries the database's message, here the
  // trigger's word. One line for the whole failure means that the rollback adds none of its own.
  EXPECT_EQ(lines[0].rfind("Error requesting restore file: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
  EXPECT_EQ(Query("SELECT COUNT(*) FROM restores"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM restore_files"), (std::vector<std::string>{"0"}));
  EXPECT_FALSE(store.HasPendingRestore());

  // The store goes on: its request's transaction has ended.
  Run("DROP TRIGGER refuse");
  // A transaction left open by the failure would make this second request fail, as a store holds
  // one request at a time.
  EXPECT_GT(store.QueueRestore(files, "machine-1", "alias-1", "", 0), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM restore_files"), (std::vector<std::string>{"3"}));
}

TEST_F(RestoreStoreTest, ARequestInStepsIsSeenByOthersOnlyOnceCommitted) {
  RestoreStore requester;
  RestoreStore other;
  const int64_t id = requester.BeginRestoreRequest("machine-1", "alias-1", "", 0);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(requester.AddRestoreFile(id, RestoreFileEntry("C:\\a", "Q:\\target\\a", 1, false, 0, 1, 0)));
  // The second store has its own connection, so it must not see the row while the first one's
  // transaction is open. Otherwise a service could start a request before all its files are there.
  EXPECT_FALSE(other.HasPendingRestore());
  {
    // One request at a time on a store.
    CapturingLog log;
    // The refusal must not disturb the request that is already open: the commit that follows still
    // succeeds and its file is found at the end.
    EXPECT_EQ(requester.BeginRestoreRequest("machine-1", "alias-1", "", 0), -1);
    EXPECT_TRUE(log.Contains("Error starting restore request: "));
  }
  ASSERT_TRUE(requester.EndRestoreRequest(true));
  EXPECT_TRUE(other.HasPendingRestore());

  // Rolled back, nothing of it stays; a request ended twice is refused.
  const int64_t dropped = requester.BeginRestoreRequest("machine-1", "alias-1", "", 0);
  // The first request is committed by now, so its id is in use and the next one must be larger.
  ASSERT_GT(dropped, id);
  ASSERT_TRUE(requester.AddRestoreFile(dropped, RestoreFileEntry("C:\\b", "Q:\\target\\b", 1, false, 0, 1, 0)));
  ASSERT_TRUE(requester.EndRestoreRequest(false));
  CapturingLog log;
  // The rollback has already ended the request, so asking for a commit afterwards must not report
  // success for rows that no longer exist.
  EXPECT_FALSE(requester.EndRestoreRequest(true));
  EXPECT_TRUE(log.Contains("Error completing restore request: "));
  EXPECT_EQ(Query("SELECT restore_id FROM restores"), (std::vector<std::string>{std::to_string(id)}));
  EXPECT_EQ(Query("SELECT manifest_path FROM restore_files"), (std::vector<std::string>{"C:\\a"}));

  // A store that ends with its request open rolls it back.
  {
    // The inner block destroys the store while its request is uncommitted. The count after it
    // stays at 1, the file of the first request.
    RestoreStore leaving;
    const int64_t open = leaving.BeginRestoreRequest("machine-1", "alias-1", "", 0);
    ASSERT_GT(open, 0);
    ASSERT_TRUE(leaving.AddRestoreFile(open, RestoreFileEntry("C:\\c", "Q:\\target\\c", 1, false, 0, 1, 0)));
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM restore_files"), (std::vector<std::string>{"1"}));
}

TEST_F(RestoreStoreTest, TheRequesterIsTheUserOfTheQueuingProcess) {
  // Starting the child under another user id needs root.
  REQUIRE_ROOT();
  // Another user queues the request: it reaches the machine root, the drive
  // and the data directory, and may write the file.
  constexpr fs::perms kOpenDirectory = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(platform::MachineRootPath(), kOpenDirectory);
  fs::permissions(platform::MachineRootFile(platform::kDriveMapFile),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(fs::path(File().directoryPath).parent_path(), kOpenDirectory);
  // Write access to the file alone is not enough for SQLite: it creates its journal files beside
  // the database, so the other user must be able to create files in the directory as well.
  fs::permissions(File().directoryPath, fs::perms::all);
  fs::permissions(File().linuxPath, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  ASSERT_FALSE(platform::MachineSidPrefix().empty());
  ASSERT_TRUE(RunChild("queue", kNobodyUid));

  // The service takes it with that user's identity, not its own.
  RestoreStore store;
  std::vector<RestoreFileEntry> files;
  wxString machineId, key, requester;
  int64_t id = 0;
  int32_t internal = 0;
  ASSERT_TRUE(store.StartNextRestore(files, machineId, key, id, internal, requester));
  // The store in this process runs as a different user. Checking both for the child's identity and
  // against this process's own shows that the value was written when the request was queued, not
  // when it was taken.
  EXPECT_EQ(requester, wxString(platform::UserSidString(kNobodyUid)));
  EXPECT_NE(requester, wxString(platform::CurrentUserSidString()));
  EXPECT_EQ(files.size(), 3u);
}

// ---------------------------------------------------------------------------
// Running

TEST_F(RestoreStoreTest, TheSmallestUnfinishedRequestIsTakenUntilItIsComplete) {
  // 5 finished; 9 requested before 7; 7 with one file already restored; 9
  // and 7 from a version that kept no requester.
  Run("INSERT INTO restores (restore_id, request_time, start_time, end_time, result, machine_id, machine_alias,"
      " encryption_key, internal) VALUES"
      " (5, 100, 110, 120, 0, 'm5', 'a5', 'k5', 0),"
      " (7, 300, NULL, NULL, -1, 'm7', 'a7', 'k7', 2),"
      " (9, 200, NULL, NULL, -1, 'm9', 'a9', '', 1);"
      "INSERT INTO restore_files (rowid, restore_id, restore_time, manifest_path, file_size, timestamp, ctime,"
      " attributes, target_path, overwrite) VALUES"
      " (20, 7, NULL, 'C:\\seven\\a', 10, 1000, 900, 1, 'Q:\\target\\a', 1),"
      " (21, 9, NULL, 'C:\\nine\\a', 30, 3000, 0, 0, 'Q:\\target\\n', 0),"
      " (22, 7, 250, 'C:\\seven\\b', 20, 2000, 0, 32, 'Q:\\target\\b', 0);");
  RestoreStore store;
  std::vector<RestoreFileEntry> files;
  wxString machineId, key, requester;
  int64_t id = 0;
  int32_t internal = 0;
  // The second pass finds a request with a start time and no end, as after a run that was broken
  // off. It must be handed out again with the same content, and the file list must be replaced,
  // not extended, so the count stays at 2.
  for (int taking = 0; taking < 2; ++taking) {
    // Taken, and taken again while it is not complete.
    SCOPED_TRACE(taking);
    ASSERT_TRUE(store.StartNextRestore(files, machineId, key, id, internal, requester));
    // Request 9 was made earlier, at 200 against 300, but the order goes by id, so 7 comes first.
    // Request 5 has the smallest id and is passed over because it has ended.
    EXPECT_EQ(id, 7);
    EXPECT_EQ(internal, 2);
    EXPECT_EQ(machineId, "m7");
    EXPECT_EQ(key, "k7");
    EXPECT_EQ(requester, "");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].GetManifestPath(), "C:\\seven\\a");
    EXPECT_EQ(files[0].GetTargetPath(), "Q:\\target\\a");
    EXPECT_EQ(files[0].GetFileSize(), 10);
    EXPECT_TRUE(files[0].GetOverwrite());
    EXPECT_EQ(files[0].GetCTime(), 900);
    EXPECT_EQ(files[0].GetTimestamp(), 1000);
    EXPECT_EQ(files[0].GetAttributes(), 1);
    EXPECT_EQ(files[0].GetRowId(), 20);
    EXPECT_FALSE(files[0].IsRestored());
    EXPECT_EQ(files[1].GetRowId(), 22);
    // Its restore_time is 250 in the table, and any value there marks the file as restored; for
    // row 20 the column is NULL. A run that takes the request again can tell from this which files
    // are already done.
    EXPECT_TRUE(files[1].IsRestored());
    EXPECT_EQ(files[1].GetRestoreTime(), 250);
    EXPECT_FALSE(files[1].GetOverwrite());
    EXPECT_EQ(Query("SELECT start_time IS NOT NULL, end_time FROM restores WHERE restore_id = 7"),
              (std::vector<std::string>{"1|NULL"}));
  }
  ASSERT_TRUE(store.CompleteRestore(7, 0, false));
  ASSERT_TRUE(store.StartNextRestore(files, machineId, key, id, internal, requester));
  EXPECT_EQ(id, 9);
  EXPECT_EQ(internal, 1);
  EXPECT_EQ(key, "");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].GetManifestPath(), "C:\\nine\\a");
  ASSERT_TRUE(store.CompleteRestore(9, -8, true));

  // Nothing left: the outputs are emptied.
  EXPECT_FALSE(store.HasPendingRestore());
  // The outputs still hold the values of request 9 at this point, so the checks below show that
  // the failed call empties them and does not leave them alone.
  EXPECT_FALSE(store.StartNextRestore(files, machineId, key, id, internal, requester));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(machineId, "");
  EXPECT_EQ(id, 0);
  EXPECT_EQ(internal, 0);
  // The finished request keeps its original start and end times through all the takings and
  // completions of the other two.
  EXPECT_EQ(Query("SELECT restore_id, start_time, end_time, result, reported FROM restores WHERE restore_id = 5"),
            (std::vector<std::string>{"5|110|120|0|0"}));
  EXPECT_EQ(Query("SELECT restore_id, result, reported FROM restores WHERE restore_id > 5 ORDER BY restore_id"),
            (std::vector<std::string>{"7|0|0", "9|-8|1"}));
}

// The pending requests come smallest id first, each with who queued it;
// one of them is taken by its id, whichever is older, and a finished or
// unknown id takes nothing.
TEST_F(RestoreStoreTest, PendingRequestsAreListedWithTheirRequestersAndTakenById) {
  Run("INSERT INTO restores (restore_id, request_time, start_time, end_time, result, machine_id, machine_alias,"
      " encryption_key, internal, requester) VALUES"
      " (5, 100, 110, 120, 0, 'm5', 'a5', '', 0, 'S-1-5-18'),"
      " (7, 300, NULL, NULL, -1, 'm7', 'a7', 'k7', 2, 'S-1-5-21-1-2-3-1001'),"
      " (9, 200, 250, NULL, -1, 'm9', 'a9', '', 1, NULL);"
      "INSERT INTO restore_files (rowid, restore_id, restore_time, manifest_path, file_size, timestamp, ctime,"
      " attributes, target_path, overwrite) VALUES"
      " (20, 7, NULL, 'C:\\seven\\a', 10, 1000, 900, 1, 'Q:\\target\\a', 1),"
      " (21, 9, NULL, 'C:\\nine\\a', 30, 3000, 0, 0, 'Q:\\target\\n', 0);");
  RestoreStore store;
  std::vector<RestoreStore::PendingRestore> pending;
  ASSERT_TRUE(store.GetPendingRestores(pending));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].restoreId, 7);
  EXPECT_EQ(pending[0].requester, "S-1-5-21-1-2-3-1001");
  // Request 9 has a start time but no end, so it still counts as pending and is listed.
  EXPECT_EQ(pending[1].restoreId, 9);
  EXPECT_EQ(pending[1].requester, "");

  std::vector<RestoreFileEntry> files;
  wxString machineId, key, requester;
  int32_t internal = 0;
  // Request 7 has the smaller id and is still waiting, so the id given must decide here and not
  // the queue's order.
  ASSERT_TRUE(store.StartRestore(9, files, machineId, key, internal, requester));
  EXPECT_EQ(machineId, "m9");
  EXPECT_EQ(internal, 1);
  EXPECT_EQ(requester, "");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].GetRowId(), 21);
  // The row was inserted with a start time of 250. Taking the request again replaces that with the
  // present time.
  EXPECT_EQ(Query("SELECT start_time > 250 FROM restores WHERE restore_id = 9"), (std::vector<std::string>{"1"}));
  ASSERT_TRUE(store.StartRestore(7, files, machineId, key, internal, requester));
  EXPECT_EQ(key, "k7");
  EXPECT_EQ(requester, "S-1-5-21-1-2-3-1001");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].GetManifestPath(), "C:\\seven\\a");

  // 5 has ended and 12 does not exist. The outputs still hold request 7's values when the loop
  // begins, so empty ones prove that they were cleared.
  for (const int64_t id : {int64_t{5}, int64_t{12}}) {
    EXPECT_FALSE(store.StartRestore(id, files, machineId, key, internal, requester)) << id;
    EXPECT_TRUE(files.empty()) << id;
    EXPECT_EQ(machineId, "") << id;
  }
  EXPECT_EQ(Query("SELECT start_time FROM restores WHERE restore_id = 5"), (std::vector<std::string>{"110"}));
  ASSERT_TRUE(store.CompleteRestore(7, 0, false));
  ASSERT_TRUE(store.GetPendingRestores(pending));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].restoreId, 9);
}

TEST_F(RestoreStoreTest, UnknownRequestsAndFilesChangeNothing) {
  RestoreStore store;
  const int64_t id = store.QueueRestore(PlannedEntries(), "machine-1", "alias-1", "", 0);
  ASSERT_GT(id, 0);
  std::vector<RestoreFileEntry> files;
  wxString machineId, key, requester;
  int64_t taken = 0;
  int32_t internal = 0;
  // Taking the request first gives entries with real row ids, which SetFilesRestored needs to find
  // their rows. It also sets the start time before the snapshot, so that change is not mistaken
  // for one made by the calls below.
  ASSERT_TRUE(store.StartNextRestore(files, machineId, key, taken, internal, requester));
  const std::vector<std::string> before = Query("SELECT * FROM restores");
  const std::vector<std::string> filesBefore = Query("SELECT * FROM restore_files ORDER BY rowid");

  struct Case {
    const char* name;
    std::function<bool()> change;
    const char* line;
  };
  // The first entry is valid and newly marked, while the second has a row id 100 beyond the last
  // one. The first row is therefore found before the failure, and the unchanged tables show that
  // its update was undone.
  std::vector<RestoreFileEntry> withUnknown = files;
  withUnknown[0].SetRestored(10);
  withUnknown[1] = RestoreFileEntry("C:\\x", "Q:\\target\\x", 1, false, 0, 1, 0, files.back().GetRowId() + 100);
  // The lambdas refer to the store, the id and the entries by reference and run when the loop
  // calls them, so these must outlive the array.
  const Case cases[] = {
      {"complete", [&] { return store.CompleteRestore(id + 1, 0, true); },
       "Error marking restore complete didn't find restore."},
      {"statistics", [&] { return store.SaveRestoreStatistics(id + 1, 1, 2, 3, 4); },
       "Error saving restore SLA information didn't find restore."},
      {"files, the second unknown", [&] { return store.SetFilesRestored(withUnknown); },
       "Error marking restore file complete didn't find restore file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLog log;
    EXPECT_FALSE(c.change());
    EXPECT_EQ(Strings(log.Messages()), (std::vector<std::string>{c.line}));
    EXPECT_EQ(Query("SELECT * FROM restores"), before);
    EXPECT_EQ(Query("SELECT * FROM restore_files ORDER BY rowid"), filesBefore);
  }
}

// A batch's marks and statistics go in together. Where one of them finds
// no row, the other is recorded as it would be on its own (the files all
// or none), and only the one that failed says so.
TEST_F(RestoreStoreTest, ABatchsMarksAndStatisticsAreRecordedTogetherOrEachOnItsOwn) {
  RestoreStore store;
  const int64_t id = store.QueueRestore(PlannedEntries(), "machine-1", "alias-1", "", 0);
  ASSERT_GT(id, 0);
  std::vector<RestoreFileEntry> files;
  wxString machineId, key, requester;
  int64_t taken = 0;
  int32_t internal = 0;
  ASSERT_TRUE(store.StartNextRestore(files, machineId, key, taken, internal, requester));
  ASSERT_EQ(files.size(), 3u);
  // A NULL restore time is turned into a word, so the expected rows say plainly which files have
  // no mark. The target path is read along with it because recording a file writes both columns.
  const auto marks = [&] {
    return Query("SELECT ifnull(restore_time, 'none'), target_path FROM restore_files ORDER BY rowid");
  };
  const auto statistics = [&] {
    return Query("SELECT rate_over_time_min, rate_over_time_max, rate_over_time_avg, kestra_network_latency "
                 "FROM restores");
  };
  const std::vector<std::string> unmarked = {"none|Q:\\target\\report.doc", "none|Q:\\target\\\xC3\xA4.txt",
                                             "none|Q:\\target\\secret.bin"};
  ASSERT_EQ(marks(), unmarked);

  std::vector<RestoreFileEntry> withUnknown = files;
  withUnknown[0].SetRestored(10);
  withUnknown[1] = RestoreFileEntry("C:\\x", "Q:\\target\\x", 1, false, 0, 1, 0, files.back().GetRowId() + 100);
  {
    CapturingLog log;
    // The request exists and one file does not. The statistics must be stored as 1|2|3|4, while
    // the first file, valid in itself, stays unmarked together with the rest.
    EXPECT_FALSE(store.RecordBatchResults(withUnknown, id, 1, 2, 3, 4));
    EXPECT_EQ(Strings(log.Messages()),
              (std::vector<std::string>{"Error marking restore file complete didn't find restore file."}));
    EXPECT_EQ(marks(), unmarked);
    EXPECT_EQ(statistics(), (std::vector<std::string>{"1|2|3|4"}));
  }

  files[0].SetRestored(10);
  files[0].SetTargetPath(Target("report (1).doc"));
  const std::vector<std::string> firstMarked = {"10|Q:\\target\\report (1).doc", unmarked[1], unmarked[2]};
  {
    CapturingLog log;
    // The other way round: every file is known, but the request id is one too high. The mark and
    // the new path of the first file are kept, and the statistics stay as the previous call left
    // them.
    EXPECT_FALSE(store.RecordBatchResults(files, id + 1, 5, 6, 7, 8));
    EXPECT_EQ(Strings(log.Messages()),
              (std::vector<std::string>{"Error saving restore SLA information didn't find restore."}));
    EXPECT_EQ(marks(), firstMarked);
    EXPECT_EQ(statistics(), (std::vector<std::string>{"1|2|3|4"}));
  }

  files[2].SetRestored(30);
  {
    CapturingLog log;
    // The second entry is passed in unrestored each time, so its row stays without a mark even in
    // a call that succeeds. The first one is written again with the same values, which does no
    // harm.
    EXPECT_TRUE(store.RecordBatchResults(files, id, 5, 6, 7, 8));
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_EQ(marks(), (std::vector<std::string>{firstMarked[0], unmarked[1], "30|Q:\\target\\secret.bin"}));
    EXPECT_EQ(statistics(), (std::vector<std::string>{"5|6|7|8"}));
  }
}

TEST_F(RestoreStoreTest, IsRestoreCompleteTellsPendingFinishedAndGone) {
  RestoreStore store;
  const int64_t id = store.QueueRestore(PlannedEntries(), "machine-1", "alias-1", "", 0);
  ASSERT_GT(id, 0);
  int32_t result = 0;
  EXPECT_FALSE(store.IsRestoreComplete(id, result));
  // False together with the pending result means that the request exists and has not ended; the
  // unknown id further down gives false with the other value.
  EXPECT_EQ(result, state_result::kResultPending);
  ASSERT_TRUE(store.CompleteRestore(id, 17, false));
  EXPECT_TRUE(store.IsRestoreComplete(id, result));
  EXPECT_EQ(result, 17);
  EXPECT_FALSE(store.IsRestoreComplete(id + 1, result));
  EXPECT_EQ(result, state_result::kResultRequestGone);
  // A finished request's waiter ends at once with its result.
  Waiter waiter(id);
  EXPECT_EQ(waiter.Result(), 17);
}

TEST_F(RestoreStoreTest, AStoreWithoutItsDatabaseFailsEveryOperation) {
  // A directory where the file should be: no database opens there.
  fs::remove(File().linuxPath);
  // The directory takes the exact path of the file, so opening fails whoever runs the test, which
  // withdrawing permissions would not achieve for root.
  fs::create_directory(File().linuxPath);
  CapturingLog log;
  RestoreStore store;
  const std::vector<std::string> lines = Strings(log.Messages());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to open state db for restores: ", 0), 0u) << lines[0];
  // The failed opening has had its one line. Clearing the log lets the last check show that the
  // operations fail silently, so a store that can't work does not fill the log.
  log.Clear();

  std::vector<RestoreFileEntry> files = PlannedEntries();
  wxString machineId, key, requester;
  // These start at 5, and the list below starts with one element, so that outputs which are merely
  // left untouched would be noticed.
  int64_t id = 5;
  int32_t internal = 5, result = 0;
  EXPECT_EQ(store.QueueRestore(files, "machine-1", "alias-1", "", 0), -1);
  EXPECT_EQ(store.BeginRestoreRequest("machine-1", "alias-1", "", 0), -1);
  EXPECT_FALSE(store.AddRestoreFile(1, files[0]));
  EXPECT_FALSE(store.EndRestoreRequest(true));
  EXPECT_FALSE(store.HasPendingRestore());
  EXPECT_FALSE(store.StartNextRestore(files, machineId, key, id, internal, requester));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(id, 0);
  std::vector<RestoreStore::PendingRestore> pending(1);
  EXPECT_FALSE(store.GetPendingRestores(pending));
  EXPECT_TRUE(pending.empty());
  // The failed call before this emptied the list, so it is filled again to show that StartRestore
  // empties it too.
  files = PlannedEntries();
  EXPECT_FALSE(store.StartRestore(1, files, machineId, key, internal, requester));
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(store.SetFilesRestored(PlannedEntries()));
  EXPECT_FALSE(store.SaveRestoreStatistics(1, 1, 2, 3, 4));
  EXPECT_FALSE(store.RecordBatchResults(PlannedEntries(), 1, 1, 2, 3, 4));
  EXPECT_FALSE(store.CompleteRestore(1, 0, false));
  EXPECT_FALSE(store.IsRestoreComplete(1, result));
  EXPECT_EQ(result, state_result::kResultRequestGone);
  EXPECT_TRUE(log.Messages().empty());

  // A waiter has nothing it could ever read: it ends at once.
  Waiter waiter(1);
  EXPECT_EQ(waiter.Result(), state_result::kResultRequestGone);
}

// ---------------------------------------------------------------------------
// File metadata

TEST_F(RestoreStoreTest, ApplyMetadataGivesReadOnlyAndTheWriteTimeOnly) {
  struct Case {
    const char* name;
    int32_t attributes;
    int32_t ctime;
    bool readOnly;
  };
  const Case cases[] = {
      {"read-only with compressed and encrypted",
       static_cast<int32_t>(FILE_ATTRIBUTE_READONLY | kCompressed | kEncrypted), 0, true},
      {"every bit", -1, 0, true},
      {"normal", static_cast<int32_t>(FILE_ATTRIBUTE_NORMAL), 0, false},
      {"none", 0, 0, false},
      {"archive and hidden, with a creation time",
       static_cast<int32_t>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN), 1000000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTarget("file.txt");
    // Each case begins with a read-only file. The cases without that bit therefore have to remove
    // the mark, and the others must still be able to set the time on a file that is already
    // read-only.
    fs::permissions(TargetLinux("file.txt"), fs::perms::owner_read | fs::perms::group_read);  // read-only before
    const FILETIME creation = Facts(Target("file.txt")).ftCreationTime;
    const RestoreFileEntry entry("C:\\file.txt", Target("file.txt"), 14, true, c.ctime, 1234567890, c.attributes);
    CapturingLog log;
    entry.ApplyMetadata();
    EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(Strings(log.Messages()));
    const WIN32_FILE_ATTRIBUTE_DATA facts = Facts(Target("file.txt"));
    // Compares the whole attribute value, not selected bits. Archive is expected in every case,
    // even for an entry with attributes 0, so it does not depend on what the entry asked for.
    EXPECT_EQ(facts.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE | (c.readOnly ? FILE_ATTRIBUTE_READONLY : 0u));
    EXPECT_EQ(FileTimeToUnixTime(facts.ftLastWriteTime), 1234567890);
    EXPECT_EQ(FileTimeToUnixTime(facts.ftCreationTime), FileTimeToUnixTime(creation));
    // The file may have been left read-only, so it is removed and the next case starts from a
    // newly written one.
    fs::remove(TargetLinux("file.txt"));
  }
}

TEST_F(RestoreStoreTest, ApplyMetadataOnAMissingFileLogsIt) {
  const RestoreFileEntry entry("C:\\gone.txt", Target("gone.txt"), 1, false, 0, 1234567890, 1);
  CapturingLog log;
  entry.ApplyMetadata();
  // The 2 at the end is the Windows error code for a file that was not found. A single line at
  // error level is all that happens: ApplyMetadata returns nothing, so the caller can't tell.
  EXPECT_EQ(log.LevelledMessages(),
            (std::vector<std::string>{"E: Unable to open file to set metadata for Q:\\target\\gone.txt: 2"}));
}

// ---------------------------------------------------------------------------
// Child processes

// The body of every child process; never runs on its own.
TEST(RestoreStoreChild, DISABLED_Role) {
  const testing_support::DatabaseChild child;
  // Running the disabled tests by hand would reach this body without a role. It then skips instead
  // of failing or opening a database.
  if (!child.IsChild()) GTEST_SKIP() << "runs only as a child of a restore store test";
  const std::string role = child.Role();
  const testing_support::ScopedBranding branding;
  CapturingLog log;
  if (role == "service") {
    // The service's restore thread: takes the request, restores the files
    // (here they are there already), records them, gives them their
    // metadata and completes the request.
    RestoreStore store;
    std::vector<RestoreFileEntry> files;
    wxString machineId, key, requester;
    int64_t id = 0;
    int32_t internal = 0;
    ASSERT_TRUE(store.StartNextRestore(files, machineId, key, id, internal, requester));
    EXPECT_EQ(machineId, "machine-1");
    EXPECT_EQ(key, "");
    EXPECT_EQ(internal, kPlannedInternal);
    // Queued by this test's user, as the service would hold against the
    // pipe client that asked for it.
    EXPECT_EQ(requester, wxString(platform::CurrentUserSidString()));
    ASSERT_EQ(files.size(), 3u);
    // Pairing by index relies on the store giving the files in the order in which they were
    // queued.
    for (size_t i = 0; i < files.size(); ++i) {
      const PlannedFile& planned = kPlannedFiles[i];
      RestoreFileEntry& file = files[i];
      EXPECT_EQ(Utf8Of(file.GetManifestPath()), planned.manifestPath);
      EXPECT_EQ(Utf8Of(file.GetTargetPath()), std::string("Q:\\target\\") + planned.targetName);
      EXPECT_EQ(file.GetTimestamp(), planned.backupTime);
      EXPECT_EQ(file.GetCTime(), planned.ctime);
      EXPECT_EQ(file.GetAttributes(), static_cast<int32_t>(planned.attributes));
      EXPECT_FALSE(file.IsRestored());
      // The path and the timestamp have to be set before ApplyMetadata, which acts on the target
      // path and uses the timestamp as the last-write time. The first call would otherwise look
      // for a name that does not exist for the second file.
      file.SetTargetPath(Utf8(std::string("Q:\\target\\") + planned.restoredAsName));
      file.SetRestored(planned.restoreTime);
      file.SetTimestamp(planned.serverTime);
      file.ApplyMetadata();
    }
    // This stores the restore time and the final path of each file; the changed timestamp stays in
    // memory and is not written back.
    EXPECT_TRUE(store.SetFilesRestored(files));
    EXPECT_TRUE(store.SaveRestoreStatistics(id, 10, 30, 20, 5));
    // Completing comes last because it is what ends the parent's wait. Once the result is visible,
    // the marks and the statistics must already be there to read.
    EXPECT_TRUE(store.CompleteRestore(id, kPlannedResult, false));
  } else if (role == "queue") {
    RestoreStore store;
    const std::vector<RestoreFileEntry> files = {
        RestoreFileEntry("C:\\a", "Q:\\target\\a", 1, false, 0, 1, 0),
        RestoreFileEntry("C:\\b", "Q:\\target\\b", 1, false, 0, 1, 0),
        RestoreFileEntry("C:\\c", "Q:\\target\\c", 1, false, 0, 1, 0),
    };
    EXPECT_GT(store.QueueRestore(files, "machine-1", "alias-1", "", 0), 0);
  } else if (role == "purge") {
    SqliteDatabase db;
    db.Open(child.Path());
    // The request's row goes first, and that is the one a waiter polls. This role uses a plain
    // database connection because the store has no operation that deletes a request.
    db.ExecuteUpdate("DELETE FROM restores");
    db.ExecuteUpdate("DELETE FROM restore_files");
  } else {
    ADD_FAILURE() << "unknown role " << role;
  }
  // Applies to every role: an error line logged by the child fails the child's test, even where
  // all the calls reported success.
  EXPECT_TRUE(log.Messages().empty()) << ::testing::PrintToString(Strings(log.Messages()));
}

}  // namespace
