/*
 * Exercises a manifest kept in an SQLite file: which file an object opens, how a version is picked
 * by time, how batches are recorded and how folders are listed. The fixture gives a test its own
 * data directory, reachable as a Linux path and as Q:\Data, and sets the manifest number in the
 * state settings to 0, so the tests start from manifest.dat. Test data is mostly written straight
 * into the tables over a second connection, and results are often read back the same way, so the
 * class under test doesn't check itself. The folder tests share one set of files and a read-only
 * manifest opened on it.
 */
#include "common/state/SqliteManifest.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ManifestSums.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <wx/log.h>
#include <wx/sstream.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::Crc32c;
using testing_support::FilesIn;
using testing_support::Rows;
using testing_support::RunOnWorker;
using testing_support::StoredSum;
using testing_support::Utf8;
using testing_support::Utf8Of;

// One patch line as the tables keep it; mtime and ctime follow from the
// backup time, so the listings show which line they took.
struct Line {
  // Together with the file's id this is the primary key of both tables, so one file can't have two
  // lines of the same time in one table.
  int64_t backupTime;
  // -1 marks a deletion line.
  int64_t fileSize;
  // Forty hex digits, stored as a blob of 20 bytes. Some lines give a shorter, longer or empty
  // hash to show how it is read back.
  std::string hashHex = "00112233445566778899aabbccddeeff00112233";
  // The rebase test sets -1 here; a line with that value after the time asked for keeps its file
  // out of the result.
  int64_t compressedSize = 10;
};

// A line at 300 gets mtime 301 and ctime 302, so swapped columns or a line taken from another
// version show up in a comparison.
int64_t MTimeOf(const Line& line) { return line.backupTime + 1; }
int64_t CTimeOf(const Line& line) { return line.backupTime + 2; }
// The same value appears in three bases: 0x20 here, 32 in the rows read back, 40 (octal) in the
// short text form.
constexpr int kAttributes = 0x20;

// The short text form of a line, written here with printf.
std::string ShortForm(const Line& line) {
  // Room enough for the lines used here: six numbers, a hash of at most 48 digits and the colons.
  // A longer text would be cut by snprintf without an error, and the sum taken over it would then
  // be wrong.
  char text[256];
  // The line {100, 1} becomes "101:102:1:10:", its 40 hash digits and ":7:40". The 7 has to match
  // the patch size that AddFiles writes, and the attributes are printed in octal. Checksums are
  // compared over this text, so the order of the fields and the number bases matter.
  std::snprintf(text, sizeof text, "%lld:%lld:%lld:%lld:%s:%lld:%o", static_cast<long long>(MTimeOf(line)),
                static_cast<long long>(CTimeOf(line)), static_cast<long long>(line.fileSize),
                static_cast<long long>(line.compressedSize), line.hashHex.c_str(), 7LL, kAttributes);
  return text;
}

// The table of a line is chosen by the list it stands in, not by its size: a deletion line may
// well stand in patches, as for a file that was deleted and then written again.
struct FileRows {
  std::string name;
  std::vector<Line> patches;
  std::vector<Line> deleted;
};

// Writes the files straight into the tables (the file must have them).
void AddFiles(SqliteDatabase& db, const std::vector<FileRows>& files) {
  // The checksum column isn't named in the INSERT, so it stays NULL in a current table, and the
  // same statement works on an old table that has no such column.
  for (const FileRows& file : files) {
    wxSQLite3Statement insert = db.PrepareStatement("INSERT INTO files (filename) VALUES (?)");
    insert.Bind(1, Utf8(file.name));
    insert.ExecuteUpdate();
    // The files table declares no id column: the row's rowid is what file_id refers to in the two
    // line tables. It must be read before the lines go in, since each of those inserts changes the
    // last row id.
    const wxLongLong id = db.GetLastRowId();
    for (const char* table : {"patches", "deleted_patches"}) {
      for (const Line& line : std::string(table) == "patches" ? file.patches : file.deleted) {
        // Without a column list the values must follow the table's order: file_id, backuptime,
        // mtime, ctime, filesize, compressedsize, hash, patchsize, attribs. An empty hash gives
        // x'', an empty blob, which NOT NULL accepts.
        db.ExecuteUpdate(wxString::Format("INSERT INTO %s VALUES (%lld, %lld, %lld, %lld, %lld, %lld, x'%s', 7, %d)",
                                          table, id.GetValue(), static_cast<long long>(line.backupTime),
                                          static_cast<long long>(MTimeOf(line)),
                                          static_cast<long long>(CTimeOf(line)), static_cast<long long>(line.fileSize),
                                          static_cast<long long>(line.compressedSize), line.hashHex, kAttributes));
      }
    }
  }
}

// The branding, the state section and the data directory Q:\Data, a
// directory of the test's own.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside the helper ends only the helper; the macro makes SetUp stop too,
    // instead of going on without a directory.
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("Data", &m_data));
    InitStateSettings(false);
    ::SetManifestNumber(0);
    // The number lives in shared state settings, so this confirms that the write took effect
    // before a test relies on manifest.dat being the current file.
    ASSERT_EQ(::GetManifestNumber(), 0);
  }
  // GoogleTest calls this even after SetUp has failed, so the settings are released on that path
  // as well.
  void TearDown() override { ReleaseStateSettings(); }

  // The same file has two names: Linux("v.dat") is for direct checks on the file system,
  // Windows("v.dat"), which is Q:\Data\v.dat, for the code under test.
  std::string Linux(const std::string& name) const { return m_data + "/" + name; }
  static wxString Windows(const std::string& name) { return "Q:\\Data\\" + Utf8(name); }
  // The content is a single byte, so this suits tests that look at names and existence, not at
  // tables.
  void Touch(const std::string& name) const { platform::testing::WriteFileBytes(Linux(name), "x"); }

  // A manifest file of the name with the files in its tables.
  void MakeManifest(const std::string& name, const std::vector<FileRows>& files) const {
    // Creating the file through the class gives it the current tables; the rows are then added
    // directly. Their checksums stay NULL, which GetPatchInfo later reports as a sum of 0.
    SqliteManifestRef manifest = SqliteManifest::Create(Windows(name), false);
    ASSERT_TRUE(manifest->IsOpen());
    // Gives up the only reference before the second connection writes to the file.
    manifest.reset();
    SqliteDatabase db;
    db.Open(Windows(name));
    AddFiles(db, files);
  }

  // A fresh connection for each call sees only what has been committed. A row comes back as one
  // string with its columns joined by '|', for example "n|1", and a NULL value as "NULL".
  std::vector<std::string> Query(const std::string& name, const std::string& sql) const {
    SqliteDatabase db;
    db.Open(Windows(name));
    return Rows(db, Utf8(sql));
  }

  // As a member it is in place before SetUp runs and lasts until after TearDown, so the settings
  // are set up and released under the same branding.
  testing_support::ScopedBranding m_branding;
  // The Linux path of the directory, filled in by SetUp.
  std::string m_data;
};

// ---------------------------------------------------------------------------
// Files, tables and opening

TEST_F(ManifestTest, ANewManifestHasItsTablesAsCreated) {
  // An empty name asks for the current manifest, the one whose number is in the state settings: 0
  // here, so manifest.dat.
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(manifest->IsOpen());
  EXPECT_EQ(manifest->GetOpenManifestNumber(), 0);
  // SQLite keeps the text of the CREATE statement in sqlite_master, so even a change of spacing in
  // the table definitions fails here.
  EXPECT_EQ(Query("manifest.dat", "SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{
                "deleted_patches|CREATE TABLE deleted_patches (\n    file_id        INTEGER NOT NULL,\n"
                "    backuptime     INTEGER NOT NULL,\n    mtime          INTEGER NOT NULL,\n"
                "    ctime          INTEGER NOT NULL,\n    filesize       INTEGER NOT NULL,\n"
                "    compressedsize INTEGER NOT NULL,\n    hash           BLOB NOT NULL,\n"
                "    patchsize      INTEGER NOT NULL,\n    attribs        INTEGER NOT NULL,\n"
                "    PRIMARY KEY (file_id, backuptime)\n)",
                "files|CREATE TABLE files (\n    filename TEXT NOT NULL PRIMARY KEY,\n    checksum INTEGER)",
                "patches|CREATE TABLE patches (\n    file_id        INTEGER NOT NULL,\n"
                "    backuptime     INTEGER NOT NULL,\n    mtime          INTEGER NOT NULL,\n"
                "    ctime          INTEGER NOT NULL,\n    filesize       INTEGER NOT NULL,\n"
                "    compressedsize INTEGER NOT NULL,\n    hash           BLOB NOT NULL,\n"
                "    patchsize      INTEGER NOT NULL,\n    attribs        INTEGER NOT NULL,\n"
                "    PRIMARY KEY (file_id, backuptime)\n)",
                "user|CREATE TABLE user (\n    key   TEXT NOT NULL PRIMARY KEY,\n    value\n)",
            }));
  // The page size is stored in the database file, so another connection reports the one the file
  // was created with.
  EXPECT_EQ(Query("manifest.dat", "PRAGMA page_size"), (std::vector<std::string>{"4096"}));
}

