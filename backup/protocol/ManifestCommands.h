// The data connection's commands that read what the servers hold for the
// account and this machine: the whole manifest, the servers' running
// manifest hash and the space the account uses. Each leaves the
// connection open after success and closes it on any failure; the result
// codes are the data connection's (DataConnection.h) or the server's own
// number (7: no manifest held for the machine).
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <cstdint>

class BroadcastQueue;
class SqliteManifest;

// "manifest\n" (a length line and that many bytes) below 1.0.4.0 or with
// the version unset, "manifest2\n" (the chunked form) from it. On 0 the
// manifest holds exactly what the servers sent. With a queue, generic 6
// announces the length of a counted manifest.
[[nodiscard]] int32_t ReceiveManifest(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                                      const wxString& machineId, SqliteManifest& manifest, BroadcastQueue* queue);

// The servers' running manifest hash, trailing white space removed; the
// output is cleared first. A reply that is neither an error nor 40
// lower-case hex digits is -253.
[[nodiscard]] int32_t CheckManifestHash(ServerConnection& connection, const wxString& user,
                                        const MemoryBuffer& password, const wxString& machineId, wxString& hash);

// The space the account uses, in units of 1024 bytes; set on 0 only.
[[nodiscard]] int32_t GetSpaceUsed(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                                   const wxString& machineId, int64_t& used);
