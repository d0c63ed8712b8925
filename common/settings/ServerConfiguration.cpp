/*
 * Applies a configuration downloaded from the server to a local configuration database and to the
 * stored settings. Apply checks both databases and, when their text encodings differ, works on a
 * converted copy. Merge then writes the parameters to the settings sections, updates the folder
 * selection, the sets and the network rules, and copies the parameter table last, because the
 * earlier steps still read the old switches from the target. Each table step attaches the source
 * file to the target's connection and runs in a transaction of its own, so one failed step doesn't
 * undo the others. The remaining functions hash the forced settings, write them out again and
 * clear flags of settings no longer forced.
 */
#include "common/settings/ServerConfiguration.h"

#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/ConfigDatabase.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsLogTexts.h"
#include "common/settings/SettingsSection.h"
#include "platform/files.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// --- Names -----------------------------------------------------------------------


constexpr const char* kConfigVersion = "state.config_version";
// This and the next two switches are read from both databases, and one being on in either is
// enough. A switch the server has just turned off therefore still has its effect in the merge that
// brings the news.
constexpr const char* kForceFilesystem = "options.forcefs";
constexpr const char* kForceSets = "options.forcesets";
constexpr const char* kLockUserNetworkRules = "options.lockusernetworkrules";
constexpr const char* kShowGrayList = "options.showgraylist";
constexpr const char* kVssBackupSetSupport = "options.vssbackupsetsupport";

// The highest configuration format this client applies.
constexpr int32_t kSupportedConfigVersion = 1;
// Integers from here on don't fit a REG_DWORD.
constexpr int64_t kFirstSixtyFourBitValue = INT64_C(4294967296);

// Appended to the download's path, so the converted copy lies next to it.
constexpr const char* kEncodingCopySuffix = "_encoding";

// --- Statements ------------------------------------------------------------------

constexpr const char* kAttachSource = "ATTACH DATABASE ? AS source";
// The statements below name the attached file by this schema. A table name without it means the
// target's own table, as the engine looks in the main database before attached ones.
constexpr const char* kDetachSource = "DETACH source";

// The delete comes first so that parameters the server has dropped disappear from the target as
// well.
constexpr const char* kCopyParamsSql[] = {
    "DELETE FROM params",
    "INSERT INTO params SELECT name, value, forced FROM source.params",
};

// Naming the columns makes the copy independent of their order in the downloaded table.
constexpr const char* kReplaceFilesystemSql[] = {
    "DELETE FROM filesystem",
    "INSERT INTO filesystem (state, folder) SELECT state, folder FROM source.filesystem",
};

// The row ids of sets are copied as they are, since the set_id values of rules, fsitems and
// set_names refer to them. That works only because all five tables are emptied first, so no local
// row can hold the same id.
constexpr const char* kReplaceSetsSql[] = {
    "DELETE FROM exclusions",
    "DELETE FROM rules",
    "DELETE FROM fsitems",
    "DELETE FROM sets",
    "DELETE FROM set_names",
    "INSERT INTO sets (rowid, guid, name, user, selected, excluded, force_rules, force_selection)\n"
    "SELECT rowid, guid, name, user, selected, excluded, force_rules, force_selection FROM source.sets",
    "INSERT INTO rules (set_id, include, type, operator, extensions, size, start_date, end_date, and_op_group)\n"
    "SELECT set_id, include, type, operator, extensions, size, start_date, end_date, and_op_group FROM source.rules",
    "INSERT INTO fsitems (set_id, include, folder) SELECT set_id, include, folder FROM source.fsitems",
    "INSERT INTO exclusions (file) SELECT file FROM source.exclusions",
    "INSERT INTO set_names (set_id, language, name) SELECT set_id, language, name FROM source.set_names",
};

// The ids are kept here, as both tables are replaced whole and the names go on matching their
// rules.
constexpr const char* kReplaceNetworkRulesSql[] = {
    "DELETE FROM network_rule_names",
    "DELETE FROM network_rules",
    ("INSERT INTO network_rules (id, guid, cascade, locked_priority, priority, carrier, bearer, allow_auto_backups, "
     "allow_manual_backups, disallow_backups_larger_than, warn_manual_backups, allow_restores, "
     "disallow_restores_larger_than, warn_restores) SELECT id, guid, cascade, locked_priority, priority, carrier, "
     "bearer, allow_auto_backups, allow_manual_backups, disallow_backups_larger_than, warn_manual_backups, "
     "allow_restores, disallow_restores_larger_than, warn_restores FROM source.network_rules"),
    ("INSERT INTO network_rule_names (network_rule_id, language, name) SELECT network_rule_id, language, name FROM "
     "source.network_rule_names"),
};

// Locked network rules only.
constexpr const char* kUnlockedByServerSql =
    "SELECT t.guid FROM network_rules t INNER JOIN source.network_rules s ON t.guid=s.guid WHERE "
    "t.locked_priority<>0 AND s.locked_priority=0";
// Has to run before the locked rules are deleted: the subquery finds the names through the very
// rows that the next statement removes.
constexpr const char* kDeleteLockedRuleNamesSql =
    "DELETE FROM network_rule_names WHERE network_rule_id IN (SELECT id FROM network_rules WHERE locked_priority<>0)";
