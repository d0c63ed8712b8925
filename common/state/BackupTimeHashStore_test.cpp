/*
 * Runs the store against a real database file and checks it from outside, with SQL the fixture
 * sends straight to that file. The fixture makes the data directory before each of its tests,
 * without the database, so the store's constructor has to create it unless the test put a file
 * there first. Stores often live in an inner scope, because the destructor closes the database and
 * the rows are then read from a closed file. Where a failure while opening is expected, the
 * capturing log is made before the store, since the constructor does the logging.
 */
#include "common/state/BackupTimeHashStore.h"

#include "common/settings/FileLocations.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::Utf8;

constexpr const char* kHashesPath = "Q:\\data\\backuptimehashes.dat";

// True when some error line of the log starts with the text.
// A map of (UTF-8 name, backup time, hash) entries.
struct Entry {
  std::string name;
  int64_t backupTime;
  std::string hash;
};
// The map sorts by name, so AddHashes stores the entries in that order and not in the order
// listed; a name listed twice would keep its later entry.
BackupTimeHashMap Hashes(const std::vector<Entry>& entries) {
  BackupTimeHashMap hashes;
  for (const Entry& entry : entries) hashes[Utf8(entry.name)] = BackupTimeHash{entry.backupTime, Utf8(entry.hash)};
  return hashes;
}

// The data directory Q:\data, without backuptimehashes.dat at first.
class BackupTimeHashStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string data;
    // A fatal assertion inside the helper only leaves the helper; this wrapper makes SetUp stop
    // too, rather than go on with an empty directory name.
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data));
    m_file.reset(new testing_support::DatabaseFile(data, "backuptimehashes.dat"));
    ASSERT_EQ(m_file->windowsPath, kHashesPath);
  }

  const testing_support::DatabaseFile& File() const { return *m_file; }
  bool Exists() const { return fs::exists(m_file->linuxPath); }

  // Also changes a file that already has rows: the store has no public method that writes
  // restorehash, so the tests set it with SQL.
  void Run(const std::string& sql) const { testing_support::MakeDatabase(*m_file, sql.c_str()); }
  std::vector<std::string> Query(const std::string& sql) const { return testing_support::Rows(*m_file, sql); }

  // Every row as "filename|backuptime|backuphash|restorehash", by name.
  std::vector<std::string> Rows() const {
    // SQLite compares text by bytes by default, so C:\A.txt comes before C:\a.txt in the expected
    // rows.
    return Query("SELECT filename, backuptime, backuphash, restorehash FROM hashes ORDER BY filename");
  }
  std::vector<std::string> Schema() const {
    // Descending type puts the table before its indexes; the indexes then follow by name,
    // backuptime before filename.
    return Query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type DESC, name");
  }

 private:
  testing_support::ScopedBranding m_branding;
  std::unique_ptr<testing_support::DatabaseFile> m_file;
};

TEST_F(BackupTimeHashStoreTest, ANewFileGetsTheTableAndBothIndexes) {
  ASSERT_FALSE(Exists());
  {
    BackupTimeHashStore store;
    EXPECT_TRUE(store.IsOpen());
  }
  // sqlite_master keeps the text of each CREATE statement, so a change of wording in the store's
  // SQL fails here as well as a change of columns.
  EXPECT_EQ(Schema(),
            (std::vector<std::string>{
                "table|hashes|hashes|CREATE TABLE hashes (filename TEXT NOT NULL, backuptime INTEGER NOT NULL, "
                "backuphash TEXT NOT NULL, restorehash TEXT DEFAULT NULL)",
                "index|hashes_backuptime_idx|hashes|CREATE INDEX hashes_backuptime_idx ON hashes(backuptime)",
                "index|hashes_filename_idx|hashes|CREATE INDEX hashes_filename_idx ON hashes(filename)",
            }));
  EXPECT_EQ(Query("PRAGMA page_size"), std::vector<std::string>{"4096"});
}

