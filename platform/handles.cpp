#include "platform/handles.h"

#include "platform/checked_mutex.h"
#include "platform/errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <shared_mutex>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// A Windows process may hold millions of handles; a Linux one starts with
// the soft descriptor limit, often 1024, and every open file, event, socket
// and pipe of the layer is a descriptor. A backup keeps thousands of files
// open at once (the fragments of the batches in flight), so each program of
// the layer raises its soft limit to the hard one as it loads.
struct RaiseDescriptorLimit {
  RaiseDescriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
} raiseDescriptorLimit;

enum class Kind { Event, Mutex, Semaphore, Thread };

struct ThreadRecord;

// One kernel object. All state is guarded by the process-wide object lock;
// while a wait polls the object, its eventfd mirrors "signalled" so that the
// waiter can sleep in poll. With nobody polling, the descriptor is left as
// it is and brought in line by the next wait that polls it: a signal or
// reset that no one waits for then costs no system call.
struct Object : platform::HandleObject {
  Kind kind;
  int fd = -1;
  bool fdSignalled = false;
  // The waits polling the descriptor now.
  unsigned pollers = 0;

  // Events. Written under the object lock only; read without it by the
  // calls that find the event already in the state they would give it.
  bool manualReset = false;
  std::atomic<bool> signalled{false};
  // Mutexes: the owning thread, its recursion depth, and whether the last
  // owner ended without releasing it.
  ThreadRecord* owner = nullptr;
  DWORD recursion = 0;
  bool abandoned = false;
  // Semaphores.
  LONG count = 0;
  LONG maximum = 0;
  // Thread handles.
  bool exited = false;
  DWORD exitCode = STILL_ACTIVE;

  explicit Object(Kind k) : kind(k) {}
  ~Object() {
    if (fd >= 0) close(fd);
  }
};

typedef std::shared_ptr<Object> ObjectPtr;

constexpr char kObjectLockHeld[] = "the caller holds the object lock";

// The object lock and the handle table live for the whole process (they are
// never destroyed), so threads that end during process exit can still
// abandon their mutexes safely.
platform::CheckedMutex& ObjectLock() {
  static platform::CheckedMutex* lock = new platform::CheckedMutex;
  return *lock;
}

