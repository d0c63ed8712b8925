/*
 * Sends three GET requests on a ServerConnection, each built, authorized and exchanged through
 * ClientRequest, and returns a nonzero exchange result at once. The login address and the machine
 * list then look for an error text in the body before they use it, while the replacement passes
 * its whole body to ParseServerResponse, since a status is all that it gets. Outputs are written
 * only after these checks, so a refused call leaves them as they were.
 */
#include "backup/protocol/MachineListRequests.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ServerConfigRequest.h"
#include "common/foundation/DataHelpers.h"
#include "common/settings/ServerResponse.h"
#include "common/transport/UrlEscapes.h"

#include <wx/arrstr.h>

#include <string>

namespace {

// The machine's part of the query; the alias percent-encoded, since a
// computer name may hold a blank, "&" or letters beyond ASCII.
wxString MachineQuery(const MachineIdentityValues& machine) {
  return "machineid=" + machine.machineId + "&alias=" + UrlEncode(machine.alias) + "&sid=" + machine.sid +
         "&mac=" + machine.mac;
}

}  // namespace

int32_t RequestLoginHref(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                         wxString& address) {
  ClientRequest request(connection, "/client/get_login_href");
  request.AddAuthorization(user, password);
  const int32_t result = request.Exchange();
  if (result != 0) return result;
  const wxString body = request.Body();
  if (IsErrorText(body)) return ParseServerResponse(body);
  address = body;
  return 0;
}

int32_t RequestMachineList(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                           const MachineIdentityValues& machine, MachineList* list) {
  ClientRequest request(connection, "/client/get_machines?" + MachineQuery(machine));
  request.AddAuthorization(user, password);
  const int32_t result = request.Exchange();
  if (result != 0) return result;
  const wxString body = request.Body();
  if (IsErrorText(body)) return ParseServerResponse(body);
  // Without a list the call still reports a refusal, since the error text has been looked at by
  // now.
  if (!list) return 0;

  wxArrayString lines;
  SplitString(lines, body, '\n');
  for (const wxString& line : lines) {
    wxArrayString fields;
    SplitString(fields, line, ',');
    if (fields.size() < 4) continue;
    MachineListEntry entry;
    entry.machineId = fields[0];
    // Decoded after the split, so that an encoded comma in a name does not start a new field.
    const std::string name = UrlDecode(fields[1]);
    entry.name = wxString::FromUTF8(name.data(), name.size());
    entry.third = fields[2];
    entry.flag = fields[3] == "1";
    // The list is not emptied first; the entries join whatever the caller's list already holds.
    InsertMachineListEntry(*list, entry);
  }
  return 0;
}

int32_t RequestReplaceMachine(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                              const MachineIdentityValues& machine, const wxString& replacedMachineId) {
  // PlatformQuery brings its own leading "&".
  const wxString path = "/client/replace_machine?" + MachineQuery(machine) + "&replace_machineid=" +
                        replacedMachineId + "&ver=" + ProductVersionText() + PlatformQuery();
  ClientRequest request(connection, path);
  request.AddAuthorization(user, password);
  const int32_t result = request.Exchange();
  if (result != 0) return result;
  return ParseServerResponse(request.Body());
}
