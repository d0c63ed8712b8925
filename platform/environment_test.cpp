/*
 * Tests variable expansion and the directory calls against the real process environment and
 * machine root. Variables of its own are set through ScopedEnvironment, and the expected Windows
 * paths are taken from WindowsDirectory, because the root differs between machines. The size tests
 * use buffers that are too small and ones that fit exactly.
 */
#include "platform/environment.h"

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

TEST(Environment, ExpandsKnownVariablesAndKeepsUnknownOnes) {
  const platform::testing::ScopedEnvironment variables({{"BACKUP_TEST_DIR", "/srv/data"}, {"Mixed_Case_Var", "mixed"}});
  // The expected values for SystemRoot, windir and SystemDrive build on this path, so they hold as
  // long as the process environment doesn't set those names to something else.
  const std::wstring windows = platform::WindowsDirectory();
  ASSERT_FALSE(windows.empty());
  struct Case {
    const wchar_t* text;
    std::wstring expected;
  } cases[] = {
      {L"%BACKUP_TEST_DIR%\\x", L"/srv/data\\x"},
      {L"%backup_test_dir%", L"/srv/data"},  // names compare without case
      {L"%MIXED_CASE_VAR%", L"mixed"},
      {L"%SystemRoot%\\system32", windows + L"\\system32"},
      {L"%WINDIR%", windows},
      {L"%SystemDrive%", windows.substr(0, 2)},
      {L"%NO_SUCH_VARIABLE_HERE%\\y", L"%NO_SUCH_VARIABLE_HERE%\\y"},
      {L"100% sure %BACKUP_TEST_DIR%", L"100% sure /srv/data"},
      {L"50%%", L"50%%"},
      {L"%", L"%"},
      {L"plain", L"plain"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ExpandEnvironmentText(c.text), c.expected) << c.text;
}

TEST(Environment, ExpandReportsTheSizeNeeded) {
  const platform::testing::ScopedEnvironment variable("BACKUP_TEST_VALUE", "abcdef");
  wchar_t small[4] = {L'x', L'x', L'x', L'x'};
  // Six characters and the NUL make 7; the x in the buffer shows that nothing was written.
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%BACKUP_TEST_VALUE%", small, 4), 7u);
  EXPECT_EQ(small[0], L'x');
  wchar_t exact[7];
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%BACKUP_TEST_VALUE%", exact, 7), 7u);
  EXPECT_STREQ(exact, L"abcdef");
  EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, exact, 7), 0u);
}

TEST(Environment, WindowsDirectoryLivesInTheMachineRoot) {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::wstring windows(buffer, length);
  // The drive letter may vary, so only the ":\" after it is compared.
  EXPECT_EQ(windows.substr(1, 2), L":\\");
  EXPECT_EQ(windows.substr(windows.size() - 8), L"\\windows");
  struct stat st;
  EXPECT_EQ(stat(platform::MachineRootFile("windows").c_str(), &st), 0);

  // The buffer is used again from here on, which is why the path was copied into a string first.
  EXPECT_EQ(GetWindowsDirectoryW(buffer, 3), length + 1);  // too small: the size needed
  const UINT systemLength = GetSystemDirectoryW(buffer, MAX_PATH);
  EXPECT_EQ(std::wstring(buffer, systemLength), windows + L"\\system32");

  wchar_t value[8];
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(L"NO_SUCH_VARIABLE_HERE", value, 8), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

}  // namespace
