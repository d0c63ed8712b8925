/*
 * Checks the merge of queued writes, the text of the log lines, the writer thread and the error
 * reporting. Records come either from simulated operations delivered through a feed or from
 * helpers that fill them by hand and queue them directly. Most cases then run one writer pass on
 * the test's own thread and compare the log's bytes or the queue's shape. Only cases that call
 * StartWriter have a thread taking records, and these must use QVRRequestPass or a shutdown to
 * wait for it before looking at the log.
 */
#include "filter/FilterLogLine.h"

#include "filter/FilterResults.h"
#include "filter/FilterRuleTable.h"
#include "filter/RecordNames.h"
#include "filter/testing/FilterFixture.h"
#include "filter/testing/Operations.h"
#include "platform/testing/Files.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace filter_testing {
namespace {

class FilterLogLineTest : public FilterTest {};

// The feed on a watched volume with a few files open, as each case finds it.
void OpenLogFiles(OperationFeed& feed) {
  // These sizes return as old sizes in the expected lines: 8192 is 00002000, and 0x100000005 fills
  // the high half with 00000001.
  feed.AddFile(u"\\docs\\a.txt", 8192);
  feed.OpenFile(1, u"\\docs\\a.txt");
  feed.AddFile(u"\\docs\\big.bin", 0x100000005LL);
  feed.OpenFile(2, u"\\docs\\big.bin");
  feed.OpenFile(3, u"\\docs\\a.txt");  // a second handle of a.txt
}

TEST_F(FilterLogLineTest, OperationsGiveTheirLines) {
  struct Case {
    const char* name;
    std::vector<FilterOperation> operations;
    std::string log;
  };
  // The two MDL completions expect length 0 although their operations name one, while prepare and
  // compressed writes keep theirs. The refused fast write yields a single line because its retry
  // covers the same range and merges. Handles 1 and 3 name one file, but their file objects
  // differ, so touching writes remain two lines.
  const Case cases[] = {
      {"two adjacent writes merge", {Write(1, 0, 4096), Write(1, 4096, 4096)},
       Line("\\docs\\a.txt", "WRITE|00000000-00000000/00002000")},
      {"a write above 4 GiB", {Write(2, 0x100000010LL, 0x20)},
       Line("\\docs\\big.bin", "WRITE|00000001-00000010/00000020")},
      {"a created file", {Create(4, "\\docs\\new.txt", FILE_CREATE, FILE_CREATED)},
       Line("\\docs\\new.txt", "CREATE|")},
      {"a rename", {Rename(1, "\\docs\\renamed.txt")},
       Line("\\docs\\a.txt", "RENAME|") + Line("\\docs\\renamed.txt", "CREATE|")},
      {"a delete and its withdrawal", {Delete(1, TRUE), Delete(1, FALSE)},
       Line("\\docs\\a.txt", "DELETE|00000001") + Line("\\docs\\a.txt", "DELETE|00000000")},
      {"an end of file", {SetInformation(2, FileEndOfFileInformation, 10)},
       Line("\\docs\\big.bin", "TRUNCATE|00000001-00000005/00000000-0000000a")},
      {"an allocation below the size", {SetInformation(1, FileAllocationInformation, 4096)},
       Line("\\docs\\a.txt", "TRUNCATE|00000000-00002000/00000000-00001000")},
      {"a valid data length", {SetInformation(1, FileValidDataLengthInformation, 100)},
       Line("\\docs\\a.txt", "SETVALID|00000000-00002000/00000000-00000064")},
      {"a section for writing", {SectionSync(1, PAGE_EXECUTE_READWRITE)},
       Line("\\docs\\a.txt", "SECTION_SYNC|00000040")},
      {"a fast write", {FastIo(1, kFastIoWrite, 512, 100)}, Line("\\docs\\a.txt", "WRITE|00000000-00000200/00000064")},
      {"the other fast writes",
       {FastIo(2, kFastIoPrepareMdlWrite, 0x200000010LL, 0x20), FastIo(2, kFastIoMdlWriteComplete, 0x10, 0x20),
        FastIo(2, kFastIoWriteCompressed, 0x30, 0x40), FastIo(2, kFastIoMdlWriteCompleteCompressed, 0x50, 0x60)},
       Line("\\docs\\big.bin", "WRITE|00000002-00000010/00000020/prep_mdl_write") +
           Line("\\docs\\big.bin", "WRITE|00000000-00000010/00000000/mdl_write_complete") +
           Line("\\docs\\big.bin", "WRITE|00000000-00000030/00000040/write_compressed") +
           Line("\\docs\\big.bin", "WRITE|00000000-00000050/00000000/mdl_write_complete_compressed")},
      {"a refused fast write and its retry merge", {FastIo(1, kFastIoWrite, 0, 4096, FALSE)},
       Line("\\docs\\a.txt", "WRITE|00000000-00000000/00001000")},
      {"writes through two handles stay apart", {Write(1, 0, 10), Write(3, 10, 10)},
       Line("\\docs\\a.txt", "WRITE|00000000-00000000/0000000a") +
           Line("\\docs\\a.txt", "WRITE|00000000-0000000a/0000000a")},
      {"a fast write and an IRP write of one handle merge", {FastIo(1, kFastIoWrite, 0, 10), Write(1, 10, 10)},
       Line("\\docs\\a.txt", "WRITE|00000000-00000000/00000014")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh feed per case brings the files back to their starting sizes and names, which earlier
    // cases change.
    OperationFeed feed(U16(kVolume));
    OpenLogFiles(feed);
    WatchWholeVolume();
    for (const FilterOperation& op : c.operations) feed.Deliver(op);
    // The log holds UTF-16LE lines, LF-terminated, with no byte-order mark.
    EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
    EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(c.log)));
    // A pass appends to an existing log, so without this the next case would also read this one's
    // lines.
    remove(LinuxPath("changes.log").c_str());
    QVRNameDeleteAllNames();
  }
}

