/*
 * Checks a Windows security API that runs on POSIX accounts and file modes: SIDs, account names,
 * tokens, impersonation, random numbers and file access lists. The helpers turn SIDs, token blocks
 * and access lists into plain strings and lists, which the tests then compare with tables of
 * expected values. Checks that need an unprivileged user run in a forked child that has become
 * nobody, or on the test's own thread while it impersonates. Enabled privileges belong to the
 * whole process and impersonation to the thread, so tests that change either put it back before
 * they end.
 */
#include "platform/security.h"
#include "platform/security_internal.h"

#include "platform/errors.h"
#include "platform/exports.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/testing/AsciiText.h"
#include "platform/testing/Files.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/RequireRoot.h"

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

using platform::testing::Contains;
using platform::testing::kNobodyUid;
using platform::testing::WindowsPathOf;

// The group that goes with kNobodyUid. The forked child switches to it, and the user token of the
// impersonation test carries it, so that files made by that thread can be checked for this gid.
constexpr gid_t kNogroup = 65534;

// A SID from its text, released with LocalFree.
class Sid {
 public:
  // A text that doesn't convert leaves get() null instead of failing here, so tests assert on
  // get() before they use the SID.
  explicit Sid(const wchar_t* text) {
    if (!ConvertStringSidToSidW(text, &sid_)) sid_ = nullptr;
  }
  ~Sid() { LocalFree(sid_); }
  // The destructor frees the block, so a copy holding the same pointer would free it a second
  // time.
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

// Returns a marker instead of an empty text when the SID can't be converted. A comparison with an
// expected SID then fails with a readable value. The text is copied into the string before its
// LocalAlloc block is freed.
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
  // With no buffer the call has to fail with ERROR_INSUFFICIENT_BUFFER and report the size. A
  // success, or another error such as a closed handle, means there is no size to trust, and the
  // caller gets an empty block.
  if (GetTokenInformation(token, infoClass, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return {};
  std::vector<BYTE> buffer(needed);
  if (!GetTokenInformation(token, infoClass, buffer.data(), needed, &needed)) return {};
  return buffer;
}

// Returns an empty text when the token can't be read, which equals no real SID and so fails the
// comparison in the test.
std::wstring TokenUserSid(HANDLE token) {
  const std::vector<BYTE> block = TokenInformation(token, TokenUser);
  if (block.empty()) return std::wstring();
  // The SID pointer in TOKEN_USER refers to bytes inside the block, so it is turned into text
  // while the block is still alive.
  return TextOf(reinterpret_cast<const TOKEN_USER*>(block.data())->User.Sid);
}

// The SIDs in their text form and in the token's order. A token that can't be read gives an empty
// list, so a test that expects a group to be absent should also check for one that is present.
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
  // The token's order is kept, since one test compares the whole list, order included. An
  // unreadable token and a token without privileges both give an empty list.
  const std::vector<BYTE> block = TokenInformation(token, TokenPrivileges);
  std::vector<std::pair<DWORD, DWORD>> list;
  if (block.empty()) return list;
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(block.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
    list.emplace_back(privileges->Privileges[i].Luid.LowPart, privileges->Privileges[i].Attributes);
  return list;
}


// Enables or disables one privilege; returns the last error afterwards
// (ERROR_SUCCESS or ERROR_NOT_ALL_ASSIGNED), or a failure's code.
DWORD SetPrivilege(HANDLE token, const wchar_t* name, bool enable) {
  // The structure has room for exactly one entry, which is why it can live on the stack without
  // extra space behind it.
  TOKEN_PRIVILEGES change = {};
  change.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, name, &change.Privileges[0].Luid)) return GetLastError();
  // Attributes of 0 disable the privilege but leave it in the token, so it can be enabled again
  // later.
  change.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  // A value that no caller expects. If AdjustTokenPrivileges succeeded without setting the last
  // error, this would come back and fail the comparison, instead of an old ERROR_SUCCESS passing
  // unnoticed.
  SetLastError(0xDEAD);
  if (!AdjustTokenPrivileges(token, FALSE, &change, sizeof change, nullptr, nullptr)) return GetLastError();
  // The call reports success even when the token lacks the privilege; the last error is what tells
  // ERROR_SUCCESS from ERROR_NOT_ALL_ASSIGNED.
  return GetLastError();
}

// Runs the checks in a child process that has dropped to nobody. The
// checks return an empty text when all hold, else what failed, which the
// child prints; the parent sees the exit status.
int RunAsNobody(const std::function<std::string()>& checks) {
  // The machine SID is drawn by the parent: the child can't write the root.
  if (platform::MachineSidPrefix().empty()) return -1;
  // fork copies stdio buffers that haven't been written yet. The child flushes its own copy before
  // it exits, so pending output of the parent would appear twice without this.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once the uid is nobody's, the process may no longer change its groups or
    // gid. Setting the real, effective and saved ids together leaves no way back to root. If a
    // step fails, as it does when the tests don't run as root, the child exits with 126 and runs
    // no checks.
    if (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
        setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)
      _exit(126);
    const std::string failure = checks();
    if (!failure.empty()) std::fprintf(stderr, "child as nobody: %s\n", failure.c_str());
    std::fflush(nullptr);
    // _exit skips the exit handlers and the rest of the test run, which belong to the parent. It
    // doesn't flush stdio either, hence the flush just before.
    _exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // An exit code is passed on as it is. A child killed by a signal gives 128 plus its number, so a
  // segmentation fault (11) yields 139. -1 stands for a child that couldn't be started or waited
  // for. Callers accept 0 alone.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------------------
// SIDs

TEST(Sids, TextAndBinaryRoundTrip) {
  // The size is 8 bytes plus 4 for each sub-authority: S-1-5 has none and takes 8, S-1-5-32-544
  // has two and takes 16, and the longest text has fifteen and takes 68. The canonical text has an
  // upper-case S, and a small authority given in hex comes back in decimal (0x10 becomes 16),
  // while 0x123456789ABC stays hex.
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
    // Narrowing character by character works because the texts in the table are plain ASCII.
    SCOPED_TRACE(testing::Message() << "SID " << std::string(c.text, c.text + std::wcslen(c.text)));
    Sid sid(c.text);
    ASSERT_NE(sid.get(), nullptr);
    EXPECT_TRUE(IsValidSid(sid.get()));
    EXPECT_EQ(GetLengthSid(sid.get()), c.size);
    EXPECT_EQ(TextOf(sid.get()), c.canonical);
  }
}

