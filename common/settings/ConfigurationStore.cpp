// The configuration database: its schema and upgrades, and the store's
// in-memory model loaded from it and saved back whole.
#include "common/settings/ConfigurationStore.h"

#include "common/database/SharedDatabaseFile.h"
#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/database/SqliteStatementTable.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/PathMacros.h"
#include "common/foundation/UserProfileToken.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/FileLocations.h"
#include "common/settings/NetworkShareCredentials.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SettingsLogTexts.h"
#include "platform/files.h"

#include <sqlite3.h>
#include <wx/log.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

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

void RecreateTable(SqliteDatabase& db, const char* table, const char* create, const char* index = nullptr) {
  db.DropTable(table);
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

// The columns a configuration database has: the core tables must be there
// with all of theirs, the tables the upgrades add may be missing but have
// theirs when present.
struct TableColumns {
  const char* table;
  bool core;
  std::vector<const char*> columns;
};

const std::vector<TableColumns>& SchemaColumns() {
  static const std::vector<TableColumns> kColumns = {
      {"sets", true,
       {"guid", "name", "user", "selected", "excluded", "force_rules", "force_selection", "local_policy"}},
      {"fsitems", true, {"set_id", "include", "folder"}},
      {"rules", true,
       {"id", "set_id", "include", "type", "operator", "extensions", "size", "start_date", "end_date",
        "and_op_group"}},
      {"exclusions", true, {"file"}},
      {"filesystem", true, {"state", "folder"}},
      {"params", true, {"name", "value", "forced"}},
      {"set_names", false, {"set_id", "language", "name"}},
      {"network_rules", false,
       {"id", "guid", "cascade", "locked_priority", "priority", "carrier", "bearer", "allow_auto_backups",
        "allow_manual_backups", "disallow_backups_larger_than", "warn_manual_backups", "allow_restores",
        "disallow_restores_larger_than", "warn_restores"}},
      {"network_rule_names", false, {"network_rule_id", "language", "name"}},
  };
  return kColumns;
}

// What makes a downloaded file no configuration database, or the empty
// text. Only fixed statements run; the names read from the file are
// compared, never put into SQL.
wxString DownloadedDatabaseFault(SqliteDatabase& db) {
  {
    wxSQLite3ResultSet check = db.ExecuteQuery("PRAGMA quick_check");
    if (!check.NextRow() || check.GetString(0) != "ok") return "the database is damaged";
  }
  std::map<wxString, std::set<wxString>> tables;
  {
    wxSQLite3ResultSet objects = db.ExecuteQuery("SELECT type, name, sql FROM sqlite_master");
    while (objects.NextRow()) {
      const wxString type = objects.GetString(0);
      const wxString name = objects.GetString(1);
      if (type == "table") {
        if (objects.GetString(2).Upper().StartsWith("CREATE VIRTUAL")) return "it holds the virtual table " + name;
        tables[name];
      } else if (type != "index") {
        return "it holds the " + type + " " + name;
      }
    }
  }
  for (auto& table : tables) {
    wxSQLite3Statement columns = db.PrepareStatement("SELECT name FROM pragma_table_info(?)");
    columns.Bind(1, table.first);
    wxSQLite3ResultSet rows = columns.ExecuteQuery();
    while (rows.NextRow()) table.second.insert(rows.GetString(0));
  }
  for (const TableColumns& expected : SchemaColumns()) {
    const auto found = tables.find(expected.table);
    if (found == tables.end()) {
      if (expected.core) return wxString("the table ") + expected.table + " is missing";
      continue;
    }
    for (const char* column : expected.columns) {
      if (!found->second.count(column)) return wxString("the table ") + expected.table + " lacks " + column;
    }
  }
  return wxString();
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
  // The configurator and the shell extension write the file too, and the
  // service backs up and restores what it names: the same access as
  // state.dat.
  CreateMissingSharedDatabaseFile(file);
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
  // The new sets take the row ids from 1 again: localized names of the old
  // ones would attach themselves to whichever new set took their number.
  if (db->TableExists("set_names")) db->ExecuteUpdate("DELETE FROM set_names");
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
    LogSqlMessage(settings_text::kInvalidDatabase, e);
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
    LogSqlMessage(settings_text::kInvalidFile, file, e);
    return false;
  }
}

