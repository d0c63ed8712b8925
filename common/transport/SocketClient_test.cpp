/*
 * Drives SocketClient over real loopback connections, with a scripted LoopbackServer peer or an
 * UnansweredListener at the other end. Each server script runs while the test body acts as the
 * client, so the two sides keep in step through atomics and short pauses, and the waits on those
 * atomics are bounded so that a failed check can't hang the run. Stop requests are tested through
 * MillisecondsPastStop, which makes the blocking call on a LambdaWorker and times how long it
 * outlives the request. Where a test expects log lines, its CapturingLog is created before the
 * call that logs.
 */
#include "common/transport/SocketClient.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ScopedSockets.h"
#include "platform/testing/LoopbackServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {
namespace socket_client_tests {

using Clock = std::chrono::steady_clock;
using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using testing_support::CapturingLog;
using testing_support::LambdaWorker;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Gathers at least `size` bytes, because a stream may deliver the peer's writes split or joined in
// any way. A failed receive or the hundredth read ends the loop, and the short text then fails the
// caller's comparison. The result can be longer than `size`, since a read takes whatever fits the
// buffer.
std::string ReceiveText(SocketClient& socket, size_t size) {
  std::string text;
  for (int reads = 0; reads < 100 && text.size() < size; ++reads) {
    char buffer[256];
    // The length goes in as the buffer's capacity and comes back as the count received, so it has
    // to be set again for each read.
    int32_t length = sizeof buffer;
    if (!socket.Receive(buffer, length)) break;
    text.append(buffer, static_cast<size_t>(length));
  }
  return text;
}

// Runs the body on a worker, asks the worker to stop after `delayMs`, and
// returns how long the body ran past the request.
template <typename Body>
long long MillisecondsPastStop(int delayMs, Body body) {
  // The delay is counted from the moment the body runs, so the time the thread needs to start
  // doesn't shorten it.
  std::atomic<bool> started{false};
  // Not atomic: the worker writes it before it ends, and it is read only after Wait() has
  // returned.
  Clock::time_point ended;
  LambdaWorker worker([&] {
    started = true;
    body();
    ended = Clock::now();
  });
  EXPECT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  // Taken before RequestStop, so the time spent in that call counts too. A body that ended before
  // the request gives a negative result.
  const Clock::time_point asked = Clock::now();
  worker.RequestStop();
  worker.Wait();
  return std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count();
}

class SocketClientTest : public ::testing::Test {
 protected:
  // As a fixture member it is constructed before the test body and destroyed after it, so it
  // outlives the sockets and servers a test declares.
  testing_support::ScopedSockets m_sockets;
};

TEST_F(SocketClientTest, AConnectedSocketExchangesBytesAndRefusesASecondConnect) {
  LoopbackServer server(LoopbackServerOptions{}, [](LoopbackConnection& connection) {
    std::string request;
    // One read may bring only part of "ping", so the script reads on until it has four bytes or
    // the connection ends.
    while (request.size() < 4 && connection.Read(request)) {
    }
    connection.Write("pong:" + request);
    // The pause makes it likely that the answer arrives in two pieces of 9 bytes each, which
    // ReceiveText has to join to reach 18.
    connection.Pause(50);
    connection.Write(" and more");
  });
  CapturingLog log;
  SocketClient socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port())) << socket.GetLastError();
  EXPECT_EQ(socket.GetState(), SocketClient::kConnected);
  EXPECT_TRUE(socket.Send("", 0)) << "nothing to send is sent at once";
  ASSERT_TRUE(socket.Send("ping", 4));
  EXPECT_EQ(ReceiveText(socket, 18), "pong:ping and more");

  // The refusal comes from the socket's state, before anything is sent to the server. The 1 at the
  // end of the log line below is the number of kConnected.
  EXPECT_FALSE(socket.Connect("127.0.0.1", server.Port()));
  EXPECT_EQ(socket.GetLastError(), WSAEINVAL);
  EXPECT_EQ(socket.GetState(), SocketClient::kConnected) << "the connection stays";
  EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{"E: Invalid socket state for connect: 1"});
}

