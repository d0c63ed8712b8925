/*
 * Checks the list parser against tables, and the whole lookup through written settings and
 * environment variables, judging by the output values and the captured log. The lookup tests share
 * a fixture that rewrites the options section and reloads it. Because the proxy cache outlives
 * each test, they either change the settings first or pass `fromCache` as false, so that an answer
 * kept by an earlier test cannot decide the result.
 */
#include "common/transport/ProxyDiscovery.h"

#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace proxy_discovery_tests {

using testing_support::CapturingLog;

// The one proxy in the list has no scheme and serves any target, so the parser returns true in
// every case; only an empty proxy host tells an excluded one apart.
TEST(ParseProxyList, ExclusionsMatchWholeNamesOrSuffixesWithoutCaseAndSendTheHostDirect) {
  const struct {
    const char* exclusions;
    const char* host;
    bool excluded;
  } cases[] = {
      {"backup.example", "backup.example", true},
      {"BACKUP.example", "backup.EXAMPLE", true},
      {"backup.example", "x.backup.example", false},
      {"*.example", "data.example", true},
      {"*.example", "example", false},  // shorter than the suffix
      {"*example", "badexample", true},  // a suffix is only text
      {"*", "anything.at.all", true},
      {"a.test;;b.test", "b.test", true},  // empty items between separators
      {"a.test b.test\tc.test\r\nd.test", "d.test", true},
      {"", "backup.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exclusions) + " / " + c.host);
    CapturingLog log;
    // Starts with leftover values to show that the parser clears them itself when the host is
    // excluded.
    wxString proxyHost = "stale";
    uint32_t port = 1;
    const bool answered = ParseProxyList("proxy.corp:3128", c.exclusions, c.host, true, proxyHost, port);
    EXPECT_TRUE(answered);
    EXPECT_EQ(proxyHost.empty(), c.excluded);
    EXPECT_EQ(log.Contains(wxString::Format("Host %s excluded from proxy list - using direct connection.", c.host)),
              c.excluded);
  }
}

// The rows cover choice by scheme, items without a scheme, both ways of writing one, and the
// default port. In "ftp=p7:21 p8:8080" the first item serves neither kind of target, so the second
// is taken.
TEST(ParseProxyList, AnItemServesTheTargetsSchemeAndAProxyWithoutPortUsesPort80) {
  const struct {
    const char* list;
    bool tls;
    bool answered;
    const char* host;
    uint32_t port;
  } cases[] = {
      {"http=p1:80;https=p2:443", true, true, "p2", 443},
      {"http=p1:80;https=p2:443", false, true, "p1", 80},
      {"p3", true, true, "p3", 80},
      {"p5:", false, true, "p5", 80},
      {"https://p4:8443", true, true, "p4", 8443},
      {"https://p4:8443", false, false, "", 0},
      {"HTTPS=p6:8080", true, true, "p6", 8080},
      {"ftp=p7:21 p8:8080", true, true, "p8", 8080},
      {"", true, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + (c.tls ? " tls" : " plain"));
    wxString proxyHost;
    uint32_t port = 0;
    // Rows without an answer also check the outputs: the host must be empty and the port 0.
    EXPECT_EQ(ParseProxyList(c.list, "", "backup.example", c.tls, proxyHost, port), c.answered);
    EXPECT_EQ(proxyHost, c.host);
    EXPECT_EQ(port, c.port);
  }
}

class ProxyDiscoveryTest : public ::testing::Test {
 protected:
  // The branding member is constructed before this runs and destroyed after TearDown, so it is in
  // place for the settings' whole life.
  void SetUp() override { InitOptionsSettings(); }
  void TearDown() override { ReleaseOptionsSettings(); }
  // Written past the settings' own object, which is then made again to
  // read them (its change watch would see them only a moment later).
  static void SetProxySettings(int32_t type, const wxString& proxy, const wxString& pacAddress = wxString()) {
    {
      // The section is confined to this scope, so it is gone before the settings are released and
      // made again to read the three values.
      SettingsSection options("options", false);
      options.SetInt("proxytype", type);
      options.SetString("proxy", proxy);
      options.SetString("proxypacurl", pacAddress);
    }
    ReleaseOptionsSettings();
    InitOptionsSettings();
  }
  static bool Find(const char* host, bool tls, wxString& proxyHost, uint32_t& port, bool& fromCache) {
    return FindProxyForHost(host, tls, proxyHost, port, fromCache);
  }
  testing_support::ScopedBranding m_branding;
};

TEST_F(ProxyDiscoveryTest, AManualListAnswersAndIsKeptUntilTheSettingsChange) {
  // The part before '!' is the proxy list, the part after it the exclusions. The TLS target below
  // skips the "http=" item and gets secure.corp:8443.
  SetProxySettings(1, "http=plain.corp:8080;https=secure.corp:8443!*.internal");
  CapturingLog log;
  wxString proxyHost;
  uint32_t port = 0;
  // A kept answer is allowed, yet the lookup must report false, because the changed settings have
  // just emptied the cache.
  bool fromCache = true;
  ASSERT_TRUE(Find("backup.example", true, proxyHost, port, fromCache));
  EXPECT_EQ(proxyHost, "secure.corp");
  EXPECT_EQ(port, 8443u);
  EXPECT_FALSE(fromCache);
  EXPECT_TRUE(log.Contains("Using proxy secure.corp:8443 for https://backup.example/"));
  EXPECT_TRUE(log.Contains("Clearing proxy cache")) << "the settings are new to the cache";

  log.Clear();
  fromCache = true;
  ASSERT_TRUE(Find("backup.example", true, proxyHost, port, fromCache));
  EXPECT_TRUE(fromCache);
  EXPECT_EQ(proxyHost, "secure.corp");
  // Neither the clearing message nor the one naming the proxy appears, which shows that the lookup
  // stopped at the cache.
  EXPECT_TRUE(log.Messages().empty()) << "a kept answer";

  // Looked up afresh, the same answer says so.
  fromCache = false;
  // The list is parsed again; the result "secure.corp:8443" equals the kept text, so `fromCache`
  // comes back true although no kept answer was allowed.
  ASSERT_TRUE(Find("backup.example", true, proxyHost, port, fromCache));
  EXPECT_TRUE(fromCache);

  // An excluded host goes direct.
  fromCache = true;
  // The host ends in ".internal", so the parser reports success with an empty proxy, which the
  // lookup turns into false.
  EXPECT_FALSE(Find("files.internal", true, proxyHost, port, fromCache));
  EXPECT_TRUE(proxyHost.empty());

  log.Clear();
  // Going from type 1 to 0 must drop the kept proxy, since the next call allows kept answers and
  // would otherwise still return secure.corp.
  SetProxySettings(0, "");
  fromCache = true;
  EXPECT_FALSE(Find("backup.example", true, proxyHost, port, fromCache));
  EXPECT_TRUE(log.Contains("Clearing proxy cache"));
  EXPECT_FALSE(log.Contains("No proxy information found")) << "type 0 says nothing";
}

TEST_F(ProxyDiscoveryTest, TheComputersDefaultProxyIsTheProxyEnvironment) {
  SetProxySettings(2, "");
  // The user name and the trailing slash must both be gone from the result, leaving env.corp and
  // 3128.
  const platform::testing::ScopedEnvironment https("https_proxy", "http://user@env.corp:3128/");
  const platform::testing::ScopedEnvironment http("http_proxy", "http://plain.corp:8080");
  // Expands to "internal.example;*.internal.example;*.lan", so the bare name "lan" in the last row
  // is not excluded and still gets the proxy.
  const platform::testing::ScopedEnvironment noProxy("no_proxy", "internal.example,.lan");
  const struct {
    const char* host;
    bool tls;
    const char* proxy;  // empty: direct
    uint32_t port;
  } cases[] = {
      {"backup.example", true, "env.corp", 3128},
      {"backup.example", false, "plain.corp", 8080},
      {"internal.example", true, "", 0},
      {"x.internal.example", true, "", 0},
      {"printer.lan", false, "", 0},
      {"lan", false, "plain.corp", 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    CapturingLog log;
    wxString proxyHost;
    uint32_t port = 0;
    // Forces a fresh lookup for each row. The two backup.example rows differ in scheme and so have
    // separate cache keys.
    bool fromCache = false;
    EXPECT_EQ(Find(c.host, c.tls, proxyHost, port, fromCache), *c.proxy != '\0');
    EXPECT_EQ(proxyHost, c.proxy);
    EXPECT_EQ(port, c.port);
    EXPECT_TRUE(log.Contains(wxString::Format("Retrieving proxy info for http%s://%s/ from default computer settings.",
                                              c.tls ? "s" : "", c.host)));
  }
}

TEST_F(ProxyDiscoveryTest, DiscoveryTakesTheFirstAnswerOfTheSystemsProxyConfiguration) {
  // With no desktop settings, libproxy's configuration is the proxy
  // environment of the process.
  SetProxySettings(3, "");
  // The URL carries a user and password so that the log check at the end of the loop has something
  // to look for.
  const platform::testing::ScopedEnvironment environment({{"https_proxy", "http://user:pw@auto.corp:3128"},
                                                          {"http_proxy", nullptr},
                                                          {"no_proxy", ".internal.example"}});
  const struct {
    const char* host;
    const char* proxy;  // empty: direct
    uint32_t port;
  } cases[] = {
      {"backup.example", "auto.corp", 3128},
      {"files.internal.example", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Verbose messages are needed here: the success message and the parsed proxy list are both
    // logged at that level.
    CapturingLog log(CapturingLog::kVerbose);
    wxString proxyHost;
    uint32_t port = 0;
    bool fromCache = false;
    EXPECT_EQ(Find(c.host, true, proxyHost, port, fromCache), *c.proxy != '\0');
    EXPECT_EQ(proxyHost, c.proxy);
    EXPECT_EQ(port, c.port);
    EXPECT_TRUE(log.Contains(wxString::Format("Attempting proxy auto-detection for https://%s/", c.host)));
    EXPECT_TRUE(log.Contains("Proxy auto-detection succesful."));
    // The parser logs the list it is given, so this holds only while the user information is
    // stripped before the list is passed on.
    for (const std::string& line : log.LevelledMessages(true)) EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
  }
}

TEST_F(ProxyDiscoveryTest, DiscoveryAndScriptsWithoutAnAnswerFallBackToADirectConnection) {
  // Both spellings are cleared, so a proxy set in the environment of the test run cannot supply an
  // answer.
  const platform::testing::ScopedEnvironment environment(
      {{"https_proxy", nullptr}, {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr}, {"HTTP_PROXY", nullptr}});
  for (int32_t type : {3, 4}) {
    SCOPED_TRACE(type);
    // The script address is set for type 3 as well, where it must be ignored. For type 4, port 1
    // on the local machine is expected to have no listener, so the download fails without any
    // outside network.
    SetProxySettings(type, "", "http://127.0.0.1:1/proxy.pac");
    CapturingLog log;
    wxString proxyHost;
    uint32_t port = 0;
    bool fromCache = false;
    // The two types reach false differently: discovery gets no HTTP proxy from libproxy, while the
    // script lookup ends at its failed download.
    EXPECT_FALSE(Find("backup.example", true, proxyHost, port, fromCache));
    EXPECT_TRUE(log.Contains(type == 3 ? "Attempting proxy auto-detection for https://backup.example/"
                                       : "Using PAC script http://127.0.0.1:1/proxy.pac to find proxy for "
                                         "https://backup.example/."));
    // Logged for any type but 0 when no proxy was chosen, so both passes expect the same text.
    EXPECT_TRUE(log.Contains("No proxy information found, using direct connection to https://backup.example/"));
  }
}

}  // namespace proxy_discovery_tests
}  // namespace
