#include "backup/service/NlaThread.h"

#include "backup/service/PipeServerThread.h"
#include "common/testing/ScopedBranding.h"
#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/ScopedEnvironment.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/PipeClients.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/network.h"
#include "platform/testing/NetworkNamespace.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace network_monitor_tests {

using testing_support::CapturingLog;
using testing_support::WaitFor;

// A source the test drives: the connectivity it answers, the starts it
// refuses, the queries it fails; each change it is told of signals its
// event as the machine's does.
class ScriptedSource : public NetworkStateSource {
 public:
  ScriptedSource() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ScriptedSource() override { CloseHandle(m_event); }

  bool Start() override {
    ++starts;
    if (refusedStarts.load() > 0) {
      --refusedStarts;
      SetLastError(startError);
      return false;
    }
    return true;
  }
  HANDLE GetChangeEvent() override { return m_event; }
  bool Query(DWORD& value) override {
    ++queries;
    if (failedQueries.load() > 0) {
      --failedQueries;
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    value = connectivity.load();
    return true;
  }

  void Change(DWORD value) {
    connectivity = value;
    SetEvent(m_event);
  }

  std::atomic<DWORD> connectivity{NLM_CONNECTIVITY_DISCONNECTED};
  std::atomic<int> refusedStarts{0};
  std::atomic<int> failedQueries{0};
  std::atomic<int> starts{0};
  std::atomic<int> queries{0};
  DWORD startError = ERROR_NOT_SUPPORTED;

 private:
  HANDLE m_event;
};

// What the monitor broadcast, as "<connected> <internet>" per message 79.
class Broadcasts {
 public:
  explicit Broadcasts(BroadcastQueue& queue) : m_queue(queue) {}

  const std::vector<std::string>& Take() {
    while (auto message = m_queue.Pop()) {
      ExpectGeneric(*message);
      const auto& generic = static_cast<const PipeMessage&>(*message);
      if (generic.GetCode() != PipeCode::kNetworkStateChanged) {
        m_seen.push_back("code " + std::to_string(generic.GetCode()));
        continue;
      }
      m_seen.push_back(std::to_string(generic.GetValue64()) + " " + std::to_string(generic.GetValue2()));
    }
    return m_seen;
  }
  // Waits until the newest broadcast is the one given.
  bool WaitForLast(const std::string& last) {
    return WaitFor([&] {
      const auto& seen = Take();
      return !seen.empty() && seen.back() == last;
    });
  }
  size_t Count() { return Take().size(); }

 private:
  static void ExpectGeneric(const PipeMessageBase& message) {
    EXPECT_EQ(PipeClassId::kPipeMessage, message.GetClassId());
  }
  BroadcastQueue& m_queue;
  std::vector<std::string> m_seen;
};

// No two broadcasts in a row say the same.
void ExpectOnlyChanges(const std::vector<std::string>& seen) {
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i - 1], seen[i]) << "broadcast " << i;
}

// --- The machine's own source in a network namespace ----------------------

class NetworkMonitorNamespaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_inNamespace) platform::testing::RunIp({"link", "del", "mon0"});
  }
  void Ip(const std::vector<std::string>& arguments) {
    std::string why;
    ASSERT_TRUE(platform::testing::RunIp(arguments, &why)) << why;
  }

  bool m_inNamespace = false;
};

