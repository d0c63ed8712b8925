// The backup run inside the service's shell: its codes through the
// service's pipe to a client in a process of its own, and what the
// scheduler makes of a run that was stopped or interrupted.
#include "backup/run/testing/BackupAgentFixture.h"
#include "backup/service/PipeServerThread.h"
#include "backup/service/SchedulerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/PipeClients.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {
namespace backup_agent_shell_tests {

using backup_agent_testing::BackupAgentEndTest;
using backup_agent_testing::BackupAgentTest;
using backup_agent_testing::FrameCodes;
using backup_agent_testing::kEmptyRunCodes;

constexpr const char* kChildRoot = "BACKUP_AGENT_TEST_ROOT";
constexpr const char* kReadyFile = "agent-client-ready";
constexpr const char* kMessagesFile = "agent-client-messages";

// A client of the service's pipe in a process of its own (a process has one
// pipe engine, which the service's end takes here): it writes every message
// it receives into a file once it has seen the end of a run.
TEST(BackupAgentPipeClient, DISABLED_Record) {
  const char* root = std::getenv(kChildRoot);
  ASSERT_TRUE(root) << "run only as a child of a backup agent test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  testing_support::ScopedBranding branding;
  testing_support::PipeClientThread clients(1, false);
  testing_support::PipeRecorder& recorder = clients.Recorder();
  ASSERT_TRUE(recorder.WaitForMessages(0, 1)) << "the state snapshot";
  std::ofstream(platform::MachineRootFile(kReadyFile)) << "ready\n";
  const bool ended = testing_support::WaitFor(
      [&] {
        for (const std::string& line : recorder.Messages(0))
          if (line.rfind("1 ", 0) == 0) return true;
        return false;
      },
      std::chrono::seconds(60));
  // What follows generic 1 comes at once.
  testing_support::WaitFor([&] { return recorder.Messages(0).back().rfind("95 ", 0) == 0; },
                           std::chrono::seconds(2));
  std::ofstream out(platform::MachineRootFile(kMessagesFile));
  for (const std::string& line : recorder.Messages(0)) out << line << "\n";
  EXPECT_TRUE(ended);
}

TEST_F(BackupAgentTest, TheCodesReachAClientOfTheServicesPipeInOrder) {
  PipeServerThread server;
  ASSERT_EQ(wxTHREAD_NO_ERROR, server.Create());
  ASSERT_EQ(wxTHREAD_NO_ERROR, server.Run());
  platform::testing::ProcessOptions options;
  options.environment = {{kChildRoot, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  platform::testing::ChildProcess child(
      platform::testing::ThisProgram(),
      {"--gtest_filter=BackupAgentPipeClient.DISABLED_Record", "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
      options);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(testing_support::WaitFor([] { return std::ifstream(platform::MachineRootFile(kReadyFile)).good(); }));

  EXPECT_EQ(0, RunAgent(nullptr, 1, &server.GetBroadcastQueue()).result);
  const platform::testing::ChildExit exit = child.Wait(std::chrono::seconds(20));
  EXPECT_EQ(0, exit.Code()) << exit;
  server.Shutdown();

  std::ifstream in(platform::MachineRootFile(kMessagesFile));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(0u, lines.front().rfind("state ", 0)) << "the snapshot first";
  std::vector<int32_t> codes;
  for (size_t i = 1; i < lines.size(); ++i) codes.push_back(std::stoi(lines[i].substr(0, lines[i].find(' '))));
  EXPECT_EQ(kEmptyRunCodes, FrameCodes(codes));
  EXPECT_EQ("1 0 0 0 ", lines[lines.size() - 2]) << "the result";
}


// A backup stopped by its user or by the service's stop is not started
// again by the scheduler; one interrupted by standby or by a lost
// connection, and one killed before its end (it leaves the interrupted
// size its start wrote), is retried with reason 3, the retry counted.
TEST_F(BackupAgentEndTest, OnlyAnInterruptedBackupIsRetriedByTheScheduler) {
  ASSERT_NO_FATAL_FAILURE(UploadOneFile("C:\\docs\\report.txt"));
  const std::string folder = std::filesystem::path(data_).parent_path().string() + "/files";
  std::filesystem::create_directories(folder);
  {
    std::mt19937 random(5);
    std::string bytes(3000000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(folder + "/big.bin", std::ios::binary) << bytes;
  }
  MakeFiles(2);
  SetConfigured(true);

  // The scheduler's decision as the service makes it: its own settings and
  // a handshake with the data server; an automatic backup is not due.
  class Clock : public SchedulerClock {
   public:
    wxDateTime Now() override { return wxDateTime::Now(); }
    DWORD TickCount() override { return GetTickCount(); }
  } clock;
  class Idle : public UserInputSource, public StandbyState {
   public:
    DWORD GetLastInputTime() override { return 0; }
    bool IsStandby() override { return false; }
    void ClearStandby() override {}
    DWORD GetStandbyTick() override { return 0; }
    DWORD GetWakeTick() override { return 0; }
  } idle;
  HandshakeServerReachability servers;
  RegistrySchedulerSettings settings;
  const auto schedulerStarts = [&](int32_t& reason) {
    SetLastUnscheduledBackup(wxDateTime::Now());
    SchedulerSources sources;
    sources.clock = &clock;
    sources.userInput = &idle;
    sources.standby = &idle;
    sources.servers = &servers;
    sources.settings = &settings;
    SchedulerThread scheduler(nullptr, sources);
    reason = 0;
    scheduler.ShouldStartBackup(reason);  // the first pass never starts
    return scheduler.ShouldStartBackup(reason);
  };

  // A run stopped (or left) once it sends: what it keeps for the scheduler.
  enum class End { kStopped, kLostConnection, kKilled };
  struct Case {
    const char* what;
    End end;
    int32_t stopReason;
    bool retried;
  } cases[] = {
      {"stopped by its user", End::kStopped, -9, false},
      {"stopped by the service's stop", End::kStopped, -30, false},
      {"stopped for standby", End::kStopped, -29, true},
      {"its connection lost", End::kLostConnection, 0, true},
      {"killed before its end", End::kKilled, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetInterruptedSize(-1);
    SetInterruptedRetries(0);
    if (c.end == End::kLostConnection) {
      Control("fault manifest_hash2 close-mid-reply times 1");
      EXPECT_EQ(static_cast<int32_t>(0x80000003u), RunAgent().result);
    } else {
      Control("fault backup delay-acks 400");
      HANDLE mutex = CreateSemaphoreW(nullptr, 0, 1, nullptr);
      BroadcastQueue queue;
      BackupAgent agent(&queue, mutex, 1, 0);
      agent.SetPrivilegesHeld(true);
      ASSERT_EQ(wxTHREAD_NO_ERROR, agent.Create());
      ASSERT_EQ(wxTHREAD_NO_ERROR, agent.Run());
      // Until some bytes have gone (the queue's state, which the run's end
      // reads them from, counts what has been taken from it).
      bool sending = false;
      const auto sendingNow = [&] {
        while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
          const auto* generic = dynamic_cast<const PipeMessage*>(message.get());
          sending = sending || (generic && generic->GetCode() == PipeCode::kSendProgress && generic->GetValue64() > 0);
        }
        return sending;
      };
      EXPECT_TRUE(testing_support::WaitFor(sendingNow, std::chrono::seconds(60)));
      const int64_t keptMidRun = GetInterruptedSize();
      if (c.end == End::kStopped) agent.SetStopReason(c.stopReason);
      WorkerThread::ExitCode code = nullptr;
      agent.Delete(&code);
      CloseHandle(mutex);
      if (c.end == End::kStopped) {
        EXPECT_EQ(c.stopReason, static_cast<int32_t>(reinterpret_cast<intptr_t>(code)));
      }
      // A process killed at this moment never reaches the run's end: it
      // leaves what the run kept while it ran.
      if (c.end == End::kKilled) SetInterruptedSize(keptMidRun);
      EXPECT_EQ(0, keptMidRun) << "written by the run's start";
    }
    Control("clear-faults");
    EXPECT_EQ(c.retried, GetInterruptedSize() != -1) << GetInterruptedSize();
    if (c.stopReason == -29) {
      EXPECT_GT(GetInterruptedSize(), 0) << "the bytes sent count for the retry";
    }
    int32_t reason = 0;
    EXPECT_EQ(c.retried, schedulerStarts(reason));
    if (c.retried) {
      EXPECT_EQ(BackupAgent::kReasonAutomatic, reason);
      EXPECT_EQ(1, GetInterruptedRetries());
    }
  }
  SetInterruptedSize(-1);
}

}  // namespace backup_agent_shell_tests
}  // namespace
