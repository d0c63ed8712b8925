#include "common/settings/ServerResponse.h"

#include <wx/log.h>

namespace {

constexpr const char* kOkReply = "OK";
constexpr const char* kErrorPrefix = "ERROR: ";

// The servers' reasons, searched from the top; the first match counts.
struct ServerError {
  const char* reason;
  bool prefix;  // the reason only has to begin with this text
  int32_t code;
};

// A code written in hexadecimal, high bit set, as the signed value it is.
constexpr int32_t Hex(uint32_t bits) { return static_cast<int32_t>(bits); }

const ServerError kServerErrors[] = {
    {"INVALID EMAIL ADDRESS", false, -14},
    {"MACHINE TRANSFER FAILED", false, Hex(0x80000012u)},
    {"MACHINE CREATION FAILED", false, Hex(0x8000000Fu)},
    {"USER CREATION FAILED", false, 2},
    {"USER QUOTA INITIALIZATION FAILED", false, Hex(0x80000011u)},
    {"INVALID PASSWORD", false, 4},
    {"TOO MANY MACHINES", false, Hex(0x8000000Fu)},
    {"COULD NOT FIND MACHINE", false, 13},
    {"ENCRYPTION ALREADY SET", false, -6},
    {"REFERRAL DUPLICATE MACHINE ID", false, -18},
    {"NO USER SENT", false, 6},
    {"NO MACHINE SENT", false, 6},
    {"NO PASSWORD SENT", false, 6},
    {"NO EMAIL ADDRESS SENT", false, 6},
    {"COULD NOT FIND USER", false, 3},
    {"CLIENT UPGRADE REQUIRED", false, 15},
    {"DB ERROR", false, Hex(0x80000011u)},
    {"MISMATCHED KEY", false, Hex(0x80000018u)},  // also the service's code for a user key the servers don't know
    {"PASSWORD NOT COMPLEX ENOUGH", false, Hex(0x80000019u)},
    {"PASSWORD CHANGE REQUIRED", false, Hex(0x8000001Au)},
    {"INSUFFICIENT QUOTA", false, 10},
    {"INVALID REGION", false, Hex(0x8000001Bu)},
    {"INVALID SERIAL ID", true, -41},
    {"TOO MANY AUTH FAILURES", false, Hex(0x8000001Cu)},
    {"PLATFORM MISMATCH", false, Hex(0x8000001Du)},
};

}  // namespace

int32_t ParseServerResponse(const wxString& reply) {
  if (reply.Upper() == kOkReply) return 0;
  wxString rest;
  if (!reply.StartsWith(kErrorPrefix, &rest)) {
    wxLogError("Unrecognized response from servers: %s", reply);
    return settings_result::kResultUnrecognizedServerResponse;
  }
  const wxString reason = rest.Upper();
  for (const ServerError& error : kServerErrors) {
    if (error.prefix ? reason.StartsWith(error.reason) : reason == error.reason)
      return error.code;
  }
  wxLogError("Unrecognized server error: %s", reason);
  return settings_result::kResultUnrecognizedServerError;
}