// The pair "mon0"/"mon1" with an address and a default route, made before
// the monitor starts; then mon0 goes down and comes up again (its default
// route gone with it until it is added again). Where no namespace can be
// made the same story runs on a scripted source, and the test says it was
// skipped.
TEST_F(NetworkMonitorNamespaceTest, AVethLinkGoingDownAndUpBroadcastsEachChange) {
  std::string why;
  m_inNamespace = platform::testing::RunsAsRoot() && platform::testing::EnterPrivateNetworkNamespace(why);
  if (!platform::testing::RunsAsRoot()) why = "needs to run as root";

  ScriptedSource* scripted = nullptr;
  std::unique_ptr<NetworkStateSource> source;
  if (m_inNamespace) {
    Ip({"link", "add", "mon0", "type", "veth", "peer", "name", "mon1"});
    Ip({"addr", "add", "10.78.0.1/24", "dev", "mon0"});
    Ip({"link", "set", "mon0", "up"});
    Ip({"link", "set", "mon1", "up"});
    Ip({"route", "add", "default", "via", "10.78.0.2"});
    // Wait for the carrier, so the monitor's first look sees it.
    ASSERT_TRUE(WaitFor([] {
      DWORD bits = 0;
      return platform::GetNetworkConnectivity(&bits) == ERROR_SUCCESS && bits == NLM_CONNECTIVITY_IPV4_INTERNET;
    }));
  } else {
    auto owned = std::make_unique<ScriptedSource>();
    scripted = owned.get();
    scripted->connectivity = NLM_CONNECTIVITY_IPV4_INTERNET;
    source = std::move(owned);
  }

  BroadcastQueue queue;
  Broadcasts broadcasts(queue);
  NlaThread monitor(queue, std::move(source));
  ASSERT_EQ(wxTHREAD_NO_ERROR, monitor.Create());
  ASSERT_EQ(wxTHREAD_NO_ERROR, monitor.Run());

  EXPECT_TRUE(broadcasts.WaitForLast("1 1")) << "the first look";
  EXPECT_TRUE(monitor.IsConnected());
  EXPECT_TRUE(monitor.IsConnectedToInternet());

  if (m_inNamespace) {
    Ip({"link", "set", "mon0", "down"});
  } else {
    scripted->Change(NLM_CONNECTIVITY_DISCONNECTED);
  }
  EXPECT_TRUE(broadcasts.WaitForLast("0 0")) << "down";
  EXPECT_FALSE(monitor.IsConnected());
  EXPECT_FALSE(monitor.IsConnectedToInternet());

  if (m_inNamespace) {
    Ip({"link", "set", "mon0", "up"});
    // The route can only come back once the link is up.
    ASSERT_TRUE(WaitFor([] {
      DWORD bits = 0;
      return platform::GetNetworkConnectivity(&bits) == ERROR_SUCCESS &&
             bits == NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
    }));
  } else {
    scripted->Change(NLM_CONNECTIVITY_IPV4_LOCALNETWORK);
  }
  EXPECT_TRUE(broadcasts.WaitForLast("1 0")) << "up, without a default route";

  if (m_inNamespace) {
    Ip({"route", "add", "default", "via", "10.78.0.2"});
  } else {
    scripted->Change(NLM_CONNECTIVITY_IPV4_INTERNET);
  }
  EXPECT_TRUE(broadcasts.WaitForLast("1 1")) << "the default route again";
  EXPECT_TRUE(monitor.IsConnectedToInternet());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wxTHREAD_NO_ERROR, monitor.Delete());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ExpectOnlyChanges(broadcasts.Take());
  if (!m_inNamespace) GTEST_SKIP() << "no network namespace (" << why << "): ran on a scripted source";
}

// --- Through the pipe ---------------------------------------------------------------

constexpr const char* kChildRoot = "NETWORK_MONITOR_TEST_ROOT";
constexpr const char* kReadyFile = "network-monitor-ready";
constexpr const char* kQuitFile = "network-monitor-quit";
// The state flags of a machine with a network and internet.
constexpr uint32_t kOnlineFlags = (1u << 18) | (1u << 19);

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// The service's pipe end with the network monitor feeding its broadcasts,
// as a child process in the test's network namespace, until the test asks
// it to quit.
TEST(NetworkMonitorChild, DISABLED_Serve) {
  const char* root = std::getenv(kChildRoot);
  ASSERT_TRUE(root) << "run only as a child of a network monitor test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  testing_support::ScopedBranding branding;
  PipeServerThread server;
  ASSERT_EQ(wxTHREAD_NO_ERROR, server.Create());
  ASSERT_EQ(wxTHREAD_NO_ERROR, server.Run());
  {
    NlaThread monitor(server.GetBroadcastQueue());
    ASSERT_EQ(wxTHREAD_NO_ERROR, monitor.Create());
    ASSERT_EQ(wxTHREAD_NO_ERROR, monitor.Run());
    std::ofstream(platform::MachineRootFile(kReadyFile)) << "ready\n";
    WaitFor([] { return FileExists(platform::MachineRootFile(kQuitFile)); }, std::chrono::seconds(60));
    EXPECT_EQ(wxTHREAD_NO_ERROR, monitor.Delete());
  }
  server.Shutdown();
}

