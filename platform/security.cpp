// Identities and privileges of the layer. See security.h for the mapping.
#include "platform/security.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/descriptors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/root.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/fsuid.h>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

// The narrow spelling checks and writes the text of the file; the wide one lets UidFromSidString
// turn away foreign SIDs before it needs the machine's own prefix.
constexpr const char* kMachineSidStart = "S-1-5-21-";
constexpr const wchar_t* kMachineSidStartWide = L"S-1-5-21-";
// "S-1-5-21-" and three numbers of at most ten digits with their dashes, a
// line end: anything longer is not a file this code wrote.
constexpr size_t kMaxMachineSidFileSize = 64;

// Parses a decimal number of at most 32 bits, no sign, no leading zeros
// (so that each SID has exactly one spelling).
template <typename Char>
bool ParseNumber(const Char* text, size_t length, uint32_t& value) {
  // Ten digits are the most a 32-bit number has, and they keep the 64-bit sum far from
  // overflowing. "0" and "4294967295" pass, while "007" and "4294967296" are refused, the latter
  // by the range check after the loop.
  if (length == 0 || length > 10 || (length > 1 && text[0] == '0')) return false;
  uint64_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (result > UINT32_MAX) return false;
  // Written only on success, so a caller's variable keeps its old content when the text is
  // refused.
  value = static_cast<uint32_t>(result);
  return true;
}

// Checks the machine SID file's text ("S-1-5-21-a-b-c\n") and returns the
// prefix without the line end, or an empty text when it is malformed.
std::string ParseMachineSidFile(const std::string& text) {
  std::string prefix = text;
  // The line end marks a complete text: a file that was cut short lacks it and is refused.
  if (prefix.empty() || prefix.back() != '\n') return std::string();
  prefix.pop_back();
  const size_t start = std::char_traits<char>::length(kMachineSidStart);
  if (prefix.compare(0, start, kMachineSidStart) != 0) return std::string();
  size_t pos = start;
  // The first two numbers end at a dash and the third at the end of the text. In
  // "S-1-5-21-1-2-3-4" the third part is thus "3-4", whose dash ParseNumber refuses, so a fourth
  // number can't slip in.
  for (int part = 0; part < 3; ++part) {
    const size_t end = part < 2 ? prefix.find('-', pos) : prefix.size();
    uint32_t ignored = 0;
    // The test for a missing dash has to come first, since the length passed to ParseNumber is
    // computed from `end`.
    if (end == std::string::npos || !ParseNumber(prefix.data() + pos, end - pos, ignored)) return std::string();
    pos = end + 1;
  }
  return prefix;
}

// Reads the machine SID file. Returns false with errno ENOENT when there is
// none yet; a file that exists but is malformed is ERROR_INVALID_DATA and is
// never replaced, since users' SIDs (and their hives) depend on it.
bool ReadMachineSid(const std::string& path, std::string& prefix, DWORD& error) {
  // With O_NOFOLLOW a symbolic link under this name makes the open fail instead of being read
  // through.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // MachineSidPrefix takes ERROR_FILE_NOT_FOUND from here as its cue to create the file; any
    // other error makes it give up.
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  // One byte more than the limit, so that an overlong file shows as a length of 65 and is refused
  // rather than read as if it ended at the limit.
  char buffer[kMaxMachineSidFileSize + 1];
  size_t length = 0;
  while (length < sizeof buffer) {
    const ssize_t got = read(fd, buffer + length, sizeof buffer - length);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does; what was read up to then still
    // has to parse as a whole text.
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(fd);
  prefix = length <= kMaxMachineSidFileSize ? ParseMachineSidFile(std::string(buffer, length)) : std::string();
  if (prefix.empty()) {
    ReportDiagnostic(("the machine SID file " + path + " is malformed; it is left as it is").c_str());
    error = ERROR_INVALID_DATA;
    return false;
  }
  return true;
}

// Draws a new machine SID and publishes it unless another process was
// first: the text goes into a private temporary file, which is then hard
// linked under the final name. link() fails when the name exists, so the
// file appears whole or not at all and the first publisher wins.
bool CreateMachineSid(const std::string& path, DWORD& error) {
  // Twelve random bytes make the three numbers. The loop goes on after a signal or a short answer
  // until all of them are filled.
  uint32_t numbers[3];
  size_t got = 0;
  while (got < sizeof numbers) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(numbers) + got, sizeof numbers - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Win32ErrorFromErrno(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  char text[kMaxMachineSidFileSize];
  // At most 42 characters (9 for the start, 30 digits, 2 dashes, the line end), so the text can't
  // be cut at 64. %u prints no leading zeros, which ParseNumber would refuse on reading back.
  std::snprintf(text, sizeof text, "%s%u-%u-%u\n", kMachineSidStart, numbers[0], numbers[1], numbers[2]);

  // The temporary file lies in the same directory because a hard link can't cross file systems.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  // mkostemp makes the file readable by its owner only, hence the fchmod: other users' processes
  // read the same SID. The fsync comes before the link so that the final name doesn't appear for
  // text that has not reached the disk.
  const bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // errno is kept at once, since the close and unlink below may overwrite it.
  int failure = written ? 0 : errno;
  close(fd);
  // EEXIST counts as success: another process published first, and the caller reads that process's
  // file back.
  if (written && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) failure = errno;
  // Removes only the temporary name; where the link succeeded, the file lives on under its final
  // one.
  unlink(temporary.c_str());
  if (failure != 0) {
    error = Win32ErrorFromErrno(failure);
    return false;
  }
  return true;
}

// Guards PrefixCache. As a local static it is built on first use, whichever thread comes first.
std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// Machine root path → prefix, so that the file is read once per root.
std::map<std::string, std::wstring>& PrefixCache() {
  // Touch this only with CacheMutex held.
  static std::map<std::string, std::wstring> cache;
  return cache;
}

// Asks the kernel about the calling thread (pid 0), not about the process as a whole. Version 3
// splits the capabilities into 32-bit words: number 21 is bit 21 of word 0, number 33 is bit 1 of
// word 1. A failing query counts as not held.
bool HasCapability(unsigned capability, bool permitted) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t set = permitted ? data[capability / 32].permitted : data[capability / 32].effective;
  return (set & (1u << (capability % 32))) != 0;
}

// The effective set is what the kernel checks at this moment; it can be smaller than the permitted
// one while the thread impersonates.
bool HasEffectiveCapability(unsigned capability) { return HasCapability(capability, false); }

}  // namespace

// Returns the machine's "S-1-5-21-a-b-c", from the cache, the file or a newly made file in that
// order, or an empty text with the last error set. Every SID of a user or group other than uid 0
// is built on it, so callers have to handle the empty text.
std::wstring MachineSidPrefix() {
  const std::string root = MachineRootPath();
  {
    // The lock is held for the lookup only, not for the file work below. Two threads may both get
    // that far, but both read the same file in the end and store the same value.
    std::lock_guard<std::mutex> guard(CacheMutex());
    const auto it = PrefixCache().find(root);
    if (it != PrefixCache().end()) return it->second;
  }
  const std::string path = MachineRootFile(kMachineSidFile);
  std::string prefix;
  DWORD error = ERROR_SUCCESS;
  if (!ReadMachineSid(path, prefix, error)) {
    // Only a missing file leads to a new SID. Creating one after, say, a denied read would change
    // the identity of every user.
    if (error != ERROR_FILE_NOT_FOUND) {
      SetLastError(error);
      return std::wstring();
    }
    if (EnsureMachineRootDirectory("").empty()) return std::wstring();
    // The file is read back even after a successful creation, because another process may have won
    // the race and its numbers are then the valid ones.
    if (!CreateMachineSid(path, error) || !ReadMachineSid(path, prefix, error)) {
      SetLastError(error);
      return std::wstring();
    }
  }
  // Widening byte by byte is enough, since the parser let through only the fixed start, digits and
  // dashes.
  const std::wstring wide(prefix.begin(), prefix.end());
  std::lock_guard<std::mutex> guard(CacheMutex());
  PrefixCache()[root] = wide;
  return wide;
}

// uid 0 maps to the system account and needs no prefix. With the prefix S-1-5-21-1-2-3, uid 1000
// becomes S-1-5-21-1-2-3-1000. An empty text means that the prefix could not be had.
std::wstring UserSidString(uint32_t uid) {
  if (uid == 0) return kLocalSystemSid;
  const std::wstring prefix = MachineSidPrefix();
  if (prefix.empty()) return std::wstring();
  return prefix + L"-" + std::to_wstring(uid);
}

// Follows the thread's impersonation, since CurrentUid does.
std::wstring CurrentUserSidString() { return UserSidString(static_cast<uint32_t>(CurrentUid())); }

// A gid has no special case for 0, and its number goes in the same place as a uid's: user 1000 and
// group 1000 share one SID. AccountOfSid and ModeOfDacl both have to deal with that.
std::wstring GroupSidString(uint32_t gid) {
  const std::wstring prefix = MachineSidPrefix();
  if (prefix.empty()) return std::wstring();
  return prefix + L"-" + std::to_wstring(gid);
}

// The reverse of UserSidString. Only this machine's SIDs and the system account's name a uid; for
// anything else it returns false and leaves `uid` alone. A group's SID can't be told from a user's
// here, and no account has to exist for the number.
bool UidFromSidString(const std::wstring& sid, uint32_t& uid) {
  if (sid.empty() || (sid[0] != L'S' && sid[0] != L's')) return false;
  // Accepts a small "s" at the start and compares in the one canonical spelling from here on.
  const std::wstring canonical = L"S" + sid.substr(1);
  if (canonical == kLocalSystemSid) {
    uid = 0;
    return true;
  }
  // Refuses SIDs of another form before MachineSidPrefix is called, which would read the machine
  // SID file or even create it.
  if (canonical.compare(0, std::char_traits<wchar_t>::length(kMachineSidStartWide), kMachineSidStartWide) != 0)
    return false;
  const std::wstring prefix = MachineSidPrefix();
  // The length is tested before the dash is looked up by index, and at least one digit must follow
  // the dash.
  if (prefix.empty() || canonical.size() <= prefix.size() + 1 || canonical.compare(0, prefix.size(), prefix) != 0 ||
      canonical[prefix.size()] != L'-')
    return false;
  const size_t start = prefix.size() + 1;
  uint32_t value = 0;
  // uid 0 has its own SID, so "...-0" names nobody.
  if (!ParseNumber(canonical.data() + start, canonical.size() - start, value) || value == 0) return false;
  uid = value;
  return true;
}

// Judged by the calling thread's effective set, so the answer can turn to false while the thread
// impersonates a user.
bool HoldsBackupPrivilege() { return HasEffectiveCapability(CAP_DAC_READ_SEARCH); }

// Needs all three capabilities, the same set that kPrivileges lists for the restore privilege;
// keep the two in step.
bool HoldsRestorePrivilege() {
  return HasEffectiveCapability(CAP_DAC_OVERRIDE) && HasEffectiveCapability(CAP_CHOWN) &&
         HasEffectiveCapability(CAP_FOWNER);
}