TEST_F(ManifestTest, ReadOnlyObjectsCreateAndChangeNothing) {
  {
    CapturingLog log;
    SqliteManifestRef manifest = OpenManifest(wxString(), true);
    ASSERT_TRUE(manifest);  // always given, open or not
    EXPECT_FALSE(manifest->IsOpen());
    EXPECT_TRUE(log.Contains("Unable to open db manifest: "));
  }
  // A failed read-only open must leave no trace, neither an empty database nor a journal beside
  // it.
  EXPECT_FALSE(fs::exists(Linux("manifest.dat")));
  EXPECT_TRUE(FilesIn(m_data).empty());

  MakeManifest("manifest.dat", {{"C:\\a.txt", {{100, 1}}, {}}});
  {
    // The inner block ends the writer's life before the read-only object opens the file.
    SqliteManifestRef writer = OpenManifest(wxString(), false);
    writer->SetUserValue("k", "v");
  }
  SqliteManifestRef manifest = OpenManifest(wxString(), true);
  ASSERT_TRUE(manifest->IsOpen());
  EXPECT_TRUE(manifest->IsReadOnly());
  // Clear and the two setters return nothing that is looked at here, so the reads further down
  // have to show that they changed nothing. LoadFromStream reports its refusal by returning false.
  manifest->Clear();
  manifest->SetUserValue("k", "changed");
  manifest->SetManifestHash("changed");
  wxStringInputStream stream("USER\nk|loaded\n\n");
  EXPECT_FALSE(manifest->LoadFromStream(stream));
  EXPECT_EQ(manifest->GetUserValue("k", ""), "v");
  // No hash was ever stored in this file, so the start value is given, not the "changed" from
  // above.
  EXPECT_EQ(manifest->GetManifestHash(), kManifestHashStart);
  EXPECT_TRUE(manifest->QueryFile("C:\\a.txt", 0));
  EXPECT_EQ(Query("manifest.dat", "SELECT COUNT(*) FROM patches"), (std::vector<std::string>{"1"}));
}

// A file from before the checksum column: the old files table, the rest as
// now.
void MakeOldManifest(const std::string& linuxPath, const wxString& windowsPath, const std::vector<FileRows>& files) {
  SqliteDatabase db;
  db.Open(windowsPath);
  db.ExecuteUpdate("CREATE TABLE user (\n    key   TEXT NOT NULL PRIMARY KEY,\n    value\n)");
  // This is the difference that makes the file old. The two tables below are laid out differently
  // as text but have the current columns in the current order, which AddFiles depends on.
  db.ExecuteUpdate("CREATE TABLE files (\n    filename TEXT NOT NULL PRIMARY KEY)");
  for (const char* table : {"patches", "deleted_patches"}) {
    db.ExecuteUpdate(wxString::Format(
        "CREATE TABLE %s (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime "
        "INTEGER NOT NULL, filesize INTEGER NOT NULL, compressedsize INTEGER NOT NULL, hash BLOB NOT NULL, "
        "patchsize INTEGER NOT NULL, attribs INTEGER NOT NULL, PRIMARY KEY (file_id, backuptime))",
        table));
  }
  AddFiles(db, files);
  // Also shows that both paths name the same file; the database was opened by the Windows one.
  ASSERT_TRUE(fs::exists(linuxPath));
}

TEST_F(ManifestTest, AnOldFileGetsTheChecksumColumnFilledWhenOpenedForWriting) {
  // The set covers two names that differ only in case, characters outside ASCII, a file with
  // deleted lines only, one with lines in both tables, and one with no lines, whose sum is taken
  // over the name alone.
  const std::vector<FileRows> files = {
      {"C:\\docs\\a.txt", {{100, 1}, {300, 3}}, {}},
      {"C:\\docs\\A.TXT", {{200, 2}}, {}},
      {"C:\\docs\\\xC3\x9Cn\xC3\xAF \xF0\x9F\x98\x80.txt", {{100, 4}}, {}},
      {"C:\\docs\\gone.txt", {}, {{100, 5}, {200, -1}}},
      // Deleted lines are older than live ones: they are summed first.
      {"C:\\docs\\back.txt", {{300, 6}}, {{100, 7}, {200, -1}}},
      {"C:\\docs\\bare.txt", {}, {}},
  };
  MakeOldManifest(Linux("old.dat"), Windows("old.dat"), files);

  {
    // A read-only object reads the file as it is, and has no sums to give.
    SqliteManifestRef reader = SqliteManifest::Create(Windows("old.dat"), true);
    ASSERT_TRUE(reader->IsOpen());
    const std::unique_ptr<PatchInfo> info = reader->GetPatchInfo("C:\\docs\\a.txt", -1);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetBackupTime(), 300u);
    CapturingLog log;
    // Asking for the sum needs the checksum column, which this file lacks. The same request that
    // worked above without a sum therefore fails, is logged and gives null.
    int32_t sum = 0;
    EXPECT_FALSE(reader->GetPatchInfo("C:\\docs\\a.txt", -1, &sum));
    EXPECT_TRUE(log.Contains("Error retrieving patch line for C:\\docs\\a.txt at -1: "));
  }
  // Has to come before the open for writing below, which adds the column; it shows that the
  // read-only object left the file's layout alone.
  EXPECT_EQ(Query("old.dat", "SELECT COUNT(*) FROM pragma_table_info('files') WHERE name='checksum'"),
            (std::vector<std::string>{"0"}));

  // Opening is all it takes: the sums are checked below without any other call that could have
  // filled them in.
  SqliteManifestRef manifest = SqliteManifest::Create(Windows("old.dat"), false);
  ASSERT_TRUE(manifest->IsOpen());
  // The expected sum covers the name, the deleted lines and then the live ones, joined without
  // separators. For back.txt that is the name followed by the lines of 100, 200 and 300.
  for (const FileRows& file : files) {
    std::string text = file.name;
    for (const Line& line : file.deleted) text += ShortForm(line);
    for (const Line& line : file.patches) text += ShortForm(line);
    int32_t sum = 0;
    const std::vector<std::string> stored =
        Query("old.dat", "SELECT checksum FROM files WHERE filename='" + file.name + "'");
    EXPECT_EQ(stored, (std::vector<std::string>{std::to_string(StoredSum(Crc32c(text)))})) << file.name;
    // A file without lines has no PatchInfo to return, so for bare.txt only the stored column can
    // be compared.
    if (!file.patches.empty() || !file.deleted.empty()) {
      ASSERT_TRUE(manifest->GetPatchInfo(Utf8(file.name), -1, &sum)) << file.name;
      EXPECT_EQ(sum, StoredSum(Crc32c(text))) << file.name;
    }
  }
}

// While it lives, the engine's default file layer is the one before it with
// one difference: it tells when a connection sleeps, which the engine does
// only while it waits for another connection's lock.
class LockWaitWatch {
 public:
  // The copy keeps all function pointers of the base layer, so apart from the sleep the calls go
  // straight to it. It reads through m_base, which must therefore stay declared before m_vfs.
  LockWaitWatch() : m_base(sqlite3_vfs_find(nullptr)), m_vfs(*m_base) {
    // SQLite finds file layers by name, so the copy can't keep the name of the layer it was copied
    // from.
    m_vfs.zName = "lock-wait-watch";
    m_vfs.xSleep = &LockWaitWatch::Sleep;
    // Set before the layer is registered, so that Sleep, which uses the pointer unchecked, finds
    // it as soon as a connection can call it.
    s_watch = this;
    // The 1 makes this the default layer. A connection keeps the layer it was opened with, so the
    // watch has to exist before the connections it should observe.
    sqlite3_vfs_register(&m_vfs, 1);
  }
  // Connections opened through the layer must be closed by now, since they still point to m_vfs.
  // The pointer is cleared only after no new connection can pick the layer.
  ~LockWaitWatch() {
    sqlite3_vfs_unregister(&m_vfs);
    s_watch = nullptr;
  }
  // SQLite and s_watch hold the address of this very object. A copy would not be registered, yet
  // its destructor would clear s_watch.
  LockWaitWatch(const LockWaitWatch&) = delete;
  LockWaitWatch& operator=(const LockWaitWatch&) = delete;

  // Returns once a connection waits for a lock, or once Done has been
  // called; true in the first case.
  bool WaitForAWaiter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The flags stay set, so a signal given before this call isn't lost. Without m_done, a worker
    // that finished without meeting the lock would leave the caller waiting forever. If both flags
    // are set, the answer is still true.
    m_changed.wait(lock, [this] { return m_waiting || m_done; });
    return m_waiting;
  }
  void Done() {
    // Changing the flag under the mutex closes the gap between the waiter's test of the flags and
    // its going to sleep, in which a notification would be missed.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_changed.notify_all();
  }

 private:
  // SQLite calls this through a plain function pointer, so it is static and finds its object
  // through s_watch.
  static int Sleep(sqlite3_vfs*, int microseconds) {
    LockWaitWatch* const watch = s_watch;
    {
      // The lock ends with this block, before the sleep. Held any longer, it would keep
      // WaitForAWaiter from returning until the sleep is over.
      const std::lock_guard<std::mutex> lock(watch->m_mutex);
      watch->m_waiting = true;
      watch->m_changed.notify_all();
    }
    // The base function gets its own structure, not the copy that SQLite passed in.
    return watch->m_base->xSleep(watch->m_base, microseconds);
  }

  // Written by the thread that owns the watch and read by the thread whose connection sleeps,
  // hence atomic.
  static inline std::atomic<LockWaitWatch*> s_watch{nullptr};
  sqlite3_vfs* m_base;
  sqlite3_vfs m_vfs;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Never reset, so one watch serves one round; the test below makes a new one for each case.
  bool m_waiting = false;
  bool m_done = false;
};

