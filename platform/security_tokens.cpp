// Tokens, privileges and impersonation (see security.h): a privilege is a
// set of capabilities, a token a handle of the handle table, and an
// impersonating thread takes on its user's file-system identity.
#include "platform/security.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/handles.h"
#include "platform/security_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using platform::FailWith;
using platform::security::kAdministratorsSid;
using platform::security::kUsersSid;
using platform::security::SidBytesFromText;

// Asks the kernel for the calling thread's capability sets, as pid 0 in the header means the
// caller. Capabilities belong to a thread, so two threads may get different answers. A failed call
// counts as not holding the capability.
bool HasCapability(unsigned capability, bool permitted) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Version 3 splits each set into 32-bit words: capability 21 is bit 21 of word 0, and capability
  // 33 would be bit 1 of word 1.
  const uint32_t set = permitted ? data[capability / 32].permitted : data[capability / 32].effective;
  return (set & (1u << (capability % 32))) != 0;
}

bool HasEffectiveCapability(unsigned capability) { return HasCapability(capability, false); }

// One row ties a Windows privilege to the capabilities that stand for it. A process-backed token
// holds the privilege only when every capability of the row is effective.
struct Privilege {
  const wchar_t* name;
  DWORD luid;
  std::vector<unsigned> capabilities;
};

// The LUIDs are the fixed values Windows gives these privileges.
const Privilege kPrivileges[] = {
    {SE_TCB_NAME, 7, {CAP_SYS_ADMIN}},
    {SE_SECURITY_NAME, 8, {CAP_SYS_ADMIN}},
    {SE_BACKUP_NAME, 17, {CAP_DAC_READ_SEARCH}},
    {SE_RESTORE_NAME, 18, {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER}},
    {SE_SHUTDOWN_NAME, 19, {CAP_SYS_BOOT}},
};
// The row number is also the bit number in TokenState::enabled, so the table can't grow past 32
// rows without widening that mask.
constexpr size_t kPrivilegeCount = sizeof kPrivileges / sizeof kPrivileges[0];

// These pseudo-handles are fixed values compared directly and not looked up in the handle table.
// They are the only process and thread that the Open...Token functions accept.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the primary group first
};

// Collects the effective ids and supplementary groups, primary group first and without repeats:
// egid 100 with groups 100 and 27 gives 100, 27. The order matters, since ImpersonateLoggedOnUser
// compares group lists element by element.
Identity ProcessIdentity() {
  Identity identity;
  identity.uid = geteuid();
  identity.gid = getegid();
  identity.groups.push_back(identity.gid);
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> extra(count > 0 ? static_cast<size_t>(count) : 0);
  // The first call only counted the groups. The list is used only if the second call fills exactly
  // that many entries, otherwise the primary group stands alone.
  if (count > 0 && getgroups(count, extra.data()) == count)
    for (gid_t gid : extra)
      if (std::find(identity.groups.begin(), identity.groups.end(), gid) == identity.groups.end())
        identity.groups.push_back(gid);
  return identity;
}

// The state a token's handles share.
struct TokenState {
  // The process token's identity is the process's at each use; any other
  // token's is fixed when it is made.
  bool processIdentity = false;
  // Meaningful only while processIdentity is false, and set before the state is given to a handle,
  // so it is read without the lock.
  Identity identity;
  // Whether held privileges follow the process's capabilities; else a
  // token of uid 0 holds them all and any other none.
  bool capabilities = false;
  // Guards enabled, the one field that changes after the state has been shared between handles.
  std::mutex lock;
  // A token starts with everything disabled. SE_BACKUP_NAME is row 2, so enabling it sets the
  // value 4.
  uint32_t enabled = 0;  // one bit per row of kPrivileges

  Identity CurrentIdentity() const { return processIdentity ? ProcessIdentity() : identity; }

  // Tells whether the privilege is available to the token, whatever its enabled bit says. For a
  // process-backed token the answer comes from the calling thread's effective set at that moment,
  // so it can change between calls.
  bool Holds(size_t privilege) const {
    if (!capabilities) return identity.uid == 0;
    for (unsigned capability : kPrivileges[privilege].capabilities)
      if (!HasEffectiveCapability(capability)) return false;
    return true;
  }
};

