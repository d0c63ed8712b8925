// The manifest database: opening and following the current file, the
// tables and their upgrade, and every query but the stream load (which has
// a file of its own).
//
// Texts the engine compares or stores are bound as they are: names that
// differ only in case, or in characters outside ASCII, are different rows.
// The file-record sums run over UTF-8, whatever the process's locale.
#include "common/state/SqliteManifest.h"

#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/state/StateLogTexts.h"
#include "common/streams/Crc32.h"
#include "platform/files.h"
#include "platform/scoped.h"

#include <sqlite3.h>
#include <wx/log.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

namespace {

constexpr const char* kManifestHashKey = "_hash";

// The tables, exactly as created.
constexpr const char* kUserTable = "user";
constexpr const char* kManifestFilesTable = "files";
constexpr const char* kPatchesTable = "patches";
constexpr const char* kDeletedPatchesTable = "deleted_patches";
constexpr const char* kChecksumColumn = "checksum";
constexpr const char* kCreateUser = "CREATE TABLE user (\n    key   TEXT NOT NULL PRIMARY KEY,\n    value\n)";
constexpr const char* kCreateFiles = "CREATE TABLE files (\n    filename TEXT NOT NULL PRIMARY KEY,\n    checksum INTEGER)";
constexpr const char* kCreatePatchTable =
    "CREATE TABLE %s (\n    file_id        INTEGER NOT NULL,\n    backuptime     INTEGER NOT NULL,\n"
    "    mtime          INTEGER NOT NULL,\n    ctime          INTEGER NOT NULL,\n"
    "    filesize       INTEGER NOT NULL,\n    compressedsize INTEGER NOT NULL,\n"
    "    hash           BLOB NOT NULL,\n    patchsize      INTEGER NOT NULL,\n"
    "    attribs        INTEGER NOT NULL,\n    PRIMARY KEY (file_id, backuptime)\n)";
constexpr const char* kAddChecksumColumn = "ALTER TABLE files ADD COLUMN checksum INTEGER";

// Filling the checksum column of an older file.
constexpr const char* kRecomputeLines =
    "SELECT backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs FROM %s\n"
    "WHERE file_id=?\nORDER BY backuptime";
constexpr const char* kRecomputeFiles = "SELECT rowid, filename FROM files";

// Emptying the tables, in this order.
constexpr const char* kDeleteAllRows[] = {
    "DELETE FROM deleted_patches", "DELETE FROM patches", "DELETE FROM files", "DELETE FROM user"};

// The prepared statements, in the order of SqliteManifest::Statement. The
// folder listings take the name without its first ?3 characters with the
// two-argument SUBSTR: what the engine does with a negative length differs
// between builds.
constexpr const char* kManifestStatementSql[] = {
    // kInsertFile: add a file name with its record sum
    "INSERT INTO files (filename, checksum) VALUES (?,?)",
    // kUpdateChecksum: set a file's record sum
    "UPDATE files SET checksum= ?2 WHERE rowid= ?1",
    // kInsertPatch: add a patch line (file id, backup time, mtime, ctime, file size, compressed size, hash bytes,
    // patch size, attributes)
    "INSERT INTO patches VALUES (?,?,?,?,?,?,?,?,?)",
    // kInsertDeletedPatch: the same for deleted_patches
    "INSERT INTO deleted_patches VALUES (?,?,?,?,?,?,?,?,?)",
    // kCopyToDeleted: first half of moving a file's lines to deleted_patches
    "INSERT INTO deleted_patches SELECT * FROM patches WHERE file_id=?",
    // kDeletePatches: second half of that move
    "DELETE FROM patches WHERE file_id=?",
    // kCopyToPatches: first half of moving them back
    "INSERT INTO patches SELECT * FROM deleted_patches WHERE file_id=?",
    // kDeleteDeletedPatches: second half of that move
    "DELETE FROM deleted_patches WHERE file_id=?",
    // kSelectFileId: file id of a name
    "SELECT rowid FROM files WHERE filename=?",
    // kHasDeletedPatches: whether a file has lines in deleted_patches
    "SELECT NULL FROM deleted_patches WHERE file_id=?",
    // kSelectLivePatches: lines of a live file, newest first
    "SELECT backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs FROM files, patches\n"
    "WHERE filename=? AND file_id=files.rowid AND backuptime<=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid)\n"
    "ORDER BY backuptime DESC",
    // kSelectPatchesAtTime: a file's versions at time ?2, newest first
    "SELECT backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs FROM files, patches\n"
    "WHERE filename= ?1 AND file_id=files.rowid AND backuptime<=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?2 )\n"
    "AND filesize!=-1\n"
    "UNION ALL\n"
    "SELECT backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs FROM files, deleted_patches\n"
    "WHERE filename= ?1 AND file_id=files.rowid AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?2 )\n"
    "AND filesize!=-1\n"
    "ORDER BY backuptime DESC",
    // kSelectAllPatches: all lines of a file in both tables with its record sum, newest first
    "SELECT backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs, files.checksum FROM files, patches\n"
    "WHERE filename= ?1 AND file_id=files.rowid\n"
    "UNION ALL\n"
    "SELECT backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs, files.checksum FROM files, deleted_patches\n"
    "WHERE filename= ?1 AND file_id=files.rowid\n"
    "ORDER BY backuptime DESC",
    // kSetUserValue: set a user key
    "INSERT OR REPLACE INTO user VALUES (?,?)",
    // kGetUserValue: read a user key
    "SELECT value FROM user WHERE key=?",
    // kGetUserKeys: all user keys
    "SELECT key FROM user",
    // kIsLiveAtTime: whether file id ?1 is live at time ?2
    "SELECT NULL FROM patches AS p1 WHERE file_id= ?1 AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=p1.file_id AND backuptime<= ?2 )\n"
    "AND filesize!=-1\n"
    "UNION ALL\n"
    "SELECT NULL FROM deleted_patches AS p1 WHERE file_id= ?1 AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=p1.file_id AND backuptime<= ?2 )\n"
    "AND filesize!=-1\n"
    "LIMIT 1",
    // kFolderHasAny: whether a folder range holds any name
    "SELECT NULL from files WHERE filename>=? AND filename<? LIMIT 1",
    // kFolderHasPatched: whether it holds a name with lines in patches
    "SELECT NULL FROM files, patches\n"
    "WHERE filename>=? AND filename<? AND files.rowid=file_id LIMIT 1",
    // kFolderHasLiveAtTime: whether it holds a file live at time ?3
    "SELECT NULL FROM files, patches\n"
    "WHERE filename>= ?1 AND filename< ?2 AND files.rowid=file_id AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?3 )\n"
    "AND filesize!=-1\n"
    "UNION ALL\n"
    "SELECT NULL FROM files, deleted_patches\n"
    "WHERE filename>= ?1 AND filename< ?2 AND files.rowid=file_id AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?3 )\n"
    "AND filesize!=-1\n"
    "LIMIT 1",
    // kFileChildren: files directly in the folder: name below the prefix and the newest line in patches
    "SELECT SUBSTR(filename, ?3 + 1), backuptime, ctime, mtime, filesize, attribs FROM files, patches\n"
    "WHERE filename>= ?1 AND filename < ?2 AND files.rowid=file_id AND NOT HasAdditionalSlash( ?3 , filename)\n"
    "AND backuptime=(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid)",
    // kFileChildrenAtTime: files directly in the folder that are live at time ?4, with that version
    "SELECT SUBSTR(filename, ?3 + 1), backuptime, ctime, mtime, filesize, attribs FROM files, patches\n"
    "WHERE filename>= ?1 AND filename < ?2 AND files.rowid=file_id AND NOT HasAdditionalSlash( ?3 , filename)\n"
    "AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?4 )\n"
    "AND filesize!=-1\n"
    "UNION ALL\n"
    " SELECT SUBSTR(filename, ?3 + 1), backuptime, ctime, mtime, filesize, attribs FROM files, deleted_patches\n"
    "WHERE filename>= ?1 AND filename < ?2 AND files.rowid=file_id AND NOT HasAdditionalSlash( ?3 , filename)\n"
    "AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?4 )\n"
    "AND filesize!=-1",
    // kFileChildrenAll: files directly in the folder, each with its newest version that is not a deletion,
    // deleted files included
    "SELECT SUBSTR(filename, ?3 + 1), backuptime, ctime, mtime, filesize, attribs FROM files, patches\n"
    "WHERE filename>= ?1 AND filename < ?2 AND files.rowid=file_id AND NOT HasAdditionalSlash( ?3 , filename)\n"
    "AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid AND p2.filesize!=-1)\n"
    "UNION ALL\n"
    " SELECT SUBSTR(filename, ?3 + 1), backuptime, ctime, mtime, filesize, attribs FROM files, deleted_patches\n"
    "WHERE filename>= ?1 AND filename < ?2 AND files.rowid=file_id AND NOT HasAdditionalSlash( ?3 , filename)\n"
    "AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=files.rowid AND p2.filesize!=-1)",
    // kFolderChildren: names of the direct subfolders that hold lines in patches
    "SELECT DISTINCT SUBSTR(filename, ?3 + 1, HasAdditionalSlash( ?3 , filename) - ?3) FROM files, patches\n"
    "WHERE filename>= ?1 AND filename < ?2 AND files.rowid=file_id AND HasAdditionalSlash( ?3 , filename)",
    // kFolderChildrenAtTime: names of the direct subfolders that hold a file live at time ?4
    "SELECT DISTINCT SUBSTR(filename, ?3 + 1, HasAdditionalSlash( ?3 , filename) - ?3) FROM files, patches\n"
    "WHERE filename>= ?1 AND filename < ?2 AND files.rowid=file_id AND HasAdditionalSlash( ?3 , filename)\n"
    "AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?4 )\n"
    "AND filesize!=-1\n"
    "UNION\n"
    " SELECT DISTINCT SUBSTR(filename, ?3 + 1, HasAdditionalSlash( ?3 , filename) - ?3) FROM files, deleted_patches\n"
    "WHERE filename>= ?1 AND filename < ?2 AND files.rowid=file_id AND HasAdditionalSlash( ?3 , filename)\n"
    "AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?4 )\n"
    "AND filesize!=-1",
    // kFolderChildrenAll: names of the direct subfolders of any name
    "SELECT DISTINCT SUBSTR(filename, ?3 + 1, HasAdditionalSlash( ?3 , filename) - ?3) FROM files WHERE filename>= ?1 AND filename< ?2 AND HasAdditionalSlash( ?3 , filename)",
    // kCountPatchedFiles: number of files with lines in patches
    "SELECT COUNT(DISTINCT file_id) FROM files, patches\n"
    "WHERE files.rowid=file_id",
    // kCountFiles: number of names
    "SELECT COUNT(*) FROM files",
    // kCountLiveFilesAtTime: files live at time ?1 (two rows to add: patches part, deleted_patches part)
    "SELECT COUNT(file_id) FROM files, patches\n"
    "WHERE files.rowid=file_id AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?1 )\n"
    "AND filesize!=-1\n"
    "UNION ALL\n"
    "SELECT COUNT(file_id) FROM files, deleted_patches\n"
    "WHERE files.rowid=file_id AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?1 )\n"
    "AND filesize!=-1",
    // kSumLiveSizes: total size of the live files' newest versions
    "SELECT SUM(filesize) FROM patches AS p1\n"
    "WHERE backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=p1.file_id)\n"
    "AND filesize!=-1",
    // kSumLiveSizesAtTime: total size of every file live at time ?1 (two rows to add)
    "SELECT SUM(filesize) FROM patches AS p1\n"
    "WHERE backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=p1.file_id AND p2.backuptime<= ?1)\n"
    "AND filesize!=-1\n"
    "UNION ALL\n"
    "SELECT SUM(filesize) FROM deleted_patches AS p1\n"
    "WHERE backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=p1.file_id AND p2.backuptime<= ?1)\n"
    "AND filesize!=-1",
    // kStringCallbackPatched: every name with lines in patches, passed one by one to the string sink
    "SELECT StringCallback(filename) FROM files WHERE EXISTS (SELECT NULL FROM patches WHERE file_id=files.rowid LIMIT 1)",
    // kSelectPatchedName: the name, when it has lines in patches
    "SELECT filename FROM files WHERE filename=? AND EXISTS (SELECT NULL FROM patches WHERE file_id=files.rowid LIMIT 1)",
    // kNamesInRange: names in a range
    "SELECT filename FROM files WHERE filename>=? AND filename<?",
    // kPatchedNamesInRange: names in a range with lines in patches
    "SELECT DISTINCT filename FROM files, patches WHERE filename>=? AND filename<?\n"
    "AND files.rowid=file_id",
    // kLiveNamesInRange: names in a range live at time ?3
    "SELECT filename FROM files, patches WHERE filename>= ?1 AND filename< ?2 \n"
    "AND files.rowid=file_id AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?3 )\n"
    "AND filesize!=-1\n"
    "UNION ALL\n"
    "SELECT filename FROM files, deleted_patches WHERE filename>= ?1 AND filename< ?2 \n"
    "AND files.rowid=file_id AND backuptime=\n"
    "(SELECT MAX(p2.backuptime) FROM deleted_patches AS p2 WHERE p2.file_id=files.rowid AND p2.backuptime<= ?3 )\n"
    "AND filesize!=-1",
    // kPatchedNames: every name with lines in patches (fills the file cache)
    "SELECT filename FROM files WHERE EXISTS (SELECT NULL FROM patches WHERE file_id=files.rowid LIMIT 1)",
    // kLatestBackupTime: newest backup time
    "SELECT MAX(backuptime) FROM patches WHERE backuptime > 0\n",
    // kBackupTimes: every backup time, oldest first
    "SELECT DISTINCT backuptime FROM patches WHERE backuptime > 0 UNION SELECT DISTINCT backuptime FROM deleted_patches WHERE backuptime > 0 ORDER BY backuptime\n",
    // kBackupTimeRange: oldest and newest backup time
    "SELECT MIN(backuptime), MAX(backuptime) FROM patches WHERE backuptime > 0\n",
    // kUncRoots: the distinct \\server\share roots of the UNC names
    "select distinct substr(filename, 1, HasAdditionalSlash(HasAdditionalSlash(3, filename) + 1, filename)) drive from files where filename glob '\\\\*\\*'\n",    // kFilesToRebase: names whose newest line is no rebase and that have none since time ?1
    "SELECT DISTINCT filename FROM files, patches AS p0 WHERE p0.file_id=files.rowid AND NOT EXISTS (SELECT NULL "
    "FROM patches AS p1 WHERE p1.file_id=files.rowid AND   p1.backuptime = (SELECT MAX(p2.backuptime) FROM patches "
    "AS p2 WHERE p1.file_id=p2.file_id) AND   p1.compressedsize=-1) AND NOT EXISTS (SELECT NULL FROM patches AS p1 "
    "WHERE p1.file_id=files.rowid AND   p1.backuptime >= ? AND p1.compressedsize=-1) ",
    // kFindFilesAnyTime: names LIKE ?1, each with whether it has lines in deleted_patches
    "SELECT files.rowid, files.filename, 1 AS from_deleted_table FROM files WHERE files.filename LIKE ?1 AND "
    "files.rowid IN (SELECT deleted_patches.file_id FROM deleted_patches) UNION SELECT files.rowid, files.filename, "
    "0 AS from_deleted_table FROM files WHERE files.filename LIKE ?1 AND files.rowid NOT IN (SELECT "
    "deleted_patches.file_id FROM deleted_patches) ",
    // kFindFilesAtTime: names LIKE ?1 live at time ?2, each with the table its line is in
    "SELECT  files.rowid, files.filename, 0 AS from_deleted_table FROM files,patches WHERE filename LIKE ?1 AND "
    "files.rowid=patches.file_id AND patches.backuptime<= (SELECT MAX(p2.backuptime) FROM patches AS p2 WHERE "
    "p2.file_id=files.rowid AND p2.backuptime<=?2) AND patches.filesize != -1 UNION ALL SELECT "
    "files.rowid,files.filename, 1 AS from_deleted_table FROM files, deleted_patches WHERE filename LIKE ?1 AND "
    "files.rowid=deleted_patches.file_id AND backupTime= (SELECT MAX(p3.backuptime) FROM deleted_patches AS p3 "
    "WHERE p3.file_id=files.rowid AND p3.backuptime<=?2) AND deleted_patches.filesize != -1 ORDER BY files.filename",
    // kLatestBackupTimes: every live file with the backup time of its newest line, by name
    "SELECT filename, MAX(backuptime) FROM files, patches WHERE file_id=files.rowid GROUP BY files.rowid\n"
    "ORDER BY filename",
};

// kSelectAllPatches for a read-only object on a file whose files table has
// no checksum column yet.
constexpr const char* kAllPatchesWithoutChecksum =
    "SELECT backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs FROM files, patches\n"
    "WHERE filename= ?1 AND file_id=files.rowid\nUNION ALL\n"
    "SELECT backuptime, mtime, ctime, filesize, compressedsize, hash, patchsize, attribs FROM files, deleted_patches\n"
    "WHERE filename= ?1 AND file_id=files.rowid\nORDER BY backuptime DESC";

constexpr const char* kFindFilesPattern = "%%%s%%";

// The hash text of a stored digest: lower-case hexadecimal of at most
// kPatchHashBytes of it.
wxString HashTextOf(wxSQLite3ResultSet& row, int column) {
  int length = 0;
  const unsigned char* bytes = row.GetBlob(column, length);
  if (bytes == nullptr || length <= 0) return wxString();
  return HexString(bytes, std::min(static_cast<size_t>(length), kPatchHashBytes));
}

// A patch line from columns backuptime, mtime, ctime, filesize,
// compressedsize, hash, patchsize, attribs.
PatchInfo PatchInfoOf(wxSQLite3ResultSet& row) {
  return PatchInfo(static_cast<uint32_t>(row.GetInt64(0).GetValue()), static_cast<uint32_t>(row.GetInt64(2).GetValue()),
                   static_cast<uint32_t>(row.GetInt64(1).GetValue()), row.GetInt64(3).GetValue(),
                   row.GetInt64(4).GetValue(), HashTextOf(row, 5), row.GetInt64(6).GetValue(),
                   static_cast<int32_t>(row.GetInt64(7).GetValue()));
}

// A folder listing's file from columns name, backuptime, ctime, mtime,
// filesize, attribs.
std::pair<wxString, PatchInfo> FileChildOf(wxSQLite3ResultSet& row) {
  return {row.GetString(0),
          PatchInfo(static_cast<uint32_t>(row.GetInt64(1).GetValue()), static_cast<uint32_t>(row.GetInt64(2).GetValue()),
                    static_cast<uint32_t>(row.GetInt64(3).GetValue()), row.GetInt64(4).GetValue(), 0, wxString(), 0,
                    static_cast<int32_t>(row.GetInt64(5).GetValue()))};
}

bool HasRow(wxSQLite3Statement& statement) {
  wxSQLite3ResultSet row = statement.ExecuteQuery();
  return row.NextRow();
}

void AppendColumn(wxSQLite3Statement& statement, wxArrayString& out) {
  wxSQLite3ResultSet row = statement.ExecuteQuery();
  while (row.NextRow()) out.push_back(row.GetString(0));
}

// Whether the file has every table and the files table its checksum column.
bool HasAllTables(SqliteDatabase& db) {
  for (const char* table : {kUserTable, kManifestFilesTable, kPatchesTable, kDeletedPatchesTable}) {
    if (!db.TableExists(table)) return false;
  }
  return db.ColumnExists(kManifestFilesTable, kChecksumColumn);
}

bool IsExistingFile(const wxString& path) {
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// A folder argument as a name range: the prefix ends in '\', and the upper
// bound is the prefix with that '\' raised to ']'. The length counts
// characters, as SUBSTR and HasAdditionalSlash do.
struct SqliteManifest::FolderRange {
  explicit FolderRange(const wxString& folder) : lower(folder) {
    if (lower.empty() || lower.Last() != '\\') lower += '\\';
    upper = lower;
    upper.RemoveLast();
    upper += ']';
    length = static_cast<int64_t>(lower.length());
  }
  // As ?1 and ?2.
  void Bind(wxSQLite3Statement& statement) const {
    statement.Bind(1, lower);
    statement.Bind(2, upper);
  }
  wxString lower;
  wxString upper;
  int64_t length;
};

// --- SQL functions -----------------------------------------------------------

// The index counts characters, not UTF-16 code units: the statements use the
// result, and the prefix length they are given, as positions for SUBSTR,
// which counts characters. Counted in code units, a name with a character
// above U+FFFF before the folder's end would be cut in the wrong place. For
// every other name the two counts are the same.
void SqliteManifest::wxSQLite3HasAdditionalSlashFunction::Execute(wxSQLite3FunctionContext& ctx) {
  if (ctx.IsNull(1)) {
    ctx.SetResult(0);
    return;
  }
  const int64_t n = ctx.GetInt64(0).GetValue();
  const wxString name = ctx.GetString(1);
  const int64_t start = std::max<int64_t>(n + 1, 0);
  if (start >= static_cast<int64_t>(name.length())) {
    ctx.SetResult(0);
    return;
  }
  const size_t found = name.find('\\', static_cast<size_t>(start));
  ctx.SetResult(wxLongLong(found == wxString::npos ? 0 : static_cast<wxLongLong_t>(found)));
}

void SqliteManifest::wxSQLite3StringCallbackFunction::Execute(wxSQLite3FunctionContext& ctx) {
  if (m_sink != nullptr) m_sink->Add(ctx.GetString(0));
  ctx.SetResultNull();
}

// --- Life -----------------------------------------------------------------

SqliteManifest::SqliteManifest(const wxString& path, bool readOnly)
    : m_db(std::make_unique<SqliteDatabase>()), m_statements(kStatementCount), m_path(path), m_readOnly(readOnly) {
  Open();
}

SqliteManifestRef SqliteManifest::Create(const wxString& path, bool readOnly) {
  return SqliteManifestRef::Adopt(new SqliteManifest(path, readOnly));
}

SqliteManifest::~SqliteManifest() {
  DropFileCache();
  m_statements.FinalizeAll();
  m_db->CloseQuietly();
}

int32_t SqliteManifest::AddRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t SqliteManifest::Release() {
  const int32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

bool SqliteManifest::IsOpen() const { return m_db->IsOpen(); }

void SqliteManifest::Open() {
  wxString file = m_path;
  if (m_path == kDefaultManifestPath) {
    if (!m_numberFixed) m_manifestNumber = ::GetManifestNumber();
    file = GetManifestPath(m_manifestNumber);
    // An empty path would open a temporary database, taken for the
    // manifest and lost at the close.
    if (file.empty()) {
      wxLogError(state_text::kManifestOpenFailed, state_text::kManifestNoDataDirectory);
      return;
    }
  }
  try {
    // A read-only object must not leave an empty file behind where the
    // manifest is missing. The manifest names every file backed up: the
    // programs of the group read it, nobody else.
    m_db->OpenDataFile(file, m_readOnly ? WXSQLITE_OPEN_READWRITE : WXSQLITE_OPEN_READWRITE | WXSQLITE_OPEN_CREATE);
    if (!m_readOnly) m_db->SetNewFilePageSize();
    if (!m_readOnly) m_db->KeepJournalFile();
    m_db->CreateFunction("HasAdditionalSlash", 2, m_hasAdditionalSlash, true);
    m_db->CreateFunction("StringCallback", 1, m_stringCallback);
    CreateTables();
    PrepareStatements();
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestOpenFailed, e);
    Close();
  }
}

void SqliteManifest::Close() {
  m_statements.FinalizeAll();
  try {
    m_db->Close();
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestCloseFailed, e);
    // The engine kept the connection; the object lets go of it and starts
    // afresh rather than meet it again.
    (void)m_db.release();
    m_db = std::make_unique<SqliteDatabase>();
  }
}

void SqliteManifest::Reopen() {
  DropFileCache();
  m_fileCacheEnabled = true;
  Close();
  Open();
}

void SqliteManifest::SetManifestNumber(int32_t number) {
  if (number == m_manifestNumber) return;
  if (number == -1) {
    m_numberFixed = false;
    return;
  }
  m_manifestNumber = number;
  m_numberFixed = true;
  Reopen();
}

void SqliteManifest::EnsureCurrent() {
  if (m_numberFixed || m_path != kDefaultManifestPath) return;
  if (::GetManifestNumber() != m_manifestNumber) Reopen();
}

void SqliteManifest::CreateTables() {
  if (m_readOnly) return;
  // A complete file, the usual case, needs no write lock.
  if (HasAllTables(*m_db)) return;
  // Another process may be creating or upgrading the same file: what is
  // missing is decided again once the write lock is held, so that nothing
  // it has done since the first look is done twice. The tables, the column
  // and its values commit together: a file whose sums could not be
  // computed keeps its old form and is upgraded at the next open.
  SqliteTransaction transaction(*m_db);
  if (!m_db->TableExists(kUserTable)) m_db->ExecuteUpdate(kCreateUser);
  if (!m_db->TableExists(kManifestFilesTable)) m_db->ExecuteUpdate(kCreateFiles);
  for (const char* table : {kPatchesTable, kDeletedPatchesTable}) {
    if (!m_db->TableExists(table)) m_db->ExecuteUpdate(wxString::Format(kCreatePatchTable, table));
  }
  if (!m_db->ColumnExists(kManifestFilesTable, kChecksumColumn)) {
    m_db->ExecuteUpdate(kAddChecksumColumn);
    RecomputeFileChecksums();
  }
  transaction.Commit();
}

void SqliteManifest::RecomputeFileChecksums() {
  wxSQLite3Statement deletedLines = m_db->PrepareStatement(wxString::Format(kRecomputeLines, kDeletedPatchesTable));
  wxSQLite3Statement liveLines = m_db->PrepareStatement(wxString::Format(kRecomputeLines, kPatchesTable));
  wxSQLite3Statement update = m_db->PrepareStatement(kManifestStatementSql[kUpdateChecksum]);
  wxSQLite3ResultSet files = m_db->ExecuteQuery(kRecomputeFiles);
  char text[PatchInfo::kTextBufferSize];
  while (files.NextRow()) {
    const wxLongLong fileId = files.GetInt64(0);
    uint32_t crc;
    Crc32Init(&crc);
    // The converted bytes live in the text's own buffer: the text must
    // outlive them.
    const wxString name = files.GetString(1);
    const wxScopedCharBuffer nameBytes = name.utf8_str();
    Crc32Update(&crc, nameBytes.data(), nameBytes.length());
    // The lines in the order they were added: a file's deleted lines are
    // older than any it has in patches.
    for (wxSQLite3Statement* lines : {&deletedLines, &liveLines}) {
      const SqliteStatementReset reset(*lines);
      lines->Bind(1, fileId);
      wxSQLite3ResultSet row = lines->ExecuteQuery();
      while (row.NextRow()) {
        const size_t length = PatchInfoOf(row).Format(text, false);
        Crc32Update(&crc, text, length);
      }
    }
    unsigned char sum[4];
    Crc32ToNetworkOrder(sum, crc);
    const SqliteStatementReset reset(update);
    update.Bind(1, fileId);
    update.Bind(2, Crc32ToStoredInteger(sum));
    update.ExecuteUpdate();
  }
}

const char* SqliteManifest::StatementSql(Statement statement) { return kManifestStatementSql[statement]; }

void SqliteManifest::PrepareStatements() {
  static_assert(sizeof(kManifestStatementSql) / sizeof(kManifestStatementSql[0]) == kStatementCount,
                "one text per prepared statement");
  // One by one: some statements have another text, or none, on some files.
  try {
    m_statements.PrepareAt(kInsertFile, *m_db, kManifestStatementSql[kInsertFile]);
    m_statements.PrepareAt(kUpdateChecksum, *m_db, kManifestStatementSql[kUpdateChecksum]);
  } catch (const wxSQLite3Exception& e) {
    // A read-only object on a file without the checksum column: it writes
    // nothing, so it needs neither.
    if (!m_readOnly || e.GetErrorCode() != SQLITE_ERROR) throw;
    m_statements.FinalizeAt(kInsertFile);
    m_statements.FinalizeAt(kUpdateChecksum);
  }
  for (int index = kUpdateChecksum + 1; index < kStatementCount; ++index) {
    try {
      m_statements.PrepareAt(index, *m_db, kManifestStatementSql[index]);
    } catch (const wxSQLite3Exception& e) {
      if (index != kSelectAllPatches || !m_readOnly || e.GetErrorCode() != SQLITE_ERROR) throw;
      m_statements.PrepareAt(index, *m_db, kAllPatchesWithoutChecksum);
    }
  }
}

// --- File cache -------------------------------------------------------------

void SqliteManifest::SetFileCacheEnabled(bool enabled) {
  DropFileCache();
  m_fileCacheEnabled = enabled;
}

void SqliteManifest::DropFileCache() { m_fileCache.reset(); }

std::shared_ptr<CompactPathSet> SqliteManifest::BuildFileCache() {
  auto names = std::make_shared<CompactPathSet>();
  const SqliteStatementInUse statement = m_statements.Use(kPatchedNames);
  wxSQLite3ResultSet row = statement->ExecuteQuery();
  while (row.NextRow()) {
    if (IsCurrentThreadCancelled()) return nullptr;
    names->insert(row.GetString(0));
  }
  return names;
}

std::shared_ptr<const CompactPathSet> SqliteManifest::GetFileCache() {
  EnsureCurrent();
  if (!m_fileCache) m_fileCache = BuildFileCache();
  return m_fileCache;
}

// --- Files and their versions ------------------------------------------------

std::unique_ptr<PatchInfo> SqliteManifest::GetPatchInfo(const wxString& name, int64_t backupTime, int32_t* recordSum) {
  EnsureCurrent();
  if (recordSum != nullptr && backupTime != -1) {
    wxLogError(state_text::kManifestChecksumNotLatest);
    return nullptr;
  }
  try {
    return ReadPatchInfo(name, backupTime, recordSum);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestPatchInfoFailed, name, static_cast<long long>(backupTime), e);
    return nullptr;
  }
}

