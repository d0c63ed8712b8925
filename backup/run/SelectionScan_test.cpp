#include "backup/run/SelectionScan.h"

#include "backup/changes/FilterLogUpdater.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/StatMachine.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/FileStateStore.h"
#include "common/state/HistoryStore.h"
#include "common/state/PatchInfo.h"
#include "common/state/ScanCache.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/testing/FileAccessOverride.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::testing::WriteFileBytes;

constexpr int32_t kAesBlock = 16;

// Sets a folder's permission bits, as chmod would.
void SetMode(const std::string& path, unsigned mode) {
  std::error_code failed;
  fs::permissions(path, static_cast<fs::perms>(mode), failed);
  ASSERT_FALSE(failed) << path << ": " << failed.message();
}

// Q: with the data directory Q:\State (state.dat, cache.dat, changes.dat,
// manifest.dat) and the configuration directory Q:\Config; the files of
// the tests lie in Q:\files.
class SelectionScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_q = platform::testing::MakeTestDirectory("q");
    ASSERT_TRUE(platform::SetDriveMapping(L'Q', m_q));
    fs::create_directories(Q("State"));
    fs::create_directories(Q("Config"));
    fs::create_directories(Q("files"));
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.Create());
    ASSERT_TRUE(root.SetStringValue(GetDataPathValueName(), "Q:\\State"));
    ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\Config"));
    RefreshVolumeTable();
    InitOptionsSettings();
    InitStateSettings(false);
    m_started = true;
    ASSERT_TRUE(PrepareStateDatabase());
    m_manifest = SqliteManifest::Create(GetDataFilePath(kDataManifest), false);
    ASSERT_TRUE(m_manifest->IsOpen());
  }

  void TearDown() override {
    m_manifest = SqliteManifestRef();
    if (!m_started) return;
    ReleaseStateSettings();
    ReleaseOptionsSettings();
  }

  std::string Q(const std::string& relative) const { return m_q + "/" + relative; }

  // The Windows path of a file below Q:\files, named with '/' or '\'.
  static wxString Path(const std::string& name) {
    wxString path = wxString::FromUTF8("Q:\\files\\" + name);
    path.Replace("/", "\\");
    return path;
  }

  // The file with `size` bytes; its modification time in seconds.
  int64_t MakeFile(const std::string& name, size_t size) const {
    fs::create_directories(fs::path(Q("files/" + name)).parent_path());
    WriteFileBytes(Q("files/" + name), std::string(size, 'x'));
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_TRUE(GetFileAttributesExW(Path(name).wc_str(), GetFileExInfoStandard, &data));
    return FileTimeToUnixTime(data.ftLastWriteTime);
  }

  // A version of the file in the manifest, sent at backup time 1000.
  void AddToManifest(const std::string& name, uint32_t mtime, int64_t storedSize) {
    ManifestPatch patch;
    patch.path = Path(name);
    patch.patch = PatchInfo(1000, 1, mtime, storedSize, storedSize, "00", storedSize, 0);
    ASSERT_TRUE(m_manifest->AddPatches({patch}));
  }

  // Operations of the file in the change journal, through its writer.
  static void Journal(const std::string& name, const std::vector<std::vector<int64_t>>& operations) {
    FilterLogUpdater writer;
    const int64_t id = writer.FindFileId(SplitDevicePath(Path(name)));
    ASSERT_GE(id, 0);
    int64_t time = 100;
    for (const std::vector<int64_t>& op : operations) {
      ASSERT_TRUE(writer.AddOperation(id, static_cast<int32_t>(op[0]), time++, op.size() > 1 ? op[1] : 0,
                                      op.size() > 2 ? op[2] : 0));
    }
    ASSERT_TRUE(writer.Commit());
  }

  static void SetStates(const std::vector<std::string>& names, int32_t state) {
    wxArrayString paths;
    for (const std::string& name : names) paths.Add(Path(name));
    FileStateStore states;
    ASSERT_TRUE(states.SetFileStates(paths, state, false));
  }

  static int32_t StateOf(const std::string& name) { return FileStateStore().GetFileState(Path(name)); }

  // Classifies the files (names below Q:\files, or whole paths beginning
  // with "\\" or without a drive) with an AES cipher.
  // The names join the run's file set, which the details and the prepare
  // list name their files by.
  void Classify(const std::vector<std::string>& names, bool rebase = false, const PathSet& unreachable = PathSet()) {
    RunFileSet& files = m_files;
    for (const std::string& name : names) {
      files.insert(name.rfind("\\\\", 0) == 0 ? wxString::FromUTF8(name) : Path(name));
    }
    ClassificationRun run;
    run.manifest = m_manifest.get();
    run.rebase = rebase;
    run.rollback = &m_rollback;
    run.unreachableShares = &unreachable;
    run.snapshotTime = static_cast<int64_t>(GetCurrentFileTime());
    run.cipherBlock = kAesBlock;
    FileStateStore states;
    ClassifyFiles(run, files, states, m_history, m_details, m_prepare, m_total, m_estimate);
  }

  const HistoryDetail* DetailOf(const std::string& name) const { return m_details.map.Find(Path(name)); }

  // The prepare list as (size, name below Q:\files) pairs, in its order.
  std::vector<std::pair<int64_t, std::string>> Prepared() const {
    std::vector<std::pair<int64_t, std::string>> list;
    m_prepare.ForEach([&list](int64_t size, const wxString& path) {
      list.emplace_back(size, path.AfterLast('\\').ToStdString());
    });
    return list;
  }

  testing_support::ScopedBranding m_branding;
  std::string m_q;
  bool m_started = false;
  SqliteManifestRef m_manifest;
  CompactPathSet m_rollback;
  HistoryEntry m_history;
  RunFileSet m_files;
  RunDetails m_details;
  PrepareList m_prepare;
  int64_t m_total = 0;
  int64_t m_estimate = 0;
};

