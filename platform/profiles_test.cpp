/*
 * Runs the account and profile calls against fixture accounts below a machine root, with ann and
 * bob as the two kinds of user: ann's profile folder lies in users/, bob's is his home directory.
 * The tests lay out these folders first and then look at the results from outside, through the
 * registry, the files and the load count. Several need root, because filling the ProfileList
 * writes HKLM. The privilege test gives up its rights in a child process, so that the rest of the
 * run keeps them.
 */
#include "platform/profiles.h"

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/security_internal.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <grp.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::testing::kAnnUid;
using platform::testing::kBobUid;

// A path that can't be translated gives a text with angle brackets, which no Windows path may
// hold, so the comparison fails visibly instead of matching an empty string.
std::wstring WindowsPath(const std::string& linuxPath) {
  std::wstring path;
  return platform::LinuxPathToWindows(linuxPath, path) ? path : L"<untranslatable>";
}

// The fixture accounts, with a profile folder below the machine root for
// ann only: bob's profile is his home directory.
void MakeFixtureUsers() {
  platform::testing::WriteFixtureAccounts();
  std::filesystem::create_directories(platform::MachineRootFile("users/ann"));
  std::filesystem::create_directories(platform::MachineRootFile("home/bob"));
}

// size is set in each round because the call overwrites it with the name's length. The order of
// the registry is kept, as one test compares it.
std::vector<std::wstring> SubKeys(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD size = 256;
    if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// Two names are the same file when device and inode agree. stat follows symbolic links, so this
// holds for either way of linking ntuser.dat; a missing file gives false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

constexpr const wchar_t* kProfileList = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

TEST(NetUser, GetInfoOfTheFixtureUsers) {
  MakeFixtureUsers();
  // ann's home directory is expected as /home/ann although her profile folder is in users/:
  // usri3_home_dir comes from the account, not from the profile folder.
  const struct {
    const wchar_t* name;
    const wchar_t* fullName;
    std::string home;
    std::string profile;
    DWORD priv;
    DWORD uid;
  } cases[] = {
      {L"ann", L"Ann Example", "/home/ann", platform::MachineRootFile("users/ann"), USER_PRIV_ADMIN, kAnnUid},
      {L"bob", L"Bob Example", platform::MachineRootFile("home/bob"), platform::MachineRootFile("home/bob"),
       USER_PRIV_USER, kBobUid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "user " << std::string(c.name, c.name + std::wcslen(c.name)));
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, c.name, 3, &buffer), NERR_Success);
    const auto* info = reinterpret_cast<const USER_INFO_3*>(buffer);
    EXPECT_STREQ(info->usri3_name, c.name);
    EXPECT_STREQ(info->usri3_full_name, c.fullName);
    EXPECT_EQ(std::wstring(info->usri3_home_dir), WindowsPath(c.home));
    EXPECT_STREQ(info->usri3_profile, L"");
    EXPECT_EQ(info->usri3_priv, c.priv);
    EXPECT_EQ(info->usri3_user_id, c.uid);
    EXPECT_EQ(info->usri3_password, nullptr);
    // Tells an empty text from a null pointer: unused texts must be empty, and the password above
    // is the exception.
    ASSERT_NE(info->usri3_comment, nullptr);
    EXPECT_STREQ(info->usri3_comment, L"");
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
  }
  // Starts with a value that is not null, so the check for null below shows that the call itself
  // cleared the pointer.
  LPBYTE buffer = reinterpret_cast<LPBYTE>(1);
  EXPECT_EQ(NetUserGetInfo(nullptr, L"carol", 3, &buffer), NERR_UserNotFound);
  EXPECT_EQ(buffer, nullptr);
  // Only level 3 is served, and the next call names a computer that isn't this one; both are
  // refused before the account is looked up.
  EXPECT_EQ(NetUserGetInfo(nullptr, L"ann", 1, &buffer), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(NetUserGetInfo(L"\\\\server", L"ann", 3, &buffer), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // This computer's own name is the local account database.
  const std::wstring local = platform::ComputerName();
  // The plain name and the one with two leading backslashes must both reach the local accounts.
  for (const std::wstring& server : {local, L"\\\\" + local}) {
    ASSERT_EQ(NetUserGetInfo(server.c_str(), L"ann", 3, &buffer), NERR_Success);
    EXPECT_STREQ(reinterpret_cast<const USER_INFO_3*>(buffer)->usri3_name, L"ann");
    NetApiBufferFree(buffer);
  }
}

TEST(ProfileList, FilledFromTheAccountsWhenFirstRead) {
  REQUIRE_ROOT();
  MakeFixtureUsers();
  platform::ScopedRegKey list;
  // No refresh is called before this: opening the key is what fills it.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_READ, list.Out()), ERROR_SUCCESS);
  const std::wstring ann = platform::UserSidString(kAnnUid);
  const std::wstring bob = platform::UserSidString(kBobUid);
  // S-1-5-18 is the well-known SID of the local system, which stands for root here.
  std::vector<std::wstring> expected = {L"S-1-5-18", ann, bob};
  // Sub-keys are expected in order of their names without regard to case. They are compared as
  // text, so a SID ending in -1000 would come before one ending in -999.
  std::sort(expected.begin(), expected.end(), [](const std::wstring& a, const std::wstring& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return towlower(x) < towlower(y); });
  });
  EXPECT_EQ(SubKeys(list.Get()), expected);  // nobody has no profile

  const struct {
    std::wstring sid;
    std::string profile;
  } cases[] = {
      {L"S-1-5-18", "/root"},
      {ann, platform::MachineRootFile("users/ann")},
      {bob, platform::MachineRootFile("home/bob")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SID " << std::string(c.sid.begin(), c.sid.end()));
    platform::ScopedRegKey entry;
    ASSERT_EQ(RegOpenKeyExW(list.Get(), c.sid.c_str(), 0, KEY_READ, entry.Out()), ERROR_SUCCESS);
    WCHAR path[MAX_PATH];
    // In bytes, and overwritten with the stored size by the query; the same variable is set again
    // before the SID is read.
    DWORD size = sizeof path;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(entry.Get(), L"ProfileImagePath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(std::wstring(path), WindowsPath(c.profile));
    BYTE sid[SECURITY_MAX_SID_SIZE];
    size = sizeof sid;
    ASSERT_EQ(RegQueryValueExW(entry.Get(), L"Sid", nullptr, &type, sid, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    PSID expectedSid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(c.sid.c_str(), &expectedSid));
    // The length is compared as well as the SID, so bytes stored behind a correct SID would be
    // noticed.
    EXPECT_EQ(size, GetLengthSid(expectedSid));
    EXPECT_TRUE(EqualSid(sid, expectedSid));
    LocalFree(expectedSid);
  }

  // ann's profile below the machine root holds her hive as ntuser.dat.
  EXPECT_TRUE(SameFile(platform::MachineRootFile("users/ann/ntuser.dat"),
                       platform::MachineRootFile("registry/users/" + std::string(ann.begin(), ann.end()) + ".db")));
  struct stat status;
  // bob's folder is not below users/, so filling the list gives him an entry but no ntuser.dat.
  EXPECT_NE(stat(platform::MachineRootFile("home/bob/ntuser.dat").c_str(), &status), 0);
}

TEST(ProfileList, RefreshFollowsTheAccounts) {
  REQUIRE_ROOT();
  MakeFixtureUsers();
  // Writes bob's entry first, so that the second refresh has something to remove.
  ASSERT_TRUE(platform::RefreshProfileList());
  // bob leaves.
  std::ifstream in(platform::MachineRootFile("passwd"));
  std::string text;
  std::string line;
  // rfind with position 0 only looks at the start of the line, so "bob:" further along in another
  // account's line doesn't drop it.
  while (std::getline(in, line))
    if (line.rfind("bob:", 0) != 0) text += line + "\n";
  in.close();
  // The temporary stream is closed at the end of this statement, so the whole new text is in the
  // file before the refresh reads it.
  std::ofstream(platform::MachineRootFile("passwd")) << text;
  ASSERT_TRUE(platform::RefreshProfileList());
  platform::ScopedRegKey list;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_READ, list.Out()), ERROR_SUCCESS);
  const std::vector<std::wstring> names = SubKeys(list.Get());
  // Removing the entry must not touch the others: bob is counted 0 times, ann still once.
  EXPECT_EQ(std::count(names.begin(), names.end(), platform::UserSidString(kBobUid)), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), platform::UserSidString(kAnnUid)), 1);
}

