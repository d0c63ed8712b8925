/*
 * Tests proxy scripts at two levels. The first tests drive PacScript directly: its helpers, its
 * limits and the parsing of answers. The PacDiscoveryTest cases go through FindProxyForHost
 * instead, with the script served by a loopback HTTP server and its address written to the option
 * settings by UseScript. There the outcome is read from the proxy returned, the number of fetches
 * and the log lines.
 */
#include "common/transport/PacScript.h"

#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "common/transport/ProxyDiscovery.h"
#include "platform/testing/LoopbackServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {
namespace pac_script_tests {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using testing_support::CapturingLog;

TEST(PacScript, TheStandardHelpersAnswerAsScriptsExpect) {
  // Declared before the script, since dnsResolve needs the sockets library started.
  testing_support::ScopedSockets sockets;
  PacScript script;
  // The range cases hold at any moment: SUN to SAT covers days 0 to 6, hours 0 to 23 lie below 24,
  // and JAN to DEC covers months 0 to 11. The name under .invalid, a domain reserved for this,
  // never resolves.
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
  // typeof gives "undefined" for a name that doesn't exist instead of throwing, so three missing
  // names join into the text below.
  EXPECT_TRUE(script.Evaluate("typeof require + typeof XMLHttpRequest + typeof fetch", value, error));
  EXPECT_EQ(value, "undefinedundefinedundefined");
}

TEST(PacScript, TheFirstChoiceOfAnAnswerIsTheProxyOrDirect) {
  // The cases cover spaces around a choice, a kind in lower case, a DIRECT that ends the search
  // before a later proxy, and a kind that is skipped.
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

// A script is stopped at its run's time limit or its heap's memory limit,
// whatever it does to go on; one that was stopped runs nothing more.
TEST(PacScript, ARunPastItsTimeOrMemoryLimitIsStopped) {
  // Far below the defaults of 5000 ms and 32 MiB, so that the endless scripts end quickly.
  constexpr std::chrono::milliseconds kLimit{200};
  constexpr size_t kBytes = 4u << 20;
  const char* const kAnswers = "function FindProxyForURL(url, host) { return 'DIRECT'; }\n";
  const struct {
    const char* what;
    std::string script;
    // Whether the top level alone gets through; when it doesn't, FindProxyForUrl isn't called and
    // the failure is that of Load.
    bool loads;
    PacScript::Failure failure;
  } cases[] = {
      {"a top level that never ends", "while (true) {}", false, PacScript::kTimedOut},
      {"an answer that never comes", "function FindProxyForURL(url, host) { for (;;) {} }", true,
       PacScript::kTimedOut},
      {"a script that catches its stop",
       "function FindProxyForURL(url, host) { for (;;) { try { while (true) {} } catch (e) {} } }", true,
       PacScript::kTimedOut},
      {"a script that stops in its answer's text",
       "function FindProxyForURL(url, host) { return { toString: function () { for (;;) {} } }; }", true,
       PacScript::kTimedOut},
      {"a script that fills its heap",
       "var kept = []; function FindProxyForURL(url, host) {\n"
       "  for (;;) kept.push(new Array(4096).join(String(kept.length)));\n}",
       true, PacScript::kOutOfMemory},
      {"a script that throws", "function FindProxyForURL(url, host) { return missing(); }", true,
       PacScript::kScriptFailed},
      {"a script that answers", kAnswers, true, PacScript::kNoFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PacScript script(kLimit, kBytes);
    wxString error;
    wxString answer;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(script.Load(c.script, error), c.loads) << error;
    if (c.loads) {
      EXPECT_EQ(script.FindProxyForUrl("https://backup.example/", "backup.example", answer, error),
                c.failure == PacScript::kNoFailure)
          << error;
    }
    EXPECT_EQ(script.GetFailure(), c.failure) << error;
    // Wide room above the 200 ms of a run, so a slow machine doesn't fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A limit closes the heap for good and keeps its failure, while a thrown error leaves it
    // usable, and the next good run resets the failure.
    if (c.failure == PacScript::kTimedOut || c.failure == PacScript::kOutOfMemory) {
      EXPECT_FALSE(script.Evaluate("1 + 1", answer, error));
      EXPECT_EQ(script.GetFailure(), c.failure);
    } else {
      EXPECT_TRUE(script.Evaluate("1 + 1", answer, error)) << error;
      EXPECT_EQ(script.GetFailure(), PacScript::kNoFailure);
    }
  }

  // Each run has its own time: runs that together take longer than the
  // limit all finish.
  PacScript script(kLimit, kBytes);
  wxString value, error;
  // Each run spins for 120 ms, so the three take about 360 ms against a limit of 200 ms. A
  // deadline set once for the heap would stop the second.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(script.Evaluate("var end = Date.now() + 120; while (Date.now() < end) {} 'done'", value, error))
        << error;

  // A finalizer that never ends, run as the heap goes, ends with its run.
  const auto started = std::chrono::steady_clock::now();
  {
    // The inner block puts the destructor, and with it the finalizer, inside the measured time.
    PacScript finalized(kLimit, kBytes);
    EXPECT_TRUE(finalized.Load("var kept = {}; Duktape.fin(kept, function () { for (;;) {} });", error)) << error;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Sets up the option settings for each test and releases them afterwards. The branding and the
// sockets are members, so they exist before SetUp and outlast TearDown.
class PacDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { InitOptionsSettings(); }
  void TearDown() override { ReleaseOptionsSettings(); }
  // Points the settings at a script address. The inner block ends the section object before the
  // settings are released and set up again, and the next lookup then fetches the script anew.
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
  // The order of the rules matters: the .internal rule comes first, so files.internal goes direct
  // even for an https address.
  const std::string pac =
      "function FindProxyForURL(url, host) {\n"
      "  if (dnsDomainIs(host, '.internal')) return 'DIRECT';\n"
      "  if (shExpMatch(url, 'https://*')) return 'PROXY secure.corp:8443; DIRECT';\n"
      "  return 'PROXY plain.corp:8080';\n"
      "}\n";
  LoopbackServer server(LoopbackServerOptions{}, [&](LoopbackConnection& connection) {
    std::string head;
    if (!connection.ReadRequestHead(head)) return;
    // The whole request line is compared, path and HTTP version included. Any other request gets a
    // 404, and then no proxy would be found.
    if (head.rfind("GET /proxy.pac HTTP/1.0\r\n", 0) != 0) {
      connection.Write("HTTP/1.0 404 Not Found\r\n\r\n");
      return;
    }
    connection.Write("HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                     std::to_string(pac.size()) + "\r\n\r\n" + pac);
  });
  const std::string address = "http://127.0.0.1:" + std::to_string(server.Port()) + "/proxy.pac";
  UseScript(address);
  // The tls flag decides the scheme of the address the script sees, so one host gets
  // secure.corp:8443 with it and plain.corp:8080 without.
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
    // Finding a proxy is expected just where the case names one; a DIRECT answer returns false
    // with an empty host and port 0.
    EXPECT_EQ(FindProxyForHost(c.host, c.tls, proxyHost, port, fromCache), *c.proxy != '\0');
    EXPECT_EQ(proxyHost, c.proxy);
    EXPECT_EQ(port, c.port);
    // Expected for the direct case too: a script that answers DIRECT has still done its work.
    EXPECT_TRUE(log.Contains("Using PAC script " + address + " to find proxy for"));
    EXPECT_TRUE(log.Contains("Proxy auto-detection succesful."));
  }
}

// The script is fetched once for every target, until the proxy settings
// change.
TEST_F(PacDiscoveryTest, TheScriptIsFetchedOnceUntilTheSettingsChange) {
  // The answer contains the host asked for, so a result kept from another target would show at
  // once.
  const std::string pac = "function FindProxyForURL(url, host) { return 'PROXY ' + host + '.proxy:8080'; }";
  std::atomic<int> fetches{0};
  // Serves the same script for every path, so only the count tells one fetch from another.
  LoopbackServer server(LoopbackServerOptions{}, [&](LoopbackConnection& connection) {
    std::string head;
    if (!connection.ReadRequestHead(head)) return;
    ++fetches;
    connection.Write("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(pac.size()) + "\r\n\r\n" + pac);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const auto find = [](const char* host) {
    wxString proxyHost;
    uint32_t port = 0;
    bool fromCache = false;
    // No proxy found leaves the host empty, which the tests expect where so.
    static_cast<void>(FindProxyForHost(host, true, proxyHost, port, fromCache));
    return std::string(proxyHost.utf8_str());
  };
  UseScript(base + "/a.pac");
  for (const char* host : {"one.example", "two.example", "three.example"})
    EXPECT_EQ(find(host), std::string(host) + ".proxy");
  // Three targets and one fetch: the script is kept, while its function runs for each host.
  EXPECT_EQ(fetches.load(), 1);

  // Other settings: another address, and back to the first one.
  UseScript(base + "/b.pac");
  EXPECT_EQ(find("one.example"), "one.example.proxy");
  UseScript(base + "/a.pac");
  EXPECT_EQ(find("one.example"), "one.example.proxy");
  EXPECT_EQ(find("two.example"), "two.example.proxy");
  // One fetch for the first a.pac, one for b.pac and one more on going back to a.pac, which isn't
  // served from the earlier copy. The lookup of two.example adds none.
  EXPECT_EQ(fetches.load(), 3);
}

// A script that never answers holds the connection only for its time
// limit: the target then goes direct, as with a script that names no
// proxy.
TEST_F(PacDiscoveryTest, AScriptThatNeverAnswersIsStoppedAndTheTargetGoesDirect) {
  const std::string pac = "function FindProxyForURL(url, host) { while (true) {} }";
  LoopbackServer server(LoopbackServerOptions{}, [&](LoopbackConnection& connection) {
    std::string head;
    if (!connection.ReadRequestHead(head)) return;
    connection.Write("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(pac.size()) + "\r\n\r\n" + pac);
  });
  const std::string address = "http://127.0.0.1:" + std::to_string(server.Port()) + "/loop.pac";
  UseScript(address);
  CapturingLog log;
  // The thread uses this by reference, so the test may not return while the thread still runs.
  std::promise<bool> answered;
  std::future<bool> answer = answered.get_future();
  // On a thread of its own: a script that is never stopped never lets it go.
  std::thread([&answered] {
    wxString proxyHost;
    uint32_t port = 0;
    bool fromCache = false;
    answered.set_value(FindProxyForHost("backup.example", true, proxyHost, port, fromCache));
  }).detach();
  // 5000 ms for the script and 20 s of slack, 25000 ms in all, the figure the failure message
  // would print.
  const auto bound = PacScript::kRunTimeLimit + std::chrono::seconds(20);
  if (answer.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the script still runs after " << bound.count() << " ms";
    // _Exit need not flush open streams, so the failure message is written out first. Ending the
    // process here, instead of returning, keeps the detached thread from using locals that are
    // gone.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_FALSE(answer.get());
  // wxWidgets holds back what other threads log until the main thread flushes, so the checks below
  // would miss the lines without this.
  wxLog::FlushActive();  // the lines of the thread
  // The figure in the line is kRunTimeLimit, so changing that constant means changing this text.
  EXPECT_TRUE(log.HasLineStartingWith("E: The proxy script of " + address + " ran longer than 5000 ms and was stopped"));
  // The same number as for a script that throws, in the test below: the script was fetched but
  // gave no answer.
  EXPECT_TRUE(log.HasLineStartingWith("E: Unable to detect proxy: 12166"));
  EXPECT_TRUE(log.Contains("No proxy information found, using direct connection to https://backup.example/"));
}

TEST_F(PacDiscoveryTest, AScriptThatCantBeFetchedOrRunLeavesADirectConnection) {
  // It compiles and loads, and fails only when the function is called and the missing name is
  // looked up.
  const std::string broken = "function FindProxyForURL(url, host) { return undefinedThing(); }";
  LoopbackServer server(LoopbackServerOptions{}, [&](LoopbackConnection& connection) {
    std::string head;
    if (!connection.ReadRequestHead(head)) return;
    // The space after the path ends the match there, so /broken.pac is served and /missing.pac
    // gets the 404.
    if (head.rfind("GET /broken.pac ", 0) == 0) {
      connection.Write("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(broken.size()) + "\r\n\r\n" + broken);
    } else {
      connection.Write("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // The number in the log tells the stages apart: 12167 where no script could be fetched, by a 404
  // or by an address that isn't http, and 12166 where one arrived but failed to run.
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
    // Created anew for each case and after the settings are changed, so a line from an earlier
    // case can't satisfy the check.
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