bool ConfigurationStore::CheckDownloadedDatabase(const wxString& path) {
  SqliteDatabase db;
  try {
    if (path.empty()) throw wxSQLite3Exception(SQLITE_CANTOPEN, "no file");
    db.Open(path, WXSQLITE_OPEN_READONLY);
    // What the file's own schema holds must not run with this connection's
    // trust, nor its pages change the engine's view of the file.
    sqlite3* handle = db.Handle();
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    const wxString fault = DownloadedDatabaseFault(db);
    db.Close();
    if (!fault.empty()) {
      wxLogError(settings_text::kInvalidFile, path, fault);
      return false;
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kInvalidFile, path, e);
    db.CloseQuietly();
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
  // The sets keep their ids here, so their localized names stay theirs;
  // the schema's recreation would empty them.
  const bool names = db.TableExists("set_names");
  if (names) db.ExecuteUpdate("CREATE TEMPORARY TABLE set_names_temp AS SELECT set_id, language, name FROM set_names");
  CreateSchema(&db, true);
  if (names) {
    db.ExecuteUpdate(
        "INSERT INTO set_names (set_id, language, name) SELECT set_id, language, name FROM set_names_temp");
    db.ExecuteUpdate("DROP TABLE set_names_temp");
  }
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
  wxLogWarning(settings_text::kKeptCopy, copy);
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

// --- The model ------------------------------------------------------------------

namespace {

// Loading.
constexpr const char* kSelectSets =
    "SELECT rowid,guid,name,user,selected,excluded,force_rules,force_selection,local_policy FROM sets "
    "ORDER BY excluded,name";
constexpr const char* kSelectRules =
    "SELECT include,type,operator,extensions,size,start_date,end_date,and_op_group FROM rules WHERE set_id=? "
    "ORDER BY id";
constexpr const char* kSelectFolders = "SELECT include,folder FROM fsitems WHERE set_id=? ORDER BY rowid";
constexpr const char* kSelectSetNames = "SELECT language,name FROM set_names WHERE set_id=?";
constexpr const char* kSelectExclusions = "SELECT file FROM exclusions";
constexpr const char* kSelectFilesystem = "SELECT state,folder FROM filesystem";
constexpr const char* kSelectNetworkRuleNames = "SELECT language, name FROM network_rule_names WHERE network_rule_id=?";
constexpr const char* kSelectNetworkRules =
    "SELECT id, guid, locked_priority, carrier, bearer, allow_auto_backups, allow_manual_backups, "
    "disallow_backups_larger_than, warn_manual_backups, allow_restores, disallow_restores_larger_than, "
    "warn_restores FROM network_rules ORDER BY locked_priority, priority";

// Saving.
constexpr const char* kInsertNetworkRule =
    "INSERT INTO network_rules (guid, cascade, locked_priority, priority, carrier, bearer, allow_auto_backups, "
    "allow_manual_backups, disallow_backups_larger_than, warn_manual_backups, allow_restores, "
    "disallow_restores_larger_than, warn_restores) VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertNetworkRuleName =
    "INSERT INTO network_rule_names (network_rule_id, language, name) VALUES (?, ?, ?)";
constexpr const char* kInsertFilesystem = "INSERT INTO filesystem(state,folder) VALUES(?,?)";
constexpr const char* kInsertSet =
    "INSERT INTO sets(name,guid,user,selected,excluded,force_rules,force_selection,local_policy) "
    "VALUES(?,?,?,?,?,?,?,?)";
constexpr const char* kInsertFolder = "INSERT INTO fsitems(set_id,include,folder) VALUES(?,?,?)";
constexpr const char* kInsertRule =
    "INSERT INTO rules(set_id,include,type,operator,extensions,size,start_date,end_date,and_op_group) "
    "VALUES(?,?,?,?,?,?,?,?,?)";
constexpr const char* kInsertExclusion = "INSERT INTO exclusions(file) VALUES(?)";
constexpr const char* kInsertSetName = "INSERT INTO set_names(set_id,language,name) VALUES (?,?,?)";
// The statements of a save, prepared in these orders.
enum NetworkRuleInsert { kNetworkRuleRow, kNetworkRuleNameRow, kNetworkRuleInsertCount };
constexpr const char* kNetworkRuleInsertSql[] = {kInsertNetworkRule, kInsertNetworkRuleName};
enum SetInsert { kSetRow, kFolderRow, kRuleRow, kExclusionRow, kSetNameRow, kSetInsertCount };
constexpr const char* kSetInsertSql[] = {kInsertSet, kInsertFolder, kInsertRule, kInsertExclusion, kInsertSetName};
// The per-set queries of a load, prepared in this order.
enum SetQuery { kRulesOfSet, kFoldersOfSet, kNamesOfSet, kSetQueryCount };
constexpr const char* kSetQuerySql[] = {kSelectRules, kSelectFolders, kSelectSetNames};
// In this order.
constexpr const char* kClearSetTables[] = {"DELETE FROM fsitems", "DELETE FROM rules", "DELETE FROM sets",
                                           "DELETE FROM exclusions", "DELETE FROM set_names"};

// Folders with this prefix (exact case) name system-state components.
const wxString kVssPrefix = "VSS\\";

// How a load ended; only the first two failures are reasons to recreate.
enum LoadOutcome {
  kLoaded,
  kTablesMissing,   // a core table is missing
  kNotADatabase,    // the file is no database at all
  kLoadFailed,      // anything else: a lock, a read error, a full disk
};

// An fsitems include value and the state it stands for.
int32_t StateOfInclude(bool include) { return include ? kSelectionIncluded : 0; }

int BoolColumn(bool value) { return value ? 1 : 0; }

// The first read of the file: tells a file that is no database from other
// failures, which the schema check would report alike.
LoadOutcome CheckStoreSchema(SqliteDatabase& db) {
  try {
    ConfigurationStore::HasCoreTables(db);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kInvalidDatabase, e);
    return (e.GetErrorCode() & 0xff) == SQLITE_NOTADB ? kNotADatabase : kLoadFailed;
  }
  switch (ConfigurationStore::CheckSchema(db)) {
    case ConfigurationStore::kSchemaComplete:
      return kLoaded;
    case ConfigurationStore::kSchemaMissingTable:
      wxLogError(settings_text::kMissingTables);
      return kTablesMissing;
    default:
      return kLoadFailed;
  }
}

// A rule from a rules row (include, type, operator, extensions, size,
// start_date, end_date, and_op_group). A rule this version can't evaluate
// keeps the row's values, its extensions text as one item, so that it is
// written back as it was. A date that can't be read becomes the load time,
// with a warning when the rule compares it.
BackupSetRule RuleOfRow(wxSQLite3ResultSet& row, const wxDateTime& loadTime, const wxString& setName) {
  const bool include = row.GetInt(0) != 0;
  const int32_t type = row.GetInt(1);
  const int32_t op = row.GetInt(2);
  const wxString values = row.GetString(3);
  const int64_t size = row.GetInt64(4).GetValue();
  const wxDateTime start = row.GetDateTime(5);
  const wxDateTime end = row.GetDateTime(6);
  const int32_t group = row.GetInt(7);

  BackupSetRule rule;
  rule.type = type;
  rule.op = op;
  if (!IsEvaluableRule(rule)) {
    rule.include = include;
    rule.extensions.Add(values);
    rule.size = size;
    rule.and_op_group = group;
  } else {
    switch (type) {
      case kRuleExtension:
        rule = MakeExtensionRule(group, include, ParseRuleValueList(values));
        break;
      case kRuleSize:
        rule = MakeSizeRule(group, include, op, size);
        break;
      case kRuleModified:
      case kRuleCreated:
        rule = op == kRuleBetween ? MakeDateRangeRule(group, include, type, start, end)
                                  : MakeDateRule(group, include, type, op, start);
        break;
      case kRuleFileName:
      case kRuleDirectory:
        rule = MakeNameRule(group, include, type, ParseRuleValueList(values), op);
        break;
      default:
        rule = MakeAttributeRule(group, include, op, static_cast<uint32_t>(size));
        break;
    }
  }

  const bool timeRule = IsEvaluableRule(rule) && (type == kRuleModified || type == kRuleCreated);
  const bool comparesStart = timeRule;
  const bool comparesEnd = timeRule && op == kRuleBetween;
  rule.start_date = start.IsValid() ? start : loadTime;
  rule.end_date = end.IsValid() ? end : loadTime;
  if ((comparesStart && !start.IsValid()) || (comparesEnd && !end.IsValid()))
    wxLogWarning(settings_text::kUnreadableDate, setName);
  return rule;
}

// The text of a rule's extensions column: quoted items for the kinds whose
// items are names, the items joined by blanks for every other kind.
wxString RuleValueText(const BackupSetRule& rule) {
  if (rule.type == kRuleExtension || rule.type == kRuleFileName || rule.type == kRuleDirectory) {
    return FormatRuleValueList(rule.extensions);
  }
  wxString text;
  for (size_t i = 0; i < rule.extensions.GetCount(); ++i) {
    if (i > 0) text += L' ';
    text += rule.extensions[i];
  }
  return text;
}

// --- Folder rows and the patterns they came from ----------------------------------

// One fsitems row of a set's file selection; a pattern's row stands for all
// the paths the pattern had.
struct FolderRow {
  wxString folder;
  bool include;
  const FolderPattern* pattern;  // null for a plain path
};
typedef std::vector<FolderRow> FolderRowList;

// The path as the tree lists it (the texts differ where the path has a
// trailing '\').
wxString ListedPath(const SelectionTree& tree, const wxString& path) {
  const SelectionNode* node = tree.FindNode(path);
  return node == nullptr ? path : node->GetPath();
}

// The rows of the stored listing with the kept patterns in place of their
// paths: a pattern where the first of its listed paths stands, a pattern
// none of whose paths is listed before every other row. A path of several
// patterns is left out once.
FolderRowList RowsWithPatterns(const SelectionTree& tree, const SelectionEntryList& listing,
                               const std::vector<const FolderPattern*>& kept) {
  std::map<wxString, size_t> position;
  for (size_t i = 0; i < listing.size(); ++i) position.emplace(listing[i].path, i);
  std::vector<const FolderPattern*> first;
  std::vector<std::vector<const FolderPattern*>> at(listing.size());
  std::vector<bool> covered(listing.size(), false);
  for (const FolderPattern* pattern : kept) {
    size_t place = listing.size();
    for (const wxString& path : pattern->paths) {
      const auto found = position.find(ListedPath(tree, path));
      if (found == position.end()) continue;
      covered[found->second] = true;
      place = std::min(place, found->second);
    }
    (place == listing.size() ? first : at[place]).push_back(pattern);
  }

  FolderRowList rows;
  for (const FolderPattern* pattern : first) rows.push_back({pattern->pattern, IsIncludedState(pattern->state), pattern});
  for (size_t i = 0; i < listing.size(); ++i) {
    for (const FolderPattern* pattern : at[i]) rows.push_back({pattern->pattern, IsIncludedState(pattern->state), pattern});
    if (!covered[i]) rows.push_back({listing[i].path, IsIncludedState(listing[i].state), nullptr});
  }
  return rows;
}

// What a selection loaded from the rows stores, sorted: the paths of the
// patterns as they were expanded.
std::vector<std::pair<wxString, bool>> StoredFormOf(const FolderRowList& rows) {
  SelectionEntryList entries;
  for (const FolderRow& row : rows) {
    const int32_t state = StateOfInclude(row.include);
    if (row.pattern == nullptr) {
      entries.emplace_back(row.folder, state);
    } else {
      for (const wxString& path : row.pattern->paths) entries.emplace_back(path, state);
    }
  }
  const SelectionTree tree(entries, false);
  std::vector<std::pair<wxString, bool>> form;
  for (const SelectionEntry& entry : tree.GetAllEntries(kListStored)) {
    form.emplace_back(entry.path, IsIncludedState(entry.state));
  }
  std::sort(form.begin(), form.end());
  return form;
}

// Whether every path of the pattern still has the pattern's selection.
bool StillSelectedAsLoaded(const SelectionTree& tree, const FolderPattern& pattern) {
  for (const wxString& path : pattern.paths) {
    if (IsIncludedState(tree.GetState(path)) != IsIncludedState(pattern.state)) return false;
  }
  return true;
}

// The fsitems rows of a set's file selection. A folder pattern is written
// back in place of its paths while each of them keeps the pattern's
// selection and the one row gives back the same selection as the paths
// would; any other pattern is dropped and its paths are written as they
// are. `written` receives the patterns that were kept.
FolderRowList FileSelectionRows(const BackupSet& set, FolderPatternList& written) {
  const SelectionTree& tree = set.fileSelection;
  const SelectionEntryList listing = tree.GetAllEntries(kListStored);
  std::vector<const FolderPattern*> kept;
  const std::vector<std::pair<wxString, bool>> plain = StoredFormOf(RowsWithPatterns(tree, listing, kept));
  for (const FolderPattern& pattern : set.folderPatterns) {
    if (!StillSelectedAsLoaded(tree, pattern)) continue;
    kept.push_back(&pattern);
    // A single row can't stand for paths that rows between them change.
    if (StoredFormOf(RowsWithPatterns(tree, listing, kept)) != plain) kept.pop_back();
  }
  written.clear();
  for (const FolderPattern* pattern : kept) written.push_back(*pattern);
  return RowsWithPatterns(tree, listing, kept);
}

// --- Loading --------------------------------------------------------------------

// Reads the default conf.dat into the store.
LoadOutcome LoadStore(ConfigurationStore& store) {
  // Every profile's hive, so that the folder patterns of every user expand.
  const ScopedUserRegistryHives hives;
  const wxDateTime loadTime = wxDateTime::Now();
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, wxEmptyString);
  const LoadOutcome schema = CheckStoreSchema(db);
  if (schema != kLoaded) return schema;

  PathSet admittedShares;
  // Without a record the set stays empty: no share is admitted.
  if (GetNetworkShareSupport()) static_cast<void>(NetworkShareCredentials().ListShares(admittedShares));

  wxSQLite3ResultSet setRows;
  try {
    setRows = db.ExecuteQuery(kSelectSets);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kFailedToLocateSets, e);
    return kLoadFailed;
  }
  SqliteStatementTable setQueries(kSetQueryCount);
  setQueries.Prepare(db, kSetQuerySql);

  BackupSetList sets;
  while (setRows.NextRow()) {
    const wxLongLong id = setRows.GetInt64(0);
    const wxString guid = setRows.GetString(1);
    const wxString name = setRows.GetString(2);

    BackupSetRuleArray rules;
    try {
      const SqliteStatementInUse query = setQueries.Use(kRulesOfSet);
      query->Bind(1, id);
      wxSQLite3ResultSet row = query->ExecuteQuery();
      while (row.NextRow()) rules.Add(RuleOfRow(row, loadTime, name));
    } catch (const wxSQLite3Exception&) {
      wxLogError(settings_text::kFailedToLoadRules, name);
    }

    // A folder that is no pattern of its own stands for itself alone.
    SelectionEntryList fileEntries;
    SelectionEntryList vssEntries;
    FolderPatternList patterns;
    try {
      const SqliteStatementInUse query = setQueries.Use(kFoldersOfSet);
      query->Bind(1, id);
      wxSQLite3ResultSet row = query->ExecuteQuery();
      while (row.NextRow()) {
        const int32_t state = StateOfInclude(row.GetInt(0) != 0);
        const wxString folder = row.GetString(1);
        if (folder.StartsWith(kVssPrefix)) {
          vssEntries.emplace_back(folder, state);
          continue;
        }
        const wxArrayString paths = ExpandPathPattern(folder, &admittedShares);
        for (const wxString& path : paths) fileEntries.emplace_back(path, state);
        if (paths.GetCount() != 1 || paths[0] != folder) {
          FolderPattern pattern;
          pattern.pattern = folder;
          pattern.state = state;
          pattern.paths = paths;
          patterns.push_back(pattern);
        }
      }
    } catch (const wxSQLite3Exception&) {
      wxLogError(settings_text::kFailedToLoadFolders, name);
    }

    std::map<wxString, wxString> names;
    try {
      const SqliteStatementInUse query = setQueries.Use(kNamesOfSet);
      query->Bind(1, id);
      wxSQLite3ResultSet row = query->ExecuteQuery();
      while (row.NextRow()) names[row.GetString(0)] = row.GetString(1);
    } catch (const wxSQLite3Exception& e) {
      LogSqlMessage(settings_text::kFailedToLoadNames, name, e);
    }

    const SelectionTree vssSelection(vssEntries, false);
    const SelectionTree fileSelection(fileEntries, false);
    sets.emplace_back(name, names, guid, rules, fileSelection, vssSelection, setRows.GetInt(3) != 0,
                      setRows.GetInt(4) != 0, setRows.GetInt(5) != 0, setRows.GetInt(6) != 0, setRows.GetInt(7) != 0,
                      setRows.GetInt(8) != 0, id.GetValue());
    sets.back().folderPatterns = patterns;
  }

  std::set<wxString> exclusions;
  try {
    wxSQLite3ResultSet row = db.ExecuteQuery(kSelectExclusions);
    while (row.NextRow()) exclusions.insert(row.GetString(0));
  } catch (const wxSQLite3Exception&) {
    wxLogError(settings_text::kFailedToFindExclusions);
  }
  store.sets.reset(new BackupSetCollection(sets, exclusions));

  store.fileSystem.reset(new SelectionTree(false, nullptr, true));
  try {
    wxSQLite3ResultSet row = db.ExecuteQuery(kSelectFilesystem);
    while (row.NextRow()) {
      int32_t state = row.GetInt(0);
      if (state & 0xf) state = LegacyStateToFlags(state);
      const wxString folder = row.GetString(1);
      if (!IsRemovableOrNetworkPath(folder) || IsUnderAnyPath(folder, admittedShares)) {
        store.fileSystem->SetState(folder, state, SelectionChildList(), true);
      }
    }
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kFailedToLoadFilesystem, e);
  }

  store.networkRules.clear();
  try {
    wxSQLite3Statement nameRows = db.PrepareStatement(kSelectNetworkRuleNames);
    wxSQLite3ResultSet row = db.ExecuteQuery(kSelectNetworkRules);
    while (row.NextRow()) {
      NetworkRule rule;
      rule.guid = row.GetString(1);
      const int64_t locked = row.GetInt64(2).GetValue();
      rule.locked_priority = locked > 0 ? 1 : (locked < 0 ? -1 : 0);
      rule.carrier = ParseCarrierMask(row.GetString(3));
      rule.bearer = ParseBearerMask(row.GetString(4));
      rule.allow_auto_backups = row.GetInt64(5) != 0;
      rule.allow_manual_backups = row.GetInt64(6) != 0;
      rule.disallow_backups_larger_than = row.IsNull(7) ? -1 : row.GetInt64(7).GetValue();
      rule.warn_manual_backups = row.GetInt64(8) != 0;
      rule.allow_restores = row.GetInt64(9) != 0;
      rule.disallow_restores_larger_than = row.IsNull(10) ? -1 : row.GetInt64(10).GetValue();
      rule.warn_restores = row.GetInt64(11) != 0;
      nameRows.Reset();
      nameRows.Bind(1, row.GetInt64(0));
      wxSQLite3ResultSet names = nameRows.ExecuteQuery();
      while (names.NextRow()) rule.names[names.GetString(0)] = names.GetString(1);
      store.networkRules.push_back(rule);
    }
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kFailedToLoadNetworkRules, e);
  }
  return kLoaded;
}

