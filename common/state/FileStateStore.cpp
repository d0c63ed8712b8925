// The file states of the state database.
//
// Every public operation but Open and Close opens the store when needed,
// then holds the process-wide state-database lock while it works; the
// changing ones run in one transaction that takes the write lock at once, so
// a change never has to turn a read lock into a write lock while another
// process writes (the engine would then fail it without waiting).
#include "common/state/FileStateStore.h"

#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/state/PatchInfo.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/state/StateLogTexts.h"
#include "platform/unicode.h"

#include <sqlite3.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>

namespace {

// The statements prepared once per open, in the order of
// FileStateStore::Statement.
constexpr const char* kFileStateStatementSql[] = {
    "INSERT OR REPLACE INTO file_states(state,filename,patchtime) VALUES(?,?,?)",
    "UPDATE file_states SET state = ? WHERE filename = ?",
    "UPDATE file_states SET state = ?, patchtime = ? WHERE filename = ?",
    "SELECT state FROM file_states WHERE filename=?",
    "SELECT filename FROM file_states WHERE state=?",
    "SELECT COUNT(*) FROM file_states WHERE state=?",
    "DELETE FROM file_states WHERE filename=?",
    "SELECT rdiff FROM file_states WHERE filename = ?",
    "UPDATE file_states SET rdiff = ? WHERE filename = ?",
    "SELECT filename,state FROM file_states",
    "SELECT filename, patchtime FROM file_states WHERE patchtime IS NOT NULL AND state <> 2",
    "SELECT signature_key, page_size, content_size, digests FROM page_maps WHERE filename = ?",
    "INSERT OR REPLACE INTO page_maps(filename, signature_key, page_size, content_size, digests) VALUES(?,?,?,?,?)",
    "DELETE FROM page_maps WHERE filename = ?",
};
constexpr const char* kPageMapTable = "page_maps";

// The statements run once, without a prepared form.
constexpr const char* kResetAll = "UPDATE file_states SET state=0";
constexpr const char* kPageSize = "PRAGMA page_size";
constexpr const char* kVacuum = "VACUUM";
constexpr const char* kAnyPageMap = "SELECT 1 FROM page_maps LIMIT 1";

// A page size for a file that reports none.
constexpr int kDefaultPageSize = 1024;
// Compact rebuilds the file past either share of free pages.
constexpr int64_t kMaxFreePercent = 25;
constexpr int64_t kMaxFreeBytes = 5242880;
// Rebased files named one by one in the log; the rest are counted.
constexpr int kMaxRebaseLines = 100;

std::recursive_mutex& StateDatabaseMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The common frame of the changing operations, on an open store: the lock,
// one transaction, the failure logged with the operation's text.
bool RunChange(SqliteDatabase& db, const char* failure, const std::function<void()>& work) {
  const StateDatabaseLocker lock;
  try {
    SqliteTransaction transaction(db);
    work();
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(failure, e);
    return false;
  }
}

// True when the bytes are UTF-8 that the wrapper's text conversions read
// and write unchanged: well formed (no overlong form, surrogate or value
// past U+10FFFF) and without NUL. For such a name its path bytes
// (AppendPathBytes) and its stored text are the same bytes, so neither need
// be made from the other.
bool IsPlainUtf8(const unsigned char* p, size_t length) {
  const char* const bytes = reinterpret_cast<const char*>(p);
  size_t i = 0;
  while (i < length) {
    if (p[i] != 0 && p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    const size_t sequence = platform::DecodeUtf8Sequence(bytes + i, length - i, codePoint);
    if (sequence == 0 || codePoint == 0) return false;
    i += sequence;
  }
  return true;
}

}  // namespace

void LockStateDatabase(bool lock) {
  if (lock)
    StateDatabaseMutex().lock();
  else
    StateDatabaseMutex().unlock();
}

void UnlockStateDatabase() { LockStateDatabase(false); }

FileStateStore::FileStateStore() : m_statements(kStatementCount) {}

FileStateStore::~FileStateStore() { Close(); }

bool FileStateStore::Open() {
  static_assert(sizeof(kFileStateStatementSql) / sizeof(kFileStateStatementSql[0]) == kStatementCount,
                "one text per statement");
  if (m_db) return true;
  auto db = std::make_unique<SqliteDatabase>();
  bool hasPageMaps = false;
  try {
    OpenStateDatabase(*db);
    // A file that older versions left, before the state database was
    // prepared, has no page maps: its stores work without them.
    hasPageMaps = db->TableExists(kPageMapTable);
    const size_t prepared = hasPageMaps ? kStatementCount : kSelectPageMap;
    m_statements.FinalizeAll();
    for (size_t i = 0; i < prepared; ++i) m_statements.PrepareAt(i, *db, kFileStateStatementSql[i]);
  } catch (const wxSQLite3Exception& e) {
    db->CloseQuietly();
    LogSqlFailure(state_text::kFileStateOpenFailed, e);
    return false;
  }
  m_db = std::move(db);
  m_hasPageMaps = hasPageMaps;
  return true;
}

void FileStateStore::Close() {
  if (!m_db) return;
  m_statements.FinalizeAll();
  try {
    m_db->Close();
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kFileStateCloseFailed, e);
  }
  m_db.reset();
}

