// The kernel's interfaces that the change monitor's filter calls, as a model
// in user space.
//
// The filter is written as kernel code: NTSTATUS results, counted UTF-16
// strings in fixed buffers, spin locks taken at raised IRQL, pool memory
// with tags, lookaside lists, events, mutexes and system threads. This file
// gives those names their documented behaviour on Linux, for the arguments
// the filter uses:
// - IRQL is a per-thread number. Taking a spin lock raises it to
//   DISPATCH_LEVEL and releasing it puts the old level back, so code that
//   asks KeGetCurrentIrql sees what the kernel would show it; a test (or
//   the operation feed) raises it to run a completion "at DPC level".
// - The top-level IRP (IoGetTopLevelIrp) is a per-thread pointer too: a
//   file system or the cache manager sets it around its nested requests.
// - Pool blocks carry their tag and size; the layer counts what is
//   outstanding per tag, so tests can show that every path frees what it
//   took, and can make allocations of one tag fail.
// - UNICODE_STRING holds UTF-16 code units (char16_t), not WCHAR: WCHAR is
//   UTF-32 here, and the kernel's strings are UTF-16 by definition.
// - Files (ZwCreateFile ...) are the layer's files (files.h) under NT names
//   of the form "\??\Q:\dir\name"; share modes are the layer's.
#pragma once

#include "platform/completion.h"
#include "platform/files.h"
#include "platform/types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef LONG NTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef char CCHAR;
typedef char16_t KWCHAR;

#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

// The status values the filter meets, with the kernel's numbers.
#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000)
#define STATUS_WAIT_0 static_cast<NTSTATUS>(0x00000000)
#define STATUS_ALERTED static_cast<NTSTATUS>(0x00000101)
#define STATUS_TIMEOUT static_cast<NTSTATUS>(0x00000102)
// STATUS_PENDING is completion.h's (the same value, as an OVERLAPPED's Internal).
#define STATUS_MORE_PROCESSING_REQUIRED static_cast<NTSTATUS>(0xC0000016)
#define STATUS_BUFFER_OVERFLOW static_cast<NTSTATUS>(0x80000005)
#define STATUS_NO_MORE_FILES static_cast<NTSTATUS>(0x80000006)
#define STATUS_UNSUCCESSFUL static_cast<NTSTATUS>(0xC0000001)
#define STATUS_NOT_IMPLEMENTED static_cast<NTSTATUS>(0xC0000002)
#define STATUS_INVALID_HANDLE static_cast<NTSTATUS>(0xC0000008)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000D)
#define STATUS_NO_SUCH_FILE static_cast<NTSTATUS>(0xC000000F)
#define STATUS_INVALID_DEVICE_REQUEST static_cast<NTSTATUS>(0xC0000010)
#define STATUS_END_OF_FILE static_cast<NTSTATUS>(0xC0000011)
#define STATUS_NO_MEMORY static_cast<NTSTATUS>(0xC0000017)
#define STATUS_ACCESS_DENIED static_cast<NTSTATUS>(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL static_cast<NTSTATUS>(0xC0000023)
#define STATUS_OBJECT_NAME_INVALID static_cast<NTSTATUS>(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND static_cast<NTSTATUS>(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION static_cast<NTSTATUS>(0xC0000035)
#define STATUS_OBJECT_PATH_NOT_FOUND static_cast<NTSTATUS>(0xC000003A)
#define STATUS_SHARING_VIOLATION static_cast<NTSTATUS>(0xC0000043)
#define STATUS_DISK_FULL static_cast<NTSTATUS>(0xC000007F)
#define STATUS_INSUFFICIENT_RESOURCES static_cast<NTSTATUS>(0xC000009A)
#define STATUS_FILE_IS_A_DIRECTORY static_cast<NTSTATUS>(0xC00000BA)
#define STATUS_NOT_SUPPORTED static_cast<NTSTATUS>(0xC00000BB)
#define STATUS_FILE_CORRUPT_ERROR static_cast<NTSTATUS>(0xC0000102)
#define STATUS_NOT_A_DIRECTORY static_cast<NTSTATUS>(0xC0000103)
#define STATUS_INVALID_LEVEL static_cast<NTSTATUS>(0xC0000148)

// --- IRQL and the thread's top-level IRP -----------------------------------------------

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

KIRQL KeGetCurrentIrql();
// Raising to a lower level, or lowering to a higher one, is a fault the
// kernel stops on: the layer aborts.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);

struct _IRP;
struct _IRP* IoGetTopLevelIrp();
void IoSetTopLevelIrp(struct _IRP* irp);