// Another process builds or upgrades the file while the object opens it: the
// object waits for its write lock and then finds the work done, instead of
// doing it a second time and failing.
TEST_F(ManifestTest, AnObjectOpeningAFileAnotherConnectionBuildsWaitsAndKeepsItsWork) {
  struct Case {
    const char* name;
    bool old;                       // a file from before the checksum column; else none
    std::vector<const char*> work;  // what the other connection does under its write lock
  };
  // The sum 12345 is made up and not computed from the name or its lines, so a sum computed again
  // by the opening object would replace it visibly. In the new file deleted_patches is a mere copy
  // of the columns, enough because only the table names are compared.
  const Case cases[] = {
      {"new.dat", false,
       {"CREATE TABLE user (key TEXT NOT NULL PRIMARY KEY, value)",
        "CREATE TABLE files (filename TEXT NOT NULL PRIMARY KEY, checksum INTEGER)",
        "CREATE TABLE patches (file_id INTEGER NOT NULL, backuptime INTEGER NOT NULL, mtime INTEGER NOT NULL, "
        "ctime INTEGER NOT NULL, filesize INTEGER NOT NULL, compressedsize INTEGER NOT NULL, hash BLOB NOT NULL, "
        "patchsize INTEGER NOT NULL, attribs INTEGER NOT NULL, PRIMARY KEY (file_id, backuptime))",
        "CREATE TABLE deleted_patches AS SELECT * FROM patches",
        "INSERT INTO files VALUES ('C:\\a.txt', 12345)"}},
      {"old.dat", true, {"ALTER TABLE files ADD COLUMN checksum INTEGER", "UPDATE files SET checksum=12345"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.old) {
      ASSERT_NO_FATAL_FAILURE(MakeOldManifest(Linux(c.name), Windows(c.name), {{"C:\\a.txt", {{100, 1}}, {}}}));
    }
    // Declared before the other connection and the worker, so it is destroyed after them, when
    // nothing uses its file layer any more.
    LockWaitWatch watch;
    SqliteDatabase other;
    other.Open(Windows(c.name));
    // Takes the write lock at once, before the worker starts, so the worker can't get in first.
    // The changes below stay invisible to it until the commit.
    other.ExecuteUpdate("BEGIN IMMEDIATE");
    for (const char* sql : c.work) other.ExecuteUpdate(sql);

    // Written by the worker and read only after Wait has returned, which is why it needs no lock.
    bool opened = false;
    testing_support::LambdaWorker opening([&] {
      // The temporary reference is given up at the end of this statement, before Done is
      // signalled.
      opened = SqliteManifest::Create(Windows(c.name), false)->IsOpen();
      // Reached also when the file could not be opened, so the main thread doesn't wait for a lock
      // that nobody asks for.
      watch.Done();
    });
    ASSERT_EQ(opening.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(opening.Run(), wxTHREAD_NO_ERROR);
    // The commit comes only once the object waits for the lock: it has
    // had its first look at the file by then.
    EXPECT_TRUE(watch.WaitForAWaiter());
    // The check before this is an EXPECT, so the commit and the Wait are reached even when it
    // fails. Returning early would destroy variables that the worker still uses.
    other.Commit();
    ASSERT_EQ(opening.Wait(), wxTHREAD_NO_ERROR);
    // wxWidgets holds back messages logged on another thread until the main thread flushes them;
    // here they come out within the case they belong to.
    wxLog::FlushActive();

    EXPECT_TRUE(opened);
    // The other connection's sum, not one computed again.
    EXPECT_EQ(Query(c.name, "SELECT filename, checksum FROM files"), (std::vector<std::string>{"C:\\a.txt|12345"}));
    EXPECT_EQ(Query(c.name, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"deleted_patches", "files", "patches", "user"}));
  }
}

TEST_F(ManifestTest, TheDefaultManifestFollowsTheStateKeyUnlessItsNumberIsFixed) {
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  // In this test the value of "n" is the number of the file it is stored in, so reading it tells
  // which file the object has open.
  manifest->SetUserValue("n", "0");

  ::SetManifestNumber(2);
  EXPECT_EQ(manifest->GetUserValue("n", "none"), "none");  // reopened on the new, empty file
  EXPECT_EQ(manifest->GetOpenManifestNumber(), 2);
  manifest->SetUserValue("n", "2");
  EXPECT_EQ(Query("manifest.dat.2", "SELECT value FROM user"), (std::vector<std::string>{"2"}));

  // This is the object's own method, not the global function of the same name. It ties this object
  // to number 5 and opens that file at once, as the next check shows; the state key stays at 2.
  manifest->SetManifestNumber(5);
  EXPECT_TRUE(fs::exists(Linux("manifest.dat.5")));
  manifest->SetUserValue("n", "5");
  ::SetManifestNumber(0);
  EXPECT_EQ(manifest->GetUserValue("n", "none"), "5");  // fixed: the key is not followed
  EXPECT_EQ(manifest->GetOpenManifestNumber(), 5);

  // -1 lifts the tie. The object moves back to the file of the state key, now 0, with the next
  // operation that needs the file, here GetUserValue.
  manifest->SetManifestNumber(-1);
  EXPECT_EQ(manifest->GetOpenManifestNumber(), 5);  // nothing reopened yet
  EXPECT_EQ(manifest->GetUserValue("n", "none"), "0");
  EXPECT_EQ(manifest->GetOpenManifestNumber(), 0);

  // An object on a named file stays on it.
  SqliteManifestRef named = OpenManifest("manifest.dat.2", false);
  ASSERT_TRUE(named);
  // An object opened by file name reports no number, even though the name ends in one.
  EXPECT_EQ(named->GetOpenManifestNumber(), -1);
  ::SetManifestNumber(5);
  EXPECT_EQ(named->GetUserValue("n", "none"), "2");
}

TEST_F(ManifestTest, ALoadGoesToTheFileTheStateKeyNamesNow) {
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  // The object has number 0 open when the key changes to 1, and nothing is read in between, so the
  // load itself has to notice the change.
  manifest->SetUserValue("n", "0");
  ::SetManifestNumber(1);
  // A section begins with its name and ends with an empty line. "n|1" gives the key n the value 1,
  // and C:\a.txt comes without lines.
  wxStringInputStream stream("USER\nn|1\n\nFILES\nC:\\a.txt\n\n\n");
  ASSERT_TRUE(manifest->LoadFromStream(stream));
  EXPECT_EQ(manifest->GetOpenManifestNumber(), 1);
  EXPECT_EQ(Query("manifest.dat.1", "SELECT key, value FROM user"), (std::vector<std::string>{"n|1"}));
  EXPECT_EQ(Query("manifest.dat.1", "SELECT filename FROM files"), (std::vector<std::string>{"C:\\a.txt"}));
  // The file that was open before keeps its content; a load that cleared it first would lose the
  // row.
  EXPECT_EQ(Query("manifest.dat", "SELECT key, value FROM user"), (std::vector<std::string>{"n|0"}));
  EXPECT_TRUE(manifest->QueryFile("C:\\a.txt", -1));
}

TEST_F(ManifestTest, OpenManifestGivesNamedFilesOnlyWhenTheyExist) {
  // A named file that doesn't exist gives a null reference, even when asked for with write access,
  // and isn't created.
  EXPECT_FALSE(OpenManifest("manifest.dat.3", false));
  EXPECT_FALSE(fs::exists(Linux("manifest.dat.3")));
  // A directory of that name doesn't count as an existing manifest.
  fs::create_directory(Linux("folder.dat"));
  EXPECT_FALSE(OpenManifest("folder.dat", false));

  MakeManifest("manifest.dat.3", {});
  SqliteManifestRef named = OpenManifest("manifest.dat.3", true);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->IsOpen());

  // The current manifest can't be opened: the object comes anyway, closed,
  // and its operations fail without harm.
  fs::create_directory(Linux("manifest.dat"));
  CapturingLog log;
  SqliteManifestRef closed = OpenManifest(wxString(), false);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->IsOpen());
  EXPECT_TRUE(log.Contains("Unable to open db manifest: "));
  EXPECT_FALSE(closed->GetPatchInfo("C:\\a.txt", 0));
  EXPECT_TRUE(log.Contains("Error retrieving patch line for C:\\a.txt at 0: "));
  EXPECT_FALSE(closed->QueryFile("C:\\a.txt", -1));
  EXPECT_TRUE(log.Contains("Failed to look up file in manifest: "));
  std::vector<int64_t> times;
  EXPECT_FALSE(closed->GetBackupTimes(times));
  // An open manifest without lines answers -1 too, so this value alone doesn't tell a closed
  // manifest from an empty one; the result of GetBackupTimes does.
  EXPECT_EQ(closed->GetLatestBackupTime(), -1);
  wxStringInputStream stream("\n");
  EXPECT_FALSE(closed->LoadFromStream(stream));
  // These readers leave the error to their callers.
  EXPECT_THROW(closed->GetUserValue("k", ""), wxSQLite3Exception);
  EXPECT_THROW(closed->GetFileCache(), wxSQLite3Exception);
}

