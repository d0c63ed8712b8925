// Change notification (RegNotifyChangeKeyValue): each process that has
// registrations runs one watcher thread. Every kWatchInterval (and at once
// after a change made by this process) it reads the change counter of each
// watched hive and, when it moved past a registration's starting point, the
// change-log rows since then, and signals the events whose key or subtree
// they touched in a way the filter names.
#include "platform/registry.h"

#include "platform/crash_stack.h"
#include "platform/handles.h"
#include "platform/registry_internal.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace registry {
namespace {

constexpr std::chrono::milliseconds kWatchInterval{100};
constexpr DWORD kFilterBits =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

int64_t ChangeCounter(ReadTransaction& tx) {
  if (tx.Empty()) return 0;
  Statement query(tx.hive, "SELECT value FROM change_counter WHERE id = 1");
  return query.Step() ? query.Int(0) : 0;
}

// Whether a logged change concerns a registration.
bool Matches(const Registration& reg, const std::string& path, DWORD kind) {
  if (kind & kChangeKeyDeleted) {
    // The watched key itself (or a key above it) went away; or, seen from
    // above, a key of the watched subtree disappeared from its parent.
    if (reg.path == path || IsBelow(reg.path, path)) return true;
    return reg.subtree && (reg.filter & kChangeName) && IsBelow(path, reg.path);
  }
  if (!(kind & reg.filter)) return false;
  return path == reg.path || (reg.subtree && IsBelow(path, reg.path));
}

}  // namespace

void Watcher::Kick() {
  std::lock_guard<std::mutex> guard(mutex);
  kicked_ = true;
  wake_.notify_one();
}

void Watcher::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

void Watcher::ForgetAfterFork() {
  static_cast<void>(thread_.release());
  kicked_ = false;
  stopping_ = false;
}

void FireOwnChange(const Hive& hive, int64_t seq, const std::vector<std::pair<std::string, DWORD>>& changes) {
  Registry& registry = Registry::Get();
  if (registry.watcher.registrations.load() == 0) return;
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.FireRegistrations([&](const Registration& reg) {
    // A registration made after the change started from it already.
    if (reg.hive.get() != &hive || reg.since >= seq) return false;
    for (const auto& change : changes)
      if (Matches(reg, change.first, change.second)) return true;
    return false;
  });
}

void KickWatcher() {
  Registry& registry = Registry::Get();
  if (registry.watcher.registrations.load() > 0) registry.watcher.Kick();
}

void Watcher::Start() {
  if (thread_) return;
  thread_ = std::make_unique<std::thread>([this] {
    platform::PrepareThreadForCrashes();
    Run();
  });
}

void Watcher::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(mutex);
      if (registrations.load() == 0 && !kicked_)
        wake_.wait(guard, [this] { return kicked_ || stopping_ || registrations.load() > 0; });
      else
        wake_.wait_for(guard, kWatchInterval, [this] { return kicked_ || stopping_; });
      if (stopping_) return;
      kicked_ = false;
    }
    PollOnce();
  }
}

void Watcher::PollOnce() {
  Registry& registry = Registry::Get();
  struct Watched {
    std::shared_ptr<Hive> hive;
    std::vector<uint64_t> ids;
    int64_t since = INT64_MAX;
  };
  std::map<Hive*, Watched> watched;
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const Registration& reg : registry.registrations) {
      Watched& entry = watched[reg.hive.get()];
      entry.hive = reg.hive;
      entry.ids.push_back(reg.id);
      entry.since = std::min(entry.since, reg.since);
    }
  }
  for (auto& item : watched) {
    Watched& entry = item.second;
    int64_t counter = 0;
    bool failed = false;
    struct Change {
      int64_t seq;
      std::string path;
      DWORD kind;
    };
    std::vector<Change> changes;
    try {
      ReadTransaction tx(*entry.hive);
      counter = ChangeCounter(tx);
      if (counter > entry.since) {
        Statement query(tx.hive, "SELECT seq, path, kind FROM change_log WHERE seq > ? ORDER BY seq");
        query.Bind(1, entry.since);
        while (query.Step()) changes.push_back(Change{query.Int(0), query.Bytes(1), static_cast<DWORD>(query.Int(2))});
      }
    } catch (const RegistryError&) {
      // A hive that can't be read any more can't tell what changed: its
      // waiters are told that something did.
      failed = true;
    } catch (const std::bad_alloc&) {
      continue;
    }
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.FireRegistrations([&](Registration& reg) {
      if (std::find(entry.ids.begin(), entry.ids.end(), reg.id) == entry.ids.end()) return false;
      if (failed) return true;
      if (counter == reg.since) return false;
      // A counter that went back means the file was replaced; one that ran
      // past the kept log means the changes in between are no longer known.
      if (counter < reg.since || reg.since < counter - kChangeLogKept) return true;
      for (const Change& change : changes)
        if (change.seq > reg.since && Matches(reg, change.path, change.kind)) return true;
      reg.since = counter;
      return false;
    });
  }
}

}  // namespace registry
}  // namespace platform

using namespace platform::registry;

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  return Guarded([&]() -> LSTATUS {
    if ((filter & ~(kFilterBits | REG_NOTIFY_THREAD_AGNOSTIC)) != 0 || (filter & kFilterBits) == 0)
      Fail(ERROR_INVALID_PARAMETER);
    if (asynchronous && !event) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegNotifyChangeKeyValue", KEY_NOTIFY);
    if (ref.usersRoot) FailUnsupportedRequest("RegNotifyChangeKeyValue", "watching HKEY_USERS itself");
    CheckMountAlive(ref);
    int64_t since = 0;
    {
      ReadTransaction tx(*ref.hive);
      if (!KeyExists(tx, ref.id)) Fail(ERROR_KEY_DELETED);
      since = ChangeCounter(tx);
    }
    // A granted key's values change in its grant file: the watch reads
    // each grant file at or (for a subtree) below the key too.
    struct Extra {
      std::shared_ptr<Hive> hive;
      int64_t since;
    };
    std::vector<Extra> extras;
    if (ref.hive->kind == HiveKind::Machine) {
      for (const KeyGrant& grant : ListGrants()) {
        if (grant.path != ref.path && !(watchSubtree && IsBelow(grant.path, ref.path))) continue;
        ReadTransaction tx(*grant.hive);
        extras.push_back(Extra{grant.hive, ChangeCounter(tx)});
      }
    }
    HANDLE waitFor = event;
    if (!asynchronous) {
      waitFor = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!waitFor) Fail(static_cast<LSTATUS>(GetLastError()));
    }
    {
      Registry& registry = Registry::Get();
      std::lock_guard<std::mutex> guard(registry.lock);
      const uint64_t group = registry.nextRegistration;
      registry.registrations.push_back(Registration{registry.nextRegistration++, group,
                                                    reinterpret_cast<uintptr_t>(key), ref.hive, ref.path,
                                                    watchSubtree != FALSE, filter & kFilterBits, waitFor, since});
      for (const Extra& extra : extras)
        registry.registrations.push_back(Registration{registry.nextRegistration++, group,
                                                      reinterpret_cast<uintptr_t>(key), extra.hive, ref.path,
                                                      watchSubtree != FALSE, filter & kFilterBits, waitFor,
                                                      extra.since});
      registry.watcher.registrations = registry.registrations.size();
      registry.watcher.Start();
    }
    Registry::Get().watcher.Kick();
    if (!asynchronous) {
      WaitForSingleObject(waitFor, INFINITE);
      CloseHandle(waitFor);
    }
    return ERROR_SUCCESS;
  });
}
