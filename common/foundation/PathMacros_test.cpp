/*
 * Runs macro expansion against a machine laid out for the purpose: accounts, folders, registry
 * values and drive mappings are written first, then patterns are expanded and the paths compared
 * together with their hive names. The fixture prepares two users with different folder layouts
 * and, at the end of a test, checks that nothing was logged. Small helpers write registry values,
 * quote macros and join the two parallel result lists into one list of pairs. What is written is
 * live state that the expansion reads, so values come before the call that uses them, and the
 * volume table is read again after a drive mapping changes.
 */
#include "common/foundation/PathMacros.h"

#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "common/testing/CapturingLog.h"
#include "platform/environment.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/profiles.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::testing::kAnnUid;
using platform::testing::kBobUid;

// Pairs a path with the hive name at the same index, so one comparison covers the paths, their
// order and the tagging.
typedef std::vector<std::pair<wxString, wxString>> PathsAndSids;

wxString WindowsPath(const std::string& linuxPath) { return platform::testing::WindowsPathOf(linuxPath); }

wxString SidOf(uid_t uid) { return platform::UserSidString(uid); }

// A macro as a pattern writes it: between marks, its own marks doubled.
wxString Macro(const wxString& name) {
  // Marks inside the name must be doubled or the first of them would close the macro. Macro("a")
  // is "%a%", and Macro("k\\" + Macro("a")) is "%k\\%%a%%%". A further level doubles all of these
  // again, so nested references are built from the inside out.
  wxString escaped = name;
  escaped.Replace("%", "%%");
  return "%" + escaped + "%";
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends this helper and marks the test as failed, but the caller goes on with its next statement.
void SetValue(const wxString& keyName, const wxString& name, const wxString& text, DWORD type = REG_SZ) {
  RegistryKey key(keyName);
  ASSERT_TRUE(key.Create()) << keyName;
  const std::wstring data = text.ToStdWstring();
  // The size is in bytes and includes the terminating null: "x%" is stored as three wide
  // characters, and an empty text as the null alone, which makes a value that exists but is empty.
  ASSERT_EQ(RegSetValueExW(key.GetHandle(), name.wc_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS)
      << keyName << "\\" << name;
}

const wxString kMachineEnvironment = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";
const wxString kProfileList = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// This key and the next two carry no root, so that the same path can be put below HKCU, HKLM or
// one user's hive. The two keys above them are machine-wide and written out in full.
const wxString kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const wxString kUserShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const wxString kTestKey = "Software\\PathMacrosTest";

// The default type differs from SetValue's: a variable is REG_EXPAND_SZ here, so names inside its
// value are followed. Pass REG_SZ to store the same text as a value that is taken literally.
void SetMachineVariable(const wxString& name, const wxString& value, DWORD type = REG_EXPAND_SZ) {
  SetValue(kMachineEnvironment, name, value, type);
}

// Addresses the hive through HKEY_USERS by SID, because HKCU would reach the hive of the account
// running the test and not that of the given user.
void SetUserValue(uid_t uid, const wxString& key, const wxString& name, const wxString& value, DWORD type = REG_SZ) {
  SetValue("HKU\\" + SidOf(uid) + "\\" + key, name, value, type);
}

// Uses EXPECT because a function that returns a value can't contain ASSERT. The loop therefore
// stops at the shorter list, so lists of unequal length fail the size check without an index
// running out of range.
PathsAndSids Expand(const wxString& pattern, bool dropDuplicates = true) {
  wxArrayString paths, sids;
  EXPECT_TRUE(ExpandPathMacros(pattern, paths, sids, dropDuplicates));
  EXPECT_EQ(paths.size(), sids.size());
  PathsAndSids result;
  for (size_t i = 0; i < paths.size() && i < sids.size(); ++i) result.emplace_back(paths[i], sids[i]);
  return result;
}

// The same, with the groups of the hives in a fixed order (the order of
// the groups means nothing; the order inside one group does).
PathsAndSids ExpandSorted(const wxString& pattern, bool dropDuplicates = true) {
  PathsAndSids result = Expand(pattern, dropDuplicates);
  // The sort has to be stable: entries with equal hive names keep the order in which the expansion
  // gave them, and that order is part of what the tests compare. Machine-wide entries come first,
  // as their hive name is empty.
  std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return result;
}

std::vector<wxString> Paths(const wxArrayString& list) { return std::vector<wxString>(list.begin(), list.end()); }

std::string Printable(const PathsAndSids& list) {
  std::string text;
  for (const auto& entry : list) text += "[" + entry.first.ToStdString() + " | " + entry.second.ToStdString() + "] ";
  return text;
}

// The machine of every test here: the fixture accounts, with ann's and
// bob's profiles below the machine root. ann names her folders in
// user-dirs.dirs; bob has the XDG defaults. The profile list and the users'
// hives (with their shell folders) are filled as the layer does it. The log
// sits behind the program's filter, as in the programs: expansion probes
// many missing keys and values and must report none of them.
class PathMacrosTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(log_.Messages(), std::vector<wxString>()); }

  // The order matters. The accounts must exist before their profiles are filled, and the folders
  // and ann's user-dirs.dirs must be on disk before the profile list is refreshed, as her shell
  // folders are taken from that file. The volume table comes last; a test that maps another drive
  // has to refresh it again.
  void SetUp() override {
    REQUIRE_ROOT();  // writes the machine's registry
    platform::testing::WriteFixtureAccounts();
    ann_ = platform::MachineRootFile("users/ann");
    bob_ = platform::MachineRootFile("users/bob");
    for (const std::string& folder : {ann_ + "/Schreibtisch", ann_ + "/Dokumente", ann_ + "/.config", bob_ + "/Desktop",
                                      bob_ + "/Documents"})
      std::filesystem::create_directories(folder);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. With a
    // named stream the text could still sit in the buffer when the profile list is refreshed.
    std::ofstream(ann_ + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    ASSERT_TRUE(platform::RefreshProfileList());
    RefreshVolumeTable();
    WCHAR windows[MAX_PATH];
    ASSERT_GT(GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
    windows_ = windows;
    // Keeps the drive without a backslash: "C:\\Windows" would give "C:". Expected values
    // therefore add their own, as in systemDrive_ + "\\x".
    systemDrive_ = windows_.BeforeFirst('\\');
  }

  // Folders below the machine root that the shell names.
  void MakeMachineFolder(const std::string& relative) {
    // Creates missing parents too, so "windows/system32" also provides "windows", and accepts a
    // folder that is already there.
    std::filesystem::create_directories(platform::MachineRootFile(relative));
  }

  // Members are built in this order and destroyed in reverse. The capturing log has to exist
  // before the filter is put in front of it, and the filter has to be gone before the log is.
  testing_support::CapturingLog log_;
  wxLogNullThreadLogSink filter_;
  std::string ann_;
  std::string bob_;
  wxString windows_;
  wxString systemDrive_;
};

TEST_F(PathMacrosTest, PatternsWithoutMacrosStayAsTheyAre) {
  // The variable is machine-wide, yet both users' environments expand it as well. All of them give
  // the same text, so the pattern using it is expected to yield one path.
  SetMachineVariable("TEMP", "%SystemRoot%\\Temp");
  const struct {
    const char* pattern;
    std::vector<wxString> expected;
  } cases[] = {
      {"C:\\Data", {"C:\\Data"}},
      {"C:\\100%%", {"C:\\100%%"}},  // no single mark: nothing to unescape
      {"%TEMP%\\a%%b", {windows_ + "\\Temp\\a%b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Paths(ExpandPathPattern(c.pattern)), c.expected);
  }
  // The same literal pattern one level lower, where the hive name is visible: a text without
  // macros belongs to no user and gets the empty name.
  EXPECT_EQ(Expand("C:\\Data"), (PathsAndSids{{"C:\\Data", ""}}));
}

TEST_F(PathMacrosTest, ShellFolderOfEveryUserHiveTaggedWithIt) {
  const wxString ann = SidOf(kAnnUid);
  const wxString bob = SidOf(kBobUid);
  // The service accounts' hives have desktops too (LocalSystem's is this
  // process's own; the other two are loaded under their SIDs), and so has a
  // loaded hive whose name only starts like a SID.
  const std::vector<std::wstring> loaded = {L"S-1-5-19", L"S-1-5-20", L"S-1-5-18_Classes"};
  for (const std::wstring& name : loaded) {
    const std::string file = platform::MachineRootFile("hive-" + std::string(name.begin(), name.end()));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, name.c_str(), WindowsPath(file).wc_str()), ERROR_SUCCESS);
  }
  SetValue("HKCU\\" + kShellFolders, "Desktop", "C:\\S-1-5-18");
  for (const std::wstring& name : loaded)
    SetValue("HKU\\" + wxString(name) + "\\" + kShellFolders, "Desktop", "C:\\" + wxString(name));

  const wxString annDesktop = WindowsPath(ann_ + "/Schreibtisch");
  const wxString bobDesktop = WindowsPath(bob_ + "/Desktop");
  // Five of the loaded hives and profiles are not enough to tell the rule apart; the sixth is.
  // "S-1-5-18_Classes" begins with LocalSystem's SID but stays in, so service accounts must be
  // matched by the whole hive name and not by its beginning.
  EXPECT_EQ(ExpandSorted("%desktop%\\Notes"),
            (PathsAndSids{{"C:\\S-1-5-18_Classes\\Notes", "S-1-5-18_Classes"},
                          {annDesktop + "\\Notes", ann},
                          {bobDesktop + "\\Notes", bob}}))
      << Printable(Expand("%desktop%\\Notes"));
  // The name is written in mixed case and is stored under another value name, "Personal". The
  // loaded hives were given a Desktop value and nothing else, so they add no path here.
  EXPECT_EQ(ExpandSorted("%My Documents%"),
            (PathsAndSids{{WindowsPath(ann_ + "/Dokumente"), ann}, {WindowsPath(bob_ + "/Documents"), bob}}));

  // The macro itself has every hive's value; only patterns leave the service
  // accounts out.
  wxArrayString values, sids;
  // Six hives have a desktop: LocalSystem, the two other service accounts, the _Classes hive, ann
  // and bob. The pattern above kept three of them.
  ASSERT_TRUE(ExpandMacro("Desktop", values, sids));
  EXPECT_EQ(values.size(), 6u);
  EXPECT_NE(sids.Index("S-1-5-18"), wxNOT_FOUND);
  std::vector<wxString> desktops = Paths(GetShellFolderPaths("desktop"));
  std::sort(desktops.begin(), desktops.end());
  EXPECT_EQ(desktops.size(), 6u);
  EXPECT_TRUE(std::find(desktops.begin(), desktops.end(), annDesktop) != desktops.end());

  // A loaded hive stays below HKEY_USERS until it is unloaded, and as long as it is there it
  // counts as one more hive for per-user macros.
  for (const std::wstring& name : loaded) EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, name.c_str()), ERROR_SUCCESS);
}

