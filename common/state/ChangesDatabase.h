// The read side of the change journal, changes.dat in the data directory.
//
// The change-monitor client's writer records there every file operation the
// change-monitor driver reported: the table files names each file by its
// volume's NT device name and the path below it (a DevicePath), the table
// ops holds its operations (file id, time stamp, type, start, end). The
// backup run asks which files changed up to a time and, per file, how it
// changed and which 4096-byte blocks it touched.
//
// Reader and writer serialise on the process-wide change-journal lock:
// the writer holds it for its whole life (and while it compacts the file),
// every query here holds it from its first statement to its return, so a
// query never sees the journal half rewritten. Other processes (the shell
// extension) are ordered against the service by the engine's file locks.
//
// Lock order: the scan lock is always taken before the change-journal lock,
// never while the change-journal lock is held. The journal lock is recursive
// for its owning thread, so the writer's own thread may query the journal
// (the file-state recovery does) while the writer lives. Nothing here takes
// the scan lock.
#pragma once

#include "common/database/SqliteDatabase.h"
#include "common/database/SqliteStatementTable.h"
#include "common/foundation/VolumeTable.h"

#include <wx/wxsqlite3.h>

#include <cstdint>
#include <set>

// The process-wide change-journal lock: true waits for and takes it, false
// releases it (the calling thread must hold it). Recursive: a thread that
// holds it may take it again, and releases it as often as it took it.
void LockChangesDatabase(bool lock);
void UnlockChangesDatabase();

// Holds the change-journal lock for its scope.
class ChangesDatabaseLocker {
 public:
  ChangesDatabaseLocker() { LockChangesDatabase(true); }
  ~ChangesDatabaseLocker() { UnlockChangesDatabase(); }
  ChangesDatabaseLocker(const ChangesDatabaseLocker&) = delete;
  ChangesDatabaseLocker& operator=(const ChangesDatabaseLocker&) = delete;
};

// Values of ops.type, as the writer stores them; start and end are 0 where
// nothing is said.
enum ChangeOperationType : int32_t {
  kChangeWrite = 0,  // start = byte offset, end = offset + length
  kChangeCreate = 1,
  kChangeRename = 2,  // the line with the old name
  kChangeDelete = 3,
  kChangeTruncate = 4,         // start = old size, end = new size
  kChangeCreateDirectory = 5,  // a directory created right after a rename
  kChangeSectionSync = 6,      // a write through a memory-mapped section
  kChangeSetValidData = 7,     // start = old, end = new valid data length
};

// The summary of one file's operations.
struct ChangeRecord {
  // Values of kind.
  static constexpr int32_t kCreatedOrUnknown = 0;  // created, or a change that can't be described
  static constexpr int32_t kMovedAway = 1;         // renamed away or deleted
  static constexpr int32_t kCreatedAgain = 2;      // created after a rename or delete, or written through a section
  static constexpr int32_t kInPlace = 3;           // only in-place changes: blocks and size describe them

  // Bytes per block of `blocks`.
  static constexpr int64_t kBlockSize = 4096;

  int32_t kind = kInPlace;
  // The size the operations establish; -1 while no truncate has set it.
  int64_t size = -1;
  // Numbers of the blocks that writes or a growing truncate touched (byte
  // offset / kBlockSize).
  std::set<int64_t> blocks;
};

class ChangesDatabase {
 public:
  // A record's block set never holds more than this many blocks (4 GiB of
  // changed data, some 50 MB of set). An operation that would take it past
  // the bound, or whose offsets can't describe bytes of a file (negative, or
  // a written range that ends before it starts), makes the record
  // kCreatedOrUnknown: the file is then sent whole, which costs no more
  // than a patch of that many blocks would.
  static constexpr int64_t kMaxChangedBlocks = int64_t{1} << 20;

  // Opens changes.dat (made when missing). A journal without the files
  // table (nothing was ever recorded) leaves the object closed; so does a
  // database error, which is logged. A closed object still answers every
  // query, each logging its failure.
  ChangesDatabase();
  ~ChangesDatabase();
  ChangesDatabase(const ChangesDatabase&) = delete;
  ChangesDatabase& operator=(const ChangesDatabase&) = delete;

  // Every file with at least one operation at or before the time, in the
  // order the engine gives them; on a failure the files read before it.
  DevicePathArray GetChangedFiles(int64_t time);
  // The same, counting only operations of the type.
  DevicePathArray GetChangedFilesOfType(int64_t time, int32_t type);

  // The file's operations at or before the time, oldest first, folded into
  // one record; a file the journal doesn't name gives the initial record
  // (kInPlace, size -1, no blocks). A database error gives a
  // kCreatedOrUnknown record: what was folded until then may miss later
  // operations, and a patch of its blocks would lose changes.
  ChangeRecord GetFileChanges(const DevicePath& file, int64_t time);

  // The time of the file's latest operation; 0 when the journal names the
  // file without operations; -1 when it doesn't name it, or on a failure.
  int64_t GetLastChangeTime(const DevicePath& file);

 private:
  // The statements, prepared once per open in this order; no query here
  // uses kLastType, which is prepared with the others.
  enum Statement { kChangedFiles, kChangedFilesOfType, kFileId, kLastType, kLastChangeTime, kOperations, kStatementCount };

  void Open();
  void Close();
  // The file's id in files; false when there is none.
  [[nodiscard]] bool FindFileId(const DevicePath& file, int64_t* id);
  // Runs the bound statement and appends one device path per row.
  static void AppendFiles(wxSQLite3Statement& statement, DevicePathArray& files);

  SqliteDatabase m_db;
  // Set when the journal has no files table: nothing was ever recorded, so
  // a file's changes are the initial record rather than a failure's.
  bool m_noJournal = false;
  SqliteStatementTable m_statements;
};
