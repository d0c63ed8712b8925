// The result codes of the servers' short replies.
//
// Many requests of the server protocol answer a request that succeeded at
// the HTTP level with "OK" or with "ERROR: " and a reason in capitals. The
// reply becomes the signed 32-bit result code that the system passes
// around, logs and shows: 0 for "OK", the reason's code otherwise. Several
// reasons share a code, and codes written in hexadecimal (0x8000000F ...)
// have the high bit set, so they are negative.
#pragma once

#include "common/settings/SettingsResults.h"

#include <wx/string.h>

#include <cstdint>

// "OK" in any case gives 0. After the prefix "ERROR: " (exactly so, one
// blank) the reason is taken in upper case as it stands, blanks and line
// ends included. Never fails: an unknown reply gives one of the unrecognized
// codes of SettingsResults.h and an error line in the log.
[[nodiscard]] int32_t ParseServerResponse(const wxString& reply);
