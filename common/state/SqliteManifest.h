// The manifest: the client's copy of what the backup servers hold for this
// machine. "manifest.dat" in the data directory, or one of its numbered
// copies (manifest.dat.1, manifest.dat.2, ...); the state key manifestnumber
// says which one is current.
//
//   user             key-value pairs; "_hash" holds the running manifest
//                    hash, the servers' USER section supplies the rest
//   files            every file name ever backed up (its rowid is the file
//                    id) with the file-record sum, the CRC-32C over the
//                    name and the short text forms of its versions, kept as
//                    the signed 32-bit integer whose little-endian bytes are
//                    the sum's bytes most significant first
//   patches          the versions (patch lines) of files whose newest line
//   deleted_patches  is not a deletion, and of those whose newest line is
//
// All lines of one file lie in one of the two patch tables; whoever adds a
// version moves the file's lines first when the version changes which.
//
// Objects are reference counted so that several holders can share one;
// SqliteManifestRef holds one reference. An object opened on ":default:"
// follows the state key: the operations that call EnsureCurrent first
// reopen it on the file the key names now, unless SetManifestNumber fixed
// its number. The object takes no lock of its own: holders sharing one
// across threads must not call it from two threads at the same time.
//
// Names are stored as they are, compared exactly: names that differ only in
// case are different files. Text that is summed goes through UTF-8 whatever
// the process's locale.
#pragma once

#include "common/database/SqliteStatementTable.h"
#include "common/foundation/PathStorage.h"
#include "common/state/PatchInfo.h"

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class SqliteManifestRef;
class wxInputStream;

// The path text of the object that follows the state key.
constexpr const char* kDefaultManifestPath = ":default:";

// The manifest hash of a manifest that has none stored: where the servers
// start their hash chain too.
constexpr const char* kManifestHashStart = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The most bytes of a version's digest that the patch tables keep.
constexpr size_t kPatchHashBytes = 20;

// One recorded version for AddPatches: the file as the manifest names it,
// its record sum after this version (the stored integer) and the version's
// patch line (a file size of -1 records a deletion).
struct ManifestPatch {
  wxString path;
  int32_t checksum = 0;
  PatchInfo patch;
};

// A file directly in a folder and one of its versions (only backup time,
// creation and modification time, file size and attributes filled).
typedef std::vector<std::pair<wxString, PatchInfo>> ManifestFileChildren;

class SqliteManifest {
 public:
  // Receives the texts that the SQL function StringCallback is given.
  class StringSink {
   public:
    virtual ~StringSink() = default;
    virtual void Add(const wxString& text) = 0;
  };

  // HasAdditionalSlash(n, name), registered with two arguments: the index,
  // 0-based, of the first '\' in name at index n+1 or later; 0 when there
  // is none, when name is NULL or when n+1 lies beyond its end. Indexes
  // count characters, as SUBSTR does (a character above U+FFFF is one, not
  // two UTF-16 code units).
  class wxSQLite3HasAdditionalSlashFunction : public wxSQLite3ScalarFunction {
   public:
    void Execute(wxSQLite3FunctionContext& ctx) override;
  };

  // StringCallback(text), registered with one argument: hands the text to
  // the sink, when one is set, and returns NULL.
  class wxSQLite3StringCallbackFunction : public wxSQLite3ScalarFunction {
   public:
    void Execute(wxSQLite3FunctionContext& ctx) override;
    void SetSink(StringSink* sink) { m_sink = sink; }

   private:
    StringSink* m_sink = nullptr;
  };

  // Opens the file at the path, or the current manifest for
  // kDefaultManifestPath; the object stays closed when that fails (logged).
  // A read-only object never creates or changes anything, the file itself
  // included: on a missing file it stays closed. The object starts
  // with one reference: Create hands it to a holder.
  SqliteManifest(const wxString& path, bool readOnly);
  static SqliteManifestRef Create(const wxString& path, bool readOnly);
  SqliteManifest(const SqliteManifest&) = delete;
  SqliteManifest& operator=(const SqliteManifest&) = delete;

  // The new count. Release deletes the object when the count reaches 0.
  int32_t AddRef();
  int32_t Release();

  bool IsOpen() const;
  bool IsReadOnly() const { return m_readOnly; }
  // The numbered file an object on ":default:" opened; -1 for a named file.
  int32_t GetOpenManifestNumber() const { return m_manifestNumber; }

  // Finalises the statements and closes the database.
  void Close();

