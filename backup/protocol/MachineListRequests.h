// The requests behind the sign-in's account threads: the address at which
// the signed-in user reaches the account's web pages, the list of the
// account's machines, and the replacement of one of them by this computer.
#pragma once

#include "backup/protocol/MachineInfoRequest.h"
#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/transport/MachineListEntry.h"

#include <wx/string.h>

#include <cstdint>

// "/client/get_login_href": the whole body, unchanged, is the address.
[[nodiscard]] int32_t RequestLoginHref(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                                       wxString& address);

// "/client/get_machines": with a list given, each line "id,name,third,flag"
// (the name percent-encoded UTF-8) is inserted by name; a line of fewer
// than four fields is skipped, fields after the fourth are ignored. The
// alias is sent percent-encoded, as machine_get_info sends it.
[[nodiscard]] int32_t RequestMachineList(ServerConnection& connection, const wxString& user,
                                         const MemoryBuffer& password, const MachineIdentityValues& machine,
                                         MachineList* list);

// "/client/replace_machine": this machine takes the place of the one with
// `replacedMachineId`; the product version and the platform record go
// along, and the alias is percent-encoded. The reply is a bare status.
[[nodiscard]] int32_t RequestReplaceMachine(ServerConnection& connection, const wxString& user,
                                            const MemoryBuffer& password, const MachineIdentityValues& machine,
                                            const wxString& replacedMachineId);
