// The backup-time hashes "backuptimehashes.dat" in the data directory: for
// each file a backup has sent, the backup time of its newest version and the
// hash text of its data taken then, and, once the configurator's
// verification has restored that version, the hash of the restored data.
//
//   hashes(filename, backuptime, backuphash, restorehash)
//     indexed on filename and on backuptime
//
// One row per file name, kept so by AddHashes (nothing in the table enforces
// it). Storing a new version of a file clears its restore hash, so an earlier
// verification never stands for a newer version.
//
// The send stage makes a store after each batch, adds the batch's hashes and
// drops the store; the configurator's verification reads and completes the
// rows through a store of its own; a restore run looks up the hash of each
// version it restores, to check what came back. An object belongs to the thread that made
// it; processes meet only through the engine's file locks and the busy
// time-out. A database failure while the store opens is logged and leaves it
// closed.
#pragma once

#include "common/database/SqliteStatementTable.h"

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// What a backup recorded of one file: the backup time of the version sent
// and the hash text of its data.
struct BackupTimeHash {
  int64_t backupTime = 0;
  wxString hash;
};

// File names with their hashes.
typedef std::map<wxString, BackupTimeHash> BackupTimeHashMap;

class BackupTimeHashStore {
 public:
  // Opens the file, creating it when missing, makes the table with its
  // indexes when it has none, and prepares the statements.
  BackupTimeHashStore();
  ~BackupTimeHashStore();
  BackupTimeHashStore(const BackupTimeHashStore&) = delete;
  BackupTimeHashStore& operator=(const BackupTimeHashStore&) = delete;

  bool IsOpen() const;

  // Stores each file's backup time and hash, in the map's order, in one
  // transaction: a file's row is replaced (its restore hash cleared), a new
  // file gets one. True when every entry was stored; on a failure none is,
  // and a closed store stores nothing.
  [[nodiscard]] bool AddHashes(const BackupTimeHashMap& hashes);

  // The hash text a backup recorded for the file's version of this backup
  // time; false when none is recorded (another version is the newest, or
  // the file was never recorded), on a database error (logged) and for a
  // closed store.
  [[nodiscard]] bool FindBackupHash(const wxString& name, int64_t backupTime, wxString& hash);

  // FindBackupHash for many versions, in their order, in one read
  // transaction: `found[i]` tells whether `hashes[i]` holds the hash of
  // names[i] at backupTimes[i]. False on a database error, with nothing
  // logged (the caller asks version by version then), and for a closed
  // store.
  [[nodiscard]] bool FindBackupHashes(const std::vector<wxString>& names, const std::vector<int64_t>& backupTimes,
                                      std::vector<wxString>& hashes, std::vector<bool>& found);

  // Whether the file exists in the data directory: a reader that only
  // looks hashes up doesn't make an empty one.
  static bool FileExists();

 private:
  void Open();
  void CreateTableIfMissing();
  void Close();
  // One version's hash; database errors reach the caller.
  bool ReadBackupHash(const wxString& name, int64_t backupTime, wxString& hash);

  // The statements, prepared in this order: replacing and adding a file's
  // row, for AddHashes; for the verification, the rows still to verify
  // and storing the hash of a restored version; for restores, the hash of
  // one version.
  enum Statement { kUpdateHash, kInsertHash, kSelectUnverified, kSetRestoreHash, kFindHash, kStatementCount };

  std::unique_ptr<SqliteDatabase> m_db;
  SqliteStatementTable m_statements;
};