// Each way a file can stand with the journal, the manifest and the disk,
// and what the classification makes of it.
TEST_F(SelectionScanTest, ClassificationDecidesEachFileFromTheJournalTheManifestAndTheDisk) {
  const int64_t sameTime = MakeFile("same.txt", 100);
  AddToManifest("same.txt", static_cast<uint32_t>(sameTime), 112);
  MakeFile("written.txt", 20000);
  Journal("written.txt", {{kChangeWrite, 5000, 5010}});
  MakeFile("moved.txt", 300);
  Journal("moved.txt", {{kChangeWrite, 0, 10}, {kChangeDelete}});
  MakeFile("recreated.txt", 400);
  Journal("recreated.txt", {{kChangeDelete}, {kChangeCreate}});
  AddToManifest("vanished.txt", 1, 32);
  const int64_t matchTime = MakeFile("matches.txt", 16);
  AddToManifest("matches.txt", static_cast<uint32_t>(matchTime), 32);
  const int64_t unpaddedTime = MakeFile("unpadded.txt", 16);
  AddToManifest("unpadded.txt", static_cast<uint32_t>(unpaddedTime), 16);
  MakeFile("new.txt", 50);
  MakeFile("locked/tracked.txt", 10);
  MakeFile("locked/fresh.txt", 10);
  // Written since: were it looked at, it would be sent.
  Journal("locked/tracked.txt", {{kChangeWrite, 0, 5}});
  ASSERT_NO_FATAL_FAILURE(SetMode(Q("files/locked"), 0));
  SetStates({"same.txt", "written.txt", "moved.txt", "recreated.txt", "vanished.txt", "locked/tracked.txt"},
            FileStateStore::kStateBackedUp);
  SetStates({"matches.txt", "unpadded.txt", "locked/fresh.txt"}, FileStateStore::kStateToSend);
  {
    platform::testing::ScopedNoFileAccessOverride noOverride;
    ASSERT_TRUE(noOverride.Dropped());
    Classify({"same.txt", "written.txt", "moved.txt", "recreated.txt", "vanished.txt", "matches.txt",
              "unpadded.txt", "new.txt", "locked/tracked.txt", "locked/fresh.txt"});
  }
  ASSERT_NO_FATAL_FAILURE(SetMode(Q("files/locked"), 0755));

  const struct {
    const char* name;
    int32_t flags;  // 0: no detail
    int64_t patchSize;
    int32_t state;
  } expected[] = {
      // Backed up, nothing recorded: nothing to send.
      {"same.txt", 0, 0, FileStateStore::kStateBackedUp},
      // Ten bytes written at 5000: the one page that holds them.
      {"written.txt", 8, 4096, FileStateStore::kStateBackedUp},
      // Deleted or moved away, and a file is at the path again: whole,
      // never a patch on the old content.
      {"moved.txt", 4, 300, FileStateStore::kStateBackedUp},
      {"recreated.txt", 4, 400, FileStateStore::kStateBackedUp},
      // Gone from the disk: recorded as deleted.
      {"vanished.txt", 0, 0, FileStateStore::kStateLeftSelection},
      // Size padded to the cipher block and the time match the manifest.
      {"matches.txt", 0, 0, FileStateStore::kStateBackedUp},
      // The manifest's size is the plain size: no match, sent whole.
      {"unpadded.txt", 4, 16, FileStateStore::kStateToSend},
      {"new.txt", 4, 50, FileStateStore::kStateToSend},
      // Can't be looked at this run: left as they are, never deleted.
      {"locked/tracked.txt", 0, 0, FileStateStore::kStateBackedUp},
      {"locked/fresh.txt", 0, 0, FileStateStore::kStateToSend},
  };
  for (const auto& c : expected) {
    SCOPED_TRACE(c.name);
    const HistoryDetail* detail = DetailOf(c.name);
    if (c.flags == 0) {
      EXPECT_EQ(detail, nullptr);
    } else {
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->flags, c.flags);
      EXPECT_EQ(detail->patchSize, c.patchSize);
    }
    EXPECT_EQ(StateOf(c.name), c.state);
  }
  EXPECT_EQ(Prepared(), (std::vector<std::pair<int64_t, std::string>>{{4096, "written.txt"},
                                                                     {400, "recreated.txt"},
                                                                     {300, "moved.txt"},
                                                                     {50, "new.txt"},
                                                                     {16, "unpadded.txt"}}));
  EXPECT_EQ(m_total, 4096 + 400 + 300 + 50 + 16);
  EXPECT_EQ(m_estimate, UploadEstimate(4096, kAesBlock) + UploadEstimate(400, kAesBlock) +
                            UploadEstimate(300, kAesBlock) + UploadEstimate(50, kAesBlock) +
                            UploadEstimate(16, kAesBlock));
  // Every file that was looked at counts, sent or not.
  EXPECT_EQ(m_history.files, 7);
  EXPECT_EQ(m_history.size, 100 + 20000 + 300 + 400 + 16 + 16 + 50);
  // The journal's records of the files it decided are kept for the send
  // stage, which clears them once the files are on the servers.
  EXPECT_EQ(ChangesDatabase().GetFileChanges(SplitDevicePath(Path("written.txt")), INT64_MAX).blocks.size(), 1u);
}

