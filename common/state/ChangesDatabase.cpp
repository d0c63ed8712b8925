// The change journal's read side and the fold of a file's operations.
//
// Every query takes the change-journal lock first and holds it until its
// result is complete; the statements are reset before the lock is given
// back, so no read lock of the engine outlives the query either.
#include "common/state/ChangesDatabase.h"

#include "common/database/SqlFailureLog.h"
#include "common/settings/FileLocations.h"
#include "common/state/StateLogTexts.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <iterator>

namespace {

// The table whose presence says that the writer has made the journal.
constexpr const char* kJournalFilesTable = "files";

// In the order of ChangesDatabase::Statement.
constexpr const char* kJournalStatementSql[] = {
    "SELECT device,filename FROM files WHERE EXISTS (SELECT filename_id FROM ops WHERE timestamp<=? AND "
    "filename_id=id)",
    "SELECT device,filename FROM files WHERE EXISTS (SELECT filename_id FROM ops WHERE timestamp<=? AND "
    "filename_id=id AND type=?)",
    "SELECT id FROM files WHERE device=? AND filename=?",
    "SELECT type FROM files, ops WHERE device=? AND filename=? AND ops.filename_id=files.id ORDER BY "
    "ops.timestamp DESC LIMIT 1",
    "SELECT MAX(timestamp) FROM ops WHERE filename_id=?",
    "SELECT type,start,end FROM ops WHERE filename_id=? AND timestamp<=? ORDER BY timestamp ASC",
};

// The answer of GetLastChangeTime for a file the journal doesn't name.
constexpr int64_t kNoChangeTime = -1;

// The process-wide lock. Made on first use; the language makes the
// initialisation of a function's static safe when two threads get there at
// once.
wxMutex& ChangesDatabaseMutex() {
  static wxMutex mutex(wxMUTEX_RECURSIVE);
  return mutex;
}

// --- The fold --------------------------------------------------------------------

void Reset(ChangeRecord& record, int32_t kind) {
  record.kind = kind;
  record.size = -1;
  record.blocks.clear();
}

void MarkUnknown(ChangeRecord& record) { Reset(record, ChangeRecord::kCreatedOrUnknown); }

// Adds the blocks first to last, both included. False, with the set left
// part done, when that would take the set past the bound; the caller then
// gives up describing the change.
bool AddBlocks(ChangeRecord& record, int64_t first, int64_t last) {
  if (last < first) return true;
  // Both are at least 0, so the difference can't overflow.
  if (last - first >= ChangesDatabase::kMaxChangedBlocks) return false;
  // Inserting in ascending order just in front of the next larger element
  // costs constant time per block.
  auto hint = record.blocks.lower_bound(first);
  for (int64_t block = first; block <= last; ++block) {
    hint = std::next(record.blocks.insert(hint, block));
    if (static_cast<int64_t>(record.blocks.size()) > ChangesDatabase::kMaxChangedBlocks) return false;
  }
  return true;
}

// A write, or valid data set: the bytes [start, end) changed.
void ApplyWrite(ChangeRecord& record, int64_t start, int64_t end) {
  // A negative offset is no place in the file (the driver's "write at the
  // end of the file" offset among them), and no write ends before it
  // starts: the blocks are not known.
  if (start < 0 || end < start) return MarkUnknown(record);
  // Division truncates toward zero: a write of nothing at 0 names block 0.
  if (!AddBlocks(record, start / ChangeRecord::kBlockSize, (end - 1) / ChangeRecord::kBlockSize))
    return MarkUnknown(record);
  if (record.size != -1 && end > record.size) record.size = end;
}

// A truncate from the size start to the size end: growing touches the blocks
// between them, shrinking drops every block above the new end's.
void ApplyTruncate(ChangeRecord& record, int64_t start, int64_t end) {
  if (start < 0 || end < 0) return MarkUnknown(record);
  record.size = end;
  const int64_t endBlock = end / ChangeRecord::kBlockSize;
  if (end > start) {
    if (!AddBlocks(record, start / ChangeRecord::kBlockSize, endBlock)) MarkUnknown(record);
    return;
  }
  record.blocks.erase(record.blocks.upper_bound(endBlock), record.blocks.end());
}

void ApplyCreate(ChangeRecord& record) {
  if (record.kind == ChangeRecord::kMovedAway || record.kind == ChangeRecord::kCreatedAgain)
    record.kind = ChangeRecord::kCreatedAgain;
  else
    MarkUnknown(record);
}

// One operation, in time order. The type is read as 64 bits so that a value
// beyond 32 bits is an unknown type, not the one its low bits name.
void ApplyOperation(ChangeRecord& record, int64_t type, int64_t start, int64_t end) {
  const bool inPlace = record.kind == ChangeRecord::kInPlace;
  switch (type) {
    case kChangeWrite:
    case kChangeSetValidData:
      if (inPlace) ApplyWrite(record, start, end);
      return;
    case kChangeTruncate:
      if (inPlace) ApplyTruncate(record, start, end);
      return;
    case kChangeCreate:
    case kChangeCreateDirectory:
      return ApplyCreate(record);
    case kChangeRename:
    case kChangeDelete:
      return Reset(record, ChangeRecord::kMovedAway);
    case kChangeSectionSync:
      record.kind = ChangeRecord::kCreatedAgain;
      return;
    default:
      return MarkUnknown(record);
  }
}

}  // namespace

