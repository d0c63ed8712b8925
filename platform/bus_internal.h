// A connection to the system bus (sd-bus), closed with the object; the
// layer's D-Bus clients (sessions, systemd units) each open one per call.
// The address is the system's own, or DBUS_SYSTEM_BUS_ADDRESS when set.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>

namespace platform {

class SystemBus {
 public:
  // Each call on the connection waits at most the time for its answer.
  explicit SystemBus(uint64_t callTimeoutUs) {
    m_result = sd_bus_open_system(&m_bus);
    if (m_result >= 0) sd_bus_set_method_call_timeout(m_bus, callTimeoutUs);
  }
  ~SystemBus() {
    if (m_bus) sd_bus_flush_close_unref(m_bus);
  }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  sd_bus* Get() const { return m_bus; }
  // sd_bus_open_system's result: negative errno on failure.
  int Result() const { return m_result; }

 private:
  sd_bus* m_bus = nullptr;
  int m_result = 0;
};

}  // namespace platform
