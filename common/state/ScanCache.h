// The scan cache "cache.dat" in the data directory: what earlier scans
// found, so a backup run need not walk everything again.
//
//   set_contents       the paths the backup sets include
//   fs_contents        the paths the file-system scan and the change-log
//                      processing recorded
//   vss_files          per backup set (its GUID), the files with their sizes
//                      for open-file backups
//   vss_watched_paths  the paths being watched for open-file backups
//
// set_contents and fs_contents hold each path once: the adding operations
// skip paths already present. Paths are keys compared exactly, so two names
// that differ only in case are two rows.
//
// A file that lacks the content tables, or that the storage engine finds
// damaged, is rebuilt empty at once, and the state section's set_scan,
// fs_scan and vss_scan are raised so the next run rescans everything. A file
// that can't be read for another reason (locked by another program past the
// busy time-out, a read error) is left as it is, and the object stays
// closed. Each user makes its own object (its own connection)
// for the duration of its work and uses it from one thread; processes meet
// only through the engine's file locking. Every writing operation is one
// transaction; every failure is logged at error level and leaves the file
// as it was. An object whose open failed stays closed and answers each
// operation with a logged error.
#pragma once

#include "common/foundation/PathStorage.h"
#include "common/foundation/StringHashSet.h"
#include "common/state/StateResults.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class BackupSet;
class SqliteDatabase;
class SqliteStatementTable;
class StatMachine;
class wxSQLite3Statement;

// One file of a backup set for an open-file backup.
struct VssFileEntry {
  wxString setGuid;
  wxString path;
  int64_t size = 0;
};
typedef std::vector<VssFileEntry> VssFileList;

class ScanCache {
 public:
  // Opens the default cache.dat (the empty path) or the file at the path,
  // validating and, when needed, rebuilding it.
  explicit ScanCache(const wxString& path = wxString());
  ~ScanCache();
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  // True when the file is open and valid.
  bool IsOpen() const;

  // Add the paths not present yet: state_result::kResultOk, or
  // kResultCannotWrite or kResultDatabaseFailed (StateResults.h).
  [[nodiscard]] int32_t AddSetContents(const wxArrayString& paths);
  [[nodiscard]] int32_t AddSetContents(const StringHashSet& paths);
  [[nodiscard]] int32_t AddSetContents(const CompactPathSet& paths);
  [[nodiscard]] int32_t AddFsContents(const wxArrayString& paths);
  [[nodiscard]] int32_t AddFsContents(const StringHashSet& paths);

  // Delete the rows of the paths.
  void RemoveSetContents(const wxArrayString& paths);
  void RemoveSetContents(const StringHashSet& paths);
  void RemoveFsContents(const wxArrayString& paths);
  void RemoveFsContents(const StringHashSet& paths);

  // The stored paths in row order, without empty ones; with skipStreams
  // without paths that hold ':' at index 2 or later (a stream name); with
  // sets without the paths any of them includes (BackupSet::IncludesFile
  // through the provider). A read error logs and returns what was read.
  // The list keeps the paths compactly: it holds every file of the sets.
  CompactPathList GetSetContents(StatMachine* provider, bool skipStreams, const std::vector<BackupSet>* sets);
  CompactPathList GetFsContents(StatMachine* provider, bool skipStreams, const std::vector<BackupSet>* sets);

  // Empties set_contents.
  void InvalidateSets();
  // Makes set_contents hold exactly the paths, each once, in one
  // transaction, so readers see either the old contents or the new. Rows
  // that already hold a listed path stay as they are and only the
  // difference is written (the other rows deleted, a path's further rows
  // too; the missing paths added after them in the list's order), so an
  // unchanged list costs a read. state_result::kResultOk, else a result code
  // as the adding operations give.
  [[nodiscard]] int32_t ReplaceSetContents(const wxArrayString& paths);
  // The same for the paths in the set's order.
  [[nodiscard]] int32_t ReplaceSetContents(const CompactPathSet& paths);

  StringHashSet GetVssWatchedPaths();
  void SetVssWatchedPaths(const StringHashSet& paths);  // replaces all rows

  VssFileList GetVssFiles(const wxString& setGuid);
  void SetVssFiles(const VssFileList& entries);                               // replaces all rows
  void SetVssFilesForSet(const VssFileList& entries, const wxString& setGuid);  // replaces that set's rows

  // Validates the open file, creating the open-file tables when they alone
  // are missing (raising vss_scan for vss_files). False when set_contents
  // or fs_contents is missing or a database error occurred (logged).
  [[nodiscard]] bool Validate();
  // Drops and creates every table. False (logged) on failure.
  [[nodiscard]] bool CreateTables();

 private:
  enum Statement {
    kCountSet, kCountFs, kInsertSet, kInsertFs, kSelectSet, kSelectFs, kDeleteSet, kDeleteFs,
    kDeleteGlobSet, kDeleteGlobFs, kInsertVssFile, kDeleteVssFiles, kDeleteVssFilesOfSet,
    kSelectVssFilesOfSet, kDeleteWatched, kInsertWatched, kSelectWatched, kSelectSetRows, kDeleteSetRow,
    kStatementCount
  };

  // What CheckValidity found.
  enum Validity {
    kValid,
    kMissingTables,  // set_contents or fs_contents missing: rebuilt
    kDamaged,        // not a database, or a corrupt one: emptied and rebuilt
    kUnreadable,     // any other database error: left as it is
  };

  // Validate's test, telling why a file is not valid (logged).
  Validity CheckValidity();
  bool HasContentTables();
  // Rebuilds the file after a failed validation, emptying a damaged file
  // first; a file that has the content tables by the time the write lock is
  // held is left as it is. False (logged) on failure.
  [[nodiscard]] bool Rebuild(bool damaged);
  // Drops and creates every table, inside the caller's transaction.
  void CreateAllTables();
  // Finalises the statements and closes the database.
  void Close();
  wxSQLite3Statement& Get(Statement statement);
  void InsertVssFile(const wxString& setGuid, const VssFileEntry& entry);
  [[nodiscard]] int32_t AddContents(bool fs, const wxArrayString& list, const StringHashSet& set,
                                    const CompactPathSet* compact = nullptr);
  void RemoveContents(bool fs, const wxArrayString& list, const StringHashSet& set);
  CompactPathList GetContents(bool fs, StatMachine* provider, bool skipStreams, const std::vector<BackupSet>* sets);
  [[nodiscard]] bool PrepareStatements();
  // Logs the closed-object error for the operation; true when closed.
  [[nodiscard]] bool ReportClosed(const char* operation) const;

  std::unique_ptr<SqliteDatabase> m_db;
  std::unique_ptr<SqliteStatementTable> m_statements;
  bool m_open = false;
};

// The paths open-file backups watch, as the system exclusions ask for them
// (InitExclusionTrees takes this reader). Without cache.dat nothing is
// watched; the file is not opened then, since opening makes a missing cache
// (and raises the rescan flags of the state section) as a side effect of
// what is only a lookup here.
StringHashSet ReadVssWatchedPaths();
