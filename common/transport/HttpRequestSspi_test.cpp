// NTLM and Negotiate answers of HTTP requests, checked by GSSAPI's own
// acceptor behind the loopback proxy. A program of its own, which unwinds
// allocation stacks slowly in the sanitizer build (see SlowUnwind.cpp).
#include "common/transport/HttpRequest.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedSockets.h"
#include "platform/testing/GssAcceptor.h"
#include "platform/testing/LoopbackProxy.h"
#include "platform/testing/LoopbackServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using testing_support::CapturingLog;

// --- NTLM and Negotiate ------------------------------------------------------

// Answers the attempts below `answers` with its user, password and domain,
// recording every attempt it is asked.
struct CountingCredentials {
  wxString user, password, domain;
  // With 1, the first challenge gets an answer and the next one is declined, which ends the
  // request.
  int answers = 1;
  std::vector<int32_t> attempts;
  static bool Answer(HttpRequest&, uint32_t&, bool, wxString& user, wxString& password, wxString& domain,
                     int32_t attempt, void* context) {
    auto* self = static_cast<CountingCredentials*>(context);
    // Recorded before the limit is checked, so a declined attempt is listed too: with `answers` at
    // 1, two calls leave {0, 1}.
    self->attempts.push_back(attempt);
    if (attempt >= self->answers) return false;
    user = self->user;
    password = self->password;
    domain = self->domain;
    return true;
  }
};

// Sends a CONNECT through a loopback proxy whose gate checks the tokens, so both sides of the
// exchange run in the test process. The upstream only has to exist as a port to connect to; its
// handler does nothing.
class SspiRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body doesn't run, so the test users are set up
    // only where the mechanism is there to use them.
    if (!platform::testing::GssNtlmInstalled()) GTEST_SKIP() << "gss-ntlmssp is not installed";
    m_users = std::make_unique<platform::testing::ScopedNtlmUsers>();
  }
  // A CONNECT through the proxy to an upstream that takes the tunnel.
  static int32_t Connect(HttpRequest& request, const LoopbackServer& upstream) {
    request.SetMethod(HttpRequest::kConnect);
    request.SetPath("127.0.0.1:" + std::to_string(upstream.Port()));
    // Replacing keeps a single Host value if the same request is sent again.
    request.SetHeader("Host", "127.0.0.1", true);
    return request.Perform(false);
  }
  testing_support::ScopedSockets m_sockets;
  std::unique_ptr<platform::testing::ScopedNtlmUsers> m_users;
  LoopbackServer m_upstream{LoopbackServerOptions{}, [](LoopbackConnection&) {}};
};

// Each case needs one call for credentials and three requests on one connection: a plain one, the
// first token, and the answer to the proxy's own token. The security context has to survive
// between the last two.
TEST_F(SspiRequestTest, NtlmAndNegotiateChallengesAreAnsweredLegByLegOnOneConnection) {
  using platform::testing::GssProxyGate;
  const struct {
    const char* what;
    const char* package;
    std::vector<std::string> others;
    const char* user;  // empty: the current account's own credentials
  } cases[] = {
      {"NTLM with the given user", "NTLM", {}, "alice"},
      {"NTLM with the current account's credentials", "NTLM", {}, ""},
      {"NTLM chosen over Basic", "NTLM", {"Basic realm=\"p\""}, "alice"},
      {"Negotiate chosen over NTLM", "Negotiate", {"NTLM"}, "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLog log(CapturingLog::kVerbose);
    GssProxyGate gate({c.package, c.others, false});
    platform::testing::LoopbackProxy proxy([&](const platform::testing::ProxyRequest& r) { return gate.Decide(r); });
    CountingCredentials credentials;
    credentials.user = c.user;
    if (*c.user) {
      credentials.password = platform::testing::kTestNtlmPassword;
      credentials.domain = platform::testing::kTestNtlmDomain;
    }
    HttpRequest request("127.0.0.1", proxy.Port(), nullptr, false);
    request.SetProxyCredentialsCallback(&CountingCredentials::Answer, &credentials);
    ASSERT_EQ(Connect(request, m_upstream), 0);
    EXPECT_EQ(request.GetStatus(), 200);
    // The case with an empty user expects the same name, so the current account's credentials must
    // also come out as alice among the test users.
    EXPECT_EQ(gate.AcceptedUsers(), std::vector<std::string>{"TESTDOM\\alice"});
    EXPECT_EQ(credentials.attempts, std::vector<int32_t>{0}) << "asked once; the next leg needs no credentials";
    const auto requests = proxy.Requests();
    // An ASSERT, because the checks below index the list and use requests[1] as the token to
    // search the log for.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].proxyAuthorization, "");
    for (size_t i = 1; i < requests.size(); ++i) {
      // rfind from position 0 can only match at the start, so this checks that the value begins
      // with the package's name and a space.
      EXPECT_EQ(requests[i].proxyAuthorization.rfind(std::string(c.package) + " ", 0), 0u) << i;
      EXPECT_EQ(requests[i].connection, 1) << "one connection for the whole exchange";
    }
    for (const std::string& line : log.LevelledMessages(true)) {
      // Even at verbose level, the log may hold neither the password nor the header value of the
      // first token.
      EXPECT_EQ(line.find(platform::testing::kTestNtlmPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(requests[1].proxyAuthorization), std::string::npos) << line;
    }
  }
}

TEST_F(SspiRequestTest, AnExchangeThatIsRefusedOrLosesItsConnectionAsksAgainAndEndsWhenDeclined) {
  using platform::testing::GssProxyGate;
  const struct {
    const char* what;
    const char* password;
    bool closeAfterToken;
    // Requests the proxy must see in all. 3 are the plain one, the first token and the refused
    // answer; with 2 the connection is gone after the first token, so no answer to the proxy's
    // token can follow.
    size_t requests;
  } cases[] = {
      // The proxy checks the answer and challenges afresh.
      {"a wrong password", "wrong", false, 3},
      // The exchange can't go on without its connection.
      {"a proxy that closes after its token", platform::testing::kTestNtlmPassword, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GssProxyGate gate({"NTLM", {}, c.closeAfterToken});
    platform::testing::LoopbackProxy proxy([&](const platform::testing::ProxyRequest& r) { return gate.Decide(r); });
    CountingCredentials credentials;
    credentials.user = platform::testing::kTestNtlmUser;
    credentials.password = c.password;
    credentials.domain = platform::testing::kTestNtlmDomain;
    HttpRequest request("127.0.0.1", proxy.Port(), nullptr, false);
    request.SetProxyCredentialsCallback(&CountingCredentials::Answer, &credentials);
    EXPECT_EQ(Connect(request, m_upstream), transport_result::kResultChallengeUnanswered);
    EXPECT_EQ(request.GetStatus(), 407);
    // Both failures lead back to the callback: attempt 0 is answered, attempt 1 is declined
    // because `answers` is 1, and that gives the result above.
    EXPECT_EQ(credentials.attempts, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(proxy.Requests().size(), c.requests);
    EXPECT_TRUE(gate.AcceptedUsers().empty());
  }
}

}  // namespace
