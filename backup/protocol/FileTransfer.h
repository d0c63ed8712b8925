// The two bulk transfers of an upload on the data connection: the
// compressed change list, and the fragments of one encoded file in the
// interleaved form (3.0.0.0 and later) or one fragment after another. The
// fragment transfer reports progress, follows the upload cap by time of
// day and user activity, and feeds the rate meter whose rate becomes the
// measured bandwidth.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "backup/protocol/UploadObject.h"

#include <wx/string.h>

#include <cstdint>
#include <set>

class BroadcastQueue;
class RateMeter;

// The time of the last user input, which the service connects; until it
// does, the user counts as idle.
class LastInputSource {
 public:
  virtual ~LastInputSource() = default;
  // The milliseconds since the user's last input.
  virtual uint32_t MillisecondsSinceInput() = 0;
};
// The process's source; null goes back to "idle".
void SetLastInputSource(LastInputSource* source);

// The clock, the waits and the cap the fragment transfer follows; tests
// give their own.
class TransferPacing {
 public:
  virtual ~TransferPacing() = default;
  // Milliseconds of a monotonic tick.
  virtual uint32_t Now() = 0;
  // False when a stop was requested (at once or during the wait).
  [[nodiscard]] virtual bool Sleep(uint32_t milliseconds) = 0;
  // The cap in bits per second: -1 none, 0 hold.
  virtual int32_t CurrentCap(bool userActive) = 0;
  virtual uint32_t MillisecondsSinceInput() = 0;
  virtual bool StopRequested() = 0;
};
// The tick count, interruptible waits, the settings' cap and the
// process's last-input source.
TransferPacing& DefaultTransferPacing();

// Sends "<compressed length>\n" and the zlib form of the list's UTF-8.
[[nodiscard]] bool SendChangeList(ServerConnection& connection, SocketClient* socket, const wxString& list);

namespace file_transfer {
constexpr int32_t kStripeBytes = 65536;
}  // namespace file_transfer

// The requested fragments of the object (ascending): 0; 6 when a fragment
// size does not fit the patch size or the other fragments; -13 when a
// fragment can't be measured or read; -9 on a stop; 0x80000004 when a send
// fails. The counter rises by every block sent.
[[nodiscard]] int32_t SendEncodedFile(ServerConnection& connection, SocketClient* socket, UploadObject& file,
                                      const std::set<int>& fragments, BroadcastQueue* queue, int64_t& sentBytes,
                                      RateMeter& rateMeter, TransferPacing* pacing = nullptr);

// Milliseconds from a start, on the high-resolution clock.
class Stopwatch {
 public:
  void Start();
  void Restart() { Start(); }
  double ElapsedMilliseconds() const;

 private:
  double m_secondsPerTick = 0;
  int64_t m_start = 0;
};
