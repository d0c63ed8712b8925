// Change capture: which operations on a recorded volume become change
// records, how they are filled, filtered by the rule tables and queued.
//
// Three paths reach it: requests passing a volume filter device
// (QVRPassThrough and its completion routine), the fast-I/O write routines,
// and the FsFilter callbacks of section synchronisation. Requests issued
// from inside a file system or the cache manager (a top-level IRP is set)
// are not recorded, nor are reads, queries and opens of existing files.
#pragma once

#include "filter/DriverLogRecord.h"

// TRUE when the record is to be written; on FALSE it has been freed.
BOOLEAN QVRShouldLog(DriverLogRecord* record);

NTSTATUS QVRPassThrough(PDEVICE_OBJECT device, PIRP irp);
BOOLEAN QVRFillRecordFromIrp(PIRP irp, DriverLogRecord* record);
NTSTATUS QVRPassThroughCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID record);
void QVRLogIrpCompletion(PIRP irp, DriverLogRecord* record);

DriverLogRecord* QVRNewFastIoRecord(ULONG operation, PDEVICE_OBJECT device, PFILE_OBJECT fileObject,
                                    PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait);
void QVRCompleteFastIoRecord(PIO_STATUS_BLOCK ioStatus, DriverLogRecord* record);

// The recording slots of the filter's fast-I/O table.
BOOLEAN QVRFastIoWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, ULONG lockKey,
                       PVOID buffer, PIO_STATUS_BLOCK ioStatus, PDEVICE_OBJECT device);
BOOLEAN QVRFastIoPrepareMdlWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG lockKey,
                                 PVOID* mdlChain, PIO_STATUS_BLOCK ioStatus, PDEVICE_OBJECT device);
BOOLEAN QVRFastIoMdlWriteComplete(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, PVOID mdlChain,
                                  PDEVICE_OBJECT device);
BOOLEAN QVRFastIoWriteCompressed(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG lockKey,
                                 PVOID buffer, PVOID* mdlChain, PIO_STATUS_BLOCK ioStatus, PVOID compressedDataInfo,
                                 ULONG compressedDataInfoLength, PDEVICE_OBJECT device);
BOOLEAN QVRFastIoMdlWriteCompleteCompressed(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, PVOID mdlChain,
                                            PDEVICE_OBJECT device);

// The filter's fast-I/O table.
extern FAST_IO_DISPATCH QVRFastIoDispatch;

NTSTATUS QVRPreFsFilterOperation(PFS_FILTER_CALLBACK_DATA data, PVOID* completionContext);
void QVRPostFsFilterOperation(PFS_FILTER_CALLBACK_DATA data, NTSTATUS operationStatus, PVOID completionContext);