std::unique_ptr<PatchInfo> SqliteManifest::ReadPatchInfo(const wxString& name, int64_t backupTime,
                                                         int32_t* recordSum) {
  const SqliteStatementInUse statement =
      m_statements.Use(backupTime == 0 ? kSelectLivePatches : backupTime == -1 ? kSelectAllPatches : kSelectPatchesAtTime);
  statement->Bind(1, name);
  if (backupTime != 0 && backupTime != -1) statement->Bind(2, wxLongLong(backupTime));
  wxSQLite3ResultSet row = statement->ExecuteQuery();
  if (!row.NextRow()) return nullptr;
  auto info = std::make_unique<PatchInfo>(PatchInfoOf(row));
  if (recordSum != nullptr) *recordSum = static_cast<int32_t>(row.GetInt64(8, 0).GetValue());
  return info;
}

// Each statement outside a transaction takes the file's read lock and looks
// for a journal left by a crash, which opens the journal that this mode
// keeps: once per look-up, that costs more than the look-up itself.
bool SqliteManifest::GetPatchInfos(const std::vector<wxString>& names, const std::vector<int64_t>& backupTimes,
                                   std::vector<std::unique_ptr<PatchInfo>>& infos) {
  EnsureCurrent();
  infos.clear();
  if (names.size() != backupTimes.size()) return false;
  infos.resize(names.size());
  try {
    SqliteTransaction reading(*m_db, SqliteTransaction::kDeferred);
    for (size_t i = 0; i < names.size(); ++i) infos[i] = ReadPatchInfo(names[i], backupTimes[i], nullptr);
    reading.Commit();
    return true;
  } catch (const wxSQLite3Exception&) {
    infos.clear();
    return false;
  }
}

