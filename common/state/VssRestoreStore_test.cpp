/*
 * Runs VssRestoreStore against a real state database file and checks it from two sides: through
 * the store's own answers and through SQL that reads the tables directly. The fixture supplies the
 * prepared database, and its helpers turn rows into text and names into paths on Q:. Failures
 * inside a transaction are provoked with SQLite triggers that refuse one chosen write, after which
 * the tables must look as they did before. Where the order of requests in time matters, the tests
 * set request_time by SQL, because requests queued in quick succession usually share a second.
 */
#include "common/state/VssRestoreStore.h"

#include "common/settings/FileLocations.h"
#include "common/state/StateDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/StateDatabaseFixture.h"
#include "platform/security.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;


// True when some error line of the log starts with the text.
std::string Text(const VssSetResult& set) {
  // A set 1 with component result 5, writer status -7 and flags 0x40 becomes "1|5|-7|64", the same
  // form the fixture's queries give for a row.
  return std::to_string(set.backupSetId) + "|" + std::to_string(set.componentResult) + "|" +
         std::to_string(set.writerStatus) + "|" + std::to_string(set.restoreFlags);
}

// The results as "set|component|writer|flags", by set.
std::vector<std::string> Texts(std::vector<VssSetResult> sets) {
  // Sorted here because the store reads the sets without an order; the list comes by value, so the
  // caller's own stays as it was.
  std::sort(sets.begin(), sets.end(),
            [](const VssSetResult& a, const VssSetResult& b) { return a.backupSetId < b.backupSetId; });
  std::vector<std::string> texts;
  for (const VssSetResult& set : sets) texts.push_back(Text(set));
  return texts;
}

// The data directory Q:\data with a prepared state.dat; staging directories
// beside it on Q:.
class VssRestoreStoreTest : public testing_support::StateDatabaseFixture {
 public:
  void SetUp() override {
    // The base has to run first: the drive's path is derived from the data directory it sets up.
    StateDatabaseFixture::SetUp();
    // The data directory is Q:\data, so its parent on the Linux side is the root of Q:.
    m_drive = fs::path(DataDirectory()).parent_path().string();
  }

  // Start and end appear as 0 or 1 for unset or set, which keeps the expected rows free of clock
  // values. A request just queued for Q:\other reads "2|0|0|NULL|Q:\other|0" when its id is 2.
  std::vector<std::string> Requests() const {
    return Query(
        "SELECT vss_restore_id, start_time IS NOT NULL, end_time IS NOT NULL, result, staging_directory, authoritative "
        "FROM vss_restores ORDER BY vss_restore_id");
  }
  // Unlike ReadSetResults, this shows an outcome not yet recorded as NULL and not as 0, so the
  // tests can tell the two apart.
  std::vector<std::string> Sets() const {
    return Query(
        "SELECT vss_restore_id, backup_set_id, component_result, writer_status, restore_flags FROM vss_results "
        "ORDER BY vss_restore_id, backup_set_id");
  }

  // The Linux path of a name on Q:, and its Windows path.
  std::string LinuxPath(const std::string& name) const { return m_drive + "/" + name; }
  // Makes nothing on disk, so it also serves to name directories that must be missing.
  wxString WindowsPath(const std::string& name) const {
    return wxString(platform::testing::WindowsPathOf(LinuxPath(name)));
  }
  // A directory on Q:, made; its Windows path.
  wxString MakeDirectory(const std::string& name) const {
    // Succeeds as well when the directory is already there.
    fs::create_directories(LinuxPath(name));
    return WindowsPath(name);
  }

 private:
  testing_support::ScopedBranding m_branding;
  std::string m_drive;
};