TEST(Sids, BinaryLayout) {
  // The two sub-authorities show the byte order: 32 is 0x20 and is stored as 20 00 00 00, and 544
  // is 0x220 and is stored as 20 02 00 00.
  Sid sid(L"S-1-5-32-544");
  ASSERT_NE(sid.get(), nullptr);
  // Revision, count, the authority big-endian, sub-authorities little-endian.
  const BYTE expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0};
  ASSERT_EQ(GetLengthSid(sid.get()), sizeof expected);
  EXPECT_EQ(std::memcmp(sid.get(), expected, sizeof expected), 0);

  // Distinct bytes make a swapped order visible. The authority reads 0x123456789ABC from left to
  // right, while the sub-authority 01 02 03 04 is 0x04030201, which is 67305985.
  const BYTE wide[] = {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(TextOf(const_cast<BYTE*>(wide)), L"S-1-0x123456789ABC-67305985");
}

TEST(Sids, MalformedTextsAreRefused) {
  // Several texts miss a limit by one step: 4294967296 is one more than 32 bits hold,
  // 0x1234567890ABC has thirteen hex digits where the six-byte authority has room for twelve, and
  // the long text has sixteen sub-authorities instead of fifteen. BA is the SDDL abbreviation for
  // Administrators, which this conversion doesn't take.
  const wchar_t* const texts[] = {
      L"", L"S", L"S-1", L"S-2-5-18", L"X-1-5-18", L"S-1-5-4294967296", L"S-1-5-a", L"S-1-5--1", L"S-1-5-18-",
      L"S-1-0x1234567890ABC-1", L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", L"BA",
  };
  for (const wchar_t* text : texts) {
    SCOPED_TRACE(testing::Message() << "SID " << std::string(text, text + std::wcslen(text)));
    // A pointer value that no allocation returns. Finding it unchanged after the call proves that
    // a failed conversion leaves the output alone.
    PSID sid = reinterpret_cast<PSID>(1);
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    EXPECT_EQ(sid, reinterpret_cast<PSID>(1));
  }
  const BYTE badRevision[] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(IsValidSid(const_cast<BYTE*>(badRevision)));
  // The header claims sixteen sub-authorities but the array ends after the authority, so the SID
  // has to be refused by its count, before anything behind the header is read.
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

  // Room for one sub-authority, while the Administrators SID has two and needs 16 bytes.
  BYTE small[12];
  EXPECT_FALSE(CopySid(sizeof small, small, admins.get()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  BYTE room[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(CopySid(sizeof room, room, admins.get()));
  EXPECT_TRUE(EqualSid(room, admins.get()));
}

// Each type goes through three calls: without a buffer, with one byte too few, and with enough
// room. All three must report the exact size.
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
    // A failed call writes the needed size over this value, which is why it is checked afterwards
    // and set again before the next call.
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
  // A domain SID is refused even with a type that works without one, so the argument isn't
  // silently ignored.
  Sid domain(L"S-1-5-21-1-2-3");
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, domain.get(), buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  size = sizeof buffer;
  // This type value isn't among those the layer makes. The buffer is big enough, so the size can't
  // be the cause of the failure.
  EXPECT_FALSE(CreateWellKnownSid(static_cast<WELL_KNOWN_SID_TYPE>(1), nullptr, buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Sids, CreateWellKnownSidIsExported) {
  // The lookup by library and function name must return the very address that a direct call in
  // this program uses.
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

// Looks a SID text up and fills result on success. On failure it returns false and leaves the last
// error for the caller to check. A text that isn't a SID fails the same way, but with the error of
// the conversion.
bool LookupSid(const std::wstring& text, LookedUp& result) {
  Sid sid(text.c_str());
  WCHAR name[64];
  WCHAR domain[64];
  DWORD nameSize = 64;
  DWORD domainSize = 64;
  if (!sid.get() || !LookupAccountSidW(nullptr, sid.get(), name, &nameSize, domain, &domainSize, &result.use))
    return false;
  // After a successful call the sizes count the characters without the NUL, so they serve directly
  // as string lengths.
  result.name.assign(name, nameSize);
  result.domain.assign(domain, domainSize);
  return true;
}

TEST(Accounts, LookupAccountSidNamesUsersGroupsAndWellKnownAccounts) {
  platform::testing::WriteFixtureAccounts();
  const std::wstring computer = platform::ComputerName();
  // The built-in names have fixed domains, while fixture users and groups belong to the computer.
  // Group 0 is an ordinary group named root there, unlike the user root, whose SID is S-1-5-18 and
  // whose name is SYSTEM.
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
  // Two ways to have no name: a uid on this machine without an account, and a SID with a foreign
  // machine prefix.
  LookedUp nobody;
  EXPECT_FALSE(LookupSid(platform::UserSidString(4711), nobody));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
  EXPECT_FALSE(LookupSid(L"S-1-5-21-1-2-3-1001", nobody));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
}

TEST(Accounts, LookupAccountSidSizeProtocol) {
  Sid sid(L"S-1-5-32-544");
  // With sizes of 0 the call fails and reports both sizes including the NUL. The buffers below are
  // made from exactly these numbers.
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
  // After success the NUL is no longer counted: 15 for the buffer becomes 14 for the text.
  EXPECT_EQ(nameSize, 14u);
  EXPECT_STREQ(name.data(), L"Administrators");
  // The sizes now lack the NULs and would be too small for these names, yet the expected error
  // concerns the system name. The other computer has to be refused before the sizes are looked at.
  EXPECT_FALSE(LookupAccountSidW(L"OTHERBOX", sid.get(), name.data(), &nameSize, domain.data(), &domainSize, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Accounts, LookupAccountNameFindsTheSameSids) {
  platform::testing::WriteFixtureAccounts();
  const std::wstring computer = platform::ComputerName();
  // A bare name is searched among users and groups; root gives the user's SID, S-1-5-18, and not
  // that of the group root. Built-in names match without regard to case.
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
    // An ASSERT, because the sizes reported by this failing call are used to allocate the buffers
    // below.
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> sid(sidSize);
    std::vector<WCHAR> domain(domainSize);
    ASSERT_TRUE(
        LookupAccountNameW(nullptr, c.account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use));
    EXPECT_EQ(TextOf(sid.data()), c.sid);
    EXPECT_EQ(std::wstring(domain.data(), domainSize), c.domain);
    EXPECT_EQ(use, c.use);
  }
  // carol has no account, and OTHERBOX isn't this computer. Ann differs from ann only in case, and
  // the names of Unix accounts must match exactly, unlike the built-in names above.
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
  // One byte less than the array is offered, so the zero at its end stays even if the host name is
  // cut off.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected(host);
  // The computer name is the part before the first dot, cut to the NetBIOS limit and put in upper
  // case: web01.lan becomes WEB01. Without a dot, find returns npos and the whole name is kept.
  expected = expected.substr(0, expected.find('.')).substr(0, MAX_COMPUTERNAME_LENGTH);
  for (char& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = 1;
  EXPECT_FALSE(GetComputerNameW(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  // The failing call counts the NUL, while the successful one below gives the bare length, which
  // is then used to build the string.
  EXPECT_EQ(size, expected.size() + 1);
  size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::wstring(name, size), std::wstring(expected.begin(), expected.end()));

  // GetUserNameW counts the NUL in both cases, so SYSTEM gives 7 for the short buffer and again
  // after success. The size has to be set again between the calls because each one overwrites it.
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
  // GetUserNameExW leaves the NUL out after success: 12 characters for NT AUTHORITY, the backslash
  // and 6 for SYSTEM make 19.
  EXPECT_EQ(samSize, 19u);
  samSize = UNLEN + 1;
  EXPECT_FALSE(GetUserNameExW(NameDisplay, user, &samSize));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// ---------------------------------------------------------------------------
// Tokens

TEST(Tokens, RootsTokenUserGroupsAndPrivileges) {
  REQUIRE_ROOT();
  platform::ScopedHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out()));
  EXPECT_EQ(TokenUserSid(token.Get()), L"S-1-5-18");
  const std::vector<std::wstring> groups = TokenGroupSids(token.Get());
  // The group expected here is that of the running process, so the test doesn't assume that root's
  // group is 0.
  EXPECT_TRUE(Contains(groups, platform::GroupSidString(getegid())));
  EXPECT_TRUE(Contains(groups, L"S-1-5-32-544"));
  EXPECT_TRUE(Contains(groups, L"S-1-5-32-545"));

  // Root holds every privilege the layer knows; none is enabled yet.
  const std::vector<std::pair<DWORD, DWORD>> expected = {{7, 0}, {8, 0}, {17, 0}, {18, 0}, {19, 0}};
  // Order and attributes are compared too. A privilege left enabled by an earlier test in the same
  // process would show up here as an attribute other than 0.
  EXPECT_EQ(TokenPrivilegeList(token.Get()), expected);
}

TEST(Tokens, LookupPrivilegeValueGivesTheFixedLuids) {
  const struct {
    const wchar_t* name;
    DWORD luid;
  } cases[] = {{SE_TCB_NAME, 7}, {SE_SECURITY_NAME, 8}, {SE_BACKUP_NAME, 17},
               {SE_RESTORE_NAME, 18}, {SE_SHUTDOWN_NAME, 19}, {L"sebackupprivilege", 17}};
  for (const auto& c : cases) {
    // Both halves start with values that differ from the expected ones, so a call that wrote only
    // the low part would be noticed.
    LUID luid = {0xFFFF, -1};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, c.name, &luid));
    EXPECT_EQ(luid.LowPart, c.luid);
    EXPECT_EQ(luid.HighPart, 0);
  }
  LUID luid;
  // A real Windows privilege that isn't among those the layer knows.
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

TEST(Tokens, EnabledPrivilegesAreSharedByProcessTokenHandlesOnly) {
  REQUIRE_ROOT();
  platform::ScopedHandle first;
  platform::ScopedHandle second;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, first.Out()));
  // Opened without TOKEN_ADJUST_PRIVILEGES on purpose: this handle must see changes made through
  // the first one but not be able to make any.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, second.Out()));
  platform::ScopedHandle copy;
  // The copy is taken while the backup privilege is still disabled. It has its own state from then
  // on, so enabling the privilege through first must not reach it.
  ASSERT_TRUE(
      DuplicateTokenEx(second.Get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, copy.Out()));

  EXPECT_EQ(SetPrivilege(first.Get(), SE_BACKUP_NAME, true), static_cast<DWORD>(ERROR_SUCCESS));
  // A privilege missing from the token counts as not enabled.
  auto enabled = [](HANDLE token, DWORD luid) {
    for (const auto& entry : TokenPrivilegeList(token))
      if (entry.first == luid) return (entry.second & SE_PRIVILEGE_ENABLED) != 0;
    return false;
  };
  EXPECT_TRUE(enabled(first.Get(), 17));
  EXPECT_TRUE(enabled(second.Get(), 17));
  EXPECT_FALSE(enabled(copy.Get(), 17));
  EXPECT_FALSE(enabled(first.Get(), 18));

  // Unknown to the token: the rest is still applied.
  TOKEN_PRIVILEGES unknown = {};
  unknown.PrivilegeCount = 1;
  // The token lists the low parts 7, 8, 17, 18 and 19, so 20 can't be assigned.
  unknown.Privileges[0].Luid = LUID{20, 0};
  unknown.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // The call itself succeeds although nothing was changed; ERROR_NOT_ALL_ASSIGNED is the one sign
  // of it.
  ASSERT_TRUE(AdjustTokenPrivileges(first.Get(), FALSE, &unknown, sizeof unknown, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));

  // Besides checking the way back, this restores the process-wide state that tests running later
  // in this process start from.
  EXPECT_EQ(SetPrivilege(first.Get(), SE_BACKUP_NAME, false), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(enabled(second.Get(), 17));

  // A handle without the right to adjust is refused.
  EXPECT_EQ(SetPrivilege(second.Get(), SE_BACKUP_NAME, true), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Tokens, NobodysTokenHasNoAdministratorsAndCantEnableBackup) {
  // Both texts are made in the parent and captured by the lambda, so the child compares its token
  // with values worked out before it changed its identity.
  const std::wstring nobodySid = platform::UserSidString(kNobodyUid);
  const std::wstring nogroupSid = platform::GroupSidString(kNogroup);
  // The lambda returns at the first check that doesn't hold, and its text names that check. The
  // gtest macros aren't used here, since a failure recorded in the child wouldn't reach the
  // parent's results.
  const int status = RunAsNobody([&]() -> std::string {
    platform::ScopedHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES | TOKEN_DUPLICATE, token.Out()))
      return "OpenProcessToken";
    if (TokenUserSid(token.Get()) != nobodySid) return "TokenUser";
    const std::vector<std::wstring> groups = TokenGroupSids(token.Get());
    if (!Contains(groups, nogroupSid) || !Contains(groups, L"S-1-5-32-545")) return "TokenGroups";
    if (Contains(groups, L"S-1-5-32-544")) return "Administrators in TokenGroups";
    if (!TokenPrivilegeList(token.Get()).empty()) return "TokenPrivileges is not empty";
    if (platform::HoldsBackupPrivilege()) return "HoldsBackupPrivilege";
    if (SetPrivilege(token.Get(), SE_BACKUP_NAME, true) != static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED))
      return "enabling SeBackupPrivilege was not refused with ERROR_NOT_ALL_ASSIGNED";
    if (!TokenPrivilegeList(token.Get()).empty()) return "TokenPrivileges after the refusal";

    Sid admins(L"S-1-5-32-544");
    Sid users(L"S-1-5-32-545");
    // Each check expects the call to change or confirm this value: it starts as TRUE where FALSE
    // is expected, so an output left untouched counts as a failure.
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
  platform::ScopedHandle primary;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, primary.Out()));
  Sid admins(L"S-1-5-32-544");
  // Root is no member of Backup Operators, though its token holds the backup privilege. Membership
  // and privileges are separate questions.
  Sid backup(L"S-1-5-32-551");
  BOOL member = FALSE;
  // A primary token is refused even though it belongs to the calling process. It first has to be
  // duplicated as an impersonation token, or a null token passed to ask about the caller.
  EXPECT_FALSE(CheckTokenMembership(primary.Get(), admins.get(), &member));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));

  platform::ScopedHandle duplicate;
  // The identification level is enough, since the check only reads the token's groups.
  ASSERT_TRUE(DuplicateTokenEx(primary.Get(), TOKEN_QUERY, nullptr, SecurityIdentification, TokenImpersonation,
                               duplicate.Out()));
  ASSERT_TRUE(CheckTokenMembership(duplicate.Get(), admins.get(), &member));
  EXPECT_TRUE(member);
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins.get(), &member));
  EXPECT_TRUE(member);
  ASSERT_TRUE(CheckTokenMembership(nullptr, backup.get(), &member));
  EXPECT_FALSE(member);
}

