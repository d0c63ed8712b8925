/*
 * Exercises HistoryStore against a prepared SQLite state database: saving, purging and clearing
 * runs, loading the list page by page, sorting, change detection and behaviour on failure. The
 * fixture's helpers write rows straight into the tables, the test then calls the store, and the
 * outcome is read back with plain SQL or from the slots the store filled. This keeps the writing
 * and the reading half of the store checked apart from each other. A store takes its option on
 * internal restores when it is made, so a test must set that option first. CapturingLog holds the
 * logged lines, because several failures must be logged and others must stay silent.
 */
#include "common/state/HistoryStore.h"

#include "common/database/SqliteDatabase.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/state/StateDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/StateDatabaseFixture.h"
#include "common/testing/Utf8.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;
using testing_support::Rows;
using testing_support::Utf8;
using testing_support::Utf8Of;

constexpr int64_t kHour = 3600;

std::string Text(int64_t value) { return std::to_string(value); }

// SQL text of a possibly missing number.
std::string OrNull(const int64_t* value) { return value ? Text(*value) : std::string("NULL"); }

// Seconds since 1970 of the local time two calendar weeks ago, as the purge
// computes its cut-off.
int64_t TwoWeeksAgo() { return (wxDateTime::Now() - wxDateSpan::Weeks(2)).GetTicks(); }

// wxDateTime counts in milliseconds, so the seconds are multiplied in 64 bits before they are
// wrapped; 4000000000 seconds, used below, would not survive 32-bit arithmetic.
wxDateTime AtSeconds(int64_t seconds) { return wxDateTime(wxLongLong(seconds * 1000)); }

// The division cuts towards zero: -1000 ms gives -1, the value the tests expect for a time out of
// range, while -999 ms would give 0.
int64_t SecondsOf(const wxDateTime& time) { return time.GetValue().GetValue() / 1000; }

// The ids of the filled slots in slot order, with 0 for an empty slot.
std::vector<int64_t> Ids(const HistoryEntrySlots& slots) {
  std::vector<int64_t> ids;
  // Real ids start at 1 in these tests, so 0 cannot be mistaken for a loaded row.
  for (const auto& slot : slots) ids.push_back(slot ? slot->id : 0);
  return ids;
}

// The file names in slot order, with a visible marker for a slot that was not loaded, so that one
// comparison checks both the order and the gaps of a page.
std::vector<std::string> FileNames(const HistoryDetailSlots& slots) {
  std::vector<std::string> names;
  for (const auto& slot : slots) names.push_back(slot ? Utf8Of(slot->fileName) : "<empty>");
  return names;
}

// The data directory Q:\data with a prepared state.dat, the branding and
// the options section.
class HistoryStoreTest : public testing_support::StateDatabaseFixture {
 public:
  void SetUp() override {
    StateDatabaseFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so the failure has to be asked
    // for here before the settings are built on a half-made fixture.
    if (HasFatalFailure()) return;
    InitOptionsSettings();
    m_options = true;
  }
  // GoogleTest calls this even when SetUp stopped early with a fatal failure, hence the flag: the
  // options are released only if they were made.
  void TearDown() override {
    if (m_options) ReleaseOptionsSettings();
  }

  // The option showinternalrestores, for the stores made afterwards (a
  // store reads it once, when it is made).
  void ShowInternalRestores(bool show) {
    // The options are released before the value is written and made again after it, so that they
    // are built from the new value and not from one read earlier. The inner block ends the
    // settings section before the options are initialised again.
    ReleaseOptionsSettings();
    {
      SettingsSection options("options", true);
      ASSERT_TRUE(options.SetBool("showinternalrestores", show));
    }
    InitOptionsSettings();
  }

  // Rows straight into the tables.
  void AddRun(int64_t id, int64_t start, int64_t end, int64_t files = 0, int64_t size = 0, int type = 1,
              int reported = 0) const {
    // The fourteen statistics get the distinct values 1 to 14 in column order, so a reader that
    // mixes up two columns gives a wrong number. The result is fixed at 0. Callers choose the id
    // themselves, which lets a run and a restore share one.
    Run("INSERT INTO history(backup_id,start_date,end_date,result,files,size,type,reported,rate_over_time_min,"
        "rate_over_time_max,rate_over_time_avg,kestra_network_latency,kestra_service_latency,bus_service_latency,"
        "bus_network_latency,bandwidth,scanning_time,files_deleted,first_file_ack_avg,last_file_ack_avg,"
        "send_sleep_time,receive_sleep_time) VALUES(" +
        Text(id) + "," + Text(start) + "," + Text(end) + ",0," + Text(files) + "," + Text(size) + "," + Text(type) +
        "," + Text(reported) + ",1,2,3,4,5,6,7,8,9,10,11,12,13,14)");
  }
  void AddRestore(int64_t id, int64_t start, const int64_t* end, int internal = 0, int reported = 0) const {
    // A null end pointer writes NULL into end_time, which is what marks a restore as unfinished.
    // The request time equals the start time. The statistics use 21 to 24, apart from the 1 to 14
    // of the runs, so values taken from the wrong table would show.
    Run("INSERT INTO restores(restore_id,request_time,start_time,end_time,result,machine_id,machine_alias,"
        "encryption_key,reported,rate_over_time_min,rate_over_time_max,rate_over_time_avg,kestra_network_latency,"
        "internal) VALUES(" +
        Text(id) + "," + Text(start) + "," + Text(start) + "," + OrNull(end) + ",0,'m','alias',''," +
        Text(reported) + ",21,22,23,24," + Text(internal) + ")");
  }
  void AddFinishedRestore(int64_t id, int64_t start, int internal = 0, int reported = 0) const {
    // The duration is always 10 seconds; the sorting test relies on it for a tie with a run of the
    // same length.
    const int64_t end = start + 10;
    AddRestore(id, start, &end, internal, reported);
  }
  void AddDetail(int64_t backupId, const std::string& name, int flags, int64_t patchSize, int64_t prepareTime = 0,
                 int64_t sendTime = 0) const {
    // A name is added only if the table lacks it, so two runs can share one row of history_files,
    // as the purge test needs. The name is pasted between single quotes without escaping and must
    // not contain one itself.
    Run("INSERT INTO history_files(filename) SELECT '" + name +
        "' WHERE NOT EXISTS (SELECT 1 FROM history_files WHERE filename='" + name + "')");
    // The file size is fixed at 1000 and the modification time at 77; the test of the detail list
    // expects exactly these numbers.
    Run("INSERT INTO history_details(backup_id,file_id,flags,patch_size,file_size,prepare_time,send_time,mtime) "
        "VALUES(" +
        Text(backupId) + ",(SELECT file_id FROM history_files WHERE filename='" + name + "')," + Text(flags) + "," +
        Text(patchSize) + ",1000," + Text(prepareTime) + "," + Text(sendTime) + ",77)");
  }
  void AddRestoreFile(int64_t restoreId, const int64_t* restoreTime, const std::string& name, int64_t size,
                      const std::string& target = "C:\\target") const {
    // A null restoreTime is stored as NULL and stands for a file that was not restored. Nothing
    // here asks whether the restore exists, which the purge test uses to plant a row without an
    // owner.
    Run("INSERT INTO restore_files(restore_id,restore_time,manifest_path,file_size,timestamp,ctime,attributes,"
        "target_path) VALUES(" +
        Text(restoreId) + "," + OrNull(restoreTime) + ",'" + name + "'," + Text(size) + ",1,2,32,'" + target + "')");
  }

