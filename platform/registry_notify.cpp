// Change notification (RegNotifyChangeKeyValue): each process that has
// registrations runs one watcher thread. It sleeps until the kernel reports
// a write to a watched hive's file or journal (inotify on their folders),
// until this process changed something or registered, or until a long
// fallback interval has passed; then it reads the change counter of each
// watched hive and, when it moved past a registration's starting point, the
// change-log rows since then, and signals the events whose key or subtree
// they touched in a way the filter names.
#include "platform/registry.h"

#include "platform/crash_stack.h"
#include "platform/handles.h"
#include "platform/registry_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace registry {
namespace {

// Without the kernel's reports for every watched folder (no descriptor, a
// folder that is missing or can't be watched) the hives are read this often.
constexpr std::chrono::milliseconds kWatchInterval{100};
// With them, the hives are still read this often: a hive file on a network
// file system is written by other machines too, whose writes this kernel
// never reports.
constexpr std::chrono::milliseconds kUnreportedWriteInterval{5000};
constexpr uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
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
  if (wakeFd_ >= 0) static_cast<void>(eventfd_write(wakeFd_, 1));
}

void Watcher::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    stopping_ = true;
    if (wakeFd_ >= 0) static_cast<void>(eventfd_write(wakeFd_, 1));
  }
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  for (int* fd : {&wakeFd_, &writesFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  folders_.clear();
}

// The descriptors are the parent's too: the child closes its copies, so
// that a watcher of its own neither reads the parent's reports nor wakes it.
void Watcher::ForgetAfterFork() {
  static_cast<void>(thread_.release());
  kicked_ = false;
  stopping_ = false;
  for (int* fd : {&wakeFd_, &writesFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  folders_.clear();
  allWatched_ = false;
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
  // Without a descriptor the thread falls back to reading the hives every
  // kWatchInterval, as it can't be woken.
  if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (writesFd_ < 0) writesFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  thread_ = std::make_unique<std::thread>([this] {
    platform::PrepareThreadForCrashes();
    Run();
  });
}

int Watcher::SleepMs() {
  std::lock_guard<std::mutex> guard(mutex);
  if (kicked_ || stopping_) return 0;
  if (wakeFd_ < 0) return static_cast<int>(kWatchInterval.count());
  if (registrations.load() == 0) return -1;
  if (writesFd_ < 0 || !allWatched_) return static_cast<int>(kWatchInterval.count());
  return static_cast<int>(kUnreportedWriteInterval.count());
}

void Watcher::Run() {
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {writesFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, SleepMs());
    if (ready < 0 && errno == EINTR) continue;
    bool look = ready <= 0;  // the fallback interval passed (or poll failed)
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (stopping_) return;
      eventfd_t count = 0;
      if (wakeFd_ >= 0) static_cast<void>(eventfd_read(wakeFd_, &count));
      look = look || kicked_;
      kicked_ = false;
    }
    // The reports are taken before the folders are watched and the hives
    // read: a write after that point wakes the thread again.
    look = TakeWrites() || look;
    WatchFolders();
    if (look) PollOnce();
    // The last registrations may just have fired: their folders' writes
    // no longer concern this process.
    if (registrations.load() == 0) WatchFolders();
  }
}

bool Watcher::TakeWrites() {
  if (writesFd_ < 0) return false;
  bool concerns = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(writesFd_, buffer, sizeof buffer);
    if (got <= 0) return concerns;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        concerns = true;
        continue;
      }
      const auto folder = folders_.find(event->wd);
      if (folder == folders_.end()) continue;
      if (event->mask & IN_IGNORED) {
        // The folder went away (or its file system did): WatchFolders
        // watches it again, or the hives are read every kWatchInterval.
        folders_.erase(folder);
        allWatched_ = false;
        concerns = true;
        continue;
      }
      if (event->len == 0) {
        concerns = true;  // the folder itself was moved or deleted
        continue;
      }
      const std::string name(event->name);
      for (const std::string& file : folder->second)
        if (name.compare(0, file.size(), file) == 0) concerns = true;
    }
  }
}

void Watcher::WatchFolders() {
  if (writesFd_ < 0) return;
  std::map<std::string, std::vector<std::string>> wanted;
  {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const Registration& reg : registry.registrations) {
      const std::string& path = reg.hive->path;
      const std::string folder = DirectoryOf(path);
      const std::string file = path.substr(path.rfind('/') + 1);
      std::vector<std::string>& files = wanted[folder];
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
  }
  // Adding a watch that exists only gives its descriptor back, so each
  // round re-resolves the folders by name: a folder moved away is dropped.
  std::map<int, std::vector<std::string>> watches;
  bool all = true;
  for (auto& item : wanted) {
    const int wd = inotify_add_watch(writesFd_, item.first.c_str(), kFolderEvents);
    if (wd < 0) {
      all = false;
      continue;
    }
    std::vector<std::string>& files = watches[wd];
    files.insert(files.end(), item.second.begin(), item.second.end());
  }
  for (const auto& old : folders_)
    if (watches.find(old.first) == watches.end()) static_cast<void>(inotify_rm_watch(writesFd_, old.first));
  folders_ = std::move(watches);
  allWatched_ = all;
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
