// The pending queue with its merge of writes, the markers, the writer
// thread and its passes, and the lines of the change log.
#include "filter/FilterLogLine.h"

#include "filter/DebugTrace.h"
#include "filter/FilterResults.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Bounds the backward search made for each insertion while the queue's spin lock is held. With 14
// records between two mergeable writes the earlier one is the fifteenth looked at and is found;
// with 15 between, it is out of reach.
constexpr size_t kMergeWindow = 15;
// Negative wait times are relative and count 100 ns units: 100,000,000 units here make 10 seconds,
// and 1,000,000 units below make 100 ms.
constexpr LONGLONG kWriterTimeout = -10LL * 1000 * 1000 * 10;  // 10 s, relative
constexpr LONGLONG kPassPoll = -100LL * 1000 * 10;             // 100 ms, relative

// The entry must be a link inside a record. Passing the list head would compute a pointer to a
// record that does not exist, so walks compare with the head first.
DriverLogRecord* RecordOf(LIST_ENTRY* entry) { return CONTAINING_RECORD(entry, DriverLogRecord, queueLinks); }

// --- The merge ---

// A write is an IRP write or a plain fast-I/O write; the other fast-I/O
// writes never merge.
bool IsWrite(const DriverLogRecord* r) {
  if ((r->kind & kRecordIrp) != 0) return r->operation.irp.majorFunction == IRP_MJ_WRITE;
  if ((r->kind & kRecordFastIo) != 0) return r->operation.fastIo.operation == kFastIoWrite;
  return false;
}

struct Range {
  LONGLONG offset;
  ULONG length;
};

// The record must have passed IsWrite: one without the IRP bit is read as fast I/O with no further
// test.
Range RangeOf(const DriverLogRecord* r) {
  if ((r->kind & kRecordIrp) != 0) return {IrpWriteOffset(*r), IrpWriteLength(*r)};
  return {r->operation.fastIo.fileOffset, r->operation.fastIo.length};
}

// Writes the range back to the places RangeOf reads, so a grown write can itself be merged again
// and is formatted with its new range.
void SetRange(DriverLogRecord* r, const Range& range) {
  if ((r->kind & kRecordIrp) != 0) {
    r->operation.irp.parameters[2] = static_cast<ULONG_PTR>(range.offset);
    r->operation.irp.parameters[0] = range.length;
  } else {
    r->operation.fastIo.fileOffset = range.offset;
    r->operation.fastIo.length = range.length;
  }
}

// Compares exactly, case included, up to the first zero. Characters behind the terminator are
// ignored, and two full arrays without a terminator count as equal.
bool SamePath(const DriverLogRecord* a, const DriverLogRecord* b) {
  for (size_t i = 0; i < kRecordPathChars; ++i) {
    if (a->path[i] != b->path[i]) return false;
    if (a->path[i] == 0) return true;
  }
  return true;
}

bool SameVolume(const DriverLogRecord* a, const DriverLogRecord* b) {
  for (size_t i = 0; i < kRecordVolumeChars; ++i) {
    if (a->volume[i] != b->volume[i]) return false;
    if (a->volume[i] == 0) return true;
  }
  return true;
}

// A record of the same file: the same file object, or the same name.
bool SameFile(const DriverLogRecord* a, const DriverLogRecord* b) {
  // A null file object matches nothing by identity, so such records are compared by volume and
  // path. A marker is not compared by name at all.
  PFILE_OBJECT fa = QVRRecordFileObject(a);
  if (fa != nullptr && fa == QVRRecordFileObject(b)) return true;
  return (a->kind & kRecordMarker) == 0 && (b->kind & kRecordMarker) == 0 && SameVolume(a, b) && SamePath(a, b);
}

