// The operation feed and the file system below the filter that it drives.
#include "filter/OperationFeed.h"

#include "filter/ChangeCapture.h"
#include "filter/RecordNames.h"

#include <algorithm>
#include <cstring>

// A file object the feed hands to the filter, with what the file system knows of it. The object's
// FileName points into name, so each change of name must be followed by SetFileName. The struct
// must also stay at one address, because byObject_ finds it by the address of its object.
struct OperationFeed::ModelFile {
  FILE_OBJECT object{};
  std::u16string name;
  NTSTATUS nameQueryStatus = STATUS_SUCCESS;
};

namespace {

// The kernel's top-level IRP while a nested operation runs: any non-null
// value that is not a real request.
IRP nestedMarker{};

// Saves the top-level IRP and puts it back at the end of the scope, whether or not the marker was
// set. Operations that are not nested keep the value they find.
class TopLevelScope {
 public:
  explicit TopLevelScope(bool nested) : previous_(IoGetTopLevelIrp()) {
    if (nested) IoSetTopLevelIrp(&nestedMarker);
  }
  ~TopLevelScope() { IoSetTopLevelIrp(previous_); }
  TopLevelScope(const TopLevelScope&) = delete;
  TopLevelScope& operator=(const TopLevelScope&) = delete;

 private:
  PIRP previous_;
};

// Raises the level for a scope and does not lower it: a level at or below the current one changes
// nothing, and the destructor then leaves the level alone too.
class IrqlScope {
 public:
  explicit IrqlScope(KIRQL level) {
    if (level > KeGetCurrentIrql()) {
      KeRaiseIrql(level, &old_);
      raised_ = true;
    }
  }
  ~IrqlScope() {
    if (raised_) KeLowerIrql(old_);
  }
  IrqlScope(const IrqlScope&) = delete;
  IrqlScope& operator=(const IrqlScope&) = delete;

 private:
  KIRQL old_ = PASSIVE_LEVEL;
  bool raised_ = false;
};

// The name an open named, as the file object keeps it.
void SetFileName(FILE_OBJECT& object, const std::u16string& name) {
  // Points at the caller's characters without copying them, so the string must outlive this use
  // and must not be reassigned without another call. Lengths are in bytes: "\a" gives 4.
  object.FileName.Buffer = const_cast<KWCHAR*>(name.data());
  object.FileName.Length = static_cast<USHORT>(name.size() * sizeof(KWCHAR));
  object.FileName.MaximumLength = object.FileName.Length;
}

// The volume-relative name of a directory the filter opened: its own name
// after its related file object's.
std::u16string JoinNames(const std::u16string& parent, const std::u16string& child) {
  // An empty child means the parent itself, and a child with a leading backslash is already
  // complete. Otherwise a single separator is put between them: "\a" and "b" give "\a\b", "\" and
  // "b" give "\b".
  if (child.empty()) return parent;
  if (!child.empty() && child[0] == u'\\') return child;
  if (parent.empty() || parent.back() != u'\\') return parent + u"\\" + child;
  return parent + child;
}

}  // namespace

