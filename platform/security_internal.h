// The security area's internals. First, identities in Linux's own terms
// (uids, gids, permission bits) for the rest of the layer and its tests:
// no public header speaks them, so the system above sees only SIDs and
// tokens. Then what the area's files share among themselves.
#pragma once

#include "platform/security.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace platform {

// The uid the calling thread acts as (impersonation included).
uid_t CurrentUid();

// A token for a local user, as a server gets it from a peer's credentials:
// the user's groups from the account database (uid and gid alone when the
// user has no entry). An impersonation token; null with the last error set
// on failure.
HANDLE CreateUserToken(uid_t uid, gid_t gid);

// The uid of a token's user (the handle needs TOKEN_QUERY); false with the
// last error set for anything else.
bool TokenUid(HANDLE token, uid_t& uid);

// A local account of the account database (see security.h).
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string fullName;  // the GECOS field up to its first comma
  std::string home;
};
bool FindAccountByUid(uid_t uid, Account& account);
bool FindAccountByName(const std::string& name, Account& account);
// The gid of a named group of the same database.
bool FindGroupId(const std::string& name, gid_t& gid);
// Every account, in the database's order.
std::vector<Account> ListAccounts();

// The permission bits of a file or directory made with the descriptor (see
// "Security descriptors of new objects" in security.h), for the owner and
// group it gets. ERROR_SUCCESS with `useDefault` set when the descriptor
// has no DACL; otherwise an error, reported as a diagnostic of `function`
// where the request can't be expressed.
DWORD ModeForNewObject(const char* function, PSECURITY_DESCRIPTOR descriptor, uid_t owner, gid_t group,
                       bool& useDefault, mode_t& mode);

namespace security {

// --- Accounts (security_accounts.cpp) ----------------------------------------

struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};
bool FindGroupByGid(gid_t gid, GroupEntry& found);
bool FindGroupByName(const std::string& name, GroupEntry& found);

// The gids of an account: its primary group and every group that lists it.
std::vector<gid_t> AccountGroups(const std::string& name, gid_t primary);

// Whether the identity counts as an administrator: uid 0, or a member of
// sudo or wheel.
bool IsAdministrator(uid_t uid, const std::vector<gid_t>& gids);

// The thread's effective user's account name; uid 0 is SYSTEM. False with
// ERROR_NONE_MAPPED for a uid without an account.
bool CurrentAccountName(std::wstring& name);

// --- SIDs (security_sids.cpp) --------------------------------------------------

constexpr size_t kSidHeaderSize = 8;
constexpr const wchar_t* kAdministratorsSid = L"S-1-5-32-544";
constexpr const wchar_t* kUsersSid = L"S-1-5-32-545";

struct SidParts {
  uint64_t authority = 0;
  std::vector<uint32_t> subAuthorities;
};

size_t SidSize(size_t subAuthorities);
std::vector<BYTE> EncodeSid(const SidParts& parts);
// A binary SID's header is trusted as far as its revision and count go; the
// caller vouches for the rest of the buffer, as Windows assumes.
bool DecodeSid(const void* sid, SidParts& parts);
bool SidBytesFromText(const std::wstring& text, std::vector<BYTE>& bytes);
// The text of a binary SID; empty for an invalid one.
std::wstring TextOfSid(PSID sid);

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b);

// An account as the name lookups see it, with its binary SID.
struct AccountName {
  std::wstring name;
  std::wstring domain;
  SID_NAME_USE use = SidTypeInvalid;
  std::vector<BYTE> sid;
};
// The account a name ("name" or "domain\name") stands for.
bool AccountOfName(const std::wstring& full, AccountName& result);

// True for the local system (a null or empty name); any other computer
// fails as unsupported.
bool OnlyLocalSystem(const char* function, LPCWSTR systemName);

// --- Access lists (security_access.cpp) ------------------------------------
//
// What the access lists of files and of pipes (pipes_security.cpp) share:
// an object is its Linux status, whose owner, group and mode bits its
// access list stands for.

struct FileIdentity {
  std::string path;
  struct stat status;
  std::vector<BYTE> owner;
  std::vector<BYTE> group;
};

// Fills the binary SIDs of the object's owner and group from its status.
DWORD IdentityOf(FileIdentity& file);

// False (unsupported, a diagnostic of `function`) for security information
// other than the owner, the group and the DACL.
bool KnownInformation(SECURITY_INFORMATION info, const char* function);

// The self-relative descriptor of an object's owner, group and mode bits.
DWORD DescribeObject(const FileIdentity& file, SECURITY_INFORMATION info, PSID* owner, PSID* group, PACL* dacl,
                     PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

// The mode a DACL change asks for, checked as SetNamedSecurityInfoW and
// SetSecurityInfo check it.
DWORD ModeOfRequest(const char* function, SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl, PACL sacl,
                    const FileIdentity& file, mode_t& mode);

}  // namespace security
}  // namespace platform