TEST_F(BackupTimeHashStoreTest, ALaterBackupReplacesTheRowAndClearsTheRestoreHash) {
  const std::string umlaut = "C:\\d\xC3\xAFr\\\xC3\xA4.txt";  // C:\dïr\ä.txt
  {
    BackupTimeHashStore store;
    // The two names differ only in case and must get a row each. 0x1234567890 is 78187493520, too
    // large for 32 bits, so a time cut short on its way to the file would show.
    ASSERT_TRUE(store.AddHashes(Hashes({{"C:\\a.txt", 100, "aaaa"}, {"C:\\A.txt", 0x1234567890LL, "bbbb"}})));
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"C:\\A.txt|78187493520|bbbb|NULL", "C:\\a.txt|100|aaaa|NULL"}));

  // The verification has restored both versions.
  Run("UPDATE hashes SET restorehash = 'checked'");
  {
    BackupTimeHashStore store;
    // Both ways through AddHashes: the update finds a.txt and changes one row, so no insert
    // follows; for the umlaut name it changes none, and the insert adds the row. A.txt isn't in
    // this batch and keeps its restore hash.
    ASSERT_TRUE(store.AddHashes(Hashes({{"C:\\a.txt", 300, "cccc"}, {umlaut, 400, "dddd"}})));
  }
  EXPECT_EQ(Rows(), (std::vector<std::string>{"C:\\A.txt|78187493520|bbbb|checked", "C:\\a.txt|300|cccc|NULL",
                                              umlaut + "|400|dddd|NULL"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hashes"), std::vector<std::string>{"3"});
}

TEST_F(BackupTimeHashStoreTest, AnEmptyMapSucceedsAndChangesNothing) {
  BackupTimeHashStore store;
  ASSERT_TRUE(store.AddHashes(Hashes({{"C:\\a.txt", 100, "aaaa"}})));
  CapturingLog log;
  EXPECT_TRUE(store.AddHashes(BackupTimeHashMap()));
  EXPECT_TRUE(log.LevelledMessages().empty());
  EXPECT_EQ(Rows(), std::vector<std::string>{"C:\\a.txt|100|aaaa|NULL"});
}

TEST_F(BackupTimeHashStoreTest, ABatchThatFailsStoresNoneOfItsEntries) {
  BackupTimeHashStore store;
  ASSERT_TRUE(store.AddHashes(Hashes({{"C:\\a.txt", 100, "aaaa"}})));
  Run("UPDATE hashes SET restorehash = 'checked'");
  // The trigger fires on inserts only, so the update of a.txt and the insert of b.txt have already
  // succeeded when c.txt fails.
  Run("CREATE TRIGGER refuse BEFORE INSERT ON hashes WHEN NEW.filename = 'C:\\c.txt' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  CapturingLog log;
  // In the map's order: a.txt replaced, b.txt added, then c.txt refused.
  EXPECT_FALSE(store.AddHashes(Hashes({{"C:\\a.txt", 200, "new"}, {"C:\\b.txt", 200, "bbbb"}, {"C:\\c.txt", 200, "cccc"}})));
  // 19 is SQLite's constraint error, which RAISE(ABORT) gives.
  EXPECT_TRUE(log.HasLineStartingWith("E: Failed to add backuptime hash: 19, "));
  // The rollback brings back the old time and hash of a.txt and also the restore hash that the
  // update had cleared.
  EXPECT_EQ(Rows(), std::vector<std::string>{"C:\\a.txt|100|aaaa|checked"});

  // Nothing was left open on the connection.
  Run("DROP TRIGGER refuse");
  // Goes through the same prepared insert that has just failed, so the statement must be usable
  // again after an error.
  EXPECT_TRUE(store.AddHashes(Hashes({{"C:\\c.txt", 300, "cccc"}})));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"C:\\a.txt|100|aaaa|checked", "C:\\c.txt|300|cccc|NULL"}));
}

TEST_F(BackupTimeHashStoreTest, AnExistingFileIsTakenAsItIs) {
  {
    BackupTimeHashStore store;
    ASSERT_TRUE(store.AddHashes(Hashes({{"C:\\a.txt", 100, "aaaa"}})));
  }
  const std::vector<std::string> schema = Schema();
  BackupTimeHashStore store;
  EXPECT_TRUE(store.IsOpen());
  EXPECT_EQ(Schema(), schema);
  EXPECT_EQ(Rows(), std::vector<std::string>{"C:\\a.txt|100|aaaa|NULL"});
}

