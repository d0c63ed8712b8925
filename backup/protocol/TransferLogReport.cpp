/*
 * Turns history records into query strings and sends them one at a time over a single request
 * object. The overload for history slots only gathers the filled ones into a list and hands it to
 * the other, which builds each path with TransferLogQuery, performs the exchange and adds the type
 * and id of an accepted record to the caller's set. Nothing is written to the history here;
 * flagging the records is left to the caller.
 */
#include "backup/protocol/TransferLogReport.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ServerConfigRequest.h"
#include "common/foundation/LocaleNames.h"
#include "common/foundation/WorkerThread.h"
#include "platform/locale.h"

#include <wx/log.h>
#include <wx/mstream.h>

namespace {

constexpr const char* kTransferLogPath = "/client/log_transfer";

// wxDateTime counts milliseconds, hence the division. An invalid time gives 0, so a record without
// an end reports the whole of `now` as elapsed and a negative duration if its start is set.
int64_t Seconds(const wxDateTime& time) { return time.IsValid() ? time.GetValue().GetValue() / 1000 : 0; }

wxString Int64(int64_t value) { return wxString::Format("%lld", static_cast<long long>(value)); }
wxString Int32(int32_t value) { return wxString::Format("%d", static_cast<int>(value)); }

}  // namespace

wxString TransferLogQuery(const wxString& machineId, const HistoryEntry& entry, int64_t now) {
  const int64_t end = Seconds(entry.end);
  wxString query = "?machineid=" + machineId;
  query += "&duration=" + Int64(end - Seconds(entry.start));
  query += "&elapsed_since_end=" + Int64(now - end);
  query += "&type=" + Int32(entry.type);
  // Negative results are sent as their unsigned 32-bit value: -9 becomes 4294967287.
  query += wxString::Format("&result=%u", static_cast<unsigned>(static_cast<uint32_t>(entry.result)));
  query += "&files=" + Int64(entry.files);
  query += "&size=" + Int64(entry.size);
  query += "&files_transferred=" + Int64(entry.flag2Files);
  query += "&size_transferred=" + Int64(entry.flag2Bytes);
  // Restores skip this block; the keys before and after it are common to both kinds of record.
  if (entry.type != HistoryEntry::kRestoreType) {
    query += "&files_encoded=" + Int64(entry.flag1Files);
    query += "&size_encoded=" + Int64(entry.flag1Bytes);
    query += "&full_files_encoded=" + Int64(entry.flag4Files);
    query += "&full_size_encoded=" + Int64(entry.flag4Bytes);
    // Records with flag 4 less those that also have flag 32: with two such files of 200 and 300
    // bytes, the second also flagged 32, this gives 1 file and 200 bytes. Both keys are spelled
    // with a single r, unlike files_transferred.
    query += "&full_files_transfered=" + Int64(entry.flag4Files - entry.flag32And4Files);
    query += "&full_size_transfered=" + Int64(entry.flag4Bytes - entry.flag32And4Bytes);
    query += "&files_deleted=" + Int64(entry.filesDeleted);
    query += "&kestra_service_latency=" + Int32(entry.kestraServiceLatency);
    query += "&bus_service_latency=" + Int32(entry.busServiceLatency);
    query += "&bus_network_latency=" + Int32(entry.busNetworkLatency);
    query += "&band_width=" + Int32(entry.bandwidth);
    query += "&total_scan_time=" + Int32(entry.scanningTime);
    query += "&total_prepare_time=" + Int32(entry.prepareTimeSum);
    query += "&total_send_time=" + Int32(entry.sendTimeSum);
    query += "&first_file_ack_avg=" + Int64(entry.firstFileAckAvg);
    query += "&last_file_ack_avg=" + Int64(entry.lastFileAckAvg);
    query += "&send_sleep_time=" + Int64(entry.sendSleepTime);
    query += "&receive_sleep_time=" + Int64(entry.receiveSleepTime);
  }
  query += PlatformQuery();
  query += "&user_locale=" + LcidToLocaleName(GetUserDefaultLCID());
  query += "&country_code=" + GetUserRegionCode();
  query += "&data_transfer_rate_min=" + Int64(entry.rateMin);
  query += "&data_transfer_rate_max=" + Int64(entry.rateMax);
  query += "&data_transfer_rate_avg=" + Int64(entry.rateAvg);
  query += "&kestra_network_latency=" + Int32(entry.kestraNetworkLatency);
  return query;
}

void ReportTransferLog(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                       const wxString& machineId, const std::vector<const HistoryEntry*>& entries,
                       ReportedRecordSet& reported) {
  // Returns before a request is even set up.
  if (entries.empty()) return;
  // Declared before the request, which writes into it until it goes.
  std::unique_ptr<wxMemoryOutputStream> body;
  ClientRequest request(connection, kTransferLogPath);
  request.AddAuthorization(user, password);
  for (const HistoryEntry* entry : entries) {
    // A stopping run must not wait for every record.
    if (IsCurrentThreadCancelled()) return;
    if (!entry) continue;
    const wxString path = kTransferLogPath + TransferLogQuery(machineId, *entry, Seconds(wxDateTime::Now()));
    request.Http().SetPath(path);
    // A new stream for each record, because the length test below must count this reply alone. The
    // assignment frees the previous stream while the request still points to it, so
    // SetOutputStream has to follow before anything is performed.
    body = std::make_unique<wxMemoryOutputStream>();
    request.Http().SetOutputStream(body.get());
    wxLogVerbose(protocol_text::kReporting, path);
    // The order matters: status and body mean something only after an exchange that returned 0. A
    // record that fails any of the three tests is just not added, and the loop goes on.
    if (request.PerformOnly() == 0 && request.Http().GetStatus() == 200 && body->GetLength() == 0)
      reported.emplace(entry->type, entry->id);
  }
}

void ReportTransferLog(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                       const wxString& machineId, const HistoryEntrySlots& entries, ReportedRecordSet& reported) {
  std::vector<const HistoryEntry*> list;
  // The list borrows the entries; the slots keep ownership and outlive the call.
  for (const auto& slot : entries)
    if (slot) list.push_back(slot.get());
  ReportTransferLog(connection, user, password, machineId, list, reported);
}