// During a rebase, and for a file of the rollback set, a file that matches
// the manifest goes whole all the same; a file of an unreachable share is
// neither sent nor recorded as deleted.
TEST_F(SelectionScanTest, RebaseRollbackAndUnreachableShares) {
  const int64_t firstTime = MakeFile("first.txt", 16);
  AddToManifest("first.txt", static_cast<uint32_t>(firstTime), 32);
  const int64_t secondTime = MakeFile("second.txt", 16);
  AddToManifest("second.txt", static_cast<uint32_t>(secondTime), 32);
  SetStates({"first.txt", "second.txt"}, FileStateStore::kStateToSend);
  m_rollback.insert(Path("second.txt"));
  PathSet unreachable{"\\\\server\\share"};
  Classify({"first.txt", "second.txt", "\\\\server\\share\\far.txt"}, false, unreachable);
  EXPECT_EQ(DetailOf("first.txt"), nullptr);
  ASSERT_NE(DetailOf("second.txt"), nullptr);
  EXPECT_EQ(DetailOf("second.txt")->flags, 4);
  const HistoryDetail* far = m_details.map.Find("\\\\server\\share\\far.txt");
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->flags, 0x2000);
  EXPECT_EQ(FileStateStore().GetFileState("\\\\server\\share\\far.txt"), FileStateStore::kStateUnknown);

  // A rebase starts with every file pending again.
  EXPECT_EQ(StateOf("first.txt"), FileStateStore::kStateBackedUp);
  SetStates({"first.txt"}, FileStateStore::kStateToSend);
  m_details.map.clear();
  m_prepare.clear();
  m_files.clear();
  Classify({"first.txt"}, true);
  ASSERT_NE(DetailOf("first.txt"), nullptr);
  EXPECT_EQ(DetailOf("first.txt")->flags, 4);
  EXPECT_EQ(Prepared(), (std::vector<std::pair<int64_t, std::string>>{{16, "first.txt"}}));
}