bool SqliteManifest::GetNewestPatchInfos(const std::vector<wxString>& names,
                                         std::vector<std::unique_ptr<PatchInfo>>& infos,
                                         std::vector<int32_t>& recordSums) {
  EnsureCurrent();
  infos.clear();
  infos.resize(names.size());
  recordSums.assign(names.size(), 0);
  try {
    SqliteTransaction reading(*m_db, SqliteTransaction::kDeferred);
    for (size_t i = 0; i < names.size(); ++i) {
      const SqliteStatementInUse statement = m_statements.Use(kSelectAllPatches);
      statement->Bind(1, names[i]);
      wxSQLite3ResultSet row = statement->ExecuteQuery();
      if (!row.NextRow()) continue;
      infos[i] = std::make_unique<PatchInfo>(PatchInfoOf(row));
      recordSums[i] = static_cast<int32_t>(row.GetInt64(8, 0).GetValue());
    }
    reading.Commit();
    return true;
  } catch (const wxSQLite3Exception&) {
    infos.clear();
    recordSums.clear();
    return false;
  }
}

std::vector<PatchInfo> SqliteManifest::GetPatchLines(const wxString& name) {
  EnsureCurrent();
  std::vector<PatchInfo> lines;
  try {
    const SqliteStatementInUse statement = m_statements.Use(kSelectAllPatches);
    statement->Bind(1, name);
    wxSQLite3ResultSet row = statement->ExecuteQuery();
    while (row.NextRow()) lines.push_back(PatchInfoOf(row));
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestPatchLinesFailed, name, e);
  }
  return lines;
}