// The queuing store is closed before the other one opens, so everything the second reads has to
// come from the database file, as between two processes.
TEST_F(VssRestoreStoreTest, AQueuedRequestIsWhatTheServiceBegins) {
  // A name outside ASCII is stored as its UTF-8.
  const std::string stagingName = "st\xC3\xA4ging";  // stäging
  const wxString staging = MakeDirectory(stagingName);
  const int64_t before = std::time(nullptr);
  int64_t first = 0;
  int64_t second = 0;
  {
    VssRestoreStore configurator;
    // The ids are given out of order to show that order doesn't matter: std::set sorts them by
    // number.
    first = configurator.QueueVssRestore(staging, {12, 3, 7}, true);
    // A request without any set is valid and must come back with an empty set.
    second = configurator.QueueVssRestore(MakeDirectory("other"), {}, false);
  }
  const int64_t queued = std::time(nullptr);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, first);
  const std::string id = std::to_string(first);
  EXPECT_EQ(Requests(), (std::vector<std::string>{id + "|0|0|NULL|Q:\\" + stagingName + "|1",
                                                  std::to_string(second) + "|0|0|NULL|Q:\\other|0"}));
  // Sorted as numbers, so 12 comes after 3 and 7; sorted as text it would come first.
  EXPECT_EQ(Sets(), (std::vector<std::string>{id + "|3|NULL|NULL|NULL", id + "|7|NULL|NULL|NULL",
                                              id + "|12|NULL|NULL|NULL"}));
  // The clock is read before and after queueing, and both request times must lie between, which
  // holds even if a second passes in the middle.
  const std::string inRange = "BETWEEN " + std::to_string(before) + " AND " + std::to_string(queued);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM vss_restores WHERE request_time " + inRange), std::vector<std::string>{"2"});

  VssRestoreStore service;
  wxString directory;
  std::set<int64_t> sets;
  bool authoritative = false;
  ASSERT_TRUE(service.BeginVssRestore(first, directory, sets, authoritative));
  EXPECT_EQ(directory, staging);
  EXPECT_EQ(sets, (std::set<int64_t>{3, 7, 12}));
  EXPECT_TRUE(authoritative);
  const int64_t begun = std::time(nullptr);
  // Beginning stamps the start time alone; end time and result must still be NULL.
  EXPECT_EQ(Query("SELECT start_time BETWEEN " + std::to_string(before) + " AND " + std::to_string(begun) +
                  ", end_time, result FROM vss_restores WHERE vss_restore_id = " + id),
            std::vector<std::string>{"1|NULL|NULL"});

  // BeginVssRestore adds to the set, so without this the sets of the first request would still be
  // in it.
  sets.clear();
  ASSERT_TRUE(service.BeginVssRestore(second, directory, sets, authoritative));
  EXPECT_EQ(directory, "Q:\\other");
  EXPECT_TRUE(sets.empty());
  EXPECT_FALSE(authoritative);
}

// Each request records the user of the process that queued it, as a file
// restore does, so the service can hold the request against who asked; a
// request of an older version has none.
TEST_F(VssRestoreStoreTest, ARequestRecordsWhoQueuedIt) {
  const wxString staging = MakeDirectory("staging");
  VssRestoreStore store;
  const int64_t id = store.QueueVssRestore(staging, {1}, false);
  ASSERT_GT(id, 0);
  // The expected SID is asked from the platform directly, so the stored value is compared with a
  // source outside the store.
  const wxString requester(platform::CurrentUserSidString());
  ASSERT_FALSE(requester.empty());
  EXPECT_EQ(store.GetRequester(id), requester);
  EXPECT_EQ(Query("SELECT requester FROM vss_restores"), (std::vector<std::string>{std::string(requester.utf8_str())}));

  // Names no requester, so the column is NULL as in a row of an older version.
  Run("INSERT INTO vss_restores (request_time, staging_directory, authoritative) VALUES (1, 'Q:\\old', 0)");
  // SQLite gives a new row the highest id plus one, and the store's request is the only other row.
  const int64_t older = id + 1;
  CapturingLog log;
  // The request exists but has no requester; 999 on the next line doesn't exist. Both answer with
  // the empty string.
  EXPECT_EQ(store.GetRequester(older), wxString());
  EXPECT_EQ(store.GetRequester(999), wxString());
}

