/*
 * Runs the file-state store against real SQLite files in a temporary data directory and compares
 * what it returns, stores and logs. The fixture prepares a fresh state database for each test;
 * rows go in and are read back over separate connections, so what is checked is what reached the
 * file and not what the store remembers. Failures are provoked with refusing triggers, a competing
 * writer, unfit files and a stopped worker thread, and the table is compared before and after. The
 * synchronisation tests also need a manifest, which is filled by plain SQL before it is opened as
 * a manifest.
 */
#include "common/state/FileStateStore.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedLocale.h"
#include "common/testing/Utf8.h"
#include "platform/testing/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing_support::Sorted;
using testing_support::Strings;

namespace fs = std::filesystem;

using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::CapturingLog;
using testing_support::HexOf;
using testing_support::NoBusyWait;
using testing_support::Rows;
using testing_support::ScopedLocale;
using testing_support::Utf8;
using testing_support::Utf8Of;

// SetUp asserts that the settings resolve the state database to this very path; the tests rely on
// that when they open the file themselves.
constexpr const char* kStatePath = "Q:\\data\\state.dat";
constexpr const char* kManifestPath = "Q:\\data\\manifest.dat";

constexpr int32_t kToSend = FileStateStore::kStateToSend;
constexpr int32_t kBackedUp = FileStateStore::kStateBackedUp;
constexpr int32_t kLeft = FileStateStore::kStateLeftSelection;

// Names are written as UTF-8 in the tests and converted here, so a literal with characters outside
// ASCII reaches the store as the intended text.
wxArrayString NameList(std::initializer_list<std::string> names) {
  wxArrayString list;
  for (const std::string& name : names) list.push_back(Utf8(name));
  return list;
}

CompactPathSet Set(const std::vector<std::string>& names) {
  CompactPathSet set;
  for (const std::string& name : names) set.insert(Utf8(name));
  return set;
}



// Names that differ only in case, or in characters outside ASCII.
const std::string kLower = "C:\\dir\\a.txt";
const std::string kUpper = "C:\\dir\\A.txt";
const std::string kUmlautLower = "C:\\d\xC3\xAFr\\\xC3\xA4.txt";           // C:\dïr\ä.txt
const std::string kUmlautUpper = "C:\\d\xC3\xAFr\\\xC3\x84.txt";           // C:\dïr\Ä.txt
const std::string kCyrillic = "C:\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";  // C:\файл.txt

// The data directory Q:\data, holding a prepared state.dat; the branding
// and the state section loaded.
class FileStateStoreTest : public ::testing::Test {
 public:
  // The order matters: the directory has to exist before the path in it is checked, and the
  // settings are loaded before the database is prepared. The fatal-failure check stops the set-up
  // when the helper itself fails, as an assertion inside a called function would only leave that
  // function.
  void SetUp() override {
    std::string data;
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data));
    ASSERT_EQ(GetDataFilePath(kDataStateDatabase), kStatePath);
    InitStateSettings(false);
    m_file.reset(new testing_support::DatabaseFile(data, "state.dat"));
    ASSERT_TRUE(PrepareStateDatabase());
  }
  void TearDown() override { ReleaseStateSettings(); }

  const testing_support::DatabaseFile& File() const { return *m_file; }

  // Executes the SQL on the state database outside the store. It is const because it changes the
  // file and not the fixture, which lets the other const helpers and the tests use it freely.
  void Run(const std::string& sql) const { testing_support::MakeDatabase(*m_file, sql.c_str()); }

  // Every row as "state|filename|rdiff|patchtime", by name.
  std::vector<std::string> States() const {
    // hex() gives an empty string for NULL as well as for an empty blob, so the two look alike
    // here: a row without a signature reads "0|C:\new.txt||NULL". A test that must tell them apart
    // uses quote() instead.
    return Rows(*m_file, "SELECT state, filename, hex(rdiff), patchtime FROM file_states ORDER BY filename");
  }

  // Rows straight into the table: (state, name, patch time or -1 for NULL,
  // signature bytes or empty for NULL).
  struct Row {
    int32_t state;
    std::string name;
    // Zero is a real time and is stored as 0; a negative value becomes NULL.
    int64_t patchTime;
    // As the empty string means NULL, a signature of length zero can't be inserted this way; it
    // has to be stored through the store or by SQL.
    std::string rdiff;
  };
  void Insert(const std::vector<Row>& rows) const {
    SqliteDatabase db;
    db.Open(m_file->windowsPath);
    // No column names are given, so the four positions follow the table's own column order: state,
    // name, signature, patch time. A changed column order would need changed bindings.
    wxSQLite3Statement insert = db.PrepareStatement("INSERT INTO file_states VALUES (?, ?, ?, ?)");
    for (const Row& row : rows) {
      // Resets the statement at the end of each round. SQLite refuses to bind new values to a
      // statement that has been stepped and not reset.
      const SqliteStatementReset reset(insert);
      insert.Bind(1, row.state);
      insert.Bind(2, Utf8(row.name));
      if (row.rdiff.empty())
        insert.BindNull(3);
      else
        insert.Bind(3, reinterpret_cast<const unsigned char*>(row.rdiff.data()), static_cast<int>(row.rdiff.size()));
      if (row.patchTime < 0)
        insert.BindNull(4);
      else
        insert.Bind(4, wxLongLong(row.patchTime));
      insert.ExecuteUpdate();
    }
  }

  // Replaces manifest.dat with one whose files have the patch lines (name,
  // backup time) in patches, and opens it.
  static SqliteManifestRef MakeManifest(const std::vector<std::pair<std::string, int64_t>>& patches) {
    {
      // Makes the file with its tables. The inner scope drops this reference before the plain
      // connection below fills the file.
      SqliteManifestRef created = SqliteManifest::Create(kManifestPath, false);
      if (!created->IsOpen()) ADD_FAILURE() << "the manifest could not be made";
    }
    SqliteDatabase db;
    db.Open(kManifestPath);
    SqliteTransaction transaction(db);
    // A manifest left by an earlier call in the same test would otherwise add its files to this
    // one.
    db.ExecuteUpdate("DELETE FROM patches; DELETE FROM deleted_patches; DELETE FROM files");
    // A name may come more than once in the list: "C:\same.txt" with the times 100 and 200 gives
    // one row in files and two in patches. OR IGNORE skips the second file row.
    wxSQLite3Statement file = db.PrepareStatement("INSERT OR IGNORE INTO files (filename, checksum) VALUES (?, 0)");
    // The file's id is looked up by name, so its row must be there first; without it the SELECT
    // would give nothing and the patch would be left out without an error.
    wxSQLite3Statement line = db.PrepareStatement(
        "INSERT INTO patches (file_id, backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs) "
        "SELECT rowid, ?, 0, 0, 10, 10, x'00', 10, 0 FROM files WHERE filename = ?");
    for (const auto& patch : patches) {
      {
        const SqliteStatementReset reset(file);
        file.Bind(1, Utf8(patch.first));
        file.ExecuteUpdate();
      }
      const SqliteStatementReset reset(line);
      line.Bind(1, wxLongLong(patch.second));
      line.Bind(2, Utf8(patch.first));
      line.ExecuteUpdate();
    }
    // The manifest reads through a connection of its own and would not see the rows before the
    // commit.
    transaction.Commit();
    db.Close();
    return SqliteManifest::Create(kManifestPath, false);
  }

  // As a member it is constructed before SetUp runs and destroyed after TearDown, so the branding
  // covers both.
  testing_support::ScopedBranding m_branding;
  // Made in SetUp, because the directory it lies in is known only then. Its Windows path serves
  // the database connections, its Linux path the direct file operations.
  std::unique_ptr<testing_support::DatabaseFile> m_file;
};

