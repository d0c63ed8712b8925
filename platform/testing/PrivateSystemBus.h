// A system bus of the test's own: a dbus-daemon on a socket in the machine
// root, which the layer's D-Bus clients reach through
// DBUS_SYSTEM_BUS_ADDRESS while the object lives, and services on it that
// a test writes with sd-bus (stand-ins of logind or systemd), each served
// by a thread of its own. The daemon is stopped and reaped by the
// destructor.
#pragma once

#include "platform/testing/ChildProcess.h"
#include "platform/testing/ScopedEnvironment.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace platform {
namespace testing {

class PrivateSystemBus {
 public:
  PrivateSystemBus();
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  bool Running() const { return daemon_.Started(); }
  // Why the daemon did not start; empty while it runs.
  const std::string& Why() const { return why_; }

 private:
  ChildProcess daemon_;
  std::string why_;
  ScopedEnvironment environment_;
};

// A service on the system bus: `setup` adds its objects to the connection
// (false: it failed), then the name is taken and the thread answers calls
// until the object goes.
class BusService {
 public:
  BusService(const std::string& name, std::function<bool(sd_bus*)> setup);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // True once the name is taken and calls are answered.
  bool Serving() const { return serving_; }

 private:
  void Run(const std::string& name, const std::function<bool(sd_bus*)>& setup);

  std::atomic<bool> serving_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing
}  // namespace platform
