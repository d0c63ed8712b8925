/*
 * Drives real worker threads from the test thread and checks how they sleep, pause, stop and
 * report their end. Each test passes a lambda to a small WorkerThread subclass; Run makes the new
 * thread call it through Entry, while the test thread requests the stop or waits for the end. The
 * two sides share atomics and events captured by reference. These are declared before the worker,
 * so even when a failed ASSERT returns early, the worker's destructor joins the thread before they
 * go.
 */
#include "common/foundation/WorkerThread.h"

#include "platform/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {

// A worker whose Entry is a test's lambda.
class LambdaWorker : public WorkerThread {
 public:
  explicit LambdaWorker(std::function<ExitCode()> body) : m_body(std::move(body)) {}
  // Must stop a live thread here: once the base destructor runs, m_body is gone and Entry is pure
  // virtual again. A thread that never ran or has already ended is left to the base, since neither
  // will call Entry.
  ~LambdaWorker() override {
    if (IsAlive()) Delete();
  }
  using WorkerThread::DropStopEventForTesting;

 protected:
  ExitCode Entry() override { return m_body(); }

 private:
  std::function<ExitCode()> m_body;
};

ULONGLONG Now() { return GetTickCount64(); }

TEST(WorkerThread, StopRequestCutsALongSleepShortAndEveryLaterSleep) {
  std::atomic<bool> firstSleep{true};
  std::atomic<bool> laterSleep{true};
  std::atomic<ULONGLONG> wokeAt{0};
  // Manual-reset, so the signal is kept if the worker sets it before the test starts waiting.
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LambdaWorker worker([&]() -> WorkerThread::ExitCode {
    SetEvent(started);
    firstSleep = InterruptibleSleep(20000);
    wokeAt = Now();
    // Returns at once, because the stop event stays signalled until RunOnThread resets it after
    // Entry.
    laterSleep = InterruptibleSleep(20000);
    return nullptr;
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(WaitForSingleObject(started, 5000), WAIT_OBJECT_0);
  Sleep(50);  // let it settle into the sleep

  // Read before the request. Had the worker woken earlier than this, the unsigned difference below
  // would wrap to a huge value and fail the limit.
  const ULONGLONG requestedAt = Now();
  worker.RequestStop();  // returns without waiting
  // The 10 s limit is shorter than one 20 s sleep, so a request that wakes nobody shows up here as
  // a timeout.
  ASSERT_EQ(WaitForSingleObject(worker.GetThreadHandle(), 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(firstSleep.load());
  EXPECT_FALSE(laterSleep.load());
  // Far below the 20 s asked for: the sleep ended on the stop event.
  EXPECT_LT(wokeAt.load() - requestedAt, 2000u);
  EXPECT_EQ(worker.Wait(), wxTHREAD_NO_ERROR);
  CloseHandle(started);
}

TEST(WorkerThread, StopBeforeRunEndsWithoutRunningEntry) {
  std::atomic<bool> ran{false};
  LambdaWorker worker([&]() -> WorkerThread::ExitCode {
    ran = true;
    return nullptr;
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(worker.GetState(), WorkerThread::New);
  // RequestStop marks the state Exited before it starts the thread, so RunOnThread skips Entry,
  // and Wait gets past its check for New, which would return wxTHREAD_NOT_RUNNING.
  EXPECT_EQ(worker.Delete(), wxTHREAD_NO_ERROR);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(worker.GetState(), WorkerThread::Exited);
}

TEST(WorkerThread, ExitCodeAndEndOfThread) {
  LambdaWorker worker([]() -> WorkerThread::ExitCode { return reinterpret_cast<WorkerThread::ExitCode>(42); });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  HANDLE stopEvent = worker.GetStopEvent();
  ASSERT_NE(stopEvent, nullptr);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(WaitForSingleObject(worker.GetThreadHandle(), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  // RunOnThread delivers 42 twice: as a DWORD on the thread handle, read here, and in the runner's
  // m_exitCode, which Wait hands out below.
  EXPECT_TRUE(GetExitCodeThread(worker.GetThreadHandle(), &code));
  EXPECT_EQ(code, 42u);
  // A stop request after the end does not leave the event signalled.
  worker.RequestStop();
  EXPECT_EQ(WaitForSingleObject(stopEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(worker.GetState(), WorkerThread::Exited);

  WorkerThread::ExitCode exitCode = nullptr;
  EXPECT_EQ(worker.Wait(&exitCode), wxTHREAD_NO_ERROR);
  EXPECT_EQ(exitCode, reinterpret_cast<WorkerThread::ExitCode>(42));
  // Wait closed both handles.
  EXPECT_EQ(worker.GetStopEvent(), nullptr);
  EXPECT_EQ(worker.GetThreadHandle(), nullptr);
  EXPECT_EQ(worker.Wait(), wxTHREAD_NOT_RUNNING);
}

TEST(WorkerThread, WorkerWaitingOnItsStopEventAmongOtherHandlesWakesOnStop) {
  // Auto-reset, so one SetEvent satisfies one wait and handled stops at 1.
  HANDLE work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> handled{0};
  std::atomic<DWORD> lastResult{0};
  LambdaWorker worker([&]() -> WorkerThread::ExitCode {
    // The stop event comes first because the wait reports the lowest signalled index, so a stop
    // wins over pending work.
    HANDLE handles[] = {WorkerThread::This()->GetStopEvent(), work};
    for (;;) {
      const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      lastResult = r;
      if (r != WAIT_OBJECT_0 + 1) break;
      ++handled;
    }
    return nullptr;
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  SetEvent(work);
  // Let the work be handled before stopping; otherwise the stop could win and leave handled at 0.
  for (int i = 0; i < 5000 && handled.load() == 0; ++i) Sleep(1);
  EXPECT_EQ(worker.Delete(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(lastResult.load(), WAIT_OBJECT_0);
  CloseHandle(work);
}

TEST(WorkerThread, CancellationIsSeenOnlyByTheStoppedWorker) {
  EXPECT_FALSE(IsCurrentThreadCancelled());  // the main thread
  EXPECT_EQ(WorkerThread::This(), nullptr);
  EXPECT_TRUE(InterruptibleSleep(0));

  // Each flag starts at the opposite of its expected value, so a store that never happens fails
  // the test.
  std::atomic<bool> before{true};
  std::atomic<bool> zeroSleep{false};
  std::atomic<bool> after{false};
  std::atomic<bool> caught{false};
  HANDLE checked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LambdaWorker worker([&]() -> WorkerThread::ExitCode {
    before = IsCurrentThreadCancelled();
    zeroSleep = InterruptibleSleep(0);
    SetEvent(checked);
    // Nested work notices the request and unwinds to where it started.
    try {
      for (;;) {
        if (IsCurrentThreadCancelled()) throw CancelledException();
        Sleep(1);
      }
    } catch (const CancelledException&) {
      caught = true;
    }
    after = IsCurrentThreadCancelled();
    return nullptr;
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(WaitForSingleObject(checked, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(worker.Delete(), wxTHREAD_NO_ERROR);
  EXPECT_FALSE(before.load());
  EXPECT_TRUE(zeroSleep.load());
  EXPECT_TRUE(caught.load());
  EXPECT_TRUE(after.load());
  CloseHandle(checked);
}

TEST(WorkerThread, WithoutStopEventSleepPollsInFiftyMillisecondSteps) {
  std::atomic<bool> slept{false};
  std::atomic<ULONGLONG> took{0};
  std::atomic<bool> stoppedSleep{true};
  HANDLE measured = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LambdaWorker worker([&]() -> WorkerThread::ExitCode {
    const ULONGLONG start = Now();
    // Polls at 0, 50 and 100, then ends at 150, the first multiple of 50 not below 120.
    slept = InterruptibleSleep(120);
    took = Now() - start;
    SetEvent(measured);
    stoppedSleep = InterruptibleSleep(20000);
    return nullptr;
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  worker.DropStopEventForTesting();
  EXPECT_EQ(worker.GetStopEvent(), nullptr);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(WaitForSingleObject(measured, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(slept.load());
  EXPECT_GE(took.load(), 150u);  // three whole steps
  EXPECT_EQ(worker.Delete(), wxTHREAD_NO_ERROR);
  EXPECT_FALSE(stoppedSleep.load());
}

TEST(WorkerThread, PausedWorkerWaitsInTestDestroyUntilResumedOrStopped) {
  std::atomic<int> rounds{0};
  LambdaWorker worker([&]() -> WorkerThread::ExitCode {
    while (!WorkerThread::This()->TestDestroy()) {
      ++rounds;
      Sleep(1);
    }
    return nullptr;
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  for (int i = 0; i < 5000 && rounds.load() == 0; ++i) Sleep(1);
  ASSERT_EQ(worker.Pause(), wxTHREAD_NO_ERROR);
  Sleep(20);
  const int paused = rounds.load();
  Sleep(50);
  // Pause only changes the state; a worker already past TestDestroy may still count one more
  // round.
  EXPECT_LE(rounds.load(), paused + 1);
  ASSERT_EQ(worker.Resume(), wxTHREAD_NO_ERROR);
  // Waits for more than that one allowed round, so the count proves the worker resumed.
  for (int i = 0; i < 5000 && rounds.load() <= paused + 1; ++i) Sleep(1);
  EXPECT_GT(rounds.load(), paused + 1);
  ASSERT_EQ(worker.Pause(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(worker.Delete(), wxTHREAD_NO_ERROR);  // a stop request frees a paused worker
}

}  // namespace
