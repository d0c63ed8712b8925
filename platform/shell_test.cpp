#include "platform/shell.h"

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/FixtureAccounts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::testing::kAnnUid;
using platform::testing::kBobUid;

std::wstring WindowsPath(const std::string& linuxPath) {
  std::wstring path;
  return platform::LinuxPathToWindows(linuxPath, path) ? path : L"<untranslatable>";
}

// ann names her folders in user-dirs.dirs (and switches Music off); bob
// has none, so his are the XDG defaults. Both profiles live below the
// machine root.
struct Users {
  std::string ann = platform::MachineRootFile("users/ann");
  std::string bob = platform::MachineRootFile("users/bob");
  Users() {
    platform::testing::WriteFixtureAccounts();
    for (const std::string& folder :
         {ann + "/Schreibtisch", ann + "/Dokumente", ann + "/.config", bob + "/Desktop", bob + "/Documents",
          bob + "/.local/share", platform::MachineRootFile("ProgramData")})
      std::filesystem::create_directories(folder);
    std::ofstream(ann + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                       "XDG_MUSIC_DIR=\"$HOME/\"\n";
  }
};

class Token {
 public:
  explicit Token(uid_t uid) : token_(platform::CreateUserToken(uid, uid)) {}
  ~Token() { CloseHandle(token_); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  HANDLE get() const { return token_; }

 private:
  HANDLE token_;
};

TEST(KnownFolders, EachUsersFoldersFromTheirUserDirs) {
  Users users;
  Token ann(kAnnUid);
  Token bob(kBobUid);
  const struct {
    HANDLE token;
    int csidl;
    std::string expected;  // empty: the user has no such folder
  } cases[] = {
      {ann.get(), CSIDL_DESKTOPDIRECTORY, users.ann + "/Schreibtisch"},
      {ann.get(), CSIDL_PERSONAL, users.ann + "/Dokumente"},
      {ann.get(), CSIDL_MYMUSIC, ""},
      {ann.get(), CSIDL_PROFILE, users.ann},
      {ann.get(), CSIDL_APPDATA, users.ann + "/.config"},
      {ann.get(), CSIDL_LOCAL_APPDATA, ""},
      {bob.get(), CSIDL_DESKTOPDIRECTORY, users.bob + "/Desktop"},
      {bob.get(), CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY, users.bob + "/Documents"},
      {bob.get(), CSIDL_MYPICTURES, ""},
      {bob.get(), CSIDL_MYPICTURES | CSIDL_FLAG_DONT_VERIFY, users.bob + "/Pictures"},
      {bob.get(), CSIDL_LOCAL_APPDATA, users.bob + "/.local/share"},
      {bob.get(), CSIDL_COMMON_APPDATA, platform::MachineRootFile("ProgramData")},
      {bob.get(), CSIDL_PROGRAM_FILES, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "CSIDL " << c.csidl << " expecting " << c.expected);
    WCHAR path[MAX_PATH] = L"junk";
    const HRESULT hr = SHGetFolderPathW(nullptr, c.csidl, c.token, SHGFP_TYPE_CURRENT, path);
    if (c.expected.empty()) {
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_STREQ(path, L"");
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(std::wstring(path), WindowsPath(c.expected));
    }
  }
}

TEST(KnownFolders, WindowsAndSystemDirectories) {
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_WINDOWS | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::wstring(path), platform::WindowsDirectory());
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  WCHAR system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_STREQ(path, system);
}

TEST(KnownFolders, CreateMakesTheUsersFolderForThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  Users users;
  Token bob(kBobUid);
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_MYVIDEO | CSIDL_FLAG_CREATE, bob.get(), SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::wstring(path), WindowsPath(users.bob + "/Videos"));
  struct stat status;
  ASSERT_EQ(stat((users.bob + "/Videos").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_uid, kBobUid);
}

TEST(KnownFolders, NullTokenIsTheThreadsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  Users users;
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  Token ann(kAnnUid);
  ASSERT_TRUE(ImpersonateLoggedOnUser(ann.get()));
  WCHAR path[MAX_PATH];
  const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, path);
  RevertToSelf();
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(std::wstring(path), WindowsPath(users.ann + "/Schreibtisch"));
}

TEST(KnownFolders, KnownFolderIdsMatchTheirCsidls) {
  Users users;
  Token ann(kAnnUid);
  const struct {
    const KNOWNFOLDERID* id;
    int csidl;
  } cases[] = {
      {&FOLDERID_Desktop, CSIDL_DESKTOPDIRECTORY},  {&FOLDERID_Documents, CSIDL_PERSONAL},
      {&FOLDERID_Pictures, CSIDL_MYPICTURES},       {&FOLDERID_Music, CSIDL_MYMUSIC},
      {&FOLDERID_Videos, CSIDL_MYVIDEO},            {&FOLDERID_Favorites, CSIDL_FAVORITES},
      {&FOLDERID_Startup, CSIDL_STARTUP},           {&FOLDERID_Templates, CSIDL_TEMPLATES},
      {&FOLDERID_RoamingAppData, CSIDL_APPDATA},    {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA},
      {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA}, {&FOLDERID_Profile, CSIDL_PROFILE},
      {&FOLDERID_Windows, CSIDL_WINDOWS},           {&FOLDERID_System, CSIDL_SYSTEM},
      {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "CSIDL " << c.csidl);
    WCHAR expected[MAX_PATH];
    const HRESULT hr = SHGetFolderPathW(nullptr, c.csidl | CSIDL_FLAG_DONT_VERIFY, ann.get(), SHGFP_TYPE_CURRENT, expected);
    PWSTR path = nullptr;
    const HRESULT known = SHGetKnownFolderPath(*c.id, KF_FLAG_DONT_VERIFY, ann.get(), &path);
    if (hr == S_OK) {
      ASSERT_EQ(known, S_OK);
      EXPECT_STREQ(path, expected);
    } else {
      EXPECT_EQ(known, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // Music is off for ann
      EXPECT_EQ(path, nullptr);
    }
    CoTaskMemFree(path);
  }
  PWSTR path = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_Pictures, 0, ann.get(), &path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(path, nullptr);
  const KNOWNFOLDERID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, ann.get(), &path), E_INVALIDARG);
  WCHAR buffer[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0FFF, ann.get(), SHGFP_TYPE_CURRENT, buffer), E_INVALIDARG);
}

}  // namespace
