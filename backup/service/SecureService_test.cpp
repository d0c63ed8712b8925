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
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool CanCreate(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CanOpenForWriting(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A member of the program group: what the user-interface programs do.
void ChildInTheProgramGroup() {
  const std::string data = std::getenv(kChildData);
  const std::string config = std::getenv(kChildConfig);
  const std::string program = std::getenv(kChildProgram);
  ASSERT_NE(geteuid(), 0u);
  EXPECT_TRUE(CanCreate(data + "/written-by-the-ui"));
  EXPECT_TRUE(CanCreate(config + "/written-by-the-ui"));
  EXPECT_TRUE(CanOpenForWriting(data + "/state.dat"));
  EXPECT_TRUE(CanOpenForWriting(config + "/conf.dat"));
  EXPECT_FALSE(CanCreate(program + "/planted"));
  EXPECT_FALSE(CanOpenForWriting(program + "/nbbackup"));
  EXPECT_FALSE(CanOpenForWriting(program + "/libbackup.so"));
  EXPECT_FALSE(CanCreate(program + "/sub/planted"));
  EXPECT_FALSE(CanOpenForWriting(config + "/nbkey.dat"));
  EXPECT_NE(open((config + "/nbkey.dat").c_str(), O_RDONLY), 0) << "the key file is its owner's alone";

  const testing_support::ScopedBranding branding;
  testing_support::InitServiceSettings();
  // The secret settings: sealed for root; their stored bytes hold no
  // password either.
  EXPECT_EQ(GetAccountPassword().GetDataLen(), 0u);
  RegistryKey userinfo(GetMachineRegistryPath() + "\\userinfo");
  wxString stored;
  userinfo.QueryStringValue("password", stored);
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
  ASSERT_NE(geteuid(), 0u);
  EXPECT_FALSE(CanCreate(data + "/planted"));
  EXPECT_FALSE(CanCreate(config + "/planted"));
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
    ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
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
    for (const char* name : {"", "/sub"}) ASSERT_EQ(chmod((m_program + name).c_str(), 0777), 0);
    for (const char* name : {"/sub/readme.txt", "/oem.dll"}) ASSERT_EQ(chmod((m_program + name).c_str(), 0666), 0);
    // A link below the program directory is left alone, and so is what it
    // points at.
    std::ofstream(m_outside) << "x";
    ASSERT_EQ(chmod(m_outside.c_str(), 0666), 0);
    std::filesystem::create_symlink(m_outside, m_program + "/sub/link");

    ASSERT_TRUE(PrepareStateDatabase());
    testing_support::MakeDatabase(testing_support::ConfFile(m_config), "CREATE TABLE t(x)");
    ASSERT_EQ(chmod((m_config + "/conf.dat").c_str(), 0660), 0);
    std::ofstream(m_config + "/nbkey.dat") << "key";
    ASSERT_EQ(chmod((m_config + "/nbkey.dat").c_str(), 0600), 0);
    ASSERT_EQ(chmod(m_data.c_str(), 0757), 0);  // other users could write, before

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
    mode_t mode;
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
    const struct stat st = StatOf(e.path);
    EXPECT_EQ(st.st_uid, e.uid) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
  EXPECT_TRUE(S_ISLNK(StatOf(m_program + "/sub/link").st_mode));
  // Every program writes the log: the group may, other users may not.
  const struct stat logStat = StatOf(m_data + "/nb.log");
  EXPECT_EQ(logStat.st_gid, bob);
  EXPECT_EQ(logStat.st_mode & (S_IRGRP | S_IWGRP | S_IWOTH), static_cast<mode_t>(S_IRGRP | S_IWGRP));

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
  EXPECT_EQ(StatOf(m_data).st_mode & 07777, 02770u);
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
  EXPECT_EQ(StatOf(m_program).st_mode & 07777, 0755u);
  EXPECT_EQ(StatOf(m_data).st_gid, 0u);
  EXPECT_EQ(StatOf(m_data).st_mode & 07777, 0750u);
}

}  // namespace secure_service_tests
}  // namespace