// Builds a stack of two devices in memory: the filter's device on top, with the filter's real
// dispatch routines, and below it a device whose routines are this class's own. A request sent to
// the upper one thus passes through the filter and arrives in Serve.
OperationFeed::OperationFeed(const std::u16string& volumeName) {
  for (PDRIVER_DISPATCH& routine : filterDriver_.MajorFunction) routine = QVRPassThrough;
  filterDriver_.FastIoDispatch = &QVRFastIoDispatch;
  for (PDRIVER_DISPATCH& routine : lowerDriver_.MajorFunction) routine = LowerDispatch;
  lowerFastIo_.SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
  lowerFastIo_.FastIoWrite = LowerFastIoWrite;
  lowerFastIo_.PrepareMdlWrite = LowerPrepareMdlWrite;
  lowerFastIo_.MdlWriteComplete = LowerMdlWriteComplete;
  lowerFastIo_.FastIoWriteCompressed = LowerWriteCompressed;
  lowerFastIo_.MdlWriteCompleteCompressed = LowerMdlWriteComplete;
  lowerDriver_.FastIoDispatch = &lowerFastIo_;

  lowerDevice_.DriverObject = &lowerDriver_;
  // The static callbacks get nothing but a device, and find their feed through this pointer.
  lowerDevice_.DeviceExtension = this;
  lowerDevice_.DeviceType = 8;  // FILE_DEVICE_DISK_FILE_SYSTEM
  lowerDevice_.StackSize = 1;

  filterDevice_.DriverObject = &filterDriver_;
  filterDevice_.DeviceExtension = &extension_;
  filterDevice_.DeviceType = 8;
  // One stack location for the filter and one for the device below. DeliverIrp allocates its
  // requests with this size.
  filterDevice_.StackSize = 2;
  extension_.ownDevice = &filterDevice_;
  extension_.attachedToDevice = &lowerDevice_;
  // The volume starts out mounted and recorded; SetRecorded changes the second flag and leaves the
  // first.
  extension_.flags = kVolumeMounted | kVolumeRecorded;
  UNICODE_STRING name;
  name.Buffer = const_cast<KWCHAR*>(volumeName.data());
  name.Length = static_cast<USHORT>(volumeName.size() * sizeof(KWCHAR));
  name.MaximumLength = name.Length;
  // Copies no more than the destination's MaximumLength, so the extension's string must have its
  // buffer set up by now.
  RtlCopyUnicodeString(&extension_.deviceName.string, &name);
}

OperationFeed::~OperationFeed() = default;

void OperationFeed::SetRecorded(bool recorded) {
  if (recorded)
    extension_.flags |= kVolumeRecorded;
  else
    extension_.flags &= ~kVolumeRecorded;
}

// Returns the file of an id and makes it on first use. The two maps are filled together, and the
// file is held by pointer so that its address survives changes to the map.
OperationFeed::ModelFile& OperationFeed::FileOf(ULONG_PTR id) {
  std::unique_ptr<ModelFile>& file = files_[id];
  if (!file) {
    file = std::make_unique<ModelFile>();
    file->object.DeviceObject = &lowerDevice_;
    byObject_[&file->object] = file.get();
  }
  return *file;
}

// Null for a file object the feed did not make, such as a directory the filter opened itself.
OperationFeed::ModelFile* OperationFeed::Find(PFILE_OBJECT fileObject) const {
  auto found = byObject_.find(fileObject);
  return found == byObject_.end() ? nullptr : found->second;
}

PFILE_OBJECT OperationFeed::FileObject(ULONG_PTR id) const {
  auto found = files_.find(id);
  return found == files_.end() ? nullptr : &found->second->object;
}

// One header for each path, so that file objects opened on the same path share their sizes. Asking
// for an unknown path creates a header with zero sizes, after which FileSize answers 0 for it and
// no longer -1.
PFSRTL_COMMON_FCB_HEADER OperationFeed::HeaderOf(const std::u16string& path) {
  std::unique_ptr<FSRTL_COMMON_FCB_HEADER>& header = headers_[path];
  if (!header) header = std::make_unique<FSRTL_COMMON_FCB_HEADER>();
  return header.get();
}

void OperationFeed::CloseFile(ULONG_PTR fileObject) {
  auto found = files_.find(fileObject);
  if (found == files_.end()) return;
  PFILE_OBJECT object = &found->second->object;
  // The filter is told while the file object still exists. The entries keyed by its address go
  // next, and the object itself last, since erasing from files_ destroys it.
  QVRNameDelete(object);
  byObject_.erase(object);
  directories_.erase(object);
  files_.erase(found);
}

// FileSize answers -1 for the path from here on, until something asks HeaderOf for it again.
void OperationFeed::RemoveFile(const std::u16string& path) { headers_.erase(path); }

void OperationFeed::AddFile(const std::u16string& path, LONGLONG size) {
  PFSRTL_COMMON_FCB_HEADER header = HeaderOf(path);
  header->FileSize.QuadPart = size;
  header->AllocationSize.QuadPart = size;
  header->ValidDataLength.QuadPart = size;
}