constexpr const char* kDeleteLockedRulesSql = "DELETE FROM network_rules WHERE locked_priority<>0";
// Ordered by id so that the rules are added to the target in the order the server gave them.
constexpr const char* kSourceRulesSql = "SELECT id, guid, locked_priority FROM source.network_rules ORDER BY id";
// Leaves the id out, unlike the whole replacement above: unlocked local rules stay in the table
// and may already use it. The target assigns a new one.
constexpr const char* kInsertSourceRuleSql =
    "INSERT INTO network_rules (guid, cascade, locked_priority, priority, carrier, bearer, allow_auto_backups, "
    "allow_manual_backups, disallow_backups_larger_than, warn_manual_backups, allow_restores, "
    "disallow_restores_larger_than, warn_restores) SELECT guid, cascade, locked_priority, priority, carrier, bearer, "
    "allow_auto_backups, allow_manual_backups, disallow_backups_larger_than, warn_manual_backups, allow_restores, "
    "disallow_restores_larger_than, warn_restores FROM source.network_rules WHERE id=?";
constexpr const char* kInsertSourceRuleNamesSql =
    "INSERT INTO network_rule_names (network_rule_id, language, name) SELECT ?, language, name FROM "
    "source.network_rule_names WHERE network_rule_id=?";

// Sets merged by guid.
constexpr const char* kForcedRulesSetsSql =
    "SELECT ts.guid FROM sets AS ts INNER JOIN source.sets AS ss\n"
    "ON ss.guid=ts.guid WHERE ss.force_rules=1 OR ts.force_rules=1";
// A set forced on either side qualifies. One that was forced here and is free on the server takes
// the server's value once more before its flag is cleared.
constexpr const char* kForcedSelectionSetsSql =
    "SELECT ts.guid FROM sets AS ts INNER JOIN source.sets AS ss\n"
    "ON ss.guid=ts.guid WHERE ss.force_selection=1 OR ts.force_selection=1";
// The outer join leaves ts.guid null for sets the target lacks. A new set that the server doesn't
// force is not added.
constexpr const char* kForcedNewSetsSql =
    "SELECT ss.guid FROM source.sets AS ss LEFT OUTER JOIN sets AS ts\n"
    "ON ss.guid=ts.guid WHERE ts.guid IS NULL AND (ss.force_rules=1 OR ss.force_selection=1)";
// A set that is gone from the server stays with its contents and only loses its force flags. Sets
// with local_policy set are left alone.
constexpr const char* kUnforceVanishedSetsSql =
    "UPDATE sets SET force_rules=0, force_selection=0 WHERE local_policy=0 AND NOT EXISTS( SELECT NULL FROM "
    "source.sets AS ss WHERE ss.guid=sets.guid LIMIT 1)";
// The guid appears three times as ?1, so a single bind serves all of them.
constexpr const char* kTakeNameAndExcludedSql =
    "UPDATE sets SET name=(SELECT ss.name FROM source.sets AS ss WHERE ss.guid=?1 LIMIT 1), "
    "excluded=(SELECT ss.excluded FROM source.sets AS ss WHERE ss.guid=?1 LIMIT 1) WHERE guid=?1";
constexpr const char* kTakeSelectedSql =
    "UPDATE sets SET selected=(SELECT ss.selected FROM source.sets AS ss WHERE ss.guid=?1 LIMIT 1) WHERE guid=?1";
// Without the row id, which may be taken in the target. The contents of the set therefore have to
// be translated from the source's id to the new one.
constexpr const char* kInsertSourceSetSql =
    "INSERT INTO sets (guid, name, user, selected, excluded, force_rules, force_selection)\n"
    "SELECT guid, name, user, selected, excluded, force_rules, force_selection FROM source.sets WHERE guid=?";
// Kept apart from the statements that take the contents, because the flags may change only after
// the forced sets have been dealt with.
constexpr const char* kTakeForceRulesSql =
    "UPDATE sets SET force_rules=(SELECT ss.force_rules FROM source.sets AS ss WHERE ss.guid=?1 LIMIT 1) "
    "WHERE guid=?1";
constexpr const char* kTakeForceSelectionSql =
    "UPDATE sets SET force_selection=(SELECT ss.force_selection FROM source.sets AS ss WHERE ss.guid=?1 LIMIT 1) "
    "WHERE guid=?1";
// The same guid usually has different row ids in the two databases, so each side is asked
// separately.
constexpr const char* kTargetSetIdSql = "SELECT rowid FROM sets WHERE guid=?";
constexpr const char* kSourceSetIdSql = "SELECT rowid FROM source.sets WHERE guid=?";
constexpr const char* kClearSetContentSql[] = {
    "DELETE FROM rules WHERE set_id=?",
    "DELETE FROM fsitems WHERE set_id=?",
    "DELETE FROM set_names WHERE set_id=?",
};
// The first parameter is the target's set id, which is written; the second is the source's, which
// is searched for.
constexpr const char* kCopySetContentSql[] = {
    "INSERT INTO rules (set_id, include, type, operator, extensions, size, start_date, end_date, and_op_group)\n"
    "SELECT ?, include, type, operator, extensions, size, start_date, end_date, and_op_group FROM source.rules "
    "WHERE source.rules.set_id=?",
    "INSERT INTO fsitems (set_id, include, folder) SELECT ?, include, folder FROM source.fsitems WHERE "
    "source.fsitems.set_id=?",
    "INSERT INTO set_names (set_id, language, name) SELECT ?, language, name FROM source.set_names WHERE "
    "source.set_names.set_id=?",
};

