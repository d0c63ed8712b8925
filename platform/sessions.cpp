/*
 * Answers when a user last gave input by asking logind for idle hints over the system bus. Both
 * public functions end in ReadIdle, one with the object of the caller's session, the other with
 * logind's manager object, and TickAt turns logind's monotonic times into ticks. Failures pass
 * through LogindCallError, so callers get Win32 codes.
 */
#include "platform/sessions.h"

#include "platform/bus_internal.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/system.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindManagerPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// How long a call waits for logind's answer.
constexpr uint64_t kLogindCallTimeoutUs = 2 * 1000 * 1000;

uint64_t MonotonicMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The tick of a moment of CLOCK_MONOTONIC (0: the system's start).
DWORD TickAt(uint64_t monotonicUs) {
  // Works with the moment's age, which keeps the result on GetTickCount's scale: a moment 60
  // seconds ago gives the current tick less 60000. A moment in the future counts as now. The cast
  // wraps at 32 bits, as GetTickCount does.
  const uint64_t now = MonotonicMicroseconds();
  const uint64_t ageMs = monotonicUs < now ? (now - monotonicUs) / 1000u : 0;
  return static_cast<DWORD>(GetTickCount64() - ageMs);
}

// The Win32 code of a failed call: no bus, or nobody serving the name,
// is a service that does not run.
DWORD LogindCallError(int result, const sd_bus_error* error) {
  // The bus error's name is more exact than the errno, so it is looked at first; other names fall
  // through to the errno.
  if (error && sd_bus_error_is_set(error)) {
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                               SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT))
      return ERROR_SERVICE_NOT_ACTIVE;
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED)) return ERROR_ACCESS_DENIED;
  }
  const int code = result < 0 ? -result : EIO;
  if (code == ENOENT || code == ECONNREFUSED || code == ENOTCONN || code == ECONNRESET || code == ETIMEDOUT)
    return ERROR_SERVICE_NOT_ACTIVE;
  return platform::Win32ErrorFromErrno(code);
}

// The idle state of one logind object (the manager: every session).
DWORD ReadIdle(sd_bus* bus, const char* path, const char* interface, DWORD* tick) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int idle = 0;
  // sd-bus stores a 'b' value as an int, so the variable must not be a bool.
  int result = sd_bus_get_property_trivial(bus, kLogind, path, interface, "IdleHint", &error, 'b', &idle);
  if (result >= 0) {
    if (!idle) {
      *tick = GetTickCount();
      return ERROR_SUCCESS;
    }
    uint64_t since = 0;
    // Asked only for an idle object. The monotonic property matches the clock that TickAt reads.
    result = sd_bus_get_property_trivial(bus, kLogind, path, interface, "IdleSinceHintMonotonic", &error, 't',
                                         &since);
    if (result >= 0) {
      *tick = TickAt(since);
      return ERROR_SUCCESS;
    }
  }
  // Reached only when a read failed; *tick is then unchanged.
  const DWORD code = LogindCallError(result, &error);
  sd_bus_error_free(&error);
  return code;
}

}  // namespace

BOOL GetLastInputInfo(PLASTINPUTINFO info) {
  if (!info || info->cbSize != sizeof(LASTINPUTINFO)) return platform::FailWith(ERROR_INVALID_PARAMETER);
  char* session = nullptr;
  // Process 0 means the caller. Any failure here counts as being outside every session.
  if (sd_pid_get_session(0, &session) < 0 || !session) {
    info->dwTime = TickAt(0);
    return TRUE;
  }
  const std::string id(session);
  std::free(session);

  platform::SystemBus bus(kLogindCallTimeoutUs);
  if (bus.Result() < 0) return platform::FailWith(LogindCallError(bus.Result(), nullptr));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(bus.Get(), kLogind, kLogindManagerPath, kLogindManager, "GetSession", &error, &reply, "s",
                                  id.c_str());
  const char* path = nullptr;
  if (result >= 0) result = sd_bus_message_read(reply, "o", &path);
  if (result < 0) {
    const DWORD code = LogindCallError(result, &error);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return platform::FailWith(code);
  }
  // The path points into the reply, so it is copied before the reply is released.
  const std::string objectPath(path);
  sd_bus_message_unref(reply);
  DWORD tick = 0;
  const DWORD code = ReadIdle(bus.Get(), objectPath.c_str(), kSession, &tick);
  if (code != ERROR_SUCCESS) return platform::FailWith(code);
  info->dwTime = tick;
  return TRUE;
}

namespace platform {

DWORD GetLastInputTickOfAllSessions(DWORD* tick) {
  if (!tick) return FailWithCode(ERROR_INVALID_PARAMETER);
  platform::SystemBus bus(kLogindCallTimeoutUs);
  if (bus.Result() < 0) return FailWithCode(LogindCallError(bus.Result(), nullptr));
  // The manager has the same two properties as a session, so ReadIdle serves both. FailWithCode
  // also takes the success code, which sets the last error to ERROR_SUCCESS.
  return FailWithCode(ReadIdle(bus.Get(), kLogindManagerPath, kLogindManager, tick));
}

}  // namespace platform
