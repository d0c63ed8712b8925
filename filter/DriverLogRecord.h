// The change record, its allocation under the pending limit with the one
// emergency record, and the driver's last error.
//
// Every change the filter sees becomes one DriverLogRecord in a 1120-byte
// buffer of the driver's lookaside list; it waits in the pending queue until
// the writer appends its line (FilterLogLine.h). The pending counter counts
// records allocated and not yet freed; at 96000 a new record is refused and
// only the static emergency record, while it is free, still carries an
// operation, so the last error tells the service that records were lost.
#pragma once

#include "filter/FilterDriver.h"

// Kind bits.
constexpr ULONG kRecordIrp = 0x1;
constexpr ULONG kRecordFastIo = 0x2;
constexpr ULONG kRecordMarker = 0x4;
constexpr ULONG kRecordSectionSync = 0x8;
constexpr ULONG kRecordNoName = 0x40000000;
constexpr ULONG kRecordEmergency = 0x80000000;  // top bit: the allocation status it was taken under

constexpr size_t kRecordVolumeChars = 100;
constexpr size_t kRecordPathChars = 384;

// Fast-I/O operation codes, shared by the records and the traces.
enum FastIoOperation : ULONG {
  kFastIoCheckIfPossible = 1,
  kFastIoRead = 2,
  kFastIoWrite = 3,
  kFastIoQueryBasicInfo = 4,
  kFastIoQueryStandardInfo = 5,
  kFastIoLock = 6,
  kFastIoUnlockSingle = 7,
  kFastIoUnlockAll = 8,
  kFastIoUnlockAllByKey = 9,
  kFastIoDeviceControl = 10,
  kFastIoDetachDevice = 11,
  kFastIoQueryNetworkOpenInfo = 12,
  kFastIoMdlRead = 13,
  kFastIoMdlReadComplete = 14,
  kFastIoMdlWrite = 15,
  kFastIoMdlWriteComplete = 16,
  kFastIoReadCompressed = 17,
  kFastIoWriteCompressed = 18,
  kFastIoMdlReadCompleteCompressed = 19,
  kFastIoPrepareMdlWrite = 20,
  kFastIoMdlWriteCompleteCompressed = 21,
  kFastIoQueryOpen = 22,
};

// Marker codes.
enum MarkerCode : ULONG { kMarkerStartup = 0, kMarkerShutdown = 1, kMarkerError = 2 };

struct IrpRecordBlock {
  UCHAR majorFunction;
  UCHAR minorFunction;
  ULONG irpFlags;
  PFILE_OBJECT fileObject;
  ULONG completionStatus;
  ULONG_PTR completionInformation;
  ULONG_PTR parameters[4];  // the stack location's words at dispatch
  LONGLONG valueA;
  LONGLONG valueB;
};

struct FastIoRecordBlock {
  ULONG operation;
  PFILE_OBJECT fileObject;
  LONGLONG fileOffset;
  ULONG length;
  UCHAR wait;
  ULONG status;
};

struct SectionSyncRecordBlock {
  PFILE_OBJECT fileObject;
  ULONG completionStatus;
  ULONG pageProtection;
  UCHAR operation;
};

struct MarkerRecordBlock {
  ULONG markerCode;
  ULONG errorCode;
  ULONG status;
};

struct DriverLogRecord {
  LIST_ENTRY queueLinks;
  ULONG kind;
  LONGLONG originatingTime;
  LONGLONG completionTime;
  union {
    IrpRecordBlock irp;
    FastIoRecordBlock fastIo;
    SectionSyncRecordBlock sectionSync;
    MarkerRecordBlock marker;
  } operation;
  KWCHAR volume[kRecordVolumeChars];
  KWCHAR path[kRecordPathChars];
};
static_assert(sizeof(DriverLogRecord) <= kRecordBufferBytes, "a record fits its lookaside buffer");

// The write parameters of an IRP record (the stack location's Write view).
inline ULONG IrpWriteLength(const DriverLogRecord& r) { return static_cast<ULONG>(r.operation.irp.parameters[0]); }
inline LONGLONG IrpWriteOffset(const DriverLogRecord& r) {
  return static_cast<LONGLONG>(r.operation.irp.parameters[2]);
}
inline ULONG IrpInformationClass(const DriverLogRecord& r) {
  return static_cast<ULONG>(r.operation.irp.parameters[1]);
}

// The file object an operation record names (none for markers).
inline PFILE_OBJECT QVRRecordFileObject(const DriverLogRecord* r) {
  if ((r->kind & kRecordIrp) != 0) return r->operation.irp.fileObject;
  if ((r->kind & kRecordFastIo) != 0) return r->operation.fastIo.fileObject;
  if ((r->kind & kRecordSectionSync) != 0) return r->operation.sectionSync.fileObject;
  return nullptr;
}

// A buffer of the lookaside list under a counter's limit, or null with the
// status 0x90000000 (no memory) or 0xA0000000 (limit reached).
PVOID QVRAllocateRecordBuffer(std::atomic<LONG>* counter, LONG limit, ULONG* status);
void QVRFreeRecordBuffer(PVOID buffer, std::atomic<LONG>* counter);

// A cleared record, the emergency record when no buffer can be had and it
// is free, or null (the last error then says why).
DriverLogRecord* QVRNewRecord();
void QVRFreeRecord(DriverLogRecord* record);

void QVRSetError(ULONG code, NTSTATUS status);

// Reads the last-error record (code and status as stored), for the status
// request and the tests.
void QVRReadLastError(ULONG* code, NTSTATUS* status);
