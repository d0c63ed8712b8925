/*
 * Exercises the Win32 shell calls of the platform layer with GoogleTest: folder paths by CSIDL and
 * by known-folder id, the Shell Folders registry keys, the known-folder manager, and the text,
 * GUID and variant helpers. The folder tests lay out profiles below the machine root, ask the
 * layer for a folder through a user token or an impersonated thread, and compare the answer with
 * the Linux path translated by WindowsPath. The registry tests also call RefreshProfileList
 * between changing the disk and reading the hive, because the values follow the disk at a refresh.
 * Output buffers are often filled with junk beforehand, so that a check can tell a cleared result
 * from an untouched one.
 */
#include "platform/shell.h"

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/profiles.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/security_internal.h"
#include "platform/system.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::testing::kAnnUid;
using platform::testing::kBobUid;

// A failed translation becomes a marker text, so a comparison with a real path fails and shows the
// reason instead of matching an empty string.
std::wstring WindowsPath(const std::string& linuxPath) {
  std::wstring path;
  return platform::LinuxPathToWindows(linuxPath, path) ? path : L"<untranslatable>";
}

// ann names her folders in user-dirs.dirs (and switches Music off); bob
// has none, so his are the XDG defaults. Both profiles live below the
// machine root.
struct Users {
  // These initializers run before the constructor body, which builds its folder list from both
  // paths.
  std::string ann = platform::MachineRootFile("users/ann");
  std::string bob = platform::MachineRootFile("users/bob");
  // The folders left out matter as much as those made: ann gets no .local/share or .cache, and bob
  // no .config or Pictures, and tests below expect lookups of these to fail. Making one of them
  // here would break those rows.
  Users() {
    platform::testing::WriteFixtureAccounts();
    for (const std::string& folder :
         {ann + "/Schreibtisch", ann + "/Dokumente", ann + "/.config", bob + "/Desktop", bob + "/Documents",
          bob + "/.local/share", bob + "/.cache", platform::MachineRootFile("ProgramData")})
      std::filesystem::create_directories(folder);
    // The .config folder has to exist by now or the stream could not open the file. The temporary
    // stream is closed at the end of the statement, so the text is on disk before a test asks for
    // a folder. Music points at the home folder itself, which is how an entry is switched off.
    std::ofstream(ann + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                       "XDG_MUSIC_DIR=\"$HOME/\"\n";
  }
};

// A token of the user with the group of the same number, closed at the end
// of the test.
platform::ScopedHandle UserToken(uid_t uid) { return platform::ScopedHandle(platform::CreateUserToken(uid, uid)); }

// Reads each user's folders through an explicit token, without impersonation, so one process can
// ask for ann and bob in turn.
TEST(KnownFolders, EachUsersFoldersFromTheirUserDirs) {
  Users users;
  const platform::ScopedHandle ann = UserToken(kAnnUid);
  const platform::ScopedHandle bob = UserToken(kBobUid);
  // A row without CSIDL_FLAG_DONT_VERIFY needs the folder on disk. Bob's Pictures shows both
  // sides: it is refused without the flag, and with it the default path comes back although the
  // folder was not made. Program Files is empty because the fixture makes just ProgramData beside
  // the profiles.
  const struct {
    HANDLE token;
    int csidl;
    std::string expected;  // empty: the user has no such folder
  } cases[] = {
      {ann.Get(), CSIDL_DESKTOPDIRECTORY, users.ann + "/Schreibtisch"},
      {ann.Get(), CSIDL_PERSONAL, users.ann + "/Dokumente"},
      {ann.Get(), CSIDL_MYMUSIC, ""},
      {ann.Get(), CSIDL_PROFILE, users.ann},
      {ann.Get(), CSIDL_APPDATA, users.ann + "/.config"},
      {ann.Get(), CSIDL_LOCAL_APPDATA, ""},
      {bob.Get(), CSIDL_DESKTOPDIRECTORY, users.bob + "/Desktop"},
      {bob.Get(), CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY, users.bob + "/Documents"},
      {bob.Get(), CSIDL_MYPICTURES, ""},
      {bob.Get(), CSIDL_MYPICTURES | CSIDL_FLAG_DONT_VERIFY, users.bob + "/Pictures"},
      {bob.Get(), CSIDL_LOCAL_APPDATA, users.bob + "/.local/share"},
      {bob.Get(), CSIDL_INTERNET_CACHE, users.bob + "/.cache"},
      {ann.Get(), CSIDL_INTERNET_CACHE, ""},
      {bob.Get(), CSIDL_COMMON_APPDATA, platform::MachineRootFile("ProgramData")},
      {bob.Get(), CSIDL_PROGRAM_FILES, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "CSIDL " << c.csidl << " expecting " << c.expected);
    // The junk proves that a refused call clears the buffer: the failing rows expect an empty
    // string afterwards, not the old text.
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

// No fixture is set up here, so both lookups pass CSIDL_FLAG_CREATE and don't depend on the
// directories being there already. The results must agree with the layer's other sources for the
// same paths.
TEST(KnownFolders, WindowsAndSystemDirectories) {
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_WINDOWS | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::wstring(path), platform::WindowsDirectory());
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  WCHAR system[MAX_PATH];
  // GetSystemDirectoryW returns the length written and 0 on failure, so the buffer is compared
  // only after a positive result.
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_STREQ(path, system);
}

// Asks for Videos, which the fixture leaves out, so the folder found afterwards must come from
// CSIDL_FLAG_CREATE. Root is needed because the new folder has to belong to bob and not to the
// account running the test.
TEST(KnownFolders, CreateMakesTheUsersFolderForThem) {
  REQUIRE_ROOT();
  Users users;
  const platform::ScopedHandle bob = UserToken(kBobUid);
  WCHAR path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_MYVIDEO | CSIDL_FLAG_CREATE, bob.Get(), SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::wstring(path), WindowsPath(users.bob + "/Videos"));
  struct stat status;
  ASSERT_EQ(stat((users.bob + "/Videos").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The path alone would also be right for a folder made as root; the owner shows that it was made
  // for the token's user.
  EXPECT_EQ(status.st_uid, kBobUid);
}

TEST(KnownFolders, NullTokenIsTheThreadsUser) {
  REQUIRE_ROOT();
  Users users;
  // Gives other accounts read and search permission on the machine root, which ann needs to reach
  // her profile below it while the thread acts as her.
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  const platform::ScopedHandle ann = UserToken(kAnnUid);
  ASSERT_TRUE(ImpersonateLoggedOnUser(ann.Get()));
  WCHAR path[MAX_PATH];
  const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, path);
  WCHAR special[MAX_PATH];
  const BOOL found = SHGetSpecialFolderPathW(nullptr, special, CSIDL_DESKTOPDIRECTORY, FALSE);
  // Both results are stored first and checked after the return to root. A failing ASSERT leaves
  // the function at once, and before this line it would leave the thread running as ann for the
  // tests that follow.
  RevertToSelf();
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(std::wstring(path), WindowsPath(users.ann + "/Schreibtisch"));
  ASSERT_TRUE(found);
  EXPECT_STREQ(special, path);
}

// The folders of the default exclusions, for the thread's user (root, whose
// profile the test makes below the machine root): SHGetSpecialFolderPathW
// and SHGetFolderPathW agree, a missing folder is refused until the caller
// asks to create it.
TEST(KnownFolders, SpecialFolderPathsExistOrAreCreated) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  // These three calls also make the parents, which is why the Program Files row below counts as
  // existing. The folders of the rows marked false are left out.
  for (const char* folder : {"users/root/.cache", "Program Files/Common Files", "ProgramData"})
    std::filesystem::create_directories(platform::MachineRootFile(folder));
  const struct {
    int csidl;
    const char* relative;  // below the machine root
    bool exists;
  } cases[] = {
      {CSIDL_PROGRAM_FILES_COMMON, "Program Files/Common Files", true},
      {CSIDL_PROGRAM_FILES_COMMONX86, "Program Files (x86)/Common Files", false},
      {CSIDL_COMMON_ADMINTOOLS, "ProgramData/Microsoft/Windows/Start Menu/Programs/Administrative Tools", false},
      {CSIDL_INTERNET_CACHE, "users/root/.cache", true},
      {CSIDL_PROGRAM_FILES, "Program Files", true},
      {CSIDL_PERSONAL, "users/root/Documents", false},
  };
  // The order within a row matters: the lookups that must not create anything come first, and the
  // creating call comes last because it changes the disk that the others are checked against.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "CSIDL " << c.csidl);
    const std::string linuxPath = platform::MachineRootFile(c.relative);
    const std::wstring expected = WindowsPath(linuxPath);
    WCHAR path[MAX_PATH] = L"junk";
    EXPECT_EQ(SHGetSpecialFolderPathW(nullptr, path, c.csidl, FALSE), c.exists ? TRUE : FALSE);
    EXPECT_EQ(std::wstring(path), c.exists ? expected : L"");
    EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), c.exists ? S_OK : E_FAIL);
    // With CSIDL_FLAG_DONT_VERIFY a missing folder still gives its path, so S_OK is expected for
    // the existing and the missing rows alike.
    ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl | CSIDL_FLAG_DONT_VERIFY, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::wstring(path), expected);
    // The disk must still be as the row says, which shows that none of the three lookups above
    // made the folder.
    EXPECT_EQ(std::filesystem::is_directory(linuxPath), c.exists);

    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, c.csidl, TRUE));
    EXPECT_EQ(std::wstring(path), expected);
    EXPECT_TRUE(std::filesystem::is_directory(linuxPath));
  }
}

