#include "common/foundation/NetworkConditions.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/testing/CapturingLog.h"

#include <gtest/gtest.h>

namespace {

using testing_support::CapturingLog;

TEST(NetworkRule, MatchesWhenBothMasksShareABit) {
  const NetworkRule rule;
  for (int32_t carrier : {kCarrierHome, kCarrierRoaming})
    for (int32_t bearer : {kBearerGprs, kBearerEdge, kBearer3g, kBearerHsdpa})
      EXPECT_TRUE(rule.Matches(carrier, bearer)) << carrier << "/" << bearer;
  EXPECT_FALSE(rule.Matches(0, kBearerGprs));
  EXPECT_FALSE(rule.Matches(kCarrierHome, 0));
  EXPECT_FALSE(rule.Matches(kCarrierAll, 16));

  NetworkRule roamingFast;
  roamingFast.carrier = kCarrierRoaming;
  roamingFast.bearer = kBearer3g | kBearerHsdpa;
  const struct {
    int32_t carrier;
    int32_t bearer;
    bool matches;
  } cases[] = {
      {kCarrierRoaming, kBearer3g, true},       {kCarrierAll, kBearerAll, true},
      {kCarrierHome, kBearer3g, false},         {kCarrierRoaming, kBearerGprs | kBearerEdge, false},
      {kCarrierRoaming, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(roamingFast.Matches(c.carrier, c.bearer), c.matches) << c.carrier << "/" << c.bearer;

  NetworkRule noBearer;
  noBearer.bearer = 0;
  EXPECT_FALSE(noBearer.Matches(kCarrierAll, kBearerAll));
}

TEST(NetworkRule, ANewRuleAllowsEverything) {
  const NetworkRule rule;
  EXPECT_TRUE(rule.names.empty());
  EXPECT_TRUE(rule.guid.empty());
  EXPECT_EQ(rule.locked_priority, 0);
  EXPECT_EQ(rule.carrier, 3);
  EXPECT_EQ(rule.bearer, 15);
  EXPECT_TRUE(rule.allow_auto_backups);
  EXPECT_TRUE(rule.allow_manual_backups);
  EXPECT_FALSE(rule.warn_manual_backups);
  EXPECT_EQ(rule.disallow_backups_larger_than, -1);
  EXPECT_TRUE(rule.allow_restores);
  EXPECT_FALSE(rule.warn_restores);
  EXPECT_EQ(rule.disallow_restores_larger_than, -1);
}

TEST(NetworkConditions, ParseMasks) {
  const struct {
    const char* text;
    int32_t carrier;
    int32_t bearer;
  } cases[] = {
      {"", 0, 0},
      {"Home;x", 1, 0},
      {"ROAMING;home", 3, 0},
      {"home;home;", 1, 0},
      {" home", 0, 0},  // words are not trimmed
      {"gprs;Fast", 0, 13},
      {"slow;HSDPA", 0, 11},
      {"3g", 0, 4},
      {"edge;EDGE", 0, 2},
      {"GPRS;EDGE;3G;HSDPA", 0, 15},
      {"GPRS,EDGE", 0, 0},
      {"lte;home;slow", 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCarrierMask(c.text), c.carrier) << c.text;
    EXPECT_EQ(ParseBearerMask(c.text), c.bearer) << c.text;
  }
}

TEST(NetworkConditions, FormatMasks) {
  const struct {
    int32_t mask;
    const char* carrier;
    const char* bearer;
  } cases[] = {
      {0, "", ""},
      {1, "home", "GPRS"},
      {2, "roaming", "EDGE"},
      {3, "home;roaming", "GPRS;EDGE"},
      {12, "", "3G;HSDPA"},
      {15, "home;roaming", "GPRS;EDGE;3G;HSDPA"},
      {0x10 | 4, "", "3G"},  // unknown bits are left out
      {-1, "home;roaming", "GPRS;EDGE;3G;HSDPA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCarrierMask(c.mask), c.carrier) << c.mask;
    EXPECT_EQ(FormatBearerMask(c.mask), c.bearer) << c.mask;
  }
  for (int32_t mask = 0; mask <= kBearerAll; ++mask) {
    EXPECT_EQ(ParseBearerMask(FormatBearerMask(mask)), mask) << mask;
    EXPECT_EQ(ParseCarrierMask(FormatCarrierMask(mask)), mask & kCarrierAll) << mask;
  }
}

TEST(NetworkConditions, MobileConnectVersionState) {
  const wxString keyName = "HKLM\\Software\\Vodafone\\VMC";
  {
    // Not installed, the usual case: nothing to say in the log.
    CapturingLog log;
    wxLogNullThreadLogSink sink;
    EXPECT_EQ(GetMobileConnectVersionState(), kMobileConnectNotInstalled);
    EXPECT_TRUE(log.Messages().empty());
  }

  RegistryKey key(keyName);
  ASSERT_TRUE(key.Create(true, RegistryKey::ReadWrite | RegistryKey::View32));
  EXPECT_EQ(GetMobileConnectVersionState(), kMobileConnectNotInstalled);  // no BuildVersion
  ASSERT_TRUE(key.SetDwordValue("BuildVersion", 9));
  EXPECT_EQ(GetMobileConnectVersionState(), kMobileConnectNotInstalled);  // no text

  const struct {
    const char* version;
    int state;
  } cases[] = {
      {"9.4.0.12606", kMobileConnectUpTo9_4},
      {"9.4.0.12607", kMobileConnectLater},
      {"9.4.0", kMobileConnectNotInstalled},
      {"9.4.0.1.2", kMobileConnectNotInstalled},
      {"9.4.0.x", kMobileConnectNotInstalled},
      {"", kMobileConnectNotInstalled},
      {"0.0.0.0", kMobileConnectUpTo9_4},
      {"8.65535.65535.65535", kMobileConnectUpTo9_4},
      {"9.3.999.0", kMobileConnectUpTo9_4},
      {"9.4.1.0", kMobileConnectLater},
      {"9.5.0.0", kMobileConnectLater},
      {"10.0.0.0", kMobileConnectLater},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(key.SetStringValue("BuildVersion", c.version));
    EXPECT_EQ(GetMobileConnectVersionState(), c.state) << c.version;
  }
}

}  // namespace
