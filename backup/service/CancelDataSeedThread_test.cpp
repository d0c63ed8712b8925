// The cancellation of a data seed by the service's account thread, after
// a seeding run against the project's test server: the devices cleared,
// the servers told, and the next run sends what the seed never brought
// them.
#include "backup/run/testing/SeedRunFixture.h"
#include "backup/service/AccountThreads.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SeedDevices.h"
#include "common/testing/PipeClients.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "platform/testing/Files.h"
#include "testserver/testing/ServerDump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace cancel_data_seed_tests {

namespace fs = std::filesystem;
using seed_run_testing::RunOutcome;
using seed_run_testing::SeedRunTest;

// The cancel's messages in order, the devices cleared, the servers told;
// the next run sends to the servers what the seed never brought them.
TEST_F(SeedRunTest, ACanceledSeedIsClearedAndTheNextRunBacksEverythingUp) {
  ASSERT_EQ(RunAgent().result, 0);
  ASSERT_FALSE(PatchLists().empty());

  BlockingQueue<ConnectionMessage> answers;
  {
    CancelDataSeedThread cancel(PipeReplyTo(answers, PipeConnectionKey{}));
    ASSERT_EQ(cancel.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(cancel.Run(), wxTHREAD_NO_ERROR);
    cancel.Wait();
  }
  std::vector<std::string> said;
  while (std::unique_ptr<ConnectionMessage> answer = answers.Pop()) said.push_back(testing_support::Describe(*answer->message));
  EXPECT_EQ(said, (std::vector<std::string>{"98 0 1 0 ", "98 0 2 0 ", "92 0 0 0 "}));
  EXPECT_FALSE(fs::exists(SeedDirectory()));
  EXPECT_EQ(GetDataSeedState(), 0);
  const std::string machine(GetMachineId().utf8_str());
  EXPECT_NE(Dump().find("seed-key " + AccountKey() + " " + machine + " canceled"), std::string::npos);
  EXPECT_LT(RequestIndex("set_seed_status?status=canceled&machineid=" + machine), Requests().size());

  const RunOutcome next = RunAgent();
  ASSERT_EQ(next.result, 0);
  EXPECT_GT(CountDataLines("backup2"), 0u);
  std::vector<std::string> onServers;
  for (const testserver_testing::DumpManifest& manifest : testserver_testing::ParseServerDump(Dump()))
    for (const auto& file : manifest.files) onServers.push_back(file.first);
  for (const auto& file : contents_) {
    const std::string path = "Q:\\files\\" + file.first;
    EXPECT_NE(std::find(onServers.begin(), onServers.end(), path), onServers.end()) << path;
  }
  EXPECT_TRUE(PatchLists().empty()) << "no new seed was started";
}

// Without the device attached the cancel still clears what it can and tells
// the servers; a refusal by the servers keeps the seed's state.
TEST_F(SeedRunTest, CancellingWithoutTheDeviceOrAgainstARefusalAnswersTheServersResult) {
  const struct {
    const char* fault;  // on set_seed_status; null: none
    int32_t result;
    int32_t stateAfter;
  } cases[] = {
      {nullptr, 0, 0},
      {"status 503", static_cast<int32_t>(0x80000006u), BackupAgent::kSeedSeeding},
  };
  device_->Remove();
  for (const auto& c : cases) {
    SetDataSeedState(BackupAgent::kSeedSeeding);
    Control("clear-faults");
    if (c.fault) Control(std::string("fault set_seed_status ") + c.fault + " times 9");
    testing_support::CapturingLog log;
    BlockingQueue<ConnectionMessage> answers;
    {
      CancelDataSeedThread cancel(PipeReplyTo(answers, PipeConnectionKey{}));
      ASSERT_EQ(cancel.Create(), wxTHREAD_NO_ERROR);
      ASSERT_EQ(cancel.Run(), wxTHREAD_NO_ERROR);
      cancel.Wait();
    }
    std::vector<std::string> said;
    while (std::unique_ptr<ConnectionMessage> answer = answers.Pop())
      said.push_back(testing_support::Describe(*answer->message));
    EXPECT_EQ(said, (std::vector<std::string>{"98 0 1 0 ", "98 0 2 0 ", "92 " + std::to_string(c.result) + " 0 0 "}));
    EXPECT_EQ(GetDataSeedState(), c.stateAfter);
    EXPECT_EQ(log.HasLineStartingWith("E: Server didn't properly respond to cancel seeding request"), c.result != 0);
  }
}

}  // namespace cancel_data_seed_tests
}  // namespace
