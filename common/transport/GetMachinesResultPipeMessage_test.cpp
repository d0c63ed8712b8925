/*
 * Checks the machine-list answer at byte level: what Serialize writes is compared with bodies
 * built by hand, and Read is given bodies whose order or counts Serialize would not produce from a
 * sorted list. Entry builds the bytes of one list entry for both directions. The last test leaves
 * the frames aside and checks the ordered insert that Read relies on.
 */
#include "common/transport/GetMachinesResultPipeMessage.h"

#include "common/testing/PipeTestBytes.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pipe_test;
using testing_support::Utf8;

// The flag is a raw char, so a test can send a byte other than 0 and 1.
std::string Entry(const std::string& id, const std::string& name, const std::string& third, char flag) {
  return Counted(id) + Counted(name) + Counted(third) + std::string(1, flag);
}

TEST(GetMachinesResultPipeMessageTest, NoMachinesIsTwelveBytes) {
  EXPECT_EQ(FrameOf(GetMachinesResultPipeMessage(-253, MachineList())), Frame(101, Int32(-253) + Int64(0)));
}

TEST(GetMachinesResultPipeMessageTest, SerialisesEntriesInListOrder) {
  MachineList machines;
  // This name has 3 characters but 4 UTF-8 bytes, so the expected frame shows that counts are in
  // bytes.
  machines.push_back({"id1", Utf8("\xC3\xA5sa"), "x", true});
  machines.push_back({"id2", "bob", "", false});
  EXPECT_EQ(FrameOf(GetMachinesResultPipeMessage(0, machines)),
            Frame(101, Int32(0) + Int64(2) + Entry("id1", "\xC3\xA5sa", "x", 1) + Entry("id2", "bob", "", 0)));
}

// The reader inserts by name; equal names keep their order in the frame.
TEST(GetMachinesResultPipeMessageTest, ReaderOrdersByNameAndKeepsTies) {
  const std::string body = Int32(0) + Int64(3) + Entry("first b", "b", "", 0) + Entry("first a", "a", "t", 7) +
                           Entry("second a", "a", "", 0);
  const auto message = FromBodyAs<GetMachinesResultPipeMessage>(101, body);
  ASSERT_NE(message, nullptr);
  const MachineList& machines = message->GetMachines();
  ASSERT_EQ(machines.size(), 3u);
  EXPECT_EQ(machines[0].machineId, "first a");
  EXPECT_EQ(machines[0].third, "t");
  EXPECT_TRUE(machines[0].flag);  // any non-zero byte
  EXPECT_EQ(machines[1].machineId, "second a");
  EXPECT_EQ(machines[2].machineId, "first b");
  EXPECT_FALSE(machines[2].flag);
}

TEST(GetMachinesResultPipeMessageTest, LyingCountsGiveNoMessage) {
  // Each body ends before something it still owes. In the last case the name claims 40 bytes while
  // 1 + 9 + 1 = 11 are left.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"11 bytes", (Int32(0) + Int64(0)).substr(0, 11)},
      {"more entries than follow", Int32(0) + Int64(2) + Entry("i", "n", "t", 1)},
      {"a huge entry count", Int32(0) + Int64(INT64_MAX) + Entry("i", "n", "t", 1)},
      {"no flag", Int32(0) + Int64(1) + Counted("i") + Counted("n") + Counted("t")},
      {"a name past the end", Int32(0) + Int64(1) + Counted("i") + Int64(40) + "n" + Counted("t") + "\1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromBody(101, c.body), nullptr) << c.name;
}

TEST(GetMachinesResultPipeMessageTest, InsertKeepsTheListOrdered) {
  MachineList list;
  int arrival = 0;
  // The ids record the arrival: m is 0, the two c are 1 and 3, x is 2 and a is 4. The later c must
  // land behind the earlier one, which gives 4, 1, 3, 0, 2.
  for (const char* name : {"m", "c", "x", "c", "a"}) {
    InsertMachineListEntry(list, {wxString::Format("%d", arrival++), name, "", false});
  }
  const char* expectedIds[] = {"4", "1", "3", "0", "2"};
  ASSERT_EQ(list.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list[i].machineId, expectedIds[i]) << i;
}

}  // namespace
