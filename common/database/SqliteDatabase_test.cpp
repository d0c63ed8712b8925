/*
 * Runs the database and transaction classes against the real engine, so that its own locks,
 * journals and permission rules decide the results. A file has two names here: the database is
 * opened by its Windows path, while the Linux path serves to inspect, damage or remove the file
 * from outside. Second connections on the same file play the other processes. Dumps are judged
 * mainly by loading them into an empty in-memory database and comparing the rows. The busy
 * time-out set for tests applies to connections opened afterwards in the whole process, so a test
 * that lowers it sets it back with -1.
 */
#include "common/database/SqliteDatabase.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/DatabaseFiles.h"
#include "platform/testing/FilePermissions.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedUmask.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <wx/mstream.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing_support::FilesIn;
using testing_support::Rows;

// A database file in a directory of its own in the test's machine root.
struct TestFile : testing_support::DatabaseFile {
  explicit TestFile(const std::string& name) : DatabaseFile(platform::testing::MakeTestDirectory("db"), name) {}
};

namespace fs = std::filesystem;

// Looks at the name itself and follows no symbolic link. A missing file yields the library's
// "unknown" permissions, which the mask turns into 07777, so it equals none of the modes expected
// in these tests.
fs::perms PermissionsOf(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// Octal 0640: 0400 and 0200 for the owner, 0040 for the group.
constexpr fs::perms kOwnerWritesGroupReads =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

// Copies the dump by its byte count, so line breaks and UTF-8 sequences arrive unchanged and no
// terminator is relied on.
std::string Dump(SqliteDatabase& db) {
  wxMemoryOutputStream out;
  db.DumpToStream(out);
  std::string text(out.GetSize(), '\0');
  out.CopyTo(&text[0], text.size());
  return text;
}

// ---------------------------------------------------------------------------
// Opening

TEST(SqliteDatabaseTest, OpensTheFileAtTheSystemsPath) {
  const TestFile file("open.db");
  SqliteDatabase db;
  db.Open(file.windowsPath);
  EXPECT_EQ(db.GetPath(), file.windowsPath);
  db.ExecuteUpdate("CREATE TABLE t(a)");
  db.Close();
  // The database was given the Windows path alone, so finding the file here proves that Open
  // translated it.
  EXPECT_TRUE(std::filesystem::exists(file.linuxPath));

  SqliteDatabase missing;
  // The path goes on below open.db, which is a file and no directory. The create flag among the
  // defaults therefore can't help, and Open has to fail.
  EXPECT_THROW(missing.Open(file.windowsPath + "\\nowhere\\x.db"), wxSQLite3Exception);
  EXPECT_FALSE(missing.IsOpen());
}

// A kept journal outlives its transactions, and no other connection takes
// it for an unfinished one: what was committed stays.
TEST(SqliteDatabaseTest, AKeptJournalStaysBesideTheFileAndRollsNothingBack) {
  const TestFile file("kept.db");
  SqliteDatabase db;
  db.Open(file.windowsPath);
  db.KeepJournalFile();
  db.ExecuteUpdate("CREATE TABLE t(a)");
  // Without a surrounding transaction each INSERT commits by itself, so the kept journal goes
  // through three commits before its presence is checked.
  for (int i = 0; i < 3; ++i) db.ExecuteUpdate("INSERT INTO t VALUES (" + std::to_string(i) + ")");
  EXPECT_TRUE(std::filesystem::exists(file.linuxPath + "-journal"));

  SqliteDatabase other;
  other.Open(file.windowsPath);
  // Were the journal's header still valid, this connection would take it for a hot journal and
  // roll the last insert back, and fewer than 3 rows would be counted.
  EXPECT_EQ(other.ExecuteScalar("SELECT count(*) FROM t"), 3);
  other.ExecuteUpdate("INSERT INTO t VALUES (3)");  // a connection with the default journal
  EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM t"), 4);
  // The other connection runs in the default mode, which deletes the journal when it commits. This
  // insert must therefore cope with the kept file being gone; the rows then add up to 3 + 1 + 1 =
  // 5.
  db.ExecuteUpdate("INSERT INTO t VALUES (4)");
  other.Close();
  db.Close();

  SqliteDatabase reopened;
  reopened.Open(file.windowsPath);
  EXPECT_EQ(reopened.ExecuteScalar("SELECT count(*) FROM t"), 5);
}

// ---------------------------------------------------------------------------
// Files of the data directory

// What a data file holds (every path backed up, its hashes) is for the
// program group to read: the file and the engine's companions are made so,
// whatever the umask, and never visible with more.
TEST(SqliteDatabaseTest, ANewDataFileIsItsOwnersToWriteAndItsGroupsToReadAlone) {
  // The masks pull in opposite directions: 0 removes nothing from a mode that asks for too much,
  // and 077 would cut a plain 0640 down to 0600. Getting 0640 under both shows that the result
  // doesn't hang on the umask.
  for (const unsigned mask : {0u, 022u, 077u}) {
    SCOPED_TRACE(mask);
    const TestFile file("manifest.dat");
    // The file must be missing with its companions, or the open below would meet an existing file
    // and test the other rule.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(file.linuxPath + suffix);
    const platform::testing::ScopedUmask umask(mask);
    SqliteDatabase db;
    db.OpenDataFile(file.windowsPath);
    EXPECT_EQ(PermissionsOf(file.linuxPath), kOwnerWritesGroupReads);
    // In the default mode the journal exists only while a transaction is writing, so the
    // transaction is held open until the journal's permissions have been read.
    db.ExecuteUpdate("BEGIN IMMEDIATE");
    db.ExecuteUpdate("CREATE TABLE t(a)");
    EXPECT_EQ(PermissionsOf(file.linuxPath + "-journal"), kOwnerWritesGroupReads);
    db.ExecuteUpdate("COMMIT");
    db.ExecuteQuery("PRAGMA journal_mode=WAL").NextRow();
    // Writing in WAL mode brings the "-wal" and "-shm" files into being. The last connection to
    // close removes them, so they are checked before Close.
    db.ExecuteUpdate("INSERT INTO t VALUES (1)");
    EXPECT_EQ(PermissionsOf(file.linuxPath + "-wal"), kOwnerWritesGroupReads);
    EXPECT_EQ(PermissionsOf(file.linuxPath + "-shm"), kOwnerWritesGroupReads);
    db.Close();
    // Nothing of its making is left beside it.
    for (const std::string& name : FilesIn(fs::path(file.linuxPath).parent_path()))
      EXPECT_EQ(name.rfind("manifest.dat", 0), 0u) << name;
    // This name starts with "manifest.dat" too, so the prefix test above would let it pass.
    EXPECT_FALSE(fs::exists(file.linuxPath + ".new"));

    // A copy aside holds the same, and is made the same way.
    SqliteDatabase reopened;
    reopened.OpenDataFile(file.windowsPath);
    const wxString copy = reopened.CopyAside();
    // The copy's path is a Windows path that begins with the database's own. Exchanging that
    // beginning for the Linux path and keeping the time and ".bak" gives the name to look up. The
    // umask of this round is still in force when the copy is made.
    EXPECT_EQ(PermissionsOf(std::string(copy.utf8_str()).replace(0, file.windowsPath.length(), file.linuxPath)),
              kOwnerWritesGroupReads);
  }
  // Opened without the right to make it, a missing file stays missing.
  const TestFile missing("missing.dat");
  SqliteDatabase db;
  // The flags leave out WXSQLITE_OPEN_CREATE, so the failed open must not leave an empty file
  // behind either.
  EXPECT_THROW(db.OpenDataFile(missing.windowsPath, WXSQLITE_OPEN_READWRITE), wxSQLite3Exception);
  EXPECT_FALSE(fs::exists(missing.linuxPath));
}

// A service upgraded in place meets the files an older version made open
// to every user: opening one takes that away, also from a journal kept
// beside it. The group keeps its permissions, and what is not the
// caller's to change is left as it is.
TEST(SqliteDatabaseTest, AnOlderDataFileLosesWhatOtherUsersHadWhenItsOwnerOpensIt) {
  // One of the cases below gives a file to another user, which an ordinary account may not do.
  REQUIRE_ROOT();
  const fs::perms kOpenToAll = kOwnerWritesGroupReads | fs::perms::others_read;
  const struct {
    const char* what;
    unsigned before;
    // The mode before with its last octal digit cleared: 0666 becomes 0660, the group's write
    // permission staying, while 0660 and 0600 have nothing to lose.
    unsigned after;
  } modes[] = {
      {"readable by all", 0644, 0640},
      {"writable by all", 0666, 0660},
      {"the group's to write", 0660, 0660},
      {"its owner's alone", 0600, 0600},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.what);
    const TestFile file("cache.dat");
    for (const char* suffix : {"", "-journal"}) fs::remove(file.linuxPath + suffix);
    {
      SqliteDatabase older;
      older.Open(file.windowsPath);
      // Leaves a journal beside the file after the connection has ended. Without it there would be
      // no "-journal" whose permissions could be set and checked below.
      older.KeepJournalFile();
      older.ExecuteUpdate("CREATE TABLE t(a); INSERT INTO t VALUES ('C:\\secret.txt')");
    }
    for (const char* suffix : {"", "-journal"}) fs::permissions(file.linuxPath + suffix, fs::perms(c.before));
    SqliteDatabase db;
    db.OpenDataFile(file.windowsPath);
    // Taking permissions away must cost no data: the row is read back through the same connection.
    EXPECT_EQ(Rows(db, "SELECT a FROM t"), (std::vector<std::string>{"C:\\secret.txt"}));
    for (const char* suffix : {"", "-journal"})
      EXPECT_EQ(PermissionsOf(file.linuxPath + suffix), fs::perms(c.after)) << suffix;
  }

  // Cases in which a file readable by all must stay so. The step in prepare runs after the
  // permissions are set, and the last field is the suffix of the file to check, the empty one
  // meaning the database itself.
  const struct {
    const char* what;
    std::function<void(const TestFile&)> prepare;
    SqliteDatabase::DataFileUse use;
    std::string unchanged;  // the file whose permissions stay kOpenToAll
  } kept[] = {
      {"another user's file",
       [](const TestFile& f) { ASSERT_TRUE(platform::testing::SetOwner(f.linuxPath, platform::testing::kBobUid, 0)); },
       SqliteDatabase::kGroupReads, ""},
      {"a file the group writes too", [](const TestFile&) {}, SqliteDatabase::kGroupWrites, ""},
      {"what a journal's link leads to",
       [](const TestFile& f) { fs::create_symlink(f.linuxPath + ".elsewhere", f.linuxPath + "-journal"); },
       SqliteDatabase::kGroupReads, ".elsewhere"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.what);
    const TestFile file("changes.dat");
    // Removing the "-journal" of an earlier case takes away the link, not what it leads to, so
    // ".elsewhere" is removed by its own name.
    for (const char* suffix : {"", "-journal", ".elsewhere"}) fs::remove(file.linuxPath + suffix);
    {
      SqliteDatabase older;
      older.Open(file.windowsPath);
      older.ExecuteUpdate("CREATE TABLE t(a)");
    }
    // Made in every case, although one alone links to it, so that the loop setting the permissions
    // finds both files.
    platform::testing::WriteFileBytes(file.linuxPath + ".elsewhere", "");
    for (const char* suffix : {"", ".elsewhere"}) fs::permissions(file.linuxPath + suffix, kOpenToAll);
    c.prepare(file);
    SqliteDatabase db;
    db.OpenDataFile(file.windowsPath, WXSQLITE_OPEN_READWRITE, c.use);
    // In the link case this looks at the link's target: a permission change that followed the link
    // would show up here as 0640.
    EXPECT_EQ(PermissionsOf(file.linuxPath + c.unchanged), kOpenToAll);
  }
}

