#include "common/settings/NetworkShareCredentials.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ScopedBranding.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/shares.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::BytesOf;
using testing_support::CapturingLog;
using testing_support::ScopedBranding;

// The letter outside ASCII takes two bytes in UTF-8, so two forms are kept: this one to compare
// with texts handed back, the next to search stored bytes.
const wxString kPassword = L"p\u00e4ss,w=rd";
const std::string kPasswordUtf8 = "p\xc3\xa4ss,w=rd";

// What the stand-in connection functions were asked, and what they answer.
struct Attempt {
  std::wstring share;
  std::wstring user;
  std::wstring password;
};
std::vector<Attempt> g_attempts;
std::vector<DWORD> g_answers;  // one per attempt; NO_ERROR when they run out
std::vector<std::wstring> g_cancels;
DWORD g_cancelAnswer = NO_ERROR;

// A null user or password is noted as "<null>", which keeps it apart from an empty one. The
// password comes before the user here, while Attempt holds the user first. The checks are EXPECT
// because ASSERT can't be used in a function that returns a value.
DWORD FakeAdd(LPNETRESOURCEW resource, LPCWSTR password, LPCWSTR user, DWORD flags) {
  EXPECT_EQ(resource->dwType, RESOURCETYPE_DISK);
  EXPECT_EQ(resource->lpLocalName, nullptr);
  EXPECT_EQ(resource->lpProvider, nullptr);
  EXPECT_EQ(flags, 0u);
  // Taken before the push, so the first call reads g_answers[0]; with two queued answers, a third
  // call gets NO_ERROR.
  const size_t index = g_attempts.size();
  g_attempts.push_back({resource->lpRemoteName, user ? user : L"<null>", password ? password : L"<null>"});
  return index < g_answers.size() ? g_answers[index] : NO_ERROR;
}

// Unlike FakeAdd, gives the same answer on each call of a test.
DWORD FakeCancel(LPCWSTR name, DWORD flags, BOOL force) {
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(force) << "not forced";
  g_cancels.push_back(name);
  return g_cancelAnswer;
}

class NetworkShareCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IsOemModuleLoaded());
    // Root's profile folder, for the passwords' data protection in user scope.
    ASSERT_FALSE(platform::EnsureMachineRootDirectory("users/root", 0700).empty());
    // ListShares depends on the network share option, whose accessor needs the options section to
    // exist.
    InitOptionsSettings();
    g_attempts.clear();
    g_answers.clear();
    g_cancels.clear();
    g_cancelAnswer = NO_ERROR;
  }
  // Runs even when an ASSERT in SetUp has failed; releasing options that were not made yet does
  // nothing, so that case needs no check.
  void TearDown() override {
    SetNetworkConnectionFunctions(nullptr, nullptr);
    ReleaseOptionsSettings();
  }

  static wxString MachineSection(const wxString& name) { return GetMachineRegistryPath() + "\\" + name; }
  // A failed ASSERT leaves only this helper: the calling test is marked as failed but goes on with
  // its next line.
  static void SetUser(const wxString& share, const wxString& user) {
    SettingsSection users("network_user", true);
    ASSERT_TRUE(users.SetString(share, user));
  }
  static void UseFakeConnections() { SetNetworkConnectionFunctions(FakeAdd, FakeCancel); }

  // As a member it is built before SetUp and destroyed after TearDown, so it spans both.
  ScopedBranding m_branding;
};

TEST_F(NetworkShareCredentialsTest, PasswordsAreStoredEncryptedAndAnEmptyOneRemovesThem) {
  NetworkShareCredentials credentials;
  ASSERT_TRUE(credentials.SetPassword("\\\\server\\share", kPassword));
  {
    SettingsSection passwords("network_auth", false);
    // The fallback "none" differs from the password, so a value that is missing can't pass for a
    // stored one.
    EXPECT_EQ(passwords.GetEncryptedString("\\\\server\\share", "none"), kPassword);
  }
  RegistryKey machine(MachineSection("network_auth"));
  MemoryBuffer raw(0);
  ASSERT_TRUE(machine.QueryBinaryValue("\\\\server\\share", raw));
  EXPECT_EQ(BytesOf(raw).find(kPasswordUtf8), std::string::npos) << "never in the clear";
  // The ASCII tail is searched as well, because it would show up even if the letter before it had
  // been stored in a single-byte encoding instead of UTF-8.
  EXPECT_EQ(BytesOf(raw).find("ss,w=rd"), std::string::npos);
  EXPECT_FALSE(RegistryKey(GetUserRegistryPath() + "\\network_auth").HasValue("\\\\server\\share"));

  ASSERT_TRUE(credentials.SetPassword("\\\\server\\share", ""));
  // The value itself must be gone. Reading it back alone would not tell a deleted value from one
  // that merely can't be decrypted.
  EXPECT_FALSE(RegistryKey(MachineSection("network_auth")).HasValue("\\\\server\\share"));
  SettingsSection passwords("network_auth", false);
  EXPECT_EQ(passwords.GetEncryptedString("\\\\server\\share", "none"), "none");
}