// A request is recorded whole or not at all: the service must never run a
// request that lost some of its sets.
TEST_F(VssRestoreStoreTest, AQueueThatFailsPartWayLeavesNothing) {
  // Sets are inserted in ascending order, so the request row and sets 1 and 2 are already written
  // when set 3 is refused. ABORT undoes just the refused statement and leaves the transaction
  // open, so the empty tables checked below prove that the store rolls back the rest.
  Run("CREATE TRIGGER refuse_set BEFORE INSERT ON vss_results WHEN NEW.backup_set_id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  VssRestoreStore store;
  CapturingLog log;
  EXPECT_EQ(store.QueueVssRestore(MakeDirectory("staging"), {1, 2, 3, 4}, true), VssRestoreStore::kNoRequest);
  // 19 is SQLite's code for a constraint failure, which RAISE(ABORT) reports.
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to build VSS restore request (19: "));
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Sets().empty());

  // The connection is usable afterwards: no transaction was left open.
  Run("DROP TRIGGER refuse_set");
  // The same store object is used again: with a transaction still open, starting the next one
  // would fail.
  const int64_t id = store.QueueVssRestore(WindowsPath("staging"), {1, 2}, true);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Sets(), (std::vector<std::string>{std::to_string(id) + "|1|NULL|NULL|NULL",
                                              std::to_string(id) + "|2|NULL|NULL|NULL"}));
}

TEST_F(VssRestoreStoreTest, TheStatusFollowsTheRequestThroughItsLife) {
  VssRestoreStore store;
  const int64_t before = std::time(nullptr);
  const int64_t id = store.QueueVssRestore(MakeDirectory("staging"), {1, 2}, false);
  ASSERT_GT(id, 0);

  // Requested: nothing set yet reads 0.
  int64_t start = -1;
  // Start, end and result begin at -1, so the zeros expected below must have been written by the
  // store.
  int64_t end = -1;
  int32_t result = -1;
  std::vector<VssSetResult> sets;
  ASSERT_TRUE(store.GetSetRestoreStatus(id, start, end, result, sets));
  EXPECT_EQ(std::make_tuple(start, end, result), std::make_tuple(int64_t{0}, int64_t{0}, 0));
  EXPECT_EQ(Texts(sets), (std::vector<std::string>{"1|0|0|0", "2|0|0|0"}));

  wxString directory;
  std::set<int64_t> ids;
  bool authoritative = true;
  ASSERT_TRUE(store.BeginVssRestore(id, directory, ids, authoritative));
  sets.clear();
  ASSERT_TRUE(store.GetSetRestoreStatus(id, start, end, result, sets));
  // The start time is now set while the end time still reads 0, which is how a running request
  // looks.
  EXPECT_GE(start, before);
  EXPECT_EQ(end, 0);

  // Finished: a set the list does not name keeps no outcome; one the
  // request does not have is ignored.
  VssSetResult first{1, 5, -7, 0x40};
  VssSetResult stranger{9, 1, 1, 1};
  // Set 2 is left out and set 9 was never part of the request, so one call covers both mismatches.
  store.FinishVssRestore(id, -35, {first, stranger});
  const int64_t after = std::time(nullptr);
  sets.clear();
  ASSERT_TRUE(store.GetSetRestoreStatus(id, start, end, result, sets));
  EXPECT_GE(start, before);
  // Equal values are allowed, since begin and finish may fall within the same second.
  EXPECT_GE(end, start);
  EXPECT_LE(end, after);
  EXPECT_EQ(result, -35);
  EXPECT_EQ(Texts(sets), (std::vector<std::string>{"1|5|-7|64", "2|0|0|0"}));
  const std::string prefix = std::to_string(id) + "|";
  // The table still holds NULL for set 2, though the store reads it as zeros, and no row for set 9
  // has appeared.
  EXPECT_EQ(Sets(), (std::vector<std::string>{prefix + "1|5|-7|64", prefix + "2|NULL|NULL|NULL"}));

  // The list is appended to.
  ASSERT_TRUE(store.GetSetRestoreStatus(id, start, end, result, sets));
  // The list isn't cleared before this call, so the two sets read before and the same two read
  // again make four.
  EXPECT_EQ(sets.size(), 4u);
}

