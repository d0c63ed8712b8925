// One restore run: the files of one queued restore request downloaded in
// batches of at most 501 files, the files that did not come retried in up
// to four more passes, every batch's outcome and the transfer statistics
// recorded in the restore queue, and the progress and the end broadcast to
// the pipe's clients (51 at the start, 53 with the total, 34 and 35 around
// each recording, 52 with the result, the bytes and the files at the end).
//
// The run is started by the restores thread with the restore mutex held and
// releases it on every way out of its thread. A stop request ends it with
// the reason the run control stored (-9 client, -29 standby, -30 service
// stop).
//
// The files are written with the rights of the user the restores thread
// gives the run (by SID), the lesser of its queued requester's and its
// asker's (RestoresThread.h): the download takes on that user's rights
// unless the user is an administrator (RequesterRights.h).
//
// Each version is asked for by the modification time that identifies it:
// for this machine's files the one its manifest's line of the queued backup
// time gives, through which the backup-time hash is found too; another
// machine's files, which this manifest does not hold, by the queued time.
//
// Where this machine's backups kept the hash of a version's content
// (backuptimehashes.dat), what the download restored is checked against
// it: a file that differs is not placed and is tried again in the passes
// over skipped files; when it still differs, the restore ends with
// restore_result::kResultContentMismatch.
//
// The run's last log line tells its end: "Restore completed." only when
// every file was restored; otherwise the result's code, as recorded in the
// queue (and so in the history), with how many of the request's files are
// done.
//
// Results besides the download's: 0 every file restored; -43 a destination
// share could not be connected; state_result::kResultNoneRestored files
// were skipped after every retry and none was restored;
// state_result::kResultPartial some files were restored and the rest
// skipped after every retry; state_result::kResultRestoresOff the restore
// was refused because no way of restoring on this machine is turned on.
#pragma once

#include "backup/protocol/RestoreExchange.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/restore/RestoreDownload.h"
#include "common/foundation/StoppableRun.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/state/RestoreStore.h"
#include "platform/handles.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class BroadcastQueue;

namespace restore_run {
// A batch closes when it holds more than this many files.
constexpr size_t kBatchLimit = 500;
// The passes over the skipped files after the first.
constexpr int kRepeatPasses = 4;
}  // namespace restore_run

// The candidate keys of one restore, owned: the Blowfish schedules in the
// order they are tried and the AES schedules (both or neither).
struct RestoreKeys {
  std::vector<std::unique_ptr<BlowfishKeySchedule>> blowfish;
  std::unique_ptr<AesKeySchedule> aesDecrypt;
  std::unique_ptr<AesKeySchedule> aesEncrypt;

  // The download's view of them; valid while this object lives.
  RestoreKeySet View() const;
};

class RestoreAgent : public StoppableRun {
 public:
  // `machineId` empty: this machine. `restoreMutex` is released when the
  // thread ends (it stays the caller's handle); `queue` may be null.
  // `requesterSid` names the user whose rights the files are written with.
  RestoreAgent(std::vector<RestoreFileEntry> files, int64_t restoreId, const wxString& machineId, RestoreKeys keys,
               BroadcastQueue* queue, HANDLE restoreMutex, int32_t flags, const wxString& requesterSid);
  ~RestoreAgent() override;

  int64_t GetRestoreId() const { return m_restoreId; }
  // The run's result once its thread has ended.
  int32_t GetResult() const { return m_result; }

 protected:
  ExitCode Entry() override;

 private:
  [[nodiscard]] int32_t RunRestore(RestoreStore& store);
  // One batch's download with its retries; the batch's entries are
  // updated in place.
  // `hashes` gives the backup-time hash of a version, where this
  // machine's backups kept one. `ahead` carries the request sent ahead
  // by the batch before and the next batch's, which only a first try
  // uses and which a failed batch leaves unsent. `placing`: the run's
  // placing threads, which every batch uses.
  [[nodiscard]] int32_t DownloadBatch(std::vector<RestoreFileEntry>& batch, int32_t& decoderHint,
                                      const RestoreHashLookup& hashes, RestoreRequestAhead& ahead,
                                      RestorePlacingThreads& placing);
  // Records the batch's files and the statistics; adds what was restored
  // to the totals and what was not to `skipped`.
  void RecordBatch(RestoreStore& store, const std::vector<size_t>& indexes, std::vector<RestoreFileEntry>& batch,
                   std::vector<size_t>& skipped);
  [[nodiscard]] bool ConnectShares();
  // Which of the recording messages (34, 35) go around the end's record:
  // none, the end (35) of one already begun, or both.
  enum class Recording { kNone, kEnd, kWhole };
  // Records the end with the result, broadcasts it (52), closes the
  // sockets; returns the result.
  [[nodiscard]] int32_t Finish(RestoreStore& store, int32_t result, Recording recording);
  // The closing line: "Restore completed." for a success only; a stop or a
  // failure names its code and how many files are done.
  void LogEnd(int32_t result) const;
  void Push(int32_t code);

  ServerConnection m_connection;
  std::vector<RestoreFileEntry> m_files;
  int64_t m_restoreId;
  wxString m_machineId;
  RestoreKeys m_keys;
  BroadcastQueue* m_queue;
  HANDLE m_restoreMutex;
  int32_t m_flags;
  wxString m_requester;
  int32_t m_result = 0;
  int64_t m_bytesRestored = 0;
  int32_t m_filesRestored = 0;
};