  // -1 makes the object follow the state key again (nothing reopened now);
  // another number fixes the object on that numbered file, reopening it
  // (the file made when missing). The current number does nothing.
  void SetManifestNumber(int32_t number);

  // Reopens an object on ":default:" whose number is not fixed when the
  // state key names another file than the one it opened.
  void EnsureCurrent();

  // Drops the file cache and sets whether QueryFile uses it.
  void SetFileCacheEnabled(bool enabled);

  // One version of the file, or none (also on a database error, logged).
  // backupTime 0: the newest line of a live file; -1: the newest line in
  // either table, a deletion included; any other T: the newest version at
  // or before T that is not a deletion. recordSum (the stored integer, 0
  // when not computed) may be asked for only with -1.
  std::unique_ptr<PatchInfo> GetPatchInfo(const wxString& name, int64_t backupTime, int32_t* recordSum = nullptr);
  // GetPatchInfo(name, -1, &recordSum) for many files, in their order, in
  // one read transaction: each file's newest line (null for none) and its
  // record sum. False on a database error, with nothing logged: the caller
  // asks file by file then.
  [[nodiscard]] bool GetNewestPatchInfos(const std::vector<wxString>& names,
                                         std::vector<std::unique_ptr<PatchInfo>>& infos,
                                         std::vector<int32_t>& recordSums);

  // GetPatchInfo(names[i], backupTimes[i]) for many files (no record
  // sums), in their order, in one read transaction: each file's version,
  // null for none. False on a database error, with nothing logged: the
  // caller asks file by file then.
  [[nodiscard]] bool GetPatchInfos(const std::vector<wxString>& names, const std::vector<int64_t>& backupTimes,
                                   std::vector<std::unique_ptr<PatchInfo>>& infos);

  // Every version of the file in both tables, newest first; on a database
  // error (logged) the versions read so far.
  std::vector<PatchInfo> GetPatchLines(const wxString& name);

  // Mode -1: whether files holds the name. Mode 0: whether the name has
  // lines in patches, from the file cache when it is enabled. A positive
  // mode is a backup time: whether the file is live at that time. False on
  // a database error (logged) and when building the cache was cancelled.
  bool QueryFile(const wxString& name, int64_t mode);

  // Appends the name to the list when it has lines in patches. Does not
  // follow the state key; database errors reach the caller.
  void CollectIfPresent(wxArrayString& list, const wxString& name);

  // The names that have lines in patches, built when absent; none when the
  // building was cancelled. The set is shared: dropping the cache drops
  // only the manifest's own reference, so a holder may go on using it
  // while it calls the manifest. Database errors reach the caller.
  std::shared_ptr<const CompactPathSet> GetFileCache();

  // The distinct names of files with lines in patches whose newest line has
  // a compressed size other than -1 and that have no line with a
  // compressed size of -1 at or after `since`. On a database error
  // (logged) the names collected so far.
  wxArrayString GetFilesToRebase(int64_t since);

  // Every file with lines in patches with the backup time of its newest
  // line (what GetPatchInfo(name, 0) gives), in one read, by name in
  // ascending order (the order of wxString's comparison: code points).
  // False on a database error (logged), after the files visited before it.
  [[nodiscard]] bool ForEachLatestBackupTime(
      const std::function<void(const wxString& name, uint32_t backupTime)>& visit);

  // The user table. GetUserValue gives the default for an absent key and
  // the empty text for a NULL value. Database errors of the two readers
  // reach the caller; SetUserValue logs them.
  wxArrayString GetUserKeys();
  wxString GetUserValue(const wxString& key, const wxString& defaultValue);
  void SetUserValue(const wxString& key, const wxString& value);
  wxString GetManifestHash();
  void SetManifestHash(const wxString& hash);

  // Records a batch the servers committed, in one transaction: each file's
  // row (made when new) takes the new record sum; a deletion moves the
  // file's lines to deleted_patches and adds its line there, any other
  // version moves them back and adds its line to patches. A line that
  // alone fails to go in is logged and skipped, the rest committed. True
  // only when every line of the batch is in the manifest: false for a
  // read-only or closed manifest, when the transaction failed (logged,
  // rolled back) and when a line was skipped, so that the caller never
  // takes a batch for recorded that is not. Whenever a line is missing
  // afterwards, the stored manifest hash is emptied: it then differs from
  // the servers' and the next synchronisation fetches their manifest,
  // instead of a matching hash hiding the missing rows. With `hashAfter`,
  // a batch whose lines all went in sets the stored hash to it in the same
  // transaction: rows and hash change together or not at all.
  [[nodiscard]] bool AddPatches(const std::vector<ManifestPatch>& batch, const wxString* hashAfter = nullptr);

