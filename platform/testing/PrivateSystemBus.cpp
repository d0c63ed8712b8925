/*
 * Runs a dbus-daemon with a configuration written for it, and serves test services on that bus
 * from threads. PrivateSystemBus sets DBUS_SYSTEM_BUS_ADDRESS once the daemon takes connections;
 * BusService opens the system bus through that variable, so the bus object must come first and
 * outlive its services.
 */
#include "platform/testing/PrivateSystemBus.h"

#include "platform/root.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/PrivateBus.h"

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace testing {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() {
  if (access(kDaemon, X_OK) != 0) {
    why_ = "dbus-daemon is not installed";
    return;
  }
  const std::string directory = MachineRootFile("dbus");
  mkdir(directory.c_str(), 0700);
  const std::string socket = directory + "/system_bus_socket";
  const std::string config = directory + "/system.conf";
  // The stream is a temporary, closed at the end of this statement, so the file is written out
  // before the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>system</type>\n"
                           "  <listen>unix:path="
                        << socket
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "    <allow send_destination=\"*\"/>\n"
                           "    <allow receive_sender=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  daemon_ = ChildProcess(kDaemon, {"--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"});
  if (!daemon_.Started()) {
    why_ = "dbus-daemon did not start";
    return;
  }
  const std::string address = "unix:path=" + socket;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ready = false;
  // Tries to connect before looking at the clock, so there is at least one attempt.
  while (!(ready = BusTakesConnections(address)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!ready) {
    daemon_.End();
    // Running asks daemon_, so the ended process gives way to an empty object.
    daemon_ = ChildProcess();
    why_ = Exists(socket) ? "dbus-daemon took no connection" : "dbus-daemon made no socket";
    return;
  }
  environment_.Set("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
}

// The daemon ends first; the variable gets its old value back afterwards, when environment_ is
// destroyed.
PrivateSystemBus::~PrivateSystemBus() { daemon_.End(); }

BusService::BusService(const std::string& name, std::function<bool(sd_bus*)> setup) {
  // Captures copies of name and setup, since the thread goes on using them after the constructor
  // returns.
  thread_ = std::thread([this, name, setup] { Run(name, setup); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends when the name is taken, when the thread gives up, or after 10 s, so callers check
  // Serving.
  while (!serving_ && !done_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

BusService::~BusService() {
  // The loop waits at most 20 ms at a time, so it soon sees the flag.
  stop_ = true;
  thread_.join();
}

void BusService::Run(const std::string& name, const std::function<bool(sd_bus*)>& setup) {
  sd_bus* bus = nullptr;
  // Objects are added before the name is taken, so a client that waits for the name finds them in
  // place.
  if (sd_bus_open_system(&bus) >= 0 && setup(bus) && sd_bus_request_name(bus, name.c_str(), 0) >= 0) {
    serving_ = true;
    while (!stop_) {
      const int processed = sd_bus_process(bus, nullptr);
      if (processed < 0) break;
      // Waits, for 20,000 microseconds at most, only when nothing was processed; otherwise more
      // messages may be pending.
      if (processed == 0) sd_bus_wait(bus, 20 * 1000);
    }
  }
  done_ = true;
  if (bus) sd_bus_flush_close_unref(bus);
}

}  // namespace testing
}  // namespace platform
