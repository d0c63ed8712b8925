// The two requests about a machine's encryption: "machine_set_encryption"
// tells the servers which kind of key the machine encrypts with (and may
// hand them a copy of the user's key), "get_encryption_keys" fetches the
// keys they keep for the account's machines.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/transport/MachineKeyEntry.h"
#include "platform/types.h"

#include <wx/string.h>

#include <cstdint>

// The type's name on the wire: 0 "default", 1 "blowfish", 17 "aes"; empty
// for any other type.
wxString EncryptionTypeName(int32_t type);

// A type without a name is refused with kResultEncryptionTypeRefused and the
// error "Unable to set notset encryption type.", and nothing is sent. The
// escrow key, when given, goes as Base64 in "X-Encryption-Key"; the key
// hash into the query when it is not empty. The reply is a bare status.
[[nodiscard]] int32_t RequestSetMachineEncryption(ServerConnection& connection, const wxString& user,
                                                  const MemoryBuffer& password, const wxString& machineId,
                                                  int32_t encryptionType, const MemoryBuffer* escrowKey,
                                                  const wxString& keyHash);

// The branding text that joins the names of machines sharing one key.
constexpr UINT kSharedKeySeparatorText = 20027;

// Fills the map from the reply's lines "machine id,machine name,Base64 key":
// a line without exactly three fields or whose key decodes to nothing is
// skipped; a later line of an id replaces an earlier one. Machines that
// share one key become one entry whose name joins theirs with branding
// text 20027 (in the connection's preferred languages); this machine's
// entry is the one kept when it is among them, else the first by id.
// 0 also when no line gave a key.
[[nodiscard]] int32_t RequestEncryptionKeys(ServerConnection& connection, const wxString& user,
                                            const MemoryBuffer& password, MachineKeyMap& keys);

// The merge of machines that share one key, as RequestEncryptionKeys does
// it; `currentMachineId` is the entry to keep where it can.
void MergeSharedKeys(MachineKeyMap& keys, const wxString& currentMachineId, const wxString& separator);
