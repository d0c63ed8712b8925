#include "common/settings/SystemExclusions.h"

#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedEntryPoint.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/profiles.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/system.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What open-file backups watch, as the scan cache would answer it.
StringHashSet g_watchedPaths;
StringHashSet WatchedPaths() { return g_watchedPaths; }
using platform::testing::kBobUid;
using testing_support::ScopedBranding;
using testing_support::ScopedEntryPoint;

const wxString kMachineEnvironment = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";
const wxString kMemoryManagement = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
const wxString kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The drive that stands for the machine root in every test here. The
// machine root lies below /tmp, which is itself a system exclusion on C:, so
// the Windows directory, the program folders and the users' profiles are
// looked at through this drive.
constexpr wchar_t kRootDrive = L'W';

void SetValue(const wxString& keyName, const wxString& name, const wxString& text, DWORD type = REG_SZ) {
  RegistryKey key(keyName);
  ASSERT_TRUE(key.Create()) << keyName;
  const std::wstring data = text.ToStdWstring();
  ASSERT_EQ(RegSetValueExW(key.GetHandle(), name.wc_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS)
      << keyName << "\\" << name;
}

void SetMultiString(const wxString& keyName, const wxString& name, const std::vector<wxString>& entries) {
  RegistryKey key(keyName);
  ASSERT_TRUE(key.Create()) << keyName;
  wxArrayString list;
  for (const wxString& entry : entries) list.Add(entry);
  ASSERT_TRUE(key.SetMultiStringValue(name, list)) << keyName << "\\" << name;
}

wxString BobKey(const wxString& subKey) { return "HKU\\" + wxString(platform::UserSidString(kBobUid)) + "\\" + subKey; }

// What EnumPagingFiles hands the callback, up to a number of calls after
// which the callback asks it to stop.
struct PagingFileCollector {
  std::vector<wxString> paths;
  size_t stopAfter = static_cast<size_t>(-1);

  static BOOL Collect(LPVOID context, PENUM_PAGE_FILE_INFORMATION, LPCWSTR path) {
    PagingFileCollector* self = static_cast<PagingFileCollector*>(context);
    self->paths.push_back(path);
    return self->paths.size() < self->stopAfter ? TRUE : FALSE;
  }
};

// The layer's swap list read from a test's file while the object lives.
class ScopedSwapsFile {
 public:
  explicit ScopedSwapsFile(const std::string& path) { platform::SetSwapsFileForTesting(path); }
  ~ScopedSwapsFile() { platform::SetSwapsFileForTesting(""); }
  ScopedSwapsFile(const ScopedSwapsFile&) = delete;
  ScopedSwapsFile& operator=(const ScopedSwapsFile&) = delete;
};

struct ExclusionCase {
  const char* relative;  // below the machine root
  bool excluded;
};

// The machine of every test: the machine root as drive W:, the fixture
// accounts with bob's profile below the root (Local AppData is his
// .local/share, Cache his .cache), the Windows directory with system32, the
// program folders and the common application data, the branding and the
// options section, and the two exclusion holders. Nothing is built until a
// test asks.
class SystemExclusionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();  // writes the machine's registry and loads the users' hives
    // Before any thread starts: the mounts some tests make stay in this
    // process.
    std::string why;
    platform::testing::EnterPrivateMountNamespace(why);
    root_ = platform::MachineRootPath();
    ASSERT_TRUE(platform::SetDriveMapping(kRootDrive, root_));
    platform::testing::WriteFixtureAccounts();
    for (const char* folder :
         {"users/bob/.local/share", "users/bob/.cache", "users/bob/Documents", "windows/system32",
          "Program Files/Common Files", "Program Files (x86)/Common Files",
          "ProgramData/Microsoft/Windows/Start Menu/Programs/Administrative Tools"})
      MakeFolder(folder);
    ASSERT_TRUE(platform::RefreshProfileList());
    RefreshVolumeTable();
    InitOptionsSettings();
    InitExclusionTrees();
  }

  void TearDown() override {
    ReleaseExclusionTrees();
    ReleaseStateSettings();
    ReleaseOptionsSettings();
  }

  std::string Linux(const std::string& relative) const { return root_ + "/" + relative; }
  wxString Win(const std::string& relative) const { return platform::testing::WindowsPathOf(Linux(relative)); }

  void MakeFolder(const std::string& relative) const { fs::create_directories(Linux(relative)); }
  void MakeFile(const std::string& relative) const {
    fs::create_directories(fs::path(Linux(relative)).parent_path());
    platform::testing::WriteFileBytes(Linux(relative), "x");
  }

  // The option for the trees built from now on: the options section is
  // made again, so that no cached value stands in the way.
  static void SetGrayList(bool on) {
    ReleaseOptionsSettings();
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    ASSERT_TRUE(options.SetDwordValue("graylist", on ? 1 : 0));
    InitOptionsSettings();
  }

  static void SetRootValue(const wxString& name, const wxString& value) {
    RegistryKey key(GetMachineRegistryPath());
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetStringValue(name, value));
  }

  // The data directory at W:\ProgramData\Backup\Data. The data directory is
  // kept for the process once found, so every test that uses one names the
  // same text; W: stands for each test's own machine root.
  void MakeDataDirectory() {
    MakeFolder("ProgramData/Backup/Data");
    SetRootValue(GetDataPathValueName(), Win("ProgramData/Backup/Data"));
    ASSERT_EQ(GetDataFilePath(kDataDirectory), Win("ProgramData/Backup/Data"));
  }

  // The answers of the shared system-exclusion tree, rebuilt first.
  void ExpectSystemExclusions(const std::vector<ExclusionCase>& cases) {
    const TreeReference rebuilt(GetSystemExclusionTree(true, false));
    ASSERT_TRUE(rebuilt);
    for (const ExclusionCase& c : cases) EXPECT_EQ(IsSystemExclusion(Win(c.relative)), c.excluded) << c.relative;
  }

  std::string root_;
  ScopedBranding branding_;
};