// Impersonating changes the thread's file-system identity, which clears the
// file capabilities from its effective set but leaves them permitted.
bool ProcessHoldsBackupAndRestorePrivileges() {
  // Looks at the permitted set, so the answer stays the same during an impersonation, unlike that
  // of the two functions above.
  return HasCapability(CAP_DAC_READ_SEARCH, true) && HasCapability(CAP_DAC_OVERRIDE, true) &&
         HasCapability(CAP_CHOWN, true) && HasCapability(CAP_FOWNER, true);
}

}  // namespace platform

// ===========================================================================
// Accounts

namespace platform {
namespace {

// A "passwd" file in the machine root replaces the system's databases, for users and groups alike.
// The "group" file beside it is read only then, and without it there are no groups at all.
constexpr const char* kPasswdOverride = "passwd";
constexpr const char* kGroupOverride = "group";
// Groups whose members count as administrators.
const char* const kAdministratorGroups[] = {"sudo", "wheel"};

// Holds copies of the strings, since glibc's `group` points into a buffer that dies with the call
// that filled it.
struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// The database calls of glibc keep iteration state per process.
std::mutex& DatabaseMutex() {
  // Has to be held from setpwent or setgrent to the matching end call; a second walk in between
  // would move the first one's position.
  static std::mutex mutex;
  return mutex;
}

// Asked anew at each lookup, so adding or removing the file takes effect without a restart. Only
// "passwd" decides; a "group" file alone changes nothing.
bool OverrideActive() { return access(MachineRootFile(kPasswdOverride).c_str(), F_OK) == 0; }

// Copies an entry out of glibc's buffer; null fields become empty texts.
Account AccountFrom(const passwd& entry) {
  Account account;
  account.name = entry.pw_name ? entry.pw_name : "";
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  const std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
  // The full name is the part of the comment field before the first comma: "Test User,Room 1"
  // gives "Test User". Without a comma the whole field is taken.
  account.fullName = gecos.substr(0, gecos.find(','));
  account.home = entry.pw_dir ? entry.pw_dir : "";
  return account;
}

GroupEntry GroupFrom(const group& entry) {
  GroupEntry result;
  result.name = entry.gr_name ? entry.gr_name : "";
  result.gid = entry.gr_gid;
  // The member list ends with a null pointer; a null list has no members.
  for (char** member = entry.gr_mem; member && *member; ++member) result.members.push_back(*member);
  return result;
}

// A file that can't be opened gives an empty list, which callers can't tell from a file without
// entries.
std::vector<Account> ReadPasswdFile(const std::string& path) {
  std::vector<Account> accounts;
  // The "e" in the mode closes the descriptor when the process starts another program.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return accounts;
  passwd entry;
  passwd* result = nullptr;
  // The strings of `entry` point into this buffer and are overwritten by the next call, so
  // AccountFrom has to copy them within the loop.
  std::vector<char> buffer(16384);
  while (fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
    accounts.push_back(AccountFrom(entry));
  return accounts;
}

// Works like ReadPasswdFile, with a larger buffer because an entry carries its whole member list.
std::vector<GroupEntry> ReadGroupFile(const std::string& path) {
  std::vector<GroupEntry> groups;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return groups;
  group entry;
  group* result = nullptr;
  std::vector<char> buffer(65536);
  while (fgetgrent_r(file.get(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
    groups.push_back(GroupFrom(entry));
  return groups;
}

// The one place that walks all groups. The override file needs no lock, as each call opens its
// own; the system database is walked under DatabaseMutex.
std::vector<GroupEntry> ListGroups() {
  if (OverrideActive()) return ReadGroupFile(MachineRootFile(kGroupOverride));
  std::vector<GroupEntry> groups;
  std::lock_guard<std::mutex> guard(DatabaseMutex());
  // Rewinds the process-wide position, which an earlier walk may have left anywhere.
  setgrent();
  group entry;
  group* result = nullptr;
  std::vector<char> buffer(65536);
  while (getgrent_r(&entry, buffer.data(), buffer.size(), &result) == 0 && result) groups.push_back(GroupFrom(entry));
  endgrent();
  return groups;
}

// Without the override this asks the system with a reentrant call on a local buffer, so it needs
// no DatabaseMutex. With it, the entries of the file are searched and the first match wins.
bool FindGroupByGid(gid_t gid, GroupEntry& found) {
  if (!OverrideActive()) {
    group entry;
    group* result = nullptr;
    std::vector<char> buffer(65536);
    // The call returns 0 with a null result when there is simply no such group, so both have to be
    // checked.
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
    found = GroupFrom(entry);
    return true;
  }
  for (GroupEntry& entry : ListGroups()) {
    if (entry.gid != gid) continue;
    found = std::move(entry);
    return true;
  }
  return false;
}

// As FindGroupByGid, by exact, case-sensitive name.
bool FindGroupByName(const std::string& name, GroupEntry& found) {
  if (!OverrideActive()) {
    group entry;
    group* result = nullptr;
    std::vector<char> buffer(65536);
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
    found = GroupFrom(entry);
    return true;
  }
  for (GroupEntry& entry : ListGroups()) {
    if (entry.name != name) continue;
    found = std::move(entry);
    return true;
  }
  return false;
}

// The gids of an account: its primary group and every group that lists it.
std::vector<gid_t> AccountGroups(const std::string& name, gid_t primary) {
  // The primary group goes in first and stays first, which Identity::groups relies on. A group
  // that lists the account and is also its primary one is not added twice.
  std::vector<gid_t> gids{primary};
  for (const GroupEntry& entry : ListGroups()) {
    if (std::find(entry.members.begin(), entry.members.end(), name) != entry.members.end() &&
        std::find(gids.begin(), gids.end(), entry.gid) == gids.end())
      gids.push_back(entry.gid);
  }
  return gids;
}

// Expects the primary group within `gids`. An administrator group that doesn't exist here is
// passed over, so a system with only one of the two works as well.
bool IsAdministrator(uid_t uid, const std::vector<gid_t>& gids) {
  if (uid == 0) return true;
  for (const char* name : kAdministratorGroups) {
    GroupEntry entry;
    if (FindGroupByName(name, entry) && std::find(gids.begin(), gids.end(), entry.gid) != gids.end()) return true;
  }
  return false;
}

}  // namespace

// With the override active its file has the last word: a uid missing there is not looked up in the
// system's database. `account` is left as it was when nothing is found.
bool FindAccountByUid(uid_t uid, Account& account) {
  if (OverrideActive()) {
    for (Account& entry : ReadPasswdFile(MachineRootFile(kPasswdOverride))) {
      if (entry.uid != uid) continue;
      account = std::move(entry);
      return true;
    }
    return false;
  }
  passwd entry;
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  // As for groups, success with a null result means that no such account exists.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
  account = AccountFrom(entry);
  return true;
}

// The same two sources as FindAccountByUid; the name has to match exactly, so callers translate a
// Windows name first.
bool FindAccountByName(const std::string& name, Account& account) {
  if (OverrideActive()) {
    for (Account& entry : ReadPasswdFile(MachineRootFile(kPasswdOverride))) {
      if (entry.name != name) continue;
      account = std::move(entry);
      return true;
    }
    return false;
  }
  passwd entry;
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
  account = AccountFrom(entry);
  return true;
}

// Returns false for an unknown group and then leaves `gid` untouched.
bool FindGroupId(const std::string& name, gid_t& gid) {
  GroupEntry entry;
  if (!FindGroupByName(name, entry)) return false;
  gid = entry.gid;
  return true;
}

// Lists the override file or the whole system database, the latter under DatabaseMutex like
// ListGroups.
std::vector<Account> ListAccounts() {
  if (OverrideActive()) return ReadPasswdFile(MachineRootFile(kPasswdOverride));
  std::vector<Account> accounts;
  std::lock_guard<std::mutex> guard(DatabaseMutex());
  setpwent();
  passwd entry;
  passwd* result = nullptr;
  std::vector<char> buffer(16384);
  while (getpwent_r(&entry, buffer.data(), buffer.size(), &result) == 0 && result)
    accounts.push_back(AccountFrom(entry));
  endpwent();
  return accounts;
}

// Turns the host name into a computer name: the part before the first dot, in capitals, cut to
// MAX_COMPUTERNAME_LENGTH. "node7.lan" becomes "NODE7". It doesn't fail: with no usable host name
// the answer is LOCALHOST.
std::wstring ComputerName() {
  // Zeroed and passed one byte short, so the text is terminated even if gethostname cuts it.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return L"LOCALHOST";
  std::string name(host);
  name = name.substr(0, name.find('.'));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  std::wstring wide;
  // Raises only the letters a to z, whatever the locale, so that the name doesn't depend on the
  // program's settings.
  for (char c : name) wide += static_cast<wchar_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return wide.empty() ? L"LOCALHOST" : wide;
}

}  // namespace platform

// ===========================================================================
// SIDs

namespace {

constexpr uint64_t kNtAuthority = 5;
// One byte of revision, one for the count of sub-authorities and six for the authority.
constexpr size_t kSidHeaderSize = 8;

// A SID taken apart: the form between its text and its bytes. The revision isn't kept, since only
// SID_REVISION is accepted.
struct SidParts {
  uint64_t authority = 0;
  std::vector<uint32_t> subAuthorities;
};

// S-1-5-32-544 has two sub-authorities and takes 8 + 4 * 2 = 16 bytes.
size_t SidSize(size_t subAuthorities) { return kSidHeaderSize + 4 * subAuthorities; }

// Expects at most 15 sub-authorities, which both DecodeSid and ParseSidText make sure of; the
// count has to fit its byte.
std::vector<BYTE> EncodeSid(const SidParts& parts) {
  std::vector<BYTE> bytes(SidSize(parts.subAuthorities.size()));
  bytes[0] = SID_REVISION;
  bytes[1] = static_cast<BYTE>(parts.subAuthorities.size());
  // The authority is stored with the highest byte first: 5 becomes 00 00 00 00 00 05.
  for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<BYTE>(parts.authority >> (8 * (5 - i)));
  // Sub-authorities go the other way round, lowest byte first: 544 (0x220) becomes 20 02 00 00.
  for (size_t i = 0; i < parts.subAuthorities.size(); ++i)
    for (int b = 0; b < 4; ++b) bytes[kSidHeaderSize + 4 * i + b] = static_cast<BYTE>(parts.subAuthorities[i] >> (8 * b));
  return bytes;
}

// A binary SID's header is trusted as far as its revision and count go; the
// caller vouches for the rest of the buffer, as Windows assumes.
bool DecodeSid(const void* sid, SidParts& parts) {
  if (!sid) return false;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  // The count is checked before it is used, so no more than 8 + 4 * 15 = 68 bytes are read.
  if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) return false;
  parts.authority = 0;
  for (int i = 0; i < 6; ++i) parts.authority = (parts.authority << 8) | bytes[2 + i];
  parts.subAuthorities.resize(bytes[1]);
  for (size_t i = 0; i < parts.subAuthorities.size(); ++i) {
    uint32_t value = 0;
    // Put together byte by byte, so the SID may lie at any address and the host's byte order
    // doesn't matter.
    for (int b = 3; b >= 0; --b) value = (value << 8) | bytes[kSidHeaderSize + 4 * i + b];
    parts.subAuthorities[i] = value;
  }
  return true;
}

// Gives the one canonical spelling. The token and account code compares SIDs as texts and depends
// on that.
std::wstring SidText(const SidParts& parts) {
  std::wstring text = L"S-1-";
  // An authority beyond 32 bits is written as "0x" and twelve hexadecimal digits, the longest form
  // that ParseSidText reads back.
  if (parts.authority <= UINT32_MAX) {
    text += std::to_wstring(parts.authority);
  } else {
    wchar_t hex[32];
    std::swprintf(hex, 32, L"0x%012llX", static_cast<unsigned long long>(parts.authority));
    text += hex;
  }
  for (uint32_t sub : parts.subAuthorities) text += L"-" + std::to_wstring(sub);
  return text;
}

// Unlike ParseNumber it accepts leading zeros: "0544" is 544. The limit is checked after every
// digit, so with the callers' limit of UINT32_MAX the sum can't overflow. `value` may hold a
// partial number after a failure.
bool ParseDecimal(const std::wstring& text, uint64_t limit, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
    if (value > limit) return false;
  }
  return true;
}

// "S-1-<authority>-<sub>..." with a decimal or "0x" hexadecimal authority
// of at most 48 bits and up to 15 decimal 32-bit sub-authorities.
bool ParseSidText(const std::wstring& text, SidParts& parts) {
  // Cut at every dash first. Two dashes in a row give an empty field, which ParseDecimal refuses
  // later on.
  std::vector<std::wstring> fields;
  size_t start = 0;
  for (;;) {
    const size_t dash = text.find(L'-', start);
    fields.push_back(text.substr(start, dash == std::wstring::npos ? std::wstring::npos : dash - start));
    if (dash == std::wstring::npos) break;
    start = dash + 1;
  }
  // "S-1-5" is the shortest text that passes: an authority without any sub-authority.
  if (fields.size() < 3 || fields.size() > 3 + SID_MAX_SUB_AUTHORITIES) return false;
  if (fields[0] != L"S" && fields[0] != L"s") return false;
  if (fields[1] != L"1") return false;
  const std::wstring& authority = fields[2];
  if (authority.size() > 2 && authority[0] == L'0' && (authority[1] == L'x' || authority[1] == L'X')) {
    // "0x" and twelve digits are 14 characters, which is the limit of 48 bits.
    if (authority.size() > 14) return false;
    parts.authority = 0;
    for (size_t i = 2; i < authority.size(); ++i) {
      const wchar_t c = static_cast<wchar_t>(std::towlower(authority[i]));
      const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
      if (digit < 0) return false;
      parts.authority = (parts.authority << 4) | static_cast<uint64_t>(digit);
    }
  } else if (!ParseDecimal(authority, UINT32_MAX, parts.authority)) {
    return false;
  }
  // The parts may come from an earlier use; without this the new numbers would be added to the old
  // ones.
  parts.subAuthorities.clear();
  for (size_t i = 3; i < fields.size(); ++i) {
    uint64_t value = 0;
    if (!ParseDecimal(fields[i], UINT32_MAX, value)) return false;
    parts.subAuthorities.push_back(static_cast<uint32_t>(value));
  }
  return true;
}

// Leaves `bytes` alone when the text is no SID, so an empty vector stays empty.
bool SidBytesFromText(const std::wstring& text, std::vector<BYTE>& bytes) {
  SidParts parts;
  if (!ParseSidText(text, parts)) return false;
  bytes = EncodeSid(parts);
  return true;
}

// An empty text stands for a null or malformed SID; a valid one yields at least "S-1-" and its
// authority.
std::wstring TextOfSid(PSID sid) {
  SidParts parts;
  return DecodeSid(sid, parts) ? SidText(parts) : std::wstring();
}

// A row serves three lookups: by type in CreateWellKnownSid, by text in AccountOfSid and by name
// in AccountOfName.
struct WellKnownSid {
  int type;  // a WELL_KNOWN_SID_TYPE, or kNotCreatable
  const wchar_t* text;
  const wchar_t* name;
  const wchar_t* domain;
  SID_NAME_USE use;
};

// Everyone has no well-known type the layer makes; it names the "other"
// class of a file's mode.
constexpr int kNotCreatable = -1;

// The texts have to be in SidText's spelling, because AccountOfSid compares them character by
// character.
const WellKnownSid kWellKnownSids[] = {
    {kNotCreatable, L"S-1-1-0", L"Everyone", L"", SidTypeWellKnownGroup},
    {WinInteractiveSid, L"S-1-5-4", L"INTERACTIVE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {WinLocalSystemSid, L"S-1-5-18", L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {WinLocalServiceSid, L"S-1-5-19", L"LOCAL SERVICE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {WinNetworkServiceSid, L"S-1-5-20", L"NETWORK SERVICE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {WinBuiltinAdministratorsSid, L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
    {WinBuiltinUsersSid, L"S-1-5-32-545", L"Users", L"BUILTIN", SidTypeAlias},
    {WinBuiltinBackupOperatorsSid, L"S-1-5-32-551", L"Backup Operators", L"BUILTIN", SidTypeAlias},
};

// GroupSidsOf adds these two to tokens; ModeOfDacl reads the second as the class of all other
// users.
constexpr const wchar_t* kAdministratorsSid = L"S-1-5-32-544";
constexpr const wchar_t* kUsersSid = L"S-1-5-32-545";

// Compares character by character in lower case, so it holds only for pairs of letters that map
// one to one.
bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Copies a text into a caller's buffer of *size characters: the protocol
// of the account-name calls. Returns false when it does not fit.
bool Fits(const std::wstring& text, LPDWORD size) { return *size >= text.size() + 1; }

// The buffer has to hold the text and its terminator; callers check that with Fits or allocate the
// size themselves.
void CopyText(const std::wstring& text, LPWSTR buffer) {
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
}

}  // namespace

// The caller owns the result and frees it with LocalFree. `*sid` is written only on success.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (!text || !sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<BYTE> bytes;
  if (!SidBytesFromText(text, bytes)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  void* memory = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!memory) return FALSE;
  std::memcpy(memory, bytes.data(), bytes.size());
  *sid = memory;
  return TRUE;
}

// The result is a LocalAlloc block for the caller to free. A null SID is reported as an invalid
// one, since TextOfSid gives an empty text for both.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (!text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring value = TextOfSid(sid);
  if (value.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  auto* memory = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (value.size() + 1) * sizeof(WCHAR)));
  if (!memory) return FALSE;
  CopyText(value, memory);
  *text = memory;
  return TRUE;
}

// Checks the revision and the count, and leaves the last error as it is.
BOOL IsValidSid(PSID sid) {
  SidParts parts;
  return DecodeSid(sid, parts) ? TRUE : FALSE;
}

// 0 can't be a valid length, as the header alone takes 8 bytes; CopySid uses it as the sign of a
// bad SID.
DWORD GetLengthSid(PSID sid) {
  SidParts parts;
  if (!DecodeSid(sid, parts)) {
    SetLastError(ERROR_INVALID_SID);
    return 0;
  }
  return static_cast<DWORD>(SidSize(parts.subAuthorities.size()));
}

BOOL EqualSid(PSID first, PSID second) {
  SidParts a;
  SidParts b;
  if (!DecodeSid(first, a) || !DecodeSid(second, b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // FALSE has two meanings here. Clearing the last error lets the caller tell two different SIDs
  // from an invalid one.
  SetLastError(ERROR_SUCCESS);
  return a.authority == b.authority && a.subAuthorities == b.subAuthorities ? TRUE : FALSE;
}

// A bad source is reported with the error that GetLengthSid has set. Nothing is written unless the
// whole SID fits.
BOOL CopySid(DWORD destinationSize, PSID destination, PSID source) {
  const DWORD length = GetLengthSid(source);
  if (length == 0) return FALSE;
  if (!destination || destinationSize < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // memmove, since source and destination may overlap.
  std::memmove(destination, source, length);
  return TRUE;
}

// Builds the SID from its text in kWellKnownSids. A null buffer or a short one gets the needed
// size, so a caller can ask first: 12 bytes for the local system, 16 for Administrators.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (domainSid) {
    platform::FailUnsupported("CreateWellKnownSid", "a domain SID", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The extra test keeps a caller's type of -1 from matching the row for Everyone.
  const auto known = std::find_if(std::begin(kWellKnownSids), std::end(kWellKnownSids), [type](const WellKnownSid& entry) {
    return entry.type != kNotCreatable && entry.type == static_cast<int>(type);
  });
  if (known == std::end(kWellKnownSids)) {
    platform::FailUnsupported("CreateWellKnownSid", "this well-known SID type", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::vector<BYTE> bytes;
  // The result needs no check, since the texts of the table all parse.
  SidBytesFromText(known->text, bytes);
  if (!sid || *size < bytes.size()) {
    *size = static_cast<DWORD>(bytes.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, bytes.data(), bytes.size());
  *size = static_cast<DWORD>(bytes.size());
  return TRUE;
}

namespace {

// What a lookup found. `sid` is filled by AccountOfName only; AccountOfSid leaves it empty, as its
// caller already has the SID.
struct AccountName {
  std::wstring name;
  std::wstring domain;
  SID_NAME_USE use = SidTypeInvalid;
  std::vector<BYTE> sid;
};

// The account a SID text stands for. A machine SID's relative id names a
// user when an account has that uid, else a group with that gid.
bool AccountOfSid(const std::wstring& text, AccountName& result) {
  // The well-known SIDs come first because they don't carry the machine's prefix and would be
  // refused below.
  for (const WellKnownSid& entry : kWellKnownSids) {
    if (text != entry.text) continue;
    result = AccountName{entry.name, entry.domain, entry.use, {}};
    return true;
  }
  const std::wstring prefix = platform::MachineSidPrefix();
  if (prefix.empty() || text.size() <= prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 ||
      text[prefix.size()] != L'-')
    return false;
  uint64_t rid = 0;
  // What follows the prefix must be one number; a further "-5" would leave a dash in it and fail.
  if (!ParseDecimal(text.substr(prefix.size() + 1), UINT32_MAX, rid)) return false;
  platform::Account account;
  // 0 is not tried as a user, since uid 0 has the system account's SID; "...-0" therefore names
  // the group with gid 0. For 1000, where user and group can share the SID, the user wins.
  if (rid != 0 && platform::FindAccountByUid(static_cast<uid_t>(rid), account)) {
    result = AccountName{platform::LinuxNameToWindows(account.name), platform::ComputerName(), SidTypeUser, {}};
    return true;
  }
  platform::GroupEntry group;
  if (platform::FindGroupByGid(static_cast<gid_t>(rid), group)) {
    result = AccountName{platform::LinuxNameToWindows(group.name), platform::ComputerName(), SidTypeGroup, {}};
    return true;
  }
  return false;
}

// Takes "DOMAIN\name" or a bare name and looks among the well-known names, then the users, then
// the groups. Names and domains of the table ignore case.
bool AccountOfName(const std::wstring& full, AccountName& result) {
  const size_t slash = full.find(L'\\');
  const bool qualified = slash != std::wstring::npos;
  const std::wstring domain = qualified ? full.substr(0, slash) : std::wstring();
  const std::wstring name = qualified ? full.substr(slash + 1) : full;
  // "PC\" has a domain but no name.
  if (name.empty()) return false;
  for (const WellKnownSid& entry : kWellKnownSids) {
    // A bare name matches a row of any domain, so "users" is BUILTIN\Users even where a Linux
    // group of that name exists. Qualified with the computer's name, it reaches the Linux group.
    if (!EqualsIgnoringCase(name, entry.name) || (qualified && !EqualsIgnoringCase(domain, entry.domain))) continue;
    result = AccountName{entry.name, entry.domain, entry.use, {}};
    SidBytesFromText(entry.text, result.sid);
    return true;
  }
  const std::wstring computer = platform::ComputerName();
  // Of the remaining domains only this computer's own is known.
  if (qualified && !EqualsIgnoringCase(domain, computer)) return false;
  const std::string linuxName = platform::WindowsNameToLinux(name);
  platform::Account account;
  std::wstring sid;
  if (platform::FindAccountByName(linuxName, account)) {
    sid = platform::UserSidString(account.uid);
    // uid 0's SID is the system account's, which is named in NT AUTHORITY.
    result = account.uid == 0 ? AccountName{L"SYSTEM", L"NT AUTHORITY", SidTypeWellKnownGroup, {}}
                              : AccountName{name, computer, SidTypeUser, {}};
  } else {
    platform::GroupEntry group;
    if (!platform::FindGroupByName(linuxName, group)) return false;
    sid = platform::GroupSidString(group.gid);
    result = AccountName{name, computer, SidTypeGroup, {}};
  }
  // Without the machine's prefix the SID text is empty, and the lookup fails although the account
  // was found.
  return !sid.empty() && SidBytesFromText(sid, result.sid);
}

// A null or empty name means this computer, and no other can be asked. The function's name is
// passed along for the report.
bool OnlyLocalSystem(const char* function, LPCWSTR systemName) {
  if (!systemName || !*systemName) return true;
  platform::FailUnsupported(function, "another computer", ERROR_NOT_SUPPORTED);
  return false;
}

}  // namespace

// Goes from the SID to its text and from there to the names. The sizes follow the Windows
// protocol: on a short buffer they count the terminator, on success they don't. "Users" is thus
// reported as 6 and then as 5.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain,
                       LPDWORD domainSize, PSID_NAME_USE use) {
  if (!OnlyLocalSystem("LookupAccountSidW", systemName)) return FALSE;
  if (!nameSize || !domainSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring text = TextOfSid(sid);
  if (text.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  AccountName account;
  if (!AccountOfSid(text, account)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // One short buffer is enough to fail, and both sizes are then written, so the caller can
  // allocate both before the second call. Neither buffer is touched.
  if (!name || !domain || !Fits(account.name, nameSize) || !Fits(account.domain, domainSize)) {
    *nameSize = static_cast<DWORD>(account.name.size() + 1);
    *domainSize = static_cast<DWORD>(account.domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  CopyText(account.name, name);
  CopyText(account.domain, domain);
  *nameSize = static_cast<DWORD>(account.name.size());
  *domainSize = static_cast<DWORD>(account.domain.size());
  if (use) *use = account.use;
  return TRUE;
}

// The counterpart of LookupAccountSidW. The SID's size is in bytes and the domain's in characters,
// with the terminator counted only when a buffer was too small.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domain,
                        LPDWORD domainSize, PSID_NAME_USE use) {
  if (!OnlyLocalSystem("LookupAccountNameW", systemName)) return FALSE;
  if (!accountName || !sidSize || !domainSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  AccountName account;
  if (!AccountOfName(accountName, account)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // As above, both sizes are reported even if only one buffer was short.
  if (!sid || !domain || *sidSize < account.sid.size() || !Fits(account.domain, domainSize)) {
    *sidSize = static_cast<DWORD>(account.sid.size());
    *domainSize = static_cast<DWORD>(account.domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(sid, account.sid.data(), account.sid.size());
  CopyText(account.domain, domain);
  *sidSize = static_cast<DWORD>(account.sid.size());
  *domainSize = static_cast<DWORD>(account.domain.size());
  if (use) *use = account.use;
  return TRUE;
}

// ===========================================================================
// Tokens

namespace {

// A privilege counts as held when all of its capabilities are effective, as restoring needs three
// of them.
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
// The index of a row is its bit in TokenState::enabled, so the table can't grow beyond 32 rows.
constexpr size_t kPrivilegeCount = sizeof kPrivileges / sizeof kPrivileges[0];

// Pseudo-handles: fixed values that don't come from InsertHandle and are only compared. They mean
// the caller's own process and thread, whoever uses them.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

// Who a token stands for, in Linux terms.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the primary group first
};

// Reads the kernel's view at each call. It uses the effective ids, which an impersonation doesn't
// change, since that switches only the file-system ids.
Identity ProcessIdentity() {
  Identity identity;
  identity.uid = geteuid();
  identity.gid = getegid();
  identity.groups.push_back(identity.gid);
  // Asked once for the count and once for the list. If the set changed in between, the counts
  // differ and only the primary group remains.
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> extra(count > 0 ? static_cast<size_t>(count) : 0);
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
  Identity identity;
  // Whether held privileges follow the process's capabilities; else a
  // token of uid 0 holds them all and any other none.
  bool capabilities = false;
  // Guards `enabled`, which several handles and threads can reach at once.
  std::mutex lock;
  // A record for GetTokenInformation and for duplicates; setting a bit gives the thread no
  // capability.
  uint32_t enabled = 0;  // one bit per row of kPrivileges

  Identity CurrentIdentity() const { return processIdentity ? ProcessIdentity() : identity; }

  bool Holds(size_t privilege) const {
    // This branch serves tokens made by CreateUserToken and duplicates of them, whose identity is
    // fixed.
    if (!capabilities) return identity.uid == 0;
    for (unsigned capability : kPrivileges[privilege].capabilities)
      if (!platform::HasEffectiveCapability(capability)) return false;
    return true;
  }
};

// What a handle refers to: its own access rights and type over a state that may be shared. A
// privilege enabled through one handle of the process token therefore shows through the others,
// while each handle keeps the rights it was opened with.
class Token : public platform::HandleObject {
 public:
  Token(std::shared_ptr<TokenState> state, DWORD access, TOKEN_TYPE type)
      : state_(std::move(state)), access_(access), type_(type) {}
  const std::shared_ptr<TokenState>& State() const { return state_; }
  // All of the requested rights have to be there, not just one of them.
  bool Allows(DWORD rights) const { return (access_ & rights) == rights; }
  TOKEN_TYPE Type() const { return type_; }
  // A token is no synchronisation object, on Windows either.
  DWORD WaitError() const override { return ERROR_INVALID_HANDLE; }

 private:
  std::shared_ptr<TokenState> state_;
  DWORD access_;
  TOKEN_TYPE type_;
};

std::shared_ptr<TokenState> ProcessTokenState() {
  // One state for the life of the process, so enabled privileges outlast the handle through which
  // they were set.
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
  // Null while the thread doesn't impersonate anyone.
  std::shared_ptr<TokenState> token;
  // Stays false when the impersonated identity is the process's own; nothing was switched then and
  // nothing has to be restored.
  bool switchedFiles = false;
  // The supplementary groups that the thread had before the switch, in the kernel's order.
  std::vector<gid_t> savedGroups;
};
// Per thread, like the kernel's file-system identity that it goes with: impersonating on one
// thread leaves the others alone.
thread_local Impersonation t_impersonation;

std::shared_ptr<TokenState> EffectiveTokenState() {
  return t_impersonation.token ? t_impersonation.token : ProcessTokenState();
}

// The rights asked for are granted as they are; they limit only what this handle may be used for.
// MAXIMUM_ALLOWED stands for all of them.
DWORD GrantedAccess(DWORD desired) { return (desired & MAXIMUM_ALLOWED) ? TOKEN_ALL_ACCESS : desired; }

// The handle keeps the Token, and the Token its state, so the state lives on while a handle or an
// impersonating thread uses it.
HANDLE NewTokenHandle(std::shared_ptr<TokenState> state, DWORD access, TOKEN_TYPE type) {
  return platform::InsertHandle(std::make_shared<Token>(std::move(state), GrantedAccess(access), type));
}

// The token behind a handle, checked for the rights the caller needs.
std::shared_ptr<Token> TokenFor(HANDLE handle, DWORD rights) {
  // Holding the shared pointer keeps the token alive for the caller even if another thread closes
  // the handle meanwhile.
  std::shared_ptr<Token> token = platform::LookupHandleAs<Token>(handle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!token->Allows(rights)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return token;
}

// The SIDs of a token: its user, then its groups (each Linux group, then
// Administrators for uid 0 and members of sudo or wheel, then Users).
std::wstring UserSidOf(const Identity& identity) { return platform::UserSidString(identity.uid); }

// The order is part of the result: the primary group comes first and Users last, and TokenGroups
// reports them this way. Texts can be empty when the machine's prefix is not available; SidBytesOf
// turns that into a failure.
std::vector<std::wstring> GroupSidsOf(const Identity& identity) {
  std::vector<std::wstring> sids;
  for (gid_t gid : identity.groups) sids.push_back(platform::GroupSidString(gid));
  if (platform::IsAdministrator(identity.uid, identity.groups)) sids.push_back(kAdministratorsSid);
  sids.push_back(kUsersSid);
  return sids;
}

// Writes an information block: `head` bytes of structure, then the SIDs.
class InformationWriter {
 public:
  // Keeps a reference to `sids`, so the vector has to outlive the writer and must not change
  // between Size and WriteSids.
  InformationWriter(size_t head, const std::vector<std::vector<BYTE>>& sids) : head_(head), sids_(sids) {}
  size_t Size() const {
    size_t size = head_;
    for (const auto& sid : sids_) size += sid.size();
    return size;
  }
  // The address at which the i-th SID lands in `base`.
  BYTE* SidAddress(BYTE* base, size_t index) const {
    // The SIDs follow one another without gaps. With a head of 16 bytes and SIDs of 28 and 16
    // bytes, they start at 16 and 44 and the block ends at 60.
    size_t offset = head_;
    for (size_t i = 0; i < index; ++i) offset += sids_[i].size();
    return base + offset;
  }
  void WriteSids(BYTE* base) const {
    for (size_t i = 0; i < sids_.size(); ++i) std::memcpy(SidAddress(base, i), sids_[i].data(), sids_[i].size());
  }

 private:
  size_t head_;
  const std::vector<std::vector<BYTE>>& sids_;
};

// One empty or malformed text fails the whole list, so a token is not reported with a group
// missing.
bool SidBytesOf(const std::vector<std::wstring>& texts, std::vector<std::vector<BYTE>>& bytes) {
  for (const std::wstring& text : texts) {
    std::vector<BYTE> sid;
    if (text.empty() || !SidBytesFromText(text, sid)) return false;
    bytes.push_back(std::move(sid));
  }
  return true;
}

// The same for every group: present and enabled, with no group that could be switched off.
constexpr DWORD kGroupAttributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Compares texts, which works because both sides come in the canonical spelling: the caller's SID
// goes through TextOfSid first.
bool TokenHasSid(TokenState& state, const std::wstring& text) {
  const Identity identity = state.CurrentIdentity();
  if (UserSidOf(identity) == text) return true;
  const std::vector<std::wstring> groups = GroupSidsOf(identity);
  return std::find(groups.begin(), groups.end(), text) != groups.end();
}

// Switches the calling thread's file-system identity to the user's. The
// supplementary groups go first, while the thread still has CAP_SETGID
// (the raw call, since the C library's applies to every thread).
bool SwitchFileIdentity(const Identity& identity, Impersonation& record) {
  // The old groups are saved before anything changes; without them neither the failure path below
  // nor RestoreFileIdentity could put the thread back.
  const int count = getgroups(0, nullptr);
  record.savedGroups.assign(count > 0 ? static_cast<size_t>(count) : 0, 0);
  if (count > 0 && getgroups(count, record.savedGroups.data()) != count) return false;
  if (syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0) return false;
  setfsgid(identity.gid);
  setfsuid(identity.uid);
  // setfsuid and setfsgid report no failure: read the identity back.
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != identity.uid ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != identity.gid) {
    // The switch may have taken effect in part, so all three pieces are set back before the
    // failure is reported.
    setfsuid(geteuid());
    setfsgid(getegid());
    syscall(SYS_setgroups, record.savedGroups.size(), record.savedGroups.data());
    return false;
  }
  // Set only after the identity was read back as wanted; it tells RestoreFileIdentity that there
  // is something to undo.
  record.switchedFiles = true;
  return true;
}

void RestoreFileIdentity(Impersonation& record) {
  // Makes a second call harmless, and one on a thread that never impersonated or whose identity
  // stayed the same.
  if (!record.switchedFiles) return;
  // fsuid back to 0 first: that brings back the file capabilities, among
  // them none needed here, but CAP_SETGID was never dropped.
  setfsuid(geteuid());
  setfsgid(getegid());
  syscall(SYS_setgroups, record.savedGroups.size(), record.savedGroups.data());
  record.switchedFiles = false;
  record.savedGroups.clear();
}

}  // namespace

namespace platform {

// The uid that the account functions treat as the caller: the impersonated user's if there is one,
// else the process's effective uid.
uid_t CurrentUid() {
  if (t_impersonation.token) return t_impersonation.token->CurrentIdentity().uid;
  return geteuid();
}

// Makes an impersonation token for a user without a handle to start from. `gid` becomes the
// primary group even if the account names another. The capability flag stays off, so only uid 0
// holds privileges here.
HANDLE CreateUserToken(uid_t uid, gid_t gid) {
  auto state = std::make_shared<TokenState>();
  state->identity.uid = uid;
  state->identity.gid = gid;
  Account account;
  if (FindAccountByUid(uid, account)) {
    state->identity.groups = AccountGroups(account.name, gid);
  } else {
    // A uid without an account still gets a token, with its one group.
    state->identity.groups.push_back(gid);
  }
  return NewTokenHandle(std::move(state), TOKEN_ALL_ACCESS, TokenImpersonation);
}

// Fails with the last error set by TokenFor when the handle is no token or was opened without
// TOKEN_QUERY.
bool TokenUid(HANDLE handle, uid_t& uid) {
  const std::shared_ptr<Token> token = TokenFor(handle, TOKEN_QUERY);
  if (!token) return false;
  uid = token->State()->CurrentIdentity().uid;
  return true;
}

}  // namespace platform

// These return constants, so there is nothing to close afterwards.
HANDLE GetCurrentProcess() { return kCurrentProcess; }
HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the pseudo-handle is recognised, not a real handle that happens to refer to this process.
  if (process != kCurrentProcess) {
    platform::FailUnsupported("OpenProcessToken", "another process's token", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *token = NewTokenHandle(ProcessTokenState(), access, TokenPrimary);
  // The handle is the caller's to close. Its state is the one shared by the whole process.
  return *token ? TRUE : FALSE;
}

// `openAsSelf` has no effect here, as opening a token involves no access check.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL /*openAsSelf*/, PHANDLE token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread != kCurrentThread) {
    platform::FailUnsupported("OpenThreadToken", "another thread's token", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The usual answer on a thread that doesn't impersonate; callers take it as the sign to open the
  // process token instead.
  if (!t_impersonation.token) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = NewTokenHandle(t_impersonation.token, access, TokenImpersonation);
  return *token ? TRUE : FALSE;
}

// Copies one class of information into a flat block: a structure at the front and, for users and
// groups, the SIDs behind it. The pointers in the structure lead into the caller's own buffer, so
// the block can't be used after being copied elsewhere and its original freed.
BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS infoClass, LPVOID information, DWORD length,
                         PDWORD returnLength) {
  const std::shared_ptr<Token> token = TokenFor(handle, TOKEN_QUERY);
  if (!token) return FALSE;
  if (!returnLength) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  TokenState& state = *token->State();
  // Taken once, so that the size and the content below describe the same groups even if the
  // process's identity changes meanwhile.
  const Identity identity = state.CurrentIdentity();
  auto* base = static_cast<BYTE*>(information);
  auto tooSmall = [&](size_t needed) {
    *returnLength = static_cast<DWORD>(needed);
    // The needed size is reported in both cases, also on success. A null buffer counts as too
    // small whatever `length` says.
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
      TOKEN_USER user = {{writer.SidAddress(base, 0), 0}};
      // Copied rather than written through a structure pointer, because the caller's buffer may
      // not be aligned for it.
      std::memcpy(base, &user, sizeof user);
      writer.WriteSids(base);
      return TRUE;
    }
    case TokenGroups: {
      std::vector<std::vector<BYTE>> sids;
      if (!SidBytesOf(GroupSidsOf(identity), sids)) return FALSE;
      // Counted from the offset of the array instead of sizeof(TOKEN_GROUPS), which already
      // includes one entry.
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
        // Held for the whole loop, so that the list shows one consistent state of the enabled
        // bits.
        std::lock_guard<std::mutex> guard(state.lock);
        for (size_t i = 0; i < kPrivilegeCount; ++i) {
          // A privilege that isn't held is left out; one that is held but not enabled is listed
          // with attributes of 0.
          if (!state.Holds(i)) continue;
          const DWORD attributes = (state.enabled & (1u << i)) ? SE_PRIVILEGE_ENABLED : 0;
          held.push_back(LUID_AND_ATTRIBUTES{LUID{kPrivileges[i].luid, 0}, attributes});
        }
      }
      // With no privilege held, the block is the count alone.
      const size_t needed = offsetof(TOKEN_PRIVILEGES, Privileges) + held.size() * sizeof(LUID_AND_ATTRIBUTES);
      if (tooSmall(needed)) return FALSE;
      const DWORD count = static_cast<DWORD>(held.size());
      std::memcpy(base, &count, sizeof count);
      if (!held.empty())
        std::memcpy(base + offsetof(TOKEN_PRIVILEGES, Privileges), held.data(), held.size() * sizeof held[0]);
      return TRUE;
    }
  }
  // Reached for the classes that the switch doesn't handle, since its cases all return.
  platform::FailUnsupported("GetTokenInformation", "this information class", ERROR_NOT_SUPPORTED);
  return FALSE;
}

// TRUE only says that the question was answered; the answer itself is in `*isMember`, which is not
// written on failure.
BOOL CheckTokenMembership(HANDLE handle, PSID sid, PBOOL isMember) {
  if (!isMember) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring text = TextOfSid(sid);
  if (text.empty()) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::shared_ptr<TokenState> state;
  if (!handle) {
    // A null handle means the thread's impersonation token, or the process token without one. No
    // rights are checked, as there is no handle that could carry them.
    state = EffectiveTokenState();
  } else {
    const std::shared_ptr<Token> token = TokenFor(handle, TOKEN_QUERY);
    if (!token) return FALSE;
    // As on Windows, a primary token must be duplicated first.
    if (token->Type() != TokenImpersonation) {
      SetLastError(ERROR_NO_IMPERSONATION_TOKEN);
      return FALSE;
    }
    state = token->State();
  }
  *isMember = TokenHasSid(*state, text) ? TRUE : FALSE;
  return TRUE;
}

// Finds the name without regard to case and returns the fixed number from the table. It doesn't
// say whether anyone holds the privilege.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  if (!OnlyLocalSystem("LookupPrivilegeValueW", systemName)) return FALSE;
  if (!name || !luid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const Privilege& privilege : kPrivileges) {
    if (!EqualsIgnoringCase(name, privilege.name)) continue;
    *luid = LUID{privilege.luid, 0};
    return TRUE;
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

// Changes the enabled bits of the token's shared state, so the effect shows through its other
// handles too. Privileges that are not in the list keep their setting.
BOOL AdjustTokenPrivileges(HANDLE handle, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD /*bufferLength*/,
                           PTOKEN_PRIVILEGES previousState, PDWORD /*returnLength*/) {
  const std::shared_ptr<Token> token = TokenFor(handle, TOKEN_ADJUST_PRIVILEGES);
  if (!token) return FALSE;
  if (previousState) {
    platform::FailUnsupported("AdjustTokenPrivileges", "reporting the previous state", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  TokenState& state = *token->State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Comes before the check of `newState`, which is ignored in this case and may be null.
  if (disableAll) {
    state.enabled = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!newState) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The whole list is checked before anything changes, so a refused call leaves the token as it
  // was.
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
    // A privilege that is unknown or not held is passed over, and the rest of the list is still
    // applied.
    if (index == kPrivilegeCount || !state.Holds(index)) {
      allAssigned = false;
      continue;
    }
    if (change.Attributes & SE_PRIVILEGE_ENABLED)
      state.enabled |= 1u << index;
    else
      state.enabled &= ~(1u << index);
  }
  // The call succeeds even if it could do only part, so the caller has to look at the last error.
  // With CAP_DAC_READ_SEARCH alone, enabling backup and restore sets the bit for backup, returns
  // TRUE and leaves ERROR_NOT_ALL_ASSIGNED.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

// Makes an independent token: privileges enabled on one later don't show on the other. The
// impersonation level is ignored.
BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL /*level*/, TOKEN_TYPE type, PHANDLE result) {
  if (!result || (type != TokenPrimary && type != TokenImpersonation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (attributes && attributes->lpSecurityDescriptor) {
    platform::FailUnsupported("DuplicateTokenEx", "a security descriptor for the new token", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const std::shared_ptr<Token> token = TokenFor(existing, TOKEN_DUPLICATE);
  if (!token) return FALSE;
  TokenState& source = *token->State();
  auto copy = std::make_shared<TokenState>();
  // Freezes the identity: a copy of the process token keeps the ids of this moment. Its privileges
  // still follow the capabilities, since that flag is copied as well.
  copy->identity = source.CurrentIdentity();
  copy->capabilities = source.capabilities;
  {
    std::lock_guard<std::mutex> guard(source.lock);
    copy->enabled = source.enabled;
  }
  *result = NewTokenHandle(std::move(copy), access, type);
  return *result ? TRUE : FALSE;
}

// Puts the token on the calling thread and, where the user differs from the process's, switches
// the thread's file-system identity too. The thread keeps the state itself, so the handle may be
// closed afterwards.
BOOL ImpersonateLoggedOnUser(HANDLE handle) {
  const std::shared_ptr<Token> token = platform::LookupHandleAs<Token>(handle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Reading the identity needs TOKEN_QUERY, and using it needs one of the other two rights.
  if (!token->Allows(TOKEN_QUERY) || !(token->Allows(TOKEN_DUPLICATE) || token->Allows(TOKEN_IMPERSONATE))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // An earlier impersonation ends first. Otherwise the capabilities checked below and the groups
  // saved for later would be that user's instead of the process's. It also means that a failure
  // from here on leaves the thread without any impersonation.
  RevertToSelf();
  const Identity identity = token->State()->CurrentIdentity();
  const Identity self = ProcessIdentity();
  Impersonation record;
  record.token = token->State();
  // With an equal identity no switch is needed, so a process without capabilities can still
  // impersonate its own user. The group lists have to agree in order as well.
  const bool same = identity.uid == self.uid && identity.gid == self.gid && identity.groups == self.groups;
  if (!same) {
    if (!platform::HasEffectiveCapability(CAP_SETUID) || !platform::HasEffectiveCapability(CAP_SETGID) ||
        !SwitchFileIdentity(identity, record)) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
  }
  // Recorded only once the switch has succeeded, so CurrentUid and the file-system identity don't
  // disagree.
  t_impersonation = std::move(record);
  return TRUE;
}

// Restores the files' identity before the record is dropped, as the saved groups are in it.
// Calling it without an impersonation does nothing.
BOOL RevertToSelf() {
  RestoreFileIdentity(t_impersonation);
  t_impersonation = Impersonation();
  return TRUE;
}

// ===========================================================================
// Names

namespace {

// The thread's effective user's account name; uid 0 is SYSTEM.
bool CurrentAccountName(std::wstring& name) {
  // A uid without an account fails here with ERROR_NONE_MAPPED, which the callers pass on.
  const uid_t uid = platform::CurrentUid();
  if (uid == 0) {
    name = L"SYSTEM";
    return true;
  }
  platform::Account account;
  if (!platform::FindAccountByUid(uid, account)) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  name = platform::LinuxNameToWindows(account.name);
  return true;
}

}  // namespace

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring name;
  if (!CurrentAccountName(name)) return FALSE;
  // Has to be worked out before the next line overwrites the size that the caller passed in.
  const bool fits = buffer && Fits(name, size);
  *size = static_cast<DWORD>(name.size() + 1);
  if (!fits) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  CopyText(name, buffer);
  return TRUE;
}

// Gives "DOMAIN\name", with NT AUTHORITY for uid 0 and the computer's name for other users. The
// size counts the terminator when the buffer is too small, and leaves it out on success.
BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, PULONG size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (format != NameSamCompatible) {
    platform::FailUnsupported("GetUserNameExW", "a name format other than NameSamCompatible", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::wstring name;
  if (!CurrentAccountName(name)) return FALSE;
  const std::wstring full = (platform::CurrentUid() == 0 ? std::wstring(L"NT AUTHORITY") : platform::ComputerName()) +
                            L"\\" + name;
  if (!buffer || *size < full.size() + 1) {
    *size = static_cast<ULONG>(full.size() + 1);
    // This call reports a short buffer with another code than GetUserNameW does.
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  CopyText(full, buffer);
  *size = static_cast<ULONG>(full.size());
  return TRUE;
}

// A short buffer gets the size with the terminator and ERROR_BUFFER_OVERFLOW; on success the size
// is that of the name alone.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring name = platform::ComputerName();
  if (!buffer || !Fits(name, size)) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  CopyText(name, buffer);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

// ===========================================================================
// Random numbers

namespace {

// Key containers are recorded below the machine root as crypto/machine/<name> or crypto/<user
// SID>/<name>.
constexpr const char* kCryptoDirectory = "crypto";
constexpr const char* kMachineContainers = "machine";
const wchar_t* const kProviderNames[] = {
    L"Microsoft Base Cryptographic Provider v1.0",
    L"Microsoft Enhanced Cryptographic Provider v1.0",
    L"Microsoft Strong Cryptographic Provider",
};
// The flags that are understood. CRYPT_DELETEKEYSET is missing on purpose, because the call turns
// it away earlier with a report of its own.
constexpr DWORD kAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;

// A provider handle is only a number in this list. `next` counts up, so a released number isn't
// given out again and a stale handle is recognised.
struct Providers {
  std::mutex lock;
  std::vector<HCRYPTPROV> open;
  HCRYPTPROV next = 0x1000;
};

Providers& OpenProviders() {
  static Providers providers;
  return providers;
}

// Takes the lock itself, so it must not be called with the lock already held.
bool IsOpenProvider(HCRYPTPROV provider) {
  Providers& providers = OpenProviders();
  std::lock_guard<std::mutex> guard(providers.lock);
  return std::find(providers.open.begin(), providers.open.end(), provider) != providers.open.end();
}

// A container's record file: its name in hexadecimal UTF-8, so that any
// name is one plain file name.
std::string ContainerFileName(const std::wstring& name) {
  // "a/b" becomes "612f62". Two digits per byte also keep names apart that differ only in case.
  const std::string utf8 = platform::WindowsNameToLinux(name);
  std::string hex;
  for (unsigned char c : utf8) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Opens or makes the named container's record; the error is an NTE_ code
// or a Win32 one.
bool OpenContainer(LPCWSTR container, DWORD flags, DWORD& error) {
  // Without a name the container is called after the thread's account.
  std::wstring name;
  if (container && *container) {
    name = container;
  } else if (!CurrentAccountName(name)) {
    error = GetLastError();
    return false;
  }
  const std::string owner =
      (flags & CRYPT_MACHINE_KEYSET) ? std::string(kMachineContainers)
                                     : platform::WindowsNameToLinux(platform::CurrentUserSidString());
  const std::string relative = std::string(kCryptoDirectory) + "/" + owner;
  // Without CRYPT_NEWKEYSET the container has to exist already; the check looks only for its file
  // and reads nothing.
  if (!(flags & CRYPT_NEWKEYSET)) {
    if (access(platform::MachineRootFile(relative + "/" + ContainerFileName(name)).c_str(), F_OK) == 0) return true;
    error = NTE_BAD_KEYSET;
    return false;
  }
  const std::string directory = platform::EnsureMachineRootDirectory(relative, 0700);
  if (directory.empty()) {
    error = GetLastError();
    return false;
  }
  // O_EXCL makes the test and the creation one step: of two callers with the same name, one gets
  // the container and the other NTE_EXISTS.
  const int fd = open((directory + "/" + ContainerFileName(name)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == EEXIST ? NTE_EXISTS : platform::Win32ErrorFromErrno(errno);
    return false;
  }
  // The file stays empty; that it exists is all there is to record.
  close(fd);
  return true;
}

}  // namespace

// Checks the type, the provider and the flags in turn, opens or makes the container if one is
// wanted, and only then gives out a handle. A failure therefore leaves no handle behind.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD type, DWORD flags) {
  if (!provider) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (type != PROV_RSA_FULL) {
    SetLastError(NTE_BAD_PROV_TYPE);
    return FALSE;
  }
  if (providerName && std::none_of(std::begin(kProviderNames), std::end(kProviderNames),
                                   [providerName](const wchar_t* known) { return std::wcscmp(known, providerName) == 0; })) {
    platform::FailUnsupported("CryptAcquireContextW", "a provider other than Microsoft's base RSA ones",
                              ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (flags & CRYPT_DELETEKEYSET) {
    platform::FailUnsupported("CryptAcquireContextW", "deleting a key container", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // CRYPT_VERIFYCONTEXT consists of several bits, so the whole pattern is compared; a plain test
  // would be true for any one of them.
  const bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
  if ((flags & ~kAcquireFlags) != 0 || (verify && (flags & CRYPT_NEWKEYSET))) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  // Such a context has no container, so a name beside it is a contradiction.
  if (verify && container) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  // With CRYPT_VERIFYCONTEXT no file is touched, so that kind of context works without write
  // access to the machine root.
  if (!verify && !OpenContainer(container, flags, error)) {
    SetLastError(error);
    return FALSE;
  }
  Providers& providers = OpenProviders();
  std::lock_guard<std::mutex> guard(providers.lock);
  *provider = providers.next++;
  providers.open.push_back(*provider);
  return TRUE;
}

// The handle only has to be open; the bytes come from the kernel whichever provider or container
// it was acquired for. With a length of 0 a null buffer is accepted.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
  if (!IsOpenProvider(provider)) {
    SetLastError(NTE_BAD_UID);
    return FALSE;
  }
  if (!buffer && length > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t got = 0;
  // getrandom may be interrupted or deliver less than asked, so the loop carries on behind the
  // bytes it already has.
  while (got < length) {
    const ssize_t n = getrandom(buffer + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      platform::SetLastErrorFromErrno();
      return FALSE;
    }
    got += static_cast<size_t>(n);
  }
  return TRUE;
}

// Takes the handle off the list, so releasing it twice fails with NTE_BAD_UID. The container's
// file stays.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  Providers& providers = OpenProviders();
  std::lock_guard<std::mutex> guard(providers.lock);
  const auto it = std::find(providers.open.begin(), providers.open.end(), provider);
  if (it == providers.open.end()) {
    SetLastError(NTE_BAD_UID);
    return FALSE;
  }
  providers.open.erase(it);
  return TRUE;
}

// ===========================================================================
// Object access: files' owner, group and mode bits as access lists

namespace {

constexpr const wchar_t* kEveryoneSid = L"S-1-1-0";
constexpr DWORD kReadControl = 0x00020000u;
constexpr DWORD kWriteDac = 0x00040000u;
// What the owner of a file may always do on Linux, whatever its mode:
// read and change the permissions.
constexpr DWORD kOwnerRights = kReadControl | kWriteDac;
// Four bytes each; the SID follows right behind.
constexpr size_t kAceHeaderSize = 8;  // ACE_HEADER and the mask

// One entry of an access list with a SID of its own, so it doesn't depend on the ACL that it was
// read from.
struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::vector<BYTE> sid;
};

// Replaces the generic rights by the file rights they stand for and clears the generic bits, so
// that masks written either way compare equal.
DWORD MapGenericRights(DWORD mask) {
  if (mask & GENERIC_READ) mask |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) mask |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE) mask |= FILE_GENERIC_EXECUTE;
  if (mask & GENERIC_ALL) mask |= FILE_ALL_ACCESS;
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// Takes one class's three bits: 5 gives the rights to read and to execute. BitsOfMask goes the
// other way.
DWORD MaskOfBits(unsigned bits) {
  DWORD mask = 0;
  if (bits & 4) mask |= FILE_GENERIC_READ;
  if (bits & 2) mask |= FILE_GENERIC_WRITE;
  if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

// The r, w and x bits a mask stands for; false when it holds rights the
// bits can't express. The owner's entry may also carry what an owner
// always has, and full access.
bool BitsOfMask(DWORD mask, bool owner, unsigned& bits) {
  mask = MapGenericRights(mask);
  // Full access includes rights that no bit expresses, so only the owner's entry may carry it; it
  // then reads as rwx.
  if (owner && mask == FILE_ALL_ACCESS) {
    bits = 7;
    return true;
  }
  bits = 0;
  DWORD covered = 0;
  const struct {
    DWORD rights;
    unsigned bit;
  } sets[] = {{FILE_GENERIC_READ, 4}, {FILE_GENERIC_WRITE, 2}, {FILE_GENERIC_EXECUTE, 1}};
  for (const auto& set : sets) {
    // The three sets overlap in some rights, so a bit counts only when its whole set is there. A
    // part of a set stays uncovered and fails the last check.
    if ((mask & set.rights) != set.rights) continue;
    bits |= set.bit;
    covered |= set.rights;
  }
  // Anything left over would be lost in the mode, so it is refused. Read and write together give
  // 6; with DELETE added, the mask can't be expressed.
  return (mask & ~covered & ~(owner ? kOwnerRights : 0)) == 0;
}

// Reads an ACL's entries, bounds-checked against its own size.
bool ParseAcl(const ACL* acl, std::vector<Ace>& aces) {
  aces.clear();
  // A null ACL reads as an empty list, which suits SetEntriesInAclW's optional old list. For a
  // DACL null means the opposite, full access, so the other callers turn it away first.
  if (!acl) return true;
  if ((acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) || acl->AclSize < sizeof(ACL))
    return false;
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t offset = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    // Makes sure that the header lies within the ACL before it is read.
    if (offset + kAceHeaderSize > acl->AclSize) return false;
    ACE_HEADER header;
    // Copied out, since an entry may lie at an address that doesn't suit the structure.
    std::memcpy(&header, base + offset, sizeof header);
    if (header.AceSize < kAceHeaderSize + kSidHeaderSize || offset + header.AceSize > acl->AclSize) return false;
    Ace ace;
    ace.type = header.AceType;
    ace.flags = header.AceFlags;
    std::memcpy(&ace.mask, base + offset + sizeof header, sizeof ace.mask);
    const BYTE* sid = base + offset + kAceHeaderSize;
    SidParts parts;
    if (!DecodeSid(const_cast<BYTE*>(sid), parts) || SidSize(parts.subAuthorities.size()) > header.AceSize - kAceHeaderSize)
      return false;
    // Encoded anew from its parts, which drops any bytes behind the SID. Later code compares SIDs
    // as whole vectors and would be misled by them.
    ace.sid = EncodeSid(parts);
    aces.push_back(std::move(ace));
    // Steps by the size the entry states, which may be more than its SID needs.
    offset += header.AceSize;
  }
  return true;
}

// An ACL of one entry with a 28-byte SID takes 8 + 8 + 28 = 44 bytes.
size_t AclSizeOf(const std::vector<Ace>& aces) {
  size_t size = sizeof(ACL);
  for (const Ace& ace : aces) size += kAceHeaderSize + ace.sid.size();
  return size;
}

// `out` has to hold AclSizeOf(aces) bytes, and that number has to fit the 16-bit size field.
// SetEntriesInAclW checks it; GetNamedSecurityInfoW writes three entries at most.
void WriteAcl(const std::vector<Ace>& aces, BYTE* out) {
  const ACL header = {ACL_REVISION, 0, static_cast<WORD>(AclSizeOf(aces)), static_cast<WORD>(aces.size()), 0};
  std::memcpy(out, &header, sizeof header);
  size_t offset = sizeof(ACL);
  for (const Ace& ace : aces) {
    const ACE_HEADER aceHeader = {ace.type, ace.flags, static_cast<WORD>(kAceHeaderSize + ace.sid.size())};
    std::memcpy(out + offset, &aceHeader, sizeof aceHeader);
    std::memcpy(out + offset + sizeof aceHeader, &ace.mask, sizeof ace.mask);
    std::memcpy(out + offset + kAceHeaderSize, ace.sid.data(), ace.sid.size());
    offset += aceHeader.AceSize;
  }
}

// Resolves a trustee given as a SID or as an account name. Chains of trustees and other forms are
// refused.
bool TrusteeSid(const TRUSTEE_W& trustee, std::vector<BYTE>& sid) {
  if (trustee.pMultipleTrustee || trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE) return false;
  if (trustee.TrusteeForm == TRUSTEE_IS_SID) {
    SidParts parts;
    // In this form the name field doesn't point to a text but to the SID.
    if (!DecodeSid(reinterpret_cast<PSID>(trustee.ptstrName), parts)) return false;
    sid = EncodeSid(parts);
    return true;
  }
  if (trustee.TrusteeForm != TRUSTEE_IS_NAME || !trustee.ptstrName) return false;
  AccountName account;
  if (!AccountOfName(trustee.ptstrName, account)) return false;
  sid = account.sid;
  return true;
}

// A file with its owner and group in the form that access entries carry. ModeForNewObject fills in
// the two SIDs alone, since its object doesn't exist yet.
struct FileIdentity {
  std::string path;
  struct stat status;
  std::vector<BYTE> owner;
  std::vector<BYTE> group;
};

// Returns the error code instead of setting it, as the calls it serves do. `function` is the name
// under which an unsupported object is reported.
DWORD StatFile(LPCWSTR name, SE_OBJECT_TYPE type, const char* function, FileIdentity& file) {
  if (type != SE_FILE_OBJECT) {
    platform::FailUnsupported(function, "objects other than files", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  if (!name || !platform::WindowsPathToLinux(name, file.path)) return ERROR_INVALID_NAME;
  // stat follows symbolic links, as the later chmod does, so both deal with the same file.
  if (stat(file.path.c_str(), &file.status) != 0) return platform::Win32ErrorFromErrno(errno);
  if (!SidBytesFromText(platform::UserSidString(file.status.st_uid), file.owner) ||
      !SidBytesFromText(platform::GroupSidString(file.status.st_gid), file.group))
    return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_SID;
  return ERROR_SUCCESS;
}

// The mode an empty, unprotected DACL gives: what a new file in the
// directory would get without a umask.
mode_t InheritedMode(const FileIdentity& file) {
  const size_t slash = file.path.find_last_of('/');
  // For "/data" the slash is at 0 and the parent is the root itself, not an empty path.
  const std::string parent = slash == 0 ? "/" : file.path.substr(0, slash);
  struct stat status;
  if (slash == std::string::npos || stat(parent.c_str(), &status) != 0) return S_ISDIR(file.status.st_mode) ? 0777 : 0666;
  // A file takes no execute bits from the directory: below a parent of 0750 it gets 0640, and a
  // directory 0750.
  return status.st_mode & (S_ISDIR(file.status.st_mode) ? 0777 : 0666);
}

// The permission bits a DACL stands for, or ERROR_NOT_SUPPORTED.
DWORD ModeOfDacl(const std::vector<Ace>& aces, const FileIdentity& file, mode_t& mode) {
  std::vector<BYTE> everyone;
  SidBytesFromText(kEveryoneSid, everyone);
  // Every local user is in Users: its entry is one for the other class too.
  std::vector<BYTE> users;
  SidBytesFromText(kUsersSid, users);
  // True where the owner's uid and the group's gid are the same number, as with a user's private
  // group. One SID then stands for both classes, and the order of its entries has to tell them
  // apart.
  const bool shared = file.owner == file.group;
  unsigned owner = 0, group = 0, other = 0;
  int sharedSeen = 0;
  for (const Ace& ace : aces) {
    // Denying entries and inheritance have no counterpart in mode bits.
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE || ace.flags != 0) return ERROR_NOT_SUPPORTED;
    const bool isOwner = ace.sid == file.owner && (!shared || sharedSeen == 0);
    const bool isGroup = ace.sid == file.group && !isOwner;
    unsigned bits = 0;
    if (isOwner) {
      // Several entries of one class add up. With a shared SID, read and write for it give 0660;
      // if a second entry with read follows, it replaces the group's part and the mode is 0640.
      if (!BitsOfMask(ace.mask, true, bits)) return ERROR_NOT_SUPPORTED;
      owner |= bits;
      // A single entry for a shared SID also stands for the group.
      if (shared) group |= bits;
    } else if (isGroup) {
      if (!BitsOfMask(ace.mask, false, bits)) return ERROR_NOT_SUPPORTED;
      // The second entry of a shared SID is the group's alone.
      group = (shared && sharedSeen == 1) ? bits : group | bits;
    } else if (ace.sid == everyone || ace.sid == users) {
      if (!BitsOfMask(ace.mask, false, bits)) return ERROR_NOT_SUPPORTED;
      other |= bits;
    } else {
      // A mode knows three classes, so an entry for any other user or group would be lost; the
      // whole list is refused instead.
      return ERROR_NOT_SUPPORTED;
    }
    // Counted after use, so that the first entry sees 0 and the second sees 1.
    if (shared && ace.sid == file.owner) ++sharedSeen;
  }
  // Beyond the owner's and the group's entry, a third one for the shared SID has no class left to
  // go to.
  if (shared && sharedSeen > 2) return ERROR_NOT_SUPPORTED;
  // Owner 7, group 5 and others 0 give 0750. An empty list gives 0000, which is no access for
  // anyone.
  mode = static_cast<mode_t>((owner << 6) | (group << 3) | other);
  return ERROR_SUCCESS;
}

}  // namespace

// Writes an empty list whose size is that of the caller's whole buffer, as room for entries to
// come.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (!acl || (revision != ACL_REVISION && revision != ACL_REVISION_DS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The size field has 16 bits, hence the upper limit.
  if (length < sizeof(ACL) || length > 0xFFFF) {
    SetLastError(length < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Rounded down to a multiple of four: a buffer of 103 bytes becomes a list of 100.
  const ACL header = {static_cast<BYTE>(revision), 0, static_cast<WORD>(length & ~3u), 0, 0};
  std::memcpy(acl, &header, sizeof header);
  return TRUE;
}

// Builds a new list from the old one and the changes, and leaves the old one as it was. It returns
// its error rather than setting it. After the first check `*newAcl` is null on every failure; on
// success the caller frees it with LocalFree.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
  if (!newAcl || (count > 0 && !entries)) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  std::vector<Ace> aces;
  if (!ParseAcl(oldAcl, aces)) return ERROR_INVALID_ACL;
  // The changes are applied in order, so each one sees what those before it have done.
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& entry = entries[i];
    std::vector<BYTE> sid;
    if (!TrusteeSid(entry.Trustee, sid)) return ERROR_NONE_MAPPED;
    // The low four bits of the inheritance setting are used as the entry's flags.
    const BYTE flags = static_cast<BYTE>(entry.grfInheritance & 0x0F);
    auto isTrustee = [&sid](const Ace& ace) { return ace.sid == sid; };
    switch (entry.grfAccessMode) {
      // Adds rights to the trustee's allowing entry with the same flags, or appends a new one.
      // Granting write to someone who has read leaves one entry with both.
      case GRANT_ACCESS: {
        const auto it = std::find_if(aces.begin(), aces.end(), [&](const Ace& ace) {
          return isTrustee(ace) && ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.flags == flags;
        });
        if (it != aces.end()) {
          it->mask |= entry.grfAccessPermissions;
        } else {
          aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        }
        break;
      }
      case SET_ACCESS:
        // Setting replaces everything the trustee had, denying entries included.
        aces.erase(std::remove_if(aces.begin(), aces.end(), isTrustee), aces.end());
        aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        break;
      // Only the trustee counts here; the rights in the change are ignored.
      case REVOKE_ACCESS: aces.erase(std::remove_if(aces.begin(), aces.end(), isTrustee), aces.end()); break;
      case DENY_ACCESS:
        // Denying entries come first, as Windows orders them.
        aces.insert(aces.begin(), Ace{ACCESS_DENIED_ACE_TYPE, flags, entry.grfAccessPermissions, sid});
        break;
      default: return ERROR_INVALID_PARAMETER;
    }
  }
  const size_t size = AclSizeOf(aces);
  // Beyond this the size field of WriteAcl would be cut to 16 bits.
  if (size > 0xFFFF) return ERROR_INVALID_PARAMETER;
  auto* acl = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
  if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
  WriteAcl(aces, acl);
  *newAcl = reinterpret_cast<PACL>(acl);
  return ERROR_SUCCESS;
}

// Translates owner, group and mode into a security descriptor in one LocalAlloc block. The
// pointers handed out lead into that block, so the caller frees the descriptor alone and uses none
// of them afterwards.
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (info & ~(OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) {
    platform::FailUnsupported("GetNamedSecurityInfoW", "the SACL or other security information", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  *descriptor = nullptr;
  FileIdentity file;
  const DWORD error = StatFile(name, type, "GetNamedSecurityInfoW", file);
  if (error != ERROR_SUCCESS) return error;

  std::vector<BYTE> everyone;
  SidBytesFromText(kEveryoneSid, everyone);
  const mode_t mode = file.status.st_mode;
  std::vector<Ace> aces;
  const DWORD ownerMask = MaskOfBits((mode >> 6) & 7);
  // The owner has an entry even with mode 0000, because the right to read and change the
  // permissions remains.
  aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, ownerMask | kOwnerRights, file.owner});
  // A class without any bits gets no entry: 0640 yields one for the owner and one for the group,
  // and none for everyone.
  if (const DWORD mask = MaskOfBits((mode >> 3) & 7)) aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, mask, file.group});
  if (const DWORD mask = MaskOfBits(mode & 7)) aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, mask, everyone});

  // A self-relative descriptor: its header, the owner, the group, the DACL.
  struct Header {
    BYTE revision;
    BYTE sbz1;
    WORD control;
    DWORD owner;
    DWORD group;
    DWORD sacl;
    DWORD dacl;
  };
  constexpr WORD kSelfRelative = 0x8000;
  constexpr WORD kDaclPresent = 0x0004;
  // The parts follow one another. With SIDs of 28 bytes, the owner lies at 20, the group at 48 and
  // the list at 76.
  const size_t ownerOffset = sizeof(Header);
  const size_t groupOffset = ownerOffset + file.owner.size();
  const size_t daclOffset = groupOffset + file.group.size();
  const size_t size = daclOffset + AclSizeOf(aces);
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  // The four numbers at the end are offsets from the start of the block; 0 for the SACL means that
  // there is none.
  const Header header = {1, 0, static_cast<WORD>(kSelfRelative | kDaclPresent), static_cast<DWORD>(ownerOffset),
                         static_cast<DWORD>(groupOffset), 0, static_cast<DWORD>(daclOffset)};
  std::memcpy(block, &header, sizeof header);
  std::memcpy(block + ownerOffset, file.owner.data(), file.owner.size());
  std::memcpy(block + groupOffset, file.group.data(), file.group.size());
  WriteAcl(aces, block + daclOffset);
  // The block holds all parts in any case; a part that wasn't asked for comes back as null.
  if (owner) *owner = (info & OWNER_SECURITY_INFORMATION) ? block + ownerOffset : nullptr;
  if (group) *group = (info & GROUP_SECURITY_INFORMATION) ? block + groupOffset : nullptr;
  if (dacl) *dacl = (info & DACL_SECURITY_INFORMATION) ? reinterpret_cast<PACL>(block + daclOffset) : nullptr;
  if (sacl) *sacl = nullptr;
  *descriptor = block;
  return ERROR_SUCCESS;
}

// Changes a file's mode to what the list says. Nothing is written unless the whole list can be
// expressed, so a refused call leaves the file as it was.
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                            PACL dacl, PACL sacl) {
  constexpr SECURITY_INFORMATION kDaclFlags =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  // The DACL has to be named in `info`, and an owner, group or SACL pointer is refused even if no
  // flag asks for it.
  if ((info & ~kDaclFlags) != 0 || !(info & DACL_SECURITY_INFORMATION) || owner || group || sacl) {
    platform::FailUnsupported("SetNamedSecurityInfoW", "changing anything but the DACL", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  if ((info & PROTECTED_DACL_SECURITY_INFORMATION) && (info & UNPROTECTED_DACL_SECURITY_INFORMATION))
    return ERROR_INVALID_PARAMETER;
  if (!dacl) {
    platform::FailUnsupported("SetNamedSecurityInfoW", "a null DACL (full access for everyone)", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  FileIdentity file;
  DWORD error = StatFile(name, type, "SetNamedSecurityInfoW", file);
  if (error != ERROR_SUCCESS) return error;
  std::vector<Ace> aces;
  if (!ParseAcl(dacl, aces)) return ERROR_INVALID_ACL;
  mode_t mode = 0;
  // An empty list has two readings. Marked unprotected, it asks for what the directory passes on;
  // otherwise it goes to ModeOfDacl and means no access at all.
  if (aces.empty() && (info & UNPROTECTED_DACL_SECURITY_INFORMATION)) {
    mode = InheritedMode(file);
  } else if ((error = ModeOfDacl(aces, file, mode)) != ERROR_SUCCESS) {
    platform::FailUnsupported("SetNamedSecurityInfoW", "an access list that owner, group and mode bits can't hold",
                              ERROR_NOT_SUPPORTED);
    return error;
  }
  // The set-id and sticky bits are not part of the access list.
  const mode_t kept = file.status.st_mode & (S_ISUID | S_ISGID | S_ISVTX);
  // The special bits are carried over: a directory of 02755 that gets a list for 0750 ends up as
  // 02750.
  if (chmod(file.path.c_str(), kept | mode) != 0) return platform::Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// ===========================================================================
// Security descriptors of new objects

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (!descriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // An absolute descriptor without a DACL. ModeForNewObject reads that as a wish for the default
  // mode.
  SECURITY_DESCRIPTOR empty = {};
  empty.Revision = SECURITY_DESCRIPTOR_REVISION;
  std::memcpy(descriptor, &empty, sizeof empty);
  return TRUE;
}

// The descriptor keeps the pointer and not a copy, so the list has to live as long as the
// descriptor is in use.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted) {
  auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  // In the self-relative form these fields are offsets, and a pointer has no place there.
  if (!absolute || absolute->Revision != SECURITY_DESCRIPTOR_REVISION || (absolute->Control & SE_SELF_RELATIVE)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  // Cleared first, so that a call without a DACL takes an earlier one off again.
  absolute->Control &= static_cast<SECURITY_DESCRIPTOR_CONTROL>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  absolute->Dacl = nullptr;
  if (daclPresent) {
    absolute->Control |= SE_DACL_PRESENT;
    if (daclDefaulted) absolute->Control |= SE_DACL_DEFAULTED;
    absolute->Dacl = dacl;
  }
  return TRUE;
}

namespace platform {

// The mode for an object about to be made for `owner` and `group`. `useDefault` tells that the
// descriptor has no DACL and the caller chooses; `mode` is then 0 and must not be used as an
// answer.
DWORD ModeForNewObject(const char* function, PSECURITY_DESCRIPTOR descriptor, uid_t owner, gid_t group,
                       bool& useDefault, mode_t& mode) {
  useDefault = false;
  mode = 0;
  const auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
  if (!absolute || absolute->Revision != SECURITY_DESCRIPTOR_REVISION) return ERROR_INVALID_SECURITY_DESCR;
  const auto unsupported = [function](const char* what) {
    FailUnsupported(function, what, ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(ERROR_NOT_SUPPORTED);
  };
  // Has to come before the pointers are looked at, since this form stores offsets in their place.
  if (absolute->Control & SE_SELF_RELATIVE) return unsupported("a self-relative security descriptor");
  if (absolute->Owner || absolute->Group) return unsupported("a security descriptor that names an owner or group");
  if ((absolute->Control & SE_SACL_PRESENT) || absolute->Sacl) return unsupported("a security descriptor with a SACL");
  if (!(absolute->Control & SE_DACL_PRESENT)) {
    useDefault = true;
    return ERROR_SUCCESS;
  }
  // Present but null differs from absent: it would open the object to everyone, and it is refused
  // rather than taken for the default.
  if (!absolute->Dacl) return unsupported("a null DACL (full access for everyone)");
  std::vector<Ace> aces;
  if (!ParseAcl(absolute->Dacl, aces)) return ERROR_INVALID_ACL;

  // Only the two SIDs are filled in, which is all that ModeOfDacl reads of it.
  FileIdentity file;
  if (!SidBytesFromText(UserSidString(owner), file.owner) || !SidBytesFromText(GroupSidString(group), file.group))
    return GetLastError() != ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_SID);
  // Any failure here means that the list doesn't fit into mode bits, so it is reported under the
  // name the caller passed in.
  if (ModeOfDacl(aces, file, mode) != ERROR_SUCCESS)
    return unsupported("an access list that owner, group and mode bits can't hold");
  // The owner's single entry stands for the group too where both share a
  // SID; a new object keeps it to the owner.
  if (file.owner == file.group &&
      std::count_if(aces.begin(), aces.end(), [&file](const Ace& ace) { return ace.sid == file.owner; }) == 1)
    mode &= static_cast<mode_t>(~S_IRWXG);
  return ERROR_SUCCESS;
}

}  // namespace platform
