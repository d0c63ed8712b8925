#include "backup/run/BackupAgent.h"

#include "backup/changes/FilterDevice.h"
#include "backup/changes/FilterHandler.h"
#include "backup/changes/FilterLogUpdater.h"
#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/changes/testing/MonitorDaemon.h"
#include "backup/encoding/CipherSteps.h"
#include "backup/encoding/EncodingResults.h"
#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/ClientUpdate.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/protocol/testing/UploadObjects.h"
#include "backup/run/testing/BackupAgentFixture.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/ProgramLogSettings.h"
#include "common/settings/UserKeys.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/FileStateStore.h"
#include "common/state/HistoryStore.h"
#include "common/state/PageMap.h"
#include "common/state/RdiffSignature.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/PipeClients.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "common/transport/UpdatePipeMessage.h"
#include "platform/change_watch.h"
#include "platform/handles.h"
#include "platform/protected_settings.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/DigestCheck.h"
#include "platform/testing/FakeLogind.h"
#include "platform/testing/Files.h"
#include "platform/testing/PrivateSystemBus.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/ScopedTmpfsMount.h"
#include "platform/volumes.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/WaitFor.h"
#include "testserver/testing/ServerDump.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace backup_agent_tests {

using account_request_testing::kPassword;
using account_request_testing::PasswordBytes;
using backup_agent_testing::BackupAgentEndTest;
using backup_agent_testing::BackupAgentTest;
using backup_agent_testing::FrameCodes;
using backup_agent_testing::kEmptyRunCodes;
using backup_agent_testing::RunOutcome;
using backup_agent_testing::WithoutStages;
using data_connection_testing::DataServerTest;
using testing_support::CapturingLog;

TEST_F(BackupAgentTest, AnEmptySelectionRunsToItsHistoryRowWithTheCodesInOrder) {
  const RunOutcome run = RunAgent();
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(kEmptyRunCodes, FrameCodes(run.codes));
  ASSERT_FALSE(run.broadcasts.empty());
  EXPECT_EQ("0 0 0 1 ", run.broadcasts.front()) << "started by a client, its reason in value2";
  EXPECT_TRUE(run.mutexReleased);
  const auto row = LatestRun();
  ASSERT_TRUE(row);
  EXPECT_EQ(0, row->result);
  EXPECT_EQ(1, row->type);
  // The end's rotation of the program log opens it where the service had
  // none: the end line is in the file.
  const std::string programLog = platform::testing::ReadFileBytes(data_ + "/nb.log");
  EXPECT_NE(std::string::npos, programLog.find("Finished backup with code: 0x00000000 0")) << programLog;
  EXPECT_EQ(0, GetInterruptedSize() == -1 ? 0 : 1) << "no interrupted bytes kept";
  EXPECT_FALSE(GetRebase()) << "the first run rebased once";
  EXPECT_EQ(1u, CountRequests("/client/machine_set_encryption")) << "the local type told to the servers";
  EXPECT_EQ(1u, CountRequests("/client/log_transfer")) << "the run's own row reported";
  EXPECT_TRUE(waits_.empty());

  const RunOutcome second = RunAgent();
  EXPECT_EQ(0, second.result);
  EXPECT_EQ(2u, CountRequests("/client/log_transfer")) << "only the new row: the first was flagged reported";
}

// A file sent by one run and written since, as the change journal says,
// goes again in the next: the run takes the journal's changes up to its
// own time.
TEST_F(BackupAgentTest, AFileTheJournalNamesAsWrittenIsSentAgainByTheNextRun) {
  const std::string folder = std::filesystem::path(data_).parent_path().string() + "/files";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/written.txt";
  std::ofstream(file, std::ios::binary) << std::string(10000, 'a');
  ASSERT_TRUE(SaveOneSet("Files", "Q:\\files"));
  // The send stage's generic 13 for the file (the run's own files go too).
  const auto sentFiles = [](const RunOutcome& run) {
    return std::count_if(run.broadcasts.begin(), run.broadcasts.end(), [](const std::string& message) {
      return message.rfind("13 ", 0) == 0 && message.find("written.txt") != std::string::npos;
    });
  };
  const RunOutcome first = RunAgent();
  ASSERT_EQ(0, first.result);
  EXPECT_EQ(1, sentFiles(first));

  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(5000);
    out << "written";
  }
  {
    FilterLogUpdater writer;
    const int64_t id = writer.FindFileId(SplitDevicePath("Q:\\files\\written.txt"));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(writer.AddOperation(id, kChangeWrite, static_cast<int64_t>(GetCurrentFileTime()), 5000, 5007));
    ASSERT_TRUE(writer.Commit());
  }
  const RunOutcome second = RunAgent();
  ASSERT_EQ(0, second.result);
  EXPECT_EQ(1, sentFiles(second)) << "the written file goes again";
}

