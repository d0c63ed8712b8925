// The installation's access rules as the secureservice command sets them,
// checked as root and then as users that children of the test become: a
// member of the program group (what the user-interface programs run as) and
// a user outside it.
#include "backup/service/SecureService.h"

#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/state/StateDatabase.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FilePermissions.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {
namespace secure_service_tests {

constexpr const char* kChildRole = "SECURE_SERVICE_CHILD_ROLE";
constexpr const char* kChildRoot = "SECURE_SERVICE_CHILD_ROOT";
constexpr const char* kChildProgram = "SECURE_SERVICE_CHILD_PROGRAM";
constexpr const char* kChildData = "SECURE_SERVICE_CHILD_DATA";
constexpr const char* kChildConfig = "SECURE_SERVICE_CHILD_CONFIG";
constexpr const char* kPassword = "hunter2-secret";
constexpr const char* kNetworkUserSection = "network_user";
constexpr const char* kShare = "\\\\server\\share";
const wxDateTime kSavedAt(1, wxDateTime::Mar, 2026, 10, 20, 30);

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using platform::testing::CanCreateFile;
using platform::testing::CanOpenForWriting;

// The path itself, a link as the link.
platform::testing::FileStatus StatOf(const std::string& path) {
  const platform::testing::FileStatus status = platform::testing::LinkStatusOf(path);
  EXPECT_TRUE(status.exists) << path;
  return status;
}

// A member of the program group: what the user-interface programs do.
void ChildInTheProgramGroup() {
  const std::string data = std::getenv(kChildData);
  const std::string config = std::getenv(kChildConfig);
  const std::string program = std::getenv(kChildProgram);
  ASSERT_FALSE(platform::testing::RunsAsRoot());
  EXPECT_TRUE(CanCreateFile(data + "/written-by-the-ui"));
  EXPECT_TRUE(CanCreateFile(config + "/written-by-the-ui"));
  EXPECT_TRUE(CanOpenForWriting(data + "/state.dat"));
  EXPECT_TRUE(CanOpenForWriting(config + "/conf.dat"));
  EXPECT_FALSE(CanCreateFile(program + "/planted"));
  EXPECT_FALSE(CanOpenForWriting(program + "/nbbackup"));
  EXPECT_FALSE(CanOpenForWriting(program + "/libbackup.so"));
  EXPECT_FALSE(CanCreateFile(program + "/sub/planted"));
  EXPECT_FALSE(CanOpenForWriting(config + "/nbkey.dat"));
  EXPECT_FALSE(platform::testing::CanOpenForReading(config + "/nbkey.dat")) << "the key file is its owner's alone";

  const testing_support::ScopedBranding branding;
  testing_support::InitServiceSettings();
  // The secret settings: sealed for root; their stored bytes hold no
  // password either.
  EXPECT_EQ(GetAccountPassword().GetDataLen(), 0u);
  RegistryKey userinfo(GetMachineRegistryPath() + "\\userinfo");
  wxString stored;
  static_cast<void>(userinfo.QueryStringValue("password", stored));  // no value is no password either
  EXPECT_EQ(stored.Find(kPassword), wxNOT_FOUND);
  // What the user-interface programs write in the machine's settings: the
  // rescan requests and the saved configuration's time (the configurator's
  // save, the scan cache's rebuild) and a share's user name.
  SetFsScan(true);
  SetSetScan(true);
  SetVssScan(true);
  SetConfigMTime(kSavedAt);
  SettingsSection shares(kNetworkUserSection, true);
  EXPECT_TRUE(shares.SetString(kShare, "ann"));
  // The state values that redirect the service stay root's, through the
  // accessors and through the key alike.
  SetThost("data.attacker.example");
  SetEscrow(true);
  RegistryKey state(GetMachineRegistryPath() + "\\state");
  EXPECT_FALSE(state.SetStringValue("thost", "data.attacker.example"));
  EXPECT_FALSE(state.SetStringValue("escrow", "1"));
  EXPECT_FALSE(state.SetStringValue("site", "elsewhere"));
  EXPECT_FALSE(state.SetStringValue("dataseedtarget", "Z:\\"));
  EXPECT_FALSE(state.SetStringValue("username", "someone-else"));
  EXPECT_FALSE(state.SetStringValue("dpapi", "0"));
  EXPECT_FALSE(state.SetStringValue("enqueuedsets", "/etc/shadow"));
  RegistryKey sub(GetMachineRegistryPath() + "\\state\\planted");
  EXPECT_FALSE(sub.Create());
  RegistryKey userinfoKey(GetMachineRegistryPath() + "\\userinfo");
  EXPECT_FALSE(userinfoKey.SetStringValue("password", "planted"));
  // The user's own settings (window state and the like) are writable.
  SettingsSection options(kOptionsSection, false);
  EXPECT_TRUE(options.SetInt("configwindowtab", 2, true));
  testing_support::ReleaseServiceSettings();
}

// A user outside the program group.
void ChildOutsideTheProgramGroup() {
  const std::string data = std::getenv(kChildData);
  const std::string config = std::getenv(kChildConfig);
  ASSERT_FALSE(platform::testing::RunsAsRoot());
  EXPECT_FALSE(CanCreateFile(data + "/planted"));
  EXPECT_FALSE(CanCreateFile(config + "/planted"));
  EXPECT_FALSE(CanOpenForWriting(data + "/state.dat"));

  const testing_support::ScopedBranding branding;
  testing_support::InitServiceSettings();
  SettingsSection state(kStateSection, true);
  EXPECT_FALSE(state.SetBool("fs_scan", false));
  EXPECT_FALSE(state.SetString("thost", "data.attacker.example"));
  SettingsSection shares(kNetworkUserSection, true);
  EXPECT_FALSE(shares.SetString(kShare, "mallory"));
  EXPECT_EQ(shares.GetString(kShare, ""), "ann") << "the granted values read as the rest of the machine's";
  testing_support::ReleaseServiceSettings();
}

TEST(SecureServiceChild, DISABLED_Role) {
  const char* role = std::getenv(kChildRole);
  const char* root = std::getenv(kChildRoot);
  ASSERT_TRUE(role && root) << "run only as a child of a secure-service test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  if (std::strcmp(role, "member") == 0)
    ChildInTheProgramGroup();
  else if (std::strcmp(role, "outsider") == 0)
    ChildOutsideTheProgramGroup();
  else
    FAIL() << "unknown role " << role;
}

// A copy of the installed programs in a directory of the test, the shared
// databases and a key file in the configuration and data directories, and
// bob's group as the program group.
class SecureServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::testing::SetMode(platform::MachineRootPath(), 0755));
    platform::testing::WriteFixtureAccounts();
    platform::testing::WriteSystemConf("program.group=bob\n");
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(m_config)));
    testing_support::InitServiceSettings();

    const std::filesystem::path host(SERVICE_HOST_PATH);
    for (const char* name : {"nbbackup", "libbackup.so", "oem.dll"})
      std::filesystem::copy_file(host.parent_path() / name, m_program + "/" + name);
    std::filesystem::create_directories(m_program + "/sub");
    std::ofstream(m_program + "/sub/readme.txt") << "x";
    for (const char* name : {"", "/sub"}) ASSERT_TRUE(platform::testing::SetMode(m_program + name, 0777));
    for (const char* name : {"/sub/readme.txt", "/oem.dll"})
      ASSERT_TRUE(platform::testing::SetMode(m_program + name, 0666));
    // A link below the program directory is left alone, and so is what it
    // points at.
    std::ofstream(m_outside) << "x";
    ASSERT_TRUE(platform::testing::SetMode(m_outside, 0666));
    std::filesystem::create_symlink(m_outside, m_program + "/sub/link");

    ASSERT_TRUE(PrepareStateDatabase());
    testing_support::MakeDatabase(testing_support::ConfFile(m_config), "CREATE TABLE t(x)");
    ASSERT_TRUE(platform::testing::SetMode(m_config + "/conf.dat", 0660));
    std::ofstream(m_config + "/nbkey.dat") << "key";
    ASSERT_TRUE(platform::testing::SetMode(m_config + "/nbkey.dat", 0600));
    ASSERT_TRUE(platform::testing::SetMode(m_data, 0757));  // other users could write, before

    // A service that has scanned, signed in to its site.
    SetFsScan(false);
    SetSetScan(false);
    SetVssScan(false);
    SetThost("data.example");
    SetAccountPassword(kPassword);
    ASSERT_EQ(GetAccountPassword().GetDataLen(), std::strlen(kPassword));
    std::string hive;
    ASSERT_TRUE(platform::EnsureUserHive(platform::UserSidString(platform::testing::kBobUid), hive));
  }
  void TearDown() override { testing_support::ReleaseServiceSettings(); }

  bool RunChild(const char* role, uid_t uid) {
    platform::testing::ProcessOptions options;
    options.user = uid;
    options.environment = {{kChildRole, role},
                           {kChildRoot, platform::MachineRootPath()},
                           {kChildProgram, m_program},
                           {kChildData, m_data},
                           {kChildConfig, m_config},
                           {"TMPDIR", "/tmp"}};
    return platform::testing::RunChildTest("SecureServiceChild.DISABLED_Role", options, role);
  }

  const testing_support::ScopedBranding m_branding;
  std::string m_data;
  const std::string m_config = platform::testing::MakeTestDirectory("config");
  const std::string m_program = platform::testing::MakeTestDirectory("program");
  const std::string m_outside = platform::testing::MakeTestDirectory("elsewhere") + "/target";
};

