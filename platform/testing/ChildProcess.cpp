/*
 * Forks and execs child programs for tests and carries their input, output and way of ending back
 * to the test. Both ChildProcess's constructor and RunProcess build an ExecArguments before
 * forking and finish in ExecChild on the child's side; RunProcess then does the whole exchange in
 * one call, while ChildProcess keeps the process id and pipe ends for later calls. A ChildProcess
 * learns of its child's end only in Running, which Wait and End go through and which stores the
 * wait status by Reaped. From then on the id is neither signalled nor waited for again.
 */
#include "platform/testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

extern char** environ;

namespace platform {
namespace testing {
namespace {

// A program that itself exits with 126 or 127 can't be told from these two failures by its code.
constexpr int kExitSetupFailed = 126;
constexpr int kExitExecFailed = 127;

// The argument and environment vectors execve takes, built before the fork
// so that the child only calls what is safe between fork and exec.
class ExecArguments {
 public:
  ExecArguments(const std::string& program, const std::vector<std::string>& arguments,
                const ProcessOptions& options) {
    arguments_.push_back(program);
    arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
    for (char** entry = environ; *entry; ++entry) {
      if (!Overridden(*entry, options)) environment_.push_back(*entry);
    }
    for (const auto& variable : options.environment) environment_.push_back(variable.first + "=" + variable.second);
    // The pointers are taken only once both string vectors are complete: a later push_back could
    // move the strings and leave these dangling. The vectors must not change after this.
    for (std::string& argument : arguments_) argv_.push_back(argument.data());
    for (std::string& entry : environment_) envp_.push_back(entry.data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }

  char* const* Argv() { return argv_.data(); }
  char* const* Envp() { return envp_.data(); }

 private:
  static bool Overridden(const char* entry, const ProcessOptions& options) {
    for (const auto& variable : options.environment) {
      const std::string& name = variable.first;
      // The '=' test keeps longer names apart: overriding PATH drops "PATH=/bin" but keeps
      // "PATHEXT=x". Reading entry[name.size()] stays in bounds, since an equal prefix means the
      // entry has at least that many characters.
      if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') return true;
    }
    return false;
  }

  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// In the child, after the fork: the directory and the user, then the program.
[[noreturn]] void ExecChild(ExecArguments& exec, const ProcessOptions& options) {
  if (options.endsWithTest) prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(kExitSetupFailed);
  if (options.user) {
    const uid_t user = *options.user;
    const gid_t group = static_cast<gid_t>(user);
    // The order matters: once setresuid has given up root, the process may no longer change its
    // groups. Setting the real, effective and saved ids together leaves no old id to return to.
    // User 1000 runs with uid 1000 and gid 1000.
    if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0)
      _exit(kExitSetupFailed);
  }
  // execve doesn't search PATH, so the program must be given as a path; a relative one is resolved
  // after the chdir above. It returns only on failure, and _exit then skips the exit handlers and
  // stdio buffers copied from the test.
  execve(exec.Argv()[0], exec.Argv(), exec.Envp());
  _exit(kExitExecFailed);
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 137, the same as a plain exit with 137.
// ChildExit keeps the two apart.
int CodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for the child to end: its exit code as CodeOf gives it, or -1 when
// there is no such child.
int WaitForChild(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return CodeOf(status);
}

int SignalNumber(ChildSignal signal) {
  switch (signal) {
    case ChildSignal::Stop: return SIGSTOP;
    case ChildSignal::Continue: return SIGCONT;
    case ChildSignal::Terminate: return SIGTERM;
    case ChildSignal::Interrupt: return SIGINT;
    case ChildSignal::Kill: return SIGKILL;
  }
  return 0;
}

// The process's descriptor that polls readable when it ends, so a wait
// sleeps until then rather than asking again and again; -1 on a kernel
// without pidfd_open.
int OpenProcessDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Storing -1 makes a second close harmless and lets poll skip the entry.
void CloseDescriptor(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// One read from a pipe into the sink; false at its end (or a failure),
// when the pipe is closed.
bool ReadInto(int* fd, std::string* sink) {
  char buffer[4096];
  for (;;) {
    // A single read takes at most 4096 bytes, so callers poll again for the rest.
    const ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n > 0) {
      sink->append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    CloseDescriptor(fd);
    return false;
  }
}

int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives 0, not a negative number, which poll would take as no limit at
  // all. Fractions are cut off, so 0.9 ms left also counts as 0.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace

ChildExit ChildExit::OfExitCode(int code) {
  ChildExit exit;
  exit.how_ = How::Exited;
  exit.value_ = code;
  return exit;
}

ChildExit ChildExit::OfSignal(int signal) {
  ChildExit exit;
  exit.how_ = How::Signalled;
  exit.value_ = signal;
  return exit;
}

bool ChildExit::SignalledBy(ChildSignal signal) const {
  return how_ == How::Signalled && value_ == SignalNumber(signal);
}

std::string ChildExit::Describe() const {
  switch (how_) {
    case How::Exited: return "exited with " + std::to_string(value_);
    case How::Signalled: return "ended by signal " + std::to_string(value_);
    case How::Running: break;
  }
  return "still running";
}

std::ostream& operator<<(std::ostream& stream, const ChildExit& exit) { return stream << exit.Describe(); }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options, const ChildPipes& pipes) {
  // A child that ends without reading its input must not end the test.
  if (pipes.input) std::signal(SIGPIPE, SIG_IGN);

  ExecArguments exec(program, arguments, options);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // A pipe that wasn't asked for keeps its -1 ends, and the first pipe that fails stops the chain
  // and prevents the fork. O_CLOEXEC keeps these ends out of other programs the test starts, where
  // a stray write end would hold back end of file.
  const bool piped = (!pipes.input || pipe2(in, O_CLOEXEC) == 0) && (!pipes.output || pipe2(out, O_CLOEXEC) == 0) &&
                     (!pipes.errors || pipe2(err, O_CLOEXEC) == 0);
  const pid_t pid = piped ? fork() : -1;
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so only these ends reach the
    // program.
    if (in[0] >= 0) dup2(in[0], STDIN_FILENO);
    if (out[1] >= 0) dup2(out[1], STDOUT_FILENO);
    if (err[1] >= 0) dup2(err[1], STDERR_FILENO);
    ExecChild(exec, options);
  }
  // The parent must drop the child's ends: while it held a write end itself, reading the output
  // would never reach end of file.
  CloseDescriptor(&in[0]);
  CloseDescriptor(&out[1]);
  CloseDescriptor(&err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  // Covers a failed pipe as well as a failed fork. The test's ends are already in the members, so
  // Release closes whichever were opened.
  if (pid < 0) {
    ADD_FAILURE() << "no child for " << program << ": " << std::strerror(errno);
    Release();
    return;
  }
  id_ = pid;
}

// Nothing is checked here; the first Running call finds out whether the process can be reaped.
// Release treats it like a child started here.
ChildProcess ChildProcess::Adopt(ProcessId id) {
  ChildProcess child;
  child.id_ = static_cast<pid_t>(id);
  return child;
}

ChildProcess::~ChildProcess() { Release(); }

// The members' default values come first, so the Release inside the assignment finds nothing to
// close or kill.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  // Assigning over a child that still runs kills and reaps it before the new one is taken.
  Release();
  id_ = std::exchange(other.id_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  exit_ = std::exchange(other.exit_, ChildExit());
  input_ = std::exchange(other.input_, -1);
  output_ = std::exchange(other.output_, -1);
  errors_ = std::exchange(other.errors_, -1);
  return *this;
}

void ChildProcess::Release() {
  CloseDescriptor(&input_);
  CloseDescriptor(&output_);
  CloseDescriptor(&errors_);
  if (id_ > 0 && !reaped_) {
    // Killed first: a child left running, or stopped, would otherwise keep
    // the test waiting here for ever.
    kill(id_, SIGKILL);
    int status = 0;
    // Only an interrupted wait is repeated; any other error, such as no such child, ends the loop.
    while (waitpid(id_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  id_ = -1;
  reaped_ = false;
  exit_ = ChildExit();
}

// The kernel hands out a wait status only once, so it is kept here for later calls. id_ stays set,
// which is why Started() remains true after the end.
void ChildProcess::Reaped(int status) {
  reaped_ = true;
  exit_ = WIFEXITED(status) ? ChildExit::OfExitCode(WEXITSTATUS(status)) : ChildExit::OfSignal(WTERMSIG(status));
}

bool ChildProcess::Running() {
  if (id_ <= 0 || reaped_) return false;
  int status = 0;
  // 0 means not ended, which includes a stopped child because WUNTRACED isn't passed. -1 means not
  // ours to reap: that counts as not running, yet exit_ still says "still running".
  const pid_t got = waitpid(id_, &status, WNOHANG);
  if (got == id_) {
    Reaped(status);
    return false;
  }
  return got == 0;
}

bool ChildProcess::Signal(ChildSignal signal) {
  // Once reaped, the number may already be another process's.
  if (id_ <= 0 || reaped_) return false;
  return kill(id_, SignalNumber(signal)) == 0;
}

ChildExit ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (id_ <= 0 || reaped_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The descriptor can't name a stranger: an ended child keeps its number until it is reaped, and
  // only Running below does that.
  int ended = OpenProcessDescriptor(id_);
  for (;;) {
    // Asked before the time is checked, so a wait of 0 ms still reaps a child that has already
    // ended.
    if (!Running()) break;
    const int left = RemainingMilliseconds(deadline);
    if (left == 0) break;
    if (ended >= 0) {
      pollfd fd = {ended, POLLIN, 0};
      // The result isn't needed: whether the end, the time or a signal woke it, the loop asks
      // Running again.
      poll(&fd, 1, left);
    } else {
      // Without the descriptor it looks again every 5 ms at most: 200 ms left sleeps 5000
      // microseconds, 3 ms left sleeps 3000.
      usleep(static_cast<useconds_t>(std::min(left, 5)) * 1000);
    }
  }
  CloseDescriptor(&ended);
  return exit_;
}

ChildExit ChildProcess::End(std::chrono::milliseconds timeout) {
  if (!Running()) return exit_;
  // A stopped child acts on this only once continued, so it normally uses up the whole timeout and
  // is then ended by Kill, which works on stopped processes too.
  Signal(ChildSignal::Terminate);
  const ChildExit exit = Wait(timeout);
  if (exit.Ended()) return exit;
  Signal(ChildSignal::Kill);
  // Nothing outlives a kill, so this wait is short; the bound only keeps a
  // fault of the kernel from hanging the test.
  return Wait(std::chrono::seconds(30));
}

bool ChildProcess::Write(const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    if (input_ < 0) return false;
    // The pipe is blocking, so a child that doesn't read can hold this call once the pipe is full;
    // there is no time limit. After a false return, part of the bytes may already have been
    // delivered.
    const ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() { CloseDescriptor(&input_); }

std::string ChildProcess::ReadOutput(std::chrono::milliseconds timeout) {
  std::string bytes;
  if (output_ < 0) return bytes;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd fd = {output_, POLLIN, 0};
    const int ready = poll(&fd, 1, RemainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return bytes;
    // At end of file this adds nothing and sets output_ to -1, so the next call returns empty at
    // once instead of waiting.
    ReadInto(&output_, &bytes);
    return bytes;
  }
}

ChildOutput ChildProcess::ReadToEnd(std::chrono::milliseconds timeout) {
  ChildOutput result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Pointers to the members, so that ReadInto's close shows in the loop condition and in the next
  // poll.
  int* fds[2] = {&output_, &errors_};
  std::string* sinks[2] = {&result.out, &result.err};
  while (output_ >= 0 || errors_ >= 0) {
    pollfd polled[2] = {{output_, POLLIN, 0}, {errors_, POLLIN, 0}};
    const int ready = poll(polled, 2, RemainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Out of time, the pipes stay open and a later call can read on; what was read so far is
    // returned with complete false.
    if (ready <= 0) return result;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: an ended writer with nothing left to read may report only that, and
      // the read then finds the end and closes the pipe.
      if (polled[i].fd >= 0 && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) ReadInto(fds[i], sinks[i]);
    }
  }
  result.complete = true;
  return result;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  // A child that exits without reading its input must not end the test.
  std::signal(SIGPIPE, SIG_IGN);

  ExecArguments exec(program, arguments, options);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    ExecChild(exec, options);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return {};
  }
  // The inputs are far smaller than a pipe's buffer, so writing them first
  // can't block on a child that is itself blocked writing its output.
  for (size_t done = 0; done < options.input.size();) {
    const ssize_t n = write(in[1], options.input.data() + done, options.input.size() - done);
    // A child that has closed its input makes the write fail with EPIPE; the rest is dropped and
    // its output is still collected.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Gives the child its end of file. A program that reads to the end, such as cat, would otherwise
  // never finish, and the loop below has no time limit.
  close(in[1]);

  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can be read on alone until open
        // reaches 0.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // Reaped only after both pipes are drained: waiting first could hang on a child blocked on a
  // full pipe.
  result.code = WaitForChild(pid);
  return result;
}

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::string ThisProgram() {
  char path[PATH_MAX + 1] = {};
  const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return std::string();
  // readlink adds no terminating null, so the length decides where the path ends.
  return std::string(path, static_cast<size_t>(length));
}

bool RunChildTest(const std::string& test, const ProcessOptions& options, const std::string& what) {
  const ProcessResult result =
      RunProcess(ThisProgram(), {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, options);
  // Exit code 0 alone isn't enough, since a filter that matches no test can also give it; the
  // summary line must count one passed test. If ThisProgram returns an empty path, the exec fails
  // with 127 and is reported here as well.
  const bool passed = result.code == 0 && result.out.find("[  PASSED  ] 1 test") != std::string::npos;
  if (!passed) ADD_FAILURE() << what << ":\n" << result.out << result.err;
  return passed;
}

}  // namespace testing
}  // namespace platform
