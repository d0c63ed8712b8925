/*
 * Asks the server for the client's configuration and downloads it only when needed. A caller that
 * wants the file while no configuration time is stored gets it by a GET at once; otherwise
 * RequestServerConfig sends a HEAD, whose headers fill the caller's outputs and decide whether a
 * GET follows. DownloadServerConfig reuses the same request, reads the new reply's headers in the
 * same way and has a database that arrived checked. The stored configuration time changes last, so
 * a failed or refused download leaves it as it was.
 */
#include "backup/protocol/ServerConfigRequest.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/PlatformInfo.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SeedDevices.h"
#include "common/streams/wxWin32OutputStream.h"
#include "common/transport/HttpRequest.h"
#include "common/transport/UrlEscapes.h"
#include "platform/files.h"

#include <wx/arrstr.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The fixed file information of a version resource.
constexpr size_t kFixedFileInfoBytes = 52;

// "%hu.%hu.%hu.%hu" packed into 64 bits, the first part on top; 0 for
// fewer than four numbers.
uint64_t PackedVersion(const wxString& text) {
  unsigned short parts[4] = {0, 0, 0, 0};
  const std::string bytes(text.utf8_str());
  if (std::sscanf(bytes.c_str(), "%hu.%hu.%hu.%hu", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) return 0;
  return (uint64_t{parts[0]} << 48) | (uint64_t{parts[1]} << 32) | (uint64_t{parts[2]} << 16) | uint64_t{parts[3]};
}

// The leading decimal digits; 0 when there are none. A number beyond 32 bits
// stays the largest.
uint32_t LeadingDigits(const wxString& text) {
  uint64_t value = 0;
  for (size_t at = 0; at < text.length() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // The cap is applied at each digit, so the value before a step is at most 0xFFFFFFFF, and ten
    // times that plus 9 stays well within 64 bits. "12ab" gives 12.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[at].GetValue() - '0'), 0xFFFFFFFFu);
  }
  return static_cast<uint32_t>(value);
}

void ReadDate(const HttpRequest& response, const char* name, wxDateTime* output) {
  if (!output || !response.HasResponseHeader(name)) return;
  // Parsed into a local first: a value that does not parse leaves the caller's date as it was.
  wxDateTime parsed;
  wxString::const_iterator end;
  const wxString value = response.GetResponseHeader(name);
  if (parsed.ParseRfc822Date(value, &end)) *output = parsed;
}

void ReadText(const HttpRequest& response, const char* name, wxString* output) {
  if (output && response.HasResponseHeader(name)) *output = response.GetResponseHeader(name);
}

// The map ends up with this reply's states only: a missing header leaves it empty, an item that is
// not a name and a known state is skipped with a warning, and a name given twice keeps its last
// state.
void ReadSeedStatuses(const HttpRequest& response, SeedStatusMap& statuses) {
  statuses.clear();
  if (!response.HasResponseHeader("X-Seed-Statuses")) return;
  wxArrayString items;
  SplitString(items, response.GetResponseHeader("X-Seed-Statuses"), ',');
  for (const wxString& item : items) {
    wxArrayString parts;
    SplitString(parts, item, ':');
    const int32_t state = parts.size() == 2 ? ParseSeedState(parts[1]) : -1;
    if (state < 0) {
      wxLogWarning(protocol_text::kInvalidSeedStatus, item);
      continue;
    }
    statuses[parts[0]] = state;
  }
}

void StoreExternalIds(const ExternalIds& ids) {
  SetExtIdPartner(ids.partner);
  SetExtIdUserGroup(ids.userGroup);
  SetExtIdUser(ids.user);
  SetExtIdMachine(ids.machine);
}

// "&oemver=a.b.c.d" with the branding module's file version, when its
// version resource has the fixed file information; else empty.
wxString OemVersionQuery() {
  const wxString module = GetOemModulePath();
  if (module.empty()) return wxString();
  VersionInfoNode root(wxEmptyString, wxEmptyString);
  if (!root.LoadFromFile(module) || root.GetKey() != "VS_VERSION_INFO" || root.IsText()) return wxString();
  const MemoryBuffer& fixed = root.GetBinaryValue();
  if (fixed.GetDataLen() != kFixedFileInfoBytes) return wxString();
  const unsigned char* bytes = static_cast<const unsigned char*>(fixed.GetData());
  const auto word = [bytes](size_t at) { return static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8)); };
  // dwFileVersionMS at 8 and dwFileVersionLS at 12, little-endian.
  return wxString::Format("&oemver=%u.%u.%u.%u", word(10), word(8), word(14), word(12));
}

}  // namespace

