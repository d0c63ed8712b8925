// The session over the layer's scripted shadow-copy provider: each test
// scripts the provider in its machine root's system.conf, gives the session
// writers of its own in the configuration directory, and counts the
// interface calls the provider saw. The 250 ms step of the waits is the
// session's one sleep, which the tests replace to count the polls.
#include "backup/vss/VssSession.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "platform/paths.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/volumes.h"
#include "platform/vss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {
namespace vss_session_tests {

using testing_support::CapturingLog;
namespace fs = std::filesystem;

constexpr const char* kFixtureWriterId = "1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

// A writer of the tests': "Top" (selectable, notified of the backup's end)
// with "Below" under it, whose file names Top's folder in another case,
// and "Apart" (selectable) on a second drive.
constexpr const char* kFixtureWriter = R"(<?xml version="1.0"?>
<WRITER_METADATA writerId="1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0" name="Fixture Writer" usage="SYSTEMSERVICE" source="OTHER">
  <COMPONENT type="filegroup" logicalPath="Sys" name="Top" caption="The top" notifyOnBackupComplete="yes" selectable="yes">
    <FILE_LIST path="Q:\sys" filespec="*" recursive="no"/>
  </COMPONENT>
  <COMPONENT type="filegroup" logicalPath="Sys\Below" name="Below" caption="Under the top" selectable="no">
    <FILE_LIST path="q:\SYS" filespec="*.dat" recursive="yes"/>
  </COMPONENT>
  <COMPONENT type="filegroup" logicalPath="Apart" name="Apart" caption="Elsewhere" selectable="yes">
    <FILE_LIST path="R:\apart" filespec="*" recursive="no"/>
  </COMPONENT>
  <RESTORE_METHOD method="VSS_RME_RESTORE_IF_CAN_REPLACE" writerRestore="VSS_WRE_NEVER"/>
</WRITER_METADATA>
)";

class VssSessionTest : public ::testing::Test {
 protected:
  // The product key name the settings live under comes from the branding.
  testing_support::ScopedBranding m_branding;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &m_data));
    const fs::path q = fs::path(m_data).parent_path();
    fs::create_directories(q / "config" / "writers");
    fs::create_directories(q / "sys");
    std::ofstream(q / "config" / "writers" / "fixture.xml") << kFixtureWriter;
    m_r = platform::testing::MakeTestDirectory("r");
    fs::create_directories(fs::path(m_r) / "apart");
    ASSERT_TRUE(platform::SetDriveMapping(L'R', m_r));
    RegistryKey root(GetMachineRegistryPath());
    ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\config"));
    testing_support::InitServiceSettings();
    Script("");
  }
  void TearDown() override { testing_support::ReleaseServiceSettings(); }

  // The scripted provider with these script lines; the calls counted afresh.
  void Script(const std::string& lines) {
    platform::testing::WriteSystemConf("vss.provider=scripted\n" + lines);
    platform::ResetVssScriptedCallCounts();
  }
  void SetVssTimeout(int seconds) {
    RegistryKey options(GetMachineRegistryPath() + "\\options");
    ASSERT_TRUE(options.Create());
    ASSERT_TRUE(options.SetDwordValue("vsstimeout", static_cast<DWORD>(seconds)));
    testing_support::ReloadServiceSettings();
  }
  // A session whose polls are counted; the poll numbered stopAt (from 1)
  // finds the thread asked to stop.
  std::unique_ptr<VssSession> NewSession(unsigned stopAt = 0) {
    auto session = std::make_unique<VssSession>();
    session->SetPollSleep([this, stopAt](DWORD milliseconds) {
      EXPECT_EQ(milliseconds, 250u);
      return ++m_polls != stopAt;
    });
    return session;
  }
  static unsigned Calls(const char* method) { return platform::VssScriptedCallCount(method); }

  static const VssWriterRecord* FixtureWriter(const VssSession& session, size_t* index = nullptr) {
    const VssWriterList& writers = session.GetWriters();
    for (size_t i = 0; i < writers.size(); ++i) {
      if (GuidToString(writers[i].writerId, false) != kFixtureWriterId) continue;
      if (index) *index = i;
      return &writers[i];
    }
    return nullptr;
  }
  static GUID FixtureId() {
    GUID id;
    std::wstring text = wxString(kFixtureWriterId).ToStdWstring();
    EXPECT_EQ(UuidFromStringW(reinterpret_cast<RPC_WSTR>(&text[0]), &id), RPC_S_OK);
    return id;
  }

  std::string m_data;
  std::string m_r;
  unsigned m_polls = 0;
};