// Merges N into P when their ranges meet (overlap or touch) and the union
// stays below 0xFFFFFFFF bytes; P keeps its times and place.
bool MergeInto(DriverLogRecord* p, const DriverLogRecord* n) {
  // P is changed only on success. For P 100+100 and N 50+60, N ends at 110 and reaches into P, so
  // the union runs from 50 to 200 and P becomes 50+150. When N lies inside P, the larger end keeps
  // P from shrinking.
  Range pr = RangeOf(p), nr = RangeOf(n);
  LONGLONG pEnd = pr.offset + static_cast<LONGLONG>(pr.length);
  LONGLONG nEnd = nr.offset + static_cast<LONGLONG>(nr.length);
  LONGLONG end = pEnd > nEnd ? pEnd : nEnd;
  if (pr.offset <= nr.offset) {
    // The size limit also keeps the cast to ULONG lossless. Ranges 0+0x80000000 and
    // 0x80000000+0x7FFFFFFF would give 0xFFFFFFFF bytes and stay apart; one byte less merges.
    if (nr.offset > pEnd || end - pr.offset >= 0xFFFFFFFFLL) return false;
    SetRange(p, {pr.offset, static_cast<ULONG>(end - pr.offset)});
  } else {
    if (pr.offset > nEnd || end - nr.offset >= 0xFFFFFFFFLL) return false;
    SetRange(p, {nr.offset, static_cast<ULONG>(end - nr.offset)});
  }
  return true;
}

// --- Lines ---

class LineBuilder {
 public:
  // The buffer must hold kOutputBufferChars characters. Text beyond that is dropped silently, so a
  // line that is too long loses its end, line feed included.
  explicit LineBuilder(KWCHAR* buffer) : buffer_(buffer) {}
  void Ascii(const char* text) {
    // Going through UCHAR keeps a byte above 0x7F from being sign-extended into a different 16-bit
    // character.
    for (; *text != 0; ++text) Put(static_cast<KWCHAR>(static_cast<UCHAR>(*text)));
  }
  void Wide(const KWCHAR* text, size_t limit) {
    // The limit matters when a name fills its whole array and has no terminating zero.
    for (size_t i = 0; i < limit && text[i] != 0; ++i) Put(text[i]);
  }
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // vsnprintf cuts off what does not fit, so this suits numbers and short words; volume and path
    // go through Wide instead.
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    Ascii(text);
  }
  size_t Finish() {
    // Put leaves one character free, so the terminator fits even in a full buffer. It is not part
    // of the returned length and is not written to the log.
    buffer_[length_] = 0;
    return length_;
  }

 private:
  void Put(KWCHAR c) {
    if (length_ + 1 < kOutputBufferChars) buffer_[length_++] = c;
  }
  KWCHAR* buffer_;
  size_t length_ = 0;
};

// The value is made unsigned before the shift so that no sign bits are drawn in. 0x100000010
// splits into 00000001 and 00000010.
ULONG High(LONGLONG value) { return static_cast<ULONG>(static_cast<ULONGLONG>(value) >> 32); }
ULONG Low(LONGLONG value) { return static_cast<ULONG>(static_cast<ULONGLONG>(value) & 0xFFFFFFFFu); }

// "time|volume|path|"
void CommonFields(LineBuilder& line, const DriverLogRecord* r) {
  line.Format("%" PRId64 "|", static_cast<int64_t>(r->completionTime));
  line.Wide(r->volume, kRecordVolumeChars);
  line.Ascii("|");
  line.Wide(r->path, kRecordPathChars);
  line.Ascii("|");
}

// Another section operation gives 0 and leaves the buffer untouched, so a caller must go by the
// returned length and not by the buffer's content.
size_t FormatSectionSync(const DriverLogRecord* r, KWCHAR* buffer) {
  if (r->operation.sectionSync.operation != FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION) return 0;
  LineBuilder line(buffer);
  CommonFields(line, r);
  line.Format("SECTION_SYNC|%08x\n", r->operation.sectionSync.pageProtection);
  return line.Finish();
}

size_t FormatMarker(const DriverLogRecord* r, KWCHAR* buffer) {
  const char* name;
  switch (r->operation.marker.markerCode) {
    case kMarkerStartup:
      name = "STARTUP";
      break;
    case kMarkerShutdown:
      name = "SHUTDOWN";
      break;
    case kMarkerError:
      name = "ERROR";
      break;
    default:
      return 0;
  }
  LineBuilder line(buffer);
  // Markers carry no volume or path, and their time is originatingTime, the field
  // QVRQueueMarkerRecord fills.
  line.Format("%" PRId64 "|%s|QVR|%08x|%08x\n", static_cast<int64_t>(r->originatingTime), name,
              r->operation.marker.errorCode, r->operation.marker.status);
  return line.Finish();
}

// --- The writer ---

