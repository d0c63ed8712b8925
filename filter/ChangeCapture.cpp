// Change capture on the IRP, fast-I/O and FsFilter paths.
#include "filter/ChangeCapture.h"

#include "filter/DebugTrace.h"
#include "filter/FilterLogLine.h"
#include "filter/FilterRuleTable.h"
#include "filter/RecordNames.h"

namespace {

FilterDeviceExtension* ExtensionOf(PDEVICE_OBJECT device) {
  return device == nullptr ? nullptr : static_cast<FilterDeviceExtension*>(device->DeviceExtension);
}

// Asked again at completion as well as at the start, since the volume's flag can change while a
// request is under way. A device without an extension counts as not recorded.
bool Recorded(PDEVICE_OBJECT device) {
  FilterDeviceExtension* extension = ExtensionOf(device);
  return extension != nullptr && (extension->flags & kVolumeRecorded) != 0;
}

LONGLONG Now() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

// Picks the requests that can change a file's data, name or existence. Creates are let through
// here whatever their disposition; QVRFillRecordFromIrp and the completion sort out those that
// merely open a file.
bool IsRecordedRequest(PIRP irp, PIO_STACK_LOCATION location) {
  switch (location->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_WRITE:
      return true;
    case IRP_MJ_SET_INFORMATION:
      switch (location->Parameters.SetFile.FileInformationClass) {
        case FileRenameInformation:
        case FileDispositionInformation:
        case FileAllocationInformation:
        case FileValidDataLengthInformation:
          return true;
        case FileEndOfFileInformation:
          // An end-of-file change sent as paging I/O comes from the system's own write-back of
          // cached data, not from a caller resizing the file.
          return (irp->Flags & IRP_PAGING_IO) == 0;
        default:
          return false;
      }
    default:
      return false;
  }
}

// FsContext is set by the file system that owns the file object and points to a structure
// beginning with this common header. The size helpers below report 0 while it is null.
PFSRTL_COMMON_FCB_HEADER HeaderOf(PFILE_OBJECT fileObject) {
  return fileObject == nullptr ? nullptr : static_cast<PFSRTL_COMMON_FCB_HEADER>(fileObject->FsContext);
}

LONGLONG FileSizeOf(PFILE_OBJECT fileObject) {
  PFSRTL_COMMON_FCB_HEADER header = HeaderOf(fileObject);
  return header == nullptr ? 0 : header->FileSize.QuadPart;
}

LONGLONG ValidDataLengthOf(PFILE_OBJECT fileObject) {
  PFSRTL_COMMON_FCB_HEADER header = HeaderOf(fileObject);
  return header == nullptr ? 0 : header->ValidDataLength.QuadPart;
}

// The kind is tested first because the operation blocks share the record: the IRP fields mean
// something only when kRecordIrp is set.
bool IsRename(const DriverLogRecord* r) {
  return (r->kind & kRecordIrp) != 0 && r->operation.irp.majorFunction == IRP_MJ_SET_INFORMATION &&
         IrpInformationClass(*r) == FileRenameInformation;
}

// With no filter table every path passes; else the path must lie in it.
bool PassesFilterTable(const DriverLogRecord* first, const DriverLogRecord* second = nullptr) {
  FilterDriverState& driver = QVRDriver();
  SpinLockGuard guard(driver.filterTableLock);
  if (driver.filterTable == nullptr) return true;
  // A rename passes both of its names, and one match is enough, so a file moved into or out of the
  // filtered paths is still recorded.
  if (QVRRuleTableMatch(driver.filterTable, first->volume, first->path)) return true;
  return second != nullptr && QVRRuleTableMatch(driver.filterTable, second->volume, second->path);
}

// The lower driver's fast-I/O table when it has the slot at `offset`.
PFAST_IO_DISPATCH LowerFastIo(PDEVICE_OBJECT device, size_t slotEnd) {
  FilterDeviceExtension* extension = ExtensionOf(device);
  if (extension == nullptr || extension->attachedToDevice == nullptr) return nullptr;
  PFAST_IO_DISPATCH lower = extension->attachedToDevice->DriverObject->FastIoDispatch;
  if (lower == nullptr || lower->SizeOfFastIoDispatch < slotEnd) return nullptr;
  return lower;
}

// slotEnd is the offset just past the slot. A lower driver may supply a shorter table, and a slot
// beyond its stated size must not be read: a pointer of 8 bytes at offset 72 needs a table of at
// least 80 bytes. The null pointer is never followed, since sizeof does not evaluate its operand.
#define LOWER_SLOT(device, slot) \
  LowerFastIo(device, offsetof(FAST_IO_DISPATCH, slot) + sizeof(static_cast<FAST_IO_DISPATCH*>(nullptr)->slot))

}  // namespace

