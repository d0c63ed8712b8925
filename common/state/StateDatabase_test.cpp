/*
 * Runs the preparation of state.dat on files that are missing, empty, current, older in form,
 * incomplete, damaged, locked or out of reach. The fixture makes a data directory, builds the file
 * from SQL statements or raw bytes, calls the routines and reads schema and rows back with plain
 * queries, so a result is judged by the file and the captured log lines as well as the return
 * value. Tests that need another process start the disabled test at the end as a child, which
 * picks its expectations by role. The permission tests check file modes, also for the other stores
 * of the directory.
 */
#include "common/state/StateDatabase.h"

#include "common/database/SqliteDatabase.h"
#include "common/settings/AccountSettings.h"
#include "common/state/BackupTimeHashStore.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/ScanCache.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateResults.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "platform/testing/Files.h"
#include "platform/testing/ScopedUmask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using testing_support::Strings;

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::FilesIn;
using testing_support::Garbage;
using testing_support::Rows;

// The path as the code under test spells it. SetUp compares it with GetDataFilePath, so a test
// stops there if the routines would work on another file than the one the checks read.
constexpr const char* kStateDatabasePath = "Q:\\data\\state.dat";

// Each column as "name|type|notnull|default|pk", in table order, as a freshly
// prepared file has them.
const std::map<std::string, std::vector<std::string>> kCurrentColumns = {
    {"file_states",
     {"state|INTEGER|1|NULL|0", "filename|TEXT|1|NULL|0", "rdiff|BLOB|0|NULL|0", "patchtime|INTEGER|0|NULL|0"}},
    {"history",
     {"backup_id|INTEGER|0|NULL|1",
      "start_date|INTEGER|1|NULL|0",
      "end_date|INTEGER|1|NULL|0",
      "result|INTEGER|1|NULL|0",
      "files|INTEGER|1|NULL|0",
      "size|INTEGER|1|NULL|0",
      "type|INTEGER|1|0|0",
      "reported|INTEGER|1|0|0",
      "rate_over_time_min|INTEGER|1|0|0",
      "rate_over_time_max|INTEGER|1|0|0",
      "rate_over_time_avg|INTEGER|1|0|0",
      "kestra_network_latency|INTEGER|1|0|0",
      "kestra_service_latency|INTEGER|1|0|0",
      "bus_service_latency|INTEGER|1|0|0",
      "bus_network_latency|INTEGER|1|0|0",
      "bandwidth|INTEGER|1|0|0",
      "scanning_time|INTEGER|1|0|0",
      "files_deleted|INTEGER|1|0|0",
      "first_file_ack_avg|INTEGER|1|0|0",
      "last_file_ack_avg|INTEGER|1|0|0",
      "send_sleep_time|INTEGER|1|0|0",
      "receive_sleep_time|INTEGER|1|0|0"}},
    {"history_details",
     {"id|INTEGER|0|NULL|1", "backup_id|INTEGER|1|NULL|0", "file_id|INTEGER|1|NULL|0", "flags|INTEGER|1|NULL|0",
      "patch_size|INTEGER|1|NULL|0", "file_size|INTEGER|1|NULL|0", "prepare_time|INTEGER|1|NULL|0",
      "send_time|INTEGER|1|NULL|0", "mtime|INTEGER|1|NULL|0"}},
    {"history_files", {"file_id|INTEGER|0|NULL|1", "filename|TEXT|1|NULL|0"}},
    {"history_messages",
     {"backup_id|INTEGER|0|NULL|0", "message_id|INTEGER|0|NULL|0", "int_param|INTEGER|0|NULL|0",
      "string_param|INTEGER|0|NULL|0"}},
    {"page_maps",
     {"filename|TEXT|1|NULL|1", "signature_key|BLOB|1|NULL|0", "page_size|INTEGER|1|NULL|0",
      "content_size|INTEGER|1|NULL|0", "digests|BLOB|1|NULL|0"}},
    {"restores",
     {"restore_id|INTEGER|0|NULL|1", "request_time|INTEGER|1|NULL|0", "start_time|INTEGER|0|NULL|0",
      "end_time|INTEGER|0|NULL|0", "result|INTEGER|0|-1|0", "machine_id|TEXT|1|NULL|0", "machine_alias|TEXT|1|NULL|0",
      "encryption_key|TEXT|1|NULL|0", "reported|INTEGER|1|0|0", "rate_over_time_min|INTEGER|1|0|0",
      "rate_over_time_max|INTEGER|1|0|0", "rate_over_time_avg|INTEGER|1|0|0", "kestra_network_latency|INTEGER|1|0|0",
      "internal|INTEGER|1|0|0", "requester|TEXT|0|NULL|0"}},
    {"restore_files",
     {"restore_id|INTEGER|1|NULL|0", "restore_time|INTEGER|0|NULL|0", "manifest_path|TEXT|1|NULL|0",
      "file_size|INTEGER|1|NULL|0", "timestamp|INTEGER|1|NULL|0", "ctime|INTEGER|1|NULL|0",
      "attributes|INTEGER|1|NULL|0", "target_path|TEXT|1|NULL|0", "overwrite|INTEGER|1|0|0"}},
    {"vss_restores",
     {"vss_restore_id|INTEGER|0|NULL|1", "request_time|INTEGER|0|NULL|0", "start_time|INTEGER|0|NULL|0",
      "end_time|INTEGER|0|NULL|0", "result|INTEGER|0|NULL|0", "staging_directory|TEXT|0|NULL|0",
      "authoritative|INTEGER|0|NULL|0", "requester|TEXT|0|NULL|0"}},
    {"vss_results",
     {"vss_restore_id|INTEGER|0|NULL|0", "backup_set_id|INTEGER|0|NULL|0", "component_result|INTEGER|0|NULL|0",
      "writer_status|INTEGER|0|NULL|0", "restore_flags|INTEGER|0|NULL|0"}},
};

