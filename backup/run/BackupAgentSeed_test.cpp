// Seeding runs against the project's test server: a seed device (a small
// tmpfs mapped as a drive, holding its id file) takes the run's data
// instead of the servers, and the servers hear the seed's start and its
// completion with each device's totals. Its cancellation, which the
// service's account thread does, is tested beside that thread.
#include "backup/run/BackupAgent.h"

#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/run/testing/SeedDeviceDrive.h"
#include "backup/run/testing/SeedRunFixture.h"
#include "common/foundation/DataHelpers.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SeedDevices.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/UserKeys.h"
#include "common/state/StateDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/PipeClients.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/protected_settings.h"
#include "platform/root.h"
#include "platform/testing/Files.h"
#include "testserver/testing/ServerDump.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace seed_run_tests {

namespace fs = std::filesystem;
using seed_run_testing::HexOf;
using seed_run_testing::RunOutcome;
using seed_run_testing::SeedRunTest;
using seed_run_testing::Sha1Hex;
using seed_testing::SeedDeviceDrive;

TEST_F(SeedRunTest, ASeedingRunWritesTheDeviceAndReportsStartAndCompleteWithTheTotals) {
  const RunOutcome run = RunAgent();
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(GetDataSeedState(), BackupAgent::kSeedWaitingForLoad);
  {
    SettingsSection state("state", true);
    EXPECT_TRUE(state.GetBool("seedcomplete", false));
  }
  // No data went to the servers; the seed's reports did, in order.
  EXPECT_EQ(CountDataLines("backup2"), 0u);
  const size_t start = RequestIndex("set_seed_status?status=start&machineid=" + std::string(GetMachineId().utf8_str()) +
                                    "&serial_id=DEV1&encryption_key=");
  const size_t complete = RequestIndex("set_seed_status?status=complete");
  ASSERT_LT(start, Requests().size());
  ASSERT_LT(complete, Requests().size());
  EXPECT_LT(start, complete);
  const auto reportStarted = std::find(run.codes.begin(), run.codes.end(), PipeCode::kSeedReportStarted);
  ASSERT_NE(reportStarted, run.codes.end());
  ASSERT_NE(reportStarted + 1, run.codes.end());
  EXPECT_EQ(*(reportStarted + 1), PipeCode::kSeedReportEnded);

  // The key the servers got is the stored one, 56 bytes.
  const MemoryBuffer key = GetSeedKey();
  ASSERT_EQ(key.GetDataLen(), 56u);
  const std::string dump = Dump();
  const std::string machine(GetMachineId().utf8_str());
  EXPECT_NE(dump.find("seed-key " + AccountKey() + " " + machine + " complete " +
                      HexOf(std::string(static_cast<const char*>(key.GetData()), key.GetDataLen()))),
            std::string::npos)
      << dump;
  // The totals sent are the stored ones.
  const wxArrayString stats = GetSeedFragStats();
  ASSERT_EQ(stats.size(), 1u);
  const wxArrayString parts = wxSplit(stats[0], ':');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "DEV1");
  EXPECT_NE(dump.find("record seed_totals " + AccountKey() + " " + machine + " frags=DEV1:" +
                      std::string(parts[1].utf8_str()) + " size=DEV1:" + std::string(parts[2].utf8_str())),
            std::string::npos)
      << dump;

  // The store: twelve fragments of each content under its hash's digits.
  std::map<std::string, int> fragmentsOf;
  for (const auto& entry : fs::recursive_directory_iterator(SeedDirectory() + "/dat")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::vector<std::string> fields = [&] {
      std::vector<std::string> out;
      size_t from = 0;
      for (size_t dot; (dot = name.find('.', from)) != std::string::npos; from = dot + 1)
        out.push_back(name.substr(from, dot - from));
      out.push_back(name.substr(from));
      return out;
    }();
    ASSERT_EQ(fields.size(), 4u) << name;
    EXPECT_EQ(fields[0].size(), 40u);
    EXPECT_EQ(fields[3], "dat");
    const std::string hash = fields[2];
    EXPECT_EQ(entry.path().parent_path().filename().string(), hash.substr(2, 2));
    EXPECT_EQ(entry.path().parent_path().parent_path().filename().string(), hash.substr(0, 2));
    fragmentsOf[hash] += 1;
  }
  for (const auto& count : fragmentsOf) EXPECT_EQ(count.second, 12) << count.first;
  EXPECT_EQ(std::stol(std::string(parts[1].utf8_str())), static_cast<long>(12 * (fragmentsOf.size() + 1)))
      << "the twin's fragments count too";

  // A patch list per batch (the map of backup sets goes last, in a batch
  // of its own), numbered from 1, each named by its text's digest; all
  // together they name every file.
  const std::vector<std::string> lists = PatchLists();
  ASSERT_EQ(lists.size(), 2u);
  std::string all;
  for (size_t i = 0; i < lists.size(); ++i) {
    const std::string text = Decrypt(lists[i]);
    EXPECT_NE(std::find(lists.begin(), lists.end(), "patches." + std::to_string(i + 1) + "." + Sha1Hex(text) + ".enc"),
              lists.end());
    EXPECT_EQ(text.rfind("USER\n\nFILES\n", 0), 0u) << text;
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "\n\n\n") << "the last line's end, then the list's";
    all += text;
  }
  for (const auto& file : contents_) EXPECT_NE(all.find("Q:\\files\\" + file.first + "|"), std::string::npos) << all;
  EXPECT_NE(all.find("simple.map|"), std::string::npos);
  // The client.ver stamp and nothing left in Temp.
  EXPECT_TRUE(fs::exists(SeedDirectory() + "/client.ver"));
  EXPECT_TRUE(fs::is_empty(SeedDirectory() + "/Temp"));
}