// "VSS\%": the backslash is a plain character of the pattern.
constexpr const char* kVssSetsSql =
    "SELECT sets.guid, fsitems.folder FROM sets, fsitems WHERE sets.rowid = fsitems.set_id AND fsitems.folder "
    "LIKE 'VSS\\%' ORDER BY guid, folder";
// The fixed order keeps the hash the same when only the order of the rows in the table has
// changed.
constexpr const char* kForcedSetsSql =
    "SELECT guid, force_rules, force_selection FROM sets WHERE force_rules=1 OR force_selection=1 ORDER BY guid";

// --- Helpers ---------------------------------------------------------------------

wxDateTime Epoch() { return wxDateTime(static_cast<time_t>(0)); }

// Compares the paths without regard to case. When the configuration path can't be determined the
// answer is no, so no rescan is requested on a guess.
bool IsConfigurationDatabase(const ConfigDatabase& db) {
  const wxString configDatabase = GetConfigFilePath(kConfigDatabase);
  return !configDatabase.empty() && db.GetPath().IsSameAs(configDatabase, false);
}

// A switch parameter; a failed read counts as off.
bool SwitchIsOn(ConfigDatabase& db, const char* name) {
  bool value = false;
  bool forced = false;
  return db.GetBoolParam(name, value, forced) && value;
}

// Only the forced flag matters; the text is read because the call delivers both. No database and a
// failed read both count as not forced.
bool IsForcedIn(ConfigDatabase* db, const wxString& name) {
  if (db == nullptr) return false;
  wxString text;
  bool forced = false;
  return db->GetParamAsText(name, text, forced) && forced;
}

MemoryBuffer ToMemoryBuffer(const wxMemoryBuffer& bytes) {
  MemoryBuffer buffer(bytes.GetDataLen());
  // An empty blob gives an empty buffer without a call that passes a pointer to nothing.
  if (bytes.GetDataLen() > 0) buffer.AppendData(bytes.GetData(), bytes.GetDataLen());
  return buffer;
}

// The engine's name of its text encoding ("UTF-8", "UTF-16le" ...); empty
// when it can't be read.
wxString TextEncoding(SqliteDatabase& db) {
  try {
    wxSQLite3ResultSet row = db.ExecuteQuery("PRAGMA encoding");
    return row.NextRow() ? row.GetString(0) : wxString();
  } catch (const wxSQLite3Exception&) {
    // An empty name makes Apply skip the comparison of encodings instead of rejecting the
    // download.
    return wxString();
  }
}

// The first column of each row, each text once, in the order of the rows.
std::vector<wxString> FirstOccurrences(SqliteDatabase& db, const char* sql) {
  std::vector<wxString> texts;
  // A guid that occurs more than once in a table makes the joins return it repeatedly. The set
  // filters the repeats while the vector keeps the order.
  std::set<wxString> seen;
  wxSQLite3ResultSet rows = db.ExecuteQuery(sql);
  while (rows.NextRow()) {
    const wxString text = rows.GetString(0);
    if (seen.insert(text).second) texts.push_back(text);
  }
  return texts;
}

// Stops at the first statement that throws. Undoing the ones before it is left to the caller's
// transaction.
void ExecuteAll(SqliteDatabase& db, const char* const* statements, size_t count) {
  for (size_t i = 0; i < count; ++i) db.ExecuteUpdate(statements[i]);
}

// Takes the number of statements from the array type, so a statement added to a list is run
// without a count to keep in step.
template <size_t N>
void ExecuteAll(SqliteDatabase& db, const char* const (&statements)[N]) {
  ExecuteAll(db, statements, N);
}

// Runs the statement once for each text, bound as ?1.
void ForEachText(SqliteDatabase& db, const char* sql, const std::vector<wxString>& texts) {
  // Prepared once and used again for each text. With no texts nothing is executed.
  wxSQLite3Statement statement = db.PrepareStatement(sql);
  for (const wxString& text : texts) {
    statement.Bind(1, text);
    statement.ExecuteUpdate();
    // The engine refuses new values for a statement that has run and not been reset, so the next
    // round's bind depends on this.
    statement.Reset();
  }
}

// The row id of the first row the query gives for the text; false when none.
bool FirstRowId(SqliteDatabase& db, const char* sql, const wxString& text, wxLongLong& rowId) {
  // rowId is left unchanged when there is no row, so callers have to look at the result first.
  wxSQLite3Statement query = db.PrepareStatement(sql);
  query.Bind(1, text);
  wxSQLite3ResultSet row = query.ExecuteQuery();
  if (!row.NextRow()) return false;
  rowId = row.GetInt64(0);
  return true;
}

void RunWithTwoIds(SqliteDatabase& db, const char* sql, wxLongLong first, wxLongLong second) {
  wxSQLite3Statement statement = db.PrepareStatement(sql);
  statement.Bind(1, first);
  statement.Bind(2, second);
  statement.ExecuteUpdate();
}