// --- Steps ---------------------------------------------------------------------

void FileStateStore::InsertOrReplace(int32_t state, const wxString& name, const int64_t* patchTime) {
  const SqliteStatementInUse insert = m_statements.Use(kInsertOrReplace);
  insert->Bind(1, state);
  insert->Bind(2, name);
  if (patchTime)
    insert->Bind(3, wxLongLong(*patchTime));
  else
    insert->BindNull(3);
  insert->ExecuteUpdate();
}

void FileStateStore::InsertOrReplaceBytes(int32_t state, std::string_view name) {
  if (!IsPlainUtf8(reinterpret_cast<const unsigned char*>(name.data()), name.size())) {
    InsertOrReplace(state, PathFromBytes(name), nullptr);
    return;
  }
  // The text would be bound as these very bytes.
  thread_local std::string text;
  text.assign(name.data(), name.size());
  const SqliteStatementInUse insert = m_statements.Use(kInsertOrReplace);
  insert->Bind(1, state);
  insert->Bind(2, text.c_str());
  insert->BindNull(3);
  insert->ExecuteUpdate();
}

void FileStateStore::SetStateAndPatchTime(int32_t state, const wxString& name, int64_t patchTime) {
  int changed = 0;
  {
    const SqliteStatementInUse update = m_statements.Use(kUpdateStateAndTime);
    update->Bind(1, state);
    update->Bind(2, wxLongLong(patchTime));
    update->Bind(3, name);
    changed = update->ExecuteUpdate();
  }
  if (changed == 0) InsertOrReplace(state, name, &patchTime);
}

void FileStateStore::SetState(int32_t state, const wxString& name) {
  int changed = 0;
  {
    const SqliteStatementInUse update = m_statements.Use(kUpdateState);
    update->Bind(1, state);
    update->Bind(2, name);
    changed = update->ExecuteUpdate();
  }
  if (changed == 0) InsertOrReplace(state, name, nullptr);
}

void FileStateStore::DeleteState(const wxString& name) {
  {
    const SqliteStatementInUse remove = m_statements.Use(kDeleteName);
    remove->Bind(1, name);
    remove->ExecuteUpdate();
  }
  DeletePageMap(name);
}

void FileStateStore::DeletePageMap(const wxString& name) {
  if (!m_hasPageMaps) return;
  const SqliteStatementInUse remove = m_statements.Use(kDeletePageMap);
  remove->Bind(1, name);
  remove->ExecuteUpdate();
}

// A row that was there is replaced without its signature, and its page map
// goes with it.
void FileStateStore::InsertState(int32_t state, const wxString& name) {
  InsertOrReplace(state, name, nullptr);
  DeletePageMap(name);
}

// --- Reading -------------------------------------------------------------------

