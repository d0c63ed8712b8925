/*
 * Exercises ConfigurationStore against real SQLite files in test directories, plus a few in-memory
 * databases. Most tests follow one path: build a conf.dat with MakeDatabase or CreateSchema, run a
 * check or an upgrade on it, then compare rows, schema text, file bytes and the directory listing
 * with what was there before. CapturingLog is set up ahead of the call whose messages matter. The
 * locked-file test also starts a child process that runs the DISABLED_Role test at the end, so the
 * suite and test name it passes must match that declaration.
 */
#include "common/settings/ConfigurationStore.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/GuidText.h"
#include "common/testing/ScopedBranding.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FilePermissions.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"
#include "platform/testing/ScopedUmask.h"

#include <gtest/gtest.h>
#include <wx/regex.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;
using testing_support::FilesIn;
using testing_support::MakeDatabase;
using testing_support::Rows;
using testing_support::RunDatabaseChildOnLockedFile;
using TestFile = testing_support::ConfFile;

// Sorted by name, so a comparison does not depend on the order in which a new or an upgraded file
// got its tables. Temporary tables do not appear here; SQLite lists those in sqlite_temp_master.
std::vector<std::string> Tables(SqliteDatabase& db) {
  return Rows(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
}

// The statements of the sqlite3 program's .schema, each with its white space
// reduced to single blanks and none beside parentheses or before commas.
std::vector<std::string> SchemaStatements(const std::string& linuxPath) {
  // A separate program reads the file, so only what has been committed to disk can show up in the
  // result.
  const platform::testing::ProcessResult result =
      platform::testing::RunProcess("/usr/bin/sqlite3", {linuxPath, ".schema"});
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns a vector.
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> statements;
  std::string current;
  // White space is only remembered here. Whether it becomes a blank depends on the character that
  // follows it.
  bool blank = false;
  for (char c : result.out) {
    if (c == ' ' || c == '\n' || c == '\t') {
      blank = true;
      continue;
    }
    // Decides whether a pending blank is dropped. In "params (\n  name   TEXT" the blank before
    // the parenthesis goes because '(' is tight, the newline and indent after it go because
    // current ends in '(', and the three blanks before TEXT become one, giving "params(name TEXT".
    const bool tight = c == '(' || c == ')' || c == ',' || c == ';' || (!current.empty() && current.back() == '(');
    if (blank && !current.empty() && !tight) current += ' ';
    blank = false;
    current += c;
    // A semicolon closes a statement, wherever it stands, so a schema with one inside a quoted
    // default would be cut in two. The newline after it leaves blank set, but current is empty by
    // then and the next statement starts without a leading blank. Text after the last semicolon is
    // not returned.
    if (c == ';') {
      statements.push_back(current);
      current.clear();
    }
  }
  return statements;
}

// The schema as designed, in the same compact form.
const std::vector<std::string> kDesignedSchema = {
    "CREATE TABLE sets(guid TEXT NOT NULL, name TEXT NOT NULL, user INTEGER DEFAULT 0, selected INTEGER DEFAULT 0, "
    "excluded INTEGER DEFAULT 0, force_rules INTEGER DEFAULT 0, force_selection INTEGER DEFAULT 0, "
    "local_policy INTEGER DEFAULT 0);",
    "CREATE TABLE fsitems(set_id INTEGER NOT NULL, include INTEGER NOT NULL, folder TEXT NOT NULL);",
    "CREATE INDEX fsitems_set_idx ON fsitems(set_id);",
    "CREATE TABLE rules(id INTEGER PRIMARY KEY, set_id INTEGER NOT NULL, include INTEGER NOT NULL, "
    "type INTEGER NOT NULL, operator INTEGER DEFAULT 0, extensions TEXT DEFAULT '', size INTEGER DEFAULT 0, "
    "start_date INTEGER DEFAULT 0, end_date INTEGER DEFAULT 0, and_op_group INTEGER NOT NULL DEFAULT 0);",
    "CREATE INDEX rules_set_idx ON rules(set_id);",
    "CREATE TABLE exclusions(file TEXT NOT NULL);",
    "CREATE TABLE filesystem(state INTEGER NOT NULL, folder TEXT NOT NULL);",
    "CREATE TABLE params(name TEXT NOT NULL PRIMARY KEY, value NOT NULL, forced INTEGER NOT NULL);",
    "CREATE TABLE set_names(set_id INTEGER, language TEXT, name TEXT);",
    "CREATE TABLE network_rules(id INTEGER NOT NULL PRIMARY KEY, guid TEXT NOT NULL, cascade INTEGER NOT NULL, "
    "locked_priority INTEGER NOT NULL, priority INTEGER NOT NULL, carrier TEXT NOT NULL, bearer TEXT NOT NULL, "
    "allow_auto_backups INTEGER NOT NULL, allow_manual_backups INTEGER NOT NULL, "
    "disallow_backups_larger_than INTEGER, warn_manual_backups INTEGER NOT NULL, allow_restores INTEGER NOT NULL, "
    "disallow_restores_larger_than INTEGER, warn_restores INTEGER NOT NULL);",
    "CREATE TABLE network_rule_names(network_rule_id INTEGER NOT NULL, language TEXT NOT NULL, name TEXT NOT NULL, "
    "PRIMARY KEY(network_rule_id, language));",
};

using testing_support::IsGuidText;

// Older shapes of conf.dat, as the programs before each upgrade left them.
const char* const kLegacySets =
    "CREATE TABLE sets (id INTEGER PRIMARY KEY, name TEXT NOT NULL, user INTEGER DEFAULT 0, "
    "  selected INTEGER DEFAULT 0);"
    "INSERT INTO sets VALUES (3, 'Documents', 1, 1);"
    "INSERT INTO sets VALUES (8, 'Pictures', 0, 1);"
    "CREATE TABLE fsitems (set_id INTEGER NOT NULL, include INTEGER NOT NULL, folder TEXT NOT NULL);"
    "INSERT INTO fsitems VALUES (3, 1, 'C:\\Users\\ann\\Documents');"
    "INSERT INTO fsitems VALUES (8, 1, 'C:\\Users\\ann\\Pictures');"
    "INSERT INTO fsitems VALUES (8, 0, 'C:\\Users\\ann\\Pictures\\tmp');"
    "CREATE TABLE rules (id INTEGER PRIMARY KEY, set_id INTEGER NOT NULL, include INTEGER NOT NULL, "
    "  type INTEGER NOT NULL, operator INTEGER DEFAULT 0, extensions TEXT DEFAULT '', size INTEGER DEFAULT 0, "
    "  start_date INTEGER DEFAULT 0, end_date INTEGER DEFAULT 0);"
    "INSERT INTO rules (set_id, include, type, extensions) VALUES (3, 1, 0, 'doc txt');"
    "INSERT INTO rules (set_id, include, type, extensions) VALUES (8, 0, 0, 'tmp');"
    "CREATE TABLE exclusions (file TEXT NOT NULL);"
    "INSERT INTO exclusions VALUES ('*.bak');"
    "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL);"
    "INSERT INTO filesystem VALUES (288, 'C:\\Work');"
    "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL, forced INTEGER NOT NULL);"
    "INSERT INTO params VALUES ('options.forcefs', 1, 1);";

// A later shape than kLegacySets: the sets already have guids and the rules already have
// and_op_group, and only local_policy is lacking. There is no id column any more, so the inserts
// name rowid to place the sets at 3 and 8. The gap matters, since fsitems, rules and set_names
// refer to these numbers and an upgrade that renumbered the sets 1 and 2 would orphan them.
const char* const kSetsWithoutLocalPolicy =
    "CREATE TABLE sets (guid TEXT NOT NULL, name TEXT NOT NULL, user INTEGER DEFAULT 0, selected INTEGER DEFAULT 0, "
    "  excluded INTEGER DEFAULT 0, force_rules INTEGER DEFAULT 0, force_selection INTEGER DEFAULT 0);"
    "INSERT INTO sets (rowid, guid, name, user, selected, excluded, force_rules, force_selection) "
    "  VALUES (3, 'a3', 'Documents', 1, 1, 0, 0, 0);"
    "INSERT INTO sets (rowid, guid, name, user, selected, excluded, force_rules, force_selection) "
    "  VALUES (8, 'a8', 'Pictures', 0, 1, 0, 0, 0);"
    "CREATE TABLE fsitems (set_id INTEGER NOT NULL, include INTEGER NOT NULL, folder TEXT NOT NULL);"
    "INSERT INTO fsitems VALUES (3, 1, 'C:\\Users\\ann\\Documents');"
    "INSERT INTO fsitems VALUES (8, 1, 'C:\\Users\\ann\\Pictures');"
    "INSERT INTO fsitems VALUES (8, 0, 'C:\\Users\\ann\\Pictures\\tmp');"
    "CREATE TABLE rules (id INTEGER PRIMARY KEY, set_id INTEGER NOT NULL, include INTEGER NOT NULL, "
    "  type INTEGER NOT NULL, operator INTEGER DEFAULT 0, extensions TEXT DEFAULT '', size INTEGER DEFAULT 0, "
    "  start_date INTEGER DEFAULT 0, end_date INTEGER DEFAULT 0, and_op_group INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO rules (set_id, include, type, extensions) VALUES (3, 1, 0, 'doc txt');"
    "INSERT INTO rules (set_id, include, type, extensions) VALUES (8, 0, 0, 'tmp');"
    "CREATE TABLE exclusions (file TEXT NOT NULL);"
    "CREATE TABLE filesystem (state INTEGER NOT NULL, folder TEXT NOT NULL);"
    "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value NOT NULL, forced INTEGER NOT NULL);"
    "CREATE TABLE set_names(set_id INTEGER, language TEXT, name TEXT);"
    "INSERT INTO set_names VALUES (8, 'de', 'Bilder');";

// ---------------------------------------------------------------------------
// The schema

TEST(ConfigurationStoreTest, AFileMadeFromNothingHasTheDesignedSchema) {
  const TestFile file;
  ASSERT_TRUE(ConfigurationStore::CheckDatabase(file.windowsPath, true));
  // The core tables come first; the first check of the new file adds the rest.
  ASSERT_TRUE(ConfigurationStore::CheckDatabase(file.windowsPath, false));

  // The vectors are compared by position, so a table or index made in another order fails just as
  // a changed column does.
  EXPECT_EQ(SchemaStatements(file.linuxPath), kDesignedSchema);
  // The statements given whole keep their exact text.
  EXPECT_EQ(Rows(file,
                 "SELECT sql FROM sqlite_master WHERE name IN ('params', 'set_names', 'fsitems_set_idx', "
                 "'rules_set_idx') ORDER BY rowid"),
            (std::vector<std::string>{"CREATE INDEX fsitems_set_idx ON fsitems(set_id)",
                                      "CREATE INDEX rules_set_idx ON rules(set_id)",
                                      "CREATE TABLE params (\n  name   TEXT    NOT NULL PRIMARY KEY,\n"
                                      "  value          NOT NULL,\n  forced INTEGER NOT NULL\n)",
                                      "CREATE TABLE set_names(set_id INTEGER, language TEXT, name TEXT)"}));
  // SQLite fixes the text encoding when the database is created and ignores later attempts to
  // change it, so it has to be right in a new file.
  EXPECT_EQ(Rows(file, "PRAGMA encoding"), (std::vector<std::string>{"UTF-8"}));
  EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"conf.dat"}));  // nothing to keep a copy of
}