// The run lets go of its file set before the stages and of its details
// once the history holds them: every file still comes out in the history,
// once, under its own name, with what the stages made of it.
TEST_F(BackupAgentTest, ARunOverManyFilesStoresEveryFilesDetailUnderItsName) {
  constexpr int kFolders = 3;
  constexpr int kFilesPerFolder = 120;
  const std::string root = std::filesystem::path(data_).parent_path().string() + "/many";
  std::map<wxString, int64_t> sizes;  // the history's name -> the file's size
  for (int folder = 0; folder < kFolders; ++folder) {
    const std::string directory = root + "/d" + std::to_string(folder);
    std::filesystem::create_directories(directory);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const std::string name = "f" + std::to_string(file) + ".bin";
      const size_t size = static_cast<size_t>(folder * 1000 + file * 7 + 1);
      std::ofstream(directory + "/" + name, std::ios::binary) << std::string(size, static_cast<char>('a' + file % 26));
      sizes[wxString::Format("Q:\\many\\d%d\\%s", folder, wxString(name))] = static_cast<int64_t>(size);
    }
  }
  ASSERT_TRUE(SaveOneSet("Many", "Q:\\many"));
  const RunOutcome run = RunAgent();
  ASSERT_EQ(0, run.result);
  const auto row = LatestRun();
  ASSERT_TRUE(row);
  EXPECT_GE(row->files, static_cast<int64_t>(sizes.size()));

  HistoryStore history;
  HistoryDetailSlots details;
  history.LoadBackupDetails(row->id, 0, HistoryStore::kAll, HistorySort(), details);
  std::map<wxString, int> seen;
  for (const auto& detail : details) {
    ASSERT_TRUE(detail);
    const auto file = sizes.find(detail->fileName);
    if (file == sizes.end()) continue;  // the service's own files
    ++seen[detail->fileName];
    EXPECT_EQ(file->second, detail->fileSize) << detail->fileName;
    const int32_t sent = history_detail::kPrepared | history_detail::kSent | history_detail::kWhole;
    EXPECT_EQ(sent, detail->flags & sent) << detail->fileName;
  }
  EXPECT_EQ(sizes.size(), seen.size());
  for (const auto& [name, count] : seen) EXPECT_EQ(1, count) << name;

  // The next run of the same machine finds the states the first one left.
  const RunOutcome second = RunAgent();
  EXPECT_EQ(0, second.result);
}

TEST_F(BackupAgentTest, ARecentMapEndsARunWithNothingToDoAfterTheTotals) {
  {
    SettingsSection state("state", true);
    state.SetString("lastsimplemap", FormatSettingsDate(wxDateTime::Now()));
  }
  ReloadSettings();
  const RunOutcome run = RunAgent();
  EXPECT_EQ(0, run.result);
  const std::vector<int32_t> expected = {
      PipeCode::kBackupStarted,         PipeCode::kManifestSyncStarted,     PipeCode::kScanStarted,
      PipeCode::kScanFinished,          PipeCode::kFileStateCheckStarted, PipeCode::kFileStateCheckSucceeded, PipeCode::kTotalsKnown,
      PipeCode::kSendTotalGrew,         PipeCode::kRecordingStarted,        PipeCode::kRecordingEnded,
      PipeCode::kBackupEnded,           PipeCode::kHistoryWritten};
  EXPECT_EQ(expected, run.codes) << "no stage ran";
}

// Files whose fragment files find no room in the temporary folder (a small
// file system of its own, full) are not sent: the run ends with the
// prepare stage's failure, and its history row, its end message and the
// transfer report count none of them as backed up; neither the manifest
// nor the file states take them for sent. Once the folder has room the
// next run sends them all.
TEST_F(BackupAgentTest, FilesThatFindNoRoomForTheirFragmentsEndTheRunAndNoneIsRecordedAsSent) {
  REQUIRE_ROOT();
  const std::string folder = std::filesystem::path(data_).parent_path().string() + "/files";
  std::filesystem::create_directories(folder);
  // Large enough that their fragments go to files rather than memory.
  constexpr int kFiles = 6;
  constexpr size_t kSize = 700000;
  std::vector<wxString> paths;
  for (int i = 0; i < kFiles; ++i) {
    std::mt19937 random(100 + i);
    std::string bytes(kSize, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string name = "big" + std::to_string(i) + ".bin";
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    paths.push_back(wxString::FromUTF8("Q:\\files\\" + name));
  }
  ASSERT_TRUE(SaveOneSet("Files", "Q:\\files"));
  const auto ended = [](const RunOutcome& run) -> const PipeMessage* {
    for (const auto& message : run.messages) {
      const auto* generic = dynamic_cast<const PipeMessage*>(message.get());
      if (generic && generic->GetCode() == PipeCode::kBackupEnded) return generic;
    }
    return nullptr;
  };
  const auto serverFiles = [this] {
    size_t count = 0;
    for (const auto& manifest : testserver_testing::ParseServerDump(Control("dump")))
      for (const auto& file : manifest.files) count += file.first.rfind("Q:\\files\\", 0) == 0 ? 1 : 0;
    return count;
  };

  {
    platform::testing::ScopedTmpfsMount full(tempDirectory_, "256k");
    ASSERT_TRUE(full.Mounted()) << full.Why();
    std::filesystem::permissions(tempDirectory_, std::filesystem::perms::owner_all);
    InitTempDirs();
    const RunOutcome run = RunAgent();
    EXPECT_EQ(encoding_result::kResultNoFragmentFile, run.result);
    const PipeMessage* end = ended(run);
    ASSERT_TRUE(end);
    EXPECT_EQ(encoding_result::kResultNoFragmentFile, end->GetValue());
    EXPECT_EQ(0, end->GetValue2()) << "no file counted as backed up";
    EXPECT_EQ(0, end->GetValue64()) << "no byte counted as backed up";
    const auto row = LatestRun();
    ASSERT_TRUE(row);
    EXPECT_EQ(encoding_result::kResultNoFragmentFile, row->result);
    EXPECT_EQ(0, row->countedFiles);
    EXPECT_EQ(0, row->flag2Files) << "none sent";
    EXPECT_EQ(0, row->flag4Files - row->flag32And4Files) << "none reported as sent whole";
    EXPECT_EQ(0u, serverFiles());
    SqliteManifestRef manifest = OpenManifest(wxString(), true);
    ASSERT_TRUE(manifest && manifest->IsOpen());
    FileStateStore states;
    for (const wxString& path : paths) {
      EXPECT_FALSE(manifest->QueryFile(path, -1)) << path;
      EXPECT_EQ(FileStateStore::kStateToSend, states.GetFileState(path)) << path;
    }
  }
  InitTempDirs();
  const RunOutcome again = RunAgent();
  EXPECT_EQ(0, again.result);
  const PipeMessage* end = ended(again);
  ASSERT_TRUE(end);
  EXPECT_EQ(kFiles, end->GetValue2());
  EXPECT_EQ(static_cast<size_t>(kFiles), serverFiles());
}

TEST_F(BackupAgentTest, InterruptedBytesCountOnceInTheTotals) {
  SetInterruptedSize(5000);
  const RunOutcome run = RunAgent();
  EXPECT_EQ(0, run.result);
  std::vector<std::string> totals;
  const auto isStart = [](const std::string& line) { return line.rfind("60 ", 0) == 0 || line.rfind("61 ", 0) == 0; };
  const auto isEnd = [](const std::string& line) { return line.rfind("61 ", 0) == 0; };
  for (const std::string& line : WithoutStages(run.broadcasts, isStart, isEnd)) {
    for (const char* code : {"10 ", "19 ", "16 ", "17 "})
      if (line.rfind(code, 0) == 0) totals.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"10 0 5000 0 ", "19 0 0 0 ", "16 0 5000 0 ", "17 0 5000 0 "}), totals);
  EXPECT_EQ(-1, GetInterruptedSize()) << "a finished run keeps no interrupted bytes";
}

