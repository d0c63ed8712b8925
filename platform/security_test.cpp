#include "platform/security.h"

#include "platform/errors.h"
#include "platform/exports.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/testing/FixtureAccounts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A SID from its text, released with LocalFree.
class Sid {
 public:
  explicit Sid(const wchar_t* text) {
    if (!ConvertStringSidToSidW(text, &sid_)) sid_ = nullptr;
  }
  ~Sid() { LocalFree(sid_); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

class Handle {
 public:
  Handle() = default;
  ~Handle() {
    if (handle_) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  PHANDLE Out() { return &handle_; }
  HANDLE get() const { return handle_; }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring TextOf(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"<invalid>";
  std::wstring result = text;
  LocalFree(text);
  return result;
}

// The information block of a token, sized by the usual two calls.
std::vector<BYTE> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass) {
  DWORD needed = 0;
  if (GetTokenInformation(token, infoClass, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return {};
  std::vector<BYTE> buffer(needed);
  if (!GetTokenInformation(token, infoClass, buffer.data(), needed, &needed)) return {};
  return buffer;
}

std::wstring TokenUserSid(HANDLE token) {
  const std::vector<BYTE> block = TokenInformation(token, TokenUser);
  if (block.empty()) return std::wstring();
  return TextOf(reinterpret_cast<const TOKEN_USER*>(block.data())->User.Sid);
}

std::vector<std::wstring> TokenGroupSids(HANDLE token) {
  const std::vector<BYTE> block = TokenInformation(token, TokenGroups);
  std::vector<std::wstring> sids;
  if (block.empty()) return sids;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(block.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) sids.push_back(TextOf(groups->Groups[i].Sid));
  return sids;
}

// LUID low part → attributes of each privilege the token holds.
std::vector<std::pair<DWORD, DWORD>> TokenPrivilegeList(HANDLE token) {
  const std::vector<BYTE> block = TokenInformation(token, TokenPrivileges);
  std::vector<std::pair<DWORD, DWORD>> list;
  if (block.empty()) return list;
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(block.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
    list.emplace_back(privileges->Privileges[i].Luid.LowPart, privileges->Privileges[i].Attributes);
  return list;
}

bool Contains(const std::vector<std::wstring>& list, const std::wstring& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Enables or disables one privilege; returns the last error afterwards
// (ERROR_SUCCESS or ERROR_NOT_ALL_ASSIGNED), or a failure's code.
DWORD SetPrivilege(HANDLE token, const wchar_t* name, bool enable) {
  TOKEN_PRIVILEGES change = {};
  change.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, name, &change.Privileges[0].Luid)) return GetLastError();
  change.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  SetLastError(0xDEAD);
  if (!AdjustTokenPrivileges(token, FALSE, &change, sizeof change, nullptr, nullptr)) return GetLastError();
  return GetLastError();
}

// Runs the checks in a child process that has dropped to nobody. The
// checks return an empty text when all hold, else what failed, which the
// child prints; the parent sees the exit status.
int RunAsNobody(const std::function<std::string()>& checks) {
  // The machine SID is drawn by the parent: the child can't write the root.
  if (platform::MachineSidPrefix().empty()) return -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(126);
    const std::string failure = checks();
    if (!failure.empty()) std::fprintf(stderr, "child as nobody: %s\n", failure.c_str());
    std::fflush(nullptr);
    _exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#define REQUIRE_ROOT()                                          \
  do {                                                          \
    if (geteuid() != 0) GTEST_SKIP() << "needs to run as root"; \
  } while (0)

// ---------------------------------------------------------------------------
// SIDs

TEST(Sids, TextAndBinaryRoundTrip) {
  const struct {
    const wchar_t* text;
    const wchar_t* canonical;
    DWORD size;
  } cases[] = {
      {L"S-1-5-18", L"S-1-5-18", 12},
      {L"s-1-5-32-544", L"S-1-5-32-544", 16},
      {L"S-1-1-0", L"S-1-1-0", 12},
      {L"S-1-5", L"S-1-5", 8},
      {L"S-1-5-21-4294967295-1-2-1000", L"S-1-5-21-4294967295-1-2-1000", 28},
      {L"S-1-0x123456789ABC-7", L"S-1-0x123456789ABC-7", 12},
      {L"S-1-0x10-7", L"S-1-16-7", 12},
      {L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", 68},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SID " << std::string(c.text, c.text + std::wcslen(c.text)));
    Sid sid(c.text);
    ASSERT_NE(sid.get(), nullptr);
    EXPECT_TRUE(IsValidSid(sid.get()));
    EXPECT_EQ(GetLengthSid(sid.get()), c.size);
    EXPECT_EQ(TextOf(sid.get()), c.canonical);
  }
}

TEST(Sids, BinaryLayout) {
  Sid sid(L"S-1-5-32-544");
  ASSERT_NE(sid.get(), nullptr);
  // Revision, count, the authority big-endian, sub-authorities little-endian.
  const BYTE expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0};
  ASSERT_EQ(GetLengthSid(sid.get()), sizeof expected);
  EXPECT_EQ(std::memcmp(sid.get(), expected, sizeof expected), 0);

  const BYTE wide[] = {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(TextOf(const_cast<BYTE*>(wide)), L"S-1-0x123456789ABC-67305985");
}

TEST(Sids, MalformedTextsAreRefused) {
  const wchar_t* const texts[] = {
      L"", L"S", L"S-1", L"S-2-5-18", L"X-1-5-18", L"S-1-5-4294967296", L"S-1-5-a", L"S-1-5--1", L"S-1-5-18-",
      L"S-1-0x1234567890ABC-1", L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", L"BA",
  };
  for (const wchar_t* text : texts) {
    SCOPED_TRACE(testing::Message() << "SID " << std::string(text, text + std::wcslen(text)));
    PSID sid = reinterpret_cast<PSID>(1);
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    EXPECT_EQ(sid, reinterpret_cast<PSID>(1));
  }
  const BYTE badRevision[] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(IsValidSid(const_cast<BYTE*>(badRevision)));
  const BYTE tooMany[] = {1, 16, 0, 0, 0, 0, 0, 5};
  EXPECT_FALSE(IsValidSid(const_cast<BYTE*>(tooMany)));
  EXPECT_FALSE(IsValidSid(nullptr));
}

TEST(Sids, EqualAndCopy) {
  Sid system(L"S-1-5-18");
  Sid same(L"s-1-5-18");
  Sid admins(L"S-1-5-32-544");
  EXPECT_TRUE(EqualSid(system.get(), same.get()));
  EXPECT_FALSE(EqualSid(system.get(), admins.get()));

  BYTE small[12];
  EXPECT_FALSE(CopySid(sizeof small, small, admins.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  BYTE room[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(CopySid(sizeof room, room, admins.get()));
  EXPECT_TRUE(EqualSid(room, admins.get()));
}

TEST(Sids, WellKnownSidsAndTheirSizes) {
  const struct {
    WELL_KNOWN_SID_TYPE type;
    const wchar_t* text;
    DWORD size;
  } cases[] = {
      {WinInteractiveSid, L"S-1-5-4", 12},
      {WinLocalSystemSid, L"S-1-5-18", 12},
      {WinLocalServiceSid, L"S-1-5-19", 12},
      {WinNetworkServiceSid, L"S-1-5-20", 12},
      {WinBuiltinAdministratorsSid, L"S-1-5-32-544", 16},
      {WinBuiltinUsersSid, L"S-1-5-32-545", 16},
      {WinBuiltinBackupOperatorsSid, L"S-1-5-32-551", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    DWORD size = 0;
    EXPECT_FALSE(CreateWellKnownSid(c.type, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, c.size);
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    size = c.size - 1;
    EXPECT_FALSE(CreateWellKnownSid(c.type, nullptr, buffer, &size));
    EXPECT_EQ(size, c.size);
    size = sizeof buffer;
    ASSERT_TRUE(CreateWellKnownSid(c.type, nullptr, buffer, &size));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(TextOf(buffer), c.text);
  }
}

TEST(Sids, WellKnownSidsTheLayerCantMakeFail) {
  Sid domain(L"S-1-5-21-1-2-3");
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, domain.get(), buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  size = sizeof buffer;
  EXPECT_FALSE(CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(1), nullptr, buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Sids, CreateWellKnownSidIsExported) {
  EXPECT_EQ(platform::FindSystemExport(L"advapi32.dll", "CreateWellKnownSid"),
            reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CreateWellKnownSid)));
}

// ---------------------------------------------------------------------------
// Account names

struct LookedUp {
  std::wstring name;
  std::wstring domain;
  SID_NAME_USE use = SidTypeInvalid;
};

bool LookupSid(const std::wstring& text, LookedUp& result) {
  Sid sid(text.c_str());
  WCHAR name[64];
  WCHAR domain[64];
  DWORD nameSize = 64;
  DWORD domainSize = 64;
  if (!sid.get() || !LookupAccountSidW(nullptr, sid.get(), name, &nameSize, domain, &domainSize, &result.use))
    return false;
  result.name.assign(name, nameSize);
  result.domain.assign(domain, domainSize);
  return true;
}

TEST(Accounts, LookupAccountSidNamesUsersGroupsAndWellKnownAccounts) {
  platform::testing::WriteFixtureAccounts();
  const std::wstring computer = platform::ComputerName();
  const struct {
    std::wstring sid;
    const wchar_t* name;
    std::wstring domain;
    SID_NAME_USE use;
  } cases[] = {
      {L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
      {L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
      {L"S-1-5-32-545", L"Users", L"BUILTIN", SidTypeAlias},
      {L"S-1-5-32-551", L"Backup Operators", L"BUILTIN", SidTypeAlias},
      {platform::UserSidString(platform::testing::kAnnUid), L"ann", computer, SidTypeUser},
      {platform::UserSidString(platform::testing::kBobUid), L"bob", computer, SidTypeUser},
      {platform::GroupSidString(platform::testing::kStaffGid), L"staff", computer, SidTypeGroup},
      {platform::GroupSidString(0), L"root", computer, SidTypeGroup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "SID " << std::string(c.sid.begin(), c.sid.end()));
    LookedUp found;
    ASSERT_TRUE(LookupSid(c.sid, found)) << GetLastError();
    EXPECT_EQ(found.name, c.name);
    EXPECT_EQ(found.domain, c.domain);
    EXPECT_EQ(found.use, c.use);
  }
  LookedUp nobody;
  EXPECT_FALSE(LookupSid(platform::UserSidString(4711), nobody));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  EXPECT_FALSE(LookupSid(L"S-1-5-21-1-2-3-1001", nobody));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
}

TEST(Accounts, LookupAccountSidSizeProtocol) {
  Sid sid(L"S-1-5-32-544");
  DWORD nameSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountSidW(nullptr, sid.get(), nullptr, &nameSize, nullptr, &domainSize, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(nameSize, 15u);  // "Administrators" and its NUL
  EXPECT_EQ(domainSize, 8u);  // "BUILTIN"
  std::vector<WCHAR> name(nameSize);
  std::vector<WCHAR> domain(domainSize);
  ASSERT_TRUE(LookupAccountSidW(nullptr, sid.get(), name.data(), &nameSize, domain.data(), &domainSize, &use));
  EXPECT_EQ(nameSize, 14u);
  EXPECT_STREQ(name.data(), L"Administrators");
  EXPECT_FALSE(LookupAccountSidW(L"OTHERBOX", sid.get(), name.data(), &nameSize, domain.data(), &domainSize, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Accounts, LookupAccountNameFindsTheSameSids) {
  platform::testing::WriteFixtureAccounts();
  const std::wstring computer = platform::ComputerName();
  const struct {
    std::wstring account;
    std::wstring sid;
    std::wstring domain;
    SID_NAME_USE use;
  } cases[] = {
      {L"ann", platform::UserSidString(platform::testing::kAnnUid), computer, SidTypeUser},
      {computer + L"\\bob", platform::UserSidString(platform::testing::kBobUid), computer, SidTypeUser},
      {L"staff", platform::GroupSidString(platform::testing::kStaffGid), computer, SidTypeGroup},
      {L"root", L"S-1-5-18", L"NT AUTHORITY", SidTypeWellKnownGroup},
      {L"NT AUTHORITY\\SYSTEM", L"S-1-5-18", L"NT AUTHORITY", SidTypeWellKnownGroup},
      {L"builtin\\administrators", L"S-1-5-32-544", L"BUILTIN", SidTypeAlias},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "account " << std::string(c.account.begin(), c.account.end()));
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountNameW(nullptr, c.account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> sid(sidSize);
    std::vector<WCHAR> domain(domainSize);
    ASSERT_TRUE(
        LookupAccountNameW(nullptr, c.account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use));
    EXPECT_EQ(TextOf(sid.data()), c.sid);
    EXPECT_EQ(std::wstring(domain.data(), domainSize), c.domain);
    EXPECT_EQ(use, c.use);
  }
  for (const wchar_t* unknown : {L"carol", L"OTHERBOX\\ann", L"Ann", L""}) {
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    EXPECT_FALSE(LookupAccountNameW(nullptr, unknown, nullptr, &sidSize, nullptr, &domainSize, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  }
}

TEST(Accounts, ComputerAndUserNames) {
  REQUIRE_ROOT();
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected(host);
  expected = expected.substr(0, expected.find('.')).substr(0, MAX_COMPUTERNAME_LENGTH);
  for (char& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = 1;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, expected.size() + 1);
  size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::wstring(name, size), std::wstring(expected.begin(), expected.end()));

  WCHAR user[UNLEN + 1];
  size = 3;
  EXPECT_FALSE(GetUserNameW(user, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 7u);
  size = UNLEN + 1;
  ASSERT_TRUE(GetUserNameW(user, &size));
  EXPECT_STREQ(user, L"SYSTEM");
  EXPECT_EQ(size, 7u);

  ULONG samSize = UNLEN + 1;
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, user, &samSize));
  EXPECT_STREQ(user, L"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(samSize, 19u);
  samSize = UNLEN + 1;
  EXPECT_FALSE(GetUserNameExW(NameDisplay, user, &samSize));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// ---------------------------------------------------------------------------
// Tokens

TEST(Tokens, RootsTokenUserGroupsAndPrivileges) {
  REQUIRE_ROOT();
  Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out()));
  EXPECT_EQ(TokenUserSid(token.get()), L"S-1-5-18");
  const std::vector<std::wstring> groups = TokenGroupSids(token.get());
  EXPECT_TRUE(Contains(groups, platform::GroupSidString(getegid())));
  EXPECT_TRUE(Contains(groups, L"S-1-5-32-544"));
  EXPECT_TRUE(Contains(groups, L"S-1-5-32-545"));

  // Root holds every privilege the layer knows; none is enabled yet.
  const std::vector<std::pair<DWORD, DWORD>> expected = {{7, 0}, {8, 0}, {17, 0}, {18, 0}, {19, 0}};
  EXPECT_EQ(TokenPrivilegeList(token.get()), expected);
}

TEST(Tokens, LookupPrivilegeValueGivesTheFixedLuids) {
  const struct {
    const wchar_t* name;
    DWORD luid;
  } cases[] = {{SE_TCB_NAME, 7}, {SE_SECURITY_NAME, 8}, {SE_BACKUP_NAME, 17},
               {SE_RESTORE_NAME, 18}, {SE_SHUTDOWN_NAME, 19}, {L"sebackupprivilege", 17}};
  for (const auto& c : cases) {
    LUID luid = {0xFFFF, -1};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, c.name, &luid));
    EXPECT_EQ(luid.LowPart, c.luid);
    EXPECT_EQ(luid.HighPart, 0);
  }
  LUID luid;
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

TEST(Tokens, EnabledPrivilegesAreSharedByProcessTokenHandlesOnly) {
  REQUIRE_ROOT();
  Handle first;
  Handle second;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, first.Out()));
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, second.Out()));
  Handle copy;
  ASSERT_TRUE(DuplicateTokenEx(second.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, copy.Out()));

  EXPECT_EQ(SetPrivilege(first.get(), SE_BACKUP_NAME, true), static_cast<DWORD>(ERROR_SUCCESS));
  auto enabled = [](HANDLE token, DWORD luid) {
    for (const auto& entry : TokenPrivilegeList(token))
      if (entry.first == luid) return (entry.second & SE_PRIVILEGE_ENABLED) != 0;
    return false;
  };
  EXPECT_TRUE(enabled(first.get(), 17));
  EXPECT_TRUE(enabled(second.get(), 17));
  EXPECT_FALSE(enabled(copy.get(), 17));
  EXPECT_FALSE(enabled(first.get(), 18));

  // Unknown to the token: the rest is still applied.
  TOKEN_PRIVILEGES unknown = {};
  unknown.PrivilegeCount = 1;
  unknown.Privileges[0].Luid = LUID{20, 0};
  unknown.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(AdjustTokenPrivileges(first.get(), FALSE, &unknown, sizeof unknown, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));

  EXPECT_EQ(SetPrivilege(first.get(), SE_BACKUP_NAME, false), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(enabled(second.get(), 17));

  // A handle without the right to adjust is refused.
  EXPECT_EQ(SetPrivilege(second.get(), SE_BACKUP_NAME, true), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Tokens, NobodysTokenHasNoAdministratorsAndCantEnableBackup) {
  const std::wstring nobodySid = platform::UserSidString(kNobody);
  const std::wstring nogroupSid = platform::GroupSidString(kNogroup);
  const int status = RunAsNobody([&]() -> std::string {
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES | TOKEN_DUPLICATE, token.Out()))
      return "OpenProcessToken";
    if (TokenUserSid(token.get()) != nobodySid) return "TokenUser";
    const std::vector<std::wstring> groups = TokenGroupSids(token.get());
    if (!Contains(groups, nogroupSid) || !Contains(groups, L"S-1-5-32-545")) return "TokenGroups";
    if (Contains(groups, L"S-1-5-32-544")) return "Administrators in TokenGroups";
    if (!TokenPrivilegeList(token.get()).empty()) return "TokenPrivileges is not empty";
    if (platform::HoldsBackupPrivilege()) return "HoldsBackupPrivilege";
    if (SetPrivilege(token.get(), SE_BACKUP_NAME, true) != static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED))
      return "enabling SeBackupPrivilege was not refused with ERROR_NOT_ALL_ASSIGNED";
    if (!TokenPrivilegeList(token.get()).empty()) return "TokenPrivileges after the refusal";

    Sid admins(L"S-1-5-32-544");
    Sid users(L"S-1-5-32-545");
    BOOL member = TRUE;
    if (!CheckTokenMembership(nullptr, admins.get(), &member) || member) return "member of Administrators";
    if (!CheckTokenMembership(nullptr, users.get(), &member) || !member) return "not a member of Users";

    WCHAR name[UNLEN + 1];
    DWORD size = UNLEN + 1;
    if (!GetUserNameW(name, &size) || std::wstring(name) != L"nobody") return "GetUserNameW";
    return std::string();
  });
  EXPECT_EQ(status, 0);
}

TEST(Tokens, CheckTokenMembershipNeedsAnImpersonationToken) {
  REQUIRE_ROOT();
  Handle primary;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, primary.Out()));
  Sid admins(L"S-1-5-32-544");
  Sid backup(L"S-1-5-32-551");
  BOOL member = FALSE;
  EXPECT_FALSE(CheckTokenMembership(primary.get(), admins.get(), &member));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));

  Handle duplicate;
  ASSERT_TRUE(
      DuplicateTokenEx(primary.get(), TOKEN_QUERY, nullptr, SecurityIdentification, TokenImpersonation, duplicate.Out()));
  ASSERT_TRUE(CheckTokenMembership(duplicate.get(), admins.get(), &member));
  EXPECT_TRUE(member);
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins.get(), &member));
  EXPECT_TRUE(member);
  ASSERT_TRUE(CheckTokenMembership(nullptr, backup.get(), &member));
  EXPECT_FALSE(member);
}

TEST(Tokens, UserTokensTakeGroupsFromTheAccounts) {
  platform::testing::WriteFixtureAccounts();
  const struct {
    uid_t uid;
    bool administrator;
    bool staff;
  } cases[] = {{platform::testing::kAnnUid, true, true}, {platform::testing::kBobUid, false, true}, {4711, false, false}};
  Sid admins(L"S-1-5-32-544");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.uid);
    Handle token;
    *token.Out() = platform::CreateUserToken(c.uid, c.uid);
    ASSERT_NE(token.get(), nullptr);
    EXPECT_EQ(TokenUserSid(token.get()), platform::UserSidString(c.uid));
    const std::vector<std::wstring> groups = TokenGroupSids(token.get());
    EXPECT_TRUE(Contains(groups, platform::GroupSidString(c.uid)));
    EXPECT_EQ(Contains(groups, platform::GroupSidString(platform::testing::kStaffGid)), c.staff);
    EXPECT_EQ(Contains(groups, L"S-1-5-32-544"), c.administrator);
    EXPECT_TRUE(Contains(groups, L"S-1-5-32-545"));
    BOOL member = !c.administrator;
    ASSERT_TRUE(CheckTokenMembership(token.get(), admins.get(), &member));
    EXPECT_EQ(member != FALSE, c.administrator);
    // Another user's token holds no privilege of this process's.
    EXPECT_TRUE(TokenPrivilegeList(token.get()).empty());
  }
}

TEST(Tokens, TokensAreHandlesButNotWaitable) {
  Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out()));
  EXPECT_EQ(WaitForSingleObject(token.get(), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(token.get()));
  HANDLE raw = token.Release();
  EXPECT_TRUE(CloseHandle(raw));
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(raw, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(raw));

  // An event is not a token.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(GetTokenInformation(event, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

TEST(Tokens, ThreadTokenOnlyWhileImpersonating) {
  Handle token;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.Out()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

// ---------------------------------------------------------------------------
// Impersonation

TEST(Impersonation, SwitchesTheThreadsUserHiveAndFileOwnerOnly) {
  REQUIRE_ROOT();
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  const std::wstring nobodySid = platform::UserSidString(kNobody);
  const std::string shared = platform::EnsureMachineRootDirectory("shared", 01777);
  ASSERT_FALSE(shared.empty());
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  // The registry's directories are there before the user comes.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  Handle user;
  *user.Out() = platform::CreateUserToken(kNobody, kNogroup);
  ASSERT_NE(user.get(), nullptr);
  ASSERT_TRUE(ImpersonateLoggedOnUser(user.get()));
  EXPECT_EQ(platform::CurrentUserSidString(), nobodySid);

  Handle thread;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, thread.Out()));
  EXPECT_EQ(TokenUserSid(thread.get()), nobodySid);

  // HKCU is nobody's hive now, for this thread only.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD mark = 42;
  EXPECT_EQ(RegSetValueExW(key, L"Mark", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mark), sizeof mark),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::wstring otherThreadSid;
  std::thread([&] { otherThreadSid = platform::CurrentUserSidString(); }).join();
  EXPECT_EQ(otherThreadSid, L"S-1-5-18");

  // Files the thread makes are nobody's, and root's privileges don't apply.
  const std::string asUser = shared + "/as-user";
  const int fd = open(asUser.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_LT(open(platform::MachineRootFile("machine.sid").c_str(), O_WRONLY), 0);
  EXPECT_FALSE(platform::HoldsBackupPrivilege());

  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(platform::CurrentUserSidString(), L"S-1-5-18");
  Handle none;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, none.Out()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_TRUE(platform::HoldsBackupPrivilege());

  struct stat status;
  ASSERT_EQ(stat(asUser.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_gid, kNogroup);

  // The value is in nobody's hive and not in root's.
  DWORD value = 0;
  DWORD size = sizeof value;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Probe", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (nobodySid + L"\\Software\\Probe").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, L"Mark", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, mark);
  RegCloseKey(key);
}

TEST(Impersonation, AnotherUserNeedsTheRightToSwitch) {
  const std::wstring rootSid = L"S-1-5-18";
  const int status = RunAsNobody([&]() -> std::string {
    Handle root;
    *root.Out() = platform::CreateUserToken(0, 0);
    if (!root.get()) return "CreateUserToken";
    if (ImpersonateLoggedOnUser(root.get())) return "nobody impersonated root";
    if (GetLastError() != static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD)) return "wrong error";
    if (platform::CurrentUserSidString() == rootSid) return "the thread became root";
    // Its own identity is always allowed.
    Handle self;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, self.Out())) return "OpenProcessToken";
    if (!ImpersonateLoggedOnUser(self.get())) return "impersonating itself";
    RevertToSelf();
    return std::string();
  });
  EXPECT_EQ(status, 0);
}

