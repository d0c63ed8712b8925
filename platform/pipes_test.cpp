#include "platform/pipes.h"

#include "platform/completion.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Named, as the tests of several files are compiled together.
namespace pipe_tests {

using platform::ScopedHandle;
using platform::testing::kNobodyUid;

constexpr DWORD kWaitMs = 10000;  // the longest any step of these tests may take
constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\PipesTest";

HANDLE NewServer(DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, const wchar_t* name = kPipe,
                 DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
  return CreateNamedPipeW(name, openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, maxInstances, 0, 0, 0,
                          nullptr);
}

HANDLE NewClient(const wchar_t* name = kPipe, DWORD flags = FILE_FLAG_OVERLAPPED) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// One dequeued packet, with the call's result and last error.
struct Completion {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
};

Completion Dequeue(HANDLE port, DWORD milliseconds = kWaitMs) {
  Completion c;
  c.overlapped = reinterpret_cast<LPOVERLAPPED>(1);  // must be overwritten
  c.ok = GetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.overlapped, milliseconds);
  c.error = c.ok ? ERROR_SUCCESS : GetLastError();
  return c;
}

// Writes all of the text with a blocking write.
void WriteText(HANDLE pipe, const std::string& text) {
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr)) << GetLastError();
  EXPECT_EQ(wrote, text.size());
}

// Reads exactly `size` bytes with blocking reads (a byte stream may split).
std::string ReadText(HANDLE pipe, size_t size) {
  std::string text;
  for (int reads = 0; text.size() < size && reads < 100; ++reads) {
    char buffer[256];
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, size - text.size()));
    if (!ReadFile(pipe, buffer, want, &got, nullptr)) {
      ADD_FAILURE() << "ReadFile failed with " << GetLastError();
      break;
    }
    text.append(buffer, got);
  }
  return text;
}

// Waits for a server instance's client with an overlapped connect on an
// event, so no step waits without a limit. The OVERLAPPED outlives the
// server's handle, whose close ends a connect still outstanding.
bool AwaitClient(HANDLE server, OVERLAPPED& connect, HANDLE event) {
  connect.hEvent = event;
  if (ConnectNamedPipe(server, &connect)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) {
    ADD_FAILURE() << "ConnectNamedPipe failed with " << error;
    return false;
  }
  if (WaitForSingleObject(event, kWaitMs) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "no client came";
    return false;
  }
  DWORD bytes = 0;
  return GetOverlappedResult(server, &connect, &bytes, FALSE) != FALSE;
}

// ---------------------------------------------------------------------------
// Child processes: this test program again, told its role through the
// environment.

constexpr const char* kChildRole = "PIPES_TEST_CHILD_ROLE";
constexpr const char* kChildRoot = "PIPES_TEST_CHILD_ROOT";

// The longest a child's part may take, even under a sanitizer; its wait
// then fails rather than hangs.
constexpr std::chrono::minutes kChildPatience(2);