// Covers the two ways of leaving the file unnamed, a null connection for CreateSchema and an empty
// path for CheckDatabase. Both must end at conf.dat in the directory that the ConfigPath registry
// value names, so that value is set before either call.
TEST(ConfigurationStoreTest, WithoutAConnectionTheConfigurationDirectorysFileIsUsed) {
  const testing_support::ScopedBranding branding;
  const TestFile file;
  RegistryKey root(GetMachineRegistryPath());
  ASSERT_TRUE(root.Create());
  ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(file.directoryPath)));

  ConfigurationStore::CreateSchema(nullptr, false);
  // Row ids in sqlite_master follow creation here, so this pins the order of the core tables as
  // well as their names. CreateSchema by itself makes just these six.
  EXPECT_EQ(Rows(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
            (std::vector<std::string>{"sets", "fsitems", "rules", "exclusions", "filesystem", "params"}));
  EXPECT_TRUE(ConfigurationStore::CheckDatabase(wxEmptyString, false));
  // The six core tables and the three that the check adds: set_names, network_rules and
  // network_rule_names.
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM sqlite_master WHERE type='table'"), (std::vector<std::string>{"9"}));
}

// The configurator and the shell extension meet the service in conf.dat, and
// the service backs up and restores what it names: like state.dat, a new
// file is its owner's and its group's alone, whatever the umask, and takes
// the group a set-group-id directory hands on.
TEST(ConfigurationStoreTest, ANewFileIsOpenToItsOwnerAndGroupAloneWhateverTheUmask) {
  const testing_support::ScopedBranding branding;
  constexpr std::uint32_t kGroup = 50;
  const TestFile file;
  ASSERT_TRUE(platform::testing::SetOwner(file.directoryPath, 0, kGroup));
  // The leading 2 is the set-group-id bit: a file made in this directory takes group 50 instead of
  // the group of the process. The 770 leaves others without access to the directory.
  ASSERT_TRUE(platform::testing::SetMode(file.directoryPath, 02770));
  RegistryKey root(GetMachineRegistryPath());
  ASSERT_TRUE(root.Create());
  ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(file.directoryPath)));
  // The masks pull in different directions. With 0 nothing is taken away, so a file requested with
  // wider rights would stay open to others; 022 would cut 0660 down to 0640, and 077 would cut it
  // to 0600. Getting 0660 in all three rounds shows that the mode does not come from the umask.
  for (const unsigned mask : {0u, 022u, 077u}) {
    SCOPED_TRACE(mask);
    std::error_code ignored;
    // The mode is given only to a new file, so the one from the previous round has to go first.
    // The error_code overload reports a failure without throwing.
    std::filesystem::remove(file.linuxPath, ignored);
    const platform::testing::ScopedUmask umask(mask);
    ConfigurationStore::CreateSchema(nullptr, false);
    platform::testing::FileStatus status = platform::testing::StatusOf(file.linuxPath);
    ASSERT_TRUE(status.exists);
    EXPECT_EQ(status.mode, 0660u);
    EXPECT_EQ(status.group, kGroup);
    // A file that exists keeps what it has.
    ASSERT_TRUE(platform::testing::SetMode(file.linuxPath, 0640));
    // Reopening must not set the mode again. The file was put at 0640 because that differs from
    // the 0660 of a new file, so a reset would be seen.
    SqliteDatabase db;
    ConfigurationStore::OpenConnection(db, wxEmptyString);
    db.Close();
    status = platform::testing::StatusOf(file.linuxPath);
    ASSERT_TRUE(status.exists);
    EXPECT_EQ(status.mode, 0640u);
  }
}

