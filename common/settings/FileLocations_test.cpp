#include "common/settings/FileLocations.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::testing::MakeTestDirectory;
using platform::testing::WindowsPathOf;
using testing_support::CapturingLog;
using testing_support::ScopedBranding;

constexpr const char* kChildPathVariable = "FILELOCATIONS_CHILD_PATH";
constexpr const char* kChildRootVariable = "FILELOCATIONS_CHILD_ROOT";
using platform::testing::kNobodyUid;

// The volume table numbers C: first and Q: second.
const wxString kDriveC = "\\Device\\HarddiskVolume1";
const wxString kDriveQ = "\\Device\\HarddiskVolume2";

// Works in a directory for the test's length.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& path) : m_previous(fs::current_path()) { fs::current_path(path); }
  ~ScopedWorkingDirectory() {
    std::error_code ignored;
    fs::current_path(m_previous, ignored);
  }

 private:
  fs::path m_previous;
};

wxString Wx(const std::wstring& text) { return wxString(text); }

// C: and Q: mapped to fresh folders of the test's machine root, in the
// volume table; the branding and the options loaded. The cached data and
// configuration directories live as long as the process: every test here
// runs in a process of its own, so each computes them afresh.
class FileLocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any thread starts: a test that mounts a volume does so where
    // no other test sees it.
    std::string why;
    platform::testing::EnterPrivateMountNamespace(why);
    m_c = MakeTestDirectory("c");
    m_q = MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'C', m_c));
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', m_q));
    RefreshVolumeTable();
    InitOptionsSettings();
  }
  void TearDown() override { ReleaseOptionsSettings(); }

  static void WriteRootValue(const wxString& name, const wxString& value) {
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue(name, value));
  }
  static void WriteTempDirs(const std::vector<wxString>& directories) {
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    wxArrayString list;
    for (const wxString& directory : directories) list.push_back(directory);
    ASSERT_TRUE(options.SetMultiStringValue("tempdir", list));
  }
  // An option for the next options section: the section is made again, so
  // that no cached value stands in the way.
  static void WriteOption(const wxString& name, const wxString& value) {
    ReleaseOptionsSettings();
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    ASSERT_TRUE(options.SetStringValue(name, value));
    InitOptionsSettings();
  }
  // The machine root as drive M:, so that the Windows directory (and the
  // test's folders) have Windows paths; mapped after the volume table was
  // made, so the devices of C: and Q: stay as they are.
  static void MapMachineRoot() { ASSERT_TRUE(platform::SetDriveMapping(L'M', platform::MachineRootPath())); }

  std::string Q(const std::string& relative) const { return m_q + "/" + relative; }
  std::string C(const std::string& relative) const { return m_c + "/" + relative; }

  // The private directory's name below a temporary directory.
  static wxString PrivateName() {
    return wxString(GetOemCodeName()) + "-" + GetProgramFileName() + "-" + Wx(platform::CurrentUserSidString());
  }

  // Q:\tmp as the one temporary directory, made ready: its private
  // directory's Windows path, and the Linux path that a temporary name's
  // number follows ("<private dir>/<code name>_").
  struct TempNameFolder {
    wxString directory;
    std::string linuxPrefix;
  };
  TempNameFolder UseOneTempDir() const {
    fs::create_directories(Q("tmp"));
    WriteTempDirs({"Q:\\tmp"});
    InitTempDirs();
    return {GetFirstTempDir(), Q("tmp/" + PrivateName().ToStdString()) + "/" +
                                   wxString(GetOemCodeName()).ToStdString() + "_"};
  }

  ScopedBranding m_branding;
  std::string m_c;
  std::string m_q;
};

mode_t ModeOf(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return error ? static_cast<mode_t>(-1) : static_cast<mode_t>(status.permissions());
}

// ---------------------------------------------------------------------------
// Data, configuration and filter-rules paths

