// systemd's units, where systemd is the machine's service manager: their
// state, stop and start over the system bus (org.freedesktop.systemd1), the
// unit's name passed as an argument of the call, never through a shell.
//
// Names are checked before any call: a unit name is 1 to 255 characters,
// ASCII letters, digits and ":-_.\@" only, not starting with "-" or ".",
// with at most one "@" that has an instance after it, and it ends in
// ".service". A service name without that suffix stands for the unit of
// that name with it.
#pragma once

#include "platform/types.h"

#include <string>

namespace platform {

// Whether systemd runs as the machine's service manager.
bool SystemdRuns();

// The unit a service name stands for ("ntfrs" -> "ntfrs.service"), or empty
// when the name can't be one.
std::wstring SystemdServiceUnit(const std::wstring& service);

enum class SystemdUnitState { kInactive, kActivating, kActive, kReloading, kDeactivating, kFailed, kOther };

// Each answers ERROR_SUCCESS or an error (the last error is set to it too):
// ERROR_INVALID_NAME for a name that is no unit name (see above),
// ERROR_NOT_SUPPORTED when no systemd answers on the system bus,
// ERROR_SERVICE_DOES_NOT_EXIST for a unit systemd does not know,
// ERROR_ACCESS_DENIED when the caller may not, another error of the call.

// Whether systemd answers on the system bus.
DWORD ConnectSystemd();
// The unit's active state.
DWORD QuerySystemdUnit(const std::wstring& unit, SystemdUnitState* state);
// Queues the unit's stop (job mode "replace") and returns; the state shows
// the progress.
DWORD StopSystemdUnit(const std::wstring& unit);
// Queues the unit's start (job mode "replace") and returns.
DWORD StartSystemdUnit(const std::wstring& unit);

}  // namespace platform