// Doesn't use the fixture, because that one creates a data directory. The test therefore has to
// set up and release the settings itself on both ways out.
TEST(ManifestWithoutDataDirectoryTest, TheCurrentManifestStaysClosed) {
  const testing_support::ScopedBranding branding;
  InitStateSettings(false);
  // The process keeps the data directory once found: only a process that
  // has not found one can tell.
  if (!GetDataFilePath(kDataDirectory).empty()) {
    // GTEST_SKIP returns from the test, so the release has to come first.
    ReleaseStateSettings();
    GTEST_SKIP() << "this process knows a data directory already";
  }
  CapturingLog log;
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->IsOpen());
  EXPECT_TRUE(log.Contains("Unable to open db manifest: the data directory is not known"));
  // With no directory to look in, a named file can't be found either, and the reference is null;
  // the current manifest above still came as a closed object.
  EXPECT_FALSE(OpenManifest("manifest.dat", false));
  EXPECT_EQ(GetManifestPath(0), "");
  ReleaseStateSettings();
}

TEST_F(ManifestTest, ReferencesAreCountedByTheHolders) {
  SqliteManifestRef first = OpenManifest(wxString(), false);
  // A raw pointer isn't counted: `first` alone makes the count 1, so AddRef gives 2 and Release
  // goes back to 1.
  SqliteManifest* const object = first.get();
  EXPECT_EQ(object->AddRef(), 2);
  EXPECT_EQ(object->Release(), 1);
  {
    const SqliteManifestRef second = first;  // a copy holds its own
    // Two holders plus this call make 3. The Release after it must balance the call, or the object
    // would outlive its holders.
    EXPECT_EQ(object->AddRef(), 3);
    EXPECT_EQ(object->Release(), 2);
  }
  // Moving hands the count over and empties the source; the total doesn't change.
  SqliteManifestRef moved = std::move(first);
  EXPECT_FALSE(first);
  // Detach empties the reference without releasing, so the raw pointer now stands for one count
  // that someone has to take over.
  SqliteManifest* const raw = moved.Detach();
  EXPECT_FALSE(moved);
  // Adopt takes over that count without adding one. The total is still 1, which is why the next
  // AddRef gives 2.
  SqliteManifestRef adopted = SqliteManifestRef::Adopt(raw);
  EXPECT_EQ(adopted->AddRef(), 2);
  adopted->Release();
  EXPECT_TRUE(adopted->IsOpen());
}

TEST_F(ManifestTest, ManifestPathsAndTheFirstFreeNumber) {
  EXPECT_EQ(GetManifestPath(0), "Q:\\Data\\manifest.dat");
  EXPECT_EQ(GetManifestPath(3), "Q:\\Data\\manifest.dat.3");
  // A negative number stands for the one in the state settings, still 0 here and 4 two lines on.
  EXPECT_EQ(GetManifestPath(-1), "Q:\\Data\\manifest.dat");
  ::SetManifestNumber(4);
  EXPECT_EQ(GetManifestPath(-1), "Q:\\Data\\manifest.dat.4");

  // The state settings name number 4, but only files that exist make a number taken, so 0 is free.
  EXPECT_EQ(FindFreeManifestNumber(), 0);
  Touch("manifest.dat");
  Touch("manifest.dat.1");
  Touch("manifest.dat.3");
  // The first gap counts, not the highest number plus one: 0, 1 and 3 exist, so 2 is given. Once 2
  // exists too, the answer is 4.
  EXPECT_EQ(FindFreeManifestNumber(), 2);
  Touch("manifest.dat.2");
  EXPECT_EQ(FindFreeManifestNumber(), 4);
}

TEST_F(ManifestTest, DeletingOldManifestsKeepsTheCurrentFileAndTheEngineFilesBesideIt) {
  ::SetManifestNumber(2);
  // manifest.dat.20 begins with the current file's name and must go all the same, so comparing the
  // beginning of the name isn't enough to decide what to keep. manifest.dat.bak goes too, although
  // no number follows.
  for (const char* name : {"manifest.dat", "manifest.dat-journal", "manifest.dat.1", "manifest.dat.1-wal",
                           "manifest.dat.2", "manifest.dat.2-journal", "manifest.dat.2-wal", "manifest.dat.2-shm",
                           "manifest.dat.20", "manifest.dat.bak", "state.dat", "Manifest.txt"})
    Touch(name);
  DeleteOldManifests();
  EXPECT_EQ(FilesIn(m_data),
            (std::vector<std::string>{"Manifest.txt", "manifest.dat.2", "manifest.dat.2-journal", "manifest.dat.2-shm",
                                      "manifest.dat.2-wal", "state.dat"}));
  DeleteOldManifests();  // nothing more to do
  EXPECT_EQ(FilesIn(m_data).size(), 6u);
}

TEST_F(ManifestTest, AHotJournalOfTheCurrentManifestSurvivesAndRestoresIt) {
  MakeManifest("manifest.dat", {{"C:\\a.txt", {{100, 1}}, {}}});
  Touch("manifest.dat.1");
  // A writer in the middle of a transaction: its journal holds the
  // committed pages, which a crash would leave for the next open.
  SqliteDatabase writer;
  writer.Open(Windows("manifest.dat"));
  writer.ExecuteUpdate("BEGIN IMMEDIATE");
  writer.ExecuteUpdate("DELETE FROM patches");
  // Without a journal on disk at this point the rest of the test would show nothing.
  ASSERT_TRUE(fs::exists(Linux("manifest.dat-journal")));
  // Runs while the writer's transaction is still open. The journal has to stay, while the manifest
  // with another number goes in the same call.
  DeleteOldManifests();
  EXPECT_TRUE(fs::exists(Linux("manifest.dat-journal")));
  EXPECT_FALSE(fs::exists(Linux("manifest.dat.1")));
  // The rollback restores the old pages from the journal, so the deleted row is there again for
  // the count below.
  writer.SafeRollback();
  EXPECT_EQ(Query("manifest.dat", "SELECT COUNT(*) FROM patches"), (std::vector<std::string>{"1"}));
}

// ---------------------------------------------------------------------------
// Versions and file look-ups

const std::vector<FileRows> kVersionFiles = {
    // Live: deleted at 200 and written again at 300.
    {"C:\\live.txt", {{100, 10}, {200, -1}, {300, 30}}, {}},
    // Deleted at 200: every line in deleted_patches.
    {"C:\\gone.txt", {}, {{100, 5}, {200, -1}}},
    {"C:\\bare.txt", {}, {}},
    {"C:\\short.txt", {{100, 1, "a1b2c3"}}, {}},
    {"C:\\long.txt", {{100, 1, "00112233445566778899aabbccddeeff0011223344556677"}}, {}},
    {"C:\\empty.txt", {{100, 1, ""}}, {}},
    {"C:\\LIVE.TXT", {{400, 40}}, {}},
    {"C:\\\xC3\x9Cn\xC3\xAF\xF0\x9F\x98\x80.txt", {{500, 50}}, {}},
};

