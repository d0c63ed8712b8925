// Mobile network conditions and the network rules tested against them.
//
// A connection through a mobile network is described by two bit masks: the
// carrier situation (home network or roaming) and the bearer technology. A
// network rule names the masks it applies to and what is allowed on such a
// connection; the rules live in the configuration database, one row of
// network_rules each, with their names per language in network_rule_names.
//
// The conditions of the moment come from the Vodafone Mobile Connect
// software when it is installed and connected (its automation object
// "VMCAPI"), and otherwise from the settings state.carrier and state.bearer.
// The masks' text forms are ";"-separated names; the settings, the database
// and the server configuration use them.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <map>

// Carrier mask bits.
enum : int32_t {
  kCarrierHome = 1,
  kCarrierRoaming = 2,
  kCarrierAll = kCarrierHome | kCarrierRoaming,
};

// Bearer mask bits.
enum : int32_t {
  kBearerGprs = 1,
  kBearerEdge = 2,
  kBearer3g = 4,
  kBearerHsdpa = 8,
  kBearerAll = kBearerGprs | kBearerEdge | kBearer3g | kBearerHsdpa,
};

// The mobile connection of the moment.
struct NetworkConditions {
  int32_t carrier = 0;  // carrier mask
  int32_t bearer = 0;   // bearer mask
};

// One network rule. A new rule applies to every mobile connection and
// allows everything without warnings or size limits.
struct NetworkRule {
  NetworkRule();

  // True when the rule applies to a connection with these carrier and
  // bearer bits: each mask shares at least one bit with the rule's.
  bool Matches(int32_t carrierBits, int32_t bearerBits) const;

  // Narrows this rule by another one that also applies to the connection,
  // so that the effective rule of several matching ones is the strictest:
  // an allow stays only when both allow, a warning comes on when either
  // warns, and a size limit of `other` replaces this rule's when this one
  // has none or a larger one. Names, guid, locked_priority and the masks
  // stay this rule's own.
  void Restrict(const NetworkRule& other);

  // True when every field is the same, the names language by language.
  bool Equals(const NetworkRule& other) const;

  std::map<wxString, wxString> names;  // language tag -> the rule's name in it
  wxString guid;
  // 0 for the user's own rules; -1 (before them) and 1 (after them) for the
  // rules of the server configuration.
  int32_t locked_priority = 0;
  int32_t carrier = kCarrierAll;
  int32_t bearer = kBearerAll;
  bool allow_auto_backups = true;
  bool allow_manual_backups = true;
  bool warn_manual_backups = false;
  int64_t disallow_backups_larger_than = -1;  // bytes; -1: no limit
  bool allow_restores = true;
  bool warn_restores = false;
  int64_t disallow_restores_larger_than = -1;  // bytes; -1: no limit
};

// "home" and "roaming", compared without regard to case, separated by ";";
// other words are ignored, so the empty text gives 0.
int32_t ParseCarrierMask(const wxString& text);
// "GPRS", "EDGE", "3G", "HSDPA", and "slow" (GPRS and EDGE) and "fast" (3G
// and HSDPA), compared without regard to case, separated by ";"; other words
// are ignored.
int32_t ParseBearerMask(const wxString& text);

// The names of the set bits in bit order joined by ";" ("home;roaming",
// "GPRS;EDGE;3G;HSDPA"); the empty text for 0. Unknown bits are left out,
// and "slow" and "fast" are never written.
wxString FormatCarrierMask(int32_t mask);
wxString FormatBearerMask(int32_t mask);

// Fills `conditions` with the mobile connection in use: the configured masks
// (the settings' state.carrier and state.bearer, which
// common/settings/NetworkConditionsSettings.h reads), replaced by what the
// mobile connection software reports while it is connected. Call on a
// thread on which COM is initialised. Never fails and logs nothing: whatever
// can't be asked keeps the configured value.
void ReadNetworkConditions(NetworkConditions& conditions, const NetworkConditions& configured);

// The installed mobile connection software, from its BuildVersion.
enum MobileConnectVersionState {
  kMobileConnectNotInstalled = 0,  // missing, or its version can't be read
  kMobileConnectUpTo9_4 = 1,       // up to and including 9.4.0.12606
  kMobileConnectLater = 2,
};
int GetMobileConnectVersionState();