TEST_F(FilterLogLineTest, MarkersGiveTheirLines) {
  QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  QVRQueueMarkerRecord(kMarkerError, filter_result::kResultLogOpenError, STATUS_OBJECT_PATH_NOT_FOUND);
  QVRQueueMarkerRecord(kMarkerShutdown, 0, filter_result::kResultNothingWritten);
  std::string t = std::to_string(kTestTime);
  // Queueing alone writes nothing: with no writer thread started, the log appears only with the
  // pass below.
  EXPECT_EQ(LogBytes(), "");
  EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  // Markers appear in the order queued and never merge. The error code prints as 00000009, and the
  // negative NTSTATUS as its unsigned form c000003a.
  EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(t + "|STARTUP|QVR|00000000|00000000\n" + t +
                                         "|ERROR|QVR|00000009|c000003a\n" + t + "|SHUTDOWN|QVR|00000000|60000001\n")));
}

// Writes queued directly, with their ranges, on one file object unless
// another is named.
struct QueuedWrite {
  LONGLONG offset;
  ULONG length;
  // A small number that names a file object; equal numbers make writes candidates for merging, and
  // 0 would give a null pointer, which never merges.
  ULONG_PTR fileObject = 1;
  bool fastIo = false;
  const char* path = "\\f";
};

DriverLogRecord* MakeWrite(const QueuedWrite& w) {
  DriverLogRecord* r = QVRNewRecord();
  EXPECT_NE(r, nullptr);
  if (w.fastIo) {
    r->kind |= kRecordFastIo;
    r->operation.fastIo.operation = kFastIoWrite;
    // The shifted number is a made-up address, 0x1000 for 1. The merge only compares such
    // pointers, so nothing needs to exist there.
    r->operation.fastIo.fileObject = reinterpret_cast<PFILE_OBJECT>(w.fileObject << 12);
    r->operation.fastIo.fileOffset = w.offset;
    r->operation.fastIo.length = w.length;
  } else {
    r->kind |= kRecordIrp;
    r->operation.irp.majorFunction = IRP_MJ_WRITE;
    r->operation.irp.fileObject = reinterpret_cast<PFILE_OBJECT>(w.fileObject << 12);
    // Length goes to slot 0 and offset to slot 2, the same slots the merge rewrites when it widens
    // an IRP write.
    r->operation.irp.parameters[0] = w.length;
    r->operation.irp.parameters[2] = static_cast<ULONG_PTR>(w.offset);
  }
  std::u16string path = U16(w.path);
  // The extra character copies the terminating zero, at which path comparison and line building
  // stop.
  memcpy(r->path, path.c_str(), (path.size() + 1) * sizeof(KWCHAR));
  return r;
}

DriverLogRecord* MakeOther(UCHAR major, ULONG informationClass, const char* pathText) {
  DriverLogRecord* r = QVRNewRecord();
  r->kind |= kRecordIrp;
  r->operation.irp.majorFunction = major;
  r->operation.irp.parameters[1] = informationClass;
  // File object 99 differs from the default 1 of MakeWrite, so a match with a queued write can
  // only come from the name.
  r->operation.irp.fileObject = reinterpret_cast<PFILE_OBJECT>(static_cast<ULONG_PTR>(99) << 12);
  std::u16string path = U16(pathText);
  memcpy(r->path, path.c_str(), (path.size() + 1) * sizeof(KWCHAR));
  return r;
}