// Each handle object carries its own access rights and type, while the state behind it may be
// shared. A privilege enabled through one handle therefore shows through every other handle on the
// same state.
class Token : public platform::HandleObject {
 public:
  Token(std::shared_ptr<TokenState> state, DWORD access, TOKEN_TYPE type)
      : state_(std::move(state)), access_(access), type_(type) {}
  const std::shared_ptr<TokenState>& State() const { return state_; }
  // Every requested bit must have been granted. A request for TOKEN_QUERY and TOKEN_DUPLICATE
  // together fails if only one of them is present.
  bool Allows(DWORD rights) const { return (access_ & rights) == rights; }
  TOKEN_TYPE Type() const { return type_; }
  // A token is no synchronisation object, on Windows either.
  DWORD WaitError() const override { return ERROR_INVALID_HANDLE; }

 private:
  std::shared_ptr<TokenState> state_;
  DWORD access_;
  TOKEN_TYPE type_;
};

// One state serves the whole process, and the static local is initialised once even if threads
// race here. Privileges enabled on it outlast the handle they were enabled through.
std::shared_ptr<TokenState> ProcessTokenState() {
  static const std::shared_ptr<TokenState> state = [] {
    auto made = std::make_shared<TokenState>();
    made->processIdentity = true;
    made->capabilities = true;
    return made;
  }();
  return state;
}

// The calling thread's impersonation, with what RevertToSelf restores.
struct Impersonation {
  // Null means that the thread isn't impersonating. Holding the state here keeps the impersonation
  // alive after the caller closes the token handle.
  std::shared_ptr<TokenState> token;
  // Stays false when the token's identity equals the process's own: the thread then impersonates,
  // but there is nothing to switch back.
  bool switchedFiles = false;
  std::vector<gid_t> savedGroups;
};
// Kept per thread, so a new thread starts without impersonation even if its creator is
// impersonating.
thread_local Impersonation t_impersonation;

std::shared_ptr<TokenState> EffectiveTokenState() {
  return t_impersonation.token ? t_impersonation.token : ProcessTokenState();
}