// ---------------------------------------------------------------------------
// States

TEST_F(FileStateStoreTest, StatesAreKeptPerExactName) {
  FileStateStore store;
  // The table is still empty here, and this first operation is also the one that opens the store.
  EXPECT_EQ(store.GetFileState(Utf8(kLower)), FileStateStore::kStateUnknown);

  // Case twins get different states, so a lookup that ignored case would be caught: kLower has
  // state 0 and kUpper 1, kUmlautLower 2 and kUmlautUpper 0.
  const std::vector<std::pair<std::string, int32_t>> states = {
      {kLower, kToSend}, {kUpper, kBackedUp}, {kUmlautLower, kLeft}, {kUmlautUpper, kToSend}, {kCyrillic, kBackedUp}};
  for (const auto& state : states) EXPECT_TRUE(store.SetFileState(Utf8(state.first), state.second));
  for (const auto& state : states) EXPECT_EQ(store.GetFileState(Utf8(state.first)), state.second) << state.first;
  {
    // Many at once give what each gives alone, in the order asked, a name
    // without a row included.
    const std::vector<wxString> asked = {Utf8(kCyrillic), Utf8("C:\\never.txt"), Utf8(kLower), Utf8(kUmlautLower),
                                         Utf8(kUpper), Utf8(kLower)};
    std::vector<int32_t> got;
    ASSERT_TRUE(store.GetFileStates(asked, got));
    EXPECT_EQ(got, (std::vector<int32_t>{kBackedUp, FileStateStore::kStateUnknown, kToSend, kLeft, kBackedUp, kToSend}));
    // Asking for no names is a success, and the answers of the call before must be gone from the
    // vector.
    ASSERT_TRUE(store.GetFileStates({}, got));
    EXPECT_TRUE(got.empty());
  }

  // Stored as UTF-8, whatever the process's locale: a service under the C
  // locale writes and finds the same bytes.
  EXPECT_EQ(Rows(File(), "SELECT hex(filename) FROM file_states WHERE state = 2"),
            (std::vector<std::string>{HexOf(kUmlautLower)}));
  {
    // The C locale, as a service may get it.
    const ScopedLocale cLocale("C");
    // If the locale could not be set, the checks below would pass without testing anything.
    ASSERT_TRUE(cLocale.IsSet());
    FileStateStore underC;
    EXPECT_EQ(underC.GetFileState(Utf8(kUmlautLower)), kLeft);
    // The change has to find the row written under the other locale. Had the name been converted
    // differently, a second row would appear and the bytes read below would not be those of
    // kCyrillic.
    EXPECT_TRUE(underC.SetFileState(Utf8(kCyrillic), kLeft));
  }
  EXPECT_EQ(Rows(File(), "SELECT hex(filename) FROM file_states WHERE state = 2 ORDER BY filename"),
            (std::vector<std::string>{HexOf(kUmlautLower), HexOf(kCyrillic)}));
  // Puts the state back for the counts that follow: two files to send (kLower and kUmlautUpper),
  // one left (kUmlautLower), two backed up.
  EXPECT_TRUE(store.SetFileState(Utf8(kCyrillic), kBackedUp));

  EXPECT_EQ(store.CountFilesInState(kToSend), 2);
  EXPECT_EQ(store.CountFilesInState(kLeft), 1);
  // No row has state 7. An unused value counts as 0 and gives an empty list; it is not an error.
  EXPECT_EQ(store.CountFilesInState(7), 0);
  const std::set<wxString> toSend = store.GetFilesInState(kToSend);
  EXPECT_EQ(Strings(std::vector<wxString>(toSend.begin(), toSend.end())),
            (std::vector<std::string>{kLower, kUmlautUpper}));
  // The list form gives the same names in the same order.
  EXPECT_EQ(Strings(store.GetFilesInStateList(kToSend)), (std::vector<std::string>{kLower, kUmlautUpper}));
  EXPECT_EQ(Strings(store.GetFilesInStateList(kBackedUp)), (std::vector<std::string>{kUpper, kCyrillic}));
  EXPECT_TRUE(store.GetFilesInStateList(7).IsEmpty());
  // This reader promises no order, so its names are sorted before they are compared.
  wxArrayString backedUp = store.GetFileNamesInState(kBackedUp);
  std::vector<std::string> names;
  for (const wxString& name : backedUp) names.push_back(Utf8Of(name));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kUpper, kCyrillic}));

  // A change of state keeps the signature and the patch time.
  Run("UPDATE file_states SET rdiff = x'0102', patchtime = 77 WHERE filename = 'C:\\dir\\a.txt'");
  // The store must update the existing row. Replacing it would set the signature and the time to
  // NULL, and the row would read "1||NULL".
  EXPECT_TRUE(store.SetFileState(Utf8(kLower), kBackedUp));
  EXPECT_EQ(Rows(File(), "SELECT state, hex(rdiff), patchtime FROM file_states WHERE filename = 'C:\\dir\\a.txt'"),
            (std::vector<std::string>{"1|0102|77"}));

  // A name without a row doesn't make the removal fail. The case twins of the two removed names
  // must stay, which the lookups below check.
  EXPECT_TRUE(store.RemoveFileStates(NameList({kLower, kUmlautUpper, "C:\\never.txt"})));
  EXPECT_EQ(store.GetFileState(Utf8(kLower)), FileStateStore::kStateUnknown);
  EXPECT_EQ(store.GetFileState(Utf8(kUpper)), kBackedUp);
  EXPECT_EQ(store.GetFileState(Utf8(kUmlautLower)), kLeft);
  EXPECT_EQ(store.GetFileState(Utf8(kUmlautUpper)), FileStateStore::kStateUnknown);
}