// --- Counted UTF-16 strings -----------------------------------------------------------

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes in use
  USHORT MaximumLength;  // bytes in Buffer
  KWCHAR* Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

void RtlInitEmptyUnicodeString(PUNICODE_STRING string, KWCHAR* buffer, USHORT bufferBytes);
// Points the string at a zero-terminated text (no copy).
void RtlInitUnicodeString(PUNICODE_STRING string, const KWCHAR* text);
// Copies as much of the source as the destination holds.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// STATUS_BUFFER_TOO_SMALL, and nothing appended, when it does not fit.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, const KWCHAR* text);
// Below, equal or above zero; with caseInsensitive, letters are compared
// upper-cased (simple case mapping of the basic planes).
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
KWCHAR RtlUpcaseUnicodeChar(KWCHAR c);

// Length of a zero-terminated UTF-16 text, in characters.
size_t KernelStringLength(const KWCHAR* text);

// A counted string that owns its fixed buffer of `Bytes` bytes, as the
// driver's names with their own buffers are declared.
template <USHORT Bytes>
struct FixedUnicodeString {
  FixedUnicodeString() { RtlInitEmptyUnicodeString(&string, buffer, Bytes); }
  FixedUnicodeString(const FixedUnicodeString&) = delete;
  FixedUnicodeString& operator=(const FixedUnicodeString&) = delete;
  UNICODE_STRING string;
  KWCHAR buffer[Bytes / sizeof(KWCHAR)] = {};
};

// --- Doubly linked lists ---------------------------------------------------------

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

void InitializeListHead(LIST_ENTRY* head);
bool IsListEmpty(const LIST_ENTRY* head);
void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry);
void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry);
void RemoveEntryList(LIST_ENTRY* entry);
// Null when the list is empty.
LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head);

#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// --- Pool memory --------------------------------------------------------------------

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

// A tag written as it reads in a debugger: PoolTag("FSlr").
constexpr ULONG PoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// Blocks are zero-filled by nothing: callers initialise what they use.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
// The tag must be the block's own: a mismatch is a fault the kernel stops on.
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

namespace platform {
namespace kernel {

// Blocks of the tag allocated and not yet freed (lookaside lists hold theirs
// until they are deleted); with tag 0, of every tag.
LONG OutstandingPoolBlocks(ULONG tag = 0);
// Makes the next `count` allocations of the tag fail (-1: all of them,
// 0: none again). Tag 0 means every tag; tag 0 with a count of 0 ends
// every failure that was asked for.
void FailPoolAllocations(ULONG tag, LONG count);

}  // namespace kernel
}  // namespace platform

// --- Lookaside lists --------------------------------------------------------------------

typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE type, SIZE_T bytes, ULONG tag);
typedef void (*PFREE_FUNCTION)(PVOID block);

struct KernelLookasideStack;

typedef struct _NPAGED_LOOKASIDE_LIST {
  USHORT Depth;         // how many free blocks the list keeps at most
  USHORT MaximumDepth;  // the kernel's own bound on Depth
  ULONG Size;
  ULONG Tag;
  POOL_TYPE Type;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  KernelLookasideStack* Stack;  // the free blocks, under its own lock
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

// Null routines take the pool's. Depth 0 means the kernel's default.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
// Frees every block the list still holds.
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
// A free block of the list, or a new one through its allocation routine.
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
// Keeps the block while fewer than Depth are held, else frees it.
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID block);
// Only a free block held by the list, or null: the first half of an
// allocation, for callers that decide themselves what happens next.
PVOID KernelPopLookasideList(PNPAGED_LOOKASIDE_LIST list);
// Free blocks the list holds now.
ULONG KernelLookasideListHeld(PNPAGED_LOOKASIDE_LIST list);

// --- Interlocked operations ----------------------------------------------------------

LONG InterlockedIncrement(std::atomic<LONG>* value);
LONG InterlockedDecrement(std::atomic<LONG>* value);
LONG InterlockedExchange(std::atomic<LONG>* value, LONG newValue);
LONG InterlockedCompareExchange(std::atomic<LONG>* value, LONG exchange, LONG comparand);

// --- Spin locks, mutexes and events --------------------------------------------------

struct KSPIN_LOCK {
  std::atomic_flag held = ATOMIC_FLAG_INIT;
};
typedef KSPIN_LOCK* PKSPIN_LOCK;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Raises to DISPATCH_LEVEL; a spin lock may not be taken above it.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);

