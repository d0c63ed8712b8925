/*
 * Exercises the platform layer's Win32-style waitable objects (events, mutexes, semaphores and
 * thread handles), its critical sections and its tick count. A typical test creates objects
 * through Handles, which closes them at scope exit, then drives them from the test thread and
 * short-lived helper threads that are joined before the objects go away. Zero-time waits serve as
 * probes of an object's state, and on auto-reset events, semaphores and mutexes a successful probe
 * also changes that state, so the order of the checks matters. The descriptor-limit test instead
 * lowers this process's own limit and runs a disabled test as its child, using an environment
 * variable to switch that child on.
 */
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/system.h"
#include "platform/testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <vector>

namespace {

// Closes the handles of a test when it ends, whatever the assertions did.
struct Handles {
  // In creation order; the destructor walks it, so a thread that still waits on one of these must
  // be joined before the scope ends.
  std::vector<HANDLE> list;
  // Passes the handle through, so creation and registration fit in one expression. The null check
  // does not stop the test: a failed creation is reported and the null is still stored.
  HANDLE Add(HANDLE h) {
    EXPECT_NE(h, nullptr);
    list.push_back(h);
    return h;
  }
  ~Handles() {
    for (HANDLE h : list) CloseHandle(h);
  }
};

// Both events start signalled (third argument TRUE) and differ in the second one alone, which
// selects manual reset.
TEST(HandlesEvent, AutoResetReleasesOneWaitAndManualResetStaysSignalled) {
  Handles h;
  HANDLE autoEvent = h.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE manualEvent = h.Add(CreateEventW(nullptr, TRUE, TRUE, nullptr));

  // This successful wait consumes the signal, which is why the same call right after it times out.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);

  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manualEvent));
  EXPECT_EQ(WaitForSingleObject(manualEvent, 10), WAIT_TIMEOUT);
}

TEST(HandlesEvent, SetFromAnotherThreadWakesEveryWaiterOfAManualEvent) {
  Handles h;
  HANDLE event = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // The waiters count themselves only on WAIT_OBJECT_0, so a failed wait shows up as a total
    // below 4.
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  }
  // Gives the waiters time to fall asleep, so that SetEvent has sleepers to wake. A waiter that
  // comes late still passes, because the event stays set.
  Sleep(20);
  ASSERT_TRUE(SetEvent(event));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