TEST(Tokens, UserTokensTakeGroupsFromTheAccounts) {
  platform::testing::WriteFixtureAccounts();
  // ann is in the Administrators group and in staff, bob in staff only. 4711 has no account but
  // still gets a token, with the given group and Users.
  const struct {
    uid_t uid;
    bool administrator;
    bool staff;
  } cases[] = {{platform::testing::kAnnUid, true, true}, {platform::testing::kBobUid, false, true}, {4711, false, false}};
  Sid admins(L"S-1-5-32-544");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.uid);
    platform::ScopedHandle token;
    *token.Out() = platform::CreateUserToken(c.uid, c.uid);
    ASSERT_NE(token.Get(), nullptr);
    EXPECT_EQ(TokenUserSid(token.Get()), platform::UserSidString(c.uid));
    const std::vector<std::wstring> groups = TokenGroupSids(token.Get());
    EXPECT_TRUE(Contains(groups, platform::GroupSidString(c.uid)));
    EXPECT_EQ(Contains(groups, platform::GroupSidString(platform::testing::kStaffGid)), c.staff);
    EXPECT_EQ(Contains(groups, L"S-1-5-32-544"), c.administrator);
    EXPECT_TRUE(Contains(groups, L"S-1-5-32-545"));
    // Starts as the opposite of the expected answer, so a call that succeeds without writing the
    // result is caught.
    BOOL member = !c.administrator;
    // The token is passed without being duplicated first, so it must count as an impersonation
    // token; a primary one fails with ERROR_NO_IMPERSONATION_TOKEN.
    ASSERT_TRUE(CheckTokenMembership(token.Get(), admins.get(), &member));
    EXPECT_EQ(member != FALSE, c.administrator);
    // Another user's token holds no privilege of this process's.
    EXPECT_TRUE(TokenPrivilegeList(token.Get()).empty());
  }
}

