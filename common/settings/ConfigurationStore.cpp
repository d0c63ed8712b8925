#include "common/settings/ConfigurationStore.h"

#include "common/foundation/DataHelpers.h"
#include "common/settings/FileLocations.h"
#include "common/state/SqliteDatabase.h"

#include <sqlite3.h>
#include <wx/log.h>

namespace {

// Log texts.
constexpr const char* kInvalidDatabase = "Invalid config database: %s";
constexpr const char* kInvalidFile = "Invalid config db %s: %s";
constexpr const char* kKeptCopy = "Kept a copy of the configuration database as %s";

// The core schema, in the order CreateSchema makes it.
constexpr const char* kCreateSets =
    "CREATE TABLE sets (\n"
    "  guid            TEXT    NOT NULL,\n"
    "  name            TEXT    NOT NULL,\n"
    "  user            INTEGER DEFAULT 0,\n"
    "  selected        INTEGER DEFAULT 0,\n"
    "  excluded        INTEGER DEFAULT 0,\n"
    "  force_rules     INTEGER DEFAULT 0,\n"
    "  force_selection INTEGER DEFAULT 0,\n"
    "  local_policy    INTEGER DEFAULT 0\n"
    ");";
constexpr const char* kCreateFsitems =
    "CREATE TABLE fsitems (\n"
    "  set_id  INTEGER NOT NULL,\n"
    "  include INTEGER NOT NULL,\n"
    "  folder  TEXT    NOT NULL\n"
    ");";
constexpr const char* kCreateFsitemsIndex = "CREATE INDEX fsitems_set_idx ON fsitems(set_id)";
constexpr const char* kCreateRules =
    "CREATE TABLE rules (\n"
    "  id           INTEGER PRIMARY KEY,\n"
    "  set_id       INTEGER NOT NULL,\n"
    "  include      INTEGER NOT NULL,\n"
    "  type         INTEGER NOT NULL,\n"
    "  operator     INTEGER DEFAULT 0,\n"
    "  extensions   TEXT    DEFAULT '',\n"
    "  size         INTEGER DEFAULT 0,\n"
    "  start_date   INTEGER DEFAULT 0,\n"
    "  end_date     INTEGER DEFAULT 0,\n"
    "  and_op_group INTEGER NOT NULL DEFAULT 0\n"
    ");";
constexpr const char* kCreateRulesIndex = "CREATE INDEX rules_set_idx ON rules(set_id)";
constexpr const char* kCreateExclusions =
    "CREATE TABLE exclusions (\n"
    "  file TEXT NOT NULL\n"
    ");";
constexpr const char* kCreateFilesystem =
    "CREATE TABLE filesystem (\n"
    "  state  INTEGER NOT NULL,\n"
    "  folder TEXT    NOT NULL\n"
    ");";
constexpr const char* kCreateParams =
    "CREATE TABLE params (\n"
    "  name   TEXT    NOT NULL PRIMARY KEY,\n"
    "  value          NOT NULL,\n"
    "  forced INTEGER NOT NULL\n"
    ");";

// The tables CheckTables adds.
constexpr const char* kCreateSetNames = "CREATE TABLE set_names(set_id INTEGER, language TEXT, name TEXT)";
constexpr const char* kCreateNetworkRules =
    "CREATE TABLE network_rules (\n"
    "  id                            INTEGER NOT NULL PRIMARY KEY,\n"
    "  guid                          TEXT    NOT NULL,\n"
    "  cascade                       INTEGER NOT NULL,\n"
    "  locked_priority               INTEGER NOT NULL,\n"
    "  priority                      INTEGER NOT NULL,\n"
    "  carrier                       TEXT    NOT NULL,\n"
    "  bearer                        TEXT    NOT NULL,\n"
    "  allow_auto_backups            INTEGER NOT NULL,\n"
    "  allow_manual_backups          INTEGER NOT NULL,\n"
    "  disallow_backups_larger_than  INTEGER,\n"
    "  warn_manual_backups           INTEGER NOT NULL,\n"
    "  allow_restores                INTEGER NOT NULL,\n"
    "  disallow_restores_larger_than INTEGER,\n"
    "  warn_restores                 INTEGER NOT NULL\n"
    ");";
constexpr const char* kCreateNetworkRuleNames =
    "CREATE TABLE network_rule_names (\n"
    "  network_rule_id INTEGER NOT NULL,\n"
    "  language        TEXT    NOT NULL,\n"
    "  name            TEXT    NOT NULL,\n"
    "  PRIMARY KEY(network_rule_id, language)\n"
    ");";

constexpr const char* kCoreTables[] = {"sets", "fsitems", "rules", "exclusions", "filesystem", "params"};

ConfigurationStore::wxSQLite3NewGuidFunction g_newGuidFunction;

// Drops the table when it exists. Only a missing table is no failure: a lock
// held past the busy time-out or a full disk must not go on to a CREATE that
// then meets the old table.
void DropTable(SqliteDatabase& db, const char* table) {
  try {
    db.ExecuteUpdate(wxString("DROP TABLE ") + table);
  } catch (const wxSQLite3Exception& e) {
    if (e.GetErrorCode() != SQLITE_ERROR) throw;
  }
}

void RecreateTable(SqliteDatabase& db, const char* table, const char* create, const char* index = nullptr) {
  DropTable(db, table);
  db.ExecuteUpdate(create);
  if (index) db.ExecuteUpdate(index);
}

// The table's CREATE statement; empty when there is no such table.
wxString TableDefinition(SqliteDatabase& db, const char* table) {
  wxSQLite3ResultSet row =
      db.ExecuteQuery(wxString::Format("SELECT sql FROM sqlite_master WHERE type='table' AND name='%s'", table));
  return row.NextRow() ? row.GetString(0) : wxString();
}

void AddLocalPolicyColumn(SqliteDatabase& db) {
  db.ExecuteUpdate("ALTER TABLE sets ADD COLUMN local_policy INTEGER DEFAULT 0");
}

// One upgrade step in its own transaction. The test is made again once the
// transaction holds the write lock: another program may have opened the same
// old file at the same moment and done the step first.
void UpgradeStep(SqliteDatabase& db, bool (*needed)(SqliteDatabase&), void (*upgrade)(SqliteDatabase&)) {
  if (!needed(db)) return;
  SqliteTransaction transaction(db);
  if (needed(db)) upgrade(db);
  transaction.Commit();
}

bool RulesLackGroups(SqliteDatabase& db) { return !TableDefinition(db, "rules").Contains("and_op_group"); }
bool SetsLackGuids(SqliteDatabase& db) { return !TableDefinition(db, "sets").Contains("guid"); }
bool SetsLackLocalPolicy(SqliteDatabase& db) { return !TableDefinition(db, "sets").Contains("local_policy"); }
bool SetNamesMissing(SqliteDatabase& db) { return !db.TableExists("set_names"); }
bool NetworkRulesMissing(SqliteDatabase& db) { return !db.TableExists("network_rules"); }

bool AnyTableHoldsARow(SqliteDatabase& db) {
  wxArrayString tables;
  wxSQLite3ResultSet names = db.ExecuteQuery("SELECT name FROM sqlite_master WHERE type='table'");
  while (names.NextRow()) tables.push_back(names.GetString(0));
  names.Finalize();
  for (const wxString& table : tables) {
    wxString quoted = table;
    quoted.Replace("\"", "\"\"");
    wxSQLite3ResultSet row = db.ExecuteQuery("SELECT 1 FROM \"" + quoted + "\" LIMIT 1");
    if (row.NextRow()) return true;
  }
  return false;
}

}  // namespace