// CPU time of the calling thread, in milliseconds.
double ThreadCpuMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// An object taken, signalled and reset while nobody waited for it: a wait
// then sleeps until the time runs out (rather than spinning on what was
// left of those changes), and the next signal still wakes it.
TEST(HandlesWaitAfterUnwatchedChanges, SleepsUntilTheTimeOutAndWakesOnTheNextSignal) {
  // One kind of object with the operations the shared test body needs. unwatchedChanges must leave
  // the object unsignalled, or the timed wait after it would return at once.
  struct Case {
    const char* name;
    std::function<HANDLE()> create;
    std::function<void(HANDLE)> signal;
    std::function<void(HANDLE)> unwatchedChanges;
  };
  const Case cases[] = {
      {"auto-reset event", [] { return CreateEventW(nullptr, FALSE, FALSE, nullptr); },
       [](HANDLE e) { SetEvent(e); },
       [](HANDLE e) {
         // Three changes with no waiter present; the zero-time wait then takes the last signal, so
         // the event ends up clear.
         SetEvent(e);
         ResetEvent(e);
         SetEvent(e);
         EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
       }},
      {"manual-reset event", [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); },
       [](HANDLE e) { SetEvent(e); }, [](HANDLE e) { ResetEvent(e); }},
      {"semaphore", [] { return CreateSemaphoreW(nullptr, 0, 10, nullptr); },
       [](HANDLE s) { ReleaseSemaphore(s, 1, nullptr); },
       [](HANDLE s) {
         // The count goes from 0 to 2 and the two waits bring it back to 0.
         ReleaseSemaphore(s, 2, nullptr);
         EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
         EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handles h;
    HANDLE object = h.Add(c.create());
    // A waiter that polls the object, woken by a signal.
    std::thread first([&] { EXPECT_EQ(WaitForSingleObject(object, 10000), WAIT_OBJECT_0); });
    // Lets the first thread reach its wait, so that the object has had a real waiter before the
    // unwatched changes happen.
    Sleep(20);
    c.signal(object);
    first.join();
    // Must come after the join: with the first waiter still around, these changes would not be
    // unwatched, and it could take a signal meant for the checks inside.
    c.unwatchedChanges(object);

    // The wait runs on this thread, so its own CPU clock tells sleeping from spinning: a spin
    // through the 200 ms would cost close to 200 ms of CPU, a sleep almost none, and the bound of
    // 100 lies between.
    const double before = ThreadCpuMilliseconds();
    EXPECT_EQ(WaitForSingleObject(object, 200), WAIT_TIMEOUT);
    EXPECT_LT(ThreadCpuMilliseconds() - before, 100.0) << "the wait spun instead of sleeping";

    std::thread signaller([&] {
      // The delay lets the main thread get into its wait first, so the signal has to wake a
      // sleeper.
      Sleep(20);
      c.signal(object);
    });
    EXPECT_EQ(WaitForSingleObject(object, 10000), WAIT_OBJECT_0);
    signaller.join();
  }
}

// Producers hand work over under a lock of their own and signal an
// auto-reset event, mostly one already signalled; the consumer takes what
// is there on each wake. No signal may be lost: a lost one leaves work
// behind with the consumer asleep.
TEST(HandlesEvent, SignalsOfManyProducersToOneConsumerLoseNoWakeUp) {
  // 4 producers times 20000 items makes 80000, the total the consumer must reach.
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  Handles h;
  HANDLE event = h.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::mutex lock;
  int pending = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        {
          std::lock_guard<std::mutex> guard(lock);
          ++pending;
        }
        // Signalled after the count has been raised and the lock dropped, so a consumer woken by
        // it finds the new item in pending.
        SetEvent(event);
      }
    });
  }
  int taken = 0;
  while (taken < kProducers * kEach) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // Takes the whole backlog at once, since one wake may stand for many SetEvent calls that
      // merged into a single signal.
      taken += pending;
      pending = 0;
    }
    // With the total reached, no further signal need come, so waiting again could run into the
    // time-out.
    if (taken == kProducers * kEach) break;
    // The time limit turns a lost wake-up into a failed count below rather than a test that hangs.
    if (WaitForSingleObject(event, 10000) != WAIT_OBJECT_0) break;
  }
  // The producers use lock, pending and event by reference, so they are joined even when the loop
  // gave up early.
  for (auto& t : producers) t.join();
  EXPECT_EQ(taken, kProducers * kEach) << "the consumer slept with work left";
}

// The result is WAIT_OBJECT_0 plus the index in the array. With a clear and b and c set, the calls
// give 1, then 2, then a time-out.
TEST(HandlesWaitMultiple, WaitAnyTakesOnlyTheLowestSignalledObject) {
  Handles h;
  HANDLE a = h.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE b = h.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE c = h.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE all[] = {a, b, c};

  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
  // b was consumed, c was not.
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
}

// Mixes object kinds on purpose: a wait-all that times out must not have cleared the auto-reset
// event or lowered the semaphore while it waited for the missing object.
TEST(HandlesWaitMultiple, WaitAllTakesNothingUntilEveryObjectIsSignalled) {
  Handles h;
  HANDLE manualEvent = h.Add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE autoEvent = h.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE semaphore = h.Add(CreateSemaphoreW(nullptr, 1, 5, nullptr));
  HANDLE late = h.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE all[] = {manualEvent, autoEvent, semaphore, late};

  EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, 20), WAIT_TIMEOUT);
  // The signalled objects were left as they were.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  // The check above consumed the signal, so it is put back before the second wait-all.
  ASSERT_TRUE(SetEvent(autoEvent));

  std::thread setter([&] {
    // Late enough that the wait-all below normally starts with one object still missing.
    Sleep(30);
    SetEvent(late);
  });
  EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, 5000), WAIT_OBJECT_0);
  setter.join();

  // Everything was taken at once: the auto-reset events are clear, the
  // semaphore is down to zero, the manual event is still set.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(late, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
}