// The compact set of a state holds the names the other readers give, those
// stored in bytes no text conversion gives back (a lone surrogate, an
// overlong form, a byte that is no UTF-8) and one stored as a blob
// included.
TEST_F(FileStateStoreTest, TheSetOfAStateHoldsTheNamesAsTheyAreRead) {
  // These names go in through the normal text conversion. The malformed ones below can't, so they
  // are written as raw bytes.
  Insert({{kToSend, kUmlautLower, -1, ""},
          {kToSend, kCyrillic, -1, ""},
          {kToSend, "C:\\a\xEF\x80\xBA" "b.txt", -1, ""},  // a private-use stand-in for ':'
          {kToSend, "C:\\\xF0\x9F\x98\x80.txt", -1, ""},   // beyond the 16-bit plane
          {kBackedUp, kLower, -1, ""}});
  // The cast turns bytes into text without checking that they are UTF-8. The last value has no
  // cast and therefore stays a blob in the name column.
  Run("INSERT INTO file_states(state, filename) VALUES (0, CAST(x'433a5cEDA080' AS TEXT));"
      "INSERT INTO file_states(state, filename) VALUES (0, CAST(x'433a5cC1BF' AS TEXT));"
      "INSERT INTO file_states(state, filename) VALUES (0, CAST(x'433a5cFF' AS TEXT));"
      "INSERT INTO file_states(state, filename) VALUES (0, x'433a5c626c6f62');");
  FileStateStore store;
  const std::set<wxString> expected = store.GetFilesInState(kToSend);
  // However the malformed names read, the well-formed ones are among them.
  for (const std::string& name : {kUmlautLower, kCyrillic}) EXPECT_EQ(expected.count(Utf8(name)), 1u) << name;
  const CompactPathSet set = store.GetFileSetInState(kToSend);
  // Equal sizes together with every expected name being found mean that the set holds no other
  // name either.
  EXPECT_EQ(set.size(), expected.size());
  for (const wxString& name : expected) EXPECT_EQ(set.count(name), 1u) << Utf8Of(name);
  // kLower has a row, but in another state, so it must not turn up here.
  EXPECT_EQ(set.count(Utf8(kLower)), 0u);
  // The list holds what the set holds, however the names read.
  const wxArrayString list = store.GetFilesInStateList(kToSend);
  EXPECT_EQ(Strings(list), Strings(std::vector<wxString>(expected.begin(), expected.end())));
}

TEST_F(FileStateStoreTest, BatchesSetStatesWithOrWithoutPatchTimes) {
  // The old row has both a signature and a time, so the loss of either would show in the
  // comparisons below.
  Insert({{kBackedUp, "C:\\old.txt", 55, "\x01\x02"}});
  FileStateStore store;

  // Without the flag a new row has no patch time and an old one keeps its.
  EXPECT_TRUE(store.SetFileStates(NameList({"C:\\new.txt", "C:\\old.txt"}), kToSend, false));
  EXPECT_EQ(States(), (std::vector<std::string>{"0|C:\\new.txt||NULL", "0|C:\\old.txt|0102|55"}));

  // With it both get the time that stands for "sent, time not known", a
  // positive 64-bit value.
  EXPECT_TRUE(store.SetFileStates(NameList({"C:\\new.txt", "C:\\old.txt", "C:\\third.txt"}), kBackedUp, true));
  // 4008636142 is 0xEEEEEEEE. Cut to a signed 32-bit number it would be stored as -286331154.
  EXPECT_EQ(States(), (std::vector<std::string>{"1|C:\\new.txt||4008636142", "1|C:\\old.txt|0102|4008636142",
                                                "1|C:\\third.txt||4008636142"}));

  // The second time doesn't fit in 32 bits: 5000000000 would come back as 705032704 if it were
  // cut. The MAX below shows that it is kept whole.
  EXPECT_TRUE(
      store.SetFileStatesAndPatchTimes({{Utf8("C:\\old.txt"), 1700000000}, {Utf8(kCyrillic), 5000000000}}, kBackedUp));
  // The time is replaced while the signature 0102 stays, so this operation too updates an existing
  // row in place.
  EXPECT_EQ(Rows(File(), "SELECT patchtime, hex(rdiff) FROM file_states WHERE filename = 'C:\\old.txt'"),
            (std::vector<std::string>{"1700000000|0102"}));
  EXPECT_EQ(store.GetFileState(Utf8(kCyrillic)), kBackedUp);
  EXPECT_EQ(Rows(File(), "SELECT MAX(patchtime) FROM file_states"), (std::vector<std::string>{"5000000000"}));
}

TEST_F(FileStateStoreTest, ResettingSendsEveryFileAgainAndClearsTheRecoveryFlag) {
  Insert({{kBackedUp, "C:\\a.txt", 10, ""}, {kLeft, "C:\\b.txt", 20, ""}, {kToSend, "C:\\c.txt", -1, ""}});
  // The flag is set beforehand so that its clearing by the reset can be seen.
  SetRecoverFileStates(true);
  FileStateStore store;
  EXPECT_TRUE(store.ResetAllStates());
  // Only the state changes: the times 10 and 20 stay, and the missing one stays NULL.
  EXPECT_EQ(States(), (std::vector<std::string>{"0|C:\\a.txt||10", "0|C:\\b.txt||20", "0|C:\\c.txt||NULL"}));
  EXPECT_FALSE(GetRecoverFileStates());
}

