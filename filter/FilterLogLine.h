// The pending queue, the merge of adjacent writes, the writer thread and
// the change log's lines.
//
// FilterLogLine, the format of the change log: UTF-16 little-endian text
// without a byte-order mark, one record a line ending in a single line feed,
// fields separated by "|":
//   time|volume|path|CREATE|
//   time|volume|path|WRITE|%08x-%08x/%08x            offset high, low, length
//   time|volume|path|WRITE|%08x-%08x/%08x/kind       the other fast-I/O writes
//   time|volume|path|RENAME|                         the old name; a CREATE follows
//   time|volume|path|DELETE|%08x                     the DeleteFile byte
//   time|volume|path|TRUNCATE|%08x-%08x/%08x-%08x    old size, new size
//   time|volume|path|SETVALID|%08x-%08x/%08x-%08x    old, new valid data length
//   time|volume|path|SECTION_SYNC|%08x               page protection
//   time|STARTUP|QVR|%08x|%08x                       error code, status
//   time|SHUTDOWN|QVR|%08x|%08x
//   time|ERROR|QVR|%08x|%08x
// The time is a signed decimal system time (100 ns since 1601, UTC): the
// completion time of an operation, the queueing time of a marker.
#pragma once

#include "filter/DriverLogRecord.h"

// Queues a filled record: the merge, then the high-water check.
void QVRQueueRecord(DriverLogRecord* record);
// Appends the record and merges it into an earlier write it meets; the
// caller holds the pending-queue spin lock.
void QVRInsertRecordCoalescing(DriverLogRecord* record);
// Wakes the writer when 1000 records or more are pending.
void QVRCheckHighWater();
// Queues a marker, which no rule table filters. No record: last error 2.
void QVRQueueMarkerRecord(ULONG markerCode, ULONG errorCode, NTSTATUS status);

// With the error spin lock held by the caller (taken at oldIrql): the
// status to report, then the lock released. The stored status, except
// 0x60000001 when nothing was recorded as failed, nothing is pending and no
// log was opened since the last rotation.
void QVRGetLastStatusAndUnlock(NTSTATUS* status, KIRQL oldIrql);

// The writer thread's routine.
void QVRStartWriterWorker(PVOID context);
// One writer pass: open (or create) the log, append every queued record,
// close. The status of the last write, or of the failed open.
[[nodiscard]] NTSTATUS QVRDumpLogFile();

// The line of a record into `buffer` (at most 32767 characters with the
// terminating zero); the number of characters, 0 when the record has none.
size_t QVRFormatIrpRecord(const DriverLogRecord* record, KWCHAR* buffer);
size_t QVRFormatFastIoRecord(const DriverLogRecord* record, KWCHAR* buffer);
// Any record, by kind in the writer's order of tests.
size_t QVRFormatRecord(const DriverLogRecord* record, KWCHAR* buffer);

// Asks the writer for a pass; with `wait`, returns once a pass that began
// after the request has ended (so every record queued before has been
// written, or the pass failed).
void QVRRequestPass(bool wait);

// The shutdown's flush: the control device is taken for good, the queue
// written, a SHUTDOWN marker queued and written.
void QVRShutdownFlush();

void QVRLockLogFileName();
void QVRUnlockLogFileName();