ConfigurationStore::wxSQLite3NewGuidFunction::~wxSQLite3NewGuidFunction() = default;

void ConfigurationStore::wxSQLite3NewGuidFunction::Function(wxSQLite3FunctionContext& ctx) {
  ctx.SetResult(NewGuidString());
}

void ConfigurationStore::OpenConnection(SqliteDatabase& db, const wxString& path) {
  const wxString file = path.empty() ? GetConfigFilePath(kConfigDatabase) : path;
  // Without a configuration directory there is no file to open; the engine
  // would take the empty name for a temporary database.
  if (file.empty()) throw wxSQLite3Exception(SQLITE_CANTOPEN, "no configuration directory");
  db.Open(file);
  RegisterNewGuid(db);
}

void ConfigurationStore::RegisterNewGuid(SqliteDatabase& db) { db.CreateFunction("NewGuid", 0, g_newGuidFunction); }

void ConfigurationStore::CreateSchema(SqliteDatabase* db, bool keepOtherTables) {
  SqliteDatabase own;
  if (db == nullptr) {
    OpenConnection(own, wxEmptyString);
    own.ExecuteUpdate("PRAGMA encoding='utf8'");
    db = &own;
  }
  SqliteTransaction transaction(*db);
  RecreateTable(*db, "sets", kCreateSets);
  RecreateTable(*db, "fsitems", kCreateFsitems, kCreateFsitemsIndex);
  if (!keepOtherTables) {
    RecreateTable(*db, "rules", kCreateRules, kCreateRulesIndex);
    RecreateTable(*db, "exclusions", kCreateExclusions);
    RecreateTable(*db, "filesystem", kCreateFilesystem);
    RecreateTable(*db, "params", kCreateParams);
  }
  transaction.Commit();
}

