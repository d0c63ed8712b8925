// Names of records: the per-file-object cache, the name query sent below
// the filter, the failure texts and the expansion of short names.
#include "filter/RecordNames.h"

#include "filter/DebugTrace.h"

#include <cstdio>
#include <cstring>

// Gives a log record the volume name and full path of its file object, from a hash table of cached
// names where it can. On a miss it allocates an entry, asks the file system below the filter for
// the name, tidies it and replaces short components with long ones, then caches the result. Where
// no name can be had, a bracketed text takes its place, the record is flagged and nothing is
// cached. The requests are IRPs built here, sent to the attached device and waited for, so names
// are built with no bucket lock held. QVRInitializeNameCache has to run before the rest.
const KWCHAR kNameAtDpcLevel[] = u"[-=At DPC Level=-]";
const KWCHAR kNameNestedOperation[] = u"[-=Nested Operation=-]";
const KWCHAR kNameOutOfBuffers[] = u"[-=Out Of Buffers=-]";

namespace {

// In bytes, so 540 characters. The entry has to stay within one record buffer, which the
// static_assert below enforces when this grows.
constexpr USHORT kEntryNameBytes = 1080;
// Room for 384 characters. A longer path fails to normalise and keeps the form the file system
// gave.
constexpr USHORT kNormalizedBytes = 768;
constexpr ULONG kDirectoryQueryBytes = 864;
constexpr ULONG kTagFileObject = PoolTag("FSfo");

// One cached name, linked into the bucket of its file object. `name` points into the entry's own
// `buffer`, so an entry cannot be copied or moved. The file object's address serves purely as a
// key: if it is reused for another file object before QVRNameDelete has run, the lookup finds the
// old name.
struct NameCacheEntry {
  LIST_ENTRY links;
  PFILE_OBJECT fileObject;
  UNICODE_STRING name;
  KWCHAR buffer[kEntryNameBytes / sizeof(KWCHAR)];
};
static_assert(sizeof(NameCacheEntry) <= kRecordBufferBytes, "a name-cache entry is a record buffer");

// Drops the low 8 bits of the address and keeps the next 7, which gives 128 buckets: an address
// ending in 12345680 becomes 123456 hex, and its low 7 bits are 56 hex, bucket 86. File objects
// within the same 256-byte block share a bucket.
NameCacheBucket& BucketOf(PFILE_OBJECT fileObject) {
  auto address = reinterpret_cast<ULONG_PTR>(fileObject);
  return QVRDriver().nameCache[(address >> 8) & 0x7F];
}

// The entry of the file object; the caller holds the bucket's lock.
NameCacheEntry* FindEntry(NameCacheBucket& bucket, PFILE_OBJECT fileObject) {
  // The list is circular, so the walk ends on returning to the head. The entry found may be used
  // only while the lock is held, since another thread can unlink and free it afterwards.
  for (LIST_ENTRY* link = bucket.head.Flink; link != &bucket.head; link = link->Flink) {
    NameCacheEntry* entry = CONTAINING_RECORD(link, NameCacheEntry, links);
    if (entry->fileObject == fileObject) return entry;
  }
  return nullptr;
}

// Hands back the same counter that QVRGetRecordName passed on allocation; the two have to stay
// paired, as the cache's limits are judged by that count.
void FreeEntry(NameCacheEntry* entry) { QVRFreeRecordBuffer(entry, &QVRDriver().nameEntryCount); }

// Copies at most `limit` - 1 characters and a terminating zero.
void CopyText(KWCHAR* destination, size_t limit, const KWCHAR* source, size_t count) {
  // `limit` has to be at least 1, or the subtraction wraps. With a limit of 10, a text of 12
  // characters is cut to 9 plus the zero.
  if (count > limit - 1) count = limit - 1;
  memcpy(destination, source, count * sizeof(KWCHAR));
  destination[count] = 0;
}

void CopyName(DriverLogRecord* record, PCUNICODE_STRING name) {
  CopyText(record->path, kRecordPathChars, name->Buffer, name->Length / sizeof(KWCHAR));
}

// Empties the string first because the append adds at the current length. A text that does not fit
// leaves the name empty.
void SetText(PUNICODE_STRING name, const KWCHAR* text) {
  name->Length = 0;
  RtlAppendUnicodeToString(name, text);
}

// A synchronous request to the device below: sent, waited for, its status.
NTSTATUS SendBelow(PDEVICE_OBJECT deviceBelow, PIRP irp, IO_STATUS_BLOCK& ioStatus) {
  // The event and the caller's status block live on the stack and are written by the completion
  // routine, so this function must not return before the request has completed.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  irp->UserIosb = &ioStatus;
  irp->RequestorMode = KernelMode;
  irp->Flags |= IRP_SYNCHRONOUS_API;
  // Asks to be called on success, error and cancel alike; without that a failed request would
  // neither set the event nor free the IRP.
  IoSetCompletionRoutine(irp, QVRNameRequestCompletion, &done, TRUE, TRUE, TRUE);
  QVRTrace(kTraceNameQueries, "QVRFilter!SendBelow: sending %s\n",
           QVRGetIrpMajorName(IoGetNextIrpStackLocation(irp)->MajorFunction));
  // The completion routine frees the IRP, so it must not be touched after this call. A request
  // completed at once needs no wait, its status block being filled already.
  if (IoCallDriver(deviceBelow, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  QVRTrace(kTraceNameQueries, "QVRFilter!SendBelow: answered %08x\n", static_cast<ULONG>(ioStatus.Status));
  // The status comes from the completed request, since IoCallDriver may have answered just
  // STATUS_PENDING.
  return ioStatus.Status;
}

// Owns a block of paged pool for one scope, so that the early returns of QVRNormalizeName release
// it. The allocation can fail, so get() has to be checked for null before use. Copying is disabled
// because two owners would free the block twice.
class PagedBuffer {
 public:
  explicit PagedBuffer(SIZE_T bytes) : block_(ExAllocatePoolWithTag(PagedPool, bytes, kTagNames)) {}
  ~PagedBuffer() {
    if (block_ != nullptr) ExFreePoolWithTag(block_, kTagNames);
  }
  PagedBuffer(const PagedBuffer&) = delete;
  PagedBuffer& operator=(const PagedBuffer&) = delete;
  PVOID get() const { return block_; }

 private:
  PVOID block_;
};

// A directory opened below the filter, closed when the scope ends.
class DirectoryBelow {
 public:
  explicit DirectoryBelow(PDEVICE_OBJECT device) : device_(device) {}
  ~DirectoryBelow() { Close(); }
  DirectoryBelow(const DirectoryBelow&) = delete;
  DirectoryBelow& operator=(const DirectoryBelow&) = delete;
  // Leaves the directory held here untouched, because `relativeTo` may be that very directory. The
  // caller hands the new one to Replace, which takes ownership.
  NTSTATUS Open(PFILE_OBJECT relativeTo, PCUNICODE_STRING name, PFILE_OBJECT* opened) {
    return QVROpenDirectoryBelow(device_, relativeTo, name, opened);
  }
  void Replace(PFILE_OBJECT directory) {
    Close();
    directory_ = directory;
  }
  // Clearing the pointer makes a second call harmless, so an explicit Close can be followed by
  // Replace or the destructor.
  void Close() {
    if (directory_ != nullptr) QVRCloseDirectoryBelow(device_, directory_);
    directory_ = nullptr;
  }
  PFILE_OBJECT get() const { return directory_; }

 private:
  PDEVICE_OBJECT device_;
  PFILE_OBJECT directory_ = nullptr;
};

}  // namespace

void QVRInitializeNameCache() {
  for (NameCacheBucket& bucket : QVRDriver().nameCache) {
    InitializeListHead(&bucket.head);
    KeInitializeSpinLock(&bucket.lock);
  }
}

void QVRGetRecordName(DriverLogRecord* record, PDEVICE_OBJECT device, PFILE_OBJECT fileObject, ULONG option) {
  // Without a file object the record stays as it was, volume name included.
  if (fileObject == nullptr) return;
  auto* extension = static_cast<FilterDeviceExtension*>(device->DeviceExtension);
  const UNICODE_STRING& volume = extension->deviceName.string;
  CopyText(record->volume, kRecordVolumeChars, volume.Buffer, volume.Length / sizeof(KWCHAR));

  NameCacheBucket& bucket = BucketOf(fileObject);
  if (option != kNameOptionBypassCache) {
    // The name is copied out under the lock, since the entry could be freed as soon as the lock is
    // released. The guard's scope ends before the allocation and the name query, which must not
    // run under a spin lock.
    SpinLockGuard guard(bucket.lock);
    if (NameCacheEntry* entry = FindEntry(bucket, fileObject)) {
      CopyName(record, &entry->name);
      return;
    }
  }
  FilterDriverState& driver = QVRDriver();
  ULONG status = 0;
  auto* entry = static_cast<NameCacheEntry*>(QVRAllocateRecordBuffer(&driver.nameEntryCount, kNameCacheLimit, &status));
  if (entry == nullptr) {
    // No entry was available, so the whole cache is given up to return its buffers for later
    // operations. This record gets the placeholder text and the no-name flag.
    QVRNameDeleteAllNames();
    CopyText(record->path, kRecordPathChars, kNameOutOfBuffers, KernelStringLength(kNameOutOfBuffers));
    record->kind |= kRecordNoName;
    return;
  }
  // The new entry is in no bucket yet, so emptying the cache here does not free it.
  if (driver.nameEntryCount.load() > kNameCacheEmptyAbove) QVRNameDeleteAllNames();
  entry->fileObject = fileObject;
  RtlInitEmptyUnicodeString(&entry->name, entry->buffer, kEntryNameBytes);
  // On failure the entry's name holds a text with the reason, which goes into the record. The
  // entry is then freed rather than cached, so a later operation on the file object tries again.
  if (!QVRGetFullPathName(fileObject, &entry->name, extension, option)) {
    CopyName(record, &entry->name);
    record->kind |= kRecordNoName;
    FreeEntry(entry);
    return;
  }
  NameCacheEntry* unused = nullptr;
  {
    // The lock was free while the name was queried, so another thread may have cached this file
    // object meanwhile. Looking again under the same lock as the insertion keeps one entry per
    // file object; the loser's entry is freed after the lock is released.
    SpinLockGuard guard(bucket.lock);
    if (NameCacheEntry* other = FindEntry(bucket, fileObject)) {
      CopyName(record, &other->name);
      unused = entry;
    } else {
      CopyName(record, &entry->name);
      InsertHeadList(&bucket.head, &entry->links);
    }
  }
  if (unused != nullptr) FreeEntry(unused);
}

// Unlinks under the lock and frees outside it: once unlinked, the entry can no longer be found by
// another thread. Removing one entry is enough because insertion keeps them unique. A file object
// without a cached name is no error.
void QVRNameDelete(PFILE_OBJECT fileObject) {
  NameCacheBucket& bucket = BucketOf(fileObject);
  NameCacheEntry* entry;
  {
    SpinLockGuard guard(bucket.lock);
    entry = FindEntry(bucket, fileObject);
    if (entry != nullptr) RemoveEntryList(&entry->links);
  }
  if (entry != nullptr) FreeEntry(entry);
}

void QVRNameDeleteAllNames() {
  FilterDriverState& driver = QVRDriver();
  QVRTrace(kTraceNameCache, "QVRFilter!QVRNameDeleteAllNames: emptying the name cache of %d names\n",
           static_cast<int>(driver.nameEntryCount.load()));
  for (NameCacheBucket& bucket : driver.nameCache) {
    // Each bucket is moved to this local list under its lock and freed after the lock is released,
    // which keeps the hold short. Buckets are emptied one after another, so a name added meanwhile
    // to a bucket already passed survives.
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    {
      SpinLockGuard guard(bucket.lock);
      while (LIST_ENTRY* link = RemoveHeadList(&bucket.head)) InsertTailList(&taken, link);
    }
    while (LIST_ENTRY* link = RemoveHeadList(&taken)) FreeEntry(CONTAINING_RECORD(link, NameCacheEntry, links));
  }
}

// Builds the name in `name`, which has to arrive empty with its buffer set. FALSE means the text
// is a reason instead of a name. TRUE does not promise long names: a failed normalisation is just
// traced, and the name stays as the file system gave it.
BOOLEAN QVRGetFullPathName(PFILE_OBJECT fileObject, PUNICODE_STRING name, FilterDeviceExtension* extension,
                           ULONG option) {
  // The query below may have to wait for its completion, which is not possible above APC_LEVEL.
  if (KeGetCurrentIrql() > APC_LEVEL) {
    SetText(name, kNameAtDpcLevel);
    return FALSE;
  }
  // A top-level IRP means a file system is already at work on this thread; sending it another
  // request and waiting could deadlock on resources it holds.
  if (IoGetTopLevelIrp() != nullptr) {
    SetText(name, kNameNestedOperation);
    return FALSE;
  }
  BOOLEAN result = TRUE;
  // An open of the volume itself has no file name to query. The name stays empty, QVRNormalizeName
  // refuses it with STATUS_INVALID_PARAMETER, and the result is still TRUE with an empty path.
  bool volumeOpen = (fileObject->Flags & FO_VOLUME_OPEN) != 0 ||
                    (option == kNameOptionBypassCache && fileObject->FileName.Length == 0 &&
                     fileObject->RelatedFileObject == nullptr);
  if (!volumeOpen) {
    alignas(8) UCHAR buffer[kNameQueryBytes];
    auto* information = reinterpret_cast<PFILE_NAME_INFORMATION>(buffer);
    ULONG returned = 0;
    NTSTATUS status =
        QVRQueryFileSystemForFileName(fileObject, extension->attachedToDevice, kNameQueryBytes, information, &returned);
    // The top bit covers warnings as well as errors, so STATUS_BUFFER_OVERFLOW (80000005), a name
    // cut short, counts as a failure too.
    if ((static_cast<ULONG>(status) & 0x80000000u) != 0) {
      char text[64];
      snprintf(text, sizeof text, "[-=Error 0x%x Getting Name=-]", static_cast<ULONG>(status));
      name->Length = 0;
      // Widens the ASCII text character by character, stopping when the buffer is full. The
      // tidying and normalising below leave it as it is: it has no backslash and is too long for a
      // short name.
      for (const char* c = text; *c != 0 && name->Length + sizeof(KWCHAR) <= name->MaximumLength; ++c)
        name->Buffer[name->Length / sizeof(KWCHAR)] = static_cast<KWCHAR>(*c), name->Length += sizeof(KWCHAR);
      result = FALSE;
    } else {
      ULONG bytes = information->FileNameLength;
      ULONG room = kNameQueryBytes - offsetof(FILE_NAME_INFORMATION, FileName);
      // The length is the file system's answer, so it is held to what the buffer can contain, then
      // rounded down to whole characters: 7 bytes become 6.
      if (bytes > room) bytes = room;
      UNICODE_STRING returnedName;
      returnedName.Buffer = information->FileName;
      returnedName.Length = static_cast<USHORT>(bytes & ~1u);
      returnedName.MaximumLength = returnedName.Length;
      RtlAppendUnicodeStringToString(name, &returnedName);
    }
  }
  // Tidy: no trailing "\" (unless after ":"), no doubled leading "\".
  size_t n = name->Length / sizeof(KWCHAR);
  // "\dir\" becomes "\dir", while "C:\" keeps its backslash and a lone "\" is spared by the length
  // test.
  if (n >= 2 && name->Buffer[n - 1] == u'\\' && name->Buffer[n - 2] != u':') {
    --n;
    name->Length = static_cast<USHORT>(n * sizeof(KWCHAR));
  }
  if (n >= 2 && name->Buffer[0] == u'\\' && name->Buffer[1] == u'\\') {
    // Source and destination overlap, hence memmove: "\\server\share" becomes "\server\share".
    memmove(name->Buffer, name->Buffer + 1, (n - 1) * sizeof(KWCHAR));
    --n;
    name->Length = static_cast<USHORT>(n * sizeof(KWCHAR));
  }
  NTSTATUS normalized = QVRNormalizeName(extension, name);
  if (!NT_SUCCESS(normalized))
    QVRTrace(kTraceFailures, "QVRFilter!QVRGetFullPathName: QVRNormalizeName failed: %08x\n",
             static_cast<ULONG>(normalized));
  return result;
}

// Sends the query straight to the device below, so it does not pass through this filter again. If
// no IRP can be allocated, `returnedLength` is left unset. The IRP is freed by the completion
// routine, not here.
NTSTATUS QVRQueryFileSystemForFileName(PFILE_OBJECT fileObject, PDEVICE_OBJECT deviceBelow, ULONG length,
                                       PFILE_NAME_INFORMATION buffer, PULONG returnedLength) {
  PIRP irp = IoAllocateIrp(deviceBelow->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->OriginalFileObject = fileObject;
  irp->SystemBuffer = buffer;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_QUERY_INFORMATION;
  next->FileObject = fileObject;
  next->Parameters.QueryFile.Length = length;
  next->Parameters.QueryFile.FileInformationClass = FileNameInformation;
  IO_STATUS_BLOCK ioStatus{};
  NTSTATUS status = SendBelow(deviceBelow, irp, ioStatus);
  *returnedLength = static_cast<ULONG>(ioStatus.Information);
  return status;
}

// Ends a request of SendBelow. STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from
// completing the IRP any further, which is necessary because it has been freed here.
NTSTATUS QVRNameRequestCompletion(PDEVICE_OBJECT, PIRP irp, PVOID event) {
  *irp->UserIosb = irp->IoStatus;
  // The status block has to be filled before this: once the event is set, the waiting thread may
  // return, and both the block and the event vanish with its stack frame.
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

LONG QVRFindChar(const KWCHAR* characters, ULONG count, KWCHAR character) {
  for (ULONG i = 0; i < count; ++i)
    if (characters[i] == character) return static_cast<LONG>(i);
  return -1;
}

// Tests a path component against the 8.3 form. TRUE rules a short name out; FALSE means just that
// it could be one, so "src" is looked up as well. "PROGRA~1.TXT" has 12 characters, its dot at 8
// and 3 after it: FALSE. "report.html" has 4 after the dot, and ".git" has nothing before it: TRUE
// for both.
BOOLEAN QVRCannotBeShortName(PCUNICODE_STRING component) {
  ULONG n = component->Length / sizeof(KWCHAR);
  if (n > 12) return TRUE;
  LONG dot = QVRFindChar(component->Buffer, n, u'.');
  if (dot >= 0 && QVRFindChar(component->Buffer + dot + 1, n - dot - 1, u'.') >= 0) return TRUE;
  if (dot < 0) return n > 8 ? TRUE : FALSE;
  if (dot == 0 || dot > 8) return TRUE;
  return n - dot - 1 > 3 ? TRUE : FALSE;
}

NTSTATUS QVROpenDirectoryBelow(PDEVICE_OBJECT deviceBelow, PFILE_OBJECT relativeTo, PCUNICODE_STRING name,
                               PFILE_OBJECT* directory) {
  *directory = nullptr;
  SIZE_T nameBytes = name->Length;
  // One block holds the file object and, right behind it, its name with a terminating zero, so a
  // single free releases both.
  auto* fileObject = static_cast<PFILE_OBJECT>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT) + nameBytes + sizeof(KWCHAR), kTagFileObject));
  if (fileObject == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  memset(fileObject, 0, sizeof(FILE_OBJECT));
  auto* nameBuffer = reinterpret_cast<KWCHAR*>(fileObject + 1);
  memcpy(nameBuffer, name->Buffer, nameBytes);
  nameBuffer[nameBytes / sizeof(KWCHAR)] = 0;
  fileObject->FileName.Buffer = nameBuffer;
  fileObject->FileName.Length = static_cast<USHORT>(nameBytes);
  fileObject->FileName.MaximumLength = static_cast<USHORT>(nameBytes + sizeof(KWCHAR));
  // Null for the root, whose name is absolute; otherwise the name is resolved relative to this
  // open directory.
  fileObject->RelatedFileObject = relativeTo;
  fileObject->DeviceObject = deviceBelow;

  PIRP irp = IoAllocateIrp(deviceBelow->StackSize, FALSE);
  if (irp == nullptr) {
    ExFreePoolWithTag(fileObject, kTagFileObject);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->OriginalFileObject = fileObject;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_CREATE;
  next->FileObject = fileObject;
  next->Parameters.Create.DesiredAccess = 3;  // list directory, add file
  // The disposition sits in the top 8 bits and the options below: 1 << 24 | 1 is 01000001 hex. An
  // existing directory is opened, and nothing is created.
  next->Parameters.Create.Options = FILE_OPEN << 24 | FILE_DIRECTORY_FILE;
  next->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  IO_STATUS_BLOCK ioStatus{};
  NTSTATUS status = SendBelow(deviceBelow, irp, ioStatus);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(fileObject, kTagFileObject);
    return status;
  }
  *directory = fileObject;
  return STATUS_SUCCESS;
}

// Counterpart of QVROpenDirectoryBelow, whose file objects come from pool and have to end here.
// The block is freed after SendBelow has waited, as the file system uses the object while it
// handles the close.
void QVRCloseDirectoryBelow(PDEVICE_OBJECT deviceBelow, PFILE_OBJECT directory) {
  PIRP irp = IoAllocateIrp(deviceBelow->StackSize, FALSE);
  if (irp != nullptr) {
    irp->OriginalFileObject = directory;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CLOSE;
    next->FileObject = directory;
    IO_STATUS_BLOCK ioStatus{};
    SendBelow(deviceBelow, irp, ioStatus);
  }
  ExFreePoolWithTag(directory, kTagFileObject);
}

NTSTATUS QVRQueryDirectoryForName(PDEVICE_OBJECT deviceBelow, PFILE_OBJECT directory, PCUNICODE_STRING fileName,
                                  PVOID buffer, ULONG bufferLength) {
  PIRP irp = IoAllocateIrp(deviceBelow->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->OriginalFileObject = directory;
  irp->UserBuffer = buffer;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
  next->MinorFunction = IRP_MN_QUERY_DIRECTORY;
  // Starts from the beginning of the directory and returns a single entry, so the caller can read
  // the buffer's first record as the match.
  next->Flags = SL_RESTART_SCAN | SL_RETURN_SINGLE_ENTRY;
  next->FileObject = directory;
  next->Parameters.QueryDirectory.Length = bufferLength;
  next->Parameters.QueryDirectory.FileName = const_cast<PUNICODE_STRING>(fileName);
  next->Parameters.QueryDirectory.FileInformationClass = FileBothDirectoryInformation;
  IO_STATUS_BLOCK ioStatus{};
  return SendBelow(deviceBelow, irp, ioStatus);
}

// Rebuilds the path component by component in `output`, opening each directory on the way to look
// up the next component in it. `name` is written just once, at the end, so each failure leaves it
// unchanged. With "Program Files" as the long name of PROGRA~1, "\PROGRA~1\a.txt" gives "\" and
// "Program Files" in the first round, then "\" and "a.txt".
NTSTATUS QVRNormalizeName(FilterDeviceExtension* extension, PUNICODE_STRING name) {
  // Opening and querying directories needs PASSIVE_LEVEL. QVRGetFullPathName also gets here at
  // APC_LEVEL, and then keeps the name unexpanded.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (name->Length == 0) return STATUS_INVALID_PARAMETER;
  if (extension == nullptr || extension->deviceName.string.Length == 0) {
    QVRTrace(kTraceFailures, "QVRFilter!QVRNormalizeName: no device name\n");
    return STATUS_INVALID_PARAMETER;
  }
  PagedBuffer outputBuffer(kNormalizedBytes);
  if (outputBuffer.get() == nullptr) return STATUS_NO_MEMORY;
  UNICODE_STRING output;
  RtlInitEmptyUnicodeString(&output, static_cast<KWCHAR*>(outputBuffer.get()), kNormalizedBytes);

  PDEVICE_OBJECT below = extension->attachedToDevice;
  DirectoryBelow current(below);
  {
    UNICODE_STRING root;
    RtlInitUnicodeString(&root, u"\\");
    PFILE_OBJECT opened = nullptr;
    NTSTATUS status = current.Open(nullptr, &root, &opened);
    if (!NT_SUCCESS(status)) return status;
    current.Replace(opened);
  }
  PagedBuffer query(kDirectoryQueryBytes);
  if (query.get() == nullptr) return STATUS_NO_MEMORY;

  const KWCHAR* text = name->Buffer;
  ULONG n = name->Length / sizeof(KWCHAR);
  ULONG position = 0;
  for (;;) {
    if (position < n && text[position] == u'\\') {
      UNICODE_STRING separator;
      RtlInitUnicodeString(&separator, u"\\");
      if (!NT_SUCCESS(RtlAppendUnicodeStringToString(&output, &separator))) return STATUS_BUFFER_OVERFLOW;
      ++position;
    }
    if (position >= n) return STATUS_SUCCESS;  // nothing after the last "\": the name stays as it is
    LONG found = QVRFindChar(text + position, n - position, u'\\');
    // `found` counts from `position`: in "\PROGRA~1\a.txt" the first round has position 1 and
    // found 8, so the component ends at 9.
    ULONG end = found < 0 ? n : position + static_cast<ULONG>(found);
    UNICODE_STRING component;
    component.Buffer = const_cast<KWCHAR*>(text + position);
    component.Length = static_cast<USHORT>((end - position) * sizeof(KWCHAR));
    component.MaximumLength = component.Length;
    if (!QVRCannotBeShortName(&component)) {
      NTSTATUS status = QVRQueryDirectoryForName(below, current.get(), &component, query.get(), kDirectoryQueryBytes);
      // A component that is not on disk, such as a file still to be created, ends the work here,
      // and earlier expansions are dropped with it.
      if (!NT_SUCCESS(status)) return status;
      auto* entry = static_cast<PFILE_BOTH_DIR_INFORMATION>(query.get());
      ULONG room = kDirectoryQueryBytes - offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
      // From here the component points into the query buffer, which the next query overwrites, so
      // it has to be appended to the output first.
      component.Buffer = entry->FileName;
      component.Length = static_cast<USHORT>((entry->FileNameLength > room ? room : entry->FileNameLength) & ~1u);
      component.MaximumLength = component.Length;
    }
    USHORT appendedAt = output.Length;
    if (!NT_SUCCESS(RtlAppendUnicodeStringToString(&output, &component))) return STATUS_BUFFER_OVERFLOW;
    if (end < n) {
      UNICODE_STRING appended;
      // Takes the piece just appended as the name to open. In the example `appendedAt` is 2 and
      // the output is 28 bytes long, so the piece starts at character 1 and has 26 bytes, "Program
      // Files".
      appended.Buffer = output.Buffer + appendedAt / sizeof(KWCHAR);
      appended.Length = static_cast<USHORT>(output.Length - appendedAt);
      appended.MaximumLength = appended.Length;
      PFILE_OBJECT opened = nullptr;
      // The old directory has to stay open until this call returns, because the new one is opened
      // relative to it; after that it is closed whether or not the open succeeded.
      NTSTATUS status = current.Open(current.get(), &appended, &opened);
      current.Close();
      if (!NT_SUCCESS(status)) return status;
      current.Replace(opened);
      position = end;
      continue;
    }
    current.Close();
    // RtlCopyUnicodeString would cut a long result silently, hence the test. A cache entry's 1080
    // bytes always hold the output's 768 at most; a caller with a smaller buffer gets the overflow
    // status and its name unchanged.
    if (output.Length > name->MaximumLength) {
      QVRTrace(kTraceFailures, "QVRFilter!QVRNormalizeName: the long name does not fit\n");
      return STATUS_BUFFER_OVERFLOW;
    }
    QVRTrace(kTraceNormalize, "QVRFilter!QVRNormalizeName: %wZ is %wZ\n", name, &output);
    RtlCopyUnicodeString(name, &output);
    return STATUS_SUCCESS;
  }
}
