/*
 * Checks which steps the shadow-copy code asks of a session, in what order, and what it leaves in
 * the configuration, the scan cache and the broadcast queue. A recording session, handed in
 * through the factory parameter, writes its steps into a list that the fixture owns, so they can
 * still be read after a failed snapshot has destroyed the session. The sets are placed in the
 * fixture's configuration in memory; a test whose code opens a configuration of its own has to
 * save them first. Where a session's start must fail, the factory is left out and the scripted
 * shadow-copy provider refuses it.
 */
#include "backup/run/BackupSnapshot.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SettingsSection.h"
#include "common/state/ScanCache.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeThread.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;

const wxString kWriterA = "4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f";
const wxString kWriterB = "a65faa63-5ea8-4ebc-9dbd-a0c4db26912a";
const wxString kWriterC = "afbab4a2-367d-4d15-a586-71dbb18f8485";

BackupSet SetSelecting(const wxString& name, bool selected, const std::vector<wxString>& vssPaths) {
  BackupSet set;
  set.name = name;
  // Seven zeros and the name's first letter make the eight-character first group: "Alpha" gives
  // 0000000a. The file list is looked up by guid, so sets of one test need names with different
  // first letters.
  set.guid = "0000000" + name.Left(1).Lower() + "-0000-0000-0000-000000000000";
  set.selected = selected;
  for (const wxString& path : vssPaths) set.AddPath(path, kSelectionIncluded);
  return set;
}

// A session that starts, offers the writers it is given and records every
// step asked of it.
class RecordingSession : public VssSession {
 public:
  // The step list is held by reference and must outlive the session.
  RecordingSession(std::vector<std::string>& steps, std::vector<wxString> writers, bool snapshotWorks = true)
      : m_steps(steps), m_writers(std::move(writers)), m_snapshotWorks(snapshotWorks) {}

  bool InitializeForBackup() override { return Step("init"); }
  bool StartSnapshotSet(bool selectComponents) override { return Step("start " + Flag(selectComponents)); }
  // The two digits at the end of a step are the volumes flag, then the backed-up flag: "01" adds
  // the component without its volumes and marks it as backed up.
  bool AddComponentByName(const wxString& writer, const wxString& component, bool volumes, bool backedUp) override {
    return Step("component " + Text(writer.Left(4)) + " " + Text(component) + " " + Flag(volumes) + Flag(backedUp));
  }
  bool AddWriterComponents(const wxString& writer, bool volumes, bool backedUp) override {
    return Step("writer " + Text(writer.Left(4)) + " " + Flag(volumes) + Flag(backedUp));
  }
  // False means that no writer choice changed. The callers then save nothing, and a build that
  // asks for a change makes no list.
  bool SelectSystemStateWriters(ConfigurationStore&) override {
    Step("system state");
    return false;
  }
  // Leaves no step, so the expected lists don't depend on how many fixed mount paths the machine
  // has.
  bool AddVolumeToSnapshotSet(const wxString&) override { return m_volumes++ >= 0; }
  // The step is recorded before the result is given, so a failed snapshot appears in the list too.
  bool DoSnapshotSet() override {
    Step("snapshot");
    return m_snapshotWorks;
  }
  bool ReportWriterFailures(const wxString& stage) override { return Step("report " + Text(stage)); }
  void CollectComponentFiles(const ConfigurationStore&, VssComponentFileMap& files) override {
    Step("collect");
    files[0].push_back(VssComponentFile{"C:\\Windows\\System32\\config", "\\\\?\\GLOBALROOT\\s1\\config", "SAM", 10});
  }
  std::vector<wxString> GetWriterIds() const override { return m_writers; }
  // Covers the ways through the enumeration: Registry and Store are selected and owned by a set,
  // Unused has an owner but is not selected, and Elsewhere is selected but has no owner. The last
  // two must add no rows.
  std::vector<VssComponentRef> GetComponents() const override {
    return {{kWriterA, "Registry", true}, {kWriterA, "Unused", false}, {kWriterB, "Store", true},
            {kWriterC, "Elsewhere", true}};
  }
  // The keys must equal "VSS\" + writer id + "\" + component path as the enumeration joins them;
  // the values are indexes into the list of sets.
  std::map<wxString, uint16_t> MapComponentPathsToSets(const ConfigurationStore&) override {
    return {{"VSS\\" + kWriterA + "\\Registry", 0}, {"VSS\\" + kWriterA + "\\Unused", 0},
            {"VSS\\" + kWriterB + "\\Store", 1}};
  }
  // One live directory lacks the closing backslash and the other has it; both must give paths with
  // a single separator, such as C:\Data\Registry\one.db. The snapshot directory S:\x must not
  // reach the list.
  bool ResolveSnapshotFiles(const VssComponentRef& component, VssComponentFileList& files) override {
    files = {VssComponentFile{"C:\\Data\\" + component.path, "S:\\x", "one.db", 100},
             VssComponentFile{"C:\\Data\\" + component.path + "\\", "S:\\x", "two.log", 200}};
    return true;
  }

