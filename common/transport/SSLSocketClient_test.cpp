#include "common/transport/SSLSocketClient.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedSockets.h"
#include "platform/root.h"
#include "platform/testing/BrokenPipeWatch.h"
#include "platform/testing/LoopbackServer.h"
#include "platform/testing/TestPki.h"

#include <gtest/gtest.h>
#include <wx/datetime.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace tls_client_tests {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using platform::testing::TestCertificate;
using platform::testing::TestPki;
using testing_support::CapturingLog;

constexpr long kDay = 86400;

// Answers "ping" with "pong" over TLS.
void Pong(LoopbackConnection& connection) {
  std::string request;
  while (request.size() < 4 && connection.Read(request)) {
  }
  if (request == "ping") connection.Write("pong");
}

LoopbackServerOptions Presenting(const TestCertificate& certificate, const std::string& onlyVersion = "") {
  LoopbackServerOptions options;
  options.tls = true;
  options.certificate = certificate;
  options.onlyTlsVersion = onlyVersion;
  return options;
}

// A handshake with the server under the name; the log's lines with it.
struct Outcome {
  bool connected = false;
  int32_t state = 0;
  std::vector<std::string> log;
};

Outcome HandshakeAs(const LoopbackServerOptions& options, const std::string& host, bool verify = true) {
  LoopbackServer server(options, Pong);
  CapturingLog log;
  Outcome outcome;
  // Deferred, so the name checked can be one no resolver knows.
  SSLSocketClient socket(verify, true);
  if (!socket.Connect("127.0.0.1", server.Port())) {
    ADD_FAILURE() << "no TCP connection";
    return outcome;
  }
  outcome.connected = socket.Handshake(wxString::FromUTF8(host));
  outcome.state = socket.GetState();
  if (outcome.connected) {
    EXPECT_TRUE(socket.Send("ping", 4));
    char buffer[8];
    int32_t length = sizeof buffer;
    EXPECT_TRUE(socket.Receive(buffer, length));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(length, 0))), "pong");
  }
  outcome.log = log.LevelledMessages();
  return outcome;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

class TlsClientTest : public ::testing::Test {
 protected:
  TestPki m_pki;
};

