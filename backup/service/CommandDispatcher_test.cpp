// The command dispatcher through the real pipe: the service host program as
// a real process on the test's machine root, and its clients as children of
// the test that run as an ordinary user, as an administrator (a member of
// the sudo group) or as root.
#include "backup/service/AccountThreads.h"

#include "backup/changes/testing/ServedFilterDevice.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/service/CommandDispatcher.h"
#include "backup/service/PipeServerConnection.h"
#include "backup/service/PipeServerThread.h"
#include "backup/service/RunControl.h"
#include "backup/service/testing/ServiceProcess.h"

#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/MachineInfoRequest.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/protocol/testing/UploadObjects.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/UserKeys.h"
#include "common/state/RestoreStore.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateResults.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/PipeClients.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "common/testing/SystemUser.h"
#include "common/testing/WaitFor.h"
#include "common/transport/EncryptionPipeMessage.h"
#include "common/transport/GetMachinesPipeMessage.h"
#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"
#include "common/transport/LoginTokenResultPipeMessage.h"
#include "common/transport/PipeConnection.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "common/transport/SetNetworkSharePasswordPipeMessage.h"
#include "common/transport/SetProxyAuthInfoPipeMessage.h"
#include "common/transport/ValidateShareCredentialsPipeMessage.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FilePermissions.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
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
namespace dispatcher_tests {

using testing_support::WaitFor;

constexpr const char* kRole = "DISPATCH_TEST_ROLE";
constexpr const char* kRoot = "DISPATCH_TEST_ROOT";
constexpr const char* kRequests = "DISPATCH_TEST_REQUESTS";
constexpr const char* kOutput = "DISPATCH_TEST_OUTPUT";
constexpr const char* kDone = "DISPATCH_TEST_DONE";

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.push_back(std::string());
  return parts;
}

MemoryBuffer Bytes(const std::string& text) {
  MemoryBuffer bytes;
  if (!text.empty()) bytes.AppendData(text.data(), text.size());
  return bytes;
}

// --- The client child ---------------------------------------------------------------

// A request as the tests write it, fields split by '|':
//   g|code|value|value64|value2|text    a generic message (missing fields 0 or empty)
//   login|user|password|setup           a sign-in
//   encrypt|type|key                    encryption settings, no escrow, no legacy keys
//   proxy|password   sharepw|share|password   sharecheck|share|user|password
//   machines|user|password
std::unique_ptr<PipeMessageBase> MakeRequest(const std::string& request) {
  std::vector<std::string> f = Split(request, '|');
  f.resize(6);
  auto text = [&](size_t i) { return wxString::FromUTF8(f[i].c_str()); };
  auto number = [&](size_t i) { return f[i].empty() ? 0LL : std::stoll(f[i]); };
  if (f[0] == "g") {
    return std::make_unique<PipeMessage>(static_cast<int32_t>(number(1)), static_cast<int32_t>(number(2)),
                                         static_cast<int64_t>(number(3)), static_cast<int32_t>(number(4)), text(5));
  }
  if (f[0] == "login") return std::make_unique<LoginPipeMessage>(text(1), Bytes(f[2]), f[3] == "1", wxString());
  if (f[0] == "encrypt")
    return std::make_unique<EncryptionPipeMessage>(static_cast<int32_t>(number(1)), Bytes(f[2]), false, KeyList());
  if (f[0] == "proxy") return std::make_unique<SetProxyAuthInfoPipeMessage>(text(1));
  if (f[0] == "sharepw") return std::make_unique<SetNetworkSharePasswordPipeMessage>(text(1), text(2));
  if (f[0] == "sharecheck") return std::make_unique<ValidateShareCredentialsPipeMessage>(text(1), text(2), text(3));
  if (f[0] == "machines") return std::make_unique<GetMachinesPipeMessage>(text(1), text(2));
  return nullptr;
}

// What a received message was: the generic ones as the pipe clients
// describe them, the answers with their fields.
std::string DescribeAnswer(const PipeMessageBase& message) {
  switch (message.GetClassId()) {
    case PipeClassId::kLoginResult: {
      const auto& login = static_cast<const LoginResultPipeMessage&>(message);
      return "login " + std::to_string(login.GetResult()) + " " + std::to_string(login.GetQuota()) + " " +
             std::to_string(login.GetQuotaUsed()) + " " + std::to_string(login.GetEncryptionType());
    }
    case PipeClassId::kLoginTokenResult: {
      const auto& token = static_cast<const LoginTokenResultPipeMessage&>(message);
      return "token " + std::to_string(token.GetResult()) + " " + std::string(token.GetLink().utf8_str());
    }
    case PipeClassId::kGetMachinesResult: {
      const auto& machines = static_cast<const GetMachinesResultPipeMessage&>(message);
      return "machines " + std::to_string(machines.GetResult()) + " " + std::to_string(machines.GetMachines().size());
    }
    default:
      return testing_support::Describe(message);
  }
}

// A client that appends a line for each message it receives to a file.
class WritingClient : public PipeClientConnection {
 public:
  WritingClient(PipeThread& thread, std::string output, std::vector<std::string> requests)
      : PipeClientConnection(thread), m_output(std::move(output)), m_requests(std::move(requests)) {}
  void OnMessage(PipeMessageBase& message) override {
    {
      std::ofstream out(m_output, std::ios::app);
      out << DescribeAnswer(message) << "\n";
    }
    // The requests go once the snapshot has come, so the service serves
    // this client.
    if (message.GetClassId() == PipeClassId::kState && !m_sent) {
      m_sent = true;
      for (const std::string& request : m_requests) {
        if (std::unique_ptr<PipeMessageBase> made = MakeRequest(request)) Send(*made);
      }
      std::ofstream out(m_output, std::ios::app);
      out << "sent\n";
    }
  }

 private:
  std::string m_output;
  std::vector<std::string> m_requests;
  bool m_sent = false;
};

class WritingClientThread : public PipeThread {
 public:
  WritingClientThread(std::string output, std::vector<std::string> requests)
      : m_output(std::move(output)), m_requests(std::move(requests)) {
    Create();
    Run();
  }
  ~WritingClientThread() override { Shutdown(); }

 protected:
  void CreateConnection() override { (new WritingClient(*this, m_output, m_requests))->Open(); }