  // Empties the four tables in one transaction (logged on failure). The
  // file cache is left as it is.
  void Clear();

  // Replaces the whole content with the servers' manifest stream in one
  // transaction; true when all of it was read and committed. On any failure
  // (logged) the previous content stays, and a stream that ends early, a
  // line too long to read or a read error are failures, never an end.
  [[nodiscard]] bool LoadFromStream(wxInputStream& stream);
  // The records of the last LoadFromStream whose sum differed from the
  // one computed (each logged; the computed sum is the one stored).
  int64_t GetLastLoadWrongSums() const { return m_lastLoadWrongSums; }

  // Folder listings. A folder is a name prefix: a '\' is added when it has
  // none at its end, and the names from the prefix up to the prefix with
  // its last character raised by one lie below it. Times: -1 every name,
  // 0 the names with lines in patches, any other T the files whose newest
  // line at or before T (in either table) is not a deletion.

  // Every distinct backup time above 0 in either table, ascending, appended.
  // False when the manifest is not open or on a database error (logged).
  [[nodiscard]] bool GetBackupTimes(std::vector<int64_t>& times);
  // The newest backup time in patches; -1 when there is none or the
  // manifest is not open.
  int64_t GetLatestBackupTime();
  // The distinct names of the direct subfolders. False on a database error
  // (logged).
  [[nodiscard]] bool GetFolderChildren(const wxString& folder, wxArrayString& children, int64_t backupTime);
  // The files directly in the folder with one version each: 0 the newest
  // line in patches; -1 the newest line that is not a deletion, of each
  // table; T the version live at T. False on a database error (logged).
  [[nodiscard]] bool GetFileChildren(const wxString& folder, ManifestFileChildren& children, int64_t backupTime);
  // Every file name below the folder, appended; on a database error
  // (logged) the names read so far.
  void GetRecursiveChildren(wxArrayString& names, const wxString& folder, int64_t backupTime);
  // Whether any name lies below the folder. False on a database error
  // (logged).
  bool FolderExists(const wxString& folder, int64_t backupTime);
  // The drive roots "A:" to "Z:" and then the \\server\share roots below
  // which FolderExists holds. False on a database error (logged), the list
  // perhaps partly filled.
  [[nodiscard]] bool GetRoots(wxArrayString& roots, int64_t backupTime);
  // The names that contain the text (SQL LIKE, so '%' and '_' are
  // wildcards and ASCII letters match in either case), each with whether
  // it was found in deleted_patches. With -1 every such name; with another
  // time those live at that time. The map is emptied first; a name met
  // twice keeps its first flag. False on a database error (logged), the map
  // holding what was read.
  [[nodiscard]] bool FindFiles(const wxString& text, int64_t backupTime, std::map<wxString, bool>& found);

 private:
  // Prepared statements in preparation order.
  enum Statement {
    kInsertFile, kUpdateChecksum, kInsertPatch, kInsertDeletedPatch, kCopyToDeleted, kDeletePatches,
    kCopyToPatches, kDeleteDeletedPatches, kSelectFileId, kHasDeletedPatches, kSelectLivePatches,
    kSelectPatchesAtTime, kSelectAllPatches, kSetUserValue, kGetUserValue, kGetUserKeys, kIsLiveAtTime,
    kFolderHasAny, kFolderHasPatched, kFolderHasLiveAtTime, kFileChildren, kFileChildrenAtTime,
    kFileChildrenAll, kFolderChildren, kFolderChildrenAtTime, kFolderChildrenAll, kCountPatchedFiles,
    kCountFiles, kCountLiveFilesAtTime, kSumLiveSizes, kSumLiveSizesAtTime, kStringCallbackPatched,
    kSelectPatchedName, kNamesInRange, kPatchedNamesInRange, kLiveNamesInRange, kPatchedNames,
    kLatestBackupTime, kBackupTimes, kBackupTimeRange, kUncRoots, kFilesToRebase, kFindFilesAnyTime,
    kFindFilesAtTime, kLatestBackupTimes, kStatementCount
  };

  // Only Release deletes.
  ~SqliteManifest();

