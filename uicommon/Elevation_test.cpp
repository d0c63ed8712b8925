#include "uicommon/Elevation.h"

#include "common/testing/CapturingLog.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/ScopedEnvironment.h"
#include "uicommon/RecordingLauncher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;

// The child's machine root: this test's, which nobody can only read.
constexpr const char* kRootVariable = "ELEVATION_TEST_ROOT";
const char kProgram[] = "/opt/product/bin/configurator";

// A launcher that refuses every start the way a failed exec does: false,
// with its error as the last error.
class RefusingLauncher {
 public:
  explicit RefusingLauncher(DWORD error) {
    previous_ = SetUrlLauncher([error](const std::vector<wxString>&) {
      SetLastError(error);
      return false;
    });
  }
  ~RefusingLauncher() { SetUrlLauncher(previous_); }
  RefusingLauncher(const RefusingLauncher&) = delete;
  RefusingLauncher& operator=(const RefusingLauncher&) = delete;

 private:
  UrlLauncher previous_;
};

TEST(Elevation, RootNeedsNoElevationAndNobodyDoes) {
  ASSERT_EQ(platform::testing::CurrentUid(), 0u) << "the tests run as root";
  CapturingLog log;
  EXPECT_FALSE(NeedsElevation());
  EXPECT_TRUE(log.LevelledMessages().empty());
  // Drawn here, since the child can't write the machine root.
  ASSERT_FALSE(platform::MachineSidPrefix().empty());
  std::filesystem::permissions(platform::MachineRootPath(), std::filesystem::perms(0755));
  platform::testing::ProcessOptions options;
  options.environment = {{kRootVariable, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  options.user = platform::testing::kNobodyUid;
  EXPECT_TRUE(platform::testing::RunChildTest("ElevationChild.DISABLED_AsNobody", options, "child as nobody"));
}

TEST(ElevationChild, DISABLED_AsNobody) {
  const char* root = std::getenv(kRootVariable);
  if (!root) GTEST_SKIP() << "runs only as a child of an elevation test";
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  ASSERT_NE(platform::testing::CurrentUid(), 0u);
  CapturingLog log;
  EXPECT_TRUE(NeedsElevation());
  EXPECT_TRUE(log.LevelledMessages().empty());
}

// Both starts hand pkexec the program and each parameter as its own
// argument, without a shell; no parameters give no arguments.
TEST(Elevation, StartsGivePkexecTheProgramAndItsParameters) {
  using Start = bool (*)(const wxString& file, const wxString& parameters);
  const Start relaunch = RelaunchElevated;
  const Start withOwner = [](const wxString& file, const wxString& parameters) {
    return ShellExecuteElevated(nullptr, file, parameters);
  };
  const struct {
    Start start;
    const char* parameters;
    std::vector<wxString> argv;
  } cases[] = {
      {relaunch, "/firstboot", {"pkexec", kProgram, "/firstboot"}},
      {relaunch, "", {"pkexec", kProgram}},
      {withOwner, "", {"pkexec", kProgram}},
      {withOwner, "/proxydialog 12345", {"pkexec", kProgram, "/proxydialog", "12345"}},
      {withOwner, "  /proxydialog   77 ", {"pkexec", kProgram, "/proxydialog", "77"}},
      {withOwner, "a;rm -rf $HOME", {"pkexec", kProgram, "a;rm", "-rf", "$HOME"}},
  };
  for (const auto& c : cases) {
    RecordingLauncher launcher;
    CapturingLog log;
    EXPECT_TRUE(c.start(kProgram, c.parameters)) << c.parameters;
    ASSERT_EQ(launcher.Launches().size(), 1u) << c.parameters;
    EXPECT_EQ(launcher.Launches()[0], c.argv) << c.parameters;
    EXPECT_TRUE(log.LevelledMessages().empty()) << c.parameters;
  }
}

// A refused start answers false, is logged once and leaves the start's
// error as the last error, both with and without an owner.
TEST(Elevation, ARefusedStartIsLoggedAndKeepsItsLastError) {
  RefusingLauncher launcher(ERROR_CANCELLED);
  for (const bool relaunch : {true, false}) {
    CapturingLog log;
    SetLastError(ERROR_SUCCESS);
    const bool started =
        relaunch ? RelaunchElevated(kProgram, "/firstboot") : ShellExecuteElevated(nullptr, kProgram, "");
    EXPECT_FALSE(started);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED)) << relaunch;
    const std::vector<std::string> lines = log.LevelledMessages();
    ASSERT_EQ(lines.size(), 1u) << relaunch;
    EXPECT_EQ(lines[0].rfind("E: Failed to perform UAC elevation (error 1223: ", 0), 0u) << lines[0];
  }
}

}  // namespace
