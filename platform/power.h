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

// --- Keeping the machine awake (SetThreadExecutionState) ---------------------------

typedef DWORD EXECUTION_STATE;
#define ES_SYSTEM_REQUIRED 0x00000001u
#define ES_DISPLAY_REQUIRED 0x00000002u
#define ES_AWAYMODE_REQUIRED 0x00000040u
#define ES_CONTINUOUS 0x80000000u

// ES_CONTINUOUS with ES_SYSTEM_REQUIRED takes a sleep inhibitor of
// systemd-logind ("block" mode, what "sleep") for the calling thread, held
// until the thread calls ES_CONTINUOUS alone or ends; the other
// combinations change nothing held. Where no logind answers, nothing is
// taken and the call still succeeds: such a machine has nobody to ask. The
// result is the thread's previous state (ES_CONTINUOUS alone for a thread
// that never asked); 0 only for a state without ES_CONTINUOUS or
// ES_SYSTEM_REQUIRED that asks for nothing.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

namespace platform {

// Whether the calling thread holds a sleep inhibitor now (tests).
bool ThreadHoldsSleepInhibitor();

}  // namespace platform