// Holds a spin lock for a scope.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(KSPIN_LOCK& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &oldIrql_); }
  ~SpinLockGuard() { KeReleaseSpinLock(&lock_, oldIrql_); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;
  // The level the lock will put back.
  KIRQL PreviousIrql() const { return oldIrql_; }

 private:
  KSPIN_LOCK& lock_;
  KIRQL oldIrql_ = PASSIVE_LEVEL;
};

struct KernelWaitState;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

// A notification event stays set until cleared; a synchronisation event
// lets one waiter through and clears itself.
struct KEVENT {
  KEVENT();
  ~KEVENT();
  KEVENT(const KEVENT&) = delete;
  KEVENT& operator=(const KEVENT&) = delete;
  KernelWaitState* state;
  EVENT_TYPE type = NotificationEvent;
  bool signalled = false;
};
typedef KEVENT* PKEVENT;

// A mutex that its owning thread may take again (the kernel's mutex object).
struct KMUTEX {
  KMUTEX();
  ~KMUTEX();
  KMUTEX(const KMUTEX&) = delete;
  KMUTEX& operator=(const KMUTEX&) = delete;
  KernelWaitState* state;
  const void* owner = nullptr;
  LONG recursion = 0;
};
typedef KMUTEX* PKMUTEX;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _MODE { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE;

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
LONG KeResetEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

void KeInitializeMutex(PKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);

// Waits at PASSIVE_LEVEL (or APC_LEVEL); a timeout is a relative time in
// 100 ns units when negative, null for none. STATUS_SUCCESS or
// STATUS_TIMEOUT. Waiting with a non-zero timeout above APC_LEVEL aborts.
NTSTATUS KeWaitForSingleObject(PKEVENT event, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForSingleObject(PKMUTEX mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);

// Holds a kernel mutex for a scope.
class KernelMutexGuard {
 public:
  explicit KernelMutexGuard(KMUTEX& mutex) : mutex_(mutex) {
    KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~KernelMutexGuard() { KeReleaseMutex(&mutex_, FALSE); }
  KernelMutexGuard(const KernelMutexGuard&) = delete;
  KernelMutexGuard& operator=(const KernelMutexGuard&) = delete;

 private:
  KMUTEX& mutex_;
};

// --- System time -------------------------------------------------------------------------

// The system time: 100 ns units since 1601, UTC (a FILETIME's value).
void KeQuerySystemTime(PLARGE_INTEGER time);

namespace platform {
namespace kernel {

// Fixes the system time the kernel reports at this value, which then
// advances by `step` at each reading; a value of 0 gives the real clock back.
void SetSystemTimeForTesting(LONGLONG time, LONGLONG step = 0);

}  // namespace kernel
}  // namespace platform

// --- System threads -------------------------------------------------------------------

typedef void (*PKSTART_ROUTINE)(PVOID context);

// Starts the routine in a thread of its own at PASSIVE_LEVEL; the handle is
// closed with ZwClose and waited on with ZwWaitForSingleObject.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, PVOID objectAttributes, HANDLE process,
                              PVOID clientId, PKSTART_ROUTINE startRoutine, PVOID startContext);
// Waits for a thread handle of PsCreateSystemThread to end.
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout);

// --- The debugger ----------------------------------------------------------------------

// Prints to the kernel debugger: a printf format with the kernel's additions
// %ws and %wZ (a zero-terminated UTF-16 text, a PUNICODE_STRING) and the
// size prefix I64. The text goes to the debugger sink, standard error by
// default.
ULONG DbgPrint(const char* format, ...);

namespace platform {
namespace kernel {

typedef void (*DebuggerSink)(const char* text);
// Installs where DbgPrint's texts go (null: standard error); returns the
// previous sink.
DebuggerSink SetDebuggerSink(DebuggerSink sink);

}  // namespace kernel
}  // namespace platform

// --- Files ---------------------------------------------------------------------------

typedef struct _IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_CASE_INSENSITIVE 0x00000040u
#define OBJ_KERNEL_HANDLE 0x00000200u

void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags, HANDLE root,
                                PVOID security);

#define FILE_APPEND_DATA 0x00000004u

#define FILE_SUPERSEDE 0u
#define FILE_OPEN 1u
#define FILE_CREATE 2u
#define FILE_OPEN_IF 3u
#define FILE_OVERWRITE 4u
#define FILE_OVERWRITE_IF 5u

#define FILE_SUPERSEDED 0u
#define FILE_OPENED 1u
#define FILE_CREATED 2u
#define FILE_OVERWRITTEN 3u
#define FILE_EXISTS 4u
#define FILE_DOES_NOT_EXIST 5u

#define FILE_DIRECTORY_FILE 0x00000001u
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020u
// The name's last component is never followed where it is a link: a link
// fails to open (STATUS_ACCESS_DENIED).
#define FILE_OPEN_REPARSE_POINT 0x00200000u