bool SqliteManifest::IsLiveAt(int64_t fileId, int64_t backupTime) {
  const SqliteStatementInUse statement = m_statements.Use(kIsLiveAtTime);
  statement->Bind(1, wxLongLong(fileId));
  statement->Bind(2, wxLongLong(backupTime));
  return HasRow(*statement);
}

bool SqliteManifest::QueryFile(const wxString& name, int64_t mode) {
  EnsureCurrent();
  try {
    if (mode == 0) {
      if (m_fileCacheEnabled) {
        if (!m_fileCache) m_fileCache = BuildFileCache();
        return m_fileCache && m_fileCache->count(name) != 0;
      }
      const SqliteStatementInUse statement = m_statements.Use(kSelectPatchedName);
      statement->Bind(1, name);
      return HasRow(*statement);
    }
    const SqliteStatementInUse statement = m_statements.Use(kSelectFileId);
    statement->Bind(1, name);
    wxSQLite3ResultSet row = statement->ExecuteQuery();
    if (!row.NextRow()) return false;
    if (mode == -1) return true;
    return IsLiveAt(row.GetInt64(0).GetValue(), mode);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestLookupFailed, e);
    return false;
  }
}

void SqliteManifest::CollectIfPresent(wxArrayString& list, const wxString& name) {
  const SqliteStatementInUse statement = m_statements.Use(kSelectPatchedName);
  statement->Bind(1, name);
  if (HasRow(*statement)) list.push_back(name);
}

