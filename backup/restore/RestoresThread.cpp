#include "backup/restore/RestoresThread.h"

#include "backup/restore/RestoreLogTexts.h"
#include "backup/restore/RestoreResults.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/UserKeys.h"
#include "common/state/RestoreStore.h"
#include "common/state/StateResults.h"
#include "platform/security.h"

#include <wx/log.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kRunPollMs = 100;
constexpr int32_t kEncryptionDefault = 0;
constexpr int32_t kEncryptionBlowfish = 1;
constexpr int32_t kEncryptionAes = 17;

std::unique_ptr<BlowfishKeySchedule> BlowfishOf(const MemoryBuffer& key) {
  auto schedule = std::make_unique<BlowfishKeySchedule>();
  schedule->SetKey(key.GetData(), std::min(key.GetDataLen(), kMaxUserKeyLength));
  return schedule;
}

std::unique_ptr<AesKeySchedule> AesOf(const MemoryBuffer& key, bool encrypt) {
  auto schedule = std::make_unique<AesKeySchedule>();
  schedule->SetKey(key.GetData(), encrypt);
  return schedule;
}

}  // namespace

// --- The current restore run ---------------------------------------------------

RestoreAgentSlot::~RestoreAgentSlot() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_agent) Forget();
}

bool RestoreAgentSlot::Start(std::unique_ptr<RestoreAgent> agent) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_agent) {
    m_agent->Wait();
    Forget();
  }
  if (agent->Create() != wxTHREAD_NO_ERROR || agent->Run() != wxTHREAD_NO_ERROR) return false;
  m_agent = std::move(agent);
  // The run control stops the restore run through its own pointer.
  Tell(m_agent.get());
  return true;
}

void RestoreAgentSlot::Forget() {
  // The run control lets go of the agent before it is deleted: a stop it
  // is making holds its lock while it touches the agent.
  Tell(nullptr);
  m_agent.reset();
}

void RestoreAgentSlot::Reap() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_agent) return;
  m_agent->Wait();
  Forget();
}

bool RestoreAgentSlot::Stop(int32_t reason) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_agent) return false;
  m_agent->SetStopReason(reason);
  m_agent->Delete();
  Forget();
  return true;
}

bool RestoreAgentSlot::RequestStop(int32_t reason) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_agent) return false;
  m_agent->SetStopReason(reason);
  m_agent->RequestStop();
  return true;
}

bool RestoreAgentSlot::IsRunning() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_agent && m_agent->IsAlive();
}

// --- Keys and requesters -----------------------------------------------------------

bool BuildRestoreKeys(int32_t encryptionType, const wxString& queuedKey, RestoreKeys& keys) {
  if (encryptionType != kEncryptionDefault && encryptionType != kEncryptionBlowfish &&
      encryptionType != kEncryptionAes)
    return false;
  // Another machine's files open with that machine's key: the one queued
  // with the request is tried before the account's own.
  MemoryBuffer queued;
  if (!queuedKey.empty()) {
    queued = Base64Decode(queuedKey);
    if (queued.GetDataLen() == 0) wxLogWarning(restore_text::kUnreadableKey);
  }
  if (queued.GetDataLen() > 0) {
    keys.blowfish.push_back(BlowfishOf(queued));
    if (queued.GetDataLen() >= AesKeySchedule::kKeyLength) {
      keys.aesDecrypt = AesOf(queued, false);
      keys.aesEncrypt = AesOf(queued, true);
    }
  }
  if (encryptionType != kEncryptionDefault) {
    auto user = std::make_unique<BlowfishKeySchedule>();
    if (LoadUserKey(false, user.get(), nullptr, nullptr)) keys.blowfish.push_back(std::move(user));
    for (auto& legacy : LoadLegacyKeys()) keys.blowfish.push_back(std::move(legacy));
  }
  auto builtIn = std::make_unique<BlowfishKeySchedule>();
  {
    // Beside the user's key the built-in one is only the last try, for
    // files of an older encryption type: a deployment without it restores
    // the user's files all the same, and each restore saying so would fill
    // the log with errors of runs that went well. Alone, it is the key of
    // the data, and its absence is an error worth its line.
    std::optional<ThreadLogNull> quiet;
    if (encryptionType != kEncryptionDefault) quiet.emplace();
    if (InitDefaultBlowfishKey(*builtIn)) keys.blowfish.push_back(std::move(builtIn));
  }
  if (encryptionType == kEncryptionAes && !keys.aesDecrypt) {
    auto decrypt = std::make_unique<AesKeySchedule>();
    auto encrypt = std::make_unique<AesKeySchedule>();
    if (LoadUserKey(false, nullptr, decrypt.get(), nullptr) && LoadUserKey(true, nullptr, encrypt.get(), nullptr)) {
      keys.aesDecrypt = std::move(decrypt);
      keys.aesEncrypt = std::move(encrypt);
    }
  }
  return true;
}

