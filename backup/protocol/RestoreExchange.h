// One "restore" exchange on the data connection: a batch of queued files is
// asked for (each version by its entry's request timestamp, the
// modification time that identifies it) in one write, and the reply is read
// as it comes: keep-alive lines, error lines, each file's header (its
// manifest path with the line feeds escaped, "|", the version's timestamp,
// then its size line) in any number of pieces, and "DONE" at its end.
//
// The exchange knows only the reply's form. Each file's stored data is
// handed, in the reply's order, to a `RestoreReceiver`, which reads exactly
// the file's size of it from the reply; what the bytes become is the
// receiver's.
//
// Given the next batch (`RestoreRequestAhead`), a batch whose reply ended
// whole sends the next batch's request on the same connection before the
// receiver settles its last files; a batch that fails after all closes the
// connection, and the next asks for itself on a new one.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/state/RestoreStore.h"

#include <wx/stream.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BroadcastQueue;

namespace restore_exchange {
// The line feed of a manifest path as it travels: U+21B5 U+23CE U+240D.
constexpr char kLineFeedEscape[] = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";
}  // namespace restore_exchange

// The reply as a receiver reads a file's stored data from it.
class RestoreReply {
 public:
  virtual ~RestoreReply() = default;
  // The reply from its current position on; a read waits for what the
  // connection has, and fails once it has broken.
  virtual wxInputStream& Stream() = 0;
  virtual bool Connected() const = 0;
};

// What takes a restore reply's files: the restore run's side of the
// exchange.
class RestoreReceiver {
 public:
  virtual ~RestoreReceiver() = default;
  // Once the request is on its way, before the reply's first header.
  virtual void Begin(RestoreReply& reply) = 0;
  // Whether a file handed over before has failed after the receiver took
  // it: the exchange then reads no further, as if that file had failed
  // while it was handed over.
  virtual bool Failed() = 0;
  // The stored data of the batch's entry `index` comes next in the reply,
  // its size as the entry now says (the header's); `timestamp` is the
  // header's. 0: the entry has had its reply, and the exchange reads on;
  // anything else ends the exchange with that result.
  [[nodiscard]] virtual int32_t ReceiveFile(size_t index, int32_t timestamp) = 0;
  // "DONE" came: the batch's result as the receiver judges the files it
  // took (0, or a code for files it kept back).
  [[nodiscard]] virtual int32_t ReplyEnded() = 0;
  // The reading is over, whatever ended it: what the receiver still had in
  // hand is settled. Its first failure's code, or 0.
  [[nodiscard]] virtual int32_t Finish() = 0;
};

// A batch's request sent ahead of its turn: once the batch before has had
// its whole reply, its successor's request goes on the same connection, so
// that the server serves it while the batch before settles its last files
// and is recorded.
struct RestoreRequestAhead {
  // In: the batch to ask for once this one's reply has ended; null: none.
  const std::vector<RestoreFileEntry>* next = nullptr;
  // In: this batch's request went ahead, at the end of the batch before.
  bool sent = false;
  // Out: `next`'s request went, on the connection this call left open.
  bool nextSent = false;
};

// 0 after "DONE" (or the receiver's verdict then); otherwise the data
// connection's codes and the receiver's (every non-zero result closes the
// connection). Entries already restored are not asked for. A header whose
// size differs from its entry's resets the entry to that size (its key
// trial and request timestamp kept) and broadcasts the growth.
[[nodiscard]] int32_t ExchangeRestoreFiles(ServerConnection& connection, const wxString& user,
                                           const MemoryBuffer& password, const wxString& machineId,
                                           std::vector<RestoreFileEntry>& batch, BroadcastQueue* queue,
                                           RestoreReceiver& receiver, RestoreRequestAhead* ahead = nullptr);

// The text with every line feed replaced by the escape, and back.
std::string EscapeLineFeeds(const std::string& text);
std::string UnescapeLineFeeds(const std::string& text);