int32_t FileStateStore::GetFileState(const wxString& name) {
  if (!Open()) return kStateUnknown;
  const StateDatabaseLocker lock;
  try {
    const SqliteStatementInUse select = m_statements.Use(kSelectState);
    select->Bind(1, name);
    wxSQLite3ResultSet rows = select->ExecuteQuery();
    if (rows.NextRow()) return rows.GetInt(0);
    return kStateUnknown;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kFileStateRetrieveFailed, e);
    return kStateUnknown;
  }
}

bool FileStateStore::GetFileStates(const std::vector<wxString>& names, std::vector<int32_t>& states) {
  states.assign(names.size(), kStateUnknown);
  if (!Open()) return false;
  const StateDatabaseLocker lock;
  try {
    // One snapshot for them all: the engine takes its read lock once, not
    // for each file.
    SqliteTransaction reading(*m_db, SqliteTransaction::kDeferred);
    for (size_t i = 0; i < names.size(); ++i) {
      const SqliteStatementInUse select = m_statements.Use(kSelectState);
      select->Bind(1, names[i]);
      wxSQLite3ResultSet rows = select->ExecuteQuery();
      if (rows.NextRow()) states[i] = rows.GetInt(0);
    }
    reading.Commit();
    return true;
  } catch (const wxSQLite3Exception&) {
    states.clear();
    return false;
  }
}

void FileStateStore::ForEachRowInState(int32_t state, const std::function<void(wxSQLite3ResultSet&)>& visit) {
  if (!Open()) return;
  const StateDatabaseLocker lock;
  try {
    const SqliteStatementInUse select = m_statements.Use(kSelectNamesInState);
    select->Bind(1, state);
    wxSQLite3ResultSet rows = select->ExecuteQuery();
    while (rows.NextRow()) visit(rows);
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kFileStateRetrieveFailed, e);
  }
}

std::set<wxString> FileStateStore::GetFilesInState(int32_t state) {
  std::set<wxString> names;
  ForEachRowInState(state, [&names](wxSQLite3ResultSet& rows) { names.insert(rows.GetString(0)); });
  return names;
}

wxArrayString FileStateStore::GetFilesInStateList(int32_t state) {
  std::vector<wxString> names;
  ForEachRowInState(state, [&names](wxSQLite3ResultSet& rows) { names.push_back(rows.GetString(0)); });
  // The set's order, so that both forms walk the files alike.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  wxArrayString list;
  list.reserve(names.size());
  for (wxString& name : names) list.push_back(std::move(name));
  return list;
}

CompactPathSet FileStateStore::GetFileSetInState(int32_t state) {
  CompactPathSet names;
  ForEachRowInState(state, [&names](wxSQLite3ResultSet& rows) {
    // A text column's blob is its stored bytes, unconverted.
    int length = 0;
    const unsigned char* bytes = rows.IsNull(0) ? nullptr : rows.GetBlob(0, length);
    if (bytes != nullptr && length > 0 && IsPlainUtf8(bytes, static_cast<size_t>(length)))
      names.InsertBytes(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    else
      names.insert(rows.GetString(0));
  });
  return names;
}

wxArrayString FileStateStore::GetFileNamesInState(int32_t state) {
  wxArrayString names;
  ForEachRowInState(state, [&names](wxSQLite3ResultSet& rows) { names.push_back(rows.GetString(0)); });
  return names;
}

int32_t FileStateStore::CountFilesInState(int32_t state) {
  if (!Open()) return 0;
  const StateDatabaseLocker lock;
  try {
    const SqliteStatementInUse count = m_statements.Use(kCountInState);
    count->Bind(1, state);
    return count->ExecuteScalar();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kFileStateRetrieveFailed, e);
    return 0;
  }
}

// --- Changing ------------------------------------------------------------------

bool FileStateStore::SetFileState(const wxString& name, int32_t state) {
  if (!Open()) return false;
  return RunChange(*m_db, state_text::kFileStateChangeFailed, [&] { SetState(state, name); });
}

