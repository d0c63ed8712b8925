// The backup run's steps before the scan: the change monitor, the servers'
// configuration and the machine's encryption, the data seed, the network
// shares, the configuration, the mobile-network rules and the change
// journal's pass with the fresh manifest.
#include "backup/run/BackupAgent.h"

#include "backup/changes/FilterDevice.h"
#include "backup/changes/FilterHandler.h"
#include "backup/changes/ChangesResults.h"
#include "backup/protocol/EncryptionRequests.h"
#include "backup/protocol/MachineInfoRequest.h"
#include "backup/protocol/SeedStatusRequests.h"
#include "backup/protocol/ServerConfigRequest.h"
#include "common/foundation/RandomBytes.h"
#include "common/foundation/VolumeTable.h"
#include "common/foundation/NetworkConditions.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/SetDefinitionFile.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/NetworkConditionsSettings.h"
#include "common/settings/NetworkShareCredentials.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SeedDevices.h"
#include "common/settings/ServerConfiguration.h"
#include "common/settings/SettingsResults.h"
#include "common/settings/UserKeys.h"
#include "common/transport/PipeMessageCodes.h"
#include "platform/files.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <set>
#include <vector>

namespace {

// The tests against this bit hold for both user-key types, since 17 is 16 + 1: 1 & 1 and 17 & 1
// both give 1, while type 0 gives 0.
constexpr int32_t kTypeUserKey = 1;
constexpr int32_t kTypeAes = 17;

// The results of machine_get_info after which the run goes on with the
// encryption type stored here: no contact, or no usable answer.
bool KeepsLocalType(int32_t result) {
  // A mismatched key is not in this list; SettleMachineEncryption handles it in a branch of its
  // own before it asks here.
  return result == protocol_result::kResultConnectionFailed || result == protocol_result::kResultSendFailed ||
         result == protocol_result::kResultReceiveFailed || result == protocol_result::kResultProxyFailed ||
         result == protocol_result::kResultUnexpectedReply || result == run_result::kResultUnusableData;
}

}  // namespace

// The waits between the tries go through the agent's own Sleep, whose answer is handed back to the
// check, so a stop during a wait can end it.
int32_t BackupAgent::CheckDriver() {
  return CheckFilterDriver([this](DWORD milliseconds) { return Sleep(milliseconds); });
}