TEST(ProfileList, NtuserDatIsTheHiveThatHkuShows) {
  REQUIRE_ROOT();
  MakeFixtureUsers();
  ASSERT_TRUE(platform::RefreshProfileList());
  const std::wstring ann = platform::UserSidString(kAnnUid);
  // Writes a value through HKU\<SID>, then attaches ntuser.dat under a second name and reads the
  // value there. It can only turn up if both names lead to the same data.
  platform::ScopedRegKey written;
  ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, (ann + L"\\Software\\Probe").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            written.Out(), nullptr),
            ERROR_SUCCESS);
  const DWORD mark = 7;
  ASSERT_EQ(RegSetValueExW(written.Get(), L"Mark", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mark), sizeof mark),
            ERROR_SUCCESS);
  ASSERT_EQ(RegLoadKeyW(HKEY_USERS, L"AnnsFile", WindowsPath(platform::MachineRootFile("users/ann/ntuser.dat")).c_str()),
            ERROR_SUCCESS);
  {
    // The inner scope closes this key before RegUnLoadKeyW; on Windows a hive with open keys can't
    // be unloaded.
    platform::ScopedRegKey loaded;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, L"AnnsFile\\Software\\Probe", 0, KEY_READ, loaded.Out()), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(loaded.Get(), L"Mark", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, mark);
  }
  EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, L"AnnsFile"), ERROR_SUCCESS);
}