TEST_F(NetworkShareCredentialsTest, ConnectTakesTheRecordOfTheShareOrOneBelowIt) {
  SetUser("\\\\server\\share", "corp\\ann");
  SetUser("\\\\host\\data", "");  // a record without a user
  NetworkShareCredentials credentials;
  ASSERT_TRUE(credentials.SetPassword("\\\\server\\share", kPassword));
  ASSERT_TRUE(credentials.SetPassword("\\\\other\\share", "guestpw"));
  ASSERT_TRUE(credentials.SetPassword("\\\\host\\data", "datapw"));
  UseFakeConnections();
  // Each path goes to Connect, and expected is what FakeAdd must then receive. For "\\server" the
  // attempt names "\\server\share": the record found replaces the path asked for, and its password
  // is looked up under the new name.
  struct Case {
    const char* what;
    const wchar_t* path;
    Attempt expected;
  };
  const Case cases[] = {
      {"its own record", L"\\\\server\\share", {L"\\\\server\\share", L"corp\\ann", kPassword.ToStdWstring()}},
      {"a record below", L"\\\\server", {L"\\\\server\\share", L"corp\\ann", kPassword.ToStdWstring()}},
      {"a record below, trailing backslash", L"\\\\server\\", {L"\\\\server\\share", L"corp\\ann",
                                                               kPassword.ToStdWstring()}},
      {"no record, a password", L"\\\\other\\share", {L"\\\\other\\share", L"Guest", L"guestpw"}},
      {"nothing at all", L"\\\\nobody\\x", {L"\\\\nobody\\x", L"Guest", L""}},
      {"a record above does not count", L"\\\\server\\share\\dir", {L"\\\\server\\share\\dir", L"Guest", L""}},
      {"the names compare with case", L"\\\\SERVER", {L"\\\\SERVER", L"Guest", L""}},
      // A stored empty user is a value, so "Guest" does not stand in for it.
      {"a record without a user", L"\\\\host\\data", {L"\\\\host\\data", L"", L"datapw"}},
  };
  // No answers are queued, so each connection succeeds at once and exactly one attempt per case is
  // expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_attempts.clear();
    EXPECT_EQ(credentials.Connect(c.path), static_cast<DWORD>(NO_ERROR));
    // Must be an ASSERT, since the lines below read element 0.
    ASSERT_EQ(g_attempts.size(), 1u);
    EXPECT_EQ(g_attempts[0].share, c.expected.share);
    EXPECT_EQ(g_attempts[0].user, c.expected.user);
    EXPECT_EQ(g_attempts[0].password, c.expected.password);
  }
}

TEST_F(NetworkShareCredentialsTest, FindShareForPathLeavesAnUnmatchedPathAlone) {
  // Stored as b, then a, so that the expected "\\server\a" can't come from the order of writing.
  SetUser("\\\\server\\b", "bob");
  SetUser("\\\\server\\a", "ann");
  NetworkShareCredentials credentials;
  wxString path = "\\\\server";
  EXPECT_TRUE(credentials.FindShareForPath(path));
  EXPECT_EQ(path, "\\\\server\\a") << "the first in registry order";
  // A plain prefix is not enough: the search is for names beginning with "\\serv\", and
  // "\\server\a" has an "e" where that backslash would be.
  path = "\\\\serv";
  EXPECT_FALSE(credentials.FindShareForPath(path));
  EXPECT_EQ(path, "\\\\serv");
}

TEST_F(NetworkShareCredentialsTest, ListSharesFollowsTheRecordsAndTheOption) {
  NetworkShareCredentials credentials;
  // An entry put in beforehand shows that the set is emptied, not added to, even when the answer
  // is false.
  PathSet shares = {"\\\\stale\\entry"};
  EXPECT_FALSE(credentials.ListShares(shares)) << "no records";
  EXPECT_TRUE(shares.empty());

  SetUser("\\\\server\\share", "ann");
  SetUser("\\\\nas\\backup", "");
  shares = {"\\\\stale\\entry"};
  EXPECT_TRUE(credentials.ListShares(shares));
  // The share whose user is empty is listed too: the record counts, not its content.
  EXPECT_EQ(shares, (PathSet{"\\\\nas\\backup", "\\\\server\\share"}));

  {
    SettingsSection options("options", false);
    ASSERT_TRUE(options.SetBool("networksharesupport", false));
  }
  // The accessors read through the object made in SetUp, while the option was written through
  // another one. Making it anew lets them see the new value, and the ASSERT below confirms that.
  // Both share records still exist, so the empty list can come only from the option.
  ReleaseOptionsSettings();
  InitOptionsSettings();
  ASSERT_FALSE(GetNetworkShareSupport());
  shares = {"\\\\stale\\entry"};
  EXPECT_TRUE(credentials.ListShares(shares)) << "support off";
  EXPECT_TRUE(shares.empty());
}