template <typename Names>
bool FileStateStore::SetStatesOf(const Names& names, int32_t state, bool unknownPatchTime) {
  if (!Open()) return false;
  return RunChange(*m_db, state_text::kFileStateChangeFailed, [&] {
    for (const wxString& name : names) {
      if (unknownPatchTime)
        SetStateAndPatchTime(state, name, kUnknownPatchTime);
      else
        SetState(state, name);
    }
  });
}

bool FileStateStore::SetFileStates(const wxArrayString& names, int32_t state, bool unknownPatchTime) {
  return SetStatesOf(names, state, unknownPatchTime);
}

bool FileStateStore::SetFileStates(const CompactPathList& names, int32_t state, bool unknownPatchTime) {
  return SetStatesOf(names, state, unknownPatchTime);
}

bool FileStateStore::SetFileStatesAndPatchTimes(const FilePatchTimes& files, int32_t state) {
  if (!Open()) return false;
  return RunChange(*m_db, state_text::kFileStateSetTimesFailed, [&] {
    for (const auto& file : files) SetStateAndPatchTime(state, file.first, file.second);
  });
}

bool FileStateStore::RemoveFileStates(const wxArrayString& names) {
  if (!Open()) return false;
  return RunChange(*m_db, state_text::kFileStateRemoveFailed, [&] {
    for (const wxString& name : names) DeleteState(name);
  });
}

bool FileStateStore::ResetAllStates() {
  if (!Open()) return false;
  if (!RunChange(*m_db, state_text::kFileStateResetFailed, [&] { m_db->ExecuteUpdate(kResetAll); })) return false;
  SetRecoverFileStates(false);
  return true;
}

// --- Signatures ----------------------------------------------------------------

bool FileStateStore::GetRdiffSignature(const wxString& name, MemoryBuffer& signature) {
  signature.SetDataLen(0);
  if (!Open()) return false;
  const StateDatabaseLocker lock;
  try {
    const SqliteStatementInUse select = m_statements.Use(kSelectRdiff);
    select->Bind(1, name);
    wxSQLite3ResultSet rows = select->ExecuteQuery();
    if (!rows.NextRow() || rows.IsNull(0)) return false;
    int length = 0;
    const unsigned char* bytes = rows.GetBlob(0, length);
    if (bytes == nullptr || length <= 0) return false;
    std::memcpy(signature.GetWriteBuf(static_cast<size_t>(length)), bytes, static_cast<size_t>(length));
    signature.SetDataLen(static_cast<size_t>(length));
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kFileStateGetRdiffFailed, e);
    return false;
  }
}

namespace {

void BindBytes(wxSQLite3Statement& statement, int index, const unsigned char* bytes, size_t length) {
  if (length == 0)
    statement.BindZeroBlob(index, 0);
  else
    statement.Bind(index, bytes, static_cast<int>(length));
}

std::vector<unsigned char> BlobColumn(wxSQLite3ResultSet& rows, int column) {
  int length = 0;
  const unsigned char* bytes = rows.IsNull(column) ? nullptr : rows.GetBlob(column, length);
  if (bytes == nullptr || length <= 0) return {};
  return std::vector<unsigned char>(bytes, bytes + length);
}

}  // namespace

bool FileStateStore::SetRdiffSignature(const wxString& name, const MemoryBuffer& signature, const StoredPageMap* map) {
  if (!Open()) return false;
  bool stored = false;
  const bool committed = RunChange(*m_db, state_text::kFileStateSetRdiffFailed, [&] {
    {
      const SqliteStatementInUse update = m_statements.Use(kUpdateRdiff);
      BindBytes(*update, 1, static_cast<const unsigned char*>(signature.GetData()), signature.GetDataLen());
      update->Bind(2, name);
      stored = update->ExecuteUpdate() == 1;
    }
    if (!stored) return;
    DeletePageMap(name);
    if (!map || !m_hasPageMaps) return;
    const SqliteStatementInUse insert = m_statements.Use(kInsertPageMap);
    insert->Bind(1, name);
    BindBytes(*insert, 2, map->signatureKey.data(), map->signatureKey.size());
    insert->Bind(3, wxLongLong(map->pageSize));
    insert->Bind(4, wxLongLong(map->contentSize));
    BindBytes(*insert, 5, map->digests.data(), map->digests.size());
    insert->ExecuteUpdate();
  });
  return committed && stored;
}

