#include "backup/service/PipeServerThread.h"

#include "backup/service/PipeServerConnection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/PipeClients.h"
#include "common/testing/PipeTestBytes.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/StatePipeMessage.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/pipes.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace pipe_server_tests {

using testing_support::PipeClientThread;
using testing_support::PipeRecorder;
using testing_support::WaitFor;

// The generic codes the test server takes as its commands, and the one its
// answers and broadcasts carry: codes that no program sends and the state
// model ignores.
constexpr int32_t kTestCommand = PipeCode::kReserved7;
constexpr int32_t kTestAnswer = PipeCode::kReserved15;

constexpr const char* kChildRole = "PIPE_SERVER_TEST_ROLE";
constexpr const char* kChildRoot = "PIPE_SERVER_TEST_ROOT";
constexpr const char* kReadyFile = "pipe-server-ready";
constexpr const char* kLogFile = "pipe-server.log";
// What the snapshot of the test server's start says: a backup running
// (bit 0) and scanning (bit 2).
constexpr uint32_t kStartFlags = 0x5;

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<PipeMessage> Command(const char* name, int32_t value = 0) {
  return std::make_unique<PipeMessage>(kTestCommand, value, 0, 0, wxString(name));
}

// --- The test server ----------------------------------------------------

// A log that appends each line to a file, flushed at once, so the test can
// read what the server logged while it still runs.
class FileLog : public wxLog {
 public:
  explicit FileLog(const std::string& path) : m_out(path, std::ios::app) {}

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_out << (level <= wxLOG_Error ? "E: " : level == wxLOG_Warning ? "W: " : "V: ") << text.utf8_str() << std::endl;
  }

 private:
  std::mutex m_mutex;
  std::ofstream m_out;
};

// The service's pipe end with a handler for the test commands:
// "broadcast" n pushes n answers to every client from another thread;
// "reply" answers the asker from another thread, "reply-later" after value
// milliseconds; "whoami" answers with the uid the client runs as; "quit"
// ends the server.
class TestServer {
 public:
  TestServer() : m_thread([this](PipeServerConnection& connection, PipeMessageBase& message) {
    Handle(connection, message);
  }) {}
  ~TestServer() { Stop(); }

  void Start() {
    m_thread.Create();
    m_thread.Run();
  }
  void Stop() {
    m_thread.Shutdown();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::thread& helper : m_helpers) helper.join();
    m_helpers.clear();
  }
  PipeServerThread& Thread() { return m_thread; }
  bool QuitAsked() const { return m_quit; }
  std::vector<uid_t> CallersSeen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_callers;
  }

 private:
  void Handle(PipeServerConnection& connection, PipeMessageBase& message) {
    if (message.GetClassId() != PipeClassId::kPipeMessage) return;
    const auto& command = static_cast<const PipeMessage&>(message);
    if (command.GetCode() != kTestCommand) return;
    const std::string name(command.GetText().utf8_str());
    const int32_t value = command.GetValue();
    const PipeConnectionKey asker = connection.GetKey();
    if (name == "broadcast") {
      Helper([this, value] {
        for (int32_t i = 1; i <= value; ++i)
          PushBroadcastMessage(m_thread.GetBroadcastQueue(), std::make_unique<PipeMessage>(kTestAnswer, i, 0, 0, "b"));
      });
    } else if (name == "reply" || name == "reply-later") {
      const int delayMs = name == "reply" ? 0 : value;
      Helper([this, asker, value, delayMs, name] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        PostConnectionMessage(m_thread.GetConnectionQueue(), asker,
                              std::make_unique<PipeMessage>(kTestAnswer, value, 0, 0, wxString::FromUTF8(name)));
      });
    } else if (name == "whoami") {
      uid_t uid = static_cast<uid_t>(-1);
      if (ImpersonateNamedPipeClient(connection.GetPipeHandle())) {
        uid = platform::testing::CurrentUid();
        EXPECT_TRUE(RevertToSelf());
      }
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callers.push_back(uid);
      }
      connection.Send(PipeMessage(kTestAnswer, static_cast<int32_t>(uid), 0, 0, "whoami"));
    } else if (name == "quit") {
      m_quit = true;
    }
  }

  template <typename Fn>
  void Helper(Fn work) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_helpers.emplace_back(std::move(work));
  }

  PipeServerThread m_thread;
  std::atomic<bool> m_quit{false};
  std::mutex m_mutex;
  std::vector<std::thread> m_helpers;
  std::vector<uid_t> m_callers;
};

