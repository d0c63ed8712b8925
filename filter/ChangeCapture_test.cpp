/*
 * Feeds simulated file operations through the change capture and checks which of them end up as
 * lines in the log file. A case opens four files on a test volume, loads rule tables, delivers its
 * operations, dumps the queued records and compares the log's bytes with the expected text. Small
 * wrappers turn a plain operation into its failed, paging, nested, short or dispatch-level
 * variant. The driver state, the rule tables and the log file outlive a case, so the table-driven
 * test clears them before the next one. Two further tests cover an unrecorded volume and the
 * driver's writes to its own log.
 */
#include "filter/ChangeCapture.h"

#include "filter/DebugTrace.h"
#include "filter/FilterLogLine.h"
#include "filter/FilterRuleTable.h"
#include "filter/RecordNames.h"
#include "filter/testing/FilterFixture.h"
#include "filter/testing/Operations.h"

#include <cstdio>
#include <vector>

namespace filter_testing {
namespace {

class ChangeCaptureTest : public FilterTest {
 protected:
  // With no tables, creates and renames are still recorded but writes and deletes are not; with
  // the filter table alone, writes, truncations and sections stay out too.
  enum class Tables { kNone, kFilterOnly, kBoth };

  void LoadTables(Tables tables) {
    // Installs nothing, so this choice relies on the previous case having taken its tables out.
    if (tables == Tables::kNone) return;
    ASSERT_TRUE(LoadRules(kFilterTable, std::string(kVolume) + ":\\docs\n"));
    if (tables == Tables::kBoth) {
      ASSERT_TRUE(LoadRules(kBlacklistTable, std::string(kVolume) + ":\\docs\\skip\n"));
    }
  }
};

// Files open on the volume as each case finds it: 1 and 2 in the watched
// tree, 3 in its blacklisted part, 4 outside it.
void OpenCaptureFiles(OperationFeed& feed) {
  // The size returns as the old length in the expected truncation lines: 8192 is
  // 00000000-00002000.
  feed.AddFile(u"\\docs\\a.txt", 8192);
  feed.OpenFile(1, u"\\docs\\a.txt");
  feed.AddFile(u"\\docs\\b.txt", 100);
  feed.OpenFile(2, u"\\docs\\b.txt");
  feed.AddFile(u"\\docs\\skip\\c.txt", 100);
  feed.OpenFile(3, u"\\docs\\skip\\c.txt");
  feed.AddFile(u"\\other\\d.txt", 100);
  feed.OpenFile(4, u"\\other\\d.txt");
}

// Like the wrappers below, takes the operation by value and returns the changed copy, so it can
// enclose any builder, as in Failed(Rename(...), status).
FilterOperation Failed(FilterOperation op, NTSTATUS status) {
  op.completionStatus = status;
  return op;
}

FilterOperation Paging(FilterOperation op) {
  op.irpFlags |= IRP_PAGING_IO;
  return op;
}

FilterOperation Nested(FilterOperation op) {
  op.nested = true;
  return op;
}

// Completion at DISPATCH_LEVEL costs a create its record, while a rename keeps its RENAME line and
// loses the CREATE line of the new name.
FilterOperation AtDispatch(FilterOperation op) {
  op.completionIrql = DISPATCH_LEVEL;
  return op;
}

// Sets the byte count the completion reports, which the record takes instead of the requested
// length: 60 of 100 bytes is logged as 0000003c.
FilterOperation Written(FilterOperation op, ULONG_PTR bytes) {
  op.completionInformation = bytes;
  return op;
}

TEST_F(ChangeCaptureTest, OperationsAreRecordedAsTheRulesSay) {
  using T = Tables;
  struct Case {
    const char* name;
    Tables tables;
    std::vector<FilterOperation> operations;
    std::string log;
    // Null skips the check; otherwise the text has to occur somewhere in the debug output.
    const char* debugText = nullptr;  // under the failure trace bit
  };
  const std::string a = "\\docs\\a.txt";
  // With both tables loaded, the blacklist stops writes but not creates. A rename gives a RENAME
  // and a CREATE line when either name is in the filtered tree. An allocation counts as a
  // truncation only below the current size: for the 8192-byte file, 8192 and 9000 leave nothing,
  // and 8191 is logged as 00002000 to 00001fff.
  const Case cases[] = {
      {"opening an existing file", T::kBoth, {Create(5, "\\docs\\a.txt", FILE_OPEN, FILE_OPENED)}, ""},
      {"an open-if that finds the file", T::kBoth, {Create(5, "\\docs\\a.txt", FILE_OPEN_IF, FILE_OPENED)}, ""},
      {"an open-if that creates", T::kBoth, {Create(5, "\\docs\\n.txt", FILE_OPEN_IF, FILE_CREATED)},
       Line("\\docs\\n.txt", "CREATE|")},
      {"a create", T::kBoth, {Create(5, "\\docs\\n.txt", FILE_CREATE, FILE_CREATED)}, Line("\\docs\\n.txt", "CREATE|")},
      {"an overwrite", T::kBoth, {Create(5, "\\docs\\a.txt", FILE_OVERWRITE_IF, FILE_OVERWRITTEN)},
       Line(a, "CREATE|")},
      {"a supersede", T::kBoth, {Create(5, "\\docs\\a.txt", FILE_SUPERSEDE, FILE_SUPERSEDED)}, ""},
      {"a create that fails", T::kBoth,
       {Create(5, "\\docs\\a.txt", FILE_CREATE, FILE_EXISTS, STATUS_OBJECT_NAME_COLLISION)}, ""},
      {"a create outside the filter table", T::kBoth, {Create(5, "\\other\\n.txt", FILE_CREATE, FILE_CREATED)}, ""},
      {"a create in the blacklisted tree", T::kBoth, {Create(5, "\\docs\\skip\\n.txt", FILE_CREATE, FILE_CREATED)},
       Line("\\docs\\skip\\n.txt", "CREATE|")},
      {"a write", T::kBoth, {Write(1, 0, 10)}, Line(a, "WRITE|00000000-00000000/0000000a")},
      {"a short write", T::kBoth, {Written(Write(1, 0, 100), 60)}, Line(a, "WRITE|00000000-00000000/0000003c")},
      {"a write that fails", T::kBoth, {Failed(Write(1, 0, 10), STATUS_ACCESS_DENIED)}, ""},
      {"a write in the blacklisted tree", T::kBoth, {Write(3, 0, 10)}, ""},
      {"a write outside the filter table", T::kBoth, {Write(4, 0, 10)}, ""},
      {"an end of file", T::kBoth, {SetInformation(1, FileEndOfFileInformation, 5)},
       Line(a, "TRUNCATE|00000000-00002000/00000000-00000005")},
      {"an end of file of paging I/O", T::kBoth, {Paging(SetInformation(1, FileEndOfFileInformation, 5))}, ""},
      {"an allocation at the size", T::kBoth, {SetInformation(1, FileAllocationInformation, 8192)}, ""},
      {"an allocation above the size", T::kBoth, {SetInformation(1, FileAllocationInformation, 9000)}, ""},
      {"an allocation below the size", T::kBoth, {SetInformation(1, FileAllocationInformation, 8191)},
       Line(a, "TRUNCATE|00000000-00002000/00000000-00001fff")},
      {"a rename", T::kBoth, {Rename(1, "\\docs\\z.txt")}, Line(a, "RENAME|") + Line("\\docs\\z.txt", "CREATE|")},
      {"a rename into the filtered tree", T::kBoth, {Rename(4, "\\docs\\d.txt")},
       Line("\\other\\d.txt", "RENAME|") + Line("\\docs\\d.txt", "CREATE|")},
      {"a rename out of the filtered tree", T::kBoth, {Rename(1, "\\other\\a.txt")},
       Line(a, "RENAME|") + Line("\\other\\a.txt", "CREATE|")},
      {"a rename outside the filtered tree", T::kBoth, {Rename(4, "\\other\\e.txt")}, ""},
      {"a rename that fails", T::kBoth, {Failed(Rename(1, "\\docs\\z.txt"), STATUS_ACCESS_DENIED)}, ""},
      {"writes before and after a rename", T::kBoth, {Write(1, 0, 10), Rename(1, "\\docs\\z.txt"), Write(1, 10, 10)},
       Line(a, "WRITE|00000000-00000000/0000000a") + Line(a, "RENAME|") + Line("\\docs\\z.txt", "CREATE|") +
           Line("\\docs\\z.txt", "WRITE|00000000-0000000a/0000000a")},
      {"a read", T::kBoth, {With<FilterOperation>(Write(1, 0, 10), [](FilterOperation& op) {
                              // The rest stays as in a recorded write, so it is the function code
                              // that keeps this out of the log.
                              op.majorFunction = IRP_MJ_READ;
                            })},
       ""},
      {"no tables: a write", T::kNone, {Write(1, 0, 10)}, ""},
      {"no tables: a delete", T::kNone, {Delete(1, TRUE)}, ""},
      {"no tables: a create", T::kNone, {Create(5, "\\other\\n.txt", FILE_CREATE, FILE_CREATED)},
       Line("\\other\\n.txt", "CREATE|")},
      {"no tables: a rename", T::kNone, {Rename(4, "\\other\\e.txt")},
       Line("\\other\\d.txt", "RENAME|") + Line("\\other\\e.txt", "CREATE|")},
      {"no blacklist table: a write", T::kFilterOnly, {Write(1, 0, 10)}, ""},
      {"no blacklist table: a truncation", T::kFilterOnly, {SetInformation(1, FileEndOfFileInformation, 5)}, ""},
      {"no blacklist table: a section", T::kFilterOnly, {SectionSync(1, PAGE_READWRITE)}, ""},
      {"no blacklist table: a create", T::kFilterOnly, {Create(5, "\\docs\\n.txt", FILE_CREATE, FILE_CREATED)},
       Line("\\docs\\n.txt", "CREATE|")},
      {"a read-only section", T::kBoth, {SectionSync(1, 0x02)}, ""},
      {"a nested write", T::kBoth, {Nested(Write(1, 0, 10))}, ""},
      {"a nested fast write", T::kBoth, {Nested(FastIo(1, kFastIoWrite, 0, 10))}, "", "[-=Nested Operation=-]"},
      {"a nested section", T::kBoth, {Nested(SectionSync(1, PAGE_READWRITE))}, "", "[-=Nested Operation=-]"},
      {"a create completed at dispatch level", T::kBoth,
       {AtDispatch(Create(5, "\\docs\\n.txt", FILE_CREATE, FILE_CREATED))}, "", "[-=At DPC Level=-]"},
      {"a rename completed at dispatch level", T::kBoth, {AtDispatch(Rename(1, "\\docs\\z.txt"))},
       Line(a, "RENAME|")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      OperationFeed feed(U16(kVolume));
      OpenCaptureFiles(feed);
      LoadTables(c.tables);
      // Tracing is on during delivery alone, which keeps the dump's own traces out of the text
      // searched below.
      QVRTraceMask = kTraceFailures;
      for (const FilterOperation& op : c.operations) feed.Deliver(op);
      QVRTraceMask = 0;
      // Delivery only queues records; the dump puts them in the file, so it has to run before the
      // log is read. It must succeed with nothing queued too.
      EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
      // Compares the whole file, so an extra line or a wrong order fails as much as a missing one.
      EXPECT_EQ(LogBytes(), Utf16LeBytes(U16(c.log)));
      if (c.debugText != nullptr) {
        EXPECT_NE(DebugOutput().find(c.debugText), std::string::npos) << DebugOutput();
      }
      // Dropped records have to be released as well as written ones; one kept back would leave the
      // count above zero.
      EXPECT_EQ(QVRDriver().pendingCount.load(), 0);
      // A rename case leaves file 1 under a new path, which must not carry over to the next case's
      // file 1.
      QVRNameDeleteAllNames();
    }
    QVRInstallRuleTable(kFilterTable, nullptr);
    QVRInstallRuleTable(kBlacklistTable, nullptr);
    // The next case compares the file from its first byte, so lines left here would fail it.
    remove(LinuxPath("changes.log").c_str());
  }
}

// The operations take all three capture paths on a watched volume, so that it is the recorded flag
// that keeps the log empty.
TEST_F(ChangeCaptureTest, AVolumeNotRecordedWritesNothing) {
  OperationFeed feed(U16(kVolume));
  OpenCaptureFiles(feed);
  WatchWholeVolume();
  feed.SetRecorded(false);
  for (const FilterOperation& op : {Create(5, "\\docs\\n.txt", FILE_CREATE, FILE_CREATED), Write(1, 0, 10),
                                    Rename(1, "\\docs\\z.txt"), FastIo(2, kFastIoWrite, 0, 1), SectionSync(2, 4)})
    feed.Deliver(op);
  EXPECT_EQ(QVRDumpLogFile(), STATUS_SUCCESS);
  EXPECT_EQ(LogBytes(), "");
}

// Recording a write to the log would lead to another write, without end. The record is built by
// hand and given straight to QVRShouldLog; it names file 1, which the driver state then claims as
// its open log.
TEST_F(ChangeCaptureTest, TheDriversOwnLogWritesAreNotRecorded) {
  OperationFeed feed(U16(kVolume));
  OpenCaptureFiles(feed);
  // Without rule tables a write is dropped anyway, which would hide the check meant here.
  WatchWholeVolume();
  DriverLogRecord* record = QVRNewRecord();
  ASSERT_NE(record, nullptr);
  record->kind |= kRecordIrp;
  record->operation.irp.majorFunction = IRP_MJ_WRITE;
  record->operation.irp.fileObject = feed.FileObject(1);
  {
    FilterDriverState& driver = QVRDriver();
    // The scope releases the lock before QVRShouldLog runs: a spin lock can't be taken again by
    // its holder.
    SpinLockGuard guard(driver.logFileObjectLock);
    driver.logFileObject = feed.FileObject(1);
    driver.writerHoldsLog = true;
  }
  EXPECT_FALSE(QVRShouldLog(record));  // and freed
  FilterDriverState& driver = QVRDriver();
  // The driver state is shared by the tests, so file 1 must not stay marked as the log.
  driver.logFileObject = nullptr;
  driver.writerHoldsLog = false;
  EXPECT_EQ(driver.pendingCount.load(), 0);
}

}  // namespace
}  // namespace filter_testing