TEST_F(BackupAgentTest, AManifestThatDiffersIsDownloadedIntoTheNextNumberedFile) {
  ASSERT_NO_FATAL_FAILURE(UploadOneFile("C:\\docs\\report.txt"));
  const RunOutcome run = RunAgent();
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(1, GetManifestNumber());
  EXPECT_TRUE(std::filesystem::exists(data_ + "/manifest.dat.1"));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/manifest.dat")) << "the old manifests are deleted";
  SqliteManifestRef manifest = OpenManifest(wxString(), true);
  ASSERT_TRUE(manifest && manifest->IsOpen());
  EXPECT_TRUE(manifest->QueryFile("C:\\docs\\report.txt", -1));
  EXPECT_NE(kManifestHashStart, manifest->GetManifestHash());
  EXPECT_EQ("All Users", manifest->GetUserValue("USERS", "?").BeforeFirst('|'));
  manifest.reset();

  // In step now: the next run asks for the hash and downloads nothing.
  const size_t hashes = CountDataLines("manifest_hash2 <redacted>");
  const size_t downloads = CountDataLines("manifest2 <redacted>");
  EXPECT_EQ(1u, downloads);
  EXPECT_EQ(0, RunAgent().result);
  EXPECT_EQ(1, GetManifestNumber());
  EXPECT_EQ(hashes + 1, CountDataLines("manifest_hash2 <redacted>"));
  EXPECT_EQ(downloads, CountDataLines("manifest2 <redacted>")) << "nothing downloaded";
}

// Recoveries of the change-monitor client, recorded with whether they were
// handed a manifest.
class RecordedRecovery : public FilterRecovery {
 public:
  void RecoverByBlindTimestamp(int64_t, SqliteManifest* manifest) override {
    withManifest = manifest != nullptr;
    ++runs;
    SetRecoverFileStates(false);
  }
  void RecoverAllFileStates(SqliteManifest* manifest) override { RecoverByBlindTimestamp(0, manifest); }
  bool OpenManifestForRecovery(SqliteManifestRef&) override { return true; }
  std::atomic<int> runs{0};
  std::atomic<bool> withManifest{false};
};

// The run's change-journal pass goes through the log-processing thread with
// the fresh manifest; a recovery it runs is announced by 68 and 69.
TEST_F(BackupAgentTest, TheChangeJournalPassRunsOnTheHandlerWithTheRunsManifest) {
  device_.logName = L"\\??\\Q:\\data\\filter_raw.log";
  RecordedRecovery recovery;
  FilterHandler::ResetCountersForTesting();
  FilterHandler::SetRecoveryForTesting(&recovery);
  SetRecoverFileStates(true);
  RunOutcome run;
  {
    FilterHandler handler;
    handler.SetTimerPeriodForTesting(60000);
    handler.SetRuleFilesWriterForTesting([] {});
    ASSERT_TRUE(handler.Start());
    run = RunAgent();
    handler.Stop();
  }
  FilterHandler::SetRecoveryForTesting(nullptr);
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(1, recovery.runs.load());
  EXPECT_TRUE(recovery.withManifest.load());
  std::vector<int32_t> others;
  for (size_t i = 0; i < run.codes.size(); ++i) {
    if (run.codes[i] == PipeCode::kChangeLogWaitStarted) {
      ASSERT_LT(i + 1, run.codes.size());
      EXPECT_EQ(PipeCode::kChangeLogWaitEnded, run.codes[i + 1]);
      ++i;
      continue;
    }
    others.push_back(run.codes[i]);
  }
  EXPECT_EQ(kEmptyRunCodes, FrameCodes(others));
}