TEST_F(PathMacrosTest, PerUserMacroCombinesWithEveryFixedDrive) {
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', platform::testing::MakeTestDirectory("q")));
  // The fixture read the table before Q: was mapped, so without this the new drive would be
  // missing from the fixed mounts.
  RefreshVolumeTable();
  std::vector<wxString> drives;
  for (const wxString& drive : GetFixedMountPaths()) drives.push_back(drive);
  // The set of mounts has no order to rely on, while the expansion is expected to give the drives
  // sorted.
  std::sort(drives.begin(), drives.end());
  ASSERT_TRUE(std::find(drives.begin(), drives.end(), "Q:\\") != drives.end());
  ASSERT_TRUE(std::find(drives.begin(), drives.end(), "C:\\") != drives.end());

  SetUserValue(kAnnUid, kTestKey, "Folder", "ann-data");
  SetUserValue(kBobUid, kTestKey, "Folder", "bob-data");
  // Built as users times drives. With just C: and Q: ann gets C:\Data\ann-data\x and
  // Q:\Data\ann-data\x, and bob the same two with bob-data. The machine on its own has drives but
  // no Folder value, so it adds no path. A drive ends in a backslash, which is why the pattern has
  // none before Data.
  PathsAndSids expected;
  for (const auto& user : {std::make_pair(SidOf(kAnnUid), wxString("ann-data")),
                           std::make_pair(SidOf(kBobUid), wxString("bob-data"))})
    for (const wxString& drive : drives) expected.emplace_back(drive + "Data\\" + user.second + "\\x", user.first);
  // Sorted by the same rule as ExpandSorted, so the comparison holds whichever user's SID comes
  // first.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(ExpandSorted("%alldrives%Data\\" + Macro("hkcu\\" + kTestKey + "\\Folder") + "\\x"), expected);

  // Machine-wide drives alone have the empty hive name.
  const PathsAndSids alone = Expand("%AllDrives%");
  ASSERT_EQ(alone.size(), drives.size());
  for (size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(alone[i], std::make_pair(drives[i], wxString()));
}

TEST_F(PathMacrosTest, MacroNothingClaimsMakesThePatternYieldNothing) {
  // The unknown name is tried alone, inside literal text and on either side of a macro that does
  // expand, since a known macro must not rescue the pattern. The last one has a mark that is never
  // closed, which also yields nothing.
  for (const char* pattern : {"%nosuch%", "C:\\%nosuch%\\x", "%desktop%\\%nosuch%", "%nosuch%\\%desktop%", "C:\\a%"}) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(ExpandPathPattern(pattern).empty());
    EXPECT_TRUE(Expand(pattern).empty());
  }
  wxArrayString values, sids;
  // Old entries are put in to show that a failed call still empties both lists; a caller that
  // reuses its lists would otherwise take them for results.
  values.Add("stale");
  sids.Add("stale");
  EXPECT_FALSE(ExpandMacro("nosuch", values, sids));
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(sids.empty());
}

