/*
 * Asks systemd over the system bus for the state of service units and queues their start and stop.
 * The calls that take a unit check its name first, then open a SystemBus of their own and have
 * LoadUnit turn the name into an object path, on which properties are read. Failures from the bus
 * pass through SystemdCallError, which makes Windows error codes of them. The helpers return plain
 * codes; the public functions hand these to FailWithCode, so the last error is set in one place.
 */
#include "platform/systemd_units.h"

#include "platform/bus_internal.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/unicode.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const wchar_t* kServiceSuffix = L".service";
constexpr size_t kMaxUnitName = 255;
// Ten seconds, in microseconds.
constexpr uint64_t kSystemdCallTimeoutUs = 10 * 1000 * 1000;

// The length test must come first: with a shorter text the subtraction would wrap around.
bool EndsWith(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Spelled out as ASCII ranges, because the wide classification functions follow the locale and
// could let other letters in.
bool IsUnitCharacter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L':' ||
         c == L'-' || c == L'_' || c == L'.' || c == L'\\' || c == L'@';
}

// The length limit counts the suffix. Since ".service" is cut off before the other checks, a name
// that consists of the suffix alone fails as an empty prefix.
bool IsValidServiceUnit(const std::wstring& unit) {
  if (unit.size() > kMaxUnitName || !EndsWith(unit, kServiceSuffix)) return false;
  const std::wstring prefix = unit.substr(0, unit.size() - std::wcslen(kServiceSuffix));
  if (prefix.empty() || prefix[0] == L'-' || prefix[0] == L'.') return false;
  for (const wchar_t c : prefix) {
    if (!IsUnitCharacter(c)) return false;
  }
  const size_t at = prefix.find(L'@');
  if (at != std::wstring::npos) {
    if (at == 0 || at + 1 == prefix.size() || prefix.find(L'@', at + 1) != std::wstring::npos) return false;
  }
  return true;
}

// The name of a bus error is more exact than the errno value, so it is tried first; a name not
// listed here falls through to the errno value. Callers without an error object pass null.
DWORD SystemdCallError(int result, const sd_bus_error* error) {
  if (error && sd_bus_error_is_set(error)) {
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      return ERROR_NOT_SUPPORTED;
    if (sd_bus_error_has_names(error, "org.freedesktop.systemd1.NoSuchUnit")) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED))
      return ERROR_ACCESS_DENIED;
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT)) return ERROR_TIMEOUT;
  }
  // sd-bus returns errno values negated. A result that isn't negative carries none, and EIO stands
  // in for it.
  const int code = result < 0 ? -result : EIO;
  // The bus socket is missing or nobody listens on it, which is reported like a bus without
  // systemd.
  if (code == ENOENT || code == ECONNREFUSED) return ERROR_NOT_SUPPORTED;
  return platform::Win32ErrorFromErrno(code);
}

// A checked unit name in UTF-8, or ERROR_INVALID_NAME.
DWORD UnitArgument(const std::wstring& unit, std::string& out) {
  if (!IsValidServiceUnit(unit)) return ERROR_INVALID_NAME;
  // The check has let only ASCII through, so the UTF-8 form has one byte per character and keeps
  // the length limit.
  out = platform::EncodeUtf8(unit);
  return ERROR_SUCCESS;
}

// The unit's object, loaded when systemd has not yet; ERROR_SERVICE_DOES_NOT_EXIST
// when its file is nowhere.
DWORD LoadUnit(sd_bus* bus, const std::string& unit, std::string& path) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(bus, kSystemd, kSystemdManagerPath, kSystemdManager, "LoadUnit", &error, &reply, "s",
                                  unit.c_str());
  const char* object = nullptr;
  if (result >= 0) result = sd_bus_message_read(reply, "o", &object);
  // The string belongs to the reply, so it must be copied before the reply is released.
  if (result >= 0) path = object;
  sd_bus_message_unref(reply);
  if (result < 0) {
    const DWORD code = SystemdCallError(result, &error);
    sd_bus_error_free(&error);
    return code;
  }
  char* loadState = nullptr;
  // systemd gives out an object even for a unit without a file, so a successful LoadUnit call
  // proves nothing yet; LoadState tells the two apart.
  result = sd_bus_get_property_string(bus, kSystemd, path.c_str(), kUnit, "LoadState", &error, &loadState);
  if (result < 0) {
    const DWORD code = SystemdCallError(result, &error);
    sd_bus_error_free(&error);
    return code;
  }
  const bool missing = std::strcmp(loadState, "not-found") == 0;
  // sd_bus_get_property_string allocates the string and leaves it to the caller to free.
  free(loadState);
  return missing ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_SUCCESS;
}

