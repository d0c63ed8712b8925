/*
 * Checks how a network rule matches a connection, how matching rules combine, and how carrier and
 * bearer masks turn into text and back. Matching intersects two bit masks. Restrict then folds a
 * later rule into an earlier one, so that each flag and size limit can only get stricter while
 * identity and masks stay put. Equals, tested field by field below, serves the other rule tests as
 * their check that nothing else changed. The last test writes a version into the registry and
 * expects the installed state to follow it, so its steps depend on their order.
 */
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
  // A zero mask shares no bit with the rule, so an unknown carrier or bearer is not matched even
  // by the default rule. Bearer 16 fails likewise: the default mask is 15, and 15 & 16 is 0.
  EXPECT_FALSE(rule.Matches(0, kBearerGprs));
  EXPECT_FALSE(rule.Matches(kCarrierHome, 0));
  EXPECT_FALSE(rule.Matches(kCarrierAll, 16));

  // Both masks must overlap, but one shared bit in each is enough. This rule's bearer mask is 4 |
  // 8 = 12: a connection with all bits set matches, while GPRS | EDGE = 3 gives 12 & 3 = 0 and
  // fails even when roaming.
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
  // The plain numbers pin the bit layout: two carrier bits make 3, four bearer bits make 15.
  // Renumbering the constants would fail here.
  EXPECT_EQ(rule.carrier, 3);
  EXPECT_EQ(rule.bearer, 15);
  EXPECT_TRUE(rule.allow_auto_backups);
  EXPECT_TRUE(rule.allow_manual_backups);
  EXPECT_FALSE(rule.warn_manual_backups);
  // -1 means no limit; 0 is a real limit, and the strictest one.
  EXPECT_EQ(rule.disallow_backups_larger_than, -1);
  EXPECT_TRUE(rule.allow_restores);
  EXPECT_FALSE(rule.warn_restores);
  EXPECT_EQ(rule.disallow_restores_larger_than, -1);
}

// A plain minimum would be wrong because -1 stands for no limit: -1 with 500 must give 500, not
// -1. Between two real limits the smaller wins, so 500 with 300 gives 300, and 0 beats both.
TEST(NetworkRule, RestrictKeepsTheStricterSizeLimit) {
  const struct {
    int64_t own;
    int64_t other;
    int64_t result;
  } cases[] = {
      {-1, 500, 500}, {300, 500, 300}, {300, -1, 300}, {-1, -1, -1}, {500, 300, 300}, {0, 500, 0}, {500, 0, 0},
  };
  for (const auto& c : cases) {
    NetworkRule rule;
    rule.disallow_backups_larger_than = c.own;
    rule.disallow_restores_larger_than = c.own;
    NetworkRule other;
    other.disallow_backups_larger_than = c.other;
    other.disallow_restores_larger_than = c.other;
    rule.Restrict(other);
    EXPECT_EQ(rule.disallow_backups_larger_than, c.result) << c.own << " by " << c.other;
    EXPECT_EQ(rule.disallow_restores_larger_than, c.result) << c.own << " by " << c.other;
  }
}

// Every combination of the five flags on both sides: an allow never comes
// back on and a warning never goes off, in any order of restriction.
TEST(NetworkRule, RestrictNeverLoosensAFlag) {
  // Each bit sets one flag. For example 9 = 1 + 8 allows automatic backups and warns on manual
  // ones, with manual backups and restores disallowed.
  auto ruleOf = [](int bits) {
    NetworkRule rule;
    rule.allow_auto_backups = (bits & 1) != 0;
    rule.allow_manual_backups = (bits & 2) != 0;
    rule.allow_restores = (bits & 4) != 0;
    rule.warn_manual_backups = (bits & 8) != 0;
    rule.warn_restores = (bits & 16) != 0;
    return rule;
  };
  for (int own = 0; own < 32; ++own) {
    for (int other = 0; other < 32; ++other) {
      NetworkRule rule = ruleOf(own);
      rule.Restrict(ruleOf(other));
      // Built afresh because Restrict has already changed the rule, and the expected values need
      // its flags from before.
      const NetworkRule a = ruleOf(own);
      const NetworkRule b = ruleOf(other);
      SCOPED_TRACE(testing::Message() << own << " by " << other);
      EXPECT_EQ(rule.allow_auto_backups, a.allow_auto_backups && b.allow_auto_backups);
      EXPECT_EQ(rule.allow_manual_backups, a.allow_manual_backups && b.allow_manual_backups);
      EXPECT_EQ(rule.allow_restores, a.allow_restores && b.allow_restores);
      EXPECT_EQ(rule.warn_manual_backups, a.warn_manual_backups || b.warn_manual_backups);
      EXPECT_EQ(rule.warn_restores, a.warn_restores || b.warn_restores);
      // Restricting again by anything allowing loosens nothing.
      NetworkRule again = rule;
      // A default rule is the neutral element: its allows are true, its warnings false and its
      // limits -1, so restricting by it must change nothing.
      again.Restrict(NetworkRule());
      EXPECT_TRUE(again.Equals(rule));
    }
  }
}

