// The power state of the machine (GetSystemPowerStatus), from the kernel's
// power-supply classes in /sys/class/power_supply.
//
// The AC line is online when a mains or USB supply says it is online, or
// when the machine has no system battery at all (a desktop or a server
// runs on mains; a battery whose scope is "Device" belongs to a mouse or a
// keyboard and does not count). With a system battery and no online
// supply, the line is offline when a supply reports itself offline or the
// battery discharges, online when the battery charges or is full, and
// unknown (255) otherwise. A missing power-supply directory reads as a
// machine without a battery.
#pragma once

#include "platform/types.h"

#include <string>

#define AC_LINE_OFFLINE 0
#define AC_LINE_ONLINE 1
#define AC_LINE_UNKNOWN 255

#define BATTERY_FLAG_HIGH 1
#define BATTERY_FLAG_LOW 2
#define BATTERY_FLAG_CRITICAL 4
#define BATTERY_FLAG_CHARGING 8
#define BATTERY_FLAG_NO_BATTERY 128
#define BATTERY_FLAG_UNKNOWN 255

#define BATTERY_PERCENTAGE_UNKNOWN 255
#define BATTERY_LIFE_UNKNOWN 0xFFFFFFFF

typedef struct _SYSTEM_POWER_STATUS {
  BYTE ACLineStatus;         // AC_LINE_*
  BYTE BatteryFlag;          // BATTERY_FLAG_* bits, or BATTERY_FLAG_UNKNOWN
  BYTE BatteryLifePercent;   // 0..100, or BATTERY_PERCENTAGE_UNKNOWN
  BYTE SystemStatusFlag;     // 0: no battery saver
  DWORD BatteryLifeTime;     // seconds left, BATTERY_LIFE_UNKNOWN here
  DWORD BatteryFullLifeTime; // BATTERY_LIFE_UNKNOWN here
} SYSTEM_POWER_STATUS, *LPSYSTEM_POWER_STATUS;

// FALSE with ERROR_INVALID_PARAMETER for a null pointer; TRUE otherwise.
BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status);

namespace platform {

// For tests: the directory GetSystemPowerStatus reads in place of
// /sys/class/power_supply, laid out the same way (one folder per supply
// holding "type", "online", "status", "scope", "capacity"); empty restores
// the system's. Process-wide.
void SetPowerSupplyDirectoryForTesting(const std::string& path);

}  // namespace platform