// Time 0 asks for the newest version of a file that is live now, -1 for the newest line of either
// table, even a deletion, and any other time for the version of that moment.
TEST_F(ManifestTest, GetPatchInfoChoosesTheVersionByTime) {
  MakeManifest("v.dat", kVersionFiles);
  SqliteManifestRef manifest = SqliteManifest::Create(Windows("v.dat"), false);
  struct Case {
    const char* name;
    int64_t time;
    int64_t backupTime;  // of the version given; -1 for none
    int64_t fileSize;
  };
  // A line counts from its own time on: live.txt at 300 gives the line of 300. At 250 it gives the
  // line of 100, passing over the deletion at 200, whereas gone.txt, whose lines are in
  // deleted_patches, gives nothing at 250. Names are compared with case, so c:\live.txt finds
  // nothing.
  const Case cases[] = {
      {"C:\\live.txt", 0, 300, 30},     {"C:\\live.txt", -1, 300, 30},    {"C:\\live.txt", 300, 300, 30},
      {"C:\\live.txt", 250, 100, 10},   {"C:\\live.txt", 150, 100, 10},   {"C:\\live.txt", 50, -1, 0},
      {"C:\\gone.txt", 0, -1, 0},       {"C:\\gone.txt", -1, 200, -1},    {"C:\\gone.txt", 150, 100, 5},
      {"C:\\gone.txt", 250, -1, 0},     {"C:\\bare.txt", -1, -1, 0},      {"C:\\missing.txt", 0, -1, 0},
      {"C:\\LIVE.TXT", 0, 400, 40},     {"c:\\live.txt", 0, -1, 0},
      {"C:\\\xC3\x9Cn\xC3\xAF\xF0\x9F\x98\x80.txt", 0, 500, 50},
  };
  // Serves both the single and the batched requests, so they are held to the same table of
  // expectations.
  const auto check = [](const std::unique_ptr<PatchInfo>& info, const Case& c) {
    if (c.backupTime == -1) {
      EXPECT_FALSE(info) << c.name << " at " << c.time;
      return;
    }
    ASSERT_TRUE(info) << c.name << " at " << c.time;
    EXPECT_EQ(info->GetBackupTime(), static_cast<uint32_t>(c.backupTime)) << c.name << " at " << c.time;
    EXPECT_EQ(info->GetFileSize(), c.fileSize) << c.name << " at " << c.time;
  };
  for (const Case& c : cases) check(manifest->GetPatchInfo(Utf8(c.name), c.time), c);

  // All of them asked at once, in one read, give the same, in the order
  // asked: the missing versions, the deletion and the names without a
  // row included.
  std::vector<wxString> names;
  // Runs parallel to the names: infos[i] answers names[i] at times[i], and a version that doesn't
  // exist leaves a null pointer in its place.
  std::vector<int64_t> times;
  for (const Case& c : cases) {
    names.push_back(Utf8(c.name));
    times.push_back(c.time);
  }
  std::vector<std::unique_ptr<PatchInfo>> infos;
  ASSERT_TRUE(manifest->GetPatchInfos(names, times, infos));
  // Must be fatal: the loop below uses the position in infos as an index into cases.
  ASSERT_EQ(infos.size(), std::size(cases));
  for (size_t i = 0; i < infos.size(); ++i) check(infos[i], cases[i]);

  const std::unique_ptr<PatchInfo> live = manifest->GetPatchInfo("C:\\live.txt", 0);
  EXPECT_EQ(live->GetMTime(), 301u);
  EXPECT_EQ(live->GetCTime(), 302u);
  EXPECT_EQ(live->GetCompressedSize(), 10);
  EXPECT_EQ(live->GetPatchSize(), 7);
  EXPECT_EQ(live->GetAttributes(), kAttributes);
  EXPECT_EQ(live->GetHash(), "00112233445566778899aabbccddeeff00112233");
  // At most 20 bytes of a stored hash are given: the 24 bytes of long.txt come back as their first
  // 40 digits, the three of short.txt whole, and an empty blob as an empty string.
  const struct {
    const char* name;
    const char* hash;
  } hashes[] = {
      {"C:\\short.txt", "a1b2c3"},
      {"C:\\long.txt", "00112233445566778899aabbccddeeff00112233"},
      {"C:\\empty.txt", ""},
  };
  for (const auto& h : hashes) EXPECT_EQ(manifest->GetPatchInfo(h.name, 0)->GetHash(), h.hash) << h.name;
}

TEST_F(ManifestTest, RecordSumsComeOnlyWithTheNewestLine) {
  MakeManifest("v.dat", kVersionFiles);
  {
    SqliteDatabase db;
    db.Open(Windows("v.dat"));
    // The sum is set directly to a known value; being negative, it also shows that the sign
    // survives the way back.
    db.ExecuteUpdate("UPDATE files SET checksum=-123456789 WHERE filename='C:\\live.txt'");
  }
  SqliteManifestRef manifest = SqliteManifest::Create(Windows("v.dat"), false);
  // Starts at a value that is expected nowhere, so a call that left it alone would be noticed.
  int32_t sum = 1;
  ASSERT_TRUE(manifest->GetPatchInfo("C:\\live.txt", -1, &sum));
  EXPECT_EQ(sum, -123456789);
  sum = 1;
  ASSERT_TRUE(manifest->GetPatchInfo("C:\\gone.txt", -1, &sum));
  EXPECT_EQ(sum, 0);  // not computed

  // Many files at once give what each gives alone, in the order asked:
  // the newest line of either table, none for a file without lines or
  // without a row, and the record sums.
  const std::vector<wxString> names = {"C:\\gone.txt", "C:\\missing.txt", "C:\\live.txt", "C:\\bare.txt",
                                       "C:\\LIVE.TXT", "C:\\live.txt"};
  std::vector<std::unique_ptr<PatchInfo>> lines;
  std::vector<int32_t> sums;
  // live.txt is asked for twice and has to be answered at both positions. The names without a line
  // get a null pointer at theirs, so the positions still match.
  ASSERT_TRUE(manifest->GetNewestPatchInfos(names, lines, sums));
  ASSERT_EQ(lines.size(), names.size());
  ASSERT_EQ(sums.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    int32_t alone = 1;
    const std::unique_ptr<PatchInfo> expected = manifest->GetPatchInfo(names[i], -1, &alone);
    // Fatal, because the comparisons below dereference both pointers.
    ASSERT_EQ(static_cast<bool>(lines[i]), static_cast<bool>(expected)) << names[i];
    if (!expected) continue;
    EXPECT_EQ(lines[i]->GetBackupTime(), expected->GetBackupTime()) << names[i];
    EXPECT_EQ(lines[i]->GetFileSize(), expected->GetFileSize()) << names[i];
    EXPECT_EQ(lines[i]->GetHash(), expected->GetHash()) << names[i];
    EXPECT_EQ(sums[i], alone) << names[i];
  }
  EXPECT_EQ(sums[2], -123456789);
  EXPECT_EQ(lines[0]->GetFileSize(), -1);  // the deletion is the newest line

  // A sum belongs to the whole record and is given only with -1. Time 0 is refused as well,
  // although for live.txt it would choose the same line of 300.
  for (const int64_t time : {int64_t{0}, int64_t{250}}) {
    CapturingLog log;
    EXPECT_FALSE(manifest->GetPatchInfo("C:\\live.txt", time, &sum)) << time;
    // Comparing the complete list shows that one message is logged and that no database error
    // comes with it.
    EXPECT_EQ(log.Messages(), (std::vector<wxString>{"Invalid GetPatchInfo request for checksum and not the latest patch."}));
  }
}

TEST_F(ManifestTest, GetPatchLinesGivesEveryLineNewestFirst) {
  // The lines of mixed.txt are spread over both tables, so the descending order has to hold across
  // them: 300 from patches, then 200 and 100 from deleted_patches.
  MakeManifest("v.dat", {{"C:\\mixed.txt", {{300, 3}}, {{100, 1}, {200, -1}}}, {"C:\\bare.txt", {}, {}}});
  SqliteManifestRef manifest = SqliteManifest::Create(Windows("v.dat"), false);
  std::vector<uint32_t> times;
  for (const PatchInfo& line : manifest->GetPatchLines("C:\\mixed.txt")) times.push_back(line.GetBackupTime());
  EXPECT_EQ(times, (std::vector<uint32_t>{300, 200, 100}));
  EXPECT_TRUE(manifest->GetPatchLines("C:\\bare.txt").empty());
  EXPECT_TRUE(manifest->GetPatchLines("C:\\missing.txt").empty());
}

TEST_F(ManifestTest, QueryFileAnswersByMode) {
  MakeManifest("v.dat", kVersionFiles);
  SqliteManifestRef manifest = SqliteManifest::Create(Windows("v.dat"), false);
  struct Case {
    const char* name;
    bool named;    // mode -1
    bool patched;  // mode 0
    bool liveAt150;
    bool liveAt250;
  };
  // Mode -1 needs only a row in files, so bare.txt counts; mode 0 needs a live file. For a time,
  // the last line up to it decides: live.txt exists at 150 but not at 250, because of the deletion
  // at 200. GetPatchInfo differs here, as it still gives the line of 100 for 250.
  const Case cases[] = {
      {"C:\\live.txt", true, true, true, false},
      {"C:\\gone.txt", true, false, true, false},
      {"C:\\bare.txt", true, false, false, false},
      {"C:\\LIVE.TXT", true, true, false, false},
      {"c:\\live.txt", false, false, false, false},
      {"C:\\\xC3\x9Cn\xC3\xAF\xF0\x9F\x98\x80.txt", true, true, false, false},
      {"C:\\missing.txt", false, false, false, false},
  };
  // The answers must be the same with and without the cache.
  for (const bool cached : {true, false}) {
    manifest->SetFileCacheEnabled(cached);
    for (const Case& c : cases) {
      const wxString name = Utf8(c.name);
      EXPECT_EQ(manifest->QueryFile(name, -1), c.named) << c.name;
      EXPECT_EQ(manifest->QueryFile(name, 0), c.patched) << c.name << (cached ? " cached" : "");
      EXPECT_EQ(manifest->QueryFile(name, 150), c.liveAt150) << c.name;
      EXPECT_EQ(manifest->QueryFile(name, 250), c.liveAt250) << c.name;
      // A new list for each name: CollectIfPresent adds the name exactly when mode 0 would say
      // yes.
      wxArrayString list;
      manifest->CollectIfPresent(list, name);
      EXPECT_EQ(list.size(), c.patched ? 1u : 0u) << c.name;
    }
  }

  // Six of the eight names are in the set. gone.txt has only deleted lines and bare.txt has none,
  // so they are left out.
  const std::shared_ptr<const CompactPathSet> cache = manifest->GetFileCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, (CompactPathSet{"C:\\live.txt", "C:\\short.txt", "C:\\long.txt", "C:\\empty.txt", "C:\\LIVE.TXT",
                                   Utf8("C:\\\xC3\x9Cn\xC3\xAF\xF0\x9F\x98\x80.txt")}));
}