 private:
  // The product key the settings live under comes from the branding.
  testing_support::ScopedBranding m_branding;
  // True from the moment the options exist, so that TearDown knows whether there is something to
  // release.
  bool m_options = false;
};

// A named constant because AddRestoreFile takes the time by address, with null for a missing one.
const int64_t kRestoreTime = 250;

// ---------------------------------------------------------------------------
// Saving, purging and clearing

TEST_F(HistoryStoreTest, SaveHistoryStoresTheRunWithItsDetailsMessagesAndNames) {
  const std::string shared = "C:\\dir\\shared.txt";
  const int64_t now = wxDateTime::Now().GetTicks();
  // Known names before, among and after the run's new ones, one of them
  // not in the run.
  const std::string oldOnly = "C:\\dir\\0-old.txt";
  const std::string last = "C:\\z\\last.txt";
  // The earlier run is only an hour old, so the purge that comes with saving leaves it and its
  // names alone. The order of the AddDetail calls fixes the file ids: shared is 1, oldOnly is 2
  // and last is 3.
  AddRun(1, now - kHour, now - kHour + 60);
  AddDetail(1, shared, 0, 1);
  AddDetail(1, oldOnly, 0, 1);
  AddDetail(1, last, 0, 1);

  HistoryEntry entry;
  // These dates lie more than two weeks back, yet the row is expected afterwards: the purge during
  // a save does not take the run being saved.
  entry.start = AtSeconds(1700001000);
  entry.end = AtSeconds(1700001060);
  entry.result = -3;
  entry.files = 3;
  entry.size = 4000;
  entry.type = 2;
  entry.rateMin = 11;
  entry.rateMax = 12;
  entry.rateAvg = 13;
  entry.kestraNetworkLatency = 14;
  entry.kestraServiceLatency = 15;
  entry.busServiceLatency = 16;
  entry.busNetworkLatency = 17;
  entry.bandwidth = 18;
  entry.scanningTime = 19;
  entry.filesDeleted = 20;
  entry.firstFileAckAvg = 21;
  entry.lastFileAckAvg = 22;
  entry.sendSleepTime = 23;
  // More than 32 bits can hold (the unsigned limit is 4294967295), so a narrowing anywhere between
  // the entry and the column would change the number.
  entry.receiveSleepTime = 5000000000LL;

  const std::string umlaut = "C:\\d\xC3\xAFr\\\xC3\xA4.txt";  // C:\dïr\ä.txt
  HistoryDetailMap details;
  // The values stand in the order flags, patch size, file size, prepare time, send time,
  // modification time. They differ within each row, so exchanged columns would be noticed in the
  // query below.
  details[Utf8(shared)] = {1, 10, 100, 5, 6, 1600000000};
  details[Utf8(umlaut)] = {512, 20, 200, 7, 8, 1600000001};
  details[Utf8("C:\\dir\\A.txt")] = {2, 30, 300, 9, 10, 1600000002};
  details[Utf8("C:\\dir\\a.txt")] = {4, 40, 400, 11, 12, 1600000003};
  details[Utf8(last)] = {8, 50, 500, 13, 14, 1600000004};
  // The message numbers fall and the last text is empty. The query by rowid shows that the order
  // of the list is kept, and typeof shows that an empty text is stored as text and not as NULL.
  HistoryMessageList messages = {{1017, -1, Utf8("first \xE2\x82\xAC")}, {12, 42, Utf8("second")}, {3, 0, ""}};

  CapturingLog log;
  ASSERT_TRUE(HistoryStore::SaveHistory(entry, details, messages));
  EXPECT_TRUE(log.LevelledMessages().empty());
  // Saving writes the new id back into the entry: run 1 exists, so this one becomes 2.
  EXPECT_EQ(entry.id, 2);

  // The eighth value is the reported column: a freshly saved run starts with 0 and so counts as
  // unreported.
  EXPECT_EQ(Query("SELECT * FROM history WHERE backup_id=2"),
            (std::vector<std::string>{
                "2|1700001000|1700001060|-3|3|4000|2|0|11|12|13|14|15|16|17|18|19|20|21|22|23|5000000000"}));
  // The known names keep their rows; names that differ only in case are
  // two.
  EXPECT_EQ(Query("SELECT file_id, filename FROM history_files ORDER BY file_id"),
            (std::vector<std::string>{"1|" + shared, "2|" + oldOnly, "3|" + last, "4|C:\\dir\\A.txt",
                                      "5|C:\\dir\\a.txt", "6|" + umlaut}));
  EXPECT_EQ(Query("SELECT backup_id,filename,flags,patch_size,file_size,prepare_time,send_time,mtime FROM "
                  "history_details JOIN history_files USING (file_id) WHERE backup_id=2 ORDER BY filename"),
            (std::vector<std::string>{"2|C:\\dir\\A.txt|2|30|300|9|10|1600000002",
                                      "2|C:\\dir\\a.txt|4|40|400|11|12|1600000003",
                                      "2|" + shared + "|1|10|100|5|6|1600000000",
                                      "2|" + umlaut + "|512|20|200|7|8|1600000001",
                                      "2|" + last + "|8|50|500|13|14|1600000004"}));
  EXPECT_EQ(Query("SELECT backup_id,message_id,int_param,string_param,typeof(string_param) FROM history_messages "
                  "ORDER BY rowid"),
            (std::vector<std::string>{"2|1017|-1|first \xE2\x82\xAC|text", "2|12|42|second|text", "2|3|0||text"}));
}

// Stored order, not message number; another run's rows stay out; a NULL
// text reads as empty. Without the table the list is empty and nothing is
// logged.
TEST_F(HistoryStoreTest, TheMessagesOfARunComeInTheOrderStored) {
  // Run 7 gets number 30 before number 2, and number 2 twice with different parameters. Sorting by
  // number would move 30 to the end, and merging by number would lose a row.
  Run("INSERT INTO history_messages VALUES(7, 30, 1, 'later number')");
  Run("INSERT INTO history_messages VALUES(8, 1, 0, 'other run')");
  Run("INSERT INTO history_messages VALUES(7, 2, -5, NULL)");
  Run("INSERT INTO history_messages VALUES(7, 2, 9, 'text \xE2\x82\xAC')");

  HistoryStore store;
  CapturingLog log;
  const HistoryMessageList messages = store.GetHistoryMessages(7);
  ASSERT_EQ(messages.size(), 3u);
  const struct {
    int64_t messageId;
    int64_t intParam;
    const char* text;
  } expected[] = {{30, 1, "later number"}, {2, -5, ""}, {2, 9, "text \xE2\x82\xAC"}};
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].messageId, expected[i].messageId) << i;
    EXPECT_EQ(messages[i].intParam, expected[i].intParam) << i;
    EXPECT_EQ(messages[i].stringParam, Utf8(expected[i].text)) << i;
  }
  EXPECT_TRUE(store.GetHistoryMessages(99).empty());

  Run("DROP TABLE history_messages");
  EXPECT_TRUE(store.GetHistoryMessages(7).empty());
  EXPECT_TRUE(log.LevelledMessages().empty());
}