// ---------------------------------------------------------------------------
// What the default exclusions take, and how the option graylist leaves them
// out of the system exclusions

TEST_F(SystemExclusionTest, WindowsDirectoryIsExcludedUnlessGraylisted) {
  for (const char* file : {"windows/notepad.exe", "windows/system32/kernel32.dll", "windows/Temp/setup.log",
                           "windows/assembly/GAC/x.dll", "windows/$NtUninstallKB1$/spuninst.exe",
                           "windows/$hidden.log", "users/bob/Documents/report.txt"})
    MakeFile(file);
  const struct {
    const char* relative;
    bool graylistOff;
    bool graylistOn;
  } cases[] = {
      {"windows", true, false},
      {"windows/notepad.exe", true, false},
      {"windows/system32/kernel32.dll", true, false},
      {"windows/Temp/setup.log", true, true},
      {"windows/assembly/GAC/x.dll", true, true},
      {"windows/$NtUninstallKB1$/spuninst.exe", true, true},
      {"windows/$hidden.log", true, true},
      {"users/bob/Documents/report.txt", false, false},
  };
  for (bool graylist : {false, true}) {
    SCOPED_TRACE(graylist ? "graylist on" : "graylist off");
    SetGrayList(graylist);
    const TreeReference tree(GetSystemExclusionTree(true, false));
    ASSERT_TRUE(tree);
    for (const auto& c : cases)
      EXPECT_EQ(IsSystemExclusion(Win(c.relative)), graylist ? c.graylistOn : c.graylistOff) << c.relative;
  }
}

