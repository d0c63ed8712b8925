#include "common/foundation/UserProfileToken.h"

#include "common/foundation/ThreadLogNull.h"
#include "common/testing/CapturingLog.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::testing::kAnnUid;
using platform::testing::kBobUid;
using platform::testing::WindowsPathOf;
using testing_support::CapturingLog;

constexpr const wchar_t* kProfileList = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr uid_t kCarolUid = 1003;
constexpr uid_t kDaveUid = 1004;

wxString SidOf(uid_t uid) { return wxString(platform::UserSidString(uid)); }

bool UsersKeyExists(const wxString& sid) { return RegistryKey::KeyExists(HKEY_USERS, sid); }

// The "Owner" text in the hive under HKEY_USERS\<sid>; empty when there is
// none.
wxString OwnerMark(const wxString& sid) {
  const ThreadLogNull quiet;
  RegistryKey probe(RegistryKey::HKUSR, sid + "\\Software\\Probe");
  wxString owner;
  return probe.QueryStringValue("Owner", owner) ? owner : wxString();
}

bool SetExpandableValue(RegistryKey& key, const wchar_t* name, const std::wstring& text) {
  if (!key.Open(RegistryKey::ReadWrite)) return false;
  return RegSetValueExW(key.GetHandle(), name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// A hive file of its own with the owner's mark in it, as a user's
// ntuser.dat is while the user is not logged on.
void MakeHiveFile(const std::string& linuxPath, const wxString& owner) {
  const std::wstring file = WindowsPathOf(linuxPath);
  ASSERT_EQ(RegLoadKeyW(HKEY_USERS, L"Scratch", file.c_str()), ERROR_SUCCESS);
  {
    RegistryKey probe(RegistryKey::HKUSR, "Scratch\\Software\\Probe");
    ASSERT_TRUE(probe.Create());
    ASSERT_TRUE(probe.SetStringValue("Owner", owner));
  }
  ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, L"Scratch"), ERROR_SUCCESS);
}

// The fixture accounts and two more, carol and dave, whose homes are below
// the machine root. ann's profile folder is the layer's (users/ann), so her
// hive is present under HKEY_USERS as a logged-on user's is. bob's and
// carol's profiles are their homes, each with an ntuser.dat of its own;
// carol's profile path is given with %SystemDrive%. dave's home has no
// ntuser.dat. The profile list also gets an entry whose SID is cut short,
// in front of a hive file that would load.
void MakeUsers() {
  platform::testing::WriteFixtureAccounts();
  const std::string carolHome = platform::MachineRootFile("home/carol");
  const std::string daveHome = platform::MachineRootFile("home/dave");
  {
    std::ofstream passwd(platform::MachineRootFile("passwd"), std::ios::app);
    passwd << "carol:x:1003:1003:Carol Example:" << carolHome << ":/bin/sh\n"
           << "dave:x:1004:1004:Dave Example:" << daveHome << ":/bin/sh\n";
    std::ofstream group(platform::MachineRootFile("group"), std::ios::app);
    group << "carol:x:1003:\n"
             "dave:x:1004:\n";
    ASSERT_TRUE(passwd.flush() && group.flush());
  }
  fs::create_directories(platform::MachineRootFile("users/ann"));
  for (const char* home : {"home/bob", "home/carol", "home/dave", "home/broken"})
    fs::create_directories(platform::MachineRootFile(home));
  MakeHiveFile(platform::MachineRootFile("home/bob/ntuser.dat"), "bob");
  MakeHiveFile(carolHome + "/ntuser.dat", "carol");
  MakeHiveFile(platform::MachineRootFile("home/broken/ntuser.dat"), "broken");

  // Reading the list the first time fills it from the accounts.
  RegistryKey carol(RegistryKey::HKLM, wxString(kProfileList) + "\\" + SidOf(kCarolUid));
  wxString path;
  ASSERT_TRUE(carol.QueryStringValue("ProfileImagePath", path, true));
  ASSERT_TRUE(path.StartsWith("C:\\")) << path;
  ASSERT_TRUE(SetExpandableValue(carol, L"ProfileImagePath", L"%SystemDrive%" + path.Mid(2).ToStdWstring()));

  RegistryKey broken(RegistryKey::HKLM, wxString(kProfileList) + "\\S-1-5-21-9-9-9-2000");
  ASSERT_TRUE(broken.Create());
  ASSERT_TRUE(SetExpandableValue(broken, L"ProfileImagePath", WindowsPathOf(platform::MachineRootFile("home/broken"))));
  const BYTE cutShort[] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};  // five sub-authorities announced, one there
  MemoryBuffer sid(0);
  sid.AppendData(cutShort, sizeof cutShort);
  ASSERT_TRUE(broken.SetBinaryValue("Sid", sid));
}