TEST(SelectionSizes, PaddingAndUploadEstimate) {
  const struct {
    int64_t bytes;
    int32_t block;
    int64_t padded;
  } cases[] = {{0, 16, 16}, {15, 16, 16}, {16, 16, 32}, {17, 8, 24}, {16, 8, 24}, {100, 0, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(PaddedSize(c.bytes, c.block), c.padded) << c.bytes << " " << c.block;
    EXPECT_EQ(UploadEstimate(c.bytes, c.block), (c.padded + 8) / 9 * 12);
  }
}

}  // namespace

namespace {

BackupSet MakeSet(const wxString& name, const SelectionEntryList& entries, bool excluded = false) {
  const SelectionTree files(entries, false);
  const SelectionTree vss(SelectionEntryList(), false);
  return BackupSet(name, {}, name.Lower() + "-guid", BackupSetRuleArray(), files, vss, false, true, excluded, false,
                   false, false, -1);
}

std::map<std::string, std::vector<uint16_t>> MembershipOf(const SetMembershipMap& membership) {
  std::map<std::string, std::vector<uint16_t>> plain;
  membership.ForEachInPathOrder([&plain](const wxString& path, const std::vector<uint16_t>& indexes) {
    plain[path.utf8_string()] = indexes;
  });
  return plain;
}

std::set<std::string> FilesOf(const RunFileSet& files) {
  std::set<std::string> plain;
  for (const wxString& path : files) plain.insert(path.utf8_string());
  return plain;
}

}  // namespace