 private:
  std::string m_output;
  std::vector<std::string> m_requests;
};

// Sends the requests, writes what comes back, and stays connected until
// the test says it has seen what it waited for.
void ClientRole() {
  testing_support::ScopedBranding branding;
  const std::string output = std::getenv(kOutput);
  const std::string done = std::getenv(kDone);
  WritingClientThread client(output, Split(std::getenv(kRequests), ';'));
  WaitFor([&] { return std::ifstream(done).good(); }, std::chrono::seconds(60));
}


// --- A server whose backup run takes seconds to wind down ---------------------------------

constexpr int32_t kTestCommand = PipeCode::kReserved7;
constexpr int32_t kTestNotice = PipeCode::kReserved15;
constexpr const char* kServerReady = "slow-stop-server-ready";
constexpr DWORD kWindDownMs = 3000;

// A backup run that, asked to stop, says so to every client, takes its time
// to end, says that too, and releases the operation mutex.
class SlowEndingRun : public StoppableRun {
 public:
  SlowEndingRun(BroadcastQueue* queue, HANDLE mutex) : m_queue(queue), m_mutex(mutex) {}
  ~SlowEndingRun() override { Delete(); }

 protected:
  ExitCode Entry() override {
    while (!TestDestroy()) static_cast<void>(InterruptibleSleep(1000));  // the loop asks TestDestroy itself
    PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(kTestNotice, 0, 0, 0, "winding down"));
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindDownMs));
    PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(kTestNotice, GetStopReason(), 0, 0, "ended"));
    ReleaseSemaphore(m_mutex, 1, nullptr);
    return nullptr;
  }

 private:
  BroadcastQueue* m_queue;
  HANDLE m_mutex;
};

// The real dispatcher and run control behind the real pipe server, with the
// slow run as the backup and two test commands: "ping" (answered at once
// from the pipe thread) and "quit".
void SlowStopServerRole() {
  testing_support::ScopedBranding branding;
  testing_support::InitServiceSettings();
  InitCacheSettings();
  RunMakers makers = RunMakers::Defaults();
  makers.backup = [](BroadcastQueue* queue, HANDLE mutex, int32_t, int32_t) {
    return std::make_unique<SlowEndingRun>(queue, mutex);
  };
  SetRunMakers(makers);
  std::atomic<bool> quit{false};
  {
    CommandDispatcher dispatcher(nullptr);
    PipeServerThread server([&](PipeServerConnection& connection, PipeMessageBase& message) {
      if (message.GetClassId() == PipeClassId::kPipeMessage &&
          static_cast<const PipeMessage&>(message).GetCode() == kTestCommand) {
        const wxString name = static_cast<const PipeMessage&>(message).GetText();
        if (name == "ping") connection.Send(PipeMessage(kTestNotice, 0, 0, 0, "pong"));
        if (name == "quit") quit = true;
        return;
      }
      dispatcher.OnMessage(connection, message);
    });
    SetRunBroadcastQueue(&server.GetBroadcastQueue());
    ASSERT_EQ(server.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(server.Run(), wxTHREAD_NO_ERROR);
    std::ofstream(platform::MachineRootFile(kServerReady)) << "ready\n";
    WaitFor([&] { return quit.load(); }, std::chrono::seconds(60));
    FinishOffPipeWork();
    StopBackup(-30);
    server.Shutdown();
    SetRunBroadcastQueue(nullptr);
  }
  ReleaseCacheSettings();
  testing_support::ReleaseServiceSettings();
}

// --- A server whose backup runs end as the real one does -------------------------------

constexpr const char* kEndingServerReady = "ending-server-ready";
// How long a run keeps the operation mutex after it has told its end.
constexpr DWORD kEndingMs = 500;

// A backup run that tells its start (its serial number as the value),
// runs until the test's "end" command (or a stop), tells its end, and only
// then, after its last steps, releases the operation mutex: the order of
// the real run's end.
class EndingRun : public StoppableRun {
 public:
  EndingRun(BroadcastQueue* queue, HANDLE mutex, int32_t serial, HANDLE endNow)
      : m_queue(queue), m_mutex(mutex), m_serial(serial), m_endNow(endNow) {}
  ~EndingRun() override { Delete(); }

 protected:
  ExitCode Entry() override {
    PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(PipeCode::kBackupStarted, m_serial));
    while (!TestDestroy() && WaitForSingleObject(m_endNow, 100) != WAIT_OBJECT_0) {
    }
    PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(PipeCode::kBackupEnded, m_serial));
    std::this_thread::sleep_for(std::chrono::milliseconds(kEndingMs));
    ReleaseSemaphore(m_mutex, 1, nullptr);
    return nullptr;
  }

 private:
  BroadcastQueue* m_queue;
  HANDLE m_mutex;
  int32_t m_serial;
  HANDLE m_endNow;
};

