/*
 * Starts a dbus-daemon on a socket in the machine root and sends logind's signals over it. The
 * constructor does not wait for the daemon, so call Ready before using the address or emitting
 * signals.
 */
#include "platform/testing/PrivateBus.h"

#include "platform/root.h"
#include "platform/testing/ChildProcess.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {
namespace testing {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

}  // namespace

bool BusTakesConnections(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  const bool answered =
      sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
  sd_bus_flush_close_unref(bus);
  return answered;
}

bool PrivateBus::Available() { return access(kDaemon, X_OK) == 0; }

PrivateBus::PrivateBus() {
  m_address = "unix:path=" + MachineRootFile("bus");
  if (Available())
    m_daemon = ChildProcess(kDaemon, {"--session", "--nofork", "--nopidfile", "--address=" + m_address});
}

PrivateBus::~PrivateBus() { m_daemon.End(); }

bool PrivateBus::Ready() {
  if (!m_daemon.Started()) return false;
  // 1000 tries with 10 ms between them make up the 10 s.
  for (int i = 0; i < 1000; ++i) {
    if (BusTakesConnections(m_address)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool PrivateBus::EmitLogindSignals(const std::vector<std::pair<const char*, bool>>& signals, bool asLogind) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  // The name is requested before the first signal, so receivers that match on the sender's name
  // accept it. After a failure, ok stays false and the remaining signals are skipped.
  bool ok = sd_bus_set_address(bus, m_address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
            sd_bus_start(bus) >= 0 && (!asLogind || sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0);
  for (const auto& signal : signals) {
    ok = ok && sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", signal.first,
                                  "b", signal.second ? 1 : 0) >= 0;
  }
  // Flushes first, since emitted signals may still be queued in the connection.
  sd_bus_flush_close_unref(bus);
  return ok;
}

}  // namespace testing
}  // namespace platform
