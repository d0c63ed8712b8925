// Named pipes over Unix stream sockets (see pipes.h): the instances of a
// name share one listening socket, clients are taken as they arrive by the
// layer's I/O thread and handed to a listening instance, and overlapped
// reads, writes and connects finish on that thread over epoll.
//
// A client learns whether an instance took it from one byte the server
// sends at once: without it, a client that no instance wants would seem
// connected and then read end of pipe. The socket file's sticky bit says
// that no instance listens, so WaitNamedPipeW can tell a busy pipe from a
// free one without taking an instance.
#include "platform/pipes.h"

#include "platform/completion.h"
#include "platform/completion_internal.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/handles.h"
#include "platform/pipes_internal.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/security_internal.h"
#include "platform/spin_gate.h"
#include "platform/unicode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cwctype>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using platform::FailWith;
using platform::completion::Association;
using platform::completion::BeginOverlapped;
using platform::completion::CompleteOverlapped;

constexpr char kTaken = 'A';   // an instance took the client
constexpr char kTurnedAway = 'B';  // no instance listens
constexpr int kGreetingWaitMs = 5000;
constexpr DWORD kDefaultPipeWaitMs = 50;

// --- The I/O thread ---------------------------------------------------------

// Something the I/O thread watches: told which events its descriptor had.
class IoWatched {
 public:
  virtual ~IoWatched() = default;
  virtual void OnEvents(uint32_t events) = 0;
};

// One epoll set and the thread that serves it, for the whole process. The
// set names each descriptor by a number that is never reused, so an event
// that arrives for a descriptor already removed finds nothing to call.
class IoThread {
 public:
  static IoThread& Instance() {
    static IoThread* thread = new IoThread;  // for the process: objects may close during exit
    return *thread;
  }

  uint64_t Add(int fd, uint32_t events, std::weak_ptr<IoWatched> watched) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_++;
    watched_.emplace(id, std::move(watched));
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      watched_.erase(id);
      return 0;
    }
    return id;
  }

  void Remove(uint64_t id, int fd) {
    if (id == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(id);
  }

 private:
  IoThread() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    epoll_event events[32];
    // Right after some traffic the next event often follows within
    // microseconds (an answer, the next frame): while that has been so the
    // thread looks for it before sleeping; otherwise it sleeps in the
    // kernel until a descriptor has something.
    platform::SpinGate gate;
    for (;;) {
      const auto start = platform::SpinGate::Clock::now();
      int count = 0;
      if (gate.Look().count() > 0) {
        const auto lookUntil = start + gate.Look();
        while ((count = epoll_wait(epoll_, events, 32, 0)) == 0 && platform::SpinGate::Clock::now() < lookUntil)
          std::this_thread::yield();
      }
      const bool slept = count == 0;
      if (slept) count = epoll_wait(epoll_, events, 32, -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        return;
      }
      gate.Record(platform::SpinGate::Clock::now() - start, slept);
      for (int i = 0; i < count; ++i) {
        std::shared_ptr<IoWatched> watched;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = watched_.find(events[i].data.u64);
          if (it != watched_.end()) watched = it->second.lock();
        }
        if (watched) watched->OnEvents(events[i].events);
        // The last reference may go here, which closes the object on this
        // thread; it takes the lock above itself, so none is held.
        watched.reset();
      }
    }
  }

  int epoll_ = -1;
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::weak_ptr<IoWatched>> watched_;
  uint64_t next_ = 1;
};

// --- Pipe state -------------------------------------------------------------

// One lock for every pipe of the process: pipes are few, and one lock keeps
// the hand-over of a client from the listener to an instance simple.
std::mutex& PipeLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Wakes the synchronous callers waiting for a client.
std::condition_variable& PipeChanged() {
  static std::condition_variable* changed = new std::condition_variable;
  return *changed;
}

class PipeEnd;

// The pipe names whose lock this process holds, by socket path. A listener
// whose last instance has closed may still be going on the I/O thread,
// holding its lock a moment longer; a new server of the name in this
// process waits for that instead of taking the name for another
// process's.
struct HeldNameLocks {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> paths;
};

HeldNameLocks& HeldLocks() {
  static HeldNameLocks* held = new HeldNameLocks;  // for the process
  return *held;
}