// The selection takes the sets' files from the scan cache and the files
// the journal saw change, with every set that holds each; an excluded set
// keeps its files out, streams are left out without the option, and the
// exclusion list has the last word. A folder the journal saw created is
// walked again on the next refresh.
TEST_F(SelectionScanTest, SelectionGathersTheSetsFilesAndTheJournalsWithTheirSets) {
  MakeFile("a.txt", 1);
  MakeFile("b.txt", 1);
  MakeFile("skip/c.txt", 1);
  MakeFile("listed.txt", 1);
  fs::create_directories(Q("other"));
  WriteFileBytes(Q("other/j.txt"), "j");
  ConfigurationStore store(true);
  store.sets->sets.push_back(MakeSet("Docs", {{"Q:\\files", kSelectionIncluded}}));
  store.sets->sets.push_back(MakeSet("Hidden", {{"Q:\\files\\skip", kSelectionIncluded}}, true));
  store.sets->sets.push_back(
      MakeSet("Both", {{"Q:\\files\\b.txt", kSelectionIncluded}, {"Q:\\other", kSelectionIncluded}}));
  store.sets->exclusions.insert("Q:\\files\\listed.txt");
  {
    FilterLogUpdater writer;
    for (const char* path : {"Q:\\other\\j.txt", "Q:\\other\\j.txt:stream", "Q:\\files\\skip\\c.txt"})
      ASSERT_TRUE(writer.AddOperation(writer.FindFileId(SplitDevicePath(path)), kChangeWrite, 100, 0, 1));
    ASSERT_TRUE(writer.Commit());
  }

  SelectionRun run;
  run.configuration = &store;
  run.startTime = static_cast<int64_t>(GetCurrentFileTime());
  ScanCache cache;
  PathSet rescan;
  SetSetScan(true);
  ASSERT_EQ(RefreshScanCache(run, cache, rescan, false, nullptr, VssComponentFileMap()), 0);
  EXPECT_FALSE(GetSetScan());

  RunFileSet files;
  SetMembershipMap membership;
  SelectFiles(run, cache, files, membership);
  EXPECT_EQ(FilesOf(files), (std::set<std::string>{"Q:\\files\\a.txt", "Q:\\files\\b.txt", "Q:\\other\\j.txt"}));
  EXPECT_EQ(MembershipOf(membership), (std::map<std::string, std::vector<uint16_t>>{
                                          {"Q:\\files\\a.txt", {0}},
                                          {"Q:\\files\\b.txt", {0, 2}},
                                          {"Q:\\files\\listed.txt", {0}},
                                          {"Q:\\other\\j.txt", {2}},
                                      }));

  // A folder made since: the journal names the folder, not its files.
  MakeFile("made/n.txt", 1);
  {
    FilterLogUpdater writer;
    ASSERT_TRUE(writer.AddOperation(writer.FindFileId(SplitDevicePath("Q:\\files\\made")), kChangeCreateDirectory,
                                    200, 0, 0));
    ASSERT_TRUE(writer.Commit());
  }
  run.startTime = static_cast<int64_t>(GetCurrentFileTime());
  ASSERT_EQ(RefreshScanCache(run, cache, rescan, false, nullptr, VssComponentFileMap()), 0);
  EXPECT_EQ(rescan, (PathSet{"Q:\\files\\made"}));
  files.clear();
  membership.clear();
  SelectFiles(run, cache, files, membership);
  EXPECT_EQ(files.count("Q:\\files\\made\\n.txt"), 1u);
}

