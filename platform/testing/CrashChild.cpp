// A program that crashes on purpose, for the crash tests: it installs an
// unhandled-exception filter, then faults in the way its first argument
// names.
//
//   crashchild report PATH   a worker writes through null while another
//                            sleeps and a third blocks every signal; the
//                            filter writes a report to PATH and ends the
//                            process with 1
//   crashchild twins PATH    two threads fault at once; the filter, entered
//                            by the first, waits until the second is held
//                            in its handler, then writes the report and
//                            ends with 1. A second entry ends with 3
//   crashchild continue      the filter answers EXCEPTION_CONTINUE_SEARCH
//   crashchild overflow PATH the main thread runs out of stack; report, 1
//   crashchild KIND PATH     KIND one of segv, bus, ill, fpe, fpu, abort:
//                            the main thread faults so, the filter writes
//                            the report and answers EXCEPTION_EXECUTE_HANDLER
//
// The program is linked with its symbols exported, so its functions are
// named in the reports. Exit codes 2 and up (other than the filter's) mean
// the program itself failed.
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "platform/system.h"
#include "platform/unicode.h"

#include <atomic>
#include <cfenv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kExitReported = 1;
constexpr int kExitReportFailed = 2;
constexpr int kExitEnteredTwice = 3;
constexpr int kExitSetupFailed = 4;

std::wstring g_reportPath;
std::atomic<bool> g_sleeperReady{false};
std::atomic<bool> g_deafReady{false};
std::atomic<int> g_twinsReady{0};
std::atomic<int> g_filterEntries{0};
std::atomic<pid_t> g_twins[2];

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "crashchild: %s\n", what);
  _exit(kExitSetupFailed);
}

bool WriteReport(EXCEPTION_POINTERS* pointers) {
  HANDLE file = CreateFileW(g_reportPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION exception = {GetCurrentThreadId(), pointers, FALSE};
  const BOOL written =
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &exception, nullptr, nullptr);
  CloseHandle(file);
  return written != FALSE;
}

LONG ReportAndTerminate(EXCEPTION_POINTERS* pointers) {
  TerminateProcess(GetCurrentProcess(), WriteReport(pointers) ? kExitReported : kExitReportFailed);
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG ReportAndExecuteHandler(EXCEPTION_POINTERS* pointers) {
  if (!WriteReport(pointers)) TerminateProcess(GetCurrentProcess(), kExitReportFailed);
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG ContinueSearch(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

// Whether the thread sleeps with SIGSEGV blocked: held in the crash handler.
bool HeldInCrashHandler(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  char text[8192];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* state = std::strstr(text, "\nState:");
  const char* blocked = std::strstr(text, "\nSigBlk:");
  if (!state || !blocked) return false;
  const unsigned long long mask = std::strtoull(blocked + std::strlen("\nSigBlk:"), nullptr, 16);
  return std::strstr(state, "\tS") == state + std::strlen("\nState:") && (mask & (1ull << (SIGSEGV - 1))) != 0;
}

LONG TwinFilter(EXCEPTION_POINTERS* pointers) {
  if (g_filterEntries.fetch_add(1) != 0) _exit(kExitEnteredTwice);
  const pid_t other = g_twins[0].load() == Tid() ? g_twins[1].load() : g_twins[0].load();
  // Bounded only so that a broken handler can't hang the test for good.
  for (int i = 0; !HeldInCrashHandler(other); ++i) {
    if (i == 60000) _exit(kExitSetupFailed);
    usleep(1000);
  }
  return ReportAndTerminate(pointers);
}

}  // namespace

// Exported, so the report names them. The faults are meant: a sanitizer
// that would stop them first is kept out of these functions.
#define DELIBERATE_FAULT __attribute__((noinline, no_sanitize("undefined")))

DELIBERATE_FAULT void CrashingWorker() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

__attribute__((noinline)) void SleepingWorker() {
  pthread_setname_np(pthread_self(), "sleeper");
  g_sleeperReady = true;
  for (;;) pause();
}

__attribute__((noinline)) void DeafWorker() {
  pthread_setname_np(pthread_self(), "deaf");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  g_deafReady = true;
  for (;;) pause();
}

DELIBERATE_FAULT void CrashingTwin(int index) {
  g_twins[index] = Tid();
  ++g_twinsReady;
  while (g_twinsReady.load() < 2) {
  }
  volatile int* volatile target = nullptr;
  *target = index;
}

__attribute__((noinline)) int Recurse(volatile int depth) {
  if (depth < 0) return 0;  // never: the stack runs out first
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

DELIBERATE_FAULT void Fault(const std::string& kind) {
  if (kind == "segv") {
    volatile int* volatile target = nullptr;
    std::printf("%d\n", *target);
  } else if (kind == "bus") {
    // Touching a mapped page past the end of its file.
    char name[] = "/tmp/crashchild-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) Fail("mkstemp");
    unlink(name);
    auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED) Fail("mmap");
    std::printf("%d\n", page[0]);
  } else if (kind == "ill") {
    __builtin_trap();
  } else if (kind == "fpe") {
    volatile int dividend = 7;
    volatile int divisor = 0;
    std::printf("%d\n", dividend / divisor);
  } else if (kind == "fpu") {
    feenableexcept(FE_INVALID);
    volatile double zero = 0.0;
    std::printf("%f\n", zero / zero);
  } else if (kind == "abort") {
    std::abort();
  }
  Fail("no fault");
}

int main(int argc, char** argv) {
  platform::SetUtf8Locale();
  if (argc < 2) Fail("usage: crashchild MODE [PATH]");
  const std::string mode = argv[1];
  if (argc > 2 && !platform::LinuxPathToWindows(argv[2], g_reportPath)) Fail("no Windows path for the report");
  // The crashes are meant: no core files.
  const rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  if (mode == "report") {
    SetUnhandledExceptionFilter(ReportAndTerminate);
    std::thread(SleepingWorker).detach();
    std::thread(DeafWorker).detach();
    while (!g_sleeperReady || !g_deafReady) usleep(1000);
    std::thread crasher([] {
      pthread_setname_np(pthread_self(), "crasher");
      CrashingWorker();
    });
    crasher.join();
  } else if (mode == "twins") {
    SetUnhandledExceptionFilter(TwinFilter);
    std::thread first(CrashingTwin, 0);
    std::thread second(CrashingTwin, 1);
    first.join();
    second.join();
  } else if (mode == "continue") {
    SetUnhandledExceptionFilter(ContinueSearch);
    CrashingWorker();
  } else if (mode == "overflow") {
    SetUnhandledExceptionFilter(ReportAndTerminate);
    std::printf("%d\n", Recurse(0));
  } else {
    SetUnhandledExceptionFilter(ReportAndExecuteHandler);
    Fault(mode);
  }
  Fail("survived");
}
