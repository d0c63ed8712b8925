// The branding module beside the test program and its settings, loaded as
// every program loads them before it makes its settings sections (the
// product key name comes from them), and unloaded when the object goes.
#pragma once

#include "common/foundation/OemResources.h"

namespace testing_support {

class ScopedBranding {
 public:
  ScopedBranding() {
    LoadOemResources(false);
    LoadBrandingSettings();
  }
  ~ScopedBranding() { UnloadOemResources(); }
  ScopedBranding(const ScopedBranding&) = delete;
  ScopedBranding& operator=(const ScopedBranding&) = delete;
};

}  // namespace testing_support