FAST_IO_DISPATCH QVRFastIoDispatch = {
    sizeof(FAST_IO_DISPATCH), QVRFastIoWrite, QVRFastIoPrepareMdlWrite, QVRFastIoMdlWriteComplete,
    QVRFastIoWriteCompressed, QVRFastIoMdlWriteCompleteCompressed,
};

// Decides the fate of a record that has its name, and takes ownership when the answer is no: on
// FALSE the record is already freed and the caller must not touch it again; on TRUE it still
// belongs to the caller. The three locks are taken one after another, never nested.
BOOLEAN QVRShouldLog(DriverLogRecord* record) {
  FilterDriverState& driver = QVRDriver();
  if ((record->kind & kRecordNoName) != 0) {
    QVRTrace(kTraceFailures, "QVRFilter!QVRShouldLog: Could not retrieve real path name for record: %ws\n",
             record->path);
    QVRFreeRecord(record);
    return FALSE;
  }
  bool ownLog;
  {
    SpinLockGuard guard(driver.logFileObjectLock);
    PFILE_OBJECT fileObject = QVRRecordFileObject(record);
    // Writes to the log file itself are left out, otherwise writing out records would create new
    // records to write. The file object is compared only while the writer holds the log.
    ownLog = driver.writerHoldsLog && fileObject != nullptr && fileObject == driver.logFileObject;
  }
  if (ownLog) {
    QVRFreeRecord(record);
    return FALSE;
  }
  // A rename is kept for now because its new name is not known yet; QVRLogIrpCompletion tests both
  // names once the file system has carried it out.
  if ((record->kind & kRecordMarker) != 0 || IsRename(record)) return TRUE;
  bool keep;
  {
    SpinLockGuard guard(driver.filterTableLock);
    keep = driver.filterTable != nullptr && QVRRuleTableMatch(driver.filterTable, record->volume, record->path);
  }
  if (keep) {
    SpinLockGuard guard(driver.blacklistTableLock);
    keep = driver.blacklistTable != nullptr &&
           !QVRRuleTableMatch(driver.blacklistTable, record->volume, record->path);
  }
  if (!keep) {
    QVRFreeRecord(record);
    return FALSE;
  }
  return TRUE;
}

// Entry point for IRPs, which are always passed to the device below. A request worth recording
// gets a record that travels as the completion routine's context; if no record can be made, the
// request goes down unrecorded rather than failing.
NTSTATUS QVRPassThrough(PDEVICE_OBJECT device, PIRP irp) {
  FilterDeviceExtension* extension = ExtensionOf(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  QVRTraceIrp(TRUE, irp);
  // A top-level IRP is set when a file system or the system itself is already handling a request
  // on this thread, so I/O that arises inside another operation is not recorded a second time.
  bool record = (extension->flags & kVolumeRecorded) != 0 && IoGetTopLevelIrp() == nullptr &&
                IsRecordedRequest(irp, location);
  if (!record) {
    // Flushed before the request goes down, while the devices below have not yet been told to shut
    // down. Shutdown is not a recorded request, so it always takes this branch.
    if (location->MajorFunction == IRP_MJ_SHUTDOWN) QVRShutdownFlush();
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->attachedToDevice, irp);
  }
  DriverLogRecord* entry = QVRNewRecord();
  if (entry != nullptr && QVRFillRecordFromIrp(irp, entry)) {
    // A completion routine needs a stack location of its own below this one, hence the copy. The
    // skip in the other branch reuses the current location, and setting a routine there would
    // overwrite that of the driver above.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, QVRPassThroughCompletion, entry, TRUE, TRUE, TRUE);
  } else {
    // Reached without a record to free: either none was allocated, or QVRFillRecordFromIrp has
    // already freed it.
    IoSkipCurrentIrpStackLocation(irp);
  }
  return IoCallDriver(extension->attachedToDevice, irp);
}

