// The local pipe between the service and its programs, with real processes
// on both ends: this program is the service's pipe server, and runs itself
// again as its clients (`pipe_benchmark --client <role>`).
//
// - Broadcast: a worker thread pushes 100,000 generic messages through the
//   broadcast queue to 10 client processes; the time runs until every
//   client has said it received all of them. Reported: messages per second
//   delivered to each client. Goal: 100,000.
// - RoundTrip: one client sends a request and waits for its answer, 10,000
//   times; the client times them itself. Reported: microseconds per round
//   trip. Goal: under 50.
// - StalledClient: one more client stops reading while the broadcasts go
//   on. Reported: the server's resident memory before, after 200,000 and
//   after 1,000,000 messages, and whether the stalled client was dropped.
//   Goal: the memory stays flat once it is.
// - IdleService: the service host program itself on this machine root, with
//   one client connected on its pipe as the status program is, left alone
//   for a minute. Reported: the CPU seconds the service process used in it
//   (user and system). Goal: under 0.1.
#include "BenchmarkEnvironment.h"

#include "backup/service/PipeServerConnection.h"
#include "backup/service/PipeServerThread.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "common/transport/PipeConnection.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeThread.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/pipes.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"

#include <benchmark/benchmark.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Generic codes that no program sends: the clients' requests, and the
// server's broadcasts and answers.
constexpr int32_t kRequest = 7;
constexpr int32_t kNotice = 15;
// A broadcast whose value is this ends one burst.
constexpr int32_t kEndOfBurst = -1;

constexpr int kBroadcastClients = 10;
constexpr int32_t kBurst = 100000;
constexpr int32_t kRoundTrips = 10000;
constexpr auto kIdleWindow = std::chrono::seconds(60);
constexpr double kIdleCpuGoalSeconds = 0.1;

using Clock = std::chrono::steady_clock;

std::unique_ptr<PipeMessage> Request(const char* what, int32_t value = 0, int64_t value64 = 0) {
  return std::make_unique<PipeMessage>(kRequest, value, value64, 0, wxString(what));
}

// --- Clients (child processes) ----------------------------------------------

// "broadcast": counts the notices of each burst and reports the count at
// its end. "roundtrip": on "go" sends that many requests one after the
// other, each after the answer to the one before, and reports the time.
class BenchClient : public PipeClientConnection {
 public:
  BenchClient(PipeThread& thread, std::string role, std::atomic<bool>& ended)
      : PipeClientConnection(thread), m_role(std::move(role)), m_ended(ended) {}
  ~BenchClient() override { m_ended = true; }

  void OnMessage(PipeMessageBase& message) override {
    if (message.GetClassId() == PipeClassId::kState) {
      Send(*Request("hello", m_role == "broadcast" ? 0 : 1));
      return;
    }
    if (message.GetClassId() != PipeClassId::kPipeMessage) return;
    const auto& notice = static_cast<const PipeMessage&>(message);
    if (notice.GetCode() != kNotice) return;
    if (m_role == "broadcast") {
      if (notice.GetValue() != kEndOfBurst) {
        ++m_received;
        return;
      }
      Send(*Request("done", 0, m_received));
      m_received = 0;
    } else if (notice.GetText() == "go") {
      m_left = notice.GetValue();
      m_started = Clock::now();
      Send(*Request("ping"));
    } else if (notice.GetText() == "pong") {
      if (--m_left > 0) {
        Send(*Request("ping"));
        return;
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - m_started);
      Send(*Request("done", 1, elapsed.count()));
    }
  }

 private:
  std::string m_role;
  std::atomic<bool>& m_ended;
  int64_t m_received = 0;
  int32_t m_left = 0;
  Clock::time_point m_started;
};

class BenchClientThread : public PipeThread {
 public:
  explicit BenchClientThread(std::string role) : m_role(std::move(role)) {}
  ~BenchClientThread() override { Shutdown(); }
  std::atomic<bool> ended{false};

