#include "common/state/BackupSetScan.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/StatMachine.h"
#include "common/foundation/VolumeTable.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/SystemExclusions.h"
#include "common/state/ScanCache.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/Utf8.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing_support::List;

namespace fs = std::filesystem;
using platform::testing::MakeTestDirectory;
using platform::testing::WriteFileBytes;
using testing_support::DatabaseFile;
using testing_support::Rows;
using testing_support::RunOnWorker;
using testing_support::ScopedBranding;

typedef std::vector<std::string> PathList;


PathList SortedPaths(PathList paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

BackupSetRuleArray Rules(std::initializer_list<BackupSetRule> rules) {
  BackupSetRuleArray array;
  for (const BackupSetRule& rule : rules) array.Add(rule);
  return array;
}

// A set of the selection entries, stored as the configuration store makes
// its sets: a selection that never counts children on disk.
BackupSet MakeSet(const wxString& name, const SelectionEntryList& entries,
                  const BackupSetRuleArray& rules = BackupSetRuleArray(), bool excluded = false) {
  const SelectionTree files(entries, false);
  const SelectionTree vss(SelectionEntryList(), false);
  return BackupSet(name, {}, name.Lower() + "-guid", rules, files, vss, false, true, excluded, false, false, false, -1);
}

// Asks the file system, and remembers every path handed to it by a
// listing, how often it was locked, and how often asked by Stat. With
// stopAfter it asks the worker it runs on to stop once that many listed
// entries have been handed to it.
class RecordingStatMachine : public ConcreteStatMachine {
 public:
  WIN32_FILE_ATTRIBUTE_DATA* Stat(const wxString& path) override {
    ++stats;
    return ConcreteStatMachine::Stat(path);
  }
  WIN32_FILE_ATTRIBUTE_DATA* Store(const wxString& path, WIN32_FIND_DATAW* findData) override {
    stored.push_back(path.utf8_string());
    if (static_cast<int>(stored.size()) == stopAfter && WorkerThread::This() != nullptr)
      WorkerThread::This()->RequestStop();
    return ConcreteStatMachine::Store(path, findData);
  }
  void Lock() override { ++locks; }
  void Unlock() override { ++unlocks; }

  // How often the path was handed over by a listing.
  int TimesStored(const std::string& path) const {
    return static_cast<int>(std::count(stored.begin(), stored.end(), path));
  }
  // Whether any path below the folder was handed over: the folder was listed.
  bool Listed(const std::string& folder) const {
    for (const std::string& path : stored) {
      if (path.compare(0, folder.size() + 1, folder + "\\") == 0) return true;
    }
    return false;
  }

  PathList stored;
  int stopAfter = -1;
  int stats = 0;
  int locks = 0;
  int unlocks = 0;
};

// The drive Q: on a fresh folder of the test's machine root, with the data
// directory Q:\State and the configuration directory Q:\Config on it, the
// settings sections and the exclusion trees as a program makes them at
// start. The data directory is computed once per process, so every test
// names the same Q:\State; the drive letter maps it into each test's own
// machine root.
class BackupSetScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any thread starts, so the mounts of a test stay its own.
    std::string why;
    platform::testing::EnterPrivateMountNamespace(why);
    m_q = MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', m_q));
    fs::create_directories(Q("State"));
    fs::create_directories(Q("Config"));
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue(GetDataPathValueName(), "Q:\\State"));
    ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\Config"));
  }

  // What a test writes to the registry first goes in before this.
  void StartProgram() {
    RefreshVolumeTable();
    InitOptionsSettings();
    InitStateSettings(false);
    InitExclusionTrees();
    m_started = true;
  }

  void TearDown() override {
    if (!m_started) return;
    ReleaseExclusionTrees();
    ReleaseStateSettings();
    ReleaseOptionsSettings();
  }

  std::string Q(const std::string& relative) const { return m_q + "/" + relative; }

  // A file of the given size below Q:, its folders made first.
  void MakeFile(const std::string& relative, size_t size = 1) const {
    fs::create_directories(fs::path(Q(relative)).parent_path());
    WriteFileBytes(Q(relative), std::string(size, 'x'));
  }
  void MakeFiles(std::initializer_list<const char*> relatives) const {
    for (const char* relative : relatives) MakeFile(relative);
  }

  DatabaseFile CacheFile() const { return DatabaseFile(Q("State"), "cache.dat"); }
  PathList SetContents() const { return SortedPaths(Rows(CacheFile(), "SELECT path FROM set_contents")); }
  PathList FsContents() const { return SortedPaths(Rows(CacheFile(), "SELECT path FROM fs_contents")); }

  // set_contents holding the paths, and a full set scan due.
  void SeedSetContents(std::initializer_list<const char*> paths) const {
    ScanCache cache;
    ASSERT_TRUE(cache.IsOpen());
    ASSERT_EQ(cache.AddSetContents(List(paths)), state_result::kResultOk);
    SetSetScan(true);
  }

  ScopedBranding m_branding;
  std::string m_q;
  bool m_started = false;
};