TEST_F(VssRestoreStoreTest, AFinishThatFailsRecordsNothing) {
  VssRestoreStore store;
  const int64_t id = store.QueueVssRestore(MakeDirectory("staging"), {1, 2}, false);
  ASSERT_GT(id, 0);
  // The trigger refuses the write of the end time, which comes after the outcomes of both sets.
  // Those updates have succeeded by then, so finding them NULL again shows that the rollback
  // covers them.
  Run("CREATE TRIGGER refuse_end BEFORE UPDATE OF end_time ON vss_restores BEGIN SELECT RAISE(ABORT, 'refused'); END");
  CapturingLog log;
  store.FinishVssRestore(id, 0, {{1, 0, 1, 2}, {2, 0, 3, 4}});
  EXPECT_TRUE(log.HasLineStartingWith("E: FinishVssRestore error (19: "));
  const std::string prefix = std::to_string(id) + "|";
  EXPECT_EQ(Sets(), (std::vector<std::string>{prefix + "1|NULL|NULL|NULL", prefix + "2|NULL|NULL|NULL"}));
  // The start time is 0 here because the request was never begun; finishing doesn't demand it.
  EXPECT_EQ(Requests(), std::vector<std::string>{prefix + "0|0|NULL|Q:\\staging|0"});

  Run("DROP TRIGGER refuse_end");
  // The same connection must be able to finish the request after the failed attempt.
  store.FinishVssRestore(id, 0, {{1, 0, 1, 2}});
  EXPECT_EQ(Sets(), (std::vector<std::string>{prefix + "1|0|1|2", prefix + "2|NULL|NULL|NULL"}));
}

TEST_F(VssRestoreStoreTest, TheLastRequestGivesTheSetsItRestored) {
  VssRestoreStore store;
  int64_t id = 0;
  wxString directory;
  bool authoritative = false;
  int32_t result = 0;
  std::set<int64_t> sets;
  {
    CapturingLog log;
    // An empty table gives false and, as the next check shows, logs nothing: having no request
    // isn't an error.
    EXPECT_FALSE(store.GetLastRestoreInfo(id, directory, authoritative, result, sets));
    EXPECT_TRUE(log.LevelledMessages().empty());
  }

  const int64_t older = store.QueueVssRestore(MakeDirectory("older"), {4}, false);
  const int64_t last = store.QueueVssRestore(MakeDirectory("last"), {1, 2, 3}, true);
  ASSERT_GT(last, older);
  // Both requests were probably queued within one second, so distinct times are written to make
  // the later one certain.
  Run("UPDATE vss_restores SET request_time = 1000 WHERE vss_restore_id = " + std::to_string(older));
  Run("UPDATE vss_restores SET request_time = 2000 WHERE vss_restore_id = " + std::to_string(last));

  // Not finished yet: no result, and every set (none has a component
  // result yet).
  ASSERT_TRUE(store.GetLastRestoreInfo(id, directory, authoritative, result, sets));
  EXPECT_EQ(id, last);
  EXPECT_EQ(directory, "Q:\\last");
  EXPECT_TRUE(authoritative);
  // The pending result is -1 here, while GetSetRestoreStatus gives 0 for the same NULL column.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(sets, (std::set<int64_t>{1, 2, 3}));

  // A set whose component was not restored is left out.
  store.FinishVssRestore(last, 7, {{1, 0, 0, 0}, {2, 2, 0, 0}, {3, 5, 0, 0}});
  sets.clear();
  ASSERT_TRUE(store.GetLastRestoreInfo(id, directory, authoritative, result, sets));
  EXPECT_EQ(result, 7);
  EXPECT_EQ(sets, (std::set<int64_t>{1, 3}));

  // The greatest request time decides, not the id.
  Run("UPDATE vss_restores SET request_time = 3000 WHERE vss_restore_id = " + std::to_string(older));
  sets.clear();
  ASSERT_TRUE(store.GetLastRestoreInfo(id, directory, authoritative, result, sets));
  EXPECT_EQ(id, older);
  EXPECT_EQ(directory, "Q:\\older");
  EXPECT_FALSE(authoritative);
  EXPECT_EQ(sets, std::set<int64_t>{4});

  // Of requests made within one second, the one made later.
  Run("UPDATE vss_restores SET request_time = 3000");
  sets.clear();
  ASSERT_TRUE(store.GetLastRestoreInfo(id, directory, authoritative, result, sets));
  EXPECT_EQ(id, last);
  EXPECT_EQ(sets, (std::set<int64_t>{1, 3}));
}