// Sets up an open file without sending a create, so the filter has seen nothing of the open when
// the first operation on the file arrives.
void OperationFeed::OpenFile(ULONG_PTR fileObject, const std::u16string& path) {
  ModelFile& file = FileOf(fileObject);
  file.name = path;
  SetFileName(file.object, file.name);
  file.object.FsContext = HeaderOf(path);
}

// The key is the whole volume-relative path, as a directory query joins it from the directory and
// the component. The value goes into the directory entry as it stands.
void OperationFeed::AddShortName(const std::u16string& shortName, const std::u16string& longName) {
  shortNames_[shortName] = longName;
}

// Anything but STATUS_SUCCESS is returned for name queries on this file in place of its name.
void OperationFeed::SetNameQueryStatus(ULONG_PTR fileObject, NTSTATUS status) {
  FileOf(fileObject).nameQueryStatus = status;
}

LONGLONG OperationFeed::FileSize(const std::u16string& path) const {
  auto found = headers_.find(path);
  return found == headers_.end() ? -1 : found->second->FileSize.QuadPart;
}

// The feed's own files come first, then the directories the filter opened, whose full names were
// worked out at their create. For any other object its own FileName is all there is.
std::u16string OperationFeed::NameOf(PFILE_OBJECT fileObject) const {
  if (ModelFile* file = Find(fileObject)) return file->name;
  auto opened = directories_.find(fileObject);
  if (opened != directories_.end()) return opened->second;
  return std::u16string(fileObject->FileName.Buffer, fileObject->FileName.Length / sizeof(KWCHAR));
}

// Runs one operation through the filter and returns the status it ends with. The callbacks below
// the filter read the wanted outcome from current_, which is set just for the time of the call.
NTSTATUS OperationFeed::Deliver(const FilterOperation& operation) {
  TopLevelScope topLevel(operation.nested);
  current_ = &operation;
  NTSTATUS status;
  switch (operation.path) {
    case FilterOperation::Path::kFastIo:
      status = DeliverFastIo(operation);
      break;
    case FilterOperation::Path::kSectionSync:
      status = DeliverSectionSync(operation);
      break;
    default:
      status = DeliverIrp(operation);
      break;
  }
  current_ = nullptr;
  return status;
}

