/*
 * Runs three of the scheduler's production inputs against real facilities: the power line over a
 * directory of battery files, the operation mutex over a real semaphore, and the clock beside
 * wxDateTime::Now. The power test redirects the platform's power-supply directory, which is shared
 * state, so each case sets it before asking IsOnAcPower.
 */
#include "backup/service/SchedulerInputs.h"

#include "platform/handles.h"
#include "platform/power.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// A power-supply class below the test's machine root with one battery.
void WriteBattery(const std::string& directory, const std::string& status) {
  std::error_code existing;  // the battery of an earlier case
  std::filesystem::create_directory(directory + "/BAT0", existing);
  platform::testing::WriteFileBytes(directory + "/BAT0/type", "Battery\n");
  platform::testing::WriteFileBytes(directory + "/BAT0/status", status + "\n");
}

TEST(SystemPowerSource, IsOnMainsUnlessTheBatteryRunsTheMachine) {
  struct Case {
    const char* name;
    const char* battery;  // null: no battery
    bool onAc;
  };
  // A status that is neither charging nor discharging counts as battery here, so "Unknown" holds
  // backups back when backups on battery are off.
  const Case cases[] = {
      {"no battery", nullptr, true},
      {"charging", "Charging", true},
      {"discharging", "Discharging", false},
      {"status unknown", "Unknown", false},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number gives each row its own directory, so a battery written for one is not seen by the
    // next.
    const std::string directory = platform::testing::MakeTestDirectory("power_supply" + std::to_string(++made));
    if (c.battery) WriteBattery(directory, c.battery);
    platform::SetPowerSupplyDirectoryForTesting(directory);
    SystemPowerSource power;
    EXPECT_EQ(c.onAc, power.IsOnAcPower());
  }
  platform::SetPowerSupplyDirectoryForTesting("");
}

TEST(SemaphoreOperationMutex, OnlyLooksAtTheSemaphore) {
  HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  ASSERT_NE(nullptr, semaphore);
  SemaphoreOperationMutex mutex(semaphore);
  EXPECT_FALSE(mutex.IsBusy());
  EXPECT_FALSE(mutex.IsBusy()) << "the test gave the semaphore back";
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, 0));  // a run takes it
  // With the count at 0 the look must neither wait nor release; a wrong release would make the
  // second look report free.
  EXPECT_TRUE(mutex.IsBusy());
  EXPECT_TRUE(mutex.IsBusy());
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
  EXPECT_FALSE(mutex.IsBusy());
  CloseHandle(semaphore);
}

TEST(SystemSchedulerClock, GivesTheLocalTimeAndTheTickCount) {
  SystemSchedulerClock clock;
  const wxDateTime before = wxDateTime::Now();
  const wxDateTime now = clock.Now();
  EXPECT_TRUE(now.IsValid());
  EXPECT_FALSE(now.IsEarlierThan(before));
  EXPECT_NE(0u, clock.TickCount());
}

}  // namespace