// Moves a file that is no database aside (beside it, named as the copies
// of databases are), so that a new one can be made in its place; the path
// it went to.
wxString MoveNonDatabaseAside(const wxString& path) {
  const wxString stem = path + "." + wxDateTime::Now().Format("%Y%m%d%H%M%S");
  wxString target = stem + ".bak";
  for (int number = 2;; ++number) {
    if (MoveFileExW(path.wc_str(), target.wc_str(), 0)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      throw wxSQLite3Exception(SQLITE_CANTOPEN, "unable to move the file aside: " + path);
    }
    target = wxString::Format("%s-%d.bak", stem, number);
  }
  wxLogWarning(settings_text::kKeptCopy, target);
  return target;
}

// Recreates the core schema of the default conf.dat, keeping the old file
// (a copy of a database, or a file that is none) beside it.
void RecreateDefaultFile(bool notADatabase) {
  const wxString path = GetConfigFilePath(kConfigDatabase);
  if (notADatabase) MoveNonDatabaseAside(path);
  SqliteDatabase db;
  ConfigurationStore::OpenConnection(db, path);
  if (notADatabase) db.ExecuteUpdate("PRAGMA encoding='utf8'");
  ConfigurationStore::RecreateSchema(db);
}

// --- Saving ---------------------------------------------------------------------

