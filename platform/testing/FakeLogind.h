// A stand-in of systemd-logind's manager on the test's own system bus
// (PrivateSystemBus): its summary of the sessions' idle state (IdleHint,
// IdleSinceHintMonotonic) as the test sets it, and GetSession, which
// answers one session object for any id and counts the calls.
#pragma once

#include "platform/testing/PrivateSystemBus.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {
namespace testing {

class FakeLogind {
 public:
  FakeLogind();
  ~FakeLogind();

  bool Serving() const { return service_ && service_->Serving(); }
  // Idle since the moment of CLOCK_MONOTONIC that many microseconds ago.
  void SetIdleFor(uint64_t microseconds);
  void SetActive() { idle = 0; }

  static uint64_t MonotonicMicroseconds();

  std::atomic<int> idle{0};
  std::atomic<uint64_t> idleSinceUs{0};
  std::atomic<int> sessionQueries{0};

 private:
  std::unique_ptr<BusService> service_;
};

}  // namespace testing
}  // namespace platform