// A file object: what the kernel's file handles refer to. The layer's
// fields are the ones the filter reads; the file systems of the model set
// FsContext to their common header.
typedef struct _FSRTL_COMMON_FCB_HEADER {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER FileSize;
  LARGE_INTEGER ValidDataLength;
} FSRTL_COMMON_FCB_HEADER, *PFSRTL_COMMON_FCB_HEADER;

#define FO_VOLUME_OPEN 0x00400000u

typedef struct _FILE_OBJECT {
  struct _DEVICE_OBJECT* DeviceObject;
  PVOID FsContext;
  struct _FILE_OBJECT* RelatedFileObject;
  UNICODE_STRING FileName;
  ULONG Flags;
  HANDLE LayerHandle;  // the layer's file handle behind a file object of ZwCreateFile
} FILE_OBJECT, *PFILE_OBJECT;

// Files by NT name ("\??\" and a Windows path): desired access
// FILE_READ_DATA, FILE_APPEND_DATA and SYNCHRONIZE, dispositions FILE_OPEN
// and FILE_OPEN_IF; a share access of 0 lets no other open of the file in
// this process succeed. Anything else fails with STATUS_NOT_SUPPORTED.
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength);
// Without a byte offset a handle opened for appending writes at the end.
// A write fails whole: nothing of a failed write stays in the file.
// A read at the end of the file fails with STATUS_END_OF_FILE.
NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK ioStatus,
                     const void* buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key);
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext, PIO_STATUS_BLOCK ioStatus,
                    PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key);
NTSTATUS ZwClose(HANDLE handle);

// The file object of a file handle of ZwCreateFile, with a reference that
// ObDereferenceObject gives back.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, PVOID objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
void ObDereferenceObject(PVOID object);

// --- Devices, IRPs and their stack locations ------------------------------------------------

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IRP_PAGING_IO 0x00000002u
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040u

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef enum _FILE_INFORMATION_CLASS {
  FileDirectoryInformation = 1,
  FileBothDirectoryInformation = 3,
  FileNameInformation = 9,
  FileRenameInformation = 10,
  FileDispositionInformation = 13,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
  FileValidDataLengthInformation = 39,
} FILE_INFORMATION_CLASS;

typedef struct _FILE_NAME_INFORMATION {
  ULONG FileNameLength;  // bytes
  KWCHAR FileName[1];
} FILE_NAME_INFORMATION, *PFILE_NAME_INFORMATION;

// The buffers of the set-information requests the filter reads.
typedef struct _FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFORMATION;
typedef struct _FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION;
typedef struct _FILE_ALLOCATION_INFORMATION {
  LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFORMATION;
typedef struct _FILE_VALID_DATA_LENGTH_INFORMATION {
  LARGE_INTEGER ValidDataLength;
} FILE_VALID_DATA_LENGTH_INFORMATION;
typedef struct _FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // bytes
  KWCHAR FileName[1];
} FILE_RENAME_INFORMATION;

typedef struct _FILE_BOTH_DIR_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;  // bytes
  ULONG EaSize;
  CCHAR ShortNameLength;
  KWCHAR ShortName[12];
  KWCHAR FileName[1];
} FILE_BOTH_DIR_INFORMATION, *PFILE_BOTH_DIR_INFORMATION;

#define IRP_MN_QUERY_DIRECTORY 0x01
#define SL_RESTART_SCAN 0x01
#define SL_RETURN_SINGLE_ENTRY 0x02
#define IRP_SYNCHRONOUS_API 0x00000004u

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _IRP IRP, *PIRP;

typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);