// Lets a unique_ptr finalize the raw statement, also when AttachSource leaves by an exception.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The file the engine has open as the connection's main database, in the
// engine's own form of the name (which the attach takes back unchanged).
std::string EngineFileName(SqliteDatabase& db) {
  sqlite3* handle = db.Handle();
  // The engine gives null or an empty name for a database without a file. Such a source can't be
  // attached, and the same error covers a connection that is no longer open, for instance because
  // an earlier step failed to reopen it.
  const char* name = handle != nullptr ? sqlite3_db_filename(handle, "main") : nullptr;
  if (name == nullptr || *name == '\0') throw wxSQLite3Exception(SQLITE_MISUSE, "the source database is not open");
  // Returned as a copy, because the engine's pointer belongs to the connection and the caller
  // closes that next.
  return name;
}

// ATTACH with the file name as a bound value: the name is never SQL text.
// Bound through the engine itself so that the name's bytes pass unchanged.
void AttachSource(SqliteDatabase& db, const std::string& file) {
  sqlite3* handle = db.Handle();
  if (handle == nullptr) throw wxSQLite3Exception(SQLITE_MISUSE, "the target database is not open");
  // Prepare leaves this null on failure. The unique_ptr then has nothing to finalize, and the
  // steps below are skipped through result.
  sqlite3_stmt* raw = nullptr;
  int result = sqlite3_prepare_v2(handle, kAttachSource, -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw);
  if (result == SQLITE_OK) {
    // The length is passed explicitly, and SQLITE_TRANSIENT has the engine make its own copy of
    // the bytes.
    result = sqlite3_bind_text(raw, 1, file.data(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
  }
  if (result == SQLITE_OK) result = sqlite3_step(raw);
  // An attach returns no rows, so success is SQLITE_DONE. The message is fetched while the
  // exception is being built, before unwinding finalizes the statement and could change the
  // connection's last error.
  if (result != SQLITE_DONE) throw wxSQLite3Exception(result, wxString::FromUTF8(sqlite3_errmsg(handle)));
}

// Whether the connection trusts schemas (the engine's default does); false
// when that can't be read, so that it is then never turned back on.
bool TrustsSchemas(SqliteDatabase& db) {
  try {
    return db.ExecuteScalar("PRAGMA trusted_schema") != 0;
  } catch (const wxSQLite3Exception&) {
    return false;
  }
}

// The frame of every merge member: the source's file attached to the target
// (untrusted while there), the member's statements in one transaction, both
// databases open with fresh statements afterwards whatever happened. On a
// failure the transaction is rolled back and the error logged with the
// member's text.
bool RunMerge(ConfigDatabase& source, ConfigDatabase& target, const char* failureText,
              const std::function<void(SqliteDatabase&)>& statements) {
  SqliteDatabase& db = target.GetDatabase();
  // Read before the setting is changed, so that a connection which didn't trust schemas to begin
  // with is not switched on at the end.
  const bool trusted = TrustsSchemas(db);
  // These two flags record how far the sequence got, so the handler undoes just the steps that
  // took place.
  bool sourceClosed = false;
  bool attached = false;
  wxString failure;
  try {
    // The name has to be read before the source is closed, as only the open connection knows it.
    const std::string file = EngineFileName(source.GetDatabase());
    source.CloseDatabase();
    sourceClosed = true;
    // Set before the attach, so the downloaded schema is never present on a connection that trusts
    // it.
    db.ExecuteUpdate("PRAGMA trusted_schema=OFF");
    AttachSource(db, file);
    attached = true;
    {
      // In a block of its own: if the statements throw, leaving it without the commit rolls back.
      // It also ends the transaction before the detach, as the engine won't detach a database that
      // a transaction is using.
      SqliteTransaction transaction(db);
      statements(db);
      transaction.Commit();
    }
    db.ExecuteUpdate(kDetachSource);
    attached = false;
    source.ReopenDatabase();
    sourceClosed = false;
  } catch (const wxSQLite3Exception& e) {
    // The first error is the one that gets logged. Errors during the cleanup below are swallowed
    // so that they don't hide it.
    failure = e.GetMessage();
    // The transaction has been rolled back when its scope ended.
    if (attached) {
      try {
        db.ExecuteUpdate(kDetachSource);
        // Reached only if the detach worked. If it threw, the flag stays set and schema trust
        // remains off for this connection.
        attached = false;
      } catch (const wxSQLite3Exception&) {
      }
    }
    if (sourceClosed) {
      try {
        // If this fails as well, the source stays closed and a later step on it ends in its own
        // error.
        source.ReopenDatabase();
      } catch (const wxSQLite3Exception&) {
      }
    }
  }
  // The downloaded schema is gone from this connection only once detached.
  if (trusted && !attached) {
    try {
      db.ExecuteUpdate("PRAGMA trusted_schema=ON");
    } catch (const wxSQLite3Exception&) {
    }
  }
  try {
    // Runs after success and failure alike, since the target is used again by the next step. A
    // failure here makes the result false even though the merge itself has been committed.
    target.PrepareStatements();
  } catch (const wxSQLite3Exception& e) {
    if (failure.empty()) failure = e.GetMessage();
  }
  if (failure.empty()) return true;
  // failureText is a format with a place for the engine's message.
  wxLogError(failureText, failure);
  return false;
}

// --- The members' statements -------------------------------------------------------

void MergeLockedNetworkRules(SqliteDatabase& db) {
  // Read before the deletes, because the query looks for rules that are still locked in the
  // target.
  const std::vector<wxString> unlocked = FirstOccurrences(db, kUnlockedByServerSql);
  const std::set<wxString> unlockedByServer(unlocked.begin(), unlocked.end());
  db.ExecuteUpdate(kDeleteLockedRuleNamesSql);
  db.ExecuteUpdate(kDeleteLockedRulesSql);

  // The ids are gathered first, so the query over the source's rules has ended before the inserts
  // begin.
  std::vector<wxLongLong> sourceIds;
  {
    wxSQLite3ResultSet rules = db.ExecuteQuery(kSourceRulesSql);
    while (rules.NextRow()) {
      // Takes rules the server locks, and rules that were locked here and are now free on the
      // server. The latter were deleted above and would otherwise vanish; they come back unlocked.
      // A rule unlocked on both sides keeps its local form.
      if (rules.GetInt64(2) != 0 || unlockedByServer.count(rules.GetString(1)) != 0) {
        sourceIds.push_back(rules.GetInt64(0));
      }
    }
  }
  // Each rule just taken over gets its names, under its new id.
  wxSQLite3Statement insertRule = db.PrepareStatement(kInsertSourceRuleSql);
  for (const wxLongLong& sourceId : sourceIds) {
    insertRule.Bind(1, sourceId);
    insertRule.ExecuteUpdate();
    insertRule.Reset();
    // The new id must be fetched before any name is inserted, since that insert would change it.
    // If source rule 7 became rule 12 here, its names are read under 7 and written under 12.
    RunWithTwoIds(db, kInsertSourceRuleNamesSql, db.GetLastRowId(), sourceId);
  }
}

void MergeSetsByGuid(SqliteDatabase& db) {
  // All three lists are read before the first change. The updates below overwrite the flags these
  // queries test, and once the new sets are inserted the third query would no longer find them.
  const std::vector<wxString> forcedRules = FirstOccurrences(db, kForcedRulesSetsSql);
  const std::vector<wxString> forcedSelection = FirstOccurrences(db, kForcedSelectionSetsSql);
  const std::vector<wxString> forcedNew = FirstOccurrences(db, kForcedNewSetsSql);

  // Touches only sets missing from the source, and the lists hold only guids found there, so the
  // steps don't get in each other's way.
  db.ExecuteUpdate(kUnforceVanishedSetsSql);
  ForEachText(db, kTakeNameAndExcludedSql, forcedRules);
  // For a set forced only in its selection this column is all it takes over, apart from the flag.
  // Its name and rules stay local.
  ForEachText(db, kTakeSelectedSql, forcedSelection);
  ForEachText(db, kInsertSourceSetSql, forcedNew);
  // The flags come after the values. With 1 here and 0 on the server, the set takes the server's
  // name and, below, its rules, then becomes 0, and the next merge leaves it to the user. New sets
  // brought their flags with the insert.
  ForEachText(db, kTakeForceRulesSql, forcedRules);
  ForEachText(db, kTakeForceSelectionSql, forcedSelection);

  // Rules, folders and translated names are copied for sets with forced rules and for new ones.
  // Sets forced only in their selection are deliberately absent.
  std::vector<wxString> contentFromSource = forcedRules;
  contentFromSource.insert(contentFromSource.end(), forcedNew.begin(), forcedNew.end());
  for (const wxString& guid : contentFromSource) {
    wxLongLong targetId;
    wxLongLong sourceId;
    // Without an id on both sides there is nothing to clear or to copy from, so such a guid is
    // passed over.
    if (!FirstRowId(db, kTargetSetIdSql, guid, targetId) || !FirstRowId(db, kSourceSetIdSql, guid, sourceId)) {
      continue;
    }
    // The old contents go first, so that the copied rules replace the local ones instead of piling
    // up beside them.
    for (const char* sql : kClearSetContentSql) {
      wxSQLite3Statement clear = db.PrepareStatement(sql);
      clear.Bind(1, targetId);
      clear.ExecuteUpdate();
    }
    for (const char* sql : kCopySetContentSql) RunWithTwoIds(db, sql, targetId, sourceId);
  }
}

// --- Converting a download to the target's text encoding ---------------------

// The source's tables, indexes and rows, loaded into a new file in the given
// encoding. Throws the engine's error.
void WriteEncodingCopy(ConfigDatabase& source, const wxString& copyPath, const wxString& encoding) {
  // The whole database passes through memory as SQL text. Running that text in a new file is what
  // changes the encoding, as the engine can't change it once a database has been created.
  wxMemoryOutputStream dump;
  source.GetDatabase().DumpToStream(dump);
  const size_t length = dump.GetLength();
  // A string is used because it keeps a terminating zero after the text, which the dump's loader
  // needs. An empty dump gives an empty string.
  std::string text(length, '\0');
  if (length > 0) dump.CopyTo(&text[0], length);

  SqliteDatabase copy;
  copy.Open(copyPath);
  // The copy holds what the server sent, and is as little trusted.
  copy.ExecuteUpdate("PRAGMA trusted_schema=OFF");
  wxString quoted = encoding;
  quoted.Replace("'", "''");
  copy.ExecuteUpdate("PRAGMA encoding='" + quoted + "'");
  copy.ExecuteDump(text.c_str());
  // Closed here so that Apply can open the finished file on a connection of its own.
  copy.Close();
}

void DeleteCopy(const wxString& path) { DeleteDatabaseFile(path); }

// Declared ahead because the two functions call each other. The second call passes mayConvert as
// false, so the recursion ends after one level.
int32_t Apply(const wxString& downloadedPath, const wxString& targetPath, bool full, bool mayConvert);

int32_t ApplyInTargetEncoding(ConfigDatabase& source, ConfigDatabase& target, const wxString& downloadedPath,
                              const wxString& targetPath, const wxString& encoding, bool full) {
  const wxString copyPath = downloadedPath + kEncodingCopySuffix;
  // A copy left by an interrupted run would already hold the tables.
  DeleteCopy(copyPath);
  try {
    WriteEncodingCopy(source, copyPath, encoding);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kEncodingChangeFailed, e);
    // Removes whatever was written before the error, so no half-filled copy is left beside the
    // download.
    DeleteCopy(copyPath);
    return settings_result::kResultServerConfigurationInvalid;
  }
  // Apply opens the target anew, so both connections are closed first and don't compete with it
  // for the files.
  source.CloseDatabase();
  target.CloseDatabase();
  // The target path is handed on unchanged: an empty one still has to mean the local configuration
  // further down.
  const int32_t result = Apply(copyPath, targetPath, full, false);
  // By now the inner call's databases have been destroyed, so nothing has the copy open any more.
  DeleteCopy(copyPath);
  return result;
}

// --- The merge ---------------------------------------------------------------------

int32_t Merge(ConfigDatabase& source, ConfigDatabase& target, bool toConfigDatabase, bool full) {
  // The steps below put their call in front of "&& merged", so each one runs even if an earlier
  // one failed, and a single failure is enough to make the result false.
  bool merged = true;
  bool changed = false;

  // Comes before the tables are touched, because it asks the target which parameters were forced
  // until now.
  ApplyParamsToRegistry(source, &target, full, false);
  // Puts the time of the last scheduled backup back to the start of 1970, whatever the steps below
  // do.
  SetLastScheduledBackup(Epoch());

  if (full || SwitchIsOn(source, kForceFilesystem) || SwitchIsOn(target, kForceFilesystem)) {
    merged = ReplaceFilesystem(source, target) && merged;
    // Scan requests concern the machine's own selection, so they are made only if the merge goes
    // to the local configuration and not to a file named by the caller.
    if (toConfigDatabase) SetFsScan(true);
    changed = true;
  }

  // Taken before the sets change, to be compared with the same query afterwards. For another
  // target it stays empty, which turns the comparison off.
  const wxString vssBefore = IsConfigurationDatabase(target) ? GetVssSetsChecksum(target) : wxString();
  if (full || SwitchIsOn(source, kForceSets) || SwitchIsOn(target, kForceSets)) {
    merged = ReplaceSets(source, target) && merged;
    if (toConfigDatabase) SetSetScan(true);
    changed = true;
  } else {
    // MergeSets requests the scan and updates the modification time itself, so changed is left
    // alone in this branch.
    merged = MergeSets(source, target) && merged;
  }

  const bool replaceRules =
      full || SwitchIsOn(source, kLockUserNetworkRules) || SwitchIsOn(target, kLockUserNetworkRules);
  merged = MergeNetworkRules(source, target, replaceRules) && merged;

  if (!vssBefore.empty() && GetVssSetsChecksum(target) != vssBefore) SetVssScan(true);

  // Has to stay last among the table steps. Earlier, it would overwrite the target's switches that
  // the conditions above still read.
  merged = CopyParams(source, target) && merged;

  if (changed && toConfigDatabase) SetLocalConfigMTime(wxDateTime::Now());
  // A failure doesn't take back the steps that succeeded. The target then holds a mix of new and
  // old tables, and the caller learns it from the code.
  return merged ? settings_result::kResultSuccess : settings_result::kResultServerConfigurationMergeFailed;
}

int32_t Apply(const wxString& downloadedPath, const wxString& targetPath, bool full, bool mayConvert) {
  // An empty download path would open the local configuration as the source.
  if (downloadedPath.empty()) {
    wxLogError(settings_text::kInvalidServerConfiguration);
    return settings_result::kResultServerConfigurationInvalid;
  }
  ConfigDatabase source(downloadedPath, false, ConfigDatabase::kForeignFile);
  ConfigDatabase target(targetPath, true);
  if (!source.IsOk()) {
    wxLogError(settings_text::kInvalidServerConfiguration);
    return settings_result::kResultServerConfigurationInvalid;
  }
  if (!target.IsOk()) {
    wxLogError(settings_text::kCorruptLocalConfiguration);
    return settings_result::kResultLocalConfigurationCorrupt;
  }

  int32_t version = 0;
  bool forced = false;
  // A download that can't supply a version is treated as supported. Version 1 goes on, while
  // version 2 ends here before anything has been written.
  if (source.GetIntParam(kConfigVersion, version, forced) && version > kSupportedConfigVersion) {
    wxLogError(settings_text::kForcingClientUpgrade);
    return settings_result::kResultServerConfigurationNeedsUpgrade;
  }

  const wxString sourceEncoding = TextEncoding(source.GetDatabase());
  const wxString targetEncoding = TextEncoding(target.GetDatabase());
  // An encoding that couldn't be read doesn't count as different. With a UTF-16le download and a
  // UTF-8 target, for example, the work goes through a UTF-8 copy.
  if (!sourceEncoding.empty() && !targetEncoding.empty() && sourceEncoding != targetEncoding) {
    // The copy is made in the target's encoding; one that still differs
    // can't be attached.
    if (!mayConvert) {
      wxLogError(settings_text::kInvalidServerConfiguration);
      return settings_result::kResultServerConfigurationInvalid;
    }
    return ApplyInTargetEncoding(source, target, downloadedPath, targetPath, targetEncoding, full);
  }

  // The merge's statements need the whole schema (network rules, local
  // policy), which a conf.dat the open has just created lacks; this adds it
  // in place, as every other opener of conf.dat does. A failure is logged,
  // and the members that need the missing tables then fail.
  ConfigurationStore::RegisterNewGuid(target.GetDatabase());
  static_cast<void>(ConfigurationStore::CheckTables(target.GetDatabase()));

  // An empty target path stands for the local configuration, which is what the third argument
  // says.
  return Merge(source, target, targetPath.empty(), full);
}

}  // namespace

