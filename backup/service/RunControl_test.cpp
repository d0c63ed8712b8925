// Run control in the test process: the makers the runs come from, the
// semaphores they hold, and the stops with their reasons.
#include "backup/service/RunControl.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <memory>

namespace {
namespace run_control_tests {

using testing_support::CapturingLog;
using testing_support::WaitFor;

// A run that records what it was made with and how it was stopped.
struct Seen {
  // Atomic because the run's own thread writes stopReason while the test's thread reads the
  // fields.
  std::atomic<int32_t> reason{0};
  std::atomic<int32_t> argument{0};
  std::atomic<int32_t> stopReason{0};
  std::atomic<int> made{0};
};

class RecordingRun : public StoppableRun {
 public:
  RecordingRun(Seen& seen, HANDLE mutex) : m_seen(seen), m_mutex(mutex) {}
  // Entry uses m_seen and m_mutex, so the thread has to be gone before the object is.
  ~RecordingRun() override { Delete(); }

 protected:
  ExitCode Entry() override {
    while (!TestDestroy()) static_cast<void>(InterruptibleSleep(1000));  // the loop asks TestDestroy itself
    // Stored before the semaphore is released: StopRestore waits for the semaphore alone, so a
    // test may read the reason as soon as the count is back.
    m_seen.stopReason = GetStopReason();
    ReleaseSemaphore(m_mutex, 1, nullptr);
    return nullptr;
  }

 private:
  Seen& m_seen;
  HANDLE m_mutex;
};

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunMakers makers = RunMakers::Defaults();
    // The maker holds `this`, which is why TearDown puts the defaults back before the fixture
    // goes.
    makers.backup = [this](BroadcastQueue*, HANDLE mutex, int32_t reason, int32_t argument) {
      m_seen.reason = reason;
      m_seen.argument = argument;
      ++m_seen.made;
      return std::make_unique<RecordingRun>(m_seen, mutex);
    };
    SetRunMakers(makers);
  }
  void TearDown() override {
    // Ends a run that a failed test left behind, since its thread still writes to m_seen. After a
    // test that stopped its own run this only logs.
    StopBackup(-30);
    FinishOffPipeWork();
    SetRunMakers(RunMakers::Defaults());
    // The semaphore lives as long as the process, so a count lost here would get the starts of
    // later tests refused.
    EXPECT_FALSE(IsRunMutexBusy(GetOperationMutex()));
  }

  Seen m_seen;
};

TEST_F(RunControlTest, ABackupRunGetsItsReasonAndArgumentHoldsTheMutexAndEndsWithTheStopReason) {
  const int32_t reasons[] = {-9, -29, -30};
  for (int32_t stopReason : reasons) {
    SCOPED_TRACE(stopReason);
    // With the semaphore free and no earlier run kept, the maker runs on this thread, so m_seen is
    // filled when the call returns.
    StartBackup(2, 7);
    EXPECT_EQ(m_seen.reason, 2);
    EXPECT_EQ(m_seen.argument, 7);
    EXPECT_TRUE(IsRunMutexBusy(GetOperationMutex()));
    CapturingLog log(CapturingLog::kVerbose);
    // Without a broadcast queue ClientsToldOfBackup answers true, so this start is refused at once
    // instead of waiting for the semaphore to settle.
    StartBackup(1, 0);
    EXPECT_TRUE(log.Contains("Attempted to start backup while already running"));
    StopBackup(stopReason);
    EXPECT_EQ(m_seen.stopReason, stopReason);
    EXPECT_FALSE(IsRunMutexBusy(GetOperationMutex()));
  }
  // Three, not six: a refused start never reaches the maker.
  EXPECT_EQ(m_seen.made, 3);
}

TEST_F(RunControlTest, AStopWhileAnotherHolderTestsTheMutexLeavesItHeld) {
  // The test holds the count itself and no run is kept, so Stop can neither take the semaphore nor
  // find a run to end.
  ASSERT_EQ(WaitForSingleObject(GetOperationMutex(), 0), WAIT_OBJECT_0);
  CapturingLog log(CapturingLog::kVerbose);
  StopBackup(-9);
  EXPECT_TRUE(log.Contains("Attempted to stop backup while not running"));
  EXPECT_TRUE(IsRunMutexBusy(GetOperationMutex()));
  ReleaseSemaphore(GetOperationMutex(), 1, nullptr);
}

TEST_F(RunControlTest, ARestoreStopReachesTheAgentTheRestoreRunNamedAndWaitsForItsEnd) {
  CapturingLog log(CapturingLog::kVerbose);
  StopRestore(-9);
  EXPECT_TRUE(log.Contains("Attempted to stop restore while not running"));
  EXPECT_FALSE(IsRunMutexBusy(GetRestoreMutex()));

  // Taken as a starter would, for the run to give back. With the semaphore free, StopRestore would
  // take the restore for idle and not ask the agent.
  ASSERT_EQ(WaitForSingleObject(GetRestoreMutex(), 0), WAIT_OBJECT_0);
  Seen seen;
  RecordingRun agent(seen, GetRestoreMutex());
  ASSERT_EQ(agent.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(agent.Run(), wxTHREAD_NO_ERROR);
  SetRestoreAgent(&agent);
  EXPECT_EQ(GetRestoreAgent(), &agent);
  StopRestore(-29);
  EXPECT_EQ(seen.stopReason, -29);
  EXPECT_EQ(GetRestoreAgent(), nullptr);
  EXPECT_FALSE(IsRunMutexBusy(GetRestoreMutex()));
  // StopRestore returns once the semaphore is released, which the thread does shortly before it
  // ends.
  agent.Wait();
}

TEST_F(RunControlTest, WorkHandedOffThePipeThreadRunsInOrderAndFinishesBeforeTheStopSequenceGoesOn) {
  std::vector<int> order;
  std::mutex lock;
  for (int i = 0; i < 5; ++i) {
    RunOffPipeThread([&, i] {
      static_cast<void>(InterruptibleSleep(10));  // only a delay: the order is what counts
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(i);
    });
  }
  // Returns only after the queue is empty and the loop has ended, so `order` can be read without
  // the lock.
  FinishOffPipeWork();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The thread comes back for later work.
  std::atomic<bool> ran{false};
  RunOffPipeThread([&] { ran = true; });
  FinishOffPipeWork();
  EXPECT_TRUE(ran);
}

}  // namespace run_control_tests
}  // namespace
