/*
 * Exercises the supply of log records when it runs short: at the pending limit, with pool
 * allocations failing, and when many records are freed at once. In both shortages one emergency
 * record still gets through without an error, and the next request fails and sets the last error.
 * The tests follow the driver's shared state through pendingCount and the last error, so the order
 * of calls within each test matters.
 */
#include "filter/DriverLogRecord.h"

#include "filter/DebugTrace.h"
#include "filter/FilterLogLine.h"
#include "filter/FilterResults.h"
#include "filter/testing/FilterFixture.h"
#include "filter/testing/Operations.h"

#include <vector>

namespace filter_testing {
namespace {

class DriverLogRecordTest : public FilterTest {
 protected:
  void ExpectLastError(ULONG code, NTSTATUS status) {
    ULONG seenCode;
    NTSTATUS seenStatus;
    QVRReadLastError(&seenCode, &seenStatus);
    EXPECT_EQ(seenCode, code);
    EXPECT_EQ(seenStatus, status);
  }
};

TEST_F(DriverLogRecordTest, AtTheLimitOnlyTheEmergencyRecordPasses) {
  OperationFeed feed(U16(kVolume));
  feed.OpenFile(1, u"\\a");
  feed.OpenFile(2, u"\\b");
  WatchWholeVolume();
  // Each queued marker holds one pending record until the log is dumped, so this loop alone brings
  // the count to the limit.
  for (LONG i = 0; i < kPendingRecordLimit; ++i) QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  ASSERT_EQ(QVRDriver().pendingCount.load(), kPendingRecordLimit);
  ExpectLastError(0, STATUS_SUCCESS);

  feed.Deliver(Write(1, 0, 10));  // the emergency record carries it
  ExpectLastError(0, STATUS_SUCCESS);
  feed.Deliver(Write(2, 0, 10));  // lost
  // The literal doesn't fit a signed 32-bit NTSTATUS, hence the cast.
  ExpectLastError(filter_result::kResultRecordLimitError, static_cast<NTSTATUS>(0x80000005));

  ASSERT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  EXPECT_EQ(QVRDriver().pendingCount.load(), 0);
  std::string bytes = LogBytes();
  // Write(1, 0, 10) shows up in hexadecimal: offset 00000000-00000000, length 0000000a.
  std::string last = Utf16LeBytes(U16(Line("\\a", "WRITE|00000000-00000000/0000000a")));
  // Without this check a shorter log would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(bytes.size(), last.size());
  EXPECT_EQ(bytes.substr(bytes.size() - last.size()), last);
  EXPECT_EQ(bytes.find(Utf16LeBytes(u"\\b|")), std::string::npos);

  // Its line written, the emergency record is free again.
  DriverLogRecord* record = QVRNewRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind & kRecordEmergency, 0u);
  QVRFreeRecord(record);
}

TEST_F(DriverLogRecordTest, WithoutMemoryTheEmergencyRecordThenErrorSix) {
  platform::kernel::FailPoolAllocations(kTagRecord, -1);
  DriverLogRecord* emergency = QVRNewRecord();
  ASSERT_NE(emergency, nullptr);
  EXPECT_EQ(emergency->kind, filter_result::kResultAllocationNoMemory);
  ExpectLastError(0, STATUS_SUCCESS);
  // The emergency record is still held here, so there is nothing left to hand out.
  EXPECT_EQ(QVRNewRecord(), nullptr);
  ExpectLastError(filter_result::kResultRecordMemoryError, STATUS_NO_MEMORY);
  // A marker that cannot be had leaves error 2.
  QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  ExpectLastError(filter_result::kResultMarkerRecordError, STATUS_NO_MEMORY);
  QVRFreeRecord(emergency);
  // Zero after a single free: the two failed requests left nothing in the count.
  EXPECT_EQ(QVRDriver().pendingCount.load(), 0);
}

TEST_F(DriverLogRecordTest, BuffersGoBackToTheListUpToItsDepth) {
  std::vector<DriverLogRecord*> records;
  // All 150 are held at once, so freeing them offers the list more buffers than its depth.
  for (int i = 0; i < 150; ++i) records.push_back(QVRNewRecord());
  EXPECT_EQ(QVRDriver().pendingCount.load(), 150);
  for (DriverLogRecord* r : records) QVRFreeRecord(r);
  EXPECT_EQ(QVRDriver().pendingCount.load(), 0);
  EXPECT_EQ(KernelLookasideListHeld(&QVRDriver().recordLookaside), kRecordLookasideDepth);
  // Equal to the number held by the list, so the surplus buffers went back to the pool.
  EXPECT_EQ(platform::kernel::OutstandingPoolBlocks(kTagRecord), kRecordLookasideDepth);
}

TEST_F(DriverLogRecordTest, TheNewestFailureOverwritesTheLastError) {
  QVRTraceMask = 0x10000;
  QVRSetError(filter_result::kResultLogOpenError, STATUS_OBJECT_PATH_NOT_FOUND);
  QVRSetError(filter_result::kResultLogWriteError, STATUS_ACCESS_DENIED);
  ExpectLastError(filter_result::kResultLogWriteError, STATUS_ACCESS_DENIED);
  // The trace prints both values as eight hexadecimal digits; c0000022 is STATUS_ACCESS_DENIED.
  EXPECT_NE(DebugOutput().find("QVRFilter!QVRSetError: setting error code 00000001, ntstatus c0000022\n"),
            std::string::npos);
}

}  // namespace
}  // namespace filter_testing