platform::testing::ChildProcess StartChild(const std::string& role, bool asNobody = false) {
  platform::testing::ProcessOptions options;
  options.environment = {{kChildRole, role}, {kChildRoot, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  if (asNobody) options.user = kNobodyUid;
  return platform::testing::ChildProcess(
      platform::testing::ThisProgram(),
      {"--gtest_filter=PipeChild.DISABLED_Role", "--gtest_also_run_disabled_tests", "--gtest_brief=1"}, options);
}

// Opens the pipe (waiting for a free instance when the server is slow),
// says "ping", expects "pong" and sends a farewell before closing.
void ChildTalks() {
  ScopedHandle pipe;
  for (int attempt = 0; attempt < 50 && !pipe.Valid(); ++attempt) {
    pipe.Reset(NewClient(kPipe, 0));
    if (!pipe.Valid()) WaitNamedPipeW(kPipe, 200);
  }
  ASSERT_TRUE(pipe.Valid()) << GetLastError();
  WriteText(pipe.Get(), "ping");
  EXPECT_EQ(ReadText(pipe.Get(), 4), "pong");
  WriteText(pipe.Get(), "bye");
}

// Run as nobody: the pipe is open to every local user.
void ChildTalksAsNobody() {
  ASSERT_EQ(geteuid(), kNobodyUid);
  ChildTalks();
}

// Serves the pipe for one client in this process: answers "ping" with
// "pong" and reads the farewell.
void ChildServes() {
  ScopedHandle server(NewServer(PIPE_ACCESS_DUPLEX));
  ASSERT_TRUE(server.Valid()) << GetLastError();
  ASSERT_TRUE(ConnectNamedPipe(server.Get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  EXPECT_EQ(ReadText(server.Get(), 4), "ping");
  WriteText(server.Get(), "pong");
  EXPECT_EQ(ReadText(server.Get(), 3), "bye");
}

// Run as nobody: the pipe's access list keeps other users out.
void ChildIsRefusedAsNobody() {
  ASSERT_EQ(geteuid(), kNobodyUid);
  ScopedHandle pipe(NewClient(kPipe, 0));
  EXPECT_FALSE(pipe.Valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

struct ChildRole {
  const char* name;
  void (*run)();
};

const ChildRole kChildRoles[] = {
    {"talk", ChildTalks}, {"talk-as-nobody", ChildTalksAsNobody}, {"serve", ChildServes},
    {"refused-as-nobody", ChildIsRefusedAsNobody}};

TEST(PipeChild, DISABLED_Role) {
  const char* role = std::getenv(kChildRole);
  const char* root = std::getenv(kChildRoot);
  ASSERT_TRUE(role && root) << "run only as a child of a pipe test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  for (const ChildRole& child : kChildRoles) {
    if (std::strcmp(child.name, role) == 0) return child.run();
  }
  FAIL() << "unknown role " << role;
}

// Serves one child of the role on a fresh instance: reads "ping", answers
// "pong", reads the farewell and then end of pipe. Runs `whileConnected`
// between the two.
template <typename Fn>
void ServeChild(const std::string& role, bool asNobody, Fn whileConnected) {
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED connect{};
  ScopedHandle server(NewServer());
  ASSERT_TRUE(server.Valid()) << GetLastError();
  platform::testing::ChildProcess child = StartChild(role, asNobody);
  ASSERT_TRUE(child.Started());
  if (AwaitClient(server.Get(), connect, event.Get())) {
    EXPECT_EQ(ReadText(server.Get(), 4), "ping");
    whileConnected(server.Get(), child.Id());
    WriteText(server.Get(), "pong");
    EXPECT_EQ(ReadText(server.Get(), 3), "bye");
    char byte;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(server.Get(), &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
  // Closing first ends a child still waiting on the pipe.
  server.Reset();
  const platform::testing::ChildExit exit = child.Wait(kChildPatience);
  EXPECT_EQ(exit.Code(), 0) << exit;
}

// ---------------------------------------------------------------------------

TEST(Pipes, AServerAndAClientInTwoProcessesExchangeBytesBothWays) {
  ServeChild("talk", false, [](HANDLE server, platform::testing::ProcessId child) {
    ULONG pid = 0;
    ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(child));
  });
}

TEST(Pipes, TheSocketIsOpenToEveryLocalUser) {
  ScopedHandle server(NewServer());
  ASSERT_TRUE(server.Valid()) << GetLastError();
  struct stat st;
  ASSERT_EQ(stat(platform::MachineRootFile("run/pipe/pipestest").c_str(), &st), 0) << "the name is folded";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(platform::MachineRootFile("run/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0755, 0755u);
  server.Reset();
  EXPECT_NE(stat(platform::MachineRootFile("run/pipe/pipestest").c_str(), &st), 0) << "the last instance removes it";
}

TEST(Pipes, OverlappedConnectReadAndWriteCompleteThroughThePortWithTheirKeyPointerAndCount) {
  ScopedHandle server(NewServer());
  ASSERT_TRUE(server.Valid()) << GetLastError();
  ScopedHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  ASSERT_TRUE(port.Valid());
  ASSERT_EQ(CreateIoCompletionPort(server.Get(), port.Get(), 7, 0), port.Get());

  OVERLAPPED connect{};
  ASSERT_FALSE(ConnectNamedPipe(server.Get(), &connect));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(Dequeue(port.Get(), 50).error, WAIT_TIMEOUT) << "no client yet";
  ScopedHandle client(NewClient(L"\\\\.\\PIPE\\pipestest"));  // names compare without case
  ASSERT_TRUE(client.Valid()) << GetLastError();
  Completion c = Dequeue(port.Get());
  EXPECT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.key, 7u);
  EXPECT_EQ(c.overlapped, &connect);
  EXPECT_EQ(c.bytes, 0u);

  // A read with nothing there waits; its event is set at the completion.
  ScopedHandle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  OVERLAPPED read{};
  read.hEvent = event.Get();
  char buffer[16] = {};
  ASSERT_FALSE(ReadFile(server.Get(), buffer, sizeof buffer, nullptr, &read));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT) << "starting clears the event";
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(server.Get(), &read, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  WriteText(client.Get(), "hello");
  c = Dequeue(port.Get());
  EXPECT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.key, 7u);
  EXPECT_EQ(c.overlapped, &read);
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(server.Get(), &read, &bytes, TRUE));
  EXPECT_EQ(bytes, 5u);

  // A write that finishes at once still queues its packet.
  OVERLAPPED write{};
  const BOOL wrote = WriteFile(server.Get(), "abc", 3, nullptr, &write);
  EXPECT_TRUE(wrote || GetLastError() == ERROR_IO_PENDING) << GetLastError();
  c = Dequeue(port.Get());
  EXPECT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.overlapped, &write);
  EXPECT_EQ(c.bytes, 3u);
  EXPECT_EQ(ReadText(client.Get(), 3), "abc");

  // Data that is there already (a write to a Unix socket lands in its
  // peer's queue at once): the read finishes at once, and is queued.
  WriteText(client.Get(), "xy");
  bytes = 0;
  EXPECT_TRUE(ReadFile(server.Get(), buffer, sizeof buffer, &bytes, &read)) << GetLastError();
  EXPECT_EQ(bytes, 2u);
  c = Dequeue(port.Get());
  EXPECT_EQ(c.overlapped, &read);
  EXPECT_EQ(c.bytes, 2u);
  EXPECT_EQ(Dequeue(port.Get(), 0).error, WAIT_TIMEOUT) << "one packet per operation";
}

TEST(Pipes, AClientThatCameBeforeConnectNamedPipeIsReportedConnected) {
  for (const bool overlapped : {true, false}) {
    ScopedHandle server(NewServer(overlapped ? PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED : PIPE_ACCESS_DUPLEX));
    ASSERT_TRUE(server.Valid()) << GetLastError();
    ScopedHandle client(NewClient());
    ASSERT_TRUE(client.Valid()) << GetLastError();
    OVERLAPPED connect{};
    EXPECT_FALSE(ConnectNamedPipe(server.Get(), overlapped ? &connect : nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    WriteText(client.Get(), "z");
    EXPECT_EQ(ReadText(server.Get(), 1), "z");
  }
}

TEST(Pipes, EachOfTwoInstancesTakesOneClientAndAThirdFindsThePipeBusy) {
  ScopedHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  ScopedHandle servers[2] = {ScopedHandle(NewServer()), ScopedHandle(NewServer())};
  OVERLAPPED connects[2] = {};
  for (ULONG_PTR i = 0; i < 2; ++i) {
    ASSERT_TRUE(servers[i].Valid()) << GetLastError();
    ASSERT_EQ(CreateIoCompletionPort(servers[i].Get(), port.Get(), 100 + i, 0), port.Get());
    ASSERT_FALSE(ConnectNamedPipe(servers[i].Get(), &connects[i]));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  EXPECT_TRUE(WaitNamedPipeW(kPipe, 0)) << "an instance listens";
  ScopedHandle clients[2] = {ScopedHandle(NewClient()), ScopedHandle(NewClient())};
  bool seen[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i].Valid()) << GetLastError();
    const Completion c = Dequeue(port.Get());
    ASSERT_TRUE(c.ok) << c.error;
    ASSERT_TRUE(c.key == 100 || c.key == 101) << c.key;
    EXPECT_EQ(c.overlapped, &connects[c.key - 100]);
    EXPECT_FALSE(seen[c.key - 100]) << "an instance took two clients";
    seen[c.key - 100] = true;
  }
  // Each instance talks to a client of its own.
  WriteText(servers[0].Get(), "0");
  WriteText(servers[1].Get(), "1");
  const std::string heard = ReadText(clients[0].Get(), 1) + ReadText(clients[1].Get(), 1);
  ASSERT_TRUE(heard == "01" || heard == "10") << heard;
  HANDLE firstsClient = clients[heard == "01" ? 0 : 1].Get();

  ScopedHandle third(NewClient());
  EXPECT_FALSE(third.Valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitNamedPipeW(kPipe, 100));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // A disconnected instance that connects again listens for the next one;
  // its former client reads end of pipe.
  ASSERT_TRUE(DisconnectNamedPipe(servers[0].Get()));
  char byte;
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(servers[0].Get(), &byte, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  EXPECT_FALSE(ReadFile(firstsClient, &byte, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(WaitNamedPipeW(kPipe, 0)) << "a disconnected instance does not listen";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  OVERLAPPED again{};
  ASSERT_FALSE(ConnectNamedPipe(servers[0].Get(), &again));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_TRUE(WaitNamedPipeW(kPipe, 1000));
  third.Reset(NewClient());
  ASSERT_TRUE(third.Valid()) << GetLastError();
  EXPECT_EQ(Dequeue(port.Get()).overlapped, &again);
}

TEST(Pipes, WithoutAServerAClientFindsNoPipe) {
  ScopedHandle client(NewClient());
  EXPECT_FALSE(client.Valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitNamedPipeW(kPipe, 2000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << "no waiting for a server";
  // A server that has come and gone leaves nothing behind.
  HANDLE server = NewServer();
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  CloseHandle(server);
  client.Reset(NewClient());
  EXPECT_FALSE(client.Valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Pipes, ThePeersCloseBreaksThePipeForEitherEnd) {
  struct Case {
    const char* closes;
    bool serverCloses;
    bool overlappedRead;
  };
  const Case cases[] = {
      {"client, blocking read", false, false},
      {"client, overlapped read", false, true},
      {"server, blocking read", true, false},
      {"server, overlapped read", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closes);
    ScopedHandle server(NewServer());
    ASSERT_TRUE(server.Valid()) << GetLastError();
    ScopedHandle client(NewClient());
    ASSERT_TRUE(client.Valid()) << GetLastError();
    ScopedHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    ScopedHandle& closing = c.serverCloses ? server : client;
    ScopedHandle& reading = c.serverCloses ? client : server;
    ASSERT_EQ(CreateIoCompletionPort(reading.Get(), port.Get(), 3, 0), port.Get());
    char byte;
    DWORD got = 0;
    OVERLAPPED read{};
    if (c.overlappedRead) {
      ASSERT_FALSE(ReadFile(reading.Get(), &byte, 1, nullptr, &read));
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    closing.Reset();
    if (c.overlappedRead) {
      const Completion done = Dequeue(port.Get());
      EXPECT_FALSE(done.ok);
      EXPECT_EQ(done.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
      EXPECT_EQ(done.overlapped, &read);
      EXPECT_EQ(done.key, 3u);
    } else {
      EXPECT_FALSE(ReadFile(reading.Get(), &byte, 1, &got, nullptr));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    EXPECT_FALSE(WriteFile(reading.Get(), "x", 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  }
}

TEST(Pipes, AnOverlappedOperationThatFailsAtOnceQueuesNoPacket) {
  ScopedHandle server(NewServer());
  ASSERT_TRUE(server.Valid()) << GetLastError();
  ScopedHandle client(NewClient());
  ASSERT_TRUE(client.Valid()) << GetLastError();
  ScopedHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  ASSERT_EQ(CreateIoCompletionPort(client.Get(), port.Get(), 5, 0), port.Get());
  // The server's end is gone the moment its handle closes: the client's
  // operations fail at once.
  server.Reset();
  char byte;
  OVERLAPPED read{};
  EXPECT_FALSE(ReadFile(client.Get(), &byte, 1, nullptr, &read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  OVERLAPPED write{};
  EXPECT_FALSE(WriteFile(client.Get(), "x", 1, nullptr, &write));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_EQ(Dequeue(port.Get(), 100).error, static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Pipes, ClosingAHandleAbortsItsOutstandingOperations) {
  struct Case {
    const char* operation;
    bool connect;
  };
  for (const Case& c : {Case{"read", false}, Case{"connect", true}}) {
    SCOPED_TRACE(c.operation);
    ScopedHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    HANDLE server = NewServer();
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_EQ(CreateIoCompletionPort(server, port.Get(), 5, 0), port.Get());
    ScopedHandle client;
    ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED operation{};
    operation.hEvent = event.Get();
    char buffer[8];
    if (c.connect) {
      ASSERT_FALSE(ConnectNamedPipe(server, &operation));
    } else {
      client.Reset(NewClient());
      ASSERT_TRUE(client.Valid()) << GetLastError();
      ASSERT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &operation));
    }
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(CloseHandle(server));
    const Completion done = Dequeue(port.Get());
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(done.overlapped, &operation);
    EXPECT_EQ(done.key, 5u);
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_OBJECT_0);
    DWORD bytes = 1;
    EXPECT_FALSE(GetOverlappedResult(server, &operation, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(bytes, 0u);
  }
}

TEST(Pipes, ANameAnotherLiveProcessServesStaysItsUntilItEnds) {
  platform::testing::ChildProcess child = StartChild("serve");
  ASSERT_TRUE(child.Started());
  // A child built with the sanitizers starts slowly on a busy machine: it
  // is given up to 30 s, and ended (not left behind) if it never serves.
  bool listening = false;
  for (int attempt = 0; attempt < 1500 && !listening; ++attempt) {
    listening = WaitNamedPipeW(kPipe, 0) != FALSE;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listening) << "the child serves the pipe";

  // Instances of a name can't span processes: this one gets none, and the
  // other server keeps its socket and its clients.
  EXPECT_FALSE(ScopedHandle(NewServer()).Valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_FALSE(ScopedHandle(NewServer(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE)).Valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ChildTalks();
  const platform::testing::ChildExit exit = child.Wait(std::chrono::seconds(30));
  EXPECT_EQ(exit.Code(), 0) << exit;
  // Ended, so the name is free below even when it did not end in time.
  child.End();

  // Once that process has gone the name is free, its socket left behind or not.
  ScopedHandle server(NewServer());
  EXPECT_TRUE(server.Valid()) << GetLastError();
}

TEST(CompletionPort, PostedPacketsComeBackAsGivenAndAnEmptyPortTimesOut) {
  ScopedHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  ASSERT_TRUE(port.Valid());
  const auto start = std::chrono::steady_clock::now();
  Completion c = Dequeue(port.Get(), 60);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, WAIT_TIMEOUT);
  EXPECT_EQ(c.overlapped, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

  OVERLAPPED mine{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port.Get(), 42, static_cast<ULONG_PTR>(-2), &mine));
  ASSERT_TRUE(PostQueuedCompletionStatus(port.Get(), 0, static_cast<ULONG_PTR>(-1), nullptr));
  c = Dequeue(port.Get(), 0);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.bytes, 42u);
  EXPECT_EQ(c.key, static_cast<ULONG_PTR>(-2));
  EXPECT_EQ(c.overlapped, &mine);
  c = Dequeue(port.Get(), 0);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.key, static_cast<ULONG_PTR>(-1));
  EXPECT_EQ(c.overlapped, nullptr);

  // Only pipes can be associated; a port is no pipe.
  EXPECT_EQ(CreateIoCompletionPort(port.Get(), nullptr, 1, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(0x7ff0), 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// One end of a pipe with its own port and worker thread, as the service's
// pipe thread and a client's: every message read through the port is
// answered at once; the starting end speaks first. Afterwards the worker
// waits for a packet that only the test sends.
struct Trader {
  HANDLE pipe = nullptr;
  HANDLE port = nullptr;
  bool starts = false;
  int received = 0;
  std::string fault;
  bool timedOutInTime = false;  // an empty port's wait right after the traffic
  std::atomic<bool> idle{false};
  // Outlive the pipe's handle: closing it ends the last read.
  char byte = 0;
  OVERLAPPED read{};

  void Run(int messages) {
    DWORD wrote = 0;
    if (starts && !WriteFile(pipe, "x", 1, &wrote, nullptr)) return Fail("write");
    for (int i = 0; i < messages; ++i) {
      if (!ReadFile(pipe, &byte, 1, nullptr, &read) && GetLastError() != ERROR_IO_PENDING) return Fail("read");
      const Completion c = Dequeue(port);
      if (!c.ok || c.overlapped != &read || c.bytes != 1) return Fail("read completion");
      ++received;
      if (starts && i == messages - 1) break;
      if (!WriteFile(pipe, "x", 1, &wrote, nullptr)) return Fail("write");
    }
    const auto start = std::chrono::steady_clock::now();
    const Completion none = Dequeue(port, 60);
    timedOutInTime = none.error == WAIT_TIMEOUT && none.overlapped == nullptr &&
                     std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(60);
    // A read outstanding, as a pipe thread keeps one, and nothing to do.
    if (!ReadFile(pipe, &byte, 1, nullptr, &read) && GetLastError() != ERROR_IO_PENDING) return Fail("read");
    idle = true;
    const Completion quit = Dequeue(port, INFINITE);
    if (quit.key != static_cast<ULONG_PTR>(-1)) Fail("the quit packet");
  }
  void Fail(const char* what) {
    fault = std::string(what) + " failed with " + std::to_string(GetLastError());
    idle = true;
  }
};

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(CompletionPort, WorkersTradingMessagesSleepOnceTheTrafficStops) {
  constexpr int kMessages = 5000;
  Trader traders[2];  // before the handles, which end their reads
  ScopedHandle server(NewServer());
  ASSERT_TRUE(server.Valid()) << GetLastError();
  ScopedHandle client(NewClient());
  ASSERT_TRUE(client.Valid()) << GetLastError();
  ASSERT_FALSE(ConnectNamedPipe(server.Get(), nullptr));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  ScopedHandle serverPort(CreateIoCompletionPort(server.Get(), nullptr, 1, 1));
  ScopedHandle clientPort(CreateIoCompletionPort(client.Get(), nullptr, 2, 1));
  ASSERT_TRUE(serverPort.Valid() && clientPort.Valid());

  traders[0].pipe = server.Get();
  traders[0].port = serverPort.Get();
  traders[1].pipe = client.Get();
  traders[1].port = clientPort.Get();
  traders[1].starts = true;
  std::vector<std::thread> threads;
  for (Trader& trader : traders) threads.emplace_back([&trader] { trader.Run(kMessages); });
  const auto patience = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!(traders[0].idle && traders[1].idle) && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool bothIdle = traders[0].idle && traders[1].idle;

  // Both workers and the I/O thread have nothing to do: the process uses
  // (nearly) no CPU, where one thread that kept looking would use all of
  // the window.
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = ProcessCpuSeconds() - before;

  for (Trader& trader : traders) PostQueuedCompletionStatus(trader.port, 0, static_cast<ULONG_PTR>(-1), nullptr);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(bothIdle) << "the traffic did not end in time";
  for (const Trader& trader : traders) {
    EXPECT_EQ(trader.fault, "");
    EXPECT_EQ(trader.received, kMessages);
    EXPECT_TRUE(trader.timedOutInTime) << "an empty port waits its time out, also right after traffic";
  }
  EXPECT_LT(used, 0.03) << "CPU seconds in 0.3 s of idleness";
}

TEST(Pipes, AClientRunningAsNobodyConnectsAndTheServerImpersonatesIt) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  ServeChild("talk-as-nobody", true, [](HANDLE server, platform::testing::ProcessId) {
    ASSERT_TRUE(ImpersonateNamedPipeClient(server)) << GetLastError();
    EXPECT_EQ(platform::testing::CurrentUid(), kNobodyUid);
    WCHAR name[64];
    DWORD size = 64;
    EXPECT_TRUE(GetUserNameW(name, &size));
    EXPECT_EQ(std::wstring(name), L"nobody");
    EXPECT_EQ(platform::CurrentUserSidString(), platform::UserSidString(kNobodyUid));
    EXPECT_TRUE(RevertToSelf());
    EXPECT_EQ(platform::testing::CurrentUid(), 0u);
  });
  ScopedHandle unconnected(NewServer());
  EXPECT_FALSE(ImpersonateNamedPipeClient(unconnected.Get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
}

// The DACL of a pipe instance, changed by one entry for the SID through
// SetEntriesInAclW, as a service opens its pipe to the local users.
DWORD ChangePipeDacl(HANDLE server, ACCESS_MODE mode, DWORD rights, PSID sid, bool startEmpty) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!startEmpty) {
    const DWORD error =
        GetSecurityInfo(server, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor);
    if (error != ERROR_SUCCESS) return error;
  }
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = mode;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL changed = nullptr;
  DWORD error = SetEntriesInAclW(1, &entry, dacl, &changed);
  if (error == ERROR_SUCCESS)
    error = SetSecurityInfo(server, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, changed, nullptr);
  LocalFree(changed);
  LocalFree(descriptor);
  return error;
}

mode_t PipeSocketMode() {
  struct stat st;
  if (stat(platform::MachineRootFile("run/pipe/pipestest").c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Pipes, AnInstancesAccessListIsTheSocketsModeAndDecidesWhoMayConnect) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  ScopedHandle first(NewServer());
  ScopedHandle second(NewServer());
  ASSERT_TRUE(first.Valid() && second.Valid()) << GetLastError();

  // Owner only, set through the second instance, holds for the name.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(first.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ChangePipeDacl(second.Get(), GRANT_ACCESS, GENERIC_ALL, owner, true), static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(descriptor);
  EXPECT_EQ(PipeSocketMode(), 0700u);
  platform::testing::ProcessOptions refused;
  refused.environment = {{kChildRole, "refused-as-nobody"}, {kChildRoot, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  refused.user = kNobodyUid;
  EXPECT_TRUE(platform::testing::RunChildTest("PipeChild.DISABLED_Role", refused, "a child as nobody"));

  // The Users entry that a service adds opens it to them again.
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  EXPECT_EQ(ChangePipeDacl(first.Get(), GRANT_ACCESS, GENERIC_READ | GENERIC_WRITE, users, false),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(PipeSocketMode(), 0706u);
  ServeChild("talk-as-nobody", true, [](HANDLE, platform::testing::ProcessId) {});

  // A client's end has no access list of its own here.
  ScopedHandle client(NewClient());
  ASSERT_TRUE(client.Valid()) << GetLastError();
  PACL dacl = nullptr;
  EXPECT_EQ(GetSecurityInfo(client.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace pipe_tests
}  // namespace