TEST_F(SystemExclusionTest, ProgramFoldersKeepTheFoldersOfUserData) {
  for (const char* file : {"Program Files/Microsoft SQL Server/MSSQL/data.mdf",
                           "Program Files (x86)/Microsoft SQL Server/MSSQL/data.mdf",
                           "Program Files/Qualcomm/Eudora/in.mbx", "Program Files (x86)/Qualcomm/Eudora/in.mbx",
                           "Program Files/Intuit/Quicken/money.qdf", "Program Files/App/app.exe",
                           "Program Files (x86)/App/app.exe", "Program Files/Common Files/shared.dll"})
    MakeFile(file);
  // The default-exclusion tree lists the same; the system-exclusion tree
  // takes it over while graylist is off.
  const std::vector<ExclusionCase> cases = {
      {"Program Files/Microsoft SQL Server/MSSQL/data.mdf", false},
      {"Program Files (x86)/Microsoft SQL Server/MSSQL/data.mdf", false},
      {"Program Files/Qualcomm/Eudora/in.mbx", false},
      {"Program Files (x86)/Qualcomm/Eudora/in.mbx", true},  // the 32-bit list has no Eudora
      {"Program Files/Intuit/Quicken/money.qdf", false},
      {"Program Files/App/app.exe", true},
      {"Program Files (x86)/App/app.exe", true},
      {"Program Files/Common Files/shared.dll", true},
      {"Program Files/Palm/hotsync.dat", true},  // an exception only where the folder exists
  };
  ExpectSystemExclusions(cases);
  for (const ExclusionCase& c : cases) EXPECT_EQ(IsDefaultExclusion(Win(c.relative)), c.excluded) << c.relative;
}

TEST_F(SystemExclusionTest, LocalAppDataWithAnExceptedSubfolderIsNoLongerWhollyExcluded) {
  MakeFile("users/bob/.local/share/Microsoft/Outlook/outlook.pst");
  MakeFile("users/bob/.local/share/app/state.db");
  const wxString localAppData = Win("users/bob/.local/share");

  const TreeReference system(GetSystemExclusionTree(false, false));
  ASSERT_TRUE(system);
  EXPECT_EQ(system->GetState(localAppData), 0x110);

  const struct {
    const char* relative;
    bool system;
    bool byDefault;
  } cases[] = {
      {"users/bob/.local/share", false, true},  // the default test takes the inheriting flag too
      {"users/bob/.local/share/app/state.db", true, true},
      {"users/bob/.local/share/Microsoft/Outlook/outlook.pst", false, false},
      {"users/bob/.local/share/Microsoft/Other/x", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSystemExclusion(Win(c.relative)), c.system) << c.relative;
    EXPECT_EQ(IsDefaultExclusion(Win(c.relative)), c.byDefault) << c.relative;
  }
}