// Each part of a save is one transaction, logged and rolled back on failure.
// The locks come with the first DELETE, as the statements need them.

void InsertNetworkRule(SqliteDatabase& db, SqliteStatementTable& inserts, const NetworkRule& rule, int position) {
  {
    const SqliteStatementInUse insert = inserts.Use(kNetworkRuleRow);
    // A rule without a guid is written under a new one each time; the
    // model keeps it without.
    insert->Bind(1, rule.guid.empty() ? NewGuidString() : rule.guid);
    insert->Bind(2, static_cast<int>(rule.locked_priority));
    insert->Bind(3, position);
    insert->Bind(4, FormatCarrierMask(rule.carrier));
    insert->Bind(5, FormatBearerMask(rule.bearer));
    insert->Bind(6, BoolColumn(rule.allow_auto_backups));
    insert->Bind(7, BoolColumn(rule.allow_manual_backups));
    if (rule.disallow_backups_larger_than == -1) {
      insert->BindNull(8);
    } else {
      insert->Bind(8, wxLongLong(rule.disallow_backups_larger_than));
    }
    insert->Bind(9, BoolColumn(rule.warn_manual_backups));
    insert->Bind(10, BoolColumn(rule.allow_restores));
    if (rule.disallow_restores_larger_than == -1) {
      insert->BindNull(11);
    } else {
      insert->Bind(11, wxLongLong(rule.disallow_restores_larger_than));
    }
    insert->Bind(12, BoolColumn(rule.warn_restores));
    insert->ExecuteUpdate();
  }
  const wxLongLong ruleId = db.GetLastRowId();
  for (const auto& name : rule.names) {
    const SqliteStatementInUse insert = inserts.Use(kNetworkRuleNameRow);
    insert->Bind(1, ruleId);
    insert->Bind(2, name.first);
    insert->Bind(3, name.second);
    insert->ExecuteUpdate();
  }
}