// A root of a selected set that is not there (a folder moved away, a file
// deleted, a drive that is gone) is logged with its set and handed to the
// run, each path once; what exists, what can't be looked at, what lies on
// an unreachable share and what an unselected or excluded set names is not.
TEST_F(SelectionScanTest, SelectedRootsThatDoNotExistAreLoggedAndHandedToTheRun) {
  MakeFile("docs/a.txt", 1);
  MakeFile("locked/inner/b.txt", 1);
  ConfigurationStore store(true);
  store.sets->sets.push_back(MakeSet("Docs", {{"Q:\\files\\docs", kSelectionIncluded},
                                              {"Q:\\files\\moved", kSelectionIncluded},
                                              {"Q:\\files\\docs\\old", 0},
                                              {"Q:\\files\\gone.txt", kSelectionIncluded}}));
  store.sets->sets.push_back(MakeSet("Far", {{"Q:\\files\\moved", kSelectionIncluded},
                                             {"R:\\unmapped\\photos", kSelectionIncluded},
                                             {"Q:\\files\\locked\\inner", kSelectionIncluded},
                                             {"\\\\server\\share\\music", kSelectionIncluded}}));
  store.sets->sets.push_back(MakeSet("Kept out", {{"Q:\\files\\never", kSelectionIncluded}}, true));
  BackupSet unselected = MakeSet("Unticked", {{"Q:\\files\\unticked", kSelectionIncluded}});
  unselected.selected = false;
  store.sets->sets.push_back(unselected);

  const PathSet unreachable{"\\\\server\\share"};
  MissingSelectionList missing;
  SelectionRun run;
  run.configuration = &store;
  run.startTime = static_cast<int64_t>(GetCurrentFileTime());
  run.unreachableShares = &unreachable;
  run.missingSelections = &missing;
  ScanCache cache;
  RunFileSet files;
  SetMembershipMap membership;
  testing_support::CapturingLog log;
  ASSERT_NO_FATAL_FAILURE(SetMode(Q("files/locked"), 0));
  {
    platform::testing::ScopedNoFileAccessOverride noOverride;
    ASSERT_TRUE(noOverride.Dropped());
    SelectFiles(run, cache, files, membership);
  }
  ASSERT_NO_FATAL_FAILURE(SetMode(Q("files/locked"), 0755));

  const struct {
    const char* set;
    const char* path;
  } expected[] = {
      {"Docs", "Q:\\files\\gone.txt"},
      {"Docs", "Q:\\files\\moved"},
      {"Far", "R:\\unmapped\\photos"},
  };
  ASSERT_EQ(missing.size(), std::size(expected));
  std::vector<std::string> warnings;
  for (size_t i = 0; i < missing.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(missing[i].setName, expected[i].set);
    EXPECT_EQ(missing[i].path, expected[i].path);
    EXPECT_TRUE(missing[i].error == ERROR_FILE_NOT_FOUND || missing[i].error == ERROR_PATH_NOT_FOUND)
        << missing[i].error;
    warnings.push_back(std::string("W: Backup set '") + expected[i].set + "' selects '" + expected[i].path +
                       "', which does not exist");
  }
  std::vector<std::string> logged;
  for (const std::string& line : log.LevelledMessages())
    if (line.rfind("W: Backup set", 0) == 0) logged.push_back(line);
  EXPECT_EQ(logged, warnings);

  // Once the folder, the file and the drive are back, nothing is missing.
  fs::create_directories(Q("files/moved"));
  MakeFile("gone.txt", 1);
  const std::string drive = platform::testing::MakeTestDirectory("r");
  fs::create_directories(drive + "/unmapped/photos");
  ASSERT_TRUE(platform::SetDriveMapping(L'R', drive));
  const MissingSelectionList left = FindMissingSelections(run);
  EXPECT_TRUE(left.empty()) << left.front().path;
}

// The journal took a file away from the scan cache (a delete or a move
// away), and the file came back without the journal seeing it made: the
// run takes it from the journal and the cache lists it again, so that the
// next run, with the journal emptied, still has it. A file that is really
// gone is not listed again.
TEST_F(SelectionScanTest, AFileTheJournalCalledGoneButThatIsThereIsListedAgain) {
  MakeFile("back.txt", 1);
  MakeFile("kept.txt", 1);
  ConfigurationStore store(true);
  store.sets->sets.push_back(MakeSet("Docs", {{"Q:\\files", kSelectionIncluded}}));
  SelectionRun run;
  run.configuration = &store;
  run.startTime = static_cast<int64_t>(GetCurrentFileTime());
  ScanCache cache;
  PathSet rescan;
  SetSetScan(true);
  ASSERT_EQ(RefreshScanCache(run, cache, rescan, false, nullptr, VssComponentFileMap()), 0);

  // What the change log's parse leaves for a deleted file and a file moved
  // away: a journal row and the path out of the cache's lists.
  const std::vector<std::pair<std::string, int32_t>> removals = {{"back.txt", kChangeDelete}, {"gone.txt", kChangeRename}};
  {
    FilterLogUpdater writer;
    for (const auto& removal : removals)
      ASSERT_TRUE(writer.AddOperation(writer.FindFileId(SplitDevicePath(Path(removal.first))), removal.second, 100, 0, 0));
    ASSERT_TRUE(writer.Commit());
    StringHashSet removed;
    for (const auto& removal : removals) removed.insert(Path(removal.first));
    cache.RemoveSetContents(removed);
    cache.RemoveFsContents(removed);
  }

  RunFileSet files;
  SetMembershipMap membership;
  run.startTime = static_cast<int64_t>(GetCurrentFileTime());
  SelectFiles(run, cache, files, membership);
  EXPECT_EQ(FilesOf(files), (std::set<std::string>{"Q:\\files\\back.txt", "Q:\\files\\gone.txt", "Q:\\files\\kept.txt"}));

  {
    FilterLogUpdater writer;
    writer.Clear();
    ASSERT_TRUE(writer.Commit());
  }
  files.clear();
  membership.clear();
  SelectFiles(run, cache, files, membership);
  EXPECT_EQ(FilesOf(files), (std::set<std::string>{"Q:\\files\\back.txt", "Q:\\files\\kept.txt"}));
}

