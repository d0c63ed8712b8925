// The process-wide state of the registry (the hive cache, the key handles
// and the registrations) and what becomes of it across fork().
#include "platform/registry.h"

#include "platform/registry_internal.h"
#include "platform/root.h"

#include <pthread.h>

namespace platform {
namespace registry {

Registry& Registry::Get() {
  static Registry registry;
  // A forked child drops its parent's state at its first use, when it is
  // the only thread, rather than in the fork handler (see
  // AfterForkInChild).
  if (registry.forkedChild_.load(std::memory_order_acquire)) registry.ResetAfterFork();
  return registry;
}

std::shared_ptr<Hive> Registry::HiveFor(const std::string& path, HiveKind kind, uid_t owner) {
  const std::string root = platform::MachineRootPath();
  if (root != hivesRoot_) {
    for (auto it = hives_.begin(); it != hives_.end();) it = it->second.use_count() == 1 ? hives_.erase(it) : ++it;
    hivesRoot_ = root;
  }
  std::shared_ptr<Hive>& slot = hives_[path];
  if (!slot) slot = std::make_shared<Hive>(path, kind, owner);
  return slot;
}

bool Registry::DropHiveIfUnused(const std::string& path) {
  const auto it = hives_.find(path);
  if (it == hives_.end()) return true;
  if (it->second.use_count() > 1) return false;
  hives_.erase(it);
  return true;
}

bool Registry::HiveInUse(const std::string& path) {
  const auto it = hives_.find(path);
  return it != hives_.end() && it->second.use_count() > 1;
}

Registry::Registry() {
  pthread_atfork(&Registry::BeforeFork, &Registry::AfterForkInParent, &Registry::AfterForkInChild);
}

// fork() must not happen while a thread of ours is inside SQLite on a
// connection, and the child must not use the parent's connections
// (SQLite's rule): the fork waits for all our locks, and the child starts
// with no hives, handles or registrations of its own.
void Registry::BeforeFork() {
  Registry& self = Get();
  self.lock.lock();
  for (auto& entry : self.hives_) entry.second->mutex.lock();
  self.watcher.mutex.lock();
}

void Registry::AfterForkInParent() {
  Registry& self = Get();
  self.watcher.mutex.unlock();
  for (auto& entry : self.hives_) entry.second->mutex.unlock();
  self.lock.unlock();
}

// Between fork() and exec() the child may only make async-signal-safe
// calls: another thread of the parent may have held the allocator's lock
// at the fork, so freeing memory here could hang the child for good. The
// handler only releases the locks and marks the state as the parent's.
void Registry::AfterForkInChild() {
  Registry& self = Get();
  self.watcher.mutex.unlock();
  for (auto& entry : self.hives_) entry.second->mutex.unlock();
  self.forkedChild_ = true;
  self.lock.unlock();
}

// The child's first use: its parent's connections are abandoned (SQLite
// may not use them across a fork), and it starts with no hives, handles
// or registrations of its own.
void Registry::ResetAfterFork() {
  std::lock_guard<std::mutex> guard(lock);
  if (!forkedChild_.load()) return;
  for (auto& entry : hives_) entry.second->abandoned = true;
  handles.clear();
  registrations.clear();
  hives_.clear();
  watcher.registrations = 0;
  watcher.ForgetAfterFork();
  forkedChild_ = false;
}

}  // namespace registry
}  // namespace platform
