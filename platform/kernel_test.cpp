/*
 * Runs kernel-style calls in an ordinary gtest process and checks their results, from pool memory
 * and waits to IRPs and files opened by NT name. The tests share a fixture whose teardown counts
 * the pool blocks left over, so a test has to give back what it allocates. Hooks in
 * platform::kernel force allocation failures, fix the clock and redirect debug text. The debug
 * sink and the dispatch routine take no test context, so they work through namespace-scope
 * variables that the tests set or clear first.
 */
#include "platform/kernel.h"

#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

constexpr ULONG kTag = PoolTag("Test");

class KernelTest : public ::testing::Test {
 protected:
  // Forced failures are switched off first, so a test that stopped early at an ASSERT cannot make
  // allocations fail in the next one.
  void TearDown() override {
    platform::kernel::FailPoolAllocations(0, 0);
    EXPECT_EQ(platform::kernel::OutstandingPoolBlocks(), 0);
  }
};

TEST_F(KernelTest, PoolBlocksAreCountedByTagAndCanBeMadeToFail) {
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 10, kTag);
  // A request for zero bytes must still give a non-null block, which is counted and has to be
  // freed.
  PVOID b = ExAllocatePoolWithTag(PagedPool, 0, kTag);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(platform::kernel::OutstandingPoolBlocks(kTag), 2);
  ExFreePoolWithTag(a, kTag);
  ExFreePool(b);
  EXPECT_EQ(platform::kernel::OutstandingPoolBlocks(kTag), 0);

  // The next two requests with this tag return null, and the later one for c succeeds again.
  platform::kernel::FailPoolAllocations(kTag, 2);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 10, kTag), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 10, kTag), nullptr);
  PVOID other = ExAllocatePoolWithTag(NonPagedPool, 10, PoolTag("Othr"));
  EXPECT_NE(other, nullptr);
  ExFreePool(other);
  PVOID c = ExAllocatePoolWithTag(NonPagedPool, 10, kTag);
  EXPECT_NE(c, nullptr);
  ExFreePool(c);
}

TEST_F(KernelTest, LookasideListsKeepBlocksUpToTheirDepth) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 2);
  PVOID blocks[3];
  for (PVOID& b : blocks) b = ExAllocateFromNPagedLookasideList(&list);
  // With a depth of 2, the list keeps the first two blocks and the third goes back to the pool.
  // Held blocks still count as outstanding, hence 2 below.
  for (PVOID b : blocks) ExFreeToNPagedLookasideList(&list, b);
  EXPECT_EQ(KernelLookasideListHeld(&list), 2u);
  EXPECT_EQ(platform::kernel::OutstandingPoolBlocks(kTag), 2);
  // A block comes from the list before the pool.
  PVOID again = ExAllocateFromNPagedLookasideList(&list);
  EXPECT_TRUE(again == blocks[0] || again == blocks[1]);
  ExFreeToNPagedLookasideList(&list, again);
  // Hands the held blocks back to the pool; without this the teardown count would not be 0.
  ExDeleteNPagedLookasideList(&list);
}

TEST_F(KernelTest, SpinLocksRaiseTheLevelAndPutItBack) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  {
    // The guard holds the lock for this scope only: its destructor restores the level that
    // PreviousIrql reports.
    SpinLockGuard guard(lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(guard.PreviousIrql(), PASSIVE_LEVEL);
  }
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  KeLowerIrql(old);
  // The level is the thread's own.
  std::thread([] { EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); }).join();
}

TEST_F(KernelTest, EventsAndMutexesWaitAsTheKernelsDo) {
  KEVENT notification, synchronization;
  // A notification event stays set after a wait, while a synchronization event is cleared by the
  // one wait it satisfies. They start in opposite states, unset and set.
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
  LARGE_INTEGER shortWait;
  // A negative timeout is relative, in units of 100 ns: 100,000 units make 10 ms.
  shortWait.QuadPart = -10 * 1000 * 10;  // 10 ms
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
  KeSetEvent(&notification, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &shortWait), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&notification), 1);  // stays set
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &shortWait), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&synchronization), 0);  // let one waiter through

  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);  // its owner again
  // The wait has to come from another thread, because the owner would simply acquire the mutex
  // again. The lambda is mutable so that its copy of shortWait can be passed as a non-const
  // pointer.
  std::thread([&mutex, shortWait]() mutable {
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
  }).join();
  // Two waits by the owner need two releases. After only one, the next thread would block forever,
  // as it waits without a timeout.
  KeReleaseMutex(&mutex, FALSE);
  KeReleaseMutex(&mutex, FALSE);
  std::thread([&mutex] {
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, FALSE);
  }).join();
}