  // A folder argument as a name range (in the manifest's own file).
  struct FolderRange;

  // The text of a prepared statement.
  static const char* StatementSql(Statement statement);

  // Opens the file the path (and, on ":default:", the number) names.
  void Open();
  // Drops the file cache, closes and opens again.
  void Reopen();
  // Creates the missing tables and adds the checksum column (with its
  // values) to a file without it, all in one transaction.
  void CreateTables();
  // Fills the checksum column; part of the caller's transaction.
  void RecomputeFileChecksums();
  void PrepareStatements();
  // Empties the four tables; part of the caller's transaction.
  void DeleteAllRows();
  void DropFileCache();
  // Builds the set of names with lines in patches; none when cancelled.
  std::shared_ptr<CompactPathSet> BuildFileCache();
  wxSQLite3Statement& Get(Statement statement) { return m_statements.Get(statement); }
  // Whether any name of the folder range satisfies the time's statement.
  bool FolderHasFiles(const FolderRange& range, int64_t backupTime);
  bool IsLiveAt(int64_t fileId, int64_t backupTime);
  // GetPatchInfo's read of one version, its record sum when asked for;
  // database errors reach the caller.
  std::unique_ptr<PatchInfo> ReadPatchInfo(const wxString& name, int64_t backupTime, int32_t* recordSum);

  // The load's own parts (in the stream loader's file).
  class StreamLoader;

  std::atomic<int32_t> m_refCount{1};
  int64_t m_lastLoadWrongSums = 0;
  int32_t m_manifestNumber = -1;
  bool m_numberFixed = false;
  std::unique_ptr<SqliteDatabase> m_db;
  SqliteStatementTable m_statements;
  wxString m_path;
  bool m_readOnly;
  bool m_fileCacheEnabled = true;
  std::shared_ptr<CompactPathSet> m_fileCache;
  wxSQLite3HasAdditionalSlashFunction m_hasAdditionalSlash;
  wxSQLite3StringCallbackFunction m_stringCallback;
};

// One reference to a manifest: copying adds one, destruction releases it.
class SqliteManifestRef {
 public:
  SqliteManifestRef() = default;
  SqliteManifestRef(const SqliteManifestRef& other) : m_manifest(other.m_manifest) {
    if (m_manifest) m_manifest->AddRef();
  }
  SqliteManifestRef(SqliteManifestRef&& other) noexcept : m_manifest(other.m_manifest) { other.m_manifest = nullptr; }
  SqliteManifestRef& operator=(SqliteManifestRef other) noexcept {
    std::swap(m_manifest, other.m_manifest);
    return *this;
  }
  ~SqliteManifestRef() { reset(); }

  // Takes over a reference the caller holds.
  static SqliteManifestRef Adopt(SqliteManifest* manifest) {
    SqliteManifestRef ref;
    ref.m_manifest = manifest;
    return ref;
  }
  // Adds a reference of its own.
  static SqliteManifestRef Share(SqliteManifest* manifest) {
    if (manifest) manifest->AddRef();
    return Adopt(manifest);
  }

  SqliteManifest* get() const { return m_manifest; }
  SqliteManifest* operator->() const { return m_manifest; }
  SqliteManifest& operator*() const { return *m_manifest; }
  explicit operator bool() const { return m_manifest != nullptr; }

  void reset() {
    if (m_manifest) m_manifest->Release();
    m_manifest = nullptr;
  }
  // Gives the reference up to the caller, who releases it.
  SqliteManifest* Detach() {
    SqliteManifest* manifest = m_manifest;
    m_manifest = nullptr;
    return manifest;
  }

 private:
  SqliteManifest* m_manifest = nullptr;
};

// An empty name: the current manifest, always returned, open or not (the
// caller asks IsOpen). Another name: the file of that name in the data
// directory when it exists as a file, else none.
SqliteManifestRef OpenManifest(const wxString& name, bool readOnly);

// The path of "manifest.dat" in the data directory, with ".<number>" for a
// number other than 0; -1 means the number the state key names.
wxString GetManifestPath(int32_t number);

// The smallest number from 0 to 999 whose file does not exist; 1000 when
// all do.
int32_t FindFreeManifestNumber();

// Deletes the files of the data directory named "manifest.dat" and anything
// after it, except the current manifest and the storage engine's files
// beside it ("-journal", "-wal", "-shm"), which a crashed transaction may
// still need. Failures are ignored.
void DeleteOldManifests();
