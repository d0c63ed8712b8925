// What the tests of the backup run share: a machine with its data
// directory, the deployment's default key and a prepared state database,
// an account on the project's test server, a fake change monitor, and an
// agent run to its end on a thread of its own with every wait recorded
// instead of slept. The run's own tests and those of the run inside the
// service's shell (its pipe, its scheduler) both build on it.
#pragma once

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
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace backup_agent_testing {

// The codes an empty selection's run broadcasts around its stages, in
// order: started, the manifest, the first run's rescan and the scan's end,
// the file states, the totals, the stages' recording, the end's recording,
// the end and the history row. The stages themselves (they still send the
// service's own files) are left out by FrameCodes.
inline const std::vector<int32_t> kEmptyRunCodes = {
    PipeCode::kBackupStarted,          PipeCode::kManifestSyncStarted, PipeCode::kScanStarted,
    PipeCode::kScanFinished,
    PipeCode::kFileStateCheckStarted,  PipeCode::kFileStateCheckSucceeded, PipeCode::kTotalsKnown,
    PipeCode::kSendTotalGrew,          PipeCode::kRecordingStarted,    PipeCode::kRecordingEnded,
    PipeCode::kRecordingStarted,       PipeCode::kRecordingEnded,      PipeCode::kBackupEnded,
    PipeCode::kHistoryWritten};

// The codes without the prepare and send stages' own: from the first code
// either stage sends when it starts to the send stage's last.
template <typename Code, typename IsStageStart, typename IsStageEnd>
std::vector<Code> WithoutStages(const std::vector<Code>& codes, IsStageStart isStart, IsStageEnd isEnd) {
  size_t first = codes.size();
  size_t last = codes.size();
  for (size_t i = 0; i < codes.size(); ++i) {
    if (first == codes.size() && isStart(codes[i])) first = i;
    if (isEnd(codes[i])) last = i;
  }
  if (first == codes.size() || last == codes.size() || last < first) return codes;
  std::vector<Code> frame(codes.begin(), codes.begin() + first);
  frame.insert(frame.end(), codes.begin() + last + 1, codes.end());
  return frame;
}

inline std::vector<int32_t> FrameCodes(const std::vector<int32_t>& codes) {
  return WithoutStages(
      codes, [](int32_t code) { return code == PipeCode::kSendFullSpeed || code == PipeCode::kPrepareFullSpeed; },
      [](int32_t code) { return code == PipeCode::kSendFullSpeed; });
}

struct RunOutcome {
  int32_t result = 0;
  std::vector<std::string> broadcasts;  // generic messages described, typed ones by class
  std::vector<int32_t> codes;           // the generic codes alone
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  bool mutexReleased = false;
};

class BackupAgentTest : public data_connection_testing::DataServerTest {
 protected:
  // The configuration's only backup set: `name`, selected, taking in the
  // folder `path`. Whether it was saved.
  static bool SaveOneSet(const wxString& name, const wxString& path) {
    ConfigurationStore store(false);
    BackupSet set;
    set.name = name;
    set.selected = true;
    set.AddPath(path, kSelectionIncluded);
    store.sets->sets.push_back(set);
    return store.Save();
  }
  void SetUp() override {
    data_connection_testing::DataServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data_));
    InitCacheSettings();
    {
      // The deployment's default key, which encryption type 0 uses.
      const std::string conf = platform::MachineRootFile(platform::kProtectedConfFile);
      std::ofstream(conf, std::ios::app) << "encryption.defaultkey=" << std::string(112, 'a') << "\n";
      std::filesystem::permissions(conf, std::filesystem::perms(0640));
    }
    // The service's start-up prepares the state database before any run.
    ASSERT_TRUE(PrepareStateDatabase());
    SetAccountUserName("alice");
    SetAccountPassword(account_request_testing::kPassword);
    SetEncryptionType(0);
    {
      SettingsSection options("options", false);
      options.SetString("tempextra", "0");
    }
    ReloadSettings();
  }

  void TearDown() override {
    ReleaseCacheSettings();
    data_connection_testing::DataServerTest::TearDown();
  }

  // Runs one agent to its end on its own thread, with every wait recorded
  // instead of slept; `during` may act from inside a wait.
  // With a queue of its own the outcome holds what was pushed; a pipe
  // thread's queue is left to the pipe thread.
  RunOutcome RunAgent(const std::function<bool(BackupAgent&, DWORD)>& during = nullptr, int32_t reason = 1,
                      BroadcastQueue* pipeQueue = nullptr) {
    RunOutcome outcome;
    HANDLE mutex = CreateSemaphoreW(nullptr, 0, 1, nullptr);  // held by the starter
    BroadcastQueue ownQueue;
    BroadcastQueue& queue = pipeQueue ? *pipeQueue : ownQueue;
    {
      BackupAgent agent(&queue, mutex, reason, 0);
      agent.SetPrivilegesHeld(true);
      agent.SetSleepForTesting([this, &agent, &during](DWORD milliseconds) {
        waits_.push_back(milliseconds);
        return during ? during(agent, milliseconds) : true;
      });
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Create());
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Run());
      WorkerThread::ExitCode code = nullptr;
      EXPECT_EQ(wxTHREAD_NO_ERROR, agent.Wait(&code));
      outcome.result = static_cast<int32_t>(reinterpret_cast<intptr_t>(code));
    }
    wxLog::FlushActive();
    outcome.mutexReleased = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
    CloseHandle(mutex);
    while (auto message = pipeQueue ? nullptr : queue.Pop()) {
      outcome.broadcasts.push_back(testing_support::Describe(*message));
      if (message->GetClassId() == PipeClassId::kPipeMessage)
        outcome.codes.push_back(static_cast<const PipeMessage&>(*message).GetCode());
      outcome.messages.push_back(std::move(message));
    }
    return outcome;
  }

  // The latest history row.
  std::unique_ptr<HistoryEntry> LatestRun() {
    HistoryStore history;
    HistoryEntrySlots slots;
    history.LoadHistory(0, 1, HistorySort{{"id", false}}, slots);
    if (slots.empty() || !slots[0]) return nullptr;
    return std::move(slots[0]);
  }
  size_t CountRequests(const std::string& text) const {
    const std::vector<std::string> lines = Requests();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  // One file on the servers for this machine, so that they hold a manifest.
  void UploadOneFile(const std::string& path) {
    ServerConnection connection;
    upload_testing::MemoryUploadObject object(path, 3000, 9);
    UploadBatchList batch;
    batch.push_back(&object);
    int64_t sent = 0;
    ASSERT_EQ(0, UploadBatch(connection, QualifyUserName("alice"), account_request_testing::PasswordBytes(), GetMachineId(), batch, sent,
                             nullptr, nullptr, "client|1"));
  }

  std::string data_;
  std::vector<DWORD> waits_;
  testing_support::FakeFilterDevice device_;
};