// Lives on the test's stack, so the test must wait for the thread before it returns.
struct ThreadContext {
  KEVENT done;
  int runs = 0;
};

void ThreadRoutine(PVOID context) {
  auto* c = static_cast<ThreadContext*>(context);
  ++c->runs;
  KeSetEvent(&c->done, 0, FALSE);
}

TEST_F(KernelTest, SystemThreadsRunAndCanBeWaitedFor) {
  ThreadContext context;
  KeInitializeEvent(&context.done, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, ThreadRoutine, &context), STATUS_SUCCESS);
  // Waits for the thread itself rather than for the done event, so the routine has finished before
  // runs is read without a lock.
  EXPECT_EQ(ZwWaitForSingleObject(thread, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(context.runs, 1);
  EXPECT_EQ(ZwClose(thread), STATUS_SUCCESS);
}

TEST_F(KernelTest, TheSystemTimeIsAFileTimeAndCanBeFixed) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // After 2020-01-01 (132223104000000000) in 100 ns units since 1601.
  EXPECT_GT(now.QuadPart, 132223104000000000LL);
  // The first query returns the start, 1000, and the next one adds the step of 5.
  platform::kernel::SetSystemTimeForTesting(1000, 5);
  KeQuerySystemTime(&now);
  EXPECT_EQ(now.QuadPart, 1000);
  KeQuerySystemTime(&now);
  EXPECT_EQ(now.QuadPart, 1005);
  platform::kernel::SetSystemTimeForTesting(0);
}

std::string printed;
// Appends rather than assigns, so the result does not depend on how many pieces the text arrives
// in.
void Capture(const char* text) { printed += text; }

TEST_F(KernelTest, DbgPrintKnowsTheKernelsFormats) {
  platform::kernel::SetDebuggerSink(Capture);
  printed.clear();
  UNICODE_STRING counted;
  RtlInitUnicodeString(&counted, u"counted");
  // The 64-bit format needs the int64_t cast, since variadic arguments are not converted to match.
  // The accented letter comes out as two UTF-8 bytes, c3 a9.
  DbgPrint("%ws|%wZ|%I64d|%08x|%s|%d|%u\n", u"w\u00e9", &counted, static_cast<int64_t>(-5), 0xabcu, "s", -3, 7u);
  platform::kernel::SetDebuggerSink(nullptr);
  EXPECT_EQ(printed, "w\xc3\xa9|counted|-5|00000abc|s|-3|7\n");
}

TEST_F(KernelTest, CountedStringsKeepToTheirBuffers) {
  FixedUnicodeString<8> small;  // four characters
  EXPECT_EQ(RtlAppendUnicodeToString(&small.string, u"abc"), STATUS_SUCCESS);
  // "abc" fills 6 of the 8 bytes and "de" needs 4 more, so the append fails and leaves Length at
  // 6.
  EXPECT_EQ(RtlAppendUnicodeToString(&small.string, u"de"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.string.Length, 6);
  UNICODE_STRING upper;
  RtlInitUnicodeString(&upper, u"ABC");
  EXPECT_EQ(RtlCompareUnicodeString(&small.string, &upper, TRUE), 0);
  EXPECT_NE(RtlCompareUnicodeString(&small.string, &upper, FALSE), 0);
  UNICODE_STRING longer;
  RtlInitUnicodeString(&longer, u"abcdefgh");
  // The copy returns no status and cuts off what does not fit: 16 bytes become 8, "abcd".
  RtlCopyUnicodeString(&small.string, &longer);
  EXPECT_EQ(small.string.Length, 8);
}

// A driver below that completes every request with its own status.
NTSTATUS lowerStatus = STATUS_SUCCESS;
std::string calls;

// The status is stored before IoCompleteRequest, because completion routines run inside that call.
// The return value comes from the variable, so the IRP is not touched after completion.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  calls += "lower ";
  irp->IoStatus.Status = lowerStatus;
  IoCompleteRequest(irp, 0);
  return lowerStatus;
}