wxString PlatformQuery() {
  DWORD count = 0;
  // Without a buffer the call only tells the count: its false is expected.
  static_cast<void>(GetPlatformInfo(nullptr, &count));
  PlatformInfo info;
  // A count above kPlatformInfoCount is turned away before the second call fills info; the query
  // then has no platform part at all.
  if (count > kPlatformInfoCount || !GetPlatformInfo(&info, &count)) return wxString();
  wxString query;
  for (DWORD index = 0; index < count; ++index) {
    query += "&" + GetPlatformKeyName(static_cast<int>(index)) + "=" +
             FormatPlatformValue(static_cast<int>(index), info.values[index]);
  }
  return query;
}

// A null output is skipped. A missing header leaves its output as the caller had it, except for
// the seed statuses, the account expiration and the ids, which are reset.
void ReadConfigResponseHeaders(const HttpRequest& response, const ServerConfigOutputs& outputs,
                               wxDateTime* serverTime, wxString* paramsChecksum, ExternalIds* ids) {
  ReadDate(response, "Last-Modified", serverTime);
  if (outputs.latestClientVersion && response.HasResponseHeader("Latest-Client-Version")) {
    *outputs.latestClientVersion = PackedVersion(response.GetResponseHeader("Latest-Client-Version"));
  }
  if (outputs.updateRequired && response.GetResponseHeader("Update-Required") == "1") *outputs.updateRequired = true;
  ReadText(response, "Update-URL", outputs.updateUrl);
  ReadText(response, "Update-Command", outputs.updateCommand);
  ReadText(response, "Update-Hash", outputs.updateHash);
  if (outputs.rootAdminId && response.HasResponseHeader("Root-Admin-ID")) {
    *outputs.rootAdminId = LeadingDigits(response.GetResponseHeader("Root-Admin-ID"));
  }
  ReadText(response, "Site", outputs.site);
  ReadText(response, "Params-Checksum", paramsChecksum);
  ReadDate(response, "X-Rebase-Files-Patched-Before", outputs.rebaseBefore);
  if (outputs.seedStatuses) ReadSeedStatuses(response, *outputs.seedStatuses);
  if (outputs.accountExpiration) {
    if (response.HasResponseHeader("X-Account-Expiration-Date")) {
      ReadDate(response, "X-Account-Expiration-Date", outputs.accountExpiration);
    } else {
      *outputs.accountExpiration = wxInvalidDateTime;
    }
  }
  ReadText(response, "X-Data-Redirect", outputs.dataRedirect);
  if (ids) {
    *ids = ExternalIds();
    ReadText(response, "X-ExternalID-Partner", &ids->partner);
    ReadText(response, "X-ExternalID-User-Group", &ids->userGroup);
    ReadText(response, "X-ExternalID-User", &ids->user);
    ReadText(response, "X-ExternalID-Machine", &ids->machine);
  }
}