// MAXIMUM_ALLOWED becomes every token right; any other request is recorded as it stands. A handle
// opened with TOKEN_QUERY alone is later refused by AdjustTokenPrivileges.
DWORD GrantedAccess(DWORD desired) { return (desired & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS : desired; }

HANDLE NewTokenHandle(std::shared_ptr<TokenState> state, DWORD access, TOKEN_TYPE type) {
  return platform::InsertHandle(std::make_shared<Token>(std::move(state), GrantedAccess(access), type));
}

// The token behind a handle, checked for the rights the caller needs.
std::shared_ptr<Token> TokenFor(HANDLE handle, DWORD rights) {
  // The shared pointer keeps the token alive for the rest of the caller's work, even if another
  // thread closes the handle meanwhile.
  std::shared_ptr<Token> token = platform::LookupHandleAs<Token>(handle);
  if (!token) return FailWith(ERROR_INVALID_HANDLE, nullptr);
  if (!token->Allows(rights)) return FailWith(ERROR_ACCESS_DENIED, nullptr);
  return token;
}

// The SIDs of a token: its user, then its groups (each Linux group, then
// Administrators for uid 0 and members of sudo or wheel, then Users).
std::wstring UserSidOf(const Identity& identity) { return platform::UserSidString(identity.uid); }

// The list is never empty, because the Users SID is always added. Its order is the order in which
// GetTokenInformation reports the groups.
std::vector<std::wstring> GroupSidsOf(const Identity& identity) {
  std::vector<std::wstring> sids;
  for (gid_t gid : identity.groups) sids.push_back(platform::GroupSidString(gid));
  if (platform::security::IsAdministrator(identity.uid, identity.groups)) sids.push_back(kAdministratorsSid);
  sids.push_back(kUsersSid);
  return sids;
}

// Writes an information block: `head` bytes of structure, then the SIDs.
class InformationWriter {
 public:
  // Only a reference to the SIDs is kept, so the vector must outlive the writer and must not
  // change between sizing and writing.
  InformationWriter(size_t head, const std::vector<std::vector<BYTE>>& sids) : head_(head), sids_(sids) {}
  size_t Size() const {
    size_t size = head_;
    for (const auto& sid : sids_) size += sid.size();
    return size;
  }
  // The address at which the i-th SID lands in `base`.
  BYTE* SidAddress(BYTE* base, size_t index) const {
    // SIDs are packed without gaps. With a head of 40 bytes and SIDs of 16 and 12 bytes, they land
    // at offsets 40 and 56, and Size() is 68.
    size_t offset = head_;
    for (size_t i = 0; i < index; ++i) offset += sids_[i].size();
    return base + offset;
  }
  // The block must already have been checked to have room for Size() bytes, as nothing here tests
  // the bounds.
  void WriteSids(BYTE* base) const {
    for (size_t i = 0; i < sids_.size(); ++i) std::memcpy(SidAddress(base, i), sids_[i].data(), sids_[i].size());
  }

 private:
  size_t head_;
  const std::vector<std::vector<BYTE>>& sids_;
};

// Converts in order, so index i in the result matches index i in the texts. One bad text fails the
// whole list, and bytes may then hold the SIDs converted before it.
bool SidBytesOf(const std::vector<std::wstring>& texts, std::vector<std::vector<BYTE>>& bytes) {
  for (const std::wstring& text : texts) {
    std::vector<BYTE> sid;
    if (text.empty() || !SidBytesFromText(text, sid)) return false;
    bytes.push_back(std::move(sid));
  }
  return true;
}

constexpr DWORD kGroupAttributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

bool TokenHasSid(TokenState& state, const std::wstring& text) {
  // One snapshot serves both the user and the group test, so they can't describe two different
  // moments of a process identity.
  const Identity identity = state.CurrentIdentity();
  if (UserSidOf(identity) == text) return true;
  const std::vector<std::wstring> groups = GroupSidsOf(identity);
  return std::find(groups.begin(), groups.end(), text) != groups.end();
}

// The identity of a uid the machine root's own account files leave out, as
// the system's database has it: such a user is still one the kernel checks
// files against. False when that database has no such uid either.
bool SystemIdentityOfUid(uid_t uid, Identity& identity) {
  struct passwd entry;
  struct passwd* found = nullptr;
  // The strings in entry point into this buffer, so it has to live until the last use of pw_name
  // below.
  std::vector<char> text(16384);
  if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small, getgrouplist fails and stores the needed size in count. A user in
  // 70 groups fails with 64 slots, then succeeds after the resize to 70.
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  // Cuts the unused slots off. With 3 groups, 61 zero entries would otherwise remain and read as
  // gid 0, which is root's group.
  groups.resize(static_cast<size_t>(count));
  identity.uid = uid;
  identity.gid = found->pw_gid;
  // The primary group first, as every identity of the layer lists it.
  identity.groups.assign(1, found->pw_gid);
  // getgrouplist includes the primary group in its result, so it is skipped here to keep it from
  // being listed twice.
  for (gid_t gid : groups)
    if (gid != found->pw_gid) identity.groups.push_back(gid);
  return true;
}

// Switches the calling thread's file-system identity to the user's. The
// supplementary groups go first, while the thread still has CAP_SETGID
// (the raw call, since the C library's applies to every thread).
bool SwitchFileIdentity(const Identity& identity, Impersonation& record) {
  // The thread's present groups are saved before anything changes, because both the rollback below
  // and RestoreFileIdentity need them. If they can't be read, the switch is refused with nothing
  // altered.
  const int count = getgroups(0, nullptr);
  record.savedGroups.assign(count > 0 ? static_cast<size_t>(count) : 0, 0);
  if (count > 0 && getgroups(count, record.savedGroups.data()) != count) return false;
  if (syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0) return false;
  setfsgid(identity.gid);
  setfsuid(identity.uid);
  // setfsuid and setfsgid report no failure: read the identity back.
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != identity.uid ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != identity.gid) {
    // One of the two ids may have changed although the other did not, so both are set back to the
    // effective ids and the saved groups are reapplied.
    setfsuid(geteuid());
    setfsgid(getegid());
    syscall(SYS_setgroups, record.savedGroups.size(), record.savedGroups.data());
    return false;
  }
  // Set only once the whole switch has been confirmed, so that a later restore acts only on a
  // completed switch.
  record.switchedFiles = true;
  return true;
}