TEST_F(SocketClientTest, ThePeersCloseEndsReceiveAndReceiveNowTellsNothingFromTheEnd) {
  std::atomic<bool> mayClose{false};
  LoopbackServer server(LoopbackServerOptions{}, [&](LoopbackConnection& connection) {
    connection.Write("x");
    // Holds the connection open with no data until the test allows the close, but for no more than
    // 5000 pauses of 1 ms, so the script ends even if an assertion left the test early.
    for (int i = 0; i < 5000 && !mayClose; ++i) connection.Pause(1);
    connection.Close();
  });
  SocketClient socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
  char buffer[16];
  int32_t length = sizeof buffer;
  ASSERT_TRUE(socket.Receive(buffer, length));
  EXPECT_EQ(length, 1);
  length = sizeof buffer;
  // ReceiveNow doesn't wait. Its result tells two empty reads apart: 1 here, while the peer is
  // still connected, and 2 below, once the peer has closed; the length is 0 in the first case.
  EXPECT_EQ(socket.ReceiveNow(buffer, length), 1) << "nothing there now";
  EXPECT_EQ(length, 0);
  mayClose = true;
  length = sizeof buffer;
  // Receive waits for the peer's close, so once it has returned the ReceiveNow below is certain to
  // meet the end and not a moment of silence.
  EXPECT_FALSE(socket.Receive(buffer, length));
  EXPECT_EQ(length, 0);
  length = sizeof buffer;
  EXPECT_EQ(socket.ReceiveNow(buffer, length), 2);
  EXPECT_EQ(socket.Close(), 0);
  EXPECT_EQ(socket.GetState(), SocketClient::kClosed);
  // A closed socket refuses to send, and may connect again.
  EXPECT_FALSE(socket.Send("x", 1));
  EXPECT_EQ(socket.GetLastError(), WSAEINVAL);
  EXPECT_TRUE(socket.Connect("127.0.0.1", server.Port()));
}

// A connection that only sends, to a peer that greeted it first (as a TLS
// server's session tickets do): unread bytes at the close would turn it into
// a reset, and a reset costs the peer what it had not read yet.
TEST_F(SocketClientTest, ClosingWithThePeersBytesUnreadStillDeliversEverythingSent) {
  const size_t sent = 262144;
  std::atomic<bool> closed{false};
  std::atomic<size_t> received{0};
  std::atomic<bool> cleanEnd{false};
  LoopbackServer server(LoopbackServerOptions{}, [&](LoopbackConnection& connection) {
    connection.Write(std::string(512, 'g'));
    // The peer starts to read only after the client's Close() has returned, so whatever it counts
    // has survived the close.
    for (int i = 0; i < 5000 && !closed; ++i) connection.Pause(1);
    std::string piece;
    size_t total = 0;
    while (connection.Read(piece)) total += piece.size();
    // Stored before cleanEnd, so a test that sees cleanEnd set reads the final total.
    received = total;
    cleanEnd = true;
  });
  SocketClient socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
  const std::string payload(sent, 'p');
  ASSERT_TRUE(socket.Send(payload.data(), static_cast<int32_t>(payload.size())));
  // The greeting has arrived and sits unread.
  for (int i = 0; i < 200; ++i) {
    // WSAPoll reports waiting bytes without taking them, so the greeting stays unread. The loop
    // allows 200 polls of 10 ms, about two seconds, for it to arrive.
    WSAPOLLFD one{socket.GetSocket(), POLLIN, 0};
    if (WSAPoll(&one, 1, 10) == 1) break;
  }
  EXPECT_EQ(socket.Close(), 0);
  closed = true;
  for (int i = 0; i < 5000 && !cleanEnd; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(cleanEnd);
  EXPECT_EQ(received, sent);
}

TEST_F(SocketClientTest, ASilentPeerEndsReceiveAtTheWaitLimitAndAStopRequestWithinAStep) {
  LoopbackServer server(LoopbackServerOptions{}, [](LoopbackConnection& connection) {
    std::string ignored;
    connection.Read(ignored);  // until the client goes
  });
  SocketClient socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
  // The limit is in seconds: 1 has to end the receive after roughly 1000 ms, and the bounds below
  // leave slack for coarse timers and a busy machine.
  socket.SetTimeout(1);
  char buffer[16];
  int32_t length = sizeof buffer;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(socket.Receive(buffer, length));
  EXPECT_GE(MillisecondsSince(start), 900);
  EXPECT_LT(MillisecondsSince(start), 5000);
  // One second in steps of 10 ms makes 1000 / 10 = 100 waits.
  EXPECT_GE(socket.receiveWaitCount, 100) << "one step each 10 ms";

  // Far longer than the test may take, so that the stop request and not the limit is what ends the
  // next receive.
  socket.SetTimeout(300);
  const long long past = MillisecondsPastStop(100, [&] {
    int32_t size = sizeof buffer;
    EXPECT_FALSE(socket.Receive(buffer, size));
  });
  EXPECT_LT(past, 200) << "a step is 10 ms";
}

TEST_F(SocketClientTest, AConnectThatNeverCompletesEndsAtAStopRequestOrAtTheLimit) {
  platform::testing::UnansweredListener listener;
  CapturingLog log;
  // The connect has to be called on the worker: the stop request goes to that thread, and nothing
  // hands the worker to the socket.
  const long long past = MillisecondsPastStop(100, [&] {
    SocketClient socket;
    EXPECT_FALSE(socket.Connect("127.0.0.1", listener.Port()));
    EXPECT_EQ(socket.GetLastError(), WSAEINTR);
  });
  EXPECT_LT(past, 100) << "about one 10 ms step";
  EXPECT_TRUE(log.LevelledMessages().empty()) << "a stop is no failure of the address";

  SocketClient socket;
  socket.SetTimeout(1);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(socket.Connect("127.0.0.1", listener.Port()));
  EXPECT_GE(MillisecondsSince(start), 900);
  EXPECT_LT(MillisecondsSince(start), 5000);
  EXPECT_EQ(socket.GetLastError(), WSAETIMEDOUT);
  const std::string port = std::to_string(listener.Port());
  // 10060 is the value of WSAETIMEDOUT. The name and the address look alike only because the host
  // was given as a numeric address.
  EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{"E: Connection failed to 127.0.0.1:" + port +
                                                              " (127.0.0.1:" + port + "): 10060"});
}