bool ConfigurationStore::CheckTables(SqliteDatabase& db) { return CheckSchema(db) == kSchemaComplete; }

ConfigurationStore::SchemaState ConfigurationStore::CheckSchema(SqliteDatabase& db) {
  try {
    if (!HasCoreTables(db)) return kSchemaMissingTable;
    UpgradeStep(db, RulesLackGroups, AddRuleGroupColumn);
    UpgradeStep(db, SetsLackGuids, MigrateSetGuids);
    // A sets table rebuilt by the step before has local_policy already.
    UpgradeStep(db, SetsLackLocalPolicy, AddLocalPolicyColumn);
    UpgradeStep(db, SetNamesMissing, CreateSetNamesTable);
    // network_rule_names comes only together with network_rules.
    UpgradeStep(db, NetworkRulesMissing, CreateNetworkRuleTables);
    return kSchemaComplete;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kInvalidDatabase, e.GetMessage());
    return kSchemaError;
  }
}

bool ConfigurationStore::CheckDatabase(const wxString& path, bool repair) {
  const wxString file = path.empty() ? GetConfigFilePath(kConfigDatabase) : path;
  SqliteDatabase db;
  try {
    OpenConnection(db, file);
    const SchemaState state = CheckSchema(db);
    // A database error is never a reason to recreate: the file may only be
    // locked by another program, or the disk full.
    if (state == kSchemaError) return false;
    if (state == kSchemaMissingTable && repair) RecreateSchema(db);
    db.Close();
    return true;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kInvalidFile, file, e.GetMessage());
    return false;
  }
}

void ConfigurationStore::MigrateSetGuids(SqliteDatabase& db) {
  // The temporary tables hold the rows while sets and fsitems are made anew;
  // they, and the dropped tables, come back if any statement fails.
  SqliteTransaction transaction(db);
  db.ExecuteUpdate(
      "CREATE TEMPORARY TABLE sets_temp (name TEXT NOT NULL, user INTEGER DEFAULT 0, selected INTEGER DEFAULT 0)");
  db.ExecuteUpdate(
      "CREATE TEMPORARY TABLE fsitems_temp (set_id INTEGER NOT NULL, include INTEGER NOT NULL, folder TEXT NOT NULL)");
  db.ExecuteUpdate("INSERT INTO sets_temp (rowid, name, user, selected) SELECT id, name, user, selected FROM sets");
  db.ExecuteUpdate("INSERT INTO fsitems_temp (set_id, include, folder) SELECT set_id, include, folder FROM fsitems");
  CreateSchema(&db, true);
  db.ExecuteUpdate(
      "INSERT INTO sets (rowid, guid, name, user, selected, excluded, force_rules, force_selection)\n"
      "SELECT rowid, NewGuid(), name, user, selected, 0, 0, 0 FROM sets_temp");
  db.ExecuteUpdate("INSERT INTO fsitems (set_id, include, folder) SELECT set_id, include, folder FROM fsitems_temp");
  db.ExecuteUpdate("DROP TABLE sets_temp");
  db.ExecuteUpdate("DROP TABLE fsitems_temp");
  transaction.Commit();
}

void ConfigurationStore::CreateSetNamesTable(SqliteDatabase& db) { db.ExecuteUpdate(kCreateSetNames); }

void ConfigurationStore::CreateNetworkRuleTables(SqliteDatabase& db) {
  SqliteTransaction transaction(db);
  db.ExecuteUpdate(kCreateNetworkRules);
  db.ExecuteUpdate(kCreateNetworkRuleNames);
  transaction.Commit();
}

void ConfigurationStore::AddRuleGroupColumn(SqliteDatabase& db) {
  db.ExecuteUpdate("ALTER TABLE rules ADD COLUMN and_op_group INTEGER NOT NULL DEFAULT 0");
}

void ConfigurationStore::CreateParamsTable(SqliteDatabase& db) { db.ExecuteUpdate(kCreateParams); }

bool ConfigurationStore::HasCoreTables(SqliteDatabase& db) {
  for (const char* table : kCoreTables) {
    if (!db.TableExists(table)) return false;
  }
  return true;
}

wxString ConfigurationStore::KeepCopyAside(SqliteDatabase& db) {
  if (!AnyTableHoldsARow(db)) return wxString();
  const wxString copy = db.CopyAside();
  wxLogWarning(kKeptCopy, copy);
  return copy;
}

void ConfigurationStore::RecreateSchema(SqliteDatabase& db) {
  // Deferred: the copy is read under the same read lock as the tables it
  // was decided on, and the write lock comes with the first DROP.
  SqliteTransaction transaction(db, SqliteTransaction::kDeferred);
  KeepCopyAside(db);
  CreateSchema(&db, false);
  transaction.Commit();
}
