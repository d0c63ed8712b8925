// A std::mutex that knows which thread holds it, for the functions whose
// comments say they run with a lock held: they check it (NB_INVARIANT)
// instead of trusting every caller. std::mutex has no owner query, so the
// owner is recorded beside it; with NB_NO_INVARIANTS nothing is recorded and
// the class is the bare mutex.
//
// It is Lockable, so std::lock_guard and std::unique_lock take it; a
// condition variable needs std::condition_variable_any with it.
#pragma once

#include "platform/invariants.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {

class CheckedMutex {
 public:
  CheckedMutex() = default;
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

  void lock() {
    NB_INVARIANT(!HeldByThisThread(), "a thread never takes a lock it already holds");
    m_mutex.lock();
    RecordOwner(std::this_thread::get_id());
  }
  bool try_lock() {
    if (!m_mutex.try_lock()) return false;
    RecordOwner(std::this_thread::get_id());
    return true;
  }
  void unlock() {
    NB_INVARIANT(HeldByThisThread(), "a lock is released by the thread that holds it");
    RecordOwner(std::thread::id());
    m_mutex.unlock();
  }

  // Whether the calling thread holds the lock (always true when the checks
  // are compiled out). Relaxed reads suffice: only the owner ever writes
  // its own id, and clears it before it lets go, so a thread can only ever
  // read its own id while it holds the lock.
  bool HeldByThisThread() const {
#ifdef NB_NO_INVARIANTS
    return true;
#else
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
#endif
  }

 private:
  void RecordOwner([[maybe_unused]] std::thread::id owner) {
#ifndef NB_NO_INVARIANTS
    m_owner.store(owner, std::memory_order_relaxed);
#endif
  }

  std::mutex m_mutex;
#ifndef NB_NO_INVARIANTS
  std::atomic<std::thread::id> m_owner{};
#endif
};

}  // namespace platform
