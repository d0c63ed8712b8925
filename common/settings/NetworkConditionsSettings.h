// The mobile network conditions with the configured masks read from the
// settings.
#pragma once

#include "common/foundation/NetworkConditions.h"

// The masks the settings configure (state.carrier, state.bearer).
NetworkConditions GetConfiguredNetworkConditions();

// Fills `conditions` with the mobile connection in use: the configured masks,
// replaced by what the mobile connection software reports while it is
// connected. Call on a thread on which COM is initialised. Never fails and
// logs nothing: whatever can't be asked keeps the configured value.
void ReadNetworkConditions(NetworkConditions& conditions);