TEST_F(SocketClientTest, ARefusedConnectionAndAnUnknownHostAreLoggedWithTheirErrors) {
  uint16_t closedPort = 0;
  {
    // Borrows a free port and gives it up at the end of the block, so that nothing listens there
    // and the connect is refused.
    LoopbackServer gone(LoopbackServerOptions{}, [](LoopbackConnection&) {});
    closedPort = gone.Port();
  }
  CapturingLog log;
  SocketClient socket;
  EXPECT_FALSE(socket.Connect("127.0.0.1", closedPort));
  EXPECT_EQ(socket.GetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(socket.GetState(), SocketClient::kClosed);
  const std::string port = std::to_string(closedPort);
  ASSERT_EQ(log.LevelledMessages(), std::vector<std::string>{"E: Connection failed to 127.0.0.1:" + port +
                                                              " (127.0.0.1:" + port + "): 10061"});

  // Without this the refused connection's line would still be in the list that the lookup's check
  // compares as a whole.
  log.Clear();
  // The .invalid domain is reserved and never resolves; which of the three errors comes back
  // depends on the resolver and the network.
  EXPECT_FALSE(socket.Connect("name.invalid", 443));
  const int error = socket.GetLastError();
  EXPECT_TRUE(error == WSAHOST_NOT_FOUND || error == WSATRY_AGAIN || error == WSANO_DATA) << error;
  EXPECT_EQ(log.LevelledMessages(),
            std::vector<std::string>{"E: Failed to lookup host name.invalid: " + std::to_string(error)});
}

TEST_F(SocketClientTest, TheStreamAdaptorReadsAndWritesTheSocketAndClosesItWhenAReadFails) {
  LoopbackServer server(LoopbackServerOptions{}, [](LoopbackConnection& connection) {
    std::string request;
    while (request.size() < 5 && connection.Read(request)) {
    }
    connection.Write(request + "!");
    connection.Close();
  });
  SocketClient socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
  wxSocketClientStream stream(&socket);
  // The adaptor is both an output and an input stream. Going through a reference to each base
  // tests it as code that knows only the wxWidgets stream types would use it.
  wxOutputStream& out = stream;
  wxInputStream& in = stream;
  out.Write("hello", 5);
  EXPECT_EQ(out.LastWrite(), 5u);
  char buffer[16] = {};
  size_t got = 0;
  // The six bytes of "hello!" may take several reads. Each one goes behind what is already there,
  // and LastRead tells how far to move on.
  for (int reads = 0; reads < 10 && got < 6; ++reads) {
    in.Read(buffer + got, sizeof buffer - got);
    got += in.LastRead();
  }
  EXPECT_EQ(std::string(buffer, got), "hello!");
  // The server has closed by now, so this read finds the end of the stream: it gives 0 bytes, and
  // the adaptor closes the socket it was given.
  in.Read(buffer, sizeof buffer);
  EXPECT_EQ(in.LastRead(), 0u);
  EXPECT_EQ(socket.GetState(), SocketClient::kClosed);
}

}  // namespace socket_client_tests
}  // namespace