// The other rule differs in names, guid, priority and both masks but keeps default flags and
// limits. Equality with the earlier copy therefore shows that Restrict carries none of those five
// fields over.
TEST(NetworkRule, RestrictLeavesTheIdentityAndMasksAlone) {
  NetworkRule rule;
  rule.names = {{"en", "Roaming"}};
  rule.guid = "a";
  rule.locked_priority = -1;
  rule.carrier = kCarrierRoaming;
  rule.bearer = kBearerGprs;
  const NetworkRule before = rule;
  NetworkRule other;
  other.names = {{"de", "Ausland"}};
  other.guid = "b";
  other.locked_priority = 1;
  other.carrier = kCarrierHome;
  other.bearer = kBearerHsdpa;
  rule.Restrict(other);
  EXPECT_TRUE(rule.Equals(before));
}

// The effective rule of a connection as the restore tab builds it: the
// first match in stored order, restricted by every later match.
TEST(NetworkRule, TheMatchingRulesCombineIntoTheStrictest) {
  NetworkRule home;
  home.carrier = kCarrierHome;
  home.allow_restores = false;
  NetworkRule slow;
  slow.bearer = kBearerGprs | kBearerEdge;
  slow.warn_restores = true;
  slow.disallow_restores_larger_than = 1000;
  NetworkRule anywhere;
  anywhere.disallow_restores_larger_than = 5000;
  anywhere.allow_auto_backups = false;
  const NetworkRule rules[] = {home, slow, anywhere};

  NetworkRule effective;
  bool found = false;
  // Traced for roaming over EDGE: the home rule is skipped since 1 & 2 is 0, the slow rule becomes
  // the effective one, and the last rule restricts it. The limit stays at 1000 against 5000, and
  // automatic backups go off.
  for (const NetworkRule& rule : rules) {
    if (!rule.Matches(kCarrierRoaming, kBearerEdge)) continue;
    // The first match is copied, not merged into a default rule: Restrict leaves masks and names
    // alone, so merging would keep the default bearer mask 15 instead of the rule's own 3.
    if (!found) effective = rule;
    else effective.Restrict(rule);
    found = true;
  }
  ASSERT_TRUE(found);
  EXPECT_TRUE(effective.allow_restores);  // the home rule does not match roaming
  EXPECT_TRUE(effective.warn_restores);
  EXPECT_FALSE(effective.allow_auto_backups);
  EXPECT_EQ(effective.disallow_restores_larger_than, 1000);
  EXPECT_EQ(effective.bearer, kBearerGprs | kBearerEdge);  // the first match's own
}

TEST(NetworkRule, EqualsComparesEveryField) {
  NetworkRule base;
  base.names = {{"de", "Ausland"}, {"en", "Roaming"}};
  // The guid needs hex letters: one case changes it only by upper-casing, which must count as a
  // difference.
  base.guid = "0f1e2d3c-0000-0000-0000-000000000001";
  const struct {
    const char* field;
    void (*change)(NetworkRule&);
  } cases[] = {
      {"a name", [](NetworkRule& r) { r.names["de"] = "Ausland!"; }},
      {"a language", [](NetworkRule& r) { r.names.erase("de"); }},
      {"an added language", [](NetworkRule& r) { r.names["fr"] = L"Itin\u00e9rance"; }},
      {"guid", [](NetworkRule& r) { r.guid = r.guid.Upper(); }},
      {"locked", [](NetworkRule& r) { r.locked_priority = 1; }},
      {"carrier", [](NetworkRule& r) { r.carrier = kCarrierHome; }},
      {"bearer", [](NetworkRule& r) { r.bearer = kBearer3g; }},
      {"allow_auto_backups", [](NetworkRule& r) { r.allow_auto_backups = false; }},
      {"allow_manual_backups", [](NetworkRule& r) { r.allow_manual_backups = false; }},
      {"warn_manual_backups", [](NetworkRule& r) { r.warn_manual_backups = true; }},
      {"disallow_backups_larger_than", [](NetworkRule& r) { r.disallow_backups_larger_than = 0; }},
      {"allow_restores", [](NetworkRule& r) { r.allow_restores = false; }},
      {"warn_restores", [](NetworkRule& r) { r.warn_restores = true; }},
      {"disallow_restores_larger_than", [](NetworkRule& r) { r.disallow_restores_larger_than = 7; }},
  };
  const NetworkRule copy = base;
  EXPECT_TRUE(base.Equals(copy));
  EXPECT_TRUE(NetworkRule().Equals(NetworkRule()));
  // Each case alters one field of a fresh copy, so a field left out of Equals fails under its own
  // name. Both directions are compared because a one-sided walk over the names could miss an added
  // or erased language.
  for (const auto& c : cases) {
    NetworkRule changed = base;
    c.change(changed);
    EXPECT_FALSE(base.Equals(changed)) << c.field;
    EXPECT_FALSE(changed.Equals(base)) << c.field;
  }
}

// Both parsers read the same text and skip words they don't know, so "lte;home;slow" gives carrier
// 1 and bearer 3. Case is ignored and only the semicolon separates. "slow" stands for 1 | 2 = 3
// and "fast" for 4 | 8 = 12, hence "gprs;Fast" is 13.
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
  // Formatting then parsing must return the same bearer mask. Carrier text can hold only the two
  // known bits: 5 formats as "home" and comes back as 1, which is 5 & 3.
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
  // Comes after the check without a key, which needs it absent. The 32-bit registry view is
  // separate from the 64-bit one on 64-bit Windows, so the values must be written where the state
  // lookup reads.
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
    // Every round overwrites the same value, so the lookup has to read the registry on each call;
    // a remembered state would fail as soon as the expected one changes.
    ASSERT_TRUE(key.SetStringValue("BuildVersion", c.version));
    EXPECT_EQ(GetMobileConnectVersionState(), c.state) << c.version;
  }
}

}  // namespace
