// The client's settings pointed at a running test server: its data and
// client ports on localhost, no proxy, no speed cap or throttle, and the
// settings read again.
#pragma once

#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "testserver/testing/ServerProcess.h"

#include <wx/string.h>

inline void NameServer(const testserver_testing::ServerProcess& server) {
  {
    SettingsSection options("options", false);
    options.SetString("thost", wxString::Format("localhost:%d", server.DataPort()));
    options.SetString("bhost", wxString::Format("localhost:%d", server.ClientPort()));
    options.SetInt("proxytype", 0);
    options.SetString("proxy", "");
    options.SetString("proxypacurl", "");
    options.SetInt64("speedcap", -1);
    options.SetString("throttle", "0:86400:-1");
    options.SetInt("pelufactor", 100);
    SettingsSection state("state", true);
    state.SetString("thost", "");
    state.SetString("site", "");
  }
  ReleaseAccountSettings();
  ReleaseStateSettings();
  ReleaseOptionsSettings();
  InitOptionsSettings();
  InitStateSettings(false);
  InitAccountSettings();
}
