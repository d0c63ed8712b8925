// A private message bus for a test, standing in for the system bus: a
// dbus-daemon of the test on a socket in its machine root, ended and reaped
// with the object, and the signals logind would send on it.
#pragma once

#include "platform/testing/ChildProcess.h"

#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace testing {

// Whether a client gets through to the bus daemon at the address. A
// daemon's socket is there as soon as it has bound it, a moment before it
// takes connections: a bus of a test is ready when this says so.
bool BusTakesConnections(const std::string& address);

class PrivateBus {
 public:
  // Starts the daemon; Ready() tells whether it came up.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // False when dbus-daemon is missing or took no connection in 10 s.
  bool Ready();
  // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& Address() const { return m_address; }

  // logind's signals with their one boolean (PrepareForSleep: true before
  // sleeping, false after waking; PrepareForShutdown: true when the machine
  // goes down, false when that was called off), in order from one
  // connection that owns org.freedesktop.login1, or with asLogind false
  // from one that does not.
  bool EmitLogindSignals(const std::vector<std::pair<const char*, bool>>& signals, bool asLogind);
  bool EmitPrepareForSleep(bool sleeping, bool asLogind) {
    return EmitLogindSignals({{"PrepareForSleep", sleeping}}, asLogind);
  }

  static bool Available();

 private:
  std::string m_address;
  ChildProcess m_daemon;
};

}  // namespace testing
}  // namespace platform
