/*
 * Checks GetSystemPowerStatus against invented power-supply folders, so the results do not depend
 * on the hardware the tests run on. A fixture writes one folder per supply and one file per
 * attribute, then points the process-wide directory override at them; its destructor puts the
 * system's directory back. The table test builds a fixture per row and compares the bytes
 * returned. Since the override is shared by the whole process, two fixtures must not be alive at
 * once, nor tests run on parallel threads.
 */
#include "platform/power.h"

#include "platform/errors.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace {

// One supply's folder: attribute file name to its text.
struct Supply {
  std::string name;
  std::map<std::string, std::string> attributes;
};

// A power-supply class below the test's machine root, read in place of the
// system's for as long as the object lives.
class PowerSupplyFixture {
 public:
  explicit PowerSupplyFixture(const std::vector<Supply>& supplies)
      : m_directory(platform::testing::MakeTestDirectory("power_supply" + std::to_string(++s_made))) {
    for (const Supply& supply : supplies) {
      const std::string folder = m_directory + "/" + supply.name;
      ::mkdir(folder.c_str(), 0755);
      // The added line feed is cut off again when the attribute is read, so an empty value leaves
      // a file that reads like a missing one.
      for (const auto& attribute : supply.attributes) {
        platform::testing::WriteFileBytes(folder + "/" + attribute.first, attribute.second + "\n");
      }
    }
    platform::SetPowerSupplyDirectoryForTesting(m_directory);
  }
  // Only the override is undone here; this class does not delete the files it wrote.
  ~PowerSupplyFixture() { platform::SetPowerSupplyDirectoryForTesting(""); }

  const std::string& Directory() const { return m_directory; }

 private:
  static int s_made;  // each fixture gets a directory of its own
  std::string m_directory;
};

int PowerSupplyFixture::s_made = 0;

const Supply kMainsOnline{"AC", {{"type", "Mains"}, {"online", "1"}}};
const Supply kMainsOffline{"ADP1", {{"type", "Mains"}, {"online", "0"}}};
const Supply kUsbOnline{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}};
// The folder name is fixed, so a second Battery() in one fixture would overwrite the first.
Supply Battery(const std::string& status, const std::string& capacity) {
  return Supply{"BAT0", {{"type", "Battery"}, {"present", "1"}, {"status", status}, {"capacity", capacity}}};
}
// Its scope must drop it before its status counts: otherwise "Discharging" would turn the line
// offline and 40 would be reported as the percentage.
const Supply kMouseBattery{
    "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "40"}}};
const Supply kEmptyBay{"BAT1", {{"type", "Battery"}, {"present", "0"}}};

TEST(GetSystemPowerStatus, ReadsTheLineAndTheBatteryFromThePowerSupplies) {
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    BYTE line;
    BYTE flag;
    BYTE percent;
  };
  // The level bits have strict limits: 70 is above 66 and sets HIGH, 20 is below 33 and sets LOW,
  // 3 is also below 5 and adds CRITICAL, while 40 and 50 set none.
  const Case cases[] = {
      {"no supplies at all", {}, AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, BATTERY_PERCENTAGE_UNKNOWN},
      {"a desktop's mains", {kMainsOnline}, AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, BATTERY_PERCENTAGE_UNKNOWN},
      {"a desktop with a wireless mouse", {kMouseBattery}, AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY,
       BATTERY_PERCENTAGE_UNKNOWN},
      {"an empty battery bay", {kMainsOffline, kEmptyBay}, AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY,
       BATTERY_PERCENTAGE_UNKNOWN},
      {"a laptop plugged in, charging", {kMainsOnline, Battery("Charging", "50")}, AC_LINE_ONLINE,
       BATTERY_FLAG_CHARGING, 50},
      {"a laptop on USB-C power, full", {kMainsOffline, kUsbOnline, Battery("Full", "100")}, AC_LINE_ONLINE,
       BATTERY_FLAG_HIGH, 100},
      {"a laptop unplugged", {kMainsOffline, Battery("Discharging", "70")}, AC_LINE_OFFLINE, BATTERY_FLAG_HIGH,
       70},
      {"a laptop unplugged that says it is not charging", {kMainsOffline, Battery("Not charging", "20")},
       AC_LINE_OFFLINE, BATTERY_FLAG_LOW, 20},
      {"a battery discharging, no mains supply listed", {Battery("Discharging", "3")}, AC_LINE_OFFLINE,
       BATTERY_FLAG_LOW | BATTERY_FLAG_CRITICAL, 3},
      {"a battery charging, no mains supply listed", {Battery("Charging", "40")}, AC_LINE_ONLINE,
       BATTERY_FLAG_CHARGING, 40},
      {"a battery of unknown status, no mains supply listed", {Battery("Unknown", "40")}, AC_LINE_UNKNOWN, 0, 40},
      {"a battery with no capacity", {kMainsOffline, Battery("Discharging", "")}, AC_LINE_OFFLINE,
       BATTERY_FLAG_UNKNOWN, BATTERY_PERCENTAGE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each row's override is reset before the next row sets its own.
    PowerSupplyFixture fixture(c.supplies);
    SYSTEM_POWER_STATUS status = {};
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(c.line, status.ACLineStatus);
    EXPECT_EQ(c.flag, status.BatteryFlag);
    EXPECT_EQ(c.percent, status.BatteryLifePercent);
    EXPECT_EQ(BATTERY_LIFE_UNKNOWN, status.BatteryLifeTime);
    EXPECT_EQ(BATTERY_LIFE_UNKNOWN, status.BatteryFullLifeTime);
  }
}

TEST(GetSystemPowerStatus, AMissingPowerSupplyClassIsAMachineOnMains) {
  PowerSupplyFixture fixture({});
  // Replaces the override the fixture just set with a path that does not exist; the fixture's
  // destructor still restores the system's directory.
  platform::SetPowerSupplyDirectoryForTesting(fixture.Directory() + "/missing");
  SYSTEM_POWER_STATUS status = {};
  ASSERT_TRUE(GetSystemPowerStatus(&status));
  EXPECT_EQ(AC_LINE_ONLINE, status.ACLineStatus);
  EXPECT_EQ(BATTERY_FLAG_NO_BATTERY, status.BatteryFlag);
}

TEST(GetSystemPowerStatus, RefusesANullPointer) {
  // Clears the thread's error so that a value left by an earlier call cannot satisfy the check
  // below.
  SetLastError(0);
  EXPECT_FALSE(GetSystemPowerStatus(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

}  // namespace