TEST_F(SecureServiceTest, ProgramDirectoryIsClosedAndTheSharedDirectoriesOpenToTheProgramGroup) {
  const platform::testing::ProcessResult result =
      platform::testing::RunProcess(m_program + "/nbbackup", {"/secureservice"});
  ASSERT_EQ(result.code, 0) << result.err << ReadWholeFile(m_data + "/nb.log");
  const std::string log = ReadWholeFile(m_data + "/nb.log");
  EXPECT_NE(log.find("nbbackup: Configuring service with least privileges..."), std::string::npos) << log;
  EXPECT_NE(log.find("nbbackup: Succesfully configured service with least privileges."), std::string::npos) << log;

  struct Expected {
    std::string path;
    uid_t uid;
    gid_t gid;
    unsigned mode;
  };
  const gid_t bob = platform::testing::kBobUid;
  const Expected expected[] = {
      {m_program, 0, 0, 0755},
      {m_program + "/nbbackup", 0, 0, 0755},
      {m_program + "/libbackup.so", 0, 0, 0755},
      {m_program + "/oem.dll", 0, 0, 0644},
      {m_program + "/sub", 0, 0, 0755},
      {m_program + "/sub/readme.txt", 0, 0, 0644},
      {m_outside, 0, 0, 0666},
      {m_data, 0, bob, 02770},
      {m_data + "/state.dat", 0, bob, 0660},
      {m_config, 0, bob, 02770},
      {m_config + "/conf.dat", 0, bob, 0660},
      {m_config + "/nbkey.dat", 0, 0, 0600},
  };
  for (const Expected& e : expected) {
    const platform::testing::FileStatus st = StatOf(e.path);
    EXPECT_EQ(st.owner, e.uid) << e.path;
    EXPECT_EQ(st.group, e.gid) << e.path;
    EXPECT_EQ(st.mode, e.mode) << e.path;
  }
  EXPECT_TRUE(StatOf(m_program + "/sub/link").link);
  // Every program writes the log: the group may (read and write, 060),
  // other users may not (write, 002).
  const platform::testing::FileStatus logStat = StatOf(m_data + "/nb.log");
  EXPECT_EQ(logStat.group, bob);
  EXPECT_EQ(logStat.mode & 0062u, 0060u);

  EXPECT_TRUE(RunChild("member", platform::testing::kBobUid));
  EXPECT_TRUE(RunChild("outsider", platform::testing::kNobodyUid));

  // The service reads what the member wrote, and only that.
  testing_support::ReloadServiceSettings();
  EXPECT_TRUE(GetFsScan());
  EXPECT_TRUE(GetSetScan());
  EXPECT_TRUE(GetVssScan());
  EXPECT_EQ(GetConfigMTime(), kSavedAt);
  EXPECT_EQ(SettingsSection(kNetworkUserSection, true).GetString(kShare, ""), "ann");
  EXPECT_EQ(GetThost(), "data.example");
  EXPECT_FALSE(GetEscrow());
  EXPECT_EQ(GetAccountPassword().GetDataLen(), std::strlen(kPassword));

  // Once more changes nothing.
  EXPECT_EQ(platform::testing::RunProcess(m_program + "/nbbackup", {"/secureservice"}).code, 0);
  EXPECT_EQ(StatOf(m_data).mode, 02770u);
  testing_support::ReloadServiceSettings();
  EXPECT_TRUE(GetFsScan());
  EXPECT_EQ(GetThost(), "data.example");
}

TEST_F(SecureServiceTest, AFailureStopsTheWorkAndEndsWithOne) {
  // The configuration directory names a file: the program directory is
  // done, the data directory is left to the group it had (only the log's
  // start closes it to other users), and the command fails.
  std::ofstream(m_config + "/not-a-directory") << "x";
  RegistryKey root(GetMachineRegistryPath());
  ASSERT_TRUE(root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(m_config + "/not-a-directory")));
  const platform::testing::ProcessResult result =
      platform::testing::RunProcess(m_program + "/nbbackup", {"/secureservice"});
  const std::string log = ReadWholeFile(m_data + "/nb.log");
  EXPECT_EQ(result.code, 1) << log;
  EXPECT_NE(log.find("nbbackup: Error: Unable to apply new DACL to config: "), std::string::npos) << log;
  EXPECT_NE(log.find("nbbackup: Error: Failed to configure service with least privileges."), std::string::npos);
  EXPECT_EQ(StatOf(m_program).mode, 0755u);
  EXPECT_EQ(StatOf(m_data).group, 0u);
  EXPECT_EQ(StatOf(m_data).mode, 0750u);
}

}  // namespace secure_service_tests
}  // namespace