void ReleaseNameLock(const std::string& path, int lockFd) {
  close(lockFd);
  {
    std::lock_guard<std::mutex> lock(HeldLocks().mutex);
    HeldLocks().paths.erase(path);
  }
  HeldLocks().released.notify_all();
}

// Waits (at most two seconds) until this process no longer holds the
// name's lock; false when it still does.
bool AwaitOwnNameLockReleased(const std::string& path) {
  std::unique_lock<std::mutex> lock(HeldLocks().mutex);
  return HeldLocks().released.wait_for(lock, std::chrono::seconds(2),
                                      [&] { return HeldLocks().paths.count(path) == 0; });
}

// The listening socket of one pipe name in this process.
class Listener : public IoWatched, public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::string path, int fd, int lockFd, dev_t device, ino_t inode, DWORD maxInstances)
      : path_(std::move(path)),
        fd_(fd),
        lockFd_(lockFd),
        device_(device),
        inode_(inode),
        maxInstances_(maxInstances) {}
  ~Listener() override {
    IoThread::Instance().Remove(id_, fd_);
    close(fd_);
    // Only our own socket file goes: a later server of the name may have
    // put its own in place already.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) unlink(path_.c_str());
    // The name is free for another process from here on.
    ReleaseNameLock(path_, lockFd_);
  }

  bool Watch() {
    id_ = IoThread::Instance().Add(fd_, EPOLLIN, weak_from_this());
    return id_ != 0;
  }
  void OnEvents(uint32_t events) override;

  // Must hold the pipe lock (all below).
  std::vector<PipeEnd*>& Instances() { return instances_; }
  DWORD MaxInstances() const { return maxInstances_; }
  // Marks the socket file busy (sticky bit) or free for WaitNamedPipeW.
  void Refresh();
  // The permission bits of the socket file: who may connect.
  mode_t Mode() const { return mode_; }
  bool SetMode(mode_t mode);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  int lockFd_;  // held while this process serves the name
  dev_t device_;
  ino_t inode_;
  DWORD maxInstances_;
  uint64_t id_ = 0;
  std::vector<PipeEnd*> instances_;  // in creation order; each removes itself when it goes
  bool markedBusy_ = false;
  mode_t mode_ = 0666;
};

enum class PipeState { Listening, Connected, Disconnected };

// An operation started overlapped and not finished yet.
struct PendingIo {
  LPOVERLAPPED overlapped = nullptr;
  char* buffer = nullptr;
  DWORD size = 0;
  DWORD done = 0;  // writes: bytes written so far
};

// Either end of a pipe. Everything but the constants is guarded by the pipe
// lock.
class PipeEnd : public platform::HandleObject, public IoWatched, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(bool server, bool canRead, bool canWrite) : server_(server), canRead_(canRead), canWrite_(canWrite) {}
  ~PipeEnd() override;

  bool IsServer() const { return server_; }

  // Must hold the pipe lock (all below).
  void SetListener(std::shared_ptr<Listener> listener) { listener_ = std::move(listener); }
  PipeState GetState() const { return state_; }
  void SetState(PipeState state) { state_ = state; }
  bool HasPendingConnect() const { return connect_ != nullptr; }
  void SetPendingConnect(LPOVERLAPPED overlapped) { connect_ = overlapped; }
  void AbortConnect(DWORD error) {
    if (!connect_) return;
    LPOVERLAPPED overlapped = connect_;
    connect_ = nullptr;
    Finish(overlapped, error, 0);
  }
  void TakeClient(int fd, const ucred& peer);
  bool Attach(int fd);  // false (errno set) when the I/O thread can't watch it
  void Drop();  // closes the connection, aborting what is outstanding on it
  DWORD Associate(const std::shared_ptr<platform::completion::Port>& port, ULONG_PTR key);
  const ucred& Peer() const { return peer_; }
  void RefreshListener() {
    if (listener_) listener_->Refresh();
  }
  const std::shared_ptr<Listener>& GetListener() const { return listener_; }

  BOOL Read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped, std::unique_lock<std::mutex>& lock);
  BOOL Write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped,
             std::unique_lock<std::mutex>& lock);

  void OnEvents(uint32_t events) override;
  // The last handle is closed: the connection ends now, as the peer expects,
  // even while the I/O thread still holds this end for an event.
  void OnHandleClosed() override { Close(); }

 private:
  // Ends the connection, aborts what is outstanding and leaves the
  // listener's instances; a second call finds nothing left to do.
  void Close();
  // The error of I/O on an end without a connection.
  DWORD NoConnectionError() const {
    if (!server_) return ERROR_BROKEN_PIPE;
    return state_ == PipeState::Listening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
  }
  // One attempt at the outstanding read or write; true when it finished.
  bool TryRead();
  bool TryWrite();
  // Kept for the starting call, which must not read the OVERLAPPED once it
  // is finished: another thread may take its packet and free it first.
  void Finish(LPOVERLAPPED overlapped, DWORD error, DWORD bytes) {
    finishedError_ = error;
    finishedBytes_ = bytes;
    CompleteOverlapped(overlapped, error, bytes, association_, !(starting_ && error != ERROR_SUCCESS));
  }
  // One attempt inside the call that starts an operation.
  bool TryAtOnce(bool (PipeEnd::*attempt)()) {
    starting_ = true;
    const bool finished = (this->*attempt)();
    starting_ = false;
    return finished;
  }
  BOOL FinishedAtOnce(LPDWORD bytes) const {
    if (bytes) *bytes = finishedBytes_;
    return finishedError_ == ERROR_SUCCESS ? TRUE : FailWith(finishedError_);
  }

  const bool server_;
  const bool canRead_;
  const bool canWrite_;
  PipeState state_ = PipeState::Listening;
  int fd_ = -1;
  uint64_t id_ = 0;
  ucred peer_{};
  std::shared_ptr<Listener> listener_;
  Association association_;
  bool associated_ = false;
  LPOVERLAPPED connect_ = nullptr;
  PendingIo read_;
  PendingIo write_;
  DWORD finishedError_ = ERROR_SUCCESS;
  DWORD finishedBytes_ = 0;
  bool starting_ = false;  // inside the call that starts an operation
};