// The queue's records as "offset+length" of each write, "x" for others.
std::string QueueShape() {
  // Walks from the oldest record to the newest without taking the queue's lock, so it may be used
  // only while no writer or other producer is running.
  std::string shape;
  FilterDriverState& driver = QVRDriver();
  for (LIST_ENTRY* e = driver.pendingQueue.Flink; e != &driver.pendingQueue; e = e->Flink) {
    DriverLogRecord* r = CONTAINING_RECORD(e, DriverLogRecord, queueLinks);
    if (!shape.empty()) shape += " ";
    bool irpWrite = (r->kind & kRecordIrp) != 0 && r->operation.irp.majorFunction == IRP_MJ_WRITE;
    if (irpWrite)
      shape += std::to_string(IrpWriteOffset(*r)) + "+" + std::to_string(IrpWriteLength(*r));
    else if ((r->kind & kRecordFastIo) != 0)
      shape += std::to_string(r->operation.fastIo.fileOffset) + "+" + std::to_string(r->operation.fastIo.length);
    else
      shape += "x";
  }
  return shape;
}

TEST_F(FilterLogLineTest, WritesMergeWhenTheirRangesMeet) {
  struct Case {
    const char* name;
    std::vector<QueuedWrite> writes;
    const char* shape;
  };
  // The cases step around the borders of the rule: a touch merges, a one-byte gap does not. A
  // union of 0xFFFFFFFF bytes is refused, and one byte less gives 4294967294. In the last case the
  // late write joins its right neighbour first, and the result then joins the left one.
  const Case cases[] = {
      {"touching ranges", {{0, 4096}, {4096, 4096}}, "0+8192"},
      {"overlapping ranges", {{0, 100}, {50, 100}}, "0+150"},
      {"a range inside another", {{0, 100}, {10, 10}}, "0+100"},
      {"a write before a queued one reaching into it", {{100, 100}, {50, 60}}, "50+150"},
      {"a one-byte gap", {{0, 100}, {101, 100}}, "0+100 101+100"},
      {"a union of 0xFFFFFFFF bytes", {{0, 0x80000000u}, {0x80000000LL, 0x7FFFFFFFu}},
       "0+2147483648 2147483648+2147483647"},
      {"a union just below 0xFFFFFFFF bytes", {{0, 0x80000000u}, {0x80000000LL, 0x7FFFFFFEu}}, "0+4294967294"},
      {"two file objects", {{0, 100, 1}, {100, 100, 2}}, "0+100 100+100"},
      {"two paths of one file object", {{0, 100, 1, false, "\\f"}, {100, 100, 1, false, "\\g"}}, "0+100 100+100"},
      {"a fast write and an IRP write", {{0, 100, 1, true}, {100, 100, 1, false}}, "0+200"},
      {"a gap filled later", {{0, 100}, {200, 100}, {100, 100}}, "0+300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QueuedWrite& w : c.writes) QVRQueueRecord(MakeWrite(w));
    EXPECT_EQ(QueueShape(), c.shape);
    // Also empties the queue, so the next case's shape starts from nothing.
    EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  }
}

TEST_F(FilterLogLineTest, TheMergeLooksFifteenRecordsBack) {
  // The last write looks at 15 earlier records. With 14 in between, the first write is the
  // fifteenth and grows to 0+200; with 15 it is the sixteenth and stays 0+100.
  for (int between : {14, 15}) {
    SCOPED_TRACE(between);
    QVRQueueRecord(MakeWrite({0, 100}));
    // Each filler has its own file object, from 10 upwards, so it merges with neither its
    // neighbours nor the two writes under test and keeps its place in the count.
    for (int i = 0; i < between; ++i) QVRQueueRecord(MakeWrite({0, 10, static_cast<ULONG_PTR>(10 + i)}));
    QVRQueueRecord(MakeWrite({100, 100}));
    std::string shape = QueueShape();
    // The first write is the oldest record, so the text before the first space shows whether it
    // grew.
    EXPECT_EQ(shape.substr(0, shape.find(' ')), between == 14 ? "0+200" : "0+100");
    EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  }
}

TEST_F(FilterLogLineTest, AWriteIsNotMergedAcrossAnotherChangeOfItsFile) {
  struct Case {
    const char* name;
    UCHAR major;
    ULONG informationClass;
    const char* path;
    const char* shape;
  };
  // A change of \f stops the search, so the later write stays behind it as 100+100. A change of
  // \other is stepped over, and the write joins the first one as 0+200 with the x left behind it.
  const Case cases[] = {
      {"a truncation of the file", IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, "\\f", "0+100 x 100+100"},
      {"a rename of the file", IRP_MJ_SET_INFORMATION, FileRenameInformation, "\\f", "0+100 x 100+100"},
      {"a truncation of another file", IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, "\\other", "0+200 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVRQueueRecord(MakeWrite({0, 100}));
    QVRQueueRecord(MakeOther(c.major, c.informationClass, c.path));
    QVRQueueRecord(MakeWrite({100, 100}));
    EXPECT_EQ(QueueShape(), c.shape);
    EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  }
}

TEST_F(FilterLogLineTest, TheWriterThreadWritesWhatIsQueuedBeforeARequest) {
  ASSERT_EQ(Driver().StartWriter(), STATUS_SUCCESS);
  QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  // Returns only after a round that began after the marker was queued, so the log can be read
  // without a race.
  QVRRequestPass(true);
  EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(std::to_string(kTestTime) + "|STARTUP|QVR|00000000|00000000\n")));
  EXPECT_EQ(QVRDriver().pendingCount.load(), 0);
}

