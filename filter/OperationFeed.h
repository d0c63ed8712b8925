// The operation feed: in place of the kernel's dispatch of file-system
// requests, one record per operation, delivered to the capture routines in
// the order the kernel would deliver it.
//
// The feed stands for one volume: its filter device (with the volume's
// device name and the "recorded" flag) and the file system below it. An
// operation becomes an IRP that passes the filter (QVRPassThrough) down to
// the file system below, which applies it to its files and completes it, so
// the filter's completion routine runs at the operation's completion IRQL;
// or a fast-I/O call through the filter's table; or the FsFilter pre- and
// post-callbacks of a section synchronisation. The file system below knows
// each file object (by the feed's id) and its name, and keeps each file's
// size, allocation and valid data length, which the filter reads as the
// kernel's common header; it answers the filter's name queries, its
// directory opens and its directory queries (short names it was told of
// come back as their long names).
#pragma once

#include "filter/FilterDriver.h"

#include <map>
#include <memory>
#include <string>

struct FilterOperation {
  enum class Path { kIrp, kFastIo, kSectionSync };
  Path path = Path::kIrp;

  UCHAR majorFunction = IRP_MJ_CREATE;
  UCHAR minorFunction = 0;
  ULONG irpFlags = 0;            // IRP_PAGING_IO ...
  ULONG_PTR fileObject = 0;      // the file object's id; 0: none
  std::u16string fileName;       // a create: the name it opens (on the volume, from "\")
  LONGLONG offset = 0;           // a write
  ULONG length = 0;
  FILE_INFORMATION_CLASS informationClass = FileRenameInformation;
  LONGLONG newSize = 0;          // end of file, allocation size or valid data length
  BOOLEAN deleteFile = FALSE;    // disposition
  std::u16string renameTarget;   // rename: the new name
  BOOLEAN replaceIfExists = FALSE;
  ULONG createDisposition = FILE_OPEN;
  ACCESS_MASK desiredAccess = 0;

  NTSTATUS completionStatus = STATUS_SUCCESS;
  // The information of the completion: a create's FILE_CREATED, FILE_OPENED
  // ...; a write's bytes written (taken as the length when left at ~0).
  ULONG_PTR completionInformation = ~static_cast<ULONG_PTR>(0);
  KIRQL completionIrql = PASSIVE_LEVEL;
  bool nested = false;           // runs with a top-level IRP set

  // Fast I/O: the routine's operation code, the answer of the file system
  // below (FALSE: the kernel sends the request again as an IRP) and the
  // wait flag.
  ULONG fastIoOperation = 3;
  BOOLEAN fastIoAnswer = TRUE;
  BOOLEAN wait = TRUE;

  // Section synchronisation.
  UCHAR fsFilterOperation = FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION;
  ULONG syncType = SyncTypeCreateSection;
  ULONG pageProtection = PAGE_READWRITE;
};

class OperationFeed {
 public:
  // The volume's device name, such as "\Device\HarddiskVolume1".
  explicit OperationFeed(const std::u16string& volumeName);
  ~OperationFeed();
  OperationFeed(const OperationFeed&) = delete;
  OperationFeed& operator=(const OperationFeed&) = delete;

  // Delivers one operation; the status the dispatch answered.
  NTSTATUS Deliver(const FilterOperation& operation);

  // A file the file system below already has, with its size; a file object
  // of the id opened on it (an open the filter did not see).
  void AddFile(const std::u16string& path, LONGLONG size);
  void OpenFile(ULONG_PTR fileObject, const std::u16string& path);
  // Forgets a file object (a close the filter did not see) with its cached
  // name, and a file's size record, so that a long-running feed holds only
  // what it is delivering.
  void CloseFile(ULONG_PTR fileObject);
  void RemoveFile(const std::u16string& path);
  // A short name the directory queries answer with its long name.
  void AddShortName(const std::u16string& shortName, const std::u16string& longName);
  // Makes the name queries of the file object fail with the status.
  void SetNameQueryStatus(ULONG_PTR fileObject, NTSTATUS status);

  // Whether the volume's changes are recorded (its "recorded" flag).
  void SetRecorded(bool recorded);

  LONGLONG FileSize(const std::u16string& path) const;
  PFILE_OBJECT FileObject(ULONG_PTR id) const;
  PDEVICE_OBJECT FilterDevice() { return &filterDevice_; }

  struct ModelFile;

 private:
  static NTSTATUS LowerDispatch(PDEVICE_OBJECT device, PIRP irp);
  static BOOLEAN LowerFastIoWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait,
                                  ULONG lockKey, PVOID buffer, PIO_STATUS_BLOCK ioStatus, PDEVICE_OBJECT device);
  static BOOLEAN LowerPrepareMdlWrite(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length,
                                      ULONG lockKey, PVOID* mdlChain, PIO_STATUS_BLOCK ioStatus,
                                      PDEVICE_OBJECT device);
  static BOOLEAN LowerMdlWriteComplete(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, PVOID mdlChain,
                                       PDEVICE_OBJECT device);
  static BOOLEAN LowerWriteCompressed(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length,
                                      ULONG lockKey, PVOID buffer, PVOID* mdlChain, PIO_STATUS_BLOCK ioStatus,
                                      PVOID compressedDataInfo, ULONG compressedDataInfoLength,
                                      PDEVICE_OBJECT device);

  NTSTATUS DeliverIrp(const FilterOperation& operation);
  NTSTATUS DeliverFastIo(const FilterOperation& operation);
  NTSTATUS DeliverSectionSync(const FilterOperation& operation);
  NTSTATUS Serve(PIRP irp);
  ModelFile& FileOf(ULONG_PTR id);
  ModelFile* Find(PFILE_OBJECT fileObject) const;
  PFSRTL_COMMON_FCB_HEADER HeaderOf(const std::u16string& path);
  std::u16string NameOf(PFILE_OBJECT fileObject) const;
  bool FastWrite(PFILE_OBJECT fileObject, LONGLONG offset, ULONG length, PIO_STATUS_BLOCK ioStatus);

  DRIVER_OBJECT filterDriver_{};
  DEVICE_OBJECT filterDevice_{};
  FilterDeviceExtension extension_;
  DRIVER_OBJECT lowerDriver_{};
  DEVICE_OBJECT lowerDevice_{};
  FAST_IO_DISPATCH lowerFastIo_{};

  std::map<ULONG_PTR, std::unique_ptr<ModelFile>> files_;
  std::map<PFILE_OBJECT, ModelFile*> byObject_;
  std::map<std::u16string, std::unique_ptr<FSRTL_COMMON_FCB_HEADER>> headers_;
  std::map<std::u16string, std::u16string> shortNames_;
  std::map<PFILE_OBJECT, std::u16string> directories_;  // opened by the filter
  const FilterOperation* current_ = nullptr;  // the operation being delivered
  PIRP feedIrp_ = nullptr;                     // and its request
};