// The waits' limit is max(30, vsstimeout) seconds in steps of 250 ms; an
// operation that never ends is cancelled there.
TEST_F(VssSessionTest, AWaitPollsUntilItsLimitThenCancels) {
  struct Case {
    int vsstimeout;
    unsigned polls;
  } const cases[] = {{0, 120}, {10, 120}, {30, 120}, {600, 2400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vsstimeout);
    SetVssTimeout(c.vsstimeout);
    Script("vss.async.GatherWriterMetadata=never\n");
    m_polls = 0;
    CapturingLog log;
    {
      std::unique_ptr<VssSession> session = NewSession();
      EXPECT_FALSE(session->InitializeForBackup());
      EXPECT_EQ(session->GetLastVssResult(), VSS_S_ASYNC_CANCELLED);
    }
    EXPECT_EQ(m_polls, c.polls);
    EXPECT_EQ(Calls("QueryStatus"), c.polls);
    EXPECT_EQ(Calls("Cancel"), 1u);
    EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"E: VSS timeout",
                                                                "W: Failed GatherWriterMetadata AsyncWait: 0004230b"}));
  }
}

// How each ending of an asynchronous operation reads, on the session's
// start (whose gathering of the writers must finish).
TEST_F(VssSessionTest, TheOutcomeOfAWaitDecidesTheStart) {
  struct Case {
    const char* behaviour;
    bool started;
    unsigned polls;
    int32_t lastResult;  // after the start
    std::vector<std::string> log;
  } const cases[] = {
      {"finish", true, 0, VSS_S_ASYNC_FINISHED, {}},
      {"pending:5", true, 5, VSS_S_ASYNC_FINISHED, {}},
      {"fail:0x80042306", false, 0, static_cast<int32_t>(0x80042306),
       {"W: Failed GatherWriterMetadata AsyncWait: 80042306"}},
      {"pending:3,fail:0x80042306", false, 3, static_cast<int32_t>(0x80042306),
       {"W: Failed GatherWriterMetadata AsyncWait: 80042306"}},
      // The writers' infrastructure was busy; a second wait that ends well,
      // or with the same code again, lets the operation count as finished.
      {"infrastructure", true, 0, VSS_S_ASYNC_FINISHED,
       {"V: VSS_E_WRITER_INFRASTRUCTURE", "V: VSS_E_WRITER_INFRASTRUCTURE: 0x00000000 0x00000000 0x80042318"}},
      {"infrastructure:0x80042318", true, 0, VSS_S_ASYNC_FINISHED,
       {"V: VSS_E_WRITER_INFRASTRUCTURE", "V: VSS_E_WRITER_INFRASTRUCTURE: 0x80042318 0x00000000 0x80042318"}},
      {"pending:2,infrastructure:0x80004005", false, 2, static_cast<int32_t>(0x80004005),
       {"V: VSS_E_WRITER_INFRASTRUCTURE", "V: VSS_E_WRITER_INFRASTRUCTURE: 0x80004005 0x00000000 0x80042318",
        "W: Failed GatherWriterMetadata AsyncWait: 80004005"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    Script(std::string("vss.async.GatherWriterMetadata=") + c.behaviour + "\n");
    m_polls = 0;
    CapturingLog log(CapturingLog::kVerbose);
    std::unique_ptr<VssSession> session = NewSession();
    EXPECT_EQ(session->InitializeForBackup(), c.started);
    EXPECT_EQ(m_polls, c.polls);
    EXPECT_EQ(Calls("Cancel"), 0u);
    // The start's last wait is the writers' status when it got that far.
    if (!c.started) {
      EXPECT_EQ(session->GetLastVssResult(), c.lastResult);
    }
    std::vector<std::string> lines;
    for (const std::string& line : log.LevelledMessages(true)) {
      if (line.find("VSS") != std::string::npos || line.rfind("W: ", 0) == 0 || line.rfind("E: ", 0) == 0)
        lines.push_back(line);
    }
    EXPECT_EQ(lines, c.log);
    EXPECT_EQ(c.started, FixtureWriter(*session) != nullptr);
  }
}

// A stop request at any poll cancels the operation, which fails with -9.
TEST_F(VssSessionTest, AStopDuringAWaitCancelsTheOperation) {
  Script("vss.async.GatherWriterMetadata=pending:10\n");
  {
    std::unique_ptr<VssSession> session = NewSession(3);
    EXPECT_FALSE(session->InitializeForBackup());
    EXPECT_EQ(session->GetLastVssResult(), kVssStopped);
  }
  EXPECT_EQ(m_polls, 3u);
  EXPECT_EQ(Calls("Cancel"), 1u);

  // The same while the snapshots are taken: the set is aborted.
  Script("vss.async.DoSnapshotSet=never\n");
  m_polls = 0;
  {
    std::unique_ptr<VssSession> session = NewSession(2);
    ASSERT_TRUE(session->InitializeForBackup());
    ASSERT_TRUE(session->StartSnapshotSet(false));
    ASSERT_TRUE(session->AddVolumeToSnapshotSet("Q:\\"));
    EXPECT_FALSE(session->DoSnapshotSet());
    EXPECT_EQ(session->GetLastVssResult(), kVssStopped);
    EXPECT_EQ(Calls("Cancel"), 1u);
  }
  EXPECT_EQ(m_polls, 2u);
  // Once by the failed step, once by the end of a set still in progress.
  EXPECT_EQ(Calls("AbortBackup"), 2u);
}

TEST_F(VssSessionTest, SetContextMayBeNotImplemented) {
  struct Case {
    const char* result;
    bool started;
    std::vector<std::string> log;
  } const cases[] = {
      {"0x80004001", true, {}},
      {"0x8004231b", false, {"W: Failed SetContext: 8004231b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Script(std::string("vss.script.SetContext=") + c.result + "\n");
    CapturingLog log;
    VssSession session;
    EXPECT_EQ(session.InitializeForBackup(), c.started);
    EXPECT_EQ(Calls("SetContext"), 1u);
    EXPECT_EQ(log.LevelledMessages(), c.log);
  }
}

TEST_F(VssSessionTest, StepsOfAFailedStartAreRefused) {
  Script("vss.script.InitializeForBackup=0x80042301\n");
  CapturingLog log;
  VssSession session;
  EXPECT_FALSE(session.InitializeForBackup());
  EXPECT_FALSE(session.StartSnapshotSet(true));
  EXPECT_FALSE(session.DoSnapshotSet());
  EXPECT_FALSE(session.BackupComplete(true));
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"W: Failed InitializeForBackup: 80042301",
                                                              "W: StartSnapshotSet(): VSS is not initialized"}));
}

// One volume is one snapshot, by whatever mount path or spelling it is
// added; every volume's snapshot reads the same path below it.
TEST_F(VssSessionTest, AVolumeJoinsTheSetOnce) {
  wchar_t qVolume[MAX_PATH];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"Q:\\", qVolume, MAX_PATH));
  VssSession session;
  ASSERT_TRUE(session.InitializeForBackup());
  ASSERT_TRUE(session.StartSnapshotSet(false));
  for (const wxString& path : {wxString("Q:\\"), wxString(qVolume), wxString(qVolume).Upper(), wxString("q:\\")})
    EXPECT_TRUE(session.AddVolumeToSnapshotSet(path)) << path;
  EXPECT_EQ(Calls("AddToSnapshotSet"), 1u);
  EXPECT_EQ(session.GetSnapshots().size(), 1u);

  ASSERT_TRUE(session.DoSnapshotSet());
  EXPECT_GT(session.GetSnapshotTime(""), 0);
  EXPECT_EQ(session.GetSnapshotTime("Q:\\"), session.GetSnapshotTime(""));
  EXPECT_EQ(session.GetSnapshotTime("R:\\"), -1);
  EXPECT_EQ(session.GetSnapshotPath("Q:\\", "\\data\\x.txt"), "\\\\?\\Q:\\data\\x.txt");
  CapturingLog log;
  EXPECT_EQ(session.GetSnapshotPath("R:\\", "\\x"), "");
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"W: volume 'R:\\' is not in the snapshot set"}));
  EXPECT_TRUE(session.BackupComplete(true));
}