// The real dispatcher and run control behind the real pipe server, with
// the ending run as the backup and two test commands: "end" (the running
// run ends) and "quit".
void EndingServerRole() {
  testing_support::ScopedBranding branding;
  testing_support::InitServiceSettings();
  InitCacheSettings();
  const HANDLE endNow = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(endNow, nullptr);
  std::atomic<int32_t> serial{0};
  RunMakers makers = RunMakers::Defaults();
  makers.backup = [&](BroadcastQueue* queue, HANDLE mutex, int32_t, int32_t) {
    return std::make_unique<EndingRun>(queue, mutex, ++serial, endNow);
  };
  SetRunMakers(makers);
  std::atomic<bool> quit{false};
  {
    CommandDispatcher dispatcher(nullptr);
    PipeServerThread server([&](PipeServerConnection& connection, PipeMessageBase& message) {
      if (message.GetClassId() == PipeClassId::kPipeMessage &&
          static_cast<const PipeMessage&>(message).GetCode() == kTestCommand) {
        const wxString name = static_cast<const PipeMessage&>(message).GetText();
        if (name == "end") SetEvent(endNow);
        if (name == "quit") quit = true;
        return;
      }
      dispatcher.OnMessage(connection, message);
    });
    SetRunBroadcastQueue(&server.GetBroadcastQueue());
    ASSERT_EQ(server.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(server.Run(), wxTHREAD_NO_ERROR);
    std::ofstream(platform::MachineRootFile(kEndingServerReady)) << "ready\n";
    WaitFor([&] { return quit.load(); }, std::chrono::seconds(60));
    FinishOffPipeWork();
    StopBackup(-30);
    server.Shutdown();
    SetRunBroadcastQueue(nullptr);
  }
  CloseHandle(endNow);
  ReleaseCacheSettings();
  testing_support::ReleaseServiceSettings();
}

TEST(DispatcherChild, DISABLED_Role) {
  const char* role = std::getenv(kRole);
  const char* root = std::getenv(kRoot);
  ASSERT_TRUE(role && root) << "run only as a child of a dispatcher test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  if (std::strcmp(role, "client") == 0) return ClientRole();
  if (std::strcmp(role, "slow-stop-server") == 0) return SlowStopServerRole();
  if (std::strcmp(role, "ending-server") == 0) return EndingServerRole();
  FAIL() << "unknown role " << role;
}

// --- The fixture ------------------------------------------------------------------------

// Who the client runs as.
struct Identity {
  const char* name;
  bool asRoot;
  uid_t uid;
  bool administrator;
};

const Identity kOrdinary{"bob", false, platform::testing::kBobUid, false};
const Identity kAdministrator{"ann", false, platform::testing::kAnnUid, true};
const Identity kRootUser{"root", true, 0, true};

// One client child: started with its requests, it writes what it receives
// into a file of an exchange directory that every user may write.
class ClientChild {
 public:
  ClientChild(const std::string& exchange, const Identity& who, const std::vector<std::string>& requests, int serial)
      : m_exchange(exchange), m_output(exchange + "/out-" + std::to_string(serial)), m_done(exchange + "/done-" + std::to_string(serial)) {
    std::string joined;
    for (const std::string& request : requests) joined += (joined.empty() ? "" : ";") + request;
    platform::testing::ProcessOptions options;
    options.environment = {{kRole, "client"}, {kRoot, platform::MachineRootPath()}, {kRequests, joined},
                           {kOutput, m_output}, {kDone, m_done}, {"TMPDIR", "/tmp"}};
    if (!who.asRoot) options.user = who.uid;
    m_process = platform::testing::ChildProcess(
        platform::testing::ThisProgram(),
        {"--gtest_filter=DispatcherChild.DISABLED_Role", "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
        options);
    EXPECT_TRUE(m_process.Started());
  }
  ~ClientChild() { Finish(); }

  std::vector<std::string> Lines() const { return Split(ReadWholeFile(m_output), '\n'); }
  const std::string& Exchange() const { return m_exchange; }
  bool Sent() { return WaitFor([&] { return Has("sent"); }, std::chrono::seconds(20)); }
  // Waits for a line that begins with the text; the line, or empty.
  std::string WaitForLine(const std::string& start, std::chrono::seconds patience = std::chrono::seconds(30)) {
    std::string found;
    WaitFor(
        [&] {
          for (const std::string& line : Lines()) {
            if (line.rfind(start, 0) == 0) {
              found = line;
              return true;
            }
          }
          return false;
        },
        patience);
    return found;
  }
  bool Has(const std::string& line) const {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void Finish() {
    if (!m_process.Started()) return;
    std::ofstream(m_done) << "done\n";
    platform::testing::ChildExit exit = m_process.Wait(std::chrono::seconds(20));
    const bool ended = exit.Ended();
    if (!ended) exit = m_process.End(std::chrono::seconds(2));
    EXPECT_TRUE(ended && exit.Code() == 0) << "the client child failed: " << exit;
    m_process = platform::testing::ChildProcess();
  }

 private:
  std::string m_exchange;
  std::string m_output;
  std::string m_done;
  platform::testing::ChildProcess m_process;
};

// The service host as a real process, with an exchange directory that
// every user may write for its clients.
class ServiceUnderTest : public testing_support::ServiceProcess {
 public:
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(ServiceProcess::Prepare());
    m_exchange = platform::testing::MakeTestDirectory("exchange");
    ASSERT_TRUE(platform::testing::SetMode(m_exchange, 01777));
  }
  std::unique_ptr<ClientChild> Client(const Identity& who, const std::vector<std::string>& requests) {
    return std::make_unique<ClientChild>(m_exchange, who, requests, ++m_serial);
  }
  const std::string& Exchange() const { return m_exchange; }

 private:
  std::string m_exchange;
  int m_serial = 0;
};

// Reads the settings as a new process would.
class FreshSettings {
 public:
  FreshSettings() {
    testing_support::InitServiceSettings();
    InitCacheSettings();
  }
  ~FreshSettings() {
    ReleaseCacheSettings();
    testing_support::ReleaseServiceSettings();
  }
};

// The service against the test server, with alice's account on the
// machine. The servers' configuration request, the first a backup run
// makes after the change monitor's check, is held until the run gives up
// on it: a run lasts until it is stopped.
class DispatcherTest : public data_connection_testing::DataServerTest {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(DataServerTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(m_service.Prepare());
    SetAccountUserName("alice");
    SetAccountPassword(account_request_testing::kPassword);
    {
      // The run control's lines are verbose.
      SettingsSection options("options", false);
      options.SetInt("loglevel", 5);
    }
    ASSERT_EQ(Control("fault get_config delay 60000"), "ok\n");
    ASSERT_NO_FATAL_FAILURE(m_filterDevice.Start());
    // From here the test reads the settings as a new process would.
    ReleaseSettings();
    ASSERT_NO_FATAL_FAILURE(m_service.Start());
  }
  void TearDown() override {
    m_service.Stop();
    m_filterDevice.Stop();
    DataServerTest::TearDown();
  }

  testing_support::ServedFilterDevice m_filterDevice;
  ServiceUnderTest m_service;
};

// A backup asked for by a client, and its end when a client stops it.
constexpr const char* kBackupStarted = "Starting backup: 1 ";
constexpr const char* kBackupStopped = "Finished backup with code: 0xfffffff7";
constexpr const char* kAlreadyRunning = "Attempted to start backup while already running";
constexpr const char* kNotRunning = "Attempted to stop backup while not running";

TEST_F(DispatcherTest, ABackupStartsOnceAndAStopWhileIdleLeavesTheMutexFree) {
  {
    auto client = m_service.Client(kRootUser, {"g|1"});
    ASSERT_TRUE(client->Sent());
    ASSERT_TRUE(m_service.Logged(kNotRunning)) << m_service.Log();
  }
  {
    // Had the idle stop kept the mutex, this start would be refused.
    auto client = m_service.Client(kRootUser, {"g|0", "g|0"});
    ASSERT_TRUE(client->Sent());
    ASSERT_TRUE(m_service.Logged(kAlreadyRunning)) << m_service.Log();
    ASSERT_TRUE(m_service.Logged(kBackupStarted)) << m_service.Log();
  }
  {
    auto client = m_service.Client(kOrdinary, {"g|1"});
    ASSERT_TRUE(m_service.Logged(kBackupStopped)) << m_service.Log();
  }
  {
    auto client = m_service.Client(kRootUser, {"g|0"});
    ASSERT_TRUE(m_service.LoggedAgain(kBackupStarted, 1)) << m_service.Log();
  }
  EXPECT_EQ(m_service.Count(kBackupStarted), 2u);
  EXPECT_EQ(m_service.Count(kAlreadyRunning), 1u);
  EXPECT_EQ(m_service.Count(kNotRunning), 1u);
}

TEST_F(DispatcherTest, ThePeluFactorIsClampedToAPercentageAndLeftAloneWhenForced) {
  struct Case {
    int64_t sent;
    bool forced;
    int32_t stored;
  };
  const Case cases[] = {{250, false, 100}, {-5, false, 0}, {42, false, 42}, {77, true, 42}};
  bool forced = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    {
      SettingsSection options("options", false);
      options.SetForced("pelufactor", c.forced);
    }
    // The service learns of another process's changes of the settings when
    // its watcher next looks (every 100 ms), so a new forced flag is given
    // the time of a few looks before the command that must see it.
    if (c.forced != forced) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    forced = c.forced;
    // The marker after the value tells when the service has read both.
    const size_t before = m_service.Count("Attempted to stop restore while not running");
    auto client = m_service.Client(kOrdinary, {"g|71|0|" + std::to_string(c.sent), "g|52"});
    ASSERT_TRUE(client->Sent());
    ASSERT_TRUE(m_service.LoggedAgain("Attempted to stop restore while not running", before));
    FreshSettings settings;
    EXPECT_EQ(GetPeluFactor(), c.stored);
  }
}


// --- Who may do what ---------------------------------------------------------------------

constexpr const char* kMarker = "Attempted to stop restore while not running";
constexpr const char* kMarkerRequest = "g|52";
constexpr const char* kRefusedAnswer = "-2147024891";  // service_result::kResultNeedsAdministrator
constexpr const char* kStoredKey = "0123456789abcdef0123456789abcdef";

// What one identity's request did, read from the service's log since the
// request was sent, its client's answers and the settings.
struct Outcome {
  ServiceUnderTest& service;
  ClientChild& client;
  size_t mark;  // the log's length before the request
  int who;      // 0 ordinary user, 1 administrator, 2 root
  bool allowed;

  std::string Since() const {
    const std::string log = service.Log();
    return log.size() > mark ? log.substr(mark) : std::string();
  }
  bool LoggedSince(const std::string& text) const {
    return WaitFor([&] { return Since().find(text) != std::string::npos; }, std::chrono::seconds(30));
  }
  bool NotLoggedSince(const std::string& text) const { return Since().find(text) == std::string::npos; }
  // The refusal's warning for an ordinary user, none for the others.
  void ExpectRefusal(const std::string& warning) const {
    if (allowed) {
      EXPECT_TRUE(NotLoggedSince(warning)) << Since();
    } else {
      EXPECT_TRUE(LoggedSince(warning)) << Since();
    }
  }
  std::string Answer(const std::string& start) const { return client.WaitForLine(start); }
};

struct TableRow {
  const char* what;
  bool needsAdministrator;
  std::vector<std::string> (*requests)(int who, const std::string& exchange);
  void (*check)(const Outcome& o);
};

std::string KeyFileOf(const std::string& exchange, int who) { return exchange + "/key-" + std::to_string(who); }

const TableRow kTable[] = {
    {"backup now", false, [](int, const std::string&) { return std::vector<std::string>{"g|0"}; },
     [](const Outcome& o) { EXPECT_TRUE(o.LoggedSince(kBackupStarted)) << o.Since(); }},
    {"stop backup", false, [](int, const std::string&) { return std::vector<std::string>{"g|1"}; },
     [](const Outcome& o) { EXPECT_TRUE(o.LoggedSince(kBackupStopped)) << o.Since(); }},
    {"run restores", false, [](int, const std::string&) { return std::vector<std::string>{"g|51"}; },
     [](const Outcome& o) { EXPECT_TRUE(o.NotLoggedSince("Ignoring request")) << o.Since(); }},
    {"stop restore", false, [](int, const std::string&) { return std::vector<std::string>{"g|52"}; },
     [](const Outcome& o) { EXPECT_TRUE(o.LoggedSince(kMarker)) << o.Since(); }},
    {"login link", true, [](int, const std::string&) { return std::vector<std::string>{"g|64"}; },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request for a login link from non-admin.");
       const std::string answer = o.Answer("token ");
       ASSERT_FALSE(answer.empty());
       EXPECT_EQ(answer.find(std::string("token ") + kRefusedAnswer) == 0, !o.allowed) << answer;
     }},
    {"throttle factor", false,
     [](int who, const std::string&) { return std::vector<std::string>{"g|71|0|" + std::to_string(30 + who)}; },
     [](const Outcome& o) {
       FreshSettings settings;
       EXPECT_EQ(GetPeluFactor(), 30 + o.who);
     }},
    {"bandwidth test", false, [](int, const std::string&) { return std::vector<std::string>{"g|72"}; },
     [](const Outcome& o) { EXPECT_TRUE(o.LoggedSince("Bandwidth test finished with code")) << o.Since(); }},
    {"stop bandwidth test", false, [](int, const std::string&) { return std::vector<std::string>{"g|73"}; },
     [](const Outcome& o) {
       EXPECT_TRUE(o.LoggedSince("Attempted to stop bandwidth test while not running")) << o.Since();
     }},
    {"bandwidth", false,
     [](int who, const std::string&) { return std::vector<std::string>{"g|75|0|" + std::to_string(5000 + who)}; },
     [](const Outcome& o) {
       FreshSettings settings;
       EXPECT_EQ(GetBandwidth(), 5000 + o.who);
     }},
    {"extract key", true,
     [](int who, const std::string& exchange) {
       const std::string target(wxString(platform::testing::WindowsPathOf(KeyFileOf(exchange, who))).utf8_str());
       return std::vector<std::string>{"g|80|0|0|0|" + target};
     },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request to extract user self encryption key from non-admin.");
       const std::string file = KeyFileOf(o.client.Exchange(), o.who);
       const platform::testing::FileStatus info = platform::testing::LinkStatusOf(file);
       if (!o.allowed) {
         EXPECT_FALSE(info.exists);
         return;
       }
       ASSERT_TRUE(info.exists);
       EXPECT_TRUE(info.regular);
       EXPECT_EQ(info.mode, 0600u);
       EXPECT_EQ(info.owner, o.who == 1 ? platform::testing::kAnnUid : 0u);
       EXPECT_EQ(ReadWholeFile(file), kStoredKey);
     }},
    {"VSS file list", false, [](int, const std::string&) { return std::vector<std::string>{"g|84|0|0|1"}; },
     [](const Outcome& o) { EXPECT_TRUE(o.LoggedSince("VSS file list stand-in run started.")) << o.Since(); }},
    {"system state restore", true,
     [](int, const std::string&) { return std::vector<std::string>{"g|85|0|7", "g|86"}; },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request for a system state restore from non-admin.");
       if (o.allowed) {
         EXPECT_TRUE(o.LoggedSince("VSS restore stand-in run ended with -9.")) << o.Since();
       } else {
         EXPECT_TRUE(o.LoggedSince("Attempted to stop VSS Restore while not running")) << o.Since();
       }
     }},
    {"cancel data seed", true, [](int, const std::string&) { return std::vector<std::string>{"g|90"}; },
     [](const Outcome& o) { o.ExpectRefusal("Ignoring request to cancel data seeding from non-admin."); }},
    {"reset seed complete", true, [](int, const std::string&) { return std::vector<std::string>{"g|91"}; },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request to reset data seeding from non-admin.");
       SettingsSection state("state", true);
       EXPECT_EQ(state.GetBool("seedcomplete", false), !o.allowed);
     }},
    {"abandon data seed", true, [](int, const std::string&) { return std::vector<std::string>{"g|99"}; },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request to abandon data seeding from non-admin.");
       // No data seed is under way: no answer either way.
       EXPECT_EQ(o.client.WaitForLine("100 ", std::chrono::seconds(1)), "");
     }},
    {"sign in", true, [](int, const std::string&) { return std::vector<std::string>{"login|alice|pw|0"}; },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request to sign in from non-admin.");
       const std::string answer = o.Answer("login ");
       ASSERT_FALSE(answer.empty());
       EXPECT_EQ(answer.find(std::string("login ") + kRefusedAnswer) == 0, !o.allowed) << answer;
     }},
    {"encryption", true,
     [](int who, const std::string&) {
       return std::vector<std::string>{"encrypt|" + std::string(who == 1 ? "1" : "17") + "|" + kStoredKey};
     },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request to set encryption settings from non-admin.");
       FreshSettings settings;
       EXPECT_EQ(GetEncryptionType(), o.allowed ? (o.who == 1 ? 1 : 17) : kEncryptionTypeNotSet);
     }},
    {"proxy password", true,
     [](int who, const std::string&) { return std::vector<std::string>{"proxy|secret-" + std::to_string(who)}; },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request to set the proxy password from non-admin.");
       FreshSettings settings;
       EXPECT_EQ(GetProxyPassword() == wxString("secret-" + std::to_string(o.who)), o.allowed);
     }},
    {"share password", true,
     [](int, const std::string&) { return std::vector<std::string>{"sharepw|\\\\srv\\share|pw"}; },
     [](const Outcome& o) { o.ExpectRefusal("Ignoring request to set a share password from non-admin."); }},
    {"share check", true,
     [](int, const std::string&) { return std::vector<std::string>{"sharecheck|\\\\srv\\share|u|p"}; },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request to check share credentials from non-admin.");
       const std::string answer = o.Answer("97 ");
       ASSERT_FALSE(answer.empty());
       EXPECT_EQ(answer == "97 -43 0 5 \\\\srv\\share", !o.allowed) << answer;
     }},
    {"machine list", true,
     [](int, const std::string&) { return std::vector<std::string>{"machines|alice|pw"}; },
     [](const Outcome& o) {
       o.ExpectRefusal("Ignoring request for the account's machines from non-admin.");
       const std::string answer = o.Answer("machines ");
       ASSERT_FALSE(answer.empty());
       EXPECT_EQ(answer == std::string("machines ") + kRefusedAnswer + " 0", !o.allowed) << answer;
     }},
};

