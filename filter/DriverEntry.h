// The driver's entry as the monitor daemon runs it: the service-key values,
// the copy of the key's path, the control device, the rule tables, the
// writer thread and the STARTUP marker. The daemon brings the driver-wide
// state up first (FilterDriverInstance) and attaches to the volumes after
// (VolumeAttachment.h).
#pragma once

#include "filter/FilterDriver.h"

#include <string>

constexpr NTSTATUS kStatusDeviceConfigurationError = static_cast<NTSTATUS>(0xC0000182);

// Reads Start, OEM, LogFile, FilterFile and BlacklistFile from the service
// key (its kernel path); the product prefix comes out of OEM.
[[nodiscard]] NTSTATUS QVRReadDriverParameters(PCUNICODE_STRING registryPath, std::u16string* productPrefix);

// The entry. `serviceUid` is the account besides root that may open the
// control device. On failure nothing is left running.
[[nodiscard]] NTSTATUS DriverEntry(FilterDriverInstance& instance, PCUNICODE_STRING registryPath, unsigned serviceUid);