bool SqliteManifest::ForEachLatestBackupTime(const std::function<void(const wxString&, uint32_t)>& visit) {
  EnsureCurrent();
  try {
    const SqliteStatementInUse statement = m_statements.Use(kLatestBackupTimes);
    wxSQLite3ResultSet rows = statement->ExecuteQuery();
    while (rows.NextRow()) visit(rows.GetString(0), static_cast<uint32_t>(rows.GetInt64(1).GetValue()));
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestLatestTimesFailed, e);
    return false;
  }
}

wxArrayString SqliteManifest::GetFilesToRebase(int64_t since) {
  EnsureCurrent();
  wxArrayString names;
  try {
    const SqliteStatementInUse statement = m_statements.Use(kFilesToRebase);
    statement->Bind(1, wxLongLong(since));
    AppendColumn(*statement, names);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestRebaseFailed, e);
  }
  return names;
}

// --- User values --------------------------------------------------------------

wxArrayString SqliteManifest::GetUserKeys() {
  EnsureCurrent();
  wxArrayString keys;
  const SqliteStatementInUse statement = m_statements.Use(kGetUserKeys);
  AppendColumn(*statement, keys);
  return keys;
}

wxString SqliteManifest::GetUserValue(const wxString& key, const wxString& defaultValue) {
  EnsureCurrent();
  const SqliteStatementInUse statement = m_statements.Use(kGetUserValue);
  statement->Bind(1, key);
  wxSQLite3ResultSet row = statement->ExecuteQuery();
  if (!row.NextRow()) return defaultValue;
  return row.GetString(0);  // a NULL value reads as the empty text
}

