// What the tests of seeding runs share: a seed device (a small tmpfs
// mapped as a drive, holding its id file) that the servers ask to be
// seeded, an account on the project's test server under the user's own
// key, a backup set of three small files, and an agent run to its end.
// The run's own tests and those of the seed's cancellation by the service
// both build on it.
#pragma once

#include "backup/run/BackupAgent.h"

#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/run/testing/SeedDeviceDrive.h"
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

namespace seed_run_testing {

namespace fs = std::filesystem;
using account_request_testing::kPassword;
using seed_testing::SeedDeviceDrive;

// Reading each byte as unsigned char keeps it from being sign-extended on its way to snprintf:
// 0xE9 gives "e9", while a negative char would be widened to ffffffe9 and cut off by the buffer.
// The buffer holds two digits and the terminator.
inline std::string HexOf(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

// The digest is 20 raw bytes and may hold zeros, so it is passed on with its length; the result is
// 40 lowercase digits.
inline std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexOf(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

struct RunOutcome {
  int32_t result = 0;
  std::vector<int32_t> codes;  // the generic codes broadcast, in order
};

// SetUp() leaves a machine on which everything but the agent is ready; a test calls RunAgent() and
// then looks at the outcome, the files on the device and the requests the server got. The id DEV1
// has to agree in three places: the device's id file, the stored seed target and the server's
// account text.
class SeedRunTest : public data_connection_testing::DataServerTest {
 protected:
  void SetUp() override {
    // The device first: its mount is made before any thread of the test.
    device_ = std::make_unique<SeedDeviceDrive>(L'S', "DEV1");
    ASSERT_TRUE(device_->Mounted());
    // A fatal failure in the base SetUp() returns from that function only, so it has to be asked
    // for here before the rest builds on it.
    DataServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data_));
    InitCacheSettings();
    {
      // Opened for appending, so that lines already in the file stay.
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
      // Both sections end with this block, before ReloadSettings() is called.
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
    // If the account text no longer holds this line, find() gives npos and replace() throws
    // std::out_of_range, so the test fails here and doesn't run against a server that asks for no
    // seed.
    accounts.replace(accounts.find(loaded), loaded.size(), "seed DEV1 shipped\n");
    StartServer(accounts);
    NameDataHost();

    // The files lie beside the data directory, because the backup set below selects them as
    // Q:\files.
    files_ = fs::path(data_).parent_path().string() + "/files";
    fs::create_directories(files_);
    // Two files have the same 30000 bytes and the third has 14 bytes of its own, so a test can
    // tell content that repeats from content that doesn't.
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
  // Runs against the order of SetUp(): the device was made first and goes last, after the base
  // fixture is down.
  void TearDown() override {
    ReleaseCacheSettings();
    DataServerTest::TearDown();
    device_.reset();
  }

  RunOutcome RunAgent() {
    RunOutcome outcome;
    // The semaphore starts at 0 of 1, so it is already taken when the agent gets it; a wait on it
    // would block until it is released.
    HANDLE mutex = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    BroadcastQueue queue;
    {
      BackupAgent agent(&queue, mutex, BackupAgent::kReasonRequest, 0);
      agent.SetPrivilegesHeld(true);
      // The agent's sleeps return at once, so the run takes no real waiting time.
      agent.SetSleepForTesting([](DWORD) { return true; });
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Create());
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Run());
      WorkerThread::ExitCode code = nullptr;
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Wait(&code));
      // The exit code is a result carried in a pointer; going through intptr_t brings negative
      // results back unchanged.
      outcome.result = static_cast<int32_t>(reinterpret_cast<intptr_t>(code));
    }
    // wxWidgets buffers what other threads log until the main thread flushes it, so without this
    // the agent's messages might not be there for the test to check.
    wxLog::FlushActive();
    CloseHandle(mutex);
    // The queue is read only after the agent has ended and been destroyed. The class id is checked
    // before the cast, as other kinds of message may be queued too; those are dropped.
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
  // No seed directory gives an empty list. The names are sorted because a directory iterator
  // promises no order.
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
    // Blowfish works on blocks of 8 bytes, so an empty file or a broken length can't be a whole
    // list and gives an empty string.
    if (bytes.empty() || bytes.size() % 8 != 0) return std::string();
    schedule.Decrypt(bytes.data(), bytes.data(), bytes.size());
    // The last byte tells how many bytes of padding end the data: 16 decrypted bytes ending in
    // 0x03 give 13 bytes of text.
    return bytes.substr(0, bytes.size() - static_cast<unsigned char>(bytes.back()));
  }
  // The position of the first request that holds the text, for comparing the order of requests. A
  // text not found gives the number of requests, so a test should check for that before it
  // compares.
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

}  // namespace seed_run_testing