// Each index as "name|table|sql".
const std::vector<std::string> kCurrentIndexes = {
    "file_states_idx|file_states|CREATE INDEX file_states_idx ON file_states(filename)",
    "history_details_backup_idx|history_details|CREATE INDEX history_details_backup_idx ON history_details(backup_id)",
    "history_details_file_idx|history_details|CREATE INDEX history_details_file_idx ON history_details(file_id)",
    "history_messages_backup_idx|history_messages|CREATE INDEX history_messages_backup_idx ON "
    "history_messages(backup_id)",
    "sqlite_autoindex_file_states_1|file_states|NULL",
    "sqlite_autoindex_page_maps_1|page_maps|NULL",
};

// restores raised from a form without internal, reported, the statistics and
// requester: the added columns follow the older ones in the order of the
// steps.
const std::vector<std::string> kRaisedRestoresColumns = {
    "restore_id|INTEGER|0|NULL|1",
    "request_time|INTEGER|1|NULL|0",
    "start_time|INTEGER|0|NULL|0",
    "end_time|INTEGER|0|NULL|0",
    "result|INTEGER|0|-1|0",
    "machine_id|TEXT|1|NULL|0",
    "machine_alias|TEXT|1|NULL|0",
    "encryption_key|TEXT|1|NULL|0",
    "internal|INTEGER|1|0|0",
    "reported|INTEGER|1|0|0",
    "rate_over_time_min|INTEGER|1|0|0",
    "rate_over_time_max|INTEGER|1|0|0",
    "rate_over_time_avg|INTEGER|1|0|0",
    "kestra_network_latency|INTEGER|1|0|0",
    "requester|TEXT|0|NULL|0",
};

// The oldest form: file_states without rdiff and patchtime, history without
// reported and the statistics, history_files with only filename (its row id
// the file id), restores without internal, reported and the statistics, and
// neither the system-state tables nor history_messages. With a row in each.
constexpr const char* kOldestForm =
    "CREATE TABLE file_states (state INTEGER NOT NULL, filename TEXT NOT NULL UNIQUE);"
    "CREATE INDEX file_states_idx ON file_states(filename);"
    "CREATE TABLE history (backup_id INTEGER PRIMARY KEY, start_date INTEGER NOT NULL, end_date INTEGER NOT NULL,"
    " result INTEGER NOT NULL, files INTEGER NOT NULL, size INTEGER NOT NULL, type INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE history_details (id INTEGER PRIMARY KEY, backup_id INTEGER NOT NULL, file_id INTEGER NOT NULL,"
    " flags INTEGER NOT NULL, patch_size INTEGER NOT NULL, file_size INTEGER NOT NULL,"
    " prepare_time INTEGER NOT NULL, send_time INTEGER NOT NULL, mtime INTEGER NOT NULL);"
    "CREATE INDEX history_details_file_idx ON history_details(file_id);"
    "CREATE INDEX history_details_backup_idx ON history_details(backup_id);"
    "CREATE TABLE history_files (filename TEXT NOT NULL);"
    "CREATE TABLE restores (restore_id INTEGER PRIMARY KEY, request_time INTEGER NOT NULL, start_time INTEGER,"
    " end_time INTEGER, result INTEGER DEFAULT -1, machine_id TEXT NOT NULL, machine_alias TEXT NOT NULL,"
    " encryption_key TEXT NOT NULL);"
    "CREATE TABLE restore_files (restore_id INTEGER NOT NULL, restore_time INTEGER, manifest_path TEXT NOT NULL,"
    " file_size INTEGER NOT NULL, timestamp INTEGER NOT NULL, ctime INTEGER NOT NULL, attributes INTEGER NOT NULL,"
    " target_path TEXT NOT NULL, overwrite INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO file_states VALUES (1, 'C:\\a.txt');"
    "INSERT INTO history VALUES (1, 100, 200, 0, 2, 300, 1);"
    "INSERT INTO history_files (rowid, filename) VALUES (5, 'C:\\a.txt'), (9, 'C:\\b.txt');"
    "INSERT INTO history_details VALUES (1, 1, 9, 0, 10, 20, 30, 40, 50), (2, 1, 5, 0, 11, 21, 31, 41, 51);"
    "INSERT INTO restores VALUES (3, 100, NULL, NULL, -1, 'machine', 'alias', 'key');";

// Rows in the tables of a current file, for the tests that check what stays.
constexpr const char* kSomeRows =
    "INSERT INTO file_states (state, filename) VALUES (1, 'C:\\a.txt');"
    "INSERT INTO history (backup_id, start_date, end_date, result, files, size) VALUES (1, 100, 200, 0, 2, 300);"
    "INSERT INTO restores (restore_id, request_time, machine_id, machine_alias, encryption_key)"
    " VALUES (3, 100, 'machine', 'alias', 'key');"
    "INSERT INTO vss_restores (vss_restore_id, request_time) VALUES (7, 100);"
    "INSERT INTO vss_results VALUES (7, 1, 0, 0, 0);"
    "INSERT INTO history_messages VALUES (1, 2, 3, 'text');";

