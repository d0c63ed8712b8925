#include "backup/changes/FilterLogUpdater.h"

#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/testing/SqliteRows.h"
#include "common/database/SqliteDatabase.h"
#include "common/settings/FileLocations.h"
#include "common/state/ChangesDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ChangeJournal.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::LambdaWorker;
using testing_support::Utf8;
using testing_support::Utf8Of;

constexpr const char* kJournalPath = "Q:\\data\\changes.dat";
constexpr const char* kVolume = "\\Device\\HarddiskVolume1";

DevicePath File(const std::string& path) { return DevicePath(kVolume, Utf8(path)); }

// A raw connection to a file, for what the wrapper would hide: the schema
// rows as the engine keeps them, a read lock held open.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK); }
  ~RawConnection() { sqlite3_close(m_db); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Every row of the query, its columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
    const std::vector<std::string> rows = testing_support::StatementRows(statement);
    sqlite3_finalize(statement);
    return rows;
  }

  void Execute(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
  }

 private:
  sqlite3* m_db = nullptr;
};

class FilterLogUpdaterTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    ASSERT_EQ(GetDataFilePath(kDataChangeJournal), kJournalPath);
    ChangedFileIdCache::Instance().Clear();
  }
  void TearDown() override { sqlite_database_testing::SetBusyTimeout(-1); }

  std::string JournalLinuxPath() const { return m_data + "/changes.dat"; }

  // The journal's rows, for comparing whole tables.
  std::vector<std::string> Files() { return RawConnection(JournalLinuxPath()).Rows("SELECT id,device,filename FROM files ORDER BY id"); }
  std::vector<std::string> Ops() {
    return RawConnection(JournalLinuxPath())
        .Rows("SELECT filename_id,timestamp,type,start,end FROM ops ORDER BY filename_id,timestamp");
  }
  std::vector<std::string> Schema() {
    return RawConnection(JournalLinuxPath()).Rows("SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY rowid");
  }

  testing_support::ScopedBranding m_branding;
  std::string m_data;
};

// The file's schema, row by row as the engine keeps it (what the sqlite3
// shell's .schema prints, without its semicolons).
const std::vector<std::string> kSchema = {
    "table|files|files|CREATE TABLE files (\nid INTEGER PRIMARY KEY,\ndevice TEXT NOT NULL,\nfilename TEXT NOT NULL\n)",
    "index|files_filename_idx|files|CREATE INDEX files_filename_idx ON files(device,filename)",
    "table|ops|ops|CREATE TABLE ops (\nfilename_id INTEGER NOT NULL,\ntimestamp INTEGER NOT NULL,\ntype INTEGER NOT "
    "NULL,\nstart INTEGER NOT NULL,\nend INTEGER NOT NULL\n)",
    "index|ops_filename_timestamp_idx|ops|CREATE INDEX ops_filename_timestamp_idx ON ops(filename_id, timestamp)",
};

// ---------------------------------------------------------------------------
// The schema

TEST_F(FilterLogUpdaterTest, AFirstWriterMakesTheSchemaWithTheEnginesDefaultPageSize) {
  { FilterLogUpdater writer; }
  EXPECT_EQ(Schema(), kSchema);
  // Nothing set the page size: a fresh file of the engine's default.
  RawConnection fresh(m_data + "/fresh.db");
  fresh.Execute("CREATE TABLE t(x)");
  EXPECT_EQ(RawConnection(JournalLinuxPath()).Rows("PRAGMA page_size"), fresh.Rows("PRAGMA page_size"));
}

// A file of an older version: the index is replaced in place and every row
// stays.
TEST_F(FilterLogUpdaterTest, AnOlderIndexIsReplacedAndTheRowsKept) {
  {
    RawConnection old(JournalLinuxPath());
    old.Execute(testing_support::kChangeJournalFilesTable);
    old.Execute(testing_support::kChangeJournalFilesIndex);
    old.Execute(testing_support::kChangeJournalOpsTable);
    old.Execute("CREATE INDEX ops_filename_idx ON ops(filename_id)");
    old.Execute("INSERT INTO files(device,filename) VALUES('\\Device\\HarddiskVolume1','\\a')");
    old.Execute("INSERT INTO ops VALUES(1, 10, 0, 0, 4096)");
  }
  { FilterLogUpdater writer; }
  EXPECT_EQ(Schema(), kSchema);
  EXPECT_EQ(Files(), (std::vector<std::string>{"1|\\Device\\HarddiskVolume1|\\a"}));
  EXPECT_EQ(Ops(), (std::vector<std::string>{"1|10|0|0|4096"}));
}