// The largest end time that is kept is 2147483646. The next second, 2147483647, still fits a
// signed 32-bit number but is already replaced by -1, as are larger and negative times; 0 is a
// valid time and stays.
TEST_F(HistoryStoreTest, TimesTheTableCannotHoldAreStoredAsMinusOne) {
  const struct {
    int64_t seconds;
    int64_t stored;
  } cases[] = {
      {0, 0}, {2147483646, 2147483646}, {2147483647, -1}, {4000000000LL, -1}, {-5, -1},
  };
  for (const auto& c : cases) {
    HistoryEntry entry;
    entry.start = AtSeconds(1700000000);
    entry.end = AtSeconds(c.seconds);
    ASSERT_TRUE(HistoryStore::SaveHistory(entry, {}, {}));
    // The start is valid in each case, so only the end time is under test. The row is looked up by
    // the id the save has just handed out, so it does not matter which earlier rows a later save
    // purges.
    EXPECT_EQ(Query("SELECT end_date FROM history WHERE backup_id=" + Text(entry.id)),
              (std::vector<std::string>{Text(c.stored)}))
        << c.seconds;
  }
}

TEST_F(HistoryStoreTest, TimesTheTableCannotHoldReadAsMinusOne) {
  // Rows as a damaged or foreign file may hold them; the extremes have
  // milliseconds that no 64-bit number holds.
  const struct {
    int64_t stored;
    int64_t read;
  } cases[] = {
      {0, 0},
      {1700000000, 1700000000},
      {2147483646, 2147483646},
      {2147483647, -1},
      {4000000000LL, -1},
      {-1, -1},
      {-5, -1},
      {INT64_MAX, -1},
      {INT64_MIN, -1},
  };
  int64_t id = 0;
  // Start and end get the same value, so both columns are checked against the same limits by one
  // table of cases.
  for (const auto& c : cases) AddRun(++id, c.stored, c.stored);
  // The run of both extremes, whose duration SQLite cannot hold as an integer.
  AddRun(++id, INT64_MIN, INT64_MAX);
  // Confirms that SQLite kept both extremes as integers. Had it turned one into a floating-point
  // number, the loads below would be tested with other data than intended.
  ASSERT_EQ(Query("SELECT typeof(start_date), typeof(end_date) FROM history WHERE backup_id=" + Text(id)),
            (std::vector<std::string>{"integer|integer"}));

  // The unreported records are asked for by passing kUnreported in place of the first row number.
  // Both kinds of load must turn a time out of range into -1 and must still return the row.
  for (const bool unreported : {false, true}) {
    HistoryStore store;
    HistoryEntrySlots slots;
    store.LoadHistory(unreported ? HistoryStore::kUnreported : 0, HistoryStore::kAll, {{"id", true}}, slots);
    ASSERT_EQ(slots.size(), std::size(cases) + 1) << unreported;
    for (size_t i = 0; i < std::size(cases); ++i) {
      ASSERT_TRUE(slots[i]) << i;
      EXPECT_EQ(SecondsOf(slots[i]->start), cases[i].read) << cases[i].stored;
      EXPECT_EQ(SecondsOf(slots[i]->end), cases[i].read) << cases[i].stored;
    }
    ASSERT_TRUE(slots.back());
    EXPECT_EQ(SecondsOf(slots.back()->start), -1);
    EXPECT_EQ(SecondsOf(slots.back()->end), -1);
  }
}