bool FileStateStore::GetPageMap(const wxString& name, StoredPageMap& map) {
  if (!Open() || !m_hasPageMaps) return false;
  const StateDatabaseLocker lock;
  try {
    const SqliteStatementInUse select = m_statements.Use(kSelectPageMap);
    select->Bind(1, name);
    wxSQLite3ResultSet rows = select->ExecuteQuery();
    if (!rows.NextRow()) return false;
    map.signatureKey = BlobColumn(rows, 0);
    map.pageSize = rows.GetInt64(1).GetValue();
    map.contentSize = rows.GetInt64(2).GetValue();
    map.digests = BlobColumn(rows, 3);
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kFileStateGetRdiffFailed, e);
    return false;
  }
}

// --- Compaction ----------------------------------------------------------------

void FileStateStore::Compact() {
  if (!Open()) return;
  const StateDatabaseLocker lock;
  try {
    int64_t pageSize = kDefaultPageSize;
    {
      wxSQLite3ResultSet rows = m_db->ExecuteQuery(kPageSize);
      if (rows.NextRow()) pageSize = rows.GetInt(0);
    }
    const int64_t free = m_db->GetFreePageCount();
    const int64_t total = m_db->GetTotalPageCount();
    if (total <= 0) return;
    if (free * 100 / total > kMaxFreePercent || free * pageSize > kMaxFreeBytes) m_db->ExecuteUpdate(kVacuum);
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kFileStateVacuumFailed, e);
  }
}

// --- Synchronisation -------------------------------------------------------------

namespace {

// The rows with a patch time, read whole before any is changed: the names
// kept compactly (there is a row per file the backup has seen), the times
// beside them.
struct PatchTimeRows {
  CompactPathList names;
  std::vector<int64_t> times;
};

// For each row, the manifest's newest backup time of its file (0 when the
// manifest has no live line of it). The rows are put in name order through
// a list of their indexes, so the manifest's files, which come by name, are
// matched in one pass and the rows keep their own order. Names compare as
// their bytes, which order as the texts do. False when the manifest could
// not be read (logged): the times are then incomplete.
bool LatestBackupTimesOf(SqliteManifest& manifest, const CompactPathList& rows, std::vector<uint32_t>& times) {
  std::vector<uint32_t> byName(rows.size());
  std::iota(byName.begin(), byName.end(), 0u);
  std::sort(byName.begin(), byName.end(), [&rows](uint32_t a, uint32_t b) { return rows.Bytes(a) < rows.Bytes(b); });
  times.assign(rows.size(), 0);
  size_t next = 0;
  std::string bytes;
  return manifest.ForEachLatestBackupTime([&](const wxString& name, uint32_t backupTime) {
    bytes.clear();
    AppendPathBytes(name, bytes);
    while (next < byName.size() && rows.Bytes(byName[next]) < bytes) ++next;
    if (next < byName.size() && rows.Bytes(byName[next]) == bytes) times[byName[next++]] = backupTime;
  });
}

}  // namespace

