// The change monitor's driver-wide state, the device extension of its
// filter devices, and the names of its pool tags and fixed capacities
// (its error codes are in FilterResults.h).
//
// The filter is kernel code in form (platform/kernel.h): one set of
// driver-wide state, reached by every routine through QVRDriver(). A
// FilterDriverInstance brings that state up and takes it down again; a
// kernel driver has no unload, but a program (and every test) ends, and
// then everything the state holds is freed, so the pool accounting shows
// any block a path forgot.
#pragma once

#include "filter/FilterResults.h"
#include "platform/kernel.h"

#include <atomic>

struct DriverLogRecord;
struct FilterRuleTable;

// --- Fixed sizes ---

constexpr ULONG kRecordBufferBytes = 1120;
constexpr USHORT kRecordLookasideDepth = 100;
constexpr LONG kPendingRecordLimit = 96000;
constexpr LONG kHighWaterRecords = 1000;
constexpr USHORT kDeviceNameBytes = 200;
constexpr USHORT kFileNameBytes = 1536;
constexpr ULONG kOutputBufferBytes = 65534;
constexpr ULONG kOutputBufferChars = kOutputBufferBytes / sizeof(KWCHAR);

// --- Pool tags ---

constexpr ULONG kTagRecord = PoolTag("FSlr");       // records and name-cache entries
constexpr ULONG kTagNames = PoolTag("FSpy");        // device arrays and name buffers
constexpr ULONG kTagTable = PoolTag("DHtb");        // rule table headers
constexpr ULONG kTagBuckets = PoolTag("DHtn");      // rule table bucket arrays
constexpr ULONG kTagNode = PoolTag("DHnd");         // rule nodes
constexpr ULONG kTagNodeName = PoolTag("DHst");     // rule node names

// --- The device extension of every filter device ---

constexpr ULONG kVolumeMounted = 0x1;
constexpr ULONG kVolumeRecorded = 0x2;
constexpr ULONG kVolumeListed = 0x8;

struct FilterDeviceExtension {
  PDEVICE_OBJECT ownDevice = nullptr;
  PDEVICE_OBJECT attachedToDevice = nullptr;
  PDEVICE_OBJECT diskDevice = nullptr;
  LIST_ENTRY volumeListLinks{};
  ULONG flags = 0;
  FixedUnicodeString<kDeviceNameBytes> deviceName;
};

// --- Driver-wide state ---

constexpr ULONG kNameCacheBuckets = 128;

struct NameCacheBucket {
  LIST_ENTRY head;
  KSPIN_LOCK lock;
};

struct FilterDriverState {
  // Records (DriverLogRecord.cpp).
  NPAGED_LOOKASIDE_LIST recordLookaside{};
  std::atomic<LONG> pendingCount{0};
  KSPIN_LOCK recordAllocationLock;
  KSPIN_LOCK errorLock;
  ULONG lastErrorCode = 0;
  NTSTATUS lastErrorStatus = STATUS_SUCCESS;

  // Pending queue and writer (FilterLogLine.cpp).
  LIST_ENTRY pendingQueue{};
  KSPIN_LOCK pendingQueueLock;
  KEVENT wakeEvent;
  KEVENT passDoneEvent;
  KWCHAR* outputBuffer = nullptr;
  FixedUnicodeString<kFileNameBytes> logFileName;
  KMUTEX logFileNameMutex;
  KSPIN_LOCK logFileObjectLock;
  PFILE_OBJECT logFileObject = nullptr;
  bool writerHoldsLog = false;
  bool logOpened = true;
  KMUTEX shutdownMutex;
  HANDLE writerThread = nullptr;
  std::atomic<bool> writerStopping{false};
  // Pass requests and the passes that served them, under the queue's lock:
  // a waiting requester returns once a pass that began after its request
  // has ended.
  ULONGLONG passRequests = 0;
  ULONGLONG passesServed = 0;

  // Name cache (RecordNames.cpp).
  NameCacheBucket nameCache[kNameCacheBuckets];
  std::atomic<LONG> nameEntryCount{0};

  // Control device open flag (taken for good by a shutdown flush).
  KSPIN_LOCK controlOpenLock;
  LONG controlDeviceFree = 1;
  // Control requests are served one at a time (ControlDevice.cpp).
  KMUTEX controlRequestMutex;

  // The service key (DriverEntry.cpp): a copy of its path in a pool buffer
  // of its length plus 2 bytes (empty when that could not be had), and its
  // value Start, 0xFFFFFFFF until read.
  UNICODE_STRING serviceKeyPath{};
  ULONG startValue = 0xFFFFFFFFu;

  // Rule tables (FilterRuleTable.cpp).
  FilterRuleTable* filterTable = nullptr;
  KSPIN_LOCK filterTableLock;
  FilterRuleTable* blacklistTable = nullptr;
  KSPIN_LOCK blacklistTableLock;
  FixedUnicodeString<kFileNameBytes> filterFileName;
  FixedUnicodeString<kFileNameBytes> blacklistFileName;
};

// The state of the running driver; only valid while a FilterDriverInstance
// lives.
FilterDriverState& QVRDriver();

// Brings the driver-wide state up as the driver's entry does (locks,
// events, queue, lookaside list, name cache, output buffer) and takes it
// down again: the writer thread is stopped, every queued record, cached name
// and loaded table freed, the lookaside list deleted.
class FilterDriverInstance {
 public:
  FilterDriverInstance();
  ~FilterDriverInstance();
  FilterDriverInstance(const FilterDriverInstance&) = delete;
  FilterDriverInstance& operator=(const FilterDriverInstance&) = delete;

  // False when the output buffer could not be had (STATUS_NO_MEMORY).
  bool IsOk() const { return ok_; }

  // Starts the writer thread (QVRStartWriterWorker).
  [[nodiscard]] NTSTATUS StartWriter();
  // Sets the log file name (an NT path) as the service-key value LogFile does.
  void SetLogFileName(const KWCHAR* name);

 private:
  void StopWriter();
  FilterDriverState state_;
  bool ok_ = false;
};