// Sends one configuration request and works through its answers in a fixed order: account
// location, configuration merge, forced settings, update verdict, encryption type, key schedules.
// Each step can change what a later one reads, so the order matters. Errors other than unavailable
// servers or a stop do not return at once: redirects and forced settings are still handled first.
int32_t BackupAgent::FetchServerConfiguration(ServerConfigAnswers& answers) {
  // 1.-2.
  const wxString site = GetSite();
  wxString configurationFile;
  int64_t downloaded = 0;
  uint32_t rootAdminId = 0;
  // Starts as the current site, so a reply that names no site compares equal below and moves
  // nothing.
  wxString newSite = site;
  wxDateTime accountExpiration;
  wxString dataRedirect;
  ServerConfigOutputs outputs;
  outputs.tempFilePath = &configurationFile;
  outputs.downloadedBytes = &downloaded;
  outputs.latestClientVersion = &answers.latestClientVersion;
  outputs.updateRequired = &answers.updateRequired;
  outputs.updateUrl = &answers.updateUrl;
  outputs.updateCommand = &answers.updateCommand;
  outputs.updateHash = &answers.updateHash;
  outputs.rootAdminId = &rootAdminId;
  outputs.site = &newSite;
  outputs.rebaseBefore = &answers.rebaseBefore;
  outputs.seedStatuses = &answers.seedStatuses;
  outputs.accountExpiration = &accountExpiration;
  outputs.dataRedirect = &dataRedirect;
  const wxString region = GetRegion();
  const wxString country = GetCountry();
  // Before the first configuration there is nothing forced to describe.
  const wxString localConfiguration = GetConfigFilePath(kConfigDatabase);
  const wxString forcedHash = GetFileAttributesW(localConfiguration.wc_str()) != INVALID_FILE_ATTRIBUTES
                                  ? GetForcedConfigurationHash()
                                  : wxString();
  const int32_t requested = RequestServerConfig(m_connection, GetQualifiedUserName(), GetMachineId(), forcedHash,
                                                region, country, outputs);
  // 3.
  if (requested == protocol_result::kResultServersUnavailable || requested == foundation_result::kResultStopped) {
    // This return comes before the deletion further down, so the temporary file has to be removed
    // here as well.
    DeleteDatabaseFile(configurationFile);
    return requested;
  }
  // 4.-7. Where the account lives now.
  bool clientMoved = false;
  // Zero is the initial value and means the reply named no administrator; the stored partner ID
  // then stays.
  if (rootAdminId != 0 && static_cast<int32_t>(rootAdminId) != GetPartnerId()) {
    wxLogMessage("Root admin ID changed from %d to %d.", GetPartnerId(), static_cast<int32_t>(rootAdminId));
    SetPartnerId(static_cast<int32_t>(rootAdminId));
    clientMoved = true;
  }
  SetAccountExpiration(accountExpiration);
  if (!newSite.empty() && newSite != site) {
    wxLogVerbose("Received site redirect from '%s' to '%s'", site, newSite);
    SetSite(newSite);
    clientMoved = true;
  }
  // The sockets are closed before the hosts are resolved again, so that later requests connect to
  // the new place. The argument is true when the data host alone changed, and false when the site
  // or the partner moved too.
  if (!dataRedirect.empty() && dataRedirect != GetThost()) {
    SetThost(dataRedirect);
    m_connection.CloseSockets(!clientMoved);
    m_connection.ResolveHosts();
  } else if (clientMoved) {
    m_connection.CloseSockets(false);
    m_connection.ResolveHosts();
  }
  // 8. The servers' configuration, checked by the request before it is
  // merged here.
  if (requested == 0 && !configurationFile.empty() && downloaded != 0) {
    wxLogMessage("Updating local configuration with server configuration...");
    const int32_t applied = ApplyServerConfiguration(configurationFile, wxString(), false);
    // A partial merge is logged and the run goes on with what was applied.
    if (applied != settings_result::kResultSuccess)
      wxLogWarning("The server configuration was not applied as a whole (%d)", applied);
  }
  // The merge had the file open read-write: a kill then leaves its journal.
  DeleteDatabaseFile(configurationFile);
  // Both calls run whether or not a file was merged, and after the merge so that they see its
  // outcome.
  ReapplyForcedSettings();
  ResetStaleForcedFlags();
  // 9.-10.
  if (!answers.updateUrl.empty()) {
    // The version packs four 16-bit parts, highest first, and each cast drops the bits above its
    // part. For example, 0x0001000800060009 prints as 1.8.6.9.
    const uint64_t v = answers.latestClientVersion;
    wxLogMessage("Latest client version is %hu.%hu.%hu.%hu", static_cast<unsigned short>(v >> 48),
                 static_cast<unsigned short>(v >> 32), static_cast<unsigned short>(v >> 16),
                 static_cast<unsigned short>(v));
  }
  if (IsCurrentThreadCancelled()) return foundation_result::kResultStopped;
  // A required update outranks the request's own error, so the caller gets kResultUpdateRequired
  // even when both are set. The redirects and the merged configuration have been stored by now and
  // are kept.
  if (requested != 0 || answers.updateRequired)
    return answers.updateRequired ? run_result::kResultUpdateRequired : requested;
  // Settling may replace m_encryptionType, which LoadKeySchedules reads, so it has to come first.
  const int32_t encryption = SettleMachineEncryption(region, country);
  if (encryption != 0) return encryption;
  return LoadKeySchedules();
}