NTSTATUS OperationFeed::DeliverIrp(const FilterOperation& operation) {
  PIRP irp = IoAllocateIrp(filterDevice_.StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PFILE_OBJECT fileObject = nullptr;
  // An id of 0 sends the request without a file object.
  if (operation.fileObject != 0) {
    ModelFile& file = FileOf(operation.fileObject);
    if (operation.majorFunction == IRP_MJ_CREATE) {
      // A create begins with a fresh file object (at the old address, as the
      // kernel may reuse one); its name is the one the open names.
      file.name = operation.fileName;
      SetFileName(file.object, file.name);
      // Until the file system below completes the create, the file object has no context; Serve
      // sets it on success.
      file.object.FsContext = nullptr;
    }
    fileObject = &file.object;
  }
  irp->Flags = operation.irpFlags;
  irp->OriginalFileObject = fileObject;
  // Lives on this stack frame while the request refers to it. That is enough because Serve
  // completes the request before the call into the device returns.
  union {
    FILE_DISPOSITION_INFORMATION disposition;
    FILE_END_OF_FILE_INFORMATION endOfFile;
    FILE_ALLOCATION_INFORMATION allocation;
    FILE_VALID_DATA_LENGTH_INFORMATION validDataLength;
  } buffer;
  memset(&buffer, 0, sizeof buffer);
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = operation.majorFunction;
  location->MinorFunction = operation.minorFunction;
  location->FileObject = fileObject;
  switch (operation.majorFunction) {
    case IRP_MJ_CREATE:
      location->Parameters.Create.DesiredAccess = operation.desiredAccess;
      // The disposition sits in the top 8 bits of Options: FILE_CREATE, which is 2, becomes
      // 0x02000000.
      location->Parameters.Create.Options = operation.createDisposition << 24;
      break;
    case IRP_MJ_WRITE:
      location->Parameters.Write.Length = operation.length;
      location->Parameters.Write.ByteOffset.QuadPart = operation.offset;
      break;
    case IRP_MJ_SET_INFORMATION:
      location->Parameters.SetFile.FileInformationClass = operation.informationClass;
      switch (operation.informationClass) {
        case FileDispositionInformation:
          buffer.disposition.DeleteFile = operation.deleteFile;
          location->Parameters.SetFile.Length = sizeof(FILE_DISPOSITION_INFORMATION);
          break;
        case FileEndOfFileInformation:
          buffer.endOfFile.EndOfFile.QuadPart = operation.newSize;
          location->Parameters.SetFile.Length = sizeof(FILE_END_OF_FILE_INFORMATION);
          break;
        case FileAllocationInformation:
          buffer.allocation.AllocationSize.QuadPart = operation.newSize;
          location->Parameters.SetFile.Length = sizeof(FILE_ALLOCATION_INFORMATION);
          break;
        case FileValidDataLengthInformation:
          buffer.validDataLength.ValidDataLength.QuadPart = operation.newSize;
          location->Parameters.SetFile.Length = sizeof(FILE_VALID_DATA_LENGTH_INFORMATION);
          break;
        case FileRenameInformation:
          location->Parameters.SetFile.ReplaceIfExists = operation.replaceIfExists;
          // Only the length of the new name goes into the request. The buffer stays zeroed, and
          // Serve takes the name from the operation.
          location->Parameters.SetFile.Length = static_cast<ULONG>(operation.renameTarget.size() * sizeof(KWCHAR));
          break;
        default:
          break;
      }
      irp->SystemBuffer = &buffer;
      break;
    default:
      break;
  }
  // Tells Serve which request carries the operation's outcome. It is cleared after the call,
  // because a later request of the filter could be allocated at the same address.
  feedIrp_ = irp;
  NTSTATUS status = IoCallDriver(&filterDevice_, irp);
  feedIrp_ = nullptr;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS OperationFeed::LowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
  return static_cast<OperationFeed*>(device->DeviceExtension)->Serve(irp);
}

// Plays the file system. The feed's own request gets the outcome the operation prescribes and, if
// it succeeds, changes the recorded sizes and names; a request the filter made itself gets an
// answer from those records.
NTSTATUS OperationFeed::Serve(PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT fileObject = location->FileObject;
  ModelFile* file = fileObject == nullptr ? nullptr : Find(fileObject);
  // The feed's own request carries the operation's outcome; the filter's
  // requests (name and directory queries, directory opens) are answered
  // from what the file system knows.
  bool feedRequest = current_ != nullptr && irp == feedIrp_;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  if (feedRequest) {
    const FilterOperation& op = *current_;
    status = op.completionStatus;
    // A value with all bits set asks for the usual result: FILE_OPENED for a create, the full
    // length for a write, 0 for the rest.
    information = op.completionInformation;
    // A failed operation leaves sizes and names as they were.
    if (NT_SUCCESS(status) && file != nullptr) {
      switch (op.majorFunction) {
        case IRP_MJ_CREATE: {
          PFSRTL_COMMON_FCB_HEADER header = HeaderOf(file->name);
          file->object.FsContext = header;
          // These outcomes leave an empty file. A plain open, including the default one resolved
          // below, keeps the sizes it finds.
          if (information == FILE_CREATED || information == FILE_OVERWRITTEN || information == FILE_SUPERSEDED) {
            header->FileSize.QuadPart = 0;
            header->AllocationSize.QuadPart = 0;
            header->ValidDataLength.QuadPart = 0;
          }
          if (information == ~static_cast<ULONG_PTR>(0)) information = FILE_OPENED;
          break;
        }
        case IRP_MJ_WRITE: {
          if (information == ~static_cast<ULONG_PTR>(0)) information = op.length;
          PFSRTL_COMMON_FCB_HEADER header = HeaderOf(file->name);
          // The byte count must be settled before this. A write of 50 bytes at 100 ends at 150: a
          // file of 120 bytes grows to 150, one of 500 keeps its size. If 20 bytes are reported as
          // written, the end is 120.
          LONGLONG end = op.offset + static_cast<LONGLONG>(information);
          header->FileSize.QuadPart = std::max(header->FileSize.QuadPart, end);
          header->ValidDataLength.QuadPart = std::max(header->ValidDataLength.QuadPart, end);
          header->AllocationSize.QuadPart = std::max(header->AllocationSize.QuadPart, end);
          break;
        }
        case IRP_MJ_SET_INFORMATION: {
          // Also makes sure that the path has a header, which the rename below relies on when it
          // looks the path up and uses the result unchecked.
          PFSRTL_COMMON_FCB_HEADER header = HeaderOf(file->name);
          switch (op.informationClass) {
            case FileRenameInformation: {
              auto moved = headers_.find(file->name);
              // The header is moved and not copied, so its address stays the same and the
              // FsContext of other file objects on the file remains valid. It must be taken out
              // before the erase, which would destroy it.
              std::unique_ptr<FSRTL_COMMON_FCB_HEADER> kept = std::move(moved->second);
              headers_.erase(moved);
              headers_[op.renameTarget] = std::move(kept);
              // Other file objects of the file follow it to its new name.
              for (auto& other : files_)
                if (other.second.get() != file && other.second->name == file->name) {
                  other.second->name = op.renameTarget;
                  SetFileName(other.second->object, other.second->name);
                }
              // Changed after the loop, since the loop compares the other files with the old name.
              file->name = op.renameTarget;
              SetFileName(file->object, file->name);
              file->object.FsContext = headers_[op.renameTarget].get();
              break;
            }
            case FileEndOfFileInformation:
              header->FileSize.QuadPart = op.newSize;
              // Valid data cannot reach beyond the end of the file. Cutting 100 bytes to 40 brings
              // it down to 40; extending the file to 200 leaves it at 100.
              header->ValidDataLength.QuadPart = std::min(header->ValidDataLength.QuadPart, op.newSize);
              break;
            case FileAllocationInformation:
              header->AllocationSize.QuadPart = op.newSize;
              // An allocation smaller than the file cuts the file as well, while a larger one
              // leaves its size alone.
              header->FileSize.QuadPart = std::min(header->FileSize.QuadPart, op.newSize);
              header->ValidDataLength.QuadPart = std::min(header->ValidDataLength.QuadPart, op.newSize);
              break;
            case FileValidDataLengthInformation:
              header->ValidDataLength.QuadPart = op.newSize;
              break;
            default:
              break;
          }
          if (information == ~static_cast<ULONG_PTR>(0)) information = 0;
          break;
        }
        default:
          if (information == ~static_cast<ULONG_PTR>(0)) information = 0;
          break;
      }
    }
    // Reached with the default still in place when the operation failed or has no known file.
    if (information == ~static_cast<ULONG_PTR>(0)) information = 0;
  } else {
    switch (location->MajorFunction) {
      case IRP_MJ_QUERY_INFORMATION:
        if (location->Parameters.QueryFile.FileInformationClass != FileNameInformation) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        // The status set with SetNameQueryStatus stands in for the answer, and the buffer is not
        // touched.
        if (file != nullptr && file->nameQueryStatus != STATUS_SUCCESS) {
          status = file->nameQueryStatus;
          break;
        } else {
          std::u16string name = NameOf(fileObject);
          auto* answer = static_cast<PFILE_NAME_INFORMATION>(irp->SystemBuffer);
          ULONG room = location->Parameters.QueryFile.Length - offsetof(FILE_NAME_INFORMATION, FileName);
          ULONG bytes = static_cast<ULONG>(name.size() * sizeof(KWCHAR));
          // The full length is reported even when the name does not fit, so the caller can tell
          // how large a buffer it needs.
          answer->FileNameLength = bytes;
          // Rounded down to whole characters: with room for 7 bytes, 6 are copied.
          // STATUS_BUFFER_OVERFLOW then marks the name as cut.
          memcpy(answer->FileName, name.data(), std::min(room, bytes) & ~1u);
          information = offsetof(FILE_NAME_INFORMATION, FileName) + std::min(room, bytes);
          if (bytes > room) status = STATUS_BUFFER_OVERFLOW;
        }
        break;
      case IRP_MJ_DIRECTORY_CONTROL: {
        // The pattern is taken as the name of a single entry. If the joined path is a registered
        // short name, the entry carries the long one; otherwise it repeats the pattern.
        PUNICODE_STRING pattern = location->Parameters.QueryDirectory.FileName;
        std::u16string component(pattern->Buffer, pattern->Length / sizeof(KWCHAR));
        auto shortName = shortNames_.find(JoinNames(NameOf(fileObject), component));
        std::u16string answerName = shortName != shortNames_.end() ? shortName->second : component;
        auto* answer = static_cast<PFILE_BOTH_DIR_INFORMATION>(irp->UserBuffer);
        ULONG room = location->Parameters.QueryDirectory.Length - offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
        ULONG bytes = static_cast<ULONG>(answerName.size() * sizeof(KWCHAR));
        // Unlike the name query, this gives no partial answer.
        if (bytes > room) {
          status = STATUS_BUFFER_OVERFLOW;
          break;
        }
        memset(answer, 0, offsetof(FILE_BOTH_DIR_INFORMATION, FileName));
        answer->FileNameLength = bytes;
        memcpy(answer->FileName, answerName.data(), bytes);
        information = offsetof(FILE_BOTH_DIR_INFORMATION, FileName) + bytes;
        break;
      }
      case IRP_MJ_CREATE: {
        // A directory the filter opens, named relative to another while the
        // create runs; the name is resolved now, as the file system does.
        std::u16string own(fileObject->FileName.Buffer, fileObject->FileName.Length / sizeof(KWCHAR));
        directories_[fileObject] =
            fileObject->RelatedFileObject == nullptr ? own : JoinNames(NameOf(fileObject->RelatedFileObject), own);
        information = FILE_OPENED;
        break;
      }
      case IRP_MJ_CLOSE:
        // The address may serve another file object later, which must not inherit this name.
        directories_.erase(fileObject);
        break;
      default:
        break;
    }
  }
  // Completion routines read the result from the request, so it is filled in before the request is
  // completed.
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  {
    // The completion runs where the operation completes, at its level.
    IrqlScope level(feedRequest ? current_->completionIrql : KeGetCurrentIrql());
    IoCompleteRequest(irp, 0);
  }
  // Returned from the local copy, because the request may be gone once it has been completed.
  return status;
}

// The common part of the fast write callbacks. A refusal reports 0 bytes and returns false; the
// file grows only if the write was accepted and its status is a success.
bool OperationFeed::FastWrite(PFILE_OBJECT fileObject, LONGLONG offset, ULONG length, PIO_STATUS_BLOCK ioStatus) {
  const FilterOperation& op = *current_;
  if (ioStatus != nullptr) {
    ioStatus->Status = op.completionStatus;
    ioStatus->Information = op.fastIoAnswer ? length : 0;
  }
  ModelFile* file = Find(fileObject);
  if (op.fastIoAnswer && NT_SUCCESS(op.completionStatus) && file != nullptr) {
    PFSRTL_COMMON_FCB_HEADER header = HeaderOf(file->name);
    header->FileSize.QuadPart = std::max(header->FileSize.QuadPart, offset + static_cast<LONGLONG>(length));
  }
  return op.fastIoAnswer != FALSE;
}

BOOLEAN OperationFeed::LowerFastIoWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN,
                                        ULONG, PVOID, PIO_STATUS_BLOCK ioStatus, PDEVICE_OBJECT device) {
  auto* feed = static_cast<OperationFeed*>(device->DeviceExtension);
  return feed->FastWrite(fileObject, fileOffset->QuadPart, length, ioStatus) ? TRUE : FALSE;
}

