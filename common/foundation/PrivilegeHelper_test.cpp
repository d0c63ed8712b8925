#include "common/foundation/PrivilegeHelper.h"

#include "common/testing/CapturingLog.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testing_support::CapturingLog;

constexpr const char* kChildVariable = "PRIVILEGE_HELPER_TEST_CHILD";
using platform::testing::kNobodyUid;

// The process token, with the backup and restore privileges switched off
// before and after the test: every handle of it shares one state, which
// would otherwise leak from one test into the next.
class ProcessToken {
 public:
  ProcessToken() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token_.Out())) token_.Release();
    SwitchOff();
  }
  ~ProcessToken() { SwitchOff(); }
  ProcessToken(const ProcessToken&) = delete;
  ProcessToken& operator=(const ProcessToken&) = delete;
  HANDLE Get() const { return token_.Get(); }

 private:
  void SwitchOff() {
    // Clean-up between tests; a privilege never held can't be dropped.
    static_cast<void>(EnablePrivilege(token_.Get(), SE_BACKUP_NAME, false));
    static_cast<void>(EnablePrivilege(token_.Get(), SE_RESTORE_NAME, false));
  }
  platform::ScopedHandle token_;
};

// The text of a failure line up to the error's own text.
wxString FailureLine(const wchar_t* privilege, DWORD error) {
  return wxString::Format("PrivilegeHelper: Failed to acquire %s (error %ld: ", privilege, static_cast<long>(error));
}

TEST(PrivilegeHelper, EnablesForItsScopeOnlyWhatWasOff) {
  REQUIRE_ROOT();
  ProcessToken token;
  ASSERT_NE(token.Get(), nullptr);
  ASSERT_TRUE(EnablePrivilege(token.Get(), SE_RESTORE_NAME, true));
  ASSERT_TRUE(IsPrivilegeEnabled(token.Get(), SE_RESTORE_NAME));
  ASSERT_FALSE(IsPrivilegeEnabled(token.Get(), SE_BACKUP_NAME));
  {
    CapturingLog log;
    PrivilegeHelper helper;
    EXPECT_TRUE(helper.Acquire(SE_BACKUP_NAME));
    EXPECT_TRUE(IsPrivilegeEnabled(token.Get(), SE_BACKUP_NAME));
    EXPECT_TRUE(helper.Acquire(SE_BACKUP_NAME));  // on already: nothing more to remember
    EXPECT_TRUE(helper.Acquire(SE_RESTORE_NAME));
    EXPECT_TRUE(log.Messages().empty());
  }
  // What the helper switched on is off again; what was on stays on.
  EXPECT_FALSE(IsPrivilegeEnabled(token.Get(), SE_BACKUP_NAME));
  EXPECT_TRUE(IsPrivilegeEnabled(token.Get(), SE_RESTORE_NAME));
}

TEST(PrivilegeHelper, UnknownPrivilegesAreRefusedAndLogged) {
  ProcessToken token;
  EXPECT_FALSE(IsPrivilegeEnabled(token.Get(), L"SeDebugPrivilege"));
  EXPECT_FALSE(EnablePrivilege(token.Get(), L"SeDebugPrivilege", true));
  EXPECT_FALSE(IsPrivilegeEnabled(nullptr, SE_BACKUP_NAME));
  EXPECT_FALSE(EnablePrivilege(nullptr, SE_BACKUP_NAME, true));

  CapturingLog log;
  PrivilegeHelper helper;
  EXPECT_FALSE(helper.Acquire(L"SeDebugPrivilege"));
  const std::vector<wxString> messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].StartsWith(FailureLine(L"SeDebugPrivilege", ERROR_NO_SUCH_PRIVILEGE))) << messages[0];
}

TEST(PrivilegeHelper, UsesTheTokenOfTheUserTheThreadImpersonates) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  ProcessToken process;
  HANDLE bob = platform::testing::CreateUserToken(platform::testing::kBobUid, platform::testing::kBobUid);
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(bob));
  bool acquired = true;
  std::vector<wxString> messages;
  {
    CapturingLog log;
    PrivilegeHelper helper;
    acquired = helper.Acquire(SE_BACKUP_NAME);
    messages = log.Messages();
  }
  RevertToSelf();
  CloseHandle(bob);
  // bob's token holds no privilege, and the process's was not touched.
  EXPECT_FALSE(acquired);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].StartsWith(FailureLine(SE_BACKUP_NAME, ERROR_NOT_ALL_ASSIGNED))) << messages[0];
  EXPECT_FALSE(IsPrivilegeEnabled(process.Get(), SE_BACKUP_NAME));
}

TEST(PrivilegeHelper, AProcessWithoutThePrivilegeIsToldSo) {
  REQUIRE_ROOT();
  platform::testing::ProcessOptions options;
  options.environment = {{kChildVariable, "1"}};
  options.user = kNobodyUid;
  EXPECT_TRUE(platform::testing::RunChildTest("PrivilegeHelperChild.DISABLED_WithoutTheBackupPrivilege", options,
                                              "the child as nobody"));
}

// Runs only as the child of the test above, as nobody.
TEST(PrivilegeHelperChild, DISABLED_WithoutTheBackupPrivilege) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only as a child of a privilege test";
  ASSERT_NE(platform::testing::CurrentUid(), 0u);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  // Adjusting alone reports success: the privilege is merely not assigned.
  SetLastError(0xDEAD);
  EXPECT_TRUE(EnablePrivilege(token, SE_BACKUP_NAME, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_FALSE(IsPrivilegeEnabled(token, SE_BACKUP_NAME));

  CapturingLog log;
  {
    PrivilegeHelper helper;
    EXPECT_FALSE(helper.Acquire(SE_BACKUP_NAME));
  }
  const std::vector<wxString> messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].StartsWith(FailureLine(SE_BACKUP_NAME, ERROR_NOT_ALL_ASSIGNED))) << messages[0];
  EXPECT_FALSE(IsPrivilegeEnabled(token, SE_BACKUP_NAME));
  CloseHandle(token);
}

}  // namespace
