// Crash handling; see crash.h for the signals, the filter's answers and the
// report.
//
// Everything from a fatal-signal handler on runs in a process whose state
// may be broken: the handlers and the report writer allocate no memory,
// format into fixed buffers and use system calls, atomics and the few
// library calls named in crash.h. Setting up (installing the handlers,
// giving a thread its crash stack) happens beforehand, in ordinary code.
#include "platform/crash.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/system.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// SIGRTMIN + this asks a thread for its backtrace.
constexpr int kThreadReportSignalOffset = 4;
constexpr int kMaxFrames = 64;
constexpr int kMaxThreads = 256;
constexpr long kAnswerWaitMilliseconds = 2000;

int ThreadReportSignal() { return SIGRTMIN + kThreadReportSignalOffset; }

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// The thread whose crash is being handled; 0 while there is none.
std::atomic<pid_t> g_crashingThread{0};
std::atomic<UINT> g_errorMode{0};

// --- The processor state of a signal ----------------------------------------

void* ProgramCounter(const void* context) {
  if (!context) return nullptr;
  const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(state->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(state->uc_mcontext.pc);
#else
  (void)state;
  return nullptr;
#endif
}

// What an access violation tried, as Windows numbers it: 0 read, 1 write,
// 8 execute. Only x86-64 tells (the page fault's error code); elsewhere 0.
ULONG_PTR AccessKind(const void* context) {
#if defined(__x86_64__)
  constexpr greg_t kPageFault = 14;
  constexpr greg_t kWriteBit = 0x2;
  constexpr greg_t kFetchBit = 0x10;
  if (!context) return 0;
  const auto* state = static_cast<const ucontext_t*>(context);
  if (state->uc_mcontext.gregs[REG_TRAPNO] != kPageFault) return 0;
  const greg_t error = state->uc_mcontext.gregs[REG_ERR];
  return (error & kFetchBit) ? 8 : (error & kWriteBit) ? 1 : 0;
#else
  (void)context;
  return 0;
#endif
}

DWORD ExceptionCodeOf(int signal, int code) {
  switch (signal) {
    case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS: return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      // A signal sent rather than raised by the processor has no kind: the
      // integer one, as the common case.
      return code == FPE_INTDIV || code == FPE_INTOVF || code <= 0 ? EXCEPTION_INT_DIVIDE_BY_ZERO
                                                                    : EXCEPTION_FLT_INVALID_OPERATION;
    default: return STATUS_FATAL_APP_EXIT;
  }
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

const char* ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_FLT_INVALID_OPERATION: return "floating-point fault";
    case STATUS_FATAL_APP_EXIT: return "fatal application exit";
    default: return "exception";
  }
}

// --- Backtraces of the other threads ------------------------------------------
//
// The writer gives each thread a slot and signals it; the thread's handler
// fills its slot with its own backtrace. A slot moves Requested → Capturing
// → Done, each step by one side only, so a thread that answers after the
// writer gave up on it (Requested → Abandoned) finds nothing to fill, and a
// slot whose thread got stuck while capturing is never handed out again.

enum SlotState : int { kFree, kRequested, kCapturing, kDone, kGone, kAbandoned };

struct ThreadSlot {
  std::atomic<int> state{kFree};
  std::atomic<pid_t> tid{0};
  void* pc = nullptr;  // where the thread was when the request came
  int frameCount = 0;
  void* frames[kMaxFrames];
};

ThreadSlot g_slots[kMaxThreads];

void AnswerReportRequest(int, siginfo_t* info, void* context) {
  // Only the layer's own requests (a thread-directed signal from this process).
  if (info->si_code != SI_TKILL || info->si_pid != getpid()) return;
  const int savedErrno = errno;
  const pid_t self = CurrentTid();
  for (ThreadSlot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) != kRequested || slot.tid.load() != self) continue;
    int expected = kRequested;
    if (!slot.state.compare_exchange_strong(expected, kCapturing)) break;
    slot.pc = ProgramCounter(context);
    slot.frameCount = backtrace(slot.frames, kMaxFrames);
    slot.state.store(kDone, std::memory_order_release);
    break;
  }
  errno = savedErrno;
}

long MillisecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void SleepMillisecond() {
  const timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
}

// The thread ids of the process (from /proc/self/task) other than the
// caller's. `more` tells that there were more than fit.
int ListOtherThreads(pid_t self, pid_t* tids, int capacity, bool& more) {
  more = false;
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
  constexpr size_t kLengthOffset = 16;
  constexpr size_t kNameOffset = 19;
  alignas(8) char buffer[4096];
  int count = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + offset + kLengthOffset, sizeof length);
      const char* name = buffer + offset + kNameOffset;
      offset += length;
      pid_t tid = 0;
      if (*name < '0' || *name > '9') continue;
      for (; *name >= '0' && *name <= '9'; ++name) tid = tid * 10 + (*name - '0');
      if (tid == self) continue;
      if (count < capacity)
        tids[count++] = tid;
      else
        more = true;
    }
  }
  close(fd);
  return count;
}