void SqliteManifest::SetUserValue(const wxString& key, const wxString& value) {
  if (m_readOnly) return;
  EnsureCurrent();
  try {
    const SqliteStatementInUse statement = m_statements.Use(kSetUserValue);
    statement->Bind(1, key);
    statement->Bind(2, value);
    statement->ExecuteUpdate();
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestSetUserFailed, key, e);
  }
}

wxString SqliteManifest::GetManifestHash() { return GetUserValue(kManifestHashKey, kManifestHashStart); }

void SqliteManifest::SetManifestHash(const wxString& hash) { SetUserValue(kManifestHashKey, hash); }

bool SqliteManifest::AddPatches(const std::vector<ManifestPatch>& batch, const wxString* hashAfter) {
  if (m_readOnly) return false;
  EnsureCurrent();
  if (!IsOpen()) return false;
  SetFileCacheEnabled(true);
  bool complete = true;
  bool committed = false;
  try {
    SqliteTransaction transaction(*m_db);
    for (const ManifestPatch& entry : batch) {
      const PatchInfo& patch = entry.patch;
      int64_t fileId = -1;
      {
        const SqliteStatementInUse select = m_statements.Use(kSelectFileId);
        select->Bind(1, entry.path);
        wxSQLite3ResultSet row = select->ExecuteQuery();
        if (row.NextRow()) fileId = row.GetInt64(0).GetValue();
      }
      const bool known = fileId >= 0;
      if (known) {
        const SqliteStatementInUse update = m_statements.Use(kUpdateChecksum);
        update->Bind(1, wxLongLong(fileId));
        update->Bind(2, entry.checksum);
        update->ExecuteUpdate();
      } else {
        const SqliteStatementInUse insert = m_statements.Use(kInsertFile);
        insert->Bind(1, entry.path);
        insert->Bind(2, entry.checksum);
        insert->ExecuteUpdate();
        fileId = m_db->GetLastRowId().GetValue();
      }

      // All lines of a file lie in the table its newest line belongs to. A
      // file row just made has none yet (rows go only with all their
      // lines), so a first backup spares two statements a file.
      const bool deletion = patch.IsDeletion();
      if (known) {
        const Statement copy = deletion ? kCopyToDeleted : kCopyToPatches;
        const Statement remove = deletion ? kDeletePatches : kDeleteDeletedPatches;
        for (const Statement move : {copy, remove}) {
          const SqliteStatementInUse statement = m_statements.Use(move);
          statement->Bind(1, wxLongLong(fileId));
          statement->ExecuteUpdate();
        }
      }

      // The digest's leading digit pairs, at most kPatchHashBytes of them.
      // The converted bytes may live in the text's own buffer: the text
      // must outlive them.
      const wxString hashText = patch.GetHash();
      const wxScopedCharBuffer hash = hashText.utf8_str();
      size_t digits = 0;
      while (digits < 2 * kPatchHashBytes && digits < hash.length() && isxdigit(static_cast<unsigned char>(hash.data()[digits])))
        ++digits;
      unsigned char digest[kPatchHashBytes];
      // Only the digit pairs counted above are decoded: it can't fail.
      static_cast<void>(HexDecode(hash.data(), digits / 2, digest));
      try {
        const SqliteStatementInUse insert = m_statements.Use(deletion ? kInsertDeletedPatch : kInsertPatch);
        insert->Bind(1, wxLongLong(fileId));
        insert->Bind(2, wxLongLong(static_cast<wxLongLong_t>(patch.GetBackupTime())));
        insert->Bind(3, wxLongLong(static_cast<wxLongLong_t>(patch.GetMTime())));
        insert->Bind(4, wxLongLong(static_cast<wxLongLong_t>(patch.GetCTime())));
        insert->Bind(5, wxLongLong(patch.GetFileSize()));
        insert->Bind(6, wxLongLong(patch.GetCompressedSize()));
        insert->Bind(7, digest, static_cast<int>(digits / 2));
        insert->Bind(8, wxLongLong(patch.GetPatchSize()));
        insert->Bind(9, patch.GetAttributes());
        insert->ExecuteUpdate();
      } catch (const wxSQLite3Exception& e) {
        wxLogError(state_text::kManifestAddFileFailed, entry.path, static_cast<long long>(fileId),
                   static_cast<int>(patch.GetBackupTime()), e.GetMessage());
        complete = false;
      }
    }
    if (complete && hashAfter) SetManifestHash(*hashAfter);
    transaction.Commit();
    committed = true;
  } catch (const wxSQLite3Exception& e) {
    // The transaction has rolled back as it ended.
    LogSqlMessage(state_text::kManifestAddFilesFailed, e);
    complete = false;
  }
  if (!complete) SetManifestHash(wxString());
  return committed && complete;
}

