// The kernel model of kernel.h on threads, mutexes and condition variables.
#include "platform/kernel.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/system.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The end of the line for misuse by the modelled driver, such as a wrong IRQL or a double free: it
// reports and aborts rather than returning a status the caller might ignore.
[[noreturn]] void KernelStop(const char* what) {
  fprintf(stderr, "kernel model: %s\n", what);
  abort();
}

// Per thread, standing in for the per-processor level of a real kernel. It is bookkeeping for the
// checks and does not keep other threads from running.
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
thread_local PIRP topLevelIrp = nullptr;

// --- Pool accounting ---

constexpr uint64_t kPoolMagic = 0x6c6f6f506c4b6d4dull;

// Sits directly in front of each pool block. ExAllocatePoolWithTag returns the address just past
// it and ExFreePoolWithTag steps back by one header to find it.
struct PoolHeader {
  uint64_t magic;
  ULONG tag;
  ULONG reserved;
  SIZE_T bytes;
  uint64_t padding;  // keeps the caller's block 16-byte aligned
};
static_assert(sizeof(PoolHeader) % 16 == 0, "pool blocks stay aligned");

// Shared by the allocator and the test hooks; both maps are touched only with lock held.
struct PoolBook {
  std::mutex lock;
  std::map<ULONG, LONG> outstanding;
  std::map<ULONG, LONG> failures;  // tag (0: any) -> allocations to fail, -1 all
};

// A function-local static is built on first use, so pool calls made during static initialization
// find it ready.
PoolBook& Pool() {
  static PoolBook book;
  return book;
}

// Decides whether this allocation is to fail and uses up one planned failure. The caller holds
// book.lock. The block's own tag is tried before the entry for tag 0; with a count of 2 the next
// two calls fail, after which the entry stays at 0 and is passed over, while -1 is not counted
// down and fails until changed.
bool ShouldFail(PoolBook& book, ULONG tag) {
  for (ULONG key : {tag, 0u}) {
    auto found = book.failures.find(key);
    if (found == book.failures.end() || found->second == 0) continue;
    if (found->second > 0) --found->second;
    return true;
  }
  return false;
}

// --- Time ---

std::mutex clockLock;
// Zero means the real clock is in use. Both values are guarded by clockLock.
LONGLONG fixedTime = 0;
LONGLONG fixedStep = 0;

// --- Debugger ---

std::atomic<platform::kernel::DebuggerSink> debuggerSink{nullptr};

// --- Handles of threads and files ---

struct KernelHandle {
  // Set by the creator of the record; it tells which of the members below are in use.
  enum Kind { kThread, kFile } kind;
  std::thread thread;
  FILE_OBJECT file{};
  bool append = false;
  // Starts at 1 for the open handle itself; ObReferenceObjectByHandle adds to it and
  // ReleaseFileHandle takes away.
  std::atomic<LONG> references{1};
};

// Guards the table, not the records in it. It is not recursive, so code that holds it must not
// call FindHandle, AddHandle or ReleaseFileHandle.
std::mutex handleLock;
std::map<HANDLE, std::unique_ptr<KernelHandle>>& Handles() {
  static std::map<HANDLE, std::unique_ptr<KernelHandle>> handles;
  return handles;
}

// Returns a pointer that outlives the lock, so the caller must make sure the handle is not closed
// while the record is in use.
KernelHandle* FindHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(handleLock);
  auto found = Handles().find(handle);
  return found == Handles().end() ? nullptr : found->second.get();
}

// The record's own address serves as the handle, which makes it unique for as long as the record
// lives.
HANDLE AddHandle(std::unique_ptr<KernelHandle> object) {
  std::lock_guard<std::mutex> guard(handleLock);
  HANDLE handle = object.get();
  Handles()[handle] = std::move(object);
  return handle;
}

// Call it directly after the failed operation, since a later call may overwrite the last error.
// Errors without a counterpart here become STATUS_UNSUCCESSFUL.
NTSTATUS StatusOfLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_SHARING_VIOLATION:
      return STATUS_SHARING_VIOLATION;
    case ERROR_NOT_SUPPORTED:
      return STATUS_NOT_SUPPORTED;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return STATUS_DISK_FULL;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Joins UTF-16 surrogate pairs into one wide character, as wchar_t holds 32 bits on Linux. D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The bound on i + 1 keeps a high surrogate
// at the end from reading past the text.
std::wstring WideOf(const KWCHAR* units, size_t count) {
  std::wstring out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// Goes through WideOf first, so a surrogate pair becomes one four-byte sequence. U+00E9 takes the
// two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8Of(std::string& out, const KWCHAR* units, size_t count) {
  for (wchar_t c : WideOf(units, count)) {
    uint32_t v = static_cast<uint32_t>(c);
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (v >> 6)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (v >> 12)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (v >> 18)));
      out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
}

}  // namespace

// --- IRQL ---

KIRQL KeGetCurrentIrql() { return currentIrql; }

// Raising to the present level is allowed, which is what lets spin locks nest. The old level goes
// to the caller, who must hand it back to KeLowerIrql.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  if (newIrql < currentIrql) KernelStop("IRQL raised to a lower level");
  *oldIrql = currentIrql;
  currentIrql = newIrql;
}