void RestoreFileIdentity(Impersonation& record) {
  if (!record.switchedFiles) return;
  // fsuid back to 0 first: that brings back the file capabilities, among
  // them none needed here, but CAP_SETGID was never dropped.
  setfsuid(geteuid());
  setfsgid(getegid());
  // The raw call again, so that only this thread's groups are put back.
  syscall(SYS_setgroups, record.savedGroups.size(), record.savedGroups.data());
  record.switchedFiles = false;
  record.savedGroups.clear();
}

}  // namespace

namespace platform {

// Gives the impersonated user's uid, or the process's effective uid when the thread has no
// impersonation.
uid_t CurrentUid() {
  if (t_impersonation.token) return t_impersonation.token->CurrentIdentity().uid;
  return geteuid();
}

// Works for a uid without an account too, whose only group is then the given gid. Since
// capabilities stays false, the token holds privileges only if uid is 0.
HANDLE CreateUserToken(uid_t uid, gid_t gid) {
  auto state = std::make_shared<TokenState>();
  state->identity.uid = uid;
  state->identity.gid = gid;
  Account account;
  if (FindAccountByUid(uid, account)) {
    state->identity.groups = security::AccountGroups(account.name, gid);
  } else {
    state->identity.groups.push_back(gid);
  }
  return NewTokenHandle(std::move(state), TOKEN_ALL_ACCESS, TokenImpersonation);
}

// Looks the uid up among the layer's own accounts first and in the system's database second.
// Unlike CreateUserToken it is given no gid to fall back on, so a uid unknown to both is an error.
HANDLE CreateUserTokenOfSid(const std::wstring& sid) {
  uint32_t uid = 0;
  if (!UidFromSidString(sid, uid)) return FailWith(ERROR_NONE_MAPPED, nullptr);
  auto state = std::make_shared<TokenState>();
  Account account;
  if (FindAccountByUid(uid, account)) {
    state->identity.uid = uid;
    state->identity.gid = account.gid;
    state->identity.groups = security::AccountGroups(account.name, account.gid);
  } else if (!SystemIdentityOfUid(uid, state->identity)) {
    return FailWith(ERROR_NONE_MAPPED, nullptr);
  }
  return NewTokenHandle(std::move(state), TOKEN_ALL_ACCESS, TokenImpersonation);
}

// Needs a handle with TOKEN_QUERY, and leaves uid untouched when it returns false.
bool TokenUid(HANDLE handle, uid_t& uid) {
  const std::shared_ptr<Token> token = TokenFor(handle, TOKEN_QUERY);
  if (!token) return false;
  uid = token->State()->CurrentIdentity().uid;
  return true;
}

// Looks at the calling thread's capabilities, not at the enabled bits of a token. This and the
// restore test below repeat the capabilities listed in kPrivileges, so a change to those rows
// belongs here as well.
bool HoldsBackupPrivilege() { return HasEffectiveCapability(CAP_DAC_READ_SEARCH); }

bool HoldsRestorePrivilege() {
  return HasEffectiveCapability(CAP_DAC_OVERRIDE) && HasEffectiveCapability(CAP_CHOWN) &&
         HasEffectiveCapability(CAP_FOWNER);
}

// Impersonating changes the thread's file-system identity, which clears the
// file capabilities from its effective set but leaves them permitted.
bool ProcessHoldsBackupAndRestorePrivileges() {
  return HasCapability(CAP_DAC_READ_SEARCH, true) && HasCapability(CAP_DAC_OVERRIDE, true) &&
         HasCapability(CAP_CHOWN, true) && HasCapability(CAP_FOWNER, true);
}

}  // namespace platform

