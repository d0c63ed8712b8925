#include "common/settings/ConfigDatabase.h"

#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsLogTexts.h"

#include <sqlite3.h>
#include <wx/log.h>

namespace {

// In the order of ConfigDatabase::Statement.
constexpr const char* kStatementSql[] = {
    "SELECT state FROM filesystem WHERE folder=?",
    "INSERT OR REPLACE INTO filesystem(state,folder) VALUES(?,?)",
    "DELETE FROM filesystem WHERE folder=?",
    "SELECT value, forced FROM params WHERE name=?",
    "SELECT name FROM params ORDER BY name",
    "SELECT name FROM params WHERE forced=1 ORDER BY name",
    "INSERT OR REPLACE INTO params (name, value, forced) VALUES (?,?,?)",
    "DELETE FROM params WHERE name=?",
};

// The key-source parameters and their defaults.
constexpr const char* kAllowedKeySources = "userinfo.allowed_encryption_key_sources";
constexpr const char* kKeyUrl = "userinfo.encryption_key_url";
constexpr const char* kPromptSaveKeySources = "userinfo.prompt_save_encryption_key_sources";
constexpr const char* kForbidKeySources = "userinfo.forbid_key_sources_if_others_present";

}  // namespace

ConfigDatabase::ConfigDatabase(const wxString& path, bool recreateOnError, Origin origin)
    : m_path(path.empty() ? GetConfigFilePath(kConfigDatabase) : path), m_origin(origin), m_statements(kStatementCount) {
  wxString failure;
  try {
    Open();
    return;
  } catch (const wxSQLite3Exception& e) {
    failure = e.GetMessage();
    if (recreateOnError && MayRecreate(e)) {
      try {
        CloseDatabase();
        OpenFile();
        {
          SqliteTransaction transaction(m_db, SqliteTransaction::kDeferred);
          ConfigurationStore::KeepCopyAside(m_db);
          if (Clear()) transaction.Commit();
        }
        Prepare();
        WriteKeySourceDefaults();
        return;
      } catch (const wxSQLite3Exception& again) {
        failure = again.GetMessage();
      }
    }
  }
  wxLogError(settings_text::kUnableToOpen, m_path, failure);
  CloseDatabase();
  m_path.clear();
}

ConfigDatabase::~ConfigDatabase() { CloseDatabase(); }

void ConfigDatabase::Open() {
  // Without a configuration directory there is no file; the engine would
  // take the empty name for a temporary database.
  if (m_path.empty()) throw wxSQLite3Exception(SQLITE_CANTOPEN, "no configuration directory");
  OpenFile();
  Prepare();
  WriteKeySourceDefaults();
}

void ConfigDatabase::OpenFile() {
  m_db.Open(m_path);
  // Before the first statement reads the schema.
  if (m_origin == kForeignFile) m_db.ExecuteUpdate("PRAGMA trusted_schema=OFF");
}

void ConfigDatabase::CloseDatabase() {
  m_statements.FinalizeAll();
  m_db.Close();
}

void ConfigDatabase::ReopenDatabase() {
  CloseDatabase();
  if (m_path.empty()) throw wxSQLite3Exception(SQLITE_CANTOPEN, "no configuration directory");
  OpenFile();
  Prepare();
}

void ConfigDatabase::PrepareStatements() {
  m_statements.FinalizeAll();
  Prepare();
}

void ConfigDatabase::Prepare() {
  static_assert(sizeof(kStatementSql) / sizeof(kStatementSql[0]) == kStatementCount, "one text per statement");
  EnsureParamsTable();
  m_statements.Prepare(m_db, kStatementSql);
}

void ConfigDatabase::EnsureParamsTable() {
  // Absent, or from before the forced column: made anew (the rows of an old
  // table are lost). The test is repeated under the write lock, since another
  // program may be opening the same file.
  auto needsTable = [this]() {
    wxSQLite3ResultSet row = m_db.ExecuteQuery("SELECT sql FROM sqlite_master WHERE type='table' AND name='params'");
    if (!row.NextRow()) return 1;
    return row.GetString(0).Contains("forced") ? 0 : 2;
  };
  if (needsTable() != 0) {
    SqliteTransaction transaction(m_db);
    const int need = needsTable();
    if (need == 2) m_db.ExecuteUpdate("DROP TABLE params");
    if (need != 0) ConfigurationStore::CreateParamsTable(m_db);
    transaction.Commit();
  }
  if (!m_db.TableExists("set_names")) ConfigurationStore::CreateSetNamesTable(m_db);
}