void LockChangesDatabase(bool lock) {
  // A recursive mutex fails only when its owner's count overflows or a
  // thread releases what it doesn't hold: nothing to recover from here.
  if (lock)
    ChangesDatabaseMutex().Lock();
  else
    ChangesDatabaseMutex().Unlock();
}

void UnlockChangesDatabase() { LockChangesDatabase(false); }

// --- Life ----------------------------------------------------------------------------

ChangesDatabase::ChangesDatabase() : m_statements(kStatementCount) { Open(); }

ChangesDatabase::~ChangesDatabase() { Close(); }

void ChangesDatabase::Open() {
  try {
    m_db.OpenDataFile(GetDataFilePath(kDataChangeJournal));
    if (!m_db.TableExists(kJournalFilesTable)) {
      m_noJournal = true;
      m_db.Close();
      return;
    }
    static_assert(sizeof(kJournalStatementSql) / sizeof(kJournalStatementSql[0]) == kStatementCount,
                  "one text per statement");
    m_statements.Prepare(m_db, kJournalStatementSql);
  } catch (const wxSQLite3Exception& e) {
    Close();
    LogSqlMessage(state_text::kJournalOpenFailed, e);
  }
}

void ChangesDatabase::Close() {
  m_statements.FinalizeAll();
  m_db.CloseQuietly();
}

// --- Queries --------------------------------------------------------------------------

bool ChangesDatabase::FindFileId(const DevicePath& file, int64_t* id) {
  const SqliteStatementInUse query = m_statements.Use(kFileId);
  query->Bind(1, file.device);
  query->Bind(2, file.path);
  wxSQLite3ResultSet rows = query->ExecuteQuery();
  if (!rows.NextRow()) return false;
  *id = rows.GetInt64(0).GetValue();
  return true;
}

void ChangesDatabase::AppendFiles(wxSQLite3Statement& statement, DevicePathArray& files) {
  wxSQLite3ResultSet rows = statement.ExecuteQuery();
  while (rows.NextRow()) files.Add(DevicePath(rows.GetString(0), rows.GetString(1)));
}

DevicePathArray ChangesDatabase::GetChangedFiles(int64_t time) {
  const ChangesDatabaseLocker lock;
  DevicePathArray files;
  try {
    const SqliteStatementInUse query = m_statements.Use(kChangedFiles);
    query->Bind(1, wxLongLong(time));
    AppendFiles(*query, files);
  } catch (const wxSQLite3Exception& e) {
    LogSqlWarning(state_text::kJournalChangedFilesFailed, e);
  }
  return files;
}

DevicePathArray ChangesDatabase::GetChangedFilesOfType(int64_t time, int32_t type) {
  const ChangesDatabaseLocker lock;
  DevicePathArray files;
  try {
    const SqliteStatementInUse query = m_statements.Use(kChangedFilesOfType);
    query->Bind(1, wxLongLong(time));
    query->Bind(2, type);
    AppendFiles(*query, files);
  } catch (const wxSQLite3Exception& e) {
    LogSqlWarning(state_text::kJournalFilesOfTypeFailed, e);
  }
  return files;
}

ChangeRecord ChangesDatabase::GetFileChanges(const DevicePath& file, int64_t time) {
  const ChangesDatabaseLocker lock;
  ChangeRecord record;
  try {
    int64_t id = 0;
    if (!FindFileId(file, &id)) return record;
    const SqliteStatementInUse query = m_statements.Use(kOperations);
    query->Bind(1, wxLongLong(id));
    query->Bind(2, wxLongLong(time));
    wxSQLite3ResultSet rows = query->ExecuteQuery();
    while (rows.NextRow())
      ApplyOperation(record, rows.GetInt64(0).GetValue(), rows.GetInt64(1).GetValue(), rows.GetInt64(2).GetValue());
  } catch (const wxSQLite3Exception& e) {
    LogSqlWarning(state_text::kJournalFileChangesFailed, e);
    if (!m_noJournal) MarkUnknown(record);
  }
  return record;
}

int64_t ChangesDatabase::GetLastChangeTime(const DevicePath& file) {
  const ChangesDatabaseLocker lock;
  try {
    int64_t id = 0;
    if (!FindFileId(file, &id)) return kNoChangeTime;
    const SqliteStatementInUse query = m_statements.Use(kLastChangeTime);
    query->Bind(1, wxLongLong(id));
    wxSQLite3ResultSet rows = query->ExecuteQuery();
    // MAX over no rows is NULL, which reads as 0.
    if (!rows.NextRow()) return 0;
    return rows.GetInt64(0).GetValue();
  } catch (const wxSQLite3Exception& e) {
    LogSqlWarning(state_text::kJournalLastChangeTimeFailed, e);
    return kNoChangeTime;
  }
}