// Both calls stand in one statement on purpose: if SQLite were allowed to treat NewGuid as
// constant and reuse its value within a statement, the two columns would be equal. The upgrade of
// old sets relies on the same property to give its rows different guids.
TEST(ConfigurationStoreTest, NewGuidGivesAFreshGuidEachCall) {
  SqliteDatabase db;
  db.Open(":memory:");
  ConfigurationStore::RegisterNewGuid(db);
  const std::vector<std::string> row = Rows(db, "SELECT NewGuid(), NewGuid()");
  ASSERT_EQ(row.size(), 1u);
  // Rows joins the columns of a row with '|', which a guid does not contain, so the first one
  // separates the two values.
  const std::string first = row[0].substr(0, row[0].find('|'));
  const std::string second = row[0].substr(row[0].find('|') + 1);
  EXPECT_TRUE(IsGuidText(first)) << first;
  EXPECT_TRUE(IsGuidText(second)) << second;
  EXPECT_NE(first, second);
}

// Calls CreateSchema a second time on a filled database. The tables fall into three groups: sets,
// fsitems and set_names are emptied whatever the flag says, rules, exclusions, filesystem and
// params follow the flag, and the two network rule tables are left alone in both cases.
TEST(ConfigurationStoreTest, CreateSchemaKeepsWhatItIsToldToKeep) {
  struct Case {
    bool keep;
    const char* keptCount;  // rows left in rules, exclusions, filesystem and params
  };
  for (const Case& c : {Case{true, "1"}, Case{false, "0"}}) {
    const TestFile file(platform::testing::MakeTestDirectory(c.keep ? "keep" : "clear"));
    SqliteDatabase db;
    ConfigurationStore::OpenConnection(db, file.windowsPath);
    ConfigurationStore::CreateSchema(&db, false);
    // CreateSchema makes only the core tables. This check adds set_names and the network rule
    // tables, without which the inserts below would fail.
    ASSERT_TRUE(ConfigurationStore::CheckTables(db));
    // One row goes into each of the nine tables, so that every count below is either 1 for kept or
    // 0 for cleared.
    db.ExecuteUpdate(
        "INSERT INTO sets (guid, name) VALUES ('g', 'n');"
        "INSERT INTO fsitems VALUES (1, 1, 'C:\\x');"
        "INSERT INTO rules (set_id, include, type) VALUES (1, 1, 0);"
        "INSERT INTO exclusions VALUES ('*.tmp');"
        "INSERT INTO filesystem VALUES (288, 'C:\\x');"
        "INSERT INTO params VALUES ('options.forcefs', 1, 0);"
        "INSERT INTO set_names VALUES (1, 'de', 'n');"
        "INSERT INTO network_rules VALUES (1, 'g', 0, 0, 1, '', '', 1, 1, NULL, 0, 1, NULL, 0);"
        "INSERT INTO network_rule_names VALUES (1, 'de', 'n');");

    ConfigurationStore::CreateSchema(&db, c.keep);
    // The localized names go with the sets they name: new sets start at
    // row id 1 again.
    for (const char* table : {"sets", "fsitems", "set_names"}) {
      EXPECT_EQ(Rows(db, wxString("SELECT count(*) FROM ") + table), (std::vector<std::string>{"0"})) << table;
    }
    for (const char* table : {"rules", "exclusions", "filesystem", "params"}) {
      EXPECT_EQ(Rows(db, wxString("SELECT count(*) FROM ") + table), (std::vector<std::string>{c.keptCount}))
          << table << " keep " << c.keep;
    }
    for (const char* table : {"network_rules", "network_rule_names"}) {
      EXPECT_EQ(Rows(db, wxString("SELECT count(*) FROM ") + table), (std::vector<std::string>{"1"})) << table;
    }
    // The second CreateSchema must leave a database that still passes the check, with old and new
    // tables side by side.
    EXPECT_TRUE(ConfigurationStore::CheckTables(db));
  }
}

