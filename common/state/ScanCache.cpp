// The scan cache: what earlier scans found, kept in cache.dat.
//
// The file is validated when the object is made. A file without the content
// tables, or one the storage engine finds damaged, is rebuilt empty and the
// rescan flags are raised; a file that can't be read for any other reason
// (another program holding its lock past the busy time-out, a read error) is
// left as it is and the object stays closed, so a later object tries again.
#include "common/state/ScanCache.h"

#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/database/SqliteStatementTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/FileLocations.h"
#include "common/state/StateLogTexts.h"
#include "platform/files.h"

#include <sqlite3.h>
#include <wx/log.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// The tables, exactly as created.
constexpr const char* kCreateSetContents = "CREATE TABLE set_contents (\npath TEXT NOT NULL\n)";
constexpr const char* kCreateSetContentsIndex = "CREATE INDEX set_contents_path_idx ON set_contents(path)";
constexpr const char* kCreateFsContents = "CREATE TABLE fs_contents (\npath TEXT NOT NULL\n)";
constexpr const char* kCreateFsContentsIndex = "CREATE INDEX fs_contents_path_idx ON fs_contents(path)";
constexpr const char* kCreateVssFiles =
    "CREATE TABLE vss_files (set_guid TEXT NOT NULL, filename TEXT NOT NULL, filesize INTEGER)";
constexpr const char* kCreateVssFilesIndex = "CREATE INDEX vss_files_set_guid_idx ON vss_files (set_guid)";
constexpr const char* kCreateVssWatchedPaths = "CREATE TABLE vss_watched_paths (path TEXT NOT NULL)";

// In the order of ScanCache::Statement: the set and file-system statements
// in pairs, set first.
constexpr const char* kScanCacheStatementSql[] = {
    "SELECT COUNT(*) FROM set_contents WHERE path=?",
    "SELECT COUNT(*) FROM fs_contents WHERE path=?",
    "INSERT INTO set_contents(path) VALUES(?)",
    "INSERT INTO fs_contents(path) VALUES(?)",
    "SELECT path FROM set_contents",
    "SELECT path FROM fs_contents",
    "DELETE FROM set_contents WHERE path=?",
    "DELETE FROM fs_contents WHERE path=?",
    "DELETE FROM set_contents WHERE PATH GLOB ?",
    "DELETE FROM fs_contents WHERE PATH GLOB ?",
    "INSERT INTO vss_files (set_guid, filename, filesize) VALUES (?,?,?)",
    "DELETE FROM vss_files",
    "DELETE FROM vss_files WHERE set_guid = ?",
    "SELECT filename, filesize FROM vss_files WHERE set_guid = ?",
    "DELETE FROM vss_watched_paths",
    "INSERT INTO vss_watched_paths (path) VALUES (?)",
    "SELECT path FROM vss_watched_paths",
    // ReplaceSetContents reads the rows with their ids and deletes by id, so
    // that of two rows of one path just one goes.
    "SELECT rowid, path FROM set_contents",
    "DELETE FROM set_contents WHERE rowid=?",
};

const char* ListName(bool fs) { return fs ? "fs" : "set"; }

// Runs the statement once with the text bound to its only parameter.
int ExecuteWith(wxSQLite3Statement& statement, const wxString& text) {
  const SqliteStatementReset reset(statement);
  statement.Bind(1, text);
  return statement.ExecuteUpdate();
}

void CreateVssFilesTable(SqliteDatabase& db) {
  db.ExecuteUpdate(kCreateVssFiles);
  db.ExecuteUpdate(kCreateVssFilesIndex);
}

// The adding operations' result for a database error.
int32_t AddResult(const wxSQLite3Exception& e) {
  const int code = e.GetErrorCode();
  return code == SQLITE_CANTOPEN || code == SQLITE_READONLY ? state_result::kResultCannotWrite
                                                            : state_result::kResultDatabaseFailed;
}

