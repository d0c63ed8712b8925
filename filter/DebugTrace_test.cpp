/*
 * Drives writes, fast I/O and section synchronization through the filter and compares the debugger
 * text with what the trace mask selects. One test leaves the mask at zero and expects silence, one
 * sets three path bits and looks for the before and after lines. The last calls the name functions
 * directly, without a feed or the mask.
 */
#include "filter/DebugTrace.h"

#include "filter/FilterResults.h"
#include "filter/testing/FilterFixture.h"
#include "filter/testing/Operations.h"

namespace filter_testing {
namespace {

class DebugTraceTest : public FilterTest {};

TEST_F(DebugTraceTest, WithTheMaskAtZeroNothingIsPrinted) {
  OperationFeed feed(U16(kVolume));
  feed.OpenFile(1, u"\\a");
  // A denied name query adds a failure path to the ordinary ones, so silence is checked there too.
  feed.SetNameQueryStatus(1, STATUS_ACCESS_DENIED);
  feed.Deliver(Write(1, 0, 1));
  feed.Deliver(FastIo(1, kFastIoWrite, 0, 1));
  feed.Deliver(SectionSync(1, PAGE_READWRITE));
  // QVRSetError traces under a bit of its own, which the deliveries need not reach, so it is
  // called directly.
  QVRSetError(filter_result::kResultLogWriteError, STATUS_ACCESS_DENIED);
  EXPECT_EQ(DebugOutput(), "");
}

TEST_F(DebugTraceTest, TracedPathsNameTheirOperations) {
  OperationFeed feed(U16(kVolume));
  feed.OpenFile(1, u"\\a");
  WatchWholeVolume();  // a recorded IRP is traced again at its completion
  // The bits add up to 0x70, one for each kind of operation delivered below.
  QVRTraceMask = kTraceIrps | kTraceFastIo | kTraceFsFilter;
  feed.Deliver(Write(1, 0, 1));
  feed.Deliver(FastIo(1, kFastIoPrepareMdlWrite, 0, 1));
  feed.Deliver(SectionSync(1, PAGE_READWRITE));
  std::string out = DebugOutput();
  // Each line is searched for on its own, so neither order nor additional output matters.
  // PAGE_READWRITE is 4, printed as 0004.
  for (const char* text : {
           "QVRFilter: Irp preOperation for IRP_MJ_WRITE IRP_MN_NORMAL\n",
           "QVRFilter: Irp postOperation for IRP_MJ_WRITE IRP_MN_NORMAL\n",
           "QVRFilter: Fast IO preOperation for PREPARE_MDL_WRITE\n",
           "QVRFilter: Fast IO postOperation for PREPARE_MDL_WRITE\n",
           "QVRFilter: FsFilter preOperation for ACQUIRE_FOR_SECTION_SYNC: SyncType = 1, PageProtection = 0004: 0\n",
           "QVRFilter: FsFilter postOperation for ACQUIRE_FOR_SECTION_SYNC: SyncType = 1, PageProtection = 0004: 0\n",
       })
    EXPECT_NE(out.find(text), std::string::npos) << text << "\nin\n" << out;
}

TEST_F(DebugTraceTest, NameTablesNameKnownCodesAndNumberTheOthers) {
  char buffer[64];
  struct Case {
    // A std::string, because most cases share `buffer`: a kept pointer would show the text written
    // last, while the copy is made before the next case runs.
    std::string name;
    const char* expected;
  };
  // Pairs the last valid code with the first invalid one where a table is indexed: majors 0x1b and
  // 0x1c, fast I/O 22 and 23, device types 57 and 58.
  const Case cases[] = {
      {QVRGetIrpMajorName(IRP_MJ_CREATE), "IRP_MJ_CREATE"},
      {QVRGetIrpMajorName(IRP_MJ_PNP), "IRP_MJ_PNP"},
      {QVRGetIrpMajorName(0x1c), "Unknown Irp major code (28)"},
      {QVRGetIrpMinorName(IRP_MJ_WRITE, 0x06, 0, buffer, sizeof buffer), "IRP_MN_COMPLETE_MDL"},
      {QVRGetIrpMinorName(IRP_MJ_DEVICE_CONTROL, 0, 0, buffer, sizeof buffer), "User request"},
      {QVRGetIrpMinorName(IRP_MJ_FILE_SYSTEM_CONTROL, 0, 0x00090020, buffer, sizeof buffer),
       "FSCTL_DISMOUNT_VOLUME (USER)"},
      {QVRGetIrpMinorName(IRP_MJ_FILE_SYSTEM_CONTROL, 0, 0x12345, buffer, sizeof buffer), "Unknown FSCTL (74565)"},
      {QVRGetIrpMinorName(IRP_MJ_FILE_SYSTEM_CONTROL, 1, 0, buffer, sizeof buffer), "IRP_MN_MOUNT_VOLUME"},
      {QVRGetIrpMinorName(IRP_MJ_CREATE, 3, 0, buffer, sizeof buffer), "Unknown Irp minor code (3)"},
      {QVRGetFastIoName(1, buffer, sizeof buffer), "CHECK_IF_POSSIBLE"},
      {QVRGetFastIoName(22, buffer, sizeof buffer), "QUERY_OPEN"},
      {QVRGetFastIoName(23, buffer, sizeof buffer), "Unknown FastIO operation (23)"},
      {QVRGetFsFilterName(0xFA, buffer, sizeof buffer), "RELEASE_FOR_CC_FLUSH"},
      {QVRGetFsFilterName(0x10, buffer, sizeof buffer), "Unknown FsFilter operation (16)"},
      {QVRGetDeviceTypeName(8), "DISK_FILE_SYSTEM"},
      {QVRGetDeviceTypeName(0x14), "NETWORK_FILE_SYSTEM"},
      {QVRGetDeviceTypeName(57), "KSEC"},
      {QVRGetDeviceTypeName(0), "[Unknown]"},
      {QVRGetDeviceTypeName(58), "[Unknown]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, c.expected);
}

}  // namespace
}  // namespace filter_testing