// Agrees the encryption type with the servers. Unless a local change is waiting to be told, a type
// the servers hold wins; a type known here alone is sent to them. If neither side has one, nothing
// changes here and LoadKeySchedules then ends the run with kResultNoEncryptionType.
int32_t BackupAgent::SettleMachineEncryption(const wxString& region, const wxString& country) {
  // 11.-12. The machine's encryption as the servers know it.
  const wxString keyHash = (m_encryptionType & kTypeUserKey) ? GetUserKeyHash() : wxString();
  const wxString user = GetQualifiedUserName();
  const MemoryBuffer password = GetAccountPassword();
  int64_t quota = 0;
  // Starting from "not set" lets a reply without a type be told apart from type 0, the default
  // key.
  int32_t serversType = kEncryptionTypeNotSet;
  const int32_t info = RequestMachineInfo(m_connection, user, password, CurrentMachineIdentity(), region, country,
                                          quota, serversType, keyHash);
  if (info == 0) {
    // The value -1 is passed through unscaled; other values are multiplied by 1024, so 5 is stored
    // as 5120.
    SetQuota(quota == -1 ? -1 : quota * 1024);
    const bool serversHaveType = serversType != kEncryptionTypeNotSet;
    // The inner condition also admits the case where both sides lack a type, which keeps it out of
    // the else branch: there is nothing to send.
    if (!GetSetEncrypt() && (serversHaveType || m_encryptionType == kEncryptionTypeNotSet)) {
      // Only the user-key bit is compared. With 17 here and 1 on the servers, 17 & 1 equals 1 and
      // AES stays; with 0 here and 1 there, the types differ and the servers' type is taken.
      if (serversHaveType && serversType != (m_encryptionType & kTypeUserKey)) {
        // The servers' 1 says that a user key is used, not which cipher; a machine that newly
        // takes it over gets AES, type 17.
        const int32_t taken = serversType == kTypeUserKey ? kTypeAes : serversType;
        if (taken == 0 && m_encryptionType != 0 && m_encryptionType != kEncryptionTypeNotSet) {
          // The user's key stays where it is; only the type changes.
          wxLogWarning("The servers set this machine's encryption to the default key; files sent from now on "
                       "are encrypted with a key every installation knows");
        }
        wxLogMessage("Fetched encryption type from servers, setting in registry");
        // The member and the stored setting change together: this run loads its schedules from the
        // member, later runs start from the setting.
        m_encryptionType = taken;
        SetEncryptionType(static_cast<uint32_t>(taken));
      }
    } else {
      wxLogMessage("Setting encryption type on servers...");
      MemoryBuffer escrowKey(0);
      // The key is read only when escrow is on; without escrow or without a loaded key, the
      // request carries a null instead.
      const bool escrow = GetEscrow() && LoadUserKey(false, nullptr, nullptr, &escrowKey);
      const int32_t set = RequestSetMachineEncryption(m_connection, user, password, GetMachineId(), m_encryptionType,
                                                      escrow ? &escrowKey : nullptr, keyHash);
      // Checked before the request's result, so that a stopped run reports the stop and not the
      // failure it caused.
      if (IsCurrentThreadCancelled()) return foundation_result::kResultStopped;
      if (set != 0) return set;
      // The flags are cleared after the servers have accepted the type. A failed or stopped
      // request returns above with them still set, so a pending change is sent again by the next
      // run.
      SetSetEncrypt(false);
      SetEscrow(false);
    }
  } else if (info == run_result::kResultMismatchedKey) {
    // The key no longer matches the one the servers saw before. It is kept
    // among the legacy keys, so that what it encrypted stays restorable,
    // instead of being destroyed on the servers' word.
    wxLogWarning("Current encryption key does not match signature of previous encryption key; clearing.");
    if (!MoveUserKeyToLegacyKeys())
      wxLogWarning("The current encryption key could not be kept among the previous keys; it stays in place");
    // Returned whether or not the key could be moved, so the run ends before a schedule is loaded
    // from it.
    return run_result::kResultMismatchedKey;
  } else if (!KeepsLocalType(info)) {
    // Results that KeepsLocalType accepts fall through to the 0 below, and the run continues with
    // the stored type.
    return info;
  }
  return 0;
}

