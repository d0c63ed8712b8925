// The configuration database "conf.dat": the backup sets with their folders,
// rules and localized names, the global exclusion list, the global file-system
// selection, the parameters sent by the servers and the mobile network rules.
// The service, the configurator and the shell extension open the file
// directly; every connection registers the SQL function NewGuid().
//
// Schema (text in UTF-8, booleans 0 and 1):
//   sets               guid, name, user, selected, excluded, force_rules,
//                      force_selection, local_policy; the rowid is the set id
//                      the other tables refer to
//   fsitems            set_id, include, folder (a "VSS\" folder names a
//                      system-state item); index fsitems_set_idx
//   rules              id (the order of a set's rules), set_id, include, type
//                      (0 to 6), operator, extensions, size, start_date,
//                      end_date, and_op_group; index rules_set_idx
//   exclusions         file
//   filesystem         state, folder
//   params             name, value (any type), forced
//   set_names          set_id, language, name
//   network_rules      id, guid, cascade, locked_priority, priority, carrier,
//                      bearer, the allow, warn and size-limit columns
//   network_rule_names network_rule_id, language, name
// The first six are the core schema that CreateSchema makes; CheckTables adds
// the other three when they are missing and upgrades older files in place:
// a rules table without and_op_group, a sets table without guid (the legacy
// id, name, user, selected) or without local_policy.
//
// Every upgrade step is one transaction, so a step that fails leaves the file
// as it was before that step. The schema is recreated only when core tables
// are missing (never because the file was locked, the disk full or a read
// failed), and a copy of the old file is kept beside it first whenever any
// of its tables held a row.
#pragma once

#include "common/foundation/NetworkConditions.h"
#include "common/foundation/PathSet.h"
#include "common/foundation/PathStorage.h"
#include "common/foundation/StringHashSet.h"
#include "common/settings/BackupSet.h"

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class SelectionTree;
class SqliteDatabase;

// The backup sets of a store, with the global exclusion list.
class BackupSetCollection {
 public:
  BackupSetCollection();
  BackupSetCollection(const BackupSetList& sets, const std::set<wxString>& exclusions);
  ~BackupSetCollection();

  // Sets with excluded 0 first, each part by name, as loaded.
  BackupSetList sets;
  // Sorted by case-sensitive comparison, each text once.
  std::set<wxString> exclusions;
};

typedef std::vector<NetworkRule> NetworkRuleList;

// The in-memory model of conf.dat: built once (loaded in the constructor),
// read and changed by its one user through the members, saved back whole
// zero or more times. Each load and save opens its own connection; a save
// rewrites every table it keeps and replaces what other stores saved.
class ConfigurationStore {
 public:
  // Loads the default conf.dat. A file without the core tables, or one
  // that is no database at all, is recreated (the old file kept beside it:
  // a copy of a database, the file itself otherwise) and loaded again,
  // unless the store is read-only, which then starts empty and leaves the
  // file alone. A load that fails otherwise (the file locked past the busy
  // time-out, a read error), or fails again after the recreation, starts
  // empty and makes the store read-only, so that no save can replace the
  // configuration with an empty one. Errors opening the file, and errors of
  // the recreation, are thrown.
  explicit ConfigurationStore(bool readOnly);
  ~ConfigurationStore();
  ConfigurationStore(const ConfigurationStore&) = delete;
  ConfigurationStore& operator=(const ConfigurationStore&) = delete;

  // Rereads every table (the constructor's work); true when the sets could
  // be listed. Errors in one set's rows or in the other tables are logged
  // and skipped. A folder row whose text is not just its own one path (a
  // path macro, or a row that found no path: a hive not loaded, a drive
  // absent) is remembered in the set's folderPatterns. A rule this version
  // can't evaluate is kept with the row's values; a date that can't be read
  // becomes the load time (logged when the rule compares it).
  [[nodiscard]] bool Load();
  // Writes the model back in three transactions (network rules, the
  // file-system selection, the sets with the exclusions); true when all
  // three committed. Gives each set its new row id. False at once for a
  // read-only store. A folder pattern is written back as its one row in
  // place of its paths while they all keep the pattern's selection and the
  // row gives the same selection back; otherwise the paths are written. A
  // successful save leaves in folderPatterns the patterns it wrote.
  [[nodiscard]] bool Save();

  // Adds to the file set each path that the file-system selection includes
  // (selected or inheriting, 0x120).
  void AddFilesystemSelected(CompactPathSet& files, const CompactPathList& paths) const;

  bool IsReadOnly() const { return m_readOnly; }

