// One batch of encoded files sent to the backup servers in one exchange on
// the data connection: the command with the account's credential, the
// patch list, the servers' backup time and the objects they still need,
// the fragments of exactly those (content that occurs several times in the
// batch goes up once), one acknowledgement per object, and "DONE".
#pragma once

#include "backup/protocol/FileTransfer.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/protocol/UploadObject.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/state/HistoryStore.h"

#include <wx/string.h>

#include <cstdint>
#include <mutex>

class BroadcastQueue;

// The per-file details a batch's upload changes, with the lock that every
// look at them takes: the map is the run's, which its other stages change
// while the batch goes up, so the two only ever travel together.
struct LockedDetailMap {
  HistoryDetailMap& map;
  std::mutex& lock;
};

// Holds a batch's "DONE" until its turn: an upload that goes beside the
// run's other batches sends every object and takes every acknowledgement,
// then waits here, so that the servers commit the run's batches in the
// run's order whichever connection carried them.
class ConfirmationTurn {
 public:
  virtual ~ConfirmationTurn() = default;
  // True once the batch may be confirmed; false when its turn won't come
  // (the run ends first): the exchange then ends unconfirmed.
  [[nodiscard]] virtual bool Wait() = 0;
};

// 0 when the servers confirmed the batch (its DONE answered "OK"; any other
// answer is -253, or an error line's number); otherwise the data connection's
// codes, the server's own number from an error line (5: the file named in
// it is marked refused), or SendEncodedFile's. `sentBytes` counts what
// went up or needed not, also on failure. A file refused with 14 in its
// acknowledgement is marked and the batch goes on. The details, when
// given, are changed under their lock; every failure closes the data
// connection, success keeps it. With a turn, "DONE" waits for it; a turn
// that won't come ends the exchange with kResultStopped, the connection
// closed and nothing committed.
[[nodiscard]] int32_t UploadBatch(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                                  const wxString& machineId, const UploadBatchList& batch, int64_t& sentBytes,
                                  BroadcastQueue* queue, const LockedDetailMap* details, const wxString& userText,
                                  TransferPacing* pacing = nullptr, ConfirmationTurn* turn = nullptr);