// --- Operations ----------------------------------------------------------------------

int32_t ApplyServerConfiguration(const wxString& downloadedPath, const wxString& targetPath, bool full) {
  return Apply(downloadedPath, targetPath, full, true);
}

void ApplyParamsToRegistry(ConfigDatabase& source, ConfigDatabase* local, bool full, bool forcedOnly) {
  wxArrayString names;
  // Without the list no setting is touched. It is only a warning, as the merge of the tables can
  // go on without it.
  if (!source.ListParams(names, forcedOnly)) {
    wxLogWarning(settings_text::kOptionsSkipped);
    return;
  }
  SettingsSection options(kOptionsSection, true);
  SettingsSection scheduling(kSchedulingSection, true);
  // Protected for the account, like every other secret of the section.
  SettingsSection userInfo(kUserInfoSection, false);

  for (const wxString& name : names) {
    // Names have the form section.key and are split at the first dot: options.showgraylist gives
    // options and showgraylist. Any further dots stay in the key.
    if (!name.Contains(".")) continue;
    const wxString sectionName = name.BeforeFirst('.');
    const wxString key = name.AfterFirst('.');
    SettingsSection* section = sectionName == kOptionsSection      ? &options
                               : sectionName == kSchedulingSection ? &scheduling
                               : sectionName == kUserInfoSection   ? &userInfo
                                                                   : nullptr;
    // Parameters of other sections stay in the database and are not written to the settings.
    if (section == nullptr) continue;

    int64_t integer = 0;
    wxMemoryBuffer bytes;
    wxString text;
    bool forced = false;
    int type = 0;
    if (!source.GetParam(name, &integer, &bytes, &text, forced, type)) continue;
    // Recorded before the filter below, so a parameter that the server has stopped forcing loses
    // its flag even if its value is not taken.
    section->SetForced(key, forced);
    // A value is taken in a full run, when it is forced now, or when it was forced locally until
    // now. In the last case the server's value is written one more time, and from then on the user
    // may change it.
    if (!full && !forced && !IsForcedIn(local, name)) continue;

    // Compared before the switch below stores the new value; afterwards old and new would look the
    // same and no scan would be requested.
    if (name == kShowGrayList && (integer != 0) != GetGrayList()) {
      SetFsScan(true);
      SetSetScan(true);
    } else if (name == kVssBackupSetSupport && integer != 0 && !GetVssBackupSetSupport()) {
      // Requested only when support goes from off to on. Turning it off needs no scan here.
      SetVssScan(true);
    }

    const bool encrypted = section == &userInfo;
    switch (type) {
      case ConfigDatabase::kStorageInteger:
        if (integer < kFirstSixtyFourBitValue) {
          // Passing through the unsigned type keeps the 32 bits as they are: 4294967295 becomes
          // -1, which has the same bits as a DWORD. The next higher value, 4294967296, no longer
          // fits and is reported instead of being cut to 0.
          section->SetInt(key, static_cast<int32_t>(static_cast<uint32_t>(integer)));
        } else {
          wxLogWarning(settings_text::kSixtyFourBitOption, name);
        }
        break;
      case ConfigDatabase::kStorageText:
        if (encrypted) {
          section->SetEncryptedString(key, text);
        } else {
          section->SetString(key, text);
        }
        break;
      case ConfigDatabase::kStorageBlob:
        if (encrypted) {
          section->SetEncryptedBinary(key, ToMemoryBuffer(bytes));
        } else {
          section->SetBinary(key, ToMemoryBuffer(bytes));
        }
        break;
      // Values of other storage types, such as null, are left out, though their forced flag has
      // been recorded above.
      default:
        break;
    }
  }
}

