// The backup run's manifest synchronisation: the local manifest checked
// against the servers' running hash, downloaded into a fresh numbered file
// when the two differ, and the local users' shell folders recorded in it
// for the restores.
#include "backup/run/BackupAgent.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ManifestCommands.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/SharedSid.h"
#include "common/foundation/UserProfileToken.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/security.h"

#include <wx/log.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace {

// Each attempt raises the loop's counter by this; the waits and limits
// below are in its units.
constexpr int32_t kCounterStep = 5;
// Compared with the shared counter after the attempt: it stands at 5, 10 and 15, so a lost
// connection gets three attempts with two waits between them, and the third failure is returned.
constexpr int32_t kConnectionRetryLimit = 15;
constexpr DWORD kConnectionRetryMs = 5000;
// Busy answers are retried while the counter is below 330, which makes 66 attempts. The 65 waits
// grow from 5 to 55 seconds, then stay at 60: 330 + 54 * 60 = 3570 seconds, just under an hour.
constexpr int32_t kBusyRetryLimit = 330;
constexpr int32_t kBusyLongestWaitSeconds = 60;

// Starts with a backslash because it is appended to a root such as "HKLM" or "HKEY_USERS\" and a
// SID; kProfileListKey is opened below its root and has none.
constexpr const wchar_t* kShellFoldersKey = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const wchar_t* kProfileListKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

struct ShellFolder {
  const wchar_t* value;
  const wchar_t* suffix;
};
// The per-user values and the Common ones share their suffixes, so a restore finds "All
// Users\Desktop" under the same pattern as a user's own Desktop. Values that a key lacks are
// skipped.
const ShellFolder kShellFolders[] = {
    {L"Desktop", L"Desktop"},          {L"Personal", L"Documents"},         {L"My Music", L"Music"},
    {L"My Pictures", L"Pictures"},     {L"My Video", L"Videos"},            {L"Common Desktop", L"Desktop"},
    {L"Common Documents", L"Documents"}, {L"CommonMusic", L"Music"},        {L"CommonPictures", L"Pictures"},
    {L"CommonVideo", L"Videos"},
};

// The local user account a SID names, or empty: the service accounts and
// accounts of other domains don't count.
wxString LocalUserOf(const wxString& sidText) {
  const SharedSid sid(sidText);
  // Subkey names need not be SIDs (HKEY_USERS has .DEFAULT, for one), so the text is checked
  // before anything looks the account up.
  if (sid.IsNull() || !IsValidSid(sid.Get())) return wxString();
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
    if (sid == SharedSid::CreateWellKnown(type)) return wxString();
  }
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use = SidTypeUnknown;
  // A failed lookup, such as for a deleted account whose profile entry remains, counts as no local
  // user.
  if (!LookupAccountSidW(nullptr, sid.Get(), name, &nameSize, domain, &domainSize, &use)) return wxString();
  if (use != SidTypeUser) return wxString();
  // For a local account the lookup gives the computer's name as the domain; the comparison ignores
  // case.
  if (wxString(domain).CmpNoCase(GetCachedComputerName()) != 0) return wxString();
  return wxString(name);
}

// Every subkey name of the key.
wxArrayString SubKeys(RegistryKey& key) {
  wxArrayString names;
  // A key that is missing or can't be opened gives an empty list, so the caller's loop simply has
  // nothing to do.
  if (!key.Exists() || !key.Open()) return names;
  wxString name;
  long index = 0;
  for (bool more = key.GetFirstKey(name, index); more; more = key.GetNextKey(name, index)) names.push_back(name);
  return names;
}

}  // namespace

// Runs the attempt until it gives a result not worth retrying, 0 included, or its limit is
// reached. One counter serves both kinds of failure: after two busy answers it stands at 10, so a
// connection lost on the third attempt is returned at once. `stopped` lets the callers tell a stop
// request from an answer.
int32_t BackupAgent::WithManifestRetries(const std::function<int32_t()>& attempt, bool& stopped) {
  stopped = false;
  int32_t counter = 0;
  for (;;) {
    const int32_t result = attempt();
    counter += kCounterStep;
    // Checked before the result is looked at, so a stop request during the attempt wins even over
    // a success.
    if (IsCurrentThreadCancelled() || result == foundation_result::kResultStopped) {
      stopped = true;
      return foundation_result::kResultStopped;
    }
    if (result == protocol_result::kResultConnectionFailed && counter < kConnectionRetryLimit) {
      if (!Sleep(kConnectionRetryMs)) {
        stopped = true;
        return foundation_result::kResultStopped;
      }
      continue;
    }
    if ((result == protocol_result::kResultServerBusy || result == protocol_result::kResultServerBusyToo) &&
        counter < kBusyRetryLimit) {
      const int32_t seconds = counter < kBusyLongestWaitSeconds ? counter : kBusyLongestWaitSeconds;
      if (!Sleep(static_cast<DWORD>(seconds) * 1000)) {
        stopped = true;
        return foundation_result::kResultStopped;
      }
      continue;
    }
    return result;
  }
}