TEST_F(DispatcherTest, EveryCommandAndMessageAnswersAnOrdinaryUserAnAdministratorAndRootAsTheirRightsAllow) {
  {
    FreshSettings settings;
    ASSERT_TRUE(SaveUserKey(Bytes(kStoredKey)));
    SetSeedComplete(true);
  }
  const Identity* identities[] = {&kOrdinary, &kAdministrator, &kRootUser};
  // Every marker request sent so far. Each is logged once, in the order
  // sent, but the line comes from the run control's thread and reaches the
  // log some time after the request was served: a row may end on its
  // answer before its own marker line is there, and a row sends two ("stop
  // restore"). So a row waits for as many marker lines as were sent until
  // then, never for one line after its mark, which an earlier row's late
  // line would satisfy before this row's requests were served.
  size_t markersSent = 0;
  // The ordinary user first: the settings the refusals keep are still the
  // defaults.
  for (int who = 0; who < 3; ++who) {
    for (const TableRow& row : kTable) {
      const Identity& identity = *identities[who];
      SCOPED_TRACE(std::string(row.what) + " as " + identity.name);
      if (std::strcmp(row.what, "reset seed complete") == 0) {
        SettingsSection state("state", true);
        state.SetBool("seedcomplete", true);
      }
      const size_t mark = m_service.Log().size();
      std::vector<std::string> requests = row.requests(who, m_service.Exchange());
      // The marker's line tells that every request before it was read.
      requests.push_back(kMarkerRequest);
      markersSent += static_cast<size_t>(std::count(requests.begin(), requests.end(), kMarkerRequest));
      auto client = m_service.Client(identity, requests);
      const Outcome outcome{m_service, *client, mark, who, !row.needsAdministrator || identity.administrator};
      ASSERT_TRUE(client->Sent());
      ASSERT_TRUE(WaitFor([&] { return m_service.Count(kMarker) >= markersSent; }, std::chrono::seconds(30)))
          << outcome.Since();
      row.check(outcome);
    }
  }
}