TEST_F(FilterLogLineTest, RecordsQueuedFromManyThreadsAllReachTheLog) {
  ASSERT_EQ(Driver().StartWriter(), STATUS_SUCCESS);
  constexpr int kThreads = 4;
  // Four threads queue 2400 markers, well beyond the 1000 that wake the writer, so wakes from the
  // high-water mark mix with those from requests.
  constexpr int kMarkersEach = 600;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int i = 1; i <= kMarkersEach; ++i) {
        QVRQueueMarkerRecord(kMarkerError, static_cast<ULONG>(t), STATUS_SUCCESS);
        // Some ask for a pass and wait for it, others only ask.
        if (i % 150 == 0) QVRRequestPass(t % 2 == 0);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // The producers have ended, so this last request covers whatever they left in the queue.
  QVRRequestPass(true);
  const std::string line = std::to_string(kTestTime) + "|ERROR|QVR|00000000|00000000\n";
  // The order across threads is not fixed, so only the size is checked. Codes 0 to 3 print at the
  // same width, which makes the lines equally long, and each character takes two bytes.
  EXPECT_EQ(LogBytes().size(), kThreads * kMarkersEach * line.size() * 2);
  EXPECT_EQ(QVRDriver().pendingCount.load(), 0);
}

TEST_F(FilterLogLineTest, AShutdownFlushWritesTheQueueThenItsMarker) {
  ASSERT_EQ(Driver().StartWriter(), STATUS_SUCCESS);
  OperationFeed feed(U16(kVolume));
  OpenLogFiles(feed);
  WatchWholeVolume();
  feed.Deliver(Write(1, 0, 10));
  FilterOperation shutdown;
  shutdown.majorFunction = IRP_MJ_SHUTDOWN;
  feed.Deliver(shutdown);
  std::string t = std::to_string(kTestTime);
  // The first wait opens the log to write the queued line, so the marker that follows reports
  // status 0 and not 60000001.
  EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(Line("\\docs\\a.txt", "WRITE|00000000-00000000/0000000a") + t +
                                         "|SHUTDOWN|QVR|00000000|00000000\n")));
  EXPECT_EQ(QVRDriver().controlDeviceFree, 0);
}

TEST_F(FilterLogLineTest, AShutdownAfterARotationWithNothingWrittenSaysSo) {
  ASSERT_EQ(Driver().StartWriter(), STATUS_SUCCESS);
  // The queue is empty at the shutdown's first wait, so no pass opens the log and this stays false
  // until the marker's status is chosen.
  QVRDriver().logOpened = false;  // as a rotation leaves it
  OperationFeed feed(U16(kVolume));
  FilterOperation shutdown;
  shutdown.majorFunction = IRP_MJ_SHUTDOWN;
  feed.Deliver(shutdown);
  EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(std::to_string(kTestTime) + "|SHUTDOWN|QVR|00000000|60000001\n")));
}

