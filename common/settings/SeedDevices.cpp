#include "common/settings/SeedDevices.h"

int32_t ParseSeedState(const wxString& word) {
  static const char* const kWords[] = {"pending",  "shipped",   "seeding",  "seeded",    "received", "loading",
                                       "loaded",   "canceling", "canceled", "completed", "error"};
  for (int32_t value = 0; value < static_cast<int32_t>(sizeof kWords / sizeof kWords[0]); ++value) {
    if (word == kWords[value]) return value;
  }
  return -1;
}
