// The settings sections a service component reads (options, scheduling,
// state, account), made and released together, for tests that write values
// into a machine root's registry and then read them through the sections.
#pragma once

#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"

#include <wx/string.h>

namespace testing_support {

inline void InitServiceSettings() {
  InitOptionsSettings();
  InitSchedulingSettings();
  InitStateSettings(false);
  InitAccountSettings();
}

inline void ReleaseServiceSettings() {
  ReleaseAccountSettings();
  ReleaseStateSettings();
  ReleaseSchedulingSettings();
  ReleaseOptionsSettings();
}

// Values written past the sections' objects are read by new ones at once.
inline void ReloadServiceSettings() {
  ReleaseServiceSettings();
  InitServiceSettings();
}

// The options that send the service to a server on localhost: its client
// and data ports, no proxy, no speed cap or throttle, and no data host or
// site of an earlier sign-in. Written to the registry; the sections read
// them once made again.
inline void WriteLocalServerOptions(int clientPort, int dataPort) {
  SettingsSection options("options", false);
  options.SetString("bhost", wxString::Format("localhost:%d", clientPort));
  options.SetString("thost", wxString::Format("localhost:%d", dataPort));
  options.SetInt("proxytype", 0);
  options.SetString("proxy", "");
  options.SetString("proxypacurl", "");
  options.SetInt64("speedcap", -1);
  options.SetString("throttle", "0:86400:-1");
  SettingsSection state("state", true);
  state.SetString("thost", "");
  state.SetString("site", "");
}

}  // namespace testing_support