TEST_F(PathMacrosTest, ProgramFilesGivesTheX86FolderFirst) {
  MakeMachineFolder("Program Files");
  const wxString programFiles = WindowsPath(platform::MachineRootFile("Program Files"));
  const wxString programFilesX86 = WindowsPath(platform::MachineRootFile("Program Files (x86)"));
  wxArrayString values, sids;
  ASSERT_TRUE(ExpandMacro("program files", values, sids));
  // With the x86 folder missing there is one value and no empty placeholder for the other. The
  // folder is created right after this, and the next call finds it, so the answer follows the disk
  // at the time of the call.
  EXPECT_EQ(Paths(values), (std::vector<wxString>{programFiles}));

  MakeMachineFolder("Program Files (x86)");
  ASSERT_TRUE(ExpandMacro("Program Files", values, sids));
  EXPECT_EQ(Paths(values), (std::vector<wxString>{programFilesX86, programFiles}));
  EXPECT_EQ(Paths(sids), (std::vector<wxString>{"", ""}));
  EXPECT_EQ(Paths(ExpandPathPattern("%program files%\\App")),
            (std::vector<wxString>{programFilesX86 + "\\App", programFiles + "\\App"}));
}

TEST_F(PathMacrosTest, DuplicatesDropOnlyWhenAsked) {
  // A and B share one directory on purpose. The innermost %allkeys% gives A, B and C, the
  // reference around it passes these names on, and the outer one reads the Dir value of each key,
  // so C:\Same turns up twice.
  const wxString apps = "HKLM\\" + kTestKey + "\\Apps";
  SetValue(apps + "\\A", "Dir", "C:\\Same");
  SetValue(apps + "\\B", "Dir", "C:\\Same");
  SetValue(apps + "\\C", "Dir", "C:\\Other");
  // Every sub-key's Dir, through a reference nested in the key path.
  const wxString everyDir = Macro("hklm\\" + kTestKey + "\\Apps\\" + Macro("hklm\\" + kTestKey + "\\Apps\\%allkeys%") +
                                  "\\Dir");
  EXPECT_EQ(Expand(everyDir), (PathsAndSids{{"C:\\Same", ""}, {"C:\\Other", ""}}));
  EXPECT_EQ(Expand(everyDir, false), (PathsAndSids{{"C:\\Same", ""}, {"C:\\Same", ""}, {"C:\\Other", ""}}));

  // An environment variable is a value of every hive whose environment
  // expands it, and of the machine: the same text three times, kept once.
  SetMachineVariable("TEMP", "%SystemRoot%\\Temp");
  wxArrayString values, sids;
  ASSERT_TRUE(ExpandMacro("TEMP", values, sids));
  EXPECT_EQ(values.size(), 3u);
  // The three values are ann's, bob's and the machine's. Each user's group holds the user's value
  // and the machine's, and the machine forms a group of its own, so the count without dropping is
  // 2 + 2 + 1 = 5. All five are the same text, which leaves one.
  EXPECT_EQ(Expand("%TEMP%").size(), 1u);
  EXPECT_EQ(Expand("%TEMP%", false).size(), 5u);  // each user's with the machine's, and the machine's
}