TEST(HandlesWaitMultiple, RejectsBadArguments) {
  Handles h;
  HANDLE event = h.Add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE twice[] = {event, event};
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
    DWORD error;
  } cases[] = {
      {"no handles", 0, twice, FALSE, ERROR_INVALID_PARAMETER},
      {"too many handles", MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
      {"one object twice in a wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so an error left by an earlier call can't pass for the expected one.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Wait-any may name one object twice.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

// The event is not given to Handles because the test closes it itself; the stale value then goes
// through the same checks as null and INVALID_HANDLE_VALUE.
TEST(HandlesClose, ClosedAndBogusHandlesFail) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  HANDLE bogus[] = {event, nullptr, INVALID_HANDLE_VALUE};
  for (HANDLE handle : bogus) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_FALSE(CloseHandle(handle));
  }
}

// Both objects are valid, so the refusals come from the mismatch between the object's kind and the
// operation.
TEST(HandlesClose, WrongKindOfHandleIsRefused) {
  Handles h;
  HANDLE semaphore = h.Add(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  HANDLE event = h.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  EXPECT_FALSE(SetEvent(semaphore));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
  EXPECT_FALSE(ReleaseMutex(event));
}

TEST(HandlesMutex, OwnerMayReenterOthersMustWait) {
  Handles h;
  // TRUE makes this thread the owner from the start, which counts as the first hold.
  HANDLE mutex = h.Add(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // recursion 2

  DWORD otherResult = 0;
  DWORD otherError = 0;
  // Joined at once, so the two results can be read afterwards without further synchronization.
  std::thread([&] {
    otherResult = WaitForSingleObject(mutex, 20);
    // The wait timed out, so this thread owns nothing and its release has to be refused.
    otherError = ReleaseMutex(mutex) ? 0 : GetLastError();
  }).join();
  EXPECT_EQ(otherResult, WAIT_TIMEOUT);
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));

  // One release leaves it held once; only the last one frees it.
  ASSERT_TRUE(ReleaseMutex(mutex));
  std::thread([&] { otherResult = WaitForSingleObject(mutex, 20); }).join();
  EXPECT_EQ(otherResult, WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseMutex(mutex));
  // This thread gets the mutex and ends while holding it, so nothing after this may rely on an
  // ordinary wait for it.
  std::thread([&] { otherResult = WaitForSingleObject(mutex, 20); }).join();
  EXPECT_EQ(otherResult, WAIT_OBJECT_0);
}

TEST(HandlesMutex, OwnerThatEndsWithoutReleasingAbandonsTheMutex) {
  Handles h;
  HANDLE mutex = h.Add(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE other = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The owner ends without a release; the join makes sure that has happened before the main thread
  // waits.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();

  HANDLE both[] = {other, mutex};
  // The mutex is at index 1, so its abandonment is reported as WAIT_ABANDONED_0 + 1. The wait
  // still hands over ownership.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_ABANDONED_0 + 1);
  // Now owned normally by this thread: a second wait is an ordinary one.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  // Two waits succeeded and two releases undid them, so a third finds no owner.
  EXPECT_FALSE(ReleaseMutex(mutex));
}

// Starts at 2 of at most 3: two waits succeed and the third finds zero.
TEST(HandlesSemaphore, CountsAndLimits) {
  Handles h;
  HANDLE semaphore = h.Add(CreateSemaphoreW(nullptr, 2, 3, nullptr));
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);

  LONG previous = -1;
  // Goes from 0 straight to the limit of 3, and previous reports the count before the release.
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 3, &previous));
  EXPECT_EQ(previous, 0);
  // The count is already at its limit, so even one more is refused.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Four threads and the main thread compete for 2000 single releases. A lost release leaves the