bool FileStateStore::SynchronizeFileStates(SqliteManifest& manifest, const CompactPathSet& selection,
                                           CompactPathSet& rebased, bool checkRollback) {
  if (!Open()) return false;
  const StateDatabaseLocker lock;
  try {
    // The manifest's names with a patch answer every "does the manifest
    // hold it" below. The set is the holder's own copy: it stays valid while
    // the manifest is asked for patches, even when that reopens it. Taken
    // before anything changes, so that a cancelled build leaves the table
    // as it was.
    const std::shared_ptr<const CompactPathSet> patched = manifest.GetFileCache();
    if (!patched) return false;
    const auto inManifest = [&patched](const wxString& name) { return patched->count(name) != 0; };
    const auto selected = [&selection](const wxString& name) { return selection.count(name) != 0; };

    SqliteTransaction transaction(*m_db, SqliteTransaction::kImmediate, state_text::kFileStateSyncRollbackFailed);
    // Without any page map (a first run) a new row has none to lose, and
    // the search for one per file is saved.
    bool anyPageMaps = false;
    if (m_hasPageMaps) {
      wxSQLite3ResultSet rows = m_db->ExecuteQuery(kAnyPageMap);
      anyPageMaps = rows.NextRow();
    }

    // Handed out only once the pass has been committed.
    CompactPathSet rebasedNow;
    std::vector<wxString> removals;
    CompactPathSet pending;
    {
      const SqliteStatementInUse select = m_statements.Use(kSelectNamesAndStates);
      wxSQLite3ResultSet rows = select->ExecuteQuery();
      while (rows.NextRow()) {
        const wxString name = rows.GetString(0);
        if (!selected(name) && !inManifest(name))
          removals.push_back(name);
        else if (rows.GetInt(1) == kStateToSend)
          pending.insert(name);
      }
    }
    for (const wxString& name : removals) DeleteState(name);
    // Both sets keep their names as bytes alike: they are matched as such.
    for (size_t i = 0; i < selection.IndexEnd(); ++i) {
      if (!selection.IsLive(i)) continue;
      const std::string_view bytes = selection.BytesAt(i);
      if (patched->FindBytes(bytes) != CompactPathSet::npos || pending.FindBytes(bytes) != CompactPathSet::npos)
        continue;
      if (anyPageMaps)
        InsertState(kStateToSend, selection.At(i));
      else
        InsertOrReplaceBytes(kStateToSend, bytes);
    }
    for (size_t i = 0; i < patched->IndexEnd(); ++i) {
      if (patched->IsLive(i) && selection.FindBytes(patched->BytesAt(i)) == CompactPathSet::npos)
        SetState(kStateLeftSelection, patched->At(i));
    }

    if (checkRollback) {
      // Read whole first: the rows are changed as they are judged.
      PatchTimeRows rows;
      {
        const SqliteStatementInUse select = m_statements.Use(kSelectPatchTimes);
        wxSQLite3ResultSet result = select->ExecuteQuery();
        while (result.NextRow()) {
          rows.names.push_back(result.GetString(0));
          rows.times.push_back(result.GetInt64(1).GetValue());
        }
      }
      // The manifest's newest backup times in one read rather than one
      // query per row: both lists by name, met like two sorted lists. Times
      // the manifest could not give would judge no row rolled back: the
      // synchronisation fails instead and changes nothing.
      std::vector<uint32_t> latestTimes;
      if (!LatestBackupTimesOf(manifest, rows.names, latestTimes)) return false;
      int counted = 0;
      for (size_t i = 0; i < rows.names.size(); ++i) {
        const int64_t patchTime = rows.times[i];
        if (patchTime == 0) continue;
        const uint32_t backupTime = latestTimes[i];
        if (backupTime == 0 || backupTime == patchTime) continue;
        const wxString name = rows.names[i];
        rebasedNow.insert(name);
        SetState(kStateToSend, name);
        // A file sent at an unknown time can't tell a rollback from its own
        // patch: it is sent again without a word.
        if (patchTime == kUnknownPatchTime) continue;
        if (++counted <= kMaxRebaseLines) {
          wxLogWarning(state_text::kFileStateRebasing, name, static_cast<unsigned long long>(patchTime),
                       static_cast<unsigned>(backupTime));
        }
      }
      if (counted > kMaxRebaseLines) wxLogWarning(state_text::kFileStateMoreRebased, counted - kMaxRebaseLines);
    }

    transaction.Commit();
    rebased.insert(rebasedNow.begin(), rebasedNow.end());
    return true;
  } catch (const wxSQLite3Exception& e) {
    // The transaction has rolled back as it ended, a failed rollback logged.
    LogSqlFailure(state_text::kFileStateSyncFailed, e);
    return false;
  }
}