// ---------------------------------------------------------------------------
// Upgrades

TEST(ConfigurationStoreTest, OlderFilesAreUpgradedInPlaceWithTheirSetIds) {
  struct Case {
    const char* name;
    const char* sql;
    // True where the old sets had no guid column and the upgrade has to make the values; false
    // where the existing a3 and a8 must survive.
    bool newGuids;
  };
  const Case cases[] = {
      {"sets without guid, rules without groups", kLegacySets, true},
      {"sets without local_policy", kSetsWithoutLocalPolicy, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file(platform::testing::MakeTestDirectory(c.newGuids ? "legacy" : "policy"));
    MakeDatabase(file, c.sql);
    // Taken before the upgrade, with the row ids, so that both the contents and the numbering of
    // fsitems can be compared afterwards.
    const std::vector<std::string> folders = Rows(file, "SELECT rowid, * FROM fsitems ORDER BY rowid");

    SqliteDatabase db;
    ConfigurationStore::OpenConnection(db, file.windowsPath);
    ASSERT_TRUE(ConfigurationStore::CheckTables(db));

    // The id column of the legacy sets has become the rowid: (3, 'Documents', 1, 1) now reads
    // 3|Documents|1|1, followed by the defaults of the four added columns. The second case reaches
    // the same rows by adding local_policy alone.
    EXPECT_EQ(Rows(db,
                   "SELECT rowid, name, user, selected, excluded, force_rules, force_selection, local_policy "
                   "FROM sets ORDER BY rowid"),
              (std::vector<std::string>{"3|Documents|1|1|0|0|0|0", "8|Pictures|0|1|0|0|0|0"}));
    const std::vector<std::string> guids = Rows(db, "SELECT guid FROM sets ORDER BY rowid");
    if (c.newGuids) {
      // Fatal, because the next lines index both elements.
      ASSERT_EQ(guids.size(), 2u);
      EXPECT_TRUE(IsGuidText(guids[0]) && IsGuidText(guids[1])) << guids[0] << " " << guids[1];
      EXPECT_NE(guids[0], guids[1]);
    } else {
      EXPECT_EQ(guids, (std::vector<std::string>{"a3", "a8"}));
    }
    EXPECT_EQ(Rows(db, "SELECT rowid, * FROM fsitems ORDER BY rowid"), folders);
    // The set_id values still say 3 and 8, matching the row ids of the sets. Rules that had no
    // and_op_group get its default, 0.
    EXPECT_EQ(Rows(db, "SELECT set_id, include, type, extensions, and_op_group FROM rules ORDER BY id"),
              (std::vector<std::string>{"3|1|0|doc txt|0", "8|0|0|tmp|0"}));
    EXPECT_EQ(Tables(db), (std::vector<std::string>{"exclusions", "filesystem", "fsitems", "network_rule_names",
                                                    "network_rules", "params", "rules", "set_names", "sets"}));
    // The upgrade may not leave temporary tables behind on the connection, where they would last
    // until it closes and could hide a real table of the same name.
    EXPECT_EQ(Rows(db, "SELECT name FROM sqlite_temp_master"), std::vector<std::string>{});

    // The upgraded tables have the columns of a new file's, in its order.
    SqliteDatabase fresh;
    fresh.Open(":memory:");
    ConfigurationStore::CreateSchema(&fresh, false);
    for (const char* table : {"sets", "rules", "fsitems"}) {
      // Compares the columns as SQLite understands them instead of the CREATE text, which may be
      // written differently after an upgrade. The rows come in column order, so a misplaced column
      // is found too. The quotes around notnull are needed because NOTNULL is an SQLite keyword.
      const wxString columns =
          wxString("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('") + table + "')";
      EXPECT_EQ(Rows(db, columns), Rows(fresh, columns)) << table;
    }
    // A second check finds nothing more to do.
    const std::vector<std::string> schema = Rows(db, "SELECT sql FROM sqlite_master ORDER BY rowid");
    EXPECT_TRUE(ConfigurationStore::CheckTables(db));
    EXPECT_EQ(Rows(db, "SELECT sql FROM sqlite_master ORDER BY rowid"), schema);
  }
}

// Shows that network_rules and network_rule_names are added only when network_rules itself is
// missing. A file with just the first passes as it is, even though this network_rules has only two
// of the designed columns.
TEST(ConfigurationStoreTest, NetworkRulesWithoutTheirNamesTablePassUnchanged) {
  const TestFile file;
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, file.windowsPath);
  ConfigurationStore::CreateSchema(&db, false);
  // With set_names made beforehand, the check has no other reason to write, so any change in the
  // schema below would come from the network rules.
  ConfigurationStore::CreateSetNamesTable(db);
  db.ExecuteUpdate("CREATE TABLE network_rules (id INTEGER NOT NULL PRIMARY KEY, guid TEXT NOT NULL)");
  const std::vector<std::string> schema = Rows(db, "SELECT sql FROM sqlite_master ORDER BY rowid");

  EXPECT_TRUE(ConfigurationStore::CheckTables(db));
  EXPECT_EQ(Rows(db, "SELECT sql FROM sqlite_master ORDER BY rowid"), schema);
  EXPECT_FALSE(db.TableExists("network_rule_names"));
}

