/*
 * Checks that the masks configured in the registry come through unchanged when no mobile
 * connection software answers. Each case writes both texts, has the state section made anew, and
 * reads the conditions through the one-argument ReadNetworkConditions.
 */
#include "common/settings/NetworkConditionsSettings.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"

#include <gtest/gtest.h>

namespace {

using testing_support::CapturingLog;

// The branding module (for the product key) and the "state" section, where
// the configured conditions live.
class NetworkConditionsSettings : public ::testing::Test {
 protected:
  // The order matters: the branding gives the product key under which the state section is found.
  // TearDown goes the other way round.
  void SetUp() override {
    LoadOemResources(false);
    LoadBrandingSettings();
    InitStateSettings(false);
  }
  void TearDown() override {
    ReleaseStateSettings();
    UnloadOemResources();
  }

  // Writes a state value and makes a new section object, which reads it.
  static void WriteState(const wxString& name, const wxString& value) {
    RegistryKey key(GetMachineRegistryPath() + "\\state");
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetStringValue(name, value));
    ReleaseStateSettings();
    InitStateSettings(false);
  }
};

TEST_F(NetworkConditionsSettings, WithoutTheMobileSoftwareTheConfiguredValuesHold) {
  // Names are split at semicolons and their case doesn't matter: "home;Roaming" sets both
  // carriers. "slow" stands for two bearers, GPRS and EDGE, and the unknown "nowhere" adds
  // nothing.
  const struct {
    const char* carrier;
    const char* bearer;
    int32_t expectedCarrier;
    int32_t expectedBearer;
  } cases[] = {
      {"", "", 0, 0},
      {"roaming", "3G;HSDPA", kCarrierRoaming, kBearer3g | kBearerHsdpa},
      {"home;Roaming", "slow", kCarrierAll, kBearerGprs | kBearerEdge},
      {"nowhere", "GPRS", 0, kBearerGprs},
  };
  CapturingLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.carrier << " / " << c.bearer);
    WriteState("carrier", c.carrier);
    WriteState("bearer", c.bearer);
    NetworkConditions conditions;
    // With all bits set beforehand, a mask that was not written, or only added to, would show.
    conditions.carrier = conditions.bearer = -1;
    ReadNetworkConditions(conditions);
    EXPECT_EQ(conditions.carrier, c.expectedCarrier);
    EXPECT_EQ(conditions.bearer, c.expectedBearer);
  }
  // Covers all the cases: neither unknown names nor the absent software may log.
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
