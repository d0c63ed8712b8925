/*
 * Asks the servers for one machine's quota and encryption type with a single GET and turns the
 * text reply into the two output values. RequestMachineInfo builds the query, lets ClientRequest
 * do the exchange, and hands an error text to ParseServerResponse before InfoTokens cuts the body
 * into a flat list. That list is walked two tokens at a time, name then value, and ScanInt64 reads
 * the quota. Both names have to turn up for a result of 0.
 */
#include "backup/protocol/MachineInfoRequest.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/ServerResponse.h"
#include "common/transport/UrlEscapes.h"

#include <wx/log.h>

#include <vector>

namespace {

bool IsInfoSeparator(wxUniChar c) { return c == ':' || c == '\r' || c == '\n'; }

// The body cut at ":", carriage return and line feed. Two separators next
// to each other leave an empty token between them, but a carriage return
// and the line feed after it are one separator, and the separators at the
// end leave nothing.
std::vector<wxString> InfoTokens(const wxString& body) {
  std::vector<wxString> tokens;
  const size_t length = body.length();
  size_t at = 0;
  for (;;) {
    // The look-ahead decides only whether any text is left; the token itself starts at `at`, not
    // at `rest`. In "encryption:\nquota:5" the line feed after the colon therefore gives an empty
    // value, and "quota" stays in a name's place.
    size_t rest = at;
    while (rest < length && IsInfoSeparator(body[rest])) ++rest;
    if (rest == length) break;
    size_t end = at;
    while (end < length && !IsInfoSeparator(body[end])) ++end;
    tokens.push_back(body.Mid(at, end - at));
    if (end == length) break;
    at = end + 1;
    // Without this skip "1\r\nquota" would give an empty token between the two and shift the pairs
    // after it by one.
    if (body[end] == '\r' && at < length && body[at] == '\n') ++at;
  }
  return tokens;
}

// A signed decimal number after optional white space, with anything after
// it ignored, as a scan of one number reads it; false when there is none or
// it does not fit.
bool ScanInt64(const wxString& text, int64_t& value) {
  const std::string bytes(text.utf8_str());
  size_t at = 0;
  while (at < bytes.size() && (bytes[at] == ' ' || (bytes[at] >= '\t' && bytes[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < bytes.size() && (bytes[at] == '-' || bytes[at] == '+')) negative = bytes[at++] == '-';
  const size_t first = at;
  uint64_t magnitude = 0;
  // A negative number may reach 2^63, one more than a positive one, so the lowest int64_t is still
  // accepted.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(bytes[at] - '0');
    // Tested before the multiplication so that it can't overflow. For a positive number at
    // 922337203685477580 a further 7 passes, as (limit - 7) / 10 is that same number, while 8
    // gives 922337203685477579 and is refused.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    ++at;
  }
  if (at == first) return false;
  // The negation is done unsigned, since 2^63 has no positive int64_t to negate.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

MachineIdentityValues CurrentMachineIdentity() {
  return MachineIdentityValues{GetMachineId(), GetCachedComputerName(), GetAccountDomainSidHash(),
                               GetAdapterAddressHash()};
}

int32_t RequestMachineInfo(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                           const MachineIdentityValues& machine, const wxString& region, const wxString& country,
                           int64_t& quota, int32_t& encryptionType, const wxString& keyHash) {
  if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  wxString path = "/client/machine_get_info?machineid=" + machine.machineId + "&alias=" + UrlEncode(machine.alias) +
                  "&sid=" + machine.sid + "&mac=" + machine.mac;
  if (!keyHash.empty()) path += "&key_hash=" + keyHash;
  if (!region.empty()) path += "&region=" + UrlEncode(region);
  path += "&country=" + country;

  ClientRequest request(connection, path);
  request.AddMultiDc();
  request.AddAuthorization(user, password);
  const int32_t result = request.Exchange();
  if (result != 0) return result;
  const wxString body = request.Body();
  if (IsErrorText(body)) return ParseServerResponse(body);

  const std::vector<wxString> tokens = InfoTokens(body);
  bool sawEncryption = false;
  bool sawQuota = false;
  for (size_t at = 0; at < tokens.size(); at += 2) {
    const wxString& name = tokens[at];
    // A name at the very end has no token after it; the empty value then takes the same path as a
    // value left out.
    const wxString value = at + 1 < tokens.size() ? tokens[at + 1] : wxString();
    if (name == "encryption") {
      if (value.empty()) {
        wxLogVerbose(protocol_text::kEncryptionEmpty);
        return protocol_result::kResultUnexpectedReply;
      }
      // These words are matched whole, but of a number only the first character counts: "17" is
      // taken as 1.
      if (value == "NOT SET") {
        encryptionType = kEncryptionTypeNotSet;
      } else if (value[0] == '0') {
        encryptionType = 0;
      } else if (value[0] == '1') {
        encryptionType = 1;
      } else {
        wxLogVerbose(protocol_text::kEncryptionUnknown);
        return protocol_result::kResultUnexpectedReply;
      }
      sawEncryption = true;
    } else if (name == "quota") {
      if (value.empty()) {
        wxLogVerbose(protocol_text::kQuotaEmpty);
        return protocol_result::kResultUnexpectedReply;
      }
      int64_t number = 0;
      if (!ScanInt64(value, number)) {
        wxLogVerbose(protocol_text::kQuotaInvalid, value);
        return protocol_result::kResultUnexpectedReply;
      }
      quota = number;
      sawQuota = true;
    }
  }
  if (sawEncryption && sawQuota) return 0;
  wxLogVerbose(protocol_text::kInfoIncomplete);
  return protocol_result::kResultUnexpectedReply;
}