// Takes over the whole table, forced flags included, so the target afterwards answers just as the
// source does.
bool CopyParams(ConfigDatabase& source, ConfigDatabase& target) {
  return RunMerge(source, target, settings_text::kCopyParamsFailed,
                  [](SqliteDatabase& db) { ExecuteAll(db, kCopyParamsSql); });
}

bool ReplaceFilesystem(ConfigDatabase& source, ConfigDatabase& target) {
  return RunMerge(source, target, settings_text::kCopyFilesystemFailed,
                  [](SqliteDatabase& db) { ExecuteAll(db, kReplaceFilesystemSql); });
}

bool ReplaceSets(ConfigDatabase& source, ConfigDatabase& target) {
  return RunMerge(source, target, settings_text::kCopySetsFailed,
                  [](SqliteDatabase& db) { ExecuteAll(db, kReplaceSetsSql); });
}

bool MergeSets(ConfigDatabase& source, ConfigDatabase& target) {
  if (!RunMerge(source, target, settings_text::kMergeSetsFailed, MergeSetsByGuid)) return false;
  // The selection may have changed in ways only a rescan can tell.
  if (IsConfigurationDatabase(target)) {
    // The target is recognised by its path rather than by an argument, so a caller that names the
    // local configuration's file explicitly gets the scan too. After a failed merge neither line
    // is reached.
    SetSetScan(true);
    SetLocalConfigMTime(wxDateTime::Now());
  }
  return true;
}