TEST_F(FileStateStoreTest, AFailedChangeLeavesNothingOfItself) {
  struct Case {
    const char* name;
    const char* trigger;  // refuses one row of the batch
    std::function<bool(FileStateStore&)> change;
    // The start of the expected message. The number in it is SQLite's result code; 19 is a
    // constraint failure, which is what RAISE(ABORT) reports.
    const char* logged;
  };
  // ABORT undoes just the refused statement and leaves the transaction open. Rows changed earlier
  // in the batch are therefore still in it, and they vanish only if the operation rolls the whole
  // transaction back.
  constexpr const char* kRefuseInsert =
      "CREATE TRIGGER refuse BEFORE INSERT ON file_states WHEN NEW.filename = 'C:\\bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  constexpr const char* kRefuseUpdate =
      "CREATE TRIGGER refuse BEFORE UPDATE ON file_states WHEN NEW.filename = 'C:\\bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  constexpr const char* kRefuseDelete =
      "CREATE TRIGGER refuse BEFORE DELETE ON file_states WHEN OLD.filename = 'C:\\bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END";
  const Case cases[] = {
      {"SetFileState", kRefuseInsert, [](FileStateStore& s) { return s.SetFileState("C:\\bad", kBackedUp); },
       "Failed to change file states (19: "},
      {"SetFileStates", kRefuseInsert,
       [](FileStateStore& s) {
         // Two names come before the refused one and one after it. "C:\new" would remain as an
         // extra row if the batch were not undone as a whole.
         return s.SetFileStates(NameList({"C:\\new", "C:\\keep", "C:\\bad", "C:\\z"}), 1, false);
       },
       "Failed to change file states (19: "},
      {"SetFileStates with time", kRefuseUpdate,
       [](FileStateStore& s) {
         return s.SetFileStates(NameList({"C:\\new", "C:\\keep", "C:\\bad"}), 1, true);
       },
       "Failed to change file states (19: "},
      {"SetFileStatesAndPatchTimes", kRefuseInsert,
       [](FileStateStore& s) {
         return s.SetFileStatesAndPatchTimes({{"C:\\keep", 9}, {"C:\\new", 9}, {"C:\\bad", 9}}, kBackedUp);
       },
       "Failed to set file states and patch times (19: "},
      {"RemoveFileStates", kRefuseDelete,
       [](FileStateStore& s) {
         return s.RemoveFileStates(NameList({"C:\\keep", "C:\\bad"}));
       },
       "Failed to remove file state (19: "},
      {"ResetAllStates", kRefuseUpdate, [](FileStateStore& s) { return s.ResetAllStates(); },
       "Failed to reset file states (19: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger goes first: a delete trigger left by the case before would refuse the DELETE
    // that empties the table.
    Run("DROP TRIGGER IF EXISTS refuse; DELETE FROM file_states");
    Insert({{kBackedUp, "C:\\keep", 5, "\x01"}});
    // An update or delete trigger fires only for a row that exists, so "C:\bad" gets one. For the
    // insert trigger the name must stay new. Comparing the pointers is enough, as the cases hold
    // copies of these same constants.
    if (c.trigger == kRefuseUpdate || c.trigger == kRefuseDelete) Insert({{kBackedUp, "C:\\bad", 5, ""}});
    Run(c.trigger);
    const std::vector<std::string> before = States();
    SetRecoverFileStates(true);
    FileStateStore store;
    CapturingLog log;
    EXPECT_FALSE(c.change(store));
    EXPECT_TRUE(log.Contains(c.logged)) << (log.Messages().empty() ? "nothing logged" : log.Messages()[0]);
    EXPECT_EQ(States(), before);
    // The recovery flag must survive every failed change. For ResetAllStates this means that it
    // may be cleared only after the rows have been reset; otherwise the request to recover would
    // be lost.
    EXPECT_TRUE(GetRecoverFileStates());
  }
}

TEST_F(FileStateStoreTest, AChangeWhileAnotherProcessWritesFailsWhole) {
  // The competing connection belongs to this same thread and can't let go while the store waits,
  // so waiting for it would gain nothing.
  const NoBusyWait noWait;
  FileStateStore store;
  ASSERT_TRUE(store.SetFileState("C:\\a", kBackedUp));
  const std::vector<std::string> before = States();
  SqliteDatabase holder;
  holder.Open(File().windowsPath);
  // IMMEDIATE takes the write lock at once, without a write. The store's own change then fails
  // with code 5, SQLite's "busy".
  holder.ExecuteUpdate("BEGIN IMMEDIATE");
  CapturingLog log;
  EXPECT_FALSE(store.SetFileStates(NameList({"C:\\a", "C:\\b"}), kToSend, false));
  EXPECT_TRUE(log.Contains("Failed to change file states (5: "));
  // Ends the competing transaction, which frees the database for the second attempt below.
  EXPECT_TRUE(holder.SafeRollback());
  EXPECT_EQ(States(), before);
  // The caller tries again later.
  EXPECT_TRUE(store.SetFileStates(NameList({"C:\\a", "C:\\b"}), kToSend, false));
}

TEST_F(FileStateStoreTest, AStoreThatCantOpenAnswersWithFailureValuesAndTriesAgain) {
  struct Case {
    const char* name;
    std::function<void(const testing_support::DatabaseFile&)> make;
    const char* logged;
  };
  // An empty file counts as a valid, empty database, so the failure comes from the missing tables:
  // code 1, the general SQL error. The second file has no SQLite header and gives code 26, "not a
  // database".
  const Case cases[] = {
      {"not prepared",
       [](const testing_support::DatabaseFile& f) { platform::testing::WriteFileBytes(f.linuxPath, ""); },
       "Failed to open file-state db (1: "},
      {"not a database",
       [](const testing_support::DatabaseFile& f) {
         platform::testing::WriteFileBytes(f.linuxPath, std::string(4096, 'x'));
       },
       "Failed to open file-state db (26: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the database that SetUp prepared, before the store has touched it.
    c.make(File());
    FileStateStore store;
    CapturingLog log;
    std::vector<int32_t> got;
    EXPECT_FALSE(store.GetFileStates({"C:\\a"}, got));
    EXPECT_EQ(store.GetFileState("C:\\a"), FileStateStore::kStateUnknown);
    EXPECT_TRUE(log.Contains(c.logged)) << (log.Messages().empty() ? "nothing logged" : log.Messages()[0]);
    // Zero and empty lists are also what a working store gives when no file is in the state, so
    // callers of these readers can't tell a failure from the result; only the log shows it.
    EXPECT_EQ(store.CountFilesInState(kToSend), 0);
    EXPECT_TRUE(store.GetFilesInState(kToSend).empty());
    EXPECT_TRUE(store.GetFileNamesInState(kToSend).empty());
    EXPECT_TRUE(store.GetFilesInStateList(kToSend).empty());
    EXPECT_FALSE(store.SetFileState("C:\\a", kToSend));
    EXPECT_FALSE(store.SetFileStates(NameList({"C:\\a"}), kToSend, true));
    EXPECT_FALSE(store.SetFileStatesAndPatchTimes({{"C:\\a", 1}}, kToSend));
    EXPECT_FALSE(store.RemoveFileStates(NameList({"C:\\a"})));
    EXPECT_FALSE(store.ResetAllStates());
    // The buffer starts filled, to show that it is emptied even when the store can't be opened.
    MemoryBuffer signature = BufferOf("left over");
    EXPECT_FALSE(store.GetRdiffSignature("C:\\a", signature));
    EXPECT_EQ(signature.GetDataLen(), 0u);
    EXPECT_FALSE(store.SetRdiffSignature("C:\\a", BufferOf("x")));
    // Gives no result, so the check is just that it returns without harm when there is no database
    // to work on.
    store.Compact();
    CompactPathSet rebased;
    {
      // The manifest is sound, so the failure below comes from the state database alone.
      SqliteManifestRef manifest = MakeManifest({});
      EXPECT_FALSE(store.SynchronizeFileStates(*manifest, Set({"C:\\a"}), rebased, true));
    }

    // The failure is not kept: once the file is fit, the same store opens.
    fs::remove(File().linuxPath);
    // The unfit file had to be removed first, so that the preparation makes a new one instead of
    // meeting the old contents.
    ASSERT_TRUE(PrepareStateDatabase());
    EXPECT_TRUE(store.SetFileState("C:\\a", kBackedUp));
    EXPECT_EQ(store.GetFileState("C:\\a"), kBackedUp);
  }
}

TEST_F(FileStateStoreTest, TheLockIsRecursiveForItsThread) {
  FileStateStore store;
  const StateDatabaseLocker outer;
  {
    // With the store's own hold the lock is taken three times here. A lock that was not recursive
    // would hang the test instead of failing it.
    const StateDatabaseLocker inner;
    EXPECT_TRUE(store.SetFileState("C:\\a", kBackedUp));
  }
  // Every take needs its own release. The scope above gave back one hold, this call adds one
  // beside the outer locker's, and the explicit unlock returns it.
  LockStateDatabase(true);
  EXPECT_EQ(store.GetFileState("C:\\a"), kBackedUp);
  UnlockStateDatabase();
}

// ---------------------------------------------------------------------------
// Signatures

TEST_F(FileStateStoreTest, SignaturesBelongToExistingRows) {
  Insert({{kBackedUp, "C:\\a", 1, ""}, {kBackedUp, kUmlautLower, 1, ""}});
  FileStateStore store;
  // The length is given because the bytes contain zeros; without it the string would end before
  // its first byte. Four bytes and the ten characters of " signature" make 14.
  const std::string bytes("\x00\x01\xFF\x00 signature", 14);

  // Storing a signature for an unknown file fails and must not create a row, which the state
  // lookup confirms.
  EXPECT_FALSE(store.SetRdiffSignature("C:\\missing", BufferOf(bytes)));
  EXPECT_EQ(store.GetFileState("C:\\missing"), FileStateStore::kStateUnknown);

  EXPECT_TRUE(store.SetRdiffSignature(Utf8(kUmlautLower), BufferOf(bytes)));
  // The old content is 16 bytes, longer than the signature's 14, so a buffer that was overwritten
  // but not shortened would show two stray bytes at its end.
  MemoryBuffer read = BufferOf("previous content");
  EXPECT_TRUE(store.GetRdiffSignature(Utf8(kUmlautLower), read));
  EXPECT_EQ(BytesOf(read), bytes);
  // Only the bytes in use are stored, not the buffer's capacity.
  EXPECT_EQ(Rows(File(), "SELECT length(rdiff) FROM file_states WHERE rdiff IS NOT NULL"),
            (std::vector<std::string>{"14"}));

  // No row, no signature, an empty one: nothing, and the buffer emptied.
  for (const char* name : {"C:\\missing", "C:\\a"}) {
    MemoryBuffer none = BufferOf("previous content");
    EXPECT_FALSE(store.GetRdiffSignature(name, none)) << name;
    EXPECT_EQ(none.GetDataLen(), 0u) << name;
  }
  // Storing an empty signature succeeds and leaves an empty blob, not NULL; quote() shows the
  // difference as X''. Reading it back still returns false, the same as having none.
  EXPECT_TRUE(store.SetRdiffSignature("C:\\a", MemoryBuffer(0)));
  EXPECT_EQ(Rows(File(), "SELECT quote(rdiff) FROM file_states WHERE filename = 'C:\\a'"),
            (std::vector<std::string>{"X''"}));
  MemoryBuffer empty = BufferOf("previous content");
  EXPECT_FALSE(store.GetRdiffSignature("C:\\a", empty));
  EXPECT_EQ(empty.GetDataLen(), 0u);
}

// ---------------------------------------------------------------------------
// Compaction

// Makes the file hold `total` pages of `pageSize` bytes, `free` of them on
// the free list: a table whose one row spills over into a counted number of
// overflow pages is made and dropped, and another one fills up the rest.
class PageLayout {
 public:
  // Takes the page size as the usable size, which is right as long as no bytes are reserved at the
  // end of each page.
  PageLayout(SqliteDatabase& db, int pageSize) : m_db(db), m_usable(pageSize) {}

  // A table of exactly `pages` pages: its root and the overflow pages of a
  // row whose local part lies between the engine's minimum and maximum.
  void AddTable(const char* table, int pages) {
    m_db.ExecuteUpdate(wxString::Format("CREATE TABLE %s (b BLOB)", table));
    // Creating the table already gives it its root page, so a table of one page needs no row.
    if (pages <= 1) return;
    const int64_t minLocal = (m_usable - 12) * 32 / 255 - 23;
    // Each overflow page holds the usable size less 4 bytes. For 30 pages of 1024 bytes the
    // minimum is 103 and the payload 1020 * 29 + 143 = 29723: 143 bytes stay in the root page and
    // the rest fills exactly 29 overflow pages. The extra 40 keep the local part clear of the
    // minimum.
    const int64_t payload = (m_usable - 4) * (pages - 1) + minLocal + 40;
    int64_t blob = payload - 2;
    // The payload includes the record header, whose length depends on the blob's size, so the size
    // is approached in rounds. For a payload of 29723 the first guess is 29721; its header takes 4
    // bytes, which gives 29719, and further rounds no longer change it.
    for (int round = 0; round < 4; ++round) blob = payload - HeaderLength(blob);
    m_db.ExecuteUpdate(wxString::Format("INSERT INTO %s VALUES (zeroblob(%lld))", table, static_cast<long long>(blob)));
  }

 private:
  // The record header of one blob column: its own length and the type's.
  static int64_t HeaderLength(int64_t blob) {
    // SQLite's record format writes a blob of n bytes as type 2n + 12, in a variable-length number
    // with 7 bits per byte. For 29719 bytes the type is 59450, which needs 3 bytes.
    int64_t type = blob * 2 + 12;
    int64_t length = 1;
    while (type >= 128) {
      type >>= 7;
      ++length;
    }
    // The first byte holds the header's own length, so the example above comes to 4.
    return 1 + length;
  }

  SqliteDatabase& m_db;
  int64_t m_usable;
};

TEST_F(FileStateStoreTest, CompactingRebuildsTheFileOnlyPastAQuarterOrFiveMebibytesFree) {
  struct Case {
    const char* name;
    int pageSize;
    int total;
    int free;
    bool vacuumed;
  };
  // The cases lie on either side of each limit. A quarter exactly (25 of 100) is not enough. 1280
  // pages of 4096 bytes are 5242880 bytes, exactly 5 MiB, and one page more passes the limit,
  // while 21 % stays below a quarter.
  const Case cases[] = {
      {"30 of 100 pages free", 1024, 100, 30, true},
      {"25 of 100 pages free, 25 KiB", 1024, 100, 25, false},
      {"21 % free, above 5 MiB", 4096, 6000, 1281, true},
      {"21 % free, exactly 5 MiB", 4096, 6000, 1280, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File().linuxPath);
    // The page size has to be chosen before the database has any content, hence the new file.
    // Creating a table writes the first pages and so fixes the size before the preparation adds
    // its own tables.
    Run(wxString::Format("PRAGMA page_size=%d; CREATE TABLE filler (x)", c.pageSize).ToStdString());
    ASSERT_TRUE(PrepareStateDatabase());
    {
      SqliteDatabase db;
      db.Open(File().windowsPath);
      PageLayout layout(db, c.pageSize);
      layout.AddTable("pad", c.free);
      db.ExecuteUpdate("CREATE TABLE keep (b BLOB)");
      // The empty table is counted and then dropped, so that its root page is part of the sum. If
      // the file has 40 pages with it and 100 are wanted, rest is 60, and the new table of 61
      // pages reuses the freed root and adds 60.
      const int rest = c.total - db.GetTotalPageCount();
      ASSERT_GE(rest, 0);
      db.ExecuteUpdate("DROP TABLE keep");
      layout.AddTable("keep", rest + 1);
      // Dropping the padding moves its pages to the free list without shortening the file. It
      // comes last because the other table would otherwise be built from those free pages.
      db.ExecuteUpdate("DROP TABLE pad");
      // Guards the layout: the cases at the limits differ by a single page, so a file that was off
      // by one would test something else.
      ASSERT_EQ(db.GetTotalPageCount(), c.total);
      ASSERT_EQ(db.GetFreePageCount(), c.free);
    }
    FileStateStore store;
    CapturingLog log;
    store.Compact();
    EXPECT_TRUE(log.Messages().empty());
    SqliteDatabase db;
    db.Open(File().windowsPath);
    if (c.vacuumed) {
      EXPECT_EQ(db.GetFreePageCount(), 0);
      // Not an equality, as a rebuild may also pack the remaining content into fewer pages.
      EXPECT_LE(db.GetTotalPageCount(), c.total - c.free);
    } else {
      // Both numbers unchanged show that the file was not rebuilt.
      EXPECT_EQ(db.GetFreePageCount(), c.free);
      EXPECT_EQ(db.GetTotalPageCount(), c.total);
    }
  }
}

// ---------------------------------------------------------------------------
// Synchronisation

TEST_F(FileStateStoreTest, SynchronisingFollowsTheSelectionAndTheManifest) {
  // kLower and kUmlautLower are in the manifest; their case twins are not.
  Insert({
      {kBackedUp, kLower, 100, "\x01"},          // selected, in the manifest: kept
      {kBackedUp, kUmlautLower, 100, ""},        // unselected, in the manifest: left
      {kBackedUp, kUpper, 100, "\x02"},          // selected, not in the manifest, not pending: replaced
      {kToSend, kUmlautUpper, 100, "\x03"},      // selected, not in the manifest, pending: kept
      {kBackedUp, "C:\\gone.txt", 100, "\x04"},  // neither: removed
  });
  SqliteManifestRef manifest =
      MakeManifest({{kLower, 100}, {kUmlautLower, 100}, {"C:\\only-manifest.txt", 100}, {"C:\\no-row.txt", 100}});
  // kCyrillic is selected and has neither a patch nor a row, so it gets a new row to send.
  // "C:\no-row.txt" is selected and in the manifest but has no row, and it is expected to stay
  // without one.
  const CompactPathSet selection = Set({kLower, kUpper, kUmlautUpper, kCyrillic, "C:\\no-row.txt"});
  FileStateStore store;
  CompactPathSet rebased;
  CapturingLog log;
  EXPECT_TRUE(store.SynchronizeFileStates(*manifest, selection, rebased, false));
  EXPECT_TRUE(log.Messages().empty()) << log.Messages()[0];
  EXPECT_TRUE(rebased.empty());

  // The replaced kUpper has lost its signature 02 and its time, while the pending kUmlautUpper
  // keeps 03 and 100. "C:\only-manifest.txt" had no row and gets one marked as left.
  std::vector<std::string> expected = {
      "0|" + kUpper + "||NULL",  "0|" + kUmlautUpper + "|03|100", "0|" + kCyrillic + "||NULL",
      "1|" + kLower + "|01|100", "2|" + kUmlautLower + "||100",   "2|C:\\only-manifest.txt||NULL",
  };
  // Compares from the first separator on, so the state in front is ignored and the order is by
  // name, as States returns it.
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return a.substr(a.find('|')) < b.substr(b.find('|')); });
  EXPECT_EQ(States(), expected);
  // A new row's name is stored as any other operation stores and finds it.
  EXPECT_EQ(Rows(File(), "SELECT hex(filename) FROM file_states WHERE filename LIKE 'C:\\%.txt' AND state = 0 "
                         "AND patchtime IS NULL AND filename NOT LIKE 'C:\\dir%'"),
            (std::vector<std::string>{HexOf(kCyrillic)}));
  EXPECT_EQ(store.GetFileState(Utf8(kCyrillic)), kToSend);
}