// True when the bytes are the path in UTF-8, as binding it stores it. A path
// that holds U+0000 or a value that is no Unicode scalar is never taken
// for equal here: such text is compared decoded.
bool IsUtf8Of(const wxString& path, const unsigned char* bytes, size_t size) {
  const wchar_t* const text = path.wc_str();
  const size_t length = path.length();
  size_t at = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = static_cast<uint32_t>(text[i]);
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    if (c < 0x80) {
      if (at == size || bytes[at] != c) return false;
      ++at;
      continue;
    }
    unsigned char encoded[4];
    size_t count = 0;
    if (c < 0x800) {
      encoded[count++] = static_cast<unsigned char>(0xC0 | (c >> 6));
      encoded[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      encoded[count++] = static_cast<unsigned char>(0xE0 | (c >> 12));
      encoded[count++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      encoded[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      encoded[count++] = static_cast<unsigned char>(0xF0 | (c >> 18));
      encoded[count++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      encoded[count++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      encoded[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    if (size - at < count || std::memcmp(bytes + at, encoded, count) != 0) return false;
    at += count;
  }
  return at == size;
}

// The paths of a replacing list, each once, found by their text in the
// set that holds them (which outlives this object, so no path is copied),
// with what the rows say of each.
class ListedPaths {
 public:
  explicit ListedPaths(const CompactPathSet& paths) : m_paths(paths), m_states(paths.IndexEnd(), kErased) {
    for (size_t index = 0; index < paths.IndexEnd(); ++index) {
      if (paths.IsLive(index)) m_states[index] = kUnstored;
    }
  }

  // MarkStored for a row whose text (UTF-8, as stored) is the path after
  // the one marked last: the rows of an unchanged list come in the list's
  // order, and comparing them as stored spares decoding them. False when
  // the row holds another text; MarkStored then decides.
  bool MarkStoredIfNext(const unsigned char* bytes, size_t size) {
    if (m_next >= m_states.size() || m_states[m_next] != kUnstored || !IsUtf8Of(m_paths.At(m_next), bytes, size))
      return false;
    m_states[m_next++] = kStored;
    return true;
  }

  // Marks the path as stored in a row; false when it is not listed or has a
  // row already. The path after the one marked last is tried before the
  // set, as above.
  bool MarkStored(const wxString& path) {
    size_t index = m_next;
    if (index >= m_states.size() || m_states[index] != kUnstored || m_paths.At(index) != path) {
      index = m_paths.Find(path);
      if (index == CompactPathSet::npos || m_states[index] != kUnstored) return false;
    }
    m_states[index] = kStored;
    m_next = index + 1;
    return true;
  }

  // Calls `store` with each listed path that has no row, once, in list order.
  template <typename Store>
  void ForEachUnstored(Store store) const {
    for (size_t index = 0; index < m_states.size(); ++index) {
      if (m_states[index] == kUnstored) store(m_paths.At(index));
    }
  }

 private:
  enum State : uint8_t { kErased, kUnstored, kStored };

  const CompactPathSet& m_paths;
  std::vector<State> m_states;  // by index into the set
  size_t m_next = 0;  // the index after the path marked last
};

}  // namespace

ScanCache::ScanCache(const wxString& path)
    : m_db(new SqliteDatabase), m_statements(new SqliteStatementTable(kStatementCount)) {
  const wxString file = path.empty() ? GetDataFilePath(kDataScanCache) : path;
  try {
    m_db->OpenDataFile(file);
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheOpenFailed, e);
    return;
  }

  Validity validity = CheckValidity();
  if (validity == kUnreadable) {
    wxLogError(state_text::kScanCacheDidNotValidate);
    Close();
    return;
  }
  if (validity != kValid) {
    SetSetScan(true);
    SetFsScan(true);
    SetVssScan(true);
    if (!Rebuild(validity == kDamaged)) {
      wxLogError(state_text::kScanCacheCouldNotCreate);
      Close();
      return;
    }
    validity = CheckValidity();
    if (validity != kValid) {
      wxLogError(state_text::kScanCacheDidNotValidate);
      Close();
      return;
    }
  }
  m_open = PrepareStatements();
  if (!m_open) Close();
}

ScanCache::~ScanCache() { Close(); }

void ScanCache::Close() {
  m_statements->FinalizeAll();
  m_db->CloseQuietly();
  m_open = false;
}

bool ScanCache::IsOpen() const { return m_open; }

bool ScanCache::ReportClosed(const char* operation) const {
  if (m_open) return false;
  wxLogError(state_text::kScanCacheNotOpen, operation);
  return true;
}

bool ScanCache::PrepareStatements() {
  static_assert(sizeof(kScanCacheStatementSql) / sizeof(kScanCacheStatementSql[0]) == kStatementCount,
                "one text per statement");
  try {
    m_statements->Prepare(*m_db, kScanCacheStatementSql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheOpenFailed, e);
    return false;
  }
}

wxSQLite3Statement& ScanCache::Get(Statement statement) { return m_statements->Get(statement); }

// --- Validation and rebuild -------------------------------------------------------

bool ScanCache::HasContentTables() { return m_db->TableExists("set_contents") && m_db->TableExists("fs_contents"); }

ScanCache::Validity ScanCache::CheckValidity() {
  try {
    if (!HasContentTables()) return kMissingTables;
    // Each missing table is made under the write lock, tested again there:
    // another program may be opening the same file at the same moment.
    if (!m_db->TableExists("vss_files")) {
      SqliteTransaction transaction(*m_db);
      if (!m_db->TableExists("vss_files")) {
        SetVssScan(true);
        CreateVssFilesTable(*m_db);
      }
      transaction.Commit();
    }
    if (!m_db->TableExists("vss_watched_paths")) {
      SqliteTransaction transaction(*m_db);
      if (!m_db->TableExists("vss_watched_paths")) m_db->ExecuteUpdate(kCreateVssWatchedPaths);
      transaction.Commit();
    }
    return kValid;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheInvalid, e);
    const int code = e.GetErrorCode();
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? kDamaged : kUnreadable;
  }
}

bool ScanCache::Validate() {
  if (ReportClosed("Validate")) return false;
  return CheckValidity() == kValid;
}

void ScanCache::CreateAllTables() {
  m_db->DropTable("set_contents");
  m_db->ExecuteUpdate(kCreateSetContents);
  m_db->ExecuteUpdate(kCreateSetContentsIndex);
  m_db->DropTable("fs_contents");
  m_db->ExecuteUpdate(kCreateFsContents);
  m_db->ExecuteUpdate(kCreateFsContentsIndex);
  m_db->DropTable("vss_files");
  CreateVssFilesTable(*m_db);
  m_db->DropTable("vss_watched_paths");
  m_db->ExecuteUpdate(kCreateVssWatchedPaths);
}

bool ScanCache::Rebuild(bool damaged) {
  try {
    if (damaged) m_db->EmptyDamagedFile();
    m_db->SetNewFilePageSize();
    // Another program that found the file invalid too may have rebuilt it
    // since, and filled it: the test is made again under the write lock.
    SqliteTransaction transaction(*m_db);
    if (!HasContentTables()) CreateAllTables();
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheInitializeFailed, e);
    return false;
  }
}

bool ScanCache::CreateTables() {
  if (ReportClosed("CreateTables")) return false;
  try {
    m_db->SetNewFilePageSize();
    SqliteTransaction transaction(*m_db);
    CreateAllTables();
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheInitializeFailed, e);
    return false;
  }
}

// --- Set and file-system contents -------------------------------------------------

int32_t ScanCache::AddSetContents(const wxArrayString& paths) { return AddContents(false, paths, StringHashSet()); }

int32_t ScanCache::AddSetContents(const StringHashSet& paths) { return AddContents(false, wxArrayString(), paths); }

int32_t ScanCache::AddSetContents(const CompactPathSet& paths) {
  return AddContents(false, wxArrayString(), StringHashSet(), &paths);
}

int32_t ScanCache::AddFsContents(const wxArrayString& paths) { return AddContents(true, paths, StringHashSet()); }

int32_t ScanCache::AddFsContents(const StringHashSet& paths) { return AddContents(true, wxArrayString(), paths); }

int32_t ScanCache::AddContents(bool fs, const wxArrayString& list, const StringHashSet& set,
                               const CompactPathSet* compact) {
  if (ReportClosed(fs ? "AddFsContents" : "AddSetContents")) return state_result::kResultCannotWrite;
  const Statement countStatement = fs ? kCountFs : kCountSet;
  wxSQLite3Statement& insert = Get(fs ? kInsertFs : kInsertSet);
  const auto add = [&](const wxString& path) {
    int present = 0;
    {
      const SqliteStatementInUse count = m_statements->Use(countStatement);
      count->Bind(1, path);
      present = count->ExecuteScalar();
    }
    if (present == 0) ExecuteWith(insert, path);
  };
  try {
    SqliteTransaction transaction(*m_db, SqliteTransaction::kImmediate, state_text::kScanCacheRollbackFailed);
    for (const wxString& path : list) add(path);
    for (const wxString& path : set) add(path);
    if (compact) {
      for (const wxString& path : *compact) add(path);
    }
    transaction.Commit();
    return state_result::kResultOk;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheAddFailed, ListName(fs), e);
    return AddResult(e);
  }
}