TEST_F(FileLocationsTest, DataAndConfigDirectoriesComeFromTheRootValues) {
  fs::create_directories(Q("Backup/Data"));
  fs::create_directories(Q("Backup/Config"));
  WriteRootValue(GetDataPathValueName(), "Q:\\Backup\\Data\\");
  WriteRootValue(GetConfigPathValueName(), "Q:\\Backup\\Config");
  EXPECT_EQ(GetDataPathValueName(), "DataPath");
  EXPECT_EQ(GetConfigPathValueName(), "ConfigPath");

  const wxString prefix = GetOemCodeName();
  const wxString data = "Q:\\Backup\\Data";
  const wxString config = "Q:\\Backup\\Config";
  const struct {
    int kind;
    wxString path;
  } dataCases[] = {
      {0, data + "\\state.dat"},     {1, data + "\\" + prefix + ".log"}, {2, data + "\\changes.dat"},
      {3, data + "\\filter_raw.log"}, {4, data + "\\cache.dat"},         {5, data + "\\simple.map"},
      {6, data},                      {7, data + "\\manifest.dat"},      {8, data + "\\network.dat"},
      {9, ""},                        {-1, ""},
  };
  for (const auto& c : dataCases) EXPECT_EQ(GetDataFilePath(c.kind), c.path) << "data kind " << c.kind;
  const struct {
    int kind;
    wxString path;
  } configCases[] = {
      {0, config + "\\conf.dat"}, {1, config + "\\" + prefix + "key.dat"}, {2, config + "\\" + prefix + "key.enc"},
      {3, config},                {4, ""},                                 {-1, ""},
  };
  for (const auto& c : configCases) EXPECT_EQ(GetConfigFilePath(c.kind), c.path) << "config kind " << c.kind;

  // Kept for the process: a changed value counts from the next start.
  fs::create_directories(Q("Elsewhere"));
  WriteRootValue(GetDataPathValueName(), "Q:\\Elsewhere");
  EXPECT_EQ(GetDataFilePath(6), data);
}

TEST_F(FileLocationsTest, WithoutTheKeyTheWorkingDirectoryHoldsDataAndConfig) {
  fs::create_directories(Q("Program Files/X/Data"));
  ScopedWorkingDirectory working(Q("Program Files/X"));
  EXPECT_EQ(GetDataFilePath(6), "Q:\\Program Files\\X\\Data");
  EXPECT_EQ(GetDataFilePath(0), "Q:\\Program Files\\X\\Data\\state.dat");
  // A directory that does not exist is no directory, and no file lands at
  // the root of the drive for want of one; it is looked for again later.
  EXPECT_EQ(GetConfigFilePath(3), "");
  EXPECT_EQ(GetConfigFilePath(0), "");
  fs::create_directories(Q("Program Files/X/Config"));
  EXPECT_EQ(GetConfigFilePath(0), "Q:\\Program Files\\X\\Config\\conf.dat");
}

TEST_F(FileLocationsTest, AnEmptyOrMissingValueIsTakenAsNoValue) {
  fs::create_directories(Q("work/Data"));
  fs::create_directories(Q("work/Config"));
  ScopedWorkingDirectory working(Q("work"));
  WriteRootValue(GetDataPathValueName(), "");
  WriteRootValue("Other", "x");  // the key exists, without ConfigPath
  EXPECT_EQ(GetDataFilePath(0), "Q:\\work\\Data\\state.dat");
  EXPECT_EQ(GetConfigFilePath(0), "Q:\\work\\Config\\conf.dat");
}

TEST_F(FileLocationsTest, FilterRulesLieInTheWindowsDirectory) {
  const wxString prefixOnly = GetOemCodeName();
  // Without a Windows directory the names stand alone.
  EXPECT_EQ(GetFilterRulesFilePath(0), "\\" + prefixOnly + ".flt");
  MapMachineRoot();
  const wxString windows = Wx(platform::WindowsDirectory());
  ASSERT_EQ(windows, "M:\\windows");
  const wxString prefix = GetOemCodeName();
  EXPECT_EQ(GetFilterRulesFilePath(0), windows + "\\" + prefix + ".flt");
  EXPECT_EQ(GetFilterRulesFilePath(1), windows + "\\" + prefix + ".blk");
  EXPECT_EQ(GetFilterRulesFilePath(2), windows);
  EXPECT_EQ(GetFilterRulesFilePath(3), "");
}

