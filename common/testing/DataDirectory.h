// The data directory for tests of the files kept in it: Q: mapped to a fresh
// folder of the test's machine root, with the directory on it that the
// machine key's DataPath names; and the configuration and temporary
// directories beside it.
#pragma once

#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "platform/paths.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>
#include <wx/arrstr.h>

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

// Makes fresh configuration and temporary directories in the machine root
// and names them in the machine key (ConfigPath, options' tempdir) as an
// installation does; the temporary one is its owner's alone. False when the
// key could not be written.
inline bool MakeConfigAndTempDirectories(std::string* configDirectory, std::string* tempDirectory) {
  *configDirectory = platform::testing::MakeTestDirectory("config");
  *tempDirectory = platform::testing::MakeTestDirectory("temp");
  std::filesystem::permissions(*tempDirectory, std::filesystem::perms::owner_all);
  RegistryKey root(GetMachineRegistryPath());
  RegistryKey optionsKey(GetMachineRegistryPath() + "\\options");
  wxArrayString list;
  list.push_back(platform::testing::WindowsPathOf(*tempDirectory));
  const bool written = root.Create() &&
                       root.SetStringValue("ConfigPath", platform::testing::WindowsPathOf(*configDirectory)) &&
                       optionsKey.Create() && optionsKey.SetMultiStringValue("tempdir", list);
  ForgetDirectoriesForTesting();
  return written;
}

}  // namespace testing_support
