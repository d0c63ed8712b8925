/*
 * Drives ServerConnection and ParseServerError with known settings, loopback servers and loopback
 * proxies, and compares what comes back. The host cases write settings first and construct the
 * connection afterwards, since the hosts are read from its fields with no call in between. The
 * connection cases go through ConnectSocket, which returns 0 and fills the caller's socket slot,
 * or returns a result code that tells a failed connection, a refused certificate and a failed
 * proxy apart. The proxy cases also look at the requests the proxy received and at the captured
 * log.
 */
#include "backup/protocol/ServerConnection.h"
#include "backup/protocol/testing/ServerConnectionFixtures.h"

#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/DataHelpers.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "common/transport/ProxyDiscovery.h"
#include "platform/testing/DigestCheck.h"
#include "platform/testing/LoopbackProxy.h"
#include "platform/testing/LoopbackServer.h"
#include "platform/testing/TestPki.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace server_connection_tests {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using server_connection_testing::HostSettings;
using server_connection_testing::kTunnelled;
using server_connection_testing::ProxyAnswer;
using server_connection_testing::ProxyTunnelTest;
using server_connection_testing::ServerConnectionTest;
using server_connection_testing::ServerConnectTest;
using testing_support::CapturingLog;

// The precedence is options, then state, then a built name. With number 7 and site "eu" the built
// name is r7.nb.data.eu.nimbusbackup.example, and its fallback is the same name without the site.
// Without a site that shorter name is already the main one, so the fallback is empty, as it is for
// a host the settings name.
TEST_F(ServerConnectionTest, HostsAreNamedFromThePrefixPartnerSiteAndBaseDomainUnlessTheSettingsNameThem) {
  // The branding module of the tests: prefix "nb", base domain
  // "nimbusbackup.example".
  const struct {
    const char* what;
    // The initializers stand in this order: data host of the options, data host of the state,
    // client host of the options, partner site, and the number that becomes the "r7" label.
    HostSettings settings;
    const char* data;
    const char* dataFallback;
    // 443 unless the configured host carries a port: "data.test:8443" is split into the host
    // "data.test" and port 8443.
    int32_t dataPort;
    const char* client;
    const char* clientFallback;
    int32_t clientPort;
  } cases[] = {
      {"a site", {"", "", "", "eu", 7}, "r7.nb.data.eu.nimbusbackup.example", "r7.nb.data.nimbusbackup.example", 443,
       "r7.nb.client.eu.nimbusbackup.example", "r7.nb.client.nimbusbackup.example", 443},
      {"no site", {"", "", "", "", 7}, "r7.nb.data.nimbusbackup.example", "", 443, "r7.nb.client.nimbusbackup.example",
       "", 443},
      {"the options' data host with a port", {"data.test:8443", "", "", "eu", 7}, "data.test", "", 8443,
       "r7.nb.client.eu.nimbusbackup.example", "r7.nb.client.nimbusbackup.example", 443},
      {"the state's data host", {"", "state.test", "", "", 7}, "state.test", "", 443,
       "r7.nb.client.nimbusbackup.example", "", 443},
      {"the options before the state", {"options.test", "state.test", "", "", 7}, "options.test", "", 443,
       "r7.nb.client.nimbusbackup.example", "", 443},
      {"both hosts from the options", {"localhost:1001", "", "localhost:1002", "eu", 7}, "localhost", "", 1001,
       "localhost", "", 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.settings);
    // Has to come after Write, because the fields compared below are already set by the
    // constructor.
    ServerConnection connection;
    EXPECT_EQ(connection.dataHost, c.data);
    EXPECT_EQ(connection.dataFallbackHost, c.dataFallback);
    EXPECT_EQ(connection.dataPort, c.dataPort);
    EXPECT_EQ(connection.clientHost, c.client);
    EXPECT_EQ(connection.clientFallbackHost, c.clientFallback);
    EXPECT_EQ(connection.clientPort, c.clientPort);
  }
}