// total short, and one handed out twice pushes it over.
TEST(HandlesSemaphore, ConcurrentTakersGetExactlyWhatWasReleased) {
  Handles h;
  HANDLE semaphore = h.Add(CreateSemaphoreW(nullptr, 0, 100000, nullptr));
  HANDLE done = h.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  constexpr int kReleases = 2000;
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&] {
      // The semaphore comes first: when both are signalled the lower index wins, so a taker goes
      // on taking counts before it sees done.
      HANDLE both[] = {semaphore, done};
      for (;;) {
        const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0)
          ++taken;
        else
          break;
      }
    });
  }
  for (int i = 0; i < kReleases; ++i) ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
  while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++taken;
  // Wait until every release has been taken by someone, then stop the takers.
  for (int spin = 0; spin < 5000 && taken.load() < kReleases; ++spin) Sleep(1);
  // The event is manual-reset, so this one call ends the loops of all four takers.
  SetEvent(done);
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), kReleases);
}

// The handle is made and marked as exited by hand, so the test controls both the moment and the
// code (7) without the handle belonging to the helper thread.
TEST(HandlesThread, ThreadHandleSignalsAtExitWithItsCode) {
  Handles h;
  HANDLE thread = h.Add(platform::CreateThreadHandle());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  std::thread([&] { platform::MarkThreadHandleExited(thread, 7); }).join();
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  // A second wait succeeds too: an exited thread's handle stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
}

TEST(HandlesNamed, NamedObjectsAreRefusedClearly) {
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Global\\x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// Entered twice by this thread, so it needs two leaves before another thread can get in.
TEST(HandlesCriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  // Starts as the opposite of what is expected, so the check can't pass unless the other thread
  // wrote its result.
  BOOL otherGotIt = TRUE;
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherGotIt);
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  std::thread([&] {
    otherGotIt = TryEnterCriticalSection(&section);
    if (otherGotIt) LeaveCriticalSection(&section);
  }).join();
  EXPECT_TRUE(otherGotIt);
  DeleteCriticalSection(&section);
}

TEST(TickCount, ThirtyTwoBitCountWrapsWithTheSixtyFourBitOne) {
  platform::SetTickCountOffsetForTesting(0);
  const ULONGLONG now = GetTickCount64();
  // Stand 100 ms before the wrap of the 32-bit count.
  platform::SetTickCountOffsetForTesting(0x100000000ULL - 100 - now);
  const DWORD before = GetTickCount();
  // The exact target is 0xFFFFFF9C, 100 below the wrap; the looser bound also accepts readings
  // slightly off it, as long as the count has not wrapped yet.
  EXPECT_GE(before, 0xFFFFFF00u);
  Sleep(150);
  const DWORD after = GetTickCount();
  const ULONGLONG after64 = GetTickCount64();
  // 150 ms from a start 100 ms before the wrap lands near 50.
  EXPECT_LT(after, 0x1000u);
  EXPECT_EQ(after, static_cast<DWORD>(after64));
  EXPECT_GE(static_cast<DWORD>(after - before), 150u);  // modular difference still right
  // The offset is shared by the whole process, so it is put back for the tests that follow.
  platform::SetTickCountOffsetForTesting(0);
}

}  // namespace

// A program of the layer comes up with its soft descriptor limit raised to
// the hard one, so a child started with the common default of 1024 holds
// far more handles than that.
TEST(HandlesLimit, AProgramStartedWithFewDescriptorsHoldsThousandsOfHandles) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit is low";
  // Lowers the soft limit alone; the hard one stays as it was, which leaves the child room to
  // raise its own again.
  struct rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  platform::testing::ProcessOptions options;
  // Without this variable the child test skips itself.
  options.environment = {{"HANDLES_TEST_CHILD", "1"}};
  const bool held = platform::testing::RunChildTest("HandlesLimitChild.DISABLED_HoldThreeThousandEvents", options,
                                                     "a child started with a soft limit of 1024");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(held);
}

TEST(HandlesLimitChild, DISABLED_HoldThreeThousandEvents) {
  // Keeps a run that includes disabled tests from executing this under whatever limit the process
  // happens to have.
  if (!std::getenv("HANDLES_TEST_CHILD")) GTEST_SKIP();
  std::vector<HANDLE> events;
  for (int i = 0; i < 3000; ++i) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Stops at the first failure, so the size check below reports how many handles did fit.
    if (!event) break;
    events.push_back(event);
  }
  EXPECT_EQ(events.size(), 3000u);
  for (HANDLE event : events) CloseHandle(event);
}
