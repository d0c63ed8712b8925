// The result codes of the change monitor's filter: the error codes of the
// last-error record and of the ERROR markers in the change log, the status
// it reports when nothing was written, and the statuses of a failed record
// allocation. The service's side reads the same numbers from the log and the
// status answers; the two share nothing else.
#pragma once

#include "platform/kernel.h"

namespace filter_result {

// The error codes of the last-error record and the ERROR markers.
enum DriverErrorCode : ULONG {
  kResultLogWriteError = 1,
  kResultMarkerRecordError = 2,
  kResultMountDeviceError = 3,
  kResultServiceKeyError = 4,
  kResultServiceKeyMemoryError = 5,
  kResultRecordMemoryError = 6,
  kResultRecordLimitError = 7,
  kResultRotationLogFileError = 8,
  kResultLogOpenError = 9,
  kResultLogReferenceError = 10,
  kResultFilterTableError = 11,
  kResultBlacklistTableError = 12,
};

// The status reported when nothing was written since the last rotation.
constexpr NTSTATUS kResultNothingWritten = static_cast<NTSTATUS>(0x60000001);
// Statuses of a failed record allocation.
constexpr ULONG kResultAllocationNoMemory = 0x90000000u;
constexpr ULONG kResultAllocationLimit = 0xA0000000u;

}  // namespace filter_result