// Copies what the record needs from the IRP before it is passed down, since the parameters and the
// file's state may differ afterwards. TRUE leaves the record with the caller for the completion
// routine; FALSE means that it has been freed here or in QVRShouldLog.
BOOLEAN QVRFillRecordFromIrp(PIRP irp, DriverLogRecord* record) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  IrpRecordBlock& block = record->operation.irp;
  record->kind |= kRecordIrp;
  block.majorFunction = location->MajorFunction;
  block.minorFunction = location->MinorFunction;
  block.irpFlags = irp->Flags;
  block.fileObject = location->FileObject;
  block.parameters[0] = location->Parameters.Others.Argument1;
  block.parameters[1] = location->Parameters.Others.Argument2;
  block.parameters[2] = location->Parameters.Others.Argument3;
  block.parameters[3] = location->Parameters.Others.Argument4;

  if (location->MajorFunction == IRP_MJ_CREATE) {
    block.valueA = location->Parameters.Create.DesiredAccess;
  } else if (location->MajorFunction == IRP_MJ_SET_INFORMATION) {
    PVOID buffer = irp->SystemBuffer;
    switch (location->Parameters.SetFile.FileInformationClass) {
      case FileDispositionInformation:
        block.valueA = static_cast<const FILE_DISPOSITION_INFORMATION*>(buffer)->DeleteFile;
        break;
      case FileEndOfFileInformation:
        block.valueA = static_cast<const FILE_END_OF_FILE_INFORMATION*>(buffer)->EndOfFile.QuadPart;
        // The size before the change, kept beside the new end of file so that a reader of the
        // record can tell a cut from an extension.
        block.valueB = FileSizeOf(location->FileObject);
        break;
      case FileAllocationInformation:
        block.valueA = static_cast<const FILE_ALLOCATION_INFORMATION*>(buffer)->AllocationSize.QuadPart;
        // With a file of 8192 bytes, an allocation of 8192 or more drops the record, while 4096
        // keeps it with valueA 4096 and valueB 8192.
        block.valueB = FileSizeOf(location->FileObject);
        // An allocation change that cuts no data off is no change.
        if (block.valueA >= block.valueB) {
          QVRFreeRecord(record);
          return FALSE;
        }
        break;
      case FileValidDataLengthInformation:
        block.valueA = static_cast<const FILE_VALID_DATA_LENGTH_INFORMATION*>(buffer)->ValidDataLength.QuadPart;
        block.valueB = ValidDataLengthOf(location->FileObject);
        break;
      default:
        break;
    }
  }
  record->originatingTime = Now();

  if (location->MajorFunction == IRP_MJ_CREATE) {
    // A name cached for this file object's address may belong to an earlier file, so it is removed
    // before the new open can be looked up.
    QVRNameDelete(location->FileObject);
    // The disposition sits in the top eight bits of Options. FILE_OPEN only opens an existing
    // file, so it can be dropped before the request is sent.
    if (((location->Parameters.Create.Options >> 24) & 0xFF) == FILE_OPEN) {
      QVRFreeRecord(record);
      return FALSE;
    }
    // The name is taken at completion, when the file system knows it.
    return TRUE;
  }
  // Taken before the request goes down: for a rename this is the old path, which can no longer be
  // asked for once the rename is done.
  QVRGetRecordName(record, location->DeviceObject, location->FileObject, kNameOptionCached);
  return QVRShouldLog(record);
}