namespace {

// The download into a new temporary file, its headers read and the file
// checked.
int32_t DownloadServerConfig(ClientRequest& request, const ServerConfigOutputs& outputs, wxDateTime& serverTime) {
  // Needs outputs.tempFilePath to be set, which RequestServerConfig makes sure of before each
  // call. The path is handed out before the transfer, so the caller still has it when the request
  // fails.
  const wxString name = MakeTempFileName(wxEmptyString, false, -1);
  if (name.empty()) return protocol_result::kResultDownloadFileFailed;
  *outputs.tempFilePath = name;
  int32_t performed = 0;
  {
    // Opened without sharing, so the block has to close the file before the check below can open
    // it.
    wxWin32OutputStream file(name, GENERIC_WRITE, 0, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!static_cast<wxOutputStream&>(file).IsOk()) return protocol_result::kResultDownloadFileFailed;
    request.Http().SetMethod(HttpRequest::kGet);
    request.Http().SetOutputStream(&file);
    performed = request.Http().Perform(false);
    // The request outlives the stream, so it must let go of it before the block ends.
    request.Http().SetOutputStream(nullptr);
  }
  const int32_t result = request.Judge(performed);
  if (result != 0) return result;

  ExternalIds ids;
  ReadConfigResponseHeaders(request.Http(), outputs, &serverTime, nullptr, &ids);
  StoreExternalIds(ids);
  const int64_t received = request.Http().GetBytesReceived();
  if (outputs.downloadedBytes) *outputs.downloadedBytes = received;
  // An empty body is not checked as a database and counts as success. A refused file is deleted
  // and its path cleared, and the return comes before the stored time changes.
  if (received > 0 && !ConfigurationStore::CheckDownloadedDatabase(name)) {
    DeleteDatabaseFile(name);
    outputs.tempFilePath->clear();
    return protocol_result::kResultDownloadedConfigurationRefused;
  }
  SetConfigMTime(serverTime);
  return 0;
}

}  // namespace

int32_t RequestServerConfig(ServerConnection& connection, const wxString& user, const wxString& machineId,
                            const wxString& localParamsChecksum, const wxString& region, const wxString& country,
                            const ServerConfigOutputs& outputs) {
  wxString path = "/client/get_config?codename=" + UrlEncode(GetOemCodeName()) + "&ver=" + ProductVersionText();
  // The two go together or not at all, and the user only as a SHA-1.
  if (!user.empty() && !machineId.empty()) path += "&user=" + Sha1HexOfString(user) + "&machineid=" + machineId;
  if (!region.empty()) path += "&region=" + UrlEncode(region);
  path += "&country=" + country;
  path += OemVersionQuery();
  path += PlatformQuery();

  // Cleared before anything is sent, so a failed request does not leave an earlier call's values
  // in these four.
  if (outputs.tempFilePath) outputs.tempFilePath->clear();
  if (outputs.latestClientVersion) *outputs.latestClientVersion = 0;
  if (outputs.updateRequired) *outputs.updateRequired = false;
  if (outputs.rootAdminId) *outputs.rootAdminId = 0;
  wxDateTime serverTime = wxInvalidDateTime;

  ClientRequest request(connection, path);
  request.AddMultiDc();

  const wxDateTime storedTime = GetConfigMTime();
  if (outputs.tempFilePath && !storedTime.IsValid()) return DownloadServerConfig(request, outputs, serverTime);

  request.Http().SetMethod(HttpRequest::kHead);
  const int64_t start = GetTimeMilliseconds();
  const int32_t performed = request.PerformOnly();
  // Noted before the result is judged, so a failed request leaves its time as well.
  connection.configurationRequestTime = static_cast<int32_t>(GetTimeMilliseconds() - start);
  const int32_t result = request.Judge(performed);
  if (result != 0) return result;

  wxLogVerbose("%s", path);
  wxString serversChecksum;
  ExternalIds ids;
  ReadConfigResponseHeaders(request.Http(), outputs, &serverTime, &serversChecksum, &ids);
  StoreExternalIds(ids);

  if (!outputs.tempFilePath) return 0;
  if (!serverTime.IsValid()) return DownloadServerConfig(request, outputs, serverTime);
  // A later server time counts only for a caller that also takes downloadedBytes; for others the
  // checksum below decides.
  if (serverTime.IsLaterThan(storedTime) && outputs.downloadedBytes) {
    return DownloadServerConfig(request, outputs, serverTime);
  }
  // Returning 0 here leaves the file path empty, which tells the caller that nothing was
  // downloaded. A differing checksum leads to a download even when the server's time is no later
  // than the stored one.
  if (serversChecksum.empty() || serversChecksum == localParamsChecksum) return 0;
  return DownloadServerConfig(request, outputs, serverTime);
}
