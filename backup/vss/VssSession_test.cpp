#include "backup/vss/VssSession.h"

#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "platform/paths.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {
namespace vss_session_tests {

TEST(VssSession, StartFailsWhereThereIsNoShadowCopyService) {
  testing_support::CapturingLog log;
  VssSession session;
  EXPECT_FALSE(session.InitializeForBackup());
  EXPECT_TRUE(log.HasLineStartingWith("E: Unable to dynamically load VSS API: 126")) << log.LevelledMessages().size();
  // A second start of the same session fails the same way.
  EXPECT_FALSE(session.InitializeForBackup());
}

TEST(CleanUpVssRestoreStaging, RemovesOnlyOldStagingDirectories) {
  testing_support::ScopedBranding branding;
  InitOptionsSettings();
  const std::string temp = platform::testing::MakeTestDirectory("temp");
  ASSERT_TRUE(platform::SetDriveMapping(L'T', temp));
  platform::testing::ScopedEnvironment variable("TEMP", "T:\\");
  InitTempDirs();
  const TempDirList directories = GetTempDirs();
  ASSERT_FALSE(directories.empty());
  std::string tempLinux;
  ASSERT_TRUE(platform::WindowsPathToLinux(directories.front().directory.ToStdWstring(), tempLinux));

  namespace fs = std::filesystem;
  const fs::path old = fs::path(tempLinux) / "nbrestore_old";
  const fs::path fresh = fs::path(tempLinux) / "nbrestore_fresh";
  const fs::path other = fs::path(tempLinux) / "other_old";
  for (const fs::path& directory : {old, fresh, other}) {
    fs::create_directories(directory / "sub");
    std::ofstream(directory / "sub" / "file") << "x";
  }
  // An old staging directory holding a link out of it: the link goes, its
  // target stays.
  const fs::path outside = fs::path(temp) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::create_directory_symlink(outside, old / "link");
  const auto sixDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 6);
  fs::last_write_time(old, sixDaysAgo);
  fs::last_write_time(other, sixDaysAgo);

  CleanUpVssRestoreStaging();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh / "sub" / "file"));
  EXPECT_TRUE(fs::exists(other / "sub" / "file"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  ReleaseOptionsSettings();
}

}  // namespace vss_session_tests
}  // namespace