// A folder without a path is refused even when creation is asked for. SHGetFolderPathW answers
// E_INVALIDARG here, while a known folder that is merely missing gives E_FAIL in the tests above.
TEST(KnownFolders, VirtualAndUnknownFoldersHaveNoPath) {
  const struct {
    int csidl;
    BOOL create;
  } cases[] = {
      {CSIDL_BITBUCKET, FALSE},
      {CSIDL_BITBUCKET, TRUE},
      {0x00FF, FALSE},
      {0x00FF, TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "CSIDL " << c.csidl << ", create " << c.create);
    WCHAR path[MAX_PATH] = L"junk";
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, c.csidl, c.create));
    EXPECT_STREQ(path, L"");
    // Neither flag requires the folder to exist beforehand, so the refusal comes from the id and
    // not from a check of the disk.
    const int flags = c.create ? CSIDL_FLAG_CREATE : CSIDL_FLAG_DONT_VERIFY;
    EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl | flags, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
  }
  // A null buffer gives FALSE even for a folder that has a path.
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, nullptr, CSIDL_WINDOWS, TRUE));
}

// Looks up each folder twice for ann, by CSIDL and by id, and takes the CSIDL answer as the
// expectation. The two calls report a missing folder with different codes, so the failure branch
// compares with a fixed code instead of hr.
TEST(KnownFolders, KnownFolderIdsMatchTheirCsidls) {
  Users users;
  const platform::ScopedHandle ann = UserToken(kAnnUid);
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
    // Skipping the disk check lets folders the fixture doesn't make take part in the comparison.
    const HRESULT hr =
        SHGetFolderPathW(nullptr, c.csidl | CSIDL_FLAG_DONT_VERIFY, ann.Get(), SHGFP_TYPE_CURRENT, expected);
    PWSTR path = nullptr;
    const HRESULT known = SHGetKnownFolderPath(*c.id, KF_FLAG_DONT_VERIFY, ann.Get(), &path);
    if (hr == S_OK) {
      ASSERT_EQ(known, S_OK);
      EXPECT_STREQ(path, expected);
    } else {
      EXPECT_EQ(known, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // Music is off for ann
      EXPECT_EQ(path, nullptr);
    }
    // Runs for both branches, since CoTaskMemFree accepts null. The caller owns the path that
    // SHGetKnownFolderPath returned.
    CoTaskMemFree(path);
  }
  PWSTR path = nullptr;
  // With flags 0 the folder must exist, and the fixture makes no Pictures for ann, so the lookup
  // fails and the pointer stays null.
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_Pictures, 0, ann.Get(), &path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(path, nullptr);
  // An id the layer doesn't know gives E_INVALIDARG, apart from the file-not-found code of a known
  // but missing folder. The unknown CSIDL below gets the same code.
  const KNOWNFOLDERID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, ann.Get(), &path), E_INVALIDARG);
  WCHAR buffer[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0FFF, ann.Get(), SHGFP_TYPE_CURRENT, buffer), E_INVALIDARG);
}