// Socket path to listener, for the pipes this process serves. The path,
// not the name: a machine root of its own has pipes of its own (tests
// change roots), and a listener may outlive its last instance for a moment
// on the I/O thread.
std::map<std::string, std::weak_ptr<Listener>>& Listeners() {
  static auto* listeners = new std::map<std::string, std::weak_ptr<Listener>>;
  return *listeners;
}

void Listener::Refresh() {
  bool busy = true;
  for (PipeEnd* instance : instances_)
    if (instance->GetState() == PipeState::Listening) busy = false;
  if (busy == markedBusy_) return;
  markedBusy_ = busy;
  chmod(path_.c_str(), busy ? (S_ISVTX | mode_) : mode_);
}

bool Listener::SetMode(mode_t mode) {
  if (chmod(path_.c_str(), markedBusy_ ? (S_ISVTX | mode) : mode) != 0) return false;
  mode_ = mode;
  return true;
}

void Listener::OnEvents(uint32_t) {
  for (;;) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    std::lock_guard<std::mutex> lock(PipeLock());
    // An instance that waits in ConnectNamedPipe first, else the oldest
    // listening one (whose ConnectNamedPipe will say the client is there).
    PipeEnd* chosen = nullptr;
    for (PipeEnd* instance : instances_) {
      if (instance->GetState() != PipeState::Listening) continue;
      if (!chosen || (instance->HasPendingConnect() && !chosen->HasPendingConnect())) chosen = instance;
    }
    if (!chosen) {
      send(fd, &kTurnedAway, 1, MSG_NOSIGNAL);
      close(fd);
      continue;
    }
    chosen->TakeClient(fd, peer);
    Refresh();
  }
}

PipeEnd::~PipeEnd() { Close(); }

void PipeEnd::Close() {
  std::shared_ptr<Listener> listener;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(PipeLock());
    Drop();
    AbortConnect(ERROR_OPERATION_ABORTED);
    listener = std::move(listener_);
    if (listener) {
      auto& instances = listener->Instances();
      instances.erase(std::remove(instances.begin(), instances.end(), this), instances.end());
      listener->Refresh();
    }
  }
  PipeChanged().notify_all();
}

bool PipeEnd::Attach(int fd) {
  // Edge-triggered: each operation tries first and waits only after
  // finding nothing to do, so every later edge is one it needs.
  // An instance whose last handle is closing gets an expired reference,
  // which no event reaches; its destructor closes the descriptor.
  id_ = IoThread::Instance().Add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, weak_from_this());
  if (id_ == 0) return false;
  fd_ = fd;
  state_ = PipeState::Connected;
  return true;
}