int32_t ScanCache::ReplaceSetContents(const wxArrayString& paths) {
  CompactPathSet listed;
  listed.reserve(paths.size());
  for (const wxString& path : paths) listed.insert(path);
  return ReplaceSetContents(listed);
}

int32_t ScanCache::ReplaceSetContents(const CompactPathSet& paths) {
  if (ReportClosed("ReplaceSetContents")) return state_result::kResultCannotWrite;
  wxSQLite3Statement& insert = Get(kInsertSet);
  try {
    SqliteTransaction transaction(*m_db, SqliteTransaction::kImmediate, state_text::kScanCacheRollbackFailed);
    // A full scan of a tree that barely changed gives the paths the table
    // already holds: rewriting every row (and its index entry) would cost
    // far more than reading them. So the rows are compared with the list
    // under the write lock, and only the difference is written.
    ListedPaths listed(paths);

    // A path's first row stays; a later row of the same path, a row of a
    // path not listed and a row that holds no text go. The rows are all
    // read before any is deleted: a query does not see its own table
    // change reliably.
    std::vector<wxLongLong> stale;
    bool anyKept = false;
    {
      const SqliteStatementInUse select = m_statements->Use(kSelectSetRows);
      wxSQLite3ResultSet rows = select->ExecuteQuery();
      while (rows.NextRow()) {
        // The type first: reading a value as text may convert it. A text's
        // bytes are its UTF-8 as stored.
        bool kept = false;
        if (rows.GetColumnType(1) == SQLITE_TEXT) {
          int size = 0;
          const unsigned char* const bytes = rows.GetBlob(1, size);
          kept = listed.MarkStoredIfNext(bytes, static_cast<size_t>(size)) || listed.MarkStored(rows.GetString(1));
        }
        if (kept)
          anyKept = true;
        else
          stale.push_back(rows.GetInt64(0));
      }
    }
    if (!anyKept && !stale.empty()) {
      // Nothing stays: emptying the table at once is cheaper than deleting
      // row by row.
      m_db->ExecuteUpdate("DELETE FROM set_contents");
    } else if (!stale.empty()) {
      for (const wxLongLong& row : stale) {
        const SqliteStatementInUse remove = m_statements->Use(kDeleteSetRow);
        remove->Bind(1, row);
        remove->ExecuteUpdate();
      }
    }

    // The new paths follow the kept rows in the order of the list.
    listed.ForEachUnstored([&insert](const wxString& path) { ExecuteWith(insert, path); });
    transaction.Commit();
    return state_result::kResultOk;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheAddFailed, ListName(false), e);
    return AddResult(e);
  }
}