TEST(Tokens, TokensAreHandlesButNotWaitable) {
  platform::ScopedHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out()));
  // A token is a valid handle but has no signalled state, so waiting and setting an event both
  // have to fail instead of treating it as some other object.
  EXPECT_EQ(WaitForSingleObject(token.Get(), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(token.Get()));
  // Takes the handle out of its owner, because it is closed by hand below and the destructor would
  // otherwise close it again.
  HANDLE raw = token.Release();
  EXPECT_TRUE(CloseHandle(raw));
  DWORD needed = 0;
  // The closed value is used again on purpose: both the query and the second close must recognise
  // it as stale.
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
  platform::ScopedHandle token;
  // Holds only if the thread isn't impersonating, so tests that ran earlier on this thread must
  // have reverted.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.Out()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

// ---------------------------------------------------------------------------
// Impersonation

TEST(Impersonation, SwitchesTheThreadsUserHiveAndFileOwnerOnly) {
  REQUIRE_ROOT();
  // nobody has to be able to pass through the machine root to reach the shared directory and the
  // registry's files.
  ASSERT_EQ(chmod(platform::MachineRootPath().c_str(), 0755), 0);
  const std::wstring nobodySid = platform::UserSidString(kNobodyUid);
  const std::string shared = platform::EnsureMachineRootDirectory("shared", 01777);
  ASSERT_FALSE(shared.empty());
  // Sets the mode outright, since the umask, or a directory that already existed, could have left
  // it narrower. World-writable with the sticky bit lets nobody create files here.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  // The registry's directories are there before the user comes.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  platform::ScopedHandle user;
  *user.Out() = platform::CreateUserToken(kNobodyUid, kNogroup);
  ASSERT_NE(user.Get(), nullptr);
  // From here to RevertToSelf this thread works as nobody, in file access as well as in the
  // registry.
  ASSERT_TRUE(ImpersonateLoggedOnUser(user.Get()));
  EXPECT_EQ(platform::CurrentUserSidString(), nobodySid);

  platform::ScopedHandle thread;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, thread.Out()));
  EXPECT_EQ(TokenUserSid(thread.Get()), nobodySid);

  // HKCU is nobody's hive now, for this thread only.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Written through HKEY_CURRENT_USER as nobody and read back as root through HKEY_USERS, to prove
  // which hive it went to.
  const DWORD mark = 42;
  EXPECT_EQ(RegSetValueExW(key, L"Mark", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mark), sizeof mark),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::wstring otherThreadSid;
  // A new thread starts with the identity of the process, not with that of the thread that made
  // it. The join comes before the text is read, so the two threads don't touch it at the same
  // time.
  std::thread([&] { otherThreadSid = platform::CurrentUserSidString(); }).join();
  EXPECT_EQ(otherThreadSid, L"S-1-5-18");

  // Files the thread makes are nobody's, and root's privileges don't apply.
  const std::string asUser = shared + "/as-user";
  // O_EXCL makes sure that the file is created now. A file left over from before could have
  // another owner and would say nothing about this thread.
  const int fd = open(asUser.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // Root could open this file for writing, so a failure shows that the file system sees nobody.
  EXPECT_LT(open(platform::MachineRootFile("machine.sid").c_str(), O_WRONLY), 0);
  EXPECT_FALSE(platform::HoldsBackupPrivilege());

  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(platform::CurrentUserSidString(), L"S-1-5-18");
  platform::ScopedHandle none;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, none.Out()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_TRUE(platform::HoldsBackupPrivilege());

  struct stat status;
  // Checked after the return to root, when the owner and group have to be those of the
  // impersonated token.
  ASSERT_EQ(stat(asUser.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobodyUid);
  EXPECT_EQ(status.st_gid, kNogroup);

  // The value is in nobody's hive and not in root's.
  DWORD value = 0;
  DWORD size = sizeof value;
  // Opened as root now, so the same path leads to another hive. The key made at the start doesn't
  // count here, as it is under HKEY_LOCAL_MACHINE.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Probe", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // HKEY_USERS names a hive by its user's SID, which reaches nobody's hive without impersonating
  // again.
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (nobodySid + L"\\Software\\Probe").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, L"Mark", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, mark);
  RegCloseKey(key);
}

