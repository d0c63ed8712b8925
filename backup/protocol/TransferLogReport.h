// "/client/log_transfer": after each backup run, one request per history
// record not yet reported (a backup, or a restore of type 4) with the
// record's statistics as query keys, the machine's platform, locale and
// country. The records the servers took are handed back for the caller to
// flag as reported; the others stay unreported and go again after the next
// run.
//
// A record counts as taken only when the exchange worked, the status is 200
// and the body is empty (a body of "OK" does not count). No failure ends
// the loop or is logged. A stop request of the calling thread ends the loop
// before the next record, so a stopping run waits for one exchange at most.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/state/HistoryStore.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

// (type, record id) of the records the servers took, ordered by type, then id.
using ReportedRecordSet = std::set<std::pair<int32_t, int64_t>>;

// The query of one record: "?machineid=..." and every key after it, in the
// order the servers read them. `now` is the current time in whole seconds.
wxString TransferLogQuery(const wxString& machineId, const HistoryEntry& entry, int64_t now);

// `user` is the account's qualified user name (hashed in the credential).
void ReportTransferLog(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                       const wxString& machineId, const std::vector<const HistoryEntry*>& entries,
                       ReportedRecordSet& reported);
// The same for the slots LoadHistory filled (empty slots are passed over).
void ReportTransferLog(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                       const wxString& machineId, const HistoryEntrySlots& entries, ReportedRecordSet& reported);