bool RequesterUid(const wxString& sid, uint32_t& uid) {
  if (sid.empty()) return false;
  return platform::UidFromSidString(sid.ToStdWstring(), uid);
}

bool RestoreRightsUid(const wxString& requesterSid, const RestoreAsker& asker, uint32_t& uid) {
  uint32_t requester = 0;
  if (!RequesterUid(requesterSid, requester)) return false;
  if (!asker.administrator) {
    // Whatever the row claims, an ordinary user restores as himself.
    uid = asker.uid;
  } else if (requester == 0 && asker.uid != 0) {
    // An administrator restores for others, never with more than his own
    // rights: a row that names root runs as the administrator who asked.
    uid = asker.uid;
  } else {
    uid = requester;
  }
  return true;
}

// --- Askers ------------------------------------------------------------------------------

void RestoreAskers::Add(const RestoreAsker& asker) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_waiting.push_back(asker);
}

bool RestoreAskers::HasWaiting() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return !m_waiting.empty();
}

void RestoreAskers::Claim(const std::vector<RestoreStore::PendingRestore>& pending) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::map<int64_t, RestoreAsker> kept;
  for (const RestoreStore::PendingRestore& request : pending) {
    const auto claimed = m_claims.find(request.restoreId);
    if (claimed != m_claims.end()) {
      kept.insert(*claimed);
      continue;
    }
    if (m_waiting.empty()) continue;
    // The row's requester is only a claim, but where it names one of the
    // askers it tells which of several asked for it.
    const RestoreAsker* owner = &m_waiting.front();
    uint32_t requester = 0;
    if (RequesterUid(request.requester, requester)) {
      const auto named = std::find_if(m_waiting.begin(), m_waiting.end(),
                                      [requester](const RestoreAsker& asker) { return asker.uid == requester; });
      if (named != m_waiting.end()) owner = &*named;
    }
    kept[request.restoreId] = *owner;
  }
  m_claims = std::move(kept);
  m_waiting.clear();
}

bool RestoreAskers::Find(int64_t restoreId, RestoreAsker& asker) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto claimed = m_claims.find(restoreId);
  if (claimed == m_claims.end()) return false;
  asker = claimed->second;
  return true;
}

void RestoreAskers::Forget(int64_t restoreId) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_claims.erase(restoreId);
}

RestoreAskers& CurrentRestoreAskers() {
  static RestoreAskers askers;
  return askers;
}

// --- The thread ----------------------------------------------------------------------

RestoresThread::RestoresThread(HANDLE restoreMutex, RestoreAgentSlot& agents, RestoreAskers& askers,
                               BroadcastQueue* queue)
    : m_restoreMutex(restoreMutex), m_agents(agents), m_askers(askers), m_queue(queue) {}

RestoresThread::~RestoresThread() { Delete(); }

void RestoresThread::ReleaseMutex() { ReleaseSemaphore(m_restoreMutex, 1, nullptr); }

bool RestoresThread::Wake() {
  std::lock_guard<std::mutex> guard(m_wakeLock);
  if (m_ending) return false;
  m_again = true;
  return true;
}

void RestoresThread::ClaimWaiting() {
  RestoreStore store;
  std::vector<RestoreStore::PendingRestore> pending;
  // A queue that can't be read now is read at the next look.
  if (store.GetPendingRestores(pending)) m_askers.Claim(pending);
}