// Enough files for the looks to spread over several threads: the prepare
// list still takes files of equal size in path order, and the selection
// still gives every file its set.
TEST_F(SelectionScanTest, ManyFilesKeepThePathOrderAcrossThreads) {
  constexpr int kCount = 5000;
  std::vector<std::string> names;
  for (int i = kCount - 1; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    names.push_back(std::string("many\\") + name);
    if (i == kCount - 1) fs::create_directories(Q("files/many"));
    WriteFileBytes(Q("files/many/") + name, "1234");
  }
  ConfigurationStore store(true);
  store.sets->sets.push_back(MakeSet("Many", {{"Q:\\files\\many", kSelectionIncluded}}));
  SelectionRun run;
  run.configuration = &store;
  CompactPathList paths;
  for (const std::string& name : names) paths.push_back(Path(name));
  ConcreteStatMachine provider;
  RunFileSet files;
  SetMembershipMap membership;
  AddSelectedFiles(run, &provider, files, paths, membership);
  ASSERT_EQ(files.size(), static_cast<size_t>(kCount));
  ASSERT_EQ(membership.size(), static_cast<size_t>(kCount));
  membership.ForEachInPathOrder([](const wxString& path, const std::vector<uint16_t>& indexes) {
    EXPECT_EQ(indexes, std::vector<uint16_t>{0}) << path;
  });

  Classify(names);
  const std::vector<std::pair<int64_t, std::string>> prepared = Prepared();
  ASSERT_EQ(prepared.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    EXPECT_EQ(prepared[i], std::make_pair(int64_t{4}, std::string(name)));
  }
  EXPECT_EQ(m_history.files, kCount);
}

