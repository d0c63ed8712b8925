// The settings sections a service component reads (options, scheduling,
// state, account), made and released together, for tests that write values
// into a machine root's registry and then read them through the sections.
#pragma once

#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"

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

}  // namespace testing_support