// Runs whose failures used to read as success, and what the scheduler makes
// of a run that was stopped or interrupted.
class BackupAgentEndTest : public BackupAgentTest {
 protected:
  void SetUp() override {
    BackupAgentTest::SetUp();
    if (HasFatalFailure()) return;
    // The program log's targets, which a run's end makes where there are
    // none, are made now: a test's capture of the log (behind a filter of
    // its own, which the run's threads log to) then stays in front of them
    // for the whole run.
    RotateLog();
    // Each rotation's new log exists, as the monitor makes it, for the
    // next pass to read.
    device_.onRotate = [this](const wxString& name) {
      EXPECT_TRUE(testing_support::WriteFilterLog(data_ + "/" + std::string(name.AfterLast(L'\\').utf8_str()), ""));
    };
  }
  // Small files in Q:\files, the one backup set; their paths.
  std::vector<wxString> MakeFiles(int count) {
    const std::string folder = std::filesystem::path(data_).parent_path().string() + "/files";
    std::filesystem::create_directories(folder);
    std::vector<wxString> paths;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      std::ofstream(folder + "/" + name, std::ios::binary) << "content " << i << std::string(i % 200, 'y');
      paths.push_back(wxString::FromUTF8("Q:\\files\\" + name));
    }
    EXPECT_TRUE(SaveOneSet("Files", "Q:\\files"));
    return paths;
  }
  static const PipeMessage* EndMessage(const RunOutcome& run) {
    for (const auto& message : run.messages) {
      const auto* generic = dynamic_cast<const PipeMessage*>(message.get());
      if (generic && generic->GetCode() == PipeCode::kBackupEnded) return generic;
    }
    return nullptr;
  }
  // The run's code in its end message, its history row and its end line.
  void ExpectEndedWith(const RunOutcome& run, testing_support::CapturingLog& log, int32_t result) {
    EXPECT_EQ(result, run.result);
    const PipeMessage* end = EndMessage(run);
    ASSERT_TRUE(end);
    EXPECT_EQ(result, end->GetValue());
    const auto row = LatestRun();
    ASSERT_TRUE(row);
    EXPECT_EQ(result, row->result);
    EXPECT_TRUE(log.Contains(wxString::Format("Finished backup with code: 0x%08x", static_cast<uint32_t>(result))));
  }
  size_t ServerFiles() {
    size_t count = 0;
    for (const auto& manifest : testserver_testing::ParseServerDump(Control("dump")))
      for (const auto& file : manifest.files) count += file.first.rfind("Q:\\files\\", 0) == 0 ? 1 : 0;
    return count;
  }
};

// A data folder that fills up once the run has chosen its files: the
// servers take the batches, but the manifest can't record them, and the run
// ends with the manifest's code in its end message, its history row and
// its end line, never 0. Once the folder has room the next run records
// every file.

}  // namespace backup_agent_testing