// The details and the prepare list name their files by the run's set,
// whose order is the scan's: over many files whose names differ in case
// only, are not ASCII (U+E000 and U+FFFD order before U+1F600 as wide text,
// not as UTF-16) or begin other names, met in no order, the details name
// the files a map by path names, in its order, and the prepare list gives
// them as a multimap by size filled in path order does.
TEST_F(SelectionScanTest, DetailsOfManyFilesNameTheirFilesInPathOrder) {
  const char* const stems[] = {"a",           "A",           "\xC3\xA4",       "\xC3\x84", "z",
                               "Z",           "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xEE\x80\x80", "a.txt"};
  std::vector<std::string> names;
  for (const char* folder : {"", "Sub/", "sub/", "s\xC3\xBC" "b/"})
    for (const char* stem : stems)
      for (int i = 0; i < 15; ++i) names.push_back(std::string(folder) + stem + (i == 0 ? "" : std::to_string(i)));
  std::map<wxString, int64_t> sizes;
  for (size_t n = 0; n < names.size(); ++n) {
    const size_t size = (n * 7919) % 13;
    MakeFile(names[n], size);
    sizes[Path(names[n])] = static_cast<int64_t>(size);
  }
  // Met in an order of their own.
  for (size_t n = 0; n < names.size(); ++n) std::swap(names[n], names[(n * 4099) % names.size()]);

  Classify(names);
  std::vector<std::pair<std::string, int64_t>> expected;
  std::multimap<int64_t, wxString, std::greater<int64_t>> bySize;
  for (const auto& [path, size] : sizes) {
    expected.emplace_back(std::string(path.utf8_str()), size);
    bySize.emplace(size, path);
  }
  std::vector<std::pair<std::string, int64_t>> detailed;
  m_details.map.ForEachInPathOrder([&detailed](const wxString& path, const HistoryDetail& detail) {
    EXPECT_EQ(detail.flags, 4) << path;
    detailed.emplace_back(std::string(path.utf8_str()), detail.fileSize);
  });
  EXPECT_EQ(detailed, expected);
  for (const auto& [path, size] : sizes) {
    const HistoryDetail* detail = m_details.map.Find(path);
    ASSERT_NE(detail, nullptr) << path;
    EXPECT_EQ(detail->fileSize, size) << path;
  }
  std::vector<std::pair<int64_t, wxString>> prepared;
  m_prepare.ForEach([&prepared](int64_t size, const wxString& path) { prepared.emplace_back(size, path); });
  EXPECT_EQ(prepared, (std::vector<std::pair<int64_t, wxString>>(bySize.begin(), bySize.end())));
}

// The prepare list and the details may hold entries before the
// classification: its files go behind the list's entries of their size,
// largest first and in path order among equal sizes, and a record that sorts
// after them stays as it was while theirs are added.
TEST_F(SelectionScanTest, ClassifiedFilesJoinThePrepareListAndDetailsInOrder) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {{"c.txt", 2}, {"a.txt", 4}, {"e.txt", 7}, {"b.txt", 2}, {"d.txt", 4}, {"f.txt", 0}};
  std::vector<std::string> names;
  for (const Case& file : cases) {
    MakeFile(file.name, file.size);
    names.push_back(file.name);
  }
  // Files of the run's set that are not on the disk: the classification
  // only lists them deleted.
  for (const char* name : {"old4.txt", "old2.txt", "old9.txt", "z.txt"}) m_files.insert(Path(name));
  m_prepare.UsePaths(m_files);
  m_details.map.UseNames(m_files);
  m_prepare.Add(4, static_cast<uint32_t>(m_files.Find(Path("old4.txt"))));
  m_prepare.Add(2, static_cast<uint32_t>(m_files.Find(Path("old2.txt"))));
  m_prepare.Add(9, static_cast<uint32_t>(m_files.Find(Path("old9.txt"))));
  m_details.map[Path("z.txt")].flags = 0x1;

  Classify(names);
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {9, "old9.txt"}, {7, "e.txt"}, {4, "old4.txt"}, {4, "a.txt"}, {4, "d.txt"},
      {2, "old2.txt"}, {2, "b.txt"}, {2, "c.txt"},    {0, "f.txt"},
  };
  EXPECT_EQ(Prepared(), expected);
  for (const Case& file : cases) {
    const HistoryDetail* detail = DetailOf(file.name);
    ASSERT_NE(detail, nullptr) << file.name;
    EXPECT_EQ(detail->fileSize, static_cast<int64_t>(file.size)) << file.name;
  }
  std::vector<std::string> named;
  m_details.map.ForEachInPathOrder(
      [&named](const wxString& path, const HistoryDetail&) { named.push_back(path.AfterLast('\\').ToStdString()); });
  EXPECT_EQ(named, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "z.txt"}));
  ASSERT_NE(DetailOf("z.txt"), nullptr);
  EXPECT_EQ(DetailOf("z.txt")->flags, 0x1);
  EXPECT_EQ(m_details.map.size(), std::size(cases) + 1);
}