TEST(ServerCredential, TheBasicCredentialIsTheUserOrItsDigestAColonAndThePasswordBytesInBase64) {
  MemoryBuffer password;
  // The byte 0xE4 followed by "s" is not valid UTF-8, so a password that passed through a text
  // conversion would not come out as these 6 bytes. The colon inside it is kept as well.
  password.AppendData("p\xe4ss:w", 6);
  const std::string user = "ann@example.com";
  const std::string plain = user + ":" + std::string("p\xe4ss:w", 6);
  MemoryBuffer plainBytes;
  plainBytes.AppendData(plain.data(), plain.size());
  EXPECT_EQ(ServerConnection::BuildBasicCredential(wxString::FromUTF8(user), password, false), Base64Encode(plainBytes));
  // With the last argument true, the SHA-1 hex digest takes the place of the user name only; the
  // password bytes stay as they are.
  const std::string hashed = std::string(Sha1HexOfString(wxString::FromUTF8(user)).utf8_str()) + ":" +
                             std::string("p\xe4ss:w", 6);
  MemoryBuffer hashedBytes;
  hashedBytes.AppendData(hashed.data(), hashed.size());
  EXPECT_EQ(ServerConnection::BuildBasicCredential(wxString::FromUTF8(user), password, true), Base64Encode(hashedBytes));
  // An empty password still leaves the colon: the two bytes of "a:" are 61 3A, which encode to
  // "YTo=".
  EXPECT_EQ(ServerConnection::BuildBasicCredential("a", MemoryBuffer(0), false), "YTo=");
}