bool RestoresThread::RunNextRestore() {
  if (WaitForSingleObject(m_restoreMutex, 0) != WAIT_OBJECT_0) return true;
  RestoreStore store;
  m_agents.Reap();

  // The oldest pending request that a client has asked for.
  std::vector<RestoreStore::PendingRestore> pending;
  if (!store.GetPendingRestores(pending)) {
    ReleaseMutex();
    return false;
  }
  m_askers.Claim(pending);
  int64_t restoreId = 0;
  RestoreAsker asker;
  const auto asked = std::find_if(pending.begin(), pending.end(), [&](const RestoreStore::PendingRestore& request) {
    return m_askers.Find(request.restoreId, asker);
  });
  if (asked == pending.end()) {
    ReleaseMutex();
    return false;
  }
  restoreId = asked->restoreId;
  m_askers.Forget(restoreId);

  std::vector<RestoreFileEntry> files;
  wxString machineId;
  wxString queuedKey;
  wxString requester;
  int32_t flags = 0;
  if (!store.StartRestore(restoreId, files, machineId, queuedKey, flags, requester)) {
    ReleaseMutex();
    return false;
  }

  uint32_t uid = 0;
  if (!RestoreRightsUid(requester, asker, uid)) {
    // Without its user the request could only run as root: refused, and
    // the next one is taken (unless the refusal can't be recorded).
    wxLogError(restore_text::kUnknownRequester, static_cast<long long>(restoreId),
               requester.empty() ? wxString("none") : requester);
    const bool recorded = store.CompleteRestore(restoreId, state_result::kResultRequesterUnknown, false);
    ReleaseMutex();
    return recorded;
  }
  uint32_t named = 0;
  if (RequesterUid(requester, named) && named != uid)
    wxLogWarning(restore_text::kAskerRights, static_cast<long long>(restoreId), requester,
                 static_cast<unsigned>(asker.uid), static_cast<unsigned>(uid));

  RestoreKeys keys;
  if (!BuildRestoreKeys(GetEncryptionType(), queuedKey, keys)) {
    wxLogError(restore_text::kNoEncryption);
    // Without encryption no request can run: the thread stops whether or
    // not the refusal was recorded (the store logs that).
    static_cast<void>(store.CompleteRestore(restoreId, restore_result::kResultNoKey, false));
    ReleaseMutex();
    return false;
  }

  auto agent = std::make_unique<RestoreAgent>(std::move(files), restoreId, machineId, std::move(keys), m_queue,
                                              m_restoreMutex, flags, wxString(platform::UserSidString(uid)));
  if (!m_agents.Start(std::move(agent))) {
    ReleaseMutex();
    return false;
  }
  return true;
}

void RestoresThread::WaitForRun() {
  // The run releases the mutex as it ends. A command 51 meanwhile is given
  // its requests at once, so that what it claims is what was queued when
  // it asked.
  for (;;) {
    if (WaitForSingleObject(m_restoreMutex, 0) == WAIT_OBJECT_0) {
      ReleaseMutex();
      return;
    }
    if (m_askers.HasWaiting()) ClaimWaiting();
    if (TestDestroy() || !InterruptibleSleep(kRunPollMs)) return;
  }
}

WorkerThread::ExitCode RestoresThread::Entry() {
  for (;;) {
    for (;;) {
      if (TestDestroy()) return nullptr;
      if (!RunNextRestore()) break;
      WaitForRun();
    }
    if (TestDestroy()) return nullptr;
    // A command 51 that came while the queue was being emptied looks again.
    std::lock_guard<std::mutex> guard(m_wakeLock);
    if (!m_again) {
      m_ending = true;
      return nullptr;
    }
    m_again = false;
  }
}

// --- The part ----------------------------------------------------------------------------

RestoresPart::RestoresPart(HANDLE restoreMutex, RestoreAgentSlot& agents, RestoreAskers& askers,
                           BroadcastQueue* queue)
    : m_restoreMutex(restoreMutex), m_agents(agents), m_askers(askers), m_queue(queue) {}

RestoresPart::~RestoresPart() { Stop(); }

bool RestoresPart::Start() {
  if (m_thread && m_thread->Wake()) return true;
  if (m_thread) {
    m_thread->Wait();
    m_thread.reset();
  }
  auto thread = std::make_unique<RestoresThread>(m_restoreMutex, m_agents, m_askers, m_queue);
  if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) return false;
  m_thread = std::move(thread);
  return true;
}

void RestoresPart::Stop() {
  if (!m_thread) return;
  m_thread->Delete();
  m_thread.reset();
}

