#include "common/transport/AsyncIOEngine.h"

#include "common/testing/WaitFor.h"
#include "common/transport/AsyncIOObject.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/pipes.h"
#include "platform/scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace engine_tests {

constexpr auto kPatience = std::chrono::seconds(10);  // the longest any step may take

// An engine whose worker runs on a thread of its own while the object
// lives, and a log of what its callbacks saw, in order.
class RunningEngine {
 public:
  RunningEngine() {
    EXPECT_TRUE(engine.Create(1));
    worker = std::thread([this] { engine.Run(); });
  }
  ~RunningEngine() {
    engine.Stop();
    worker.join();
  }

  // Runs the function on the worker and waits for it.
  void OnWorker(const std::function<void()>& function) {
    std::atomic<bool> done{false};
    engine.PostCallback([&] {
      function();
      done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  }

  void Note(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    notes.push_back(entry);
    changed.notify_all();
  }
  bool WaitForNotes(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return notes.size() >= count; });
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> lock(mutex);
    return notes;
  }

  static bool WaitFor(const std::function<bool()>& condition) { return testing_support::WaitFor(condition); }

  AsyncIOEngine engine;
  std::thread worker;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notes;
};

// The tick source of the tests that drive the clock by hand.
std::atomic<DWORD> g_fakeTick{0};
DWORD FakeTick() { return g_fakeTick.load(); }

class FakeClock {
 public:
  explicit FakeClock(DWORD start) {
    g_fakeTick = start;
    AsyncIOEngine::SetTickSourceForTesting(&FakeTick);
  }
  ~FakeClock() { AsyncIOEngine::SetTickSourceForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
};

TEST(AsyncIOEngine, TheProcessHasOneEngineFromConstructionToDestruction) {
  EXPECT_EQ(AsyncIOEngine::Get(), nullptr);
  {
    AsyncIOEngine engine;
    EXPECT_EQ(AsyncIOEngine::Get(), &engine);
  }
  EXPECT_EQ(AsyncIOEngine::Get(), nullptr);
}

// A thread that owns an engine may be asked to stop before it has even
// created it (a service stopped the moment it started): that run must end
// at once, not serve for ever.
TEST(AsyncIOEngine, AStopBeforeCreateEndsTheRunThatFollows) {
  AsyncIOEngine engine;
  engine.Stop();
  ASSERT_TRUE(engine.Create(1));
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    engine.Run();
    ended = true;
  });
  const bool endedInTime = testing_support::WaitFor([&] { return ended.load(); });
  if (!endedInTime) engine.Stop();
  runner.join();
  EXPECT_TRUE(endedInTime);
}

TEST(AsyncIOEngine, TwentyNestedInvocationsRunAtOnceAndTheTwentyFirstAfterTheCurrentCallbackReturns) {
  RunningEngine running;
  std::vector<std::string> order;
  std::function<void(int)> nest = [&](int depth) {
    order.push_back("enter " + std::to_string(depth));
    if (depth < 21) running.engine.InvokeCallback([&, depth] { nest(depth + 1); });
    order.push_back("leave " + std::to_string(depth));
  };
  running.OnWorker([&] { nest(0); });
  ASSERT_TRUE(RunningEngine::WaitFor([&] {
    bool done = false;
    running.OnWorker([&] { done = order.size() == 44; });
    return done;
  }));

  // 0 is the posted callback itself; 1 to 20 run inside it, one inside the
  // other; 21 waits until all of them have returned.
  std::vector<std::string> expected;
  for (int depth = 0; depth <= 20; ++depth) expected.push_back("enter " + std::to_string(depth));
  for (int depth = 20; depth >= 0; --depth) expected.push_back("leave " + std::to_string(depth));
  expected.push_back("enter 21");
  expected.push_back("leave 21");
  EXPECT_EQ(order, expected);

  // Off the worker nothing runs directly.
  std::atomic<bool> ranOn{false};
  const std::thread::id caller = std::this_thread::get_id();
  running.engine.InvokeCallback([&] { ranOn = std::this_thread::get_id() != caller; });
  EXPECT_TRUE(RunningEngine::WaitFor([&] { return ranOn.load(); }));
}