TEST(UserProfiles, LoadsAreCountedAndGiveTheHiveRoot) {
  REQUIRE_ROOT();
  MakeFixtureUsers();
  const std::wstring ann = platform::UserSidString(kAnnUid);
  HANDLE token = platform::CreateUserToken(kAnnUid, kAnnUid);
  ASSERT_NE(token, nullptr);
  std::wstring name = L"ann";
  // The path, server and policy fields are null because LoadUserProfileW refuses a profile that
  // sets them.
  PROFILEINFOW first = {sizeof(PROFILEINFOW), PI_NOUI, name.data(), nullptr, nullptr, nullptr, nullptr, nullptr};
  // Copied before the first load, so each structure receives an hProfile of its own.
  PROFILEINFOW second = first;
  ASSERT_TRUE(LoadUserProfileW(token, &first));
  ASSERT_TRUE(LoadUserProfileW(token, &second));
  // Two loads of one user are two entries, each with its own key handle.
  EXPECT_EQ(platform::UserProfileLoadCount(ann), 2u);
  EXPECT_TRUE(SameFile(platform::MachineRootFile("users/ann/ntuser.dat"),
                       platform::MachineRootFile("registry/users/" + std::string(ann.begin(), ann.end()) + ".db")));

  // hProfile is the hive's root.
  {
    // Created relative to hProfile and then opened by its full path under HKEY_USERS, which works
    // only if hProfile is the root of ann's hive.
    platform::ScopedRegKey made;
    ASSERT_EQ(RegCreateKeyExW(static_cast<HKEY>(first.hProfile), L"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, made.Out(), nullptr),
              ERROR_SUCCESS);
    platform::ScopedRegKey seen;
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, (ann + L"\\Software\\Probe").c_str(), 0, KEY_READ, seen.Out()), ERROR_SUCCESS);
  }

  // The count goes from 2 to 1. Using the same handle again finds no entry, so it is refused and
  // the count stays; only the second handle brings it to 0.
  EXPECT_TRUE(UnloadUserProfile(token, first.hProfile));
  EXPECT_EQ(platform::UserProfileLoadCount(ann), 1u);
  EXPECT_FALSE(UnloadUserProfile(token, first.hProfile));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(UnloadUserProfile(token, second.hProfile));
  EXPECT_EQ(platform::UserProfileLoadCount(ann), 0u);
  CloseHandle(token);
}

