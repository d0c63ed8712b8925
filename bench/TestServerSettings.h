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
#include "common/testing/SettingsSections.h"
#include "testserver/testing/ServerProcess.h"

#include <benchmark/benchmark.h>
#include <wx/log.h>
#include <wx/string.h>

// The data and client ports of the server on localhost, no proxy, no speed
// cap or throttle; the settings are then read again.
inline void NameServer(const testserver_testing::ServerProcess& server) {
  testing_support::WriteLocalServerOptions(server.ClientPort(), server.DataPort());
  SettingsSection("options", false).SetInt("pelufactor", 100);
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