// The counterpart check: a level above the present one means the raise and lower calls are out of
// order.
void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > currentIrql) KernelStop("IRQL lowered to a higher level");
  currentIrql = newIrql;
}

PIRP IoGetTopLevelIrp() { return topLevelIrp; }
void IoSetTopLevelIrp(PIRP irp) { topLevelIrp = irp; }

// --- Strings ---

size_t KernelStringLength(const KWCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Both sizes are in bytes, not characters, and the buffer stays the caller's.
void RtlInitEmptyUnicodeString(PUNICODE_STRING string, KWCHAR* buffer, USHORT bufferBytes) {
  string->Length = 0;
  string->MaximumLength = bufferBytes;
  string->Buffer = buffer;
}

// Points at the text without copying it, so the text must outlive the string. A null text gives an
// empty string with no room.
void RtlInitUnicodeString(PUNICODE_STRING string, const KWCHAR* text) {
  size_t bytes = text == nullptr ? 0 : KernelStringLength(text) * sizeof(KWCHAR);
  // Keeps Length even and leaves two bytes for the terminator: 0xFFFC + 2 = 0xFFFE still fits a
  // USHORT.
  if (bytes > 0xFFFC) bytes = 0xFFFC;
  string->Length = static_cast<USHORT>(bytes);
  string->MaximumLength = static_cast<USHORT>(text == nullptr ? 0 : bytes + sizeof(KWCHAR));
  string->Buffer = const_cast<KWCHAR*>(text);
}

// Cuts the text to the room there is and reports nothing about it; a null source empties the
// destination.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr) {
    destination->Length = 0;
    return;
  }
  USHORT bytes = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
  // Drops a trailing odd byte, so half a character is not copied. With 8 source bytes and a
  // MaximumLength of 5, 5 becomes 4: two characters, and no terminator as 6 exceeds 5.
  bytes &= ~static_cast<USHORT>(1);
  memmove(destination->Buffer, source->Buffer, bytes);
  destination->Length = bytes;
  // As the kernel does: a terminator when there is room for one.
  if (bytes + sizeof(KWCHAR) <= destination->MaximumLength) destination->Buffer[bytes / sizeof(KWCHAR)] = 0;
}

// All or nothing: when the sum does not fit, the destination is left as it was. A Length of 6 plus
// 4 bytes fits a MaximumLength of 10 exactly, but then without a terminator, so readers must go by
// Length.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source->Length == 0) return STATUS_SUCCESS;
  if (static_cast<size_t>(destination->Length) + source->Length > destination->MaximumLength)
    return STATUS_BUFFER_TOO_SMALL;
  memmove(destination->Buffer + destination->Length / sizeof(KWCHAR), source->Buffer, source->Length);
  destination->Length = static_cast<USHORT>(destination->Length + source->Length);
  if (static_cast<size_t>(destination->Length) + sizeof(KWCHAR) <= destination->MaximumLength)
    destination->Buffer[destination->Length / sizeof(KWCHAR)] = 0;
  return STATUS_SUCCESS;
}

// A null text counts as empty and succeeds, because RtlInitUnicodeString gives it a Length of 0.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, const KWCHAR* text) {
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, text);
  return RtlAppendUnicodeStringToString(destination, &source);
}

// ASCII is mapped by arithmetic and so does not depend on the locale; the rest goes through
// towupper, which does. A result beyond 16 bits is dropped in favour of the original unit.
KWCHAR RtlUpcaseUnicodeChar(KWCHAR c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<KWCHAR>(c - 32) : c;
  wchar_t upper = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));
  return upper <= 0xFFFF ? static_cast<KWCHAR>(upper) : c;
}

// The sign gives the order: the first differing unit decides, and otherwise the shorter string
// comes first, so "ab" against "abc" gives -1. Case folding happens per unit and leaves both
// strings unchanged.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  size_t na = a->Length / sizeof(KWCHAR), nb = b->Length / sizeof(KWCHAR);
  for (size_t i = 0; i < na && i < nb; ++i) {
    KWCHAR ca = a->Buffer[i], cb = b->Buffer[i];
    if (caseInsensitive) {
      ca = RtlUpcaseUnicodeChar(ca);
      cb = RtlUpcaseUnicodeChar(cb);
    }
    if (ca != cb) return static_cast<LONG>(ca) - static_cast<LONG>(cb);
  }
  return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

// --- Pool ---

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T bytes, ULONG tag) {
  PoolBook& book = Pool();
  {
    std::lock_guard<std::mutex> guard(book.lock);
    // Planned failures come before the count is raised, so a refused allocation leaves the books
    // untouched.
    if (ShouldFail(book, tag)) return nullptr;
    ++book.outstanding[tag];
  }
  // A request for zero bytes still reserves one, so the returned pointer has memory of its own
  // behind it.
  auto* header = static_cast<PoolHeader*>(malloc(sizeof(PoolHeader) + (bytes == 0 ? 1 : bytes)));
  if (header == nullptr) {
    std::lock_guard<std::mutex> guard(book.lock);
    // Takes back the count made before malloc, or the failed request would later look like a leak.
    --book.outstanding[tag];
    return nullptr;
  }
  header->magic = kPoolMagic;
  header->tag = tag;
  header->bytes = bytes;
  return header + 1;
}

