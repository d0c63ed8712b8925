/*
 * Runs the service's account requests, each on a thread of its own, so that the caller doesn't
 * wait for servers or network shares. A thread gets its input when it is constructed, is started
 * through StartAccountThread() and is then owned by one process-wide set until it has ended or
 * StopAccountThreads() is called. Most of them open their own ServerConnection, and all but the
 * encryption change post their answer through a PipeReplyTo. The threads also work together
 * through the stored settings: the sign-in writes the account the others use, and respects an
 * encryption choice not yet sent.
 */
#include "backup/service/AccountThreads.h"

#include "backup/changes/FilterLogUpdater.h"
#include "backup/protocol/EncryptionRequests.h"
#include "backup/protocol/MachineInfoRequest.h"
#include "backup/protocol/MachineListRequests.h"
#include "backup/protocol/ManifestCommands.h"
#include "backup/protocol/SeedStatusRequests.h"
#include "backup/protocol/ServerConfigRequest.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/run/RunResults.h"
#include "backup/service/ServiceResults.h"
#include "common/foundation/PlatformInfo.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/ConfigDatabase.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/KeyList.h"
#include "common/settings/KeySources.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/NetworkShareCredentials.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SeedDevices.h"
#include "common/settings/ServerConfiguration.h"
#include "common/settings/SettingsResults.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/UserKeys.h"
#include "common/state/FileStateStore.h"
#include "common/state/SqliteManifest.h"
#include "common/transport/FetchEncryptionKey.h"
#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"
#include "common/transport/LoginTokenResultPipeMessage.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "platform/files.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// The servers' encryption type 1 (a key of the user's own) becomes the
// local type 17 (AES with that key).
constexpr int32_t kOwnKeyAes = 17;

// The account threads the service runs, and those that have ended.
class AccountThreadSet {
 public:
  // Takes ownership in any case: a null thread, or one that can't be created or run, gives false
  // and is destroyed here. Each start also clears away the threads that ended since the last one,
  // so the set doesn't grow with every request.
  bool Start(std::unique_ptr<WorkerThread> thread) {
    std::vector<std::unique_ptr<WorkerThread>> ended;
    {
      // Ended threads are only moved out under the lock; their destructors run after it is
      // released, so that a join never holds up other callers.
      std::lock_guard<std::mutex> guard(m_lock);
      TakeEnded(ended);
    }
    ended.clear();  // joins threads that have ended: no wait
    if (!thread || thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    m_threads.push_back(std::move(thread));
    return true;
  }
  // The list is emptied under the lock and the threads are stopped outside it, so a slow one
  // doesn't block the set.
  void StopAll() {
    std::vector<std::unique_ptr<WorkerThread>> all;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      all = std::move(m_threads);
      m_threads.clear();
    }
    // All are asked to stop before the first is waited for, so they wind down side by side and the
    // total wait is about that of the slowest, not the sum.
    for (auto& thread : all) thread->RequestStop();
    for (auto& thread : all) thread->Delete();
  }