// Hands out a slot per thread and signals each thread; returns how many
// slots are in use.
int RequestBacktraces(const pid_t* tids, int count, int* slotOf) {
  for (ThreadSlot& slot : g_slots) {
    if (slot.state.load() != kCapturing) slot.state.store(kFree);
  }
  const pid_t pid = getpid();
  int next = 0;
  for (int i = 0; i < count; ++i) {
    while (next < kMaxThreads && g_slots[next].state.load() != kFree) ++next;
    if (next == kMaxThreads) {
      slotOf[i] = -1;
      continue;
    }
    ThreadSlot& slot = g_slots[next];
    slotOf[i] = next++;
    slot.tid.store(tids[i]);
    slot.state.store(kRequested, std::memory_order_release);
    if (syscall(SYS_tgkill, pid, tids[i], ThreadReportSignal()) != 0) slot.state.store(kGone);
  }
  return next;
}

// Waits, for a bounded time, until every signalled thread has answered;
// then gives up on the others.
void AwaitBacktraces(int slots) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    bool waiting = false;
    for (int i = 0; i < slots && !waiting; ++i) {
      const int state = g_slots[i].state.load(std::memory_order_acquire);
      waiting = state == kRequested || state == kCapturing;
    }
    if (!waiting || MillisecondsSince(start) >= kAnswerWaitMilliseconds) break;
    SleepMillisecond();
  }
  for (int i = 0; i < slots; ++i) {
    int expected = kRequested;
    g_slots[i].state.compare_exchange_strong(expected, kAbandoned);
  }
}

// --- The report ---------------------------------------------------------------