// A tag of 0 skips the tag comparison, which is how ExFreePool frees a block whose tag it does not
// know.
void ExFreePoolWithTag(PVOID block, ULONG tag) {
  if (block == nullptr) KernelStop("null pool block freed");
  PoolHeader* header = static_cast<PoolHeader*>(block) - 1;
  if (header->magic != kPoolMagic) KernelStop("pool block freed twice or never allocated");
  if (tag != 0 && header->tag != tag) KernelStop("pool block freed with another tag");
  // Cleared before the memory goes back, so the header no longer passes for that of a live block.
  header->magic = 0;
  {
    PoolBook& book = Pool();
    std::lock_guard<std::mutex> guard(book.lock);
    // Counted by the tag in the header, as the argument may be 0. It has to be read before the
    // header is freed.
    --book.outstanding[header->tag];
  }
  free(header);
}

void ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }

namespace platform {
namespace kernel {

// Tag 0 asks for the sum over every tag. Blocks kept on a lookaside list that uses the default
// routines still count, since they have not gone back to the pool.
LONG OutstandingPoolBlocks(ULONG tag) {
  PoolBook& book = Pool();
  std::lock_guard<std::mutex> guard(book.lock);
  if (tag != 0) {
    auto found = book.outstanding.find(tag);
    return found == book.outstanding.end() ? 0 : found->second;
  }
  LONG total = 0;
  for (const auto& entry : book.outstanding) total += entry.second;
  return total;
}

// Plans failures for ShouldFail. Tag 0 with count 0 clears the whole plan, while a count of 0 for
// another tag switches off that tag's entry alone.
void FailPoolAllocations(ULONG tag, LONG count) {
  PoolBook& book = Pool();
  std::lock_guard<std::mutex> guard(book.lock);
  if (tag == 0 && count == 0)
    book.failures.clear();
  else
    book.failures[tag] = count;
}

}  // namespace kernel
}  // namespace platform

// --- Lookaside lists ---

struct KernelLookasideStack {
  // Guards blocks, the freed blocks kept for reuse.
  std::mutex lock;
  std::vector<PVOID> blocks;
};

// Each list needs a matching ExDeleteNPagedLookasideList, which frees the stack created here and
// the blocks on it.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG, SIZE_T size, ULONG tag, USHORT depth) {
  // Depth is the number of freed blocks the list keeps: 0 becomes 4, and a request for 1000 is cut
  // to 256 below.
  list->Depth = depth == 0 ? 4 : depth;
  list->MaximumDepth = 256;
  if (list->Depth > list->MaximumDepth) list->Depth = list->MaximumDepth;
  list->Size = static_cast<ULONG>(size);
  list->Tag = tag;
  list->Type = NonPagedPool;
  list->Allocate = allocate != nullptr ? allocate : ExAllocatePoolWithTag;
  list->Free = free != nullptr ? free : ExFreePool;
  list->Stack = new KernelLookasideStack;
}

// Gives the kept blocks back through the list's own Free routine. Blocks still in a caller's hands
// are not known here. Clearing Stack turns a second delete into a no-op.
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  if (list->Stack == nullptr) return;
  for (PVOID block : list->Stack->blocks) list->Free(block);
  delete list->Stack;
  list->Stack = nullptr;
}

// Takes the block freed last, or returns null when the list is empty. It does not fall back to
// Allocate, which is left to ExAllocateFromNPagedLookasideList.
PVOID KernelPopLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  std::lock_guard<std::mutex> guard(list->Stack->lock);
  if (list->Stack->blocks.empty()) return nullptr;
  PVOID block = list->Stack->blocks.back();
  list->Stack->blocks.pop_back();
  return block;
}

// The result can still be null when Allocate fails. A reused block keeps whatever its last user
// left in it.
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  PVOID block = KernelPopLookasideList(list);
  return block != nullptr ? block : list->Allocate(list->Type, list->Size, list->Tag);
}

// Keeps the block while fewer than Depth are held. The inner scope ends the lock before Free is
// called, so a Free routine of the caller's own does not run under it.
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID block) {
  {
    std::lock_guard<std::mutex> guard(list->Stack->lock);
    if (list->Stack->blocks.size() < list->Depth) {
      list->Stack->blocks.push_back(block);
      return;
    }
  }
  list->Free(block);
}

ULONG KernelLookasideListHeld(PNPAGED_LOOKASIDE_LIST list) {
  std::lock_guard<std::mutex> guard(list->Stack->lock);
  return static_cast<ULONG>(list->Stack->blocks.size());
}

// --- Interlocked ---

LONG InterlockedIncrement(std::atomic<LONG>* value) { return ++*value; }
LONG InterlockedDecrement(std::atomic<LONG>* value) { return --*value; }
LONG InterlockedExchange(std::atomic<LONG>* value, LONG newValue) { return value->exchange(newValue); }
// Returns the value found before the call in both cases: a failed exchange writes the current
// value into comparand, and a successful one means comparand already equalled it.
LONG InterlockedCompareExchange(std::atomic<LONG>* value, LONG exchange, LONG comparand) {
  value->compare_exchange_strong(comparand, exchange);
  return comparand;
}