UserHiveMap LoadedByUs() {
  UserHiveMap expected;
  for (const uid_t uid : {kBobUid, kCarolUid}) expected["HKEY_USERS\\" + SidOf(uid)] = SidOf(uid);
  return expected;
}

// ---------------------------------------------------------------------------
// The users' hives

TEST(UserRegistryHives, NestedLoadsShareOneLoadUntilTheLastUnload) {
  REQUIRE_ROOT();
  MakeUsers();
  const wxString ann = SidOf(kAnnUid);
  ASSERT_TRUE(UsersKeyExists(ann));
  ASSERT_FALSE(UsersKeyExists(SidOf(kBobUid)));
  EXPECT_TRUE(GetLoadedUserHives().empty());

  LoadUserRegistryHives();
  EXPECT_EQ(GetLoadedUserHives(), LoadedByUs());
  EXPECT_EQ(OwnerMark(SidOf(kBobUid)), "bob");
  EXPECT_EQ(OwnerMark(SidOf(kCarolUid)), "carol");  // found through %SystemDrive%
  EXPECT_FALSE(UsersKeyExists(SidOf(kDaveUid)));     // no ntuser.dat
  EXPECT_FALSE(UsersKeyExists("S-1-5-21-9-9-9-2000"));

  LoadUserRegistryHives();
  EXPECT_EQ(GetLoadedUserHives(), LoadedByUs());
  UnloadUserRegistryHives();
  // One caller still holds its load.
  EXPECT_EQ(GetLoadedUserHives(), LoadedByUs());
  EXPECT_EQ(OwnerMark(SidOf(kBobUid)), "bob");

  CapturingLog log;
  UnloadUserRegistryHives();
  EXPECT_TRUE(GetLoadedUserHives().empty());
  EXPECT_FALSE(UsersKeyExists(SidOf(kBobUid)));
  EXPECT_FALSE(UsersKeyExists(SidOf(kCarolUid)));
  // ann's hive was there before: it is left as it was.
  EXPECT_TRUE(UsersKeyExists(ann));
  EXPECT_TRUE(log.Messages().empty());

  // A later first load loads again.
  LoadUserRegistryHives();
  EXPECT_EQ(OwnerMark(SidOf(kBobUid)), "bob");
  UnloadUserRegistryHives();
  EXPECT_FALSE(UsersKeyExists(SidOf(kBobUid)));
}

TEST(UserRegistryHives, AHiveThatWontUnloadIsLoggedAndDropped) {
  REQUIRE_ROOT();
  MakeUsers();
  LoadUserRegistryHives();
  const wxString bob = SidOf(kBobUid);
  // A key this process holds open in bob's hive keeps it from unloading.
  HKEY open = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (bob + "\\Software").wc_str(), 0, KEY_READ, &open), ERROR_SUCCESS);
  {
    CapturingLog log;
    UnloadUserRegistryHives();
    const std::vector<wxString> messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              wxString::Format("Unable to unload temp reg hive %s: %d", bob, static_cast<int>(ERROR_ACCESS_DENIED)));
  }
  EXPECT_TRUE(GetLoadedUserHives().empty());
  EXPECT_FALSE(UsersKeyExists(SidOf(kCarolUid)));  // the next one was still unloaded
  RegCloseKey(open);

  // The dropped hive is not unloaded again, but it is no obstacle either:
  // present now, it is left alone by the next load.
  LoadUserRegistryHives();
  EXPECT_EQ(GetLoadedUserHives().count("HKEY_USERS\\" + bob), 0u);
  EXPECT_EQ(GetLoadedUserHives().count("HKEY_USERS\\" + SidOf(kCarolUid)), 1u);
  UnloadUserRegistryHives();
  EXPECT_TRUE(UsersKeyExists(bob));
  EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, bob.wc_str()), ERROR_SUCCESS);
}

