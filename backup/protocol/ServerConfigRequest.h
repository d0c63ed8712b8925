// "/client/get_config": the configuration the servers hold for the machine,
// as response headers (client updates, site redirects, data seeding,
// external identifiers) and, when it changed, a configuration database
// downloaded into a temporary file for the caller to merge.
//
// The request carries no credential: the account is named by the digest of
// its user name. What it downloads is therefore checked as an untrusted
// file (ConfigurationStore::CheckDownloadedDatabase) before the caller may
// merge it: a file that fails is deleted and the result is
// kResultDownloadedConfigurationRefused.
//
// A HEAD tells whether the configuration changed: while the servers'
// "Last-Modified" is not later than the configuration time last stored and
// their "Params-Checksum" is empty or equal to the local one, nothing is
// downloaded. Without a stored configuration time the download comes at
// once.
#pragma once

#include "backup/protocol/ServerConnection.h"

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <map>

class HttpRequest;

// Seed device serial to its status number (ParseSeedState).
using SeedStatusMap = std::map<wxString, int32_t>;

// What get_config gives; a header is read only into an output that is
// given. Before the request the temporary file path is emptied, the latest
// client version becomes 0, the update flag false and the root
// administrator id 0; the header reader empties the seed status map and
// makes the account expiration date invalid when its header is absent.
// Every other output keeps its value while its header is absent.
struct ServerConfigOutputs {
  wxString* tempFilePath = nullptr;     // the downloaded database; none: nothing is downloaded
  int64_t* downloadedBytes = nullptr;   // the body bytes the download received
  uint64_t* latestClientVersion = nullptr;  // "Latest-Client-Version", four 16-bit parts
  bool* updateRequired = nullptr;       // "Update-Required" exactly "1"
  wxString* updateUrl = nullptr;        // "Update-URL"
  wxString* updateCommand = nullptr;    // "Update-Command"
  wxString* updateHash = nullptr;       // "Update-Hash"
  uint32_t* rootAdminId = nullptr;      // "Root-Admin-ID"
  wxString* site = nullptr;             // "Site"
  wxDateTime* rebaseBefore = nullptr;   // "X-Rebase-Files-Patched-Before"
  SeedStatusMap* seedStatuses = nullptr;      // "X-Seed-Statuses"
  wxDateTime* accountExpiration = nullptr;    // "X-Account-Expiration-Date"
  wxString* dataRedirect = nullptr;     // "X-Data-Redirect"
};

// The four external identifiers of the reply, each empty when its header
// is absent.
struct ExternalIds {
  wxString partner;
  wxString userGroup;
  wxString user;
  wxString machine;
};

// The platform record as "&<key>=<value>" pairs (platform, arch, os1 ...
// os6), as get_config and replace_machine send it.
wxString PlatformQuery();

// The header reader. Besides the outputs it reads the servers' time from
// "Last-Modified" (left as it was when absent or unparsable), their
// parameters checksum (when asked for) and the external identifiers.
void ReadConfigResponseHeaders(const HttpRequest& response, const ServerConfigOutputs& outputs,
                               wxDateTime* serverTime, wxString* paramsChecksum, ExternalIds* ids);

// The request. `user` is the account's qualified user name and, with the
// machine id, goes into the query only when both are given;
// `localParamsChecksum` is GetForcedConfigurationHash or empty. The
// external identifiers are stored in the state settings after every
// successful HEAD and download, and the servers' configuration time after
// every successful download. 0, or a request result (ClientRequest.h).
[[nodiscard]] int32_t RequestServerConfig(ServerConnection& connection, const wxString& user, const wxString& machineId,
                                          const wxString& localParamsChecksum, const wxString& region,
                                          const wxString& country, const ServerConfigOutputs& outputs);