TEST(Impersonation, UserNamesFollowTheThread) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  // The account files are read as ann.
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  Handle ann;
  *ann.Out() = platform::CreateUserToken(platform::testing::kAnnUid, platform::testing::kAnnUid);
  ASSERT_TRUE(ImpersonateLoggedOnUser(ann.get()));
  WCHAR name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  EXPECT_TRUE(GetUserNameW(name, &size));
  EXPECT_STREQ(name, L"ann");
  ULONG samSize = 2;
  EXPECT_FALSE(GetUserNameExW(NameSamCompatible, name, &samSize));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  const std::wstring expected = platform::ComputerName() + L"\\ann";
  EXPECT_EQ(samSize, expected.size() + 1);
  samSize = UNLEN + 1;
  EXPECT_TRUE(GetUserNameExW(NameSamCompatible, name, &samSize));
  EXPECT_EQ(std::wstring(name), expected);
  Sid admins(L"S-1-5-32-544");
  BOOL member = FALSE;
  EXPECT_TRUE(CheckTokenMembership(nullptr, admins.get(), &member));
  EXPECT_TRUE(member);
  RevertToSelf();
}

// ---------------------------------------------------------------------------
// Random numbers

TEST(Crypt, VerifyContextGivesRandomBytes) {
  HCRYPTPROV provider = 0;
  ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  BYTE first[64] = {};
  BYTE second[64] = {};
  ASSERT_TRUE(CryptGenRandom(provider, sizeof first, first));
  ASSERT_TRUE(CryptGenRandom(provider, sizeof second, second));
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  ASSERT_TRUE(CryptReleaseContext(provider, 0));
  EXPECT_FALSE(CryptGenRandom(provider, sizeof first, first));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  EXPECT_FALSE(CryptReleaseContext(provider, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST(Crypt, AcquireContextFlagsAndContainers) {
  HCRYPTPROV provider = 0;
  const struct {
    LPCWSTR container;
    DWORD type;
    DWORD flags;
    DWORD error;  // ERROR_SUCCESS when the call succeeds
  } steps[] = {
      {nullptr, 24, CRYPT_VERIFYCONTEXT, NTE_BAD_PROV_TYPE},
      {nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
      {L"Backup", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS},
      {L"Backup", PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
      {L"Backup", PROV_RSA_FULL, CRYPT_NEWKEYSET, ERROR_SUCCESS},
      {L"Backup", PROV_RSA_FULL, CRYPT_NEWKEYSET, NTE_EXISTS},
      {L"Backup", PROV_RSA_FULL, 0, ERROR_SUCCESS},
      {L"Backup", PROV_RSA_FULL, CRYPT_MACHINE_KEYSET, NTE_BAD_KEYSET},
      {nullptr, PROV_RSA_FULL, 0, NTE_BAD_KEYSET},
      {nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET, ERROR_SUCCESS},
      {nullptr, PROV_RSA_FULL, 0, ERROR_SUCCESS},
      {L"Backup", PROV_RSA_FULL, CRYPT_DELETEKEYSET, ERROR_NOT_SUPPORTED},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const BOOL ok = CryptAcquireContextW(&provider, steps[i].container, nullptr, steps[i].type, steps[i].flags);
    if (steps[i].error == ERROR_SUCCESS) {
      ASSERT_TRUE(ok) << std::hex << GetLastError();
      EXPECT_TRUE(CryptReleaseContext(provider, 0));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), steps[i].error);
    }
  }
}

TEST(LocalMemory, FixedBlocksForLocalFree) {
  auto* zeroed = static_cast<BYTE*>(LocalAlloc(LPTR, 32));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  LocalFree(empty);
  EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE, 16), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

}  // namespace