// Only the first colon separates, so "ERROR:7 no manifest: none" keeps its second colon in the
// text, and a trailing newline is dropped. A line without a colon gives -252; one whose code is
// zero or not a number gives -253. Codes out of range are held at the nearer limit, 2147483647 or
// -2147483647, so 2147483648 loses one and keeps its sign.
TEST(ServerError, TheCodeFollowsTheFirstColonAndTheTextOneCharacterAfterIt) {
  const struct {
    const char* line;
    int32_t code;
    const char* text;
  } cases[] = {
      {"ERROR:10 quota exceeded\n", 10, "quota exceeded"},
      {"ERROR:4\n", 4, ""},
      {"ERROR:15", 15, ""},
      {"ERROR:7 no manifest: none", 7, "no manifest: none"},
      {"no separator", -252, ""},
      {"ERROR:2147483648 too large", 2147483647, "too large"},
      {"ERROR:-99999999999 far too small", -2147483647, "far too small"},
      // No error line may read as success.
      {"ERROR: d1a p4batch", -253, "d1a p4batch"},
      {"ERROR:", -253, ""},
      {"ERROR:0 none", -253, "none"},
      {"ERROR:-0", -253, ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so that a line without a text proves the output is emptied and not merely
    // left alone.
    wxString text = "stale";
    EXPECT_EQ(ParseServerError(c.line, &text), c.code) << c.line;
    EXPECT_EQ(text, c.text) << c.line;
  }
}

TEST_F(ServerConnectTest, ADirectConnectionReachesTheHostOrItsFallbackWhenTheNameDoesNotResolve) {
  LoopbackServer server(Tls(), [](LoopbackConnection& connection) { connection.Write("hello"); });
  ServerConnection connection;
  // The fourth argument asks for TLS. The server writes as soon as it has a connection, so the
  // Receive below shows that the session carries data, not just that the connect succeeded.
  EXPECT_EQ(connection.ConnectSocket("localhost", "", server.Port(), true, connection.dataSocket, 0, 0, true, false), 0);
  ASSERT_TRUE(connection.dataSocket);
  char buffer[8];
  int32_t length = sizeof buffer;
  EXPECT_TRUE(connection.dataSocket->Receive(buffer, length));
  // Closing also empties the slot passed in, which the next check relies on.
  connection.CloseSocket(connection.dataSocket, true);
  EXPECT_FALSE(connection.dataSocket);

  // Names under ".invalid" are reserved and never resolve, so the lookup of the first host fails
  // on any machine and the fallback has to be used.
  EXPECT_EQ(connection.ConnectSocket("name.invalid", "localhost", server.Port(), true, connection.clientSocket, 0, 0,
                                     true, false),
            0)
      << "the fallback, at once";
  EXPECT_TRUE(connection.clientSocket);

  CapturingLog log;
  // A slot of its own, empty from the start, shows that a failed attempt leaves nothing behind in
  // it.
  std::unique_ptr<SocketClient> slot;
  EXPECT_EQ(connection.ConnectSocket("name.invalid", "", server.Port(), true, slot, 0, 0, true, false),
            protocol_result::kResultConnectionFailed);
  EXPECT_FALSE(slot);
  // The lookup error must still be the thread's last error after ConnectSocket has returned, so
  // cleanup on the failure path may not overwrite it. Which of the three codes appears depends on
  // the resolver of the machine.
  const DWORD error = GetLastError();
  EXPECT_TRUE(error == WSAHOST_NOT_FOUND || error == WSATRY_AGAIN || error == WSANO_DATA) << error;
}

TEST_F(ServerConnectTest, ARefusedCertificateAPreConnectCheckAndAPlainProxyEndTheAttempt) {
  // The certificate carries the right name, "localhost", but comes from another authority than the
  // one behind Tls(), so the issuer and not the name is what gets it refused.
  platform::testing::TestPki stranger("Stranger");
  LoopbackServerOptions options = Tls();
  options.certificate = stranger.Issue("localhost", {"localhost"});
  LoopbackServer untrusted(options, [](LoopbackConnection&) {});
  ServerConnection connection;
  EXPECT_EQ(connection.ConnectSocket("localhost", "", untrusted.Port(), true, connection.dataSocket, 0, 0, true, false),
            protocol_result::kResultCertificateRefused);
  EXPECT_FALSE(connection.dataSocket);

  // A non-zero value from the hook ends the attempt and is returned unchanged, here -48.
  connection.preConnectCheck = [](void*) { return -48; };
  EXPECT_EQ(connection.ConnectSocket("localhost", "", untrusted.Port(), true, connection.dataSocket, 0, 0, true, false),
            -48);
  // The one connection counted is the earlier attempt that failed on the certificate; the attempt
  // stopped by the hook adds none.
  EXPECT_EQ(untrusted.AcceptedCount(), 1) << "no socket was opened";
  // Left in place, the hook would end the next attempt with -48 before the proxy is considered.
  connection.preConnectCheck = nullptr;

  // The attempt below passes false for TLS. Together with a configured proxy that is refused with
  // a single logged error, so neither "proxy.test" nor port 80 needs anything behind it.
  SetProxy(1, "proxy.test:3128");
  CapturingLog log;
  EXPECT_EQ(connection.ConnectSocket("localhost", "", 80, false, connection.clientSocket, 0, 0, true, false),
            protocol_result::kResultProxyFailed);
  EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{"E: Non-SSL proxies are not supported."});
}

// --- Through a proxy --------------------------------------------------------