// Each upgrade step stands or falls by itself: a step that succeeded stays in the file, and one
// that fails is rolled back whole, including the tables it had already dropped. A later check can
// then carry on from there.
TEST(ConfigurationStoreTest, AnUpgradeStepThatFailsLeavesTheFileAsItWasBeforeIt) {
  const TestFile file;
  MakeDatabase(file, kLegacySets);
  const std::vector<std::string> sets = Rows(file, "SELECT * FROM sets ORDER BY id");
  const std::vector<std::string> folders = Rows(file, "SELECT rowid, * FROM fsitems ORDER BY rowid");

  // A connection without NewGuid: rebuilding the legacy sets fails after
  // the old sets and fsitems have been dropped.
  CapturingLog log;
  {
    // Opened with plain Open, where the other tests use OpenConnection. The block closes the
    // connection before the file is read again below.
    SqliteDatabase db;
    db.Open(file.windowsPath);
    EXPECT_FALSE(ConfigurationStore::CheckTables(db));
    // The failure must come back as kSchemaError and not as kSchemaMissingTable, because
    // CheckDatabase recreates the tables only for the latter.
    EXPECT_EQ(ConfigurationStore::CheckSchema(db), ConfigurationStore::kSchemaError);
  }
  EXPECT_TRUE(log.Contains("Invalid config database: ")) << (log.Messages().empty() ? wxString() : log.Messages()[0]);
  EXPECT_TRUE(log.Contains("NewGuid"));

  // The step before it (the rule groups) is done; this one left nothing.
  EXPECT_EQ(Rows(file, "SELECT and_op_group FROM rules"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(Rows(file, "SELECT * FROM sets ORDER BY id"), sets);
  EXPECT_EQ(Rows(file, "SELECT rowid, * FROM fsitems ORDER BY rowid"), folders);
  // Neither fsitems_set_idx nor rules_set_idx may remain, so the indexes too are absent after the
  // failed step.
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%idx'"), (std::vector<std::string>{"0"}));

  // The retry starts from a half-upgraded file, with rule groups already there and sets still in
  // the old shape, and must finish the work with the original set ids.
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, file.windowsPath);
  EXPECT_TRUE(ConfigurationStore::CheckTables(db));
  EXPECT_EQ(Rows(db, "SELECT rowid, name FROM sets ORDER BY rowid"),
            (std::vector<std::string>{"3|Documents", "8|Pictures"}));
}

// The rest of this file is in the legacy shape and would normally be upgraded. The unchanged bytes
// show that missing core tables are looked for before any upgrade step writes.
TEST(ConfigurationStoreTest, AMissingCoreTableFailsTheCheckWithoutALine) {
  const TestFile file;
  MakeDatabase(file, kLegacySets);
  // MakeDatabase runs its statements on the file that is already there, so this takes one table
  // out of the database made above.
  MakeDatabase(file, "DROP TABLE exclusions");
  const std::string bytes = platform::testing::ReadFileBytes(file.linuxPath);
  CapturingLog log;
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, file.windowsPath);
  EXPECT_EQ(ConfigurationStore::CheckSchema(db), ConfigurationStore::kSchemaMissingTable);
  EXPECT_TRUE(log.Messages().empty());
  db.Close();
  EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), bytes);
}