// Builds the one schedule that the type calls for: 0 gives Blowfish with the default key, 1
// Blowfish with the user's key, 17 AES with the user's key. Both members are emptied first, so at
// most one is set afterwards. ClassifyFiles derives the cipher block from which one is set (16 for
// AES, 8 for Blowfish), and RunPipeline hands both to the prepare stage.
int32_t BackupAgent::LoadKeySchedules() {
  // 13. The key schedules of the type.
  m_blowfish.reset();
  m_aes.reset();
  if (m_encryptionType == 0) {
    m_blowfish = std::make_unique<BlowfishKeySchedule>();
    // The default key is a deployment setting; its absence is logged
    // where it is read.
    if (!InitDefaultBlowfishKey(*m_blowfish)) {
      // Later steps take a non-null schedule as ready for use, so one without a key must not stay
      // behind.
      m_blowfish.reset();
      return run_result::kResultNoUserKey;
    }
  } else if (m_encryptionType == kTypeUserKey || m_encryptionType == kTypeAes) {
    bool loaded = false;
    if (m_encryptionType == kTypeUserKey) {
      m_blowfish = std::make_unique<BlowfishKeySchedule>();
      loaded = LoadUserKey(true, m_blowfish.get(), nullptr, nullptr);
      if (!loaded) m_blowfish.reset();
    } else {
      m_aes = std::make_unique<AesKeySchedule>();
      loaded = LoadUserKey(true, nullptr, m_aes.get(), nullptr);
      if (!loaded) m_aes.reset();
    }
    if (!loaded) {
      wxLogError("User encryption set, but no key available");
      return run_result::kResultNoUserKey;
    }
  } else {
    // "Not set" ends up here too, when neither this machine nor the servers had a type.
    wxLogError("No encryption type set: %d", m_encryptionType);
    return run_result::kResultNoEncryptionType;
  }
  return 0;
}