NTSTATUS QVRPassThroughCompletion(PDEVICE_OBJECT, PIRP irp, PVOID record) {
  QVRLogIrpCompletion(irp, static_cast<DriverLogRecord*>(record));
  // A routine that returns STATUS_SUCCESS has to pass the pending state up to its own stack
  // location; without it the I/O manager would not finish a request that a lower driver had
  // pended.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Owns the record from here on and either queues or frees it on every path. Creates are named and
// filtered only now, renames become a pair of records, and everything else recorded goes straight
// to the queue. The name cache is kept up to date even when nothing is recorded.
void QVRLogIrpCompletion(PIRP irp, DriverLogRecord* record) {
  PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
  bool recorded = Recorded(device);
  NTSTATUS status = irp->IoStatus.Status;
  IrpRecordBlock& block = record->operation.irp;
  // These values are copied out first because the record may be queued or freed below, after which
  // neither it nor block may be read.
  bool isCreate = block.majorFunction == IRP_MJ_CREATE;
  bool isRename = IsRename(record);
  PFILE_OBJECT fileObject = block.fileObject;
  QVRTraceIrp(FALSE, irp);

  // The record while this function still owns it; null once it has been queued or freed.
  DriverLogRecord* held = record;
  if (recorded && status == STATUS_SUCCESS) {
    block.completionStatus = 0;
    block.completionInformation = irp->IoStatus.Information;
    record->completionTime = Now();
    // A short write is recorded with the bytes really written: 4096 asked and 1024 done leaves
    // 1024 as the length.
    if (block.majorFunction == IRP_MJ_WRITE && IrpWriteLength(*record) != irp->IoStatus.Information)
      block.parameters[0] = static_cast<ULONG>(irp->IoStatus.Information);
    if (isCreate) {
      ULONG_PTR information = irp->IoStatus.Information;
      // Options such as FILE_OPEN_IF may end in a plain open, which changes nothing. Only the
      // outcome in Information tells whether the file was created or overwritten.
      if (information != FILE_CREATED && information != FILE_OVERWRITTEN) {
        QVRFreeRecord(held);
        held = nullptr;
      } else {
        // The cache is bypassed so that the file system supplies the name of the file it has just
        // created.
        QVRGetRecordName(held, device, fileObject, kNameOptionBypassCache);
        if ((held->kind & kRecordNoName) != 0) {
          QVRTrace(kTraceFailures,
                   "QVRFilter!QVRLogIrpCompletion: Could not retrieve case-normalized filename for create: %ws\n",
                   held->path);
          QVRFreeRecord(held);
          held = nullptr;
        } else if (!PassesFilterTable(held)) {
          QVRFreeRecord(held);
          held = nullptr;
        }
      }
    }
    // A rename stays held, because it must enter the queue together with the record of its new
    // name.
    if (held != nullptr && !isRename) {
      QVRQueueRecord(held);
      held = nullptr;
    }
  } else {
    QVRFreeRecord(held);
    held = nullptr;
  }

  // A failed open leaves the file object without a file, so no name may stay cached for it.
  if (isCreate && status < 0) QVRNameDelete(fileObject);
  if (!isRename || status < 0) return;
  // Drops the old name before the new one is asked for below; with it still cached, the cached
  // lookup could return the path from before the rename. This happens on unrecorded volumes too.
  QVRNameDelete(fileObject);
  if (held == nullptr) return;

  // The new name, as a CREATE that follows the RENAME of the old one.
  DriverLogRecord* created = QVRNewRecord();
  if (created != nullptr) {
    created->kind |= kRecordIrp;
    created->operation.irp.majorFunction = IRP_MJ_CREATE;
    created->operation.irp.fileObject = fileObject;
    created->originatingTime = Now();
    QVRGetRecordName(created, device, fileObject, kNameOptionCached);
    created->operation.irp.completionStatus = 0;
    created->operation.irp.completionInformation = FILE_CREATED;
    created->completionTime = Now();
    if ((created->kind & kRecordNoName) != 0) {
      QVRFreeRecord(created);
      created = nullptr;
    }
  }
  if (created != nullptr) {
    // Both records share one decision. If neither name lies in the table both are freed, and if
    // either does both are queued, so a reader never sees half of a rename.
    if (!PassesFilterTable(held, created)) {
      QVRFreeRecord(held);
      QVRFreeRecord(created);
      return;
    }
    FilterDriverState& driver = QVRDriver();
    {
      // One hold of the lock covers both insertions, keeping the new name directly behind its
      // rename with no other thread's record in between.
      SpinLockGuard guard(driver.pendingQueueLock);
      QVRInsertRecordCoalescing(held);
      QVRInsertRecordCoalescing(created);
    }
    // Called after the guard's scope has ended, so the queue lock is no longer held.
    QVRCheckHighWater();
    return;
  }
  // Without a record for the new name, the rename is judged by its old path alone.
  if (PassesFilterTable(held))
    QVRQueueRecord(held);
  else
    QVRFreeRecord(held);
}

// Makes the record before the lower driver is called. Null means that there is nothing to
// complete: the allocation failed, or QVRShouldLog refused the record and freed it. A null
// fileOffset is recorded as 0.
DriverLogRecord* QVRNewFastIoRecord(ULONG operation, PDEVICE_OBJECT device, PFILE_OBJECT fileObject,
                                    PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait) {
  DriverLogRecord* record = QVRNewRecord();
  if (record == nullptr) return nullptr;
  record->kind |= kRecordFastIo;
  record->originatingTime = Now();
  FastIoRecordBlock& block = record->operation.fastIo;
  block.operation = operation;
  block.fileObject = fileObject;
  block.fileOffset = fileOffset == nullptr ? 0 : fileOffset->QuadPart;
  block.length = length;
  block.wait = wait;
  QVRGetRecordName(record, device, fileObject, kNameOptionCached);
  return QVRShouldLog(record) ? record : nullptr;
}

// Second half of the fast-I/O pair: stamps the time and outcome and gives the record to the queue,
// so the caller must not use it afterwards. The two MDL completion calls have no status block and
// pass null, which is recorded as status 0.
void QVRCompleteFastIoRecord(PIO_STATUS_BLOCK ioStatus, DriverLogRecord* record) {
  record->completionTime = Now();
  record->operation.fastIo.status = ioStatus == nullptr ? 0 : static_cast<ULONG>(ioStatus->Status);
  QVRQueueRecord(record);
}

// The other fast-I/O routines follow the same steps: make a record if the volume is recorded, call
// the lower driver's slot with its own device, complete the record, return the lower answer.
BOOLEAN QVRFastIoWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait, ULONG lockKey,
                       PVOID buffer, PIO_STATUS_BLOCK ioStatus, PDEVICE_OBJECT device) {
  QVRTraceFastIo(TRUE, kFastIoWrite);
  if (ExtensionOf(device) == nullptr) return FALSE;
  DriverLogRecord* record =
      Recorded(device) ? QVRNewFastIoRecord(kFastIoWrite, device, fileObject, fileOffset, length, wait) : nullptr;
  // FALSE stands when the lower driver lacks the slot, which tells the caller that the fast path
  // was not taken and that it has to send an IRP.
  BOOLEAN answer = FALSE;
  if (PFAST_IO_DISPATCH lower = LOWER_SLOT(device, FastIoWrite); lower != nullptr && lower->FastIoWrite != nullptr)
    answer = lower->FastIoWrite(fileObject, fileOffset, length, wait, lockKey, buffer, ioStatus,
                                ExtensionOf(device)->attachedToDevice);
  // Queued whatever the answer: a refused fast write comes again as an IRP,
  // which merges with this record in the queue.
  if (record != nullptr) QVRCompleteFastIoRecord(ioStatus, record);
  QVRTraceFastIo(FALSE, kFastIoWrite);
  return answer;
}