// ---------------------------------------------------------------------------
// Checking and repairing a file

TEST(ConfigurationStoreTest, CheckDatabaseRecreatesOnlyMissingTablesAndKeepsACopy) {
  const TestFile file;
  MakeDatabase(file, kLegacySets);
  MakeDatabase(file, "DROP TABLE filesystem");
  const std::string bytes = platform::testing::ReadFileBytes(file.linuxPath);

  // Without repair the file is left as it is, and that is no failure.
  EXPECT_TRUE(ConfigurationStore::CheckDatabase(file.windowsPath, false));
  EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), bytes);
  EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"conf.dat"}));

  // Begun only now, so the messages belong to the repair and not to the check without it.
  CapturingLog log;
  EXPECT_TRUE(ConfigurationStore::CheckDatabase(file.windowsPath, true));
  // Repair rebuilds the whole schema and not just the missing filesystem table: sets and params
  // were intact and still end up empty. Their rows live on only in the copy checked below, which
  // is why the copy has to be made first.
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM sets"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM params"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(ConfigurationStore::CheckDatabase(file.windowsPath, false));

  const std::vector<std::string> files = FilesIn(file.directoryPath);
  // The listing is compared by position: conf.dat comes first and the copy second. The size check
  // is fatal because files[1] is used next.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "conf.dat");
  // The log has to name the copy, as that is how its name can be learned.
  EXPECT_TRUE(log.Contains(wxString::FromUTF8(files[1].c_str()))) << files[1];
  // Opened without any check, so the copy is seen as it was saved. It still has the id column and
  // the four-column sets of the old shape, which shows that it was taken before anything was
  // changed.
  SqliteDatabase copy;
  copy.Open(platform::testing::WindowsPathOf(file.directoryPath + "/" + files[1]));
  EXPECT_EQ(Rows(copy, "SELECT * FROM sets ORDER BY id"),
            (std::vector<std::string>{"3|Documents|1|1", "8|Pictures|0|1"}));
  EXPECT_EQ(Rows(copy, "SELECT value FROM params"), (std::vector<std::string>{"1"}));
}

TEST(ConfigurationStoreTest, AFailedUpgradeIsNoReasonToRecreate) {
  // A legacy set without a name can't be carried into the new sets table.
  const TestFile file;
  MakeDatabase(file, kLegacySets);
  {
    SqliteDatabase db;
    db.Open(file.windowsPath);
    // Rebuilds sets with a name column that accepts NULL and adds set 9 without a name. The new
    // sets table declares name NOT NULL, so copying this row during the upgrade fails.
    db.ExecuteUpdate(
        "ALTER TABLE sets RENAME TO old_sets;"
        "CREATE TABLE sets (id INTEGER PRIMARY KEY, name TEXT, user INTEGER DEFAULT 0, selected INTEGER DEFAULT 0);"
        "INSERT INTO sets SELECT * FROM old_sets; DROP TABLE old_sets;"
        "INSERT INTO sets VALUES (9, NULL, 0, 0);");
  }
  const std::vector<std::string> sets = Rows(file, "SELECT * FROM sets ORDER BY id");

  CapturingLog log;
  // Repair is asked for and still must not happen. Recreating is the answer to a missing core
  // table only; after a failed upgrade it would throw away sets that are still readable.
  EXPECT_FALSE(ConfigurationStore::CheckDatabase(file.windowsPath, true));
  EXPECT_TRUE(log.Contains("Invalid config database: "));
  EXPECT_EQ(Rows(file, "SELECT * FROM sets ORDER BY id"), sets);
  // The params row and the lack of a second file show that neither the recreation nor the copy
  // before it took place.
  EXPECT_EQ(Rows(file, "SELECT count(*) FROM params"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"conf.dat"}));
}