TEST_F(PathMacrosTest, RegistryReferencesAndTheirFallbacks) {
  // The text after the bar is used when the value is missing, when its key is missing or when it
  // isn't text, and is itself expanded. An empty text value does exist, so it blocks the default
  // and the pattern yields nothing. The value names are expected in alphabetical order, although
  // Expand was written before Empty.
  const wxString key = "HKLM\\" + kTestKey;
  SetValue(key, "Dir", "C:\\Data");
  SetValue(key, "Expand", "%SystemDrive%\\Expanded", REG_EXPAND_SZ);
  SetValue(key, "Empty", "");
  {
    RegistryKey numbers(key);
    ASSERT_TRUE(numbers.SetDwordValue("Number", 5));
  }
  const wxString test = "hklm\\" + kTestKey;
  const struct {
    wxString pattern;
    std::vector<wxString> expected;
  } cases[] = {
      {Macro(test + "\\Dir") + "\\x", {"C:\\Data\\x"}},
      {Macro("HKEY_LOCAL_MACHINE\\" + kTestKey + "\\dir"), {"C:\\Data"}},
      {Macro(test + "\\Expand"), {systemDrive_ + "\\Expanded"}},
      {Macro(test + "\\Dir|C:\\Default"), {"C:\\Data"}},
      {Macro(test + "\\Missing|C:\\Default"), {"C:\\Default"}},
      {Macro("hklm\\Software\\NoSuchKey\\Dir|C:\\Default"), {"C:\\Default"}},
      {Macro(test + "\\Number|C:\\Default"), {"C:\\Default"}},  // not text
      {Macro(test + "\\Missing|%SystemDrive%\\Fallback"), {systemDrive_ + "\\Fallback"}},
      {Macro("hkcu\\" + kTestKey + "\\Missing|C:\\Default"), {"C:\\Default"}},
      {Macro(test + "\\Missing"), {}},
      {Macro(test + "\\Empty|C:\\Default"), {}},  // there, but empty
      {Macro(test + "\\%allvaluenames%"), {"Dir", "Empty", "Expand", "Number"}},
      {Macro(test + "\\Sub|C:\\Default"), {"C:\\Default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.ToStdString());
    EXPECT_EQ(Paths(ExpandPathPattern(c.pattern)), c.expected);
  }
  SetValue(key + "\\Sub", "Dir", "C:\\Sub");
  // The macro gives the bare name of a sub-key, not its path, and none of the four values stored
  // beside it.
  EXPECT_EQ(Paths(ExpandPathPattern(Macro(test + "\\%allkeys%"))), (std::vector<wxString>{"Sub"}));
}

TEST_F(PathMacrosTest, BangHkcuReadsOnlyTheCallersOwnHive) {
  SetUserValue(kAnnUid, kTestKey, "Owner", "ann");
  SetUserValue(kBobUid, kTestKey, "Owner", "bob");
  SetValue("HKCU\\" + kTestKey, "Owner", "root");  // this process's own hive: LocalSystem's
  const wxString ann = SidOf(kAnnUid);
  const wxString bob = SidOf(kBobUid);
  // In a pattern "hkcu" and "HKU" both stand for the hives of all users, so ann's and bob's values
  // appear under their SIDs. LocalSystem's "root" is missing because patterns leave the service
  // accounts out. With the exclamation mark the single value found has the empty hive name, like a
  // machine-wide one.
  EXPECT_EQ(ExpandSorted(Macro("hkcu\\" + kTestKey + "\\Owner")), (PathsAndSids{{"ann", ann}, {"bob", bob}}));
  EXPECT_EQ(ExpandSorted(Macro("HKU\\" + kTestKey + "\\Owner")), (PathsAndSids{{"ann", ann}, {"bob", bob}}));
  EXPECT_EQ(Expand(Macro("!hkcu\\" + kTestKey + "\\Owner")), (PathsAndSids{{"root", ""}}));

  // While impersonating, the thread has bob's rights, so he must be able to pass through the
  // machine root to reach the registry below it.
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  HANDLE token = platform::testing::CreateUserToken(kBobUid, kBobUid);
  ASSERT_NE(token, nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  // The result is only stored here and compared after RevertToSelf. Nothing between the two calls
  // may leave the function early, or the thread would go on as bob.
  const PathsAndSids asBob = Expand(Macro("!hkcu\\" + kTestKey + "\\Owner"));
  RevertToSelf();
  CloseHandle(token);
  EXPECT_EQ(asBob, (PathsAndSids{{"bob", ""}}));
}

TEST_F(PathMacrosTest, RegistryEnvironmentOfTheMachineAndOfEachUser) {
  // The two values combine: the profiles directory expands to the system drive with \Users, and
  // the relative "All Users" is appended to it. ALLUSERSPROFILE is expected to give that path, and
  // so is USERPROFILE for .DEFAULT.
  SetValue(kProfileList, "ProfilesDirectory", "%SystemDrive%\\Users", REG_EXPAND_SZ);
  SetValue(kProfileList, "AllUsersProfile", "All Users");
  SetMachineVariable("TEMP", "%SystemRoot%\\Temp");
  // OPENS and RAW are two sides of one rule. The names inside a REG_SZ value are not followed, so
  // RAW gives "%SystemDrive%" as it stands, but a mark at the value's end still pairs with the
  // text after it. EMPTY shows that a variable with an empty value is replaced by nothing, unlike
  // an unknown name, which stays.
  SetMachineVariable("OPENS", "x%", REG_SZ);
  SetMachineVariable("EMPTY", "", REG_SZ);
  SetMachineVariable("RAW", "%SystemDrive%", REG_SZ);
  // The nested name is looked up for the same hive: USERPROFILE has no value for the machine, but
  // inside ann's TEMP it becomes her profile.
  SetUserValue(kAnnUid, "Environment", "TEMP", "%USERPROFILE%\\Temp", REG_EXPAND_SZ);
  MakeMachineFolder("Program Files");
  const wxString ann = SidOf(kAnnUid);
  const wxString annProfile = WindowsPath(ann_);
  const wxString allUsers = systemDrive_ + "\\Users\\All Users";
  WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
  // On input this is the buffer size including the terminating null, on return the length without
  // it, so it can serve as the string length in the table below.
  DWORD computerSize = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(computer, &computerSize));
  const struct {
    const char* text;
    wxString sid;
    wxString expected;
  } cases[] = {
      {"%SystemDrive%\\x", "", systemDrive_ + "\\x"},
      {"%systemroot%", "", windows_},
      {"%USERPROFILE%", "", "%USERPROFILE%"},
      {"%USERPROFILE%", ".DEFAULT", allUsers},
      {"%USERPROFILE%\\x", ann, annProfile + "\\x"},
      {"%ALLUSERSPROFILE%", "", allUsers},
      {"%ProgramFiles%", "", WindowsPath(platform::MachineRootFile("Program Files"))},
      {"%ProgramFiles (x86)%\\y", "", "%ProgramFiles (x86)%\\y"},  // no such folder: stays
      {"%COMPUTERNAME%", "", wxString(computer, computerSize)},
      {"%TEMP%", "", windows_ + "\\Temp"},
      {"%TEMP%", ann, annProfile + "\\Temp"},  // the user's own comes first
      {"%TEMP%", SidOf(kBobUid), windows_ + "\\Temp"},
      {"%NoSuch%\\%SystemDrive%", "", "%NoSuch%\\" + systemDrive_},
      {"%OPENS%SystemDrive%", "", "x" + systemDrive_},  // a value ending in a mark opens the next name
      {"%EMPTY%%SystemDrive%", "", systemDrive_},
      {"%RAW%", "", "%SystemDrive%"},  // REG_SZ is not expanded
      {"100%", "", "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " for '" + c.sid.ToStdString() + "'");
    // The text is expanded in place, so each case works on its own copy.
    wxString text = c.text;
    ExpandRegistryEnvironment(text, c.sid);
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(PathMacrosTest, VariablesThatNameThemselvesStayUnexpanded) {
  // Four ways round a circle. PING gives "a" and goes on to PONG, PONG gives "b" and names PING
  // again, which is already being expanded and so stays: "ab%PING%". TWICE shows that both
  // occurrences stay.
  SetMachineVariable("SELF", "%SELF%");
  SetMachineVariable("TWICE", "%TWICE%-%TWICE%");
  SetMachineVariable("PING", "a%PONG%");
  SetMachineVariable("PONG", "b%PING%");
  SetUserValue(kAnnUid, "Environment", "LOOP", "%LOOP%\\x", REG_EXPAND_SZ);
  // A long chain of distinct names: V0 names V1, ..., V39 is "end".
  for (int i = 0; i < 40; ++i)
    SetMachineVariable(wxString::Format("V%d", i), i == 39 ? wxString("end") : wxString::Format("%%V%d%%", i + 1));
  // A separate chain of ten names, W40 to W49, well within the limit. The doubled percent signs
  // are Format's escape: for i = 40 the value is "%W41%". In the longer chain V0 to V31 use up the
  // 32 levels, which leaves "%V32%".
  for (int i = 40; i < 50; ++i)
    SetMachineVariable(wxString::Format("W%d", i), i == 49 ? wxString("end") : wxString::Format("%%W%d%%", i + 1));
  const struct {
    const char* text;
    wxString sid;
    wxString expected;
  } cases[] = {
      {"%SELF%", "", "%SELF%"},
      {"%TWICE%", "", "%TWICE%-%TWICE%"},
      {"%PING%", "", "ab%PING%"},
      {"%LOOP%", SidOf(kAnnUid), "%LOOP%\\x"},
      {"%W40%", "", "end"},       // ten levels: followed to the end
      {"%V0%", "", "%V32%"},      // beyond 32 levels the rest stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    wxString text = c.text;
    ExpandRegistryEnvironment(text, c.sid);
    EXPECT_EQ(text, c.expected);
  }

  // A variable whose value names itself inside a nested reference makes
  // every level of nesting wider than the last; the expansion still ends.
  SetMachineVariable("GROW", "x%grow%", REG_SZ);
  // This key is what a wrong shortcut would hit. GROW turns into "x%grow%", then "xx%grow%" and so
  // on. If the expansion gave up by dropping the inner reference after the first round, it would
  // look up the key x and return C:\Grown.
  SetValue("HKLM\\" + kTestKey + "\\x", "Dir", "C:\\Grown");
  const PathsAndSids grown = Expand(Macro("hklm\\" + kTestKey + "\\%grow%\\Dir"));
  EXPECT_TRUE(grown.empty()) << Printable(grown);
}

TEST_F(PathMacrosTest, ExpandPathPatternDropsRemovableDrivesAndSharesNotAdmitted) {
  // A removable drive is a mount below /media. /media gets a tmpfs of its
  // own first, so the stick's folder is made in it and not on this machine.
  std::string why;
  // Without the right to a private mount namespace the test is skipped, because the mounts below
  // would otherwise be made on the real machine.
  if (!platform::testing::EnterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  platform::testing::ScopedTmpfsMount media("/media");
  ASSERT_TRUE(media.Mounted()) << media.Why();
  // Must come after /media, since its mount point is made inside that tmpfs. Being declared later,
  // it is also destroyed first, so the inner mount goes before the outer one.
  platform::testing::ScopedTmpfsMount stick("/media/stick");
  ASSERT_TRUE(stick.Mounted()) << stick.Why();
  ASSERT_TRUE(platform::SetDriveMapping(L'R', "/media/stick"));
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', platform::testing::MakeTestDirectory("q")));
  RefreshVolumeTable();
  SetValue("HKLM\\" + kTestKey, "Share", "\\\\server\\share\\data");

  PathSet admitted;
  // Written in other letter case than the paths in the table, which are still admitted: shares are
  // compared without regard to case, and a share covers the folders below it.
  admitted.insert("\\\\SERVER\\Share");
  PathSet other;
  other.insert("\\\\server\\other");
  // The share set concerns UNC paths alone: R: is dropped with or without one, and Q: passes.
  // Without a set any share is accepted. The reference to the Share value shows that the check
  // applies to the expanded path, not to the pattern's text.
  const struct {
    const char* pattern;
    const PathSet* shares;
    std::vector<wxString> expected;
  } cases[] = {
      {"R:\\data", nullptr, {}},
      {"R:\\data", &admitted, {}},
      {"Q:\\data", nullptr, {"Q:\\data"}},
      {"\\\\server\\share\\data", nullptr, {"\\\\server\\share\\data"}},
      {"\\\\server\\share\\data", &admitted, {"\\\\server\\share\\data"}},
      {"\\\\server\\share\\data", &other, {}},
      {"%hklm\\Software\\PathMacrosTest\\Share%", &other, {}},
      {"%alldrives%data", nullptr, {}},  // filled in below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<wxString> expected = c.expected;
    if (std::string(c.pattern) == "%alldrives%data") {
      // Filled in at run time because the fixed drives depend on the machine. The check on R:\data
      // makes sure the expected list itself doesn't contain the removable drive.
      const StringHashSet fixed = GetFixedMountPaths();
      std::vector<wxString> drives(fixed.begin(), fixed.end());
      std::sort(drives.begin(), drives.end());
      for (const wxString& drive : drives) expected.push_back(drive + "data");
      EXPECT_TRUE(std::find(expected.begin(), expected.end(), "R:\\data") == expected.end());
    }
    EXPECT_EQ(Paths(ExpandPathPattern(c.pattern, c.shares)), expected);
  }
}

TEST_F(PathMacrosTest, KnownFoldersByTheirIds) {
  MakeMachineFolder("ProgramData");
  const wxString ann = SidOf(kAnnUid);
  const wxString bob = SidOf(kBobUid);
  // ann moved her desktop, as Explorer records it for a known folder; bob's
  // is where the folder's definition puts it. An empty entry gives no path.
  SetUserValue(kAnnUid, kUserShellFolders, "{B4BFCC3A-DB2C-424C-B029-7FE99A87C641}", "%USERPROFILE%\\Schreibtisch",
               REG_EXPAND_SZ);
  // The entry exists but is empty, so ann has no path for this folder and doesn't fall back to the
  // default below her profile. Bob has no entry at all and gets the default.
  SetUserValue(kAnnUid, kUserShellFolders, "{FDD39AD0-238F-46AF-ADB4-6C85480369C7}", "");
  const wxString annProfile = WindowsPath(ann_);
  const wxString bobProfile = WindowsPath(bob_);
  // Ids are accepted in either letter case, as the second pattern shows. A per-user folder gives
  // one path for each user under that user's SID, a machine folder a single path with the empty
  // name.
  const struct {
    const char* pattern;
    PathsAndSids expected;
  } cases[] = {
      {"%B4BFCC3A-DB2C-424C-B029-7FE99A87C641%\\Notes",
       {{annProfile + "\\Schreibtisch\\Notes", ann}, {bobProfile + "\\Desktop\\Notes", bob}}},
      {"%fdd39ad0-238f-46af-adb4-6c85480369c7%", {{bobProfile + "\\Documents", bob}}},
      {"%3EB685DB-65F9-4CF6-A03A-E3EF65729F3D%", {{annProfile + "\\.config", ann}, {bobProfile + "\\.config", bob}}},
      {"%62AB5D82-FDC1-4DC3-A9DD-070D1D495D97%", {{WindowsPath(platform::MachineRootFile("ProgramData")), ""}}},
      {"%12345678-1234-1234-1234-123456789012%", {}},  // no such folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ExpandSorted(c.pattern), c.expected) << Printable(Expand(c.pattern));
  }

  // The profile folder is every profile of the machine.
  wxArrayString values, sids, profiles, profileSids;
  ASSERT_TRUE(ExpandMacro("5E6C858F-0E22-4760-9AFE-EA3317B67173", values, sids));
  ASSERT_TRUE(ExpandMacro("allprofiles", profiles, profileSids));
  EXPECT_EQ(Paths(values), Paths(profiles));
  EXPECT_NE(values.Index(annProfile), wxNOT_FOUND);
  EXPECT_NE(values.Index(bobProfile), wxNOT_FOUND);
  ASSERT_TRUE(ExpandMacro("allsids", values, sids));
  EXPECT_NE(values.Index(ann), wxNOT_FOUND);
  EXPECT_NE(values.Index("S-1-5-18"), wxNOT_FOUND);
  // The SIDs are the values here, not the tags: ann's appears in the first list while her name is
  // absent from the second. LocalSystem is among the values because the macro, unlike a pattern,
  // leaves no account out.
  EXPECT_EQ(sids.Index(ann), wxNOT_FOUND);  // machine-wide values

  // One user's folder through the manager, as a single path.
  IKnownFolderManager* manager = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KnownFolderManager, nullptr, CLSCTX_INPROC_SERVER, IID_IKnownFolderManager,
                             reinterpret_cast<void**>(&manager)),
            S_OK);
  wxArrayString unused, unusedSids;
  wxString single;
  EXPECT_TRUE(GetKnownFolderPaths(manager, FOLDERID_Desktop, unused, unusedSids, bob, single));
  EXPECT_EQ(single, bobProfile + "\\Desktop");
  // Cleared so that the second check can't pass on what the first call left behind. With a SID
  // given, the path goes into this string and the two lists stay empty.
  single.clear();
  EXPECT_TRUE(GetKnownFolderPaths(manager, FOLDERID_Profile, unused, unusedSids, ann, single));
  EXPECT_EQ(single, annProfile);
  EXPECT_TRUE(unused.empty());
  // The reference from CoCreateInstance belongs to the caller and is given back after the last
  // call that uses the manager.
  manager->Release();

  // Before Vista there are no known folders, so an id is just a name.
  platform::testing::WriteSystemConf("windows.version=5.1.2600\nwindows.servicepack=3\n");
  // Comes last because the lowered Windows version would take the known folders away from the
  // checks above. The id is then an unknown macro name, and the pattern yields nothing.
  EXPECT_TRUE(Expand("%B4BFCC3A-DB2C-424C-B029-7FE99A87C641%\\Notes").empty());
}

TEST_F(PathMacrosTest, CommonFoldersByName) {
  MakeMachineFolder("ProgramData");
  MakeMachineFolder("Program Files");
  MakeMachineFolder("windows/system32");
  // An empty result has three causes that a caller can't tell apart: the folder is missing on
  // disk, the system has no path for it, or the name isn't a machine folder. "desktop" is of the
  // last kind, as it belongs to a user. Letter case doesn't matter.
  const struct {
    const char* name;
    wxString expected;  // empty: none
  } cases[] = {
      {"Windows", WindowsPath(platform::MachineRootFile("windows"))},
      {"system", WindowsPath(platform::MachineRootFile("windows/system32"))},
      {"COMMON APPLICATION DATA", WindowsPath(platform::MachineRootFile("ProgramData"))},
      {"program files", WindowsPath(platform::MachineRootFile("Program Files"))},
      {"program files (x86)", ""},  // the folder is missing
      {"common desktop", ""},       // a folder the system has no path for
      {"desktop", ""},              // not a common folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetCommonFolderPath(c.name), c.expected);
  }
  wxArrayString values, sids;
  ASSERT_TRUE(ExpandMacro("Windows", values, sids));
  EXPECT_EQ(Paths(values), (std::vector<wxString>{windows_}));
}

}  // namespace