 protected:
  void CreateConnection() override { (new BenchClient(*this, m_role, ended))->Open(); }

 private:
  std::string m_role;
};

int RunClient(const std::string& role) {
  platform::SetUtf8Locale();
  wxInitializer framework;
  LoadOemResources(false);
  LoadBrandingSettings();
  if (role == "stall") {
    // Opens the pipe and never reads.
    platform::ScopedHandle pipe;
    for (int attempt = 0; attempt < 400 && !pipe.Valid(); ++attempt) {
      pipe.Reset(CreateFileW(PipeClientConnection::GetPipeName().wc_str(), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, OPEN_EXISTING, 0, nullptr));
      if (!pipe.Valid()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  BenchClientThread thread(role);
  thread.Create();
  thread.Run();
  // Until the server ends the connection (or a generous limit passes).
  for (int i = 0; i < 6000 && !thread.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

// --- The server (this process) ------------------------------------------

class BenchServer {
 public:
  BenchServer()
      : m_thread([this](PipeServerConnection& connection, PipeMessageBase& message) { Handle(connection, message); }) {
    m_thread.Create();
    m_thread.Run();
  }
  ~BenchServer() {
    m_thread.Shutdown();
    for (platform::testing::ChildProcess& child : m_children) child.End(std::chrono::seconds(2));
  }

  void StartClients(const std::string& role, int count) {
    for (int i = 0; i < count; ++i) {
      m_children.emplace_back(platform::testing::ThisProgram(), std::vector<std::string>{"--client", role});
    }
  }

  // Waits until that many clients of the kind (0 broadcast, 1 round trip)
  // have said hello.
  bool AwaitHellos(int kind, size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_hellos[kind].size() >= count; });
  }

  // Waits for that many "done" reports; their values.
  bool AwaitDone(size_t count, std::vector<int64_t>& values) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool done =
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_done.size() >= count; });
    values.swap(m_done);
    m_done.clear();
    return done;
  }

  void Broadcast(int32_t value, const char* text = "") {
    PushBroadcastMessage(m_thread.GetBroadcastQueue(), std::make_unique<PipeMessage>(kNotice, value, 0, 0, text));
  }

  // Sends "go" to the round-trip client.
  void Go(int32_t roundTrips) {
    PipeConnectionKey key;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      key = m_hellos[1].front();
    }
    PostConnectionMessage(m_thread.GetConnectionQueue(), key,
                          std::make_unique<PipeMessage>(kNotice, roundTrips, 0, 0, "go"));
  }

 private:
  void Handle(PipeServerConnection& connection, PipeMessageBase& message) {
    if (message.GetClassId() != PipeClassId::kPipeMessage) return;
    const auto& request = static_cast<const PipeMessage&>(message);
    if (request.GetCode() != kRequest) return;
    if (request.GetText() == "ping") {
      // Answered on the pipe thread, as a handler answers at once.
      connection.Send(PipeMessage(kNotice, 0, 0, 0, "pong"));
      return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (request.GetText() == "hello") m_hellos[request.GetValue()].push_back(connection.GetKey());
    if (request.GetText() == "done") m_done.push_back(request.GetValue64());
    m_changed.notify_all();
  }

  PipeServerThread m_thread;
  std::vector<platform::testing::ChildProcess> m_children;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int, std::vector<PipeConnectionKey>> m_hellos;
  std::vector<int64_t> m_done;
};

std::unique_ptr<BenchServer> g_server;
std::string g_drive;  // the folder Q: stands for

// The pipe server with its broadcast clients, made by the first benchmark
// that needs it; false (with the benchmark skipped) when they did not come.
bool EnsureServer(benchmark::State& state) {
  if (g_server) return true;
  g_server = std::make_unique<BenchServer>();
  g_server->StartClients("broadcast", kBroadcastClients);
  if (g_server->AwaitHellos(0, kBroadcastClients)) return true;
  g_server.reset();
  state.SkipWithError("the broadcast clients did not connect");
  return false;
}