BOOLEAN QVRFastIoPrepareMdlWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG lockKey,
                                 PVOID* mdlChain, PIO_STATUS_BLOCK ioStatus, PDEVICE_OBJECT device) {
  QVRTraceFastIo(TRUE, kFastIoPrepareMdlWrite);
  if (ExtensionOf(device) == nullptr) return FALSE;
  DriverLogRecord* record =
      Recorded(device) ? QVRNewFastIoRecord(kFastIoPrepareMdlWrite, device, fileObject, fileOffset, length, FALSE)
                       : nullptr;
  BOOLEAN answer = FALSE;
  if (PFAST_IO_DISPATCH lower = LOWER_SLOT(device, PrepareMdlWrite);
      lower != nullptr && lower->PrepareMdlWrite != nullptr)
    answer = lower->PrepareMdlWrite(fileObject, fileOffset, length, lockKey, mdlChain, ioStatus,
                                    ExtensionOf(device)->attachedToDevice);
  if (record != nullptr) QVRCompleteFastIoRecord(ioStatus, record);
  QVRTraceFastIo(FALSE, kFastIoPrepareMdlWrite);
  return answer;
}

BOOLEAN QVRFastIoMdlWriteComplete(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, PVOID mdlChain,
                                  PDEVICE_OBJECT device) {
  QVRTraceFastIo(TRUE, kFastIoMdlWriteComplete);
  if (ExtensionOf(device) == nullptr) return FALSE;
  // This call has no length parameter, so the record carries 0; the length was recorded when the
  // MDL write was prepared.
  DriverLogRecord* record =
      Recorded(device) ? QVRNewFastIoRecord(kFastIoMdlWriteComplete, device, fileObject, fileOffset, 0, FALSE)
                       : nullptr;
  BOOLEAN answer = FALSE;
  if (PFAST_IO_DISPATCH lower = LOWER_SLOT(device, MdlWriteComplete);
      lower != nullptr && lower->MdlWriteComplete != nullptr)
    answer = lower->MdlWriteComplete(fileObject, fileOffset, mdlChain, ExtensionOf(device)->attachedToDevice);
  if (record != nullptr) QVRCompleteFastIoRecord(nullptr, record);
  QVRTraceFastIo(FALSE, kFastIoMdlWriteComplete);
  return answer;
}

