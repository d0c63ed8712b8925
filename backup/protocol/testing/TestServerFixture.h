// The fixture of the client requests' tests: the project's test server as a
// real process on 127.0.0.1, serving its client host over TLS with a
// certificate of a test authority that the client trusts, in the test's own
// machine root. The options name it as the client host; the settings, the
// branding module, the temporary directories and the configuration
// directory are made as the service makes them. Each test reads what the
// server received from its request log.
#pragma once

#include "common/database/SqliteDatabase.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "common/testing/ScopedSockets.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "testserver/testing/ServerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace account_request_testing {

constexpr char kUser[] = "7 alice";
constexpr char kPassword[] = "pa:ss word";

// The text's bytes as a buffer.
inline MemoryBuffer Bytes(const std::string& text) {
  MemoryBuffer bytes;
  bytes.AppendData(text.data(), text.size());
  return bytes;
}

inline MemoryBuffer PasswordBytes(const std::string& password = kPassword) { return Bytes(password); }

// The accounts file: the bandwidth test's account (the client's default
// credential), alice (partner 7) with her configuration database, a login
// address, a seed device and the headers the test gives her; bob with a
// small quota and no configuration.
inline std::string AccountsText(const std::string& aliceHeaders = std::string()) {
  return "bandwidth-test netrate R4teTest9Uplink0\n"
         "header Latest-Client-Version: 4.3.0.7\n"
         "header Site: eu\n"
         "account 7 alice\n"
         "password pa:ss word\n"
         "quota 100000\n"
         "login-href https://login.example/alice?a=1&b=2\n"
         "config-db config.db\n"
         "seed SER1 loaded\n" +
         aliceHeaders +
         "account bob\n"
         "password bobpass\n"
         "quota 10\n";
}

class TestServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = platform::testing::MakeTestDirectory("server");
    configDirectory_ = platform::testing::MakeTestDirectory("config");
    tempDirectory_ = platform::testing::MakeTestDirectory("temp");
    std::filesystem::permissions(tempDirectory_, std::filesystem::perms::owner_all);
    WriteConfigDatabase("INSERT INTO params VALUES ('options.loglevel', 5, 1)");
    setup_ = testserver_testing::PrepareServer(directory_, AccountsText());
    sockets_ = std::make_unique<testing_support::ScopedSockets>(setup_.caPem);
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(configDirectory_)));
    ForgetDirectoriesForTesting();
    {
      RegistryKey options(GetMachineRegistryPath() + "\\options");
      ASSERT_TRUE(options.Create());
      wxArrayString list;
      list.push_back(platform::testing::WindowsPathOf(tempDirectory_));
      ASSERT_TRUE(options.SetMultiStringValue("tempdir", list));
    }
    InitSettings();
    // No configuration yet, and the setting there to say so.
    SetConfigMTime(wxInvalidDateTime);
    InitTempDirs();
    StartServer();
  }
  void TearDown() override {
    // The server must end cleanly: a sanitizer's report makes its exit code
    // non-zero.
    if (server_ && server_->Pid() > 0) {
      EXPECT_EQ(0, server_->Terminate());
    }
    server_.reset();
    ReleaseSettings();
  }

  static void InitSettings() { testing_support::InitServiceSettings(); }
  static void ReleaseSettings() { testing_support::ReleaseServiceSettings(); }
  // Values written past the sections' objects are read by new ones at once.
  static void ReloadSettings() { testing_support::ReloadServiceSettings(); }

  // The configuration database the server sends alice: the whole schema made
  // by the configuration store, then the statements.
  void WriteConfigDatabase(const std::string& sql) {
    const std::string path = directory_ + "/config.db";
    std::filesystem::remove(path);
    SqliteDatabase db;
    ConfigurationStore::OpenConnection(db, platform::testing::WindowsPathOf(path));
    ConfigurationStore::CreateSchema(&db, false);
    ASSERT_TRUE(ConfigurationStore::CheckTables(db));
    if (!sql.empty()) db.ExecuteUpdate(wxString::FromUTF8(sql.c_str()));
  }
  void WriteConfigBytes(const std::string& bytes) {
    platform::testing::WriteFileBytes(directory_ + "/config.db", bytes);
  }

  // (Re)starts the server on the same state with the accounts text (empty:
  // as it was) and names it as the client host.
  void StartServer(const std::string& accounts = std::string()) {
    if (server_) {
      EXPECT_EQ(0, server_->Terminate());
    }
    server_.reset();
    if (!accounts.empty()) platform::testing::WriteFileBytes(setup_.accountsFile, accounts);
    server_ = std::make_unique<testserver_testing::ServerProcess>(setup_);
    ASSERT_TRUE(server_->Ready());
    SetClientHost("localhost:" + std::to_string(server_->ClientPort()));
  }
  static void SetClientHost(const std::string& host) {
    {
      // Every setting the connection reads, so that none is missing.
      SettingsSection options("options", false);
      options.SetString("bhost", wxString::FromUTF8(host.c_str()));
      options.SetString("thost", "localhost:1");
      options.SetInt("proxytype", 0);
      options.SetString("proxy", "");
      options.SetString("proxypacurl", "");
      SettingsSection state("state", true);
      state.SetString("thost", "");
      state.SetString("site", "");
      state.SetInt("partnerid", 7);
    }
    ReloadSettings();
  }
  std::string Control(const std::string& line) { return server_->Control(line); }

  // The request lines of the client host with their headers, as the server
  // logged them ("<connection> <request line> | <header> | ..."), the
  // credentials redacted.
  std::vector<std::string> Requests() const {
    std::ifstream in(setup_.stateDirectory + "/requests.log", std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.find(' ');
      if (line.compare(0, 7, "client#") == 0 && line.find(" HTTP/1.", space) != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  // The last one without its connection.
  std::string LastRequest() const {
    const std::vector<std::string> lines = Requests();
    if (lines.empty()) return std::string();
    return lines.back().substr(lines.back().find(' ') + 1);
  }
  // The files left in the temporary directories.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tempDirectory_)) {
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    return files;
  }

  static std::string UserAgent() { return "User-Agent: nb-windows/4.2.1017.3"; }

  testing_support::ScopedBranding branding_;
  std::string directory_;
  std::string configDirectory_;
  std::string tempDirectory_;
  testserver_testing::ServerSetup setup_;
  std::unique_ptr<testing_support::ScopedSockets> sockets_;
  std::unique_ptr<testserver_testing::ServerProcess> server_;
};

}  // namespace account_request_testing