// The cases are queued out of directory order, so requests for the same directory only become
// neighbours through the sorting in the removal query.
TEST_F(VssRestoreStoreTest, RequestsWhoseStagingDirectoryIsGoneAreRemoved) {
  const wxString kept = MakeDirectory("kept");
  const wxString empty = MakeDirectory("empty");  // exists, holds nothing
  std::ofstream(LinuxPath("file")) << "no directory";
  // Points to the kept directory; the attributes of the link itself carry the directory bit, so
  // its request stays.
  fs::create_directory_symlink(LinuxPath("kept"), LinuxPath("link"));

  struct Case {
    wxString directory;
    bool stays;
  };
  const Case cases[] = {
      {WindowsPath("gone"), false},  // found missing
      {kept, true},
      {WindowsPath("gone"), false},  // the same directory as the one removed before it
      {wxString(), false},           // no directory at all
      {WindowsPath("file"), false},  // not a directory
      {empty, true},
      {WindowsPath("link"), true},   // a link to a directory
      {kept, true},                  // a second request for an existing one
  };
  VssRestoreStore store;
  std::vector<std::string> staying;
  // Kept as numbers because one of the ids is passed to BeginVssRestore afterwards.
  std::vector<int64_t> removed;
  // Each request gets two set ids of its own, 100 and 101, then 102 and 103, and so on, so no set
  // row can be mistaken for another request's.
  int64_t setId = 100;
  for (const Case& c : cases) {
    const int64_t id = store.QueueVssRestore(c.directory, {setId, setId + 1}, false);
    ASSERT_GT(id, 0);
    if (c.stays)
      staying.push_back(std::to_string(id));
    else
      removed.push_back(id);
    setId += 2;
  }

  // However old a request is, an existing directory keeps it.
  Run("UPDATE vss_restores SET request_time = 1");
  ASSERT_TRUE(store.RemoveDeletedRestoreInfo());
  // The ids rise in the order of queueing, so the list collected in the loop already matches the
  // sorted query.
  EXPECT_EQ(Query("SELECT vss_restore_id FROM vss_restores ORDER BY vss_restore_id"), staying);
  EXPECT_EQ(Query("SELECT DISTINCT vss_restore_id FROM vss_results ORDER BY vss_restore_id"), staying);
  // Four requests stay, so eight set rows must be left, none lost and none orphaned.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM vss_results"), std::vector<std::string>{std::to_string(2 * staying.size())});
  // The pass deletes rows, not directories; even an empty staging directory is still there.
  EXPECT_TRUE(fs::is_directory(LinuxPath("empty")));

  // The service then finds a removed request unknown.
  CapturingLog log;
  wxString directory;
  std::set<int64_t> sets;
  bool authoritative = false;
  // The first removed id lies below those still present, so no other request has taken it over.
  EXPECT_FALSE(store.BeginVssRestore(removed.front(), directory, sets, authoritative));
  EXPECT_EQ(log.LevelledMessages(),
            std::vector<std::string>{"E: Invalid vssRestoreId: " + std::to_string(removed.front())});

  // A second pass has nothing more to remove.
  ASSERT_TRUE(store.RemoveDeletedRestoreInfo());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM vss_restores"), std::vector<std::string>{std::to_string(staying.size())});
}

// A request and its sets go together: sets left behind would join a later
// request that gets the same id.
TEST_F(VssRestoreStoreTest, ARemovalThatFailsKeepsTheRequestWithItsSets) {
  VssRestoreStore store;
  // The directory is only named and never made, so the removal pass picks this request.
  const int64_t id = store.QueueVssRestore(WindowsPath("gone"), {1, 2}, false);
  ASSERT_GT(id, 0);
  // The request row is deleted before its sets, so at the moment of the refusal it is already gone
  // inside the transaction and only the rollback can bring it back.
  Run("CREATE TRIGGER refuse_delete BEFORE DELETE ON vss_results BEGIN SELECT RAISE(ABORT, 'refused'); END");
  CapturingLog log;
  EXPECT_FALSE(store.RemoveDeletedRestoreInfo());
  EXPECT_TRUE(log.HasLineStartingWith("E: RemoveDeletedRestoreInfo error (19: "));
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Sets().size(), 2u);

  Run("DROP TRIGGER refuse_delete");
  // With the trigger gone, the same store removes what it had to keep before.
  EXPECT_TRUE(store.RemoveDeletedRestoreInfo());
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Sets().empty());
  // The id is free again, and the request that takes it has only its own
  // sets.
  const int64_t next = store.QueueVssRestore(WindowsPath("gone"), {7}, false);
  // If the old sets 1 and 2 had been left behind, they would appear here under the reused id.
  EXPECT_EQ(Sets(), std::vector<std::string>{std::to_string(next) + "|7|NULL|NULL|NULL"});
}