TEST(UserRegistryHives, ASecondCallerWaitsForTheWholeLoad) {
  REQUIRE_ROOT();
  MakeUsers();
  constexpr int kCallers = 4;
  std::vector<UserHiveMap> seen(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&seen, i] {
      LoadUserRegistryHives();
      seen[i] = GetLoadedUserHives();
    });
  }
  for (auto& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(seen[i], LoadedByUs()) << "caller " << i;

  callers.clear();
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([] { UnloadUserRegistryHives(); });
  for (auto& caller : callers) caller.join();
  EXPECT_TRUE(GetLoadedUserHives().empty());
  EXPECT_FALSE(UsersKeyExists(SidOf(kBobUid)));
}

TEST(UserRegistryHives, OneEntryOfTheProfileList) {
  REQUIRE_ROOT();
  MakeUsers();
  RegistryKey profileList(RegistryKey::HKLM, kProfileList);
  const struct {
    wxString entry;
    bool loads;
  } cases[] = {
      {SidOf(kDaveUid), false},
      {"S-1-5-21-9-9-9-2000", false},
      {"S-1-5-21-9-9-9-3000", false},  // no such entry
      {SidOf(kAnnUid), false},         // present already
      {SidOf(kBobUid), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const ThreadLogNull quiet;
    LoadUserRegistryHive(profileList, c.entry);
    EXPECT_EQ(GetLoadedUserHives().count("HKEY_USERS\\" + c.entry), c.loads ? 1u : 0u);
  }
  EXPECT_EQ(GetLoadedUserHives().size(), 1u);
  EXPECT_EQ(OwnerMark(SidOf(kBobUid)), "bob");
  // A single load is dropped by the process's next last unload.
  LoadUserRegistryHives();
  UnloadUserRegistryHives();
  EXPECT_TRUE(GetLoadedUserHives().empty());
  EXPECT_FALSE(UsersKeyExists(SidOf(kBobUid)));
}

// ---------------------------------------------------------------------------
// The profile of the impersonated user

TEST(UserProfileToken, WithoutImpersonationThereIsNoProfile) {
  const UserProfileToken profile;
  EXPECT_EQ(profile.GetProfileKey(), nullptr);
  EXPECT_EQ(platform::UserProfileLoadCount(platform::kLocalSystemSid), 0u);
}

TEST(UserProfileToken, LoadsTheImpersonatedUsersProfileForItsLife) {
  REQUIRE_ROOT();
  MakeUsers();
  // ann reads the account files while the thread acts as her.
  fs::permissions(platform::MachineRootPath(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const wxString ann = SidOf(kAnnUid);
  {
    RegistryKey probe(RegistryKey::HKUSR, ann + "\\Software\\Probe");
    ASSERT_TRUE(probe.Create());
    ASSERT_TRUE(probe.SetStringValue("Owner", "ann"));
  }

  HANDLE token = platform::testing::CreateUserToken(kAnnUid, kAnnUid);
  ASSERT_NE(token, nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  wxString owner;
  bool loaded = false;
  unsigned loadsWhileAlive = 0;
  {
    const UserProfileToken profile;
    loaded = profile.GetProfileKey() != nullptr;
    if (loaded) {
      HKEY probe = nullptr;
      if (RegOpenKeyExW(profile.GetProfileKey(), L"Software\\Probe", 0, KEY_READ, &probe) == ERROR_SUCCESS) {
        wchar_t text[16] = {};
        DWORD size = sizeof text - sizeof text[0];
        if (RegQueryValueExW(probe, L"Owner", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS)
          owner = text;
        RegCloseKey(probe);
      }
    }
    loadsWhileAlive = platform::UserProfileLoadCount(ann.ToStdWstring());
  }
  const unsigned loadsAfter = platform::UserProfileLoadCount(ann.ToStdWstring());
  RevertToSelf();
  CloseHandle(token);

  ASSERT_TRUE(loaded);
  EXPECT_EQ(owner, "ann");
  EXPECT_EQ(loadsWhileAlive, 1u);
  EXPECT_EQ(loadsAfter, 0u);
}

}  // namespace
