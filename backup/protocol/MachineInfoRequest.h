// "/client/machine_get_info": what the account holds for this machine, its
// storage quota and whether it encrypts with a key of the user's own.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <cstdint>

// The encryption type's not-set value.
constexpr int32_t kEncryptionTypeNotSet = 0x40000000;

// The machine identity as the requests send it.
struct MachineIdentityValues {
  wxString machineId;
  wxString alias;  // the computer name
  wxString sid;
  wxString mac;
};

// This machine's: GetMachineId, GetCachedComputerName,
// GetAccountDomainSidHash and GetAdapterAddressHash.
MachineIdentityValues CurrentMachineIdentity();

// The quota (as the servers send it, in KB or -1) and the encryption type
// (0, 1 or kEncryptionTypeNotSet) are written as their lines are read, so a
// failure after one of them leaves that one written. The key hash goes into
// the query only when it is not empty, the region likewise; the alias and
// the region are percent-encoded.
//
// The body is "name:value" pairs, one a line. Lines may end with a line
// feed or with a carriage return and a line feed: both are one separator.
// 0 when both the quota and the encryption type came; a request result
// otherwise (ClientRequest.h).
[[nodiscard]] int32_t RequestMachineInfo(ServerConnection& connection, const wxString& user,
                                         const MemoryBuffer& password, const MachineIdentityValues& machine,
                                         const wxString& region, const wxString& country, int64_t& quota,
                                         int32_t& encryptionType, const wxString& keyHash);
