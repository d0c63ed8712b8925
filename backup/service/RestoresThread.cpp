/*
 * Works through the queued restore requests one at a time, running each in its own agent.
 * RestoresPart starts a RestoresThread or wakes the live one; the thread takes the restore mutex,
 * claims the next request from the RestoreStore, checks its user, gathers the keys and puts a
 * RestoreAgent into the RestoreAgentSlot. The mutex passes to that agent, and the thread polls it
 * to learn when the run is over. The slot owns the agent and keeps the run control's pointer in
 * step with it.
 */
#include "backup/service/RestoresThread.h"

#include "backup/service/RunControl.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/UserKeys.h"
#include "common/state/RestoreStore.h"
#include "platform/security.h"

#include <wx/log.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kRunPollMs = 100;
constexpr int32_t kEncryptionDefault = 0;
constexpr int32_t kEncryptionBlowfish = 1;
constexpr int32_t kEncryptionAes = 17;

constexpr char kNoEncryption[] = "Unable to restore files when encryption isn't set.";
constexpr char kUnknownRequester[] =
    "Restore id %lld refused: the user who queued it (%s) is not known on this machine.";
constexpr char kUnreadableKey[] = "The key queued with a restore is not Base64; the account's keys are tried.";

std::unique_ptr<BlowfishKeySchedule> BlowfishOf(const MemoryBuffer& key) {
  auto schedule = std::make_unique<BlowfishKeySchedule>();
  schedule->SetKey(key.GetData(), std::min(key.GetDataLen(), kMaxUserKeyLength));
  return schedule;
}

std::unique_ptr<AesKeySchedule> AesOf(const MemoryBuffer& key, bool encrypt) {
  auto schedule = std::make_unique<AesKeySchedule>();
  // No length is passed, so the caller must make sure that the key holds at least
  // AesKeySchedule::kKeyLength bytes. Each schedule serves one direction, which is why callers
  // build two.
  schedule->SetKey(key.GetData(), encrypt);
  return schedule;
}

}  // namespace

// --- The current restore run ---------------------------------------------------

RestoreAgentSlot::~RestoreAgentSlot() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_agent) Forget();
}

// A finished agent stays in the slot until someone collects it, so an earlier one is waited for
// and dropped first. On false the slot is empty and the new agent is gone with the parameter.
bool RestoreAgentSlot::Start(std::unique_ptr<RestoreAgent> agent) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_agent) {
    m_agent->Wait();
    Forget();
  }
  if (agent->Create() != wxTHREAD_NO_ERROR || agent->Run() != wxTHREAD_NO_ERROR) return false;
  m_agent = std::move(agent);
  // The run control stops the restore run through its own pointer.
  SetRestoreAgent(m_agent.get());
  return true;
}

// The caller must hold m_lock; taking it here again would deadlock.
void RestoreAgentSlot::Forget() {
  // The run control lets go of the agent before it is deleted: a stop it
  // is making holds its lock while it touches the agent.
  SetRestoreAgent(nullptr);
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

// Unlike Stop, this leaves the agent in the slot; a later Reap, Start or Stop collects it.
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
    if (queued.GetDataLen() == 0) wxLogWarning(kUnreadableKey);
  }
  if (queued.GetDataLen() > 0) {
    keys.blowfish.push_back(BlowfishOf(queued));
    // A shorter key still serves for Blowfish above, and leaves the AES pair open for the
    // account's key.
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
  if (InitDefaultBlowfishKey(*builtIn)) keys.blowfish.push_back(std::move(builtIn));
  if (encryptionType == kEncryptionAes && !keys.aesDecrypt) {
    auto decrypt = std::make_unique<AesKeySchedule>();
    auto encrypt = std::make_unique<AesKeySchedule>();
    // Both directions must load before either is stored, so keys never gets half a pair here.
    if (LoadUserKey(false, nullptr, decrypt.get(), nullptr) && LoadUserKey(true, nullptr, encrypt.get(), nullptr)) {
      keys.aesDecrypt = std::move(decrypt);
      keys.aesEncrypt = std::move(encrypt);
    }
  }
  return true;
}