// A restore finds the hash of the version it restores by name and backup
// time, only while that version is the one recorded; a reader that only
// looks up makes no file.
TEST_F(BackupTimeHashStoreTest, AVersionsHashIsFoundByNameAndBackupTime) {
  // Asking whether the file exists must not open it, as opening would create it.
  EXPECT_FALSE(BackupTimeHashStore::FileExists());
  EXPECT_FALSE(Exists());
  {
    BackupTimeHashStore store;
    ASSERT_TRUE(store.AddHashes(Hashes({{"C:\\a.txt", 100, "aaaa"}, {"C:\\b.txt", 0x1234567890LL, "bbbb"}})));
    // A newer version of a.txt replaces the one of time 100.
    ASSERT_TRUE(store.AddHashes(Hashes({{"C:\\a.txt", 300, "cccc"}})));
  }
  EXPECT_TRUE(BackupTimeHashStore::FileExists());
  // The misses are a replaced version (a.txt at 100), a name in other case, a name never stored,
  // and 0x34567890, the low 32 bits of b.txt's time, which would match if times were cut to 32
  // bits.
  struct Case {
    const char* name;
    int64_t backupTime;
    bool found;
    const char* hash;
  } cases[] = {
      {"C:\\a.txt", 300, true, "cccc"},
      {"C:\\a.txt", 100, false, ""},
      {"C:\\A.txt", 300, false, ""},
      {"C:\\b.txt", 0x1234567890LL, true, "bbbb"},
      {"C:\\b.txt", 0x34567890LL, false, ""},
      {"C:\\c.txt", 300, false, ""},
  };
  BackupTimeHashStore store;
  for (const Case& c : cases) {
    // A look-up writes to the string only once it has a row, so after a miss the caller's value
    // must still be there.
    wxString hash = "untouched";
    EXPECT_EQ(store.FindBackupHash(Utf8(c.name), c.backupTime, hash), c.found) << c.name << " " << c.backupTime;
    EXPECT_EQ(std::string(hash.utf8_str()), c.found ? c.hash : "untouched") << c.name;
  }

  // A restore's batch asks for all of them in one read, and gets the same
  // in the order asked.
  std::vector<wxString> names;
  std::vector<int64_t> times;
  for (const Case& c : cases) {
    names.push_back(Utf8(c.name));
    times.push_back(c.backupTime);
  }
  std::vector<wxString> hashes;
  std::vector<bool> found;
  ASSERT_TRUE(store.FindBackupHashes(names, times, hashes, found));
  // The loop below indexes cases by found's size, so both sizes must hold before it runs.
  ASSERT_EQ(found.size(), std::size(cases));
  ASSERT_EQ(hashes.size(), std::size(cases));
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], cases[i].found) << cases[i].name << " " << cases[i].backupTime;
    // Entries not found keep the empty string that the resize gave them, unlike the single
    // look-up, which leaves the caller's text.
    if (found[i]) {
      EXPECT_EQ(std::string(hashes[i].utf8_str()), cases[i].hash) << cases[i].name;
    }
  }
}

// The table and its indexes come whole or not at all.
TEST_F(BackupTimeHashStoreTest, ATableThatCanNotBeMadeWholeIsNotMade) {
  // Index names are shared by the whole database, so this one blocks the last of the three CREATE
  // statements, after the table and the file name's index have been made.
  Run("CREATE TABLE other (x); CREATE INDEX hashes_backuptime_idx ON other(x)");
  CapturingLog log;
  BackupTimeHashStore store;
  EXPECT_FALSE(store.IsOpen());
  EXPECT_TRUE(log.HasLineStartingWith("E: Backuptime hash DB error: 1, "));
  // Neither the table nor hashes_filename_idx remains: the failed transaction took both back.
  EXPECT_EQ(Query("SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"hashes_backuptime_idx", "other"}));
  // From here on the log must stay empty: each call on a closed store returns false before it
  // reaches the database.
  log.Clear();
  EXPECT_FALSE(store.AddHashes(Hashes({{"C:\\a.txt", 100, "aaaa"}})));
  wxString hash;
  EXPECT_FALSE(store.FindBackupHash("C:\\a.txt", 100, hash));
  std::vector<wxString> hashes;
  std::vector<bool> found;
  EXPECT_FALSE(store.FindBackupHashes({"C:\\a.txt"}, {100}, hashes, found));
  EXPECT_TRUE(log.LevelledMessages().empty());
}

TEST_F(BackupTimeHashStoreTest, ADamagedFileLeavesTheStoreClosed) {
  const std::string garbage = testing_support::Garbage(8192);
  platform::testing::WriteFileBytes(File().linuxPath, garbage);
  CapturingLog log;
  BackupTimeHashStore store;
  EXPECT_FALSE(store.IsOpen());
  // 26 is SQLite's code for a file that is not a database.
  EXPECT_TRUE(log.HasLineStartingWith("E: Backuptime hash DB error: 26, "));
  EXPECT_FALSE(store.AddHashes(Hashes({{"C:\\a.txt", 100, "aaaa"}})));
  // The bytes are unchanged, so neither the failed open nor the refused AddHashes wrote to the
  // file or replaced it.
  EXPECT_EQ(platform::testing::ReadFileBytes(File().linuxPath), garbage);
}

// A plain TEST, because the fixture would make a data directory.
TEST(BackupTimeHashStoreWithoutDataDirectoryTest, TheStoreStaysClosed) {
  const testing_support::ScopedBranding branding;
  // The process keeps the data directory once found: only a process that
  // has not found one can tell.
  if (!GetDataFilePath(kDataDirectory).empty()) GTEST_SKIP() << "this process knows a data directory already";
  CapturingLog log;
  BackupTimeHashStore store;
  EXPECT_FALSE(store.IsOpen());
  // 14 is SQLite's code for a file it can't open; the store passes an empty path while the
  // directory is unknown.
  EXPECT_TRUE(log.HasLineStartingWith("E: Backuptime hash DB error: 14, "));
  EXPECT_TRUE(log.Contains("the data directory is not known"));
  EXPECT_FALSE(store.AddHashes(Hashes({{"C:\\a.txt", 100, "aaaa"}})));
}

}  // namespace