TEST_F(FilterLogLineTest, NothingWrittenSinceARotationReportsItsStatus) {
  FilterDriverState& driver = QVRDriver();
  // A record being made (allocated, not queued yet, or dropped by the
  // filter table) is no write; a queued one is, though no pass ran yet.
  enum Record { kNone, kBeingMade, kQueued };
  struct Case {
    bool logOpened;
    Record record;
    ULONG errorCode;
    NTSTATUS status;
    NTSTATUS reported;
  };
  // The special status needs all conditions at once: no error, a stored success, an empty queue
  // and no opened log. Each of the rows 2, 3 and 5 breaks one of these and gets the stored status;
  // row 4 shows that a record merely allocated breaks none.
  const Case cases[] = {
      {false, kNone, 0, STATUS_SUCCESS, filter_result::kResultNothingWritten},
      {true, kNone, 0, STATUS_SUCCESS, STATUS_SUCCESS},
      {false, kNone, filter_result::kResultRecordLimitError, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW},
      {false, kBeingMade, 0, STATUS_SUCCESS, filter_result::kResultNothingWritten},
      {false, kQueued, 0, STATUS_SUCCESS, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    driver.logOpened = c.logOpened;
    QVRSetError(c.errorCode, c.status);
    DriverLogRecord* beingMade = c.record == kBeingMade ? QVRNewRecord() : nullptr;
    if (c.record == kQueued) QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
    KIRQL old;
    // The lock taken here is released by the call below. The IRQL check afterwards confirms that
    // the level saved in old was restored.
    KeAcquireSpinLock(&driver.errorLock, &old);
    NTSTATUS reported;
    QVRGetLastStatusAndUnlock(&reported, old);
    EXPECT_EQ(reported, c.reported) << "record " << c.record;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    if (beingMade != nullptr) QVRFreeRecord(beingMade);
    if (c.record == kQueued) {
      driver.logOpened = false;
      // Writes the queued marker so that it does not remain in the queue after its case.
      EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
    }
  }
}

TEST_F(FilterLogLineTest, ALogThatCannotBeOpenedKeepsTheRecordsAndQueuesAnError) {
  Driver().SetLogFileName(NtName("missing/changes.log").c_str());
  QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(QVRDumpLogFile()));
  // The failed open took nothing from the queue: the startup marker is still there, and the ERROR
  // marker joined it at the tail. That is also the order of the two lines once a log can be
  // opened.
  EXPECT_EQ(QVRDriver().pendingCount.load(), 2);
  // The first pass that can open a log writes both.
  Driver().SetLogFileName(NtName("changes.log").c_str());
  EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  std::string t = std::to_string(kTestTime);
  EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(t + "|STARTUP|QVR|00000000|00000000\n" + t + "|ERROR|QVR|00000009|c000003a\n")));
}

TEST_F(FilterLogLineTest, AFailedLineWriteLosesThatRecordAndKeepsTheRest) {
  std::string why;
  if (!platform::testing::EnterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  platform::testing::ScopedTmpfsMount small(LinuxPath("small"), "4k");
  ASSERT_TRUE(small.Mounted()) << small.Why();
  Driver().SetLogFileName(NtName("small/changes.log").c_str());
  const std::string line = std::to_string(kTestTime) + "|STARTUP|QVR|00000000|00000000\n";
  const size_t lineBytes = line.size() * 2;
  // Ten more lines than a 4 KiB volume can hold, so the pass must run out of space while records
  // are still queued.
  const int queued = static_cast<int>(4096 / lineBytes) + 10;
  for (int i = 0; i < queued; ++i) QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  EXPECT_EQ(QVRDumpLogFile(), STATUS_DISK_FULL);
  ULONG code;
  NTSTATUS status;
  QVRReadLastError(&code, &status);
  EXPECT_EQ(code, static_cast<ULONG>(filter_result::kResultLogWriteError));
  EXPECT_EQ(status, STATUS_DISK_FULL);
  // Whole lines only, and the records after the lost one still queued.
  std::string bytes = platform::testing::ReadFileBytes(LinuxPath("small/changes.log"));
  ASSERT_EQ(bytes.size() % lineBytes, 0u);
  size_t written = bytes.size() / lineBytes;
  EXPECT_GT(written, 0u);
  // The record whose write failed had already left the queue and was freed, hence the extra one
  // subtracted.
  EXPECT_EQ(QVRDriver().pendingCount.load(), static_cast<LONG>(queued - written - 1));
}

TEST_F(FilterLogLineTest, ThousandPendingRecordsWakeTheWriter) {
  // Markers do not merge, so each one adds to the count, and with no writer running nothing clears
  // the event. 999 leave it unset, and the next one reaches the mark.
  for (int i = 0; i < 999; ++i) QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&QVRDriver().wakeEvent), 0);
  QVRQueueMarkerRecord(kMarkerStartup, 0, STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&QVRDriver().wakeEvent), 1);
}

}  // namespace
}  // namespace filter_testing