void ScanCache::RemoveSetContents(const wxArrayString& paths) { RemoveContents(false, paths, StringHashSet()); }

void ScanCache::RemoveSetContents(const StringHashSet& paths) { RemoveContents(false, wxArrayString(), paths); }

void ScanCache::RemoveFsContents(const wxArrayString& paths) { RemoveContents(true, paths, StringHashSet()); }

void ScanCache::RemoveFsContents(const StringHashSet& paths) { RemoveContents(true, wxArrayString(), paths); }

void ScanCache::RemoveContents(bool fs, const wxArrayString& list, const StringHashSet& set) {
  if (ReportClosed(fs ? "RemoveFsContents" : "RemoveSetContents")) return;
  wxSQLite3Statement& remove = Get(fs ? kDeleteFs : kDeleteSet);
  try {
    SqliteTransaction transaction(*m_db);
    for (const wxString& path : list) ExecuteWith(remove, path);
    for (const wxString& path : set) ExecuteWith(remove, path);
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheRemoveFailed, ListName(fs), e);
  }
}

CompactPathList ScanCache::GetSetContents(StatMachine* provider, bool skipStreams, const std::vector<BackupSet>* sets) {
  return GetContents(false, provider, skipStreams, sets);
}

CompactPathList ScanCache::GetFsContents(StatMachine* provider, bool skipStreams, const std::vector<BackupSet>* sets) {
  return GetContents(true, provider, skipStreams, sets);
}