TEST_F(ManifestTest, AHeldFileCacheOutlivesTheManifestsOwnCopy) {
  MakeManifest("manifest.dat", {{"C:\\a.txt", {{100, 1}}, {}}});
  MakeManifest("manifest.dat.1", {{"C:\\b.txt", {{100, 1}}, {}}});
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  const std::shared_ptr<const CompactPathSet> held = manifest->GetFileCache();
  ASSERT_TRUE(held);
  // Compares the pointers, not the contents: the second call gives the very same set.
  EXPECT_EQ(manifest->GetFileCache(), held);  // kept until dropped

  // The call drops the kept set, so the next request builds another one. As `held` still keeps the
  // old set alive, the new one can't land at the same address, which makes the comparison of
  // pointers below reliable.
  manifest->SetFileCacheEnabled(true);
  const std::shared_ptr<const CompactPathSet> rebuilt = manifest->GetFileCache();
  EXPECT_NE(rebuilt, held);

  // A switch of the current manifest while the holder walks its set.
  ::SetManifestNumber(1);
  // The first QueryFile in the loop notices the new number, reopens on manifest.dat.1 and drops
  // the object's own set. The set being walked survives because `held` shares its ownership.
  for (const wxString& name : *held) EXPECT_FALSE(manifest->QueryFile(name, 0)) << name;
  EXPECT_EQ(*held, (CompactPathSet{"C:\\a.txt"}));
  EXPECT_TRUE(manifest->QueryFile("C:\\b.txt", 0));
  EXPECT_EQ(*manifest->GetFileCache(), (CompactPathSet{"C:\\b.txt"}));
}

TEST_F(ManifestTest, ACancelledWorkerBuildsNoFileCache) {
  MakeManifest("v.dat", kVersionFiles);
  SqliteManifestRef manifest = SqliteManifest::Create(Windows("v.dat"), false);
  // Both start as true, so the checks also fail if the worker's code never ran.
  bool found = true;
  bool cacheGiven = true;
  RunOnWorker([&] {
    // The stop is requested before the query, so building the cache is cut short. The false that
    // follows doesn't mean the file is missing: it is live.
    WorkerThread::This()->RequestStop();
    found = manifest->QueryFile("C:\\live.txt", 0);
    cacheGiven = manifest->GetFileCache() != nullptr;
  });
  EXPECT_FALSE(found);
  EXPECT_FALSE(cacheGiven);
  // Asked from the main thread, which has no stop request. The abandoned attempt must not have
  // left an empty or partial set behind.
  EXPECT_TRUE(manifest->QueryFile("C:\\live.txt", 0));  // built now
}

TEST_F(ManifestTest, FilesToRebase) {
  MakeManifest("r.dat", {
                            {"C:\\whole.txt", {{100, 1, "", 10}, {200, 1, "", 20}}, {}},
                            {"C:\\newest-unsent.txt", {{100, 1, "", 10}, {200, 1, "", -1}}, {}},
                            {"C:\\unsent-at-150.txt", {{100, 1, "", 10}, {150, 1, "", -1}, {200, 1, "", 5}}, {}},
                            {"C:\\deleted.txt", {}, {{100, 1, "", 10}, {200, -1, "", 0}}},
                        });
  SqliteManifestRef manifest = SqliteManifest::Create(Windows("r.dat"), false);
  // The order of the result isn't part of what is checked, so it is sorted first.
  const auto sorted = [](wxArrayString names) {
    names.Sort();
    return std::vector<wxString>(names.begin(), names.end());
  };
  // For 100, a compressed size of -1 in a later line shuts out newest-unsent.txt (at 200) and
  // unsent-at-150.txt. For 160 the line of 150 no longer matters, so that file joins. deleted.txt
  // has no live lines and is missing both times.
  EXPECT_EQ(sorted(manifest->GetFilesToRebase(100)), (std::vector<wxString>{"C:\\whole.txt"}));
  EXPECT_EQ(sorted(manifest->GetFilesToRebase(160)), (std::vector<wxString>{"C:\\unsent-at-150.txt", "C:\\whole.txt"}));
}

// ---------------------------------------------------------------------------
// User values