bool SaveNetworkRules(SqliteDatabase& db, const NetworkRuleList& networkRules) {
  SqliteStatementTable inserts(kNetworkRuleInsertCount);
  inserts.Prepare(db, kNetworkRuleInsertSql);
  try {
    SqliteTransaction transaction(db, SqliteTransaction::kDeferred);
    db.ExecuteUpdate("DELETE FROM network_rule_names");
    db.ExecuteUpdate("DELETE FROM network_rules");
    int position = 0;
    for (const NetworkRule& rule : networkRules) InsertNetworkRule(db, inserts, rule, ++position);
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kFailedToSaveNetworkRules, e);
    return false;
  }
}

bool SaveFilesystem(SqliteDatabase& db, const SelectionTree& fileSystem) {
  try {
    const SelectionEntryList entries = fileSystem.GetAllEntries(kListStored);
    SqliteTransaction transaction(db, SqliteTransaction::kDeferred);
    db.ExecuteUpdate("DELETE FROM filesystem");
    wxSQLite3Statement insert = db.PrepareStatement(kInsertFilesystem);
    for (const SelectionEntry& entry : entries) {
      insert.Bind(1, static_cast<int>(entry.state));
      insert.Bind(2, entry.path);
      insert.ExecuteUpdate();
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kFailedToSaveFilesystem, e);
    return false;
  }
}