// --- Spin locks ---

void KeInitializeSpinLock(PKSPIN_LOCK lock) { lock->held.clear(); }

// Raises the level before spinning, as a kernel does. Taking a second lock at DISPATCH_LEVEL is
// fine, but taking the same one twice spins for ever because no owner is recorded.
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  if (currentIrql > DISPATCH_LEVEL) KernelStop("spin lock taken above DISPATCH_LEVEL");
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  while (lock->held.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
  // Let go before the level drops, so the lock is not held below DISPATCH_LEVEL. Release order
  // pairs with the acquire in KeAcquireSpinLock, so the next holder sees the writes made under the
  // lock.
  lock->held.clear(std::memory_order_release);
  KeLowerIrql(oldIrql);
}

// --- Events and mutexes ---

struct KernelWaitState {
  // Guards the fields of the event or mutex that owns this state; changed is waited on with it.
  std::mutex lock;
  std::condition_variable changed;
};

// The state is made by the constructor, not by KeInitializeEvent or KeInitializeMutex, so these
// objects must be properly constructed before they are initialized.
KEVENT::KEVENT() : state(new KernelWaitState) {}
KEVENT::~KEVENT() { delete state; }
KMUTEX::KMUTEX() : state(new KernelWaitState) {}
KMUTEX::~KMUTEX() { delete state; }

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> guard(event->state->lock);
  event->type = type;
  event->signalled = state != FALSE;
}

// Wakes all waiters whatever the event's type. They check again one at a time under the lock, so
// for a SynchronizationEvent the first one through clears the signal and the others go back to
// sleep. Returns the state before the call.
LONG KeSetEvent(PKEVENT event, LONG, BOOLEAN) {
  std::lock_guard<std::mutex> guard(event->state->lock);
  LONG previous = event->signalled ? 1 : 0;
  event->signalled = true;
  event->state->changed.notify_all();
  return previous;
}

void KeClearEvent(PKEVENT event) {
  std::lock_guard<std::mutex> guard(event->state->lock);
  event->signalled = false;
}

// Unlike KeClearEvent, tells the caller whether the event had been set.
LONG KeResetEvent(PKEVENT event) {
  std::lock_guard<std::mutex> guard(event->state->lock);
  LONG previous = event->signalled ? 1 : 0;
  event->signalled = false;
  return previous;
}

// Just a snapshot: another thread may change the event as soon as the lock is released.
LONG KeReadStateEvent(PKEVENT event) {
  std::lock_guard<std::mutex> guard(event->state->lock);
  return event->signalled ? 1 : 0;
}

namespace {

// The deadline of a relative kernel timeout; null waits for ever.
bool DeadlineOf(PLARGE_INTEGER timeout, std::chrono::steady_clock::time_point& deadline) {
  // False means no deadline was set, and the caller then makes the IRQL check for an endless wait
  // itself.
  if (timeout == nullptr) return false;
  if (timeout->QuadPart > 0) KernelStop("absolute wait times are not modelled");
  // A zero timeout only polls and does not block, so it is allowed at a raised level.
  if (timeout->QuadPart != 0 && currentIrql > APC_LEVEL) KernelStop("wait above APC_LEVEL");
  // Relative times are negative counts of 100 ns: -10000 becomes 10000 * 100 = 1000000 ns, one
  // millisecond. The steady clock keeps changes of the system time out of it.
  deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(-timeout->QuadPart * 100);
  return true;
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PKEVENT event, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  std::chrono::steady_clock::time_point deadline;
  bool timed = DeadlineOf(timeout, deadline);
  if (!timed && currentIrql > APC_LEVEL) KernelStop("wait above APC_LEVEL");
  std::unique_lock<std::mutex> guard(event->state->lock);
  // Tested again after each wake-up, which covers spurious ones and signals another waiter has
  // already taken.
  auto ready = [event] { return event->signalled; };
  if (timed) {
    if (!event->state->changed.wait_until(guard, deadline, ready)) return STATUS_TIMEOUT;
  } else {
    event->state->changed.wait(guard, ready);
  }
  // Still under the lock, so one signal of a SynchronizationEvent releases a single waiter; an
  // event of another type stays set.
  if (event->type == SynchronizationEvent) event->signalled = false;
  return STATUS_SUCCESS;
}

void KeInitializeMutex(PKMUTEX mutex, ULONG) {
  std::lock_guard<std::mutex> guard(mutex->state->lock);
  mutex->owner = nullptr;
  mutex->recursion = 0;
}

namespace {
// The address of a thread-local variable differs between threads that are alive at the same time,
// which is enough to name a mutex's owner without an id.
const void* CurrentThreadTag() {
  static thread_local char tag;
  return &tag;
}
}  // namespace

NTSTATUS KeWaitForSingleObject(PKMUTEX mutex, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  std::chrono::steady_clock::time_point deadline;
  bool timed = DeadlineOf(timeout, deadline);
  if (!timed && currentIrql > APC_LEVEL) KernelStop("wait above APC_LEVEL");
  const void* self = CurrentThreadTag();
  std::unique_lock<std::mutex> guard(mutex->state->lock);
  // The owner itself counts as ready, so it can take the mutex again without blocking.
  auto ready = [mutex, self] { return mutex->owner == nullptr || mutex->owner == self; };
  if (timed) {
    if (!mutex->state->changed.wait_until(guard, deadline, ready)) return STATUS_TIMEOUT;
  } else {
    mutex->state->changed.wait(guard, ready);
  }
  mutex->owner = self;
  // Counts the holds; KeReleaseMutex must be called as many times before another thread gets in.
  ++mutex->recursion;
  return STATUS_SUCCESS;
}

// An inner release lowers the count and wakes nobody. With a recursion of 2 the first call leaves
// the owner in place, and the second clears it and notifies the waiters.
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
  std::lock_guard<std::mutex> guard(mutex->state->lock);
  if (mutex->owner != CurrentThreadTag()) KernelStop("mutex released by a thread that does not own it");
  if (--mutex->recursion == 0) {
    mutex->owner = nullptr;
    mutex->state->changed.notify_all();
  }
  return 0;
}