class WriterHoldsLog {
 public:
  // The file object and the flag change together under one lock, so whoever takes that lock sees
  // both set or both cleared. The caller must keep its reference to the object for as long as this
  // guard lives.
  explicit WriterHoldsLog(PFILE_OBJECT fileObject) {
    FilterDriverState& driver = QVRDriver();
    SpinLockGuard guard(driver.logFileObjectLock);
    driver.logFileObject = fileObject;
    driver.writerHoldsLog = true;
  }
  ~WriterHoldsLog() {
    FilterDriverState& driver = QVRDriver();
    SpinLockGuard guard(driver.logFileObjectLock);
    driver.logFileObject = nullptr;
    driver.writerHoldsLog = false;
  }
  WriterHoldsLog(const WriterHoldsLog&) = delete;
  WriterHoldsLog& operator=(const WriterHoldsLog&) = delete;
};

// The record leaves the queue under the lock and then belongs to the caller, who must free it.
// Formatting and file writes can therefore run without the spin lock.
DriverLogRecord* TakeHead() {
  FilterDriverState& driver = QVRDriver();
  SpinLockGuard guard(driver.pendingQueueLock);
  LIST_ENTRY* entry = RemoveHeadList(&driver.pendingQueue);
  return entry == nullptr ? nullptr : RecordOf(entry);
}

bool QueueEmpty() {
  FilterDriverState& driver = QVRDriver();
  SpinLockGuard guard(driver.pendingQueueLock);
  return IsListEmpty(&driver.pendingQueue);
}

// One round of the writer: passes until the queue is empty, a pass fails,
// or fewer than 1000 records are pending after a pass.
void RunPasses() {
  FilterDriverState& driver = QVRDriver();
  for (;;) {
    if (QueueEmpty()) return;
    QVRTrace(kTraceWriter, "QVRFilter: Starting a pass of the log writer\n");
    // Stopping on failure is essential: a failed open leaves the queue as it was and adds an ERROR
    // marker, so going on would loop and pile up markers.
    if (!NT_SUCCESS(QVRDumpLogFile())) return;
    // A pass drains what it finds, but producers may refill the queue meanwhile. A small remainder
    // waits for the next wake or the timed pass.
    if (driver.pendingCount.load() < kHighWaterRecords) return;
  }
}

}  // namespace

// Takes ownership: the merge may free the record at once, so the caller must not touch it
// afterwards. The spin lock is released before the high-water check sets its event.
void QVRQueueRecord(DriverLogRecord* record) {
  FilterDriverState& driver = QVRDriver();
  {
    SpinLockGuard guard(driver.pendingQueueLock);
    QVRInsertRecordCoalescing(record);
  }
  QVRCheckHighWater();
}

// Appends first, then tries to fold the tail into an earlier write, and repeats because a merge
// can close a gap. With 0+100 and 200+100 queued, 100+100 first turns the second into 100+200;
// that is now the tail and joins the first as 0+300.
void QVRInsertRecordCoalescing(DriverLogRecord* record) {
  FilterDriverState& driver = QVRDriver();
  LIST_ENTRY* head = &driver.pendingQueue;
  InsertTailList(head, &record->queueLinks);
  for (;;) {
    DriverLogRecord* n = RecordOf(head->Blink);
    if (!IsWrite(n)) return;
    bool merged = false;
    LIST_ENTRY* entry = n->queueLinks.Blink;
    for (size_t looked = 0; looked < kMergeWindow && entry != head; ++looked, entry = entry->Blink) {
      DriverLogRecord* p = RecordOf(entry);
      if (IsWrite(p)) {
        PFILE_OBJECT fileObject = QVRRecordFileObject(p);
        // Two writes merge only through one non-null file object and under one path. A write that
        // fails these tests is passed over and the search goes on behind it.
        if (fileObject != nullptr && fileObject == QVRRecordFileObject(n) && SamePath(p, n) && MergeInto(p, n)) {
          merged = true;
          break;
        }
      } else if (SameFile(p, n)) {
        // A write is never moved before a truncation, rename, delete or
        // create of its own file: the log keeps the order of what happened.
        break;
      }
    }
    if (!merged) return;
    // P already covers N's range, so N can go. It must be unlinked before it is freed, or the
    // queue would keep a link into released memory.
    RemoveEntryList(&n->queueLinks);
    QVRFreeRecord(n);
  }
}