// Writes the set's row (giving the set its new row id), its folders, rules
// and names; `written` receives the folder patterns written back as their
// own rows.
void InsertSet(SqliteDatabase& db, SqliteStatementTable& inserts, BackupSet& set, FolderPatternList& written) {
  {
    const SqliteStatementInUse insert = inserts.Use(kSetRow);
    insert->Bind(1, set.name);
    insert->Bind(2, set.guid);
    insert->Bind(3, BoolColumn(set.user));
    insert->Bind(4, BoolColumn(set.selected));
    insert->Bind(5, BoolColumn(set.excluded));
    insert->Bind(6, BoolColumn(set.force_rules));
    insert->Bind(7, BoolColumn(set.force_selection));
    insert->Bind(8, BoolColumn(set.local_policy));
    insert->ExecuteUpdate();
  }
  const wxLongLong setId = db.GetLastRowId();
  set.id = setId.GetValue();

  FolderRowList folders = FileSelectionRows(set, written);
  for (const SelectionEntry& entry : set.vssSelection.GetAllEntries(kListLeaves)) {
    folders.push_back({entry.path, IsIncludedState(entry.state), nullptr});
  }
  for (const FolderRow& folder : folders) {
    const SqliteStatementInUse insert = inserts.Use(kFolderRow);
    insert->Bind(1, setId);
    insert->Bind(2, BoolColumn(folder.include));
    insert->Bind(3, folder.folder);
    insert->ExecuteUpdate();
  }

  for (size_t r = 0; r < set.rules.GetCount(); ++r) {
    const BackupSetRule& rule = set.rules[r];
    const SqliteStatementInUse insert = inserts.Use(kRuleRow);
    insert->Bind(1, setId);
    insert->Bind(2, BoolColumn(rule.include));
    insert->Bind(3, static_cast<int>(rule.type));
    insert->Bind(4, static_cast<int>(rule.op));
    insert->Bind(5, RuleValueText(rule));
    insert->Bind(6, wxLongLong(rule.size));
    insert->BindDateTime(7, rule.start_date);
    insert->BindDateTime(8, rule.end_date);
    insert->Bind(9, static_cast<int>(rule.and_op_group));
    insert->ExecuteUpdate();
  }

  for (const auto& name : set.names) {
    const SqliteStatementInUse insert = inserts.Use(kSetNameRow);
    insert->Bind(1, setId);
    insert->Bind(2, name.first);
    insert->Bind(3, name.second);
    insert->ExecuteUpdate();
  }
}