// The server as a child process: says it is ready once the start's
// broadcasts are in its state, and runs until asked to quit.
void ServeRole() {
  testing_support::ScopedBranding branding;
  FileLog* log = new FileLog(platform::MachineRootFile(kLogFile));
  delete wxLog::SetActiveTarget(log);
  {
    TestServer server;
    PushBroadcastMessage(server.Thread().GetBroadcastQueue(), std::make_unique<PipeMessage>(PipeCode::kBackupStarted));
    PushBroadcastMessage(server.Thread().GetBroadcastQueue(), std::make_unique<PipeMessage>(PipeCode::kScanStarted));
    server.Start();
    ASSERT_TRUE(WaitFor([&] {
      return server.Thread().GetBroadcastQueue().GetSnapshotMessage()->GetFlags() == kStartFlags;
    }));
    std::ofstream(platform::MachineRootFile(kReadyFile)) << "ready\n";
    WaitFor([&] { return server.QuitAsked(); }, std::chrono::seconds(60));
    server.Stop();
  }
  delete wxLog::SetActiveTarget(nullptr);
}

// A client of the pipe, run as nobody, with the layer's plain calls: reads
// the snapshot, asks who it is and checks the answer.
void WhoAmIAsNobodyRole() {
  testing_support::ScopedBranding branding;
  ASSERT_EQ(platform::testing::CurrentUid(), platform::testing::kNobodyUid);
  platform::ScopedHandle pipe;
  ASSERT_TRUE(WaitFor([&] {
    pipe.Reset(CreateFileW(PipeClientConnection::GetPipeName().wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr));
    return pipe.Valid();
  })) << GetLastError();
  const std::string request = pipe_test::FrameOf(*Command("whoami"));
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(pipe.Get(), request.data(), static_cast<DWORD>(request.size()), &wrote, nullptr));
  std::string received;
  const std::string answer = pipe_test::FrameOf(PipeMessage(kTestAnswer, static_cast<int32_t>(platform::testing::kNobodyUid), 0, 0, "whoami"));
  for (int reads = 0; reads < 100 && received.find(answer) == std::string::npos; ++reads) {
    char buffer[4096];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(pipe.Get(), buffer, sizeof buffer, &got, nullptr)) << GetLastError();
    received.append(buffer, got);
  }
  ASSERT_GE(received.size(), PipeMessageHeader::kSize);
  EXPECT_EQ(PipeMessageHeader::Decode(received.data()).typeCode, PipeTypeCode::kState) << "the snapshot first";
  EXPECT_NE(received.find(answer), std::string::npos);
}

struct ChildRole {
  const char* name;
  void (*run)();
};

const ChildRole kChildRoles[] = {{"serve", ServeRole}, {"whoami-as-nobody", WhoAmIAsNobodyRole}};

TEST(PipeServerChild, DISABLED_Role) {
  const char* role = std::getenv(kChildRole);
  const char* root = std::getenv(kChildRoot);
  ASSERT_TRUE(role && root) << "run only as a child of a pipe server test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  for (const ChildRole& child : kChildRoles) {
    if (std::strcmp(child.name, role) == 0) return child.run();
  }
  FAIL() << "unknown role " << role;
}

