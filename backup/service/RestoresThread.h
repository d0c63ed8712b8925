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
// Each request runs with the rights of the user who queued it: the SID the
// queue recorded is turned into its uid (root for SYSTEM); a request whose
// user can't be told is refused with RestoreStore::kResultRequesterUnknown
// and the next one is taken.
//
// Keys by the account's encryption type: 0 the built-in key; 1 the user
// key, the legacy keys and the built-in key; 17 the same Blowfish keys and
// the AES schedules of the user key; any other type refuses the restore
// (-8). A key queued with the request (Base64 of the key bytes, as the
// servers hand out a machine's key) comes first: its Blowfish schedule
// heads the list and, when it is long enough, its AES schedules replace the
// user key's.
#pragma once

#include "backup/service/RestoreAgent.h"
#include "backup/service/ServicePart.h"
#include "common/foundation/WorkerThread.h"
#include "platform/handles.h"

#include <wx/string.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

class BroadcastQueue;

// The current restore run: the last agent started, kept until the next one
// replaces it or a stop deletes it. The run control stops it through here;
// the restores thread starts each new one through here. Every operation
// holds the slot's lock, so a stop and a start never cross.
class RestoreAgentSlot {
 public:
  RestoreAgentSlot() = default;
  ~RestoreAgentSlot();
  RestoreAgentSlot(const RestoreAgentSlot&) = delete;
  RestoreAgentSlot& operator=(const RestoreAgentSlot&) = delete;

  // Waits for the previous agent's thread and deletes it, then creates and
  // runs the new agent's thread and keeps the agent. False (the agent
  // dropped, its thread never ran) when the thread could not be made.
  bool Start(std::unique_ptr<RestoreAgent> agent);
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
  mutable std::mutex m_lock;
  std::unique_ptr<RestoreAgent> m_agent;
};

// The candidate keys of a restore (see the head of this file); false, with
// nothing set, for an encryption type that allows none.
bool BuildRestoreKeys(int32_t encryptionType, const wxString& queuedKey, RestoreKeys& keys);

// The uid whose rights a request runs with, from the SID text the queue
// recorded; false for an empty text, a group, another machine's SID or a
// malformed one.
bool RequesterUid(const wxString& sid, uid_t& uid);

class RestoresThread : public WorkerThread {
 public:
  // The mutex (a semaphore of count 1) and the slot stay the caller's;
  // `queue` may be null.
  RestoresThread(HANDLE restoreMutex, RestoreAgentSlot& agents, BroadcastQueue* queue);
  ~RestoresThread() override;

  // True when a restore runs (started now or already running), false when
  // nothing was started.
  bool RunNextRestore();
  // Makes a running thread look at the queue once more before it ends;
  // false when it has already ended (or is ending) and a new one is needed.
  bool Wake();

 protected:
  ExitCode Entry() override;

 private:
  void WaitForRun();
  void ReleaseMutex();

  HANDLE m_restoreMutex;
  RestoreAgentSlot& m_agents;
  BroadcastQueue* m_queue;
  std::mutex m_wakeLock;
  bool m_again = false;
  bool m_ending = false;
};

// The restores thread as a part of the service. Start runs the queue: it
// wakes the thread that runs, or starts a new one when none does (the
// service start, and command 51 under the application lock); a thread ends
// by itself once nothing is pending. Stop asks the thread to stop and waits
// for it; the restore run itself is stopped by the run control.
class RestoresPart : public ServicePart {
 public:
  RestoresPart(HANDLE restoreMutex, RestoreAgentSlot& agents, BroadcastQueue* queue);
  ~RestoresPart() override;
  bool Start() override;
  void Stop() override;

 private:
  HANDLE m_restoreMutex;
  RestoreAgentSlot& m_agents;
  BroadcastQueue* m_queue;
  std::unique_ptr<RestoresThread> m_thread;
};

// The process's current restore run; the run control stops it through the
// pointer the slot hands it (SetRestoreAgent).
RestoreAgentSlot& CurrentRestoreAgent();