// --- Time ---

void KeQuerySystemTime(PLARGE_INTEGER time) {
  {
    std::lock_guard<std::mutex> guard(clockLock);
    if (fixedTime != 0) {
      time->QuadPart = fixedTime;
      // Moves the fixed clock on per query: a time of 1000 with a step of 10 is read as 1000,
      // 1010, 1020. A step of 0 holds it still.
      fixedTime += fixedStep;
      return;
    }
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Joins the two 32-bit halves; the high one is widened before the shift so that its bits are
  // kept.
  time->QuadPart = static_cast<LONGLONG>(static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
}

namespace platform {
namespace kernel {

// A time of 0 goes back to the real clock, whatever the step.
void SetSystemTimeForTesting(LONGLONG time, LONGLONG step) {
  std::lock_guard<std::mutex> guard(clockLock);
  fixedTime = time;
  fixedStep = step;
}

}  // namespace kernel
}  // namespace platform

// --- System threads ---

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, PVOID, HANDLE, PVOID, PKSTART_ROUTINE startRoutine,
                              PVOID startContext) {
  // Built before the thread starts. If the start fails, the record is dropped here, no handle is
  // issued and *threadHandle is left unwritten.
  auto object = std::make_unique<KernelHandle>();
  object->kind = KernelHandle::kThread;
  try {
    // The routine may already be running, or even be done, before the handle reaches the caller,
    // so it must not count on *threadHandle being set.
    object->thread = std::thread([startRoutine, startContext] {
      currentIrql = PASSIVE_LEVEL;
      startRoutine(startContext);
    });
  } catch (const std::system_error&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *threadHandle = AddHandle(std::move(object));
  return STATUS_SUCCESS;
}

// Waits for thread handles alone, and without a time limit: a non-null timeout is refused, even
// one of zero.
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN, PLARGE_INTEGER timeout) {
  KernelHandle* object = FindHandle(handle);
  if (object == nullptr || object->kind != KernelHandle::kThread) return STATUS_INVALID_HANDLE;
  if (timeout != nullptr) return STATUS_NOT_SUPPORTED;
  // A thread can be joined once; a later wait on the same handle finds it not joinable and returns
  // success at once.
  if (object->thread.joinable()) object->thread.join();
  return STATUS_SUCCESS;
}

// --- Debugger ---

namespace {

// The conversion of one format directive; the kernel's %ws, %wZ and I64 are
// rewritten for the C library.
void FormatDirective(std::string& out, std::string format, char conversion, bool wide, bool size64,
                     bool sizeLong, va_list& arguments) {
  // Longer results are cut to 511 characters by snprintf. Wide text and counted strings are
  // appended directly and are not limited by it.
  char buffer[512];
  switch (conversion) {
    case 's':
      // Wide text is converted to UTF-8 here; the flags, width and precision gathered in format
      // are not applied to it.
      if (wide) {
        const KWCHAR* text = va_arg(arguments, const KWCHAR*);
        if (text == nullptr)
          out += "(null)";
        else
          AppendUtf8Of(out, text, KernelStringLength(text));
      } else {
        const char* text = va_arg(arguments, const char*);
        snprintf(buffer, sizeof buffer, (format + "s").c_str(), text == nullptr ? "(null)" : text);
        out += buffer;
      }
      return;
    // A counted string needs no terminator, so its Length in bytes sets how many units are read.
    case 'Z': {
      PCUNICODE_STRING text = va_arg(arguments, PCUNICODE_STRING);
      if (text == nullptr || text->Buffer == nullptr)
        out += "(null)";
      else
        AppendUtf8Of(out, text->Buffer, text->Length / sizeof(KWCHAR));
      return;
    }
    case 'c':
      snprintf(buffer, sizeof buffer, (format + "c").c_str(), va_arg(arguments, int));
      out += buffer;
      return;
    case 'p':
      snprintf(buffer, sizeof buffer, (format + "p").c_str(), va_arg(arguments, void*));
      out += buffer;
      return;
    default:
      break;
  }
  bool isSigned = conversion == 'd' || conversion == 'i';
  // Both the I64 and the l prefix are passed on as ll and fetch a 64-bit argument, so the call has
  // to supply one of that size.
  if (size64 || sizeLong) {
    format += "ll";
    format.push_back(conversion);
    if (isSigned)
      snprintf(buffer, sizeof buffer, format.c_str(), static_cast<long long>(va_arg(arguments, int64_t)));
    else
      snprintf(buffer, sizeof buffer, format.c_str(), static_cast<unsigned long long>(va_arg(arguments, uint64_t)));
  } else {
    format.push_back(conversion);
    if (isSigned)
      snprintf(buffer, sizeof buffer, format.c_str(), va_arg(arguments, int));
    else
      snprintf(buffer, sizeof buffer, format.c_str(), va_arg(arguments, unsigned int));
  }
  out += buffer;
}

}  // namespace

// Expands the format by itself: plain text is copied, and each directive is split into flags, size
// prefixes and a conversion for FormatDirective. "%-8I64d" becomes the directive "%-8" with size64
// set and the conversion d.
ULONG DbgPrint(const char* format, ...) {
  std::string out;
  va_list arguments;
  va_start(arguments, format);
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    // Collects the flags, width and precision. The loop tests for the end of the text first,
    // because strchr also finds the terminating zero.
    std::string directive = "%";
    ++p;
    while (*p != 0 && strchr("-+ #0123456789.", *p) != nullptr) directive.push_back(*p++);
    bool wide = false, size64 = false, sizeLong = false;
    // Prefixes may come in a row, such as ll, so this repeats until something else turns up. An h
    // is just skipped, as short arguments are promoted to int anyway.
    for (;;) {
      if (*p == 'w') {
        wide = true;
        ++p;
      } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        size64 = true;
        p += 3;
      } else if (*p == 'l') {
        sizeLong = true;
        ++p;
      } else if (*p == 'h') {
        ++p;
      } else {
        break;
      }
    }
    // The format ended within a directive: the unfinished piece is dropped and what was built so
    // far is printed.
    if (*p == 0) break;
    FormatDirective(out, directive, *p, wide, size64, sizeLong, arguments);
  }
  va_end(arguments);
  // Loaded once, so the null test and the call use the same sink even if another thread swaps it.
  // The text it receives is valid during the call alone.
  platform::kernel::DebuggerSink sink = debuggerSink.load();
  if (sink != nullptr)
    sink(out.c_str());
  else
    fputs(out.c_str(), stderr);
  return 0;
}