// One burst from a worker thread, until every broadcast client reported
// it; false (with the benchmark skipped) when one missed messages.
bool RunBurst(benchmark::State& state, int32_t messages) {
  std::thread pusher([messages] {
    for (int32_t i = 1; i <= messages; ++i) g_server->Broadcast(i);
    g_server->Broadcast(kEndOfBurst);
  });
  std::vector<int64_t> counts;
  const bool done = g_server->AwaitDone(kBroadcastClients, counts);
  pusher.join();
  for (int64_t count : counts) {
    if (count != messages) {
      state.SkipWithError("a client missed messages");
      return false;
    }
  }
  if (!done) state.SkipWithError("the clients did not report in time");
  return done;
}

void Broadcast(benchmark::State& state) {
  if (!EnsureServer(state)) return;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!RunBurst(state, kBurst)) return;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["msgs/s per client"] =
      benchmark::Counter(static_cast<double>(kBurst) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["clients"] = kBroadcastClients;
}

void RoundTrip(benchmark::State& state) {
  if (!EnsureServer(state)) return;
  static bool started = false;
  if (!started) {
    g_server->StartClients("roundtrip", 1);
    started = true;
  }
  if (!g_server->AwaitHellos(1, 1)) {
    state.SkipWithError("the round-trip client did not connect");
    return;
  }
  double totalSeconds = 0;
  for (auto _ : state) {
    g_server->Go(kRoundTrips);
    std::vector<int64_t> elapsed;
    if (!g_server->AwaitDone(1, elapsed) || elapsed.empty()) {
      state.SkipWithError("the round-trip client did not report");
      return;
    }
    const double seconds = static_cast<double>(elapsed.front()) / 1e9;
    totalSeconds += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["us per round trip"] =
      totalSeconds * 1e6 / (static_cast<double>(kRoundTrips) * static_cast<double>(state.iterations()));
}

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The program's log: errors and warnings to stderr, counting the warnings
// that drop a stalled client. Made before the pipe thread, whose log lines
// go to the target that was active when it began.
class BenchLog : public wxLog {
 public:
  std::atomic<int> drops{0};

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
    if (level == wxLOG_Warning && text.Contains("has read nothing")) ++drops;
    if (level <= wxLOG_Warning) std::fprintf(stderr, "%s\n", static_cast<const char*>(text.utf8_str()));
  }
};

BenchLog* g_log = nullptr;