 private:
  static std::string Flag(bool value) { return value ? "1" : "0"; }
  static std::string Text(const wxString& text) { return std::string(text.utf8_str()); }
  bool Step(const std::string& step) {
    m_steps.push_back(step);
    return true;
  }

  std::vector<std::string>& m_steps;
  std::vector<wxString> m_writers;
  bool m_snapshotWorks;
  int m_volumes = 0;
};

class BackupSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    std::filesystem::create_directories(m_data + "/../config");
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\config"));
    testing_support::InitServiceSettings();
    m_configuration = std::make_unique<ConfigurationStore>(false);
  }
  void TearDown() override {
    // The configuration goes before the settings it was opened under, the reverse of SetUp.
    m_configuration.reset();
    testing_support::ReleaseServiceSettings();
  }

  // The reload makes the new value count for the calls that follow. A failed assertion here leaves
  // only this helper, not the test that called it.
  void SetOption(const wxString& name, DWORD value) {
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    ASSERT_TRUE(options.SetDwordValue(name, value));
    testing_support::ReloadServiceSettings();
  }

  void SetSets(const BackupSetList& sets) {
    m_configuration->sets = std::make_unique<BackupSetCollection>(sets, std::set<wxString>());
  }

  // Empties the queue, so a second call gives only what was sent since. Messages of other types
  // are dropped.
  std::vector<int32_t> Broadcasts() {
    std::vector<int32_t> codes;
    while (auto message = m_broadcast.Pop()) {
      if (auto* generic = dynamic_cast<PipeMessage*>(message.get())) codes.push_back(generic->GetCode());
    }
    return codes;
  }

  // The machine's shadow copies refuse every session's start.
  static void RefuseShadowCopies() {
    platform::testing::WriteSystemConf("vss.provider=scripted\nvss.script.InitializeForBackup=0x80042301\n");
  }

  // Each call of the factory makes a new session over the same m_steps, so the steps of several
  // sessions in one test follow one another.
  VssSessionFactory Recording(std::vector<wxString> writers, bool snapshotWorks = true) {
    return [this, writers, snapshotWorks] {
      return std::make_unique<RecordingSession>(m_steps, writers, snapshotWorks);
    };
  }

  testing_support::ScopedBranding m_branding;
  std::string m_data;
  std::unique_ptr<ConfigurationStore> m_configuration;
  BroadcastQueue m_broadcast;
  std::vector<std::string> m_steps;
};

// "*" takes the writer whole, a component path only that component; a set
// that takes the writer whole is not narrowed by another set's component.
TEST_F(BackupSnapshotTest, CollectsTheWritersAndComponentsOfTheSets) {
  // Beta's Registry adds nothing, since Alpha already takes that writer whole.
  // "VSS\not-a-writer\x" has 18 characters and "VSS\" with a bare writer id has 40; an entry needs
  // at least 42, so both are passed over.
  SetSets({
      SetSelecting("Alpha", true, {"VSS\\" + kWriterA + "\\*", "VSS\\" + kWriterB + "\\Store\\Mail"}),
      SetSelecting("Beta", true, {"VSS\\" + kWriterA + "\\Registry", "VSS\\" + kWriterB + "\\Logs",
                                  "VSS\\not-a-writer\\x", "VSS\\" + kWriterC}),
      SetSelecting("Gamma", false, {"VSS\\" + kWriterC + "\\Elsewhere"}),
  });
  const VssSelectionMap selected = CollectVssSelections(*m_configuration, true, false);
  // The empty list stands for the whole writer. The second writer's components keep the order of
  // the sets that name them.
  const VssSelectionMap expected = {{kWriterA, {}}, {kWriterB, {"Store\\Mail", "Logs"}}};
  EXPECT_EQ(selected, expected);

  const VssSelectionMap unselected = CollectVssSelections(*m_configuration, false, true);
  EXPECT_EQ(unselected, (VssSelectionMap{{kWriterC, {"Elsewhere"}}}));
  EXPECT_EQ(CollectVssSelections(*m_configuration, true, true).size(), 3u);
}