// Compares the servers' device statuses with the seed state stored here and either returns or goes
// on to StartSeeding. The statuses are normalised in the caller's map. A return of 0 with no
// devices means a run without seeding; seedEnded then tells whether a seed was finished or
// cancelled just now.
int32_t BackupAgent::PrepareDataSeed(SeedStatusMap& statuses, SeedDeviceMap& devices, MemoryBuffer& seedKey,
                                     std::unique_ptr<BlowfishKeySchedule>& seedSchedule, bool& seedEnded,
                                     bool& seedContinuing) {
  seedEnded = false;
  seedContinuing = false;
  devices.clear();
  // 1.
  int32_t seedState = GetDataSeedState();
  const wxArrayString targetList = GetDataSeedTarget();
  // The set serves the lookups and drops duplicates; the list itself goes on to StartSeeding.
  const std::set<wxString> targets(targetList.begin(), targetList.end());
  // 2. The servers' statuses, normalised; the devices they have loaded.
  std::set<wxString> loaded;
  for (auto it = statuses.begin(); it != statuses.end();) {
    int32_t& status = it->second;
    // After this folding and the removals below, of the statuses 0 to 10 only 0, 2, 3 and 5 reach
    // the switch: 1 becomes 0, 4 and 10 become 5, and 6 to 9 leave the map.
    if (status == 1) status = 0;
    if (status == 4 || status == 10) status = 5;
    if (status == 6 || status == 9) {
      loaded.insert(it->first);
      // One loaded target is enough to move a seed under way to waiting. The new state is stored
      // at once and also selects the case that the switch below takes in this same run.
      if (seedState == kSeedSeeding && targets.count(it->first)) {
        seedState = kSeedWaitingForLoad;
        SetDataSeedState(seedState);
      }
      // Erasing yields the next entry, so the loop continues without advancing the iterator again.
      it = statuses.erase(it);
      continue;
    }
    if (status == 7 || status == 8) {
      it = statuses.erase(it);
      continue;
    }
    ++it;
  }
  // 3. What the servers say against what this machine does.
  switch (seedState) {
    // A single requested device (status 0) starts a seed even if other devices do not fit; those
    // are logged. With statuses of 0 and 5 seeding begins, with 5 alone the run ends with a
    // mismatch, and with none it goes on without a seed.
    case kSeedNone: {
      bool mismatch = false;
      bool requested = false;
      for (const auto& entry : statuses) {
        if (entry.second == 0) {
          requested = true;
          continue;
        }
        wxLogError("Server seed state is %d for device '%s', but client has no record of seed operation.",
                   entry.second, entry.first);
        mismatch = true;
      }
      if (!requested) return mismatch ? run_result::kResultSeedMismatch : 0;
      seedState = kSeedRequested;
      // Stored before the start is tried, so that a start that fails is taken up by the next run
      // in the requested state.
      SetDataSeedState(seedState);
      break;
    }
    case kSeedRequested: {
      bool mismatch = false;
      for (const auto& entry : statuses) {
        // Status 5 is refused here, unlike in the seeding case, because no seed has been started
        // on this machine yet.
        if (entry.second == 0 || entry.second == 2 || entry.second == 3) continue;
        wxLogError("Server seed state is %d for device '%s', but client has no record of seed operation.",
                   entry.second, entry.first);
        mismatch = true;
      }
      if (mismatch) return run_result::kResultSeedMismatch;
      break;
    }
    case kSeedSeeding: {
      bool mismatch = false;
      for (const auto& entry : statuses) {
        const int32_t status = entry.second;
        // A device that is merely requested is accepted even if it is not among the targets; 2, 3
        // and 5 must belong to one.
        if (status == 0) continue;
        if (status == 2 || status == 3 || status == 5) {
          if (targets.count(entry.first)) continue;
          wxLogError("Server claims client is seeding device '%s', but client has no record of seed device in "
                     "current seed operation.",
                     entry.first);
        } else {
          wxLogError("Server seed state is %d for device '%s', but client has no record of seed device in current "
                     "seed operation.",
                     status, entry.first);
        }
        mismatch = true;
      }
      if (mismatch) return run_result::kResultSeedMismatch;
      break;
    }
    // The outcomes of all targets are collected first and then ranked: an unexpected device or a
    // failed target ends in a mismatch, then a missing target cancels, then a waiting one freezes.
    // With one target missing and another at 5, the seed is therefore cancelled. Only when every
    // target is loaded does the seed complete.
    case kSeedWaitingForLoad: {
      bool canceled = false;
      bool frozen = false;
      bool failed = false;
      for (const wxString& target : targets) {
        // Loaded targets were taken out of the map above; without this test the lookup below would
        // count them as missing and cancel the seed. Targets at 7 or 8 were removed as well and do
        // count as missing.
        if (loaded.count(target)) continue;
        const auto status = statuses.find(target);
        if (status == statuses.end()) {
          wxLogMessage("Could not find device '%s'.  Data seed operation canceled.", target);
          canceled = true;
        } else if (status->second == 3 || status->second == 5) {
          wxLogMessage("Seed frozen state still waiting for device '%s' to be loaded.", target);
          frozen = true;
        } else {
          wxLogError("Data seed device '%s' in state %d while waiting for load to complete.", target, status->second);
          failed = true;
        }
      }
      for (const auto& entry : statuses) {
        if (targets.count(entry.first) || entry.second == 0) continue;
        wxLogError("Unexpected data seed device '%s' in state %d while waiting for load to complete.", entry.first,
                   entry.second);
        return run_result::kResultSeedMismatch;
      }
      if (failed) return run_result::kResultSeedMismatch;
      if (canceled) {
        SetDataSeedState(kSeedNone);
        SetSeedComplete(false);
        seedEnded = true;
        return 0;
      }
      if (frozen) return run_result::kResultSeedFrozen;
      SetDataSeedState(kSeedNone);
      SetSeedComplete(false);
      // Set on completion but not on cancellation: the change journal's pass in SyncChangeJournal
      // then runs a recovery of the file states.
      SetRecoverFileStates(true);
      seedEnded = true;
      return 0;
    }
    default:
      return 0;
  }
  // Only the requested and the seeding state get this far; the other cases have returned.
  return StartSeeding(seedState, targetList, devices, seedKey, seedSchedule, seedContinuing);
}