// On 0 m_manifest is open for the later steps. It is null after a failed open, a stop or a failed
// download, but stays open when the hash check returns an error.
int32_t BackupAgent::SynchronizeManifest(bool seedingToDevices, bool seedContinuing) {
  // 1.
  m_manifest.reset();
  SqliteManifestRef manifest = OpenManifest(wxString(), false);
  if (!manifest || !manifest->IsOpen()) {
    wxLogError("Unable to get local manifest.");
    return run_result::kResultManifestUnavailable;
  }
  m_manifest = manifest;
  // 2. A seed starts from an empty manifest and needs no servers.
  if (seedingToDevices) {
    // A continued seed keeps the records it has already gathered; only a new one starts over.
    if (!seedContinuing) m_manifest->Clear();
    return 0;
  }
  // 3.-4.
  const wxString user = GetQualifiedUserName();
  const MemoryBuffer password = GetAccountPassword();
  const wxString machineId = GetMachineId();
  const wxString ours = m_manifest->GetManifestHash();
  // Without a local hash the servers aren't asked: hashAnswer stays 0 and the comparison below
  // works with this start value.
  wxString servers = kManifestHashStart;
  int32_t hashAnswer = 0;
  if (!ours.empty()) {
    bool stopped = false;
    hashAnswer = WithManifestRetries(
        [&] { return CheckManifestHash(m_connection, user, password, machineId, servers); }, stopped);
    if (stopped) {
      m_manifest.reset();
      return foundation_result::kResultStopped;
    }
    if (hashAnswer == protocol_result::kResultServerNoManifest) {
      m_manifest->Clear();
    } else if (hashAnswer != 0) {
      return hashAnswer;
    }
  }
  // Read again because Clear may have changed the manifest since `ours` was taken.
  const wxString current = m_manifest->GetManifestHash();
  if (servers != current) {
    wxLogVerbose("manifest out of sync.\r\nserver hash: %s\r\nour hash: %s", servers, current);
    // 5.
    int32_t downloadAnswer = protocol_result::kResultServerNoManifest;
    // Stays -1 when no download is tried, so that the stored manifest number is then left alone.
    int32_t number = -1;
    if (hashAnswer != protocol_result::kResultServerNoManifest) {
      wxLogMessage("Retrieving manifest from servers...");
      if (GetSaveOldManifests()) {
        const wxString path = GetManifestPath(-1);
        const wxString copy = path + "." + wxDateTime::Now().Format("%Y%m%d_%H%M%S");
        wxLogMessage("Saving current manifest to %s.", copy);
        std::string from;
        std::string to;
        std::error_code error;
        const bool mapped = platform::WindowsPathToLinux(path.ToStdWstring(), from) &&
                            platform::WindowsPathToLinux(copy.ToStdWstring(), to);
        // An existing target is an error rather than overwritten. A failed copy is only logged, as
        // the run doesn't depend on it.
        if (!mapped || !std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error))
          wxLogError("Unable to save off old man. (%s)", wxString::FromUTF8(error.message().c_str()));
      }
      // Chosen once, outside the retries, so each attempt loads into the same new file. The number
      // isn't stored until the download has ended well or the servers had no manifest; after a
      // stop or an error the settings still name the previous file.
      number = FindFreeManifestNumber();
      m_manifest->SetManifestNumber(number);
      bool stopped = false;
      downloadAnswer = WithManifestRetries(
          [&] { return ReceiveManifest(m_connection, user, password, machineId, *m_manifest, m_queue); }, stopped);
      if (stopped) {
        m_manifest.reset();
        return foundation_result::kResultStopped;
      }
      // What the servers' record sums said against ours goes to the history.
      m_wrongRecordSums += m_manifest->GetLastLoadWrongSums();
      // Differing sums only warn; the download still counts as good.
      if (m_manifest->GetLastLoadWrongSums() > 0)
        wxLogWarning("The servers' manifest held %lld records whose sums differ from the computed ones",
                     static_cast<long long>(m_manifest->GetLastLoadWrongSums()));
      if (downloadAnswer != 0) {
        Broadcast(5);
        // Having no manifest is no failure: the run goes on with the new file.
        if (downloadAnswer != protocol_result::kResultServerNoManifest) {
          wxLogError("Servers replied %d to retrieve manifest.", downloadAnswer);
          m_manifest.reset();
          return downloadAnswer;
        }
      }
    }
    // 6.
    if (downloadAnswer == protocol_result::kResultServerNoManifest)
      wxLogWarning("Servers replied no manifest, creating one.");
    // The number is stored before the manifest goes back to -1, the value that GetManifestPath
    // also takes for the current manifest.
    if (number >= 0) SetManifestNumber(number);
    m_manifest->SetManifestNumber(-1);
    wxLogVerbose("New manifest hash: %s", m_manifest->GetManifestHash());
  }

  // 7. The local users' shell folders, for the restores.
  ScopedUserRegistryHives hives;
  // Keyed by account name, so a user found both in the profile list and among the loaded hives is
  // recorded once, with the first entry kept.
  std::map<wxString, wxString> users;
  users.emplace("All Users", "HKLM");
  RegistryKey profiles(RegistryKey::HKLM, kProfileListKey);
  RegistryKey loaded(RegistryKey::HKUSR, wxString());
  for (RegistryKey* source : {&profiles, &loaded}) {
    for (const wxString& sid : SubKeys(*source)) {
      const wxString name = LocalUserOf(sid);
      if (!name.empty()) users.emplace(name, "HKEY_USERS\\" + sid);
    }
  }
  wxString names;
  for (const auto& user : users) {
    if (!names.empty()) names += "|";
    names += user.first;
    RegistryKey folders(user.second + kShellFoldersKey);
    // A user whose hive isn't loaded has no such key here; the name is already in the list, only
    // the folders are left out.
    if (!folders.Exists() || !folders.Open()) continue;
    for (const ShellFolder& folder : kShellFolders) {
      wxString path;
      if (folders.HasValue(folder.value) && folders.QueryStringValue(folder.value, path))
        m_manifest->SetUserValue(user.first + "\\" + folder.suffix, path);
    }
  }
  // The names are joined in the map's order, for example "All Users|anna|ben"; each is the prefix
  // of that user's folder entries.
  m_manifest->SetUserValue("USERS", names);
  return 0;
}
