/*
 * Tests crash handling from the outside. Tests that need a fault start a separate program in a
 * chosen mode, so the crash ends that child and not the test runner; they then judge its exit code
 * and, where a path was passed, the report it left there. Small text helpers cut a report into
 * thread sections, frame lines and labelled fields, so the checks depend on its layout: a section
 * opens with "Thread " at the start of a line and runs to the next blank line. The remaining tests
 * call the dump, terminate and debugger functions in the test process itself or in a fork of it.
 */
#include "platform/crash.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/security.h"
#include "platform/system.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/DiagnosticCapture.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::testing::ProcessResult;
using platform::testing::ReadFileBytes;
using platform::testing::RunProcess;

// These values have to agree with the exit codes the crashing program uses.
constexpr int kExitReported = 1;
constexpr int kExitEnteredTwice = 3;

// Runs the crashing program in a mode; the report's path is `report`.
ProcessResult RunCrashChild(const std::string& mode, const std::string& report) {
  // With an empty path the child gets the mode as its sole argument, which is how the "continue"
  // test runs it.
  std::vector<std::string> arguments{mode};
  if (!report.empty()) arguments.push_back(report);
  return RunProcess(CRASH_CHILD_PATH, arguments);
}

std::string ReportPath() { return platform::testing::MakeTestDirectory("crash") + "/report.txt"; }