TEST_F(VssSessionTest, NoSnapshotsHaveNoTime) {
  VssSession session;
  ASSERT_TRUE(session.InitializeForBackup());
  ASSERT_TRUE(session.StartSnapshotSet(false));
  ASSERT_TRUE(session.DoSnapshotSet());
  EXPECT_EQ(session.GetSnapshotTime(""), -1);
  EXPECT_EQ(session.GetSnapshotTime("Q:\\"), -1);
}

// A set that was started is aborted when the session goes before its
// snapshots were taken, and only then.
TEST_F(VssSessionTest, DestroyingASessionAbortsAnUnfinishedSetOnce) {
  struct Case {
    const char* what;
    const char* script;
    bool start;
    bool take;
    unsigned aborts;
  } const cases[] = {
      {"never started", "", false, false, 0},
      {"started, not taken", "", true, false, 1},
      {"taken", "", true, true, 0},
      // The failed step aborts, and the set is still in progress.
      {"preparation failed", "vss.async.PrepareForBackup=fail:0x80042306\n", true, true, 2},
      {"snapshot failed to start", "vss.script.DoSnapshotSet=0x80042306\n", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.script);
    {
      VssSession session;
      ASSERT_TRUE(session.InitializeForBackup());
      if (c.start) {
        ASSERT_TRUE(session.StartSnapshotSet(false));
      }
      if (c.take) {
        ASSERT_TRUE(session.AddVolumeToSnapshotSet("Q:\\"));
        EXPECT_EQ(session.DoSnapshotSet(), c.aborts == 0);
      }
    }
    EXPECT_EQ(Calls("AbortBackup"), c.aborts);
  }
}

