// The thread that works through the restore queue, one restore at a time,
// and the current restore run as the run control sees it.
//
// The user programs queue a request (rows of restores and restore_files)
// and send command 51; the service start does the same for requests left
// from before. `RestoresThread` takes the oldest unfinished request, builds
// its candidate keys and starts a `RestoreAgent` with the restore mutex
// held, waits for it by polling the mutex every 100 ms, and goes on while
// requests are pending. A stop request to the restore run (command 52,
// standby) ends only the run: the thread then starts the next request. The
// service stop ends the thread as well; what is left queued is taken up at
// the next start or command 51.
//
// A request runs only once a client of the pipe has asked for it: the
// queue's requester column is written by the queuing program itself (the
// program group writes state.dat), so it can't tell who asked. Command 51
// records its client (the pipe peer's uid, and whether it is an
// administrator); at the thread's next look at the queue the pending
// requests nobody has claimed yet become that asker's (a request whose
// requester is the asker goes to that asker, the others to the asker who
// came first). A claimed request runs with the lesser of its requester's
// and its asker's rights: an ordinary user's command restores with that
// user's own rights whatever the row says; an administrator's with the
// requester's (it may restore for others), and never as root unless the
// administrator is root. A request whose requester can't be told (a
// malformed or missing SID) is refused with
// state_result::kResultRequesterUnknown and the next one is taken.
// Requests left from before the service started wait for the next
// command 51. The user whose rights a run takes goes to it by SID. Uids
// here are the numbers the machine's SIDs end in (platform/security.h).
//
// Keys by the account's encryption type: 0 the built-in key; 1 the user
// key, the legacy keys and the built-in key; 17 the same Blowfish keys and
// the AES schedules of the user key; any other type refuses the restore
// (-8). A key queued with the request (Base64 of the key bytes, as the
// servers hand out a machine's key) comes first: its Blowfish schedule
// heads the list and, when it is long enough, its AES schedules replace the
// user key's. The built-in key is a deployment setting: where it is
// missing, only type 0, whose key it is, says so in the log.
#pragma once

#include "backup/restore/RestoreAgent.h"
#include "common/foundation/StoppableRun.h"
#include "common/foundation/WorkerThread.h"
#include "common/state/RestoreStore.h"
#include "platform/handles.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class BroadcastQueue;

// A client that asked for the queued restores (command 51), as its pipe
// connection's peer credentials tell it.
struct RestoreAsker {
  uint32_t uid = 0;
  bool administrator = false;
};

// The askers of command 51 and the requests each one has claimed; shared by
// the pipe thread, which adds askers, and the restores thread, which gives
// them the queue's requests.
class RestoreAskers {
 public:
  void Add(const RestoreAsker& asker);
  bool HasWaiting() const;
  // The askers added since the last call claim the pending requests nobody
  // has claimed yet: a request whose requester is one of them goes to the
  // first such asker, any other to the first asker. Claims of requests no
  // longer pending are dropped.
  void Claim(const std::vector<RestoreStore::PendingRestore>& pending);
  // The asker that claimed the request; false when none has.
  [[nodiscard]] bool Find(int64_t restoreId, RestoreAsker& asker) const;
  // The request has been taken: its claim is used up.
  void Forget(int64_t restoreId);

 private:
  mutable std::mutex m_lock;
  std::vector<RestoreAsker> m_waiting;
  std::map<int64_t, RestoreAsker> m_claims;
};

// The process's askers: the dispatcher adds to them, the service's restores
// thread reads them.
RestoreAskers& CurrentRestoreAskers();

// The current restore run: the last agent started, kept until the next one
// replaces it or a stop deletes it. The run control stops it through here;
// the restores thread starts each new one through here. Every operation
// holds the slot's lock, so a stop and a start never cross.
class RestoreAgentSlot {
 public:
  // Told, under the slot's lock, of each agent the slot keeps, and of its
  // going (null) before it is deleted: so that whoever stops the run from
  // outside (the service's run control) never touches an agent that is
  // gone.
  typedef std::function<void(StoppableRun* agent)> Announce;