TEST_F(SystemExclusionTest, UsersShellFoldersBelongToTheirTrees) {
  for (const char* name : {"Cookies", "History", "Local Settings", "NetHood", "PrintHood", "Recent", "CD Burning"}) {
    MakeFile(std::string("users/bob/") + name + "/entry");
    SetValue(BobKey(kShellFolders), name, Win(std::string("users/bob/") + name));
  }
  MakeFile("users/bob/.cache/thumbnails/x.png");
  MakeFile("users/bob/Documents/report.txt");
  MakeFile("ProgramData/Microsoft/Windows/Start Menu/Programs/Administrative Tools/tool.lnk");

  const struct {
    const char* relative;
    bool byDefault;
    bool graylistOff;
    bool graylistOn;
  } cases[] = {
      {"users/bob/Cookies/entry", true, true, false},
      {"users/bob/History/entry", true, true, false},
      {"users/bob/Local Settings/entry", true, true, false},
      {"users/bob/NetHood/entry", true, true, false},
      {"users/bob/PrintHood/entry", true, true, false},
      {"users/bob/Recent/entry", true, true, false},
      {"ProgramData/Microsoft/Windows/Start Menu/Programs/Administrative Tools/tool.lnk", true, true, false},
      {"users/bob/CD Burning/entry", false, true, true},
      {"users/bob/.cache/thumbnails/x.png", false, true, true},
      {"users/bob/Documents/report.txt", false, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDefaultExclusion(Win(c.relative)), c.byDefault) << c.relative;
  for (bool graylist : {false, true}) {
    SCOPED_TRACE(graylist ? "graylist on" : "graylist off");
    SetGrayList(graylist);
    const TreeReference tree(GetSystemExclusionTree(true, false));
    for (const auto& c : cases)
      EXPECT_EQ(IsSystemExclusion(Win(c.relative)), graylist ? c.graylistOn : c.graylistOff) << c.relative;
  }
}

// ---------------------------------------------------------------------------
// The system's own folders and files

TEST_F(SystemExclusionTest, VolumeRootsLoseTheirBookkeepingAndTrashFolders) {
  std::string why;
  if (!platform::testing::EnterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  const platform::testing::ScopedTmpfsMount inner(Linux("mnt"));
  if (!inner.Mounted()) GTEST_SKIP() << inner.Why();
  for (const char* file : {".Trash-1002/files/a", ".Trashcan/x", "mnt/.Trash-0/files/b", "mnt/data/z"}) MakeFile(file);
  RefreshVolumeTable();
  ASSERT_EQ(GetFixedMountPaths().count(Win("mnt") + "\\"), 1u);

  ExpectSystemExclusions({
      {"System Volume Information/tracking.log", true},
      {"RECYCLER/S-1-5-21/x", true},
      {"$Recycle.Bin/S-1-5-21/x", true},
      {"$RECYCLE.BIN/S-1-5-21/x", true},
      {"MSOCache/All Users/x", true},
      {"Config.msi/x.rbf", true},
      {"hiberfil.sys", true},
      {"lost+found/#1234", true},
      {".Trash/1002/files/x", true},
      {".Trash-1002/files/a", true},
      {".Trashcan/x", false},
      {"mnt/System Volume Information/x", true},
      {"mnt/hiberfil.sys", true},
      {"mnt/lost+found/#1", true},
      {"mnt/.Trash-0/files/b", true},
      {"mnt/.Trash-1/files/b", false},  // found by listing: only what is there
      {"mnt/data/z", false},
  });
}

TEST_F(SystemExclusionTest, FoldersThatTheRegistryNames) {
  SetGrayList(true);  // the Windows directory itself stays in
  SetValue("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "ActiveXCache",
           Win("windows/Downloaded Program Files"));
  SetValue("HKLM\\Software\\Microsoft\\SchedulingAgent", "TasksFolder", Win("windows/Tasks"));
  SetValue("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service\\Recording", "RecordPath",
           Win("Recorded TV"));
  const wxString prefetch = kMemoryManagement + "\\PrefetchParameters";
  SetValue(prefetch, "RootDirPath", "Prefetch");
  ExpectSystemExclusions({
      {"windows/Downloaded Program Files/x.ocx", true},
      {"windows/Tasks/job.job", true},
      {"Recorded TV/TempRec/part.tmp", true},
      {"Recorded TV/show.dvr-ms", false},
      {"windows/Prefetch/APP.pf", true},
      {"windows/notepad.exe", false},
  });

  // An empty prefetch value names no folder, least of all the Windows
  // directory itself.
  SetValue(prefetch, "RootDirPath", "");
  ExpectSystemExclusions({{"windows/Prefetch/APP.pf", false}, {"windows/notepad.exe", false}});
}

TEST_F(SystemExclusionTest, TemporaryFoldersExceptWhatOpenFileBackupsWatch) {
  MakeDataDirectory();
  for (const char* folder : {"Temp", "machine-tmp", "users/bob/tmp"}) MakeFolder(folder);
  SetValue(kMachineEnvironment, "TEMP", "%SystemDrive%\\Temp", REG_EXPAND_SZ);
  SetValue(kMachineEnvironment, "TMP", Win("machine-tmp"));
  SetValue(BobKey("Environment"), "TEMP", Win("users/bob/tmp"));
  g_watchedPaths.clear();
  g_watchedPaths.insert(Win("Temp/mail/watched.pst"));
  g_watchedPaths.insert("C:\\var\\tmp\\watched.db");  // below the system's temporary folder
  ReleaseExclusionTrees();
  InitExclusionTrees(WatchedPaths);
  ExpectSystemExclusions({
      {"Temp/setup.log", true},
      {"Temp/mail/other.tmp", true},
      {"Temp/mail/watched.pst", false},
      {"machine-tmp/x", true},
      {"users/bob/tmp/x", true},
      {"users/bob/Documents/report.txt", false},
  });
  EXPECT_FALSE(IsSystemExclusion("C:\\var\\tmp\\watched.db"));
  EXPECT_TRUE(IsSystemExclusion("C:\\var\\tmp\\other.db"));
}

TEST_F(SystemExclusionTest, LinuxSystemFoldersOnTheDefaultDrive) {
  // C: is / here: the machine's own pseudo file systems and temporary
  // folders, and what fsck keeps in the root.
  const TreeReference tree(GetSystemExclusionTree(true, false));
  const struct {
    const char* path;
    bool excluded;
  } cases[] = {
      {"C:\\proc\\self\\status", true}, {"C:\\sys\\kernel", true},      {"C:\\dev\\null", true},
      {"C:\\run\\lock", true},          {"C:\\tmp\\x", true},           {"C:\\var\\tmp\\x", true},
      {"C:\\lost+found\\#12", true},    {"C:\\srv\\archive\\a.txt", false}, {"C:\\var\\lib\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemExclusion(c.path), c.excluded) << c.path;
}

// The Linux side of one machine: a proc mount inside a drive, a swap file,
// the program's data, configuration and temporary directories, the layer's
// registry, a user's cache and trash. Graylist is on, so no default exclusion
// covers any of them.
TEST_F(SystemExclusionTest, LinuxSystemPartsOfAMachine) {
  std::string why;
  if (!platform::testing::EnterPrivateMountNamespace(why)) GTEST_SKIP() << why;
  const platform::testing::ScopedFileSystemMount proc(Linux("proc-view"), "proc");
  if (!proc.Mounted()) GTEST_SKIP() << proc.Why();

  SetGrayList(true);
  MakeFile("swapfile");
  platform::testing::WriteFileBytes(Linux("swaps"),
                                    "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                                    "/dev/sda2                               partition\t1048572\t\t0\t\t-2\n" +
                                        Linux("swapfile") + "\tfile\t\t1024\t\t0\t\t-3\n");
  const ScopedSwapsFile swapsFile(Linux("swaps"));

  MakeDataDirectory();
  MakeFolder("ProgramData/Backup/Config");
  SetRootValue(GetConfigPathValueName(), Win("ProgramData/Backup/Config"));
  MakeFolder("spool");
  {
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    wxArrayString tempdirs;
    tempdirs.Add(Win("spool"));
    ASSERT_TRUE(options.SetMultiStringValue("tempdir", tempdirs));
  }
  InitTempDirs();
  const TempDirList tempDirs = GetTempDirs();
  ASSERT_EQ(tempDirs.size(), 1u);
  const wxString privateTemp = tempDirs[0].directory;
  ASSERT_TRUE(privateTemp.StartsWith(Win("spool") + "\\")) << privateTemp;

  for (const char* file : {"users/bob/.cache/thumbnails/x.png", "users/bob/.local/share/Trash/files/old.txt",
                           "users/bob/.local/share/app/state.db", "users/bob/.config/app.conf", "spool/other.txt"})
    MakeFile(file);

  PagingFileCollector swaps;
  EXPECT_TRUE(EnumPagingFiles(PagingFileCollector::Collect, &swaps));
  EXPECT_EQ(swaps.paths, std::vector<wxString>({Win("swapfile")}));

  ExpectSystemExclusions({
      {"proc-view/self/status", true},
      {"proc-view", true},
      {"swapfile", true},
      {"swaps", false},
      {"ProgramData/Backup/Data/state.dat", true},
      {"ProgramData/Backup/Config/conf.dat", true},
      {"ProgramData/Backup/readme.txt", false},
      {"spool/other.txt", false},
      {"registry/machine.db", true},
      {"run/pipe/x", true},
      {"users/bob/.cache/thumbnails/x.png", true},
      {"users/bob/.local/share/Trash/files/old.txt", true},
      {"users/bob/.local/share/app/state.db", false},
      {"users/bob/.config/app.conf", false},
  });
  EXPECT_TRUE(IsSystemExclusion(privateTemp + "file_1"));
  EXPECT_TRUE(IsSystemExclusion(privateTemp.substr(0, privateTemp.length() - 1)));
}

// ---------------------------------------------------------------------------
// The paging-file list

TEST_F(SystemExclusionTest, PagingFilesFromTheRegistryWithoutTheSystemList) {
  const ScopedEntryPoint absent("EnumPageFilesW", nullptr);
  // Drives of known contents, so that ?:\ stands for a known list.
  ASSERT_TRUE(platform::SetDriveMapping(L'C', platform::testing::MakeTestDirectory("c")));
  ASSERT_TRUE(platform::SetDriveMapping(L'D', platform::testing::MakeTestDirectory("d")));
  RefreshVolumeTable();

  const struct {
    std::vector<wxString> entries;
    std::vector<wxString> paths;
  } cases[] = {
      {{"C:\\pagefile.sys 2048 4096"}, {"C:\\pagefile.sys"}},
      {{"C:\\pagefile.sys"}, {"C:\\pagefile.sys"}},
      {{"D:\\pagefile.sys 2048"}, {"D:\\pagefile.sys"}},
      {{"?:\\pagefile.sys"}, {"C:\\pagefile.sys", "D:\\pagefile.sys", "W:\\pagefile.sys"}},
      {{" 2048 4096", "D:\\swap\\page.sys 0 0", "C:\\p.sys"}, {"D:\\swap\\page.sys", "C:\\p.sys"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries.front());
    SetMultiString(kMemoryManagement, "PagingFiles", c.entries);
    PagingFileCollector collector;
    SetLastError(ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(EnumPagingFiles(PagingFileCollector::Collect, &collector));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(collector.paths, c.paths);

    const TreeReference tree(new SelectionTree(false, nullptr, true));
    EXPECT_TRUE(EnumPagingFiles(AddPagingFileToTree, tree.Get()));
    for (const wxString& path : c.paths) EXPECT_TRUE(IsSystemExclusion(path, tree.Get())) << path;
    EXPECT_FALSE(IsSystemExclusion("C:\\other.sys", tree.Get()));
  }

  // A callback that declines ends the enumeration.
  SetMultiString(kMemoryManagement, "PagingFiles", {"?:\\pagefile.sys"});
  PagingFileCollector first;
  first.stopAfter = 1;
  EXPECT_TRUE(EnumPagingFiles(PagingFileCollector::Collect, &first));
  EXPECT_EQ(first.paths, std::vector<wxString>({"C:\\pagefile.sys"}));

  // No list: an empty one, no value, no key.
  SetMultiString(kMemoryManagement, "PagingFiles", {});
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    if (step == 1) {
      ASSERT_TRUE(RegistryKey(kMemoryManagement).DeleteValue("PagingFiles"));
    } else if (step == 2) {
      ASSERT_TRUE(RegistryKey(kMemoryManagement).DeleteSelf());
    }
    PagingFileCollector none;
    EXPECT_FALSE(EnumPagingFiles(PagingFileCollector::Collect, &none));
    EXPECT_EQ(GetLastError(), 1010u);
    EXPECT_TRUE(none.paths.empty());
  }
}

// ---------------------------------------------------------------------------
// The holders

TEST_F(SystemExclusionTest, TreesExistOnlyWhileTheHoldersDo) {
  SetGrayList(true);
  for (const char* file : {"windows/Temp/setup.log", "windows/$hidden.log", "windows/explorer.exe"}) MakeFile(file);
  const wxString windows = Win("windows");
  const wxString temp = Win("windows/Temp/setup.log");

  // Registered but not built: the child count hides nothing and builds nothing.
  EXPECT_EQ(GetSystemExclusionTree(false, true), nullptr);
  EXPECT_EQ(FolderHasVisibleChildren(windows, false, false), 4);  // system32 too
  EXPECT_EQ(GetSystemExclusionTree(false, true), nullptr);

  TreeReference built(GetSystemExclusionTree(false, false));
  ASSERT_TRUE(built);
  const TreeReference peeked(GetSystemExclusionTree(false, true));
  EXPECT_EQ(peeked.Get(), built.Get());
  EXPECT_TRUE(IsSystemExclusion(temp));
  EXPECT_EQ(FolderHasVisibleChildren(windows, false, false), 2);

  // Released while a caller still holds the tree: it goes on answering, and
  // nothing else is excluded or hidden any more.
  ReleaseExclusionTrees();
  EXPECT_TRUE(IsSystemExclusion(temp, built.Get()));
  EXPECT_FALSE(IsSystemExclusion(temp));
  EXPECT_TRUE(IsNotSystemExclusion(temp));
  EXPECT_FALSE(IsDefaultExclusion(Win("windows/explorer.exe")));
  EXPECT_EQ(GetSystemExclusionTree(false, false), nullptr);
  EXPECT_EQ(GetDefaultExclusionTree(true, false), nullptr);
  EXPECT_EQ(FolderHasVisibleChildren(windows, false, false), 4);
  built.Reset();

  InitExclusionTrees();
  EXPECT_TRUE(IsSystemExclusion(temp));
  EXPECT_TRUE(IsDefaultExclusion(Win("windows/explorer.exe")));
}

TEST_F(SystemExclusionTest, RebuildReplacesTheTreeWhileHoldersOfTheOldKeepIt) {
  const wxString data = Win("Program Files/Microsoft SQL Server/Sales/sales.mdf");
  const TreeReference before(GetSystemExclusionTree(false, false));
  ASSERT_TRUE(before);
  EXPECT_TRUE(IsSystemExclusion(data));
  MakeFile("Program Files/Microsoft SQL Server/Sales/sales.mdf");
  EXPECT_TRUE(IsSystemExclusion(data));  // the cached tree stays until a rebuild

  const TreeReference after(GetSystemExclusionTree(true, false));
  ASSERT_TRUE(after);
  EXPECT_NE(after.Get(), before.Get());
  EXPECT_FALSE(IsSystemExclusion(data));
  EXPECT_FALSE(IsSystemExclusion(data, after.Get()));
  EXPECT_TRUE(IsSystemExclusion(data, before.Get()));
}

TEST_F(SystemExclusionTest, FirstUseFromSeveralThreadsAtOnce) {
  MakeFile("windows/notepad.exe");
  const wxString notepad = Win("windows/notepad.exe");
  const wxString report = Win("users/bob/Documents/report.txt");
  constexpr int kThreads = 4;
  std::vector<int> answers(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = (IsSystemExclusion(notepad) ? 1 : 0) + (IsSystemExclusion(report) ? 2 : 0) +
                   (IsDefaultExclusion(notepad) ? 4 : 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answers, std::vector<int>(kThreads, 5));
}

TEST_F(SystemExclusionTest, BuildingLogsNothing) {
  // Nearly everything the build looks for is missing on a fresh machine.
  testing_support::CapturingLog log;
  wxLogNullThreadLogSink filter;
  const TreeReference system(BuildSystemExclusionTree());
  const TreeReference defaults(BuildDefaultExclusionTree());
  EXPECT_FALSE(system->IsEmpty());
  EXPECT_FALSE(defaults->IsEmpty());
  EXPECT_EQ(log.Messages(), std::vector<wxString>());
}

}  // namespace