// A snapshot whose time ran out is cancelled; that is no failure of the
// wait, but the cancelled set has no snapshots, so their properties fail
// and the set is aborted.
TEST_F(VssSessionTest, ASnapshotThatTimesOutFailsAtItsProperties) {
  SetVssTimeout(0);
  Script("vss.async.DoSnapshotSet=never\n");
  CapturingLog log;
  {
    std::unique_ptr<VssSession> session = NewSession();
    ASSERT_TRUE(session->InitializeForBackup());
    ASSERT_TRUE(session->StartSnapshotSet(false));
    ASSERT_TRUE(session->AddVolumeToSnapshotSet("Q:\\"));
    EXPECT_FALSE(session->DoSnapshotSet());
    EXPECT_EQ(session->GetLastVssResult(), static_cast<int32_t>(VSS_E_OBJECT_NOT_FOUND));
    EXPECT_EQ(Calls("AbortBackup"), 1u);
  }
  EXPECT_EQ(m_polls, 120u);
  EXPECT_EQ(Calls("Cancel"), 1u);
  EXPECT_EQ(Calls("AbortBackup"), 1u);
  EXPECT_EQ(log.LevelledMessages(),
            (std::vector<std::string>{"E: VSS timeout", "W: Failed GetSnapshotProperties: 80042308"}));
}

// --- The writers' records and the components of the backup --------------------------