// The data directory Q:\data, whose state.dat the operations use.
class StateDatabaseTest : public ::testing::Test {
 public:
  // The order matters: the directory must exist before the path is asked for, and the DatabaseFile
  // is made last because it needs the directory's name, which is why it is held by pointer.
  void SetUp() override {
    std::string data;
    // A fatal failure inside the helper returns only from the helper. The macro makes SetUp return
    // too, so it doesn't go on with an empty directory name.
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data));
    ASSERT_EQ(GetDataFilePath(kDataStateDatabase), kStateDatabasePath);
    m_file.reset(new testing_support::DatabaseFile(data, "state.dat"));
  }

  // These helpers are public because the case tables call them through a StateDatabaseTest
  // reference. C++ doesn't let a derived test class reach protected members through a reference to
  // its base.
  const testing_support::DatabaseFile& File() const { return *m_file; }
  // The whole content of the file. Comparing it before and after a call shows any change, also one
  // that leaves the rows alike.
  std::string Bytes() const { return platform::testing::ReadFileBytes(m_file->linuxPath); }
  bool Exists() const { return fs::exists(m_file->linuxPath); }

  // Replaces the file with one made by the statements.
  void Make(const char* sql) {
    // The statements create tables, so they would fail on a file that already holds them. Removing
    // a file that isn't there is no error.
    fs::remove(m_file->linuxPath);
    testing_support::MakeDatabase(*m_file, sql);
  }
  // Replaces the file with a prepared one, then runs the statements.
  void MakeCurrent(const char* sql = "") {
    // The current form comes from PrepareStateDatabase itself and not from SQL kept here, so a
    // test that starts from it follows the schema without being edited. The statements then run on
    // the prepared file.
    fs::remove(m_file->linuxPath);
    ASSERT_TRUE(PrepareStateDatabase());
    if (*sql) testing_support::MakeDatabase(*m_file, sql);
  }

  // A row comes back as one string, its values joined by "|" and an SQL NULL written as NULL: a
  // file state without signature reads "1|C:\a.txt|NULL|NULL".
  std::vector<std::string> Query(const char* sql) const { return Rows(*m_file, sql); }

  // Gives the form used in kCurrentColumns, in table order: restore_id, an integer primary key
  // without NOT NULL or default, reads "restore_id|INTEGER|0|NULL|1". The name notnull is quoted
  // because SQLite also has it as an operator.
  std::vector<std::string> Columns(const std::string& table) const {
    return Rows(*m_file, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
  }

  // Every table with exactly its current columns (or those given), and the
  // current indexes.
  void ExpectSchema(const std::map<std::string, std::vector<std::string>>& otherColumns = {}) const {
    // The map keeps its keys in byte order, which is also how the query sorts the names, so the
    // two lists can be compared directly. A table too many, such as a leftover of a rebuild, fails
    // as well as a missing one.
    std::vector<std::string> tables;
    for (const auto& table : kCurrentColumns) tables.push_back(table.first);
    EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"), tables);
    for (const auto& table : kCurrentColumns) {
      const auto other = otherColumns.find(table.first);
      // The columns are compared in order, so a table that got columns by ALTER TABLE, which
      // appends them at the end, needs its own list in otherColumns when that order differs from a
      // new table's.
      EXPECT_EQ(Columns(table.first), other == otherColumns.end() ? table.second : other->second) << table.first;
    }
    // SQLite keeps the text of a CREATE INDEX as it was given, so a step that makes an index must
    // word it as a new file does. The two automatic indexes come from the UNIQUE filename of
    // file_states and the text key of page_maps; they have no text, hence NULL.
    EXPECT_EQ(Query("SELECT name, tbl_name, sql FROM sqlite_master WHERE type='index' ORDER BY name"), kCurrentIndexes);
  }

  // Built with the fixture, so it is in place before SetUp asks for paths, and destroyed after
  // m_file, since members go in reverse order.
  testing_support::ScopedBranding m_branding;
  std::unique_ptr<testing_support::DatabaseFile> m_file;
};


// ---------------------------------------------------------------------------
// New and current files