void PipeEnd::TakeClient(int fd, const ucred& peer) {
  if (!Attach(fd)) {
    send(fd, &kTurnedAway, 1, MSG_NOSIGNAL);
    close(fd);
    return;
  }
  peer_ = peer;
  send(fd, &kTaken, 1, MSG_NOSIGNAL);
  if (connect_) {
    LPOVERLAPPED overlapped = connect_;
    connect_ = nullptr;
    Finish(overlapped, ERROR_SUCCESS, 0);
  }
  PipeChanged().notify_all();
}

void PipeEnd::Drop() {
  if (fd_ >= 0) {
    IoThread::Instance().Remove(id_, fd_);
    id_ = 0;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }
  for (PendingIo* pending : {&read_, &write_}) {
    if (!pending->overlapped) continue;
    LPOVERLAPPED overlapped = pending->overlapped;
    *pending = PendingIo();
    Finish(overlapped, ERROR_OPERATION_ABORTED, 0);
  }
}

DWORD PipeEnd::Associate(const std::shared_ptr<platform::completion::Port>& port, ULONG_PTR key) {
  if (associated_) return ERROR_INVALID_PARAMETER;
  associated_ = true;
  association_.port = port;
  association_.key = key;
  return ERROR_SUCCESS;
}

bool PipeEnd::TryRead() {
  for (;;) {
    const ssize_t got = recv(fd_, read_.buffer, read_.size, 0);
    DWORD error = ERROR_SUCCESS;
    if (got > 0) {
      error = ERROR_SUCCESS;
    } else if (got == 0 && read_.size > 0) {
      error = ERROR_BROKEN_PIPE;
    } else if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      error = errno == ECONNRESET ? static_cast<DWORD>(ERROR_BROKEN_PIPE) : platform::Win32ErrorFromErrno(errno);
    }
    LPOVERLAPPED overlapped = read_.overlapped;
    read_ = PendingIo();
    Finish(overlapped, error, got > 0 ? static_cast<DWORD>(got) : 0);
    return true;
  }
}