 private:
  // The caller must hold m_lock, and must destroy what it gets in `ended` after releasing it.
  // Since erase() already gives the next element, the iterator is advanced only when nothing was
  // taken out.
  void TakeEnded(std::vector<std::unique_ptr<WorkerThread>>& ended) {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      if ((*it)->GetState() == WorkerThread::Exited) {
        ended.push_back(std::move(*it));
        it = m_threads.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex m_lock;
  std::vector<std::unique_ptr<WorkerThread>> m_threads;
};

// Created at first use and deliberately not deleted: no destructor joins threads while the process
// exits, so they have to be stopped through StopAccountThreads().
AccountThreadSet& Threads() {
  static AccountThreadSet* threads = new AccountThreadSet;
  return *threads;
}

// The data length leaves out the terminator: "abc" gives 3 bytes in a buffer made for 4. Empty
// text gives a buffer with no data.
MemoryBuffer Utf8Bytes(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  MemoryBuffer bytes(utf8.length() + 1);
  if (utf8.length() > 0) bytes.AppendData(utf8.data(), utf8.length());
  return bytes;
}

// Two empty buffers are equal; memcmp is skipped for them, as it must not be given a null pointer
// even for a length of 0.
bool SameBytes(const MemoryBuffer& a, const MemoryBuffer& b) {
  return a.GetDataLen() == b.GetDataLen() &&
         (a.GetDataLen() == 0 || std::memcmp(a.GetData(), b.GetData(), a.GetDataLen()) == 0);
}

// Before the user key is deleted on the servers' word, it goes among the
// legacy keys: older backups stay readable, and the only copy of the key
// is not lost to a single server answer.
void KeepUserKeyAmongLegacyKeys() {
  MemoryBuffer key;
  // Without a key that can be loaded there is nothing to keep, and nothing is deleted. This is the
  // usual way out when the machine has no user key.
  if (!LoadUserKey(false, nullptr, nullptr, &key)) return;
  KeyList keys;
  const MemoryBuffer stored = GetAccountUserInfoSection().GetEncryptedBinary("legacy_keys", MemoryBuffer(0));
  // A list that can't be read is kept as none: the user's key joins it.
  if (stored.GetDataLen() > 0) static_cast<void>(ParseKeyList(stored, keys));
  // A key already in the list is neither added nor saved again, so repeated sign-ins don't pile up
  // copies.
  const bool known = std::any_of(keys.begin(), keys.end(), [&](const MemoryBuffer& k) { return SameBytes(k, key); });
  if (!known) keys.Add(key);
  if (!known && !SaveLegacyKeys(keys)) {
    wxLogWarning("Unable to keep the user encryption key among the legacy keys; the key is left in place.");
    return;
  }
  wxLogWarning("Server asked to drop the user encryption key; it is kept among the legacy keys.");
  // Reached only when the key was already in the list or has just been saved there. The deletion
  // must stay behind the save: the other way round, a failed save would lose the key.
  DeleteUserKey();
}

}  // namespace

// Without a queue there is nobody to answer, and the message is destroyed here.
void PipeReplyTo::Post(std::unique_ptr<PipeMessageBase> message) const {
  if (m_queue) PostConnectionMessage(*m_queue, m_key, std::move(message));
}

bool StartAccountThread(std::unique_ptr<WorkerThread> thread) { return Threads().Start(std::move(thread)); }

void StopAccountThreads() { Threads().StopAll(); }

// The client gets both a result of the program's own and the raw system error: 0 gives 0 and 0,
// while error 53 gives kResultShareUnreachable with 53 beside it.
std::unique_ptr<PipeMessage> ShareCheckAnswer(const wxString& share, uint32_t result) {
  return std::make_unique<PipeMessage>(PipeCode::kValidateShareCredentialsResult,
                                       result == 0 ? 0 : run_result::kResultShareUnreachable, 0,
                                       static_cast<int32_t>(result), share);
}

// --- LoginThread ------------------------------------------------------------------

LoginThread::LoginThread(const LoginPipeMessage& message, PipeReplyTo replyTo, std::vector<wxString> languages)
    : m_replyTo(replyTo),
      m_userName(message.GetUserName()),
      m_credential(message.GetCredential()),
      m_setup(message.IsSetup()),
      m_machineToReplace(message.GetMachineToReplace()),
      m_languages(std::move(languages)) {
  // The stored password stands in for an empty one only for the stored user and outside setup.
  // Another user name with no password is sent as it came, never with the stored account's
  // password.
  if (m_credential.GetDataLen() == 0 && !m_setup && m_userName == GetAccountUserName())
    m_credential = GetAccountPassword();
}

// The thread has to end here, while the members Entry() works with still exist; the base class's
// destructor would run after they are gone. The other threads' destructors do the same.
LoginThread::~LoginThread() { Delete(); }

void LoginThread::Reply(std::unique_ptr<PipeMessageBase> message) { m_replyTo.Post(std::move(message)); }

// Used for failures only. It carries no machine keys, and the quota values are those SignIn() had
// reached when it gave up.
void LoginThread::Answer(int32_t result) {
  Reply(std::make_unique<LoginResultPipeMessage>(result, m_quota, m_quotaUsed, m_encryptionType, MachineKeyMap(),
                                                 m_downloadedKey));
}

WorkerThread::ExitCode LoginThread::Entry() {
  // Read before anything can fail, so that a failure's answer carries the local type as it was
  // before the sign-in.
  m_encryptionType = GetEncryptionType();
  const int32_t result = SignIn();
  if (result != 0) Answer(result);
  return nullptr;
}

// The sign-in's steps; a non-zero result is answered by the caller, 0 means
// the answer went already.
int32_t LoginThread::SignIn() {
  ServerConnection connection;
  connection.preferredLanguages = m_languages;
  const wxString user = QualifyUserName(m_userName);
  const MachineIdentityValues machine = CurrentMachineIdentity();

  // The replacement comes first, and its failure ends the sign-in before any setting has been
  // changed.
  if (!m_machineToReplace.empty()) {
    const int32_t replaced = RequestReplaceMachine(connection, user, m_credential, machine, m_machineToReplace);
    if (replaced != 0) return replaced;
  }

  int64_t quota = 0;
  int32_t serverType = kEncryptionTypeNotSet;
  int32_t result =
      RequestMachineInfo(connection, user, m_credential, machine, GetRegion(), GetCountry(), quota, serverType, wxString());
  if (result == protocol_result::kResultUnexpectedReply) {
    wxLogError("Server didn't properly respond to login request: 0x%08x", static_cast<unsigned>(result));
    return result;
  }
  if (result != 0) return result;

  // A quota of -1 means there is none: the used space isn't asked for, and -1 is stored as it is,
  // not multiplied. Otherwise the settings hold 1024 times the servers' number, while the answer
  // carries that number itself: a quota of 5 is stored as 5120 and answered as 5.
  if (quota != -1) {
    int64_t used = 0;
    result = GetSpaceUsed(connection, user, m_credential, machine.machineId, used);
    if (result != 0) return result;
    m_quota = quota;
    m_quotaUsed = used;
    SetQuota(quota * 1024);
    SetQuotaUsed(used * 1024);
  } else {
    m_quota = -1;
    m_quotaUsed = 0;
    SetQuota(-1);
    SetQuotaUsed(0);
  }

  // The account is stored only once the servers have accepted it, so a refused sign-in leaves the
  // old name and password in place. It must also happen before the requests below, which use
  // GetQualifiedUserName() and no longer the local `user`.
  SetAccountUserName(m_userName);
  SetAccountPasswordBytes(m_credential);

  if (m_setup) {
    SetConfigMTime(wxInvalidDateTime);
    const wxString oldSite = GetSite();
    wxString tempFile;
    int64_t downloaded = 0;
    wxString site;
    wxString dataRedirect;
    ServerConfigOutputs outputs;
    outputs.tempFilePath = &tempFile;
    outputs.downloadedBytes = &downloaded;
    outputs.site = &site;
    outputs.dataRedirect = &dataRedirect;
    result = RequestServerConfig(connection, GetQualifiedUserName(), machine.machineId, wxString(), GetRegion(),
                                 GetCountry(), outputs);
    if (result != 0) {
      wxLogError("Unable to retrieve server configuration: 0x%08x", static_cast<unsigned>(result));
      return result;
    }
    // An empty name means that the servers sent no redirect, and the name already in use is no
    // change; in both cases the connection stays as it is.
    const bool siteChanged = !site.empty() && site != oldSite;
    if (siteChanged) {
      wxLogVerbose("Received redirect from site '%s' to site '%s'", oldSite, site);
      SetSite(site);
    }
    const bool hostChanged = !dataRedirect.empty() && dataRedirect != GetThost();
    if (hostChanged) SetThost(dataRedirect);
    // The new names are stored before the hosts are resolved again, and the same connection then
    // serves the manifest and key requests below.
    if (siteChanged || hostChanged) {
      connection.CloseSockets(!siteChanged);
      connection.ResolveHosts();
    }
    // No bytes means there is nothing to apply, which is no error; bytes without a file are one.
    if (downloaded > 0) {
      if (tempFile.empty()) {
        wxLogError("Unable to retrieve server configuration: have a file length, but no file.");
        return protocol_result::kResultUnexpectedReply;
      }
      // A database that can't be checked is the merge's to refuse below.
      static_cast<void>(ConfigurationStore::CheckDatabase(wxString(), true));
      const int32_t applied = ApplyServerConfiguration(tempFile, wxString(), true);
      // The downloaded file is deleted whether or not it could be applied, before any of the
      // returns below.
      DeleteDatabaseFile(tempFile);
      if (applied != 0) wxLogError("Unable to apply server configuration: 0x%08x", static_cast<unsigned>(applied));
      // The store answers a configuration that needs a newer client with
      // its upgrade code; clients know that case as -19.
      if (applied == settings_result::kResultServerConfigurationNeedsUpgrade)
        return service_result::kResultConfigurationNeedsNewerClient;
    }

    // Read after the servers' configuration has been applied, so that key sources it has just set
    // count for this sign-in. Without the parameter `sources` stays 0 and no key is fetched.
    uint32_t sources = 0;
    wxString keyUrl;
    {
      ConfigDatabase config(wxString(), false);
      wxString text;
      bool forced = false;
      if (config.GetStringParam(kAllowedKeySourcesParam, text, forced)) sources = ParseKeySources(text);
      // No value leaves the address empty: the fetch below then fails.
      if (sources & kKeySourceUrl) static_cast<void>(config.GetStringParam(kEncryptionKeyUrlParam, keyUrl, forced));
    }
    // The bit test asks whether the address is among the allowed sources, the comparison whether
    // it is the only one. A failed fetch ends the sign-in only in the second case; with another
    // source allowed, the sign-in goes on.
    if (sources & kKeySourceUrl) {
      if (!FetchEncryptionKey(keyUrl, m_downloadedKey, nullptr) && sources == kKeySourceUrl)
        return service_result::kResultConfigurationNeedsNewerClient;
    }

    // The first manifest is not a condition for signing in: failing to open or receive it leaves a
    // warning, and the steps below still run.
    SqliteManifestRef manifest = OpenManifest(wxString(), false);
    if (manifest && manifest->IsOpen()) {
      const int32_t received =
          ReceiveManifest(connection, GetQualifiedUserName(), m_credential, machine.machineId, *manifest, nullptr);
      if (received != 0)
        wxLogWarning("Failed to retrieve initial manifest from servers: 0x%08x", static_cast<unsigned>(received));
    } else {
      wxLogWarning("Unable to get local manifest during login activation.");
    }
  }

  // The account and quota are stored by now and stay so when this result is returned.
  if (!GetServerSupport() && IsServerOs()) return run_result::kResultServerOs;

  int32_t type = GetEncryptionType();
  // Bit 0 of the local type says that the user has an own key, and only that bit is compared with
  // the servers' type. With servers at 1, a local 17 matches (17 & 1 = 1) and stays, while a local
  // 16 becomes 17; with servers at 0, a local 17 becomes 0. While GetSetEncrypt() is set, the
  // local choice has yet to reach the servers through SetEncryptionThread, so it wins.
  if ((type & 1) != serverType && serverType != kEncryptionTypeNotSet && !GetSetEncrypt()) {
    const int32_t newType = serverType == 1 ? kOwnKeyAes : serverType;
    wxLogMessage("Server encryption %d does not match local encryption %d; setting to match.", newType, type);
    SetEncryptionType(static_cast<uint32_t>(newType));
    type = newType;
  }
  // Kept apart from `type` because the missing-key flag belongs in the answer only and must not
  // get into the stored setting.
  int32_t answered = type;
  if (type & 1) {
    // With no place given for the key, the call only tells whether it can be loaded.
    if (!LoadUserKey(false, nullptr, nullptr, nullptr)) {
      wxLogWarning("User encryption set, but key is missing.");
      answered = static_cast<int32_t>(static_cast<uint32_t>(type) | LoginResultPipeMessage::kUserKeyMissing);
      // The store logs a failure; the answer tells the client of the
      // missing key all the same.
      static_cast<void>(FileStateStore().ResetAllStates());
      // A failure to clear the filter log is logged and goes no further, so the client still gets
      // its answer.
      try {
        FilterLogUpdater().Clear();
      } catch (const FilterLogUpdaterException& error) {
        wxLogError("%s", error.GetMessage());
      }
    }
  } else {
    // Runs at every sign-in without an own key, not just when the type has changed; with no user
    // key left it does nothing.
    KeepUserKeyAmongLegacyKeys();
  }

  MachineKeyMap keys;
  if (m_setup) {
    // Keys that can't be fetched cost a warning, not the sign-in. Outside setup the answer carries
    // an empty map.
    const int32_t fetched = RequestEncryptionKeys(connection, GetQualifiedUserName(), m_credential, keys);
    if (fetched != 0) wxLogWarning("Unable to retrieve encryption keys: 0x%08x", static_cast<unsigned>(fetched));
  }
  Reply(std::make_unique<LoginResultPipeMessage>(0, m_quota, m_quotaUsed, answered, std::move(keys), m_downloadedKey));
  return 0;
}

// --- RequestLoginTokenThread ----------------------------------------------------

RequestLoginTokenThread::RequestLoginTokenThread(PipeReplyTo replyTo) : m_replyTo(replyTo) {}

RequestLoginTokenThread::~RequestLoginTokenThread() { Delete(); }

WorkerThread::ExitCode RequestLoginTokenThread::Entry() {
  ServerConnection connection;
  wxString link;
  const int32_t result = RequestLoginHref(connection, GetQualifiedUserName(), GetAccountPassword(), link);
  // The servers' "INVALID PASSWORD": the stored one is of no more use.
  if (result == 4) SetAccountPassword(wxString());
  // The answer goes out on failure too, with an empty link, so the client isn't left waiting.
  m_replyTo.Post(std::make_unique<LoginTokenResultPipeMessage>(result, result == 0 ? link : wxString()));
  return nullptr;
}

// --- SetEncryptionThread --------------------------------------------------------

SetEncryptionThread::~SetEncryptionThread() { Delete(); }

// Sends the local encryption type to the servers and posts no answer. The key goes along only if
// escrow was asked for and the key can be loaded.
WorkerThread::ExitCode SetEncryptionThread::Entry() {
  wxLogMessage("Setting encryption type on servers...");
  MemoryBuffer key;
  const bool sendKey = GetEscrow() && LoadUserKey(false, nullptr, nullptr, &key);
  ServerConnection connection;
  const int32_t result = RequestSetMachineEncryption(connection, GetQualifiedUserName(), GetAccountPassword(),
                                                     GetMachineId(), GetEncryptionType(), sendKey ? &key : nullptr,
                                                     wxString());
  // The flags are cleared only once the servers have accepted. After a failure they stay set, and
  // LoginThread goes on keeping the local type over the servers'.
  if (result == 0) {
    SetSetEncrypt(false);
    SetEscrow(false);
  }
  return nullptr;
}

// --- CancelDataSeedThread -------------------------------------------------------

CancelDataSeedThread::CancelDataSeedThread(PipeReplyTo replyTo) : m_replyTo(replyTo) {}

CancelDataSeedThread::~CancelDataSeedThread() { Delete(); }

// The client sees step 1 before the devices are searched, step 2 before the servers are asked, and
// then the result, which is posted on failure as well.
WorkerThread::ExitCode CancelDataSeedThread::Entry() {
  m_replyTo.Post(std::make_unique<PipeMessage>(PipeCode::kCancelDataSeedProgress, int64_t{1}));
  for (const wxString& target : GetDataSeedTarget()) {
    // An empty root means that the device isn't connected; it is passed over, and the seed can be
    // canceled without it.
    const wxString root = FindSeedDevice(target);
    // A directory left behind is not the seed any more once its status is
    // canceled below.
    if (!root.empty()) static_cast<void>(RemoveSeedDirectory(root));
  }
  m_replyTo.Post(std::make_unique<PipeMessage>(PipeCode::kCancelDataSeedProgress, int64_t{2}));
  ServerConnection connection;
  const int32_t result = ReportSeedCanceled(connection, GetQualifiedUserName(), GetAccountPassword(), GetMachineId());
  if (result != 0) {
    wxLogError("Server didn't properly respond to cancel seeding request: 0x%08x", static_cast<uint32_t>(result));
  } else {
    // The local state is reset only after the servers have agreed, so a failed cancellation leaves
    // the seed as it was here and can be asked for again.
    SetDataSeedState(0);
  }
  m_replyTo.Post(std::make_unique<PipeMessage>(PipeCode::kCancelDataSeedResult, result));
  return nullptr;
}

// --- GetMachinesThread ----------------------------------------------------------

GetMachinesThread::GetMachinesThread(const GetMachinesPipeMessage& message, PipeReplyTo replyTo)
    : m_message(message), m_replyTo(replyTo) {}

GetMachinesThread::~GetMachinesThread() { Delete(); }

WorkerThread::ExitCode GetMachinesThread::Entry() {
  ServerConnection connection;
  MachineList machines;
  // Works with the name and password from the message, not the stored account, and stores neither,
  // so a client can list the machines of an account before signing in.
  const int32_t result = RequestMachineList(connection, QualifyUserName(m_message.GetUserName()),
                                            Utf8Bytes(m_message.GetPassword()), CurrentMachineIdentity(), &machines);
  if (result != 0) {
    wxLogError("Server didn't properly respond to get machines request: 0x%08x", static_cast<unsigned>(result));
    // A failed request may have filled part of the list; the client gets an empty one with the
    // error.
    machines.clear();
  }
  m_replyTo.Post(std::make_unique<GetMachinesResultPipeMessage>(result, std::move(machines)));
  return nullptr;
}

// --- ValidateShareCredentialsThread ---------------------------------------------

ValidateShareCredentialsThread::ValidateShareCredentialsThread(const wxString& share, const wxString& user,
                                                               const wxString& password, PipeReplyTo replyTo)
    : m_share(share), m_user(user), m_password(password), m_replyTo(replyTo) {}

ValidateShareCredentialsThread::~ValidateShareCredentialsThread() { Delete(); }

WorkerThread::ExitCode ValidateShareCredentialsThread::Entry() {
  // The system's error code is passed on as it is; ShareCheckAnswer() turns it into the result the
  // client gets.
  const DWORD result = ConnectNetworkShare(m_share, m_user, m_password);
  m_replyTo.Post(ShareCheckAnswer(m_share, result));
  return nullptr;
}