BOOLEAN QVRFastIoWriteCompressed(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG lockKey,
                                 PVOID buffer, PVOID* mdlChain, PIO_STATUS_BLOCK ioStatus, PVOID compressedDataInfo,
                                 ULONG compressedDataInfoLength, PDEVICE_OBJECT device) {
  QVRTraceFastIo(TRUE, kFastIoWriteCompressed);
  if (ExtensionOf(device) == nullptr) return FALSE;
  DriverLogRecord* record =
      Recorded(device) ? QVRNewFastIoRecord(kFastIoWriteCompressed, device, fileObject, fileOffset, length, FALSE)
                       : nullptr;
  BOOLEAN answer = FALSE;
  if (PFAST_IO_DISPATCH lower = LOWER_SLOT(device, FastIoWriteCompressed);
      lower != nullptr && lower->FastIoWriteCompressed != nullptr)
    answer = lower->FastIoWriteCompressed(fileObject, fileOffset, length, lockKey, buffer, mdlChain, ioStatus,
                                          compressedDataInfo, compressedDataInfoLength,
                                          ExtensionOf(device)->attachedToDevice);
  if (record != nullptr) QVRCompleteFastIoRecord(ioStatus, record);
  QVRTraceFastIo(FALSE, kFastIoWriteCompressed);
  return answer;
}

BOOLEAN QVRFastIoMdlWriteCompleteCompressed(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, PVOID mdlChain,
                                            PDEVICE_OBJECT device) {
  QVRTraceFastIo(TRUE, kFastIoMdlWriteCompleteCompressed);
  if (ExtensionOf(device) == nullptr) return FALSE;
  DriverLogRecord* record =
      Recorded(device)
          ? QVRNewFastIoRecord(kFastIoMdlWriteCompleteCompressed, device, fileObject, fileOffset, 0, FALSE)
          : nullptr;
  BOOLEAN answer = FALSE;
  if (PFAST_IO_DISPATCH lower = LOWER_SLOT(device, MdlWriteCompleteCompressed);
      lower != nullptr && lower->MdlWriteCompleteCompressed != nullptr)
    answer = lower->MdlWriteCompleteCompressed(fileObject, fileOffset, mdlChain,
                                               ExtensionOf(device)->attachedToDevice);
  if (record != nullptr) QVRCompleteFastIoRecord(nullptr, record);
  QVRTraceFastIo(FALSE, kFastIoMdlWriteCompleteCompressed);
  return answer;
}

// Records the moment a section is created over a file with a protection that may allow writing,
// since writes through a mapped view do not arrive as ordinary write requests. The record is
// handed to QVRPostFsFilterOperation through the completion context, which stays null when there
// is none.
NTSTATUS QVRPreFsFilterOperation(PFS_FILTER_CALLBACK_DATA data, PVOID* completionContext) {
  *completionContext = nullptr;
  QVRTraceFsFilter(TRUE, data, STATUS_SUCCESS);
  // The mask lets PAGE_READWRITE (0x04) through, while PAGE_READONLY (0x02) has no bit in common
  // with 0xCC and makes no record.
  if (data->Operation != FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION ||
      data->AcquireForSectionSynchronization.SyncType != SyncTypeCreateSection ||
      (data->AcquireForSectionSynchronization.PageProtection & 0xCC) == 0 || !Recorded(data->DeviceObject))
    return STATUS_SUCCESS;
  DriverLogRecord* record = QVRNewRecord();
  if (record == nullptr) return STATUS_SUCCESS;
  record->kind |= kRecordSectionSync;
  record->originatingTime = Now();
  record->operation.sectionSync.fileObject = data->FileObject;
  record->operation.sectionSync.operation = data->Operation;
  record->operation.sectionSync.pageProtection = data->AcquireForSectionSynchronization.PageProtection;
  QVRGetRecordName(record, data->DeviceObject, data->FileObject, kNameOptionCached);
  if (QVRShouldLog(record)) *completionContext = record;
  // Success is returned with or without a record, because a failure status here would make the
  // section request itself fail.
  return STATUS_SUCCESS;
}

// Takes over the record made by the pre-operation call. It is queued only if the operation
// succeeded and the volume is still recorded; in every other case it is freed here, as nothing
// else holds it.
void QVRPostFsFilterOperation(PFS_FILTER_CALLBACK_DATA data, NTSTATUS operationStatus, PVOID completionContext) {
  QVRTraceFsFilter(FALSE, data, operationStatus);
  auto* record = static_cast<DriverLogRecord*>(completionContext);
  if (record == nullptr) return;
  if (operationStatus >= 0 && Recorded(data->DeviceObject)) {
    record->operation.sectionSync.completionStatus = static_cast<ULONG>(operationStatus);
    record->completionTime = Now();
    QVRQueueRecord(record);
  } else {
    QVRFreeRecord(record);
  }
}