namespace platform {
namespace kernel {

// Returns the sink it replaces, so a caller can put it back later; null sends output to standard
// error.
DebuggerSink SetDebuggerSink(DebuggerSink sink) { return debuggerSink.exchange(sink); }

}  // namespace kernel
}  // namespace platform

// --- Files ---

void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags, HANDLE root,
                                PVOID) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
}

// Opens a file for appending or for reading through the layer's CreateFileW, and answers
// STATUS_NOT_SUPPORTED to requests outside that. The refusals made before the open leave ioStatus
// unwritten, so callers should go by the returned status.
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER, ULONG, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID, ULONG) {
  *fileHandle = nullptr;
  if (attributes == nullptr || attributes->ObjectName == nullptr || attributes->RootDirectory != nullptr)
    return STATUS_NOT_SUPPORTED;
  if ((createOptions & FILE_DIRECTORY_FILE) != 0) return STATUS_NOT_SUPPORTED;
  bool append = (desiredAccess & FILE_APPEND_DATA) != 0;
  bool read = (desiredAccess & FILE_READ_DATA) != 0;
  // append == read rejects both the request for neither and the request for both; other access
  // bits are refused as well, apart from SYNCHRONIZE.
  if ((desiredAccess & ~(FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE)) != 0 || append == read)
    return STATUS_NOT_SUPPORTED;
  DWORD disposition;
  if (createDisposition == FILE_OPEN)
    disposition = OPEN_EXISTING;
  else if (createDisposition == FILE_OPEN_IF)
    disposition = OPEN_ALWAYS;
  else
    return STATUS_NOT_SUPPORTED;
  const UNICODE_STRING& name = *attributes->ObjectName;
  std::wstring path = WideOf(name.Buffer, name.Length / sizeof(KWCHAR));
  if (path.compare(0, 4, L"\\??\\") != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  path.erase(0, 4);
  DWORD share = (shareAccess & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | ((createOptions & FILE_OPEN_REPARSE_POINT) != 0 ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE file = CreateFileW(path.c_str(), append ? GENERIC_WRITE : GENERIC_READ, share, nullptr, disposition, flags,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    NTSTATUS status = StatusOfLastError();
    if (ioStatus != nullptr) ioStatus->Status = status;
    return status;
  }
  // Read straight after the open, before another call can change the last error. For OPEN_ALWAYS
  // that error is what tells an existing file from a new one.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS || disposition == OPEN_EXISTING;
  if ((createOptions & FILE_OPEN_REPARSE_POINT) != 0) {
    // The layer opens a link itself; a kernel caller that asked not to
    // follow one gets no file at all.
    BY_HANDLE_FILE_INFORMATION information = {};
    // A file whose attributes can't be read is refused like a link, and the layer's handle is
    // closed since no record owns it yet.
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CloseHandle(file);
      if (ioStatus != nullptr) ioStatus->Status = STATUS_ACCESS_DENIED;
      return STATUS_ACCESS_DENIED;
    }
  }
  auto object = std::make_unique<KernelHandle>();
  object->kind = KernelHandle::kFile;
  object->append = append;
  // From here the record stands for the layer's handle, which ReleaseFileHandle closes with the
  // last reference.
  object->file.LayerHandle = file;
  *fileHandle = AddHandle(std::move(object));
  if (ioStatus != nullptr) {
    ioStatus->Status = STATUS_SUCCESS;
    ioStatus->Information = existed ? FILE_OPENED : FILE_CREATED;
  }
  return STATUS_SUCCESS;
}

// Appends at the current end of the file. It needs a handle opened for appending and takes no
// explicit offset.
NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatus, const void* buffer,
                     ULONG length, PLARGE_INTEGER byteOffset, PULONG) {
  KernelHandle* object = FindHandle(fileHandle);
  if (object == nullptr || object->kind != KernelHandle::kFile) return STATUS_INVALID_HANDLE;
  if (!object->append || byteOffset != nullptr) return STATUS_NOT_SUPPORTED;
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  DWORD written = 0;
  // Moves to the end and also notes that position in end, which the failure path uses to cut the
  // file back to its old size.
  if (!SetFilePointerEx(object->file.LayerHandle, zero, &end, FILE_END)) {
    NTSTATUS status = StatusOfLastError();
    if (ioStatus != nullptr) ioStatus->Status = status;
    return status;
  }
  if (!WriteFile(object->file.LayerHandle, buffer, length, &written, nullptr)) {
    // Taken before the clean-up below, whose own calls may change the last error.
    NTSTATUS status = StatusOfLastError();
    // A write fails whole, as the kernel's file systems check for room
    // first: the part Linux took (a full disk) is cut off again.
    if (SetFilePointerEx(object->file.LayerHandle, end, nullptr, FILE_BEGIN)) SetEndOfFile(object->file.LayerHandle);
    if (ioStatus != nullptr) ioStatus->Status = status;
    return status;
  }
  if (ioStatus != nullptr) {
    ioStatus->Status = STATUS_SUCCESS;
    ioStatus->Information = written;
  }
  return STATUS_SUCCESS;
}

// Reads on from the file's current position, so successive calls walk through the file; an
// explicit offset is refused.
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byteOffset, PULONG) {
  KernelHandle* object = FindHandle(fileHandle);
  if (object == nullptr || object->kind != KernelHandle::kFile) return STATUS_INVALID_HANDLE;
  if (object->append || byteOffset != nullptr) return STATUS_NOT_SUPPORTED;
  DWORD got = 0;
  if (!ReadFile(object->file.LayerHandle, buffer, length, &got, nullptr)) {
    NTSTATUS status = StatusOfLastError();
    if (ioStatus != nullptr) ioStatus->Status = status;
    return status;
  }
  // No bytes for a non-empty request means the end of the file. A short read counts as success
  // with the number in Information, and so does a request for zero bytes.
  NTSTATUS status = got == 0 && length != 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
  if (ioStatus != nullptr) {
    ioStatus->Status = status;
    ioStatus->Information = got;
  }
  return status;
}