// Returning STATUS_SUCCESS lets completion carry on. The check confirms that the upper driver's
// stack location is current again by then.
NTSTATUS UpperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  calls += std::string("completion:") + static_cast<const char*>(context) + " ";
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, device);
  return STATUS_SUCCESS;
}

TEST_F(KernelTest, RequestsPassDownAndCompleteUpwards) {
  DRIVER_OBJECT lowerDriver{};
  for (PDRIVER_DISPATCH& d : lowerDriver.MajorFunction) d = LowerDispatch;
  DEVICE_OBJECT lower{};
  lower.DriverObject = &lowerDriver;
  lower.StackSize = 1;
  DEVICE_OBJECT upper{};
  upper.StackSize = 2;
  struct Case {
    NTSTATUS status;
    bool onSuccess, onError;
    const char* calls;
  };
  // The routine runs only if the flag for the outcome is set: a success with only onError set
  // leaves just "lower ".
  const Case cases[] = {
      {STATUS_SUCCESS, true, false, "lower completion:x "},
      {STATUS_SUCCESS, false, true, "lower "},
      {STATUS_ACCESS_DENIED, false, true, "lower completion:x "},
      {STATUS_ACCESS_DENIED, true, false, "lower "},
  };
  for (const Case& c : cases) {
    calls.clear();
    lowerStatus = c.status;
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    // As if the upper driver had been called: its location is current.
    --irp->CurrentLocation;
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = &upper;
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
    // Has to come before IoSetCompletionRoutine, since the copy clears the next location's control
    // flags and would drop a routine set earlier. It also carries IRP_MJ_WRITE down to the lower
    // driver.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, UpperCompletion, const_cast<char*>("x"), c.onSuccess, c.onError, FALSE);
    EXPECT_EQ(IoCallDriver(&lower, irp), c.status);
    EXPECT_EQ(calls, c.calls);
    IoFreeIrp(irp);
  }
}

TEST_F(KernelTest, FilesOpenByNtNameWithTheirShareModes) {
  std::string directory = platform::testing::MakeTestDirectory("kernel");
  std::wstring windows = platform::testing::WindowsPathOf(directory + "/log.txt");
  std::u16string nt = u"\\??\\";
  // Copies unit by unit from wchar_t to char16_t, which is exact for characters up to U+FFFF.
  for (wchar_t c : windows) nt.push_back(static_cast<char16_t>(c));
  UNICODE_STRING name;
  // The counted string points into nt without copying it, so nt must stay unchanged while name is
  // in use.
  RtlInitUnicodeString(&name, nt.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE reader = nullptr;
  EXPECT_EQ(ZwCreateFile(&reader, FILE_READ_DATA, &attributes, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE writer = nullptr;
  ASSERT_EQ(ZwCreateFile(&writer, FILE_APPEND_DATA, &attributes, &io, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, FILE_CREATED);
  // No sharing: a second open fails while the first lives.
  EXPECT_EQ(ZwCreateFile(&reader, FILE_READ_DATA, &attributes, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
            STATUS_SHARING_VIOLATION);
  for (const char* text : {"ab", "cd"})
    EXPECT_EQ(ZwWriteFile(writer, nullptr, nullptr, nullptr, &io, text, 2, nullptr, nullptr), STATUS_SUCCESS);
  PVOID object = nullptr;
  // Takes a second reference, so that closing the handle does not yet end the file object.
  ASSERT_EQ(ObReferenceObjectByHandle(writer, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(writer), STATUS_SUCCESS);
  ObDereferenceObject(object);  // the last reference closes the file
  EXPECT_EQ(platform::testing::ReadFileBytes(directory + "/log.txt"), "abcd");

  ASSERT_EQ(ZwCreateFile(&reader, FILE_READ_DATA, &attributes, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
            STATUS_SUCCESS);
  char buffer[8];
  // Asking for 8 bytes of a 4-byte file succeeds with a short count; only the next read, which
  // starts at the end, reports STATUS_END_OF_FILE.
  EXPECT_EQ(ZwReadFile(reader, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 4u);
  EXPECT_EQ(ZwReadFile(reader, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, nullptr, nullptr),
            STATUS_END_OF_FILE);
  ZwClose(reader);
}

}  // namespace