// ---------------------------------------------------------------------------
// Page counts

TEST(SqliteDatabaseTest, PageCountsFollowTheFile) {
  const TestFile file("pages.db");
  SqliteDatabase db;
  db.Open(file.windowsPath);
  db.ExecuteUpdate("CREATE TABLE t(a BLOB)");
  // The recursive query counts from 1 to 200 and stores a blob of 1000 zero bytes for each number.
  db.ExecuteUpdate(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO t SELECT zeroblob(1000) FROM n");
  const int pageSize = db.ExecuteScalar("PRAGMA page_size");
  const int total = db.GetTotalPageCount();
  // The count is widened before the multiplication so that the product is formed in 64 bits. The
  // sizes agree because the insert has been committed to the file.
  EXPECT_EQ(static_cast<uintmax_t>(total) * pageSize, std::filesystem::file_size(file.linuxPath));
  EXPECT_EQ(db.GetFreePageCount(), 0);

  db.ExecuteUpdate("DELETE FROM t");
  EXPECT_EQ(db.GetTotalPageCount(), total);
  // With pages of 4096 bytes four such rows fit on a page, so 200 rows take about 50 pages.
  // Deleting them puts the pages on the free list and leaves the file as long as it was.
  EXPECT_GT(db.GetFreePageCount(), 40);

  // Rebuilds the file without its free pages, so the total falls only now and not at the DELETE.
  db.Vacuum();
  EXPECT_EQ(db.GetFreePageCount(), 0);
  EXPECT_LT(db.GetTotalPageCount(), total);
}

TEST(SqliteDatabaseTest, PageCountsFailWithTheirOwnMessages) {
  const TestFile file("pages.db");
  platform::testing::WriteFileBytes(file.linuxPath, std::string(8192, 'x'));
  SqliteDatabase notADatabase;
  // Opening reads nothing of the content, so 8192 bytes without a database header get past Open,
  // and the failure comes with the first page count.
  notADatabase.Open(file.windowsPath);

  const TestFile lockedFile("locked.db");
  SqliteDatabase holder;
  holder.Open(lockedFile.windowsPath);
  holder.ExecuteUpdate("CREATE TABLE t(a)");
  // An exclusive lock keeps other connections from reading too, which a mere write lock would not
  // do in the default journal mode.
  holder.ExecuteUpdate("BEGIN EXCLUSIVE");
  // The connection opened next fails at once instead of waiting 60 seconds. The time-out is fixed
  // as a connection opens, so it can be set back right after the Open.
  sqlite_database_testing::SetBusyTimeout(0);
  SqliteDatabase locked;
  locked.Open(lockedFile.windowsPath);
  sqlite_database_testing::SetBusyTimeout(-1);

  SqliteDatabase closed;

  struct Count {
    const char* name;
    std::function<int(SqliteDatabase&)> count;
    const char* failure;
  };
  const Count counts[] = {
      {"total", [](SqliteDatabase& db) { return db.GetTotalPageCount(); }, "Unknown error getting total pages count."},
      {"free", [](SqliteDatabase& db) { return db.GetFreePageCount(); }, "Unknown error getting free pages count."},
  };
  for (const Count& count : counts) {
    for (SqliteDatabase* db : {&notADatabase, &locked}) {
      try {
        count.count(*db);
        ADD_FAILURE() << count.name << " counted";
      } catch (const wxSQLite3Exception& e) {
        // Both causes come out as code 1, not as the engine's own codes for a busy file or a file
        // that is no database; the message tells which count failed.
        EXPECT_EQ(e.GetErrorCode(), 1) << count.name;
        EXPECT_TRUE(e.GetMessage().Contains(count.failure)) << e.GetMessage();
      }
    }
    try {
      count.count(closed);
      ADD_FAILURE() << count.name << " counted on a closed database";
    } catch (const wxSQLite3Exception& e) {
      EXPECT_EQ(e.GetExtendedErrorCode(), WXSQLITE_ERROR) << count.name;
    }
  }
  // The lock has to last through both counts, so it is given up only here.
  holder.SafeRollback();
}

// ---------------------------------------------------------------------------
// Columns and tables

TEST(SqliteDatabaseTest, ColumnsAndTablesAreFoundByTheirExactNames) {
  SqliteDatabase db;
  db.Open(":memory:");
  db.ExecuteUpdate("CREATE TABLE rules (id INTEGER PRIMARY KEY, and_op_group INTEGER)");
  db.ExecuteUpdate("CREATE TABLE x_y (a)");

  struct Column {
    const char* name;
    bool exists;
  };
  // The last two names catch a comparison that ignores case and one that accepts the beginning of
  // a name.
  const Column columns[] = {{"and_op_group", true}, {"id", true}, {"AND_OP_GROUP", false}, {"and_op", false}};
  for (const Column& column : columns) EXPECT_EQ(db.ColumnExists("rules", column.name), column.exists) << column.name;
  EXPECT_THROW(db.ColumnExists("missing", "id"), wxSQLite3Exception);

  struct Table {
    const char* name;
    bool exists;
  };
  // A LIKE comparison would find x_y for "x%", and "Rules" as well, since LIKE ignores ASCII case.
  // "xay" would match if the stored name were taken for the pattern.
  const Table tables[] = {{"rules", true}, {"Rules", false}, {"x_y", true}, {"xay", false}, {"x%", false}, {"", false}};
  for (const Table& table : tables) EXPECT_EQ(db.TableExists(table.name), table.exists) << table.name;
}

// ---------------------------------------------------------------------------
// Dumps

TEST(SqliteDatabaseTest, DumpOfOneEmptyTable) {
  SqliteDatabase db;
  db.Open(":memory:");
  db.ExecuteUpdate("CREATE TABLE exclusions (\n  file TEXT NOT NULL\n)");
  // The CREATE statement keeps its own line breaks, and the two empty lines stand there even with
  // no rows and no indexes to write.
  EXPECT_EQ(Dump(db), "BEGIN TRANSACTION;\nCREATE TABLE exclusions (\n  file TEXT NOT NULL\n);\n\n\nCOMMIT;\n");
}

TEST(SqliteDatabaseTest, DumpWritesRowsSoThatTheirRowIdsSurviveAReload) {
  SqliteDatabase db;
  db.Open(":memory:");
  db.ExecuteUpdate(
      "CREATE TABLE hashes (file_id INTEGER, backuptime INTEGER, hash TEXT, PRIMARY KEY(file_id, backuptime))");
  db.ExecuteUpdate("INSERT INTO hashes VALUES (4, 100, 'ab')");
  db.ExecuteUpdate("CREATE TABLE params (name TEXT PRIMARY KEY, value, forced integer)");
  // Row ids 7, 12 and 13 leave gaps on purpose: a reload that dropped them would number the rows
  // 1, 2 and 3. The values cover a quote, a blob with a zero byte, a line break, a real, NULL and
  // UTF-8 text.
  db.ExecuteUpdate("INSERT INTO params (rowid, name, value, forced) VALUES (7, 'it''s', X'00FF', 1)");
  db.ExecuteUpdate("INSERT INTO params (rowid, name, value, forced) VALUES (12, 'line\nbreak', 2.5, NULL)");
  db.ExecuteUpdate("INSERT INTO params (rowid, name, value, forced) VALUES (13, 'caf\xc3\xa9', -9, 0)");
  db.ExecuteUpdate("CREATE INDEX hashes_time ON hashes(backuptime)");
  db.ExecuteUpdate("CREATE VIEW names AS SELECT name FROM params");
  // The trigger comes after the rows, because an insert into hashes from here on would empty
  // params.
  db.ExecuteUpdate("CREATE TRIGGER stamp AFTER INSERT ON hashes BEGIN DELETE FROM params; END");

  const std::string dump = Dump(db);
  // A key column declared INTEGER (also in a composite key) carries the
  // row's identity; "integer" in another case is no such declaration.
  EXPECT_NE(dump.find("INSERT INTO \"hashes\" VALUES(4, 100, 'ab');\n"), std::string::npos) << dump;
  EXPECT_NE(
      dump.find("INSERT INTO \"params\" (\"name\", \"value\", \"forced\", rowid) VALUES('it''s', X'00FF', 1, 7);\n"),
      std::string::npos)
      << dump;
  EXPECT_NE(dump.find("CREATE INDEX hashes_time ON hashes(backuptime);\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("VIEW"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("TRIGGER"), std::string::npos) << dump;
  // "COMMIT;" and its line break are 8 characters, so the last match must end exactly where the
  // dump ends.
  EXPECT_EQ(dump.rfind("COMMIT;\n"), dump.size() - 8);

  SqliteDatabase copy;
  copy.Open(":memory:");
  copy.ExecuteDump(dump.c_str());
  // The third query also compares the automatic indexes behind the two primary keys. They have no
  // SQL text and come back through CREATE TABLE alone.
  for (const char* sql : {"SELECT rowid, * FROM params ORDER BY rowid", "SELECT rowid, * FROM hashes",
                          "SELECT name, sql FROM sqlite_master WHERE type IN ('table', 'index') ORDER BY name"}) {
    EXPECT_EQ(Rows(copy, sql), Rows(db, sql)) << sql;
  }
  // Rows compares values as text, which could hide a number reloaded as a string. The column has
  // no declared type and so converts nothing; the classes follow row ids 7, 12 and 13.
  EXPECT_EQ(Rows(copy, "SELECT typeof(value) FROM params ORDER BY rowid"),
            (std::vector<std::string>{"blob", "real", "integer"}));
}

TEST(SqliteDatabaseTest, DumpQuotesNamesThatAreNoPlainIdentifiers) {
  SqliteDatabase db;
  db.Open(":memory:");
  // The names hold a double quote, a blank, single quotes and a keyword. No column is a primary
  // key, so the INSERT must quote the column names as well as the table's.
  db.ExecuteUpdate("CREATE TABLE \"we\"\"ird 'name\" (\"co\"\"l\" TEXT, \"select\" INTEGER)");
  db.ExecuteUpdate("INSERT INTO \"we\"\"ird 'name\" VALUES ('x', 3)");
  const std::string dump = Dump(db);

  SqliteDatabase copy;
  copy.Open(":memory:");
  copy.ExecuteDump(dump.c_str());
  EXPECT_EQ(Rows(copy, "SELECT rowid, * FROM \"we\"\"ird 'name\""), (std::vector<std::string>{"1|x|3"})) << dump;
}

TEST(SqliteDatabaseTest, ExecuteDumpRefusesWhatNoDumpNeeds) {
  const TestFile attached("attached.db");
  const std::string attach = "ATTACH DATABASE '" + attached.linuxPath + "' AS other;";
  // ATTACH goes straight to the engine, which knows nothing of Windows paths, so the Linux path is
  // used. The INSERT in the list shows that an allowed statement is still refused when it calls a
  // function.
  const char* const refused[] = {
      attach.c_str(),
      "PRAGMA writable_schema=ON;",
      "DROP TABLE t;",
      "DELETE FROM t;",
      "UPDATE t SET a = 2;",
      "CREATE VIEW v AS SELECT a FROM t;",
      "CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM t; END;",
      "CREATE TEMP TABLE s(a);",
      "INSERT INTO t VALUES(abs(-4));",
      "UPDATE sqlite_master SET sql = 'CREATE TABLE t(b)' WHERE name = 't';",
  };
  SqliteDatabase db;
  db.Open(":memory:");
  db.ExecuteUpdate("CREATE TABLE t(a); INSERT INTO t VALUES (1)");
  for (const char* sql : refused) {
    EXPECT_THROW(db.ExecuteDump(sql), wxSQLite3Exception) << sql;
    EXPECT_EQ(Rows(db, "SELECT a FROM t"), (std::vector<std::string>{"1"})) << sql;
    EXPECT_EQ(Rows(db, "SELECT name FROM sqlite_master"), (std::vector<std::string>{"t"})) << sql;
  }
  // An ATTACH that had run would have created this file.
  EXPECT_FALSE(std::filesystem::exists(attached.linuxPath));

  // Afterwards the connection is as it was.
  db.ExecuteUpdate("UPDATE t SET a = abs(-2)");
  EXPECT_EQ(Rows(db, "SELECT a FROM t"), (std::vector<std::string>{"2"}));
}

TEST(SqliteDatabaseTest, AStatementSmuggledIntoTheSchemaDoesNotRunOnLoading) {
  // A file made elsewhere may carry any text in its schema rows: the engine
  // reads only the first statement of each, the dump writes the whole text.
  const TestFile source("crafted.db");
  const TestFile attached("attached.db");
  SqliteDatabase db;
  db.Open(source.windowsPath);
  db.ExecuteUpdate("CREATE TABLE t(a)");
  // Lets an ordinary UPDATE change sqlite_master, which the engine otherwise refuses.
  db.ExecuteUpdate("PRAGMA writable_schema=ON");
  db.ExecuteUpdate(wxString::FromUTF8(("UPDATE sqlite_master SET sql = 'CREATE TABLE t(a); ATTACH DATABASE ''" +
                                       attached.linuxPath + "'' AS other; CREATE TABLE other.x(b)' WHERE name = 't'")
                                          .c_str()));
  db.Close();
  // A fresh connection reads the schema from the file and so meets the altered row the way a
  // program given this file would.
  db.Open(source.windowsPath);
  const std::string dump = Dump(db);
  // Without the ATTACH in the dump the refusal below would prove nothing, so the test stops here
  // if it is missing.
  ASSERT_NE(dump.find("ATTACH"), std::string::npos) << dump;

  SqliteDatabase copy;
  copy.Open(":memory:");
  EXPECT_THROW(copy.ExecuteDump(dump.c_str()), wxSQLite3Exception);
  // The dump's own BEGIN ran before the statement that failed, so its transaction is still open.
  copy.SafeRollback();
  EXPECT_FALSE(std::filesystem::exists(attached.linuxPath));
}

// ---------------------------------------------------------------------------
// Rollback and transactions

TEST(SqliteDatabaseTest, SafeRollbackTellsWhetherItRolledBack) {
  SqliteDatabase db;
  db.Open(":memory:");
  db.ExecuteUpdate("CREATE TABLE t(a)");
  db.Begin();
  db.ExecuteUpdate("INSERT INTO t VALUES (1)");
  EXPECT_TRUE(db.SafeRollback());
  EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM t"), 0);
  // The first call has ended the transaction, so this one finds none to roll back.
  EXPECT_FALSE(db.SafeRollback());

  SqliteDatabase closed;
  EXPECT_FALSE(closed.SafeRollback());
}

TEST(SqliteDatabaseTest, TransactionsNestAsSavepoints) {
  SqliteDatabase db;
  db.Open(":memory:");
  db.ExecuteUpdate("CREATE TABLE t(a)");
  {
    SqliteTransaction outer(db);
    db.ExecuteUpdate("INSERT INTO t VALUES (1)");
    {
      // Ends without Commit, so only row 2 is undone; row 1 of the outer transaction stays.
      SqliteTransaction inner(db);
      db.ExecuteUpdate("INSERT INTO t VALUES (2)");
    }
    {
      SqliteTransaction inner(db, SqliteTransaction::kDeferred);
      db.ExecuteUpdate("INSERT INTO t VALUES (3)");
      inner.Commit();
    }
    // Committing the inner object releases its savepoint but ends no transaction: autocommit is
    // still off until the outer Commit.
    EXPECT_FALSE(db.GetAutoCommit());
    outer.Commit();
  }
  EXPECT_TRUE(db.GetAutoCommit());
  EXPECT_EQ(Rows(db, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "3"}));
  {
    SqliteTransaction dropped(db);
    db.ExecuteUpdate("DELETE FROM t");
  }
  // Here no transaction was open, so the object held a real one. Its end restores both rows and
  // turns autocommit on again.
  EXPECT_TRUE(db.GetAutoCommit());
  EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM t"), 2);
}

TEST(SqliteDatabaseTest, RollbackReportsFailuresButNotAnEndedTransaction) {
  SqliteDatabase db;
  db.Open(":memory:");
  db.ExecuteUpdate("CREATE TABLE t(a)");
  {
    SqliteTransaction transaction(db);
    db.ExecuteUpdate("INSERT INTO t VALUES (1)");
    transaction.Rollback();
    EXPECT_TRUE(db.GetAutoCommit());
    transaction.Rollback();  // nothing left to do
  }
  EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM t"), 0);
  {
    // The engine ends the whole transaction, and the savepoint in it, by
    // itself after a full disk or an I/O error; a plain ROLLBACK does the
    // same here.
    SqliteTransaction outer(db);
    SqliteTransaction inner(db);
    db.ExecuteUpdate("INSERT INTO t VALUES (2)");
    db.ExecuteUpdate("ROLLBACK");
    // The savepoint is gone together with its transaction, and a plain attempt to roll back to it
    // would be an error. The outer object meets the same state as the scope ends.
    EXPECT_NO_THROW(inner.Rollback());
  }
  EXPECT_TRUE(db.GetAutoCommit());
  EXPECT_EQ(db.ExecuteScalar("SELECT count(*) FROM t"), 0);
}

// Refuses every ROLLBACK, of a transaction or to a savepoint, as it is
// prepared.
int RefuseRollback(void*, int action, const char* first, const char*, const char*, const char*) {
  // For these two actions the engine passes the operation as the first text: "BEGIN", "COMMIT" or
  // "ROLLBACK" for a transaction, "ROLLBACK" among others for a savepoint. Other actions may pass
  // null, so that is tested before the string is built.
  const bool rollback = (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) && first != nullptr &&
                        std::string(first) == "ROLLBACK";
  return rollback ? SQLITE_DENY : SQLITE_OK;
}

TEST(SqliteDatabaseTest, ATransactionGivenALogTextLogsAFailedRollback) {
  SqliteDatabase db;
  db.Open(":memory:");
  db.ExecuteUpdate("CREATE TABLE t(a)");
  testing_support::CapturingLog log;
  sqlite3_set_authorizer(db.Handle(), RefuseRollback, nullptr);
  {
    SqliteTransaction quiet(db);
  }
  EXPECT_TRUE(log.LevelledMessages().empty());
  // The refused rollback left the transaction open. It must be ended here, or the next object
  // would be a savepoint instead of a transaction.
  db.ExecuteUpdate("COMMIT");
  {
    SqliteTransaction outer(db);
    // Destroyed before outer, so its message comes first. The rollback of outer is refused as
    // well, but it has no text and logs nothing, which keeps the count at two lines.
    SqliteTransaction logged(db, SqliteTransaction::kImmediate, "Unable to roll back the savepoint: %s");
  }
  db.ExecuteUpdate("COMMIT");
  // The object below has to start a transaction of its own; with one still open it would test the
  // savepoint a second time.
  ASSERT_TRUE(db.GetAutoCommit());
  {
    SqliteTransaction logged(db, SqliteTransaction::kImmediate, "Unable to roll back: %s");
  }
  sqlite3_set_authorizer(db.Handle(), nullptr, nullptr);
  const std::vector<std::string> lines = log.LevelledMessages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("E: Unable to roll back the savepoint: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("E: Unable to roll back: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("not authorized"), std::string::npos) << lines[1];
  // Ends the transaction that the refused rollback left open, now that the authorizer has been
  // removed.
  db.Rollback();

  // A transaction the engine has ended by itself is no failure.
  log.Clear();
  {
    SqliteTransaction logged(db, SqliteTransaction::kImmediate, "Unable to roll back: %s");
    db.ExecuteUpdate("ROLLBACK");
  }
  EXPECT_TRUE(log.LevelledMessages().empty());
  EXPECT_TRUE(db.GetAutoCommit());
}

TEST(SqliteDatabaseTest, DropTableFailsOnlyForMoreThanAMissingTable) {
  const TestFile file("drop.dat");
  // No waiting for the other connection's lock below.
  sqlite_database_testing::SetBusyTimeout(0);
  SqliteDatabase db;
  db.Open(file.windowsPath);
  db.ExecuteUpdate("CREATE TABLE t(a)");
  db.DropTable("t");
  EXPECT_FALSE(db.TableExists("t"));
  EXPECT_NO_THROW(db.DropTable("t"));

  // Another connection's lock is no missing table.
  db.ExecuteUpdate("CREATE TABLE u(a)");
  SqliteDatabase other;
  other.Open(file.windowsPath);
  other.ExecuteUpdate("BEGIN EXCLUSIVE");
  try {
    db.DropTable("u");
    ADD_FAILURE() << "a locked file's table was taken for a missing one";
  } catch (const wxSQLite3Exception& e) {
    // The low byte is the primary code: an extended one such as 517 gives 517 & 255 = 5, which is
    // SQLITE_BUSY.
    EXPECT_EQ(e.GetErrorCode() & 0xFF, SQLITE_BUSY);
  }
  // The exclusive lock must go before the check below, which reads the schema through the first
  // connection.
  other.SafeRollback();
  sqlite_database_testing::SetBusyTimeout(-1);
  EXPECT_TRUE(db.TableExists("u"));
}

// ---------------------------------------------------------------------------
// Copies

TEST(SqliteDatabaseTest, CopyAsideKeepsEveryRowBesideTheFile) {
  const TestFile file("conf.dat");
  SqliteDatabase db;
  db.Open(file.windowsPath);
  db.ExecuteUpdate("CREATE TABLE t(a); INSERT INTO t VALUES ('kept')");

  const wxString first = db.CopyAside();
  // Usually falls into the same second as the first copy, so the time in the name can't tell the
  // two apart and the added number has to.
  const wxString second = db.CopyAside();
  EXPECT_NE(first, second);
  for (const wxString& copyPath : {first, second}) {
    EXPECT_TRUE(copyPath.StartsWith(file.windowsPath + ".")) << copyPath;
    EXPECT_TRUE(copyPath.EndsWith(".bak")) << copyPath;
    SqliteDatabase copy;
    copy.Open(copyPath);
    EXPECT_EQ(Rows(copy, "SELECT a FROM t"), (std::vector<std::string>{"kept"}));
  }

  // A connection in the middle of writing has nothing consistent to copy.
  const std::vector<std::string> before = FilesIn(std::filesystem::path(file.linuxPath).parent_path());
  db.Begin(WXSQLITE_TRANSACTION_IMMEDIATE);
  EXPECT_THROW(db.CopyAside(), wxSQLite3Exception);
  db.SafeRollback();
  // The list taken before holds the two good copies as well, so this shows that the failed attempt
  // neither left a file nor removed one.
  EXPECT_EQ(FilesIn(std::filesystem::path(file.linuxPath).parent_path()), before);
}

TEST(SqliteDatabaseTest, CopyAsideOfNoDatabaseLeavesNoCopy) {
  const TestFile file("conf.dat");
  platform::testing::WriteFileBytes(file.linuxPath, std::string(8192, 'x'));
  SqliteDatabase db;
  db.Open(file.windowsPath);
  // The file opens without complaint and fails only when the backup reads it, at a point where a
  // half-made copy could be left behind.
  EXPECT_THROW(db.CopyAside(), wxSQLite3Exception);
  EXPECT_EQ(FilesIn(std::filesystem::path(file.linuxPath).parent_path()), (std::vector<std::string>{"conf.dat"}));

  SqliteDatabase memory;
  memory.Open(":memory:");
  // An in-memory database has no file for a copy to be put beside.
  EXPECT_THROW(memory.CopyAside(), wxSQLite3Exception);
}

}  // namespace