// Prepares the seed key and the devices, then reports both to the servers. Missing or unusable
// devices are left out and the rest go on; their error is returned only if no device remains.
// Otherwise the result is that of the report.
int32_t BackupAgent::StartSeeding(int32_t seedState, const wxArrayString& targetList, SeedDeviceMap& devices,
                                  MemoryBuffer& seedKey, std::unique_ptr<BlowfishKeySchedule>& seedSchedule,
                                  bool& seedContinuing) {
  // 4. Seeding (requested or under way).
  if (!(m_encryptionType & kTypeUserKey)) return run_result::kResultSeedNeedsUserKey;
  if (targetList.empty()) {
    wxLogError("dataseedstate is %d but dataseedtarget is empty", seedState);
    return run_result::kResultSeedMismatch;
  }
  // 5. The seed key: the stored one for a seed under way, else a new one.
  bool continuing = seedState == kSeedSeeding;
  if (continuing) {
    seedKey = GetSeedKey();
    // A stored key of the wrong length cannot carry the seed on: a new key is made and the seed
    // directories are emptied with it.
    if (seedKey.GetDataLen() != kSeedKeyLength) continuing = false;
  }
  if (!continuing) {
    seedKey.SetDataLen(0);
    if (const int generated = GenerateRandomBytes(seedKey, kSeedKeyLength)) return generated;
    // Stored so that a later run in the seeding state can load the same key and continue.
    SetSeedKey(seedKey);
  }
  // 6. The devices, each on a file system that keeps the store's hard links.
  int32_t result = 0;
  for (const wxString& target : targetList) {
    const wxString root = FindSeedDevice(target);
    if (root.empty()) {
      wxLogError("Unable to find data seed device '%s'.", target);
      // One absent device ends the continuation for all: the devices that are found are cleared in
      // step 7 and start anew.
      continuing = false;
      result = run_result::kResultSeedDeviceMissing;
      continue;
    }
    if (!SupportsHardLinks(GetFileSystemName(root))) {
      wxLogError("Data seed device '%s' at '%s' is not formatted NTFS.", target, root);
      continuing = false;
      result = run_result::kResultSeedDeviceUnusable;
      continue;
    }
    devices[target] = root;
    // The guard keeps a false from an earlier device; without it a later ready directory would
    // turn the continuation back on.
    if (continuing) continuing = IsSeedDirectoryReady(root);
  }
  // 7. A new seed starts from empty seed directories.
  if (!continuing) {
    for (auto it = devices.begin(); it != devices.end();) {
      if (!RemoveSeedDirectory(it->second)) {
        wxLogError("Failed to clear data seed device '%s' at '%s'.", it->first, it->second);
        it = devices.erase(it);
        result = run_result::kResultSeedDeviceUnusable;
        continue;
      }
      // The version is written only into a directory that was created; a device failing either
      // step is dropped from the map.
      if (!CreateSeedDirectory(it->second) || !WriteSeedClientVersion(it->second)) {
        it = devices.erase(it);
        result = run_result::kResultSeedDeviceUnusable;
        continue;
      }
      ++it;
    }
  }
  // The target list was not empty, so an empty map means that each target failed and result holds
  // the last such error, not 0.
  if (devices.empty()) return result;
  // 8. The servers learn the devices and the key.
  seedSchedule = std::make_unique<BlowfishKeySchedule>();
  // Made from the same key that the report sends. RunPipeline passes this schedule to the send
  // stage only when there is a seed writer.
  seedSchedule->SetKey(seedKey.GetData(), seedKey.GetDataLen());
  std::vector<wxString> serials;
  for (const auto& device : devices) serials.push_back(device.first);
  const int32_t reported =
      ReportSeedStart(m_connection, GetQualifiedUserName(), GetAccountPassword(), GetMachineId(), serials, seedKey);
  // The state moves to seeding only once the servers know the devices and the key. After a failed
  // report a requested seed stays requested and is started again from a new key.
  if (reported == 0) {
    seedContinuing = continuing;
    if (seedState == kSeedRequested) SetDataSeedState(kSeedSeeding);
  }
  return reported;
}