// Text into a fixed buffer, written to the file whenever it fills. The
// first failed write is kept and the rest of the report dropped.
class ReportWriter {
 public:
  explicit ReportWriter(HANDLE file) : file_(file) {}
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  void Char(char c) {
    if (used_ == sizeof buffer_) Flush();
    buffer_[used_++] = c;
  }
  void Text(const char* text) {
    while (*text) Char(*text++);
  }
  void Decimal(long long value) {
    if (value < 0) {
      Char('-');
      Unsigned(static_cast<unsigned long long>(-(value + 1)) + 1);
    } else {
      Unsigned(static_cast<unsigned long long>(value));
    }
  }
  void Unsigned(unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Char(digits[--count]);
  }
  // "0x" and at least `width` hexadecimal digits, upper case as Windows
  // prints its codes.
  void Hex(unsigned long long value, int width) {
    char digits[16];
    int count = 0;
    do {
      digits[count++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    Text("0x");
    for (int pad = count; pad < width; ++pad) Char('0');
    while (count > 0) Char(digits[--count]);
  }
  void Address(const void* address) { Hex(reinterpret_cast<uintptr_t>(address), 2 * sizeof(void*)); }

  // Writes what is buffered; the error of the first failed write, if any.
  DWORD Flush() {
    if (used_ > 0 && error_ == ERROR_SUCCESS) {
      DWORD written = 0;
      if (!WriteFile(file_, buffer_, static_cast<DWORD>(used_), &written, nullptr)) error_ = GetLastError();
    }
    used_ = 0;
    return error_;
  }

 private:
  HANDLE file_;
  char buffer_[4096];
  size_t used_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

// The name the kernel keeps for a thread (or, with tid 0, the process).
void WriteTaskName(ReportWriter& out, pid_t tid) {
  char path[64] = "/proc/self/comm";
  if (tid != 0) {
    char digits[16];
    int count = 0;
    for (pid_t rest = tid; rest > 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    const char prefix[] = "/proc/self/task/";
    size_t length = sizeof prefix - 1;
    std::memcpy(path, prefix, length);
    while (count > 0) path[length++] = digits[--count];
    std::memcpy(path + length, "/comm", sizeof "/comm");
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char name[32];
  const ssize_t got = read(fd, name, sizeof name - 1);
  close(fd);
  if (got <= 0) return;
  name[got] = '\0';
  if (char* end = std::strchr(name, '\n')) *end = '\0';
  out.Text(" (");
  out.Text(name);
  out.Char(')');
}

// One frame as the dynamic linker names it, in the form glibc's
// backtrace_symbols uses: module(symbol+offset) or module(+offset from its
// base), then the address.
void WriteFrame(ReportWriter& out, int index, void* address) {
  out.Text("  #");
  out.Unsigned(static_cast<unsigned>(index));
  out.Text(index < 10 ? "  " : " ");
  Dl_info info;
  if (dladdr(address, &info) != 0 && info.dli_fname && *info.dli_fname) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    out.Text(info.dli_fname);
    out.Char('(');
    if (info.dli_sname && info.dli_saddr) {
      out.Text(info.dli_sname);
      out.Char('+');
      out.Hex(at - reinterpret_cast<uintptr_t>(info.dli_saddr), 0);
    } else {
      out.Char('+');
      out.Hex(at - reinterpret_cast<uintptr_t>(info.dli_fbase), 0);
    }
    out.Text(") ");
  }
  out.Char('[');
  out.Address(address);
  out.Text("]\n");
}

// The frames from `start` on: a backtrace taken in a signal handler begins
// with the handler's own frames, which say nothing about the thread.
void WriteFrames(ReportWriter& out, void* const* frames, int count, const void* start) {
  int first = 0;
  for (int i = 0; start && i < count; ++i) {
    if (frames[i] == start) {
      first = i;
      break;
    }
  }
  for (int i = first; i < count; ++i) WriteFrame(out, i - first, frames[i]);
}

void WriteThreadTitle(ReportWriter& out, pid_t tid, const char* note) {
  out.Text("\nThread ");
  out.Decimal(tid);
  WriteTaskName(out, tid);
  out.Text(note);
  out.Text(":\n");
}

void WriteException(ReportWriter& out, const MINIDUMP_EXCEPTION_INFORMATION& exception) {
  const EXCEPTION_RECORD* record = exception.ExceptionPointers ? exception.ExceptionPointers->ExceptionRecord : nullptr;
  const CONTEXT* context = exception.ExceptionPointers ? exception.ExceptionPointers->ContextRecord : nullptr;
  if (record) {
    out.Text("Exception code: ");
    out.Hex(record->ExceptionCode, 8);
    out.Text(" (");
    out.Text(ExceptionName(record->ExceptionCode));
    out.Text(")\nException address: ");
    out.Address(record->ExceptionAddress);
    out.Char('\n');
  }
  if (context && context->SignalNumber != 0) {
    out.Text("Signal: ");
    out.Unsigned(context->SignalNumber);
    out.Char(' ');
    out.Text(SignalName(static_cast<int>(context->SignalNumber)));
    out.Text(", code ");
    out.Decimal(context->SignalCode);
    out.Char('\n');
  }
  if (record && record->NumberParameters >= 2 &&
      (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR)) {
    const ULONG_PTR kind = record->ExceptionInformation[0];
    out.Text("Access: ");
    out.Text(kind == 1 ? "write" : kind == 8 ? "execute" : "read");
    out.Text(" at ");
    out.Address(reinterpret_cast<const void*>(record->ExceptionInformation[1]));
    out.Char('\n');
  }
  out.Text("Faulting thread: ");
  out.Unsigned(exception.ThreadId);
  out.Char('\n');
}

// One report at a time: the thread slots are shared.
class ReportLock {
 public:
  ReportLock() {
    const pid_t self = CurrentTid();
    pid_t expected = 0;
    while (!owner_.compare_exchange_strong(expected, self)) {
      if (expected == self) return;  // a report inside a report: refused by the caller
      expected = 0;
      SleepMillisecond();
    }
    held_ = true;
  }
  ~ReportLock() {
    if (held_) owner_.store(0);
  }
  ReportLock(const ReportLock&) = delete;
  ReportLock& operator=(const ReportLock&) = delete;
  bool Held() const { return held_; }

 private:
  static std::atomic<pid_t> owner_;
  bool held_ = false;
};

std::atomic<pid_t> ReportLock::owner_{0};

DWORD WriteReport(HANDLE file, const MINIDUMP_EXCEPTION_INFORMATION* exception) {
  const pid_t self = CurrentTid();
  ReportWriter out(file);
  out.Text("Crash report of process ");
  out.Decimal(getpid());
  WriteTaskName(out, 0);
  out.Char('\n');
  if (exception) WriteException(out, *exception);

  // The caller's own stack first, taken here; a crash filter's caller
  // starts at the faulting instruction.
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  const bool faulted = exception && exception->ThreadId == static_cast<DWORD>(self);
  const EXCEPTION_RECORD* record =
      exception && exception->ExceptionPointers ? exception->ExceptionPointers->ExceptionRecord : nullptr;
  WriteThreadTitle(out, self, faulted ? ", faulted" : "");
  WriteFrames(out, frames, count, faulted && record ? record->ExceptionAddress : nullptr);
  out.Flush();

  pid_t tids[kMaxThreads];
  int slotOf[kMaxThreads];
  bool more = false;
  const int threads = ListOtherThreads(self, tids, kMaxThreads, more);
  AwaitBacktraces(RequestBacktraces(tids, threads, slotOf));
  for (int i = 0; i < threads; ++i) {
    const bool faultedThread = exception && exception->ThreadId == static_cast<DWORD>(tids[i]);
    WriteThreadTitle(out, tids[i], faultedThread ? ", faulted" : "");
    const int state = slotOf[i] < 0 ? kFree : g_slots[slotOf[i]].state.load(std::memory_order_acquire);
    if (state == kDone) {
      const ThreadSlot& slot = g_slots[slotOf[i]];
      WriteFrames(out, slot.frames, slot.frameCount, slot.pc);
    } else if (state == kGone) {
      out.Text("  (ended before it could answer)\n");
    } else if (slotOf[i] < 0) {
      out.Text("  (too many threads to ask)\n");
    } else {
      out.Text("  (did not answer)\n");
    }
  }
  if (more) out.Text("\n(more threads than the report holds)\n");
  out.Text("\nEnd of report\n");
  return out.Flush();
}

// --- The fatal signals ------------------------------------------------------

// Ends the process by the signal: its default action, raised again. The
// signal stays blocked until the handler returns, and a fault that returns
// faults again: either way the default action is what follows.
void RaiseByDefault(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  syscall(SYS_tgkill, getpid(), CurrentTid(), signal);
}

void HandleFatalSignal(int signal, siginfo_t* info, void* context) {
  const pid_t self = CurrentTid();
  pid_t expected = 0;
  if (!g_crashingThread.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      RaiseByDefault(signal);  // the filter itself failed
      return;
    }
    // Another thread's crash is being handled, and the process ends with
    // it. Waiting still answers report requests.
    for (;;) pause();
  }

  EXCEPTION_RECORD record = {};
  record.ExceptionCode = ExceptionCodeOf(signal, info->si_code);
  record.ExceptionAddress = ProgramCounter(context);
  if (!record.ExceptionAddress) record.ExceptionAddress = info->si_addr;
  if (signal == SIGSEGV || signal == SIGBUS) {
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = AccessKind(context);
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
  }
  CONTEXT state = {};
  state.SignalNumber = static_cast<DWORD>(signal);
  state.SignalCode = info->si_code;
  EXCEPTION_POINTERS pointers = {&record, &state};

  const LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  const LONG answer = filter ? filter(&pointers) : EXCEPTION_CONTINUE_SEARCH;
  if (answer == EXCEPTION_EXECUTE_HANDLER) _exit(static_cast<int>(record.ExceptionCode & 0xFF));
  RaiseByDefault(signal);
}

// The handler that answers report requests, needed by every report, with
// or without a filter.
void InstallReportHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // backtrace() loads the unwinder on its first call, which allocates:
    // that happens now rather than in a crash.
    void* warm[1];
    backtrace(warm, 1);
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    action.sa_sigaction = AnswerReportRequest;
    sigaction(ThreadReportSignal(), &action, nullptr);
  });
}

void InstallFatalHandlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // Nothing is blocked beyond the signal itself: a thread waiting in its
    // handler for another's crash still answers report requests.
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_sigaction = HandleFatalSignal;
    for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
  });
}


}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  InstallReportHandler();
  InstallFatalHandlers();
  platform::PrepareThreadForCrashes();
  return g_filter.exchange(filter);
}

UINT SetErrorMode(UINT mode) { return g_errorMode.exchange(mode); }

BOOL IsDebuggerPresent() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FALSE;
  char text[8192];
  size_t length = 0;
  for (;;) {
    const ssize_t got = read(fd, text + length, sizeof text - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(fd);
  text[length] = '\0';
  const char* field = std::strstr(text, "\nTracerPid:");
  if (!field) return FALSE;
  field += std::strlen("\nTracerPid:");
  while (*field == ' ' || *field == '\t') ++field;
  return *field >= '1' && *field <= '9';
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (process != GetCurrentProcess()) {
    platform::FailUnsupported("TerminateProcess", "a process other than the calling one", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  _exit(static_cast<int>(exitCode));
}

BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE /*dumpType*/,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam) {
  if (process != GetCurrentProcess() || processId != GetCurrentProcessId()) {
    platform::FailUnsupported("MiniDumpWriteDump", "a process other than the calling one", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (userStreamParam || callbackParam) {
    platform::FailUnsupported("MiniDumpWriteDump", "user streams or callbacks", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!file || file == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  InstallReportHandler();
  ReportLock lock;
  if (!lock.Held()) {
    SetLastError(ERROR_POSSIBLE_DEADLOCK);
    return FALSE;
  }
  const DWORD error = WriteReport(file, exceptionParam);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
