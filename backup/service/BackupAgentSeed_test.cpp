// Seeding runs against the project's test server: a seed device (a small
// tmpfs mapped as a drive, holding its id file) takes the run's data
// instead of the servers, and the servers hear the seed's start, its
// completion with each device's totals, and its cancellation.
#include "backup/service/BackupAgent.h"

#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/service/AccountThreads.h"
#include "backup/service/testing/SeedDeviceDrive.h"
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
using account_request_testing::kPassword;
using seed_testing::SeedDeviceDrive;

std::string HexOf(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexOf(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

struct RunOutcome {
  int32_t result = 0;
  std::vector<int32_t> codes;  // the generic codes broadcast, in order
};

class SeedRunTest : public data_connection_testing::DataServerTest {
 protected:
  void SetUp() override {
    // The device first: its mount is made before any thread of the test.
    device_ = std::make_unique<SeedDeviceDrive>(L'S', "DEV1");
    ASSERT_TRUE(device_->Mounted());
    DataServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data_));
    InitCacheSettings();
    {
      const std::string conf = platform::MachineRootFile(platform::kProtectedConfFile);
      std::ofstream(conf, std::ios::app) << "encryption.defaultkey=" << std::string(112, 'a') << "\n";
      fs::permissions(conf, fs::perms(0640));
    }
    ASSERT_TRUE(PrepareStateDatabase());
    SetAccountUserName("alice");
    SetAccountPassword(kPassword);
    // A seed carries data under the user's own key.
    SetEncryptionType(17);
    ASSERT_TRUE(SaveUserKey(account_request_testing::Bytes(std::string(32, 'u'))));
    {
      SettingsSection options("options", false);
      options.SetString("tempextra", "0");
      SettingsSection state("state", true);
      wxArrayString targets;
      targets.push_back("DEV1");
      state.SetStringList("dataseedtarget", targets);
    }
    ReloadSettings();
    // The servers ask for the device to be seeded.
    std::string accounts = account_request_testing::AccountsText();
    const std::string loaded = "seed SER1 loaded\n";
    accounts.replace(accounts.find(loaded), loaded.size(), "seed DEV1 shipped\n");
    StartServer(accounts);
    NameDataHost();

    files_ = fs::path(data_).parent_path().string() + "/files";
    fs::create_directories(files_);
    contents_ = {{"same1.txt", std::string(30000, 's')}, {"same2.txt", std::string(30000, 's')},
                 {"other.txt", "other content\n"}};
    for (const auto& [name, bytes] : contents_) platform::testing::WriteFileBytes(files_ + "/" + name, bytes);
    ConfigurationStore store(false);
    BackupSet set;
    set.name = "Files";
    set.selected = true;
    set.AddPath("Q:\\files", kSelectionIncluded);
    store.sets->sets.push_back(set);
    ASSERT_TRUE(store.Save());
  }
  void TearDown() override {
    ReleaseCacheSettings();
    DataServerTest::TearDown();
    device_.reset();
  }

  RunOutcome RunAgent() {
    RunOutcome outcome;
    HANDLE mutex = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    BroadcastQueue queue;
    {
      BackupAgent agent(&queue, mutex, BackupAgent::kReasonRequest, 0);
      agent.SetPrivilegesHeld(true);
      agent.SetSleepForTesting([](DWORD) { return true; });
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Create());
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Run());
      WorkerThread::ExitCode code = nullptr;
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Wait(&code));
      outcome.result = static_cast<int32_t>(reinterpret_cast<intptr_t>(code));
    }
    wxLog::FlushActive();
    CloseHandle(mutex);
    while (auto message = queue.Pop()) {
      if (message->GetClassId() == PipeClassId::kPipeMessage)
        outcome.codes.push_back(static_cast<const PipeMessage&>(*message).GetCode());
    }
    return outcome;
  }

  std::string SeedDirectory() const {
    return device_->Directory() + "/" + std::string(Sha1HexOfString(GetQualifiedUserName()).utf8_str()) + "-" +
           std::string(GetMachineId().utf8_str());
  }
  std::vector<std::string> PatchLists() const {
    std::vector<std::string> names;
    if (!fs::exists(SeedDirectory())) return names;
    for (const auto& entry : fs::directory_iterator(SeedDirectory())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("patches.", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A patch list decrypted with the stored seed key.
  std::string Decrypt(const std::string& name) const {
    std::string bytes = platform::testing::ReadFileBytes(SeedDirectory() + "/" + name);
    const MemoryBuffer key = GetSeedKey();
    BlowfishKeySchedule schedule;
    schedule.SetKey(key.GetData(), key.GetDataLen());
    if (bytes.empty() || bytes.size() % 8 != 0) return std::string();
    schedule.Decrypt(bytes.data(), bytes.data(), bytes.size());
    return bytes.substr(0, bytes.size() - static_cast<unsigned char>(bytes.back()));
  }
  size_t RequestIndex(const std::string& text) const {
    const std::vector<std::string> lines = Requests();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  }
  std::string Dump() { return Control("dump"); }
  std::string AccountKey() const { return Sha1HexOf("7 alice"); }
  static std::string Sha1HexOf(const std::string& text) { return Sha1Hex(text); }

  std::unique_ptr<SeedDeviceDrive> device_;
  std::string data_;
  std::string files_;
  std::vector<std::pair<std::string, std::string>> contents_;
  testing_support::FakeFilterDevice filter_;
};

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
  EXPECT_EQ(run.result, BackupAgent::kSeedDeviceMissing);
  EXPECT_EQ(GetDataSeedState(), BackupAgent::kSeedSeeding);
  EXPECT_EQ(RequestIndex("set_seed_status"), Requests().size()) << "the servers are told nothing";
  EXPECT_EQ(CountDataLines("backup2"), 0u);
}

}  // namespace seed_run_tests
}  // namespace