TEST_F(ManifestTest, UserValuesAndTheManifestHash) {
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  // Nothing has been stored yet, so this is the hash a new manifest starts with.
  EXPECT_EQ(manifest->GetManifestHash(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(manifest->GetUserValue("absent", "default"), "default");
  manifest->SetUserValue("k", "v|w");
  manifest->SetUserValue("K", "upper");
  manifest->SetUserValue(Utf8("\xC3\xBC\xF0\x9F\x98\x80"), Utf8("\xC3\xA9"));
  manifest->SetManifestHash("0123");
  {
    SqliteDatabase db;
    db.Open(Windows("manifest.dat"));
    // Written past the class to get a key whose value is NULL. The key exists, so reading it gives
    // an empty string and not the caller's default.
    db.ExecuteUpdate("INSERT INTO user VALUES ('null', NULL)");
  }
  EXPECT_EQ(manifest->GetUserValue("k", ""), "v|w");
  EXPECT_EQ(manifest->GetUserValue("K", ""), "upper");
  EXPECT_EQ(manifest->GetUserValue(Utf8("\xC3\xBC\xF0\x9F\x98\x80"), ""), Utf8("\xC3\xA9"));
  EXPECT_EQ(manifest->GetUserValue("null", "default"), "");
  EXPECT_EQ(manifest->GetManifestHash(), "0123");
  manifest->SetUserValue("k", "replaced");
  EXPECT_EQ(manifest->GetUserValue("k", ""), "replaced");
  wxArrayString keys = manifest->GetUserKeys();
  keys.Sort();
  // The manifest hash is itself a row of the user table, under the key _hash, so it shows up among
  // the keys.
  EXPECT_EQ(std::vector<wxString>(keys.begin(), keys.end()),
            (std::vector<wxString>{"K", "_hash", "k", "null", Utf8("\xC3\xBC\xF0\x9F\x98\x80")}));
}

// ---------------------------------------------------------------------------
// Recording a committed batch

ManifestPatch Recorded(const std::string& name, int32_t checksum, uint32_t backupTime, int64_t fileSize,
                       const std::string& hash) {
  // PatchInfo takes the ctime (20) before the mtime (30), while the table has the mtime first, so
  // a stored row reads 300|30|20. The octal 040 is stored as 32.
  return ManifestPatch{Utf8(name), checksum, PatchInfo(backupTime, 20, 30, fileSize, -1, hash, 64, 040)};
}

TEST_F(ManifestTest, AddPatchesGivesNewDeletedAndReaddedFilesTheirRows) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  MakeManifest("manifest.dat", {{"Q:\\twice.txt", {{100, 10}, {200, 20}}, {}}});
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  const wxString start = manifest->GetManifestHash();

  // A new file: its row with the sum, one line whose hash is the digest's
  // 20 bytes.
  ASSERT_TRUE(manifest->AddPatches({Recorded("Q:\\new.txt", 0x11223344, 300, 64, hash)}));
  // The row written directly by the helper has no sum yet, while the recorded file gets its sum
  // along with its row.
  EXPECT_EQ(Query("manifest.dat", "SELECT rowid, filename, checksum FROM files ORDER BY rowid"),
            (std::vector<std::string>{"1|Q:\\twice.txt|NULL", "2|Q:\\new.txt|" + std::to_string(0x11223344)}));
  EXPECT_EQ(Query("manifest.dat", "SELECT file_id, backuptime, mtime, ctime, filesize, compressedsize, hex(hash), "
                                  "patchsize, attribs FROM patches WHERE file_id=2"),
            (std::vector<std::string>{"2|300|30|20|64|-1|0123456789ABCDEF0123456789ABCDEF01234567|64|32"}));

  // A deletion of a file with two lines: all three in deleted_patches.
  ASSERT_TRUE(manifest->AddPatches({Recorded("Q:\\twice.txt", 7, 400, -1, empty)}));
  EXPECT_TRUE(Query("manifest.dat", "SELECT * FROM patches WHERE file_id=1").empty());
  // A file's lines are kept together in one table: the deletion takes the lines of 100 and 200
  // along with its own.
  EXPECT_EQ(Query("manifest.dat", "SELECT backuptime, filesize FROM deleted_patches WHERE file_id=1 ORDER BY backuptime"),
            (std::vector<std::string>{"100|10", "200|20", "400|-1"}));
  EXPECT_EQ(Query("manifest.dat", "SELECT checksum FROM files WHERE rowid=1"), (std::vector<std::string>{"7"}));

  // Sent again: the deleted lines come back before the new one.
  ASSERT_TRUE(manifest->AddPatches({Recorded("Q:\\twice.txt", -5, 500, 64, other)}));
  EXPECT_TRUE(Query("manifest.dat", "SELECT * FROM deleted_patches").empty());
  // The deletion line of 400 comes back with the others and stays as part of the history. This is
  // how a live file comes to have a line of size -1 in patches.
  EXPECT_EQ(Query("manifest.dat", "SELECT backuptime, filesize FROM patches WHERE file_id=1 ORDER BY backuptime"),
            (std::vector<std::string>{"100|10", "200|20", "400|-1", "500|64"}));
  EXPECT_TRUE(manifest->QueryFile(Utf8("Q:\\twice.txt"), 0));
  EXPECT_EQ(manifest->GetManifestHash(), start);  // unless it is given the next one

  // Given the hash that follows, it is stored with the rows.
  const wxString after = "1111111111111111111111111111111111111111";
  ASSERT_TRUE(manifest->AddPatches({Recorded("Q:\\later.txt", 9, 600, 64, hash)}, &after));
  EXPECT_EQ(Query("manifest.dat", "SELECT filename FROM files WHERE rowid=3"), (std::vector<std::string>{"Q:\\later.txt"}));
  EXPECT_EQ(manifest->GetManifestHash(), after);
}

TEST_F(ManifestTest, AddPatchesFailures) {
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  MakeManifest("manifest.dat", {});
  {
    // Read-only: nothing written.
    SqliteManifestRef readOnly = SqliteManifest::Create(Windows("manifest.dat"), true);
    EXPECT_FALSE(readOnly->AddPatches({Recorded("Q:\\a", 1, 100, 64, hash)}));
  }
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  manifest->SetManifestHash("aa39a3ee5e6b4b0d3255bfef95601890afd80709");
  {
    // One line that alone fails (a trigger stands in for the engine's
    // refusal): logged, the rest of the batch recorded, the batch not
    // reported as recorded, and the hash emptied so that the next
    // synchronisation fetches the servers' copy.
    SqliteDatabase db;
    db.Open(Windows("manifest.dat"));
    // The trigger acts on the table of lines and not on files, so the row with the name Q:\bad is
    // already in place when its line is refused.
    db.ExecuteUpdate("CREATE TRIGGER refuse BEFORE INSERT ON patches WHEN NEW.backuptime=666 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // The hash that would follow the whole batch is not stored for a part.
  const wxString after = "1111111111111111111111111111111111111111";
  CapturingLog log;
  EXPECT_FALSE(
      manifest->AddPatches({Recorded("Q:\\bad", 1, 666, 64, hash), Recorded("Q:\\good", 2, 100, 64, hash)}, &after));
  EXPECT_TRUE(log.Contains("Unable to add file 'Q:\\bad' (1) to manifest (666): "));
  // The refused file keeps its row without a line. It has rowid 1, so Q:\good has 2, the only
  // file_id found in patches below.
  EXPECT_EQ(Query("manifest.dat", "SELECT filename FROM files ORDER BY rowid"),
            (std::vector<std::string>{"Q:\\bad", "Q:\\good"}));
  EXPECT_EQ(Query("manifest.dat", "SELECT file_id FROM patches"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(manifest->GetManifestHash(), "");

  // Any other failure undoes the whole batch.
  manifest->SetManifestHash("aa39a3ee5e6b4b0d3255bfef95601890afd80709");
  {
    SqliteDatabase db;
    db.Open(Windows("manifest.dat"));
    // This trigger refuses the row in files, not a line. That isn't treated as the failure of a
    // single line, so the batch is given up.
    db.ExecuteUpdate("CREATE TRIGGER refuse_names BEFORE INSERT ON files WHEN NEW.filename='Q:\\broken' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_FALSE(manifest->AddPatches(
      {Recorded("Q:\\third", 3, 100, 64, hash), Recorded("Q:\\broken", 4, 100, 64, hash)}, &after));
  EXPECT_TRUE(log.Contains("Unable to add file to manifest: "));
  // Q:\third came before the refused name in the batch and is gone as well, which shows the
  // rollback.
  EXPECT_EQ(Query("manifest.dat", "SELECT filename FROM files ORDER BY rowid"),
            (std::vector<std::string>{"Q:\\bad", "Q:\\good"}));
  EXPECT_EQ(manifest->GetManifestHash(), "");
}

TEST_F(ManifestTest, ClearEmptiesEveryTable) {
  MakeManifest("manifest.dat", kVersionFiles);
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  manifest->SetUserValue("k", "v");
  manifest->Clear();
  // Counts can't be negative, so a total of 0 means that each of the four tables is empty.
  EXPECT_EQ(Query("manifest.dat",
                  "SELECT (SELECT COUNT(*) FROM files) + (SELECT COUNT(*) FROM patches) + "
                  "(SELECT COUNT(*) FROM deleted_patches) + (SELECT COUNT(*) FROM user)"),
            (std::vector<std::string>{"0"}));
}

// ---------------------------------------------------------------------------
// Folder listings

TEST(HasAdditionalSlashTest, GivesTheIndexOfTheNextBackslashAfterThePrefix) {
  SqliteDatabase db;
  db.Open(":memory:");
  SqliteManifest::wxSQLite3HasAdditionalSlashFunction function;
  ASSERT_TRUE(db.CreateFunction("HasAdditionalSlash", 2, function));
  struct Case {
    const char* arguments;
    const char* result;
  };
  const Case cases[] = {
      {"7, 'C:\\dir\\sub\\x.txt'", "10"},
      {"7, 'C:\\dir\\x.txt'", "0"},
      {"7, NULL", "0"},
      {"11, 'C:\\dir\\x.txt'", "0"},   // n+1 is the end
      {"40, 'C:\\dir\\x.txt'", "0"},   // beyond it
      {"-1, 'C:\\dir\\x.txt'", "2"},   // from the start
      {"2, 'C:\\dir\\x.txt'", "6"},    // the '\' at n itself does not count
      // Characters, as SUBSTR counts them: the emoji is one.
      {"4, 'C:\\\xF0\x9F\x98\x80\\s\\x'", "6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows(db, Utf8(std::string("SELECT HasAdditionalSlash(") + c.arguments + ")")),
              (std::vector<std::string>{c.result}))
        << c.arguments;
  }
}

// One character, but four bytes in UTF-8 and two units in UTF-16, so a prefix length counted in
// either of those would cut names at the wrong place.
const char kEmoji[] = "\xF0\x9F\x98\x80";

// Some entries are there for one edge: dirx begins like dir but is another folder, gonesub and
// srv2 hold only deleted files, and bare and E:\only hold a name without lines.
const std::vector<FileRows> kFolderFiles = {
    {"C:\\dir\\a.txt", {{100, 1}, {300, 3}}, {}},
    {"C:\\dir\\A.txt", {{200, 2}}, {}},
    {"C:\\dir\\b.txt", {}, {{100, 5}, {200, -1}}},
    {"C:\\dir\\sub\\c.txt", {{100, 7}}, {}},
    {"C:\\dir\\sub\\deeper\\e.txt", {{300, 8}}, {}},
    {"C:\\dir\\gonesub\\d.txt", {}, {{100, 4}, {150, -1}}},
    {"C:\\dir\\bare\\n.txt", {}, {}},
    {"C:\\dir\\\xC3\x9Cn\xC3\xAF\\x.txt", {{200, 9}}, {}},
    {std::string("C:\\dir\\") + kEmoji + "\\y.txt", {{200, 9}}, {}},
    {std::string("C:\\") + kEmoji + "\\z.txt", {{100, 9}}, {}},
    {std::string("C:\\") + kEmoji + "\\s\\w.txt", {{100, 9}}, {}},
    {"C:\\dirx\\f.txt", {{0, 1}, {100, 1}}, {}},
    {"D:\\g.txt", {{100, 1}}, {}},
    {"E:\\only\\k.txt", {}, {}},
    {"\\\\server\\share\\h.txt", {{100, 1}}, {}},
    {"\\\\server\\share\\deep\\i.txt", {{100, 1}}, {}},
    {"\\\\srv2\\data\\j.txt", {}, {{50, 9}, {100, -1}}},
};

class FolderListingTest : public ManifestTest {
 protected:
  void SetUp() override {
    // Comes first because it makes the data directory and resets the manifest number on which the
    // next two lines depend.
    ManifestTest::SetUp();
    MakeManifest("manifest.dat", kFolderFiles);
    m_manifest = OpenManifest(wxString(), true);  // as the shell extension opens it
    ASSERT_TRUE(m_manifest->IsOpen());
  }

  // Sorts by bytes, so capitals come before small letters and names outside ASCII last; the
  // expected lists are written in that order.
  static std::vector<std::string> Sorted(const wxArrayString& names) {
    std::vector<std::string> sorted;
    for (const wxString& name : names) sorted.push_back(Utf8Of(name));
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  // Released when the fixture object is destroyed, which is after TearDown but before the branding
  // in the base class goes.
  SqliteManifestRef m_manifest;
};

TEST_F(FolderListingTest, FolderChildren) {
  struct Case {
    std::string folder;
    int64_t time;
    std::vector<std::string> children;
  };
  const std::string umlauts = "\xC3\x9Cn\xC3\xAF";
  // With -1 a name below the folder is enough, so bare and gonesub are listed; with 0 a live file
  // must lie below. At 120 gonesub exists through its line of 100, and at 150, the very time of
  // its deletion, it is gone. The folders whose files start at 200 are missing at both.
  const Case cases[] = {
      {"C:\\dir", -1, {"bare", "gonesub", "sub", umlauts, kEmoji}},
      {"C:\\dir\\", -1, {"bare", "gonesub", "sub", umlauts, kEmoji}},
      {"C:\\dir", 0, {"sub", umlauts, kEmoji}},
      {"C:\\dir", 120, {"gonesub", "sub"}},
      {"C:\\dir", 150, {"sub"}},
      {"C:\\dir\\sub", 0, {"deeper"}},
      {std::string("C:\\") + kEmoji, 0, {"s"}},
      {"\\\\server\\share", -1, {"deep"}},
      {"C:\\nothing", -1, {}},
  };
  for (const Case& c : cases) {
    wxArrayString children;
    // A folder that doesn't exist is no error: the call succeeds and the list stays empty.
    ASSERT_TRUE(m_manifest->GetFolderChildren(Utf8(c.folder), children, c.time)) << c.folder;
    EXPECT_EQ(Sorted(children), c.children) << c.folder << " at " << c.time;
  }
}

TEST_F(FolderListingTest, FileChildren) {
  struct Case {
    std::string folder;
    int64_t time;
    std::vector<std::string> children;  // name@backup time:file size
  };
  // With -1 a deleted file is shown with its last real version, so b.txt gives 100:5 and not the
  // deletion of 200. A name without lines isn't listed even then. At 250 a.txt still has its
  // version of 100, since the next one comes at 300.
  const Case cases[] = {
      {"C:\\dir", 0, {"A.txt@200:2", "a.txt@300:3"}},
      {"C:\\dir", -1, {"A.txt@200:2", "a.txt@300:3", "b.txt@100:5"}},
      {"C:\\dir", 150, {"a.txt@100:1", "b.txt@100:5"}},
      {"C:\\dir", 250, {"A.txt@200:2", "a.txt@100:1"}},
      {"C:\\dir\\sub\\", 0, {"c.txt@100:7"}},
      {std::string("C:\\") + kEmoji, 0, {"z.txt@100:9"}},
      {"C:\\dir\\bare", -1, {}},
  };
  for (const Case& c : cases) {
    ManifestFileChildren children;
    ASSERT_TRUE(m_manifest->GetFileChildren(Utf8(c.folder), children, c.time)) << c.folder;
    std::vector<std::string> found;
    for (const auto& child : children)
      found.push_back(Utf8Of(child.first) + "@" + std::to_string(child.second.GetBackupTime()) + ":" +
                      std::to_string(child.second.GetFileSize()));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.children) << c.folder << " at " << c.time;
  }

  ManifestFileChildren children;
  ASSERT_TRUE(m_manifest->GetFileChildren("C:\\dir\\sub", children, 0));
  ASSERT_EQ(children.size(), 1u);
  // A listing fills in the times, the file size and the attributes. The compressed size, patch
  // size and hash stay empty although the row has 10, 7 and a hash, so a caller who needs them has
  // to ask for the file itself.
  const PatchInfo& info = children[0].second;
  EXPECT_EQ(info.GetMTime(), 101u);
  EXPECT_EQ(info.GetCTime(), 102u);
  EXPECT_EQ(info.GetAttributes(), kAttributes);
  EXPECT_EQ(info.GetCompressedSize(), 0);
  EXPECT_EQ(info.GetPatchSize(), 0);
  EXPECT_EQ(info.GetHash(), "");
}

TEST_F(FolderListingTest, RecursiveChildrenAndFolderExistence) {
  const std::string umlauts = "\xC3\x9Cn\xC3\xAF";
  struct Case {
    int64_t time;
    std::vector<std::string> names;
  };
  // Full paths of files at any depth below the folder. At 150 b.txt is still there, deleted only
  // at 200, while d.txt was deleted at that very time. C:\dirx\f.txt is missing throughout, so the
  // folder's name has to end at a backslash.
  const Case cases[] = {
      {-1,
       {"C:\\dir\\A.txt", "C:\\dir\\a.txt", "C:\\dir\\b.txt", "C:\\dir\\bare\\n.txt", "C:\\dir\\gonesub\\d.txt",
        "C:\\dir\\sub\\c.txt", "C:\\dir\\sub\\deeper\\e.txt", "C:\\dir\\" + umlauts + "\\x.txt",
        std::string("C:\\dir\\") + kEmoji + "\\y.txt"}},
      {0,
       {"C:\\dir\\A.txt", "C:\\dir\\a.txt", "C:\\dir\\sub\\c.txt", "C:\\dir\\sub\\deeper\\e.txt",
        "C:\\dir\\" + umlauts + "\\x.txt", std::string("C:\\dir\\") + kEmoji + "\\y.txt"}},
      {150, {"C:\\dir\\a.txt", "C:\\dir\\b.txt", "C:\\dir\\sub\\c.txt"}},
  };
  for (const Case& c : cases) {
    wxArrayString names;
    m_manifest->GetRecursiveChildren(names, "C:\\dir", c.time);
    EXPECT_EQ(Sorted(names), c.names) << c.time;
  }

  // C:\di is the beginning of a name but no folder. The rest follow the listing rules: bare exists
  // only for -1, gonesub at 120 but not at 150, and srv2 at 60, between its line of 50 and the
  // deletion at 100.
  const struct {
    const char* folder;
    int64_t time;
    bool exists;
  } folders[] = {
      {"C:\\dir", -1, true},           {"C:\\dir", 0, true},            {"C:\\dir", 150, true},
      {"C:\\dir\\bare", -1, true},     {"C:\\dir\\bare", 0, false},     {"C:\\dir\\gonesub", -1, true},
      {"C:\\dir\\gonesub", 0, false},  {"C:\\dir\\gonesub", 120, true}, {"C:\\dir\\gonesub", 150, false},
      {"C:\\di", -1, false},           {"C:\\nothing", -1, false},      {"\\\\srv2\\data", 60, true},
  };
  for (const auto& f : folders) EXPECT_EQ(m_manifest->FolderExists(f.folder, f.time), f.exists) << f.folder << " at " << f.time;
}

TEST_F(FolderListingTest, RootsBackupTimesAndSearch) {
  // E: has only a name without lines, so it appears for -1 alone. At 60 drive C: is there because
  // of the line that C:\dirx\f.txt has at time 0; the other files on it start at 100.
  const struct {
    int64_t time;
    std::vector<std::string> drives;
    std::vector<std::string> shares;
  } cases[] = {
      {-1, {"C:", "D:", "E:"}, {"\\\\server\\share", "\\\\srv2\\data"}},
      {0, {"C:", "D:"}, {"\\\\server\\share"}},
      {60, {"C:"}, {"\\\\srv2\\data"}},
  };
  for (const auto& c : cases) {
    wxArrayString roots;
    ASSERT_TRUE(m_manifest->GetRoots(roots, c.time));
    // Fatal, because the split below goes by position: drives come first and the shares follow.
    ASSERT_EQ(roots.size(), c.drives.size() + c.shares.size()) << c.time;
    std::vector<std::string> drives, shares;
    for (size_t i = 0; i < roots.size(); ++i) (i < c.drives.size() ? drives : shares).push_back(Utf8Of(roots[i]));
    // Only the shares are sorted. The drives are compared as they came, which checks their order.
    std::sort(shares.begin(), shares.end());
    EXPECT_EQ(drives, c.drives) << c.time;  // in letter order
    EXPECT_EQ(shares, c.shares) << c.time;
  }

  // The list isn't empty on purpose: GetBackupTimes appends to what is there, so the 1 stays in
  // front. Each time is given once, those of deletions such as 150 included, but the line at time
  // 0 is left out.
  std::vector<int64_t> times = {1};
  ASSERT_TRUE(m_manifest->GetBackupTimes(times));
  EXPECT_EQ(times, (std::vector<int64_t>{1, 50, 100, 150, 200, 300}));
  EXPECT_EQ(m_manifest->GetLatestBackupTime(), 300);

  // The flag tells whether the file is deleted now, not at the time asked: b.txt is found at 150,
  // before its deletion at 200, and is still marked true. The text may match anywhere in the path,
  // so "dir\" finds files in subfolders as well.
  const struct {
    const char* text;
    int64_t time;
    std::map<wxString, bool> found;
  } searches[] = {
      {"b.txt", -1, {{"C:\\dir\\b.txt", true}}},
      {"a.txt", -1, {{"C:\\dir\\a.txt", false}, {"C:\\dir\\A.txt", false}}},  // LIKE ignores ASCII case
      {"dir\\", 150, {{"C:\\dir\\a.txt", false}, {"C:\\dir\\b.txt", true}, {"C:\\dir\\sub\\c.txt", false}}},
      {"nothing", -1, {}},
  };
  for (const auto& s : searches) {
    // Unlike GetBackupTimes, FindFiles replaces what the container held, so the stale entry must
    // be gone.
    std::map<wxString, bool> found = {{"stale", true}};
    ASSERT_TRUE(m_manifest->FindFiles(s.text, s.time, found)) << s.text;
    EXPECT_EQ(found, s.found) << s.text;
  }
}

TEST_F(ManifestTest, AnEmptyManifestHasNoBackupTimes) {
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  std::vector<int64_t> times;
  // Finding nothing is a success with an empty list; false is left for a manifest that can't be
  // read.
  ASSERT_TRUE(manifest->GetBackupTimes(times));
  EXPECT_TRUE(times.empty());
  EXPECT_EQ(manifest->GetLatestBackupTime(), -1);
  wxArrayString roots;
  ASSERT_TRUE(manifest->GetRoots(roots, -1));
  EXPECT_TRUE(roots.empty());
}

}  // namespace