// The parameters of a stack location: four pointer-sized words, read as the
// request's own fields.
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ACCESS_MASK DesiredAccess;  // of the create's security context
      alignas(8) ULONG Options;   // the disposition in the top byte
      alignas(8) USHORT FileAttributes;
      USHORT ShareAccess;
      alignas(8) ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      alignas(8) ULONG Key;
      alignas(8) LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      alignas(8) FILE_INFORMATION_CLASS FileInformationClass;
      alignas(8) struct _FILE_OBJECT* FileObject;
      alignas(8) BOOLEAN ReplaceIfExists;
    } SetFile;
    struct {
      ULONG Length;
      alignas(8) FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      alignas(8) PUNICODE_STRING FileName;  // the search pattern
      alignas(8) FILE_INFORMATION_CLASS FileInformationClass;
      alignas(8) ULONG FileIndex;
    } QueryDirectory;
    struct {
      ULONG_PTR Argument1;
      ULONG_PTR Argument2;
      ULONG_PTR Argument3;
      ULONG_PTR Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

#define KERNEL_IRP_STACK_SIZE 4

struct _IRP {
  ULONG Flags;
  IO_STATUS_BLOCK IoStatus;
  BOOLEAN PendingReturned;
  CCHAR StackCount;
  CCHAR CurrentLocation;  // StackCount down to 1; the current location's index is CurrentLocation - 1
  PVOID SystemBuffer;     // the buffer of a set- or query-information request
  PVOID UserBuffer;       // the buffer of a directory query
  PIO_STATUS_BLOCK UserIosb;
  PFILE_OBJECT OriginalFileObject;
  KPROCESSOR_MODE RequestorMode;
  IO_STACK_LOCATION Stack[KERNEL_IRP_STACK_SIZE];
};

typedef struct _DRIVER_OBJECT {
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  struct _FAST_IO_DISPATCH* FastIoDispatch;
} DRIVER_OBJECT, *PDRIVER_OBJECT;

struct _DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject;
  PVOID DeviceExtension;
  ULONG DeviceType;
  CCHAR StackSize;
};

// A request of `stackSize` locations whose current location is the first
// one a driver fills (as IoAllocateIrp leaves it); freed with IoFreeIrp.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
void IoSkipCurrentIrpStackLocation(PIRP irp);
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel);
void IoMarkIrpPending(PIRP irp);
// Makes the next location current and calls the device's dispatch routine
// for its major function.
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
// Runs the completion routines of the locations above the current one,
// nearest first, each at the caller's IRQL; a routine that answers
// STATUS_MORE_PROCESSING_REQUIRED ends the walk.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);

// --- Fast I/O and the FsFilter callbacks --------------------------------------------------

typedef BOOLEAN (*PFAST_IO_WRITE)(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length, BOOLEAN wait,
                                  ULONG lockKey, PVOID buffer, PIO_STATUS_BLOCK ioStatus, PDEVICE_OBJECT device);
typedef BOOLEAN (*PFAST_IO_MDL_WRITE_COMPLETE)(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, PVOID mdlChain,
                                               PDEVICE_OBJECT device);
typedef BOOLEAN (*PFAST_IO_PREPARE_MDL_WRITE)(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length,
                                              ULONG lockKey, PVOID* mdlChain, PIO_STATUS_BLOCK ioStatus,
                                              PDEVICE_OBJECT device);
typedef BOOLEAN (*PFAST_IO_WRITE_COMPRESSED)(PFILE_OBJECT fileObject, PLARGE_INTEGER fileOffset, ULONG length,
                                             ULONG lockKey, PVOID buffer, PVOID* mdlChain, PIO_STATUS_BLOCK ioStatus,
                                             PVOID compressedDataInfo, ULONG compressedDataInfoLength,
                                             PDEVICE_OBJECT device);

// The fast-I/O slots of the write path the filter records; the other slots
// only pass down and are not modelled.
typedef struct _FAST_IO_DISPATCH {
  ULONG SizeOfFastIoDispatch;
  PFAST_IO_WRITE FastIoWrite;
  PFAST_IO_PREPARE_MDL_WRITE PrepareMdlWrite;
  PFAST_IO_MDL_WRITE_COMPLETE MdlWriteComplete;
  PFAST_IO_WRITE_COMPRESSED FastIoWriteCompressed;
  PFAST_IO_MDL_WRITE_COMPLETE MdlWriteCompleteCompressed;
} FAST_IO_DISPATCH, *PFAST_IO_DISPATCH;

#define FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION 0xFF
#define FS_FILTER_RELEASE_FOR_SECTION_SYNCHRONIZATION 0xFE
#define FS_FILTER_ACQUIRE_FOR_MOD_WRITE 0xFD
#define FS_FILTER_RELEASE_FOR_MOD_WRITE 0xFC
#define FS_FILTER_ACQUIRE_FOR_CC_FLUSH 0xFB
#define FS_FILTER_RELEASE_FOR_CC_FLUSH 0xFA

#define SyncTypeOther 0
#define SyncTypeCreateSection 1

#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_EXECUTE_WRITECOPY 0x80u

typedef struct _FS_FILTER_CALLBACK_DATA {
  ULONG SizeOfFsFilterCallbackData;
  UCHAR Operation;
  UCHAR Reserved;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  struct {
    ULONG SyncType;
    ULONG PageProtection;
  } AcquireForSectionSynchronization;
  LARGE_INTEGER EndingOffset;  // of an acquire for the modified-page writer
} FS_FILTER_CALLBACK_DATA, *PFS_FILTER_CALLBACK_DATA;