// --- Shell Folders --------------------------------------------------------

constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// Values here are read as REG_EXPAND_SZ and start with %USERPROFILE%, while those of kShellFolders
// are REG_SZ with the full path.
constexpr const wchar_t* kUserShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// A value of a key of the user's hive, of that type; "<none>" when it has
// none.
std::wstring UserValue(uid_t uid, const wchar_t* keyName, const wchar_t* name, DWORD expectedType = REG_SZ) {
  // The key closes on each return path below. The failures give different markers, so a test can
  // tell a missing value from a missing key.
  platform::ScopedRegKey key;
  const std::wstring path = platform::UserSidString(uid) + L"\\" + keyName;
  if (RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return L"<no key>";
  WCHAR data[MAX_PATH];
  // The registry counts in bytes, so this is sizeof and not MAX_PATH. The query overwrites it with
  // the size it found.
  DWORD size = sizeof data;
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
    return L"<none>";
  // The right text under the wrong type must still fail, because programs expand %USERPROFILE%
  // only in a REG_EXPAND_SZ value.
  if (type != expectedType) return L"<another type>";
  return std::wstring(data);
}

// One expected registry value. The path is written as a Linux path and translated by
// ExpectShellFolders, so the rows read like the folders on disk.
struct ShellFolderCase {
  uid_t uid;
  const wchar_t* name;
  std::string expected;  // empty: no value
};

// Each folder in Shell Folders as its path, and in User Shell Folders as
// the same path below %USERPROFILE%.
void ExpectShellFolders(const Users& users, const std::vector<ShellFolderCase>& cases) {
  for (const ShellFolderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.uid << ", value "
                                    << std::string(c.name, c.name + std::wcslen(c.name)));
    // The value must be missing from both keys. UserValue would return "<no key>" if a key itself
    // were absent, so these checks also require both keys to exist.
    if (c.expected.empty()) {
      EXPECT_EQ(UserValue(c.uid, kShellFolders, c.name), L"<none>");
      EXPECT_EQ(UserValue(c.uid, kUserShellFolders, c.name, REG_EXPAND_SZ), L"<none>");
      continue;
    }
    const std::wstring profile = WindowsPath(c.uid == kAnnUid ? users.ann : users.bob);
    const std::wstring path = WindowsPath(c.expected);
    // The path must start with the profile before the profile is cut off below; otherwise substr
    // could take the wrong part, or throw for a path shorter than the profile.
    ASSERT_EQ(path.compare(0, profile.size(), profile), 0);
    EXPECT_EQ(UserValue(c.uid, kShellFolders, c.name), path);
    // The profile's length is cut from the front and the variable put in its place: for a profile
    // P, the path P\Desktop is expected as %USERPROFILE%\Desktop.
    EXPECT_EQ(UserValue(c.uid, kUserShellFolders, c.name, REG_EXPAND_SZ),
              L"%USERPROFILE%" + path.substr(profile.size()));
  }
}