TEST_F(StateDatabaseTest, AMissingOrEmptyFileGetsTheSchemaSilently) {
  struct Case {
    const char* name;
    std::function<void(const testing_support::DatabaseFile&)> make;
  };
  // A zero-length file is a valid empty database to SQLite, so both cases must take the same way.
  // The second one overwrites the database the first one left.
  const Case cases[] = {
      {"missing", [](const testing_support::DatabaseFile& f) { fs::remove(f.linuxPath); }},
      {"empty", [](const testing_support::DatabaseFile& f) { platform::testing::WriteFileBytes(f.linuxPath, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(File());
    CapturingLog log;
    // The check reports the empty file and leaves the making of the tables to the clear.
    // PrepareStateDatabase on the next line therefore still meets an empty file.
    EXPECT_EQ(CheckStateDatabase(), state_result::kResultStateDatabaseEmpty);
    EXPECT_TRUE(PrepareStateDatabase());
    // A new file is an ordinary event, and log lines are at error level, so none may appear.
    EXPECT_EQ(Strings(log.Messages()), std::vector<std::string>());
    ExpectSchema();
    EXPECT_EQ(Query("PRAGMA page_size"), (std::vector<std::string>{"4096"}));
    EXPECT_EQ(CheckStateDatabase(), state_result::kResultStateDatabaseCurrent);
    // No journal or temporary file may stay beside the database once the connections are closed.
    EXPECT_EQ(FilesIn(File().directoryPath), (std::vector<std::string>{"state.dat"}));
  }
}

TEST_F(StateDatabaseTest, ACurrentFileIsLeftAsItIs) {
  MakeCurrent(kSomeRows);
  // A committed write changes at least the change counter in the header of the file. Equal bytes
  // therefore show that the probes only read, which no query of the rows could prove.
  const std::string bytes = Bytes();
  CapturingLog log;
  EXPECT_TRUE(PrepareStateDatabase());
  EXPECT_TRUE(CheckOrClearStateDatabase());
  EXPECT_EQ(Strings(log.Messages()), std::vector<std::string>());
  EXPECT_EQ(Bytes(), bytes);
}

// ---------------------------------------------------------------------------
// Upgrades

TEST_F(StateDatabaseTest, TheOldestFormIsRaisedKeepingItsRows) {
  // This form lacks something at nearly every probe, so a single call has to take the upgrade
  // steps one after the other, each on what the step before it left.
  Make(kOldestForm);
  CapturingLog log;
  EXPECT_TRUE(PrepareStateDatabase());
  EXPECT_EQ(Strings(log.Messages()), std::vector<std::string>());
  // Only restores needs a list of its own. The columns added to history and file_states stand at
  // the end of a new table too, in the same order.
  ExpectSchema({{"restores", kRaisedRestoresColumns}});

  // Each name keeps its old row id as its id, so the details find it.
  EXPECT_EQ(Query("SELECT file_id, filename FROM history_files ORDER BY file_id"),
            (std::vector<std::string>{"5|C:\\a.txt", "9|C:\\b.txt"}));
  // The ids 5 and 9 have a gap on purpose. Detail 1 points to 9 and detail 2 to 5, so if the names
  // were renumbered 1 and 2 when file_id is introduced, the join would find nothing.
  EXPECT_EQ(Query("SELECT d.id, f.filename FROM history_details d JOIN history_files f ON f.file_id = d.file_id "
                  "ORDER BY d.id"),
            (std::vector<std::string>{"1|C:\\b.txt", "2|C:\\a.txt"}));
  // The added rdiff and patchtime have no default, so an old row gets NULL in both: it has a state
  // but no signature yet.
  EXPECT_EQ(Query("SELECT * FROM file_states"), (std::vector<std::string>{"1|C:\\a.txt|NULL|NULL"}));
  // The type stays 1, as inserted, where its default is 0. A step that rebuilt the table without
  // copying the column would show here, while the added columns read their default 0.
  EXPECT_EQ(Query("SELECT backup_id, type, reported, rate_over_time_min, receive_sleep_time FROM history"),
            (std::vector<std::string>{"1|1|0|0|0"}));
  EXPECT_EQ(Query("SELECT restore_id, result, internal, reported, kestra_network_latency, requester FROM restores"),
            (std::vector<std::string>{"3|-1|0|0|0|NULL"}));
}

TEST_F(StateDatabaseTest, ARestoresTableWithoutRequesterGetsOnlyThatColumn) {
  // A current file as the versions before the requester made it.
  MakeCurrent(kSomeRows);
  // CREATE TABLE AS keeps neither the primary key nor the defaults, so r only carries the rows
  // over while restores is written out in full without requester. The table has no index of its
  // own that dropping it would lose.
  testing_support::MakeDatabase(File(),
                                "CREATE TABLE r AS SELECT * FROM restores;"
                                "DROP TABLE restores;"
                                "CREATE TABLE restores (restore_id INTEGER PRIMARY KEY, request_time INTEGER NOT NULL,"
                                " start_time INTEGER, end_time INTEGER, result INTEGER DEFAULT -1,"
                                " machine_id TEXT NOT NULL, machine_alias TEXT NOT NULL, encryption_key TEXT NOT NULL,"
                                " reported INTEGER NOT NULL DEFAULT 0, rate_over_time_min INTEGER NOT NULL DEFAULT 0,"
                                " rate_over_time_max INTEGER NOT NULL DEFAULT 0,"
                                " rate_over_time_avg INTEGER NOT NULL DEFAULT 0,"
                                " kestra_network_latency INTEGER NOT NULL DEFAULT 0,"
                                " internal INTEGER NOT NULL DEFAULT 0);"
                                "INSERT INTO restores SELECT restore_id, request_time, start_time, end_time, result,"
                                " machine_id, machine_alias, encryption_key, reported, rate_over_time_min,"
                                " rate_over_time_max, rate_over_time_avg, kestra_network_latency, internal FROM r;"
                                "DROP TABLE r;");
  CapturingLog log;
  // CheckStateDatabase alone is enough: it applies the upgrade itself and reports the form the
  // file has afterwards, not the one it found.
  EXPECT_EQ(CheckStateDatabase(), state_result::kResultStateDatabaseCurrent);
  EXPECT_EQ(Strings(log.Messages()), std::vector<std::string>());
  // No other column list is given, because requester is the last column of a new table and
  // appending it yields the same order.
  ExpectSchema();
  EXPECT_EQ(Query("SELECT restore_id, machine_id, requester FROM restores"),
            (std::vector<std::string>{"3|machine|NULL"}));
}

TEST_F(StateDatabaseTest, AHistoryWithReportedGetsOnlyTheStatistics) {
  // Everything current but the statistics of history and restores.
  Make(
      "CREATE TABLE file_states (state INTEGER NOT NULL, filename TEXT NOT NULL UNIQUE, rdiff BLOB,"
      " patchtime INTEGER);"
      "CREATE INDEX file_states_idx ON file_states(filename);"
      "CREATE TABLE history (backup_id INTEGER PRIMARY KEY, start_date INTEGER NOT NULL, end_date INTEGER NOT NULL,"
      " result INTEGER NOT NULL, files INTEGER NOT NULL, size INTEGER NOT NULL, type INTEGER NOT NULL DEFAULT 0,"
      " reported INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE history_details (id INTEGER PRIMARY KEY, backup_id INTEGER NOT NULL, file_id INTEGER NOT NULL,"
      " flags INTEGER NOT NULL, patch_size INTEGER NOT NULL, file_size INTEGER NOT NULL,"
      " prepare_time INTEGER NOT NULL, send_time INTEGER NOT NULL, mtime INTEGER NOT NULL);"
      "CREATE INDEX history_details_file_idx ON history_details(file_id);"
      "CREATE INDEX history_details_backup_idx ON history_details(backup_id);"
      "CREATE TABLE history_files (file_id INTEGER PRIMARY KEY, filename TEXT NOT NULL);"
      "CREATE TABLE history_messages (backup_id INTEGER, message_id INTEGER, int_param INTEGER,"
      " string_param INTEGER);"
      "CREATE INDEX history_messages_backup_idx ON history_messages(backup_id);"
      "CREATE TABLE restores (restore_id INTEGER PRIMARY KEY, request_time INTEGER NOT NULL, start_time INTEGER,"
      " end_time INTEGER, result INTEGER DEFAULT -1, machine_id TEXT NOT NULL, machine_alias TEXT NOT NULL,"
      " encryption_key TEXT NOT NULL, internal INTEGER NOT NULL DEFAULT 0, reported INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE restore_files (restore_id INTEGER NOT NULL, restore_time INTEGER, manifest_path TEXT NOT NULL,"
      " file_size INTEGER NOT NULL, timestamp INTEGER NOT NULL, ctime INTEGER NOT NULL,"
      " attributes INTEGER NOT NULL, target_path TEXT NOT NULL, overwrite INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE vss_restores (vss_restore_id INTEGER PRIMARY KEY, request_time INTEGER, start_time INTEGER,"
      " end_time INTEGER, result INTEGER, staging_directory TEXT, authoritative INTEGER);"
      "CREATE TABLE vss_results (vss_restore_id INTEGER, backup_set_id INTEGER, component_result INTEGER,"
      " writer_status INTEGER, restore_flags INTEGER);"
      "INSERT INTO history (backup_id, start_date, end_date, result, files, size, reported)"
      " VALUES (1, 100, 200, 0, 2, 300, 1);");
  CapturingLog log;
  // The form above also lacks page_maps and the requester of restores and of vss_restores. The
  // same call has to add these, since ExpectSchema below asks for every table and column.
  EXPECT_EQ(CheckStateDatabase(), state_result::kResultStateDatabaseCurrent);
  EXPECT_EQ(Strings(log.Messages()), std::vector<std::string>());
  // reported stays where it was: only the statistics were added.
  ExpectSchema({{"restores", kRaisedRestoresColumns}});
  // The row was inserted with reported 1, not the default 0, so a step that added or rebuilt the
  // column again would be seen. The statistics start at 0.
  EXPECT_EQ(Query("SELECT reported, send_sleep_time, receive_sleep_time FROM history"),
            (std::vector<std::string>{"1|0|0"}));
}

TEST_F(StateDatabaseTest, AStepLeftHalfDoneByAnEarlierVersionIsCompleted) {
  // Each change leaves one part of a step present and the rest absent. A probe that looks at a
  // single column or table and takes the step as wholly done or wholly missing would skip a column
  // or add one twice.
  struct Case {
    const char* name;
    const char* change;  // made to the oldest form: part of a step already taken
  };
  const Case cases[] = {
      {"restores reported before history", "ALTER TABLE restores ADD COLUMN reported INTEGER NOT NULL DEFAULT 0"},
      {"some statistics",
       "ALTER TABLE history ADD COLUMN reported INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE restores ADD COLUMN reported INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE history ADD COLUMN rate_over_time_min INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE restores ADD COLUMN rate_over_time_min INTEGER NOT NULL DEFAULT 0"},
      {"vss_results without vss_restores",
       "CREATE TABLE vss_results (vss_restore_id INTEGER, backup_set_id INTEGER, component_result INTEGER,"
       " writer_status INTEGER, restore_flags INTEGER)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the oldest form again, as the case before has raised the file to the
    // current one.
    Make(kOldestForm);
    testing_support::MakeDatabase(File(), c.change);
    CapturingLog log;
    EXPECT_TRUE(PrepareStateDatabase());
    EXPECT_TRUE(log.Messages().empty());
    // Every table has every current column (restores in the order its
    // columns were added), and the rows are kept.
    for (const auto& table : kCurrentColumns) {
      // Sorted copies are compared, because the order depends on which part was there first: with
      // reported already in restores, internal is appended after it, while the full upgrade adds
      // internal before reported.
      std::vector<std::string> expected = table.second;
      std::vector<std::string> columns = Columns(table.first);
      std::sort(expected.begin(), expected.end());
      std::sort(columns.begin(), columns.end());
      EXPECT_EQ(columns, expected) << table.first;
    }
    // Only the two old columns are read. What counts here is that completing a half-done step
    // loses no row and keeps the file ids 5 and 9.
    EXPECT_EQ(Query("SELECT state, filename FROM file_states"), (std::vector<std::string>{"1|C:\\a.txt"}));
    EXPECT_EQ(Query("SELECT file_id, filename FROM history_files ORDER BY file_id"),
              (std::vector<std::string>{"5|C:\\a.txt", "9|C:\\b.txt"}));
  }
}

TEST_F(StateDatabaseTest, AStepThatFailsLeavesNothingOfItselfAndTheFileIsCleared) {
  // A column whose name differs from the one the step adds only in case:
  // the probe does not see it, the engine refuses to add the column twice.
  Make(kOldestForm);
  // SQLite compares column names without regard to case, so adding reported beside Reported is an
  // error that arises in the middle of the step.
  testing_support::MakeDatabase(File(), "ALTER TABLE restores ADD COLUMN Reported INTEGER");
  {
    CapturingLog log;
    // A statement that fails on what the file holds makes it invalid, unlike a lock or an I/O
    // error, after which the file must be kept for a later try.
    EXPECT_EQ(CheckStateDatabase(), state_result::kResultStateDatabaseInvalid);
    const std::vector<std::string> lines = Strings(log.Messages());
    ASSERT_EQ(lines.size(), 1u);
    // The line starts with the engine's result code; 1 is SQLITE_ERROR, the general code for a
    // statement that can't be run. Calling rfind with position 0 tests for a prefix.
    EXPECT_EQ(lines[0].rfind("Invalid state database: 1, ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("duplicate column name: reported"), std::string::npos) << lines[0];
  }
  // The step's first column was not kept; the steps before it are done.
  std::vector<std::string> history;
  // Cuts each description at the first bar to get the name: "type|INTEGER|1|0|0" becomes "type".
  for (const std::string& column : Columns("history")) history.push_back(column.substr(0, column.find('|')));
  // The last column of the oldest history is type. Had the transaction not been rolled back, the
  // reported column that the same step gives history before it turns to restores would follow it.
  EXPECT_EQ(history.back(), "type");
  // The table had no file_id before, so reading it shows that the earlier step was committed in a
  // transaction of its own and isn't undone by the later failure.
  EXPECT_EQ(Query("SELECT file_id, filename FROM history_files ORDER BY file_id"),
            (std::vector<std::string>{"5|C:\\a.txt", "9|C:\\b.txt"}));

  // No upgrade fits what the file holds: it is cleared, as a file lacking a
  // table is, and ends current.
  CapturingLog log;
  EXPECT_TRUE(PrepareStateDatabase());
  EXPECT_TRUE(log.Contains("Invalid state database, clearing"));
  // The clear drops restores with its odd column, so the second check passes and the file need not
  // be emptied.
  EXPECT_FALSE(log.Contains("Deleted corrupt state db"));
  // After a clear restores is a new table, so it has the order of a new file and not the raised
  // one.
  ExpectSchema();
  EXPECT_TRUE(Query("SELECT * FROM file_states").empty());
}

// ---------------------------------------------------------------------------
// Clearing and replacing

TEST_F(StateDatabaseTest, AFileLackingABaseTableIsClearedKeepingTheSystemStateRestores) {
  MakeCurrent(kSomeRows);
  // One missing base table is enough. It isn't simply created again, because no upgrade step
  // stands for it, and the whole set is made anew.
  testing_support::MakeDatabase(File(), "DROP TABLE restore_files");
  EXPECT_EQ(CheckStateDatabase(), state_result::kResultStateDatabaseInvalid);

  CapturingLog log;
  EXPECT_TRUE(PrepareStateDatabase());
  // Just one line: the missing table is found by the probe and not by a failing statement, so no
  // line with an engine code comes before it.
  EXPECT_EQ(Strings(log.Messages()), (std::vector<std::string>{"Invalid state database, clearing"}));
  ExpectSchema();
  // These tables aren't among those CreateStateTables drops, so a pending system-state restore
  // outlives the loss of the backup state.
  EXPECT_EQ(Query("SELECT vss_restore_id, request_time FROM vss_restores"), (std::vector<std::string>{"7|100"}));
  EXPECT_EQ(Query("SELECT * FROM vss_results"), (std::vector<std::string>{"7|1|0|0|0"}));
  EXPECT_EQ(Query("SELECT * FROM history_messages"), (std::vector<std::string>{"1|2|3|text"}));
  for (const char* table : {"file_states", "history", "restores"}) {
    EXPECT_EQ(Query((std::string("SELECT COUNT(*) FROM ") + table).c_str()), (std::vector<std::string>{"0"})) << table;
  }
}

TEST_F(StateDatabaseTest, ADamagedFileIsEmptiedInPlaceAndRebuilt) {
  struct Case {
    const char* name;
    std::function<void(StateDatabaseTest&)> make;
    const char* code;  // the engine's, as the first line gives it
  };
  // Random bytes lack the header of a database, which gives 26, SQLITE_NOTADB. The last case keeps
  // the header, 100 bytes long, and spoils only the byte after it, so the engine accepts the file
  // and fails on its content with 11, SQLITE_CORRUPT.
  const Case cases[] = {
      {"random bytes",
       [](StateDatabaseTest& t) { platform::testing::WriteFileBytes(t.File().linuxPath, Garbage(8192)); }, "26"},
      {"random bytes with stale companions",
       [](StateDatabaseTest& t) {
         platform::testing::WriteFileBytes(t.File().linuxPath, Garbage(8192));
         // Names the engine itself would look for beside the database. They hold garbage too, and
         // the listing at the end of the loop requires them to be gone.
         for (const char* suffix : {"-journal", "-wal", "-shm"}) {
           platform::testing::WriteFileBytes(t.File().linuxPath + suffix, Garbage(4096));
         }
       },
       "26"},
      {"corrupt schema page",
       [](StateDatabaseTest& t) {
         t.MakeCurrent(kSomeRows);
         std::string bytes = t.Bytes();
         bytes[100] = '\xFF';  // the page type of the schema's first page
         platform::testing::WriteFileBytes(t.File().linuxPath, bytes);
       },
       "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File().linuxPath);
    c.make(*this);
    CapturingLog log;
    EXPECT_TRUE(PrepareStateDatabase());
    const std::vector<std::string> lines = Strings(log.Messages());
    // The four lines trace the way through the repair: the check fails, the clear is tried, the
    // clear fails on the same damage, and only then is the file emptied. The assertion stops the
    // test before lines that don't exist are read.
    ASSERT_EQ(lines.size(), 4u) << (lines.empty() ? "" : lines[0]);
    EXPECT_EQ(lines[0].rfind(std::string("Invalid state database: ") + c.code + ", ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Invalid state database, clearing");
    EXPECT_EQ(lines[2].rfind("Failed to clear state database: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "Deleted corrupt state db");
    ExpectSchema();
    EXPECT_EQ(Query("SELECT COUNT(*) FROM file_states"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(FilesIn(File().directoryPath), (std::vector<std::string>{"state.dat"}));
  }
}

TEST_F(StateDatabaseTest, ADamagedFileIsEmptiedNotUnlinked) {
  platform::testing::WriteFileBytes(File().linuxPath, Garbage(8192));
  // A second name for the file sees what becomes of it, as a process that
  // holds it open would.
  const std::string other = File().directoryPath + "/other-name";
  // Both names lead to the same file on disk. Had the repair unlinked state.dat and made a new
  // one, the second name would still show the garbage, and the two would no longer be equivalent.
  fs::create_hard_link(File().linuxPath, other);
  EXPECT_TRUE(PrepareStateDatabase());
  EXPECT_EQ(platform::testing::ReadFileBytes(other), Bytes());
  EXPECT_TRUE(fs::equivalent(other, File().linuxPath));
}

TEST_F(StateDatabaseTest, ADamagedFileWhoseCompanionCantGoIsLeftAsItIs) {
  const std::string garbage = Garbage(8192);
  platform::testing::WriteFileBytes(File().linuxPath, garbage);
  // A stale companion that can't be removed: the file must not be emptied
  // with it beside it.
  const std::string shm = File().linuxPath + "-shm";
  // A directory that isn't empty can't be removed by unlink or rmdir, whatever the rights of the
  // user running the test, so the obstacle also holds for root.
  fs::create_directory(shm);
  platform::testing::WriteFileBytes(shm + "/x", "x");
  CapturingLog log;
  EXPECT_FALSE(PrepareStateDatabase());
  EXPECT_TRUE(log.Contains("Failed to delete corrupt state db")) << ::testing::PrintToString(Strings(log.Messages()));
  EXPECT_FALSE(log.Contains("Deleted corrupt state db"));
  // The companions must go before the file is emptied. With the order reversed the garbage would
  // already be lost when the removal fails, and the file would be left empty beside a stale
  // companion.
  EXPECT_EQ(Bytes(), garbage);
}

// ---------------------------------------------------------------------------
// Files that can't be read or changed now

TEST_F(StateDatabaseTest, AFileLockedByAnotherProcessKeepsItsRows) {
  struct Case {
    const char* name;
    std::function<void(StateDatabaseTest&)> make;
    const char* lock;  // taken by this process while the child prepares the file
    const char* role;  // of the child
  };
  // These three makers give a file that needs no write, one that needs upgrades and one that needs
  // clearing; each is tried under both locks.
  const auto current = [](StateDatabaseTest& t) { t.MakeCurrent(kSomeRows); };
  const auto oldest = [](StateDatabaseTest& t) { t.Make(kOldestForm); };
  const auto incomplete = [](StateDatabaseTest& t) {
    t.MakeCurrent(kSomeRows);
    testing_support::MakeDatabase(t.File(), "DROP TABLE restore_files");
  };
  // An exclusive lock keeps readers out; a reserved one only other writers.
  const Case cases[] = {
      {"current, exclusive", current, "BEGIN EXCLUSIVE", "fails"},
      {"current, reserved", current, "BEGIN IMMEDIATE", "succeeds"},
      {"oldest form, exclusive", oldest, "BEGIN EXCLUSIVE", "fails"},
      {"oldest form, reserved", oldest, "BEGIN IMMEDIATE", "fails"},
      {"without restore_files, exclusive", incomplete, "BEGIN EXCLUSIVE", "fails"},
      {"without restore_files, reserved", incomplete, "BEGIN IMMEDIATE", "fails"},
  };
  // Only the current file under the reserved lock succeeds, since checking it takes reads alone.
  // An upgrade or a clear needs the write lock, which the holder has, and under an exclusive lock
  // even the first read fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(*this);
    const std::string bytes = Bytes();
    {
      SqliteDatabase holder;
      holder.Open(File().windowsPath);
      holder.ExecuteUpdate(c.lock);
      // The child runs to its end while the lock is held, so it can't get through by waiting. It
      // checks its own return value and log lines; here only its success counts.
      EXPECT_TRUE(testing_support::RunDatabaseChild("StateDatabaseChild.DISABLED_Role", c.role, File()));
      // The holder has changed nothing, so giving up its transaction leaves the bytes as they
      // were. Any difference found below would be the child's doing.
      EXPECT_TRUE(holder.SafeRollback());
    }
    EXPECT_EQ(Bytes(), bytes);
  }
  // Once the lock is gone, the file is prepared as any other.
  EXPECT_TRUE(PrepareStateDatabase());
  // The file is the one of the last case, without restore_files. It is cleared now that it can be
  // written, and the row 7 of vss_restores remains.
  EXPECT_EQ(Query("SELECT vss_restore_id FROM vss_restores"), (std::vector<std::string>{"7"}));
}

TEST_F(StateDatabaseTest, WithoutADataDirectoryNothingIsOpened) {
  RegistryKey root(GetMachineRegistryPath());
  ASSERT_TRUE(root.SetStringValue(GetDataPathValueName(), "Q:\\missing"));
  // A process of its own: this one keeps the data directory it found.
  EXPECT_TRUE(testing_support::RunDatabaseChild("StateDatabaseChild.DISABLED_Role", "no-data-directory", File()));
  // This looks into the directory of the fixture: the child must fail outright and not fall back
  // to the usual place.
  EXPECT_FALSE(Exists());
}

// ---------------------------------------------------------------------------
// The file's permissions

fs::perms PermissionsOf(const std::string& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Mode 0660. PermissionsOf keeps all the mode bits, so a stray set-id or sticky bit would fail the
// comparison as well.
constexpr fs::perms kOwnerAndGroup =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write;

TEST_F(StateDatabaseTest, ANewFileIsOpenToItsOwnerAndGroupAloneWhateverTheUmask) {
  // A mode merely passed when the file is created would be cut by the umask: 0660 becomes 0640
  // under 022 and 0600 under 077. Under 0 nothing is cut, so a mode that is too wide would show.
  for (const unsigned mask : {0u, 022u, 077u}) {
    SCOPED_TRACE(mask);
    // Each round needs a file made under its own umask, because an existing one keeps its
    // permissions. The companions go too, as they belong to the database being removed.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(File().linuxPath + suffix);
    const platform::testing::ScopedUmask umask(mask);
    ASSERT_TRUE(PrepareStateDatabase());
    EXPECT_EQ(PermissionsOf(File().linuxPath), kOwnerAndGroup);
    // The file is made under a name of its own and moved to its name once
    // it has its permissions; nothing of that is left beside it.
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(File().linuxPath).parent_path()))
      EXPECT_NE(entry.path().extension(), ".new") << entry.path();

    // The engine's companions take the file's mode: the journal of a write
    // in progress, then the WAL and its index.
    SqliteDatabase db;
    OpenStateDatabase(db);
    db.ExecuteUpdate("BEGIN IMMEDIATE");
    // The engine makes the journal when a transaction first changes a page and deletes it at the
    // commit, so its mode can be read only between the two.
    db.ExecuteUpdate("INSERT INTO file_states (state, filename) VALUES (1, 'C:\\a.txt')");
    EXPECT_EQ(PermissionsOf(File().linuxPath + "-journal"), kOwnerAndGroup);
    db.ExecuteUpdate("COMMIT");
    // Setting the journal mode answers with a row holding the new mode, so it is run as a query
    // and its row fetched.
    db.ExecuteQuery("PRAGMA journal_mode=WAL").NextRow();
    db.ExecuteUpdate("INSERT INTO file_states (state, filename) VALUES (1, 'C:\\b.txt')");
    // Checked before Close, because the last connection to leave a database in WAL mode normally
    // writes the log back and deletes both companions.
    EXPECT_EQ(PermissionsOf(File().linuxPath + "-wal"), kOwnerAndGroup);
    EXPECT_EQ(PermissionsOf(File().linuxPath + "-shm"), kOwnerAndGroup);
    db.Close();
    EXPECT_EQ(PermissionsOf(File().linuxPath), kOwnerAndGroup);
  }
}

TEST_F(StateDatabaseTest, AnExistingFileKeepsItsPermissions) {
  struct Case {
    const char* name;
    std::function<void(StateDatabaseTest&)> make;
  };
  // The empty case matters because the file exists but gets its whole schema from the preparation:
  // filling it must not count as making it.
  const Case cases[] = {
      {"empty", [](StateDatabaseTest& t) { platform::testing::WriteFileBytes(t.File().linuxPath, ""); }},
      {"current", [](StateDatabaseTest& t) { t.MakeCurrent(kSomeRows); }},
  };
  // Mode 0664, wider than a new file gets, so narrowing it to 0660 would be noticed.
  const fs::perms wider = kOwnerAndGroup | fs::perms::others_read;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File().linuxPath);
    c.make(*this);
    // Set after the file is made, since MakeCurrent lets the routine create it with mode 0660.
    fs::permissions(File().linuxPath, wider);
    EXPECT_TRUE(PrepareStateDatabase());
    SqliteDatabase db;
    OpenStateDatabase(db);
    // Read after both the preparation and a further open, so neither may touch the mode.
    EXPECT_EQ(PermissionsOf(File().linuxPath), wider);
  }
}

// The other databases of the data directory name every file the machine
// backs up (with its hashes and changes): only the service writes them and
// the programs of its group read them. Each store makes its file so, and
// takes from one an older version left open to all what others had.
TEST_F(StateDatabaseTest, EveryStoreOfTheDataDirectoryKeepsItsFileFromOtherUsers) {
  InitStateSettings(false);
  // Each entry opens its store and closes it again before returning, so the mode is read from a
  // file no longer in use. The entry for changes.dat returns true whatever happens in the
  // constructor short of an exception; for it the test that the file exists is what tells.
  const struct {
    const char* name;
    std::function<bool()> open;
  } stores[] = {
      {"manifest.dat", [] { return SqliteManifest::Create(kDefaultManifestPath, false)->IsOpen(); }},
      {"cache.dat", [] { return ScanCache().IsOpen(); }},
      {"backuptimehashes.dat", [] { return BackupTimeHashStore().IsOpen(); }},
      {"changes.dat", [] { const ChangesDatabase journal; return true; }},
  };
  // Mode 0640: unlike with state.dat, the group may not write.
  const fs::perms kGroupReads = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  const std::string directory = fs::path(File().linuxPath).parent_path();
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    const std::string path = directory + "/" + store.name;
    {
      // With no umask to help, the store itself has to keep the file from others and its group
      // from writing.
      const platform::testing::ScopedUmask umask(0);
      EXPECT_TRUE(store.open());
    }
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(PermissionsOf(path), kGroupReads);
    // Widens the file to 0644. Opening it again must bring it back to 0640, the opposite of
    // state.dat, whose existing permissions are kept.
    fs::permissions(path, kGroupReads | fs::perms::others_read);
    store.open();
    EXPECT_EQ(PermissionsOf(path), kGroupReads);
  }
  // Ends what InitStateSettings began before the first store was opened; the stores are closed by
  // now.
  ReleaseStateSettings();
}

// ---------------------------------------------------------------------------
// Child processes

// The body of every child process; never runs on its own.
TEST(StateDatabaseChild, DISABLED_Role) {
  const testing_support::DatabaseChild child;
  // Being disabled keeps the test out of ordinary runs. When disabled tests are asked for
  // explicitly, it starts without a parent and is skipped here.
  if (!child.IsChild()) GTEST_SKIP() << "runs only as a child of a state database test";
  const std::string role = child.Role();
  // A child runs none of the fixture's code, so it sets up the branding itself before it asks for
  // any path.
  const testing_support::ScopedBranding branding;
  // The parent keeps its lock until the child has ended, so a longer wait could not succeed and
  // would only slow each locked case.
  sqlite_database_testing::SetBusyTimeout(200);
  CapturingLog log;
  if (role == "fails") {
    EXPECT_FALSE(PrepareStateDatabase());
    // The failure has to come from the lock, not from some other fault that would also make the
    // call return false.
    EXPECT_TRUE(log.Contains("database is locked")) << (log.Messages().empty() ? "" : log.Messages()[0]);
    // Neither line may appear: both belong to the emptying of a damaged file, and a file that is
    // only locked must not even be tried for that.
    EXPECT_FALSE(log.Contains("Deleted corrupt state db"));
    EXPECT_FALSE(log.Contains("Failed to delete corrupt state db"));
  } else if (role == "succeeds") {
    EXPECT_TRUE(PrepareStateDatabase());
    EXPECT_TRUE(log.Messages().empty());
  } else if (role == "no-data-directory") {
    EXPECT_EQ(GetDataFilePath(kDataStateDatabase), "");
    EXPECT_FALSE(PrepareStateDatabase());
    // Without a directory the path is empty, and the open reports 14, SQLITE_CANTOPEN. SQLite
    // itself would take an empty name for a temporary database, so the failure must come before
    // the engine gets it.
    EXPECT_TRUE(log.Contains("Invalid state database: 14, ")) << (log.Messages().empty() ? "" : log.Messages()[0]);
  } else {
    // A role mistyped in a parent test would otherwise check nothing and count as a success.
    ADD_FAILURE() << "unknown role " << role;
  }
}

}  // namespace