// ---------------------------------------------------------------------------
// The set itself

TEST_F(BackupSetScanTest, ASetCopiesEveryFieldAndCopiesAreIndependent) {
  StartProgram();
  const std::map<wxString, wxString> names = {{"de", "Dokumente"}, {"fr", "Documents"}};
  const BackupSetRuleArray rules = Rules({MakeExtensionRule(0, true, List({"txt"}))});
  const SelectionTree files({{"Q:\\Docs", kSelectionIncluded}}, false);
  const SelectionTree vss({{"VSS\\System State", kSelectionIncluded}}, false);
  const BackupSet set("Documents", names, "0a1b2c3d-0000-4000-8000-000000000001", rules, files, vss, true, false,
                      true, true, false, true, 42);
  EXPECT_EQ(set.name, "Documents");
  EXPECT_EQ(set.names, names);
  EXPECT_EQ(set.guid, "0a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_EQ(set.rules.GetCount(), 1u);
  EXPECT_TRUE(set.user);
  EXPECT_FALSE(set.selected);
  EXPECT_TRUE(set.excluded);
  EXPECT_TRUE(set.force_rules);
  EXPECT_FALSE(set.force_selection);
  EXPECT_TRUE(set.local_policy);
  EXPECT_EQ(set.id, 42);
  EXPECT_EQ(set.selectedBytes, 0);
  EXPECT_EQ(set.ruleBytes, 0);
  EXPECT_TRUE(set.estimatedPaths.empty());
  EXPECT_TRUE(set.estimatedFiles.IsEmpty());
  EXPECT_EQ(set.fileSelection.GetState("Q:\\Docs\\x"), 0x320);
  EXPECT_EQ(set.vssSelection.GetState("VSS\\System State"), kSelectionIncluded);

  const BackupSet fresh;
  EXPECT_TRUE(fresh.name.empty());
  EXPECT_EQ(fresh.id, -1);
  EXPECT_TRUE(fresh.fileSelection.IsEmpty());
  EXPECT_TRUE(fresh.vssSelection.IsEmpty());

  // Copies and assignments own their selections and rules.
  BackupSet copy(set);
  copy.estimatedPaths.insert("Q:\\Docs\\a.txt");
  BackupSet assigned;
  assigned = copy;
  copy.AddPath("Q:\\Docs", 0);
  copy.rules.Clear();
  assigned.AddPath("VSS\\System State", 0);
  EXPECT_TRUE(set.IsSelected("Q:\\Docs\\x"));
  EXPECT_EQ(set.rules.GetCount(), 1u);
  EXPECT_EQ(set.vssSelection.GetState("VSS\\System State"), kSelectionIncluded);
  EXPECT_FALSE(copy.IsSelected("Q:\\Docs\\x"));
  EXPECT_TRUE(assigned.IsSelected("Q:\\Docs\\x"));
  EXPECT_EQ(assigned.rules.GetCount(), 1u);
  EXPECT_EQ(assigned.estimatedPaths.size(), 1u);
  EXPECT_EQ(assigned.id, 42);
  // Assigning a set to itself keeps it as it was.
  assigned = *&assigned;
  EXPECT_TRUE(assigned.IsSelected("Q:\\Docs\\x"));
}

TEST_F(BackupSetScanTest, AddPathChoosesTheSelectionByTheExactVssPrefix) {
  StartProgram();
  const struct {
    const char* path;
    bool vss;
  } cases[] = {
      {"VSS\\System State", true},
      {"VSS\\Writers\\Registry", true},
      {"vss\\System State", false},  // the prefix is matched with its case
      {"Q:\\VSS\\x", false},
      {"Q:\\Docs", false},
  };
  for (const auto& c : cases) {
    BackupSet set;
    set.AddPath(c.path, kSelectionIncluded);
    const SelectionTree& chosen = c.vss ? set.vssSelection : set.fileSelection;
    const SelectionTree& other = c.vss ? set.fileSelection : set.vssSelection;
    EXPECT_EQ(chosen.GetState(c.path), kSelectionIncluded) << c.path;
    EXPECT_TRUE(other.IsEmpty()) << c.path;
    EXPECT_EQ(set.IsSelected(c.path), !c.vss) << c.path;
  }
}

TEST_F(BackupSetScanTest, IncludesFileAsksSelectionThenRulesThenExclusions) {
  MakeFile("Docs/big.bin", 100);
  MakeFile("Docs/small.bin", 1);
  MakeFile("Docs/Skip/big.bin", 100);
  MakeFile("hiberfil.sys", 100);
  MakeFile("State/cache.dat", 100);
  StartProgram();
  const BackupSet set = MakeSet("Drive", {{"Q:\\", kSelectionIncluded}, {"Q:\\Docs\\Skip", 0}},
                                Rules({MakeSizeRule(0, true, kRuleGreaterOrAfter, 10)}));
  const struct {
    const char* path;
    bool selected;
    bool included;
    int stats;  // the size rule asks the provider only for selected files
  } cases[] = {
      {"Q:\\Docs\\big.bin", true, true, 1},
      {"Q:\\Docs\\small.bin", true, false, 1},
      {"Q:\\Docs\\Skip\\big.bin", false, false, 0},
      {"Q:\\hiberfil.sys", true, false, 1},      // a system exclusion, selected and large
      {"Q:\\State\\cache.dat", true, false, 1},  // in the data directory
      {"Q:\\Docs\\gone.bin", true, false, 1},    // vanished: no attributes
  };
  for (const auto& c : cases) {
    RecordingStatMachine provider;
    EXPECT_EQ(set.IsSelected(c.path), c.selected) << c.path;
    EXPECT_EQ(set.IncludesFile(c.path, &provider), c.included) << c.path;
    EXPECT_EQ(provider.stats, c.stats) << c.path;
  }
}

// ---------------------------------------------------------------------------
// The set scan

TEST_F(BackupSetScanTest, AnExceptedSubfolderIsListedInItsParentButNotEntered) {
  MakeFiles({"Data/a.txt", "Data/Temp/t.txt", "Data/Temp/Deeper/u.txt", "Data/Keep/k.txt"});
  StartProgram();
  ConfigurationStore store(true);
  store.sets->sets.push_back(MakeSet("Data", {{"Q:\\Data", kSelectionIncluded}, {"Q:\\Data\\Temp", 0}}));
  RecordingStatMachine provider;
  int32_t count = -1;
  ScanBackupSetContents(&store, &provider, nullptr, &count);

  EXPECT_EQ(provider.TimesStored("Q:\\Data\\Temp"), 1);
  EXPECT_FALSE(provider.Listed("Q:\\Data\\Temp"));
  EXPECT_EQ(provider.locks, 1);
  EXPECT_EQ(provider.unlocks, 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(SetContents(), (PathList{"Q:\\Data\\Keep\\k.txt", "Q:\\Data\\a.txt"}));
  EXPECT_FALSE(GetSetScan());
}

TEST_F(BackupSetScanTest, AFolderTwoSetsSelectIsListedOnceAndEachFileGoesToTheFirstSetThatTakesIt) {
  MakeFiles({"Shared/a.txt", "Shared/b.doc", "Shared/c.jpg", "Shared/Sub/d.txt"});
  StartProgram();
  const struct {
    const char* name;
    BackupSetRuleArray secondRules;
    PathList included;
  } cases[] = {
      // The first set's rules refuse the non-text files, the second takes them.
      {"second takes the rest", BackupSetRuleArray(),
       {"Q:\\Shared\\Sub\\d.txt", "Q:\\Shared\\a.txt", "Q:\\Shared\\b.doc", "Q:\\Shared\\c.jpg"}},
      {"second takes documents", Rules({MakeExtensionRule(0, true, List({"doc"}))}),
       {"Q:\\Shared\\Sub\\d.txt", "Q:\\Shared\\a.txt", "Q:\\Shared\\b.doc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigurationStore store(true);
    store.sets->sets.push_back(MakeSet("Text", {{"Q:\\Shared", kSelectionIncluded}},
                                       Rules({MakeExtensionRule(0, true, List({"txt"}))})));
    store.sets->sets.push_back(MakeSet("Other", {{"Q:\\Shared", kSelectionIncluded}}, c.secondRules));
    RecordingStatMachine provider;
    int32_t count = -1;
    ScanBackupSetContents(&store, &provider, nullptr, &count);
    EXPECT_EQ(count, 4);
    for (const char* path : {"Q:\\Shared\\a.txt", "Q:\\Shared\\b.doc", "Q:\\Shared\\Sub", "Q:\\Shared\\Sub\\d.txt"})
      EXPECT_EQ(provider.TimesStored(path), 1) << path;
    EXPECT_EQ(SetContents(), SortedPaths(c.included));
  }
}

TEST_F(BackupSetScanTest, SystemExclusionsBelowASetFolderAreNeverTaken) {
  MakeFiles({"top.txt", "hiberfil.sys", "System Volume Information/x.dat", "Docs/a.txt"});
  StartProgram();
  ConfigurationStore store(true);
  // The whole drive, the data directory among it, and the data directory
  // and an excluded file selected on their own too.
  store.sets->sets.push_back(MakeSet("Drive", {{"Q:\\", kSelectionIncluded}}));
  store.sets->sets.push_back(
      MakeSet("State", {{"Q:\\State", kSelectionIncluded}, {"Q:\\hiberfil.sys", kSelectionIncluded}}));
  // The cache file the first scan makes is there for the second to find.
  for (int pass = 0; pass < 2; ++pass) {
    RecordingStatMachine provider;
    ScanBackupSetContents(&store, &provider);
    EXPECT_FALSE(provider.Listed("Q:\\State"));
    EXPECT_FALSE(provider.Listed("Q:\\System Volume Information"));
    EXPECT_EQ(SetContents(), (PathList{"Q:\\Docs\\a.txt", "Q:\\top.txt"}));
  }
}

TEST_F(BackupSetScanTest, AFilterWalksOnlyTheRootsUnderOrAboveItAndAddsToTheContents) {
  MakeFiles({"One/a.txt", "One/Sub/b.txt", "Two/c.txt", "Two/Deep/d.txt", "Three/e.txt"});
  StartProgram();
  const struct {
    std::initializer_list<const char*> filter;
    PathList added;
  } cases[] = {
      {{"Q:\\One\\Sub"}, {"Q:\\One\\Sub\\b.txt", "Q:\\One\\a.txt"}},  // the root above the filter is walked whole
      {{"q:\\two"}, {"Q:\\Two\\Deep\\d.txt", "Q:\\Two\\c.txt"}},      // filters compare without case
      {{"Q:"}, {"Q:\\One\\Sub\\b.txt", "Q:\\One\\a.txt", "Q:\\Three\\e.txt", "Q:\\Two\\Deep\\d.txt", "Q:\\Two\\c.txt"}},
      {{"Q:\\Elsewhere"}, {}},
  };
  for (const auto& c : cases) {
    PathSet filter;
    for (const char* path : c.filter) filter.insert(path);
    SCOPED_TRACE(*c.filter.begin());
    SeedSetContents({"Q:\\Kept\\old.txt"});
    ConfigurationStore store(true);
    const SelectionEntryList roots = {
        {"Q:\\One", kSelectionIncluded}, {"Q:\\Two", kSelectionIncluded}, {"Q:\\Three", kSelectionIncluded}};
    store.sets->sets.push_back(MakeSet("Three", roots));
    RecordingStatMachine provider;
    ScanBackupSetContents(&store, &provider, nullptr, nullptr, &filter);
    PathList expected = c.added;
    expected.push_back("Q:\\Kept\\old.txt");
    EXPECT_EQ(SetContents(), SortedPaths(expected));
    EXPECT_TRUE(GetSetScan());
    ScanCache().InvalidateSets();
  }
}

TEST_F(BackupSetScanTest, ExcludedSetsAreWalkedOnlyAloneAndNeverTakeFiles) {
  MakeFiles({"Docs/a.txt", "Docs/b.jpg", "Private/p.txt"});
  StartProgram();
  const BackupSet excluded =
      MakeSet("Excluded", {{"Q:\\Docs", kSelectionIncluded}, {"Q:\\Private", kSelectionIncluded}}, {}, true);

  // Alone, it is walked and counted, and takes nothing: the contents and the
  // rescan flag stay.
  SeedSetContents({"Q:\\Kept\\old.txt"});
  ConfigurationStore store(true);
  RecordingStatMachine alone;
  int32_t count = -1;
  ScanBackupSetContents(&store, &alone, &excluded, &count);
  EXPECT_TRUE(alone.Listed("Q:\\Private"));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(SetContents(), (PathList{"Q:\\Kept\\old.txt"}));
  EXPECT_TRUE(GetSetScan());

  // Ahead of a set that selects the same folder, in a full scan: its own
  // roots are not walked, and the files go to the set after it.
  store.sets->sets.push_back(excluded);
  store.sets->sets.push_back(
      MakeSet("Text", {{"Q:\\Docs", kSelectionIncluded}}, Rules({MakeExtensionRule(0, true, List({"txt"}))})));
  RecordingStatMachine full;
  ScanBackupSetContents(&store, &full, nullptr, &count);
  EXPECT_FALSE(full.Listed("Q:\\Private"));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(SetContents(), (PathList{"Q:\\Docs\\a.txt"}));
  EXPECT_FALSE(GetSetScan());
}

TEST_F(BackupSetScanTest, LinkedFoldersAreNotFollowedAndLinkedFilesAreFiles) {
  const std::string outside = MakeTestDirectory("outside");
  WriteFileBytes(outside + "/secret.txt", "s");
  WriteFileBytes(outside + "/shared.txt", "s");
  MakeFiles({"Docs/a.txt", "Docs/Sub/b.txt"});
  fs::create_directory_symlink(outside, Q("Docs/linked"));
  fs::create_directory_symlink(Q("Docs"), Q("Docs/Sub/loop"));
  fs::create_symlink(outside + "/shared.txt", Q("Docs/shared.txt"));
  fs::create_symlink(Q("Docs/missing"), Q("Docs/dangling"));
  StartProgram();

  // Selected below, and as a root of its own: a linked folder is never listed.
  ConfigurationStore store(true);
  store.sets->sets.push_back(MakeSet("Docs", {{"Q:\\Docs", kSelectionIncluded}}));
  store.sets->sets.push_back(MakeSet("Link", {{"Q:\\Docs\\linked", kSelectionIncluded}}));
  RecordingStatMachine provider;
  ScanBackupSetContents(&store, &provider);
  EXPECT_EQ(provider.TimesStored("Q:\\Docs\\linked"), 1);
  EXPECT_FALSE(provider.Listed("Q:\\Docs\\linked"));
  EXPECT_FALSE(provider.Listed("Q:\\Docs\\Sub\\loop"));
  // A link to a file, even one whose target is gone, is taken as a file.
  EXPECT_EQ(SetContents(),
            (PathList{"Q:\\Docs\\Sub\\b.txt", "Q:\\Docs\\a.txt", "Q:\\Docs\\dangling", "Q:\\Docs\\shared.txt"}));
}

TEST_F(BackupSetScanTest, ADriveRootIsWalkedWhateverTheDirectoryBehindItIs) {
  const std::string target = MakeTestDirectory("target");
  const std::string link = platform::testing::MakeTestDirectory("links") + "/drive";
  fs::create_directory_symlink(target, link);
  const struct {
    const char* name;
    std::string directory;
    bool mount;
  } cases[] = {
      {"a mounted file system", MakeTestDirectory("mounted"), true},
      {"a link to a directory", link, false},
  };
  StartProgram();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<platform::testing::ScopedTmpfsMount> mount;
    if (c.mount) {
      mount = std::make_unique<platform::testing::ScopedTmpfsMount>(c.directory);
      if (!mount->Mounted()) {
        ADD_FAILURE() << mount->Why();
        continue;
      }
    }
    ASSERT_TRUE(platform::SetDriveMapping(L'R', c.directory));
    RefreshVolumeTable();
    fs::create_directories(c.directory + "/Sub");
    WriteFileBytes(c.directory + "/Sub/file.txt", "x");
    const BackupSet drive = MakeSet("Drive", {{"R:\\", kSelectionIncluded}});
    ConfigurationStore store(true);
    RecordingStatMachine provider;
    int32_t count = -1;
    ScanBackupSetContents(&store, &provider, &drive, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(provider.TimesStored("R:\\Sub\\file.txt"), 1);
    EXPECT_EQ(SetContents(), (PathList{"R:\\Sub\\file.txt"}));
    ScanCache().InvalidateSets();
  }
}

TEST_F(BackupSetScanTest, AFullScanReplacesStaleContentsEvenWithNothingToTake) {
  MakeFiles({"Docs/a.txt", "Empty/.keep"});
  fs::remove(Q("Empty/.keep"));
  StartProgram();
  const struct {
    const char* name;
    SelectionEntryList selection;
    PathList contents;
  } cases[] = {
      {"files found", {{"Q:\\Docs", kSelectionIncluded}}, {"Q:\\Docs\\a.txt"}},
      {"an empty folder", {{"Q:\\Empty", kSelectionIncluded}}, {}},
      {"no selection", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedSetContents({"Q:\\Gone\\old.txt", "Q:\\Docs\\deleted.txt"});
    ConfigurationStore store(true);
    store.sets->sets.push_back(MakeSet("Set", c.selection));
    RecordingStatMachine provider;
    ScanBackupSetContents(&store, &provider);
    EXPECT_EQ(SetContents(), c.contents);
    EXPECT_FALSE(GetSetScan());
  }
}

TEST_F(BackupSetScanTest, AScanWhoseResultCannotBeRecordedLeavesItsRescanDue) {
  MakeFiles({"Docs/a.txt"});
  // The data directory on a read-only file system: cache.dat can't be made.
  platform::testing::ScopedFileSystemMount readOnly(Q("State"), "tmpfs", "ro");
  ASSERT_TRUE(readOnly.Mounted()) << readOnly.Why();
  StartProgram();
  testing_support::CapturingLog log;
  const wxDateTime epoch = GetLastScan();
  SetSetScan(true);
  SetFsScan(true);
  ConfigurationStore store(true);
  store.sets->sets.push_back(MakeSet("Docs", {{"Q:\\Docs", kSelectionIncluded}}));
  store.fileSystem.reset(new SelectionTree({{"Q:\\Docs", kSelectionIncluded}}, false));
  ConcreteStatMachine provider;
  int32_t count = -1;
  ScanBackupSetContents(&store, &provider, nullptr, &count);
  ScanFilesystemContents(store, &provider);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(GetSetScan());
  EXPECT_TRUE(GetFsScan());
  EXPECT_EQ(GetLastScan().GetTicks(), epoch.GetTicks());
}

TEST_F(BackupSetScanTest, ACancelledScanRecordsNothing) {
  MakeFiles({"Docs/a.txt", "Docs/b.txt", "Docs/c.txt", "Docs/Sub/d.txt", "More/e.txt"});
  StartProgram();
  ConfigurationStore store(true);
  store.sets->sets.push_back(MakeSet("Docs", {{"Q:\\Docs", kSelectionIncluded}, {"Q:\\More", kSelectionIncluded}}));
  // Stopped while the first root is listed, whichever comes first: the walk
  // ends after that folder.
  for (const bool onlySet : {false, true}) {
    SCOPED_TRACE(onlySet ? "only set" : "full");
    SeedSetContents({"Q:\\Kept\\old.txt"});
    RecordingStatMachine provider;
    provider.stopAfter = 1;
    RunOnWorker([&] {
      ScanBackupSetContents(&store, &provider, onlySet ? &store.sets->sets[0] : nullptr);
    });
    EXPECT_NE(provider.Listed("Q:\\Docs"), provider.Listed("Q:\\More"));
    EXPECT_FALSE(provider.Listed("Q:\\Docs\\Sub"));
    EXPECT_EQ(provider.locks, 1);
    EXPECT_EQ(provider.unlocks, 1);
    EXPECT_EQ(SetContents(), (PathList{"Q:\\Kept\\old.txt"}));
    EXPECT_TRUE(GetSetScan());
  }
}

// ---------------------------------------------------------------------------
// The file-system scan

TEST_F(BackupSetScanTest, TheFileSystemScanWritesLastScanAndClearsFsScanOnlyWhenAFullScanCompletes) {
  MakeFiles({"Disk/a.txt", "Disk/Sub/b.txt", "Disk/Skip/c.txt", "Elsewhere/f.txt", "Other/d.txt"});
  fs::create_directory_symlink(Q("Other"), Q("Disk/linked"));
  StartProgram();
  const wxDateTime epoch = GetLastScan();
  const struct {
    const char* name;
    bool filtered;
    bool cancelled;
    PathList contents;
    bool completes;  // a full scan that ran to its end
  } cases[] = {
      {"full", false, false, {"Q:\\Disk\\Sub\\b.txt", "Q:\\Disk\\a.txt", "Q:\\Elsewhere\\f.txt"}, true},
      // The root above the filter is walked whole, the other root not.
      {"filtered", true, false, {"Q:\\Disk\\Sub\\b.txt", "Q:\\Disk\\a.txt"}, false},
      {"cancelled", false, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFsScan(true);
    SetLastScan(epoch);
    ConfigurationStore store(true);
    store.fileSystem.reset(new SelectionTree(
        {{"Q:\\Disk", kSelectionIncluded}, {"Q:\\Disk\\Skip", 0}, {"Q:\\Elsewhere", kSelectionIncluded}}, false));
    PathSet filter = {"Q:\\Disk\\Sub"};
    RecordingStatMachine provider;
    provider.stopAfter = c.cancelled ? 1 : -1;
    const wxDateTime before = wxDateTime::Now();
    RunOnWorker([&] { ScanFilesystemContents(store, &provider, c.filtered ? &filter : nullptr); });
    const wxDateTime after = wxDateTime::Now();

    EXPECT_EQ(provider.locks, 1);
    EXPECT_EQ(provider.unlocks, 1);
    EXPECT_FALSE(provider.Listed("Q:\\Disk\\Skip"));
    EXPECT_FALSE(provider.Listed("Q:\\Disk\\linked"));
    EXPECT_EQ(FsContents(), c.contents);
    EXPECT_EQ(GetFsScan(), !c.completes);
    const wxDateTime lastScan = GetLastScan();
    if (c.completes) {
      // Stored to the second: the time the scan began.
      EXPECT_GE(lastScan.GetTicks(), before.GetTicks());
      EXPECT_LE(lastScan.GetTicks(), after.GetTicks());
    } else {
      EXPECT_EQ(lastScan.GetTicks(), epoch.GetTicks());
    }
    ScanCache().RemoveFsContents(List({"Q:\\Disk\\Sub\\b.txt", "Q:\\Disk\\a.txt", "Q:\\Elsewhere\\f.txt"}));
  }
}

TEST_F(BackupSetScanTest, ACancelledFileSystemScanKeepsTheBatchesWritten) {
  // One batch is written once it holds more than 25000 paths; a stop asked
  // for while the big folder is listed ends the scan after it.
  const size_t kFiles = 25005;
  fs::create_directories(Q("Big"));
  for (size_t i = 0; i < kFiles; ++i) WriteFileBytes(Q("Big/f" + std::to_string(i)), "");
  MakeFile("Later/x.txt");
  StartProgram();
  ConfigurationStore store(true);
  store.fileSystem.reset(
      new SelectionTree({{"Q:\\Big", kSelectionIncluded}, {"Q:\\Later", kSelectionIncluded}}, false));
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "complete");
    RecordingStatMachine provider;
    provider.stopAfter = cancelled ? 10 : -1;
    RunOnWorker([&] { ScanFilesystemContents(store, &provider); });
    const PathList contents = FsContents();
    if (cancelled) {
      // The first 25001 listed entries, in listing order.
      ASSERT_EQ(contents.size(), 25001u);
      EXPECT_EQ(contents, SortedPaths(PathList(provider.stored.begin(), provider.stored.begin() + 25001)));
    } else {
      EXPECT_EQ(contents.size(), kFiles + 1);
      EXPECT_TRUE(std::binary_search(contents.begin(), contents.end(), "Q:\\Later\\x.txt"));
    }
  }
}

void CollectListed(void* context, LPCWSTR name, const WIN32_FILE_ATTRIBUTE_DATA* data) {
  static_cast<std::vector<std::pair<wxString, DWORD>>*>(context)->emplace_back(name, data->dwFileAttributes);
}

// The file-system scan lists the folders of a level on several threads and
// still records the files in the order of a walk of one folder at a time:
// a queue of folders, each taken in turn, its files recorded and its
// folders queued in the order the folder lists them.
// Both scans record the files in the order of a walk of one folder at a
// time, also where a level holds more folders than are listed at once (the
// second shape's second level, the third's third) and the walk lists the
// level's folders part by part.
TEST_F(BackupSetScanTest, BothScansKeepTheOrderOfAWalkOfOneFolderAtATime) {
  struct Shape {
    int folders;     // below Q:\Walk
    int subfolders;  // below each of them, one file each
    int files;       // in each of the folders
  };
  const Shape shapes[] = {{12, 6, 2}, {600, 0, 2}, {300, 2, 1}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.folders << " folders of " << shape.subfolders << " subfolders");
    std::error_code ignored;
    fs::remove_all(Q("Walk"), ignored);
    MakeFile("Walk/top.txt");
    for (int a = 0; a < shape.folders; ++a) {
      const std::string folder = "Walk/a" + std::to_string(a);
      for (int f = 0; f < shape.files; ++f) MakeFile((folder + "/f" + std::to_string(f) + ".txt").c_str());
      for (int b = 0; b < shape.subfolders; ++b) MakeFile((folder + "/b" + std::to_string(b) + "/h.txt").c_str());
    }
    if (!m_started) StartProgram();

    PathList expected;
    std::vector<wxString> queue = {"Q:\\Walk"};
    for (size_t next = 0; next < queue.size(); ++next) {
      const wxString folder = queue[next];
      std::vector<std::pair<wxString, DWORD>> entries;
      ASSERT_TRUE(ListDirectoryW(folder.wc_str(), 0, CollectListed, &entries));
      for (const auto& [name, attributes] : entries) {
        const wxString path = folder + "\\" + name;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
          queue.push_back(path);
        else
          expected.push_back(testing_support::Utf8Of(path));
      }
    }
    ASSERT_EQ(expected.size(), static_cast<size_t>(1 + shape.folders * (shape.files + shape.subfolders)));

    ConfigurationStore store(true);
    store.fileSystem.reset(new SelectionTree({{"Q:\\Walk", kSelectionIncluded}}, false));
    store.sets->sets.push_back(MakeSet("Walk", {{"Q:\\Walk", kSelectionIncluded}}));
    {
      // The shape before's rows go: the order asked is that of fresh rows.
      ScanCache cache;
      ASSERT_TRUE(cache.IsOpen());
    }
    testing_support::MakeDatabase(CacheFile(), "DELETE FROM fs_contents");
    testing_support::MakeDatabase(CacheFile(), "DELETE FROM set_contents");
    ConcreteStatMachine provider;
    ScanFilesystemContents(store, &provider);
    ScanBackupSetContents(&store, &provider);
    EXPECT_EQ(Rows(CacheFile(), "SELECT path FROM fs_contents ORDER BY rowid"), expected);
    EXPECT_EQ(Rows(CacheFile(), "SELECT path FROM set_contents ORDER BY rowid"), expected);
  }
}

// ---------------------------------------------------------------------------
// End to end

// Two sets over a tree that holds, besides the files the sets take, the
// program's data and configuration directories, its temporary directory, a
// pseudo file system, a linked folder and a system-excluded file: a full scan
// records exactly the files the sets take.
TEST_F(BackupSetScanTest, AFullScanRecordsExactlyWhatTheSetsTake) {
  const std::string outside = MakeTestDirectory("outside");
  WriteFileBytes(outside + "/secret.txt", "s");
  WriteFileBytes(outside + "/shared.txt", "s");
  MakeFile("top.txt");
  MakeFile("hiberfil.sys", 100);
  MakeFile("Docs/report.txt", 100);
  MakeFile("Docs/big.txt", 2000);
  MakeFile("Docs/notes.md", 100);
  MakeFile("Docs/Sub/deep.txt", 10);
  MakeFile("Docs/Drafts/draft.txt", 10);
  MakeFile("Projects/app/main.cpp");
  MakeFile("Media/photo.jpg");
  MakeFile("Media/what?.txt");  // a name no Windows name can be, escaped on the way in
  MakeFile("State/simple.map");
  fs::create_directories(Q("Media/empty"));
  fs::create_directory_symlink(outside, Q("Projects/linked"));
  fs::create_symlink(outside + "/shared.txt", Q("Projects/link.txt"));
  fs::create_directories(Q("Temp"));
  {
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    ASSERT_TRUE(options.SetMultiStringValue("tempdir", List({"Q:\\Temp"})));
  }
  platform::testing::ScopedFileSystemMount proc(Q("proc"), "proc");
  ASSERT_TRUE(proc.Mounted()) << proc.Why();
  StartProgram();
  InitTempDirs();
  ASSERT_EQ(GetFirstTempDir().Left(8), "Q:\\Temp\\");
  std::string privateTemp;
  ASSERT_TRUE(platform::WindowsPathToLinux(GetFirstTempDir().ToStdWstring(), privateTemp));
  WriteFileBytes(privateTemp + "/scratch.tmp", "t");

  ConfigurationStore store(true);
  // Text files under 1000 bytes in Q:\Docs but its drafts; everything else
  // on the drive.
  store.sets->sets.push_back(MakeSet("Documents", {{"Q:\\Docs", kSelectionIncluded}, {"Q:\\Docs\\Drafts", 0}},
                                     Rules({MakeExtensionRule(0, true, List({"txt"})),
                                            MakeSizeRule(0, true, kRuleLessOrBefore, 1000)})));
  store.sets->sets.push_back(MakeSet("Drive", {{"Q:\\", kSelectionIncluded}, {"Q:\\Docs", 0}}));
  ConcreteStatMachine provider;
  int32_t count = -1;
  ScanBackupSetContents(&store, &provider, nullptr, &count);

  const PathList expected = {
      "Q:\\Docs\\Sub\\deep.txt", "Q:\\Docs\\report.txt",      "Q:\\Media\\photo.jpg",
      "Q:\\Media\\what\uF03F.txt", "Q:\\Projects\\app\\main.cpp", "Q:\\Projects\\link.txt",
      "Q:\\top.txt",
  };
  EXPECT_EQ(SetContents(), SortedPaths(expected));
  // Found: the seven, the big and the markdown file the rules refuse, and
  // hiberfil.sys; nothing of the excluded folders, the mount or the link.
  EXPECT_EQ(count, 10);
  EXPECT_FALSE(GetSetScan());
}

}  // namespace