TEST_F(VssSessionTest, TheWritersMetadataIsReadIntoRecords) {
  VssSession session;
  ASSERT_TRUE(session.InitializeForBackup());
  size_t index = 0;
  const VssWriterRecord* writer = FixtureWriter(session, &index);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->name, "Fixture Writer");
  EXPECT_EQ(writer->usage, VSS_UT_SYSTEMSERVICE);
  EXPECT_EQ(writer->source, VSS_ST_OTHER);
  EXPECT_EQ(writer->restoreMethod.method, VSS_RME_RESTORE_IF_CAN_REPLACE);
  EXPECT_EQ(writer->restoreMethod.writerRestore, VSS_WRE_NEVER);
  // The status gathered at the start.
  EXPECT_EQ(writer->state, VSS_WS_STABLE);
  EXPECT_EQ(writer->failure, S_OK);
  ASSERT_EQ(writer->components.size(), 3u);
  const VssComponentRecord& top = writer->components[0];
  EXPECT_EQ(top.name, "Top");
  EXPECT_EQ(top.logicalPath, "Sys");
  EXPECT_EQ(top.caption, "The top");
  EXPECT_EQ(top.type, VSS_CT_FILEGROUP);
  EXPECT_TRUE(top.selectable);
  EXPECT_TRUE(top.notifyOnBackupComplete);
  EXPECT_FALSE(top.added || top.included || top.backUpFiles || top.addFailed);
  ASSERT_EQ(writer->components[1].files.size(), 1u);
  const VssFileDescriptor& below = writer->components[1].files[0];
  EXPECT_EQ(below.path, "q:\\SYS");
  EXPECT_EQ(below.filespec, "*.dat");
  EXPECT_TRUE(below.recursive);
  EXPECT_EQ(below.alternateLocation, "");
  EXPECT_NE(session.GetWriterMetadataXml(index).find(kFixtureWriterId), wxString::npos);
  EXPECT_EQ(session.GetWriterMetadataXml(session.GetWriters().size()), "");
}

TEST_F(VssSessionTest, ComponentsAreAddedOnceAndBringThoseBelowThem) {
  const GUID id = FixtureId();
  VssSession session;
  ASSERT_TRUE(session.InitializeForBackup());
  ASSERT_TRUE(session.StartSnapshotSet(true));
  size_t w = 0;
  ASSERT_NE(FixtureWriter(session, &w), nullptr);
  const VssComponentList& components = session.GetWriters()[w].components;

  // The whole writer: its eligible components go into the document, with
  // the volumes of all their files (Q: named twice, in two spellings).
  EXPECT_TRUE(session.AddWriterComponents(id, true, false));
  EXPECT_EQ(Calls("AddComponent"), 2u);
  EXPECT_EQ(Calls("AddToSnapshotSet"), 2u);
  EXPECT_EQ(session.GetSnapshots().size(), 2u);
  struct Flags {
    bool added, included, backUpFiles;
  } const afterWhole[] = {{true, true, false}, {false, true, false}, {true, true, false}};
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(components[c].added, afterWhole[c].added) << c;
    EXPECT_EQ(components[c].included, afterWhole[c].included) << c;
    EXPECT_EQ(components[c].backUpFiles, afterWhole[c].backUpFiles) << c;
  }
  EXPECT_FALSE(VssSession::IsWriterInvolved(session.GetWriters()[w]));

  // A second adding, by a name in another case, calls nothing more but
  // marks the files of the component and of the one below it.
  EXPECT_TRUE(session.AddComponentByName(id, "TOP", true, true));
  EXPECT_EQ(Calls("AddComponent"), 2u);
  EXPECT_EQ(Calls("AddToSnapshotSet"), 2u);
  EXPECT_TRUE(components[0].backUpFiles);
  EXPECT_TRUE(components[1].backUpFiles);
  EXPECT_FALSE(components[2].backUpFiles);
  EXPECT_TRUE(VssSession::IsWriterInvolved(session.GetWriters()[w]));

  CapturingLog log;
  EXPECT_FALSE(session.AddComponentByName(id, "Nothing", false, true));
  EXPECT_FALSE(session.AddComponentByName(GUID{}, "Top", false, true));
  EXPECT_FALSE(session.AddWriterComponents(GUID{}, false, true));
  EXPECT_FALSE(session.AddComponentByName(wxString("not a writer id"), "Top", false, true));
  EXPECT_EQ(log.LevelledMessages(),
            (std::vector<std::string>{"W: Writer 1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0 has no component named Nothing"}));
  EXPECT_NE(session.GetBackupComponentsXml(), "");
  EXPECT_TRUE(session.DoSnapshotSet());
  EXPECT_TRUE(session.BackupComplete(true));
  // Only the added component that asked to hear of it.
  EXPECT_EQ(Calls("SetBackupSucceeded"), 1u);
}