namespace {

// Drops one reference. The last one moves the record out of the table under the lock and closes
// the layer's handle after the lock is gone; until then the record, and the FILE_OBJECT inside it,
// stay where they are.
void ReleaseFileHandle(HANDLE handle) {
  std::unique_ptr<KernelHandle> object;
  {
    std::lock_guard<std::mutex> guard(handleLock);
    auto found = Handles().find(handle);
    if (found == Handles().end()) return;
    if (--found->second->references > 0) return;
    object = std::move(found->second);
    Handles().erase(found);
  }
  CloseHandle(object->file.LayerHandle);
}

}  // namespace

NTSTATUS ZwClose(HANDLE handle) {
  KernelHandle* object = FindHandle(handle);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  if (object->kind == KernelHandle::kThread) {
    // Owns the record past its removal from the table. The thread must be detached before this
    // goes out of scope, as destroying a joinable std::thread ends the program; one already joined
    // by ZwWaitForSingleObject needs nothing.
    std::unique_ptr<KernelHandle> owned;
    {
      std::lock_guard<std::mutex> guard(handleLock);
      owned = std::move(Handles()[handle]);
      Handles().erase(handle);
    }
    // Closing a thread's handle leaves the thread running, as in the kernel.
    if (owned->thread.joinable()) owned->thread.detach();
    return STATUS_SUCCESS;
  }
  // Gives up the handle's own reference; the file stays open while references from
  // ObReferenceObjectByHandle remain.
  ReleaseFileHandle(handle);
  return STATUS_SUCCESS;
}

