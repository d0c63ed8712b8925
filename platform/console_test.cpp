#include "platform/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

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

TEST(MessageBoxW, GoesToStandardError) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, L"oem.dll Not Found", L"Unable to Start nbbackup", MB_ICONERROR), IDOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to Start nbbackup: oem.dll Not Found\n");
}

}  // namespace console_tests
}  // namespace