TEST(ShellFolders, EachUsersHiveNamesTheFoldersTheUserHas) {
  REQUIRE_ROOT();
  Users users;
  // Both extra folders must exist before the refresh, which writes values for folders it finds.
  // Ann gets no Favorites and bob no .config, so those rows stay empty.
  std::filesystem::create_directories(users.ann + "/.config/autostart");
  std::filesystem::create_directories(users.bob + "/Favorites");
  ASSERT_TRUE(platform::RefreshProfileList());
  ExpectShellFolders(users, {
      {kAnnUid, L"Desktop", users.ann + "/Schreibtisch"},
      {kAnnUid, L"Personal", users.ann + "/Dokumente"},
      {kAnnUid, L"AppData", users.ann + "/.config"},
      {kAnnUid, L"Startup", users.ann + "/.config/autostart"},
      {kAnnUid, L"My Music", ""},       // switched off in her user-dirs.dirs
      {kAnnUid, L"Local AppData", ""},  // missing on disk
      {kAnnUid, L"Favorites", ""},
      {kBobUid, L"Desktop", users.bob + "/Desktop"},
      {kBobUid, L"Personal", users.bob + "/Documents"},
      {kBobUid, L"Local AppData", users.bob + "/.local/share"},
      {kBobUid, L"Favorites", users.bob + "/Favorites"},
      {kBobUid, L"Cache", users.bob + "/.cache"},
      {kAnnUid, L"Cache", ""},
      {kBobUid, L"My Pictures", ""},
      {kBobUid, L"My Video", ""},
      {kBobUid, L"Templates", ""},
      {kBobUid, L"AppData", ""},
  });
}