BOOLEAN OperationFeed::LowerPrepareMdlWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG,
                                            PVOID*, PIO_STATUS_BLOCK ioStatus, PDEVICE_OBJECT device) {
  auto* feed = static_cast<OperationFeed*>(device->DeviceExtension);
  return feed->FastWrite(fileObject, fileOffset->QuadPart, length, ioStatus) ? TRUE : FALSE;
}

// Completes a write whose size was counted when it was prepared, so it changes no size and just
// gives the operation's answer.
BOOLEAN OperationFeed::LowerMdlWriteComplete(PFILE_OBJECT, PLARGE_INTEGER, PVOID, PDEVICE_OBJECT device) {
  return static_cast<OperationFeed*>(device->DeviceExtension)->current_->fastIoAnswer;
}

BOOLEAN OperationFeed::LowerWriteCompressed(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, ULONG,
                                            PVOID, PVOID*, PIO_STATUS_BLOCK ioStatus, PVOID, ULONG,
                                            PDEVICE_OBJECT device) {
  auto* feed = static_cast<OperationFeed*>(device->DeviceExtension);
  return feed->FastWrite(fileObject, fileOffset->QuadPart, length, ioStatus) ? TRUE : FALSE;
}

// Calls the filter's fast I/O table directly, as no request exists on this path. The operation's
// number selects the entry, and a number without one here yields STATUS_NOT_SUPPORTED.
NTSTATUS OperationFeed::DeliverFastIo(const FilterOperation& operation) {
  PFILE_OBJECT fileObject = &FileOf(operation.fileObject).object;
  LARGE_INTEGER offset;
  offset.QuadPart = operation.offset;
  IO_STATUS_BLOCK ioStatus{};
  PVOID mdl = nullptr;
  BOOLEAN answer = FALSE;
  switch (operation.fastIoOperation) {
    case 3:
      answer = QVRFastIoDispatch.FastIoWrite(fileObject, &offset, operation.length, operation.wait, 0, nullptr,
                                             &ioStatus, &filterDevice_);
      break;
    case 16:
      answer = QVRFastIoDispatch.MdlWriteComplete(fileObject, &offset, mdl, &filterDevice_);
      break;
    case 18:
      answer = QVRFastIoDispatch.FastIoWriteCompressed(fileObject, &offset, operation.length, 0, nullptr, &mdl,
                                                       &ioStatus, nullptr, 0, &filterDevice_);
      break;
    case 20:
      answer = QVRFastIoDispatch.PrepareMdlWrite(fileObject, &offset, operation.length, 0, &mdl, &ioStatus,
                                                 &filterDevice_);
      break;
    case 21:
      answer = QVRFastIoDispatch.MdlWriteCompleteCompressed(fileObject, &offset, mdl, &filterDevice_);
      break;
    default:
      return STATUS_NOT_SUPPORTED;
  }
  if (answer) return STATUS_SUCCESS;
  // Refused: the kernel sends the same write again as an IRP.
  if (operation.fastIoOperation != 3) return STATUS_UNSUCCESSFUL;
  // A copy, because the caller's operation is constant. Path and major function must change, since
  // Serve decides by the latter what to do with the sizes; offset, length and the prescribed
  // outcome carry over.
  FilterOperation retry = operation;
  retry.path = FilterOperation::Path::kIrp;
  retry.majorFunction = IRP_MJ_WRITE;
  // Serve reads the operation through current_, so it must see the copy. The pointer is set back
  // afterwards, before the copy goes out of scope.
  current_ = &retry;
  NTSTATUS status = DeliverIrp(retry);
  current_ = &operation;
  return status;
}

// Calls the filter's two callbacks one after the other with the prescribed status between them.
// Nothing is sent to the device below, and no size changes.
NTSTATUS OperationFeed::DeliverSectionSync(const FilterOperation& operation) {
  FS_FILTER_CALLBACK_DATA data{};
  data.SizeOfFsFilterCallbackData = sizeof data;
  data.Operation = operation.fsFilterOperation;
  data.DeviceObject = &filterDevice_;
  data.FileObject = &FileOf(operation.fileObject).object;
  data.AcquireForSectionSynchronization.SyncType = operation.syncType;
  data.AcquireForSectionSynchronization.PageProtection = operation.pageProtection;
  PVOID context = nullptr;
  // Whatever the first callback leaves in the context is handed to the second.
  QVRPreFsFilterOperation(&data, &context);
  // Raised after the first callback, so that just the second runs at the completion's level; the
  // end of the scope lowers it again.
  IrqlScope level(operation.completionIrql);
  QVRPostFsFilterOperation(&data, operation.completionStatus, context);
  return operation.completionStatus;
}