bool RequesterUid(const wxString& sid, uid_t& uid) {
  if (sid.empty()) return false;
  uint32_t value = 0;
  if (!platform::UidFromSidString(sid.ToStdWstring(), value)) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

// --- The thread ----------------------------------------------------------------------

RestoresThread::RestoresThread(HANDLE restoreMutex, RestoreAgentSlot& agents, BroadcastQueue* queue)
    : m_restoreMutex(restoreMutex), m_agents(agents), m_queue(queue) {}

RestoresThread::~RestoresThread() { Delete(); }

// The restore mutex is a semaphore, which has no owning thread: the agent may release what this
// thread acquired.
void RestoresThread::ReleaseMutex() { ReleaseSemaphore(m_restoreMutex, 1, nullptr); }

// False means that the thread has already decided to end and the caller needs a new one.
bool RestoresThread::Wake() {
  std::lock_guard<std::mutex> guard(m_wakeLock);
  if (m_ending) return false;
  m_again = true;
  return true;
}

// True tells Entry to wait for the mutex and look at the queue again, false to end this pass. Each
// exit after the mutex is taken must release it, except the last, where the agent has it.
bool RestoresThread::RunNextRestore() {
  if (WaitForSingleObject(m_restoreMutex, 0) != WAIT_OBJECT_0) return true;
  RestoreStore store;
  m_agents.Reap();

  std::vector<RestoreFileEntry> files;
  wxString machineId;
  wxString queuedKey;
  wxString requester;
  int64_t restoreId = 0;
  int32_t flags = 0;
  if (!store.StartNextRestore(files, machineId, queuedKey, restoreId, flags, requester)) {
    ReleaseMutex();
    return false;
  }

  uid_t uid = 0;
  if (!RequesterUid(requester, uid)) {
    // Without its user the request could only run as root: refused, and
    // the next one is taken (unless the refusal can't be recorded).
    wxLogError(kUnknownRequester, static_cast<long long>(restoreId), requester.empty() ? wxString("none") : requester);
    const bool recorded = store.CompleteRestore(restoreId, RestoreStore::kResultRequesterUnknown, false);
    ReleaseMutex();
    return recorded;
  }

  RestoreKeys keys;
  if (!BuildRestoreKeys(GetEncryptionType(), queuedKey, keys)) {
    wxLogError(kNoEncryption);
    // The encryption type is the account's, not the request's, so the pass ends here instead of
    // trying the next one.
    store.CompleteRestore(restoreId, restore_run::kNoKeyPossible, false);
    ReleaseMutex();
    return false;
  }

  auto agent = std::make_unique<RestoreAgent>(std::move(files), restoreId, machineId, std::move(keys), m_queue,
                                              m_restoreMutex, flags, uid);
  if (!m_agents.Start(std::move(agent))) {
    ReleaseMutex();
    return false;
  }
  return true;
}

void RestoresThread::WaitForRun() {
  // The run releases the mutex as it ends.
  for (;;) {
    // Only a probe: the mutex is given straight back, and RunNextRestore competes for it anew.
    // After a refused request it is already free, so this returns at once.
    if (WaitForSingleObject(m_restoreMutex, 0) == WAIT_OBJECT_0) {
      ReleaseMutex();
      return;
    }
    if (TestDestroy() || !InterruptibleSleep(kRunPollMs)) return;
  }
}

WorkerThread::ExitCode RestoresThread::Entry() {
  for (;;) {
    {
      RestoreStore store;
      while (store.HasPendingRestore()) {
        if (TestDestroy()) return nullptr;
        if (!RunNextRestore()) break;
        WaitForRun();
      }
    }
    if (TestDestroy()) return nullptr;
    // A command 51 that came while the queue was being emptied looks again.
    std::lock_guard<std::mutex> guard(m_wakeLock);
    // The check and m_ending share Wake's lock, so no request is lost: a Wake before this point
    // sets m_again and brings another pass, a later one gets false and RestoresPart::Start makes a
    // new thread.
    if (!m_again) {
      m_ending = true;
      return nullptr;
    }
    m_again = false;
  }
}

// --- The part ----------------------------------------------------------------------------

RestoresPart::RestoresPart(HANDLE restoreMutex, RestoreAgentSlot& agents, BroadcastQueue* queue)
    : m_restoreMutex(restoreMutex), m_agents(agents), m_queue(queue) {}

RestoresPart::~RestoresPart() { Stop(); }

bool RestoresPart::Start() {
  if (m_thread && m_thread->Wake()) return true;
  if (m_thread) {
    m_thread->Wait();
    m_thread.reset();
  }
  auto thread = std::make_unique<RestoresThread>(m_restoreMutex, m_agents, m_queue);
  if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) return false;
  m_thread = std::move(thread);
  return true;
}

// Ends only the queue thread; a restore already running stays in the slot. A repeated call does
// nothing, so the destructor can follow an explicit Stop.
void RestoresPart::Stop() {
  if (!m_thread) return;
  m_thread->Delete();
  m_thread.reset();
}

// --- The process's defaults -------------------------------------------------------------

RestoreAgentSlot& CurrentRestoreAgent() {
  static RestoreAgentSlot slot;
  return slot;
}


std::unique_ptr<ServicePart> CreateRestoresThread(BroadcastQueue* queue) {
  return std::make_unique<RestoresPart>(GetRestoreMutex(), CurrentRestoreAgent(), queue);
}

