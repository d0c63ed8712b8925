#include "common/transport/PipeConnection.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/PipeClients.h"
#include "common/testing/PipeTestBytes.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeThread.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/pipes.h"
#include "platform/scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace pipe_connection_tests {

using testing_support::PipeClientThread;
using testing_support::PipeRecorder;

constexpr DWORD kWaitMs = 10000;  // the longest any step may take

// The service's end of the pipe, played by hand with the layer's calls,
// so the test decides every byte and every close.
class HandServer {
 public:
  HandServer()
      : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_pipe(CreateNamedPipeW(PipeClientConnection::GetPipeName().wc_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr)) {
    EXPECT_TRUE(m_pipe.Valid()) << GetLastError();
  }

  // Waits for the client; false when none came in time.
  bool AwaitClient() {
    OVERLAPPED connect{};
    connect.hEvent = m_event.Get();
    if (ConnectNamedPipe(m_pipe.Get(), &connect) || GetLastError() == ERROR_PIPE_CONNECTED) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(m_event.Get(), kWaitMs) == WAIT_OBJECT_0) return true;
    DisconnectNamedPipe(m_pipe.Get());  // ends the wait before the OVERLAPPED goes
    return false;
  }

  void Write(const std::string& bytes) {
    DWORD wrote = 0;
    EXPECT_TRUE(WriteFile(m_pipe.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr))
        << GetLastError();
  }

  // Reads until the client's end: what it sent, and whether the end came.
  bool ReadToEnd(std::string* received = nullptr) {
    for (int reads = 0; reads < 1000; ++reads) {
      char buffer[4096];
      DWORD got = 0;
      if (!ReadFile(m_pipe.Get(), buffer, sizeof buffer, &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE;
      if (received) received->append(buffer, got);
    }
    return false;
  }

  void Disconnect() { DisconnectNamedPipe(m_pipe.Get()); }
  HANDLE Handle() const { return m_pipe.Get(); }

 private:
  platform::ScopedHandle m_event;
  platform::ScopedHandle m_pipe;
};

std::string GenericFrame(int32_t code, int32_t value, const std::string& text) {
  return pipe_test::FrameOf(PipeMessage(code, value, 0, 0, wxString::FromUTF8(text)));
}

// A generic body of exactly `length` bytes (the text fills the rest).
std::string GenericBodyOfLength(size_t length) {
  return pipe_test::BodyOf(GenericFrame(15, 1, std::string(length - 24, 'x')));
}

class PipeConnectionTest : public ::testing::Test {
 protected:
  testing_support::ScopedBranding m_branding;
};

TEST_F(PipeConnectionTest, FramesAreReadWholeHoweverTheStreamCutsThemAndAnOversizedOneEndsTheConnection) {
  testing_support::CapturingLog log;
  HandServer server;
  PipeClientThread client(1, false);
  ASSERT_TRUE(server.AwaitClient());

  // The largest body; a length whose unused high half is not 0; and a
  // frame that trickles in one byte at a time.
  std::string largest = pipe_test::Frame(15, GenericBodyOfLength(kMaxPipeMessageBodyLength));
  std::string highHalf = pipe_test::Int32(15) + pipe_test::Int32(24) + pipe_test::Int32(7) + GenericBodyOfLength(24);
  server.Write(largest + highHalf);
  for (char byte : GenericFrame(15, 3, "trickled")) {
    server.Write(std::string(1, byte));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Several frames in one write, and one that forms no message between
  // them, which is dropped.
  server.Write(GenericFrame(15, 4, "a") + pipe_test::Frame(200, "junk") + GenericFrame(15, 5, "b"));
  ASSERT_TRUE(client.Recorder().WaitForMessages(0, 5));
  const std::vector<std::string> messages = client.Recorder().Messages(0);
  EXPECT_EQ(messages[0], "15 1 0 0 " + std::string(kMaxPipeMessageBodyLength - 24, 'x'));
  EXPECT_EQ(messages[1], "15 1 0 0 ");
  EXPECT_EQ(messages[2], "15 3 0 0 trickled");
  EXPECT_EQ(messages[3], "15 4 0 0 a");
  EXPECT_EQ(messages[4], "15 5 0 0 b");
  EXPECT_TRUE(log.LevelledMessages().empty());

  server.Write(pipe_test::Int32(15) + pipe_test::Int64(kMaxPipeMessageBodyLength + 1));
  EXPECT_TRUE(server.ReadToEnd()) << "the client ends its connection";
  ASSERT_TRUE(client.Recorder().WaitForDestroyed(0, 1));
  EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{"E: Pipe message too long for buffer."});
}

TEST_F(PipeConnectionTest, TheEndOfThePipeEndsTheConnectionQuietlyBetweenFramesAndAsABrokenFrameInsideOne) {
  const struct {
    const char* what;
    std::string before;
    std::vector<std::string> expected;
  } cases[] = {
      {"between frames", GenericFrame(15, 1, "whole"), {}},
      {"inside a header", GenericFrame(15, 1, "whole").substr(0, 5), {"E: Invalid pipe message header."}},
      {"inside a body", GenericFrame(15, 1, "whole").substr(0, 20), {"E: Incomplete pipe message."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::CapturingLog log;
    HandServer server;
    PipeClientThread client(1, false);
    ASSERT_TRUE(server.AwaitClient());
    server.Write(c.before);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.Disconnect();
    ASSERT_TRUE(client.Recorder().WaitForDestroyed(0, 1));
    EXPECT_EQ(log.LevelledMessages(), c.expected);
  }
}

TEST_F(PipeConnectionTest, AClientStartedBeforeTheServerConnectsWithinARetryOfThePipeAppearing) {
  PipeClientThread client(1, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few failed attempts
  const auto appeared = std::chrono::steady_clock::now();
  HandServer server;
  ASSERT_TRUE(server.AwaitClient());
  const auto waited = std::chrono::steady_clock::now() - appeared;
  // One retry period, and some room for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
            PipeClientConnection::kRetryMs + 250);
  ASSERT_TRUE(client.Recorder().WaitForStarts(0, 1));
}

TEST_F(PipeConnectionTest, MessagesToAClientGoOutInOrderAndOneForAGoneOrDifferentConnectionReachesNobody) {
  HandServer server;
  PipeClientThread client(1, false);
  ASSERT_TRUE(server.AwaitClient());
  ASSERT_TRUE(client.Recorder().WaitForStarts(0, 1));
  for (int i = 1; i <= 300; ++i) client.SendFrom(0, std::make_unique<PipeMessage>(15, i));
  // A key of this connection's address but another serial: a connection
  // that has gone, whose memory this one took.
  PipeConnectionKey stale = client.Recorder().Key(0);
  stale.serial += 1000;
  PostConnectionMessage(client.GetConnectionQueue(), stale, std::make_unique<PipeMessage>(15, -1));
  client.SendFrom(0, std::make_unique<PipeMessage>(15, 301));

  std::string expected;
  for (int i = 1; i <= 301; ++i) expected += pipe_test::FrameOf(PipeMessage(15, i));
  std::string received;
  for (int reads = 0; reads < 1000 && received.size() < expected.size(); ++reads) {
    char buffer[4096];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(server.Handle(), buffer, sizeof buffer, &got, nullptr)) << GetLastError();
    received.append(buffer, got);
  }
  EXPECT_EQ(received, expected);
}

// What the pipe thread says of a connection, asked on that thread.
template <typename Fn>
auto AskPipeThread(PipeThread& thread, Fn question) -> decltype(question()) {
  std::atomic<bool> answered{false};
  decltype(question()) answer{};
  thread.GetEngine().PostCallback([&] {
    answer = question();
    answered = true;
  });
  for (int i = 0; i < 10000 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(answered.load());
  return answer;
}

// Polls, on the pipe thread, until the live connection of the key answers
// true.
bool EventuallyOfConnection(PipeThread& thread, const PipeConnectionKey& key,
                            const std::function<bool(PipeConnection&)>& condition) {
  return testing_support::WaitFor([&] {
    return AskPipeThread(thread, [&] {
      PipeConnection* connection = thread.FindConnection(key);
      return connection && condition(*connection);
    });
  });
}

TEST_F(PipeConnectionTest, AtShutdownAConnectionThatGaveUpItsOwnReferenceIsNotReleasedAgain) {
  testing_support::CapturingLog log;
  HandServer server;
  PipeClientThread client(1, false);
  ASSERT_TRUE(server.AwaitClient());
  ASSERT_TRUE(client.Recorder().WaitForStarts(0, 1));
  const PipeConnectionKey key = client.Recorder().Key(0);

  // The server reads nothing, so a write stays outstanding: 8 MB is far
  // more than the socket holds.
  const wxString filler(std::string(4000, 'f'));
  for (int i = 0; i < 2000; ++i) client.SendFrom(0, std::make_unique<PipeMessage>(15, i, 0, 0, filler));
  // Stalled once the queue stops shrinking for a while with a write out.
  bool stalled = false;
  for (size_t last = 0, round = 0; round < 200 && !stalled; ++round) {
    const size_t queued = AskPipeThread(client, [&]() -> size_t {
      PipeConnection* connection = client.FindConnection(key);
      if (!connection || !(connection->GetFlags() & PipeConnection::kWriteInFlight)) return 0;
      return connection->GetQueuedMessageCount();
    });
    stalled = queued > 0 && queued == last;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(stalled);
  // ...while a broken frame makes the connection give up its own reference.
  server.Write(pipe_test::Int32(15) + pipe_test::Int64(kMaxPipeMessageBodyLength + 1));
  ASSERT_TRUE(EventuallyOfConnection(client, key, [](PipeConnection& connection) { return connection.IsClosing(); }));
  EXPECT_EQ(client.Recorder().DestroyedCount(0), 0) << "its write still holds it";

  // The shutdown must end it through its write, not by a second release
  // of the reference it gave up.
  client.Shutdown();
  EXPECT_EQ(client.GetConnectionCount(), 0u);
  EXPECT_EQ(client.Recorder().DestroyedCount(0), 1);
  EXPECT_EQ(client.Recorder().DestroyedWithOperationsOutstanding(), 0);
  EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{"E: Pipe message too long for buffer."});
}

TEST_F(PipeConnectionTest, ShutdownEndsConnectionsWithOperationsOutstandingWithoutALogLine) {
  testing_support::CapturingLog log;
  HandServer server;
  {
    PipeClientThread client(1, false);
    ASSERT_TRUE(server.AwaitClient());
    ASSERT_TRUE(client.Recorder().WaitForStarts(0, 1));
    client.Shutdown();
    EXPECT_EQ(client.GetConnectionCount(), 0u);
    EXPECT_EQ(client.Recorder().DestroyedCount(0), 1);
    EXPECT_EQ(client.Recorder().DestroyedWithOperationsOutstanding(), 0);
  }
  EXPECT_TRUE(server.ReadToEnd());
  EXPECT_TRUE(log.LevelledMessages().empty());
}

// The values of the generic messages taken until the queue is empty.
std::vector<int32_t> DrainValues(BroadcastQueue& queue) {
  std::vector<int32_t> values;
  while (std::unique_ptr<PipeMessageBase> message = queue.Pop())
    values.push_back(static_cast<const PipeMessage&>(*message).GetValue());
  return values;
}

TEST(BroadcastQueueWake, OneWakePerSpellBetweenEmptyPopsAndNoneOnceTheWakeIsGone) {
  BroadcastQueue queue;
  int wakes = 0;
  queue.Push(std::make_unique<PipeMessage>(15, 1));
  // Messages that waited before the wake was named wake the consumer at once.
  queue.SetWake([&wakes] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  queue.Push(std::make_unique<PipeMessage>(15, 2));
  ASSERT_NE(queue.Pop(), nullptr);
  queue.Push(std::make_unique<PipeMessage>(15, 3));
  EXPECT_EQ(wakes, 1) << "no pop has found the queue empty yet";
  EXPECT_EQ(DrainValues(queue), (std::vector<int32_t>{2, 3}));
  queue.Push(std::make_unique<PipeMessage>(15, 4));
  queue.Push(std::make_unique<PipeMessage>(15, 5));
  EXPECT_EQ(wakes, 2);
  queue.SetWake(nullptr);
  EXPECT_EQ(DrainValues(queue), (std::vector<int32_t>{4, 5}));
  queue.Push(std::make_unique<PipeMessage>(15, 6));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(DrainValues(queue), (std::vector<int32_t>{6}));
}

// Producers push while a consumer drains on each wake: every message comes
// once, each producer's in its order, and the consumer never waits for a
// wake while a message is left (it would hang here then).
TEST(BroadcastQueueWake, ConcurrentProducersLoseNoWakeAndNoMessage) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  BroadcastQueue queue;
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
  queue.SetWake([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++wakes;
    }
    woken.notify_one();
  });
  std::vector<std::vector<int32_t>> received(kProducers);
  std::thread consumer([&] {
    int handled = 0;
    size_t total = 0;
    while (total < size_t{kProducers} * kEach) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!woken.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return wakes > handled; })) return;
        handled = wakes;
      }
      while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
        const auto& generic = static_cast<const PipeMessage&>(*message);
        received[generic.GetCode() - 100].push_back(generic.GetValue());
        ++total;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int32_t i = 0; i < kEach; ++i) queue.Push(std::make_unique<PipeMessage>(100 + p, i));
    });
  }
  for (std::thread& producer : producers) producer.join();
  consumer.join();
  queue.SetWake(nullptr);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(received[p].size(), size_t{kEach}) << "producer " << p;
    for (int32_t i = 0; i < kEach; ++i) ASSERT_EQ(received[p][i], i) << "producer " << p;
  }
  EXPECT_EQ(queue.Pop(), nullptr);
}

}  // namespace pipe_connection_tests
}  // namespace