TEST_F(FileLocationsTest, ConfigApplicationIsTheProductKeysValue) {
  EXPECT_EQ(GetConfigApplication(), "");
  WriteRootValue("Other", "x");
  EXPECT_EQ(GetConfigApplication(), "");
  WriteRootValue("ConfigApplication", "C:\\Program Files\\X\\configurator");
  EXPECT_EQ(GetConfigApplication(), "C:\\Program Files\\X\\configurator");
}

// ---------------------------------------------------------------------------
// Collecting the temporary directories

TEST_F(FileLocationsTest, ConfiguredTempDirsKeepOnePerVolume) {
  for (const char* name : {"t1", "t2"}) fs::create_directories(Q(name));
  fs::create_directories(C("t3"));
  WriteTempDirs({"Q:\\missing", "Q:\\t1", "Q:\\t2", "C:\\t3"});
  CapturingLog log;
  const TempDirList dirs = CollectTempDirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].directory, "Q:\\t1");
  EXPECT_EQ(dirs[0].device, kDriveQ);
  EXPECT_EQ(dirs[1].directory, "C:\\t3");
  EXPECT_EQ(dirs[1].device, kDriveC);
  EXPECT_EQ(dirs[1].seedDeviceId, "");
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(FileLocationsTest, TempDirFallbacksInOrder) {
  // R: joins the drive map after the volume table was made: its device is
  // unknown.
  const std::string r = MakeTestDirectory("r");
  ASSERT_TRUE(platform::SetDriveMapping(L'R', r));
  fs::create_directories(r + "/t");
  const std::string temp = MakeTestDirectory("temp");
  const std::string windowsTemp = platform::MachineRootFile("windows/Temp");
  MapMachineRoot();
  fs::create_directories(Q("cwd"));
  ScopedWorkingDirectory working(Q("cwd"));
  const std::string tempWindowsPath = wxString(WindowsPathOf(temp)).ToStdString();
  platform::testing::ScopedEnvironment environment("TEMP", tempWindowsPath.c_str());
  CapturingLog log;

  // A list of directories on volumes of unknown device: tempdir read as one
  // text instead.
  WriteTempDirs({"R:\\t"});
  TempDirList dirs = CollectTempDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].directory, "R:\\t");
  EXPECT_EQ(dirs[0].device, "");

  WriteTempDirs({"Q:\\missing"});
  dirs = CollectTempDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].directory, Wx(WindowsPathOf(temp)));

  environment.Set("TEMP", nullptr);
  fs::create_directories(windowsTemp);
  dirs = CollectTempDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].directory, Wx(platform::WindowsDirectory()) + "\\Temp");

  fs::remove(windowsTemp);
  dirs = CollectTempDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].directory, "Q:\\cwd");
  EXPECT_TRUE(log.Messages().empty());
}

// ---------------------------------------------------------------------------
// Private directories

TEST_F(FileLocationsTest, InitTempDirsUsesAPrivateDirectoryInEach) {
  fs::create_directories(Q("tmp"));
  fs::create_directories(C("tmp"));
  fs::permissions(Q("tmp"), fs::perms::all | fs::perms::sticky_bit);
  WriteTempDirs({"Q:\\tmp", "C:\\tmp\\"});
  CapturingLog log;
  InitTempDirs();
  const TempDirList dirs = GetTempDirs();
  ASSERT_EQ(dirs.size(), 2u);
  const wxString name = PrivateName();
  EXPECT_EQ(dirs[0].directory, "Q:\\tmp\\" + name + "\\");
  EXPECT_EQ(dirs[0].device, kDriveQ);
  EXPECT_EQ(dirs[1].directory, "C:\\tmp\\" + name + "\\");
  EXPECT_EQ(GetFirstTempDir(), dirs[0].directory);
  for (const std::string& made : {Q("tmp/" + name.ToStdString()), C("tmp/" + name.ToStdString())}) {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(made))) << made;
    EXPECT_EQ(ModeOf(made), 0700u) << made;
  }
  EXPECT_TRUE(log.Contains("Using temp dir: Q:\\tmp\\" + name + "\\"));

  // A second start finds its own directory and uses it.
  InitTempDirs();
  EXPECT_EQ(GetTempDirs().size(), 2u);
}