TEST_F(HistoryStoreTest, SavingPurgesWhatIsOlderThanTwoWeeks) {
  // One second before the limit is enough here, since the limit the purge computes later can only
  // have moved forward. The recent rows get a whole hour of margin, so a slow test run cannot push
  // them over it.
  const int64_t old = TwoWeeksAgo() - 1;
  const int64_t recent = TwoWeeksAgo() + kHour;
  // Run 1 starts a second before the limit and ends 59 seconds after it; restore 10 ends 9 seconds
  // after it. Both are expected to go, so the age is not measured by the end time.
  AddRun(1, old, old + 60);
  AddDetail(1, "C:\\old-only.txt", 0, 1);
  AddDetail(1, "C:\\shared.txt", 0, 1);
  Run("INSERT INTO history_messages VALUES(1, 5, 0, 'old')");
  AddRun(2, recent, recent + 60);
  AddDetail(2, "C:\\shared.txt", 0, 1);
  Run("INSERT INTO history_messages VALUES(2, 6, 0, 'recent')");
  AddFinishedRestore(10, old);
  AddRestoreFile(10, &kRestoreTime, "C:\\old-restore.txt", 1);
  AddRestore(11, old - 100 * kHour, nullptr);  // not finished: stays however old
  AddRestoreFile(11, nullptr, "C:\\pending.txt", 1);
  AddFinishedRestore(12, recent);
  AddRestoreFile(12, &kRestoreTime, "C:\\recent-restore.txt", 1);
  // No restore has the id 99. The row must go as well, so the purge also removes restore files
  // that belong to no restore.
  AddRestoreFile(99, nullptr, "C:\\orphan.txt", 1);

  HistoryEntry entry;
  ASSERT_TRUE(HistoryStore::SaveHistory(entry, {}, {}));

  EXPECT_EQ(Query("SELECT backup_id FROM history ORDER BY backup_id"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(Query("SELECT DISTINCT backup_id FROM history_details"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Query("SELECT string_param FROM history_messages"), (std::vector<std::string>{"recent"}));
  // The name only run 1 used is gone, while the shared one stays because a detail of run 2 still
  // points to it.
  EXPECT_EQ(Query("SELECT filename FROM history_files"), (std::vector<std::string>{"C:\\shared.txt"}));
  EXPECT_EQ(Query("SELECT restore_id FROM restores ORDER BY restore_id"), (std::vector<std::string>{"11", "12"}));
  EXPECT_EQ(Query("SELECT manifest_path FROM restore_files ORDER BY restore_id"),
            (std::vector<std::string>{"C:\\pending.txt", "C:\\recent-restore.txt"}));
}

TEST_F(HistoryStoreTest, AFailedSaveChangesNothing) {
  const int64_t old = TwoWeeksAgo() - kHour;
  AddRun(1, old, old + 60);
  // Without this table the save cannot complete. Run 1 is old enough to be purged, so finding it
  // afterwards shows that the deletions were undone and not just the insertions.
  Run("DROP TABLE history_messages");

  CapturingLog log;
  HistoryEntry entry;
  HistoryDetailMap details;
  details[Utf8("C:\\a.txt")] = HistoryDetail();
  EXPECT_FALSE(HistoryStore::SaveHistory(entry, details, {{1, 2, Utf8("text")}}));
  // The entry keeps the id 0 after a failed save, so a caller does not hold an id that no row has.
  EXPECT_EQ(entry.id, 0);
  ASSERT_EQ(log.LevelledMessages().size(), 1u);
  // rfind with position 0 tests for a prefix. The 1 is SQLite's general error code; the text after
  // it comes from SQLite and is left out of the comparison.
  EXPECT_EQ(log.LevelledMessages()[0].rfind("E: Failed to save history (1: ", 0), 0u) << log.LevelledMessages()[0];
  // The purge went back with the rest.
  EXPECT_EQ(Query("SELECT backup_id FROM history"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(Query("SELECT * FROM history_files").empty());
}

// Clearing does not look at age. The finished restore 10 goes together with its file rows, while
// restore 11, whose end time is NULL, keeps its own. The file names are emptied too, as no detail
// refers to them any more.
TEST_F(HistoryStoreTest, ClearHistoryKeepsOnlyTheUnfinishedRestores) {
  AddRun(1, 1700000000, 1700000060);
  AddDetail(1, "C:\\a.txt", 0, 1);
  Run("INSERT INTO history_messages VALUES(1, 5, 0, 'text')");
  AddFinishedRestore(10, 1700000000);
  AddRestoreFile(10, &kRestoreTime, "C:\\done.txt", 1);
  AddRestore(11, 1700000000, nullptr);
  AddRestoreFile(11, nullptr, "C:\\pending.txt", 1);

  CapturingLog log;
  HistoryStore::ClearHistory();
  EXPECT_TRUE(log.LevelledMessages().empty());
  for (const char* table : {"history", "history_details", "history_messages", "history_files"})
    EXPECT_TRUE(Query(std::string("SELECT * FROM ") + table).empty()) << table;
  EXPECT_EQ(Query("SELECT restore_id FROM restores"), (std::vector<std::string>{"11"}));
  EXPECT_EQ(Query("SELECT manifest_path FROM restore_files"), (std::vector<std::string>{"C:\\pending.txt"}));
}

// A run's details name their files by the run's file set, which holds the
// names in the order the scan met them; they are visited and stored in path
// order all the same: the very rows a map by name gave. The names differ in
// case only, are not ASCII (two to four bytes of UTF-8: U+E000 and U+FFFD
// order before U+1F600 as wide text, not as UTF-16) or begin other names;
// the details come in path order as the classification adds them, out of
// it, are removed and added again.
TEST_F(HistoryStoreTest, DetailsByTheRunsFileSetAreStoredInPathOrderAsByName) {
  const char* const folders[] = {"C:\\dir\\", "C:\\Dir\\", "C:\\d\xC3\xAFr\\", "C:\\dir\\sub\\", "D:\\"};
  const char* const stems[] = {"a",           "A", "\xC3\xA4", "\xC3\x84",         "z",     "Z",
                               "\xEF\xBF\xBD", "\xEE\x80\x80", "\xF0\x9F\x98\x80", "a.txt", "_", "0"};
  std::vector<std::string> names;
  // Five folders, twelve stems and forty endings (none, then 1 to 39) make 2400 distinct names.
  for (const char* folder : folders)
    for (const char* stem : stems)
      for (int i = 0; i < 40; ++i) names.push_back(std::string(folder) + stem + (i == 0 ? "" : std::to_string(i)));
  // The fixed seed makes the shuffle repeatable with the same standard library, so a failure can
  // be reproduced.
  std::mt19937 random(7);
  std::shuffle(names.begin(), names.end(), random);
  CompactPathSet files;
  for (const std::string& name : names) files.insert(Utf8(name));
  // order[i] is the index in the set of the name that comes i-th by path; files.At(order[i]) turns
  // it back into the name.
  const std::vector<uint32_t> order = files.SortedIndexes();

  // The old form, a map by name, filled beside the details.
  std::map<wxString, HistoryDetail> byName;
  HistoryDetailMap details;
  details.UseNames(files);
  int64_t made = 0;
  // Adds a detail by its index in the file set and copies it into the reference map by name. The
  // counter gives each call its own numbers, so a detail that is removed and added again differs
  // from its first version and stale data would show.
  const auto add = [&](size_t index) {
    ++made;
    HistoryDetail& detail = details.AddAt(index);
    detail.flags = static_cast<int32_t>(made % 7) * 0x100;
    detail.patchSize = made;
    detail.fileSize = 2 * made;
    detail.prepareTime = 3 * made;
    detail.sendTime = 4 * made;
    detail.modificationTime = 1600000000 + made;
    byName[files.At(index)] = detail;
  };
  // Two of every three names are added in path order, places 0, 1, 3, 4 and so on. The rest follow
  // from the end backwards, so the details have to be brought into order at the latest when they
  // are visited.
  for (size_t i = 0; i < order.size(); ++i)
    if (i % 3 != 2) add(order[i]);
  // The condition tests i before lowering it, so the unsigned counter reaches 0 without wrapping
  // round.
  for (size_t i = order.size(); i-- > 0;)
    if (i % 3 == 2) add(order[i]);
  // Every eleventh name from place 0 on is removed, 219 in all. The second erase must report 0, as
  // the name is still in the file set but no longer has a detail.
  for (size_t i = 0; i < order.size(); i += 11) {
    EXPECT_EQ(details.erase(files.At(order[i])), 1u);
    EXPECT_EQ(details.erase(files.At(order[i])), 0u);
    byName.erase(files.At(order[i]));
  }
  // Place 11 was among the removed ones. With it back, 2400 - 219 + 1 = 2182 details remain.
  add(order[11]);

  const auto numbers = [](const HistoryDetail& detail) {
    return std::to_string(detail.flags) + "|" + std::to_string(detail.patchSize) + "|" +
           std::to_string(detail.fileSize) + "|" + std::to_string(detail.prepareTime) + "|" +
           std::to_string(detail.sendTime) + "|" + std::to_string(detail.modificationTime);
  };
  // std::map walks its keys in wxString order, so this list is the reference both for the visit
  // here and for the stored rows further down.
  std::vector<std::string> expected;
  for (const auto& [name, detail] : byName) expected.push_back(Utf8Of(name) + "|" + numbers(detail));
  std::vector<std::string> visited;
  details.ForEachInPathOrder(
      [&](const wxString& name, const HistoryDetail& detail) { visited.push_back(Utf8Of(name) + "|" + numbers(detail)); });
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(details.size(), byName.size());
  // Goes through all names of the set, the removed ones included: Find must answer null for those
  // although the set still knows them.
  for (const uint32_t index : order) {
    const HistoryDetail* found = details.Find(files.At(index));
    const auto known = byName.find(files.At(index));
    ASSERT_EQ(found != nullptr, known != byName.end()) << Utf8Of(files.At(index));
    if (found) {
      EXPECT_EQ(numbers(*found), numbers(known->second));
    }
  }
  EXPECT_EQ(details.Find(Utf8("C:\\dir\\absent")), nullptr);

  // Stored beside names the table knows already (every 13th), as the map
  // by name stored them: new names get their ids in path order.
  const int64_t now = wxDateTime::Now().GetTicks();
  // An hour-old run owns the names the table knows beforehand. Without a recent owner the purge
  // inside SaveHistory would remove them, and they would get new ids.
  AddRun(1, now - kHour, now - kHour + 60);
  std::vector<std::string> newNames;
  size_t place = 0;
  for (const auto& named : byName) {
    const std::string name = Utf8Of(named.first);
    // Places 0, 13, 26 and so on are known beforehand, 168 of the 2182 names; the other 2014 are
    // new to the table.
    if (place++ % 13 == 0)
      AddDetail(1, name, 0, 1);
    else
      newNames.push_back(name);
  }
  const std::vector<std::string> known = Query("SELECT filename FROM history_files ORDER BY file_id");
  HistoryEntry entry;
  ASSERT_TRUE(HistoryStore::SaveHistory(entry, details, {}));
  // Sorted by rowid, which is the order of insertion, and not by name: the rows themselves must
  // have been written in path order.
  EXPECT_EQ(Query("SELECT filename,flags,patch_size,file_size,prepare_time,send_time,mtime FROM history_details "
                  "JOIN history_files USING (file_id) WHERE backup_id=" +
                  std::to_string(entry.id) + " ORDER BY history_details.rowid"),
            expected);
  // The known names keep their earlier ids and the new ones follow in path order, so the whole
  // table by file_id is the one list after the other.
  std::vector<std::string> allNames = known;
  allNames.insert(allNames.end(), newNames.begin(), newNames.end());
  EXPECT_EQ(Query("SELECT filename FROM history_files ORDER BY file_id"), allNames);
}

// Details with the bit 0x200 are taken off the totals of the entry: a has it alone and b has it
// beside bit 1, so 10 files become 8 and 1000 bytes become 850. The total of 10 comes from the
// entry and need not match the three details given.
TEST_F(HistoryStoreTest, ExcludeFlaggedDetailsCountsTheFilesWithoutTheFlag) {
  HistoryEntry entry;
  entry.files = 10;
  entry.size = 1000;
  HistoryDetailMap details;
  details[Utf8("a")] = {0x200, 100, 0, 0, 0, 0};
  details[Utf8("b")] = {0x201, 50, 0, 0, 0, 0};
  details[Utf8("c")] = {1, 25, 0, 0, 0, 0};
  entry.ExcludeFlaggedDetails(details);
  EXPECT_EQ(entry.countedFiles, 8);
  EXPECT_EQ(entry.countedBytes, 850);
}

// ---------------------------------------------------------------------------
// The list

TEST_F(HistoryStoreTest, TheListHoldsRunsAndFinishedRestoresWithTheirTotals) {
  // The flags are bits, and one detail may count in several sums: 36 is 32 + 4 and 513 is 512 + 1.
  // The run's own 10 files and 5000 bytes come from its history row, not from the six details.
  AddRun(1, 1700000000, 1700000100, 10, 5000, 2);
  AddDetail(1, "C:\\1.txt", 1, 100, 3, 4);
  AddDetail(1, "C:\\2.txt", 2, 200, 5, 6);
  AddDetail(1, "C:\\4.txt", 4, 400, 7, 8);
  AddDetail(1, "C:\\36.txt", 36, 3600, 9, 10);
  AddDetail(1, "C:\\512.txt", 512, 51200, 11, 12);
  AddDetail(1, "C:\\513.txt", 513, 51300, 13, 14);
  AddFinishedRestore(1, 1700000500);  // the same id as the run: told apart by the type
  AddRestoreFile(1, &kRestoreTime, "C:\\r1.txt", 10);
  AddRestoreFile(1, nullptr, "C:\\r2.txt", 20);
  AddRestoreFile(1, &kRestoreTime, "C:\\r3.txt", 40);

  HistoryStore store;
  HistoryEntrySlots slots;
  CapturingLog log;
  // Sorting by type puts the run first and the restore second, which the checks by slot number
  // below depend on.
  store.LoadHistory(0, HistoryStore::kAll, {{"type", true}}, slots);
  EXPECT_TRUE(log.LevelledMessages().empty());
  ASSERT_EQ(slots.size(), 2u);

  const HistoryEntry& run = *slots[0];
  EXPECT_EQ(run.id, 1);
  EXPECT_EQ(run.type, 2);
  EXPECT_EQ(SecondsOf(run.start), 1700000000);
  EXPECT_EQ(SecondsOf(run.end), 1700000100);
  EXPECT_EQ(run.files, 10);
  EXPECT_EQ(run.size, 5000);
  EXPECT_EQ(run.flag1Files, 2);
  EXPECT_EQ(run.flag1Bytes, 100 + 51300);
  EXPECT_EQ(run.flag2Files, 1);
  EXPECT_EQ(run.flag2Bytes, 200);
  EXPECT_EQ(run.flag4Files, 2);
  EXPECT_EQ(run.flag4Bytes, 400 + 3600);
  EXPECT_EQ(run.flag32And4Files, 1);
  EXPECT_EQ(run.flag32And4Bytes, 3600);
  EXPECT_EQ(run.countedFiles, 10 - 2);
  // This comes to -97500: the flagged bytes are subtracted from the run's size as they are,
  // without stopping at zero.
  EXPECT_EQ(run.countedBytes, 5000 - 51200 - 51300);
  EXPECT_EQ(run.prepareTimeSum, 3 + 5 + 7 + 9 + 11 + 13);
  EXPECT_EQ(run.sendTimeSum, 4 + 6 + 8 + 10 + 12 + 14);
  // The statistics come only with the unreported records.
  EXPECT_EQ(run.rateMin, 0);
  EXPECT_EQ(run.receiveSleepTime, 0);

  const HistoryEntry& restore = *slots[1];
  EXPECT_EQ(restore.id, 1);
  EXPECT_EQ(restore.type, HistoryEntry::kRestoreType);
  EXPECT_EQ(SecondsOf(restore.start), 1700000500);
  EXPECT_EQ(SecondsOf(restore.end), 1700000510);
  EXPECT_EQ(restore.files, 3);
  EXPECT_EQ(restore.size, 70);
  // For a restore these two fields count the files that have a restore time: r1 and r3 with 10 +
  // 40 bytes. The total of 3 files and 70 bytes also includes r2, which has none.
  EXPECT_EQ(restore.flag2Files, 2);
  EXPECT_EQ(restore.flag2Bytes, 50);

  EXPECT_EQ(store.CountBackupDetails(1), 6);
  EXPECT_EQ(store.CountRestoreFiles(1), 3);
  EXPECT_EQ(store.CountBackupDetails(7), 0);
}

TEST_F(HistoryStoreTest, UnreportedRecordsComeWithTheirStatisticsAndCanBeFlagged) {
  AddRun(1, 1700000000, 1700000100);
  AddRun(2, 1700001000, 1700001100, 0, 0, 1, 1);  // reported already
  AddFinishedRestore(3, 1700002000, 0);
  AddFinishedRestore(4, 1700003000, 1);  // internal, bit 1: never reported
  AddFinishedRestore(5, 1700004000, 2);  // internal, without bit 1: reported
  AddFinishedRestore(6, 1700005000, 0, 1);
  AddRestore(7, 1700006000, nullptr);

  HistoryStore store;
  HistoryEntrySlots slots;
  store.LoadHistory(HistoryStore::kUnreported, HistoryStore::kAll, {{"start", true}}, slots);
  // Run 2 and restore 6 are reported already, restore 4 has the internal bit 1 and restore 7 has
  // not finished, so three records remain.
  EXPECT_EQ(Ids(slots), (std::vector<int64_t>{1, 3, 5}));
  ASSERT_EQ(slots.size(), 3u);
  const HistoryEntry& run = *slots[0];
  EXPECT_EQ(run.rateMin, 1);
  EXPECT_EQ(run.rateMax, 2);
  EXPECT_EQ(run.rateAvg, 3);
  EXPECT_EQ(run.kestraNetworkLatency, 4);
  EXPECT_EQ(run.kestraServiceLatency, 5);
  EXPECT_EQ(run.busServiceLatency, 6);
  EXPECT_EQ(run.busNetworkLatency, 7);
  EXPECT_EQ(run.bandwidth, 8);
  EXPECT_EQ(run.scanningTime, 9);
  EXPECT_EQ(run.filesDeleted, 10);
  EXPECT_EQ(run.firstFileAckAvg, 11);
  EXPECT_EQ(run.lastFileAckAvg, 12);
  EXPECT_EQ(run.sendSleepTime, 13);
  EXPECT_EQ(run.receiveSleepTime, 14);
  const HistoryEntry& restore = *slots[1];
  EXPECT_EQ(restore.type, HistoryEntry::kRestoreType);
  EXPECT_EQ(restore.rateMin, 21);
  EXPECT_EQ(restore.rateMax, 22);
  EXPECT_EQ(restore.rateAvg, 23);
  EXPECT_EQ(restore.kestraNetworkLatency, 24);
  // Restores have no such statistic of their own, so the field keeps 0 instead of taking over a
  // run's value.
  EXPECT_EQ(restore.scanningTime, 0);

  // A count limits the unreported records by itself.
  HistoryEntrySlots first;
  store.LoadHistory(HistoryStore::kUnreported, 2, {{"start", true}}, first);
  EXPECT_EQ(Ids(first), (std::vector<int64_t>{1, 3}));

  // Flagging goes by type.
  store.FlagReported({{1, 1}, {HistoryEntry::kRestoreType, 3}});
  EXPECT_EQ(Query("SELECT backup_id FROM history WHERE reported=1 ORDER BY 1"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Query("SELECT restore_id FROM restores WHERE reported=1 ORDER BY 1"),
            (std::vector<std::string>{"3", "6"}));
  HistoryEntrySlots after;
  store.LoadHistory(HistoryStore::kUnreported, HistoryStore::kAll, {}, after);
  EXPECT_EQ(Ids(after), (std::vector<int64_t>{5}));
}

// CountHistory and LoadHistory have to apply the same conditions, or a list sized by the count
// would have missing or surplus rows. With the option off, any internal value other than 0 hides a
// restore, even 2, which the unreported records do include.
TEST_F(HistoryStoreTest, TheCountIsTheNumberOfRowsTheListGives) {
  AddRun(1, 1700000000, 1700000100);
  AddRun(2, 1700001000, 1700001100);
  AddFinishedRestore(3, 1700002000, 0);
  AddFinishedRestore(4, 1700003000, 1);
  AddFinishedRestore(5, 1700004000, 2);
  AddFinishedRestore(6, 1700005000, 3);
  AddRestore(7, 1700006000, nullptr, 0);  // not finished: never listed
  AddRestore(8, 1700007000, nullptr, 1);

  const struct {
    bool showInternal;
    std::vector<int64_t> listed;
  } cases[] = {
      {false, {1, 2, 3}},
      {true, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    // Has to come before the store is made, because the store reads the option only then.
    ShowInternalRestores(c.showInternal);
    HistoryStore store;
    HistoryEntrySlots slots;
    store.LoadHistory(0, HistoryStore::kAll, {{"start", true}}, slots);
    EXPECT_EQ(Ids(slots), c.listed) << c.showInternal;
    EXPECT_EQ(store.CountHistory(), static_cast<int64_t>(slots.size())) << c.showInternal;
  }
}

TEST_F(HistoryStoreTest, APageFillsOnlyTheEmptySlotsOfItsRows) {
  for (int64_t id = 1; id <= 120; ++id) AddRun(id, 1700000000 + id, 1700000000 + id + 10);

  HistoryStore store;
  HistoryEntrySlots slots;
  // The list starts with 61 slots, of which only number 60 is filled, with an id no row has. If
  // the load overwrote it, the id would become 61.
  slots.resize(61);
  slots[60] = std::make_unique<HistoryEntry>();
  slots[60]->id = 9999;
  HistoryEntry* cached = slots[60].get();
  // Rows 50 to 99 go into the slots with the same numbers, so the list grows from 61 to 100 and
  // the slots before the page stay empty. Slot i holds id i + 1, since the ids start at 1.
  store.LoadHistory(50, 50, {{"id", true}}, slots);
  ASSERT_EQ(slots.size(), 100u);
  for (size_t i = 0; i < 50; ++i) EXPECT_FALSE(slots[i]) << i;
  for (size_t i = 50; i < 100; ++i) {
    ASSERT_TRUE(slots[i]) << i;
    if (i != 60) {
      EXPECT_EQ(slots[i]->id, static_cast<int64_t>(i) + 1);
    }
  }
  EXPECT_EQ(slots[60].get(), cached) << "a filled slot is not loaded again";
  EXPECT_EQ(slots[60]->id, 9999);

  // The first page and the rest, with the same statement text for each page.
  store.LoadHistory(0, 50, {{"id", true}}, slots);
  // kAll as the count takes everything from row 100 on, and the list grows to the exact number of
  // rows.
  store.LoadHistory(100, HistoryStore::kAll, {{"id", true}}, slots);
  ASSERT_EQ(slots.size(), 120u);
  for (size_t i = 0; i < 120; ++i) {
    ASSERT_TRUE(slots[i]) << i;
    EXPECT_EQ(slots[i]->id, i == 60 ? 9999 : static_cast<int64_t>(i) + 1);
  }

  // A page past the end leaves the slots as they are.
  HistoryEntrySlots beyond;
  store.LoadHistory(200, 50, {{"id", true}}, beyond);
  EXPECT_TRUE(beyond.empty());
}

// ---------------------------------------------------------------------------
// Sorting

TEST_F(HistoryStoreTest, TheOrderByClauseTakesPlainColumnNamesOnly) {
  // The clause is built key by key: a rejected key is skipped and the others remain, joined by
  // commas. If none is left the result is an empty string, not a bare ORDER BY, which would be a
  // syntax error.
  const struct {
    HistorySort sort;
    const char* clause;
  } cases[] = {
      {{}, ""},
      {{{"start", false}}, " ORDER BY start COLLATE LOCALE DESC"},
      {{{"type", true}, {"id", false}, {"end_date", true}},
       " ORDER BY type COLLATE LOCALE, id COLLATE LOCALE DESC, end_date COLLATE LOCALE"},
      // Names that are no plain identifiers never reach the SQL text.
      {{{"id; DROP TABLE history", true}, {"size", false}}, " ORDER BY size COLLATE LOCALE DESC"},
      {{{"", true}, {"start date", true}, {"id)", true}, {"\xC3\xA4", true}}, ""},
      // The detail lists' expressions, and nothing that merely resembles one.
      {{{history_sort::kDetailNameKey, true}, {history_sort::kDetailRateKey, false}},
       " ORDER BY SUBSTR(filename, FindLastSlash(filename)) COLLATE LOCALE, COALESCE(file_size/send_time, 0) "
       "COLLATE LOCALE DESC"},
      {{{history_sort::kRestoreNameKey, false}, {history_sort::kRestoreRateKey, true}},
       " ORDER BY SUBSTR(manifest_path, FindLastSlash(manifest_path)) COLLATE LOCALE DESC, "
       "COALESCE(file_size/restore_time, 0) COLLATE LOCALE"},
      {{{"SUBSTR(filename, FindLastSlash(filename)); DROP TABLE history", true}, {"COALESCE(x, 0)", true}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HistoryStore::OrderByClause(c.sort), c.clause) << c.clause;
}

TEST_F(HistoryStoreTest, TheListIsSortedByItsColumns) {
  // The durations are 100, 800 and 10 seconds for the runs and 10 for the restore, so run 3 and
  // restore 4 tie and the second key decides. Runs 1 and 2 share the size 100 and are told apart
  // by their 5 and 7 files. The restore has no file rows and therefore the size 0.
  AddRun(1, 1700000300, 1700000400, 5, 100, 1);
  AddRun(2, 1700000100, 1700000900, 7, 100, 2);
  AddRun(3, 1700000200, 1700000210, 6, 300, 1);
  AddFinishedRestore(4, 1700000150);

  const struct {
    HistorySort sort;
    std::vector<int64_t> ids;
  } cases[] = {
      {{{"start", false}}, {1, 3, 4, 2}},
      {{{"start", true}}, {2, 4, 3, 1}},
      {{{"duration", false}, {"id", true}}, {2, 1, 3, 4}},
      {{{"size", true}, {"files", false}}, {4, 2, 1, 3}},
      {{{"type", false}, {"id", true}}, {4, 2, 1, 3}},
      {{{"id; DROP TABLE history", true}, {"id", false}}, {4, 3, 2, 1}},
  };
  HistoryStore store;
  for (const auto& c : cases) {
    HistoryEntrySlots slots;
    store.LoadHistory(0, HistoryStore::kAll, c.sort, slots);
    EXPECT_EQ(Ids(slots), c.ids) << HistoryStore::OrderByClause(c.sort);
  }
  // The key with the DROP statement was left out of the query, and the three runs are still there.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM history"), (std::vector<std::string>{"3"}));
}

TEST_F(HistoryStoreTest, DetailsSortTheirNamesByTheUserLocaleIgnoringCase) {
  AddRun(1, 1700000000, 1700000100);
  for (const char* name : {"C:\\b.txt", "C:\\A.txt", "C:\\\xC3\xA4.txt", "C:\\C.txt", "C:\\a-b.txt", "C:\\ab.txt"})
    AddDetail(1, name, 0, 1);
  AddFinishedRestore(2, 1700000000);
  AddRestoreFile(2, &kRestoreTime, "C:\\one", 1, "D:\\b");
  AddRestoreFile(2, nullptr, "C:\\two", 2, "D:\\A");
  AddRestoreFile(2, &kRestoreTime, "C:\\three", 3, "D:\\c");

  const struct {
    const char* lang;
    std::vector<std::string> names;
  } cases[] = {
      // Case never counts; the accent weighs only between the same letters,
      // the hyphen only when all else is equal.
      {"en_US.UTF-8",
       {"C:\\A.txt", "C:\\\xC3\xA4.txt", "C:\\ab.txt", "C:\\a-b.txt", "C:\\b.txt", "C:\\C.txt"}},
      // Swedish puts a with diaeresis after z.
      {"sv_SE.UTF-8",
       {"C:\\A.txt", "C:\\ab.txt", "C:\\a-b.txt", "C:\\b.txt", "C:\\C.txt", "C:\\\xC3\xA4.txt"}},
  };
  for (const auto& c : cases) {
    platform::testing::ScopedLocaleEnvironment environment;
    environment.Set("LANG", c.lang);
    // A new store for each language, made after LANG is set, since the order of the names follows
    // the environment.
    HistoryStore store;
    HistoryDetailSlots slots;
    store.LoadBackupDetails(1, 0, 10, {{"filename", true}}, slots);
    EXPECT_EQ(FileNames(slots), c.names) << c.lang;
  }

  platform::testing::ScopedLocaleEnvironment environment;
  environment.Set("LANG", "en_US.UTF-8");
  HistoryStore store;
  HistoryDetailSlots page;
  // Descending, the whole list is C, b, a-b, ab, a with diaeresis, A. Starting at row 3 leaves the
  // last three, so slots 0 to 2 stay empty, and asking for 10 rows does not make the list longer
  // than the 6 that exist.
  store.LoadBackupDetails(1, 3, 10, {{"filename", false}}, page);
  EXPECT_EQ(FileNames(page), (std::vector<std::string>{"<empty>", "<empty>", "<empty>", "C:\\ab.txt",
                                                       "C:\\\xC3\xA4.txt", "C:\\A.txt"}));
  ASSERT_EQ(page.size(), 6u);
  EXPECT_EQ(page[5]->flags, 0);
  EXPECT_EQ(page[5]->patchSize, 1);
  EXPECT_EQ(page[5]->fileSize, 1000);
  EXPECT_EQ(page[5]->modificationTime, 77);
  EXPECT_EQ(store.CountBackupDetails(1), 6);

  RestoreHistoryDetailSlots files;
  store.LoadRestoreDetails(2, 0, HistoryStore::kAll, {{"target_path", false}}, files);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(Utf8Of(files[0]->targetPath), "D:\\c");
  EXPECT_EQ(Utf8Of(files[0]->manifestPath), "C:\\three");
  EXPECT_EQ(files[0]->fileSize, 3);
  EXPECT_EQ(files[0]->restoreTime, kRestoreTime);
  EXPECT_EQ(Utf8Of(files[1]->targetPath), "D:\\b");
  EXPECT_EQ(Utf8Of(files[2]->targetPath), "D:\\A");
  // The NULL in restore_time is read as a constant of its own, so a file not restored differs from
  // one restored in no time.
  EXPECT_EQ(files[2]->restoreTime, RestoreHistoryDetail::kNotRestored);
}

TEST_F(HistoryStoreTest, AQueryThatFailsIsLoggedAndKeepsWhatWasLoaded) {
  AddRun(1, 1700000000, 1700000100);
  AddDetail(1, "C:\\a.txt", 0, 1);
  AddFinishedRestore(2, 1700000000);

  HistoryStore store;
  CapturingLog log;
  HistoryEntrySlots slots;
  // The name is a plain identifier and passes OrderByClause, so the error arises only when SQLite
  // prepares the statement. That makes it a way to reach the failure branch of all three loads.
  store.LoadHistory(0, HistoryStore::kAll, {{"no_such_column", true}}, slots);
  HistoryDetailSlots details;
  store.LoadBackupDetails(1, 0, 10, {{"no_such_column", true}}, details);
  RestoreHistoryDetailSlots files;
  store.LoadRestoreDetails(2, 0, 10, {{"no_such_column", true}}, files);
  EXPECT_TRUE(slots.empty());
  EXPECT_TRUE(details.empty());
  EXPECT_TRUE(files.empty());
  const std::vector<std::string> lines = log.LevelledMessages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("E: Failed to load history details: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("E: Failed to load backup history details: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("E: Failed to load restore history details: ", 0), 0u) << lines[2];

  // The store goes on with the next query.
  store.LoadHistory(0, HistoryStore::kAll, {{"id", true}}, slots);
  EXPECT_EQ(Ids(slots), (std::vector<int64_t>{1, 2}));
}

// ---------------------------------------------------------------------------
// Change check, failures, the SQL function

TEST_F(HistoryStoreTest, TheChangeCheckSeesEveryChangeOfTheEndTimes) {
  // The store remembers the sums of the previous check, so each call also sets the base for the
  // next one. That is why a second call right after a change must answer false.
  HistoryStore store;
  EXPECT_TRUE(store.HasHistoryChanged()) << "the first check answers true";
  EXPECT_FALSE(store.HasHistoryChanged());

  AddRun(1, 1700000000, 1700000100);
  EXPECT_TRUE(store.HasHistoryChanged());
  EXPECT_FALSE(store.HasHistoryChanged());

  // A restore that finishes with the end time the history adds up to: a
  // check that merged equal sums would see nothing new.
  AddRestore(2, 1700000000, nullptr);
  EXPECT_FALSE(store.HasHistoryChanged()) << "an unfinished restore changes no sum";
  Run("UPDATE restores SET end_time=1700000100 WHERE restore_id=2");
  EXPECT_TRUE(store.HasHistoryChanged());
  EXPECT_FALSE(store.HasHistoryChanged());

  HistoryStore::ClearHistory();
  EXPECT_TRUE(store.HasHistoryChanged());

  // A first check whose sum is -1 still answers true.
  Run("INSERT INTO history(start_date,end_date,result,files,size) VALUES(0,-1,0,0,0)");
  // A new store has not checked before. Were -1 its mark for that state, the sum -1 would look
  // unchanged and the first check would wrongly answer false.
  HistoryStore other;
  EXPECT_TRUE(other.HasHistoryChanged());
  EXPECT_FALSE(other.HasHistoryChanged());
}

TEST_F(HistoryStoreTest, ABusyDatabaseEndsALoadSilently) {
  AddRun(1, 1700000000, 1700000100);
  AddRun(2, 1700001000, 1700001100);
  const testing_support::NoBusyWait noWait;
  HistoryStore store;
  HistoryEntrySlots slots;
  store.LoadHistory(0, HistoryStore::kAll, {{"id", true}}, slots);
  ASSERT_EQ(Ids(slots), (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(store.CountHistory(), 2);

  SqliteDatabase holder;
  holder.Open(File().windowsPath);
  // A second connection takes the exclusive lock and has a row pending, so the store can neither
  // read the table nor wait for it, with the busy wait switched off for the test.
  holder.ExecuteUpdate("BEGIN EXCLUSIVE");
  holder.ExecuteUpdate("INSERT INTO history(start_date,end_date,result,files,size) VALUES(1,2,0,0,0)");
  CapturingLog log;
  // One slot is emptied so that the load has something to fetch. It stays empty, while the filled
  // slot 0 is neither cleared nor replaced.
  slots[1].reset();
  store.LoadHistory(0, HistoryStore::kAll, {{"id", true}}, slots);
  EXPECT_EQ(Ids(slots), (std::vector<int64_t>{1, 0})) << "the slots loaded before stay";
  EXPECT_EQ(store.CountHistory(), 0);
  // The message after << is evaluated only when the check fails, so the index is not used on an
  // empty list.
  EXPECT_TRUE(log.LevelledMessages().empty()) << log.LevelledMessages()[0];
  // The rollback frees the lock and drops the pending row, so the count returns to 2 and not to 3.
  holder.SafeRollback();

  // Once the lock is gone, the next refresh loads.
  store.LoadHistory(0, HistoryStore::kAll, {{"id", true}}, slots);
  EXPECT_EQ(Ids(slots), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(store.CountHistory(), 2);
}

TEST_F(HistoryStoreTest, AFailedOpenIsLoggedAndTriedAgain) {
  AddRun(1, 1700000000, 1700000100);
  // Opening the history needs this table, so the open itself fails and not just a later query.
  // Loading and counting each try to open again, which gives two identical log lines.
  Run("DROP TABLE history_details");

  HistoryStore store;
  CapturingLog log;
  HistoryEntrySlots slots;
  store.LoadHistory(0, HistoryStore::kAll, {}, slots);
  EXPECT_TRUE(slots.empty());
  EXPECT_EQ(store.CountHistory(), 0);
  const std::vector<std::string> lines = log.LevelledMessages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("E: Failed to open history: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("no such table: history_details"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], lines[0]);

  // Preparing the database restores the missing table. The same store object then opens it at its
  // next call, since a failed open is not remembered as final.
  ASSERT_TRUE(PrepareStateDatabase());
  log.Clear();
  store.LoadHistory(0, HistoryStore::kAll, {}, slots);
  EXPECT_TRUE(log.LevelledMessages().empty());
  // Only the agreement of count and list is asked for, not a certain number of rows.
  EXPECT_EQ(store.CountHistory(), static_cast<int64_t>(slots.size()));
}

TEST_F(HistoryStoreTest, FindLastSlashGivesThePlaceOfTheLastBackslash) {
  SqliteDatabase db;
  db.Open(File().windowsPath);
  // Registered under the name the sort expressions use, with one argument and marked as
  // deterministic.
  HistoryStore::wxSQLite3FindLastSlashFunction function;
  ASSERT_TRUE(db.CreateFunction("FindLastSlash", 1, function, true));
  // Positions count from 1 and 0 means no backslash, also for NULL. In C:\dir\file.txt the last
  // one is the 7th character, so SUBSTR from there gives \file.txt; from 0 SUBSTR gives the whole
  // text, and a bare name sorts as it is. Counting UTF-8 bytes instead would give 8 for the path
  // with the umlaut folder.
  const struct {
    const char* argument;
    const char* position;
  } cases[] = {
      {"'C:\\dir\\file.txt'", "7"},
      {"'file.txt'", "0"},
      {"''", "0"},
      {"NULL", "0"},
      {"'\\'", "1"},
      {"'C:\\d\xC3\xAFr\\\xC3\xA4.txt'", "7"},  // in characters, as SUBSTR counts them
      {"'\\\\server\\share\\'", "15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rows(db, Utf8(std::string("SELECT FindLastSlash(") + c.argument + ")")),
              (std::vector<std::string>{c.position}))
        << c.argument;
  }
}

}  // namespace