TEST(Impersonation, AnotherUserNeedsTheRightToSwitch) {
  const std::wstring rootSid = L"S-1-5-18";
  const int status = RunAsNobody([&]() -> std::string {
    platform::ScopedHandle root;
    *root.Out() = platform::CreateUserToken(0, 0);
    // Making a token for root is allowed even for nobody; the refusal has to come when the thread
    // tries to take it on.
    if (!root.Get()) return "CreateUserToken";
    if (ImpersonateLoggedOnUser(root.Get())) return "nobody impersonated root";
    if (GetLastError() != static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD)) return "wrong error";
    // A refused call must also leave the thread's identity as it was, not just return an error.
    if (platform::CurrentUserSidString() == rootSid) return "the thread became root";
    // Its own identity is always allowed.
    platform::ScopedHandle self;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, self.Out())) return "OpenProcessToken";
    if (!ImpersonateLoggedOnUser(self.Get())) return "impersonating itself";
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
  platform::ScopedHandle ann;
  *ann.Out() = platform::CreateUserToken(platform::testing::kAnnUid, platform::testing::kAnnUid);
  ASSERT_TRUE(ImpersonateLoggedOnUser(ann.Get()));
  WCHAR name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  EXPECT_TRUE(GetUserNameW(name, &size));
  EXPECT_STREQ(name, L"ann");
  // Too small on purpose. GetUserNameExW reports this with ERROR_MORE_DATA, where GetUserNameW
  // uses ERROR_INSUFFICIENT_BUFFER, and the size it gives back includes the NUL.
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
  // A null token means the identity of the calling thread, which is ann's here. The answer comes
  // from the fixture's groups and not from root's.
  EXPECT_TRUE(CheckTokenMembership(nullptr, admins.get(), &member));
  EXPECT_TRUE(member);
  // Later tests run on this same thread and would go on as ann without it.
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
  // Two equal blocks of 64 random bytes are practically impossible, so equality means that the
  // buffers weren't filled or got the same data.
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  ASSERT_TRUE(CryptReleaseContext(provider, 0));
  // The provider was released just before, so its value must no longer be accepted, neither for
  // random bytes nor for a second release.
  EXPECT_FALSE(CryptGenRandom(provider, sizeof first, first));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  EXPECT_FALSE(CryptReleaseContext(provider, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST(Crypt, AcquireContextFlagsAndContainers) {
  HCRYPTPROV provider = 0;
  // The steps run in order and build on each other. Opening Backup fails until the fifth row
  // creates it; after that creating it again gives NTE_EXISTS and opening it works. The machine's
  // key sets and the unnamed container are kept apart from it, so both are still missing
  // afterwards. The test needs to start with none of these containers present.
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
      // Releasing the provider doesn't remove the container, which is what lets the next steps
      // find it.
      EXPECT_TRUE(CryptReleaseContext(provider, 0));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), steps[i].error);
    }
  }
}