// Kernel objects and the other parts' objects share one table, so handle
// values are unique across both and CloseHandle serves them all.
struct HandleTable {
  std::unordered_map<uintptr_t, std::shared_ptr<platform::HandleObject>> objects;
  // Handle values are small multiples of four, as on Windows, and never
  // reused within a process, so a stale handle fails instead of reaching a
  // newer object.
  uintptr_t next = 0x100;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

// The table has a lock of its own, taken after the object lock where both
// are held and never the other way round. A look-up shares it: the file,
// socket and pipe calls that only find their handle's object then never
// wait behind the kernel objects' waits and signals (which hold the object
// lock) nor behind each other.
std::shared_mutex& TableLock() {
  static std::shared_mutex* lock = new std::shared_mutex;
  return *lock;
}

// Per-thread record of the mutexes the thread owns; its destructor runs when
// the thread ends and abandons whatever is still held.
struct ThreadRecord {
  std::vector<ObjectPtr> ownedMutexes;
  ~ThreadRecord();
};

thread_local ThreadRecord t_thread;

// Must hold the object lock.
bool ShouldBeSignalled(const Object& object, const ThreadRecord* self) {
  NB_INVARIANT(ObjectLock().HeldByThisThread(), kObjectLockHeld);
  switch (object.kind) {
    case Kind::Event: return object.signalled;
    case Kind::Mutex: return object.owner == nullptr || object.owner == self;
    case Kind::Semaphore: return object.count > 0;
    case Kind::Thread: return object.exited;
  }
  return false;
}

// Brings the eventfd in line with the object's state while a wait polls it.
// Must hold the lock.
void SyncDescriptor(Object& object) {
  NB_INVARIANT(ObjectLock().HeldByThisThread(), kObjectLockHeld);
  if (object.pollers == 0) return;
  const bool want = ShouldBeSignalled(object, nullptr);
  if (want == object.fdSignalled) return;
  uint64_t value = 1;
  if (want) {
    while (write(object.fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
  } else {
    while (read(object.fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }
  object.fdSignalled = want;
}

ThreadRecord::~ThreadRecord() {
  std::lock_guard<platform::CheckedMutex> guard(ObjectLock());
  for (const ObjectPtr& mutex : ownedMutexes) {
    if (mutex->owner != this) continue;
    mutex->owner = nullptr;
    mutex->recursion = 0;
    mutex->abandoned = true;
    SyncDescriptor(*mutex);
  }
  ownedMutexes.clear();
}

HANDLE InsertInTable(std::shared_ptr<platform::HandleObject> object) {
  std::unique_lock<std::shared_mutex> guard(TableLock());
  HandleTable& table = Table();
  const uintptr_t value = table.next;
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

HANDLE Insert(ObjectPtr object) {
  object->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (object->fd < 0) {
    platform::SetLastErrorFromErrno();
    return nullptr;
  }
  std::lock_guard<platform::CheckedMutex> guard(ObjectLock());
  SyncDescriptor(*object);
  return InsertInTable(std::move(object));
}

std::shared_ptr<platform::HandleObject> FindAny(HANDLE handle) {
  std::shared_lock<std::shared_mutex> guard(TableLock());
  auto& objects = Table().objects;
  auto it = objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == objects.end() ? nullptr : it->second;
}

ObjectPtr Find(HANDLE handle) { return std::dynamic_pointer_cast<Object>(FindAny(handle)); }

// Must hold the lock. Takes the object for the calling thread; returns true
// when it was a mutex abandoned by its previous owner.
bool Acquire(const ObjectPtr& object) {
  NB_INVARIANT(ObjectLock().HeldByThisThread(), kObjectLockHeld);
  bool abandoned = false;
  switch (object->kind) {
    case Kind::Event:
      if (!object->manualReset) object->signalled.store(false);
      break;
    case Kind::Mutex:
      if (object->owner == &t_thread) {
        ++object->recursion;
      } else {
        object->owner = &t_thread;
        object->recursion = 1;
        t_thread.ownedMutexes.push_back(object);
      }
      abandoned = object->abandoned;
      object->abandoned = false;
      break;
    case Kind::Semaphore: --object->count; break;
    case Kind::Thread: break;
  }
  SyncDescriptor(*object);
  return abandoned;
}

bool NamedObjectsUnsupported(const char* function, LPCWSTR name) {
  if (!name) return false;
  platform::FailUnsupported(function, "a named object", ERROR_NOT_SUPPORTED);
  return true;
}

uint64_t MonotonicMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

ObjectPtr FindOfKind(HANDLE handle, Kind kind) {
  ObjectPtr object = Find(handle);
  if (!object || object->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

template <typename Fn>
BOOL WithObject(HANDLE handle, Kind kind, Fn fn) {
  const ObjectPtr object = FindOfKind(handle, kind);
  if (!object) return FALSE;
  std::lock_guard<platform::CheckedMutex> guard(ObjectLock());
  return fn(*object);
}

// Sets or resets an event. One already in that state is left alone without
// the object lock: the call changes nothing then, as the event would be in
// that state anyway had it come a moment earlier. The fence orders the
// caller's earlier writes before the look, as a signal on Windows is a full
// barrier: a waiter that took the signal after them and looks for their
// work finds it, and one that took it before them is woken by this call.
BOOL SetEventState(HANDLE handle, bool signalled) {
  const ObjectPtr object = FindOfKind(handle, Kind::Event);
  if (!object) return FALSE;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (object->signalled.load() == signalled) return TRUE;
  std::lock_guard<platform::CheckedMutex> guard(ObjectLock());
  object->signalled.store(signalled);
  SyncDescriptor(*object);
  return TRUE;
}

// Makes the wait's objects keep their descriptors in line while it polls
// them. Must hold the lock.
void StartPolling(const std::vector<ObjectPtr>& objects) {
  NB_INVARIANT(ObjectLock().HeldByThisThread(), kObjectLockHeld);
  for (const ObjectPtr& object : objects) {
    ++object->pollers;
    SyncDescriptor(*object);
  }
}

// Must hold the lock.
void StopPolling(const std::vector<ObjectPtr>& objects) {
  NB_INVARIANT(ObjectLock().HeldByThisThread(), kObjectLockHeld);
  for (const ObjectPtr& object : objects) --object->pollers;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (NamedObjectsUnsupported("CreateEventW", name)) return nullptr;
  auto object = std::make_shared<Object>(Kind::Event);
  object->manualReset = manualReset != FALSE;
  object->signalled = initialState != FALSE;
  return Insert(std::move(object));
}

BOOL SetEvent(HANDLE event) { return SetEventState(event, true); }

BOOL ResetEvent(HANDLE event) { return SetEventState(event, false); }

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  if (NamedObjectsUnsupported("CreateMutexW", name)) return nullptr;
  auto object = std::make_shared<Object>(Kind::Mutex);
  ObjectPtr keep = object;
  HANDLE handle = Insert(std::move(object));
  if (handle && initialOwner) {
    std::lock_guard<platform::CheckedMutex> guard(ObjectLock());
    Acquire(keep);
  }
  return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
  return WithObject(mutex, Kind::Mutex, [](Object& object) {
    if (object.owner != &t_thread) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--object.recursion == 0) {
      object.owner = nullptr;
      auto& owned = t_thread.ownedMutexes;
      owned.erase(std::remove_if(owned.begin(), owned.end(),
                                 [&object](const ObjectPtr& p) { return p.get() == &object; }),
                  owned.end());
    }
    SyncDescriptor(object);
    return TRUE;
  });
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (NamedObjectsUnsupported("CreateSemaphoreW", name)) return nullptr;
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<Object>(Kind::Semaphore);
  object->count = initialCount;
  object->maximum = maximumCount;
  return Insert(std::move(object));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  return WithObject(semaphore, Kind::Semaphore, [&](Object& object) {
    if (releaseCount <= 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (releaseCount > object.maximum - object.count) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (previousCount) *previousCount = object.count;
    object.count += releaseCount;
    SyncDescriptor(object);
    return TRUE;
  });
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<ObjectPtr> objects(count);
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = Find(handles[i]);
    if (!objects[i]) {
      // A file or search handle is in the table but has nothing to wait
      // for here; say so instead of calling it a bad handle.
      const std::shared_ptr<platform::HandleObject> other = FindAny(handles[i]);
      const DWORD error = other ? other->WaitError() : static_cast<DWORD>(ERROR_INVALID_HANDLE);
      if (error == ERROR_NOT_SUPPORTED)
        platform::FailUnsupported("WaitForMultipleObjects",
                                  "waiting on a handle that is not an event, mutex, semaphore or thread", error);
      else
        SetLastError(error);
      return WAIT_FAILED;
    }
    // As on Windows, a wait-all may not name one object twice.
    if (waitAll) {
      for (DWORD j = 0; j < i; ++j) {
        if (objects[j] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }

  const uint64_t start = MonotonicMilliseconds();
  std::vector<pollfd> waiting;
  waiting.reserve(count);
  // Whether the wait counts among the objects' pollers: from its first
  // poll until it returns.
  bool polling = false;
  for (;;) {
    waiting.clear();
    {
      std::lock_guard<platform::CheckedMutex> guard(ObjectLock());
      if (waitAll) {
        bool all = true;
        for (const ObjectPtr& object : objects) {
          if (!ShouldBeSignalled(*object, &t_thread)) {
            all = false;
            waiting.push_back(pollfd{object->fd, POLLIN, 0});
          }
        }
        if (all) {
          if (polling) StopPolling(objects);
          DWORD abandonedIndex = count;
          for (DWORD i = 0; i < count; ++i) {
            if (Acquire(objects[i]) && abandonedIndex == count) abandonedIndex = i;
          }
          return abandonedIndex == count ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandonedIndex;
        }
      } else {
        for (DWORD i = 0; i < count; ++i) {
          if (ShouldBeSignalled(*objects[i], &t_thread)) {
            if (polling) StopPolling(objects);
            return Acquire(objects[i]) ? WAIT_ABANDONED_0 + i : WAIT_OBJECT_0 + i;
          }
          waiting.push_back(pollfd{objects[i]->fd, POLLIN, 0});
        }
      }
      if (!polling && milliseconds != 0) {
        StartPolling(objects);
        polling = true;
      }
    }

    int timeout = -1;
    if (milliseconds != INFINITE) {
      const uint64_t elapsed = MonotonicMilliseconds() - start;
      if (elapsed >= milliseconds) {
        if (polling) {
          std::lock_guard<platform::CheckedMutex> guard(ObjectLock());
          StopPolling(objects);
        }
        return WAIT_TIMEOUT;
      }
      timeout = static_cast<int>(std::min<uint64_t>(milliseconds - elapsed, 0x7FFFFFFF));
    }
    // The descriptors are level-triggered and kept in line from the moment
    // the wait counts as their poller: an object signalled after the lock
    // was dropped makes poll return at once, so no wake-up is lost.
    if (poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) {
      const DWORD error = platform::SetLastErrorFromErrno();
      std::lock_guard<platform::CheckedMutex> guard(ObjectLock());
      StopPolling(objects);
      SetLastError(error);
      return WAIT_FAILED;
    }
  }
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<platform::HandleObject> released;  // destroyed after the lock is dropped
  std::unique_lock<std::shared_mutex> guard(TableLock());
  auto& objects = Table().objects;
  auto it = objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  released = std::move(it->second);
  objects.erase(it);
  guard.unlock();
  if (released) released->OnHandleClosed();
  return TRUE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  return WithObject(thread, Kind::Thread, [exitCode](Object& object) {
    if (!exitCode) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *exitCode = object.exited ? object.exitCode : STILL_ACTIVE;
    return TRUE;
  });
}

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::storage) &&
                  alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION),
              "a critical section's storage must hold a pthread mutex");

// The mutex InitializeCriticalSection made in the section's storage.
pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(section->storage));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (section->storage) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(MutexOf(section)); }

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(MutexOf(section)); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return pthread_mutex_trylock(MutexOf(section)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(MutexOf(section)); }

namespace platform {

HandleObject::~HandleObject() = default;

DWORD HandleObject::WaitError() const { return ERROR_NOT_SUPPORTED; }

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return InsertInTable(std::move(object));
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object = FindAny(handle);
  if (std::dynamic_pointer_cast<Object>(object)) return nullptr;
  return object;
}

HANDLE CreateThreadHandle() { return Insert(std::make_shared<Object>(Kind::Thread)); }

BOOL MarkThreadHandleExited(HANDLE thread, DWORD exitCode) {
  return WithObject(thread, Kind::Thread, [exitCode](Object& object) {
    object.exited = true;
    object.exitCode = exitCode;
    SyncDescriptor(object);
    return TRUE;
  });
}

}  // namespace platform
