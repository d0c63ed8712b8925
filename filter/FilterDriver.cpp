// The driver-wide state: brought up as the entry does, taken down whole.
#include "filter/FilterDriver.h"

#include "filter/DriverLogRecord.h"
#include "filter/FilterLogLine.h"
#include "filter/FilterRuleTable.h"
#include "filter/RecordNames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Holds the one live state: the constructor points it at its own member, QVRDriver() reads it, and
// the destructor clears it. Nothing locks the pointer, so an instance must exist before other
// threads call in and must outlive them.
FilterDriverState* runningDriver = nullptr;

}  // namespace

FilterDriverState& QVRDriver() {
  if (runningDriver == nullptr) {
    fprintf(stderr, "filter: no driver state\n");
    abort();
  }
  return *runningDriver;
}

FilterDriverInstance::FilterDriverInstance() {
  if (runningDriver != nullptr) {
    fprintf(stderr, "filter: one driver state at a time\n");
    abort();
  }
  // Published before the setup below, because routines that take no state argument, such as
  // QVRInitializeNameCache, reach it through QVRDriver(), which aborts on null.
  runningDriver = &state_;
  FilterDriverState& driver = state_;
  InitializeListHead(&driver.pendingQueue);
  KeInitializeSpinLock(&driver.controlOpenLock);
  KeInitializeSpinLock(&driver.pendingQueueLock);
  KeInitializeSpinLock(&driver.recordAllocationLock);
  KeInitializeSpinLock(&driver.errorLock);
  KeInitializeSpinLock(&driver.logFileObjectLock);
  KeInitializeSpinLock(&driver.filterTableLock);
  KeInitializeSpinLock(&driver.blacklistTableLock);
  KeInitializeEvent(&driver.wakeEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&driver.passDoneEvent, NotificationEvent, FALSE);
  KeInitializeMutex(&driver.logFileNameMutex, 0);
  KeInitializeMutex(&driver.shutdownMutex, 0);
  KeInitializeMutex(&driver.controlRequestMutex, 0);
  ExInitializeNPagedLookasideList(&driver.recordLookaside, nullptr, nullptr, 0, kRecordBufferBytes, kTagRecord,
                                  kRecordLookasideDepth);
  QVRInitializeNameCache();
  driver.outputBuffer = static_cast<KWCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kOutputBufferBytes, kTagNames));
  // A failed allocation does not stop construction; callers learn of it through IsOk(), and the
  // destructor skips the null buffer.
  ok_ = driver.outputBuffer != nullptr;
}

FilterDriverInstance::~FilterDriverInstance() {
  // The writer has to end first, since the teardown below empties the queue and frees the output
  // buffer.
  StopWriter();
  FilterDriverState& driver = state_;
  {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    {
      // Records move to a local list under the spin lock and are freed after its release, which
      // keeps the hold short.
      SpinLockGuard guard(driver.pendingQueueLock);
      while (LIST_ENTRY* entry = RemoveHeadList(&driver.pendingQueue)) InsertTailList(&taken, entry);
    }
    while (LIST_ENTRY* entry = RemoveHeadList(&taken))
      QVRFreeRecord(CONTAINING_RECORD(entry, DriverLogRecord, queueLinks));
  }
  QVRNameDeleteAllNames();
  QVRInstallRuleTable(kFilterTable, nullptr);
  QVRInstallRuleTable(kBlacklistTable, nullptr);
  if (driver.outputBuffer != nullptr) ExFreePoolWithTag(driver.outputBuffer, kTagNames);
  if (driver.serviceKeyPath.Buffer != nullptr) ExFreePoolWithTag(driver.serviceKeyPath.Buffer, kTagNames);
  ExDeleteNPagedLookasideList(&driver.recordLookaside);
  // Cleared last, as the teardown routines above still need the state.
  runningDriver = nullptr;
}

NTSTATUS FilterDriverInstance::StartWriter() {
  if (state_.writerThread != nullptr) return STATUS_SUCCESS;
  return PsCreateSystemThread(&state_.writerThread, 0x1F03FF, nullptr, nullptr, nullptr, QVRStartWriterWorker,
                              nullptr);
}

void FilterDriverInstance::StopWriter() {
  if (state_.writerThread == nullptr) return;
  // Set before the event, so that a writer woken by it finds the stop request. The wait has no
  // timeout; nulling the handle afterwards makes a repeated call return at once.
  state_.writerStopping = true;
  KeSetEvent(&state_.wakeEvent, 0, FALSE);
  ZwWaitForSingleObject(state_.writerThread, FALSE, nullptr);
  ZwClose(state_.writerThread);
  state_.writerThread = nullptr;
}

void FilterDriverInstance::SetLogFileName(const KWCHAR* name) {
  KernelMutexGuard guard(state_.logFileNameMutex);
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, name);
  // Copies no more than the destination's MaximumLength, so a longer name is cut without an error.
  RtlCopyUnicodeString(&state_.logFileName.string, &source);
}