TEST(LocalMemory, FixedBlocksForLocalFree) {
  // LPTR asks for a fixed block filled with zeros, which the loop checks byte by byte.
  auto* zeroed = static_cast<BYTE*>(LocalAlloc(LPTR, 32));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  // A size of 0 still gives a real pointer, so callers can tell it from a failed allocation, and
  // it must be freed like any other.
  HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  LocalFree(empty);
  // Movable memory is reached through a handle and a lock instead of a plain pointer, and is
  // refused.
  EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE, 16), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// ---------------------------------------------------------------------------
// Access lists of files

constexpr DWORD kRead = FILE_GENERIC_READ;
// One set of rights for each of the mode bits r, w and x. The sets share some standard rights, so
// they are combined with OR and not added.
constexpr DWORD kWrite = FILE_GENERIC_WRITE;
constexpr DWORD kExecute = FILE_GENERIC_EXECUTE;
// The owner may read and change the access list whatever the mode says, so these rights appear in
// the owner's entry even for mode 0000.
constexpr DWORD kOwnerAlways = 0x00060000u;  // READ_CONTROL | WRITE_DAC


// A file of the given owner, group and mode in a fresh test directory.
std::string MakeFile(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
  const std::string path = platform::testing::MakeTestDirectory("acl") + "/" + name;
  // If this fails, chown fails on the missing file and the caller gets the empty path.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
  // The owner is set first, because changing it may clear the set-user-ID and set-group-ID bits.
  // The chmod after it gives the exact mode, whatever the umask was.
  if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0) return std::string();
  return path;
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  // The mask keeps the set-ID and sticky bits along with the permissions. 0xFFFF is larger than
  // 07777, so a failed stat can't match an expected mode.
  return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xFFFF;
}

// One entry of an access list in a form that can be compared and kept after the list itself is
// freed. Type 0 in the tables is ACCESS_ALLOWED_ACE_TYPE.
struct AceText {
  BYTE type;
  DWORD mask;
  std::wstring sid;
  bool operator==(const AceText& other) const {
    return type == other.type && mask == other.mask && sid == other.sid;
  }
};