// Gives each set its new row id; `writtenPatterns` receives, per set, the
// folder patterns written back as their own rows.
bool SaveSets(SqliteDatabase& db, BackupSetCollection& collection, std::vector<FolderPatternList>& writtenPatterns) {
  try {
    SqliteTransaction transaction(db, SqliteTransaction::kDeferred);
    for (const char* sql : kClearSetTables) db.ExecuteUpdate(sql);
    SqliteStatementTable inserts(kSetInsertCount);
    inserts.Prepare(db, kSetInsertSql);
    for (size_t i = 0; i < collection.sets.size(); ++i) InsertSet(db, inserts, collection.sets[i], writtenPatterns[i]);
    for (const wxString& exclusion : collection.exclusions) {
      const SqliteStatementInUse insert = inserts.Use(kExclusionRow);
      insert->Bind(1, exclusion);
      insert->ExecuteUpdate();
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kFailedToSaveSets, e);
    return false;
  }
}

}  // namespace

BackupSetCollection::BackupSetCollection() = default;

BackupSetCollection::BackupSetCollection(const BackupSetList& sets, const std::set<wxString>& exclusions)
    : sets(sets), exclusions(exclusions) {}

BackupSetCollection::~BackupSetCollection() = default;

ConfigurationStore::ConfigurationStore(bool readOnly) : m_readOnly(readOnly) {
  const LoadOutcome outcome = LoadStore(*this);
  if (outcome == kLoaded) return;
  const bool repairable = outcome == kTablesMissing || outcome == kNotADatabase;
  if (repairable && !m_readOnly) {
    wxLogError(settings_text::kFailedToOpen);
    RecreateDefaultFile(outcome == kNotADatabase);
    if (LoadStore(*this) == kLoaded) return;
    wxLogError(settings_text::kFailedToOpenAgain);
  } else if (!repairable) {
    wxLogError(settings_text::kFailedToOpen);
  }
  // Whatever the file holds is not in the model: a save must not replace it.
  m_readOnly = true;
  sets.reset(new BackupSetCollection);
  fileSystem.reset(new SelectionTree(false, nullptr, false));
}

