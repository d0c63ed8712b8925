// "/client/set_seed_status": what the servers are told about a first
// backup that travels on seed devices. start when the devices are
// prepared (their serials and the seed key), complete when the seeding run
// has written them (the key again, and each device's fragment files and
// bytes), canceled when the user gives the seeding up.
//
// The seed key lets the servers read the devices, so it must go in the
// query; that query never reaches the log: a status error names the path
// alone. The 200 body is a bare status ("OK" gives 0).
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

// Serial to (fragment files, bytes) written to that device, in serial order.
using SeedDeviceTotals = std::map<wxString, std::pair<int64_t, int64_t>>;

// The serials go percent-encoded (UTF-8) each on its own, joined by ",",
// in the caller's order; the key's bytes percent-encoded.
[[nodiscard]] int32_t ReportSeedStart(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                                      const wxString& machineId, const std::vector<wxString>& serials,
                                      const MemoryBuffer& seedKey);
// An empty totals map sends neither "total_frags" nor "total_size".
[[nodiscard]] int32_t ReportSeedComplete(ServerConnection& connection, const wxString& user,
                                         const MemoryBuffer& password, const wxString& machineId,
                                         const MemoryBuffer& seedKey, const SeedDeviceTotals& totals);
[[nodiscard]] int32_t ReportSeedCanceled(ServerConnection& connection, const wxString& user,
                                         const MemoryBuffer& password, const wxString& machineId);