// The table fixes the order of the two remedies. A conflict (1219) followed by a missing session
// (1312) uses both: attempts as ann, ann and srv\ann, with one cancel. The other way round, the
// conflict comes after its remedy's turn, so nothing is cancelled and 1219 is the result.
TEST_F(NetworkShareCredentialsTest, ConnectNetworkShareRetriesOnceForEachKnownRefusal) {
  UseFakeConnections();
  struct Case {
    const char* what;
    const wchar_t* user;
    std::vector<DWORD> answers;
    // When the cancel fails there is no second attempt, and the result stays 1219 instead of the
    // cancel's own code.
    DWORD cancelAnswer;
    std::vector<std::wstring> users;  // of the attempts, in order
    size_t cancels;
    DWORD result;
  };
  const Case cases[] = {
      {"connected", L"ann", {NO_ERROR}, NO_ERROR, {L"ann"}, 0, NO_ERROR},
      {"conflict, cancelled", L"ann", {1219, NO_ERROR}, NO_ERROR, {L"ann", L"ann"}, 1, NO_ERROR},
      {"conflict, cancel fails", L"ann", {1219}, ERROR_NOT_CONNECTED, {L"ann"}, 1, 1219},
      {"conflict twice", L"ann", {1219, 1219}, NO_ERROR, {L"ann", L"ann"}, 1, 1219},
      {"no logon session", L"ann", {1312, NO_ERROR}, NO_ERROR, {L"ann", L"srv\\ann"}, 0, NO_ERROR},
      {"no logon session with a domain", L"corp\\ann", {1312}, NO_ERROR, {L"corp\\ann"}, 0, 1312},
      {"no logon session twice", L"ann", {1312, 1312}, NO_ERROR, {L"ann", L"srv\\ann"}, 0, 1312},
      {"conflict then no session", L"ann", {1219, 1312, NO_ERROR}, NO_ERROR, {L"ann", L"ann", L"srv\\ann"}, 1,
       NO_ERROR},
      {"no session then conflict", L"ann", {1312, 1219}, NO_ERROR, {L"ann", L"srv\\ann"}, 0, 1219},
      {"logon failure", L"ann", {ERROR_LOGON_FAILURE}, NO_ERROR, {L"ann"}, 0, ERROR_LOGON_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_attempts.clear();
    g_cancels.clear();
    g_answers = c.answers;
    g_cancelAnswer = c.cancelAnswer;
    // Made anew for each case, so the messages counted below belong to that case alone.
    CapturingLog log;
    EXPECT_EQ(ConnectNetworkShare("\\\\srv\\share", c.user, kPassword), c.result);
    std::vector<std::wstring> users;
    for (const Attempt& attempt : g_attempts) {
      EXPECT_EQ(attempt.share, L"\\\\srv\\share");
      EXPECT_EQ(attempt.password, kPassword.ToStdWstring());
      users.push_back(attempt.user);
    }
    EXPECT_EQ(users, c.users);
    EXPECT_EQ(g_cancels.size(), c.cancels);
    for (const std::wstring& cancelled : g_cancels) EXPECT_EQ(cancelled, L"\\\\srv\\share");
    const std::vector<wxString> messages = log.Messages();
    if (c.result == NO_ERROR) {
      EXPECT_TRUE(messages.empty());
    } else {
      // One message even after several attempts: a refusal that leads to another try is not
      // logged.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], wxString::Format("Failed to connect to network share \\\\srv\\share: %d",
                                              static_cast<int>(c.result)));
    }
    for (const wxString& message : messages) EXPECT_FALSE(message.Contains(kPassword));
  }
}

TEST_F(NetworkShareCredentialsTest, ConnectingOnThisMachineIsNotSupportedAndLeavesNoCredentialsFile) {
  // With the mount program present and root rights the real layer could try a mount, and the
  // answer expected below would no longer be certain.
  if (std::filesystem::exists(platform::kShareMountProgram) && platform::testing::RunsAsRoot()) {
    GTEST_SKIP() << "this machine can mount";
  }
  SetUser("\\\\server\\share", "ann");
  NetworkShareCredentials credentials;
  ASSERT_TRUE(credentials.SetPassword("\\\\server\\share", kPassword));
  CapturingLog log;
  EXPECT_EQ(credentials.Connect("\\\\server\\share"), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(log.Contains("Failed to connect to network share \\\\server\\share: 50"));
  EXPECT_FALSE(log.Contains(kPassword));
  const std::string directory = platform::MachineRootFile(platform::kShareCredentialsDirectory);
  std::error_code error;
  // A directory that was never created is as good as an empty one. It has to be tested first,
  // because is_empty answers false for a path that doesn't exist.
  EXPECT_TRUE(!std::filesystem::exists(directory, error) || std::filesystem::is_empty(directory, error));
}

}  // namespace