// A device that lacks room for the seed ends the run with the writer's
// result (or the prepare stage's, when not even the fragments fit) and
// leaves no patch list a later run would take as written.
TEST_F(SeedRunTest, ADeviceTooSmallEndsTheSeedWithoutAPatchList) {
  // Fill all but a little of the device.
  {
    std::ofstream filler(device_->Directory() + "/filler", std::ios::binary);
    const std::string block(65536, 'f');
    for (int i = 0; i < 63 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  platform::testing::WriteFileBytes(files_ + "/big.bin", std::string(400000, 'b'));
  const RunOutcome run = RunAgent();
  // The device refuses the pre-sizing of the fragment files (-37). Which
  // takes the last free pages is a race: the writer's patch list of an
  // earlier batch, or the fragments of the next batch the prepare stage
  // runs on to. When the list loses, the writer's result ends the run (-38).
  EXPECT_TRUE(run.result == -37 || run.result == -38) << run.result;
  // What lists there are were written whole: their batches are on the
  // device.
  for (const std::string& name : PatchLists()) {
    const std::string text = Decrypt(name);
    EXPECT_EQ(name.substr(name.find('.', 8) + 1, 40), Sha1Hex(text)) << name;
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 3), "\n\n\n");
    EXPECT_EQ(text.find("big.bin"), std::string::npos) << "its fragments never fitted";
  }
  EXPECT_TRUE(fs::is_empty(SeedDirectory() + "/Temp"));
  EXPECT_EQ(GetDataSeedState(), BackupAgent::kSeedSeeding) << "the seed goes on at the next run";
  EXPECT_EQ(RequestIndex("set_seed_status?status=complete"), Requests().size());

  // With room again the next run continues the seed: the same key, the
  // lists numbered on, the files the first run could not write now there.
  const MemoryBuffer key = GetSeedKey();
  const size_t kept = PatchLists().size();
  fs::remove(device_->Directory() + "/filler");
  ASSERT_EQ(RunAgent().result, 0);
  const MemoryBuffer after = GetSeedKey();
  EXPECT_EQ(std::string(static_cast<const char*>(after.GetData()), after.GetDataLen()),
            std::string(static_cast<const char*>(key.GetData()), key.GetDataLen()));
  const std::vector<std::string> lists = PatchLists();
  EXPECT_GT(lists.size(), kept);
  std::string all;
  for (const std::string& name : lists) all += Decrypt(name);
  EXPECT_NE(all.find("Q:\\files\\big.bin|"), std::string::npos);
  EXPECT_EQ(GetDataSeedState(), BackupAgent::kSeedWaitingForLoad);
}

// A seed under way whose device is no longer attached ends the run before
// the scan, and the seed stays as it was.
TEST_F(SeedRunTest, ASeedWhoseDeviceIsGoneEndsTheRunWithMinus44) {
  SetDataSeedState(BackupAgent::kSeedSeeding);
  device_->Remove();
  const RunOutcome run = RunAgent();
  EXPECT_EQ(run.result, run_result::kResultSeedDeviceMissing);
  EXPECT_EQ(GetDataSeedState(), BackupAgent::kSeedSeeding);
  EXPECT_EQ(RequestIndex("set_seed_status"), Requests().size()) << "the servers are told nothing";
  EXPECT_EQ(CountDataLines("backup2"), 0u);
}

}  // namespace seed_run_tests
}  // namespace