void SqliteManifest::Clear() {
  if (m_readOnly) return;
  EnsureCurrent();
  try {
    SqliteTransaction transaction(*m_db);
    DeleteAllRows();
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    // The transaction has rolled back as it ended.
    LogSqlMessage(state_text::kManifestClearFailed, e);
  }
}

void SqliteManifest::DeleteAllRows() {
  for (const char* sql : kDeleteAllRows) m_db->ExecuteUpdate(sql);
}

// --- Folder listings ------------------------------------------------------------

bool SqliteManifest::GetBackupTimes(std::vector<int64_t>& times) {
  EnsureCurrent();
  if (!IsOpen()) return false;
  try {
    const SqliteStatementInUse statement = m_statements.Use(kBackupTimes);
    wxSQLite3ResultSet row = statement->ExecuteQuery();
    while (row.NextRow()) times.push_back(row.GetInt64(0).GetValue());
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestBackupTimesFailed, e);
    return false;
  }
}

int64_t SqliteManifest::GetLatestBackupTime() {
  EnsureCurrent();
  if (!IsOpen()) return -1;
  try {
    const SqliteStatementInUse statement = m_statements.Use(kLatestBackupTime);
    wxSQLite3ResultSet row = statement->ExecuteQuery();
    if (!row.NextRow() || row.IsNull(0)) return -1;
    return row.GetInt64(0).GetValue();
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestBackupTimesFailed, e);
    return -1;
  }
}