// The pointer handed out lies inside the handle's record, so the added reference is what keeps it
// valid. Each success needs one ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, PVOID, KPROCESSOR_MODE, PVOID* object, PVOID) {
  KernelHandle* found = FindHandle(handle);
  if (found == nullptr || found->kind != KernelHandle::kFile) return STATUS_INVALID_HANDLE;
  ++found->references;
  *object = &found->file;
  return STATUS_SUCCESS;
}

void ObDereferenceObject(PVOID object) {
  // A file object of ZwCreateFile lives inside its handle's record.
  HANDLE handle = nullptr;
  {
    // The table is keyed by handle, so the object is found by comparing addresses. The scope
    // releases the lock before ReleaseFileHandle, which takes it again.
    std::lock_guard<std::mutex> guard(handleLock);
    for (auto& entry : Handles())
      if (&entry.second->file == object) handle = entry.first;
  }
  if (handle == nullptr) KernelStop("reference released on an unknown object");
  ReleaseFileHandle(handle);
}

// --- IRPs ---

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  // The locations are an array of fixed size inside the IRP, so a larger stack can't be served.
  if (stackSize < 1 || stackSize > KERNEL_IRP_STACK_SIZE) return nullptr;
  auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IRP), PoolTag("Irp ")));
  if (irp == nullptr) return nullptr;
  // Clears the locations too, so unset completion routines are null and no control flags are left
  // over from the pool.
  memset(irp, 0, sizeof(IRP));
  irp->StackCount = stackSize;
  // The first location a driver fills is the "next" one of a fresh IRP.
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  return irp;
}

void IoFreeIrp(PIRP irp) { ExFreePoolWithTag(irp, PoolTag("Irp ")); }

// Locations are numbered from 1, so number n is Stack[n - 1]. A fresh IRP has no current one yet:
// for a stack of 2 it stands at 3, and asking stops the program.
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  if (irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) KernelStop("no current stack location");
  return &irp->Stack[irp->CurrentLocation - 1];
}

// The location of the driver below, one number down. At location 1 there is none left, which means
// the IRP was allocated with too few.
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
  if (irp->CurrentLocation < 2) KernelStop("no stack location left");
  return &irp->Stack[irp->CurrentLocation - 2];
}

// Makes up for the decrement in IoCallDriver, so the next driver gets this same location: from 2
// to 3 here and back to 2 there. A completion routine must not be set after it, as that would
// overwrite the caller's own location.
void IoSkipCurrentIrpStackLocation(PIRP irp) { ++irp->CurrentLocation; }

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  *next = *current;
  // The copied routine belongs to the driver above; left in place it would run twice on
  // completion, once for each location.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

// Stores the routine in the next location, so call it after IoCopyCurrentIrpStackLocationToNext,
// which clears these fields, and before IoCallDriver.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (onError) next->Control |= SL_INVOKE_ON_ERROR;
  if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// Marks the current location; IoCompleteRequest turns the flag into PendingReturned just before it
// considers that location's routine.
void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Steps down to the location the caller prepared and records the device there, which
// IoCompleteRequest later hands to that driver's completion routine. The IRP may be completed or
// freed within the dispatch, so the caller should rely on the returned status.
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  --irp->CurrentLocation;
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  location->DeviceObject = device;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[location->MajorFunction];
  if (dispatch == nullptr) KernelStop("device without a dispatch routine");
  return dispatch(device, irp);
}

void IoCompleteRequest(PIRP irp, CCHAR) {
  // Each location's routine runs as the request leaves it upwards; the
  // location a routine was set in is the one below its owner's.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
    PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
    PVOID context = location->Context;
    UCHAR control = location->Control;
    // Steps up before the routine runs, so that IoGetCurrentIrpStackLocation inside it yields the
    // location of the driver that set it.
    ++irp->CurrentLocation;
    bool success = NT_SUCCESS(irp->IoStatus.Status);
    bool invoke = routine != nullptr &&
                  ((success && (control & SL_INVOKE_ON_SUCCESS) != 0) || (!success && (control & SL_INVOKE_ON_ERROR) != 0));
    if (!invoke) continue;
    // Above the top location there is no driver, so a routine set by the allocator of the IRP gets
    // a null device.
    PDEVICE_OBJECT owner =
        irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
    // The routine has taken the IRP back and may have freed it, so it is not touched again.
    // Another IoCompleteRequest would resume from the location now current.
    if (routine(owner, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
  }
}

// --- Lists ---

void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }

bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

// The old last entry is reached through head->Blink, so that link must be replaced last. In an
// empty list head->Blink is the head itself, and the same steps set both of its links.
void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}

// Mirror of InsertTailList: the old first entry is linked back before head->Flink changes. Neither
// takes a lock, so a shared list needs one from the caller.
void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
  head->Flink->Blink = entry;
  head->Flink = entry;
}

// Finishes by pointing the entry at itself, so removing it a second time changes nothing and
// IsListEmpty on it is true.
void RemoveEntryList(LIST_ENTRY* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  entry->Flink = entry->Blink = entry;
}

// Returns null for an empty list, so callers can loop until null without asking IsListEmpty first.
LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  if (IsListEmpty(head)) return nullptr;
  LIST_ENTRY* entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
