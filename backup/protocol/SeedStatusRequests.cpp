/*
 * Puts together the query of a seed status report and sends it as one authorized request. Each of
 * the three reports builds its own query and passes it to Send, which returns a failed exchange's
 * code as it is and reads the reply's body only after an exchange that gave 0. Nothing is kept
 * between calls.
 */
#include "backup/protocol/SeedStatusRequests.h"

#include "backup/protocol/ClientRequest.h"
#include "common/settings/ServerResponse.h"
#include "common/transport/UrlEscapes.h"

namespace {

constexpr const char* kSeedStatusPath = "/client/set_seed_status";

int32_t Send(ServerConnection& connection, const wxString& user, const MemoryBuffer& password, const wxString& query,
             bool secretQuery) {
  ClientRequest request(connection, wxString(kSeedStatusPath) + "?" + query);
  // Has to come before Exchange, so that a message about the request names the bare path and not
  // the seed key.
  if (secretQuery) request.SetLoggedPath(kSeedStatusPath);
  request.AddAuthorization(user, password);
  const int32_t result = request.Exchange();
  if (result != 0) return result;
  return ParseServerResponse(request.Body());
}

}  // namespace

int32_t ReportSeedStart(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                        const wxString& machineId, const std::vector<wxString>& serials,
                        const MemoryBuffer& seedKey) {
  wxString query = "status=start&machineid=" + machineId + "&serial_id=";
  for (size_t i = 0; i < serials.size(); ++i) {
    if (i > 0) query += ",";
    query += UrlEncode(serials[i]);
  }
  query += "&encryption_key=" + UrlEncodeBytes(seedKey);
  return Send(connection, user, password, query, true);
}

int32_t ReportSeedComplete(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                           const wxString& machineId, const MemoryBuffer& seedKey, const SeedDeviceTotals& totals) {
  wxString query = "status=complete&machineid=" + machineId + "&encryption_key=" + UrlEncodeBytes(seedKey);
  if (!totals.empty()) {
    wxString frags, sizes;
    for (const auto& device : totals) {
      // Both lists grow in step, so one test serves both: A with (1, 100) and B with (3, 3000)
      // give frags "A:1,B:3" and sizes "A:100,B:3000".
      if (!frags.empty()) {
        frags += ",";
        sizes += ",";
      }
      frags += device.first + wxString::Format(":%lld", static_cast<long long>(device.second.first));
      sizes += device.first + wxString::Format(":%lld", static_cast<long long>(device.second.second));
    }
    query += "&total_frags=" + frags + "&total_size=" + sizes;
  }
  return Send(connection, user, password, query, true);
}

int32_t ReportSeedCanceled(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                           const wxString& machineId) {
  // No key travels here, so the log may show the whole query.
  return Send(connection, user, password, "status=canceled&machineid=" + machineId, false);
}
