// The driver's debug tracing: messages to the kernel debugger selected by a
// 32-bit mask that is zero when the driver loads. Two bits are switches.
//
// Messages of a routine begin "QVRFilter!" and the routine's name; those of
// the writer and of flushes begin "QVRFilter: ". The bits are read at the
// moment of printing, and with the mask at zero nothing is printed and no
// name table is consulted.
#pragma once

#include "platform/kernel.h"

#include <atomic>

enum TraceBit : ULONG {
  kTraceAttach = 0x1,
  kTraceFailures = 0x2,
  kTraceNameQueries = 0x4,
  kTraceIrps = 0x10,
  kTraceFastIo = 0x20,
  kTraceFsFilter = 0x40,
  kTraceNameCache = 0x100,
  kTraceParameters = 0x4000,
  kTraceNormalize = 0x8000,
  kTraceSetError = 0x10000,
  kTraceRuleFiles = 0x20000,
  kTraceWriter = 0x40000,
  kTraceFlushes = 0x80000,
  kTraceLogNames = 0x100000,
  kTraceSkipTimedPasses = 0x40000000,  // switch: the writer writes only when woken
  kTraceBreakOnEntry = 0x80000000,     // switch: the entry breaks into the debugger
};

// The trace mask. A developer sets it with a debugger (tests set it here).
extern std::atomic<ULONG> QVRTraceMask;

inline bool QVRTraceOn(ULONG bits) { return (QVRTraceMask.load() & bits) != 0; }

// DbgPrint when any of the bits is set.
#define QVRTrace(bits, ...)                 \
  do {                                      \
    if (QVRTraceOn(bits)) DbgPrint(__VA_ARGS__); \
  } while (0)

// Name tables.
const char* QVRGetIrpMajorName(UCHAR major);
// The minor function's name for the majors that have named minors; writes
// into `buffer` for the texts with numbers in them.
const char* QVRGetIrpMinorName(UCHAR major, UCHAR minor, ULONG fsControlCode, char* buffer, size_t bufferSize);
const char* QVRGetFastIoName(ULONG operation, char* buffer, size_t bufferSize);
const char* QVRGetFsFilterName(UCHAR operation, char* buffer, size_t bufferSize);
const char* QVRGetDeviceTypeName(ULONG deviceType);

// The traces of the dispatch, fast-I/O and FsFilter paths.
void QVRTraceIrp(BOOLEAN before, PIRP irp);
void QVRTraceFastIo(BOOLEAN before, ULONG operation);
void QVRTraceFsFilter(BOOLEAN before, PFS_FILTER_CALLBACK_DATA data, NTSTATUS status);
