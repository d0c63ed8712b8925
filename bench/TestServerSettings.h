// The client's settings for the benchmarks that talk to the test server:
// the program's run with the branding's registry key and the settings
// loaded, and the settings pointed at a running server.
#pragma once

#include "BenchmarkEnvironment.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "testserver/testing/ServerProcess.h"

#include <benchmark/benchmark.h>
#include <wx/log.h>
#include <wx/string.h>

// The data and client ports of the server on localhost, no proxy, no speed
// cap or throttle; the settings are then read again.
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

// The whole program: the benchmark environment, logging off, the branding
// and its machine key, the settings loaded while the benchmarks run.
inline int RunClientBenchmarks(int* argc, char** argv) {
  BenchmarkEnvironment environment(argc, argv);
  if (!environment.Start()) return 1;
  wxLog::EnableLogging(false);
  testing_support::ScopedBranding branding;
  RegistryKey root(GetMachineRegistryPath());
  if (!root.Create()) return 1;
  InitOptionsSettings();
  InitStateSettings(false);
  InitAccountSettings();
  benchmark::RunSpecifiedBenchmarks();
  ReleaseAccountSettings();
  ReleaseStateSettings();
  ReleaseOptionsSettings();
  benchmark::Shutdown();
  return 0;
}