TEST_F(ProxyTunnelTest, ATunnelThroughTheProxyCarriesTheTlsSessionToTheServer) {
  LoopbackServer server(Tls(), [](LoopbackConnection& connection) { connection.Write("through"); });
  // Accepts each CONNECT at once, without asking for credentials.
  platform::testing::LoopbackProxy proxy([](const platform::testing::ProxyRequest&) { return std::string(kTunnelled); });
  UseProxy(proxy.Port());
  CapturingLog log(CapturingLog::kVerbose);
  ServerConnection connection;
  ASSERT_EQ(connection.ConnectSocket("localhost", "", server.Port(), true, connection.dataSocket, 0, 0, true, false), 0);
  char buffer[16];
  // Goes in as the capacity of the buffer and comes back as the number of bytes received, which is
  // why it can size the string below.
  int32_t length = sizeof buffer;
  ASSERT_TRUE(connection.dataSocket->Receive(buffer, length));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "through");
  // Exactly one request: no credentials are offered or negotiated when the proxy does not ask for
  // them.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const platform::testing::ProxyRequest request = proxy.Requests().front();
  EXPECT_EQ(request.method, "CONNECT");
  // The request target names the server at the far end of the tunnel, while the Host header
  // checked below names the proxy's own address.
  EXPECT_EQ(request.target, "localhost:" + std::to_string(server.Port()));
  EXPECT_NE(request.head.find("\r\nUser-Agent: nb-windows/4.2.1017.3\r\n"), std::string::npos) << request.head;
  EXPECT_NE(request.head.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request.head;
}

