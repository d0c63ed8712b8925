// The result codes of the change-monitor client: the check of the monitor,
// the requests to its control device, and a change-log processing pass as
// the log parser, the journal writer's callers and the pass itself hand
// them up. Success (state_result::kResultOk) and a stopped check
// (state_result::kResultStopped) are the state stores' codes; the client's
// own failures of a pass carry 0xF0 in their high byte, so a caller can tell
// them from the driver's and the run's codes.
#pragma once

#include "common/state/StateResults.h"

#include <cstdint>

namespace changes_result {

// The driver's control device can't be opened.
constexpr int32_t kResultDeviceUnavailable = -32;
// The monitor is older than the oldest a backup run works with.
constexpr int32_t kResultMonitorTooOld = -36;
// No memory for the parser's read buffer.
constexpr int32_t kResultOutOfMemory = -254;
// The log could not be rotated under two names.
constexpr int32_t kResultRotateFailed = static_cast<int32_t>(0xF0000002u);
// The driver reports an error (its status, or an error marker in the log).
constexpr int32_t kResultDriverError = static_cast<int32_t>(0xF0000003u);
// A log file can't be opened (or read) for parsing.
constexpr int32_t kResultLogUnreadable = static_cast<int32_t>(0xF0000004u);
// The driver went blind: it started without a clean shutdown before.
constexpr int32_t kResultBlind = static_cast<int32_t>(0xF0000005u);
// The journal writer could not be set up.
constexpr int32_t kResultJournalUnavailable = static_cast<int32_t>(0xF0000006u);
// The change logs grew past their size limit and were deleted unread.
constexpr int32_t kResultLogsTooLarge = static_cast<int32_t>(0xF0000007u);
// The journal could not be written; changes.dat has been deleted.
constexpr int32_t kResultJournalWriteFailed = static_cast<int32_t>(0xF0000008u);

// True for the client's own codes of a pass (high byte 0xF0).
constexpr bool IsFilterClientResult(int32_t result) {
  return (static_cast<uint32_t>(result) & 0xFF000000u) == 0xF0000000u;
}

// The codes GetFilterStatus reports in place of the monitor's status for
// its own failures: the device could not be opened, or the request failed.
constexpr uint32_t kResultStatusOpenFailed = static_cast<uint32_t>(-2);
constexpr uint32_t kResultStatusRequestFailed = static_cast<uint32_t>(-3);

}  // namespace changes_result