void StalledClient(benchmark::State& state) {
  if (!EnsureServer(state)) return;
  g_server->StartClients("stall", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = 0, afterFew = 0, afterMany = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    before = ResidentKilobytes();
    for (int round = 1; round <= 10; ++round) {
      if (!RunBurst(state, kBurst)) break;
      if (round == 2) afterFew = ResidentKilobytes();
    }
    afterMany = ResidentKilobytes();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["rss before kB"] = static_cast<double>(before);
  state.counters["rss after 200k kB"] = static_cast<double>(afterFew);
  state.counters["rss after 1M kB"] = static_cast<double>(afterMany);
  state.counters["stalled clients dropped"] = g_log->drops.load();
}

// --- The idle service -------------------------------------------------------

// The service's client as the status program is: connected, listening, and
// sending nothing. The first message, the state snapshot, shows that the
// service has taken it.
class IdleClient : public PipeClientConnection {
 public:
  IdleClient(PipeThread& thread, std::atomic<bool>& greeted) : PipeClientConnection(thread), m_greeted(greeted) {}
  void OnMessage(PipeMessageBase& message) override {
    if (message.GetClassId() == PipeClassId::kState) m_greeted = true;
  }

 private:
  std::atomic<bool>& m_greeted;
};

class IdleClientThread : public PipeThread {
 public:
  IdleClientThread() {
    Create();
    Run();
  }
  ~IdleClientThread() override { Shutdown(); }
  std::atomic<bool> greeted{false};

 protected:
  void CreateConnection() override { (new IdleClient(*this, greeted))->Open(); }
};

// The user and system time a process has used, in seconds; negative when
// it can't be read. /proc/<pid>/stat counts them in clock ticks, fields 14
// and 15, after the command name, which may itself hold spaces.
double ProcessCpuSeconds(platform::testing::ProcessId pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return -1;
  const size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(line.substr(nameEnd + 2));
  std::string field;
  // Fields 3 to 13 come before the two times.
  for (int i = 3; i <= 13; ++i) fields >> field;
  unsigned long long userTicks = 0, systemTicks = 0;
  if (!(fields >> userTicks >> systemTicks)) return -1;
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <typename Condition>
bool AwaitCondition(Condition condition, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void IdleService(benchmark::State& state) {
  // The service takes the pipe's name, which this program's own server
  // holds while it lives; its name is free once its socket is gone.
  g_server.reset();
  const wxString pipeName = PipeClientConnection::GetPipeName();
  const bool pipeFree = AwaitCondition(
      [&] { return !WaitNamedPipeW(pipeName.wc_str(), 0) && GetLastError() == ERROR_FILE_NOT_FOUND; },
      std::chrono::seconds(10));
  if (!pipeFree) {
    state.SkipWithError("the benchmark's own pipe server did not let the name go");
    return;
  }
  // What the service needs of the machine to run: the accounts, a root
  // that its other users can traverse, and a data directory.
  platform::testing::WriteFixtureAccounts();
  std::filesystem::permissions(platform::MachineRootPath(), std::filesystem::perms(0755));
  const std::string data = g_drive + "/idle-data";
  std::filesystem::create_directories(data);
  RegistryKey machine(GetMachineRegistryPath());
  if (!machine.Create() || !machine.SetStringValue(GetDataPathValueName(), wxString("Q:\\idle-data"))) {
    state.SkipWithError("cannot name the data directory");
    return;
  }
  platform::testing::AdoptOrphans();
  platform::testing::ChildProcess service(SERVICE_HOST_PATH, {"/d"});
  if (!service.Started()) {
    state.SkipWithError("the service host did not start");
    return;
  }
  double used = -1;
  {
    IdleClientThread client;
    if (!AwaitCondition([&] { return client.greeted.load(); }, std::chrono::seconds(60))) {
      state.SkipWithError("the service did not answer on its pipe");
      service.End(std::chrono::seconds(30));
      return;
    }
    for (auto _ : state) {
      const double before = ProcessCpuSeconds(service.Id());
      std::this_thread::sleep_for(kIdleWindow);
      const double after = ProcessCpuSeconds(service.Id());
      used = before >= 0 && after >= 0 ? after - before : -1;
      state.SetIterationTime(std::chrono::duration<double>(kIdleWindow).count());
    }
  }
  const platform::testing::ChildExit exit = service.End(std::chrono::seconds(30));
  if (used < 0) {
    state.SkipWithError("the service's CPU time could not be read");
    return;
  }
  state.counters["service CPU s"] = used;
  state.counters["goal CPU s"] = kIdleCpuGoalSeconds;
  if (exit.Code() != 0) std::fprintf(stderr, "the service ended: %s\n", exit.Describe().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--client") == 0) return RunClient(argv[2]);
  BenchmarkEnvironment environment(&argc, argv);
  if (!environment.Start()) return 1;
  g_drive = environment.Drive();
  LoadOemResources(false);
  LoadBrandingSettings();
  g_log = new BenchLog;
  delete wxLog::SetActiveTarget(g_log);
  benchmark::RegisterBenchmark("Broadcast", Broadcast)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("RoundTrip", RoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("StalledClient", StalledClient)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  // Last: it ends this program's pipe server, whose name the service takes.
  benchmark::RegisterBenchmark("IdleService", IdleService)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  g_server.reset();
  benchmark::Shutdown();
  delete wxLog::SetActiveTarget(nullptr);
  UnloadOemResources();
  return 0;
}