void ConfigDatabase::WriteKeySourceDefaults() {
  wxString text;
  bool forced = false;
  if (!GetStringParam(kAllowedKeySources, text, forced)) {
    wxString allowed;
    wxString url;
    if (!GetStringParam(kKeyUrl, url, forced)) {
      allowed = "DEFAULT,CUSTOMFROMFILE,CUSTOMFROMTEXTBOX";
    } else if (url.empty()) {
      allowed = "DEFAULT";
    } else if (url == "FORCECUSTOM") {
      allowed = "CUSTOMFROMFILE,CUSTOMFROMTEXTBOX";
    } else {
      allowed = "URL";
    }
    // SetParam logs a failure; a default still missing is written again at
    // the next open.
    static_cast<void>(SetParam(kAllowedKeySources, allowed, false));
    static_cast<void>(SetParam(kPromptSaveKeySources, "CUSTOMFROMTEXTBOX", false));
  }
  if (!GetStringParam(kForbidKeySources, text, forced)) {
    static_cast<void>(SetParam(kForbidKeySources, "ESCROWSELF,ESCROWOTHERS;RANDOM", false));
  }
}

bool ConfigDatabase::MayRecreate(const wxSQLite3Exception& failure) {
  switch (failure.GetErrorCode()) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return true;
    case SQLITE_ERROR:
      // An SQL error: recreating helps only when it came from a missing
      // table. Any error of this test (a lock, say) rules recreating out.
      try {
        return m_db.IsOpen() && !ConfigurationStore::HasCoreTables(m_db);
      } catch (const wxSQLite3Exception&) {
        return false;
      }
    default:
      // Locked past the busy time-out, a full disk, a read or write error:
      // the file may be perfectly good.
      return false;
  }
}

bool ConfigDatabase::GetParam(const wxString& name, int64_t* integer, wxMemoryBuffer* bytes, wxString* text,
                              bool& forced, int& storageType) {
  if (integer) *integer = 0;
  if (bytes) bytes->SetDataLen(0);
  if (text) text->clear();
  forced = false;
  const bool textWanted = storageType == kStorageText && text != nullptr;
  try {
    const SqliteStatementInUse query = m_statements.Use(kSelectParam);
    query->Bind(1, name);
    wxSQLite3ResultSet row = query->ExecuteQuery();
    if (row.Eof()) return false;
    storageType = row.GetColumnType(0);
    forced = row.GetInt(1) != 0;
    if (textWanted) {
      *text = row.GetAsString(0);
      return true;
    }
    switch (storageType) {
      case kStorageInteger:
        if (!integer) return false;
        *integer = row.GetInt64(0).GetValue();
        return true;
      case kStorageBlob:
        if (!bytes) return false;
        row.GetBlob(0, *bytes);
        return true;
      case kStorageText:
        if (!text) return false;
        *text = row.GetString(0);
        return true;
      default:
        return false;
    }
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kErrorQuerying, name, e);
    return false;
  }
}

bool ConfigDatabase::GetParamAsText(const wxString& name, wxString& text, bool& forced) {
  int type = kStorageText;
  return GetParam(name, nullptr, nullptr, &text, forced, type);
}

bool ConfigDatabase::GetStringParam(const wxString& name, wxString& text, bool& forced) {
  int type = kStorageNull;
  return GetParam(name, nullptr, nullptr, &text, forced, type);
}

bool ConfigDatabase::GetIntParam(const wxString& name, int32_t& value, bool& forced) {
  int64_t stored = 0;
  int type = kStorageInteger;
  if (!GetParam(name, &stored, nullptr, nullptr, forced, type)) return false;
  if (stored > INT64_C(4294967295)) return false;
  value = static_cast<int32_t>(static_cast<uint32_t>(stored));
  return true;
}

bool ConfigDatabase::GetBoolParam(const wxString& name, bool& value, bool& forced) {
  int64_t stored = 0;
  int type = kStorageInteger;
  if (!GetParam(name, &stored, nullptr, nullptr, forced, type)) return false;
  value = stored != 0;
  return true;
}

bool ConfigDatabase::ListParams(wxArrayString& names, bool forcedOnly) {
  names.clear();
  try {
    const SqliteStatementInUse query = m_statements.Use(forcedOnly ? kListForcedParams : kListParams);
    wxSQLite3ResultSet rows = query->ExecuteQuery();
    while (rows.NextRow()) names.push_back(rows.GetString(0));
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kErrorListing, e);
    return false;
  }
}

bool ConfigDatabase::SetParam(const wxString& name, const wxString& value, bool forced) {
  try {
    SqliteTransaction transaction(m_db);
    const SqliteStatementInUse update = m_statements.Use(kSetParam);
    update->Bind(1, name);
    update->Bind(2, value);
    update->Bind(3, forced ? 1 : 0);
    update->ExecuteUpdate();
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kUnableToSet, name, e);
    return false;
  }
}

bool ConfigDatabase::DeleteFilesystemFolders(const wxArrayString& folders) {
  try {
    SqliteTransaction transaction(m_db);
    const SqliteStatementInUse erase = m_statements.Use(kDeleteFolder);
    for (const wxString& folder : folders) {
      erase->Bind(1, folder);
      erase->ExecuteUpdate();
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kErrorUpdating, e);
    return false;
  }
}

bool ConfigDatabase::Clear() {
  try {
    ConfigurationStore::CreateSchema(&m_db, false);
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(settings_text::kUnableToClear, e);
    return false;
  }
}
