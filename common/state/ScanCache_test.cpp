/*
 * Runs ScanCache against real database files and checks what it leaves on disk. A typical test
 * makes a cache.dat in a directory of its own, alters it with plain SQL where the case needs it,
 * calls the cache, and then compares rows, schema, log texts and rescan flags. Rows are mostly
 * read back through queries on the file, so the object under test doesn't vouch for itself. The
 * fixture lowers the rescan flags first, so a raised flag points to an open that made or completed
 * a file. Cases that need another user or a freshly computed data directory start this program
 * again as a child, which picks its steps by role name in the disabled test at the end.
 */
#include "common/state/ScanCache.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/StatMachine.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/BackupSetRule.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing_support::List;
using testing_support::Sorted;
using testing_support::Strings;

namespace fs = std::filesystem;

using platform::testing::MakeTestDirectory;
using testing_support::CapturingLog;
using testing_support::FilesIn;
using testing_support::Garbage;
using testing_support::MakeDatabase;
using testing_support::NoBusyWait;
using testing_support::Rows;
using testing_support::Utf8;

using platform::testing::kNobodyUid;

// A cache.dat in a directory of its own in the test's machine root.
struct CacheFile : testing_support::DatabaseFile {
  // The default argument is evaluated at each construction, so a test that needs one file just
  // declares it. Tests that loop over cases pass a directory named after the case, which keeps one
  // case's file out of the next one's way.
  explicit CacheFile(const std::string& directory = MakeTestDirectory("cache"))
      : DatabaseFile(directory, "cache.dat") {}
};

// The schema as the cache makes it, as sqlite_master keeps it.
const std::vector<std::string> kDesignedSchema = {
    "table|fs_contents|CREATE TABLE fs_contents (\npath TEXT NOT NULL\n)",
    "index|fs_contents_path_idx|CREATE INDEX fs_contents_path_idx ON fs_contents(path)",
    "table|set_contents|CREATE TABLE set_contents (\npath TEXT NOT NULL\n)",
    "index|set_contents_path_idx|CREATE INDEX set_contents_path_idx ON set_contents(path)",
    "table|vss_files|CREATE TABLE vss_files (set_guid TEXT NOT NULL, filename TEXT NOT NULL, filesize INTEGER)",
    "index|vss_files_set_guid_idx|CREATE INDEX vss_files_set_guid_idx ON vss_files (set_guid)",
    "table|vss_watched_paths|CREATE TABLE vss_watched_paths (path TEXT NOT NULL)",
};

// The cache's part of the file's schema (other tables left out).
std::vector<std::string> Schema(const CacheFile& file) {
  // In LIKE a bare underscore matches any one character, so it is escaped to stand for itself:
  // 'set\_%' takes set_contents and set_contents_path_idx but would not take a name like
  // "settings". Ordering by name gives the order kDesignedSchema is written in, with each index
  // right after its table, so the two lists can be compared whole.
  return Rows(file,
              "SELECT type, name, sql FROM sqlite_master WHERE name LIKE 'set\\_%' ESCAPE '\\' OR "
              "name LIKE 'fs\\_%' ESCAPE '\\' OR name LIKE 'vss\\_%' ESCAPE '\\' ORDER BY name");
}

// The paths of a table in row order.
std::vector<std::string> Paths(const CacheFile& file, const std::string& table) {
  // The explicit order matters: both contents tables have an index on path, and without ORDER BY
  // SQLite may answer from it, giving path order instead of the order of insertion that the tests
  // check. The table name is pasted into the SQL as it is, so callers pass plain table names.
  return Rows(file, "SELECT path FROM " + table + " ORDER BY rowid");
}


// Builds the set through Utf8, so accented and Japanese literals arrive as the characters written
// in the source. The set has no order to rely on: tests that add several new paths this way either
// sort before comparing or make sure that at most one of them is new to the table.
StringHashSet Set(std::initializer_list<const char*> paths) {
  StringHashSet set;
  for (const char* path : paths) set.insert(Utf8(path));
  return set;
}




// The raw content of the database file, for tests that claim nothing was written. This is stricter
// than comparing rows: SQLite changes a counter in the file header when a transaction modifies the
// file, so deleting a row and putting the same one back would still show.
std::string Bytes(const CacheFile& file) { return platform::testing::ReadFileBytes(file.linuxPath); }

// The test program's child role on the file, in the test's machine root,
// optionally as another user or in another working directory.
bool RunChild(const std::string& role, const CacheFile& file, std::optional<uid_t> user = std::nullopt,
              const std::string& directory = std::string()) {
  // The environment is the only channel to the child: the role selects its branch in
  // DISABLED_Role, and the root and file variables point it at this test's machine root and
  // database. The file goes over as its Windows path in UTF-8, the form the ScanCache constructor
  // takes.
  platform::testing::ProcessOptions options;
  options.environment = {{testing_support::kDatabaseChildRoleVariable, role},
                         {testing_support::kDatabaseChildRootVariable, platform::MachineRootPath()},
                         {testing_support::kDatabaseChildFileVariable, std::string(file.windowsPath.utf8_str())},
                         {"TMPDIR", "/tmp"}};
  options.user = user;
  options.directory = directory;
  // The full name of the test has to match the TEST at the end of the file, DISABLED_ prefix
  // included. The prefix keeps an ordinary run of the program from executing the body.
  return platform::testing::RunChildTest("ScanCacheChild.DISABLED_Role", options, "child role " + role);
}

