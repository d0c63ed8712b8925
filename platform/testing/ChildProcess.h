// Programs run as child processes of a test: the layer's tools, the test
// program itself in another role, or any other built program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace testing {

// A process id as the layer gives it (GetCurrentProcessId's DWORD, spelt
// without the layer's header so that the test server's fixtures, which use
// none of the client's code, can name it too).
using ProcessId = std::uint32_t;

struct ProcessOptions {
  // Variables set in the child's environment; the rest of the test's own
  // environment is passed on unchanged.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string directory;  // the child's working directory; the test's if empty
  std::string input;      // RunProcess only: standard input, then end of file
  // A user the child becomes (with the group of the same number and no
  // supplementary groups) before the program starts.
  std::optional<uid_t> user;
  // The child is sent Terminate when the thread that started it ends, so a
  // test program that dies takes a server it started with it. Only for
  // children started on a thread that outlives them (the test's own).
  bool endsWithTest = false;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int code = -1;  // the exit code, 128 + the signal that ended the child, or -1 when none ran
};

// The signals tests send their children, by what they do: a test names
// the effect it wants and needs no Linux header for it.
enum class ChildSignal {
  Stop,       // freezes the child until Continue
  Continue,   // resumes a stopped child
  Terminate,  // asks it to end (a service's stop request)
  Interrupt,  // a console's Ctrl+C
  Kill,       // ends it at once, without its consent
};

// How a wait for a child came out.
class ChildExit {
 public:
  ChildExit() = default;
  // From a Linux wait status; ChildProcess makes them.
  static ChildExit OfExitCode(int code);
  static ChildExit OfSignal(int signal);

  // False when the child still ran as the wait gave up (or none was made).
  bool Ended() const { return how_ != How::Running; }
  // The exit code of a child that exited; -1 for one a signal ended or one
  // that still runs, so expecting a code fails for those.
  int Code() const { return how_ == How::Exited ? value_ : -1; }
  bool Signalled() const { return how_ == How::Signalled; }
  bool SignalledBy(ChildSignal signal) const;
  // "exited with 3", "ended by signal 9", "still running": for messages.
  std::string Describe() const;

 private:
  enum class How { Running, Exited, Signalled };
  How how_ = How::Running;
  int value_ = -1;
};

std::ostream& operator<<(std::ostream& stream, const ChildExit& exit);

// Which of the child's standard streams are pipes to the test; the others
// are the test's own, so what such a child reports shows in the test's log.
struct ChildPipes {
  bool input = false;
  bool output = false;
  bool errors = false;
};

// The rest of a child's output, read to the end of both pipes.
struct ChildOutput {
  std::string out;
  std::string err;
  bool complete = false;  // false when the time ran out first
};

// A child process the test owns. A child that still runs when the object
// goes (a test that ended early on a failed assertion, a wait that timed
// out) is killed and reaped, so no test leaves a process or a zombie
// behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts the program with the arguments after argv[0]. A child that
  // cannot change to the directory or the user exits with 126, one whose
  // program cannot start with 127; Started() is false only when no child
  // could be made at all.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const ProcessOptions& options = {}, const ChildPipes& pipes = {});
  // Takes over a process that is not the test's own child but has become
  // its to reap: an orphan adopted after AdoptOrphans (a detached service).
  // One the test can't reap counts as not running.
  static ChildProcess Adopt(ProcessId id);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return id_ > 0; }
  // The process id, for messages and for comparing with the id the system
  // reports (a service's status, a pipe client's id); 0 once the child is
  // reaped, when the number may already be another process's.
  ProcessId Id() const { return static_cast<ProcessId>(id_ > 0 && !reaped_ ? id_ : 0); }
  // True while the child has not ended; reaps it when it has.
  bool Running();
  // False when the child has already been reaped or the signal could not
  // be sent.
  bool Signal(ChildSignal signal);
  // Waits at most the time for the child to end (a stopped child has not
  // ended). Once it has ended, every later wait gives the same answer.
  ChildExit Wait(std::chrono::milliseconds timeout);
  // Ends the child: Terminate, then Kill when it has not ended within the
  // time; how it ended.
  ChildExit End(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Standard input, when piped: the bytes, then end of file on CloseInput.
  bool Write(const std::string& bytes);
  void CloseInput();
  // Standard output, when piped: what arrives within the time (possibly
  // only the first part of it); empty when nothing came or the pipe ended.
  std::string ReadOutput(std::chrono::milliseconds timeout);
  // Both piped outputs, read until both end or the time runs out.
  ChildOutput ReadToEnd(std::chrono::milliseconds timeout);

 private:
  void Release();
  void Reaped(int status);

  pid_t id_ = -1;
  bool reaped_ = false;
  ChildExit exit_;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
};

// Runs the program to its end with the arguments after argv[0], feeding it
// the input and collecting its standard output and error. A child that
// cannot change to the directory or the user exits with 126, one whose
// program cannot start with 127.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Makes the test process the reaper of its orphaned descendants (a
// program that detaches from its parent, as a started service does), so
// ChildProcess::Adopt can take those over.
void AdoptOrphans();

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
