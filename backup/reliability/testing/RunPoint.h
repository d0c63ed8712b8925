// A point of a backup or restore run, named by its progress rather than by
// a clock: a message of the scan, the preparing or the sending of the k-th
// file, a count of bytes sent, a line of the server's request log, the
// recording of a confirmed batch, the history row; for a restore, its
// start, its k-th file, its bytes or a file the server served. A RunWatch
// acts when the run reaches it.
#pragma once

#include "backup/reliability/testing/RunWatch.h"
#include "common/transport/PipeMessageCodes.h"

#include <array>
#include <cstdint>
#include <string>

namespace reliability_testing {

enum class RunPointKind {
  // A backup's.
  kScan,          // the first message `code` of the scan (manifest, scan cache, file states, totals) or the start
  kPrepare,       // the preparing of file `number` + 1 reported
  kLargePrepare,  // the preparing of the large file `name` reported
  kUploadFiles,   // the sending of file `number` + 1 begun
  kUploadBytes,   // `number` bytes sent
  kLargeUpload,   // the sending of the large file `name` begun
  kServerUpload,  // the server read the `number`-th patch list of the run
  kServerCommit,  // the server committed the `number`-th batch of the run
  kRecording,     // the recording of the `number`-th confirmed batch begun (or, `ended`, done)
  kHistory,       // the run's last recording step begun: the history row is written
  // A restore's.
  kRestoreStart,   // the first message `code` of the restore (started, total known)
  kRestoreFiles,   // file `number` + 1 placed
  kRestoreBytes,   // `number` bytes decoded
  kServerRestore,  // the server served the `number`-th file
};
constexpr size_t kBackupPointKinds = 10;
constexpr size_t kRunPointKinds = 14;
constexpr std::array<const char*, kRunPointKinds> kRunPointNames = {
    "scan",          "prepare",   "large prepare", "upload files",  "upload bytes",  "large upload",  "server upload",
    "server commit", "recording", "history",       "restore start", "restore files", "restore bytes", "server restore"};

struct RunPoint {
  RunPointKind kind = RunPointKind::kScan;
  int32_t code = 0;
  int64_t number = 0;
  std::string name;
  bool ended = false;

  std::string Describe() const {
    const std::string n = std::to_string(number);
    switch (kind) {
      case RunPointKind::kScan:
        if (code == PipeCode::kBackupStarted) return "run's start";
        return std::string("scan at message ") + std::to_string(code);
      case RunPointKind::kPrepare:
        return "prepare of file " + std::to_string(number + 1);
      case RunPointKind::kLargePrepare:
        return "prepare of the large file '" + name + "'";
      case RunPointKind::kUploadFiles:
        return "upload of file " + std::to_string(number + 1);
      case RunPointKind::kUploadBytes:
        return "upload after " + n + " bytes";
      case RunPointKind::kLargeUpload:
        return "upload of the large file '" + name + "'";
      case RunPointKind::kServerUpload:
        return "server read patch list " + n;
      case RunPointKind::kServerCommit:
        return "server committed batch " + n;
      case RunPointKind::kRecording:
        return std::string(ended ? "end" : "start") + " of the recording of batch " + n;
      case RunPointKind::kHistory:
        return "history row";
      case RunPointKind::kRestoreStart:
        return std::string("restore at message ") + std::to_string(code);
      case RunPointKind::kRestoreFiles:
        return "restore of file " + std::to_string(number + 1);
      case RunPointKind::kRestoreBytes:
        return "restore after " + n + " bytes";
      case RunPointKind::kServerRestore:
        return "server served restored file " + n;
    }
    return "?";
  }

  bool Reached(const RunProgress& p) const {
    switch (kind) {
      case RunPointKind::kScan:
      case RunPointKind::kRestoreStart: {
        const auto found = p.messages.find(code);
        return found != p.messages.end() && found->second > 0;
      }
      case RunPointKind::kPrepare:
        return p.prepareFiles > number;
      case RunPointKind::kLargePrepare:
        return p.lastPrepared == name;
      case RunPointKind::kUploadFiles:
        return p.sendFiles > number;
      case RunPointKind::kUploadBytes:
        return p.sentBytes >= number;
      case RunPointKind::kLargeUpload:
        return p.lastSent == name;
      case RunPointKind::kServerUpload:
        return p.serverUploads >= number;
      case RunPointKind::kServerCommit:
        return p.serverCommits >= number;
      case RunPointKind::kRecording:
        return (ended ? p.batchRecordingsEnded : p.batchRecordings) >= number;
      // The first recording step after the stages compacts the databases,
      // the second deletes the map and writes the history row.
      case RunPointKind::kHistory:
        return p.runRecordings >= 2;
      case RunPointKind::kRestoreFiles:
        return p.restoreFiles > number;
      case RunPointKind::kRestoreBytes:
        return p.restoredBytes >= number;
      case RunPointKind::kServerRestore:
        return p.serverRestores >= number;
    }
    return false;
  }
};

}  // namespace reliability_testing
