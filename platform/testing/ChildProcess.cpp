#include "platform/testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

extern char** environ;

namespace platform {
namespace testing {
namespace {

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
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(kExitSetupFailed);
  if (options.user) {
    const uid_t user = *options.user;
    const gid_t group = static_cast<gid_t>(user);
    if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0)
      _exit(kExitSetupFailed);
  }
  execve(exec.Argv()[0], exec.Argv(), exec.Envp());
  _exit(kExitExecFailed);
}

int CodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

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
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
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
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  result.code = WaitProcess(pid);
  return result;
}

pid_t StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const ProcessOptions& options) {
  ExecArguments exec(program, arguments, options);
  const pid_t pid = fork();
  if (pid == 0) ExecChild(exec, options);
  return pid;
}

int WaitProcess(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return CodeOf(status);
}

int WaitProcessFor(pid_t pid, int milliseconds, bool* ended) {
  if (ended) *ended = false;
  if (pid <= 0) return -1;
  for (int waited = 0;; waited += 5) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (ended) *ended = true;
      return CodeOf(status);
    }
    if (got < 0 || waited >= milliseconds) return -1;
    usleep(5000);
  }
}

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

bool SignalProcess(pid_t pid, int signal) { return pid > 0 && kill(pid, signal) == 0; }

int StopProcess(pid_t pid, int milliseconds) {
  if (pid <= 0) return -1;
  bool ended = false;
  int code = WaitProcessFor(pid, 0, &ended);
  if (ended) return code;
  kill(pid, SIGTERM);
  code = WaitProcessFor(pid, milliseconds, &ended);
  if (ended) return code;
  kill(pid, SIGKILL);
  return WaitProcess(pid);
}

std::string ThisProgram() {
  char path[PATH_MAX + 1] = {};
  const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

bool RunChildTest(const std::string& test, const ProcessOptions& options, const std::string& what) {
  const ProcessResult result =
      RunProcess(ThisProgram(), {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, options);
  const bool passed = result.code == 0 && result.out.find("[  PASSED  ] 1 test") != std::string::npos;
  if (!passed) ADD_FAILURE() << what << ":\n" << result.out << result.err;
  return passed;
}

}  // namespace testing
}  // namespace platform
