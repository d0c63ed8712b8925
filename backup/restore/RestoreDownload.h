// One batch of a restore downloaded and placed: the "restore" exchange of
// the data connection (backup/protocol) hands each file's stored data
// here, where it is decoded with the key that opens it (the AES key or one
// of several Blowfish keys, found by trial and remembered for the next
// files), written to a temporary file beside the target, checked, and
// moved into place under a free name with its attributes and modification
// time. A service stopped part way leaves at most the temporary file, never
// a short file under the target's name.
//
// A target is replaced (overwrite set) only by the move of a temporary file
// whose content decrypted, passed its checks and is on the disk whole:
// content that no key opens, or that differs from its backup-time hash, is
// never placed, and every failure deletes the temporary file and leaves
// the target as it was.
//
// The files are written with the rights of the user who asked for the
// restore: unless that user is an administrator, every file-system call of
// the placing (folders, the temporary file, the move, the attributes) is
// made by a thread that has taken on that user's rights
// (`RequesterRights`), so the system refuses whatever the user could not
// do. A symbolic link at the final name is never followed.
//
// Linux can't set a creation time: the entry's creation time is left alone.
#pragma once

#include "backup/protocol/RestoreExchange.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/restore/RestoreResults.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/state/RestoreStore.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class BroadcastQueue;

namespace restore_download_detail {
class PlacingLanes;
}

// The threads that place a restore run's small files, kept from one batch
// to the next, so that a batch neither starts them nor waits for them to
// end. Made empty: the first batch that has a small file starts them, with
// its requester's rights (a batch of another requester starts new ones),
// and they end with this object, once the batch using them is over.
class RestorePlacingThreads {
 public:
  RestorePlacingThreads();
  ~RestorePlacingThreads();
  RestorePlacingThreads(const RestorePlacingThreads&) = delete;
  RestorePlacingThreads& operator=(const RestorePlacingThreads&) = delete;

  // The download's own.
  std::unique_ptr<restore_download_detail::PlacingLanes>& Lanes() { return m_lanes; }

 private:
  std::unique_ptr<restore_download_detail::PlacingLanes> m_lanes;
};

// The candidate keys of a restore run: Blowfish schedules by index, and the
// AES decryption and encryption schedules (both or neither). The schedules
// stay the caller's.
struct RestoreKeySet {
  std::vector<const BlowfishKeySchedule*> blowfish;
  const AesKeySchedule* aesDecrypt = nullptr;
  const AesKeySchedule* aesEncrypt = nullptr;
};

// The MD5 (32 hex digits) that a backup took of the content of the version
// asked for, found by the manifest path and the entry's timestamp as it was
// queued (the version's backup time); false when none is known.
typedef std::function<bool(const wxString& manifestPath, int32_t requestedTimestamp, wxString& md5)>
    RestoreHashLookup;

// 0 after "DONE"; otherwise the data connection's codes, restore_result's,
// or state_result::kResultRequesterUnknown when the requester could not be
// given its own rights (no account of this machine has the SID); every
// non-zero result closes the connection. Restored entries are
// marked done with their restore time, final target path and the reply's
// timestamp, and given their metadata. `decoderHint` is -1 for AES or the
// Blowfish index that last opened a file; it and the entries' key-trial
// masks carry over between batches. `requesterSid` names the user whose
// rights the files are written with. EFS raw import is not available here:
// `efs` is accepted and the encrypted attribute is written like any other
// file's data. `placing` carries the placing threads from one batch of a
// run to the next; without it the batch starts its own.
[[nodiscard]] int32_t DownloadRestoreFiles(ServerConnection& connection, const wxString& user,
                                           const MemoryBuffer& password, const wxString& machineId,
                                           std::vector<RestoreFileEntry>& batch, const RestoreKeySet& keys,
                                           int32_t& decoderHint, BroadcastQueue* queue, bool efs,
                                           const wxString& requesterSid,
                                           const RestoreHashLookup& hashes = RestoreHashLookup(),
                                           RestoreRequestAhead* ahead = nullptr,
                                           RestorePlacingThreads* placing = nullptr);