// Open-file backup off (also where no volume is NTFS): no snapshot, no
// message, nothing failed; the file-list build is stopped all the same.
TEST_F(BackupSnapshotTest, WithoutOpenFileBackupThereIsNoSnapshot) {
  SetOption("openfile", 0);
  bool stopped = false;
  RunSnapshot snapshot = TakeSnapshot(*m_configuration, &m_broadcast, [&] { stopped = true; }, Recording({kWriterA}));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(snapshot.session);
  EXPECT_FALSE(snapshot.failed);
  EXPECT_TRUE(m_steps.empty());
  EXPECT_TRUE(Broadcasts().empty());
}

// Here the session can't start: the snapshot is reported failed and the
// run goes on without one.
TEST_F(BackupSnapshotTest, ASessionThatCannotStartFailsTheSnapshot) {
  RefuseShadowCopies();
  CapturingLog capture;
  RunSnapshot snapshot = MakeSnapshot(*m_configuration, &m_broadcast);
  EXPECT_FALSE(snapshot.session);
  EXPECT_TRUE(snapshot.failed);
  EXPECT_TRUE(capture.HasLineStartingWith("E: Failed to initialize VSS backup"));
  // The closing 83 is sent on the failure path as well, so a listener that saw 82 is not left
  // waiting.
  EXPECT_EQ(Broadcasts(), (std::vector<int32_t>{82, 83}));
}

TEST_F(BackupSnapshotTest, TheSelectedComponentsJoinASnapshotOfTheirWriters) {
  SetSets({
      SetSelecting("Alpha", true, {"VSS\\" + kWriterA + "\\*"}),
      SetSelecting("Beta", true, {"VSS\\" + kWriterB + "\\Store"}),
      SetSelecting("Gamma", false, {"VSS\\" + kWriterC + "\\Elsewhere"}),
  });
  // The writer ids of the configuration in another form still match.
  RunSnapshot snapshot =
      MakeSnapshot(*m_configuration, &m_broadcast, Recording({"{" + kWriterB.Upper() + "}"}));
  ASSERT_TRUE(snapshot.session);
  EXPECT_FALSE(snapshot.failed);
  // One matching writer is enough for "start 1", and then the selections of all selected sets are
  // added, even for writers the session didn't offer. The unselected set's component comes after
  // them with "00", not marked as backed up, and still before the snapshot is made.
  const std::vector<std::string> expected = {
      "init", "start 1", "writer 4dc3 01", "component a65f Store 01", "system state",
      "component afba Elsewhere 00", "snapshot", "report Post-Snapshot", "collect"};
  EXPECT_EQ(m_steps, expected);
  ASSERT_EQ(snapshot.componentFiles.size(), 1u);
  EXPECT_EQ(snapshot.componentFiles[0][0].fileName, "SAM");
  EXPECT_EQ(Broadcasts(), (std::vector<int32_t>{82, 83}));
}

TEST_F(BackupSnapshotTest, WithoutMatchingWritersOnlyTheVolumesAreTaken) {
  SetSets({SetSelecting("Alpha", true, {"VSS\\" + kWriterA + "\\*"})});
  RunSnapshot snapshot = MakeSnapshot(*m_configuration, &m_broadcast, Recording({kWriterC}));
  ASSERT_TRUE(snapshot.session);
  // The selected writer is not among those offered, so no component is added, and the writer
  // report and the file collection are left out too.
  EXPECT_EQ(m_steps, (std::vector<std::string>{"init", "start 0", "snapshot"}));
  EXPECT_TRUE(snapshot.componentFiles.empty());
}

TEST_F(BackupSnapshotTest, AFailedSnapshotReportsTheWritersAndEndsTheSession) {
  SetSets({SetSelecting("Alpha", true, {"VSS\\" + kWriterA + "\\*"})});
  RunSnapshot snapshot = MakeSnapshot(*m_configuration, &m_broadcast, Recording({kWriterA}, false));
  EXPECT_FALSE(snapshot.session);
  EXPECT_TRUE(snapshot.failed);
  // The report has to come while the session still exists; nothing is collected after it.
  EXPECT_EQ(m_steps.back(), "report Snapshot Failure");
  EXPECT_EQ(Broadcasts(), (std::vector<int32_t>{82, 83}));
}