// The report's thread sections: each starts with its "Thread ..." line.
std::vector<std::string> ThreadSections(const std::string& report) {
  std::vector<std::string> sections;
  // The leading newline in the pattern keeps "Thread " inside a line, or in "Faulting thread: ",
  // from opening a section. In "X\nThread 7:\n\nThread 8:", start is 1 and next is 11, so the
  // section is the 9 characters "Thread 7:".
  for (size_t start = report.find("\nThread "); start != std::string::npos;) {
    const size_t next = report.find("\n\n", start + 1);
    sections.push_back(report.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
    // The search resumes on the first newline of the blank line, because the second one may be the
    // newline that opens the next section. Without a blank line the last section runs to the end
    // of the text and npos ends the loop.
    start = next == std::string::npos ? next : report.find("\nThread ", next);
  }
  return sections;
}

// The first section whose title line holds the text; empty when none does.
std::string SectionTitled(const std::string& report, const std::string& text) {
  // Just the title line is searched, so a frame that happens to mention the text does not select
  // its section.
  for (const std::string& section : ThreadSections(report)) {
    if (section.substr(0, section.find('\n')).find(text) != std::string::npos) return section;
  }
  return std::string();
}

std::vector<std::string> FrameLines(const std::string& section) {
  std::vector<std::string> frames;
  // A frame line starts with two spaces and "#", and the spaces stay in the result. For a last
  // line without a newline, find gives npos, the length becomes huge and substr cuts it at the end
  // of the section.
  for (size_t start = section.find("\n  #"); start != std::string::npos; start = section.find("\n  #", start + 1))
    frames.push_back(section.substr(start + 1, section.find('\n', start + 1) - start - 1));
  return frames;
}

// The rest of the line after the label, or empty when the report has none.
std::string Field(const std::string& report, const std::string& label) {
  // Takes the first occurrence anywhere in the report, so a label must not appear earlier in other
  // text. A label followed by nothing also gives an empty string.
  const size_t at = report.find(label);
  if (at == std::string::npos) return std::string();
  const size_t start = at + label.size();
  return report.substr(start, report.find('\n', start) - start);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Crash, FilterReportsEveryThreadAndEndsTheProcess) {
  const std::string path = ReportPath();
  const ProcessResult result = RunCrashChild("report", path);
  ASSERT_EQ(result.code, kExitReported) << result.err;
  const std::string report = ReadFileBytes(path);
  // Adds the whole report to the message of any check that fails below.
  SCOPED_TRACE(report);

  EXPECT_EQ(Field(report, "Exception code: "), "0xC0000005 (access violation)");
  // Code 1 is SEGV_MAPERR, an address with no mapping, as expected of a write through null.
  EXPECT_EQ(Field(report, "Signal: "), "11 SIGSEGV, code 1");
  EXPECT_EQ(Field(report, "Access: "), "write at 0x0000000000000000");
  EXPECT_TRUE(Contains(report, "\nEnd of report\n"));

  // The faulting thread comes first, from the faulting instruction on.
  const std::vector<std::string> sections = ThreadSections(report);
  ASSERT_FALSE(sections.empty());
  EXPECT_TRUE(Contains(sections[0], "(crasher), faulted:")) << sections[0];
  // 7 is the length of "Thread ". For thread 4242 the first 11 characters of the section are
  // compared with "Thread 4242".
  EXPECT_EQ(sections[0].compare(0, 7 + Field(report, "Faulting thread: ").size(),
                                "Thread " + Field(report, "Faulting thread: ")),
            0);
  const std::vector<std::string> crashed = FrameLines(sections[0]);
  ASSERT_FALSE(crashed.empty());
  EXPECT_TRUE(Contains(crashed[0], "CrashingWorker")) << crashed[0];
  EXPECT_TRUE(Contains(crashed[0], "[" + Field(report, "Exception address: ") + "]")) << crashed[0];

  // The other threads wrote their own: the sleeper from inside its wait,
  // the main thread from its join.
  const std::string sleeper = SectionTitled(report, "(sleeper)");
  EXPECT_TRUE(Contains(sleeper, "SleepingWorker")) << sleeper;
  // A single frame would mean that the stack walk stopped at the top instead of reaching the
  // callers.
  EXPECT_GE(FrameLines(sleeper).size(), 2u);
  const std::string main = SectionTitled(report, "(crashchild)");
  EXPECT_TRUE(Contains(main, "(main+")) << main;
  // A thread that blocks the request is named and waited for no longer.
  EXPECT_TRUE(Contains(SectionTitled(report, "(deaf)"), "(did not answer)"));
  // The crasher, the sleeper, the main thread and the deaf one. The exact count also catches a
  // thread that is reported twice.
  EXPECT_EQ(sections.size(), 4u);
}

TEST(Crash, SecondFaultingThreadWaitsForTheFirst) {
  const std::string path = ReportPath();
  const ProcessResult result = RunCrashChild("twins", path);
  // Checked ahead of the general exit code so that a second entry into the filter fails with its
  // own message.
  ASSERT_NE(result.code, kExitEnteredTwice) << "the filter ran for the second thread too";
  ASSERT_EQ(result.code, kExitReported) << result.err;
  const std::string report = ReadFileBytes(path);
  SCOPED_TRACE(report);
  const std::vector<std::string> sections = ThreadSections(report);
  int twins = 0;
  for (const std::string& section : sections) {
    // Counts sections, not frames, so a twin with several matching frames still adds one.
    if (Contains(section, "CrashingTwin")) ++twins;
  }
  // Both are in the report: the first at its fault, the second held in its
  // handler above its own.
  EXPECT_EQ(twins, 2);
  ASSERT_FALSE(sections.empty());
  EXPECT_TRUE(Contains(sections[0], ", faulted:"));
}

TEST(Crash, ContinueSearchEndsTheProcessByTheSignal) {
  const ProcessResult result = RunCrashChild("continue", std::string());
  // A death by signal shows up as 128 plus its number, as in a shell: 128 + 11 = 139. An ordinary
  // exit with a code from the filter would not give this.
  EXPECT_EQ(result.code, 128 + SIGSEGV) << result.err;
}

TEST(Crash, SignalsBecomeExceptionCodes) {
  // "fpe" and "fpu" both arrive as signal 8 but expect different exception codes, so the signal
  // number alone cannot decide the mapping.
  const struct {
    const char* kind;
    DWORD code;
    const char* signal;
  } cases[] = {
      {"segv", EXCEPTION_ACCESS_VIOLATION, "11 SIGSEGV"},
      {"bus", EXCEPTION_IN_PAGE_ERROR, "7 SIGBUS"},
      {"ill", EXCEPTION_ILLEGAL_INSTRUCTION, "4 SIGILL"},
      {"fpe", EXCEPTION_INT_DIVIDE_BY_ZERO, "8 SIGFPE"},
      {"fpu", EXCEPTION_FLT_INVALID_OPERATION, "8 SIGFPE"},
      {"abort", STATUS_FATAL_APP_EXIT, "6 SIGABRT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string path = ReportPath();
    // An exit status keeps 8 bits, so the check below masks the code: 0xC0000005 is seen as 5.
    const ProcessResult result = RunCrashChild(c.kind, path);
    // EXCEPTION_EXECUTE_HANDLER: the exception code is the exit code.
    EXPECT_EQ(result.code, static_cast<int>(c.code & 0xFF)) << result.err;
    const std::string report = ReadFileBytes(path);
    char code[16];
    // "0x" and eight padded digits make 10 characters, which is why the field is cut to 10 below,
    // dropping the description after the code.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(c.code));
    EXPECT_EQ(Field(report, "Exception code: ").substr(0, 10), code) << report;
    EXPECT_EQ(Field(report, "Signal: ").substr(0, std::strlen(c.signal)), c.signal) << report;
    const std::vector<std::string> sections = ThreadSections(report);
    ASSERT_FALSE(sections.empty()) << report;
    const std::vector<std::string> frames = FrameLines(sections[0]);
    ASSERT_FALSE(frames.empty()) << report;
    EXPECT_TRUE(Contains(frames[0], "[" + Field(report, "Exception address: ") + "]")) << report;
    // This mode reads through null where the "report" mode writes, so the two tests cover both
    // directions of access.
    if (c.code == EXCEPTION_ACCESS_VIOLATION) {
      EXPECT_EQ(Field(report, "Access: "), "read at 0x0000000000000000");
    }
  }
}

TEST(Crash, StackOverflowReachesTheFilterOnTheCrashStack) {
  const std::string path = ReportPath();
  const ProcessResult result = RunCrashChild("overflow", path);
  // With no separate stack for the handler, the kernel could not deliver the signal on the
  // exhausted one, and the child would die by SIGSEGV without this exit code.
  ASSERT_EQ(result.code, kExitReported) << result.err;
  const std::string report = ReadFileBytes(path);
  EXPECT_EQ(Field(report, "Exception code: "), "0xC0000005 (access violation)");
  const std::vector<std::string> sections = ThreadSections(report);
  ASSERT_FALSE(sections.empty()) << report;
  const std::vector<std::string> frames = FrameLines(sections[0]);
  ASSERT_FALSE(frames.empty()) << report;
  EXPECT_TRUE(Contains(frames[0], "Recurse")) << report;
}

// A report of a running process, without an exception: the caller and a
// thread blocked in a wait, each with its stack.
TEST(Crash, ReportOfARunningProcess) {
  // The mutex guards both flags and the waiter's id; the one condition variable serves both
  // directions of the handshake.
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool done = false;
  pid_t waiter = 0;
  std::thread thread([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waiter = static_cast<pid_t>(GetCurrentThreadId());
    waiting = true;
    changed.notify_all();
    // The wait releases the mutex as it blocks. The main thread can therefore see `waiting` under
    // the lock only once this thread is inside its wait, where the report should find it.
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return waiting; });
  }
  const std::string path = ReportPath();
  const std::wstring windowsPath = platform::testing::WindowsPathOf(path);
  // CREATE_NEW fails if the file exists, so the path must not have been used before.
  HANDLE file = CreateFileW(windowsPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const BOOL written =
      MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr, nullptr, nullptr);
  CloseHandle(file);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  thread.join();
  // Checked after the join, because a fatal assertion returns from the test and destroying a
  // thread that is still joinable calls std::terminate.
  ASSERT_TRUE(written) << GetLastError();

  const std::string report = ReadFileBytes(path);
  SCOPED_TRACE(report);
  EXPECT_FALSE(Contains(report, "Exception code"));
  EXPECT_FALSE(Contains(report, "faulted"));
  const std::vector<std::string> sections = ThreadSections(report);
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(sections[0].compare(0, 7 + std::to_string(GetCurrentThreadId()).size(),
                                "Thread " + std::to_string(GetCurrentThreadId())),
            0);
  EXPECT_FALSE(FrameLines(sections[0]).empty());
  // The space after the id stops 123 from matching the title of thread 1234.
  const std::string waiterSection = SectionTitled(report, "Thread " + std::to_string(waiter) + " ");
  EXPECT_FALSE(FrameLines(waiterSection).empty()) << waiterSection;
  EXPECT_TRUE(Contains(report, "\nEnd of report\n"));
}

TEST(Crash, RefusesWhatItCannotDo) {
  platform::testing::DiagnosticCapture diagnostics;
  const std::string path = ReportPath();
  // The file has to exist first, since OPEN_EXISTING does not create it.
  platform::testing::WriteFileBytes(path, "");
  const std::wstring windowsPath = platform::testing::WindowsPathOf(path);
  HANDLE readOnly = CreateFileW(windowsPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  HANDLE other = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(0x1234));
  // The first two rows also pass the read-only file yet expect ERROR_NOT_SUPPORTED, which fixes
  // the order of the checks: the process is judged before the file.
  const struct {
    const char* what;
    HANDLE process;
    DWORD id;
    HANDLE file;
    DWORD error;
  } cases[] = {
      {"another process's handle", other, GetCurrentProcessId(), readOnly, ERROR_NOT_SUPPORTED},
      {"another process's id", GetCurrentProcess(), GetCurrentProcessId() + 1, readOnly, ERROR_NOT_SUPPORTED},
      {"no file", GetCurrentProcess(), GetCurrentProcessId(), INVALID_HANDLE_VALUE, ERROR_INVALID_HANDLE},
      {"a file open for reading", GetCurrentProcess(), GetCurrentProcessId(), readOnly, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row so that an error left by the previous one cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(MiniDumpWriteDump(c.process, c.id, c.file, MiniDumpNormal, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(readOnly);
  EXPECT_FALSE(TerminateProcess(other, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Crash, DebuggerIsAnyTracer) {
  // Holds only while the test program itself runs without a tracer.
  EXPECT_FALSE(IsDebuggerPresent());
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's exit codes tell the outcomes apart: 2 when tracing could not be set up, 1 when
    // the tracer went unnoticed, 0 when it was seen. _exit ends the fork without running the test
    // program's exit handlers.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    // Stops the child until the parent has seen it as a tracee. waitpid reports this stop without
    // WUNTRACED because the child is traced.
    raise(SIGSTOP);
    _exit(IsDebuggerPresent() ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  // The null data argument is signal 0, so the child resumes without SIGSTOP being delivered. It
  // stays traced, so its debugger check runs with the parent still attached.
  ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