// A client of the service's pipe sees the machine go offline and online
// again as the veth link goes down and up.
TEST_F(NetworkMonitorNamespaceTest, TheServicesClientsHearOfTheLinkGoingDownAndUp) {
  REQUIRE_ROOT();
  std::string why;
  if (!platform::testing::EnterPrivateNetworkNamespace(why)) GTEST_SKIP() << why;
  m_inNamespace = true;
  Ip({"link", "add", "mon0", "type", "veth", "peer", "name", "mon1"});
  Ip({"addr", "add", "10.79.0.1/24", "dev", "mon0"});
  Ip({"link", "set", "mon0", "up"});
  Ip({"link", "set", "mon1", "up"});
  Ip({"route", "add", "default", "via", "10.79.0.2"});

  testing_support::ScopedBranding branding;
  platform::testing::ProcessOptions options;
  options.environment = {{kChildRoot, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  // The child is forked from this thread, so it shares the namespace.
  platform::testing::ChildProcess child(
      platform::testing::ThisProgram(),
      {"--gtest_filter=NetworkMonitorChild.DISABLED_Serve", "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
      options);
  ASSERT_TRUE(child.Started());
  // However the test ends, the server is asked to quit and must end with 0
  // (else the child's destructor kills it).
  struct QuitAtEnd {
    platform::testing::ChildProcess& child;
    ~QuitAtEnd() {
      std::ofstream(platform::MachineRootFile(kQuitFile)) << "quit\n";
      const platform::testing::ChildExit exit = child.Wait(std::chrono::seconds(10));
      EXPECT_EQ(exit.Code(), 0) << "the server's exit: " << exit;
    }
  } quitAtEnd{child};
  ASSERT_TRUE(WaitFor([] { return FileExists(platform::MachineRootFile(kReadyFile)); }));

  testing_support::PipeClientThread clients(1, false);
  testing_support::PipeRecorder& recorder = clients.Recorder();
  const std::string online = "79 0 1 1 ";
  // Online either in the snapshot (the monitor's first look came before
  // the client) or in a broadcast just after it.
  ASSERT_TRUE(WaitFor([&] {
    const auto seen = recorder.Messages(0);
    return !seen.empty() && (seen.back() == "state " + std::to_string(kOnlineFlags) || seen.back() == online);
  })) << "online at the start";
  EXPECT_EQ(0u, recorder.Messages(0).front().rfind("state ", 0)) << "the snapshot first";

  const size_t before = recorder.Messages(0).size();
  Ip({"link", "set", "mon0", "down"});
  ASSERT_TRUE(recorder.WaitForMessages(0, before + 1));
  EXPECT_EQ("79 0 0 0 ", recorder.Messages(0)[before]);

  Ip({"link", "set", "mon0", "up"});
  ASSERT_TRUE(WaitFor([] {
    DWORD bits = 0;
    return platform::GetNetworkConnectivity(&bits) == ERROR_SUCCESS && bits == NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
  }));
  Ip({"route", "add", "default", "via", "10.79.0.2"});
  ASSERT_TRUE(WaitFor([&] { return recorder.Messages(0).back() == online; })) << "online again";
  const auto seen = recorder.Messages(0);
  ExpectOnlyChanges(std::vector<std::string>(seen.begin() + 1, seen.end()));
}

// --- The monitor's own rules, on a scripted source ------------------------

class NetworkMonitorTest : public ::testing::Test {
 protected:
  void Start() {
    ASSERT_EQ(wxTHREAD_NO_ERROR, m_monitor.Create());
    ASSERT_EQ(wxTHREAD_NO_ERROR, m_monitor.Run());
  }

  ScriptedSource* m_source = new ScriptedSource;
  BroadcastQueue m_queue;
  Broadcasts m_broadcasts{m_queue};
  NlaThread m_monitor{m_queue, std::unique_ptr<NetworkStateSource>(m_source)};
};

TEST_F(NetworkMonitorTest, OnlyIPv4InternetCountsAsInternetAndAnyConnectivityAsANetwork) {
  Start();
  EXPECT_TRUE(m_broadcasts.WaitForLast("0 0")) << "the first look is broadcast even when it finds nothing";
  struct Case {
    DWORD connectivity;
    const char* expected;
  };
  const Case cases[] = {
      {NLM_CONNECTIVITY_IPV4_LOCALNETWORK, "1 0"},
      {NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_LOCALNETWORK, "1 1"},
      {NLM_CONNECTIVITY_IPV6_INTERNET, "1 0"},
      {NLM_CONNECTIVITY_DISCONNECTED, "0 0"},
      {NLM_CONNECTIVITY_IPV4_SUBNET, "1 0"},
  };
  for (const Case& c : cases) {
    m_source->Change(c.connectivity);
    EXPECT_TRUE(m_broadcasts.WaitForLast(c.expected)) << std::hex << c.connectivity;
  }
}

TEST_F(NetworkMonitorTest, AChangeReportThatChangesNothingBroadcastsNothing) {
  m_source->connectivity = NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
  Start();
  ASSERT_TRUE(m_broadcasts.WaitForLast("1 0"));
  const int queries = m_source->queries;
  // Another level of the same two facts.
  m_source->Change(NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_LOCALNETWORK);
  ASSERT_TRUE(WaitFor([&] { return m_source->queries > queries; }));
  m_source->Change(NLM_CONNECTIVITY_IPV4_INTERNET);
  ASSERT_TRUE(m_broadcasts.WaitForLast("1 1"));
  EXPECT_EQ((std::vector<std::string>{"1 0", "1 1"}), m_broadcasts.Take());
}

TEST_F(NetworkMonitorTest, AFailedStartIsLoggedOnceAndAStopEndsTheRetryWait) {
  CapturingLog log;
  m_source->refusedStarts = 1000;
  Start();
  // Not an assertion: the monitor, a member, must be stopped here before the
  // log goes, whatever the wait found.
  EXPECT_TRUE(WaitFor([&] { return m_source->starts >= 1; }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wxTHREAD_NO_ERROR, m_monitor.Delete());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "within the 5 s wait";
  wxLog::FlushActive();
  EXPECT_EQ((std::vector<std::string>{"E: Unable to enumerate network connections: 50"}), log.LevelledMessages());
  EXPECT_EQ(0u, m_broadcasts.Count());
}

TEST_F(NetworkMonitorTest, AFailedQueryIsLoggedAndTriedAgain) {
  CapturingLog log;
  m_source->failedQueries = 1;
  m_source->connectivity = NLM_CONNECTIVITY_IPV4_INTERNET;
  Start();
  EXPECT_TRUE(m_broadcasts.WaitForLast("1 1"));
  EXPECT_EQ(2, m_source->queries.load());
  EXPECT_EQ(wxTHREAD_NO_ERROR, m_monitor.Delete());
  wxLog::FlushActive();
  EXPECT_EQ((std::vector<std::string>{"E: Error enumerating network connections: 31\r\n"}), log.LevelledMessages());
}

}  // namespace network_monitor_tests
}  // namespace