CompactPathList ScanCache::GetContents(bool fs, StatMachine* provider, bool skipStreams,
                                const std::vector<BackupSet>* sets) {
  CompactPathList paths;
  if (ReportClosed(fs ? "GetFsContents" : "GetSetContents")) return paths;
  // The rows are read first and the sets asked afterwards: asking them may
  // take a while (the rules look at the files) and may open this file
  // again, and the read lock would meanwhile keep every writer out.
  try {
    const SqliteStatementInUse select = m_statements->Use(fs ? kSelectFs : kSelectSet);
    wxSQLite3ResultSet rows = select->ExecuteQuery();
    while (rows.NextRow()) {
      const wxString path = rows.GetString(0);
      if (path.empty()) continue;
      // A colon after the drive's names a stream of the file.
      if (skipStreams && path.find(':', 2) != wxString::npos) continue;
      paths.push_back(path);
    }
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheLoadFailed, ListName(fs), e);
  }
  if (sets == nullptr || sets->empty()) {
    paths.shrink_to_fit();
    return paths;
  }
  CompactPathList outside;
  for (size_t i = 0; i < paths.size(); ++i) {
    const wxString path = paths[i];
    bool included = false;
    for (const BackupSet& set : *sets) {
      if (set.IncludesFile(path, provider)) {
        included = true;
        break;
      }
    }
    if (!included) outside.PushBytes(paths.Bytes(i));
  }
  outside.shrink_to_fit();
  return outside;
}

void ScanCache::InvalidateSets() {
  if (ReportClosed("InvalidateSets")) return;
  try {
    SqliteTransaction transaction(*m_db);
    m_db->ExecuteUpdate("DELETE FROM set_contents");
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheInvalidateFailed, e);
  }
}

// --- Open-file backup lists ----------------------------------------------------

StringHashSet ScanCache::GetVssWatchedPaths() {
  StringHashSet paths;
  if (ReportClosed("GetVssWatchedPaths")) return paths;
  try {
    const SqliteStatementInUse select = m_statements->Use(kSelectWatched);
    wxSQLite3ResultSet rows = select->ExecuteQuery();
    while (rows.NextRow()) paths.insert(rows.GetString(0));
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheWatchedLoadFailed, e);
  }
  return paths;
}

void ScanCache::SetVssWatchedPaths(const StringHashSet& paths) {
  if (ReportClosed("SetVssWatchedPaths")) return;
  try {
    SqliteTransaction transaction(*m_db);
    m_statements->Use(kDeleteWatched)->ExecuteUpdate();
    wxSQLite3Statement& insert = Get(kInsertWatched);
    for (const wxString& path : paths) ExecuteWith(insert, path);
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheWatchedUpdateFailed, e);
  }
}

VssFileList ScanCache::GetVssFiles(const wxString& setGuid) {
  VssFileList entries;
  if (ReportClosed("GetVssFiles")) return entries;
  try {
    const SqliteStatementInUse select = m_statements->Use(kSelectVssFilesOfSet);
    select->Bind(1, setGuid);
    wxSQLite3ResultSet rows = select->ExecuteQuery();
    while (rows.NextRow()) {
      VssFileEntry entry;
      entry.setGuid = setGuid;
      entry.path = rows.GetString(0);
      entry.size = rows.GetInt64(1).GetValue();
      entries.push_back(entry);
    }
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheVssFilesLoadFailed, e);
  }
  return entries;
}

void ScanCache::InsertVssFile(const wxString& setGuid, const VssFileEntry& entry) {
  const SqliteStatementInUse insert = m_statements->Use(kInsertVssFile);
  insert->Bind(1, setGuid);
  insert->Bind(2, entry.path);
  insert->Bind(3, wxLongLong(entry.size));
  insert->ExecuteUpdate();
}

void ScanCache::SetVssFiles(const VssFileList& entries) {
  if (ReportClosed("SetVssFiles")) return;
  try {
    SqliteTransaction transaction(*m_db);
    m_statements->Use(kDeleteVssFiles)->ExecuteUpdate();
    for (const VssFileEntry& entry : entries) InsertVssFile(entry.setGuid, entry);
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheVssFilesUpdateFailed, e);
  }
}

void ScanCache::SetVssFilesForSet(const VssFileList& entries, const wxString& setGuid) {
  if (ReportClosed("SetVssFilesForSet")) return;
  try {
    SqliteTransaction transaction(*m_db);
    ExecuteWith(Get(kDeleteVssFilesOfSet), setGuid);
    // The rows replace that set's: they are stored under its GUID, whatever
    // the entries name.
    for (const VssFileEntry& entry : entries) InsertVssFile(setGuid, entry);
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kScanCacheVssSetFilesUpdateFailed, setGuid, e);
  }
}

StringHashSet ReadVssWatchedPaths() {
  const wxString file = GetDataFilePath(kDataScanCache);
  if (file.empty() || GetFileAttributesW(file.wc_str()) == INVALID_FILE_ATTRIBUTES) return StringHashSet();
  ScanCache cache(file);
  if (!cache.IsOpen()) return StringHashSet();
  return cache.GetVssWatchedPaths();
}