TEST(AsyncIOEngine, TimersRunByDeadlineEqualOnesInTheirOrderAndAZeroTimerAtOnce) {
  FakeClock clock(1000);
  RunningEngine running;
  running.OnWorker([&] {
    running.engine.AddTimer(20, [&] { running.Note("20 first"); });
    running.engine.AddTimer(10, [&] { running.Note("10"); });
    running.engine.AddTimer(20, [&] { running.Note("20 second"); });
    running.engine.AddTimer(20, [&] { running.Note("20 third"); });
  });
  // A zero timer is due at once, even while the clock stands still.
  running.engine.AddTimer(0, [&] { running.Note("0"); });
  ASSERT_TRUE(running.WaitForNotes(1));
  EXPECT_EQ(running.Notes(), std::vector<std::string>{"0"});

  g_fakeTick = 1015;
  running.engine.AddTimer(0, [&] { running.Note("wake"); });
  ASSERT_TRUE(running.WaitForNotes(3));
  g_fakeTick = 1020;
  running.engine.AddTimer(0, [&] { running.Note("wake"); });
  ASSERT_TRUE(running.WaitForNotes(7));
  EXPECT_EQ(running.Notes(), (std::vector<std::string>{"0", "10", "wake", "20 first", "20 second", "20 third", "wake"}));
}

TEST(AsyncIOEngine, CancellingRemovesOnlyTheOwnersLatestTimerAndNothingOnceItRan) {
  FakeClock clock(5000);
  RunningEngine running;
  int owner = 0;
  int other = 0;
  running.OnWorker([&] {
    running.engine.AddTimer(10, [&] { running.Note("owner, earlier"); }, &owner);
    running.engine.AddTimer(30, [&] { running.Note("owner, latest"); }, &owner);
    running.engine.AddTimer(30, [&] { running.Note("other"); }, &other);
    running.engine.CancelTimers(&owner);
    // A second cancel finds no recorded timer: the earlier one stays.
    running.engine.CancelTimers(&owner);
  });
  g_fakeTick = 5040;
  running.engine.AddTimer(0, [&] { running.Note("wake"); });
  ASSERT_TRUE(running.WaitForNotes(3));
  EXPECT_EQ(running.Notes(), (std::vector<std::string>{"owner, earlier", "other", "wake"}));

  // The timer has run: cancelling now changes nothing, and a new timer of
  // the owner is unaffected.
  running.OnWorker([&] {
    running.engine.CancelTimers(&other);
    running.engine.AddTimer(0, [&] { running.Note("other again"); }, &other);
  });
  ASSERT_TRUE(running.WaitForNotes(4));
  EXPECT_EQ(running.Notes().back(), "other again");
}

TEST(AsyncIOEngine, TheTickCountsTheWrapsOfTheSystemsCounterAndNeverRunsBack) {
  const struct {
    DWORD tick;
    uint64_t expected;
  } steps[] = {
      {0xFFFFFF00u, 0x00000000FFFFFF00ull},
      {0x00000100u, 0x0000000100000100ull},  // wrapped
      {0x00000200u, 0x0000000100000200ull},
      {0x80000001u, 0x0000000180000001ull},  // the high half: no wrap
      {0x80000002u, 0x0000000180000002ull},
      {0x00000005u, 0x0000000200000005ull},  // wrapped again
  };
  FakeClock clock(steps[0].tick);
  AsyncIOEngine engine;
  EXPECT_EQ(engine.GetTick(), steps[0].expected);
  for (const auto& step : steps) {
    g_fakeTick = step.tick;
    EXPECT_EQ(engine.UpdateTickCount(), step.expected) << std::hex << step.tick;
  }
}

TEST(AsyncIOEngine, AFarTimerMakesTheWorkerWaitNotSpin) {
  FakeClock clock(100);
  RunningEngine running;
  std::atomic<int> packets{0};
  // A deadline past the signed 32-bit range of a wait.
  running.engine.AddTimer(0xFFFFFFF0u, [&] { running.Note("far"); });
  running.engine.AddTimer(0, [&] { ++packets; });
  ASSERT_TRUE(RunningEngine::WaitFor([&] { return packets.load() == 1; }));
  // A worker that spun would spend about the whole time on the processor.
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpuMs = 1000.0 * static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_LT(cpuMs, 150.0);
  EXPECT_TRUE(running.Notes().empty());
}