// A row the synchronisation replaces loses its page map, as does a new
// file's row made over a map left without one; a row it keeps keeps its map.
TEST_F(FileStateStoreTest, SynchronisingReplacesARowWithoutItsPageMap) {
  Insert({
      {kBackedUp, kLower, 100, "\x01"},  // in the manifest: kept
      {kBackedUp, kUpper, 100, "\x02"},  // not in the manifest, not pending: replaced
  });
  // The third map belongs to a file without a row. It must go when the file gets its new row, or
  // the row would start with a map that matches no signature of its own.
  Run("INSERT INTO page_maps VALUES ('C:\\dir\\a.txt', x'01', 4096, 1, x'00');"
      "INSERT INTO page_maps VALUES ('C:\\dir\\A.txt', x'02', 4096, 1, x'00');"
      "INSERT INTO page_maps VALUES ('C:\\new.txt', x'03', 4096, 1, x'00');");
  SqliteManifestRef manifest = MakeManifest({{kLower, 100}});
  FileStateStore store;
  CompactPathSet rebased;
  ASSERT_TRUE(store.SynchronizeFileStates(*manifest, Set({kLower, kUpper, "C:\\new.txt"}), rebased, false));
  EXPECT_EQ(States(), (std::vector<std::string>{"0|C:\\dir\\A.txt||NULL", "1|C:\\dir\\a.txt|01|100",
                                                "0|C:\\new.txt||NULL"}));
  // Only the map of the kept row remains; the map of its case twin is gone, so the removal goes by
  // exact name.
  EXPECT_EQ(Rows(File(), "SELECT filename, hex(signature_key) FROM page_maps"),
            (std::vector<std::string>{"C:\\dir\\a.txt|01"}));
}