void QVRCheckHighWater() {
  FilterDriverState& driver = QVRDriver();
  // KeSetEvent may not be called above DISPATCH_LEVEL. Records queued there still count, and a
  // later call at a lower level can wake the writer.
  if (driver.pendingCount.load() >= kHighWaterRecords && KeGetCurrentIrql() <= DISPATCH_LEVEL) {
    QVRTrace(kTraceFlushes, "QVRFilter: Flushing log due to hitting hiwater mark\n");
    KeSetEvent(&driver.wakeEvent, 0, FALSE);
  }
}

void QVRQueueMarkerRecord(ULONG markerCode, ULONG errorCode, NTSTATUS status) {
  DriverLogRecord* record = QVRNewRecord();
  if (record == nullptr) {
    // Without memory the marker is dropped, and the stored last error is what remains of it.
    QVRSetError(filter_result::kResultMarkerRecordError, STATUS_NO_MEMORY);
    return;
  }
  record->kind |= kRecordMarker;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  record->originatingTime = now.QuadPart;
  record->operation.marker.markerCode = markerCode;
  record->operation.marker.errorCode = errorCode;
  record->operation.marker.status = static_cast<ULONG>(status);
  QVRQueueRecord(record);
}

// QueueEmpty takes the queue's lock while the error lock is held. Code needing both must take them
// in this order, or two threads could block each other.
void QVRGetLastStatusAndUnlock(NTSTATUS* status, KIRQL oldIrql) {
  FilterDriverState& driver = QVRDriver();
  NTSTATUS report = driver.lastErrorStatus;
  // Nothing written: no record waits in the queue for a pass and no pass
  // has opened the log since the rotation. A record still being made (or
  // about to be dropped by the filter table) counts for the limit but not
  // here: it goes into whatever log is current when it is queued, and
  // taking it for a write would have the service rotate away a log that
  // is never made.
  if (driver.lastErrorCode == 0 && report == STATUS_SUCCESS && QueueEmpty() && !driver.logOpened)
    report = filter_result::kResultNothingWritten;
  *status = report;
  KeReleaseSpinLock(&driver.errorLock, oldIrql);
}

// Operations without a line return 0 before anything is put in the buffer; the writer then frees
// the record and writes nothing.
size_t QVRFormatIrpRecord(const DriverLogRecord* r, KWCHAR* buffer) {
  const IrpRecordBlock& irp = r->operation.irp;
  LineBuilder line(buffer);
  switch (irp.majorFunction) {
    case IRP_MJ_CREATE:
      CommonFields(line, r);
      line.Ascii("CREATE|\n");
      return line.Finish();
    case IRP_MJ_WRITE: {
      LONGLONG offset = IrpWriteOffset(*r);
      CommonFields(line, r);
      line.Format("WRITE|%08x-%08x/%08x\n", High(offset), Low(offset), IrpWriteLength(*r));
      return line.Finish();
    }
    case IRP_MJ_SET_INFORMATION:
      switch (IrpInformationClass(*r)) {
        case FileRenameInformation:
          CommonFields(line, r);
          line.Ascii("RENAME|\n");
          return line.Finish();
        case FileDispositionInformation:
          CommonFields(line, r);
          line.Format("DELETE|%08x\n", static_cast<ULONG>(irp.valueA));
          return line.Finish();
        case FileEndOfFileInformation:
        case FileAllocationInformation:
          CommonFields(line, r);
          // valueB is the old size and valueA the new one, hence the reversed order. Cutting
          // 0x100000005 bytes to 10 gives 00000001-00000005/00000000-0000000a.
          line.Format("TRUNCATE|%08x-%08x/%08x-%08x\n", High(irp.valueB), Low(irp.valueB), High(irp.valueA),
                      Low(irp.valueA));
          return line.Finish();
        case FileValidDataLengthInformation:
          CommonFields(line, r);
          line.Format("SETVALID|%08x-%08x/%08x-%08x\n", High(irp.valueB), Low(irp.valueB), High(irp.valueA),
                      Low(irp.valueA));
          return line.Finish();
        default:
          return 0;
      }
    default:
      return 0;
  }
}