// Without backup-set support for the system state, the sets that select
// any of it leave the saved configuration and the file list is emptied.
TEST_F(BackupSnapshotTest, WithoutSetSupportTheSystemStateSetsAreRemoved) {
  SetOption("vssbackupsetsupport", 0);
  // Gamma goes although it is unselected, because the removal looks at every set. Beta stays,
  // having only an ordinary path.
  SetSets({SetSelecting("Alpha", true, {"VSS\\" + kWriterA + "\\*"}), SetSelecting("Beta", true, {}),
           SetSelecting("Gamma", false, {"VSS\\" + kWriterC + "\\Elsewhere"})});
  m_configuration->sets->sets[1].AddPath("C:\\Users", kSelectionIncluded);
  {
    ScanCache cache;
    // The row's guid belongs to none of the sets: the whole list is emptied, not just the rows of
    // the removed sets.
    cache.SetVssFiles({VssFileEntry{"set", "C:\\x", 1}});
  }
  RunSnapshot snapshot = MakeSnapshot(*m_configuration, &m_broadcast, Recording({kWriterA}));
  // The writer is offered and selected, yet the start is "0": without set support no components
  // are chosen.
  EXPECT_EQ(m_steps, (std::vector<std::string>{"init", "start 0", "snapshot"}));
  // A second store shows that the removal was saved and not only made in memory.
  ConfigurationStore saved(true);
  ASSERT_EQ(saved.sets->sets.size(), 1u);
  EXPECT_EQ(saved.sets->sets[0].name, "Beta");
  ScanCache cache;
  EXPECT_TRUE(cache.GetVssFiles("set").empty());
}

// The file list: every selected component that a set selects, resolved on
// the snapshot, under the set's guid.
TEST_F(BackupSnapshotTest, TheFileListHoldsTheSelectedComponentsFiles) {
  SetSets({SetSelecting("Alpha", true, {"VSS\\" + kWriterA + "\\Registry"}),
           SetSelecting("Beta", false, {"VSS\\" + kWriterB + "\\Store"})});
  // The build opens its own configuration, so sets that exist only in the fixture's would not be
  // seen.
  ASSERT_TRUE(m_configuration->Save());
  // Set here so that the last check proves the finished enumeration cleared it.
  SetVssScan(true);
  EXPECT_TRUE(BuildVssFileList(false, Recording({kWriterA, kWriterB})));
  // Beta is unselected but listed all the same. "11" lets the components bring their volumes, as
  // the build adds none itself, and the writers are chosen before the snapshot set starts.
  EXPECT_EQ(m_steps, (std::vector<std::string>{"init", "system state", "start 1", "component 4dc3 Registry 11",
                                               "component a65f Store 11", "snapshot"}));
  ConfigurationStore saved(true);
  ScanCache cache;
  const VssFileList alpha = cache.GetVssFiles(saved.sets->sets[0].guid);
  ASSERT_EQ(alpha.size(), 2u);
  EXPECT_EQ(alpha[0].path, "C:\\Data\\Registry\\one.db");
  EXPECT_EQ(alpha[1].path, "C:\\Data\\Registry\\two.log");
  EXPECT_EQ(alpha[1].size, 200);
  EXPECT_EQ(cache.GetVssFiles(saved.sets->sets[1].guid).size(), 2u);
  EXPECT_FALSE(GetVssScan());
}

TEST_F(BackupSnapshotTest, TheFileListIsNotBuiltWithoutAWorkingSession) {
  RefuseShadowCopies();
  CapturingLog capture;
  EXPECT_FALSE(BuildVssFileList(false));
  EXPECT_TRUE(capture.HasLineStartingWith("E: Could not build VSS file list - VSS initialization failed"));
  // Nothing selected, or nothing changed when only a change asks for it.
  EXPECT_FALSE(BuildVssFileList(false, Recording({kWriterA})));
  // The recording session reports no changed writers, so the build ends before it looks at the
  // selections.
  EXPECT_FALSE(BuildVssFileList(true, Recording({kWriterA})));
}

}  // namespace
