// Programs run as child processes of a test: the layer's tools, the test
// program itself in another role, or any other built program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace testing {

struct ProcessOptions {
  // Variables set in the child's environment; the rest of the test's own
  // environment is passed on unchanged.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string directory;  // the child's working directory; the test's if empty
  std::string input;      // RunProcess only: standard input, then end of file
  // A user the child becomes (with the group of the same number and no
  // supplementary groups) before the program starts.
  std::optional<uid_t> user;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int code = -1;  // the exit code, 128 + the signal that ended the child, or -1 when none ran
};

// Runs the program to its end with the arguments after argv[0], feeding it
// the input and collecting its standard output and error. A child that
// cannot change to the directory or the user exits with 126, one whose
// program cannot start with 127.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Starts the program without waiting for it. It shares the test's standard
// input, output and error, so what a child reports shows in the test's log.
// -1 when no child could be made.
pid_t StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const ProcessOptions& options = {});

// Waits for a child from StartProcess: its exit code, 128 + the signal that
// ended it, or -1 when there is no such child.
int WaitProcess(pid_t pid);

// Waits at most the time for a child from StartProcess: its exit code as
// WaitProcess gives it, or -1 with `ended` false when it still runs.
int WaitProcessFor(pid_t pid, int milliseconds, bool* ended);
// Ends a child from StartProcess and reaps it: SIGTERM, and SIGKILL when it
// has not ended within the time. Its exit code as WaitProcess gives it.
int StopProcess(pid_t pid, int milliseconds = 5000);
// Makes the test process the reaper of its orphaned descendants (a
// program that detaches from its parent, as a started service does), so
// WaitProcessFor and StopProcess work on those too.
void AdoptOrphans();
// Sends the signal to a process of the test (a child or an adopted one).
bool SignalProcess(pid_t pid, int signal);

// The Linux path of the running test program, to run it again as a child in
// another role; empty when it can't be read.
std::string ThisProgram();

// Runs the test program again with only the named test, a disabled one that
// is the body of a child and learns its part from options.environment. True
// when that test ran and passed; otherwise a failure of the calling test,
// headed by `what`, with the child's output.
bool RunChildTest(const std::string& test, const ProcessOptions& options, const std::string& what);

}  // namespace testing
}  // namespace platform