TEST_F(TlsClientTest, TheServersCertificateMustChainToATrustedRootBeValidAndNameTheHost) {
  testing_support::ScopedSockets sockets(m_pki.CaPem());
  const TestCertificate localhost = m_pki.Issue("localhost", {"localhost"});
  const TestCertificate wildcard = m_pki.Issue("*.test.example", {"*.test.example"});
  const TestCertificate cnOnly = m_pki.Issue("cn-only.example", {});
  // The common name names the host, the alternative names don't: only
  // the alternative names count, and a refusal names them.
  const TestCertificate altNamesElsewhere = m_pki.Issue("localhost", {"other.example", "www.other.example"});
  const TestCertificate expired = m_pki.Issue("localhost", {"localhost"}, -10 * kDay, -kDay);
  const TestCertificate notYet = m_pki.Issue("localhost", {"localhost"}, kDay, 10 * kDay);
  const TestCertificate unknownCa = TestPki("Unknown CA").Issue("localhost", {"localhost"});

  const struct {
    const char* what;
    const TestCertificate& certificate;
    const char* host;
    bool passes;
    std::vector<std::string> logStarts;
  } cases[] = {
      {"the right name", localhost, "localhost", true, {}},
      {"a wildcard for one label", wildcard, "a.test.example", true, {}},
      {"a wildcard is no bare domain", wildcard, "test.example", false,
       {"E: Subject alternative names *.test.example on certificate don't match hostname test.example."}},
      {"a wildcard is one label only", wildcard, "x.y.test.example", false,
       {"E: Subject alternative names *.test.example on certificate don't match hostname x.y.test.example."}},
      {"a wildcard needs the dot", wildcard, "xtest.example", false,
       {"E: Subject alternative names *.test.example on certificate don't match hostname xtest.example."}},
      {"the common name without a subjectAltName", cnOnly, "cn-only.example", true, {}},
      {"a wrong name for the common name alone", cnOnly, "other.example", false,
       {"E: CN cn-only.example on certificate doesn't match hostname other.example."}},
      {"a wrong name", localhost, "other.example", false,
       {"E: Subject alternative names localhost on certificate don't match hostname other.example."}},
      {"alternative names without the host that the common name holds", altNamesElsewhere, "localhost", false,
       {"E: Subject alternative names other.example, www.other.example on certificate don't match hostname "
        "localhost."}},
      {"an expired certificate", expired, "localhost", false,
       {"E: SSL certificate verification failed: 10: certificate has expired", "E: Cert notAfter date: "}},
      {"a certificate not yet valid", notYet, "localhost", false,
       {"E: SSL certificate verification failed: 9: certificate is not yet valid", "E: Cert notBefore date: "}},
      {"an unknown authority", unknownCa, "localhost", false, {"E: SSL certificate verification failed: 20: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = HandshakeAs(Presenting(c.certificate), c.host);
    EXPECT_EQ(outcome.connected, c.passes);
    EXPECT_EQ(outcome.state, c.passes ? SocketClient::kConnected : SocketClient::kCertificateFailure);
    ASSERT_EQ(outcome.log.size(), c.logStarts.size()) << (outcome.log.empty() ? "" : outcome.log.front());
    for (size_t i = 0; i < c.logStarts.size(); ++i) EXPECT_TRUE(StartsWith(outcome.log[i], c.logStarts[i])) << outcome.log[i];
  }
  // The computer's date in the validity lines.
  const Outcome expiredOutcome = HandshakeAs(Presenting(expired), "localhost");
  ASSERT_EQ(expiredOutcome.log.size(), 2u);
  EXPECT_NE(expiredOutcome.log[1].find("; Computer's date: " + std::string(wxDateTime::Now().Format("%m/%d/%Y").utf8_str())),
            std::string::npos)
      << expiredOutcome.log[1];

  // Without verification any certificate does.
  EXPECT_TRUE(HandshakeAs(Presenting(expired), "other.example", false).connected);
}

TEST_F(TlsClientTest, AServerThatSpeaksOnlyTls10IsRefused) {
  testing_support::ScopedSockets sockets(m_pki.CaPem());
  const Outcome outcome = HandshakeAs(Presenting(m_pki.Issue("localhost", {"localhost"}), "1.0"), "localhost");
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.state, SocketClient::kClosed);
  ASSERT_FALSE(outcome.log.empty());
  EXPECT_TRUE(StartsWith(outcome.log.front(), "E: Failed to connect SSL session (SSL_connect, SSL_get_error): -1,1"))
      << outcome.log.front();
}

TEST_F(TlsClientTest, ExtraRootsThatAnotherUserCouldHaveWrittenAreIgnored) {
  namespace fs = std::filesystem;
  testing_support::WriteExtraRoots(m_pki.CaPem());
  fs::permissions(platform::MachineRootFile(SSLSocketClient::kExtraRootsFile), fs::perms::others_write,
                  fs::perm_options::add);
  CapturingLog log;
  testing_support::ScopedSockets sockets;
  EXPECT_TRUE(log.HasLineStartingWith("W: Ignored the extra trusted certificates in ")) << log.Messages().size();
  const Outcome outcome = HandshakeAs(Presenting(m_pki.Issue("localhost", {"localhost"})), "localhost");
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.state, SocketClient::kCertificateFailure);
}

TEST_F(TlsClientTest, AConnectWithTheHandshakeRunsTlsAtOnceAndASecondHandshakeChangesNothing) {
  testing_support::ScopedSockets sockets(m_pki.CaPem());
  LoopbackServer server(Presenting(m_pki.Issue("localhost", {"localhost"})), Pong);
  SSLSocketClient socket(true, false);
  ASSERT_TRUE(socket.Connect("localhost", server.Port()));
  EXPECT_TRUE(socket.IsTlsActive());
  EXPECT_TRUE(socket.Handshake("localhost"));
  ASSERT_TRUE(socket.Send("ping", 4));
  char buffer[8];
  int32_t length = sizeof buffer;
  ASSERT_TRUE(socket.Receive(buffer, length));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "pong");
  // The server has closed: TLS says so.
  length = sizeof buffer;
  EXPECT_FALSE(socket.Receive(buffer, length));
  EXPECT_EQ(length, 0);
  socket.Close();
  EXPECT_FALSE(socket.IsTlsActive());
  EXPECT_EQ(socket.GetState(), SocketClient::kClosed);
}