// A state not listed here, such as one a newer systemd adds, becomes kOther instead of an error.
platform::SystemdUnitState StateOf(const char* active) {
  using platform::SystemdUnitState;
  if (std::strcmp(active, "inactive") == 0) return SystemdUnitState::kInactive;
  if (std::strcmp(active, "activating") == 0) return SystemdUnitState::kActivating;
  if (std::strcmp(active, "active") == 0) return SystemdUnitState::kActive;
  if (std::strcmp(active, "reloading") == 0) return SystemdUnitState::kReloading;
  if (std::strcmp(active, "deactivating") == 0) return SystemdUnitState::kDeactivating;
  if (std::strcmp(active, "failed") == 0) return SystemdUnitState::kFailed;
  return SystemdUnitState::kOther;
}

// StartUnit or StopUnit of a loaded unit.
DWORD QueueJob(const std::wstring& unit, const char* method) {
  std::string name;
  DWORD code = UnitArgument(unit, name);
  if (code != ERROR_SUCCESS) return code;
  platform::SystemBus bus(kSystemdCallTimeoutUs);
  if (bus.Result() < 0) return SystemdCallError(bus.Result(), nullptr);
  std::string path;
  // Loading first makes a unit without a file fail with ERROR_SERVICE_DOES_NOT_EXIST before a job
  // is asked for. The path itself isn't used, as the manager's methods take the name.
  code = LoadUnit(bus.Get(), name, path);
  if (code != ERROR_SUCCESS) return code;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // No reply is requested, so the job's object path is dropped and nothing waits for the job.
  // Success means it was queued, not that it has finished.
  const int result =
      sd_bus_call_method(bus.Get(), kSystemd, kSystemdManagerPath, kSystemdManager, method, &error, nullptr, "ss", name.c_str(),
                         "replace");
  if (result < 0) {
    code = SystemdCallError(result, &error);
    sd_bus_error_free(&error);
    return code;
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace platform {

// sd_booted returns a negative value on failure, which counts as no here.
bool SystemdRuns() { return sd_booted() > 0; }

std::wstring SystemdServiceUnit(const std::wstring& service) {
  // The comparison is case-sensitive: "a.service" stays as it is, while "a.SERVICE" becomes
  // "a.SERVICE.service".
  const std::wstring unit = EndsWith(service, kServiceSuffix) ? service : service + kServiceSuffix;
  return IsValidServiceUnit(unit) ? unit : std::wstring();
}

DWORD ConnectSystemd() {
  platform::SystemBus bus(kSystemdCallTimeoutUs);
  if (bus.Result() < 0) return FailWithCode(SystemdCallError(bus.Result(), nullptr));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* version = nullptr;
  // Reading a property makes a full round trip to systemd; an open bus alone would not show that
  // systemd answers. The value is thrown away.
  const int result =
      sd_bus_get_property_string(bus.Get(), kSystemd, kSystemdManagerPath, kSystemdManager, "Version", &error, &version);
  if (result < 0) {
    const DWORD code = SystemdCallError(result, &error);
    sd_bus_error_free(&error);
    return FailWithCode(code);
  }
  free(version);
  return FailWithCode(ERROR_SUCCESS);
}

// *state is written only on success, so after an error it still holds what the caller put there.
DWORD QuerySystemdUnit(const std::wstring& unit, SystemdUnitState* state) {
  if (!state) return FailWithCode(ERROR_INVALID_PARAMETER);
  std::string name;
  DWORD code = UnitArgument(unit, name);
  if (code != ERROR_SUCCESS) return FailWithCode(code);
  platform::SystemBus bus(kSystemdCallTimeoutUs);
  if (bus.Result() < 0) return FailWithCode(SystemdCallError(bus.Result(), nullptr));
  std::string path;
  code = LoadUnit(bus.Get(), name, path);
  if (code != ERROR_SUCCESS) return FailWithCode(code);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* active = nullptr;
  const int result =
      sd_bus_get_property_string(bus.Get(), kSystemd, path.c_str(), kUnit, "ActiveState", &error, &active);
  if (result < 0) {
    code = SystemdCallError(result, &error);
    sd_bus_error_free(&error);
    return FailWithCode(code);
  }
  *state = StateOf(active);
  free(active);
  return FailWithCode(ERROR_SUCCESS);
}

DWORD StopSystemdUnit(const std::wstring& unit) { return FailWithCode(QueueJob(unit, "StopUnit")); }

DWORD StartSystemdUnit(const std::wstring& unit) { return FailWithCode(QueueJob(unit, "StartUnit")); }

}  // namespace platform