// A parameter of a Digest answer, without its quotes.
std::string DigestValue(const std::string& answer, const std::string& name) {
  // The leading space keeps a search for "nonce" from matching inside "cnonce". For cnonce="ab12"
  // the match begins at that space, and adding the name's 6 characters plus 2 for the space and
  // the equals sign lands on the opening quote, which is then skipped.
  const size_t at = answer.find(" " + name + "=");
  if (at == std::string::npos) return std::string();
  size_t start = at + name.size() + 2;
  if (start < answer.size() && answer[start] == '"') ++start;
  // Ending at a quote or a comma lets unquoted parameters such as nc=00000001 be read too; a value
  // at the very end runs to the end of the string.
  const size_t end = answer.find_first_of("\",", start);
  return answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(ProxyTunnelTest, AChallengeIsAnsweredOnceWithTheSettingsCredentialsAndNoPasswordIsLogged) {
  const struct {
    const char* what;
    std::string challenge;
  } cases[] = {
      {"Basic", "Basic realm=\"corp\""},
      {"Digest with qop", "Digest realm=\"corp\", nonce=\"n0nce\", qop=\"auth\", opaque=\"0p\""},
      {"Digest without qop", "Digest realm=\"corp\", nonce=\"n0nce\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(Tls(), [](LoopbackConnection& connection) { connection.Write("ok"); });
    platform::testing::LoopbackProxy proxy([&](const platform::testing::ProxyRequest& request) {
      // Lets through whatever credentials are sent, so a successful connect says nothing about
      // their correctness. The comparison of the header further down does that.
      if (!request.proxyAuthorization.empty()) return std::string(kTunnelled);
      return ProxyAnswer("407 Proxy Authentication Required", "Proxy-Authenticate: " + c.challenge + "\r\n");
    });
    UseProxy(proxy.Port());
    CapturingLog log(CapturingLog::kVerbose);
    ServerConnection connection;
    ASSERT_EQ(connection.ConnectSocket("localhost", "", server.Port(), true, connection.dataSocket, 0, 0, true, false),
              0);
    // The first request goes out without credentials and draws the 407, the second carries the
    // answer. A third would mean the challenge was answered more than once.
    ASSERT_EQ(proxy.Requests().size(), 2u);
    const std::string answer = proxy.Requests()[1].proxyAuthorization;
    const std::string uri = "localhost:" + std::to_string(server.Port());
    std::string expected;
    if (c.challenge.rfind("Basic", 0) == 0) {
      expected = "Basic " + std::string(Base64EncodeString("proxyann:pr0xy").utf8_str());
    } else {
      // The response recomputed from the challenge and the settings.
      const std::string ha1 = platform::testing::TestMd5Hex("proxyann:corp:pr0xy");
      // For a tunnel the Digest method is CONNECT and the URI is the bare "host:port", with no
      // scheme or path.
      const std::string ha2 = platform::testing::TestMd5Hex("CONNECT:" + uri);
      const std::string head = "Digest username=\"proxyann\", realm=\"corp\", nonce=\"n0nce\", uri=\"" + uri +
                               "\", algorithm=\"MD5\", ";
      if (c.challenge.find("qop") != std::string::npos) {
        // The client chooses this value itself, so it can't be known in advance: it is read back
        // from the answer and fed into the expected response.
        const std::string cnonce = DigestValue(answer, "cnonce");
        EXPECT_EQ(cnonce.size(), 16u);
        expected = head + "qop=\"auth\", nc=00000001, cnonce=\"" + cnonce + "\", response=\"" +
                   platform::testing::TestMd5Hex(ha1 + ":n0nce:00000001:" + cnonce + ":auth:" + ha2) +
                   "\", opaque=\"0p\"";
      } else {
        // Without qop the older form of the response applies: no nonce count and no cnonce,
        // neither in the hash nor in the header.
        expected = head + "response=\"" + platform::testing::TestMd5Hex(ha1 + ":n0nce:" + ha2) + "\"";
      }
    }
    EXPECT_EQ(answer, expected);
    for (const std::string& line : log.LevelledMessages(true)) {
      EXPECT_EQ(line.find("pr0xy"), std::string::npos) << line;
      // The scheme word is cut off and the rest is searched for as a whole. This catches the
      // Base64 form of the Basic credential, in which the check for the plain password would find
      // nothing.
      EXPECT_EQ(line.find(answer.substr(answer.find(' ') + 1)), std::string::npos) << line;
    }
  }
}

TEST_F(ProxyTunnelTest, ARefusedTunnelTakesTheRetryStepsAndEndsWithAProxyFailure) {
  // A 407 the settings can't answer, and a 404 with no fallback host: both
  // are logged and end, never loop. The direct retry that follows a fresh
  // proxy answer reaches nothing listening.
  uint16_t nothing = 0;
  {
    // The server exists only to be given a free port; leaving the scope destroys it, and the
    // number kept in `nothing` then has no listener.
    LoopbackServer gone(LoopbackServerOptions{}, [](LoopbackConnection&) {});
    nothing = gone.Port();
  }
  const struct {
    const char* what;
    std::string answer;
    // 0 configures no proxy credentials, which also brings the second logged error checked below.
    int32_t authType;
    std::string logStart;
  } cases[] = {
      {"407 without configured credentials",
       ProxyAnswer("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"corp\"\r\n"), 0,
       "E: Proxy connection failed to localhost:" + std::to_string(nothing) + " through proxy 127.0.0.1:"},
      {"404 without a fallback host", ProxyAnswer("404 Not Found"), 2,
       "E: Proxy connection failed to localhost:" + std::to_string(nothing) + " through proxy 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives the same refusal however often it is asked, so only the client's own limit can end the
    // attempts.
    platform::testing::LoopbackProxy proxy([&](const platform::testing::ProxyRequest&) { return c.answer; });
    UseProxy(proxy.Port(), c.authType);
    CapturingLog log;
    ServerConnection connection;
    const int32_t result =
        connection.ConnectSocket("localhost", "", nothing, true, connection.dataSocket, 0, 0, true, false);
    // Either code is a proper end: the refused tunnel reports the proxy, the direct retry reports
    // the connection.
    EXPECT_TRUE(result == protocol_result::kResultProxyFailed || result == protocol_result::kResultConnectionFailed)
        << result;
    EXPECT_FALSE(connection.dataSocket);
    EXPECT_TRUE(log.HasLineStartingWith(c.logStart));
    if (c.authType == 0) {
      EXPECT_TRUE(log.HasLineStartingWith("E: Proxy requires authentication, but no authentication has been configured"));
    }
    // An upper limit and not an exact count, so the retry steps may change as long as they stay
    // bounded.
    EXPECT_LE(proxy.Requests().size(), 4u) << "bounded retries";
  }
}

}  // namespace server_connection_tests
}  // namespace
