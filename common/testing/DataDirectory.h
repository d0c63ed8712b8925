// The data directory for tests of the files kept in it: Q: mapped to a fresh
// folder of the test's machine root, with the directory on it that the
// machine key's DataPath names.
#pragma once

#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "platform/paths.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testing_support {

// Makes Q:\<name> the data directory and gives its Linux path. Its Windows
// path is the same in every test, so the process may keep it from one test to
// the next. Call it through ASSERT_NO_FATAL_FAILURE.
inline void MakeDataDirectory(const std::string& name, std::string* linuxPath) {
  const std::string drive = platform::testing::MakeTestDirectory("q");
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', drive));
  *linuxPath = drive + "/" + name;
  std::filesystem::create_directories(*linuxPath);
  RegistryKey root(GetMachineRegistryPath());
  ASSERT_TRUE(root.Create());
  ASSERT_TRUE(root.SetStringValue(GetDataPathValueName(), wxString::FromUTF8("Q:\\" + name)));
}

}  // namespace testing_support