TEST(ConfigurationStoreTest, CheckDatabaseFailsOnlyOnDatabaseErrors) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool repair;
    bool result;
    // Null where no message is expected; the log is then not examined.
    const char* logged;
  };
  const Case cases[] = {
      {"nofile-repair", "", true, true, nullptr},
      {"nofile", "", false, true, nullptr},
      {"nodb-repair", std::string(8192, 'x'), true, false, "Invalid config database: "},
      {"nodb", std::string(8192, 'x'), false, false, "Invalid config database: "},
  };
  // A missing file counts as success with or without repair, while 8192 bytes of 'x' lack the
  // SQLite header and are an error that repair does not overwrite.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file(platform::testing::MakeTestDirectory(c.name));
    if (!c.content.empty()) platform::testing::WriteFileBytes(file.linuxPath, c.content);
    CapturingLog log;
    EXPECT_EQ(ConfigurationStore::CheckDatabase(file.windowsPath, c.repair), c.result);
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
    if (!c.content.empty()) {
      EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), c.content);
    }
    // Holds for the cases without a file as well: the check itself brings conf.dat into being,
    // even when repair is false. For the unreadable content it shows that no copy was made.
    EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"conf.dat"}));
  }

  CapturingLog log;
  // The directory does not exist, so the file can't be opened or created. This failure is logged
  // as "Invalid config db ", a different text from the "Invalid config database: " above, and
  // neither contains the other.
  EXPECT_FALSE(ConfigurationStore::CheckDatabase(platform::testing::WindowsPathOf("/nonexistent/dir/conf.dat"), true));
  EXPECT_TRUE(log.Contains("Invalid config db "));
}

// CheckDownloadedDatabase is stricter than CheckDatabase and only reads. It refuses triggers and
// views, wants the core tables with their columns, and accepts a file without the added tables,
// but if one of those is present its columns must be complete.
TEST(ConfigurationStoreTest, ADownloadedDatabaseMustBeAWholeConfigurationDatabaseAndIsNeverChanged) {
  struct Case {
    const char* name;
    const char* sql;  // run on a file with the whole schema; null: `bytes` are the file
    std::string bytes;
    bool result;
    const char* logged;
  };
  const std::string damagedPage(2048, 'x');
  // The messages name the first column found missing in table order. The short rules table has id,
  // set_id, include and type, so operator is reported; network_rule_names has only
  // network_rule_id, so language is.
  const Case cases[] = {
      {"whole", "INSERT INTO params VALUES ('options.loglevel', 5, 1)", "", true, nullptr},
      {"without the added tables", "DROP TABLE set_names; DROP TABLE network_rule_names; DROP TABLE network_rules",
       "", true, nullptr},
      {"a trigger", "CREATE TRIGGER t AFTER INSERT ON sets BEGIN DELETE FROM params; END", "", false,
       "holds the trigger t"},
      {"a view", "CREATE VIEW v AS SELECT name FROM params", "", false, "holds the view v"},
      {"a core table missing", "DROP TABLE filesystem", "", false, "the table filesystem is missing"},
      {"a core column missing",
       "DROP TABLE rules; CREATE TABLE rules (id INTEGER PRIMARY KEY, set_id INTEGER NOT NULL, "
       "include INTEGER NOT NULL, type INTEGER NOT NULL)",
       "", false, "the table rules lacks operator"},
      {"an added table short of a column",
       "DROP TABLE network_rule_names; CREATE TABLE network_rule_names (network_rule_id INTEGER)", "", false,
       "the table network_rule_names lacks language"},
      {"no database", nullptr, std::string(8192, 'x'), false, "Invalid config db "},
      {"a damaged page", "", damagedPage, false, "Invalid config db "},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered because the case names contain blanks and serve only for the trace.
    const TestFile file(platform::testing::MakeTestDirectory("download" + std::to_string(++number)));
    // Null and empty differ here: null writes the bytes as the whole file, while an empty string
    // keeps the full database as made and lets the bytes damage it afterwards.
    if (c.sql) {
      {
        // The block closes the connection, so the file is complete before it is damaged or its
        // bytes are recorded.
        SqliteDatabase db;
        ConfigurationStore::OpenConnection(db, file.windowsPath);
        ConfigurationStore::CreateSchema(&db, false);
        ASSERT_TRUE(ConfigurationStore::CheckTables(db));
        if (*c.sql) db.ExecuteUpdate(c.sql);
      }
      if (!c.bytes.empty()) {
        // The second page overwritten: the sets table's root.
        std::string content = platform::testing::ReadFileBytes(file.linuxPath);
        // With pages of 4096 bytes the damage covers offsets 4096 to 6143, so the file must be
        // longer than 6144 bytes or the replacement would reach its end. The first page, with the
        // header and the schema, stays whole: the tables still look right and only a check that
        // reads their pages notices.
        ASSERT_GT(content.size(), 4096u + c.bytes.size());
        content.replace(4096, c.bytes.size(), c.bytes);
        platform::testing::WriteFileBytes(file.linuxPath, content);
      }
    } else {
      platform::testing::WriteFileBytes(file.linuxPath, c.bytes);
    }
    const std::string before = platform::testing::ReadFileBytes(file.linuxPath);
    CapturingLog log;
    EXPECT_EQ(ConfigurationStore::CheckDownloadedDatabase(file.windowsPath), c.result);
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << (log.Messages().empty() ? wxString() : log.Messages()[0]);
    }
    if (c.result) {
      EXPECT_TRUE(log.Messages().empty());
    }
    // Compared for accepted files too. The one without the added tables would gain three of them
    // from CheckTables, so equal bytes show that no upgrade runs here.
    EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), before);
    EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"conf.dat"}));
  }

  // A file that is not there is not made.
  const std::string directory = platform::testing::MakeTestDirectory("missing");
  CapturingLog log;
  // Unlike CheckDatabase, which makes a missing conf.dat and reports success, this check has to
  // fail and leave the directory empty.
  EXPECT_FALSE(ConfigurationStore::CheckDownloadedDatabase(platform::testing::WindowsPathOf(directory + "/conf.dat")));
  EXPECT_TRUE(log.Contains("Invalid config db "));
  EXPECT_TRUE(FilesIn(directory).empty());
}