// --- A slow stop ----------------------------------------------------------------------------------

TEST(DispatcherSlowStop, WhileARunWindsDownAnotherClientKeepsGettingBroadcastsAndAnswers) {
  testing_support::ScopedBranding branding;
  platform::testing::ProcessOptions options;
  options.environment = {{kRole, "slow-stop-server"}, {kRoot, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  platform::testing::ChildProcess server(
      platform::testing::ThisProgram(),
      {"--gtest_filter=DispatcherChild.DISABLED_Role", "--gtest_also_run_disabled_tests", "--gtest_brief=1"}, options);
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(WaitFor([] { return std::ifstream(platform::MachineRootFile(kServerReady)).good(); }));

  testing_support::PipeClientThread clients(2, false);
  testing_support::PipeRecorder& recorder = clients.Recorder();
  ASSERT_TRUE(recorder.WaitForMessages(0, 1));
  ASSERT_TRUE(recorder.WaitForMessages(1, 1));
  const std::string windingDown = std::to_string(kTestNotice) + " 0 0 0 winding down";
  const std::string pong = std::to_string(kTestNotice) + " 0 0 0 pong";
  const std::string ended = std::to_string(kTestNotice) + " -9 0 0 ended";
  auto has = [](const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  };

  clients.SendFrom(0, std::make_unique<PipeMessage>(PipeCode::kStartBackup));
  clients.SendFrom(0, std::make_unique<PipeMessage>(PipeCode::kStopBackup));
  ASSERT_TRUE(WaitFor([&] { return has(recorder.Messages(1), windingDown); }, std::chrono::seconds(20)));
  // The stop is still under way: the run has not said it ended.
  clients.SendFrom(1, std::make_unique<PipeMessage>(kTestCommand, 0, 0, 0, "ping"));
  ASSERT_TRUE(WaitFor([&] { return has(recorder.Messages(1), ended); }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitFor([&] { return has(recorder.Messages(1), pong); }, std::chrono::seconds(20)));
  const std::vector<std::string> seen = recorder.Messages(1);
  const auto at = [&](const std::string& text) { return std::find(seen.begin(), seen.end(), text) - seen.begin(); };
  EXPECT_LT(at(windingDown), at(pong));
  EXPECT_LT(at(pong), at(ended)) << "the answer waited for the stop";
  // Both clients saw the run's end.
  EXPECT_TRUE(WaitFor([&] { return has(recorder.Messages(0), ended); }));

  clients.SendFrom(0, std::make_unique<PipeMessage>(kTestCommand, 0, 0, 0, "quit"));
  const platform::testing::ChildExit exit = server.Wait(std::chrono::seconds(20));
  EXPECT_EQ(exit.Code(), 0) << exit;
}

// --- Starts as a run ends ------------------------------------------------------------------------

// A client that, when it is told the end of the first run, asks for a
// backup at once, as a user who presses "back up now" when the last one has
// just finished; it records what it receives.
class StartOnEndClient : public PipeClientConnection {
 public:
  StartOnEndClient(PipeThread& thread, testing_support::PipeRecorder& recorder, int slot)
      : PipeClientConnection(thread), m_recorder(recorder), m_slot(slot) {}
  void Start() override {
    m_recorder.Started(m_slot, GetKey());
    PipeClientConnection::Start();
  }
  void OnMessage(PipeMessageBase& message) override {
    m_recorder.Received(m_slot, message);
    if (message.GetClassId() != PipeClassId::kPipeMessage) return;
    const auto& generic = static_cast<const PipeMessage&>(message);
    if (generic.GetCode() == PipeCode::kBackupEnded && generic.GetValue() == 1) Send(PipeMessage(PipeCode::kStartBackup));
  }

 private:
  testing_support::PipeRecorder& m_recorder;
  int m_slot;
};

class StartOnEndClients : public PipeThread {
 public:
  explicit StartOnEndClients(int count) : m_count(count) {
    Create();
    Run();
  }
  ~StartOnEndClients() override { Shutdown(); }
  testing_support::PipeRecorder& Recorder() { return m_recorder; }
  // Sends the message from the client of the slot.
  void SendFrom(int slot, std::unique_ptr<PipeMessageBase> message) {
    PostConnectionMessage(GetConnectionQueue(), m_recorder.Key(slot), std::move(message));
  }

 protected:
  void CreateConnection() override {
    for (int slot = 0; slot < m_count; ++slot) (new StartOnEndClient(*this, m_recorder, slot))->Open();
  }

 private:
  testing_support::PipeRecorder m_recorder;
  int m_count;
};

// Ten clients ask for a backup as the run before tells them its end, while
// it still holds the operation mutex for its last steps: none of the
// requests is lost, the next run starts, and every client sees it.
TEST(DispatcherRunEnd, StartsSentAsARunEndsStartTheNextRun) {
  testing_support::ScopedBranding branding;
  platform::testing::ProcessOptions options;
  options.environment = {{kRole, "ending-server"}, {kRoot, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  platform::testing::ChildProcess server(
      platform::testing::ThisProgram(),
      {"--gtest_filter=DispatcherChild.DISABLED_Role", "--gtest_also_run_disabled_tests", "--gtest_brief=1"}, options);
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(WaitFor([] { return std::ifstream(platform::MachineRootFile(kEndingServerReady)).good(); }));

  // One pipe thread for the process: the first client also gives the
  // test's commands.
  constexpr int kClients = 10;
  StartOnEndClients clients(kClients);
  testing_support::PipeRecorder& seen = clients.Recorder();
  for (int slot = 0; slot < kClients; ++slot) ASSERT_TRUE(seen.WaitForMessages(slot, 1));
  const auto allSaw = [&](const std::string& line) {
    return WaitFor(
        [&] {
          for (int slot = 0; slot < kClients; ++slot) {
            const std::vector<std::string> messages = seen.Messages(slot);
            if (std::find(messages.begin(), messages.end(), line) == messages.end()) return false;
          }
          return true;
        },
        std::chrono::seconds(20));
  };

  clients.SendFrom(0, std::make_unique<PipeMessage>(PipeCode::kStartBackup));
  ASSERT_TRUE(allSaw("0 1 0 0 "));
  clients.SendFrom(0, std::make_unique<PipeMessage>(kTestCommand, 0, 0, 0, "end"));
  ASSERT_TRUE(allSaw("1 1 0 0 "));
  EXPECT_TRUE(allSaw("0 2 0 0 ")) << "the starts sent as the first run ended were dropped";

  clients.SendFrom(0, std::make_unique<PipeMessage>(kTestCommand, 0, 0, 0, "end"));
  EXPECT_TRUE(allSaw("1 2 0 0 "));
  clients.SendFrom(0, std::make_unique<PipeMessage>(kTestCommand, 0, 0, 0, "quit"));
  const platform::testing::ChildExit exit = server.Wait(std::chrono::seconds(20));
  EXPECT_EQ(exit.Code(), 0) << exit;
}

// --- Restores asked for by clients ----------------------------------------------------------------

constexpr const char* kRestoredPath = "C:\\docs\\f.txt";
constexpr int64_t kRestoredSize = 5;

// The service against the test server with alice's account, and one
// version of a file backed up: five bytes, which a restore writes as they
// are stored whatever the keys, known to the servers and to the manifest.
// The drive of the data directory is open for every user to pass through,
// with a folder only root may enter and a file of root's in a folder only
// root may write.
class RestoreAskerTest : public data_connection_testing::DataServerTest {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(DataServerTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(m_service.Prepare());
    ForgetDirectoriesForTesting();
    SetAccountUserName("alice");
    SetAccountPassword(account_request_testing::kPassword);
    SetEncryptionType(0);
    {
      SettingsSection options("options", false);
      options.SetInt("loglevel", 5);
    }
    ASSERT_NO_FATAL_FAILURE(UploadTheFile());
    m_drive = std::filesystem::path(m_service.DataDirectory()).parent_path().string();
    ASSERT_TRUE(platform::testing::OpenTheWayDown(m_drive));
    std::filesystem::create_directories(m_drive + "/rootonly");
    platform::testing::SetMode(m_drive + "/rootonly", 0700);
    std::filesystem::create_directories(m_drive + "/rootfiles");
    platform::testing::SetMode(m_drive + "/rootfiles", 0755);
    std::ofstream(m_drive + "/rootfiles/owned.txt") << "root's";
    ReleaseSettings();
    ASSERT_NO_FATAL_FAILURE(m_service.Start());
  }
  void TearDown() override {
    m_service.Stop();
    DataServerTest::TearDown();
  }

  void UploadTheFile() {
    upload_testing::MemoryUploadObject object(kRestoredPath, kRestoredSize, 1, 1600000000);
    UploadBatchList batch{&object};
    ServerConnection connection;
    int64_t sent = 0;
    ASSERT_EQ(UploadBatch(connection, account_request_testing::kUser, account_request_testing::PasswordBytes(),
                          GetMachineId(), batch, sent, nullptr, nullptr, "client|1"),
              0);
    ASSERT_FALSE(object.IsRejected());
    m_backupTime = static_cast<int32_t>(object.GetPatchInfo().GetBackupTime());
    SqliteManifestRef manifest = SqliteManifest::Create(GetManifestPath(0), false);
    ASSERT_TRUE(manifest && manifest->IsOpen());
    ASSERT_TRUE(manifest->AddPatches({ManifestPatch{kRestoredPath, 0, object.GetPatchInfo()}}));
  }

  // A request of the file to the target, its row naming the requester as
  // any member of the program group can write it.
  int64_t QueueNaming(const std::string& requester, const std::string& target, bool overwrite) {
    RestoreStore store;
    const RestoreFileEntry entry(kRestoredPath, wxString::FromUTF8(target.c_str()), kRestoredSize, overwrite, 0,
                                 m_backupTime, 0);
    const int64_t id = store.QueueRestore({entry}, wxString(), wxString(), wxString(), 0);
    EXPECT_GT(id, 0);
    testing_support::MakeDatabase(
        testing_support::DatabaseFile(m_service.DataDirectory(), "state.dat"),
        ("UPDATE restores SET requester = '" + requester + "' WHERE restore_id = " + std::to_string(id)).c_str());
    return id;
  }

  // The request's result once it has ended, pending while it has not.
  static int32_t WaitForResult(int64_t id) {
    int32_t result = state_result::kResultPending;
    WaitFor(
        [&] {
          RestoreStore store;
          return store.IsRestoreComplete(id, result);
        },
        std::chrono::seconds(60));
    return result;
  }

  ServiceUnderTest m_service;
  std::string m_drive;
  int32_t m_backupTime = 0;
};

// A request runs with no more rights than the client that asks for it: a
// row naming root, as a member of the program group writes it, asked for by
// that member or by nobody, puts nothing in root's folder and leaves root's
// file as it was; the member's own request lands as the member's, and root
// may restore for the member (with the member's rights) and for itself.
TEST_F(RestoreAskerTest, ARequestRunsWithNoMoreRightsThanTheClientAskingForIt) {
  // A member of the program group: the group of state.dat, once the
  // service has made it.
  platform::testing::FileStatus stateFile;
  ASSERT_TRUE(WaitFor([&] {
    stateFile = platform::testing::StatusOf(m_service.DataDirectory() + "/state.dat");
    return stateFile.exists;
  }));
  // The file is there before the service has made its tables, which on a
  // slow machine takes a while: a request queued before then has no table
  // to go into.
  const testing_support::DatabaseFile state(m_service.DataDirectory(), "state.dat");
  ASSERT_TRUE(WaitFor(
      [&] {
        try {
          return testing_support::Rows(state, "SELECT name FROM sqlite_master WHERE name IN "
                                              "('restores', 'restore_files')")
                     .size() == 2;
        } catch (const wxSQLite3Exception&) {
          return false;  // busy with its making
        }
      },
      std::chrono::seconds(60)))
      << "the service made no restore tables";
  testing_support::SystemUser member("rdm", stateFile.group);
  ASSERT_TRUE(member.Made());
  std::filesystem::create_directories(m_drive + "/mine");
  ASSERT_TRUE(platform::testing::SetOwner(m_drive + "/mine", member.Uid(), member.Gid()));
  const Identity asMember{member.Name().c_str(), false, member.Uid(), false};
  const Identity asNobody{"nobody", false, platform::testing::kNobodyUid, false};
  const std::string root = "S-1-5-18";
  const std::string memberSid(wxString(platform::UserSidString(member.Uid())).utf8_str());

  struct Case {
    const char* what;
    const Identity* asker;
    std::string requester;
    std::string target;  // below Q:
    bool overwrite;
    bool written;
    uid_t owner;
  } cases[] = {
      {"the member, a row naming root, root's folder", &asMember, root, "rootonly\\planted.txt", false, false, 0},
      {"the member, a row naming root, root's file", &asMember, root, "rootfiles\\owned.txt", true, false, 0},
      {"nobody, a row naming root, root's folder", &asNobody, root, "rootonly\\planted.txt", false, false, 0},
      {"nobody, a row naming root, root's file", &asNobody, root, "rootfiles\\owned.txt", true, false, 0},
      {"the member, its own row", &asMember, memberSid, "mine\\own.txt", false, true, member.Uid()},
      {"root for the member", &kRootUser, memberSid, "mine\\for-member.txt", false, true, member.Uid()},
      {"root for itself", &kRootUser, root, "rootonly\\by-root.txt", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = QueueNaming(c.requester, "Q:\\" + c.target, c.overwrite);
    auto client = m_service.Client(*c.asker, {"g|51"});
    ASSERT_TRUE(client->Sent());
    const int32_t result = WaitForResult(id);
    client->Finish();
    ASSERT_NE(result, state_result::kResultPending) << m_service.Log();
    std::string relative = c.target;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::string path = m_drive + "/" + relative;
    if (!c.written) {
      EXPECT_NE(result, 0);
      if (c.overwrite) {
        EXPECT_EQ(ReadWholeFile(path), "root's");
      } else {
        EXPECT_FALSE(std::filesystem::exists(path));
      }
      continue;
    }
    EXPECT_EQ(result, 0) << m_service.Log();
    const platform::testing::FileStatus status = platform::testing::StatusOf(path);
    ASSERT_TRUE(status.exists);
    EXPECT_EQ(status.owner, c.owner);
    EXPECT_EQ(status.size, kRestoredSize);
  }
  EXPECT_EQ(ReadWholeFile(m_drive + "/rootfiles/owned.txt"), "root's");
  EXPECT_EQ(std::vector<std::string>({"by-root.txt"}), [&] {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(m_drive + "/rootonly"))
      names.push_back(item.path().filename().string());
    return names;
  }());
}

// --- Against the test server ----------------------------------------------------------------

class ServiceWithServerTest : public data_connection_testing::DataServerTest {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(DataServerTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(m_service.Prepare());
    {
      SettingsSection options("options", false);
      options.SetInt("loglevel", 5);
    }
    ReloadSettings();
    ASSERT_NO_FATAL_FAILURE(m_service.Start());
  }
  void TearDown() override {
    m_service.Stop();
    DataServerTest::TearDown();
  }

  ServiceUnderTest m_service;
};

TEST_F(ServiceWithServerTest, ASignInAnswersTheQuotaAndStoresItAndTheLoginLinkFollows) {
  auto client = m_service.Client(kAdministrator, {"login|alice|pa:ss word|0"});
  const std::string answer = client->WaitForLine("login ");
  std::istringstream fields(answer.substr(6));
  int32_t result = -1;
  int64_t quota = 0, used = -1;
  fields >> result >> quota >> used;
  ASSERT_EQ(result, 0) << answer << "\n" << m_service.Log();
  EXPECT_EQ(quota, 100000);
  EXPECT_GE(used, 0);
  client->Finish();

  // The account as the service stored it, once its writes have reached
  // the registry files.
  EXPECT_TRUE(WaitFor([] {
    ReloadSettings();
    return GetAccountUserName() == "alice";
  })) << GetAccountUserName();
  SettingsSection cache("cache", false);
  EXPECT_EQ(cache.GetInt64("quota", 0), 100000 * 1024);
  EXPECT_EQ(cache.GetInt64("quotaused", -1), used * 1024);
  EXPECT_EQ(GetAccountUserName(), "alice");
  EXPECT_EQ(GetQualifiedUserName(), "7 alice");

  auto link = m_service.Client(kRootUser, {"g|64"});
  EXPECT_EQ(link->WaitForLine("token "), "token 0 https://login.example/alice?a=1&b=2");
}

TEST_F(ServiceWithServerTest, TheBandwidthTestSendsAMebibyteInSixteenPiecesThatEveryClientSees) {
  auto watcher = m_service.Client(kOrdinary, {});
  ASSERT_TRUE(watcher->Sent());
  auto client = m_service.Client(kOrdinary, {"g|72"});
  ASSERT_EQ(watcher->WaitForLine("73 "), "73 0 0 0 ") << m_service.Log();
  std::vector<std::string> progress;
  for (const std::string& line : watcher->Lines()) {
    if (line.rfind("72 ", 0) == 0 || line.rfind("73 ", 0) == 0 || line.rfind("74 ", 0) == 0) progress.push_back(line);
  }
  std::vector<std::string> expected{"72 0 1048576 0 "};
  expected.insert(expected.end(), 16, "74 0 65536 0 ");
  expected.push_back("73 0 0 0 ");
  EXPECT_EQ(progress, expected);
  EXPECT_TRUE(m_service.Logged("Bandwidth test finished with code 0x00000000"));

  // A stop while idle frees nothing, and the next test runs.
  const size_t mark = m_service.Log().size();
  auto again = m_service.Client(kOrdinary, {"g|73", "g|72"});
  EXPECT_TRUE(WaitFor([&] {
    const std::string since = m_service.Log().substr(mark);
    return since.find("Attempted to stop bandwidth test while not running") != std::string::npos &&
           since.find("Bandwidth test finished with code 0x00000000") != std::string::npos;
  }, std::chrono::seconds(30))) << m_service.Log();
}

}  // namespace dispatcher_tests
}  // namespace