  explicit RestoreAgentSlot(Announce announce = Announce()) : m_announce(std::move(announce)) {}
  ~RestoreAgentSlot();
  RestoreAgentSlot(const RestoreAgentSlot&) = delete;
  RestoreAgentSlot& operator=(const RestoreAgentSlot&) = delete;

  // Waits for the previous agent's thread and deletes it, then creates and
  // runs the new agent's thread and keeps the agent. False (the agent
  // dropped, its thread never ran) when the thread could not be made.
  [[nodiscard]] bool Start(std::unique_ptr<RestoreAgent> agent);
  // Waits for a previous agent's thread and deletes it.
  void Reap();
  // Sets the stop reason (-9, -29, -30) under the agent's lock, asks its
  // thread to stop, waits for it and deletes it. False when no agent was
  // kept.
  bool Stop(int32_t reason);
  // The same request without the wait, for a caller that must not block
  // (the pipe thread); the agent is deleted by the next Start, Reap or
  // Stop.
  bool RequestStop(int32_t reason);
  // Whether the kept agent's thread is still running.
  bool IsRunning() const;

 private:
  // Drops the kept agent (the lock held).
  void Forget();
  void Tell(StoppableRun* agent) const {
    if (m_announce) m_announce(agent);
  }
  const Announce m_announce;
  mutable std::mutex m_lock;
  std::unique_ptr<RestoreAgent> m_agent;
};

// The candidate keys of a restore (see the head of this file); false, with
// nothing set, for an encryption type that allows none.
[[nodiscard]] bool BuildRestoreKeys(int32_t encryptionType, const wxString& queuedKey, RestoreKeys& keys);

// The uid a SID text the queue recorded stands for; false for an empty
// text, a group, another machine's SID or a malformed one.
[[nodiscard]] bool RequesterUid(const wxString& sid, uint32_t& uid);

// The uid whose rights a request claimed by the asker runs with (see the
// head of this file); false when the requester can't be told.
[[nodiscard]] bool RestoreRightsUid(const wxString& requesterSid, const RestoreAsker& asker, uint32_t& uid);

class RestoresThread : public WorkerThread {
 public:
  // The mutex (a semaphore of count 1), the slot and the askers stay the
  // caller's; `queue` may be null.
  RestoresThread(HANDLE restoreMutex, RestoreAgentSlot& agents, RestoreAskers& askers, BroadcastQueue* queue);
  ~RestoresThread() override;

  // True when a restore runs (started now or already running), false when
  // nothing was started (nothing claimed is pending).
  [[nodiscard]] bool RunNextRestore();
  // Makes a running thread look at the queue once more before it ends;
  // false when it has already ended (or is ending) and a new one is needed.
  [[nodiscard]] bool Wake();

 protected:
  ExitCode Entry() override;

 private:
  void WaitForRun();
  void ReleaseMutex();
  // The waiting askers claim what is pending now.
  void ClaimWaiting();

  HANDLE m_restoreMutex;
  RestoreAgentSlot& m_agents;
  RestoreAskers& m_askers;
  BroadcastQueue* m_queue;
  std::mutex m_wakeLock;
  bool m_again = false;
  bool m_ending = false;
};

// The restores thread as the service keeps it (one of its parts). Start
// runs the queue: it wakes the thread that runs, or starts a new one when
// none does (the service start, and command 51 under the application
// lock); a thread ends by itself once nothing is pending. Stop asks the
// thread to stop and waits for it; the restore run itself is stopped by
// the run control.
class RestoresPart {
 public:
  RestoresPart(HANDLE restoreMutex, RestoreAgentSlot& agents, RestoreAskers& askers, BroadcastQueue* queue);
  ~RestoresPart();
  RestoresPart(const RestoresPart&) = delete;
  RestoresPart& operator=(const RestoresPart&) = delete;
  // False when a new thread could not be made.
  [[nodiscard]] bool Start();
  void Stop();

 private:
  HANDLE m_restoreMutex;
  RestoreAgentSlot& m_agents;
  RestoreAskers& m_askers;
  BroadcastQueue* m_queue;
  std::unique_ptr<RestoresThread> m_thread;
};