TEST_F(FileLocationsTest, APrivateDirectoryThatIsNotTrulyPrivateIsRefused) {
  const wxString name = PrivateName();
  const std::string privateName = name.ToStdString();
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"open to others", [](const std::string& path) {
         fs::create_directory(path);
         fs::permissions(path, fs::perms::all);
       }},
      {"open to the group", [](const std::string& path) {
         fs::create_directory(path);
         fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       }},
      {"a link to a private directory", [](const std::string& path) {
         fs::create_directory(path + "-target");
         fs::permissions(path + "-target", fs::perms::owner_all);
         fs::create_directory_symlink(path + "-target", path);
       }},
      {"a file", [](const std::string& path) { platform::testing::WriteFileBytes(path, ""); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string temp = "tmp" + std::to_string(index++);
    fs::create_directories(Q(temp));
    c.make(Q(temp + "/" + privateName));
    WriteTempDirs({"Q:\\" + temp});
    CapturingLog log;
    InitTempDirs();
    EXPECT_TRUE(GetTempDirs().empty());
    EXPECT_TRUE(log.Contains("Refusing temp dir Q:\\" + temp + "\\")) << "no refusal logged";
    EXPECT_EQ(MakeTempFileName("", false, -1), "");
  }
}

TEST_F(FileLocationsTest, APrivateDirectoryMadeByAnotherUserIsRefused) {
  // The other user gets at the shared temporary directory through the drive
  // map, as any local user does.
  constexpr fs::perms kOpenDirectory = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;
  constexpr fs::perms kReadableFile =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(platform::MachineRootPath(), kOpenDirectory);
  fs::permissions(platform::MachineRootFile(platform::kDriveMapFile), kReadableFile);
  for (const std::string& directory : {m_c, m_q}) fs::permissions(directory, kOpenDirectory);
  ASSERT_FALSE(platform::MachineSidPrefix().empty());
  fs::create_directories(Q("shared"));
  fs::permissions(Q("shared"), fs::perms::all | fs::perms::sticky_bit);
  const std::string squatted = "Q:\\shared\\" + PrivateName().ToStdString();

  platform::testing::ProcessOptions options;
  options.environment = {{kChildPathVariable, squatted}, {kChildRootVariable, platform::MachineRootPath()},
                         {"TMPDIR", "/tmp"}};
  options.user = kNobodyUid;
  ASSERT_TRUE(platform::testing::RunChildTest("FileLocationsChild.DISABLED_MakeDirectory", options,
                                              "the other user's directory"));
  ASSERT_TRUE(fs::is_directory(Q("shared/" + PrivateName().ToStdString())));

  WriteTempDirs({"Q:\\shared"});
  CapturingLog log;
  InitTempDirs();
  EXPECT_TRUE(GetTempDirs().empty());
  EXPECT_TRUE(log.Contains("Refusing temp dir Q:\\shared\\"));
}

// The other user's part: makes the private directory's name first, as a
// directory only its owner may enter.
TEST(FileLocationsChild, DISABLED_MakeDirectory) {
  const char* path = std::getenv(kChildPathVariable);
  const char* root = std::getenv(kChildRootVariable);
  if (!path || !root) GTEST_SKIP() << "runs only as a child of a file-locations test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  const wxString directory(path);
  OwnerOnlySecurity security(GENERIC_ALL);
  ASSERT_NE(security.Get(), nullptr);
  ASSERT_TRUE(CreateDirectoryW(directory.wc_str(), security.Get())) << GetLastError();
}

// ---------------------------------------------------------------------------
// Temporary names