bool MergeNetworkRules(ConfigDatabase& source, ConfigDatabase& target, bool replaceWhole) {
  // The whole replacement also removes rules the user added. The other way exchanges only locked
  // rules and those just unlocked. Both log the same text on failure.
  if (replaceWhole) {
    return RunMerge(source, target, settings_text::kMergeNetworkRulesFailed,
                    [](SqliteDatabase& db) { ExecuteAll(db, kReplaceNetworkRulesSql); });
  }
  return RunMerge(source, target, settings_text::kMergeNetworkRulesFailed, MergeLockedNetworkRules);
}

// The result is the plain text of guids and folders strung together, not a digest. It serves only
// to be compared with an earlier result. No matching folders and a failed query both give an empty
// text.
wxString GetVssSetsChecksum(ConfigDatabase& db) {
  try {
    wxString checksum;
    wxSQLite3ResultSet rows = db.GetDatabase().ExecuteQuery(kVssSetsSql);
    while (rows.NextRow()) checksum += rows.GetString(0) + rows.GetString(1);
    return checksum;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kVssChecksumFailed, e);
    return wxString();
  }
}

wxString GetForcedConfigurationHash() {
  // An empty path opens the local configuration.
  ConfigDatabase db(wxEmptyString, false);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Both a context that can't be allocated and a failed start give an empty result, as does a
  // failure at the end.
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) return wxString();
  auto add = [&digest](const wxString& text) {
    // Hashed as UTF-8, so the result doesn't depend on the width of wide characters on the
    // platform.
    const wxScopedCharBuffer bytes = text.utf8_str();
    EVP_DigestUpdate(digest.get(), bytes.data(), bytes.length());
  };

  wxArrayString names;
  // If the list can't be read, the parameters are left out and the sets are still hashed.
  if (db.ListParams(names, true)) {
    for (const wxString& name : names) {
      wxString value;
      bool forced = false;
      if (!db.GetParamAsText(name, value, forced)) continue;
      add(name);
      add(value);
    }
  }
  try {
    wxSQLite3ResultSet rows = db.GetDatabase().ExecuteQuery(kForcedSetsSql);
    while (rows.NextRow()) {
      add(rows.GetString(0));
      // Any nonzero flag counts as 1. A set forced only in its rules adds its guid, then 1, then
      // 0.
      add(rows.GetInt(1) != 0 ? "1" : "0");
      add(rows.GetInt(2) != 0 ? "1" : "0");
    }
  } catch (const wxSQLite3Exception&) {
    // The sets simply don't count then.
  }

  // Large enough for any digest the library offers. SHA-1 fills 20 bytes, which become 40 hex
  // digits. With nothing forced, the result is the digest of no data, not an empty text.
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum, &length) != 1) return wxString();
  return HexString(sum, length);
}