TEST(UserProfiles, LoadingNeedsBackupAndRestorePrivileges) {
  MakeFixtureUsers();
  // Asked for while the process still has its own ids, so the child is not the first to need the
  // prefix.
  ASSERT_FALSE(platform::MachineSidPrefix().empty());
  // Empties the stdio buffers, so the child doesn't start with a copy of output still waiting to
  // be written.
  std::fflush(nullptr);
  // Ids set with setresuid can't be taken back, so the change is made in a child.
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups and gid come first, because once the uid is given up the process may no longer change
    // them. Exit code 126 tells a failed set-up from a wrong answer, which is 1.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(126);
    HANDLE token = platform::CreateUserToken(kAnnUid, kAnnUid);
    std::wstring name = L"ann";
    PROFILEINFOW profile = {sizeof(PROFILEINFOW), PI_NOUI, name.data(), nullptr, nullptr, nullptr, nullptr, nullptr};
    // The last error is read only after a refusal and right behind it. LoadUserProfileW checks the
    // privileges before it looks at the token, so the answer doesn't depend on whether this token
    // could be made.
    const bool refused = !LoadUserProfileW(token, &profile) && GetLastError() == ERROR_PRIVILEGE_NOT_HELD;
    // Leaves without the exit handlers and without returning into the test runner, which would
    // otherwise go on with the remaining tests in the child.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Rules out a child ended by a signal, for which the exit status below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UserProfiles, LoadingWritesTheUsersShellFolders) {
  REQUIRE_ROOT();
  MakeFixtureUsers();
  // bob's profile is his home directory, outside users/: only loading his
  // profile makes his hive and its folders.
  const std::string bob = platform::MachineRootFile("home/bob");
  // These two folders exist and are expected as values. No documents folder is made, which is why
  // "Personal" is expected to be missing.
  std::filesystem::create_directories(bob + "/Desktop");
  std::filesystem::create_directories(bob + "/.config");
  HANDLE token = platform::CreateUserToken(kBobUid, kBobUid);
  ASSERT_NE(token, nullptr);
  std::wstring name = L"bob";
  PROFILEINFOW profile = {sizeof(PROFILEINFOW), PI_NOUI, name.data(), nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_TRUE(LoadUserProfileW(token, &profile));
  {
    platform::ScopedRegKey folders;
    ASSERT_EQ(RegOpenKeyExW(static_cast<HKEY>(profile.hProfile),
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0, KEY_READ,
                            folders.Out()),
              ERROR_SUCCESS);
    const struct {
      const wchar_t* name;
      std::string expected;  // empty: no value
    } cases[] = {
        {L"Desktop", bob + "/Desktop"},
        {L"AppData", bob + "/.config"},
        {L"Personal", ""},
    };
    for (const auto& c : cases) {
      WCHAR path[MAX_PATH];
      // Set for each value, as the query overwrites it with the size it found.
      DWORD size = sizeof path;
      DWORD type = REG_NONE;
      const LSTATUS status =
          RegQueryValueExW(folders.Get(), c.name, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
      // A folder that doesn't exist must have no value at all, rather than an empty one.
      if (c.expected.empty()) {
        EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
      } else {
        // Stops the test on failure, because path holds no text unless the query succeeded.
        ASSERT_EQ(status, ERROR_SUCCESS);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_EQ(std::wstring(path), WindowsPath(c.expected));
      }
    }
  }
  // The scope above has closed the sub-key, so hProfile is the last key the test holds in bob's
  // hive. The token must still be open here, as the call takes the user from it.
  EXPECT_TRUE(UnloadUserProfile(token, profile.hProfile));
  CloseHandle(token);
}

}  // namespace