TEST_F(FileLocationsTest, ATempNameIsAFreshEmptyFileOfTheCaller) {
  const auto [directory, linuxPrefix] = UseOneTempDir();
  ASSERT_FALSE(directory.empty());
  const wxString prefix = GetOemCodeName();

  // Taken names are passed over, and a link put in a name's place is never
  // followed.
  SetTempNameCounterForTesting(41);
  platform::testing::WriteFileBytes(linuxPrefix + "42", "someone's");
  fs::create_symlink(Q("elsewhere"), linuxPrefix + "43");
  wxString seed = "unchanged";
  const wxString name = MakeTempFileName("", false, -1, nullptr, &seed);
  EXPECT_EQ(name, directory + prefix + "_44");
  EXPECT_EQ(seed, "");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(linuxPrefix + "44")));
  EXPECT_EQ(fs::file_size(linuxPrefix + "44"), 0u);
  EXPECT_EQ(platform::testing::ReadFileBytes(linuxPrefix + "42"), "someone's");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Q("elsewhere"))));

  // The counter runs up to 0x6FFFFFFF once and then starts at 1 again.
  SetTempNameCounterForTesting(0x6FFFFFFE);
  EXPECT_EQ(MakeTempFileName("", false, -1), directory + prefix + "_" + wxString::Format("%d", 0x6FFFFFFF));
  EXPECT_EQ(MakeTempFileName("", false, -1), directory + prefix + "_1");
  EXPECT_EQ(MakeTempFileName("", false, -1), directory + prefix + "_2");
}

// A process killed while a database of a temporary name was in a write
// transaction leaves its rollback journal beside that name, and the name
// comes round again in a later process. The new file is made without the
// stale companions: a database written into it opens, read-only as a
// download is checked, instead of failing for the hot journal (and is not
// rolled back into the killed process's pages when opened read-write).
TEST_F(FileLocationsTest, ATempNameComesWithoutTheJournalOfAnEarlierDatabaseOfThatName) {
  const auto [directory, linuxPrefix] = UseOneTempDir();
  ASSERT_FALSE(directory.empty());

  // A hot journal: taken from a database in the middle of a transaction
  // that changed more pages than its cache holds, so that the journal was
  // made whole before the first of them went to the file.
  const std::string victim = Q("victim.dat");
  {
    SqliteDatabase db;
    db.Open(platform::testing::WindowsPathOf(victim));
    db.ExecuteUpdate("CREATE TABLE t(x)");
    db.ExecuteUpdate("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                     "INSERT INTO t SELECT randomblob(300) FROM n");
    db.ExecuteUpdate("PRAGMA cache_size=2");
    db.ExecuteUpdate("BEGIN");
    db.ExecuteUpdate("UPDATE t SET x=randomblob(300)");
    ASSERT_TRUE(fs::exists(victim + "-journal"));
    fs::copy_file(victim + "-journal", linuxPrefix + "8-journal");
    db.ExecuteUpdate("ROLLBACK");
  }
  ASSERT_NE(platform::testing::ReadFileBytes(linuxPrefix + "8-journal").substr(0, 1), std::string(1, '\0'));
  platform::testing::WriteFileBytes(linuxPrefix + "8-wal", "left");
  platform::testing::WriteFileBytes(linuxPrefix + "8-shm", "left");

  SetTempNameCounterForTesting(7);
  const wxString name = MakeTempFileName("", false, -1);
  ASSERT_EQ(name, directory + GetOemCodeName() + "_8");
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    EXPECT_FALSE(fs::exists(linuxPrefix + "8" + suffix)) << suffix;

  // A configuration database downloaded into the name.
  const std::string made = Q("made.dat");
  {
    SqliteDatabase db;
    ConfigurationStore::OpenConnection(db, platform::testing::WindowsPathOf(made));
    ConfigurationStore::CreateSchema(&db, false);
  }
  platform::testing::WriteFileBytes(linuxPrefix + "8", platform::testing::ReadFileBytes(made));
  EXPECT_TRUE(ConfigurationStore::CheckDownloadedDatabase(name));

  // Deleted with its companions, which a merge of it may leave.
  platform::testing::WriteFileBytes(linuxPrefix + "8-journal", "left");
  DeleteDatabaseFile(name);
  EXPECT_FALSE(fs::exists(linuxPrefix + "8"));
  EXPECT_FALSE(fs::exists(linuxPrefix + "8-journal"));
}

TEST_F(FileLocationsTest, ThreadsGetDistinctTempFiles) {
  fs::create_directories(Q("tmp"));
  WriteTempDirs({"Q:\\tmp"});
  InitTempDirs();
  constexpr int kThreads = 8;
  constexpr int kNamesEach = 50;
  std::vector<std::vector<wxString>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kNamesEach; ++i) names[t].push_back(MakeTempFileName("", false, -1));
    });
  for (std::thread& thread : threads) thread.join();
  std::set<wxString> distinct;
  for (const auto& list : names)
    for (const wxString& name : list) {
      EXPECT_FALSE(name.empty());
      distinct.insert(name);
    }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kNamesEach));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(Q("tmp/" + PrivateName().ToStdString()))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, distinct.size());
}