// A file that lacks a table is made anew: what it held is lost.
TEST_F(FilterLogUpdaterTest, AMissingTableRecreatesBothTables) {
  {
    RawConnection old(JournalLinuxPath());
    old.Execute(testing_support::kChangeJournalFilesTable);
    old.Execute("INSERT INTO files(device,filename) VALUES('\\Device\\HarddiskVolume1','\\a')");
  }
  { FilterLogUpdater writer; }
  EXPECT_EQ(Schema(), kSchema);
  EXPECT_TRUE(Files().empty());
}

// A directory in the journal's place can't be opened as a database.
TEST_F(FilterLogUpdaterTest, AJournalThatCantBePreparedThrowsAndFreesTheLock) {
  fs::create_directory(JournalLinuxPath());
  try {
    FilterLogUpdater writer;
    FAIL() << "no exception";
  } catch (const FilterLogUpdaterException& e) {
    EXPECT_EQ(Utf8Of(e.GetMessage()), "Failed to prepare filter log");
  }
  // Another thread gets the lock at once.
  std::atomic<bool> locked{false};
  testing_support::RunOnWorker([&] {
    const ChangesDatabaseLocker lock;
    locked = true;
  });
  EXPECT_TRUE(locked);
}

// ---------------------------------------------------------------------------
// Adding rows

TEST_F(FilterLogUpdaterTest, FindFileIdAddsARowOnceAndAddOperationStoresTheColumns) {
  {
    FilterLogUpdater writer;
    const int64_t a = writer.FindFileId(File("\\a"));
    const int64_t b = writer.FindFileId(File("\\b"));
    EXPECT_EQ(writer.FindFileId(File("\\a")), a);
    EXPECT_NE(a, b);
    // Another device is another file.
    EXPECT_NE(writer.FindFileId(DevicePath("\\Device\\HarddiskVolume2", "\\a")), a);
    EXPECT_TRUE(writer.AddOperation(a, kChangeTruncate, 1000, 8192, 0));
    EXPECT_TRUE(writer.AddOperation(b, kChangeWrite, 2000, 4096, 4608));
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"1|\\Device\\HarddiskVolume1|\\a", "2|\\Device\\HarddiskVolume1|\\b",
                                              "3|\\Device\\HarddiskVolume2|\\a"}));
  EXPECT_EQ(Ops(), (std::vector<std::string>{"1|1000|4|8192|0", "2|2000|0|4096|4608"}));
}

// Everything a writer did is one transaction: other connections see none of
// it before the writer ends, and all of it afterwards.
TEST_F(FilterLogUpdaterTest, AWritersRowsAppearWhenItEnds) {
  { FilterLogUpdater first; }
  std::optional<FilterLogUpdater> writer(std::in_place);
  EXPECT_TRUE(writer->AddOperation(writer->FindFileId(File("\\a")), kChangeCreate, 10, 0, 0));
  EXPECT_TRUE(Files().empty());
  writer.reset();
  EXPECT_EQ(Files().size(), 1u);
}