// A server gone in the middle of a session (killed, or closed): the sends
// fail as Winsock's do, and neither they nor the close raise SIGPIPE, which
// would end the whole service.
TEST_F(TlsClientTest, SendsToAServerThatHasGoneFailWithoutASignal) {
  // SIGPIPE blocked here stays pending if anything raises it, where it
  // would otherwise end the test program.
  platform::testing::BrokenPipeWatch brokenPipe;
  ASSERT_TRUE(brokenPipe.Blocked());
  testing_support::ScopedSockets sockets(m_pki.CaPem());
  {
    LoopbackServer server(Presenting(m_pki.Issue("localhost", {"localhost"})), Pong);
    SSLSocketClient socket(true, false);
    ASSERT_TRUE(socket.Connect("localhost", server.Port()));
    ASSERT_TRUE(socket.Send("ping", 4));
    char buffer[8];
    int32_t length = sizeof buffer;
    ASSERT_TRUE(socket.Receive(buffer, length));
    // The server has closed; its end answers the next bytes with a reset,
    // and the sends after that fail.
    const std::string block(16384, 'x');
    bool failed = false;
    for (int attempt = 0; attempt < 200 && !failed; ++attempt) {
      failed = !socket.Send(block.data(), static_cast<int32_t>(block.size()));
      if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(failed);
    socket.Close();
  }
  EXPECT_FALSE(brokenPipe.Raised()) << "a send to the gone server raised SIGPIPE";
}

// FNV-1a of the bytes, as text: what both ends compare.
std::string Fingerprint(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return std::to_string(bytes.size()) + ":" + std::to_string(hash);
}

// The records of one send are gathered and go to the socket together: sends
// of every size, larger than the socket's buffers while the server does not
// read yet (so the gathering meets a full socket mid-send and at its end),
// arrive whole and in order.
TEST_F(TlsClientTest, LargeAndSmallSendsArriveWholeAndInOrderPastAFullSocket) {
  testing_support::ScopedSockets sockets(m_pki.CaPem());
  std::string payload;
  const std::vector<size_t> sizes = {1, 5, 16384, 16385, 300000, 12u << 20, 70000, 3};
  size_t total = 0;
  for (size_t size : sizes) total += size;
  for (size_t i = 0; i < total; ++i) payload.push_back(static_cast<char>((i * 131) ^ (i >> 9)));
  LoopbackServer server(Presenting(m_pki.Issue("localhost", {"localhost"})), [&](LoopbackConnection& connection) {
    connection.Pause(300);
    std::string received;
    if (!connection.ReadExactly(received, total)) return;
    connection.Write(Fingerprint(received));
  });
  SSLSocketClient socket(true, false);
  ASSERT_TRUE(socket.Connect("localhost", server.Port()));
  size_t at = 0;
  bool waited = false;
  for (size_t size : sizes) {
    ASSERT_TRUE(socket.Send(payload.data() + at, static_cast<int32_t>(size))) << size;
    waited = waited || socket.sendWaitCount > 0;
    at += size;
  }
  EXPECT_TRUE(waited) << "no send met a full socket";
  std::string answer;
  char buffer[256];
  for (int reads = 0; reads < 100 && answer.size() < Fingerprint(payload).size(); ++reads) {
    int32_t length = sizeof buffer;
    if (!socket.Receive(buffer, length)) break;
    answer.append(buffer, static_cast<size_t>(length));
  }
  EXPECT_EQ(Fingerprint(payload), answer);
}

// Held sends stay off the wire until a release, a receive that waits or a
// send that leaves more than the holding's bound; in the end every byte
// arrives in order.
TEST_F(TlsClientTest, HeldSendsGoOutOnReleaseOnAWaitingReceiveAndPastTheirBound) {
  testing_support::ScopedSockets sockets(m_pki.CaPem());
  std::atomic<size_t> arrived{0};
  std::string received;  // the server's, read once it has ended
  std::atomic<bool> ended{false};
  LoopbackServer server(Presenting(m_pki.Issue("localhost", {"localhost"})), [&](LoopbackConnection& connection) {
    std::string chunk;
    while (connection.Read(chunk)) {
      received += chunk;
      arrived = received.size();
      // The answer to the third step's question.
      if (received.size() == 310) connection.Write("ok");
    }
    ended = true;
  });
  const auto arrivedWithin = [&](size_t count) {
    for (int i = 0; i < 500 && arrived.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return arrived.load();
  };
  SSLSocketClient socket(true, false);
  ASSERT_TRUE(socket.Connect("localhost", server.Port()));
  socket.SetTimeout(10);  // a receive that never sends fails in 10 s, not 300
  std::string sent;
  const auto send = [&](char c, size_t count) {
    const std::string bytes(count, c);
    sent += bytes;
    return socket.Send(bytes.data(), static_cast<int32_t>(bytes.size()));
  };

  socket.HoldSends();
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(send(c, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(arrived.load(), 0u) << "a held send went out at once";
  ASSERT_TRUE(socket.ReleaseSends());
  EXPECT_EQ(arrivedWithin(300), 300u);

  // A receive that waits for the answer sends what it is the answer to.
  socket.HoldSends();
  ASSERT_TRUE(send('d', 10));
  char buffer[8];
  int32_t length = sizeof buffer;
  ASSERT_TRUE(socket.Receive(buffer, length));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "ok");

  // Past the bound the holding sends without a release.
  socket.HoldSends();
  ASSERT_TRUE(send('e', 10));
  ASSERT_TRUE(send('f', SocketClient::kHeldSendBytes));
  EXPECT_EQ(arrivedWithin(sent.size()), sent.size());
  ASSERT_TRUE(socket.ReleaseSends());
  socket.Close();
  for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ended.load());
  EXPECT_EQ(Fingerprint(received), Fingerprint(sent));
}

}  // namespace tls_client_tests
}  // namespace