// Repair depends on the copy: if there is no room for it, the file must stay as it is, although
// the missing table would otherwise call for recreation.
TEST(ConfigurationStoreTest, NoRepairWithoutACopyOnAFullDisk) {
  std::string why;
  platform::testing::EnterPrivateMountNamespace(why);
  const TestFile file(platform::testing::MakeTestDirectory("full"));
  // Mounted before the database is made, since a mount hides whatever the directory held before.
  // The small size, 256k or 64 blocks of 4096 bytes, still holds the legacy database and is
  // quickly filled.
  const platform::testing::ScopedTmpfsMount mount(file.directoryPath, "256k");
  ASSERT_TRUE(mount.Mounted()) << mount.Why();
  MakeDatabase(file, kLegacySets);
  MakeDatabase(file, "DROP TABLE filesystem");
  {
    std::ofstream filler(file.directoryPath + "/filler", std::ios::binary);
    const std::string block(4096, '\0');
    // The flush after each block brings a full disk to light at once instead of leaving data in
    // the stream's buffer. The failed stream then ends the loop.
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  const std::string bytes = platform::testing::ReadFileBytes(file.linuxPath);

  CapturingLog log;
  EXPECT_FALSE(ConfigurationStore::CheckDatabase(file.windowsPath, true));
  EXPECT_TRUE(log.Contains("Invalid config db "));
  EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), bytes);
  // No partly written copy may remain beside the original.
  EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"conf.dat", "filler"}));
}

// ---------------------------------------------------------------------------
// Another program holding the file

TEST(ConfigurationStoreTest, AFileLockedByAnotherProgramIsLeftAlone) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // An old schema the check would upgrade, and missing tables it would
  // recreate if it could read them.
  const Case cases[] = {
      {"legacy", kLegacySets},
      {"missing", "CREATE TABLE sets (guid TEXT NOT NULL, name TEXT NOT NULL); INSERT INTO sets VALUES ('g', 'n');"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestFile file(platform::testing::MakeTestDirectory(c.name));
    MakeDatabase(file, c.sql);
    const std::string bytes = platform::testing::ReadFileBytes(file.linuxPath);
    // The lock has to be held by a different process than the one checking, so the check runs in a
    // child. Its assertions about the result and the log are in DISABLED_Role; the parent looks
    // only at the child's success and at the file.
    EXPECT_TRUE(RunDatabaseChildOnLockedFile("ConfigurationStoreChild.DISABLED_Role", "check-and-repair", file));
    EXPECT_EQ(platform::testing::ReadFileBytes(file.linuxPath), bytes);
    EXPECT_EQ(FilesIn(file.directoryPath), (std::vector<std::string>{"conf.dat"}));
  }
}

// The body of every child process; never runs on its own.
TEST(ConfigurationStoreChild, DISABLED_Role) {
  const testing_support::DatabaseChild child;
  // The DISABLED_ prefix keeps GoogleTest from running this by default. If someone runs the
  // disabled tests directly, the skip ends it before it touches a path or role it was not given.
  if (!child.IsChild()) GTEST_SKIP() << "runs only as a child of a configuration store test";
  // Set before CheckDatabase opens its connection, and kept short because the lock is not expected
  // to be released while the child waits.
  sqlite_database_testing::SetBusyTimeout(100);
  ASSERT_STREQ(child.Role(), "check-and-repair");
  CapturingLog log;
  // A locked file can't be read, so its tables can't be called missing. Repair is requested, and
  // the result must still be a plain failure with SQLite's own message in the log.
  EXPECT_FALSE(ConfigurationStore::CheckDatabase(child.Path(), true));
  EXPECT_TRUE(log.Contains("database is locked")) << (log.Messages().empty() ? wxString() : log.Messages()[0]);
}

}  // namespace