// The reader folds what the writer stored: kind, size and blocks.
TEST_F(FilterLogUpdaterTest, TheReaderReadsBackWhatTheWriterStored) {
  {
    FilterLogUpdater writer;
    const int64_t grown = writer.FindFileId(File("\\grown"));
    EXPECT_TRUE(writer.AddOperation(grown, kChangeWrite, 10, 4096, 4608));
    EXPECT_TRUE(writer.AddOperation(grown, kChangeTruncate, 20, 8192, 16384));
    const int64_t moved = writer.FindFileId(File("\\moved"));
    EXPECT_TRUE(writer.AddOperation(moved, kChangeWrite, 10, 0, 100));
    EXPECT_TRUE(writer.AddOperation(moved, kChangeRename, 20, 0, 0));
    EXPECT_TRUE(writer.AddOperation(moved, kChangeCreate, 30, 0, 0));
  }
  ChangesDatabase reader;
  const ChangeRecord grown = reader.GetFileChanges(File("\\grown"), 100);
  EXPECT_EQ(grown.kind, ChangeRecord::kInPlace);
  EXPECT_EQ(grown.size, 16384);
  EXPECT_EQ(std::vector<int64_t>(grown.blocks.begin(), grown.blocks.end()), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(reader.GetFileChanges(File("\\moved"), 100).kind, ChangeRecord::kCreatedAgain);
  EXPECT_EQ(reader.GetLastChangeTime(File("\\moved")), 30);
}

// ---------------------------------------------------------------------------
// Commit

// A commit refused (another connection reads the file past the busy
// time-out) is reported; the file is as it was before the writer, and the
// lock is free again.
TEST_F(FilterLogUpdaterTest, AFailedCommitIsReportedAndLeavesTheFileAsItWas) {
  {
    FilterLogUpdater writer;
    EXPECT_TRUE(writer.AddOperation(writer.FindFileId(File("\\before")), kChangeCreate, 1, 0, 0));
  }
  sqlite_database_testing::SetBusyTimeout(100);
  CapturingLog log;
  {
    RawConnection reader(JournalLinuxPath());
    reader.Execute("BEGIN");
    EXPECT_EQ(reader.Rows("SELECT COUNT(*) FROM files"), std::vector<std::string>{"1"});
    FilterLogUpdater writer;
    EXPECT_TRUE(writer.AddOperation(writer.FindFileId(File("\\after")), kChangeCreate, 2, 0, 0));
    EXPECT_FALSE(writer.Commit());
    // Once is enough: the destructor does not try again.
    EXPECT_TRUE(writer.Commit());
    reader.Execute("COMMIT");
  }
  bool logged = false;
  for (const wxString& message : log.Messages())
    logged = logged || Utf8Of(message).rfind("Failed to commit filter log (5: ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(Files(), (std::vector<std::string>{"1|\\Device\\HarddiskVolume1|\\before"}));
  EXPECT_FALSE(fs::exists(JournalLinuxPath() + "-journal"));
  FilterLogUpdater next;
  EXPECT_NE(next.FindFileId(File("\\next")), -1);
}

// A second writer waits until the first one is gone.
TEST_F(FilterLogUpdaterTest, ASecondWriterWaitsForTheFirst) {
  std::optional<FilterLogUpdater> first(std::in_place);
  first->FindFileId(File("\\first"));
  std::promise<void> starting;
  std::atomic<bool> firstGone{false};
  bool constructedAfterFirst = false;
  int64_t seenFiles = -1;
  LambdaWorker worker([&] {
    starting.set_value();
    FilterLogUpdater second;
    constructedAfterFirst = firstGone.load();
    seenFiles = second.FindFileId(File("\\second"));
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  starting.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  firstGone = true;
  first.reset();
  ASSERT_EQ(worker.Wait(), wxTHREAD_NO_ERROR);
  EXPECT_TRUE(constructedAfterFirst);
  // The second sees the first's row and adds its own after it.
  EXPECT_EQ(seenFiles, 2);
}

// ---------------------------------------------------------------------------
// Clean-ups

struct ClearCase {
  const char* name;
  int64_t timestamp;
  std::vector<std::string> files;
  std::vector<std::string> ops;
};

// A file with operations at 10 and 20, cleared up to a time.
TEST_F(FilterLogUpdaterTest, ClearChangesDeletesOperationsUpToTheTimeAndEmptiedFiles) {
  const ClearCase cases[] = {
      {"before both", 5, {"1|\\Device\\HarddiskVolume1|\\a"}, {"1|10|0|0|1", "1|20|0|0|2"}},
      {"between", 15, {"1|\\Device\\HarddiskVolume1|\\a"}, {"1|20|0|0|2"}},
      {"at the newer", 20, {}, {}},
      {"after both", 30, {}, {}},
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(JournalLinuxPath());
    {
      FilterLogUpdater writer;
      const int64_t id = writer.FindFileId(File("\\a"));
      EXPECT_TRUE(writer.AddOperation(id, kChangeWrite, 10, 0, 1));
      EXPECT_TRUE(writer.AddOperation(id, kChangeWrite, 20, 0, 2));
    }
    ChangedFileIdCache::Instance().Put("stale", 1);
    {
      FilterLogUpdater writer;
      DevicePathArray files;
      files.Add(File("\\not in the journal"));
      files.Add(File("\\a"));
      writer.ClearChanges(files, c.timestamp);
    }
    EXPECT_EQ(Files(), c.files);
    EXPECT_EQ(Ops(), c.ops);
    EXPECT_EQ(ChangedFileIdCache::Instance().Size(), 0u);
  }
}

TEST_F(FilterLogUpdaterTest, ClearSentChangesTakesEachFilesOwnTime) {
  {
    FilterLogUpdater writer;
    for (const char* name : {"\\a", "\\b"}) {
      const int64_t id = writer.FindFileId(File(name));
      EXPECT_TRUE(writer.AddOperation(id, kChangeWrite, 10, 0, 1));
      EXPECT_TRUE(writer.AddOperation(id, kChangeWrite, 20, 0, 2));
    }
  }
  {
    FilterLogUpdater writer;
    writer.ClearSentChanges({{File("\\a"), 15}, {File("\\b"), 25}});
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"1|\\Device\\HarddiskVolume1|\\a"}));
  EXPECT_EQ(Ops(), (std::vector<std::string>{"1|20|0|0|2"}));
}

// A clean-up that fails part-way still empties the id cache: the rows it
// deleted before the failure are committed with the writer.
TEST_F(FilterLogUpdaterTest, AFailingCleanUpStillEmptiesTheIdCache) {
  {
    FilterLogUpdater writer;
    EXPECT_TRUE(writer.AddOperation(writer.FindFileId(File("\\a")), kChangeWrite, 5, 0, 1));
  }
  sqlite_database_testing::SetBusyTimeout(0);
  CapturingLog log;
  FilterLogUpdater writer;
  // The ops table goes under the writer's feet: its statements fail.
  {
    RawConnection other(JournalLinuxPath());
    other.Execute("DROP TABLE ops");
  }
  ChangedFileIdCache::Instance().Put("stale", 1);
  DevicePathArray files;
  files.Add(File("\\a"));
  writer.ClearChanges(files, 10);
  EXPECT_EQ(ChangedFileIdCache::Instance().Size(), 0u);
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to clear file changes ("));
  ChangedFileIdCache::Instance().Put("stale", 1);
  writer.PurgeOrphans();
  EXPECT_EQ(ChangedFileIdCache::Instance().Size(), 0u);
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to clear state on synchronized files ("));
}

TEST_F(FilterLogUpdaterTest, ClearAndPurgeOrphans) {
  {
    FilterLogUpdater writer;
    const int64_t kept = writer.FindFileId(File("\\kept"));
    EXPECT_TRUE(writer.AddOperation(kept, kChangeCreate, 10, 0, 0));
    writer.FindFileId(File("\\without operations"));
    EXPECT_TRUE(writer.AddOperation(99, kChangeWrite, 10, 0, 1));  // no file row
  }
  ChangedFileIdCache::Instance().Put("stale", 1);
  {
    FilterLogUpdater writer;
    writer.PurgeOrphans();
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"1|\\Device\\HarddiskVolume1|\\kept"}));
  EXPECT_EQ(Ops(), (std::vector<std::string>{"1|10|1|0|0"}));
  EXPECT_EQ(ChangedFileIdCache::Instance().Size(), 0u);

  ChangedFileIdCache::Instance().Put("stale", 1);
  {
    FilterLogUpdater writer;
    writer.Clear();
  }
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(ChangedFileIdCache::Instance().Size(), 0u);
}

// ---------------------------------------------------------------------------
// Compaction

TEST_F(FilterLogUpdaterTest, CompactionRule) {
  struct Case {
    int64_t pageSize, freePages, totalPages;
    bool worth;
  };
  const Case cases[] = {
      {1024, 2600, 10000, true},     // 26 %
      {1024, 2500, 10000, false},    // exactly 25 %
      {1024, 5121, 100000, true},    // 5121 KiB, past 5 MiB
      {1024, 5120, 100000, false},   // exactly 5 MiB
      {4096, 1281, 100000, true},    // past 5 MiB in larger pages
      {1024, 0, 0, false},           // an empty file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterLogUpdater::IsWorthCompacting(c.pageSize, c.freePages, c.totalPages), c.worth)
        << c.freePages << " of " << c.totalPages << " pages of " << c.pageSize;
  }
}

// Compact on real files: one that freed most of its pages shrinks, one
// with almost none free stays as it is.
TEST_F(FilterLogUpdaterTest, CompactVacuumsOnlyAFileWithManyFreePages) {
  const std::string padding(200, 'x');
  for (const bool deleteMost : {true, false}) {
    SCOPED_TRACE(deleteMost ? "most rows deleted" : "few rows deleted");
    fs::remove(JournalLinuxPath());
    {
      FilterLogUpdater writer;
      for (int i = 0; i < 2000; ++i) writer.FindFileId(File("\\" + std::to_string(i) + padding));
    }
    {
      RawConnection db(JournalLinuxPath());
      db.Execute(deleteMost ? "DELETE FROM files WHERE id > 100" : "DELETE FROM files WHERE id > 1990");
    }
    const auto before = fs::file_size(JournalLinuxPath());
    FilterLogUpdater::Compact();
    const auto after = fs::file_size(JournalLinuxPath());
    if (deleteMost)
      EXPECT_LT(after, before / 2);
    else
      EXPECT_EQ(after, before);
  }
}

}  // namespace
