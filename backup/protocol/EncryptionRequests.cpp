/*
 * Builds the two authorized requests about a machine's encryption and turns each reply into a
 * result code, filling the caller's key map for the fetch. Both return a nonzero result of the
 * exchange before the body is looked at. A fetched body passes through an error check, is cut into
 * lines and comma fields, and lands in the map, whose entries are then grouped by key and merged.
 */
#include "backup/protocol/EncryptionRequests.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/ServerResponse.h"

#include <wx/arrstr.h>
#include <wx/log.h>

#include <cstring>
#include <vector>

namespace {

// Keys compare by length first, then byte by byte.
bool KeyLess(const MemoryBuffer& a, const MemoryBuffer& b) {
  // Unequal lengths are settled here, so memcmp below reads no further than either buffer holds.
  if (a.GetDataLen() != b.GetDataLen()) return a.GetDataLen() < b.GetDataLen();
  // Two empty keys compare as neither less, which makes them equal without memcmp touching their
  // pointers.
  return a.GetDataLen() > 0 && std::memcmp(a.GetData(), b.GetData(), a.GetDataLen()) < 0;
}

struct KeyOrder {
  bool operator()(const MemoryBuffer& a, const MemoryBuffer& b) const { return KeyLess(a, b); }
};

}  // namespace

wxString EncryptionTypeName(int32_t type) {
  switch (type) {
    case 0: return "default";
    case 1: return "blowfish";
    case 17: return "aes";
    default: return wxString();
  }
}

int32_t RequestSetMachineEncryption(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                                    const wxString& machineId, int32_t encryptionType, const MemoryBuffer* escrowKey,
                                    const wxString& keyHash) {
  const wxString name = EncryptionTypeName(encryptionType);
  if (name.empty()) {
    wxLogError(protocol_text::kNotSetType);
    return protocol_result::kResultEncryptionTypeRefused;
  }
  wxString path = "/client/machine_set_encryption?machineid=" + machineId + "&encryption=" + name;
  if (!keyHash.empty()) path += "&key_hash=" + keyHash;
  ClientRequest request(connection, path);
  request.AddAuthorization(user, password);
  // The pointer decides, not the key's length: null leaves the header out, while an empty buffer
  // still reaches SetHeader.
  if (escrowKey) request.Http().SetHeader("X-Encryption-Key", Base64Encode(*escrowKey), true);
  const int32_t result = request.Exchange();
  if (result != 0) return result;
  return ParseServerResponse(request.Body());
}

void MergeSharedKeys(MachineKeyMap& keys, const wxString& currentMachineId, const wxString& separator) {
  if (keys.size() < 2) return;
  std::map<MemoryBuffer, std::vector<wxString>, KeyOrder> groups;
  // The groups hold copies of the ids, so erasing map entries below leaves the loops intact.
  for (const auto& entry : keys) groups[entry.second.key].push_back(entry.first);
  for (const auto& group : groups) {
    const std::vector<wxString>& ids = group.second;
    if (ids.size() < 2) continue;
    wxString kept = ids.front();
    wxString joined;
    for (const wxString& id : ids) {
      if (id == currentMachineId) kept = id;
      if (!joined.empty()) joined += separator;
      joined += keys[id].machineName;
    }
    // Written only after the loop has read every name of the group, the kept entry's own among
    // them. With ids a, b, c and b current, b becomes "A, B, C" and a and c are erased.
    keys[kept].machineName = joined;
    for (const wxString& id : ids) {
      if (id != kept) keys.erase(id);
    }
  }
}

int32_t RequestEncryptionKeys(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                              MachineKeyMap& keys) {
  ClientRequest request(connection, "/client/get_encryption_keys");
  request.AddAuthorization(user, password);
  const int32_t result = request.Exchange();
  if (result != 0) return result;
  const wxString body = request.Body();
  // Without this check an error text with no commas would pass for a list without usable lines and
  // return 0.
  if (IsErrorText(body)) return ParseServerResponse(body);

  wxArrayString lines;
  SplitString(lines, body, '\n');
  for (const wxString& line : lines) {
    wxArrayString fields;
    SplitString(fields, line, ',');
    if (fields.size() != 3) continue;
    const MemoryBuffer key = Base64Decode(fields[2]);
    if (key.GetDataLen() == 0) continue;
    // The map is not cleared first, so entries the caller already had stay and take part in the
    // merge.
    keys[fields[0]] = MachineKeyEntry{fields[1], key};
  }

  if (keys.size() > 1) {
    wxArrayString languages;
    for (const wxString& language : connection.preferredLanguages) languages.push_back(language);
    const wchar_t* separator = GetOemString(kSharedKeySeparatorText, languages.empty() ? nullptr : &languages);
    // A missing branding text becomes an empty separator, and the names then run together.
    MergeSharedKeys(keys, GetMachineId(), separator ? wxString(separator) : wxString());
  }
  return 0;
}