TEST(AsyncIOEngine, ASignalledOneShotHandleRunsItsCallbackOnceOnTheWorker) {
  RunningEngine running;
  platform::ScopedHandle oneShot(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  platform::ScopedHandle lasting(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> oneShotRuns{0};
  std::atomic<int> lastingRuns{0};
  std::thread::id workerId;
  running.OnWorker([&] { workerId = std::this_thread::get_id(); });
  std::atomic<bool> onWorker{true};
  running.engine.AddWaitHandle(oneShot.Get(), [&] {
    if (std::this_thread::get_id() != workerId) onWorker = false;
    ++oneShotRuns;
  }, true);
  running.engine.AddWaitHandle(lasting.Get(), [&] { ++lastingRuns; }, false);

  SetEvent(oneShot.Get());
  ASSERT_TRUE(RunningEngine::WaitFor([&] { return oneShotRuns.load() == 1; }));
  for (int i = 1; i <= 3; ++i) {
    SetEvent(lasting.Get());
    ASSERT_TRUE(RunningEngine::WaitFor([&] { return lastingRuns.load() == i; }));
  }
  SetEvent(oneShot.Get());
  SetEvent(lasting.Get());
  ASSERT_TRUE(RunningEngine::WaitFor([&] { return lastingRuns.load() == 4; }));
  EXPECT_EQ(oneShotRuns.load(), 1) << "no longer watched";
  EXPECT_TRUE(onWorker.load());
}

TEST(AsyncIOEngine, HandlesBeyondOneWaitThreadsShareAreWatchedByAnother) {
  RunningEngine running;
  std::vector<platform::ScopedHandle> events;
  std::atomic<int> runs{0};
  for (size_t i = 0; i < AsyncIOEngine::kHandlesPerWaitThread + 5; ++i) {
    events.emplace_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    running.engine.AddWaitHandle(events.back().Get(), [&] { ++runs; }, true);
  }
  SetEvent(events.front().Get());
  SetEvent(events.back().Get());
  EXPECT_TRUE(RunningEngine::WaitFor([&] { return runs.load() == 2; }));
}

// --- The overlapped-I/O objects over a real pipe ---------------------------

constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\EngineTest";

// A server instance and a client end of one pipe, both with the engine.
struct PipePair {
  AsyncIOObjectNamedPipe server;
  AsyncIOObjectFile client;
};

TEST(AsyncIOObject, ASecondReadIsRefusedAsBusyAndAClosedPeerBreaksThePendingRead) {
  RunningEngine running;
  PipePair pair;
  std::atomic<DWORD> connectResult{0xFFFFFFFF};
  running.OnWorker([&] {
    ASSERT_TRUE(pair.server.Create(kPipe, PIPE_ACCESS_DUPLEX));
    // A client that came before the wait is reported at once.
    ASSERT_TRUE(pair.client.OpenFile(kPipe, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0));
    pair.server.Connect([&](DWORD error) { connectResult = error; });
  });
  EXPECT_EQ(connectResult.load(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

  char first[8];
  char second[8];
  std::atomic<DWORD> firstError{0xFFFFFFFF};
  std::atomic<DWORD> firstBytes{0};
  DWORD secondError = 0xFFFFFFFF;
  bool secondRanAtOnce = false;
  running.OnWorker([&] {
    pair.server.Read(first, 0, sizeof first, [&](DWORD bytes, DWORD error) {
      firstBytes = bytes;
      firstError = error;
    });
    pair.server.Read(second, 0, sizeof second, [&](DWORD, DWORD error) {
      secondError = error;
      secondRanAtOnce = true;
    });
    EXPECT_TRUE(secondRanAtOnce) << "refused before Read returned";
    EXPECT_TRUE(pair.server.IsReading()) << "the first read is untouched";
  });
  EXPECT_EQ(secondError, static_cast<DWORD>(ERROR_BUSY));

  // The first read still gets the data; the next one the peer's end.
  std::atomic<bool> written{false};
  running.OnWorker([&] {
    pair.client.Write("ping", 0, 4, [&](DWORD bytes, DWORD error) { written = bytes == 4 && error == 0; });
  });
  ASSERT_TRUE(RunningEngine::WaitFor([&] { return firstError.load() != 0xFFFFFFFF; }));
  EXPECT_EQ(firstError.load(), 0u);
  EXPECT_EQ(std::string(first, firstBytes.load()), "ping");
  EXPECT_TRUE(RunningEngine::WaitFor([&] { return written.load(); }));

  std::atomic<DWORD> endError{0xFFFFFFFF};
  running.OnWorker([&] {
    pair.server.Read(first, 0, sizeof first, [&](DWORD, DWORD error) { endError = error; });
    pair.client.Close();
  });
  ASSERT_TRUE(RunningEngine::WaitFor([&] { return endError.load() != 0xFFFFFFFF; }));
  EXPECT_EQ(endError.load(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(AsyncIOObject, AReadThatFailsAtOnceReportsItsErrorBeforeReturning) {
  RunningEngine running;
  AsyncIOObjectFile unopened;
  DWORD error = 0;
  bool ran = false;
  char buffer[4];
  running.OnWorker([&] {
    unopened.Read(buffer, 0, sizeof buffer, [&](DWORD, DWORD e) {
      error = e;
      ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(unopened.IsReading()) << "idle again, so the next read may start";
  });
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace engine_tests
}  // namespace
