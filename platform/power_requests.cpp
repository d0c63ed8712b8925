// SetThreadExecutionState over systemd-logind's sleep inhibitors (see
// power.h). An inhibitor is a file descriptor logind hands out: the machine
// does not sleep while some holder keeps it open.
#include "platform/power.h"

#include "platform/bus_internal.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* kInhibitService = "org.freedesktop.login1";
constexpr const char* kInhibitManagerPath = "/org/freedesktop/login1";
constexpr const char* kInhibitManager = "org.freedesktop.login1.Manager";
// How long the request waits for logind's answer.
constexpr uint64_t kInhibitCallTimeoutUs = 2 * 1000 * 1000;

// The calling thread's inhibitor and requested state; the descriptor is
// closed when the thread ends, as Windows drops a thread's request then.
struct ThreadExecutionState {
  int inhibitor = -1;
  EXECUTION_STATE state = ES_CONTINUOUS;
  ~ThreadExecutionState() { Release(); }
  void Release() {
    if (inhibitor >= 0) close(inhibitor);
    inhibitor = -1;
  }
};

thread_local ThreadExecutionState t_execution;

// A duplicate of logind's inhibitor descriptor, or -1 when there is no
// logind (or it refused).
int TakeSleepInhibitor() {
  platform::SystemBus bus(kInhibitCallTimeoutUs);
  if (bus.Result() < 0) return -1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* who = program_invocation_short_name ? program_invocation_short_name : "backup";
  int result = sd_bus_call_method(bus.Get(), kInhibitService, kInhibitManagerPath, kInhibitManager, "Inhibit", &error, &reply,
                                  "ssss", "sleep", who, "A backup is running", "block");
  int held = -1;
  if (result >= 0) {
    int descriptor = -1;
    result = sd_bus_message_read(reply, "h", &descriptor);
    // The message owns its descriptor: keep a copy of our own.
    if (result >= 0 && descriptor >= 0) held = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return held;
}

}  // namespace

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags) {
  const EXECUTION_STATE previous = t_execution.state;
  if (!(flags & ES_CONTINUOUS)) {
    // A one-time request: it resets the idle timer, which logind has not.
    return (flags & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED)) ? previous : 0;
  }
  if (flags & ES_SYSTEM_REQUIRED) {
    if (t_execution.inhibitor < 0) t_execution.inhibitor = TakeSleepInhibitor();
  } else {
    t_execution.Release();
  }
  t_execution.state = flags;
  return previous;
}

namespace platform {

bool ThreadHoldsSleepInhibitor() { return t_execution.inhibitor >= 0; }

}  // namespace platform