TEST_F(FileStateStoreTest, SynchronisingWithNothingSelectedAndAnEmptyManifestRemovesEveryRow) {
  // One row in each state: neither a pending file nor one already marked as left is spared when
  // nothing knows it any more.
  Insert({{kBackedUp, "C:\\a", 1, ""}, {kToSend, "C:\\b", -1, ""}, {kLeft, kCyrillic, 2, "\x01"}});
  SqliteManifestRef manifest = MakeManifest({});
  FileStateStore store;
  CompactPathSet rebased;
  EXPECT_TRUE(store.SynchronizeFileStates(*manifest, CompactPathSet(), rebased, true));
  EXPECT_TRUE(States().empty());
}

TEST_F(FileStateStoreTest, RolledBackFilesAreRebasedWithAtMostAHundredLines) {
  std::vector<Row> rows;
  std::vector<std::pair<std::string, int64_t>> patches;
  std::vector<std::string> selected;
  std::vector<std::string> rolledBack;
  for (int i = 0; i < 150; ++i) {
    const std::string name = wxString::Format("C:\\rolled\\%03d.txt", i).ToStdString();
    // The row says the last patch was sent at 300 while the manifest ends at 200, so the manifest
    // has lost that patch.
    rows.push_back({kBackedUp, name, 300, ""});
    patches.push_back({name, 200});
    selected.push_back(name);
    rolledBack.push_back(name);
  }
  for (int i = 0; i < 3; ++i) {
    const std::string name = wxString::Format("C:\\unknown\\%d.txt", i).ToStdString();
    // The placeholder for an unknown time differs from the manifest's 200, so these files count as
    // rolled back as well.
    rows.push_back({kBackedUp, name, FileStateStore::kUnknownPatchTime, ""});
    patches.push_back({name, 200});
    selected.push_back(name);
    rolledBack.push_back(name);
  }
  // Never rebased: the same time, time 0, no time, left the selection.
  rows.push_back({kBackedUp, "C:\\same.txt", 200, ""});
  rows.push_back({kBackedUp, "C:\\zero.txt", 0, ""});
  rows.push_back({kToSend, "C:\\none.txt", -1, ""});
  rows.push_back({kBackedUp, "C:\\left.txt", 300, ""});
  // Of the two patches only the latest counts. Compared with 100, the row's time of 200 would
  // wrongly look like a rollback.
  patches.push_back({"C:\\same.txt", 100});
  patches.push_back({"C:\\same.txt", 200});
  patches.push_back({"C:\\zero.txt", 200});
  patches.push_back({"C:\\none.txt", 200});
  patches.push_back({"C:\\left.txt", 200});
  for (const char* name : {"C:\\same.txt", "C:\\zero.txt", "C:\\none.txt"}) selected.push_back(name);
  Insert(rows);
  SqliteManifestRef manifest = MakeManifest(patches);
  FileStateStore store;

  // Without the check nothing is rebased.
  {
    CompactPathSet rebased;
    CapturingLog log;
    // This run leaves the states and times of the rolled-back rows as they are, so the second run
    // below still finds all of them.
    EXPECT_TRUE(store.SynchronizeFileStates(*manifest, Set(selected), rebased, false));
    EXPECT_TRUE(rebased.empty());
    EXPECT_TRUE(log.Messages().empty());
    // The one file to send is "C:\none.txt", which was inserted in that state.
    EXPECT_EQ(store.CountFilesInState(kToSend), 1);
  }

  // Starts with a name in the set, to show that rebased names are added to what the caller already
  // has.
  CompactPathSet rebased = Set({"C:\\earlier.txt"});
  CapturingLog log;
  EXPECT_TRUE(store.SynchronizeFileStates(*manifest, Set(selected), rebased, true));
  std::vector<std::string> expectedRebased = rolledBack;
  expectedRebased.push_back("C:\\earlier.txt");
  std::sort(expectedRebased.begin(), expectedRebased.end());
  // 154 names: the 150 rolled back, the 3 with an unknown time and the one from before.
  EXPECT_EQ(Sorted(rebased), expectedRebased);

  const std::vector<std::string> lines = Strings(log.Messages());
  // One hundred single lines and a summary of the remaining 50. The 3 files with an unknown time
  // are rebased too, but they are neither logged by name nor counted in the summary.
  ASSERT_EQ(lines.size(), 101u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(lines[i].rfind("Rebasing C:\\rolled\\", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(".txt due to manifest rollback (300, 200)."), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[100], "50 more files rebased due to manifest rollback.");

  // The rebased files are sent again; their patch time stays.
  EXPECT_EQ(Rows(File(),
                 "SELECT COUNT(*) FROM file_states WHERE state = 0 AND filename LIKE 'C:\\rolled\\%' "
                 "AND patchtime = 300"),
            (std::vector<std::string>{"150"}));
  EXPECT_EQ(Rows(File(), "SELECT state, patchtime FROM file_states WHERE filename LIKE 'C:\\unknown\\%'"),
            (std::vector<std::string>(3, "0|4008636142")));
  EXPECT_EQ(Rows(File(),
                 "SELECT filename, state, patchtime FROM file_states WHERE filename NOT LIKE 'C:\\rolled\\%' "
                 "AND filename NOT LIKE 'C:\\unknown\\%' ORDER BY filename"),
            (std::vector<std::string>{"C:\\left.txt|2|300", "C:\\none.txt|0|NULL", "C:\\same.txt|1|200",
                                      "C:\\zero.txt|1|0"}));
}

TEST_F(FileStateStoreTest, AFailedSynchronisationChangesNothing) {
  // None of these rows is in the selection or the manifest, so all three are due for removal, and
  // the trigger refuses one of them.
  Insert({{kBackedUp, "C:\\a", 1, ""}, {kBackedUp, "C:\\bad", 1, ""}, {kToSend, "C:\\b", -1, ""}});
  Run("CREATE TRIGGER refuse BEFORE DELETE ON file_states WHEN OLD.filename = 'C:\\bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::string> before = States();
  SqliteManifestRef manifest = MakeManifest({{"C:\\m", 5}});
  FileStateStore store;
  CompactPathSet rebased;
  CapturingLog log;
  EXPECT_FALSE(store.SynchronizeFileStates(*manifest, Set({"C:\\new"}), rebased, true));
  // The failure is reported once for the whole synchronisation, not once per step or row.
  EXPECT_EQ(Strings(log.Messages()).size(), 1u);
  EXPECT_TRUE(log.Contains("Failed to synchronize file states (19: "));
  EXPECT_EQ(States(), before);
  EXPECT_TRUE(rebased.empty());
}

TEST_F(FileStateStoreTest, ASynchronisationThatCantReadTheManifestsTimesChangesNothing) {
  // Without the failure "C:\a" would be rebased, the other two rows removed and "C:\new" added, so
  // any partial work would show in the comparison.
  Insert({{kBackedUp, "C:\\a", 300, ""}, {kBackedUp, "C:\\gone", 1, ""}, {kToSend, "C:\\b", -1, ""}});
  const std::vector<std::string> before = States();
  SqliteManifestRef manifest = MakeManifest({{"C:\\a", 200}});
  // The manifest's name set is taken while it can be read; its backup times
  // then can't be.
  ASSERT_TRUE(manifest->GetFileCache());
  {
    SqliteDatabase db;
    db.Open(kManifestPath);
    // Queries that name the patches table fail from here on, while the set of names taken above is
    // still at hand.
    db.ExecuteUpdate("ALTER TABLE patches RENAME TO patches_elsewhere");
  }
  FileStateStore store;
  CompactPathSet rebased;
  CapturingLog log;
  // The rollback check is on because it is the step that needs the backup times.
  EXPECT_FALSE(store.SynchronizeFileStates(*manifest, Set({"C:\\a", "C:\\new"}), rebased, true));
  EXPECT_TRUE(log.Contains("Failed to read the latest backup times: "))
      << ::testing::PrintToString(Strings(log.Messages()));
  EXPECT_EQ(States(), before);
  EXPECT_TRUE(rebased.empty());
}

// Runs one synchronisation on a worker whose stop was requested before it
// began, so that building the manifest's name set is cancelled.
class CancelledSynchronisation : public WorkerThread {
 public:
  explicit CancelledSynchronisation(SqliteManifest& manifest) : m_manifest(manifest) {}
  // Starts as true, so that a false afterwards must come from the synchronisation itself.
  bool result = true;

 protected:
  // Waits for the stop request before it begins the work. The cancellation is thus already pending
  // when the name set is built, however the two threads are timed.
  ExitCode Entry() override {
    // The loop looks at TestDestroy itself: a sleep cut short needs nothing.
    while (!TestDestroy()) static_cast<void>(InterruptibleSleep(10));
    // Made on the worker, because a store is used from the one thread that made it.
    FileStateStore store;
    CompactPathSet rebased;
    result = store.SynchronizeFileStates(m_manifest, Set({"C:\\new"}), rebased, true);
    return nullptr;
  }

 private:
  SqliteManifest& m_manifest;
};

TEST_F(FileStateStoreTest, ACancelledSynchronisationChangesNothing) {
  Insert({{kBackedUp, "C:\\a", 1, ""}});
  const std::vector<std::string> before = States();
  SqliteManifestRef manifest = MakeManifest({{"C:\\m", 5}, {"C:\\n", 5}});
  CancelledSynchronisation worker(*manifest);
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  // Ends the waiting loop in Entry; without this request the worker would never begin, and Wait
  // would not return.
  worker.RequestStop();
  // The result is a plain field without a lock, so it may be read only once the thread has ended.
  // The worker also refers to the manifest, which is declared before it and so outlives it.
  worker.Wait();
  EXPECT_FALSE(worker.result);
  EXPECT_EQ(States(), before);
}

}  // namespace
