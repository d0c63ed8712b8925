// Fixtures of the server connection's tests: the settings its hosts and
// proxy come from, written and read again, and loopback TLS servers with a
// test certificate authority the connection trusts.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/ScopedSockets.h"
#include "common/transport/ProxyDiscovery.h"
#include "platform/testing/LoopbackServer.h"
#include "platform/testing/TestPki.h"

#include <gtest/gtest.h>

#include <string>

namespace server_connection_testing {

using platform::testing::LoopbackServerOptions;

// The settings the host names come from, written past the settings'
// objects, which are then made again to read them.
struct HostSettings {
  // The same key, thost, is written to both the options and the state section, so a test can give
  // the two different values.
  const char* thostOption = "";
  const char* thostState = "";
  const char* bhost = "";
  const char* site = "";
  int32_t partner = 7;
};

class ServerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { InitAll(); }
  void TearDown() override { ReleaseAll(); }
  // The settings objects are made in this order and released in the reverse one by ReleaseAll;
  // keep the two lists mirrored when adding one.
  static void InitAll() {
    InitOptionsSettings();
    InitAccountSettings();
    InitStateSettings(false);
  }
  static void ReleaseAll() {
    ReleaseStateSettings();
    ReleaseAccountSettings();
    ReleaseOptionsSettings();
  }
  // Replaces all six values, so fields left out of the argument go back to their defaults. The
  // inner block ends both sections before the settings objects are released and made again.
  static void Write(const HostSettings& settings) {
    {
      SettingsSection options("options", false);
      options.SetString("thost", settings.thostOption);
      options.SetString("bhost", settings.bhost);
      SettingsSection state("state", true);
      state.SetString("thost", settings.thostState);
      state.SetString("site", settings.site);
      state.SetInt("partnerid", settings.partner);
    }
    ReleaseAll();
    InitAll();
  }
  // Leaves the host settings as they are, so it can be combined with Write in either order.
  static void SetProxy(int32_t type, const wxString& proxy) {
    {
      SettingsSection options("options", false);
      options.SetInt("proxytype", type);
      options.SetString("proxy", proxy);
      options.SetString("proxypacurl", "");
    }
    ReleaseAll();
    InitAll();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so it outlasts the settings
  // objects.
  testing_support::ScopedBranding m_branding;
};

class ServerConnectTest : public ServerConnectionTest {
 protected:
  ServerConnectTest() : m_sockets(m_pki.CaPem()) {}
  // The certificate is issued for localhost, so a client that checks names must connect by that
  // name, not by 127.0.0.1.
  LoopbackServerOptions Tls() {
    LoopbackServerOptions options;
    options.tls = true;
    options.certificate = m_pki.Issue("localhost", {"localhost"});
    return options;
  }
  // Must stay declared before m_sockets: members are built in declaration order, and m_sockets
  // takes the authority's certificate from it.
  platform::testing::TestPki m_pki;
  testing_support::ScopedSockets m_sockets;
};

inline const char* const kTunnelled = "";

// Each extra header must bring its own CRLF, since Content-Length follows directly:
// "Proxy-Authenticate: Basic\r\n", for example. The zero length tells the client that no body
// follows.
inline std::string ProxyAnswer(const std::string& statusLine, const std::string& headers = std::string()) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

class ProxyTunnelTest : public ServerConnectTest {
 protected:
  void UseProxy(uint16_t port, int32_t authType = 2, const wxString& user = "proxyann",
                const wxString& domain = wxString(), const wxString& password = "pr0xy") {
    {
      SettingsSection options("options", false);
      options.SetInt("proxytype", 1);
      options.SetString("proxy", wxString::Format("127.0.0.1:%u", static_cast<unsigned>(port)));
      options.SetString("proxypacurl", "");
      options.SetInt("proxyauthtype", authType);
      options.SetString("proxyuser", user);
      options.SetString("proxydomain", domain);
    }
    ReleaseAll();
    InitAll();
    // The password is not among the options written above; it is set once the new settings objects
    // exist.
    SetProxyPassword(password);
    // Keeps a proxy cached under earlier settings from being used again.
    ClearProxyCache();
  }
};

}  // namespace server_connection_testing