platform::testing::ProcessOptions ChildOptions(const std::string& role) {
  platform::testing::ProcessOptions options;
  options.environment = {{kChildRole, role}, {kChildRoot, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  return options;
}

// The test server in a process of its own, from its start until it is
// stopped (asked to quit, else ended by signal) and reaped.
class ServerProcess {
 public:
  ServerProcess() {
    std::remove(platform::MachineRootFile(kReadyFile).c_str());
    m_process = platform::testing::ChildProcess(
        platform::testing::ThisProgram(),
        {"--gtest_filter=PipeServerChild.DISABLED_Role", "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
        ChildOptions("serve"));
    EXPECT_TRUE(m_process.Started());
    m_ready = WaitFor([] { return FileExists(platform::MachineRootFile(kReadyFile)); });
    EXPECT_TRUE(m_ready) << "the server did not start";
    m_readyAt = std::chrono::steady_clock::now();
  }
  ~ServerProcess() { Stop(); }

  bool Ready() const { return m_ready; }
  std::chrono::steady_clock::time_point ReadyAt() const { return m_readyAt; }
  // Waits for the server to end after a quit command; its exit code.
  int AwaitEnd() {
    platform::testing::ChildExit exit = m_process.Wait(std::chrono::seconds(10));
    if (!exit.Ended()) exit = m_process.End(std::chrono::seconds(2));
    m_process = platform::testing::ChildProcess();
    return exit.Code();
  }
  void Stop() {
    if (m_process.Started()) m_process.End(std::chrono::seconds(2));
    m_process = platform::testing::ChildProcess();
  }
  static std::string Log() { return ReadWholeFile(platform::MachineRootFile(kLogFile)); }

 private:
  platform::testing::ChildProcess m_process;
  bool m_ready = false;
  std::chrono::steady_clock::time_point m_readyAt;
};

std::vector<std::string> Answers(int32_t from, int32_t to, const char* text) {
  std::vector<std::string> answers;
  for (int32_t i = from; i <= to; ++i) answers.push_back(std::to_string(kTestAnswer) + " " + std::to_string(i) + " 0 0 " + text);
  return answers;
}

std::vector<std::string> After(const std::vector<std::string>& messages, size_t first) {
  return std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(std::min(first, messages.size())),
                                  messages.end());
}

class PipeServerTest : public ::testing::Test {
 protected:
  testing_support::ScopedBranding m_branding;
};

TEST_F(PipeServerTest, ANewClientGetsTheSnapshotFirstThenEveryBroadcastInOrderAndOnlyItsOwnReplies) {
  ServerProcess server;
  ASSERT_TRUE(server.Ready());
  PipeClientThread clients(2, true);
  PipeRecorder& recorder = clients.Recorder();
  for (int slot : {0, 1}) {
    ASSERT_TRUE(recorder.WaitForMessages(slot, 1));
    EXPECT_EQ(recorder.Messages(slot).front(), "state " + std::to_string(kStartFlags))
        << "the broadcasts before the client are in its snapshot";
  }

  clients.SendFrom(0, Command("broadcast", 500));
  for (int slot : {0, 1}) {
    ASSERT_TRUE(recorder.WaitForMessages(slot, 501));
    EXPECT_EQ(After(recorder.Messages(slot), 1), Answers(1, 500, "b"));
  }

  clients.SendFrom(1, Command("reply", 42));
  ASSERT_TRUE(recorder.WaitForMessages(1, 502));
  EXPECT_EQ(recorder.Messages(1).back(), Answers(42, 42, "reply").front());

  // A reply whose asker has gone reaches nobody: not the other client, and
  // not the asker's next connection, which may take the old one's memory
  // in the server.
  clients.SendFrom(0, Command("reply-later", 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t before = recorder.Messages(0).size();
  const PipeConnectionKey first = recorder.Key(0);
  clients.GetEngine().PostCallback([&clients, first] {
    if (PipeConnection* connection = clients.FindConnection(first)) connection->Close();
  });
  ASSERT_TRUE(recorder.WaitForStarts(0, 2)) << "the client reconnects";
  ASSERT_TRUE(recorder.WaitForMessages(0, before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(After(recorder.Messages(0), before), std::vector<std::string>{"state " + std::to_string(kStartFlags)});
  EXPECT_EQ(recorder.Messages(1).size(), 502u);
  EXPECT_EQ(ServerProcess::Log(), "");
}

TEST_F(PipeServerTest, AnOversizedFrameClosesOnlyItsOwnClientWithTheLogLine) {
  ServerProcess server;
  ASSERT_TRUE(server.Ready());
  PipeClientThread clients(1, false);
  ASSERT_TRUE(clients.Recorder().WaitForMessages(0, 1));

  platform::ScopedHandle bad(CreateFileW(PipeClientConnection::GetPipeName().wc_str(), GENERIC_READ | GENERIC_WRITE,
                                         0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(bad.Valid()) << GetLastError();
  const std::string header = pipe_test::Int32(kTestCommand) + pipe_test::Int64(kMaxPipeMessageBodyLength + 1);
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(bad.Get(), header.data(), static_cast<DWORD>(header.size()), &wrote, nullptr));
  bool ended = false;
  for (int reads = 0; reads < 100 && !ended; ++reads) {
    char buffer[4096];
    DWORD got = 0;
    ended = !ReadFile(bad.Get(), buffer, sizeof buffer, &got, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
  }
  EXPECT_TRUE(ended) << "the server closed the sender's connection";
  EXPECT_TRUE(WaitFor([] { return ServerProcess::Log() == "E: Pipe message too long for buffer.\n"; }))
      << ServerProcess::Log();

  clients.SendFrom(0, Command("broadcast", 3));
  ASSERT_TRUE(clients.Recorder().WaitForMessages(0, 4));
  EXPECT_EQ(After(clients.Recorder().Messages(0), 1), Answers(1, 3, "b"));
}

// A command line writes its message and closes its end at once, before the
// server has even sent it the state snapshot: the message is still taken.
TEST_F(PipeServerTest, AMessageOfAClientThatClosedRightAfterWritingIsStillTaken) {
  ServerProcess server;
  ASSERT_TRUE(server.Ready());
  PipeClientThread clients(1, false);
  ASSERT_TRUE(clients.Recorder().WaitForMessages(0, 1));
  constexpr int kSenders = 20;
  const std::string frame = pipe_test::FrameOf(*Command("broadcast", 1));
  for (int i = 0; i < kSenders; ++i) {
    // The server opens its next instance a moment after each client.
    platform::ScopedHandle sender;
    for (int tries = 0; tries < 200 && !sender.Valid(); ++tries) {
      sender.Reset(CreateFileW(PipeClientConnection::GetPipeName().wc_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr));
      if (!sender.Valid()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sender.Valid()) << GetLastError();
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(sender.Get(), frame.data(), static_cast<DWORD>(frame.size()), &wrote, nullptr));
  }
  EXPECT_TRUE(clients.Recorder().WaitForMessages(0, 1 + kSenders)) << clients.Recorder().Messages(0).size();
  EXPECT_EQ(ServerProcess::Log().find("E: "), std::string::npos) << ServerProcess::Log();
}

TEST_F(PipeServerTest, AClientStartedFirstConnectsOnceTheServerAppearsAndReconnectsAfterItRestarts) {
  PipeClientThread clients(1, true);
  PipeRecorder& recorder = clients.Recorder();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few failed attempts
  {
    ServerProcess server;
    ASSERT_TRUE(server.Ready());
    ASSERT_TRUE(recorder.WaitForMessages(0, 1));
    // The pipe exists a little before the server says it is ready; a
    // client that tries every 250 ms is there within one period of that.
    const auto late = recorder.FirstMessageAt(0) - server.ReadyAt();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(late).count(),
              static_cast<long long>(PipeClientConnection::kRetryMs + 250));
    clients.SendFrom(0, Command("quit"));
    EXPECT_EQ(server.AwaitEnd(), 0);
  }
  ASSERT_TRUE(recorder.WaitForDestroyed(0, 1));
  recorder.Forget(0);
  ServerProcess restarted;
  ASSERT_TRUE(restarted.Ready());
  ASSERT_TRUE(recorder.WaitForMessages(0, 1));
  // A client this quick may come before the start's broadcasts are in the
  // state; its snapshot comes first all the same.
  EXPECT_EQ(recorder.Messages(0).front().rfind("state ", 0), 0u) << recorder.Messages(0).front();
  EXPECT_EQ(recorder.Starts(0), 2);
}

TEST_F(PipeServerTest, AnOrdinaryUserOpensThePipeAndTheServerSeesWhoAsks) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  std::error_code opened;
  std::filesystem::permissions(platform::MachineRootPath(), std::filesystem::perms(0755), opened);
  ASSERT_FALSE(opened) << opened.message();
  TestServer server;
  server.Start();
  platform::testing::ProcessOptions options = ChildOptions("whoami-as-nobody");
  options.user = platform::testing::kNobodyUid;
  EXPECT_TRUE(platform::testing::RunChildTest("PipeServerChild.DISABLED_Role", options, "a client as nobody"));
  server.Stop();
  EXPECT_EQ(server.CallersSeen(), std::vector<uid_t>{platform::testing::kNobodyUid});
}

TEST_F(PipeServerTest, AClientThatStopsReadingIsDroppedWithAWarningWhileTheOthersGoOn) {
  testing_support::CapturingLog log;
  TestServer server;
  server.Start();
  // A client that never reads, in this process with the layer's plain
  // calls.
  platform::ScopedHandle stalled;
  ASSERT_TRUE(WaitFor([&] {
    stalled.Reset(CreateFileW(PipeClientConnection::GetPipeName().wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    return stalled.Valid();
  }));
  ASSERT_TRUE(WaitFor([&] {
    std::atomic<size_t> count{0};
    std::atomic<bool> asked{false};
    server.Thread().GetEngine().PostCallback([&] {
      count = server.Thread().GetConnectionCount();
      asked = true;
    });
    WaitFor([&] { return asked.load(); });
    return count.load() == 3;  // the stalled client and two waiting instances
  }));

  const std::string warning = "W: A pipe client has read nothing for ";
  for (int round = 0; round < 500 && !log.HasLineStartingWith(warning); ++round) {
    for (int i = 0; i < 1000; ++i)
      PushBroadcastMessage(server.Thread().GetBroadcastQueue(), std::make_unique<PipeMessage>(kTestAnswer, i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(log.LevelledMessages().size(), 1u);
  EXPECT_TRUE(log.HasLineStartingWith(warning)) << log.LevelledMessages().front();
  // Its end of the pipe breaks once it reads what reached it.
  bool ended = false;
  for (int reads = 0; reads < 100000 && !ended; ++reads) {
    char buffer[65536];
    DWORD got = 0;
    ended = !ReadFile(stalled.Get(), buffer, sizeof buffer, &got, nullptr);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace pipe_server_tests
}  // namespace
