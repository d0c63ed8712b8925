// The proxy tunnel through an NTLM proxy, checked by GSSAPI's own acceptor.
// A program of its own, which unwinds allocation stacks slowly in the
// sanitizer build (see SlowUnwind.cpp).
#include "backup/protocol/ServerConnection.h"
#include "backup/protocol/testing/ServerConnectionFixtures.h"

#include "common/testing/CapturingLog.h"
#include "platform/testing/GssAcceptor.h"
#include "platform/testing/LoopbackProxy.h"
#include "platform/testing/LoopbackServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using server_connection_testing::ProxyTunnelTest;
using testing_support::CapturingLog;

// Runs the same exchange once per authentication type, each time with a new server, gate, proxy
// and connection, so the accepted users and request counts of one case can't leak into the other.
TEST_F(ProxyTunnelTest, AnNtlmProxyAcceptsTheSettingsUserOrTheServiceAccountAndTheTunnelCarriesTheSession) {
  if (!platform::testing::GssNtlmInstalled()) GTEST_SKIP() << "gss-ntlmssp is not installed";
  const platform::testing::ScopedNtlmUsers users;
  const struct {
    const char* what;
    int32_t authType;
  } cases[] = {
      {"the settings' user, domain and password", 2},
      {"the service account's own credentials", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server speaks first, so the client can check the tunnel by receiving alone.
    LoopbackServer server(Tls(), [](LoopbackConnection& connection) { connection.Write("ok"); });
    platform::testing::GssProxyGate gate({"NTLM", {"Basic realm=\"corp\""}, false});
    platform::testing::LoopbackProxy proxy(
        [&](const platform::testing::ProxyRequest& request) { return gate.Decide(request); });
    UseProxy(proxy.Port(), c.authType, platform::testing::kTestNtlmUser, platform::testing::kTestNtlmDomain,
             platform::testing::kTestNtlmPassword);
    // Capturing starts before the connection is made, so that what the proxy handshake logs is
    // searched below too.
    CapturingLog log(CapturingLog::kVerbose);
    ServerConnection connection;
    // A failure has to end the test here, because the socket is dereferenced next.
    ASSERT_EQ(connection.ConnectSocket("localhost", "", server.Port(), true, connection.dataSocket, 0, 0, true, false),
              0);
    char buffer[4];
    // Goes in as the capacity, 4, and comes back as the bytes received, 2 for "ok"; the buffer has
    // no terminator, so the string is built from that length.
    int32_t length = sizeof buffer;
    ASSERT_TRUE(connection.dataSocket->Receive(buffer, length));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "ok");
    EXPECT_EQ(gate.AcceptedUsers(), std::vector<std::string>{"TESTDOM\\alice"});
    // NTLM itself takes two requests, negotiate and authenticate, which leaves room for one more;
    // a repeated handshake would exceed 3.
    EXPECT_EQ(proxy.Requests().size(), 3u);
    for (const std::string& line : log.LevelledMessages(true)) {
      EXPECT_EQ(line.find(platform::testing::kTestNtlmPassword), std::string::npos) << line;
      // The trailing space matches the scheme name as it stands before a token in a header.
      EXPECT_EQ(line.find("NTLM "), std::string::npos) << line;
    }
  }
}

}  // namespace