bool PipeEnd::TryWrite() {
  while (write_.done < write_.size) {
    const ssize_t wrote = send(fd_, write_.buffer + write_.done, write_.size - write_.done, MSG_NOSIGNAL);
    if (wrote >= 0) {
      write_.done += static_cast<DWORD>(wrote);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    const DWORD error = (errno == EPIPE || errno == ECONNRESET) ? static_cast<DWORD>(ERROR_NO_DATA)
                                                               : platform::Win32ErrorFromErrno(errno);
    LPOVERLAPPED overlapped = write_.overlapped;
    const DWORD done = write_.done;
    write_ = PendingIo();
    Finish(overlapped, error, done);
    return true;
  }
  LPOVERLAPPED overlapped = write_.overlapped;
  const DWORD done = write_.done;
  write_ = PendingIo();
  Finish(overlapped, ERROR_SUCCESS, done);
  return true;
}

void PipeEnd::OnEvents(uint32_t) {
  std::lock_guard<std::mutex> lock(PipeLock());
  if (fd_ < 0) return;
  if (read_.overlapped) TryRead();
  if (write_.overlapped) TryWrite();
}

// Waits until the descriptor is ready for `events` (or has hung up).
bool WaitPipeReady(int fd, short events, int timeoutMs) {
  pollfd one{fd, events, 0};
  for (;;) {
    const int result = poll(&one, 1, timeoutMs);
    if (result > 0) return true;
    if (result == 0) return false;
    if (errno != EINTR) return false;
  }
}

BOOL PipeEnd::Read(LPVOID buffer, DWORD size, LPDWORD bytesRead, LPOVERLAPPED overlapped,
                   std::unique_lock<std::mutex>& lock) {
  if (bytesRead) *bytesRead = 0;
  if (!canRead_) return FailWith(ERROR_ACCESS_DENIED);
  if (fd_ < 0) return FailWith(NoConnectionError());
  if (overlapped) {
    if (read_.overlapped) {
      platform::FailUnsupported("ReadFile", "a second outstanding read on one pipe handle", ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    BeginOverlapped(overlapped);
    read_ = PendingIo{overlapped, static_cast<char*>(buffer), size, 0};
    if (!TryAtOnce(&PipeEnd::TryRead)) return FailWith(ERROR_IO_PENDING);
    // Done at once: a success queues its packet all the same, a failure none,
    // as on Windows.
    return FinishedAtOnce(bytesRead);
  }
  const int fd = fd_;
  for (;;) {
    const ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
    if (got > 0 || (got == 0 && size == 0)) {
      if (bytesRead) *bytesRead = static_cast<DWORD>(got);
      return TRUE;
    }
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return FailWith(ERROR_BROKEN_PIPE);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailWith(platform::Win32ErrorFromErrno(errno));
    // The handle lives while the caller holds it, but the connection may
    // end meanwhile (DisconnectNamedPipe, the peer): wait unlocked, then
    // look again.
    lock.unlock();
    WaitPipeReady(fd, POLLIN, 200);
    lock.lock();
    if (fd_ != fd) return FailWith(fd_ < 0 ? NoConnectionError() : static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  }
}

BOOL PipeEnd::Write(LPCVOID buffer, DWORD size, LPDWORD bytesWritten, LPOVERLAPPED overlapped,
                    std::unique_lock<std::mutex>& lock) {
  if (bytesWritten) *bytesWritten = 0;
  if (!canWrite_) return FailWith(ERROR_ACCESS_DENIED);
  if (fd_ < 0) return FailWith(server_ ? NoConnectionError() : static_cast<DWORD>(ERROR_NO_DATA));
  char* data = const_cast<char*>(static_cast<const char*>(buffer));
  if (overlapped) {
    if (write_.overlapped) {
      platform::FailUnsupported("WriteFile", "a second outstanding write on one pipe handle", ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    BeginOverlapped(overlapped);
    write_ = PendingIo{overlapped, data, size, 0};
    if (!TryAtOnce(&PipeEnd::TryWrite)) return FailWith(ERROR_IO_PENDING);
    return FinishedAtOnce(bytesWritten);
  }
  const int fd = fd_;
  DWORD done = 0;
  while (done < size) {
    const ssize_t wrote = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote >= 0) {
      done += static_cast<DWORD>(wrote);
      if (bytesWritten) *bytesWritten = done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return FailWith(ERROR_NO_DATA);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailWith(platform::Win32ErrorFromErrno(errno));
    lock.unlock();
    WaitPipeReady(fd, POLLOUT, 200);
    lock.lock();
    if (fd_ != fd) return FailWith(ERROR_NO_DATA);
  }
  return TRUE;
}

// --- Names ------------------------------------------------------------------

constexpr const wchar_t* kPipePrefix = L"\\\\.\\pipe\\";

// The socket's path for a pipe name, the name folded to lower case; false
// (last error set) for a name that is no pipe's or can't be a file name.
bool SocketPathOf(LPCWSTR name, std::string& path) {
  if (!platform::pipes::IsPipeName(name)) return FailWith(ERROR_INVALID_NAME, false);
  std::wstring rest(name + wcslen(kPipePrefix));
  for (wchar_t& c : rest) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if (rest.empty() || rest.find(L'/') != std::wstring::npos || rest == L"." || rest == L"..")
    return FailWith(ERROR_INVALID_NAME, false);
  path = platform::MachineRootFile("run/pipe/" + platform::EncodeUtf8(rest));
  sockaddr_un address;
  if (path.size() >= sizeof address.sun_path) return FailWith(ERROR_FILENAME_EXCED_RANGE, false);
  return true;
}

sockaddr_un PipeAddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// Takes the name for this process: a lock on a file of the name in
// run/pipelock (out of the pipes' folder, so no client finds it there), held for as long as the process serves the name and let go by the system
// when the process ends. The descriptor, or -1 with the last error set:
// instances of one name can't span processes, so while another live process
// serves the name this one gets none (ERROR_ACCESS_DENIED when it asked to
// be the first instance, as Windows answers then, else ERROR_PIPE_BUSY)
// instead of taking the name and its clients away from that server.
int LockPipeName(const std::string& path, bool firstInstance, bool& heldHere) {
  heldHere = false;
  const std::string folder = platform::EnsureMachineRootDirectory("run/pipelock");
  if (folder.empty()) return -1;
  const std::string lockPath = folder + path.substr(path.rfind('/'));
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FailWith(platform::SetLastErrorFromErrno(), -1);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      std::lock_guard<std::mutex> lock(HeldLocks().mutex);
      heldHere = HeldLocks().paths.count(path) != 0;
      return FailWith(firstInstance ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY, -1);
    }
    return FailWith(platform::SetLastErrorFromErrno(error), -1);
  }
  std::lock_guard<std::mutex> lock(HeldLocks().mutex);
  HeldLocks().paths.insert(path);
  return fd;
}

// Binds a listening socket at the path: made under a name of its own and
// renamed into place, so a client never finds the name missing while a
// server replaces what a server before it left there. Another live server
// of the name keeps it (LockPipeName).
std::shared_ptr<Listener> MakeListener(const std::string& path, DWORD maxInstances, bool firstInstance,
                                       bool& heldHere) {
  const std::string folder = platform::EnsureMachineRootDirectory("run/pipe");
  if (folder.empty()) return nullptr;
  // Every local user may reach the sockets, whatever the umask made.
  chmod(platform::MachineRootFile("run").c_str(), 0755);
  chmod(folder.c_str(), 0755);
  const int lockFd = LockPipeName(path, firstInstance, heldHere);
  if (lockFd < 0) return nullptr;
  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      folder + "/.new-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    ReleaseNameLock(path, lockFd);
    return FailWith(platform::SetLastErrorFromErrno(error), std::shared_ptr<Listener>());
  }
  const sockaddr_un address = PipeAddressOf(temporary);
  struct stat st;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(temporary.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0 || lstat(temporary.c_str(), &st) != 0 ||
      rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    close(fd);
    ReleaseNameLock(path, lockFd);
    unlink(temporary.c_str());
    return FailWith(platform::SetLastErrorFromErrno(error), std::shared_ptr<Listener>());
  }
  auto listener = std::make_shared<Listener>(path, fd, lockFd, st.st_dev, st.st_ino, maxInstances);
  if (!listener->Watch()) return FailWith(platform::SetLastErrorFromErrno(), std::shared_ptr<Listener>());
  return listener;
}

std::shared_ptr<PipeEnd> PipeFromHandle(HANDLE handle) { return platform::LookupHandleAs<PipeEnd>(handle); }

std::shared_ptr<PipeEnd> ServerFromHandle(HANDLE handle) {
  std::shared_ptr<PipeEnd> pipe = PipeFromHandle(handle);
  if (!pipe) return FailWith(ERROR_INVALID_HANDLE, std::shared_ptr<PipeEnd>());
  // The client end of a pipe is no server instance: Windows says so with
  // this code.
  if (!pipe->IsServer()) return FailWith(ERROR_INVALID_FUNCTION, std::shared_ptr<PipeEnd>());
  return pipe;
}

}  // namespace

namespace platform {
namespace pipes {

bool IsPipeName(LPCWSTR name) {
  if (!name) return false;
  const size_t length = wcslen(kPipePrefix);
  if (wcslen(name) < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (std::towlower(static_cast<wint_t>(name[i])) != static_cast<wint_t>(kPipePrefix[i])) return false;
  return true;
}

bool IsPipeHandle(HANDLE handle) { return PipeFromHandle(handle) != nullptr; }

HANDLE OpenPipeClient(LPCWSTR name, DWORD desiredAccess, DWORD creationDisposition, DWORD flagsAndAttributes) {
  if (creationDisposition != OPEN_EXISTING) return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (flagsAndAttributes & ~(FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL)) {
    platform::FailUnsupported("CreateFileW", "a pipe flag other than FILE_FLAG_OVERLAPPED", ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  std::string path;
  if (!SocketPathOf(name, path)) return INVALID_HANDLE_VALUE;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailWith(platform::SetLastErrorFromErrno(), INVALID_HANDLE_VALUE);
  const sockaddr_un address = PipeAddressOf(path);
  int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (connected != 0 && errno == EINTR)
    connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (connected != 0) {
    const int error = errno;
    close(fd);
    // No socket, or one nobody listens on (its server ended without
    // removing it): no server has the pipe. A full backlog is a busy one.
    switch (error) {
      case ENOENT:
      case ECONNREFUSED: return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
      case EAGAIN: return FailWith(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
      case EACCES:
      case EPERM: return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
      default: return FailWith(platform::SetLastErrorFromErrno(error), INVALID_HANDLE_VALUE);
    }
  }
  char greeting = 0;
  ssize_t got = -1;
  if (WaitPipeReady(fd, POLLIN, kGreetingWaitMs)) {
    do got = recv(fd, &greeting, 1, 0);
    while (got < 0 && errno == EINTR);
  }
  if (got != 1 || greeting != kTaken) {
    close(fd);
    return FailWith(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
  }
  const bool read = (desiredAccess & (GENERIC_READ | FILE_READ_DATA)) != 0;
  const bool write = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  auto pipe = std::make_shared<PipeEnd>(false, read, write);
  {
    std::lock_guard<std::mutex> lock(PipeLock());
    if (!pipe->Attach(fd)) {
      const int error = errno;
      close(fd);
      return FailWith(platform::SetLastErrorFromErrno(error), INVALID_HANDLE_VALUE);
    }
  }
  HANDLE handle = platform::InsertHandle(pipe);
  if (!handle) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReadPipe(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  const std::shared_ptr<PipeEnd> pipe = PipeFromHandle(handle);
  if (!pipe) return FailWith(ERROR_INVALID_HANDLE);
  if ((!bytesRead && !overlapped) || (!buffer && bytesToRead > 0)) return FailWith(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lock(PipeLock());
  return pipe->Read(buffer, bytesToRead, bytesRead, overlapped, lock);
}

BOOL WritePipe(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  const std::shared_ptr<PipeEnd> pipe = PipeFromHandle(handle);
  if (!pipe) return FailWith(ERROR_INVALID_HANDLE);
  if ((!bytesWritten && !overlapped) || (!buffer && bytesToWrite > 0)) return FailWith(ERROR_INVALID_PARAMETER);
  std::unique_lock<std::mutex> lock(PipeLock());
  return pipe->Write(buffer, bytesToWrite, bytesWritten, overlapped, lock);
}

DWORD PipeSocketOf(HANDLE handle, std::string& path, mode_t& mode) {
  const std::shared_ptr<PipeEnd> pipe = PipeFromHandle(handle);
  if (!pipe) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(PipeLock());
  if (!pipe->IsServer() || !pipe->GetListener()) return ERROR_NOT_SUPPORTED;
  path = pipe->GetListener()->Path();
  mode = pipe->GetListener()->Mode();
  return ERROR_SUCCESS;
}

DWORD SetPipeSocketMode(HANDLE handle, mode_t mode) {
  const std::shared_ptr<PipeEnd> pipe = PipeFromHandle(handle);
  if (!pipe) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(PipeLock());
  if (!pipe->IsServer() || !pipe->GetListener()) return ERROR_NOT_SUPPORTED;
  if (!pipe->GetListener()->SetMode(mode & 0777)) return platform::Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD AssociatePipe(HANDLE handle, const std::shared_ptr<completion::Port>& port, ULONG_PTR key) {
  const std::shared_ptr<PipeEnd> pipe = PipeFromHandle(handle);
  if (!pipe) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(PipeLock());
  return pipe->Associate(port, key);
}

}  // namespace pipes
}  // namespace platform

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD /*outBufferSize*/,
                        DWORD /*inBufferSize*/, DWORD /*defaultTimeOut*/,
                        LPSECURITY_ATTRIBUTES /*securityAttributes*/) {
  const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
  if (access == 0 || maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (openMode & ~(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | WRITE_DAC)) {
    platform::FailUnsupported("CreateNamedPipeW", "an open mode flag", ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (pipeMode & ~PIPE_NOWAIT) {
    platform::FailUnsupported("CreateNamedPipeW", "a message-mode pipe", ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  std::string path;
  if (!SocketPathOf(name, path)) return INVALID_HANDLE_VALUE;

  const bool reads = (access & PIPE_ACCESS_INBOUND) != 0;
  const bool writes = (access & PIPE_ACCESS_OUTBOUND) != 0;
  auto pipe = std::make_shared<PipeEnd>(true, reads, writes);
  std::shared_ptr<Listener> made;  // released after the lock if the call fails
  for (int tries = 0;; ++tries) {
    bool heldHere = false;
    {
      std::lock_guard<std::mutex> lock(PipeLock());
      for (auto it = Listeners().begin(); it != Listeners().end();)
        it = it->second.expired() ? Listeners().erase(it) : std::next(it);
      std::shared_ptr<Listener> listener = Listeners()[path].lock();
      if (listener) {
        if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        if (listener->Instances().size() >= listener->MaxInstances())
          return FailWith(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
      } else {
        made = MakeListener(path, maxInstances, (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0, heldHere);
        if (made) {
          Listeners()[path] = made;
          listener = made;
        }
      }
      if (listener) {
        listener->Instances().push_back(pipe.get());
        pipe->SetListener(listener);
        listener->Refresh();
        break;
      }
    }
    // A listener of this process that is still going holds the name: wait
    // for it, without the pipes' lock, which its going may need.
    if (!heldHere || tries >= 2) return INVALID_HANDLE_VALUE;
    const DWORD busy = GetLastError();
    if (!AwaitOwnNameLockReleased(path)) return FailWith(busy, INVALID_HANDLE_VALUE);
  }
  HANDLE handle = platform::InsertHandle(pipe);
  if (!handle) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ConnectNamedPipe(HANDLE handle, LPOVERLAPPED overlapped) {
  const std::shared_ptr<PipeEnd> pipe = ServerFromHandle(handle);
  if (!pipe) return FALSE;
  std::unique_lock<std::mutex> lock(PipeLock());
  if (pipe->GetState() == PipeState::Connected) return FailWith(ERROR_PIPE_CONNECTED);
  if (pipe->HasPendingConnect()) return FailWith(ERROR_PIPE_LISTENING);
  if (pipe->GetState() == PipeState::Disconnected) {
    pipe->SetState(PipeState::Listening);
    // The name is free again to whoever waits for it.
    pipe->RefreshListener();
  }
  if (overlapped) {
    BeginOverlapped(overlapped);
    pipe->SetPendingConnect(overlapped);
    return FailWith(ERROR_IO_PENDING);
  }
  PipeChanged().wait(lock, [&pipe] { return pipe->GetState() != PipeState::Listening; });
  return pipe->GetState() == PipeState::Connected ? TRUE : FailWith(ERROR_PIPE_NOT_CONNECTED);
}

BOOL DisconnectNamedPipe(HANDLE handle) {
  const std::shared_ptr<PipeEnd> pipe = ServerFromHandle(handle);
  if (!pipe) return FALSE;
  std::lock_guard<std::mutex> lock(PipeLock());
  pipe->Drop();
  pipe->AbortConnect(ERROR_PIPE_NOT_CONNECTED);
  pipe->SetState(PipeState::Disconnected);
  pipe->RefreshListener();
  return TRUE;
}

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
  std::string path;
  if (!SocketPathOf(name, path)) return FALSE;
  if (timeOut == NMPWAIT_USE_DEFAULT_WAIT) timeOut = kDefaultPipeWaitMs;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return FailWith(ERROR_FILE_NOT_FOUND);
    if (!(st.st_mode & S_ISVTX)) return TRUE;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (timeOut != NMPWAIT_WAIT_FOREVER && waited >= static_cast<long long>(timeOut))
      return FailWith(ERROR_SEM_TIMEOUT);
    // The state lives in the file's mode, which nothing announces: look
    // again shortly.
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

BOOL ImpersonateNamedPipeClient(HANDLE handle) {
  const std::shared_ptr<PipeEnd> pipe = ServerFromHandle(handle);
  if (!pipe) return FALSE;
  ucred peer;
  {
    std::lock_guard<std::mutex> lock(PipeLock());
    if (pipe->GetState() != PipeState::Connected) return FailWith(ERROR_PIPE_NOT_CONNECTED);
    peer = pipe->Peer();
  }
  const HANDLE token = platform::CreateUserToken(peer.uid, peer.gid);
  if (!token) return FALSE;
  const BOOL impersonated = ImpersonateLoggedOnUser(token);
  const DWORD error = GetLastError();
  CloseHandle(token);
  SetLastError(error);
  return impersonated;
}

BOOL GetNamedPipeClientProcessId(HANDLE handle, PULONG clientProcessId) {
  if (!clientProcessId) return FailWith(ERROR_INVALID_PARAMETER);
  const std::shared_ptr<PipeEnd> pipe = ServerFromHandle(handle);
  if (!pipe) return FALSE;
  std::lock_guard<std::mutex> lock(PipeLock());
  if (pipe->GetState() != PipeState::Connected) return FailWith(ERROR_PIPE_NOT_CONNECTED);
  *clientProcessId = static_cast<ULONG>(pipe->Peer().pid);
  return TRUE;
}