void ReapplyForcedSettings() {
  ConfigDatabase db(wxEmptyString, false);
  // Lists only forced parameters and asks for a full run, so there is no need to look up earlier
  // flags, and no local database is passed.
  ApplyParamsToRegistry(db, nullptr, true, true);
}

void ResetStaleForcedFlags() {
  ConfigDatabase db(wxEmptyString, false);
  wxArrayString forced;
  // Without the list every flag would look stale.
  if (!db.ListParams(forced, true)) return;

  RegistryKey key(GetForcedRegistryPath());
  {
    // Nothing has ever been forced on a machine without the key.
    ThreadLogNull quiet;
    if (!key.Exists()) return;
  }
  // The names are collected before any value is written, so the walk by index isn't disturbed by
  // changes to the key.
  std::vector<wxString> names;
  wxString name;
  long index = -1;
  for (bool more = key.GetFirstValue(name, index); more; more = key.GetNextValue(name, index)) names.push_back(name);
  for (const wxString& flag : names) {
    DWORD value = 0;
    // Only flags that are set and whose name is missing from the forced list are cleared. The
    // search relies on that list being sorted.
    if (key.QueryDwordValue(flag, value) && value != 0 && FindSortedString(forced, flag) < 0) {
      // A flag that can't be cleared is tried again at the next merge.
      static_cast<void>(key.SetDwordValue(flag, 0));
    }
  }
}

// Binary search, so the array must be in ascending order of compare, which tells upper from lower
// case. In a list a, c, e the text c is found at index 1, while d and any text in an empty list
// give -1.
int FindSortedString(const wxArrayString& sorted, const wxString& text) {
  size_t low = 0;
  size_t high = sorted.size();
  while (low < high) {
    // The text, if present, lies from low up to but not including high. Each round either excludes
    // middle or returns it, so the range shrinks until it is empty.
    const size_t middle = low + (high - low) / 2;
    const int order = sorted[middle].compare(text);
    if (order == 0) return static_cast<int>(middle);
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return -1;
}
