// The results of a change-log processing pass, as the log parser, the
// journal writer's callers and the pass itself hand them up. 0 is success;
// the client's own failures carry 0xF0 in their high byte, so a caller can
// tell them from the driver's and the run's codes.
#pragma once

#include <cstdint>

constexpr int32_t kFilterResultOk = 0;
// The driver's control device can't be opened.
constexpr int32_t kFilterDeviceUnavailable = -32;
// No memory for the parser's read buffer.
constexpr int32_t kFilterOutOfMemory = -254;
// The log could not be rotated under two names.
constexpr int32_t kFilterRotateFailed = static_cast<int32_t>(0xF0000002u);
// The driver reports an error (its status, or an error marker in the log).
constexpr int32_t kFilterDriverError = static_cast<int32_t>(0xF0000003u);
// A log file can't be opened (or read) for parsing.
constexpr int32_t kFilterLogUnreadable = static_cast<int32_t>(0xF0000004u);
// The driver went blind: it started without a clean shutdown before.
constexpr int32_t kFilterBlind = static_cast<int32_t>(0xF0000005u);
// The journal writer could not be set up.
constexpr int32_t kFilterJournalUnavailable = static_cast<int32_t>(0xF0000006u);
// The change logs grew past their size limit and were deleted unread.
constexpr int32_t kFilterLogsTooLarge = static_cast<int32_t>(0xF0000007u);
// The journal could not be written; changes.dat has been deleted.
constexpr int32_t kFilterJournalWriteFailed = static_cast<int32_t>(0xF0000008u);

// True for the client's own codes (high byte 0xF0).
constexpr bool IsFilterClientResult(int32_t result) {
  return (static_cast<uint32_t>(result) & 0xFF000000u) == 0xF0000000u;
}
