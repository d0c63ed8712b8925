#include "platform/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {
namespace console_tests {

std::atomic<int> g_lastType{-1};
std::atomic<int> g_calls{0};

BOOL Handles(DWORD type) {
  g_lastType = static_cast<int>(type);
  ++g_calls;
  return TRUE;
}

BOOL Declines(DWORD) {
  ++g_calls;
  return FALSE;
}

bool WaitCalls(int count) {
  for (int i = 0; i < 500 && g_calls.load() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return g_calls.load() >= count;
}

TEST(SetConsoleCtrlHandler, SignalsReachTheHandlersAsConsoleEvents) {
  ASSERT_TRUE(SetConsoleCtrlHandler(Handles, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(Declines, TRUE));  // the last added is asked first
  struct Case {
    int signal;
    DWORD type;
  };
  const Case cases[] = {
      {SIGINT, CTRL_C_EVENT},
      {SIGQUIT, CTRL_BREAK_EVENT},
      {SIGHUP, CTRL_CLOSE_EVENT},
      {SIGTERM, CTRL_SHUTDOWN_EVENT},
  };
  int calls = 0;
  for (const Case& c : cases) {
    raise(c.signal);
    calls += 2;
    ASSERT_TRUE(WaitCalls(calls)) << c.signal;
    EXPECT_EQ(g_lastType.load(), static_cast<int>(c.type));
  }
  EXPECT_TRUE(SetConsoleCtrlHandler(Declines, FALSE));
  EXPECT_FALSE(SetConsoleCtrlHandler(Declines, FALSE));
  raise(SIGINT);
  ASSERT_TRUE(WaitCalls(calls + 1));
  EXPECT_TRUE(SetConsoleCtrlHandler(Handles, FALSE));
}

TEST(SetConsoleCtrlHandlerDeathTest, UnhandledSignalEndsTheProcess) {
  EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(Declines, TRUE);
        raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// The wait's steps, in a process of their own: the signals stay held back
// once taken. 0 when every step went as it should, else the number of the
// first that did not.
int StopSignalWaitSteps() {
  using Clock = std::chrono::steady_clock;
  platform::StopSignalWait wait;
  if (!wait.Valid()) return 1;
  int data[2];
  if (pipe(data) != 0) return 2;
  platform::StopSignalWait::Watched watched[1];
  watched[0].descriptor = data[0];

  // Nothing to take: the wait ends with its time.
  if (!wait.Wait(watched, 1, 0) || watched[0].ready) return 3;
  // A descriptor with data to read ends it, and stays ready until read.
  if (write(data[1], "x", 1) != 1) return 4;
  if (!wait.Wait(watched, 1, 5000) || !watched[0].ready || watched[0].events == 0) return 5;
  platform::StopSignalWait::Look(watched, 1);
  if (!watched[0].ready) return 6;
  char byte;
  if (read(data[0], &byte, 1) != 1) return 7;
  platform::StopSignalWait::Look(watched, 1);
  if (watched[0].ready) return 8;

  // A wake from another thread ends a long wait at once, and is taken with
  // it. That thread, started after the wait, holds the signals back too.
  std::atomic<bool> heldBack{false};
  std::thread waker([&] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    heldBack = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGHUP) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wait.Wake();
  });
  const Clock::time_point start = Clock::now();
  const bool goesOn = wait.Wait(watched, 1, 30000);
  waker.join();
  if (!goesOn || watched[0].ready || Clock::now() - start > std::chrono::seconds(10)) return 9;
  if (!heldBack) return 10;
  if (!wait.Wait(watched, 1, 0)) return 11;

  // A broken pipe ends nothing.
  raise(SIGPIPE);

  // Each stop signal, sent to the process, ends the wait for good and not
  // the process. A second wait finds the signals held back already.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    platform::StopSignalWait stop;
    if (!stop.Valid()) return 12;
    if (kill(getpid(), signal) != 0) return 13;
    if (stop.Wait(watched, 1, 30000)) return 14;
    if (stop.Wait(watched, 1, 0)) return 15;
  }
  return 0;
}

TEST(StopSignalWaitDeathTest, StopSignalsEndTheLoopNotTheProcess) {
  EXPECT_EXIT(std::_Exit(StopSignalWaitSteps()), ::testing::ExitedWithCode(0), "");
}

TEST(MessageBoxW, GoesToStandardError) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, L"oem.dll Not Found", L"Unable to Start nbbackup", MB_ICONERROR), IDOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to Start nbbackup: oem.dll Not Found\n");
}

}  // namespace console_tests
}  // namespace
