#include "common/transport/PacScript.h"

#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "common/transport/ProxyDiscovery.h"
#include "platform/testing/LoopbackServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace pac_script_tests {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using testing_support::CapturingLog;

TEST(PacScript, TheStandardHelpersAnswerAsScriptsExpect) {
  testing_support::ScopedSockets sockets;
  PacScript script;
  const struct {
    const char* expression;
    const char* value;
  } cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example')", "false"},
      {"dnsDomainIs('www.example.com', '.example.com')", "true"},
      {"dnsDomainIs('www.example.org', '.example.com')", "false"},
      {"localHostOrDomainIs('www', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
      {"dnsDomainLevels('a.b.c')", "2"},
      {"shExpMatch('http://home.example/x', '*.example/*')", "true"},
      {"shExpMatch('a.b', 'a?b')", "true"},
      {"shExpMatch('axxb', 'a?b')", "false"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
      {"dnsResolve('localhost')", "127.0.0.1"},
      {"isResolvable('name.invalid')", "false"},
      {"myIpAddress()", "127.0.0.1"},
      {"weekdayRange('SUN', 'SAT')", "true"},
      {"timeRange(0, 24)", "true"},
      {"dateRange('JAN', 'DEC')", "true"},
  };
  for (const auto& c : cases) {
    wxString value;
    wxString error;
    ASSERT_TRUE(script.Evaluate(c.expression, value, error)) << c.expression << ": " << error;
    EXPECT_EQ(value, c.value) << c.expression;
  }
  // A script reaches nothing the helpers don't offer.
  wxString value, error;
  EXPECT_TRUE(script.Evaluate("typeof require + typeof XMLHttpRequest + typeof fetch", value, error));
  EXPECT_EQ(value, "undefinedundefinedundefined");
}

TEST(PacScript, TheFirstChoiceOfAnAnswerIsTheProxyOrDirect) {
  const struct {
    const char* answer;
    const char* proxy;
  } cases[] = {
      {"PROXY p1:8080; DIRECT", "p1:8080"},
      {"  proxy p2:3128 ;PROXY p3:80", "p2:3128"},
      {"HTTPS secure:443", "secure:443"},
      {"DIRECT; PROXY p1:8080", ""},
      {"SOCKS s:1080; PROXY p4:81", "p4:81"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstProxyOfPacAnswer(c.answer), c.proxy) << c.answer;
}

class PacDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { InitOptionsSettings(); }
  void TearDown() override { ReleaseOptionsSettings(); }
  static void UseScript(const std::string& address) {
    {
      SettingsSection options("options", false);
      options.SetInt("proxytype", 4);
      options.SetString("proxy", "");
      options.SetString("proxypacurl", address);
    }
    ReleaseOptionsSettings();
    InitOptionsSettings();
  }
  testing_support::ScopedBranding m_branding;
  testing_support::ScopedSockets m_sockets;
};

TEST_F(PacDiscoveryTest, AScriptServedFromLoopbackPicksTheProxyItNames) {
  const std::string pac =
      "function FindProxyForURL(url, host) {\n"
      "  if (dnsDomainIs(host, '.internal')) return 'DIRECT';\n"
      "  if (shExpMatch(url, 'https://*')) return 'PROXY secure.corp:8443; DIRECT';\n"
      "  return 'PROXY plain.corp:8080';\n"
      "}\n";
  LoopbackServer server(LoopbackServerOptions{}, [&](LoopbackConnection& connection) {
    std::string head;
    if (!connection.ReadRequestHead(head)) return;
    if (head.rfind("GET /proxy.pac HTTP/1.0\r\n", 0) != 0) {
      connection.Write("HTTP/1.0 404 Not Found\r\n\r\n");
      return;
    }
    connection.Write("HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                     std::to_string(pac.size()) + "\r\n\r\n" + pac);
  });
  const std::string address = "http://127.0.0.1:" + std::to_string(server.Port()) + "/proxy.pac";
  UseScript(address);
  const struct {
    const char* host;
    bool tls;
    const char* proxy;
    uint32_t port;
  } cases[] = {
      {"backup.example", true, "secure.corp", 8443},
      {"backup.example", false, "plain.corp", 8080},
      {"files.internal", true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    CapturingLog log(CapturingLog::kVerbose);
    wxString proxyHost;
    uint32_t port = 0;
    bool fromCache = false;
    EXPECT_EQ(FindProxyForHost(c.host, c.tls, proxyHost, port, fromCache), *c.proxy != '\0');
    EXPECT_EQ(proxyHost, c.proxy);
    EXPECT_EQ(port, c.port);
    EXPECT_TRUE(log.Contains("Using PAC script " + address + " to find proxy for"));
    EXPECT_TRUE(log.Contains("Proxy auto-detection succesful."));
  }
}

TEST_F(PacDiscoveryTest, AScriptThatCantBeFetchedOrRunLeavesADirectConnection) {
  const std::string broken = "function FindProxyForURL(url, host) { return undefinedThing(); }";
  LoopbackServer server(LoopbackServerOptions{}, [&](LoopbackConnection& connection) {
    std::string head;
    if (!connection.ReadRequestHead(head)) return;
    if (head.rfind("GET /broken.pac ", 0) == 0) {
      connection.Write("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(broken.size()) + "\r\n\r\n" + broken);
    } else {
      connection.Write("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const struct {
    std::string address;
    const char* line;
  } cases[] = {
      {base + "/missing.pac", "E: Unable to detect proxy: 12167"},
      {base + "/broken.pac", "E: Unable to detect proxy: 12166"},
      {"ftp://127.0.0.1/proxy.pac", "E: Unable to detect proxy: 12167"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    UseScript(c.address);
    CapturingLog log;
    wxString proxyHost;
    uint32_t port = 0;
    bool fromCache = false;
    EXPECT_FALSE(FindProxyForHost("backup.example", true, proxyHost, port, fromCache));
    EXPECT_TRUE(log.HasLineStartingWith(c.line));
    EXPECT_TRUE(log.Contains("No proxy information found, using direct connection to https://backup.example/"));
  }
}

}  // namespace pac_script_tests
}  // namespace