// The list must not be null. Each entry is read with the layout of an allowing entry: header,
// mask, then the SID in place.
std::vector<AceText> AclEntries(const ACL* acl) {
  std::vector<AceText> entries;
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(base + offset);
    entries.push_back(AceText{ace->Header.AceType, ace->Mask, TextOf(const_cast<DWORD*>(&ace->SidStart))});
    // Entries have different lengths because their SIDs do, so each one states its own size. With
    // a 12-byte SID such as S-1-1-0 an entry takes 8 + 12 = 20 bytes.
    offset += ace->Header.AceSize;
  }
  return entries;
}

// The DACL of a file as text, through GetNamedSecurityInfoW.
bool FileDacl(const std::string& path, std::vector<AceText>& entries, std::wstring* owner = nullptr,
              std::wstring* group = nullptr) {
  // These three pointers lead into the descriptor and have no memory of their own. Everything is
  // copied out as text before the descriptor is freed, and nothing else is freed.
  PSID ownerSid = nullptr;
  PSID groupSid = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetNamedSecurityInfoW(WindowsPathOf(path).c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &ownerSid, &groupSid, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return false;
  entries = AclEntries(dacl);
  if (owner) *owner = TextOf(ownerSid);
  if (group) *group = TextOf(groupSid);
  LocalFree(descriptor);
  return true;
}

// Applies entries to the file's current DACL through SetEntriesInAclW and
// SetNamedSecurityInfoW; returns the latter's result.
DWORD ChangeFileDacl(const std::string& path, std::vector<EXPLICIT_ACCESS_W> changes, bool startEmpty = false) {
  // Stays null with startEmpty, and the new list then consists of the given entries alone.
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Not const, because SetNamedSecurityInfoW takes a pointer to writable characters.
  std::wstring name = WindowsPathOf(path);
  if (!startEmpty && GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &current, nullptr, &descriptor) != ERROR_SUCCESS)
    return 0xFFFFFFFFu;
  PACL changed = nullptr;
  DWORD error = SetEntriesInAclW(static_cast<ULONG>(changes.size()), changes.data(), current, &changed);
  // If the list can't be built, the file isn't touched and that error is returned, so a caller
  // that sees an error can't tell which of the two calls refused.
  if (error == ERROR_SUCCESS)
    error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, changed,
                                  nullptr);
  LocalFree(changed);
  // This also ends the life of current, which points into the descriptor. Both pointers may be
  // null here, which LocalFree accepts.
  LocalFree(descriptor);
  return error;
}

// The entry keeps the account pointer and not a copy, so the text has to outlive it; the tests
// pass literals. The account is given by name, which means it is looked up when the entry is
// applied.
EXPLICIT_ACCESS_W Entry(ACCESS_MODE mode, DWORD rights, const wchar_t* account, DWORD inheritance = NO_INHERITANCE) {
  EXPLICIT_ACCESS_W entry = {};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = mode;
  entry.grfInheritance = inheritance;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  entry.Trustee.ptstrName = const_cast<LPWSTR>(account);
  return entry;
}