  // Adds the sets of a set definition file to the model (SetDefinitionFile.h;
  // saving is the caller's): 0, or 1 the file can't be opened, 2 a set has
  // the name of another set, 3 a parse error or an invalid set, 4 a
  // character-set error. A file that fails leaves the model as it was.
  [[nodiscard]] int32_t AddBackupSet(const wxString& path);

  std::unique_ptr<BackupSetCollection> sets;
  std::unique_ptr<SelectionTree> fileSystem;  // the table filesystem
  NetworkRuleList networkRules;               // by locked_priority, then priority
  int32_t counter = 0;

  // --- The schema ---------------------------------------------------------

  // NewGuid(): a new GUID as text, 36 lower-case characters without braces
  // (the empty text when none can be made). One instance serves every
  // connection of the process. The wrapper calls it through Execute.
  class wxSQLite3NewGuidFunction : public wxSQLite3ScalarFunction {
   public:
    ~wxSQLite3NewGuidFunction() override;
    void Execute(wxSQLite3FunctionContext& ctx) override { Function(ctx); }
    void Function(wxSQLite3FunctionContext& ctx);
  };

  // What CheckSchema found.
  enum SchemaState {
    kSchemaComplete,      // all tables there (after the upgrades)
    kSchemaMissingTable,  // a core table is missing; nothing was changed
    kSchemaError,         // a database error, logged; earlier steps stay done
  };

  // Opens the file (the empty path: the default conf.dat) on the connection
  // and registers NewGuid. Throws when it can't be opened.
  static void OpenConnection(SqliteDatabase& db, const wxString& path);
  static void RegisterNewGuid(SqliteDatabase& db);

  // Drops and creates sets and fsitems, and unless keepOtherTables also
  // rules, exclusions, filesystem and params; set_names is emptied with the
  // sets it names, and the network rule tables are left alone. Without a connection it works on the default
  // conf.dat. All in one transaction (a savepoint inside one already open);
  // throws when a table can't be created or dropped.
  static void CreateSchema(SqliteDatabase* db, bool keepOtherTables);

  // True when the schema is complete, after upgrading it in place; false
  // when a core table is missing (not logged) or a database error occurred
  // (logged as "Invalid config database: %s").
  [[nodiscard]] static bool CheckTables(SqliteDatabase& db);
  // The same check, telling the two failures apart.
  static SchemaState CheckSchema(SqliteDatabase& db);

  // Opens the file (empty: the default conf.dat) and checks its tables. With
  // repair, missing core tables are recreated (a copy of the old file kept
  // first). False when a database error occurred: the file can't be opened,
  // is not a database, is locked past the busy time-out, or the check or the
  // repair failed; logged as "Invalid config db %s: %s" unless the check
  // logged it. True otherwise, also when core tables are missing and repair
  // was not asked for.
  [[nodiscard]] static bool CheckDatabase(const wxString& path, bool repair);

  // The check of a configuration database that the servers sent, before
  // anything is merged from it. The file is opened read-only, in the
  // engine's defensive mode and with trusted_schema off, and is never
  // changed. False (logged as "Invalid config db %s: %s") when it is no
  // valid configuration database: it can't be opened, is no database or a
  // damaged one, holds a trigger, a view or a virtual table, or lacks a core
  // table or a column of one; the tables the upgrades add must have their
  // columns when present. Unlike CheckDatabase, a missing table is a
  // failure here: the caller deletes a file that fails.
  [[nodiscard]] static bool CheckDownloadedDatabase(const wxString& path);

  // The upgrade steps and table creations; each throws on failure and, when
  // it runs several statements, runs them in one transaction. MigrateSetGuids
  // rebuilds a legacy sets table with a new GUID per set, keeping the set ids
  // and so the rows of fsitems, rules and set_names that refer to them.
  static void MigrateSetGuids(SqliteDatabase& db);
  static void CreateSetNamesTable(SqliteDatabase& db);
  static void CreateNetworkRuleTables(SqliteDatabase& db);
  static void AddRuleGroupColumn(SqliteDatabase& db);
  static void CreateParamsTable(SqliteDatabase& db);

  // True when every core table exists. Throws on a database error.
  static bool HasCoreTables(SqliteDatabase& db);

  // Before the schema is recreated: when any table of the file holds a row,
  // writes a copy of the file beside it (logging where) and returns its
  // path; the empty text when there is nothing to keep. Throws when the copy
  // can't be made, and the schema must then stay as it is.
  static wxString KeepCopyAside(SqliteDatabase& db);

  // Keeps a copy aside and recreates the core schema, in one transaction.
  static void RecreateSchema(SqliteDatabase& db);

 private:
  bool m_readOnly;
};