bool SqliteManifest::GetFolderChildren(const wxString& folder, wxArrayString& children, int64_t backupTime) {
  EnsureCurrent();
  try {
    const FolderRange range(folder);
    const SqliteStatementInUse statement = m_statements.Use(backupTime == -1  ? kFolderChildrenAll
                                        : backupTime == 0 ? kFolderChildren
                                                          : kFolderChildrenAtTime);
    range.Bind(*statement);
    statement->Bind(3, wxLongLong(range.length));
    if (backupTime != -1 && backupTime != 0) statement->Bind(4, wxLongLong(backupTime));
    AppendColumn(*statement, children);
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestFolderChildrenFailed, folder, e);
    return false;
  }
}

bool SqliteManifest::GetFileChildren(const wxString& folder, ManifestFileChildren& children, int64_t backupTime) {
  EnsureCurrent();
  try {
    const FolderRange range(folder);
    const SqliteStatementInUse statement = m_statements.Use(backupTime == 0    ? kFileChildren
                                        : backupTime == -1 ? kFileChildrenAll
                                                           : kFileChildrenAtTime);
    range.Bind(*statement);
    statement->Bind(3, wxLongLong(range.length));
    if (backupTime != -1 && backupTime != 0) statement->Bind(4, wxLongLong(backupTime));
    wxSQLite3ResultSet row = statement->ExecuteQuery();
    while (row.NextRow()) children.push_back(FileChildOf(row));
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestFileChildrenFailed, folder, e);
    return false;
  }
}

void SqliteManifest::GetRecursiveChildren(wxArrayString& names, const wxString& folder, int64_t backupTime) {
  EnsureCurrent();
  try {
    const FolderRange range(folder);
    const SqliteStatementInUse statement = m_statements.Use(backupTime == -1  ? kNamesInRange
                                        : backupTime == 0 ? kPatchedNamesInRange
                                                          : kLiveNamesInRange);
    range.Bind(*statement);
    if (backupTime != -1 && backupTime != 0) statement->Bind(3, wxLongLong(backupTime));
    AppendColumn(*statement, names);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestRecursiveChildrenFailed, folder, static_cast<long long>(backupTime), e);
  }
}

bool SqliteManifest::FolderHasFiles(const FolderRange& range, int64_t backupTime) {
  const SqliteStatementInUse statement = m_statements.Use(backupTime == -1  ? kFolderHasAny
                                      : backupTime == 0 ? kFolderHasPatched
                                                        : kFolderHasLiveAtTime);
  range.Bind(*statement);
  if (backupTime != -1 && backupTime != 0) statement->Bind(3, wxLongLong(backupTime));
  return HasRow(*statement);
}

bool SqliteManifest::FolderExists(const wxString& folder, int64_t backupTime) {
  EnsureCurrent();
  try {
    return FolderHasFiles(FolderRange(folder), backupTime);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestFolderExistsFailed, folder, e);
    return false;
  }
}

bool SqliteManifest::GetRoots(wxArrayString& roots, int64_t backupTime) {
  EnsureCurrent();
  try {
    for (wxChar letter = 'A'; letter <= 'Z'; ++letter) {
      const wxString root = wxString(letter) + ":";
      if (FolderHasFiles(FolderRange(root), backupTime)) roots.push_back(root);
    }
    wxArrayString shares;
    {
      const SqliteStatementInUse statement = m_statements.Use(kUncRoots);
      AppendColumn(*statement, shares);
    }
    for (const wxString& share : shares) {
      // A name with no '\' after its share names no share.
      if (share.empty()) continue;
      if (FolderHasFiles(FolderRange(share), backupTime)) roots.push_back(share);
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestRootsFailed, e);
    return false;
  }
}

bool SqliteManifest::FindFiles(const wxString& text, int64_t backupTime, std::map<wxString, bool>& found) {
  EnsureCurrent();
  found.clear();
  const wxString pattern = wxString::Format(kFindFilesPattern, text);
  try {
    const SqliteStatementInUse statement = m_statements.Use(backupTime == -1 ? kFindFilesAnyTime : kFindFilesAtTime);
    statement->Bind(1, pattern);
    if (backupTime != -1) statement->Bind(2, wxLongLong(backupTime));
    wxSQLite3ResultSet row = statement->ExecuteQuery();
    while (row.NextRow()) found.emplace(row.GetString(1), row.GetInt(2) != 0);
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kManifestFindFilesFailed, pattern, e);
    return false;
  }
}

// --- Files of the data directory ------------------------------------------------------

SqliteManifestRef OpenManifest(const wxString& name, bool readOnly) {
  if (name.empty()) return SqliteManifest::Create(kDefaultManifestPath, readOnly);
  const wxString directory = GetDataFilePath(kDataDirectory);
  if (directory.empty()) return SqliteManifestRef();
  const wxString path = directory + "\\" + name;
  if (!IsExistingFile(path)) return SqliteManifestRef();
  return SqliteManifest::Create(path, readOnly);
}

wxString GetManifestPath(int32_t number) {
  if (number == -1) number = GetManifestNumber();
  const wxString path = GetDataFilePath(kDataManifest);
  if (path.empty() || number == 0) return path;
  return path + wxString::Format(".%d", number);
}

int32_t FindFreeManifestNumber() {
  constexpr int32_t kNumbers = 1000;
  for (int32_t number = 0; number < kNumbers; ++number) {
    if (!IsExistingFile(GetManifestPath(number))) return number;
  }
  return kNumbers;
}

void DeleteOldManifests() {
  const wxString directory = GetDataFilePath(kDataDirectory);
  if (directory.empty()) return;
  const wxString current = GetManifestPath(-1);
  // The storage engine's files beside the current manifest: a journal left
  // by a crash is what brings the file back to its last commit.
  const wxString keep[] = {current, current + "-journal", current + "-wal", current + "-shm"};
  WIN32_FIND_DATAW entry;
  const wxString pattern = directory + "\\manifest.dat*";
  const HANDLE find = FindFirstFileW(pattern.wc_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  const platform::ScopedFind closer(find);
  std::vector<wxString> doomed;
  do {
    const wxString path = directory + "\\" + entry.cFileName;
    if (std::find(std::begin(keep), std::end(keep), path) == std::end(keep)) doomed.push_back(path);
  } while (FindNextFileW(find, &entry));
  for (const wxString& path : doomed) DeleteFileW(path.wc_str());
}
