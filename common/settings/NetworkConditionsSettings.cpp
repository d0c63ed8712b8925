/*
 * Parses the settings' carrier and bearer texts into masks and passes them to the two-argument
 * ReadNetworkConditions as its starting values.
 */
#include "common/settings/NetworkConditionsSettings.h"

#include "common/settings/AccountSettings.h"

NetworkConditions GetConfiguredNetworkConditions() {
  NetworkConditions configured;
  configured.carrier = ParseCarrierMask(GetCarrier());
  configured.bearer = ParseBearerMask(GetBearer());
  return configured;
}

void ReadNetworkConditions(NetworkConditions& conditions) {
  ReadNetworkConditions(conditions, GetConfiguredNetworkConditions());
}