TEST_F(FileLocationsTest, TempDirsAreChosenByDeviceAndThenAnyIsTaken) {
  fs::create_directories(Q("seedq"));
  fs::create_directories(C("seedc"));
  TempDirList list = MakeTempDirList({{"Q:\\seedq\\", "seed-q"}, {"C:\\seedc\\", "seed-c"}});
  ASSERT_EQ(list.size(), 2u);
  struct Case {
    wxString exclusion;
    bool sameDevice;
    std::vector<wxString> allowed;  // the directories the name may come from
  } cases[] = {
      {"", false, {"C:\\seedc\\", "Q:\\seedq\\"}},
      {kDriveQ, true, {"Q:\\seedq\\"}},
      {kDriveQ, false, {"C:\\seedc\\"}},
      {"\\Device\\HarddiskVolume9", true, {"C:\\seedc\\", "Q:\\seedq\\"}},  // none on it: any
  };
  const wxString prefix = GetOemCodeName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exclusion + (c.sameDevice ? " same" : " other"));
    std::set<wxString> seen;
    for (int i = 0; i < 6; ++i) {
      wxString seed;
      const wxString name = MakeTempFileName(c.exclusion, c.sameDevice, -1, &list, &seed);
      const wxString directory = name.BeforeLast('\\') + "\\";
      ASSERT_TRUE(std::find(c.allowed.begin(), c.allowed.end(), directory) != c.allowed.end()) << name;
      EXPECT_EQ(seed, directory.StartsWith("Q:") ? "seed-q" : "seed-c");
      EXPECT_TRUE(name.AfterLast('\\').StartsWith(prefix + "_"));
      seen.insert(directory);
    }
    EXPECT_EQ(seen.size(), c.allowed.size()) << "the names take turns between the candidates";
  }
}

TEST_F(FileLocationsTest, TempDirsWithoutTheSpaceAskedForArePassedOver) {
  const std::string small = Q("small");
  platform::testing::ScopedTmpfsMount mount(small, "1m");
  if (!mount.Mounted()) GTEST_SKIP() << mount.Why();
  RefreshVolumeTable();
  fs::create_directories(C("big"));
  TempDirList list = MakeTempDirList({{"C:\\big\\", ""}, {"Q:\\small\\", ""}});
  ASSERT_EQ(list.size(), 2u);
  struct Case {
    const char* tempExtra;
    int64_t minimum;
    const char* directory;  // where the name must lie; "" for no name, null for either directory
  } cases[] = {
      {"0", 4 * 1024 * 1024, "C:\\big\\"},  // more than the small volume holds
      {"1000000000000000000", 1, ""},          // nothing is left above what must stay free
      {"1000000000000000000", -1, nullptr},    // no test
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tempextra " << c.tempExtra << " minimum " << c.minimum);
    WriteOption("tempextra", c.tempExtra);
    for (int i = 0; i < 4; ++i) {
      const wxString name = MakeTempFileName("", false, c.minimum, &list);
      if (!c.directory)
        EXPECT_FALSE(name.empty());
      else if (!*c.directory)
        EXPECT_EQ(name, "");
      else
        EXPECT_TRUE(name.StartsWith(c.directory)) << name;
    }
  }
}

