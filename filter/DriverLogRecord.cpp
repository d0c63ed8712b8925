// Change records: the lookaside buffers, the pending limit, the emergency
// record and the last error.
#include "filter/DriverLogRecord.h"

#include "filter/DebugTrace.h"
#include "filter/FilterResults.h"

#include <cstring>

namespace {

// The one record that still carries an operation when no buffer can be had.
// Its in-use flag changes by compare-exchange only.
DriverLogRecord emergencyRecord;
std::atomic<LONG> emergencyInUse{0};

// A buffer goes back to the list while it holds fewer than its depth, else
// to the pool.
void GiveBack(PVOID buffer) {
  FilterDriverState& driver = QVRDriver();
  ExFreeToNPagedLookasideList(&driver.recordLookaside, buffer);
}

}  // namespace

PVOID QVRAllocateRecordBuffer(std::atomic<LONG>* counter, LONG limit, ULONG* status) {
  FilterDriverState& driver = QVRDriver();
  PVOID buffer = ExAllocateFromNPagedLookasideList(&driver.recordLookaside);
  if (buffer == nullptr) {
    *status = filter_result::kResultAllocationNoMemory;
    return nullptr;
  }
  if (counter != nullptr) {
    // The check and the increment are one step, so concurrent callers never
    // pass the limit together.
    LONG seen = counter->load();
    while (seen < limit && !counter->compare_exchange_weak(seen, seen + 1)) {
    }
    if (seen >= limit) {
      GiveBack(buffer);
      *status = filter_result::kResultAllocationLimit;
      return nullptr;
    }
  }
  *status = 0;
  return buffer;
}

void QVRFreeRecordBuffer(PVOID buffer, std::atomic<LONG>* counter) {
  GiveBack(buffer);
  if (counter != nullptr) InterlockedDecrement(counter);
}

DriverLogRecord* QVRNewRecord() {
  FilterDriverState& driver = QVRDriver();
  ULONG allocationStatus = 0;
  auto* record =
      static_cast<DriverLogRecord*>(QVRAllocateRecordBuffer(&driver.pendingCount, kPendingRecordLimit, &allocationStatus));
  if (record != nullptr) {
    memset(record, 0, sizeof(DriverLogRecord));
    return record;
  }
  {
    SpinLockGuard guard(driver.recordAllocationLock);
    if (InterlockedCompareExchange(&emergencyInUse, 1, 0) == 0) {
      record = &emergencyRecord;
      memset(record, 0, sizeof(DriverLogRecord));
      record->kind = allocationStatus;
    }
  }
  if (record != nullptr) return record;
  if (allocationStatus == filter_result::kResultAllocationLimit)
    QVRSetError(filter_result::kResultRecordLimitError, STATUS_BUFFER_OVERFLOW);
  else
    QVRSetError(filter_result::kResultRecordMemoryError, STATUS_NO_MEMORY);
  return nullptr;
}

void QVRFreeRecord(DriverLogRecord* record) {
  if ((record->kind & kRecordEmergency) != 0) {
    InterlockedExchange(&emergencyInUse, 0);
    return;
  }
  QVRFreeRecordBuffer(record, &QVRDriver().pendingCount);
}

void QVRSetError(ULONG code, NTSTATUS status) {
  FilterDriverState& driver = QVRDriver();
  {
    SpinLockGuard guard(driver.errorLock);
    driver.lastErrorCode = code;
    driver.lastErrorStatus = status;
  }
  QVRTrace(kTraceSetError, "QVRFilter!QVRSetError: setting error code %08x, ntstatus %08x\n", code,
           static_cast<ULONG>(status));
}

void QVRReadLastError(ULONG* code, NTSTATUS* status) {
  FilterDriverState& driver = QVRDriver();
  SpinLockGuard guard(driver.errorLock);
  *code = driver.lastErrorCode;
  *status = driver.lastErrorStatus;
}