// The real change monitor daemon watches the selection: a file written in
// a few of its pages after its first backup goes in the next run as a
// patch of those pages alone, found through the change journal (no
// recovery of the file states, no rebase): the signature's blocks (4 MiB
// each for a local file) find the changed block and its page map the pages
// in it. Once the page map no longer belongs to the signature, the next
// change goes as a patch of its whole block again. The servers' hash
// follows the client's.
TEST_F(BackupAgentTest, AFileWrittenInAFewPagesGoesAsAPatchOfThosePagesThroughTheMonitor) {
  REQUIRE_ROOT();
  wchar_t target[256] = {};
  ASSERT_GT(QueryDosDeviceW(L"Q:", target, 256), 0u);
  bool onDisk = false;
  for (const auto& volume : platform::changewatch::AttachedVolumes())
    onDisk = onDisk || volume.device == std::wstring(target);
  if (!onDisk) GTEST_SKIP() << "the test's directory is on no disk file system";

  const std::string folder = std::filesystem::path(data_).parent_path().string() + "/files";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/pages.bin";
  const wxString windowsFile("Q:\\files\\pages.bin");
  constexpr int64_t kPage = 4096;
  constexpr int64_t kBlock = 4 << 20;  // a local file's signature block
  constexpr int64_t kSize = 5 * kBlock;
  // The encoded sizes add the cipher's padding to the plain ones.
  const auto about = [](int64_t plain, int64_t encoded) { return encoded >= plain && encoded <= plain + 16; };
  {
    // Data that does not compress.
    std::mt19937 random(34);
    std::string bytes(kSize, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  ASSERT_TRUE(SaveOneSet("Files", "Q:\\files"));

  // The daemon's device in place of the fixture's stand-in.
  SetFilterDeviceChannel(nullptr);
  testing_support::MonitorDaemon daemon(FILTER_DAEMON_PATH, GetOemString(kOemProductPrefix));
  ASSERT_NO_FATAL_FAILURE(daemon.WriteServiceKey(data_));
  ASSERT_TRUE(daemon.Start({"--inotify"}));
  ASSERT_TRUE(daemon.WaitUntilServing(GetFilterDeviceName().ToStdWstring()));
  // The daemon serves one opener at a time: the check waits as the run's
  // would while it lets the last one go.
  ASSERT_EQ(0, CheckFilterDriver([](DWORD milliseconds) {
              std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
              return true;
            }));
  RecordedRecovery recovery;
  FilterHandler::ResetCountersForTesting();
  FilterHandler::SetRecoveryForTesting(&recovery);
  struct RecoveryReset {
    ~RecoveryReset() { FilterHandler::SetRecoveryForTesting(nullptr); }
  } recoveryReset;
  FilterHandler handler;
  handler.SetTimerPeriodForTesting(60000);
  ASSERT_TRUE(handler.Start());

  // The daemon serves one opener at a time, and the handler's own passes
  // open it too: the run's check of the driver waits between its tries as
  // in the service (a second at most here), rather than trying again at once.
  const auto realWaits = [](BackupAgent&, DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(milliseconds, 1000)));
    return true;
  };
  const RunOutcome first = RunAgent(realWaits);
  ASSERT_EQ(0, first.result);
  // The daemon's fresh start made the first pass blind: that run recovered.
  const int recoveries = recovery.runs.load();
  std::vector<testserver_testing::DumpVersion> versions;
  const auto readVersions = [&] {
    versions.clear();
    for (const auto& manifest : testserver_testing::ParseServerDump(server_->Control("dump"))) {
      auto found = manifest.files.find(std::string(windowsFile.utf8_str()));
      if (found != manifest.files.end()) versions = found->second;
    }
  };
  readVersions();
  ASSERT_EQ(1u, versions.size());
  EXPECT_TRUE(about(kSize, versions[0].size)) << versions[0].size;
  EXPECT_TRUE(about(kSize, versions[0].patchSize)) << versions[0].patchSize;
  EXPECT_EQ(FileStateStore::kStateBackedUp, FileStateStore().GetFileState(windowsFile));
  // Two pages of the third block written over in place.
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    for (const int64_t page : {int64_t{3}, int64_t{700}}) {
      out.seekp(2 * kBlock + page * kPage);
      const std::string bytes(kPage, 'w');
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  // The daemon hears of a write a moment later; the journal then names the
  // file as changed at offsets it does not know.
  const auto journalNamesTheWrite = [&] {
    int32_t kind = -1;
    for (int i = 0; i < 100 && kind != ChangeRecord::kCreatedAgain; ++i) {
      // The journal read next is what tells whether the pass took the write.
      static_cast<void>(FilterHandler::ProcessLog(true, nullptr));
      ChangesDatabase journal;
      kind = journal.GetFileChanges(SplitDevicePath(windowsFile), std::numeric_limits<int64_t>::max()).kind;
      if (kind != ChangeRecord::kCreatedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return kind == ChangeRecord::kCreatedAgain;
  };
  ASSERT_TRUE(journalNamesTheWrite());

  const RunOutcome second = RunAgent(realWaits);
  ASSERT_EQ(0, second.result);
  EXPECT_EQ(recoveries, recovery.runs.load()) << "the second run recovered no file states";
  EXPECT_FALSE(GetRebase());
  readVersions();
  ASSERT_EQ(2u, versions.size());
  EXPECT_TRUE(about(kSize, versions[1].size)) << versions[1].size;
  // The two changed pages with their page records, not their block.
  EXPECT_GE(versions[1].patchSize, 2 * kPage);
  EXPECT_LT(versions[1].patchSize, 2 * kPage + 256);
  EXPECT_NE(versions[0].hash, versions[1].hash);
  EXPECT_EQ(FileStateStore::kStateBackedUp, FileStateStore().GetFileState(windowsFile));
  SqliteManifestRef manifest = OpenManifest(wxString(), true);
  ASSERT_TRUE(manifest);
  std::unique_ptr<PatchInfo> newest = manifest->GetPatchInfo(windowsFile, 0);
  ASSERT_TRUE(newest);
  EXPECT_EQ(versions[1].patchSize, newest->GetPatchSize());
  std::string serverHash;
  for (const auto& stored : testserver_testing::ParseServerDump(server_->Control("dump"))) serverHash = stored.hash;
  EXPECT_EQ(std::string(manifest->GetManifestHash().utf8_str()), serverHash);

  // A page map tied to some other signature, as an older run may have left
  // it, is never used: one page written in the middle of the fourth block
  // goes as that whole block, and the map then belongs to the new
  // signature.
  {
    SqliteDatabase state;
    state.Open(testing_support::DatabaseFile(data_, "state.dat").windowsPath);
    EXPECT_EQ(1, state.ExecuteUpdate("UPDATE page_maps SET signature_key = zeroblob(32)"));
    state.Close();
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(3 * kBlock + kBlock / 2);
    const std::string bytes(kPage, 'v');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(journalNamesTheWrite());
  const RunOutcome third = RunAgent(realWaits);
  handler.Stop();
  ASSERT_EQ(0, third.result);
  readVersions();
  ASSERT_EQ(3u, versions.size());
  EXPECT_GE(versions[2].patchSize, kBlock);
  EXPECT_LT(versions[2].patchSize, kBlock + kBlock / 64);
  {
    FileStateStore states;
    RdiffSignatureHeader header;
    MemoryBuffer digests;
    std::unique_ptr<PageMap> map;
    ASSERT_TRUE(LoadRdiffSignature(states, windowsFile, header, digests, map));
    ASSERT_TRUE(map);
    EXPECT_EQ(kSize, map->GetContentSize());
  }
  EXPECT_EQ(0, daemon.Stop());
}

// The mobile-network rules hold for every kind of run: a requested one on a
// roaming connection that forbids automatic backups ends with -48, before
// the manifest.
TEST_F(BackupAgentTest, ARuleAgainstBackupsOnThisConnectionEndsTheRunWithMinus48) {
  {
    SqliteDatabase db;
    ConfigurationStore::OpenConnection(db, platform::testing::WindowsPathOf(configDirectory_ + "/conf.dat"));
    ConfigurationStore::CreateSchema(&db, false);
    ASSERT_TRUE(ConfigurationStore::CheckTables(db));
    db.ExecuteUpdate("INSERT INTO network_rules VALUES (1, 'g1', 0, 0, 1, 'roaming', 'slow', 0, 1, NULL, 0, 1, NULL, 0)");
    SettingsSection state("state", true);
    state.SetString("carrier", "roaming");
    state.SetString("bearer", "GPRS");
  }
  ReloadSettings();
  const RunOutcome run = RunAgent(nullptr, BackupAgent::kReasonRequest);
  EXPECT_EQ(run_result::kResultMobileNoAutomatic, run.result);
  EXPECT_EQ(std::find(run.codes.begin(), run.codes.end(), PipeCode::kManifestSyncStarted), run.codes.end());
  EXPECT_NE(std::find(run.broadcasts.begin(), run.broadcasts.end(), "1 -48 0 0 "), run.broadcasts.end());
}

// Record sums of the servers' manifest that differ from the computed ones
// are counted, and the count goes into the run's history.
TEST_F(BackupAgentTest, WrongRecordSumsOfADownloadAreCountedInTheHistory) {
  ASSERT_NO_FATAL_FAILURE(UploadOneFile("C:\\docs\\report.txt"));
  // The counted form, so that the reply can be written whole here.
  Control("fault protocol_version version 1.0.0.0");
  const std::string record = "1300000000:1290000000:1280000000:2:2:" + std::string(40, '7') + ":2:20";
  std::string manifest = "FILES\n";
  for (const char* name : {"C:\\a.txt", "C:\\b.txt"}) manifest += std::string(name) + "\n" + record + "\n00000000\n\n";
  manifest += "\n";
  std::string escaped;
  for (const char c : manifest) escaped += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  Control("fault manifest reply " + std::to_string(manifest.size()) + "\\n" + escaped);
  const RunOutcome run = RunAgent();
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(1u, CountDataLines("manifest <redacted>")) << "the counted download";
  const auto row = LatestRun();
  ASSERT_TRUE(row);
  const testing_support::DatabaseFile state(data_, "state.dat");
  EXPECT_EQ((std::vector<std::string>{std::to_string(BackupAgent::kWrongRecordSumsMessage) + "|2"}),
            testing_support::Rows(state, wxString::Format("SELECT message_id, int_param FROM history_messages "
                                                          "WHERE backup_id = %lld",
                                                          static_cast<long long>(row->id))));
}

TEST_F(BackupAgentTest, BusyServersAreWaitedForFiveTenAndFifteenSeconds) {
  Control("fault manifest_hash2 reply ERROR:11 times 3");
  const RunOutcome run = RunAgent();
  EXPECT_EQ(0, run.result);
  EXPECT_EQ((std::vector<DWORD>{5000, 10000, 15000}), waits_);
  EXPECT_EQ(4u, CountDataLines("manifest_hash2 <redacted>")) << "three busy answers, then the hash";
  EXPECT_EQ(3u, CountDataLines("manifest_hash2 fault"));
}

// The run holds a logind sleep inhibitor from its start to its end.
// A hash reply the connection drops halfway is no reply the run waits and
// asks again for (only a failed connect and busy servers are): the run ends
// with the lost connection and keeps the interrupted size, which is what
// makes the scheduler start the run again; that run ends well.
TEST_F(BackupAgentTest, AHashReplyDroppedHalfwayEndsTheRunForTheSchedulersRetry) {
  ASSERT_NO_FATAL_FAILURE(UploadOneFile("C:\\docs\\report.txt"));
  Control("fault manifest_hash2 close-mid-reply times 1");
  const RunOutcome dropped = RunAgent();
  EXPECT_EQ(static_cast<int32_t>(0x80000003u), dropped.result);
  EXPECT_EQ(1u, CountDataLines("manifest_hash2 <redacted>"));
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(0, GetInterruptedSize()) << "kept for the scheduler's retry of an interrupted run";
  EXPECT_EQ(0, RunAgent().result);
  EXPECT_EQ(-1, GetInterruptedSize());
}

TEST_F(BackupAgentTest, TheMachineIsKeptAwakeWhileTheRunLasts) {
  platform::testing::PrivateSystemBus bus;
  if (!bus.Running()) GTEST_SKIP() << bus.Why();
  platform::testing::FakeLogind logind;
  ASSERT_TRUE(logind.Serving());
  Control("fault manifest_hash2 reply ERROR:11 times 1");
  int heldDuringTheRun = -1;
  const RunOutcome run = RunAgent([&](BackupAgent&, DWORD) {
    heldDuringTheRun = logind.HeldInhibitors();
    return true;
  });
  EXPECT_EQ(0, run.result);
  EXPECT_EQ(1, heldDuringTheRun);
  // The bus service may hold its copy of the descriptor it sent a moment
  // longer.
  EXPECT_TRUE(testing_support::WaitFor([&] { return logind.HeldInhibitors() == 0; })) << "given back at the end";
}

TEST_F(BackupAgentTest, AnUnreachableDataHostIsTriedThreeTimesFiveSecondsApart) {
  {
    SettingsSection options("options", false);
    options.SetString("thost", "localhost:1");
  }
  ReloadSettings();
  const RunOutcome run = RunAgent();
  EXPECT_EQ(protocol_result::kResultConnectionFailed, run.result);
  EXPECT_EQ((std::vector<DWORD>{5000, 5000}), waits_);
  const auto row = LatestRun();
  ASSERT_TRUE(row);
  EXPECT_EQ(protocol_result::kResultConnectionFailed, row->result);
}

TEST_F(BackupAgentTest, AChangedServerConfigurationIsMergedBeforeTheScan) {
  // The server reads the database it sends when it starts.
  WriteConfigDatabase("INSERT INTO params VALUES ('options.warning_days', 3, 1)");
  ASSERT_NO_FATAL_FAILURE(RestartWith({}));
  CapturingLog log(CapturingLog::kVerbose);
  EXPECT_EQ(0, RunAgent().result);
  bool merged = false;
  for (const wxString& line : log.Messages())
    merged = merged || line == "Updating local configuration with server configuration...";
  EXPECT_TRUE(merged);
  RegistryKey options(GetMachineRegistryPath() + "\\options");
  DWORD value = 0;
  ASSERT_TRUE(options.QueryDwordValue("warning_days", value)) << "the forced option reached the settings";
  EXPECT_EQ(3u, value);
}

TEST_F(BackupAgentTest, ACertificateForAnotherNameEndsTheRunWithMinusTwelve) {
  server_.reset();
  setup_ = testserver_testing::PrepareServer(directory_, account_request_testing::AccountsText(), "other.example");
  sockets_ = std::make_unique<testing_support::ScopedSockets>(setup_.caPem);
  ASSERT_NO_FATAL_FAILURE(RestartWith({}));
  const RunOutcome run = RunAgent();
  EXPECT_EQ(protocol_result::kResultCertificateRefused, run.result);
  ASSERT_FALSE(run.broadcasts.empty());
  EXPECT_NE(std::find(run.broadcasts.begin(), run.broadcasts.end(), "1 -12 0 0 "), run.broadcasts.end());
  const auto row = LatestRun();
  ASSERT_TRUE(row);
  EXPECT_EQ(protocol_result::kResultCertificateRefused, row->result);
  EXPECT_TRUE(run.mutexReleased);
}

TEST_F(BackupAgentTest, AStopDuringAWaitEndsTheRunWithTheStopReasonAndTheNextRunStartsCleanly) {
  Control("fault manifest_hash2 reply ERROR:11 times 3");
  const RunOutcome stopped = RunAgent([](BackupAgent& agent, DWORD) {
    agent.SetStopReason(-29);
    agent.RequestStop();
    return false;
  });
  EXPECT_EQ(-29, stopped.result);
  EXPECT_NE(std::find(stopped.broadcasts.begin(), stopped.broadcasts.end(), "1 -29 0 0 "),
            stopped.broadcasts.end());
  EXPECT_TRUE(stopped.mutexReleased);
  ASSERT_TRUE(LatestRun());
  EXPECT_EQ(-29, LatestRun()->result);

  Control("clear-faults");
  const RunOutcome next = RunAgent();
  EXPECT_EQ(0, next.result);
  EXPECT_EQ(kEmptyRunCodes, FrameCodes(next.codes));
}

TEST_F(BackupAgentTest, ADriverTooOldOrMissingEndsTheRunBeforeTheServers) {
  device_.version = 0x0001000800060008ULL;
  RunOutcome run = RunAgent();
  EXPECT_EQ(-36, run.result);
  EXPECT_EQ((std::vector<int32_t>{PipeCode::kBackupStarted, PipeCode::kRecordingStarted, PipeCode::kRecordingEnded,
                                  PipeCode::kBackupEnded, PipeCode::kHistoryWritten}),
            run.codes);
  EXPECT_EQ(0u, CountRequests("/client/get_config"));
  device_.version = 0x0001000800060009ULL;
  device_.available = false;
  run = RunAgent();
  EXPECT_EQ(-32, run.result);
  EXPECT_EQ((std::vector<DWORD>{1000, 1000, 1000, 1000, 1000}), waits_);
}

TEST_F(BackupAgentTest, WithoutPrivilegesTheRunEndsWithMinus25AndStillRecordsIt) {
  HANDLE mutex = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  BroadcastQueue queue;
  int32_t result = 0;
  {
    BackupAgent agent(&queue, mutex, 2, 0);
    agent.SetPrivilegesHeld(false);
    ASSERT_EQ(wxTHREAD_NO_ERROR, agent.Create());
    ASSERT_EQ(wxTHREAD_NO_ERROR, agent.Run());
    WorkerThread::ExitCode code = nullptr;
    agent.Wait(&code);
    result = static_cast<int32_t>(reinterpret_cast<intptr_t>(code));
  }
  EXPECT_EQ(-25, result);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  CloseHandle(mutex);
  EXPECT_EQ(0u, CountRequests("/client/get_config"));
  ASSERT_TRUE(LatestRun());
  EXPECT_EQ(-25, LatestRun()->result);
  EXPECT_EQ(2, LatestRun()->type);
}

TEST_F(BackupAgentTest, AMismatchedKeyIsKeptAmongTheLegacyKeys) {
  SetEncryptionType(1);
  MemoryBuffer key = account_request_testing::Bytes(std::string(56, 'k'));
  ASSERT_TRUE(SaveUserKey(key));
  Control("fault machine_get_info body ERROR: MISMATCHED KEY");
  CapturingLog log;
  const RunOutcome run = RunAgent();
  EXPECT_EQ(run_result::kResultMismatchedKey, run.result);
  EXPECT_TRUE(log.HasLineStartingWith("W: Current encryption key does not match"));
  EXPECT_TRUE(GetUserKeyHash().empty()) << "no longer the key in use";
  ASSERT_EQ(1u, LoadLegacyKeys().size()) << "kept for what it encrypted";
  BlowfishKeySchedule expected;
  expected.SetKey(key.GetData(), key.GetDataLen());
  char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  char ours[8];
  char theirs[8];
  BlowfishEcbBuffer(true, block, ours, 8, expected);
  BlowfishEcbBuffer(true, block, theirs, 8, *LoadLegacyKeys()[0]);
  EXPECT_EQ(std::string(ours, 8), std::string(theirs, 8));
}

// The servers' update file is offered with a command built from the
// verified file, never from their text.
TEST_F(BackupAgentTest, TheUpdateOfferNamesTheVerifiedFile) {
  const std::string bytes = "#!/bin/sh\nexit 0\n";
  platform::testing::WriteFileBytes(directory_ + "/update.bin", bytes);
  server_.reset();
  platform::testing::WriteFileBytes(setup_.accountsFile, "update /update/client.exe update.bin\n"
                                                         "header Update-Command: rm -rf /\n" +
                                                             account_request_testing::AccountsText());
  ASSERT_NO_FATAL_FAILURE(RestartWith({}));
  const RunOutcome run = RunAgent();
  EXPECT_EQ(0, run.result);
  const UpdatePipeMessage* offer = nullptr;
  for (const auto& message : run.messages) {
    if (message->GetClassId() == PipeClassId::kUpdate) offer = static_cast<const UpdatePipeMessage*>(message.get());
  }
  ASSERT_TRUE(offer);
  const wxString path = GetFirstTempDir() + "nb-update-" + platform::testing::TestMd5Hex(bytes) + ".exe";
  EXPECT_EQ(UpdateCommandForFile(path), offer->GetCommand());
  EXPECT_EQ(wxString::npos, offer->GetCommand().find("rm -rf"));
}

// --- Through the service's pipe ---------------------------------------------------
TEST_F(BackupAgentEndTest, AFullDataFolderEndsTheRunWithTheManifestsCode) {
  REQUIRE_ROOT();
  const std::vector<wxString> paths = MakeFiles(600);
  platform::testing::ScopedTmpfsMount folder(data_, "16m");
  ASSERT_TRUE(folder.Mounted()) << folder.Why();
  ForgetDirectoriesForTesting();
  ASSERT_TRUE(PrepareStateDatabase());

  // The broadcasts reach the queue's consumer on the pushing thread: the
  // folder fills when the run has its totals, and gets its room back when
  // the run's end records its history.
  BroadcastQueue queue;
  std::thread::id agentThread;
  bool filled = false;
  const std::string filler = data_ + "/filler";
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  queue.SetWake([&] {
    while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
      const auto* generic = dynamic_cast<const PipeMessage*>(message.get());
      const int32_t code = generic ? generic->GetCode() : -1;
      if (code == PipeCode::kBackupStarted) agentThread = std::this_thread::get_id();
      if (code == PipeCode::kTotalsKnown && !filled) {
        filled = true;
        std::ofstream out(filler, std::ios::binary);
        const std::string chunk(65536, 'z');
        while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
        }
      }
      if (code == PipeCode::kRecordingStarted && filled && std::this_thread::get_id() == agentThread)
        std::filesystem::remove(filler);
      messages.push_back(std::move(message));
    }
  });
  CapturingLog log;
  const wxLogNullThreadLogSink programLog;
  RunOutcome run = RunAgent(nullptr, 1, &queue);
  queue.SetWake(nullptr);
  run.messages = std::move(messages);
  ASSERT_TRUE(filled);
  ASSERT_NO_FATAL_FAILURE(ExpectEndedWith(run, log, -22));
  EXPECT_TRUE(log.HasLineStartingWith("E: Unable to add file to manifest"));
  EXPECT_TRUE(log.HasLineStartingWith("E: The manifest could not record "));

  log.Clear();
  const RunOutcome again = RunAgent();
  ASSERT_NO_FATAL_FAILURE(ExpectEndedWith(again, log, 0));
  SqliteManifestRef manifest = OpenManifest(wxString(), true);
  ASSERT_TRUE(manifest && manifest->IsOpen());
  FileStateStore states;
  for (const wxString& path : paths) {
    EXPECT_TRUE(manifest->QueryFile(path, -1)) << path;
    EXPECT_EQ(FileStateStore::kStateBackedUp, states.GetFileState(path)) << path;
  }
  EXPECT_EQ(paths.size(), ServerFiles());
}

// A run whose only file the servers refuse has sent nothing it should have
// sent: it ends with the servers' code, and says so. The next run, which
// goes well, sends the file and writes no error to the program log (the
// probes the service silences left out, as its log leaves them out).
TEST_F(BackupAgentEndTest, ARunThatSentNothingItShouldHaveEndsWithTheServersCode) {
  const std::vector<wxString> paths = MakeFiles(1);
  ASSERT_EQ("ok\n", Control("fault backup refuse-path " + std::string(paths[0].utf8_str())));
  CapturingLog log;
  const wxLogNullThreadLogSink programLog;
  const RunOutcome refused = RunAgent();
  ASSERT_NO_FATAL_FAILURE(ExpectEndedWith(refused, log, 5));
  EXPECT_TRUE(log.HasLineStartingWith("E: 1 files were refused by the servers and are not backed up"));
  EXPECT_EQ(0u, ServerFiles());

  ASSERT_EQ("ok\n", Control("clear-faults"));
  log.Clear();
  const RunOutcome clean = RunAgent();
  ASSERT_NO_FATAL_FAILURE(ExpectEndedWith(clean, log, 0));
  EXPECT_EQ(1u, ServerFiles());
  for (const std::string& line : log.LevelledMessages()) EXPECT_NE(0u, line.rfind("E: ", 0)) << line;
}

// A selected folder that is not there (moved, renamed, its drive gone)
// backs up nothing: the run goes on with the rest of the selection and ends
// with -43, its history naming the folder and the system's error, as for a
// share it could not reach.
TEST_F(BackupAgentEndTest, ASelectedFolderThatIsNotThereEndsTheRunNamingIt) {
  const std::vector<wxString> paths = MakeFiles(2);
  ASSERT_TRUE(SaveOneSet("Gone", "Q:\\gone"));
  CapturingLog log;
  const wxLogNullThreadLogSink programLog;
  const RunOutcome run = RunAgent();
  ASSERT_NO_FATAL_FAILURE(ExpectEndedWith(run, log, -43));
  EXPECT_EQ(paths.size(), ServerFiles());
  const auto row = LatestRun();
  ASSERT_TRUE(row);
  const testing_support::DatabaseFile state(data_, "state.dat");
  EXPECT_EQ((std::vector<std::string>{std::to_string(BackupAgent::kShareUnreachableMessage) + "|" +
                                      std::to_string(ERROR_FILE_NOT_FOUND) + "|Q:\\gone"}),
            testing_support::Rows(state, wxString::Format("SELECT message_id, int_param, string_param FROM "
                                                          "history_messages WHERE backup_id = %lld",
                                                          static_cast<long long>(row->id))));
}

}  // namespace backup_agent_tests
}  // namespace
