// Console control handlers over the termination signals, the wait that
// takes those signals instead, and the message box on standard error.
#include "platform/console.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/unicode.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SignalEvent {
  int signal;
  DWORD ctrlType;
};
// Serves both directions: StartWatching installs a handler for each entry, and CtrlTypeOf maps a
// signal back to its event.
constexpr SignalEvent kSignals[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

// The signal handler only writes the signal's number into this pipe; the
// handlers' thread reads it and does the rest outside the signal context.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed; locks and
// the routines are left to the thread.
void OnSignal(int signal) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  ssize_t ignored = write(g_signalPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// The lock guards both the list and the flag, so two first calls can't start the watching twice.
struct Handlers {
  std::mutex lock;
  std::vector<PHANDLER_ROUTINE> routines;
  bool started = false;
};

Handlers& TheHandlers() {
  static Handlers* handlers = new Handlers;  // lives as long as its thread
  return *handlers;
}

DWORD CtrlTypeOf(int signal) {
  for (const SignalEvent& entry : kSignals)
    if (entry.signal == signal) return entry.ctrlType;
  return CTRL_C_EVENT;
}

// Runs on the handlers' thread, one signal at a time: a routine that takes long delays the signals
// after it.
void Deliver(int signal) {
  std::vector<PHANDLER_ROUTINE> routines;
  {
    // The routines are copied and called without the lock, so one of them may itself add or remove
    // handlers without a deadlock.
    std::lock_guard<std::mutex> guard(TheHandlers().lock);
    routines = TheHandlers().routines;
  }
  const DWORD type = CtrlTypeOf(signal);
  for (auto it = routines.rbegin(); it != routines.rend(); ++it)
    if ((*it)(type)) return;
  // Nobody handled it: the signal's own course.
  struct sigaction action = {};
  // The default action has to be restored before the raise; otherwise OnSignal would write the
  // number into the pipe again and the signal would go round without end.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

void HandlerThread() {
  while (true) {
    unsigned char byte = 0;
    const ssize_t got = read(g_signalPipe[0], &byte, 1);
    if (got == 1) {
      Deliver(byte);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The order matters: the pipe has to exist before the thread reads it and before a signal can make
// OnSignal write to it.
bool StartWatching() {
  if (pipe2(g_signalPipe, O_CLOEXEC) != 0) return false;
  // Only the write end is non-blocking: a full pipe must not hang a signal handler, while the
  // thread should sleep in its read.
  fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  std::thread(HandlerThread).detach();
  for (const SignalEvent& entry : kSignals) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // System calls that a signal interrupts are resumed where the system allows it, rather than
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(entry.signal, &action, nullptr);
  }
  return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  if (routine == nullptr) {
    platform::FailUnsupported("SetConsoleCtrlHandler", "a null routine (ignoring Ctrl+C)", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  Handlers& handlers = TheHandlers();
  std::lock_guard<std::mutex> guard(handlers.lock);
  if (add) {
    // The watching starts with the first routine and stays on when all are removed; Deliver then
    // finds an empty list and lets the signal take its default course. A failed start leaves the
    // flag false, so the next call tries again.
    if (!handlers.started) {
      if (!StartWatching()) return platform::FailWithErrno();
      handlers.started = true;
    }
    handlers.routines.push_back(routine);
    return TRUE;
  }
  // Searching from the back removes the latest addition of a routine added more than once:
  // removing A from A, B, A leaves A, B.
  const auto found = std::find(handlers.routines.rbegin(), handlers.routines.rend(), routine);
  if (found == handlers.routines.rend()) return platform::FailWith(ERROR_INVALID_PARAMETER);
  // A reverse iterator's base lies one element further on, so the next one's base is the found
  // element: for index 2, found.base() is index 3 and this gives index 2.
  handlers.routines.erase(std::next(found).base());
  return TRUE;
}

namespace platform {
namespace {

// The same set is blocked and given to the signalfd. SIGQUIT isn't in it and keeps its usual
// course.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

short AwaitedEvents(const StopSignalWait::Watched& watched) { return watched.urgent ? POLLPRI : POLLIN; }

}  // namespace

StopSignalWait::StopSignalWait() {
  const sigset_t stop = StopSignals();
  // Blocking comes first because a signalfd hands out only pending signals; an unblocked one would
  // be delivered the ordinary way instead.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals_ < 0) {
    FailWithErrno();
    return;
  }
  // If the signalfd failed, this isn't reached and wake_ stays -1, so Valid is false in both
  // cases.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) FailWithErrno();
}

StopSignalWait::~StopSignalWait() {
  if (signals_ >= 0) close(signals_);
  if (wake_ >= 0) close(wake_);
}

bool StopSignalWait::Valid() const { return signals_ >= 0 && wake_ >= 0; }

// The write adds to the eventfd's counter, so a wake sent before the wait isn't lost, and several
// in a row merge into one.
void StopSignalWait::Wake() {
  const uint64_t one = 1;
  ssize_t ignored = write(wake_, &one, sizeof one);
  (void)ignored;
}

bool StopSignalWait::Wait(Watched* watched, size_t count, DWORD milliseconds) {
  // The first two entries are the wait's own, so watched[i] is found at entries[i + 2]. A negative
  // descriptor is skipped by poll and reports no events.
  std::vector<pollfd> entries = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (size_t i = 0; i < count; ++i) entries.push_back({watched[i].descriptor, AwaitedEvents(watched[i]), 0});
  const int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds);
  const int ready = poll(entries.data(), entries.size(), timeout);
  for (size_t i = 0; i < count; ++i) {
    // Written on every outcome, so a timeout or an error leaves no stale result. Poll may also
    // report a hang-up or error nobody asked for: POLLHUP alone shows in events while ready stays
    // false.
    watched[i].events = ready > 0 ? entries[i + 2].revents : 0;
    watched[i].ready = (watched[i].events & AwaitedEvents(watched[i])) != 0;
  }
  // An interruption (a signal that is not held back) is only an early end.
  if (ready < 0) return errno == EINTR && !stopped_;
  if (entries[0].revents & POLLIN) {
    // Reads until the non-blocking descriptor is empty, so several pending signals count as one
    // stop. The flag is never cleared, which makes later waits return false too.
    signalfd_siginfo taken;
    while (read(signals_, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) stopped_ = true;
  }
  if (entries[1].revents & POLLIN) {
    // One read resets the counter to zero, however many wakes it holds.
    uint64_t wakes = 0;
    ssize_t ignored = read(wake_, &wakes, sizeof wakes);
    (void)ignored;
  }
  return !stopped_;
}

void StopSignalWait::Look(Watched* watched, size_t count) {
  std::vector<pollfd> entries;
  for (size_t i = 0; i < count; ++i) entries.push_back({watched[i].descriptor, AwaitedEvents(watched[i]), 0});
  // A timeout of zero returns at once. There are no entries of the wait's own here, so the indexes
  // match without an offset.
  const int ready = poll(entries.data(), entries.size(), 0);
  for (size_t i = 0; i < count; ++i) {
    watched[i].events = ready > 0 ? entries[i].revents : 0;
    watched[i].ready = (watched[i].events & AwaitedEvents(watched[i])) != 0;
  }
}

}  // namespace platform

BOOL AllocConsole() { return TRUE; }
BOOL FreeConsole() { return TRUE; }

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
  // A null caption or text counts as empty. The caption "Setup" with the text "Disk full" gives
  // "Setup: Disk full", built as one string and written in one call.
  const std::string line = platform::EncodeUtf8(caption ? caption : L"") + ": " +
                           platform::EncodeUtf8(text ? text : L"") + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return IDOK;
}
