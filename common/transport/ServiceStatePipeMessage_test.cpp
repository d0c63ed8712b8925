/*
 * Checks how pipe messages change a ServiceState, by applying sequences of them and comparing the
 * snapshot the state then gives. The bulk is a table whose rows hold a set-up, one message and the
 * whole expected snapshot, so a rule that touches too much fails just like one that does too
 * little. Other tests cover the snapshot's bytes, its way back into a state, and the meters and
 * rates, which a snapshot does not carry. Where a rate needs time to pass, the tick count is moved
 * by hand. The fixture creates the options section before each test and releases it afterwards.
 */
#include "common/foundation/ServiceState.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/PipeTestBytes.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/ServiceStatePipeMessage.h"
#include "common/transport/StatePipeMessage.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using namespace pipe_test;
using testing_support::Utf8;

// The options section (code 51 reads showinternalrestores) as a program has
// it after its start-up.
class ServiceStateTest : public ::testing::Test {
 protected:
  void SetUp() override { InitOptionsSettings(); }
  void TearDown() override { ReleaseOptionsSettings(); }

  // Stores the option in the registry and rebuilds the section, so the next internal restore sees
  // the new value. A failing ASSERT_TRUE leaves only this helper: the failure is recorded, but the
  // section is not rebuilt and the calling test runs on.
  static void SetShowInternalRestores(bool show) {
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    ASSERT_TRUE(options.SetDwordValue("showinternalrestores", show ? 1 : 0));
    // New section objects read the registry afresh.
    ReleaseOptionsSettings();
    InitOptionsSettings();
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the whole
  // life of the options section.
  testing_support::ScopedBranding m_branding;
};

PipeMessage Code(int32_t code) { return PipeMessage(code); }
// The default of 0 for value2 has a meaning of its own: a send report built without it counts as
// untimed, and a restore start as not internal.
PipeMessage Code(int32_t code, int64_t value64, int32_t value2 = 0) { return PipeMessage(code, value64, value2); }
PipeMessage Text(int32_t code, const wxString& text) { return PipeMessage(code, text); }

using Messages = std::vector<PipeMessage>;

// The parts keep their order, which is also the order ApplyAll applies them in. That matters when
// a later message resets what an earlier one set.
Messages Join(std::initializer_list<Messages> parts) {
  Messages joined;
  for (const Messages& part : parts) {
    for (const PipeMessage& message : part) joined.push_back(message);
  }
  return joined;
}

void ApplyAll(ServiceState& state, const Messages& messages) {
  for (const PipeMessage& message : messages) ApplyPipeMessage(state, message);
}

// The flags' bits in the snapshot's flag word, as every receiver reads them
// (a setting code in brackets):
//    0 backup running               1 restore shown
//    2 scanning (3)                 3 recording (34)
//    4 deletion pass (32)           5 awaiting batch confirmation (39)
//    6 batch upload (24)            7 preparing (10)
//    8 totals known (10)            9 scan done (4)
//   10 manifest received (6)       11 file-state check (8)
//   12 manifest sync (5)           13 file-state check done (9)
//   14 prepare throttled (58)      15 send throttled (59)
//   16 awaiting change log (68)    17 bandwidth test running (72)
//   18 network (79)                19 internet (79)
//   20 snapshot active (82)        21 internal restore (51)
//   22 seed report (93)
// The cases name the bits by these numbers, not through the model's own
// flag names, so a flag at a wrong bit fails here.
using Bits = std::vector<unsigned>;

// What a snapshot must show: the three texts, the nine counters in their
// order and the bits of the flags that are set.
struct Expected {
  // In snapshot order: the file being prepared, the file being sent, the file being restored.
  std::array<const char*, 3> texts;
  // bandwidth-test amount, prepare total, file total, send total, restore
  // total, bandwidth-test bytes, prepared, sent, restored
  std::array<int64_t, 9> counters;
  // Listed in any order, since FlagWord merges them into one word.
  Bits flags;
};

// For example {0, 1, 21, 22} gives 0x600003. A bit named twice changes nothing; a bit number must
// stay below 32 for the shift to be defined.
uint32_t FlagWord(const Bits& bits) {
  uint32_t word = 0;
  for (const unsigned bit : bits) word |= 1u << bit;
  return word;
}

// Works on its own copy, so the shared constants stay as they are. A bit that is not in the list
// leaves the expectation unchanged, and the row would then expect the message to do nothing.
Expected Without(Expected expected, unsigned bit) {
  expected.flags.erase(std::remove(expected.flags.begin(), expected.flags.end(), bit), expected.flags.end());
  return expected;
}

// The list sizes are asserted first because the loops index up to them. After a wrong size the
// helper returns early, and the remaining fields are not compared.
void ExpectSnapshot(const ServiceState& state, const Expected& expected) {
  const auto snapshot = ServiceStateToPipeMessage(state);
  ASSERT_EQ(snapshot->GetTexts().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(snapshot->GetTexts()[i], expected.texts[i]) << "text " << i;
  ASSERT_EQ(snapshot->GetValues().size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(snapshot->GetValues()[i], expected.counters[i]) << "counter " << i;
  // The actual word is printed in hex as well, so that a wrong bit can be read off the failure.
  EXPECT_EQ(snapshot->GetFlags(), FlagWord(expected.flags)) << std::hex << snapshot->GetFlags();
}

// A backup well under way, with every flag of its group that a
// notification sets and clears.
const Messages kBusyBackup = {
    Code(PipeCode::kTotalsKnown, 1000),
    Text(PipeCode::kPrepareFile, "f"),
    Text(PipeCode::kSendFile, "s"),
    Code(PipeCode::kPrepareProgress, 600),
    Code(PipeCode::kSendProgress, 300, 1),
    Code(PipeCode::kBatchUploadStarted),
    Code(PipeCode::kDeletionPassStarted),
    Code(PipeCode::kRecordingStarted),
    Code(PipeCode::kBatchSent),
    Code(PipeCode::kPrepareThrottled),
    Code(PipeCode::kSendThrottled),
    Code(PipeCode::kChangeLogWaitStarted),
    Code(PipeCode::kSnapshotStarted),
    Code(PipeCode::kSeedReportStarted),
};
// No start message is among the set-up's messages, yet bit 0 is expected: the totals message
// brings up 0, 7 and 8 together. The phase bits are missing because a phase message would wipe the
// rest of the set-up.
const Expected kBusyBackupState = {
    {"f", "s", ""},
    {0, 1000, 1000, 1000, 0, 0, 600, 300, 0},
    {0, 7, 8, 6, 4, 3, 5, 14, 15, 16, 20, 22}};

const Messages kBusyRestore = {
    Code(PipeCode::kRestoreStarted, 0, 0),
    Code(PipeCode::kRestoreTotalKnown, 1000),
    Text(PipeCode::kRestoreFile, "r"),
    Code(PipeCode::kRestoreProgress, 400),
};
// The total of 1000 sits at position 4 and the restored 400 at position 8. Bit 1 is set and bit 21
// is not, because value2 was 0 at the start.
const Expected kBusyRestoreState = {{"", "", "r"}, {0, 0, 0, 0, 1000, 0, 0, 0, 400}, {1}};

// Shows in a snapshot as 1048576 at position 0, 65536 at position 5 and bit 17.
const Messages kBusyTest = {Code(PipeCode::kBandwidthTestStarted, 1048576),
                            Code(PipeCode::kBandwidthTestProgress, 65536)};

const Messages kOnline = {Code(PipeCode::kNetworkStateChanged, 1, 1)};

TEST_F(ServiceStateTest, FreshStateSnapshotIsEmpty) {
  // The expected body is the number of texts, the number of counters, the flag word, nine counters
  // of 8 bytes each and the three text lengths. Both kinds of state must give the same bytes, so a
  // receiver cannot tell whether the sender keeps meters.
  const ServiceState state(true);
  const std::string expected = Frame(76, Int64(3) + Int64(9) + Int32(0) + std::string(9 * 8, '\0') +
                                             Int64(0) + Int64(0) + Int64(0));
  EXPECT_EQ(FrameOf(*ServiceStateToPipeMessage(state)), expected);
  EXPECT_EQ(FrameOf(*ServiceStateToPipeMessage(ServiceState(false))), expected);
}

TEST_F(ServiceStateTest, BusyStateSnapshotBytes) {
  ServiceState state(true);
  // The totals come ahead of the backup's progress and flags on purpose: kTotalsKnown sets the
  // progress back to 0 and drops flags such as batch upload. Progress is also capped at its total,
  // so without a total it would not count.
  ApplyAll(state, {
                      Code(PipeCode::kBandwidthTestStarted, 1048576),
                      Code(PipeCode::kBandwidthTestProgress, 65536),
                      Code(PipeCode::kTotalsKnown, 5000),
                      Text(PipeCode::kPrepareFile, "C:\\data\\a.txt"),
                      Text(PipeCode::kSendFile, "a.txt"),
                      Code(PipeCode::kFileAdded, 100),
                      Code(PipeCode::kSendTotalGrew, 200),
                      Code(PipeCode::kPrepareProgress, 1500),
                      Code(PipeCode::kSendProgress, 700, 10),
                      Code(PipeCode::kBatchUploadStarted),
                      Code(PipeCode::kPrepareThrottled),
                      Code(PipeCode::kSnapshotStarted),
                      Code(PipeCode::kRestoreStarted, 0, 0),
                      Code(PipeCode::kRestoreTotalKnown, 3000),
                      Text(PipeCode::kRestoreFile, Utf8("D:\\r\xC3\xA9sum\xC3\xA9.doc")),
                      Code(PipeCode::kRestoreProgress, 1200),
                      Code(PipeCode::kNetworkStateChanged, 1, 1),
                      Code(PipeCode::kSeedReportStarted),
                  });
  // Bits 0 backup running, 1 restore shown, 6 batch upload, 7 preparing,
  // 8 totals known, 14 prepare throttled, 17 bandwidth test, 18 and 19 the
  // network, 20 snapshot, 22 seed report.
  const uint32_t flags = 0x5E41C3;
  // The totals are 5000 + 100 = 5100 for preparing and for files, and 5000 + 200 = 5200 for
  // sending. The lengths count UTF-8 bytes, not characters: the last path has 13 characters but
  // takes 15 bytes, since each accented letter needs two.
  const std::string body = Int64(3) + Int64(9) + Int32(static_cast<int32_t>(flags)) +
                           Int64(1048576) + Int64(5100) + Int64(5100) + Int64(5200) + Int64(3000) +
                           Int64(65536) + Int64(1500) + Int64(700) + Int64(1200) +
                           Int64(13) + Int64(5) + Int64(15) +
                           "C:\\data\\a.txt" + "a.txt" + "D:\\r\xC3\xA9sum\xC3\xA9.doc";
  EXPECT_EQ(FrameOf(*ServiceStateToPipeMessage(state)), Frame(76, body));
}

// A row applies its set-up, then the one message, and compares everything a snapshot holds. Names
// need not be unique, as the generated rows share theirs; the test adds the code to its trace to
// tell them apart.
struct ApplyCase {
  const char* name;
  Messages before;
  PipeMessage message;
  Expected expected;
};

// A function and not a constant table, because the loops at the end add rows for the flag pairs
// and for the codes without a rule.
std::vector<ApplyCase> ApplyCases() {
  const std::array<int64_t, 9> none = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::array<int64_t, 9> restoreCounters = {0, 0, 0, 0, 1000, 0, 0, 0, 400};
  // Rows that expect a reset start from a busy group, so anything the reset forgets shows up.
  // Where a second group is busy too, as in the rows for 0, 1, 52 and 73, the row also proves that
  // the reset stops at its own group.
  std::vector<ApplyCase> cases = {
      // The backup group.
      {"0 starts the backup afresh", Join({kBusyBackup, kBusyRestore, kOnline}), PipeMessage(0, 1, 0, 2, ""),
       {{"", "", "r"}, restoreCounters, {0, 1, 18, 19}}},
      {"1 ends the backup", Join({kBusyBackup, kBusyRestore}), Code(1), kBusyRestoreState},
      {"1 leaves the network flags", kOnline, Code(1),
       {{"", "", ""}, none, {18, 19}}},
      {"2 is an active backup", kBusyBackup, Code(2), {{"", "", ""}, none, {0}}},
      {"3 scanning", kBusyBackup, Code(3), {{"", "", ""}, none, {0, 2}}},
      {"4 scan done", kBusyBackup, Code(4), {{"", "", ""}, none, {0, 9}}},
      {"5 manifest sync", kBusyBackup, Code(5), {{"", "", ""}, none, {0, 12}}},
      {"6 manifest received", kBusyBackup, Code(6, 12345), {{"", "", ""}, none, {0, 10}}},
      {"8 file-state check", kBusyBackup, Code(8), {{"", "", ""}, none, {0, 11}}},
      {"9 file-state check done", kBusyBackup, Code(9), {{"", "", ""}, none, {0, 13}}},
      {"3 after 5 keeps only the newer phase", {Code(5)}, Code(3), {{"", "", ""}, none, {0, 2}}},
      {"10 sets the three totals", kBusyBackup, Code(10, 5000),
       {{"", "", ""}, {0, 5000, 5000, 5000, 0, 0, 0, 0, 0}, {0, 7, 8}}},
      {"11 names the prepared file", {}, Text(11, "C:\\x"), {{"C:\\x", "", ""}, none, {}}},
      {"12 clears it", kBusyBackup, Code(12), [] {
         // Starts from the complete busy state and empties one text, so the row also demands that
         // the counters and flags stay as they were.
         Expected e = kBusyBackupState;
         e.texts[0] = "";
         return e;
       }()},
      {"13 names the sent file", {}, Text(13, "x"), {{"", "x", ""}, none, {}}},
      {"14 clears it", kBusyBackup, Code(14), [] {
         Expected e = kBusyBackupState;
         e.texts[1] = "";
         return e;
       }()},
      // Progress, added and then capped.
      {"16 adds prepared bytes", {Code(10, 1000)}, Code(16, 600),
       {{"", "", ""}, {0, 1000, 1000, 1000, 0, 0, 600, 0, 0}, {0, 7, 8}}},
      {"16 stops at the prepare total", {Code(10, 1000), Code(16, 600)}, Code(16, 600),
       {{"", "", ""}, {0, 1000, 1000, 1000, 0, 0, 1000, 0, 0}, {0, 7, 8}}},
      {"17 adds sent bytes, timed or not", {Code(10, 1000)}, Code(17, 300, 0),
       {{"", "", ""}, {0, 1000, 1000, 1000, 0, 0, 0, 300, 0}, {0, 7, 8}}},
      {"17 takes bytes back", {Code(10, 1000), Code(17, 300, 1)}, Code(17, -100, 0),
       {{"", "", ""}, {0, 1000, 1000, 1000, 0, 0, 0, 200, 0}, {0, 7, 8}}},
      {"17 stops at the send total", {Code(10, 1000)}, Code(17, 1500, 1),
       {{"", "", ""}, {0, 1000, 1000, 1000, 0, 0, 0, 1000, 0}, {0, 7, 8}}},
      {"18 grows the file and prepare totals", {Code(10, 1000)}, Code(18, 50),
       {{"", "", ""}, {0, 1050, 1050, 1000, 0, 0, 0, 0, 0}, {0, 7, 8}}},
      {"19 grows the send total", {Code(10, 1000)}, Code(19, 70),
       {{"", "", ""}, {0, 1000, 1000, 1070, 0, 0, 0, 0, 0}, {0, 7, 8}}},
      {"70 grows the prepare total alone", {Code(10, 1000)}, Code(70, 30),
       {{"", "", ""}, {0, 1030, 1000, 1000, 0, 0, 0, 0, 0}, {0, 7, 8}}},
      {"36 ends the prepare stage", kBusyBackup, Code(36), Without(kBusyBackupState, 7)},
      // The restore group.
      {"51 starts a shown restore afresh", kBusyRestore, Code(51, 0, 0), {{"", "", ""}, none, {1}}},
      {"51 of an internal restore, not shown by default", kBusyRestore, Code(51, 0, 1),
       {{"", "", ""}, none, {21}}},
      {"52 ends the restore", Join({kBusyBackup, kBusyRestore}), Code(52), kBusyBackupState},
      {"52 ends an internal restore", {Code(51, 0, 1)}, Code(52), {{"", "", ""}, none, {}}},
      {"53 replaces the restore total", kBusyRestore, Code(53, 2000),
       {{"", "", "r"}, {0, 0, 0, 0, 2000, 0, 0, 0, 400}, {1}}},
      {"54 names the restored file", {}, Text(54, "r2"), {{"", "", "r2"}, none, {}}},
      {"55 clears it", kBusyRestore, Code(55), {{"", "", ""}, restoreCounters, {1}}},
      {"56 adds restored bytes", kBusyRestore, Code(56, 100),
       {{"", "", "r"}, {0, 0, 0, 0, 1000, 0, 0, 0, 500}, {1}}},
      {"56 stops at the restore total", kBusyRestore, Code(56, 700),
       {{"", "", "r"}, {0, 0, 0, 0, 1000, 0, 0, 0, 1000}, {1}}},
      {"57 grows the restore total", kBusyRestore, Code(57, 10),
       {{"", "", "r"}, {0, 0, 0, 0, 1010, 0, 0, 0, 400}, {1}}},
      // The bandwidth test.
      {"72 starts the test afresh", kBusyTest, Code(72, 2097152),
       {{"", "", ""}, {2097152, 0, 0, 0, 0, 0, 0, 0, 0}, {17}}},
      {"73 ends the test", Join({kBusyTest, kBusyRestore}), Code(73), kBusyRestoreState},
      {"74 adds test bytes", kBusyTest, Code(74, 65536),
       {{"", "", ""}, {1048576, 0, 0, 0, 0, 131072, 0, 0, 0}, {17}}},
      // The network.
      {"79 network only", {}, Code(79, 1, 0), {{"", "", ""}, none, {18}}},
      {"79 with value64 2 is no network", kOnline, Code(79, 2, 1), {{"", "", ""}, none, {19}}},
      {"79 any value2 is internet", {}, Code(79, 0, -7), {{"", "", ""}, none, {19}}},
      {"79 offline", kOnline, Code(79, 0, 0), {{"", "", ""}, none, {}}},
  };

  // The codes that set one flag (from nothing) and clear it (in a busy
  // backup), with the flag's bit.
  const struct {
    int32_t set;
    int32_t clear;
    unsigned bit;
  } pairs[] = {
      {24, 25, 6},  {32, 33, 4},  {34, 35, 3},  {39, 40, 5},  {58, 60, 14},
      {59, 61, 15}, {68, 69, 16}, {82, 83, 20}, {93, 94, 22},
  };
  for (const auto& pair : pairs) {
    // The first row starts from nothing and expects one bit, so a flag code must not mark a backup
    // as running either. The second needs the bit in kBusyBackupState: a new pair has to be added
    // to the busy set-up as well, or Without would remove nothing and the row would not show the
    // flag being cleared.
    cases.push_back({"a flag code sets its flag alone", {}, Code(pair.set), {{"", "", ""}, none, {pair.bit}}});
    cases.push_back(
        {"its partner clears it alone", kBusyBackup, Code(pair.clear), Without(kBusyBackupState, pair.bit)});
  }

  // Codes without a rule change nothing, whatever their fields.
  for (const int32_t code : {7, 15, 20, 64, 71, 80, 84, 87, 90, 95, 100, 102, 103, -1}) {
    // Merges the expectations of all four set-ups: the busy backup supplies the base, the restore
    // adds its text, 1000, 400 and bit 1, the test adds 1048576, 65536 and bit 17, and the network
    // adds bits 18 and 19. The message's own fields are not empty, so a rule that used any of them
    // by mistake would leave a trace.
    Expected unchanged = kBusyBackupState;
    unchanged.texts[2] = "r";
    unchanged.counters = {1048576, 1000, 1000, 1000, 1000, 65536, 600, 300, 400};
    unchanged.flags.insert(unchanged.flags.end(), {1, 17, 18, 19});
    cases.push_back({"a code without a rule", Join({kBusyBackup, kBusyRestore, kBusyTest, kOnline}),
                     PipeMessage(code, 5, 5, 5, "t"), unchanged});
  }
  return cases;
}

TEST_F(ServiceStateTest, EachCodeChangesWhatItsRuleSays) {
  for (const ApplyCase& c : ApplyCases()) {
    SCOPED_TRACE(std::string(c.name) + ", code " + std::to_string(c.message.GetCode()));
    // Each row runs on a new state with meters and on one without, since texts, counters and flags
    // must not depend on them.
    for (const bool withMeters : {true, false}) {
      ServiceState state(withMeters);
      ApplyAll(state, c.before);
      ApplyPipeMessage(state, c.message);
      ExpectSnapshot(state, c.expected);
    }
  }
}

TEST_F(ServiceStateTest, SetUpsShowWhatTheCasesStartFrom) {
  // Many rows derive their expectation from these two constants. If a set-up stops producing its
  // constant, this test points at the set-up itself instead of at the rules.
  ServiceState state(true);
  ApplyAll(state, kBusyBackup);
  ExpectSnapshot(state, kBusyBackupState);
  ServiceState restore(true);
  ApplyAll(restore, kBusyRestore);
  ExpectSnapshot(restore, kBusyRestoreState);
}

TEST_F(ServiceStateTest, InternalRestoreIsShownWhenTheOptionAsks) {
  // The same message is applied twice to one state, with the option changed in between. Bit 21 is
  // set both times, while bit 1 follows the option; the second start must therefore clear the
  // shown flag that the first one set.
  SetShowInternalRestores(true);
  ServiceState state(false);
  ApplyPipeMessage(state, Code(51, 0, 1));
  ExpectSnapshot(state, {{"", "", ""}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 21}});
  SetShowInternalRestores(false);
  ApplyPipeMessage(state, Code(51, 0, 1));
  ExpectSnapshot(state, {{"", "", ""}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {21}});
}

// Counters take amounts from messages: sums past the int64 range stop at
// its end.
TEST_F(ServiceStateTest, CountersSaturate) {
  ServiceState state(false);
  ApplyPipeMessage(state, Code(10, INT64_MAX));
  // The totals already stand at the upper end, so this growth would overflow if it were simply
  // added.
  ApplyPipeMessage(state, Code(18, INT64_MAX));
  ApplyPipeMessage(state, Code(16, INT64_MAX));
  ApplyPipeMessage(state, Code(16, INT64_MAX));
  // No test was started, so its amount is 0, and the bytes grow all the same: unlike prepared or
  // sent bytes, they are not held to a total.
  ApplyPipeMessage(state, Code(74, INT64_MAX));
  ApplyPipeMessage(state, Code(74, 1));
  // A negative amount shrinks the total. 0 + INT64_MIN is just the lower end, and the further -1
  // must leave it there.
  ApplyPipeMessage(state, Code(57, INT64_MIN));
  ApplyPipeMessage(state, Code(57, -1));
  EXPECT_EQ(state.GetPrepareTotal(), INT64_MAX);
  EXPECT_EQ(state.GetFileTotal(), INT64_MAX);
  EXPECT_EQ(state.GetPreparedBytes(), INT64_MAX);
  EXPECT_EQ(state.GetBandwidthTestBytes(), INT64_MAX);
  EXPECT_EQ(state.GetRestoreTotal(), INT64_MIN);
}

// --- Meters and rates --------------------------------------------------------------

int64_t RecordedBytes(const RateMeter& meter) {
  int64_t bytes = 0;
  // Only the byte count is wanted, so the returned rate is dropped. The variable starts at 0, and
  // a meter that writes nothing would read as 0.
  meter.GetRate(-1, nullptr, &bytes);
  return bytes;
}

uint32_t RecordedMs(const RateMeter& meter) {
  uint32_t ms = 0;
  meter.GetRate(-1, &ms, nullptr);
  return ms;
}

struct Meters {
  // RecordedBytes fills these by position, so the order here must match its initializer list.
  int64_t bandwidthTest, prepare, send, restore;
};

Meters RecordedBytes(const ServiceState& state) {
  return {RecordedBytes(state.GetBandwidthTestMeter()), RecordedBytes(state.GetPrepareMeter()),
          RecordedBytes(state.GetSendMeter()), RecordedBytes(state.GetRestoreMeter())};
}

TEST_F(ServiceStateTest, OnlyACopyWithMetersFeedsThem) {
  // The totals come first and are far above the progress, so no cap can hide an amount. Two send
  // reports follow, a timed one of 300 and an untimed one of 50, to tell the meter from the
  // counter.
  const Messages progress = {Code(10, 100000), Code(53, 100000), Code(72, 1048576),
                             Code(16, 600),    Code(17, 300, 5), Code(17, 50, 0),
                             Code(56, 400),    Code(74, 65536)};
  ServiceState with(true);
  ApplyAll(with, progress);
  const Meters fed = RecordedBytes(with);
  EXPECT_EQ(fed.prepare, 600);
  EXPECT_EQ(fed.send, 300);  // the untimed report is no sample
  EXPECT_EQ(fed.restore, 400);
  EXPECT_EQ(fed.bandwidthTest, 65536);

  ServiceState without(false);
  ApplyAll(without, progress);
  // Idle samples must not start a record either in a state that was created without meters.
  without.AddIdleSamples();
  const Meters empty = RecordedBytes(without);
  EXPECT_EQ(empty.prepare + empty.send + empty.restore + empty.bandwidthTest, 0);
  EXPECT_EQ(without.GetPreparedBytes(), 600);
  // 300 + 50: the untimed report counts here although it is no sample, and the counters work
  // without meters.
  EXPECT_EQ(without.GetSentBytes(), 350);
}

TEST_F(ServiceStateTest, GroupResetsClearTheirMetersAndRates) {
  ServiceState state(true);
  ApplyAll(state, {Code(10, 100000), Code(53, 100000), Code(72, 1048576), Code(16, 600), Code(17, 300, 5),
                   Code(56, 400), Code(74, 65536)});
  // The rates are set by hand to values other than 0, so that a 0 found later can only come from a
  // reset.
  for (size_t i = 0; i < ServiceState::kBackupRateCount; ++i) state.SetBackupRate(i, 1.5f);
  state.SetRestoreRate2(2.5f);

  // The end of the test keeps its meter; only its start clears it.
  ApplyPipeMessage(state, Code(73));
  EXPECT_EQ(RecordedBytes(state.GetBandwidthTestMeter()), 65536);
  ApplyPipeMessage(state, Code(72, 1048576));
  EXPECT_EQ(RecordedBytes(state.GetBandwidthTestMeter()), 0);

  // Ending the backup must clear the prepare and send meters and the backup's rates. The restore's
  // 400 bytes and its rate of 2.5 are checked before the restore ends, to show that they survive
  // it.
  ApplyPipeMessage(state, Code(1));
  EXPECT_EQ(RecordedBytes(state.GetPrepareMeter()), 0);
  EXPECT_EQ(RecordedBytes(state.GetSendMeter()), 0);
  for (size_t i = 0; i < ServiceState::kBackupRateCount; ++i) EXPECT_EQ(state.GetBackupRate(i), 0.0f) << i;
  EXPECT_EQ(RecordedBytes(state.GetRestoreMeter()), 400);
  EXPECT_EQ(state.GetRestoreRate2(), 2.5f);

  ApplyPipeMessage(state, Code(52));
  EXPECT_EQ(RecordedBytes(state.GetRestoreMeter()), 0);
  EXPECT_EQ(state.GetRestoreRate2(), 0.0f);
}

// Moves the tick count on, so the meters' records span time without the
// test waiting for it.
class TickShift {
 public:
  // The offset belongs to the platform layer and not to this object, so without this line later
  // tests would run with a shifted clock.
  ~TickShift() { platform::SetTickCountOffsetForTesting(0); }
  // The platform takes the offset as a whole, not as a step, so the sum is kept here: two calls
  // with 1000 pass on 1000 and then 2000.
  void Advance(ULONGLONG ms) { platform::SetTickCountOffsetForTesting(m_offset += ms); }

 private:
  ULONGLONG m_offset = 0;
};

// A bandwidth test of 1 MiB started, and 64 KiB of it sent a second later:
// the test's rate then, which is above 0.
float RunBandwidthTestSecond(ServiceState& state, TickShift& ticks) {
  // The order carries the result: the start clears the meter and rate, the clock moves on, the
  // bytes arrive as a sample one second later, and only then is the rate worked out from the
  // meter.
  ApplyPipeMessage(state, Code(72, 1048576));
  ticks.Advance(1000);
  ApplyPipeMessage(state, Code(74, 65536));
  state.UpdateBandwidthTestRate();
  return state.GetBandwidthTestRate();
}

TEST_F(ServiceStateTest, RestoreRateComesFromItsMeterUntilTheTotalIsReached) {
  TickShift ticks;
  ServiceState state(true);
  ApplyPipeMessage(state, Code(51, 0, 0));
  ApplyPipeMessage(state, Code(53, 10000));
  // Three reports of 1000, a second apart, leave 3000 of 10000 restored, so the restore is still
  // under way when the rate is taken.
  for (int i = 0; i < 3; ++i) {
    ticks.Advance(1000);
    ApplyPipeMessage(state, Code(56, 1000));
  }
  state.UpdateRestoreRate();
  EXPECT_GT(state.GetRestoreRate(), 0.0f);
  EXPECT_EQ(state.GetRestoreRate(), state.GetRestoreMeter().GetRate(ServiceState::kRateWindowMs));

  // Done: the rate is 0 whatever the meter holds.
  ApplyPipeMessage(state, Code(56, 7000));
  // 3 x 1000 + 7000 is exactly the total of 10000. The check guards the set-up, as the zero rate
  // below depends on the two being equal.
  ASSERT_EQ(state.GetRestoredBytes(), state.GetRestoreTotal());
  state.UpdateRestoreRate();
  EXPECT_EQ(state.GetRestoreRate(), 0.0f);
  // The meter itself still gives a rate, so the 0 above comes from the finished total and not from
  // an empty record.
  EXPECT_GT(state.GetRestoreMeter().GetRate(ServiceState::kRateWindowMs), 0.0f);
}

TEST_F(ServiceStateTest, IdleSamplesLowerTheBandwidthTestRate) {
  TickShift ticks;
  ServiceState state(true);
  const float busy = RunBandwidthTestSecond(state, ticks);
  EXPECT_GT(busy, 0.0f);
  EXPECT_EQ(busy, state.GetBandwidthTestMeter().GetRate(ServiceState::kRateWindowMs));

  // The send meter receives no bytes in this test, yet its time must grow too, which shows that
  // idle samples reach more than the bandwidth test's meter. The comparison is a lower bound
  // because real time passes as well.
  const uint32_t before = RecordedMs(state.GetSendMeter());
  ticks.Advance(1000);
  // An idle sample adds time but no bytes: the same 65536 bytes now span about a second more, so
  // the rate falls while the byte count stays.
  state.AddIdleSamples();
  state.UpdateBandwidthTestRate();
  EXPECT_LT(state.GetBandwidthTestRate(), busy);
  EXPECT_GE(RecordedMs(state.GetSendMeter()), before + 1000);
  EXPECT_EQ(RecordedBytes(state.GetBandwidthTestMeter()), 65536);

  // A test's end keeps its rate; the next start clears it.
  ApplyPipeMessage(state, Code(73));
  EXPECT_GT(state.GetBandwidthTestRate(), 0.0f);
  ApplyPipeMessage(state, Code(72, 1048576));
  EXPECT_EQ(state.GetBandwidthTestRate(), 0.0f);
}

// A snapshot replaces what the state showed, whatever it was: the texts and
// counters a shorter list lacks are empty or 0, further entries are
// ignored, and each flag comes from its own bit.
TEST_F(ServiceStateTest, AssignTakesTheSnapshotWhole) {
  struct Case {
    const char* what;
    std::vector<wxString> texts;
    std::vector<int64_t> counters;
    uint32_t flags;
    Expected expected;
  };
  // With five counters given, position 4, the restore total, is the last one filled, and positions
  // 5 to 8 must drop to 0. In the longer lists the text "d" and both 99s lie past the end and must
  // not show anywhere. The single-bit rows have no counters at all, so a flag cannot depend on
  // them.
  const Case cases[] = {
      {"only bit 20", {}, {}, 1u << 20, {{"", "", ""}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {20}}},
      {"only bit 17", {}, {}, 1u << 17, {{"", "", ""}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {17}}},
      {"two texts, five counters", {"a", "b"}, {1, 2, 3, 4, 5}, 0, {{"a", "b", ""}, {1, 2, 3, 4, 5, 0, 0, 0, 0}, {}}},
      {"longer lists",
       {"a", "b", "c", "d"},
       {10, 20, 20, 20, 30, 5, 15, 10, 25, 99, 99},
       FlagWord({0, 1, 21, 22}),
       {{"a", "b", "c"}, {10, 20, 20, 20, 30, 5, 15, 10, 25}, {0, 1, 21, 22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceState state(false);
    // The state is filled first, so a text, counter or flag the assignment fails to replace would
    // show as a leftover.
    ApplyAll(state, Join({kBusyBackup, kBusyRestore}));
    AssignPipeMessage(state, StatePipeMessage(c.texts, c.counters, c.flags));
    ExpectSnapshot(state, c.expected);
  }
}

// What one state sends another takes: the mirror shows the service's state.
TEST_F(ServiceStateTest, AssignReadsWhatTheSnapshotWrites) {
  // The sender has no meters and the receiver has them; the two snapshots must still be equal, as
  // the meters are no part of them.
  ServiceState service(false);
  ApplyAll(service, Join({kBusyBackup, kBusyRestore}));
  ServiceState mirror(true);
  AssignPipeMessage(mirror, *ServiceStateToPipeMessage(service));
  const auto sent = ServiceStateToPipeMessage(service);
  const auto shown = ServiceStateToPipeMessage(mirror);
  EXPECT_EQ(shown->GetTexts(), sent->GetTexts());
  EXPECT_EQ(shown->GetValues(), sent->GetValues());
  EXPECT_EQ(shown->GetFlags(), sent->GetFlags());
}

// A snapshot in the middle of a bandwidth test keeps the test's meter and
// rate; the backup's and the restore's rates start again from 0.
TEST_F(ServiceStateTest, AssignKeepsARunningBandwidthTestsRate) {
  TickShift ticks;
  ServiceState mirror(true);
  const float rate = RunBandwidthTestSecond(mirror, ticks);
  ASSERT_GT(rate, 0.0f);
  // Values other than 0, so the checks at the end can tell a reset from rates that were never set.
  for (size_t i = 0; i < ServiceState::kBackupRateCount; ++i) mirror.SetBackupRate(i, 5.0f);
  mirror.SetRestoreRate2(5.0f);

  // The snapshot describes the very test the state is following: the same amount of 1048576, the
  // same 65536 bytes and bit 17. Its list stops after position 5, the last counter the test needs.
  AssignPipeMessage(mirror, StatePipeMessage({}, {1048576, 0, 0, 0, 0, 65536}, 1u << 17));
  // Exact equality is intended: the assignment must keep the stored rate and not work out a new
  // one.
  EXPECT_EQ(mirror.GetBandwidthTestRate(), rate);
  EXPECT_EQ(RecordedBytes(mirror.GetBandwidthTestMeter()), 65536);
  EXPECT_EQ(mirror.GetBandwidthTestBytes(), 65536);
  EXPECT_TRUE(mirror.GetFlag(ServiceStateFlag::kBandwidthTestRunning));
  for (size_t i = 0; i < ServiceState::kBackupRateCount; ++i) EXPECT_EQ(mirror.GetBackupRate(i), 0.0f);
  EXPECT_EQ(mirror.GetRestoreRate(), 0.0f);
  EXPECT_EQ(mirror.GetRestoreRate2(), 0.0f);
}

}  // namespace