using platform::security::EqualsIgnoringCase;
using platform::security::OnlyLocalSystem;
using platform::security::TextOfSid;

HANDLE GetCurrentProcess() { return kCurrentProcess; }
HANDLE GetCurrentThread() { return kCurrentThread; }

// Each call makes a new handle, but all of them lead to the one process state.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!token) return FailWith(ERROR_INVALID_PARAMETER);
  if (process != kCurrentProcess) {
    platform::FailUnsupported("OpenProcessToken", "another process's token", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *token = NewTokenHandle(ProcessTokenState(), access, TokenPrimary);
  return *token ? TRUE : FALSE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL /*openAsSelf*/, PHANDLE token) {
  if (!token) return FailWith(ERROR_INVALID_PARAMETER);
  if (thread != kCurrentThread) {
    platform::FailUnsupported("OpenThreadToken", "another thread's token", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Windows callers commonly take ERROR_NO_TOKEN as the cue to open the process token instead, so
  // this case needs its own error code.
  if (!t_impersonation.token) return FailWith(ERROR_NO_TOKEN);
  *token = NewTokenHandle(t_impersonation.token, access, TokenImpersonation);
  return *token ? TRUE : FALSE;
}

// Callers usually call twice, first with no buffer to learn the size and then with one of that
// size. Structures are built locally and copied in, so the buffer needs no particular alignment.
BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS infoClass, LPVOID information, DWORD length,
                         PDWORD returnLength) {
  const std::shared_ptr<Token> token = TokenFor(handle, TOKEN_QUERY);
  if (!token) return FALSE;
  if (!returnLength) return FailWith(ERROR_NOACCESS);
  TokenState& state = *token->State();
  const Identity identity = state.CurrentIdentity();
  auto* base = static_cast<BYTE*>(information);
  // Reports the needed size whether or not the buffer suffices. Each case must call it before its
  // first write, since base may be null until it has returned false.
  auto tooSmall = [&](size_t needed) {
    *returnLength = static_cast<DWORD>(needed);
    if (information && length >= needed) return false;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return true;
  };

  switch (infoClass) {
    case TokenUser: {
      std::vector<std::vector<BYTE>> sids;
      if (!SidBytesOf({UserSidOf(identity)}, sids)) return FALSE;
      const InformationWriter writer(sizeof(TOKEN_USER), sids);
      if (tooSmall(writer.Size())) return FALSE;
      // The pointer leads into the caller's own buffer, just behind the structure. A caller who
      // copies the block elsewhere still has a pointer into the first buffer.
      TOKEN_USER user = {{writer.SidAddress(base, 0), 0}};
      std::memcpy(base, &user, sizeof user);
      writer.WriteSids(base);
      return TRUE;
    }
    case TokenGroups: {
      std::vector<std::vector<BYTE>> sids;
      if (!SidBytesOf(GroupSidsOf(identity), sids)) return FALSE;
      // Counts from the start of the array, because sizeof(TOKEN_GROUPS) already includes one
      // entry. On a 64-bit build three groups need 8 + 3 * 16 = 56 bytes before the first SID.
      const size_t head = offsetof(TOKEN_GROUPS, Groups) + sids.size() * sizeof(SID_AND_ATTRIBUTES);
      const InformationWriter writer(head, sids);
      if (tooSmall(writer.Size())) return FALSE;
      const DWORD count = static_cast<DWORD>(sids.size());
      std::memcpy(base, &count, sizeof count);
      for (size_t i = 0; i < sids.size(); ++i) {
        const SID_AND_ATTRIBUTES entry = {writer.SidAddress(base, i), kGroupAttributes};
        std::memcpy(base + offsetof(TOKEN_GROUPS, Groups) + i * sizeof entry, &entry, sizeof entry);
      }
      writer.WriteSids(base);
      return TRUE;
    }
    case TokenPrivileges: {
      std::vector<LUID_AND_ATTRIBUTES> held;
      {
        std::lock_guard<std::mutex> guard(state.lock);
        for (size_t i = 0; i < kPrivilegeCount; ++i) {
          // A privilege that isn't held is left out altogether, while one that is held but
          // disabled is listed with attributes 0.
          if (!state.Holds(i)) continue;
          const DWORD attributes = (state.enabled & (1u << i)) ? SE_PRIVILEGE_ENABLED : 0;
          held.push_back(LUID_AND_ATTRIBUTES{LUID{kPrivileges[i].luid, 0}, attributes});
        }
      }
      // The entries hold no pointers, so no trailing data follows them. Two held privileges take 4
      // + 2 * 12 = 28 bytes.
      const size_t needed = offsetof(TOKEN_PRIVILEGES, Privileges) + held.size() * sizeof(LUID_AND_ATTRIBUTES);
      if (tooSmall(needed)) return FALSE;
      const DWORD count = static_cast<DWORD>(held.size());
      std::memcpy(base, &count, sizeof count);
      // With nothing held the block is just the count, and an empty vector's data pointer, which
      // may be null, is not passed to memcpy.
      if (!held.empty())
        std::memcpy(base + offsetof(TOKEN_PRIVILEGES, Privileges), held.data(), held.size() * sizeof held[0]);
      return TRUE;
    }
  }
  platform::FailUnsupported("GetTokenInformation", "this information class", ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL CheckTokenMembership(HANDLE handle, PSID sid, PBOOL isMember) {
  if (!isMember) return FailWith(ERROR_INVALID_PARAMETER);
  const std::wstring text = TextOfSid(sid);
  if (text.empty()) return FailWith(ERROR_INVALID_SID);
  std::shared_ptr<TokenState> state;
  // Without a handle the test uses the thread's impersonation, or else the process token. The
  // demand for an impersonation token applies only to handles that are passed in.
  if (!handle) {
    state = EffectiveTokenState();
  } else {
    const std::shared_ptr<Token> token = TokenFor(handle, TOKEN_QUERY);
    if (!token) return FALSE;
    // As on Windows, a primary token must be duplicated first.
    if (token->Type() != TokenImpersonation) return FailWith(ERROR_NO_IMPERSONATION_TOKEN);
    state = token->State();
  }
  *isMember = TokenHasSid(*state, text) ? TRUE : FALSE;
  return TRUE;
}

// Names match without regard to case, and only the rows of kPrivileges are known; any other name
// fails with ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  if (!OnlyLocalSystem("LookupPrivilegeValueW", systemName)) return FALSE;
  if (!name || !luid) return FailWith(ERROR_INVALID_PARAMETER);
  for (const Privilege& privilege : kPrivileges) {
    if (!EqualsIgnoringCase(name, privilege.name)) continue;
    *luid = LUID{privilege.luid, 0};
    return TRUE;
  }
  return FailWith(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE handle, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD /*bufferLength*/,
                           PTOKEN_PRIVILEGES previousState, PDWORD /*returnLength*/) {
  const std::shared_ptr<Token> token = TokenFor(handle, TOKEN_ADJUST_PRIVILEGES);
  if (!token) return FALSE;
  if (previousState) {
    platform::FailUnsupported("AdjustTokenPrivileges", "reporting the previous state", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  TokenState& state = *token->State();
  // Held until the return, so that all changes of one call appear together to GetTokenInformation
  // and DuplicateTokenEx.
  std::lock_guard<std::mutex> guard(state.lock);
  // newState is ignored in this case and may be null, which is why it is checked only afterwards.
  if (disableAll) {
    state.enabled = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!newState) return FailWith(ERROR_INVALID_PARAMETER);
  // A separate pass looks for removals before any bit changes, so a refused request leaves the
  // token as it was.
  for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
    if (newState->Privileges[i].Attributes & SE_PRIVILEGE_REMOVED) {
      platform::FailUnsupported("AdjustTokenPrivileges", "removing a privilege", ERROR_NOT_SUPPORTED);
      return FALSE;
    }
  }
  bool allAssigned = true;
  for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& change = newState->Privileges[i];
    size_t index = kPrivilegeCount;
    for (size_t p = 0; p < kPrivilegeCount; ++p)
      if (change.Luid.HighPart == 0 && change.Luid.LowPart == kPrivileges[p].luid) index = p;
    // An unknown or unheld privilege doesn't stop the rest. Asking for LUIDs 17 and 99 with only
    // 17 held enables bit 2, returns TRUE and sets ERROR_NOT_ALL_ASSIGNED.
    if (index == kPrivilegeCount || !state.Holds(index)) {
      allAssigned = false;
      continue;
    }
    if (change.Attributes & SE_PRIVILEGE_ENABLED)
      state.enabled |= 1u << index;
    else
      state.enabled &= ~(1u << index);
  }
  // Set on full success too, because the return value is TRUE either way and the caller can tell
  // the cases apart only by the last error.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL /*level*/, TOKEN_TYPE type, PHANDLE result) {
  if (!result || (type != TokenPrimary && type != TokenImpersonation)) return FailWith(ERROR_INVALID_PARAMETER);
  if (attributes && attributes->lpSecurityDescriptor) {
    platform::FailUnsupported("DuplicateTokenEx", "a security descriptor for the new token", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const std::shared_ptr<Token> token = TokenFor(existing, TOKEN_DUPLICATE);
  if (!token) return FALSE;
  TokenState& source = *token->State();
  auto copy = std::make_shared<TokenState>();
  // Freezes the identity: processIdentity stays false in the copy, so later changes of the
  // process's ids don't reach it. Privileges of a copied process token still follow the
  // capabilities.
  copy->identity = source.CurrentIdentity();
  copy->capabilities = source.capabilities;
  {
    std::lock_guard<std::mutex> guard(source.lock);
    // Only the source needs locking, as no other thread can see the copy yet. From here on the two
    // sets of enabled bits are independent.
    copy->enabled = source.enabled;
  }
  *result = NewTokenHandle(std::move(copy), access, type);
  return *result ? TRUE : FALSE;
}

BOOL ImpersonateLoggedOnUser(HANDLE handle) {
  const std::shared_ptr<Token> token = platform::LookupHandleAs<Token>(handle);
  if (!token) return FailWith(ERROR_INVALID_HANDLE);
  // TOKEN_QUERY is required together with either of the other two rights. A refusal up to this
  // point leaves an existing impersonation in place.
  if (!token->Allows(TOKEN_QUERY) || !(token->Allows(TOKEN_DUPLICATE) || token->Allows(TOKEN_IMPERSONATE)))
    return FailWith(ERROR_ACCESS_DENIED);
  // Must precede ProcessIdentity and SwitchFileIdentity, which read the thread's current groups:
  // otherwise an earlier user's groups would be saved as the thread's own. If a later step fails,
  // the thread is left without impersonation.
  RevertToSelf();
  const Identity identity = token->State()->CurrentIdentity();
  const Identity self = ProcessIdentity();
  Impersonation record;
  record.token = token->State();
  const bool same = identity.uid == self.uid && identity.gid == self.gid && identity.groups == self.groups;
  // When uid, gid and group list all match, no switch is made and no capability is needed, so an
  // unprivileged process can still impersonate its own token.
  if (!same) {
    if (!HasEffectiveCapability(CAP_SETUID) || !HasEffectiveCapability(CAP_SETGID) ||
        !SwitchFileIdentity(identity, record)) {
      return FailWith(ERROR_PRIVILEGE_NOT_HELD);
    }
  }
  // The record stays local until everything has succeeded, so a failed switch never shows up as an
  // impersonation.
  t_impersonation = std::move(record);
  return TRUE;
}

BOOL RevertToSelf() {
  // Comes before the reset, which would discard the saved groups it needs. Without an active
  // impersonation both steps do nothing and the call still succeeds.
  RestoreFileIdentity(t_impersonation);
  t_impersonation = Impersonation();
  return TRUE;
}