TEST_F(VssSessionTest, AFailedAddMarksTheComponentAndItsWriter) {
  Script("vss.script.AddComponent=0x80042308\n");
  VssSession session;
  ASSERT_TRUE(session.InitializeForBackup());
  ASSERT_TRUE(session.StartSnapshotSet(true));
  size_t w = 0;
  ASSERT_NE(FixtureWriter(session, &w), nullptr);
  CapturingLog log;
  EXPECT_FALSE(session.AddComponentByName(wxString(kFixtureWriterId), "Apart", true, true));
  const VssComponentRecord& apart = session.GetWriters()[w].components[2];
  EXPECT_TRUE(apart.addFailed);
  EXPECT_FALSE(apart.added || apart.included || apart.backUpFiles);
  EXPECT_TRUE(VssSession::IsWriterInvolved(session.GetWriters()[w]));
  EXPECT_EQ(Calls("AddToSnapshotSet"), 0u);
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{
                                        "W: Failed AddComponent for component Apart of writer Fixture Writer: 80042308"}));
}

// The writers' failures that concern the backup are logged with the stage.
TEST_F(VssSessionTest, InvolvedWritersThatFailedAreReported) {
  Script(std::string("vss.writerstatus.") + kFixtureWriterId + "=8,0x800423f4\n");
  VssSession session;
  ASSERT_TRUE(session.InitializeForBackup());
  ASSERT_TRUE(session.StartSnapshotSet(true));
  size_t w = 0;
  ASSERT_NE(FixtureWriter(session, &w), nullptr);
  CapturingLog log;
  // Not involved yet: nothing to report.
  EXPECT_TRUE(session.ReportWriterFailures("Post-Snapshot"));
  ASSERT_TRUE(session.AddComponentByName(wxString(kFixtureWriterId), "Apart", false, true));
  ASSERT_TRUE(session.DoSnapshotSet());
  EXPECT_EQ(session.GetWriters()[w].state, VSS_WS_FAILED_AT_PREPARE_SNAPSHOT);
  EXPECT_FALSE(session.ReportWriterFailures("Post-Snapshot"));
  const std::vector<wxString> messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Post-Snapshot: Fixture Writer: VSS_WS_FAILED_AT_PREPARE_SNAPSHOT [800423f4]"),
            1);
}

TEST_F(VssSessionTest, TheWritersIdsAreTheirClassIds) {
  VssSession session;
  ASSERT_TRUE(session.InitializeForBackup());
  const std::vector<wxString> ids = session.GetWriterIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), wxString(kFixtureWriterId)), 1);
}

// --- The staging directories of system-state restores ---------------------------------

TEST(CleanUpVssRestoreStaging, RemovesOnlyOldStagingDirectories) {
  testing_support::ScopedBranding branding;
  InitOptionsSettings();
  const std::string temp = platform::testing::MakeTestDirectory("temp");
  ASSERT_TRUE(platform::SetDriveMapping(L'T', temp));
  platform::testing::ScopedEnvironment variable("TEMP", "T:\\");
  InitTempDirs();
  const TempDirList directories = GetTempDirs();
  ASSERT_FALSE(directories.empty());
  std::string tempLinux;
  ASSERT_TRUE(platform::WindowsPathToLinux(directories.front().directory.ToStdWstring(), tempLinux));

  const fs::path old = fs::path(tempLinux) / "nbrestore_old";
  const fs::path fresh = fs::path(tempLinux) / "nbrestore_fresh";
  const fs::path other = fs::path(tempLinux) / "other_old";
  for (const fs::path& directory : {old, fresh, other}) {
    fs::create_directories(directory / "sub");
    std::ofstream(directory / "sub" / "file") << "x";
  }
  // An old staging directory holding a link out of it: the link goes, its
  // target stays.
  const fs::path outside = fs::path(temp) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::create_directory_symlink(outside, old / "link");
  const auto sixDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 6);
  fs::last_write_time(old, sixDaysAgo);
  fs::last_write_time(other, sixDaysAgo);

  CleanUpVssRestoreStaging();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh / "sub" / "file"));
  EXPECT_TRUE(fs::exists(other / "sub" / "file"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  ReleaseOptionsSettings();
}

}  // namespace vss_session_tests
}  // namespace