TEST(ShellFolders, FollowTheUserDirsAtTheNextRefresh) {
  REQUIRE_ROOT();
  Users users;
  ASSERT_TRUE(platform::RefreshProfileList());
  // Pins the old desktop name first, so the new name found later must come from the second
  // refresh.
  ASSERT_EQ(UserValue(kAnnUid, kShellFolders, L"Desktop"), WindowsPath(users.ann + "/Schreibtisch"));

  // ann moves her desktop, switches music on and loses her documents; a
  // value the layer doesn't keep stays as it is.
  for (const std::string& folder : {users.ann + "/Bureau", users.ann + "/Musik"})
    std::filesystem::create_directories(folder);
  // The new user-dirs.dirs has no documents entry either, and ann has no folder with the default
  // name, so Personal has to disappear from both keys.
  std::filesystem::remove_all(users.ann + "/Dokumente");
  // Opening the stream truncates the file, so the old entries, among them the switched-off Music,
  // are gone and not merged with the new ones.
  std::ofstream(users.ann + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                                                           "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
  {
    // The inner scope closes the key before the refresh works on the same hive.
    platform::ScopedRegKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (platform::UserSidString(kAnnUid) + L"\\" + kShellFolders).c_str(), 0,
                            KEY_ALL_ACCESS, key.Out()),
              ERROR_SUCCESS);
    const std::wstring cookies = L"C:\\Cookies";
    // The size is in bytes and includes the terminating NUL: ten characters of C:\Cookies plus
    // one, times sizeof(WCHAR).
    ASSERT_EQ(RegSetValueExW(key.Get(), L"Cookies", 0, REG_SZ, reinterpret_cast<const BYTE*>(cookies.c_str()),
                             static_cast<DWORD>((cookies.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  ASSERT_TRUE(platform::RefreshProfileList());
  ExpectShellFolders(users, {
      {kAnnUid, L"Desktop", users.ann + "/Bureau"},
      {kAnnUid, L"My Music", users.ann + "/Musik"},
      {kAnnUid, L"Personal", ""},
      {kAnnUid, L"AppData", users.ann + "/.config"},
      {kBobUid, L"Desktop", users.bob + "/Desktop"},
  });
  EXPECT_EQ(UserValue(kAnnUid, kShellFolders, L"Cookies"), L"C:\\Cookies");
}

// --- The known-folder manager ----------------------------------------------

// Releases a COM-style object at the end of the scope.
template <typename Interface>
class Released {
 public:
  // Starts out empty. If the creating call fails and stores null, the destructor releases nothing.
  Released() = default;
  ~Released() {
    if (object_) object_->Release();
  }
  // A copy would hold the same pointer without a reference of its own, and the object would be
  // released twice.
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  // Hands out the address without releasing what is already held, so fill each object once, while
  // it is still empty.
  Interface** Out() { return &object_; }
  // The same address in the form CoCreateInstance takes. The interface id passed with it has to
  // match Interface, as the compiler can't check that.
  void** OutVoid() { return reinterpret_cast<void**>(&object_); }
  Interface* operator->() const { return object_; }
  Interface* get() const { return object_; }

 private:
  Interface* object_ = nullptr;
};

// Comparing raw bytes works because a GUID has no padding: 4 + 2 + 2 + 8 bytes make 16.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ShellKnownFolderManager, IsTheOneClassThatCanBeCreated) {
  const CLSID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The rows vary one argument at a time. The context must include CLSCTX_INPROC_SERVER, alone or
  // with others; a local server alone counts as an unregistered class. An interface the manager
  // lacks and an outer object each have their own error.
  const struct {
    const CLSID* clsid;
    bool outer;
    DWORD context;
    const IID* iid;
    HRESULT expected;
  } cases[] = {
      {&CLSID_KnownFolderManager, false, CLSCTX_INPROC_SERVER, &IID_IKnownFolderManager, S_OK},
      {&CLSID_KnownFolderManager, false, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, &IID_IUnknown, S_OK},
      {&CLSID_KnownFolderManager, false, CLSCTX_LOCAL_SERVER, &IID_IKnownFolderManager, REGDB_E_CLASSNOTREG},
      {&CLSID_KnownFolderManager, false, CLSCTX_INPROC_SERVER, &IID_IKnownFolder, E_NOINTERFACE},
      {&CLSID_KnownFolderManager, true, CLSCTX_INPROC_SERVER, &IID_IKnownFolderManager, CLASS_E_NOAGGREGATION},
      {&other, false, CLSCTX_INPROC_SERVER, &IID_IUnknown, REGDB_E_CLASSNOTREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "expecting " << std::hex << c.expected);
    // Aggregation needs a real non-null outer object, so a second manager serves as one. In the
    // other rows it stays null.
    Released<IKnownFolderManager> outer;
    if (c.outer) {
      ASSERT_EQ(CoCreateInstance(CLSID_KnownFolderManager, nullptr, CLSCTX_INPROC_SERVER, IID_IKnownFolderManager,
                                 outer.OutVoid()),
                S_OK);
    }
    Released<IUnknown> object;
    EXPECT_EQ(CoCreateInstance(*c.clsid, outer.get(), c.context, *c.iid, object.OutVoid()), c.expected);
    // The pointer must be set exactly when the call succeeds, so a refused call may not leave an
    // object behind.
    EXPECT_EQ(object.get() != nullptr, c.expected == S_OK);
  }
}

// Checks the definitions, which are the same for everyone: Desktop is expected here even though
// ann's own folder is called Schreibtisch. Per-user folders hang below FOLDERID_Profile, fixed
// ones have no parent.
TEST(ShellKnownFolderManager, DefinesTheLayersFolders) {
  Released<IKnownFolderManager> manager;
  ASSERT_EQ(CoCreateInstance(CLSID_KnownFolderManager, nullptr, CLSCTX_INPROC_SERVER, IID_IKnownFolderManager,
                             manager.OutVoid()),
            S_OK);
  // An all-zero id stands for no parent in the definitions of the fixed folders.
  const GUID none = {};
  const struct {
    const KNOWNFOLDERID* id;
    KF_CATEGORY category;
    const wchar_t* relative;  // null: no parent, no relative path
  } cases[] = {
      {&FOLDERID_Desktop, KF_CATEGORY_PERUSER, L"Desktop"},
      {&FOLDERID_Documents, KF_CATEGORY_PERUSER, L"Documents"},
      {&FOLDERID_Videos, KF_CATEGORY_PERUSER, L"Videos"},
      {&FOLDERID_Favorites, KF_CATEGORY_PERUSER, L"Favorites"},
      {&FOLDERID_RoamingAppData, KF_CATEGORY_PERUSER, L".config"},
      {&FOLDERID_LocalAppData, KF_CATEGORY_PERUSER, L".local\\share"},
      {&FOLDERID_Startup, KF_CATEGORY_PERUSER, L".config\\autostart"},
      {&FOLDERID_Profile, KF_CATEGORY_FIXED, nullptr},
      {&FOLDERID_ProgramData, KF_CATEGORY_FIXED, nullptr},
      {&FOLDERID_ProgramFiles, KF_CATEGORY_FIXED, nullptr},
      {&FOLDERID_ProgramFilesX86, KF_CATEGORY_FIXED, nullptr},
      {&FOLDERID_Windows, KF_CATEGORY_FIXED, nullptr},
      {&FOLDERID_System, KF_CATEGORY_FIXED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "folder " << std::hex << c.id->Data1);
    Released<IKnownFolder> folder;
    ASSERT_EQ(manager->GetFolder(*c.id, folder.Out()), S_OK);
    KNOWNFOLDERID id = {};
    ASSERT_EQ(folder->GetId(&id), S_OK);
    EXPECT_TRUE(SameGuid(id, *c.id));
    // Starts with a category that no row expects, so a call that succeeds without writing it fails
    // the next check.
    KF_CATEGORY category = KF_CATEGORY_VIRTUAL;
    ASSERT_EQ(folder->GetCategory(&category), S_OK);
    EXPECT_EQ(category, c.category);
    KNOWNFOLDER_DEFINITION definition;
    ASSERT_EQ(folder->GetFolderDefinition(&definition), S_OK);
    EXPECT_EQ(definition.category, c.category);
    if (c.relative) {
      EXPECT_TRUE(SameGuid(definition.fidParent, FOLDERID_Profile));
      ASSERT_NE(definition.pszRelativePath, nullptr);
      EXPECT_STREQ(definition.pszRelativePath, c.relative);
    } else {
      EXPECT_TRUE(SameGuid(definition.fidParent, none));
      EXPECT_EQ(definition.pszRelativePath, nullptr);
    }
    // The definition's strings belong to the caller. The helper frees them and must also reset the
    // pointer, so that it doesn't dangle.
    FreeKnownFolderDefinitionFields(&definition);
    EXPECT_EQ(definition.pszRelativePath, nullptr);
  }
  const KNOWNFOLDERID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // A non-null value that is never dereferenced shows that a failed lookup clears the pointer. It
  // is a plain pointer because the destructor of Released would call Release on it if the call
  // left it alone.
  IKnownFolder* folder = reinterpret_cast<IKnownFolder*>(1);
  EXPECT_EQ(manager->GetFolder(unknown, &folder), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(folder, nullptr);
}

TEST(ShellKnownFolderManager, PathIsTheCallingThreadsUsers) {
  REQUIRE_ROOT();
  Users users;
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  Released<IKnownFolderManager> manager;
  ASSERT_EQ(CoCreateInstance(CLSID_KnownFolderManager, nullptr, CLSCTX_INPROC_SERVER, IID_IKnownFolderManager,
                             manager.OutVoid()),
            S_OK);
  // The folder objects are fetched once, before any impersonation, and the same desktop object
  // then serves ann and bob. Their different results show that the user is determined in GetPath
  // and not when the object is fetched.
  Released<IKnownFolder> desktop;
  ASSERT_EQ(manager->GetFolder(FOLDERID_Desktop, desktop.Out()), S_OK);
  Released<IKnownFolder> programData;
  ASSERT_EQ(manager->GetFolder(FOLDERID_ProgramData, programData.Out()), S_OK);
  const struct {
    uid_t uid;
    IKnownFolder* folder;
    std::string expected;
  } cases[] = {
      {kAnnUid, desktop.get(), users.ann + "/Schreibtisch"},
      {kBobUid, desktop.get(), users.bob + "/Desktop"},
      {kBobUid, programData.get(), platform::MachineRootFile("ProgramData")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.uid << " expecting " << c.expected);
    const platform::ScopedHandle token = UserToken(c.uid);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token.Get()));
    PWSTR path = nullptr;
    const HRESULT hr = c.folder->GetPath(0, &path);
    // Back to root before the ASSERT, which could otherwise leave the test with the thread still
    // running as this user.
    RevertToSelf();
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(std::wstring(path), WindowsPath(c.expected));
    CoTaskMemFree(path);
  }
}

// UuidFromStringW is how known-folder ids written as text become GUIDs.
TEST(UuidFromString, ParsesGuidsWithoutBraces) {
  // Null text counts as the all-zero GUID, but empty text is an error. The rejected rows have
  // braces, one digit too few, one too many, an X in place of a hyphen, and a G among the hex
  // digits.
  const struct {
    const wchar_t* text;
    RPC_STATUS expected;
    GUID guid;
  } cases[] = {
      {L"b4bfcc3a-db2c-424c-b029-7fe99a87c641", RPC_S_OK, FOLDERID_Desktop},
      {L"5E6C858F-0E22-4760-9AFE-EA3317B67173", RPC_S_OK, FOLDERID_Profile},
      {L"00000000-0000-0000-0000-000000000000", RPC_S_OK, GUID{}},
      {nullptr, RPC_S_OK, GUID{}},
      {L"{5E6C858F-0E22-4760-9AFE-EA3317B67173}", RPC_S_INVALID_STRING_UUID, GUID{}},
      {L"5E6C858F-0E22-4760-9AFE-EA3317B6717", RPC_S_INVALID_STRING_UUID, GUID{}},
      {L"5E6C858F-0E22-4760-9AFE-EA3317B671730", RPC_S_INVALID_STRING_UUID, GUID{}},
      {L"5E6C858F-0E22-4760-9AFEXEA3317B67173", RPC_S_INVALID_STRING_UUID, GUID{}},
      {L"5E6C858G-0E22-4760-9AFE-EA3317B67173", RPC_S_INVALID_STRING_UUID, GUID{}},
      {L"desktop", RPC_S_INVALID_STRING_UUID, GUID{}},
      {L"", RPC_S_INVALID_STRING_UUID, GUID{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text "
                                    << (c.text ? std::string(c.text, c.text + std::wcslen(c.text)) : "null"));
    // The call takes a pointer to non-const text, so it gets a writable copy of the literal. For
    // empty text &text[0] points at the terminating NUL.
    std::wstring text = c.text ? c.text : L"";
    // The pattern differs from every expected GUID, so an all-zero result is seen to be written,
    // and a rejected text is seen to leave the output untouched.
    UUID uuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    const UUID before = uuid;
    EXPECT_EQ(UuidFromStringW(c.text ? &text[0] : nullptr, &uuid), c.expected);
    EXPECT_TRUE(SameGuid(uuid, c.expected == RPC_S_OK ? c.guid : before));
  }
}

// --- Automation -------------------------------------------------------------

// --- Shell strings ----------------------------------------------------------

// A STRRET_WSTR structure holding a task-memory copy of the text.
STRRET WideStrRet(const wchar_t* text) {
  STRRET strret;
  strret.uType = STRRET_WSTR;
  // Room for the terminating NUL is included, so the copy below brings it along. The memory must
  // come from CoTaskMemAlloc because StrRetToStrW frees it.
  const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
  strret.pOleStr = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  std::memcpy(strret.pOleStr, text, bytes);
  return strret;
}

// Text that fills the array gets no NUL, and longer text is cut at the array's end. The x filling
// after a shorter text would show up in the result if the reader ran past the NUL.
STRRET NarrowStrRet(const std::string& text) {
  STRRET strret;
  strret.uType = STRRET_CSTR;
  std::memset(strret.cStr, 'x', sizeof strret.cStr);
  std::memcpy(strret.cStr, text.data(), std::min(text.size(), sizeof strret.cStr));
  if (text.size() < sizeof strret.cStr) strret.cStr[text.size()] = '\0';
  return strret;
}

// The offset counts bytes from the start of the item list passed to StrRetToStrW, so this form
// means nothing without that list.
STRRET OffsetStrRet(UINT offset) {
  STRRET strret;
  strret.uType = STRRET_OFFSET;
  strret.uOffset = offset;
  return strret;
}

// Takes over the text: it is copied, then freed, and the pointer is dead afterwards. Null gives a
// marker, since building a wstring from null is undefined.
std::wstring TakeTaskText(LPWSTR text) {
  const std::wstring copy = text ? text : L"<null>";
  CoTaskMemFree(text);
  return copy;
}

TEST(ShellStrRetToStrW, EachFormGivesItsText) {
  // An item identifier list as a folder makes one: the item's size, its
  // own bytes with the name at offset 6, and the terminating empty item.
  const std::string item("\x12\x00" "\x01\x02\x03\x04" "Gr\xc3\xbc\xc3\x9f" "e.txt\0" "\x00\x00", 20);
  // The item's size adds up as 2 size bytes, 4 own bytes, 6 for the start of the name and 6 for
  // the rest with its NUL, which is 18 or 0x12. The empty item adds 2, and the length of 20 is
  // given because the zeros inside would end a plain literal early.
  const auto* items = reinterpret_cast<PCUITEMID_CHILD>(item.data());
  const std::string filled(MAX_PATH, 'a');  // no room for a NUL: the array's end ends it
  // Offset 6 is the G of the name; offset 8 skips G and r and lands on the first byte of the
  // two-byte ü. The byte 0xff is not valid UTF-8 and becomes U+FFFD, while the letters around it
  // survive.
  const struct {
    const char* what;
    STRRET strret;
    std::wstring expected;
  } cases[] = {
      {"wide", WideStrRet(L"Documents"), L"Documents"},
      {"empty wide", WideStrRet(L""), L""},
      {"in the item", OffsetStrRet(6), L"Gr\u00fc\u00dfe.txt"},
      {"in the item, past the name's start", OffsetStrRet(8), L"\u00fc\u00dfe.txt"},
      {"in the structure", NarrowStrRet("Fotos"), L"Fotos"},
      {"UTF-8 in the structure", NarrowStrRet("Gr\xc3\xbc\xc3\x9f"), L"Gr\u00fc\u00df"},
      {"no UTF-8", NarrowStrRet("a\xff" "b"), L"a\ufffdb"},
      {"the whole array", NarrowStrRet(filled), std::wstring(MAX_PATH, L'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call needs a structure it can change. The copy shares its wide string with the row, and
    // the call frees that string, so a row can be converted just once.
    STRRET strret = c.strret;
    LPWSTR text = nullptr;
    EXPECT_EQ(StrRetToStrW(&strret, items, &text), S_OK);
    EXPECT_EQ(TakeTaskText(text), c.expected);
    // A wide string belonged to the structure and went with the call.
    if (strret.uType == STRRET_WSTR) {
      EXPECT_EQ(strret.pOleStr, nullptr);
    }
  }
}

TEST(ShellStrRetToStrW, RefusesWhatItCannotRead) {
  wchar_t stale[1] = {L'x'};
  LPWSTR text = stale;  // anything but null: the call clears it
  EXPECT_EQ(StrRetToStrW(nullptr, nullptr, &text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);

  // The offset form reads from the item list, so a null list is an invalid argument even with
  // offset 0.
  STRRET offset = OffsetStrRet(0);
  EXPECT_EQ(StrRetToStrW(&offset, nullptr, &text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);

  // A type that is none of the three forms gives E_FAIL, not the E_INVALIDARG of missing
  // arguments.
  STRRET unknown = NarrowStrRet("x");
  unknown.uType = 7;
  EXPECT_EQ(StrRetToStrW(&unknown, nullptr, &text), E_FAIL);
  EXPECT_EQ(text, nullptr);

  // The wide form without a string is refused as an invalid argument, not read as empty text.
  STRRET noString;
  noString.uType = STRRET_WSTR;
  noString.pOleStr = nullptr;
  EXPECT_EQ(StrRetToStrW(&noString, nullptr, &text), E_INVALIDARG);

  // Without a place for the text the structure's string is still freed (the
  // sanitizer build would report a leak otherwise).
  STRRET wide = WideStrRet(L"Desktop");
  EXPECT_EQ(StrRetToStrW(&wide, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(wide.pOleStr, nullptr);
}

TEST(ShellCLSIDFromProgID, NoProgramIdentifierIsRegistered) {
  for (const wchar_t* progId : {L"VMCAPI", L"Shell.Application", L"ADSystemInfo", L""}) {
    SCOPED_TRACE(testing::Message() << std::string(progId, progId + std::wcslen(progId)));
    // Starts as a real class id, so the comparison with IID_NULL shows that a failed lookup clears
    // the output.
    CLSID clsid = CLSID_KnownFolderManager;
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), CO_E_CLASSSTRING);
    EXPECT_TRUE(SameGuid(clsid, IID_NULL));
  }
  CLSID clsid;
  // A null argument on either side is reported as E_INVALIDARG, ahead of the answer that the name
  // isn't registered.
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(L"VMCAPI", nullptr), E_INVALIDARG);
}

TEST(ShellCLSIDFromProgID, VariantClearReleasesTheHeldInterface) {
  Released<IUnknown> manager;
  ASSERT_EQ(CoCreateInstance(CLSID_KnownFolderManager, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             manager.OutVoid()),
            S_OK);
  // VARIANT starts out uninitialized. VariantInit sets the type to VT_EMPTY, so that nothing takes
  // leftover bytes for a held interface.
  VARIANT variant;
  VariantInit(&variant);
  EXPECT_EQ(variant.vt, VT_EMPTY);
  variant.vt = VT_UNKNOWN;
  variant.punkVal = manager.get();
  // VariantClear gives up one reference. Without this extra one it would release the reference
  // that manager still holds, and the calls below would use a destroyed object.
  manager->AddRef();  // the variant's reference
  EXPECT_EQ(VariantClear(&variant), S_OK);
  EXPECT_EQ(variant.vt, VT_EMPTY);
  // AddRef returns the new count: 1 after creation, 2 with the variant's reference, 1 after
  // VariantClear, and 2 again here. The Release below takes it back to 1 for the destructor of
  // manager.
  EXPECT_EQ(manager->AddRef(), 2u);  // only ours was left
  manager->Release();

  // A null interface pointer is a valid content, and clearing it must not call Release through the
  // pointer.
  variant.vt = VT_DISPATCH;
  variant.pdispVal = nullptr;
  EXPECT_EQ(VariantClear(&variant), S_OK);
  EXPECT_EQ(variant.vt, VT_EMPTY);

  variant.vt = 8;  // a string, which this layer has no allocator for
  EXPECT_EQ(VariantClear(&variant), DISP_E_BADVARTYPE);
  // A refused clear leaves the type as it was, so the caller can still see what the variant holds.
  EXPECT_EQ(variant.vt, 8);
}

}  // namespace