// Lets another user reach the files of the test's machine root (the drive
// map, the test directories) and read them.
void OpenMachineRootToOthers() {
  // Adds up to mode 0755. The execute bits are what let another user pass through the directory to
  // the files below it; read permission alone would only let them list it.
  constexpr fs::perms kOpenDirectory = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(platform::MachineRootPath(), kOpenDirectory);
  const std::string driveMap = platform::MachineRootFile(platform::kDriveMapFile);
  // The map may not exist yet, and this form of fs::permissions throws for a missing file, hence
  // the test first. The mode set is 0644: others read the map, and the owner alone can write it.
  if (fs::exists(driveMap)) {
    fs::permissions(driveMap,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

// The adding operations all fail with the code, logged with the engine's.
void ExpectAddingFails(ScanCache& cache, int32_t result, const char* code) {
  // Replacing reports its failures under the same words as adding to the set contents, so the
  // first log check covers two of the three calls and the return values tell them apart. C:\new is
  // a path MakeCache doesn't store, so each call really has a row to write and can't succeed by
  // finding it present.
  CapturingLog log;
  EXPECT_EQ(cache.AddSetContents(List({"C:\\new"})), result);
  EXPECT_EQ(cache.AddFsContents(Set({"C:\\new"})), result);
  EXPECT_EQ(cache.ReplaceSetContents(List({"C:\\new"})), result);
  EXPECT_TRUE(log.Contains(wxString("Failed to add to set contents (") + code + ": "))
      << (log.Messages().empty() ? "nothing logged" : log.Messages()[0]);
  EXPECT_TRUE(log.Contains(wxString("Failed to add to fs contents (") + code + ": "));
}

// The branding (the product key name comes from it) and the state section,
// with the three rescan flags lowered.
class ScanCacheTest : public ::testing::Test {
 protected:
  // The state section has to be initialised before LowerFlags writes to it. Reading the flags back
  // then proves that the writes took effect; otherwise the later checks for an empty flag list
  // would mean nothing.
  void SetUp() override {
    InitStateSettings(false);
    LowerFlags();
    // Without the branding module the section has no key to write to.
    ASSERT_EQ(RaisedFlags(), "") << "the state section can't be written: is oem.dll beside the test program?";
  }
  // GoogleTest calls this even when the assertion in SetUp failed and the test body was skipped,
  // so each InitStateSettings gets its release.
  void TearDown() override { ReleaseStateSettings(); }

  // Tests call this again after MakeCache or a first open, because creating a file raises all
  // three flags. Only flags lowered after the preparation say something about the open being
  // tested.
  static void LowerFlags() {
    SetSetScan(false);
    SetFsScan(false);
    SetVssScan(false);
  }
  // The raised rescan flags, as "set fs vss".
  static std::string RaisedFlags() {
    // The names come in a fixed order, so the result can be compared with a literal: set and vss
    // raised give "set vss", and none raised gives an empty string with no stray blank.
    std::string raised;
    const auto add = [&raised](bool flag, const char* name) {
      if (!flag) return;
      if (!raised.empty()) raised += " ";
      raised += name;
    };
    add(GetSetScan(), "set");
    add(GetFsScan(), "fs");
    add(GetVssScan(), "vss");
    return raised;
  }
  // A valid cache with one row in each contents table.
  static void MakeCache(const CacheFile& file) {
    // The local cache is closed on return, so its connection is gone before a test alters or locks
    // the file. The assertions end just this helper, not the test that called it; a test whose
    // cache couldn't be made goes on and fails at its own checks. The file still needs its
    // LowerFlags afterwards.
    ScanCache cache(file.windowsPath);
    ASSERT_TRUE(cache.IsOpen());
    ASSERT_EQ(cache.AddSetContents(List({"C:\\set.txt"})), state_result::kResultOk);
    ASSERT_EQ(cache.AddFsContents(List({"C:\\fs.txt"})), state_result::kResultOk);
  }

  // As a member it is constructed before SetUp runs and destroyed after TearDown, so the branding
  // is in place for the whole time the state settings are in use, their release included.
  testing_support::ScopedBranding m_branding;
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(ScanCacheTest, AMissingFileIsCreatedAndEveryRescanFlagRaised) {
  // The first cache lives in an inner block, so it is closed before the second one opens. What the
  // second finds has therefore come from the file and not from anything the first object held.
  const CacheFile file;
  {
    ScanCache cache(file.windowsPath);
    ASSERT_TRUE(cache.IsOpen());
    EXPECT_EQ(cache.AddSetContents(List({"C:\\a.txt"})), state_result::kResultOk);
  }
  EXPECT_EQ(Schema(file), kDesignedSchema);
  EXPECT_EQ(RaisedFlags(), "set fs vss");

  // A valid file is kept as it is, and asks for no rescan.
  LowerFlags();
  ScanCache again(file.windowsPath);
  ASSERT_TRUE(again.IsOpen());
  EXPECT_EQ(RaisedFlags(), "");
  EXPECT_EQ(Strings(again.GetSetContents(nullptr, false, nullptr)), (std::vector<std::string>{"C:\\a.txt"}));
}

// The two open-file tables differ in what their loss costs. An empty vss_files has to be filled by
// a new scan, so vss_scan is raised; an empty vss_watched_paths is made without raising a flag.
// The set and fs flags stay down in all three cases, since both contents tables keep their rows.
TEST_F(ScanCacheTest, AFileLackingOnlyOpenFileTablesGetsThemAndKeepsItsContents) {
  struct Case {
    const char* name;
    const char* drop;
    const char* raised;
  };
  const Case cases[] = {
      {"vss_files", "DROP TABLE vss_files", "vss"},
      {"vss_watched_paths", "DROP TABLE vss_watched_paths", ""},
      {"both", "DROP TABLE vss_files; DROP TABLE vss_watched_paths", "vss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CacheFile file(MakeTestDirectory(c.name));
    MakeCache(file);
    // Runs the SQL on the cache that is already there. Dropping a table in SQLite drops its
    // indexes too, so with vss_files gone the schema check below also proves that
    // vss_files_set_guid_idx was made again.
    MakeDatabase(file, c.drop);
    LowerFlags();

    ScanCache cache(file.windowsPath);
    ASSERT_TRUE(cache.IsOpen());
    EXPECT_EQ(RaisedFlags(), c.raised);
    EXPECT_EQ(Schema(file), kDesignedSchema);
    EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\set.txt"}));
    EXPECT_EQ(Paths(file, "fs_contents"), (std::vector<std::string>{"C:\\fs.txt"}));
  }
}

// Covers both ways into a rebuild. Random bytes are no database, which the engine reports as code
// 26 and the cache logs. The other three can be read: a file of zero bytes counts as a database
// without tables, so they fail just for lacking a contents table and no text is expected. In the
// last case C:\old must be gone although its own table was intact, because one missing contents
// table empties both.
TEST_F(ScanCacheTest, AFileThatIsNoScanCacheIsRebuiltEmpty) {
  struct Case {
    const char* name;
    std::function<void(const CacheFile&)> make;
    const char* logged;  // a text of the log, or null
  };
  const Case cases[] = {
      {"random bytes", [](const CacheFile& f) { platform::testing::WriteFileBytes(f.linuxPath, Garbage(8192)); },
       "Invalid scan cache (26: "},
      {"empty file", [](const CacheFile& f) { platform::testing::WriteFileBytes(f.linuxPath, ""); }, nullptr},
      {"other tables",
       [](const CacheFile& f) { MakeDatabase(f, "CREATE TABLE other (a); INSERT INTO other VALUES (1)"); }, nullptr},
      {"no fs_contents",
       [](const CacheFile& f) {
         MakeDatabase(f, "CREATE TABLE set_contents (path TEXT NOT NULL); INSERT INTO set_contents VALUES ('C:\\old')");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CacheFile file(MakeTestDirectory(c.name));
    c.make(file);
    LowerFlags();
    CapturingLog log;
    {
      ScanCache cache(file.windowsPath);
      ASSERT_TRUE(cache.IsOpen());
      EXPECT_EQ(RaisedFlags(), "set fs vss");
      if (c.logged) {
        EXPECT_TRUE(log.Contains(c.logged));
      }
      // A rebuild that worked leaves the object open, so the message for a failed open must not
      // appear, even where the damage itself was logged.
      EXPECT_FALSE(log.Contains("Failed to open scan cache"));
      EXPECT_TRUE(cache.GetSetContents(nullptr, false, nullptr).empty());
      EXPECT_EQ(cache.AddSetContents(List({"C:\\new"})), state_result::kResultOk);
    }
    // Schema filters by name, so the table "other" of the third case doesn't affect the
    // comparison, whether or not it outlives the rebuild.
    EXPECT_EQ(Schema(file), kDesignedSchema);
    EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\new"}));
    // Checked after the cache is closed: neither a journal nor a set-aside copy of the damaged
    // file may remain beside cache.dat.
    EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"cache.dat"}));
  }
}

// Guards the difference between a file that is bad and one that can't be read just now. Taking a
// lock for damage would throw away a good cache and force a full rescan, so even the two
// incomplete files must come through byte for byte, with no flag raised.
TEST_F(ScanCacheTest, AFileLockedByAnotherConnectionIsLeftAsItIs) {
  struct Case {
    const char* name;
    const char* change;  // made to a valid cache first, or null
  };
  // A valid cache, one the open would complete and one it would rebuild, if
  // it could read them.
  const Case cases[] = {
      {"valid", nullptr},
      {"no vss_files", "DROP TABLE vss_files"},
      {"no fs_contents", "DROP TABLE fs_contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CacheFile file(MakeTestDirectory(c.name));
    MakeCache(file);
    if (c.change) MakeDatabase(file, c.change);
    // Taken after the case's change and before the lock, so it is the exact state the failed open
    // has to leave.
    const std::string bytes = Bytes(file);
    LowerFlags();
    {
      SqliteDatabase holder;
      holder.Open(file.windowsPath);
      // An exclusive transaction shuts out readers as well as writers, so the open can't even look
      // for its tables and gets code 5, busy. A lock that only stopped writers would let the valid
      // cache open.
      holder.ExecuteUpdate("BEGIN EXCLUSIVE");
      // Without this the open would sit out the busy time-out in each of the three cases before
      // failing.
      const NoBusyWait noWait;
      CapturingLog log;
      ScanCache cache(file.windowsPath);
      EXPECT_FALSE(cache.IsOpen());
      EXPECT_TRUE(log.Contains("Invalid scan cache (5: ")) << (log.Messages().empty() ? "" : log.Messages()[0]);
      EXPECT_TRUE(log.Contains("Failed to open scan cache: db didn't validate."));
      // The result is kResultCannotWrite because the object is closed, whatever the reason was. An
      // open object that meets a lock while adding returns kResultDatabaseFailed instead, as
      // AddingToAFileLockedTooLongFails shows.
      EXPECT_EQ(cache.AddSetContents(List({"C:\\x"})), state_result::kResultCannotWrite);
      EXPECT_TRUE(holder.SafeRollback());
    }
    EXPECT_EQ(RaisedFlags(), "");
    EXPECT_EQ(Bytes(file), bytes);
    EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\set.txt"}));

    // Once the lock is gone, the next object goes on as with any file.
    ScanCache later(file.windowsPath);
    EXPECT_TRUE(later.IsOpen());
  }
}

TEST_F(ScanCacheTest, TheDefaultFileIsCacheDatInTheDataDirectory) {
  // Each child computes the data directory afresh, which a process keeps
  // once it has found it.
  const CacheFile nowhere(MakeTestDirectory("nowhere"));
  // Becomes the children's working directory and has to stay empty. A cache path built from an
  // unknown or ignored data directory would be a bare "cache.dat", and the file would turn up
  // here.
  const std::string working = MakeTestDirectory("working");
  ASSERT_TRUE(RunChild("no-data-directory", nowhere, std::nullopt, working));
  EXPECT_TRUE(FilesIn(working).empty());

  const std::string data = MakeTestDirectory("data");
  // The DataPath value is written between the two children on purpose: the first has to run while
  // no data directory is configured, the second has to find this one. Setting it earlier would
  // turn the first case into the second.
  RegistryKey root(GetMachineRegistryPath());
  ASSERT_TRUE(root.Create());
  ASSERT_TRUE(root.SetStringValue("DataPath", wxString(platform::testing::WindowsPathOf(data))));
  // Names cache.dat in the configured directory so that this process can look at it afterwards.
  // The "default-file" role opens its cache with no path, so a row found here proves the child
  // worked out the location itself.
  const CacheFile file(data);
  ASSERT_TRUE(RunChild("default-file", file, std::nullopt, working));
  EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\x.txt"}));
  EXPECT_TRUE(FilesIn(working).empty());
}

// Covers the lookup before and after the cache exists. The listing of the data directory is the
// important check of the first half: opening a ScanCache would also yield no watched paths, but it
// would leave a new cache.dat behind.
TEST_F(ScanCacheTest, TheWatchedPathsReaderOpensOnlyACacheThatExists) {
  std::string data;
  ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("State", &data));
  EXPECT_TRUE(ReadVssWatchedPaths().empty());
  EXPECT_TRUE(FilesIn(data).empty());  // asking made no cache
  {
    ScanCache cache;
    ASSERT_TRUE(cache.IsOpen());
    cache.SetVssWatchedPaths(Set({"C:\\a", "C:\\b"}));
  }
  // Both sides are sorted because the reader returns a hash set, whose order says nothing about
  // the rows.
  EXPECT_EQ(Sorted(ReadVssWatchedPaths()), Sorted(std::vector<std::string>{"C:\\a", "C:\\b"}));
}

// ---------------------------------------------------------------------------
// Set and file-system contents

// The operations of one contents list.
struct ContentsList {
  // Lets one test body run on set_contents and on fs_contents, which have the same operations
  // under different names. The other table's name is there to show that an operation didn't touch
  // the wrong one.
  const char* table;
  const char* otherTable;
  std::function<int32_t(ScanCache&, const wxArrayString&)> addList;
  std::function<int32_t(ScanCache&, const StringHashSet&)> addSet;
  std::function<void(ScanCache&, const wxArrayString&)> removeList;
  std::function<void(ScanCache&, const StringHashSet&)> removeSet;
  // Takes no provider: the entries of kContentsLists pass null for it. Callers therefore leave the
  // sets null too; reading with sets whose rules need a file's size goes through the test that has
  // a SizedFiles.
  std::function<CompactPathList(ScanCache&, bool, const std::vector<BackupSet>*)> get;
};

const ContentsList kContentsLists[] = {
    {"set_contents", "fs_contents", [](ScanCache& c, const wxArrayString& p) { return c.AddSetContents(p); },
     [](ScanCache& c, const StringHashSet& p) { return c.AddSetContents(p); },
     [](ScanCache& c, const wxArrayString& p) { c.RemoveSetContents(p); },
     [](ScanCache& c, const StringHashSet& p) { c.RemoveSetContents(p); },
     [](ScanCache& c, bool skip, const std::vector<BackupSet>* sets) { return c.GetSetContents(nullptr, skip, sets); }},
    {"fs_contents", "set_contents", [](ScanCache& c, const wxArrayString& p) { return c.AddFsContents(p); },
     [](ScanCache& c, const StringHashSet& p) { return c.AddFsContents(p); },
     [](ScanCache& c, const wxArrayString& p) { c.RemoveFsContents(p); },
     [](ScanCache& c, const StringHashSet& p) { c.RemoveFsContents(p); },
     [](ScanCache& c, bool skip, const std::vector<BackupSet>* sets) { return c.GetFsContents(nullptr, skip, sets); }},
};

TEST_F(ScanCacheTest, EachPathIsAddedOnceAndRemovedByName) {
  for (const ContentsList& list : kContentsLists) {
    SCOPED_TRACE(list.table);
    const CacheFile file(MakeTestDirectory(list.table));
    ScanCache cache(file.windowsPath);
    ASSERT_TRUE(cache.IsOpen());

    // Repeats are dropped within one call as well as between calls. Traced: a, b, a stores a and
    // b; the set b, c then adds just c; the list c, d adds just d. The table ends as a, b, c, d,
    // in the order the paths first came.
    EXPECT_EQ(list.addList(cache, List({"C:\\a", "C:\\b", "C:\\a"})), state_result::kResultOk);
    EXPECT_EQ(Paths(file, list.table), (std::vector<std::string>{"C:\\a", "C:\\b"}));
    EXPECT_EQ(list.addSet(cache, Set({"C:\\b", "C:\\c"})), state_result::kResultOk);
    EXPECT_EQ(list.addList(cache, List({"C:\\c", "C:\\d"})), state_result::kResultOk);
    EXPECT_EQ(Paths(file, list.table), (std::vector<std::string>{"C:\\a", "C:\\b", "C:\\c", "C:\\d"}));
    EXPECT_EQ(Strings(list.get(cache, false, nullptr)), Paths(file, list.table));
    EXPECT_TRUE(Paths(file, list.otherTable).empty());

    // C:\missing has no row, and asking for its removal neither fails nor keeps C:\a from being
    // deleted in the same call.
    list.removeList(cache, List({"C:\\a", "C:\\missing"}));
    list.removeSet(cache, Set({"C:\\c"}));
    EXPECT_EQ(Paths(file, list.table), (std::vector<std::string>{"C:\\b", "C:\\d"}));
  }
}

TEST_F(ScanCacheTest, PathsAreKeptExactly) {
  // Names that differ only in case, in composition or in a blank are
  // different files.
  const wxArrayString paths = List({"C:\\Données\\café.txt", "C:\\données\\Café.txt",
                                    "C:\\données\\cafe\xcc\x81.txt", "C:\\DATA\\a.TXT", "C:\\data\\a.txt",
                                    "C:\\data\\a.txt ", "C:\\日本\\ファ.txt"});
  for (const ContentsList& list : kContentsLists) {
    SCOPED_TRACE(list.table);
    const CacheFile file(MakeTestDirectory(list.table));
    ScanCache cache(file.windowsPath);
    ASSERT_TRUE(cache.IsOpen());
    EXPECT_EQ(list.addList(cache, paths), state_result::kResultOk);
    // The same seven paths again, now through the overload for sets. Since none is new, the table
    // must stay as the list left it; a lookup looser or stricter than the stored text would lose
    // paths in the first call or double them here.
    StringHashSet asSet(paths.begin(), paths.end());
    EXPECT_EQ(list.addSet(cache, asSet), state_result::kResultOk);
    EXPECT_EQ(Strings(list.get(cache, false, nullptr)), Strings(paths));

    // Each removed path has near twins in the table: C:\data\a.txt differs from one by case and
    // from another by a trailing blank. The twins still being there shows that deletion compares
    // as exactly as adding does.
    list.removeList(cache, List({"C:\\data\\a.txt", "C:\\données\\Café.txt"}));
    list.removeSet(cache, Set({"C:\\日本\\ファ.txt"}));
    EXPECT_EQ(Strings(list.get(cache, false, nullptr)),
              (std::vector<std::string>{"C:\\Données\\café.txt", "C:\\données\\cafe\xcc\x81.txt",
                                        "C:\\DATA\\a.TXT", "C:\\data\\a.txt "}));
  }
}

TEST_F(ScanCacheTest, ReadingLeavesOutEmptyPathsAndOptionallyStreams) {
  struct Row {
    const char* path;
    bool kept;  // without skipping streams
    bool keptSkippingStreams;
  };
  // The rows probe the limit at index 2. In "C:" and "a:" the colon is at index 1, where a drive
  // letter puts it, and the path stays; in "ab:" it is at index 2 and counts as a stream. In the
  // server path it comes much later, so a path without a drive letter is judged by the same rule.
  // The empty path is left out in both modes.
  const Row rows[] = {
      {"", false, false},
      {"C:\\file.txt", true, true},
      {"C:\\file.txt:stream", true, false},
      {"C:\\dir\\file.txt:stream:$DATA", true, false},
      {"C:", true, true},
      {"a:", true, true},
      {"ab:", true, false},
      {"\\\\server\\share\\file.txt:s", true, false},
  };
  for (const ContentsList& list : kContentsLists) {
    SCOPED_TRACE(list.table);
    const CacheFile file(MakeTestDirectory(list.table));
    ScanCache cache(file.windowsPath);
    ASSERT_TRUE(cache.IsOpen());
    wxArrayString all;
    std::vector<std::string> kept;
    std::vector<std::string> keptSkipping;
    for (const Row& row : rows) {
      all.push_back(row.path);
      if (row.kept) kept.push_back(row.path);
      if (row.keptSkippingStreams) keptSkipping.push_back(row.path);
    }
    ASSERT_EQ(list.addList(cache, all), state_result::kResultOk);
    EXPECT_EQ(Strings(list.get(cache, false, nullptr)), kept);
    EXPECT_EQ(Strings(list.get(cache, true, nullptr)), keptSkipping);
  }
}

// Gives each path the size of the map (1 byte when not listed) and counts
// the paths asked for.
class SizedFiles : public StatMachine {
 public:
  // Stands in for the disk, so the paths in the test needn't exist. A path missing from the map
  // counts as 1 byte, which is below the 100-byte limit of the rule that uses it.
  explicit SizedFiles(std::map<std::string, DWORD> sizes) : m_sizes(std::move(sizes)) {}

  WIN32_FILE_ATTRIBUTE_DATA* Stat(const wxString& path) override {
    const std::string name(path.utf8_str());
    asked.push_back(name);
    // One buffer serves all calls: the returned pointer refers to this member and its content is
    // replaced by the next Stat. Clearing it first keeps the times and the high half of the size
    // at zero, so the low half alone is the size.
    m_data = WIN32_FILE_ATTRIBUTE_DATA();
    m_data.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    const auto size = m_sizes.find(name);
    m_data.nFileSizeLow = size == m_sizes.end() ? 1 : size->second;
    return &m_data;
  }
  // Keeps nothing and hands the caller's own data back. The cast relies on WIN32_FIND_DATAW
  // starting with the same fields in the same order as the attribute structure: attributes, three
  // times, then the two halves of the size.
  WIN32_FILE_ATTRIBUTE_DATA* Store(const wxString&, WIN32_FIND_DATAW* findData) override {
    return reinterpret_cast<WIN32_FILE_ATTRIBUTE_DATA*>(findData);
  }
  WIN32_FILE_ATTRIBUTE_DATA* Store(const wxString&, WIN32_FILE_ATTRIBUTE_DATA* data) override { return data; }

  // The order of the requests is kept, repeats included, so a test can prove both which paths were
  // looked up and which were decided without a lookup.
  std::vector<std::string> asked;

 private:
  std::map<std::string, DWORD> m_sizes;
  WIN32_FILE_ATTRIBUTE_DATA m_data = {};
};

TEST_F(ScanCacheTest, ReadingWithSetsLeavesOutWhatASetIncludes) {
  // The first set takes everything in C:\Docs; the second takes the files
  // above 100 bytes in C:\Docs and C:\Big, and has to ask the provider.
  std::vector<BackupSet> sets(2);
  sets[0].AddPath("C:\\Docs", kSelectionIncluded);
  sets[1].AddPath("C:\\Docs", kSelectionIncluded);
  sets[1].AddPath("C:\\Big", kSelectionIncluded);
  sets[1].rules.Add(MakeSizeRule(0, true, kRuleGreaterOrAfter, 100));
  const wxArrayString paths =
      List({"C:\\Docs\\a.txt", "C:\\Big\\large.bin", "C:\\Big\\small.bin", "C:\\Other\\c.txt", "C:\\docs\\b.txt"});
  // How the five paths fall: a.txt is taken by the first set; large.bin, at 1000 bytes, is above
  // 100 and taken by the second; small.bin, at 10, is not. C:\Other lies under no path of either
  // set, and C:\docs differs from C:\Docs in case, so both stay in the result.
  const std::vector<std::string> outside = {"C:\\Big\\small.bin", "C:\\Other\\c.txt", "C:\\docs\\b.txt"};

  const struct {
    const char* name;
    std::function<int32_t(ScanCache&)> add;
    std::function<CompactPathList(ScanCache&, StatMachine*, const std::vector<BackupSet>*)> get;
  } lists[] = {
      {"set", [&](ScanCache& c) { return c.AddSetContents(paths); },
       [](ScanCache& c, StatMachine* p, const std::vector<BackupSet>* s) { return c.GetSetContents(p, false, s); }},
      {"fs", [&](ScanCache& c) { return c.AddFsContents(paths); },
       [](ScanCache& c, StatMachine* p, const std::vector<BackupSet>* s) { return c.GetFsContents(p, false, s); }},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.name);
    const CacheFile file(MakeTestDirectory(list.name));
    ScanCache cache(file.windowsPath);
    ASSERT_TRUE(cache.IsOpen());
    ASSERT_EQ(list.add(cache), state_result::kResultOk);

    // Made anew for each list, since its record of requests is compared as a whole and would
    // otherwise still hold those of the previous list.
    SizedFiles provider({{"C:\\Big\\large.bin", 1000}, {"C:\\Big\\small.bin", 10}});
    EXPECT_EQ(Strings(list.get(cache, &provider, &sets)), outside);
    // A path the first set takes never reaches the second set's rules.
    EXPECT_EQ(provider.asked, (std::vector<std::string>{"C:\\Big\\large.bin", "C:\\Big\\small.bin"}));

    const std::vector<BackupSet> none;
    // An empty vector and a null pointer mean the same: with no set to include anything, nothing
    // is filtered out.
    EXPECT_EQ(Strings(list.get(cache, &provider, &none)), Strings(paths));
    EXPECT_EQ(Strings(list.get(cache, &provider, nullptr)), Strings(paths));
  }
}

// Each step on the set contents is followed, at once or at the end, by a look at fs_contents,
// whose single row C:\a must outlast them all. It has the same text as a row in set_contents, so a
// delete aimed at the wrong table would show.
TEST_F(ScanCacheTest, InvalidatingAndReplacingTheSetContents) {
  const CacheFile file;
  ScanCache cache(file.windowsPath);
  ASSERT_TRUE(cache.IsOpen());
  ASSERT_EQ(cache.AddSetContents(List({"C:\\a", "C:\\b"})), state_result::kResultOk);
  ASSERT_EQ(cache.AddFsContents(List({"C:\\a"})), state_result::kResultOk);

  cache.InvalidateSets();
  EXPECT_TRUE(Paths(file, "set_contents").empty());
  EXPECT_EQ(Paths(file, "fs_contents"), (std::vector<std::string>{"C:\\a"}));

  ASSERT_EQ(cache.AddSetContents(List({"C:\\old"})), state_result::kResultOk);
  // The old row goes and the four entries become three rows: the second C:\x repeats the first,
  // while C:\X is another path because case counts.
  EXPECT_EQ(cache.ReplaceSetContents(List({"C:\\x", "C:\\y", "C:\\x", "C:\\X"})), state_result::kResultOk);
  EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\x", "C:\\y", "C:\\X"}));
  // A scan that found nothing leaves nothing.
  EXPECT_EQ(cache.ReplaceSetContents(wxArrayString()), state_result::kResultOk);
  EXPECT_TRUE(Paths(file, "set_contents").empty());

  // A full scan's worth, each path given twice.
  wxArrayString many;
  // The remainder makes the second 100000 entries repeat the first in the same order, so entry
  // 100000 is 000000.txt again. 200000 entries must therefore end as 100000 rows, numbered as in
  // the first half.
  for (int i = 0; i < 200000; ++i) many.push_back(wxString::Format("C:\\files\\%06d.txt", i % 100000));
  EXPECT_EQ(cache.ReplaceSetContents(many), state_result::kResultOk);
  const CompactPathList stored = cache.GetSetContents(nullptr, false, nullptr);
  // Asserted rather than expected, because the lines below index up to 99999 and must not run on a
  // shorter list.
  ASSERT_EQ(stored.size(), 100000u);
  EXPECT_EQ(stored[0], "C:\\files\\000000.txt");
  EXPECT_EQ(stored[99999], "C:\\files\\099999.txt");
  EXPECT_EQ(Paths(file, "fs_contents"), (std::vector<std::string>{"C:\\a"}));
}

// Follows one table through several replacements. The seven rows set up are a, gone, a, b, c as
// bytes, gone, A; the first list names b, new, a and c. So the first a and the b stay, the second
// a, both gone rows and A are deleted, and new and c are added at the end. The c stored as bytes
// doesn't count as the text c and is replaced by a text row.
TEST_F(ScanCacheTest, ReplacingWritesOnlyTheDifference) {
  const CacheFile file;
  { const ScanCache created(file.windowsPath); }
  // Rows the adding operations would never leave: a path twice, a path as
  // bytes rather than text.
  MakeDatabase(file,
               "INSERT INTO set_contents VALUES ('C:\\a'); INSERT INTO set_contents VALUES ('C:\\gone');"
               "INSERT INTO set_contents VALUES ('C:\\a'); INSERT INTO set_contents VALUES ('C:\\b');"
               "INSERT INTO set_contents VALUES (CAST('C:\\c' AS BLOB));"
               "INSERT INTO set_contents VALUES ('C:\\gone'); INSERT INTO set_contents VALUES ('C:\\A');"
               "INSERT INTO fs_contents VALUES ('C:\\gone');");
  // Remembers which rows are to survive, taking the smallest id because the path held twice must
  // keep its first row. It is read before the cache opens, so it describes the rows as they were
  // put in. Comparing ids later tells a kept row from one deleted and inserted again with the same
  // text.
  const std::vector<std::string> keptIds = Rows(file, "SELECT min(rowid) FROM set_contents WHERE path IN "
                                                      "('C:\\a', 'C:\\b') GROUP BY path ORDER BY path");
  ScanCache cache(file.windowsPath);
  ASSERT_TRUE(cache.IsOpen());

  const wxArrayString listed = List({"C:\\b", "C:\\new", "C:\\a", "C:\\c", "C:\\new", "C:\\a"});
  EXPECT_EQ(cache.ReplaceSetContents(listed), state_result::kResultOk);
  // Each listed path once, as text; the first rows of the paths that were
  // there stay where they were, and the new ones follow in list order.
  EXPECT_EQ(Rows(file, "SELECT typeof(path), path FROM set_contents ORDER BY rowid"),
            (std::vector<std::string>{"text|C:\\a", "text|C:\\b", "text|C:\\new", "text|C:\\c"}));
  EXPECT_EQ(Rows(file, "SELECT rowid FROM set_contents WHERE path IN ('C:\\a', 'C:\\b') ORDER BY path"), keptIds);
  EXPECT_EQ(Paths(file, "fs_contents"), (std::vector<std::string>{"C:\\gone"}));

  // The same list again, in another order, changes nothing at all.
  const std::string before = Bytes(file);
  EXPECT_EQ(cache.ReplaceSetContents(List({"C:\\new", "C:\\c", "C:\\a", "C:\\b", "C:\\b"})),
            state_result::kResultOk);
  // The table holds a, b, new, c and the list has another order with b twice, yet the file is
  // unchanged: the order of the list counts for added paths and never moves existing rows.
  EXPECT_EQ(Bytes(file), before);

  // A list that keeps none of the rows.
  EXPECT_EQ(cache.ReplaceSetContents(List({"C:\\x", "C:\\X", "C:\\x"})), state_result::kResultOk);
  EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\x", "C:\\X"}));

  // Rows in the very order of a list that names a path twice: the second
  // row of the path goes all the same.
  MakeDatabase(file, "INSERT INTO set_contents VALUES ('C:\\x')");
  EXPECT_EQ(cache.ReplaceSetContents(List({"C:\\x", "C:\\X", "C:\\x"})), state_result::kResultOk);
  EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\x", "C:\\X"}));
}

TEST_F(ScanCacheTest, ReplacingTellsPathsApartByEveryCharacter) {
  // Paths of two, three and four UTF-8 bytes a character; the second list
  // changes the last character of each by one code point, in place.
  const wxArrayString first =
      List({"C:\\Données\\café", "C:\\日本\\ファ", "C:\\\xF0\x9F\x98\x80.txt", "C:\\plain"});
  // Each changed path has as many bytes as the one it replaces, and the two differ in its last
  // character or just before the extension. A comparison by length, or one that stopped early,
  // would take the old rows for the new ones and leave them.
  const wxArrayString second =
      List({"C:\\Données\\cafè", "C:\\日本\\フア", "C:\\\xF0\x9F\x98\x81.txt", "C:\\plain"});
  const CacheFile file;
  ScanCache cache(file.windowsPath);
  ASSERT_TRUE(cache.IsOpen());
  ASSERT_EQ(cache.ReplaceSetContents(first), state_result::kResultOk);
  EXPECT_EQ(Paths(file, "set_contents"), Strings(first));

  const std::string before = Bytes(file);
  EXPECT_EQ(cache.ReplaceSetContents(first), state_result::kResultOk);
  EXPECT_EQ(Bytes(file), before);

  EXPECT_EQ(cache.ReplaceSetContents(second), state_result::kResultOk);
  // C:\plain was last and is now first: it is the one row that was kept, and the three changed
  // paths were added after it in the list's order.
  EXPECT_EQ(Paths(file, "set_contents"),
            (std::vector<std::string>{"C:\\plain", "C:\\Données\\cafè", "C:\\日本\\フア",
                                      "C:\\\xF0\x9F\x98\x81.txt"}));
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(ScanCacheTest, AFailedWriteLeavesTheFileAsItWas) {
  // A trigger refuses the row "refused" part-way through each operation.
  constexpr int32_t kNoResult = 1;
  struct Case {
    const char* name;
    const char* setup;
    std::function<int32_t(ScanCache&)> write;
    int32_t result;  // kNoResult for the operations without one
    const char* query;
    const char* logged;
  };
  // ABORT undoes the statement that failed but leaves the transaction open with its earlier
  // changes. By then C:\new is already inserted, so the row would stay unless the cache itself
  // rolls back, which is what the comparison afterwards tests. The engine reports the refusal as a
  // constraint error, code 19.
  const char* const setContents =
      "INSERT INTO set_contents VALUES ('C:\\kept');"
      "CREATE TRIGGER refuse BEFORE INSERT ON set_contents WHEN NEW.path = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  const char* const fsContents =
      "INSERT INTO fs_contents VALUES ('C:\\kept');"
      "CREATE TRIGGER refuse BEFORE INSERT ON fs_contents WHEN NEW.path = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  // The same trick for deletes. The kept row comes before the refused one, so an operation working
  // through them has a deletion to undo. The trigger also fires for a DELETE without a WHERE
  // clause, so emptying the whole table, as invalidating does, meets the refusal too.
  const char* const setDeletes =
      "INSERT INTO set_contents VALUES ('C:\\kept'); INSERT INTO set_contents VALUES ('refused');"
      "CREATE TRIGGER refuse BEFORE DELETE ON set_contents WHEN OLD.path = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  const char* const fsDeletes =
      "INSERT INTO fs_contents VALUES ('C:\\kept'); INSERT INTO fs_contents VALUES ('refused');"
      "CREATE TRIGGER refuse BEFORE DELETE ON fs_contents WHEN OLD.path = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  const char* const watched =
      "INSERT INTO vss_watched_paths VALUES ('C:\\kept');"
      "CREATE TRIGGER refuse BEFORE INSERT ON vss_watched_paths WHEN NEW.path = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  // Two sets are stored, so the check covers more than the set being written: after a failed
  // replacement of all rows both must be back, and after one for g1 the row of g2 must not have
  // moved.
  const char* const vssFiles =
      "INSERT INTO vss_files VALUES ('g1', 'C:\\kept', 5); INSERT INTO vss_files VALUES ('g2', 'C:\\other', 6);"
      "CREATE TRIGGER refuse BEFORE INSERT ON vss_files WHEN NEW.filename = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  // The good entry stands first. When the second is refused, the old rows have been deleted and a
  // new one inserted, so both kinds of change have to be undone.
  const VssFileList entries = {{"g1", "C:\\new", 1}, {"g1", "refused", 2}};

  const Case cases[] = {
      {"add set list", setContents, [](ScanCache& c) { return c.AddSetContents(List({"C:\\new", "refused"})); },
       state_result::kResultDatabaseFailed, "SELECT path FROM set_contents ORDER BY rowid", "Failed to add to set contents (19: "},
      {"add fs set", fsContents, [](ScanCache& c) { return c.AddFsContents(Set({"C:\\new", "refused"})); },
       state_result::kResultDatabaseFailed, "SELECT path FROM fs_contents ORDER BY rowid", "Failed to add to fs contents (19: "},
      {"replace", setContents, [](ScanCache& c) { return c.ReplaceSetContents(List({"C:\\new", "refused"})); },
       state_result::kResultDatabaseFailed, "SELECT path FROM set_contents ORDER BY rowid", "Failed to add to set contents (19: "},
      {"replace deleting some rows", setDeletes,
       [](ScanCache& c) { return c.ReplaceSetContents(List({"C:\\kept", "C:\\new"})); }, state_result::kResultDatabaseFailed,
       "SELECT path FROM set_contents ORDER BY rowid", "Failed to add to set contents (19: "},
      {"replace deleting every row", setDeletes, [](ScanCache& c) { return c.ReplaceSetContents(List({"C:\\new"})); },
       state_result::kResultDatabaseFailed, "SELECT path FROM set_contents ORDER BY rowid", "Failed to add to set contents (19: "},
      {"remove set", setDeletes,
       [](ScanCache& c) {
         c.RemoveSetContents(List({"C:\\kept", "refused"}));
         return kNoResult;
       },
       kNoResult, "SELECT path FROM set_contents ORDER BY rowid", "Failed to remove from set contents (19: "},
      {"remove fs", fsDeletes,
       [](ScanCache& c) {
         c.RemoveFsContents(Set({"C:\\kept", "refused"}));
         return kNoResult;
       },
       kNoResult, "SELECT path FROM fs_contents ORDER BY rowid", "Failed to remove from fs contents (19: "},
      {"invalidate", setDeletes,
       [](ScanCache& c) {
         c.InvalidateSets();
         return kNoResult;
       },
       kNoResult, "SELECT path FROM set_contents ORDER BY rowid", "Failed to invalidate cached sets (19: "},
      {"watched paths", watched,
       [](ScanCache& c) {
         c.SetVssWatchedPaths(Set({"C:\\new", "refused"}));
         return kNoResult;
       },
       kNoResult, "SELECT path FROM vss_watched_paths ORDER BY rowid", "Failed to update VSS watched path list (19: "},
      {"vss files", vssFiles,
       [&entries](ScanCache& c) {
         c.SetVssFiles(entries);
         return kNoResult;
       },
       kNoResult, "SELECT * FROM vss_files ORDER BY rowid", "Failed to update VSS file list: 19, "},
      {"vss files of a set", vssFiles,
       [&entries](ScanCache& c) {
         c.SetVssFilesForSet(entries, "g1");
         return kNoResult;
       },
       kNoResult, "SELECT * FROM vss_files ORDER BY rowid", "Failed to update VSS file list for set g1: 19, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CacheFile file(MakeTestDirectory(c.name));
    { const ScanCache created(file.windowsPath); }
    // Needs the tables that the short-lived cache just made, and must run before the cache under
    // test opens. The added trigger doesn't make the file invalid, so the next open leaves rows
    // and trigger in place.
    MakeDatabase(file, c.setup);
    const std::vector<std::string> before = Rows(file, c.query);

    ScanCache cache(file.windowsPath);
    ASSERT_TRUE(cache.IsOpen());
    CapturingLog log;
    EXPECT_EQ(c.write(cache), c.result);
    EXPECT_TRUE(log.Contains(c.logged)) << (log.Messages().empty() ? "nothing logged" : log.Messages()[0]);
    // The cache logs this text when its own rollback goes wrong. Its absence, together with the
    // add at the end of the loop, shows that the object can still be used after the failure.
    EXPECT_FALSE(log.Contains("Unable to rollback"));
    EXPECT_EQ(Rows(file, c.query), before);
    // No transaction is left open.
    EXPECT_EQ(cache.AddSetContents(List({"C:\\later"})), state_result::kResultOk);
  }
}

TEST_F(ScanCacheTest, AddingTellsWhyItCouldNotWrite) {
  // Root is needed to start the child as another user. That child is needed because root itself
  // may write regardless of the file modes, so in this process the first two cases would not fail.
  REQUIRE_ROOT();
  constexpr fs::perms kReadOnlyFile = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  constexpr fs::perms kReadOnlyDirectory = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  struct Case {
    const char* name;
    std::function<void(const CacheFile&)> prepare;
    bool asOtherUser;  // for whom the modes count; else in this process
    const char* code;  // the engine's
  };
  const Case cases[] = {
      {"read-only file", [](const CacheFile& f) { fs::permissions(f.linuxPath, kReadOnlyFile); }, true, "8"},
      {"read-only directory",
       [](const CacheFile& f) {
         // Makes the file itself writable so that the directory alone stands in the way: SQLite
         // has to create its journal beside the database before changing it, and can't in a
         // directory of mode 0555.
         fs::permissions(f.linuxPath, fs::perms::all);
         fs::permissions(f.directoryPath, kReadOnlyDirectory);
       },
       true, "8"},
      {"journal that can't be made",
       [](const CacheFile& f) { fs::create_symlink(f.directoryPath + "/missing/journal", f.linuxPath + "-journal"); },
       false, "14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CacheFile file(MakeTestDirectory(c.name));
    MakeCache(file);
    // Comes before the case's own preparation, which narrows the rights again; in the other order
    // it might widen what the case has just closed.
    OpenMachineRootToOthers();
    c.prepare(file);
    if (c.asOtherUser) {
      EXPECT_TRUE(RunChild("read-only", file, kNobodyUid));
    } else {
      ScanCache cache(file.windowsPath);
      ASSERT_TRUE(cache.IsOpen());
      // The journal's name is a link into a directory that doesn't exist, so the engine can't
      // create it, whoever asks. Mode bits play no part, which is why this case can run here as
      // root. Codes 8 and 14 both map to kResultCannotWrite, unlike a busy file.
      ExpectAddingFails(cache, state_result::kResultCannotWrite, c.code);
    }
    fs::permissions(file.directoryPath, fs::perms::owner_all);
    // Deletes the link, not what it points to, and returns false without an error in the two cases
    // that have none. With the link gone the queries below find an ordinary database again.
    fs::remove(file.linuxPath + "-journal");
    EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\set.txt"}));
    EXPECT_EQ(Paths(file, "fs_contents"), (std::vector<std::string>{"C:\\fs.txt"}));
  }

  // A file no other user may write, and that needs a rebuild: the object
  // stays closed and the file as it was.
  const CacheFile empty(MakeTestDirectory("read-only empty"));
  MakeDatabase(empty, "CREATE TABLE other (a)");
  fs::permissions(empty.linuxPath, kReadOnlyFile);
  // The table "other" makes this a readable file without the contents tables, so the open goes on
  // to a rebuild and is stopped at its first write. The bytes show that nothing of the attempt
  // stays behind.
  const std::string bytes = Bytes(empty);
  EXPECT_TRUE(RunChild("read-only-rebuild", empty, kNobodyUid));
  EXPECT_EQ(Bytes(empty), bytes);
}

TEST_F(ScanCacheTest, AddingToAFileLockedTooLongFails) {
  const CacheFile file;
  MakeCache(file);
  const NoBusyWait noWait;
  ScanCache cache(file.windowsPath);
  ASSERT_TRUE(cache.IsOpen());
  SqliteDatabase holder;
  holder.Open(file.windowsPath);
  // Takes the write lock and still lets others read, so it stops the cache's writes and nothing
  // else. The cache was opened before it, while the file was free. The failure has code 5 and
  // comes back as kResultDatabaseFailed, which tells the caller that the lock may pass, in
  // contrast to a file without write permission.
  holder.ExecuteUpdate("BEGIN IMMEDIATE");
  CapturingLog log;
  EXPECT_EQ(cache.AddSetContents(List({"C:\\new"})), state_result::kResultDatabaseFailed);
  EXPECT_EQ(cache.ReplaceSetContents(List({"C:\\new"})), state_result::kResultDatabaseFailed);
  EXPECT_TRUE(log.Contains("Failed to add to set contents (5: "));
  EXPECT_FALSE(log.Contains("Unable to rollback"));
  // Has to come before the next add, which would meet the same lock otherwise.
  EXPECT_TRUE(holder.SafeRollback());

  // The caller tries again later.
  EXPECT_EQ(cache.AddSetContents(List({"C:\\new"})), state_result::kResultOk);
  EXPECT_EQ(Paths(file, "set_contents"), (std::vector<std::string>{"C:\\set.txt", "C:\\new"}));
}

TEST_F(ScanCacheTest, AClosedCacheAnswersEveryOperationWithAnError) {
  const std::string directory = MakeTestDirectory("closed");
  // SQLite creates a missing file but not a missing directory, so the open fails with code 14 and
  // the object stays closed for the rest of the test.
  const CacheFile file(directory + "/missing");
  CapturingLog log;
  ScanCache cache(file.windowsPath);
  EXPECT_FALSE(cache.IsOpen());
  EXPECT_TRUE(log.Contains("Failed to open scan cache (14: "));

  constexpr int32_t kCannotWrite = state_result::kResultCannotWrite;
  // The name is also the text expected in the log, so it has to equal the one the operation
  // reports; overloads share theirs. Operations that return nothing answer true here, and the log
  // checks in the loop are their real test.
  const struct {
    const char* name;
    std::function<bool(ScanCache&)> answersNothing;
  } operations[] = {
      {"AddSetContents", [](ScanCache& c) { return c.AddSetContents(List({"C:\\a"})) == kCannotWrite; }},
      {"AddSetContents", [](ScanCache& c) { return c.AddSetContents(Set({"C:\\a"})) == kCannotWrite; }},
      {"AddFsContents", [](ScanCache& c) { return c.AddFsContents(List({"C:\\a"})) == kCannotWrite; }},
      {"AddFsContents", [](ScanCache& c) { return c.AddFsContents(Set({"C:\\a"})) == kCannotWrite; }},
      {"ReplaceSetContents",
       [](ScanCache& c) { return c.ReplaceSetContents(List({"C:\\a"})) == kCannotWrite; }},
      {"RemoveSetContents", [](ScanCache& c) { c.RemoveSetContents(List({"C:\\a"})); return true; }},
      {"RemoveFsContents", [](ScanCache& c) { c.RemoveFsContents(Set({"C:\\a"})); return true; }},
      {"GetSetContents", [](ScanCache& c) { return c.GetSetContents(nullptr, false, nullptr).empty(); }},
      {"GetFsContents", [](ScanCache& c) { return c.GetFsContents(nullptr, true, nullptr).empty(); }},
      {"InvalidateSets", [](ScanCache& c) { c.InvalidateSets(); return true; }},
      {"GetVssWatchedPaths", [](ScanCache& c) { return c.GetVssWatchedPaths().empty(); }},
      {"SetVssWatchedPaths", [](ScanCache& c) { c.SetVssWatchedPaths(Set({"C:\\a"})); return true; }},
      {"GetVssFiles", [](ScanCache& c) { return c.GetVssFiles("g").empty(); }},
      {"SetVssFiles", [](ScanCache& c) { c.SetVssFiles({{"g", "C:\\a", 1}}); return true; }},
      {"SetVssFilesForSet", [](ScanCache& c) { c.SetVssFilesForSet({{"g", "C:\\a", 1}}, "g"); return true; }},
      {"Validate", [](ScanCache& c) { return !c.Validate(); }},
      {"CreateTables", [](ScanCache& c) { return !c.CreateTables(); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    // Without clearing, the messages of the open and of earlier operations would count. Exactly
    // one message per call also rules out an operation that reports itself closed and then carries
    // on into a second error.
    log.Clear();
    EXPECT_TRUE(operation.answersNothing(cache));
    EXPECT_EQ(log.Messages().size(), 1u);
    EXPECT_TRUE(log.Contains(wxString("Scan cache is not open (") + operation.name + ")"));
  }
  // None of the calls may have created the missing directory or a database in it.
  EXPECT_TRUE(FilesIn(directory).empty());
}

// ---------------------------------------------------------------------------
// Open-file backup lists

TEST_F(ScanCacheTest, OpenFileListsAreReplacedWhole) {
  const CacheFile file;
  ScanCache cache(file.windowsPath);
  ASSERT_TRUE(cache.IsOpen());

  cache.SetVssWatchedPaths(Set({"C:\\a", "C:\\b"}));
  // Replacing is not merging: C:\a must disappear, C:\b stays, and C:\B joins it as a path of its
  // own. The empty set further down is an order to clear the table, not a call without effect.
  cache.SetVssWatchedPaths(Set({"C:\\b", "C:\\B", "C:\\été"}));
  EXPECT_EQ(Sorted(cache.GetVssWatchedPaths()),
            Sorted(std::vector<std::string>{"C:\\b", "C:\\B", "C:\\été"}));
  cache.SetVssWatchedPaths(StringHashSet());
  EXPECT_TRUE(cache.GetVssWatchedPaths().empty());

  const auto texts = [](const VssFileList& entries) {
    std::vector<std::string> rows;
    for (const VssFileEntry& entry : entries) {
      rows.push_back(std::string((entry.setGuid + "|" + entry.path + "|").utf8_str()) + std::to_string(entry.size));
    }
    return rows;
  };
  cache.SetVssFiles({{"g1", "C:\\old", 1}});
  // The first size is above 4294967295, the most that 32 bits hold, so it would come back changed
  // if it passed through a narrower type. The g1 entries are split by one of g2 and must still be
  // read together, in the order given. The row C:\old goes, as this call replaces the rows of all
  // sets.
  cache.SetVssFiles({{"g1", "C:\\big.vhd", INT64_C(5000000000)}, {"g2", "C:\\x", 0}, {"g1", "C:\\y", 7}});
  EXPECT_EQ(texts(cache.GetVssFiles("g1")), (std::vector<std::string>{"g1|C:\\big.vhd|5000000000", "g1|C:\\y|7"}));
  EXPECT_EQ(texts(cache.GetVssFiles("g2")), (std::vector<std::string>{"g2|C:\\x|0"}));
  // A set's id is compared exactly, so another case finds nothing.
  EXPECT_TRUE(cache.GetVssFiles("G1").empty());

  // The rows given for a set are that set's, whatever set the entries name.
  cache.SetVssFilesForSet({{"g1", "C:\\z", 3}, {"", "C:\\w", 4}}, "g1");
  EXPECT_EQ(texts(cache.GetVssFiles("g1")), (std::vector<std::string>{"g1|C:\\z|3", "g1|C:\\w|4"}));
  EXPECT_EQ(texts(cache.GetVssFiles("g2")), (std::vector<std::string>{"g2|C:\\x|0"}));
  // The entry given with an empty id was stored under g1, the id of the call, and left no row
  // under the empty one.
  EXPECT_TRUE(cache.GetVssFiles("").empty());
  // An empty list deletes the rows of the named set alone; g1 keeps its two.
  cache.SetVssFilesForSet({}, "g2");
  EXPECT_TRUE(cache.GetVssFiles("g2").empty());
  EXPECT_EQ(cache.GetVssFiles("g1").size(), 2u);
}

// ---------------------------------------------------------------------------
// Child processes

// The body of every child process; never runs on its own.
TEST(ScanCacheChild, DISABLED_Role) {
  const testing_support::DatabaseChild child;
  if (!child.IsChild()) GTEST_SKIP() << "runs only as a child of a scan cache test";
  const std::string role = child.Role();
  // A child is a new process and inherits neither branding nor state settings from the fixture, so
  // it sets up both itself, in the same order: branding first, then the section whose key name
  // depends on it.
  const testing_support::ScopedBranding branding;
  InitStateSettings(false);

  if (role == "no-data-directory") {
    CapturingLog log;
    // With no data directory to be found, the open has to fail with code 14 instead of falling
    // back on the working directory, which the parent then checks to be empty.
    ScanCache cache;
    EXPECT_FALSE(cache.IsOpen());
    EXPECT_TRUE(log.Contains("Failed to open scan cache (14: "));
    EXPECT_EQ(cache.AddSetContents(List({"C:\\x.txt"})), state_result::kResultCannotWrite);
  } else if (role == "default-file") {
    ScanCache cache;
    ASSERT_TRUE(cache.IsOpen());
    EXPECT_EQ(cache.AddSetContents(List({"C:\\x.txt"})), state_result::kResultOk);
  } else if (role == "read-only") {
    ScanCache cache(child.Path());
    // Opening has to succeed: reading is allowed and a complete cache needs no write to be valid.
    // The refusal comes with the first write and carries code 8, the engine's code for a read-only
    // database.
    ASSERT_TRUE(cache.IsOpen());
    ExpectAddingFails(cache, state_result::kResultCannotWrite, "8");
  } else if (role == "read-only-rebuild") {
    CapturingLog log;
    ScanCache cache(child.Path());
    EXPECT_FALSE(cache.IsOpen());
    // Two messages are expected, the first with the engine's reason for the failed rebuild and the
    // second with its result for the object.
    EXPECT_TRUE(log.Contains("Failed to initialize scan cache (8: "));
    EXPECT_TRUE(log.Contains("Failed to open scan cache: couldn't create db."));
  } else {
    // A role misspelt on either side fails the child; without this it would do nothing and pass.
    ADD_FAILURE() << "unknown role " << role;
  }
  ReleaseStateSettings();
}

}  // namespace
