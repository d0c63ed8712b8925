// A stand-in of systemd-logind's manager on the test's own system bus
// (PrivateSystemBus): its summary of the sessions' idle state (IdleHint,
// IdleSinceHintMonotonic) as the test sets it, GetSession, which
// answers one session object for any id and counts the calls, and Inhibit,
// which hands out the write end of a pipe as the inhibitor and keeps the
// read end to see whether the client still holds it.
#pragma once

#include "platform/testing/PrivateSystemBus.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

  // The inhibitors handed out that a client still holds open.
  int HeldInhibitors();
  // "what who why mode" of each Inhibit call, in order.
  std::vector<std::string> InhibitRequests();
  // Called by the bus handler.
  int Inhibit(const std::string& request);

  std::atomic<int> idle{0};
  std::atomic<uint64_t> idleSinceUs{0};
  std::atomic<int> sessionQueries{0};

 private:
  std::unique_ptr<BusService> service_;
  std::mutex inhibitLock_;
  std::vector<int> inhibitReadEnds_;
  std::vector<std::string> inhibitRequests_;
};

}  // namespace testing
}  // namespace platform