size_t QVRFormatFastIoRecord(const DriverLogRecord* r, KWCHAR* buffer) {
  const FastIoRecordBlock& fastIo = r->operation.fastIo;
  // Only the four special writes set this and reach the line with a suffix; a plain write returns
  // its own line from inside the switch.
  const char* kind;
  switch (fastIo.operation) {
    case kFastIoWrite: {
      LineBuilder line(buffer);
      CommonFields(line, r);
      line.Format("WRITE|%08x-%08x/%08x\n", High(fastIo.fileOffset), Low(fastIo.fileOffset), fastIo.length);
      return line.Finish();
    }
    case kFastIoMdlWriteComplete:
      kind = "mdl_write_complete";
      break;
    case kFastIoWriteCompressed:
      kind = "write_compressed";
      break;
    case kFastIoPrepareMdlWrite:
      kind = "prep_mdl_write";
      break;
    case kFastIoMdlWriteCompleteCompressed:
      kind = "mdl_write_complete_compressed";
      break;
    default:
      return 0;
  }
  LineBuilder line(buffer);
  CommonFields(line, r);
  line.Format("WRITE|%08x-%08x/%08x/%s\n", High(fastIo.fileOffset), Low(fastIo.fileOffset), fastIo.length, kind);
  return line.Finish();
}

size_t QVRFormatRecord(const DriverLogRecord* record, KWCHAR* buffer) {
  if ((record->kind & kRecordIrp) != 0) return QVRFormatIrpRecord(record, buffer);
  if ((record->kind & kRecordFastIo) != 0) return QVRFormatFastIoRecord(record, buffer);
  if ((record->kind & kRecordSectionSync) != 0) return FormatSectionSync(record, buffer);
  if ((record->kind & kRecordMarker) != 0) return FormatMarker(record, buffer);
  buffer[0] = 0;
  return 0;
}

NTSTATUS QVRDumpLogFile() {
  FilterDriverState& driver = QVRDriver();
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK ioStatus{};
  NTSTATUS status;
  {
    // The mutex is held over the open, so a holder of QVRLockLogFileName can change the name
    // without a pass opening a half-changed one. It is released before any line is written.
    KernelMutexGuard guard(driver.logFileNameMutex);
    QVRTrace(kTraceLogNames, "QVRFilter: Writing the log to %wZ\n", &driver.logFileName.string);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &driver.logFileName.string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    // Append access alone puts each write at the end of the file, which is why ZwWriteFile below
    // needs no offset. Share access 0 refuses other opens of the log while the pass holds it.
    status = ZwCreateFile(&handle, FILE_APPEND_DATA, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                          FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (NT_SUCCESS(status)) driver.logOpened = true;
  }
  if (!NT_SUCCESS(status)) {
    QVRQueueMarkerRecord(kMarkerError, filter_result::kResultLogOpenError, status);
    return status;
  }
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, FILE_APPEND_DATA, nullptr, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) {
    QVRQueueMarkerRecord(kMarkerError, filter_result::kResultLogReferenceError, status);
    ZwClose(handle);
    return status;
  }
  // An empty queue, or one holding only records without lines, ends the pass with success.
  status = STATUS_SUCCESS;
  {
    WriterHoldsLog published(static_cast<PFILE_OBJECT>(object));
    // Records queued while the pass runs are taken too, as the head is fetched anew each time.
    // Lines are built in the driver's one output buffer, so two passes must not run at once.
    while (DriverLogRecord* record = TakeHead()) {
      size_t length = QVRFormatRecord(record, driver.outputBuffer);
      if (length > 0) {
        // The handle is synchronous, so the buffer and status block are free again on return. The
        // length is given in bytes, two for each character.
        status = ZwWriteFile(handle, nullptr, nullptr, nullptr, &ioStatus, driver.outputBuffer,
                             static_cast<ULONG>(length * sizeof(KWCHAR)), nullptr, nullptr);
      }
      // The record is freed before the status is looked at: a failed write loses this one record,
      // while those behind it stay queued for a later pass.
      QVRFreeRecord(record);
      if (!NT_SUCCESS(status)) {
        QVRSetError(filter_result::kResultLogWriteError, status);
        QVRTrace(kTraceFailures, "QVRFilter!QVRDumpLogFile: QVRWriteFile failed\n");
        break;
      }
    }
  }
  ObDereferenceObject(object);
  ZwClose(handle);
  return status;
}

