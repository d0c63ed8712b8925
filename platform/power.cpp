// GetSystemPowerStatus over the kernel's power-supply classes (see power.h).
#include "platform/power.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace {

constexpr const char* kPowerSupplyDirectory = "/sys/class/power_supply";

std::mutex g_directoryLock;
std::string g_directoryForTesting;  // empty: kPowerSupplyDirectory

std::string PowerSupplyDirectory() {
  std::lock_guard<std::mutex> guard(g_directoryLock);
  return g_directoryForTesting.empty() ? std::string(kPowerSupplyDirectory) : g_directoryForTesting;
}

// One attribute file of a supply, its first line without the line feed;
// empty when it is missing or unreadable.
std::string Attribute(const std::filesystem::path& supply, const char* name) {
  std::string text;
  if (!platform::ReadWholeFile((supply / name).string(), text)) return std::string();
  text.erase(std::find_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }), text.end());
  return text;
}

// What the supplies say, gathered over the whole directory.
struct Supplies {
  bool externalOnline = false;   // a mains or USB supply is online
  bool externalOffline = false;  // a mains or USB supply is there but offline
  bool battery = false;          // a system battery is present
  bool discharging = false;
  bool charging = false;
  bool full = false;
  int capacity = -1;  // percent of the first battery that reports one
};

void AddSupply(const std::filesystem::path& supply, Supplies& found) {
  const std::string type = Attribute(supply, "type");
  if (type == "Mains" || type == "USB") {
    const std::string online = Attribute(supply, "online");
    if (online.empty()) return;
    if (std::atoi(online.c_str()) != 0) {
      found.externalOnline = true;
    } else {
      found.externalOffline = true;
    }
    return;
  }
  if (type != "Battery") return;
  if (Attribute(supply, "scope") == "Device") return;  // a peripheral's own battery
  const std::string present = Attribute(supply, "present");
  if (!present.empty() && std::atoi(present.c_str()) == 0) return;  // an empty battery bay
  found.battery = true;
  const std::string status = Attribute(supply, "status");
  if (status == "Discharging") found.discharging = true;
  if (status == "Charging") found.charging = true;
  if (status == "Full") found.full = true;
  const std::string capacity = Attribute(supply, "capacity");
  if (found.capacity < 0 && !capacity.empty()) found.capacity = std::clamp(std::atoi(capacity.c_str()), 0, 100);
}

BYTE LineStatus(const Supplies& found) {
  if (found.externalOnline || !found.battery) return AC_LINE_ONLINE;
  if (found.externalOffline || found.discharging) return AC_LINE_OFFLINE;
  if (found.charging || found.full) return AC_LINE_ONLINE;
  return AC_LINE_UNKNOWN;
}

BYTE BatteryFlag(const Supplies& found) {
  if (!found.battery) return BATTERY_FLAG_NO_BATTERY;
  BYTE flag = found.charging ? BATTERY_FLAG_CHARGING : 0;
  if (found.capacity < 0) return found.charging ? flag : BATTERY_FLAG_UNKNOWN;
  if (found.capacity > 66) flag |= BATTERY_FLAG_HIGH;
  if (found.capacity < 33) flag |= BATTERY_FLAG_LOW;
  if (found.capacity < 5) flag |= BATTERY_FLAG_CRITICAL;
  return flag;
}

}  // namespace

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
  if (!status) return platform::FailWith(ERROR_INVALID_PARAMETER);
  Supplies found;
  std::error_code error;
  // A machine without the class (a container, a virtual machine) has no
  // battery: the iteration simply finds nothing.
  for (std::filesystem::directory_iterator it(PowerSupplyDirectory(), error), end; !error && it != end;
       it.increment(error)) {
    AddSupply(it->path(), found);
  }
  *status = SYSTEM_POWER_STATUS{};
  status->ACLineStatus = LineStatus(found);
  status->BatteryFlag = BatteryFlag(found);
  status->BatteryLifePercent =
      found.battery && found.capacity >= 0 ? static_cast<BYTE>(found.capacity) : BATTERY_PERCENTAGE_UNKNOWN;
  status->SystemStatusFlag = 0;
  status->BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
  status->BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
  return TRUE;
}

namespace platform {

void SetPowerSupplyDirectoryForTesting(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_directoryLock);
  g_directoryForTesting = path;
}

}  // namespace platform