// Tries each stored share once and sorts it into one of the two sets. A failure does not end the
// run: it becomes a history message holding the system's error and the share's name.
void BackupAgent::ConnectNetworkShares(PathSet& unreachable, PathSet& connected, HistoryMessageList& messages) {
  NetworkShareCredentials credentials;
  PathSet shares;
  // No list is no shares to connect.
  static_cast<void>(credentials.ListShares(shares));
  for (const wxString& share : shares) {
    // A stop leaves the remaining shares in neither set.
    if (IsCurrentThreadCancelled()) return;
    const DWORD error = credentials.Connect(share);
    if (error != 0) {
      unreachable.insert(share);
      HistoryMessage message;
      message.messageId = kShareUnreachableMessage;
      message.intParam = static_cast<int64_t>(error);
      message.stringParam = share;
      messages.push_back(message);
    } else {
      connected.insert(share);
    }
  }
}

int32_t BackupAgent::LoadConfiguration() {
  // Set definitions added before the client was configured join the
  // configuration once it is: the first run after the sign-in takes them.
  if (IsConfigured()) {
    // The import comes before the clearing, which would otherwise drop the waiting definitions,
    // and before the store is opened below, so that this run already loads them.
    ImportEnqueuedSetDefinitions();
    ClearEnqueuedSetDefinitions();
  }
  try {
    m_configuration = std::make_unique<ConfigurationStore>(false);
  } catch (const wxSQLite3Exception& e) {
    wxLogError("Unable to load configuration: %s", e.GetMessage());
    // If the constructor throws, the assignment does not happen and an earlier configuration would
    // remain; emptying the pointer lets later steps see that there is none.
    m_configuration.reset();
    return run_result::kResultConfigurationUnavailable;
  }
  return 0;
}

// Checks the current connection against the rules in their stored order. A matching rule that
// permits the backup does not end the search, so the first one that forbids it decides. The size
// is m_totalBytes as it stands at the time of the call.
int32_t BackupAgent::CheckMobileRules() {
  if (!m_configuration) return 0;
  NetworkConditions conditions;
  ReadNetworkConditions(conditions);
  for (const NetworkRule& rule : m_configuration->networkRules) {
    if (!rule.Matches(conditions.carrier, conditions.bearer)) continue;
    if (!rule.allow_auto_backups) return run_result::kResultMobileNoAutomatic;
    // A limit of -1 means none, and a total equal to the limit passes: with a limit of 1000, 1000
    // bytes may go and 1001 may not.
    if (rule.disallow_backups_larger_than != -1 && rule.disallow_backups_larger_than < m_totalBytes) {
      wxLogVerbose("Unable to backup %lld bytes due to mobile rule requiring less than %lld bytes",
                   static_cast<long long>(m_totalBytes), static_cast<long long>(rule.disallow_backups_larger_than));
      return run_result::kResultMobileTooLarge;
    }
  }
  return 0;
}

// Has the handler's log-processing thread bring in the journal's changes, using this run's
// manifest. Returns 0 when no handler exists and also when the pass failed in the change monitor's
// client; a stop and other errors are passed on.
int32_t BackupAgent::SyncChangeJournal() {
  FilterHandler* handler = FilterHandler::Instance();
  if (!handler) {
    // Only a service without its change monitor client gets here.
    wxLogVerbose("No change-journal pass: the log-processing thread is not running");
    return 0;
  }
  // The callback brackets a recovery for the clients: the start code is announced as the wait's
  // start, any other code as its end.
  const int32_t result = handler->RequestPass(GetStopEvent(), m_manifest.get(), [this](int32_t code) {
    Broadcast(code == kRecoveryWaitStarted ? PipeCode::kChangeLogWaitStarted : PipeCode::kChangeLogWaitEnded);
  });
  // Tested first so that a stop is passed on as such, whatever the classification below would make
  // of it.
  if (result == foundation_result::kResultStopped) return foundation_result::kResultStopped;
  // The client's own failures have started (or scheduled) the recovery of
  // the file states that the pass waited for: the run goes on.
  if (result != 0 && !changes_result::IsFilterClientResult(result)) return result;
  if (result != 0) wxLogWarning("The change journal's pass ended with 0x%08x; the file states were recovered",
                                static_cast<uint32_t>(result));
  return 0;
}