void QVRStartWriterWorker(PVOID) {
  FilterDriverState& driver = QVRDriver();
  for (;;) {
    // The program's end stops the writer; the kernel's driver never ends.
    if (driver.writerStopping.load()) return;
    LARGE_INTEGER timeout;
    timeout.QuadPart = kWriterTimeout;
    // A timeout still leads to a pass, so a few records below the high-water mark reach the log
    // without a request, unless the trace flag tested below skips it.
    NTSTATUS waited = KeWaitForSingleObject(&driver.wakeEvent, Executive, KernelMode, TRUE, &timeout);
    if (driver.writerStopping.load()) return;
    QVRTrace(kTraceWriter, "QVRFilter: Log writer woke (%08x), %d records pending\n", static_cast<ULONG>(waited),
             static_cast<int>(driver.pendingCount.load()));
    if (waited == STATUS_TIMEOUT && QVRTraceOn(kTraceSkipTimedPasses)) {
      QVRTrace(kTraceWriter, "QVRFilter: Skipping the timed pass of the log writer\n");
      continue;
    }
    ULONGLONG serving;
    {
      SpinLockGuard guard(driver.pendingQueueLock);
      // Read before the passes start: a request numbered later may have queued records these
      // passes missed, and it must not count as served by them.
      serving = driver.passRequests;
    }
    // The wake event is cleared before the passes, so a request made while
    // they run brings another round rather than being lost.
    KeClearEvent(&driver.wakeEvent);
    RunPasses();
    {
      SpinLockGuard guard(driver.pendingQueueLock);
      // Set even when a pass failed, since a waiter would otherwise never return. The event
      // follows the count, so a woken waiter finds the new number.
      driver.passesServed = serving;
    }
    KeSetEvent(&driver.passDoneEvent, 0, FALSE);
  }
}

// With wait set there is no overall time limit, so the writer thread must be running and must not
// be the caller.
void QVRRequestPass(bool wait) {
  FilterDriverState& driver = QVRDriver();
  ULONGLONG wanted;
  {
    SpinLockGuard guard(driver.pendingQueueLock);
    wanted = ++driver.passRequests;
  }
  // Cleared before the writer is woken, so this call cannot wipe out the signal that answers its
  // own request.
  KeClearEvent(&driver.passDoneEvent);
  KeSetEvent(&driver.wakeEvent, 0, FALSE);
  if (!wait) return;
  auto served = [&driver, wanted] {
    SpinLockGuard guard(driver.pendingQueueLock);
    // One round can serve several requests, hence the comparison with at least: a round serving
    // number 4 also releases the waiter for 3.
    return driver.passesServed >= wanted;
  };
  // Several requesters share the pass-done event, and one may clear it
  // after the writer set it for another; each therefore checks the count of
  // served requests and waits in bounded steps.
  while (!served()) {
    LARGE_INTEGER poll;
    poll.QuadPart = kPassPoll;
    KeWaitForSingleObject(&driver.passDoneEvent, Executive, KernelMode, TRUE, &poll);
  }
}

void QVRShutdownFlush() {
  FilterDriverState& driver = QVRDriver();
  KernelMutexGuard guard(driver.shutdownMutex);
  {
    SpinLockGuard open(driver.controlOpenLock);
    driver.controlDeviceFree = 0;
  }
  QVRTrace(kTraceFlushes, "QVRFilter: Flushing log due to shutdown (first wait)\n");
  QVRRequestPass(true);
  KIRQL oldIrql;
  // The error is read after the first wait, so a failure while writing the queue shows in the
  // marker. Code and status are read under one hold of the lock and belong together; the call
  // below releases it.
  KeAcquireSpinLock(&driver.errorLock, &oldIrql);
  ULONG code = driver.lastErrorCode;
  NTSTATUS status;
  QVRGetLastStatusAndUnlock(&status, oldIrql);
  QVRQueueMarkerRecord(kMarkerShutdown, code, status);
  QVRTrace(kTraceFlushes, "QVRFilter: Flushing log due to shutdown (second wait)\n");
  QVRRequestPass(true);
}

// Waits without limit, and the same thread must unlock, since a kernel mutex belongs to a thread.
// Never call QVRRequestPass(true) in between: the writer needs this mutex for its pass, and both
// would wait forever.
void QVRLockLogFileName() { KeWaitForSingleObject(&QVRDriver().logFileNameMutex, Executive, KernelMode, FALSE, nullptr); }

void QVRUnlockLogFileName() { KeReleaseMutex(&QVRDriver().logFileNameMutex, FALSE); }