TEST_F(FileLocationsTest, AVanishedTempDirIsDroppedOnce) {
  fs::create_directories(Q("a"));
  fs::create_directories(C("b"));
  WriteTempDirs({"Q:\\a", "C:\\b"});
  InitTempDirs();
  ASSERT_EQ(GetTempDirs().size(), 2u);
  fs::remove_all(Q("a"));
  CapturingLog log;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(MakeTempFileName("", false, -1).StartsWith("C:\\b\\")) << i;
  int dropped = 0;
  for (const wxString& message : log.Messages())
    if (message.StartsWith("Cannot access temp dir Q:\\a\\") && message.EndsWith("removing from consideration (3)"))
      ++dropped;
  EXPECT_EQ(dropped, 1);
  const TempDirList left = GetTempDirs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].directory.StartsWith("C:\\b\\"));

  // Once every directory is gone there is no name.
  fs::remove_all(C("b"));
  EXPECT_EQ(MakeTempFileName("", false, -1), "");
  EXPECT_TRUE(GetTempDirs().empty());
}

TEST_F(FileLocationsTest, CleanTempDirsDeletesOnlyThisProgramsLeftovers) {
  fs::create_directories(Q("tmp"));
  WriteTempDirs({"Q:\\tmp"});
  InitTempDirs();
  const std::string prefix = wxString(GetOemCodeName()).ToStdString();
  const std::string own = Q("tmp/" + PrivateName().ToStdString());
  for (const std::string& name : {prefix + "_12", prefix + "_7.tmp", std::string("other.tmp")})
    platform::testing::WriteFileBytes(own + "/" + name, "x");
  fs::create_directory(own + "/" + prefix + "_dir");
  // The temporary directory itself is shared with others: their files stay.
  platform::testing::WriteFileBytes(Q("tmp/" + prefix + "_99"), "x");
  CapturingLog log;
  CleanTempDirs();
  EXPECT_FALSE(fs::exists(own + "/" + prefix + "_12"));
  EXPECT_FALSE(fs::exists(own + "/" + prefix + "_7.tmp"));
  EXPECT_TRUE(fs::exists(own + "/other.tmp"));
  EXPECT_TRUE(fs::exists(own + "/" + prefix + "_dir"));
  EXPECT_TRUE(fs::exists(Q("tmp/" + prefix + "_99")));
  EXPECT_TRUE(log.Messages().empty());

  // A directory that can't be listed stops the cleaning with an error line.
  fs::remove_all(own);
  CleanTempDirs();
  EXPECT_TRUE(log.Contains("Unable to open temp directory to clean out prepared files"));
}

TEST_F(FileLocationsTest, MakeTempDirListKeepsTheFirstDirectoryOfEachVolume) {
  for (const char* name : {"s1", "s2"}) fs::create_directories(Q(name));
  fs::create_directories(C("s3"));
  const TempDirList list = MakeTempDirList(
      {{"Q:\\s1\\", "seed-1"}, {"Q:\\s2\\", "seed-2"}, {"C:\\s3\\", "seed-3"}, {"Q:\\absent\\", "seed-4"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].directory, "C:\\s3\\");
  EXPECT_EQ(list[0].device, kDriveC);
  EXPECT_EQ(list[0].seedDeviceId, "seed-3");
  EXPECT_EQ(list[1].directory, "Q:\\s1\\");
  EXPECT_EQ(list[1].seedDeviceId, "seed-1");
}

TEST_F(FileLocationsTest, OwnerOnlySecurityGivesFilesToTheirCreator) {
  OwnerOnlySecurity file(GENERIC_READ | GENERIC_WRITE);
  OwnerOnlySecurity directory(GENERIC_ALL);
  ASSERT_NE(file.Get(), nullptr);
  ASSERT_NE(directory.Get(), nullptr);
  HANDLE handle = CreateFileW(L"Q:\\report", GENERIC_WRITE, 0, file.Get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  CloseHandle(handle);
  ASSERT_TRUE(CreateDirectoryW(L"Q:\\private", directory.Get()));
  EXPECT_EQ(ModeOf(Q("report")), 0600u);
  EXPECT_EQ(ModeOf(Q("private")), 0700u);
}

}  // namespace