TEST(FileAccess, DaclReportsOwnerGroupAndMode) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  const std::wstring ann = platform::UserSidString(platform::testing::kAnnUid);
  const std::wstring staff = platform::GroupSidString(platform::testing::kStaffGid);
  // A class without any bits gets no entry: 0640 lists nothing for Everyone, and 0604 leaves the
  // group out. The owner has an entry in each case, for the rights that don't depend on the mode.
  // Entries come in the order owner, group, Everyone.
  const struct {
    mode_t mode;
    std::vector<AceText> expected;
  } cases[] = {
      {0640, {{0, kRead | kWrite | kOwnerAlways, ann}, {0, kRead, staff}}},
      {0755, {{0, kRead | kWrite | kExecute | kOwnerAlways, ann}, {0, kRead | kExecute, staff},
              {0, kRead | kExecute, L"S-1-1-0"}}},
      {0000, {{0, kOwnerAlways, ann}}},
      {0604, {{0, kRead | kWrite | kOwnerAlways, ann}, {0, kRead, L"S-1-1-0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode);
    const std::string path = MakeFile("report", platform::testing::kAnnUid, platform::testing::kStaffGid, c.mode);
    ASSERT_FALSE(path.empty());
    std::vector<AceText> entries;
    std::wstring owner;
    std::wstring group;
    ASSERT_TRUE(FileDacl(path, entries, &owner, &group));
    EXPECT_EQ(owner, ann);
    EXPECT_EQ(group, staff);
    EXPECT_TRUE(entries == c.expected);
  }
}

TEST(FileAccess, ExpressibleChangesBecomeModeBits) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  // GRANT adds to a class and SET replaces it: SET with read for ann turns 0644 into 0444, as the
  // owner's write bit goes. In the case that ends as 0720, full access gives the owner 7 and the
  // write right gives the group 2. Generic rights are accepted as well as the file-specific ones.
  const struct {
    mode_t before;
    std::vector<EXPLICIT_ACCESS_W> changes;
    mode_t after;
  } cases[] = {
      {0640, {Entry(GRANT_ACCESS, GENERIC_READ, L"Everyone")}, 0644},
      {0600, {Entry(GRANT_ACCESS, kRead | kExecute, L"staff")}, 0650},
      {0644, {Entry(REVOKE_ACCESS, 0, L"Everyone")}, 0640},
      {0644, {Entry(SET_ACCESS, kRead, L"ann")}, 0444},
      {0600, {Entry(SET_ACCESS, GENERIC_ALL, L"ann"), Entry(GRANT_ACCESS, GENERIC_WRITE, L"staff")}, 0720},
      // Users stands for the other class, as Everyone does; their rights add up.
      {0640, {Entry(GRANT_ACCESS, GENERIC_READ, L"Users")}, 0644},
      {0600, {Entry(GRANT_ACCESS, GENERIC_READ, L"Everyone"), Entry(GRANT_ACCESS, GENERIC_WRITE, L"BUILTIN\\Users")},
       0606},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const std::string path = MakeFile("change", platform::testing::kAnnUid, platform::testing::kStaffGid, cases[i].before);
    ASSERT_EQ(ChangeFileDacl(path, cases[i].changes), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ModeOf(path), cases[i].after);
  }
}

TEST(FileAccess, WhatModeBitsCantHoldIsRefused) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  // bob is neither the owner nor the group of the file, so there is no class to hold his entry.
  // The single right 0x0001 is less than a whole read set, and full control for the group is more
  // than r, w and x can express.
  const struct {
    const char* what;
    std::vector<EXPLICIT_ACCESS_W> changes;
  } cases[] = {
      {"a denying entry", {Entry(DENY_ACCESS, kWrite, L"staff")}},
      {"another user", {Entry(GRANT_ACCESS, kRead, L"bob")}},
      {"inheritance", {Entry(GRANT_ACCESS, kRead, L"Everyone", SUB_CONTAINERS_AND_OBJECTS_INHERIT)}},
      {"part of a right set", {Entry(GRANT_ACCESS, 0x0001u, L"Everyone")}},
      {"full control for the group", {Entry(GRANT_ACCESS, FILE_ALL_ACCESS, L"staff")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeFile("refused", platform::testing::kAnnUid, platform::testing::kStaffGid, 0640);
    EXPECT_EQ(ChangeFileDacl(path, c.changes), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // A refused change must leave the mode as it was, without applying part of it.
    EXPECT_EQ(ModeOf(path), 0640u);
  }
}

TEST(FileAccess, EmptyDaclsRemoveOrResetPermissions) {
  REQUIRE_ROOT();
  const std::string directory = platform::testing::MakeTestDirectory("reset");
  // The directory's mode is what its contents go back to when their own list is reset, so it is
  // set to a value that differs from those of the file and the folder.
  ASSERT_EQ(chmod(directory.c_str(), 0750), 0);
  const std::string file = directory + "/file";
  const std::string folder = directory + "/folder";
  // Checks both calls at once, since closing the -1 of a failed open fails too.
  ASSERT_EQ(close(open(file.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Includes the set-user-ID bit to show that changes to the access list leave it in place.
  ASSERT_EQ(chmod(file.c_str(), 04604), 0);

  // Room for the header and nothing more, which makes a valid list with no entries.
  BYTE buffer[sizeof(ACL)];
  auto* empty = reinterpret_cast<PACL>(buffer);
  ASSERT_TRUE(InitializeAcl(empty, sizeof buffer, ACL_REVISION));
  // Unprotected, an empty list means that permissions come from the parent's 0750: the folder
  // takes 0750, the file 0640 without the execute bits. Protected, or with neither flag, the empty
  // list is taken literally and grants nothing. The file keeps its 04000 bit either way. The rows
  // run in order on the same two objects.
  const struct {
    std::string path;
    SECURITY_INFORMATION info;
    mode_t after;
  } cases[] = {
      {file, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, 04640},
      {folder, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, 0750},
      {file, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, 04000},
      {folder, DACL_SECURITY_INFORMATION, 0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::wstring name = WindowsPathOf(c.path);
    ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, c.info, nullptr, nullptr, empty, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ModeOf(c.path), c.after);
  }
  std::wstring name = WindowsPathOf(file);
  // A null list isn't an empty one: in Windows it grants everyone full access, and the layer
  // refuses it.
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(InitializeAcl(empty, sizeof(ACL) - 1, ACL_REVISION));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(FileAccess, PrivateGroupRoundTripsThroughTwoEntries) {
  REQUIRE_ROOT();
  platform::testing::WriteFixtureAccounts();
  const std::wstring ann = platform::UserSidString(platform::testing::kAnnUid);
  // The group has the same number as the user, the usual private group of a Unix account.
  const std::string path = MakeFile("private", platform::testing::kAnnUid, platform::testing::kAnnUid, 0640);
  std::vector<AceText> entries;
  ASSERT_TRUE(FileDacl(path, entries));
  // Owner and group share one SID here, so the two entries differ in their rights and position,
  // not in whom they name.
  const std::vector<AceText> expected = {{0, kRead | kWrite | kOwnerAlways, ann}, {0, kRead, ann}};
  EXPECT_TRUE(entries == expected);
  // The list read from the file goes back with both of ann's entries in it. They have to be taken
  // as owner and group again, so that 0640 gains nothing but read for others.
  ASSERT_EQ(ChangeFileDacl(path, {Entry(GRANT_ACCESS, kRead, L"Everyone")}), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ModeOf(path), 0644u);
  // One entry for the shared SID sets both classes.
  ASSERT_EQ(ChangeFileDacl(path, {Entry(SET_ACCESS, kRead | kWrite, L"ann")}, true), static_cast<DWORD>(ERROR_SUCCESS));
  // Read and write for ann count for the owner and the group alike, and with no entry for Everyone
  // the last digit drops to 0.
  EXPECT_EQ(ModeOf(path), 0660u);
}

}  // namespace