ConfigurationStore::~ConfigurationStore() = default;

bool ConfigurationStore::Load() { return LoadStore(*this) == kLoaded; }

bool ConfigurationStore::Save() {
  if (m_readOnly) return false;

  // Each group of tables has its own handler below; what comes before them
  // (the file that can't be opened, a schema recreated or a statement
  // prepared while another program holds the file) fails the save the same
  // way instead of reaching a caller that only asked whether it was saved.
  const auto save = [this]() {
    SqliteDatabase db;
    OpenConnection(db, wxEmptyString);
    SchemaState schema = CheckSchema(db);
    if (schema == kSchemaMissingTable) {
      wxLogError(settings_text::kMissingTable);
      RecreateSchema(db);
      schema = CheckSchema(db);
      if (schema != kSchemaComplete) {
        wxLogError(settings_text::kFailedToClear);
        return false;
      }
    }
    // A database error (logged by the check) is never a reason to recreate.
    if (schema != kSchemaComplete) return false;

    std::vector<FolderPatternList> writtenPatterns(sets->sets.size());
    if (!SaveNetworkRules(db, networkRules) || !SaveFilesystem(db, *fileSystem) ||
        !SaveSets(db, *sets, writtenPatterns)) {
      return false;
    }
    for (size_t i = 0; i < sets->sets.size(); ++i) sets->sets[i].folderPatterns.swap(writtenPatterns[i]);
    return true;
  };
  try {
    return save();
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kInvalidFile, GetConfigFilePath(kConfigDatabase), e);
    return false;
  }
}

void ConfigurationStore::AddFilesystemSelected(CompactPathSet& files, const CompactPathList& paths) const {
  if (!fileSystem) return;
  for (const wxString& path : paths) {
    if (IsIncludedState(fileSystem->GetState(path))) files.insert(path);
  }
}
