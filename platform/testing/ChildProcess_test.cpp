#include "platform/testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kLongWait(30);
// Long enough for a running child to have answered; a child that is
// expected to stay silent is given this much time to prove it.
constexpr milliseconds kQuietWait(300);

// A child that runs until something ends it.
ChildProcess StartSleeper() { return ChildProcess("/bin/sleep", {"60"}); }

// True when no child of that number is left to reap: neither running nor
// a zombie.
bool Reaped(ProcessId id) {
  int status = 0;
  return waitpid(static_cast<pid_t>(id), &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildProcessTest, WaitGivesTheExitCodeOrTheSignal) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    ProcessOptions options;
    std::optional<ChildSignal> sent;
    int code;                             // -1 when a signal ends it
    std::optional<ChildSignal> endedBy;
  };
  ProcessOptions withCode;
  withCode.environment.emplace_back("CHILD_CODE", "7");
  const Case cases[] = {
      {"exits with a code", "/bin/sh", {"-c", "exit 3"}, {}, std::nullopt, 3, std::nullopt},
      {"environment added", "/bin/sh", {"-c", "exit $CHILD_CODE"}, withCode, std::nullopt, 7, std::nullopt},
      {"no such program", "/nonexistent/program", {}, {}, std::nullopt, 127, std::nullopt},
      {"terminated", "/bin/sleep", {"60"}, {}, ChildSignal::Terminate, -1, ChildSignal::Terminate},
      {"interrupted", "/bin/sleep", {"60"}, {}, ChildSignal::Interrupt, -1, ChildSignal::Interrupt},
      {"killed", "/bin/sleep", {"60"}, {}, ChildSignal::Kill, -1, ChildSignal::Kill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child(c.program, c.arguments, c.options);
    ASSERT_TRUE(child.Started());
    if (c.sent) {
      ASSERT_TRUE(child.Signal(*c.sent));
    }
    const ChildExit exit = child.Wait(kLongWait);
    ASSERT_TRUE(exit.Ended()) << exit;
    EXPECT_EQ(exit.Code(), c.code) << exit;
    EXPECT_EQ(exit.Signalled(), c.endedBy.has_value()) << exit;
    if (c.endedBy) {
      EXPECT_TRUE(exit.SignalledBy(*c.endedBy)) << exit;
    }
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.Id(), 0u);
    // Once reaped, the answer stays and no signal goes to a number that may
    // be another process's by now.
    EXPECT_EQ(child.Wait(milliseconds(0)).Describe(), exit.Describe());
    EXPECT_FALSE(child.Signal(ChildSignal::Kill));
  }
}

TEST(ChildProcessTest, AWaitThatTimesOutLeavesTheChildRunning) {
  ChildProcess child = StartSleeper();
  const ChildExit exit = child.Wait(milliseconds(50));
  EXPECT_FALSE(exit.Ended());
  EXPECT_EQ(exit.Code(), -1);
  EXPECT_EQ(exit.Describe(), "still running");
  EXPECT_TRUE(child.Running());
  EXPECT_TRUE(child.End().SignalledBy(ChildSignal::Terminate));
}

TEST(ChildProcessTest, AStoppedChildDoesNothingUntilContinued) {
  ChildProcess child("/bin/cat", {}, {}, ChildPipes{true, true, false});
  ASSERT_TRUE(child.Write("before\n"));
  EXPECT_EQ(child.ReadOutput(kLongWait), "before\n");

  ASSERT_TRUE(child.Signal(ChildSignal::Stop));
  ASSERT_TRUE(child.Write("while stopped\n"));
  EXPECT_EQ(child.ReadOutput(kQuietWait), "");
  // A stopped child has not ended.
  EXPECT_FALSE(child.Wait(milliseconds(50)).Ended());
  EXPECT_TRUE(child.Running());

  ASSERT_TRUE(child.Signal(ChildSignal::Continue));
  EXPECT_EQ(child.ReadOutput(kLongWait), "while stopped\n");
  child.CloseInput();
  EXPECT_EQ(child.Wait(kLongWait).Code(), 0);
}

TEST(ChildProcessTest, OutputAndErrorsComeThroughTheirPipes) {
  ChildProcess child("/bin/sh", {"-c", "read line; echo \"out $line\"; echo \"err $line\" >&2; exit 4"}, {},
                     ChildPipes{true, true, true});
  ASSERT_TRUE(child.Write("x\n"));
  child.CloseInput();
  const ChildOutput output = child.ReadToEnd(kLongWait);
  EXPECT_TRUE(output.complete);
  EXPECT_EQ(output.out, "out x\n");
  EXPECT_EQ(output.err, "err x\n");
  EXPECT_EQ(child.Wait(kLongWait).Code(), 4);
}

TEST(ChildProcessTest, EndKillsAChildThatIgnoresTheRequestToEnd) {
  // The shell says when its trap is set, so the request can't come first.
  ChildProcess child("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, {},
                     ChildPipes{false, true, false});
  ASSERT_EQ(child.ReadOutput(kLongWait), "ready\n");
  const ChildExit exit = child.End(milliseconds(200));
  EXPECT_TRUE(exit.SignalledBy(ChildSignal::Kill)) << exit;
}

TEST(ChildProcessTest, TheDestructorKillsAndReapsARunningChild) {
  struct Case {
    const char* what;
    bool stopped;
  };
  const Case cases[] = {{"running", false}, {"stopped", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessId id = 0;
    {
      ChildProcess child = StartSleeper();
      ASSERT_TRUE(child.Started());
      id = child.Id();
      if (c.stopped) {
        ASSERT_TRUE(child.Signal(ChildSignal::Stop));
      }
      // A move hands the child over: only the last owner ends it.
      ChildProcess owner = std::move(child);
      EXPECT_FALSE(child.Started());
      EXPECT_TRUE(owner.Running());
    }
    EXPECT_TRUE(Reaped(id));
  }
}

TEST(ChildProcessTest, AnAdoptedOrphanIsWaitedForAndReaped) {
  AdoptOrphans();
  // The shell leaves a sleeper behind and ends, so the sleeper becomes the
  // test's own to reap.
  ChildProcess parent("/bin/sh", {"-c", "sleep 60 >/dev/null & echo $!"}, {}, ChildPipes{false, true, false});
  const ChildOutput output = parent.ReadToEnd(kLongWait);
  ASSERT_EQ(parent.Wait(kLongWait).Code(), 0);
  const ProcessId id = static_cast<ProcessId>(std::stoul(output.out));
  {
    ChildProcess orphan = ChildProcess::Adopt(id);
    EXPECT_TRUE(orphan.Running());
    ASSERT_TRUE(orphan.Signal(ChildSignal::Terminate));
    EXPECT_TRUE(orphan.Wait(kLongWait).SignalledBy(ChildSignal::Terminate));
  }
  EXPECT_TRUE(Reaped(id));
}

}  // namespace
}  // namespace testing
}  // namespace platform