TEST_F(VssRestoreStoreTest, UnknownIdsAreReported) {
  VssRestoreStore store;
  ASSERT_GT(store.QueueVssRestore(MakeDirectory("staging"), {1}, false), 0);
  const std::vector<std::string> before = Requests();
  // Zero, a negative id, a plausible one not in use, and 2 to the power of 40, which would shrink
  // to 0 if the id passed through 32 bits anywhere; the log must show it whole.
  for (const int64_t id : {int64_t{0}, int64_t{-5}, int64_t{42}, int64_t{1} << 40}) {
    SCOPED_TRACE(id);
    const std::vector<std::string> expected{"E: Invalid vssRestoreId: " + std::to_string(id)};
    CapturingLog log;
    wxString directory = "unchanged";
    std::set<int64_t> sets;
    bool authoritative = false;
    EXPECT_FALSE(store.BeginVssRestore(id, directory, sets, authoritative));
    // A lookup without a row leaves the caller's variables alone, so the initial text survives.
    EXPECT_EQ(directory, "unchanged");
    EXPECT_TRUE(sets.empty());
    EXPECT_EQ(log.LevelledMessages(), expected);

    // Cleared so that the exact comparison below counts only the line of the second operation.
    log.Clear();
    int64_t start = 0;
    int64_t end = 0;
    int32_t result = 0;
    std::vector<VssSetResult> results;
    EXPECT_FALSE(store.GetSetRestoreStatus(id, start, end, result, results));
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(log.LevelledMessages(), expected);
  }
  // None of the failed calls changed the existing request; in particular, no start time was
  // stamped on it.
  EXPECT_EQ(Requests(), before);
}

TEST_F(VssRestoreStoreTest, AStoreThatCouldNotOpenFailsEveryOperation) {
  const std::string garbage = testing_support::Garbage(8192);
  // The prepared database is overwritten with bytes that aren't a database before the store opens
  // it.
  platform::testing::WriteFileBytes(File().linuxPath, garbage);
  CapturingLog log;
  VssRestoreStore store;
  // 26 is SQLite's code for a file that is not a database. The constructor logs it and doesn't
  // throw, so the object can be used below.
  EXPECT_TRUE(log.HasLineStartingWith("E: Could not open VSS restore DB (26: "));

  int64_t id = 1;
  wxString directory;
  std::set<int64_t> ids;
  bool authoritative = false;
  int64_t start = 0;
  int64_t end = 0;
  int32_t result = 0;
  std::vector<VssSetResult> sets;
  struct Case {
    const char* error;
    // Wraps calls with different return types, so that one loop can check them all.
    std::function<bool()> operation;  // true when it reported a failure
  };
  const Case cases[] = {
      {"Failed to build VSS restore request (",
       [&] { return store.QueueVssRestore("Q:\\staging", {1}, true) == VssRestoreStore::kNoRequest; }},
      {"BeginVssRestore error (", [&] { return !store.BeginVssRestore(1, directory, ids, authoritative); }},
      {"FinishVssRestore error (",
       [&] {
         // The call returns nothing, so the case reports true by itself and only the log line
         // shows the failure.
         store.FinishVssRestore(1, 0, {{1, 0, 0, 0}});
         return true;
       }},
      {"GetSetRestoreStatus error (", [&] { return !store.GetSetRestoreStatus(1, start, end, result, sets); }},
      {"GetLastRestoreInfo error (",
       [&] { return !store.GetLastRestoreInfo(id, directory, authoritative, result, ids); }},
      {"RemoveDeletedRestoreInfo error (", [&] { return !store.RemoveDeletedRestoreInfo(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Without this, a line left by an earlier operation could satisfy the check.
    log.Clear();
    EXPECT_TRUE(c.operation());
    EXPECT_TRUE(log.HasLineStartingWith(std::string("E: ") + c.error));
  }
  // The failed opening and the operations after it must leave the unreadable file byte for byte as
  // it was, neither replaced nor repaired.
  EXPECT_EQ(platform::testing::ReadFileBytes(File().linuxPath), garbage);
}

}  // namespace
