// SIDs: their binary and text forms, the well-known ones, and the names of
// the accounts they stand for (see security.h).
#include "platform/security.h"

#include "platform/buffers_internal.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/security_internal.h"
#include "platform/system.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <string>
#include <vector>

namespace {

using platform::CopyWithNul;
using platform::FitsWithNul;
using platform::security::SidParts;

// The inverse of ParseSidText. Authority 5 with sub-authorities 32 and 544 gives "S-1-5-32-544".
// Authorities above 32 bits are written in hexadecimal, padded to twelve digits: 4294967296
// becomes "0x000100000000".
std::wstring SidText(const SidParts& parts) {
  std::wstring text = L"S-1-";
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

// The limit is checked after each digit, so with the callers' 32-bit limit the 64-bit product
// can't overflow. Leading zeros are accepted ("007" is 7), unlike in ParseNumber of the machine
// SID code. `value` may hold a partial result on failure.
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
  // Empty fields are kept, so "S-1-5-" ends in an empty field, which ParseDecimal then refuses.
  std::vector<std::wstring> fields;
  size_t start = 0;
  for (;;) {
    const size_t dash = text.find(L'-', start);
    fields.push_back(text.substr(start, dash == std::wstring::npos ? std::wstring::npos : dash - start));
    if (dash == std::wstring::npos) break;
    start = dash + 1;
  }
  // Three fields are "S", the revision and the authority; sub-authorities may be absent, so
  // "S-1-5" passes.
  if (fields.size() < 3 || fields.size() > 3 + SID_MAX_SUB_AUTHORITIES) return false;
  if (fields[0] != L"S" && fields[0] != L"s") return false;
  if (fields[1] != L"1") return false;
  const std::wstring& authority = fields[2];
  // At least one digit must follow the "0x". A bare "0x" falls through to ParseDecimal, which
  // fails on the "x".
  if (authority.size() > 2 && authority[0] == L'0' && (authority[1] == L'x' || authority[1] == L'X')) {
    // "0x" and twelve hexadecimal digits make 14 characters, which is the 48 bits the binary form
    // has room for.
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
  parts.subAuthorities.clear();
  for (size_t i = 3; i < fields.size(); ++i) {
    uint64_t value = 0;
    if (!ParseDecimal(fields[i], UINT32_MAX, value)) return false;
    parts.subAuthorities.push_back(static_cast<uint32_t>(value));
  }
  return true;
}

// One row serves both directions: CreateWellKnownSid searches by `type`, the account lookups by
// `name` and `domain` or by `text`.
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

// Each text must be spelled just as SidText writes it, since AccountOfSid compares strings. It
// must also parse, because the callers that encode a row don't check the result.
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

}  // namespace

namespace platform {
namespace security {

// The header is the revision, the sub-authority count and six authority bytes; each sub-authority
// adds four. S-1-5-32-544 has two, so it takes 16 bytes.
size_t SidSize(size_t subAuthorities) { return kSidHeaderSize + 4 * subAuthorities; }

// The two number fields have opposite byte orders. The authority goes highest byte first, so 5 is
// 00 00 00 00 00 05; each sub-authority goes lowest byte first, so 544 (0x220) is 20 02 00 00.
// DecodeSid must mirror this.
std::vector<BYTE> EncodeSid(const SidParts& parts) {
  std::vector<BYTE> bytes(SidSize(parts.subAuthorities.size()));
  bytes[0] = SID_REVISION;
  // The count is a single byte; ParseSidText keeps it within SID_MAX_SUB_AUTHORITIES, and
  // DecodeSid refuses more.
  bytes[1] = static_cast<BYTE>(parts.subAuthorities.size());
  for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<BYTE>(parts.authority >> (8 * (5 - i)));
  for (size_t i = 0; i < parts.subAuthorities.size(); ++i)
    for (int b = 0; b < 4; ++b) bytes[kSidHeaderSize + 4 * i + b] = static_cast<BYTE>(parts.subAuthorities[i] >> (8 * b));
  return bytes;
}

// No buffer size is passed in, so the count in the header decides how far the read goes. Its check
// comes before any sub-authority is read and caps the read at 68 bytes (8 + 4 * 15). `parts` is
// unchanged when this fails.
bool DecodeSid(const void* sid, SidParts& parts) {
  if (!sid) return false;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) return false;
  parts.authority = 0;
  for (int i = 0; i < 6; ++i) parts.authority = (parts.authority << 8) | bytes[2 + i];
  parts.subAuthorities.resize(bytes[1]);
  for (size_t i = 0; i < parts.subAuthorities.size(); ++i) {
    uint32_t value = 0;
    // Starts from the last byte, the highest one: 20 02 00 00 builds up to 0x220, which is 544.
    for (int b = 3; b >= 0; --b) value = (value << 8) | bytes[kSidHeaderSize + 4 * i + b];
    parts.subAuthorities[i] = value;
  }
  return true;
}

// `bytes` is left unchanged when the text doesn't parse.
bool SidBytesFromText(const std::wstring& text, std::vector<BYTE>& bytes) {
  SidParts parts;
  if (!ParseSidText(text, parts)) return false;
  bytes = EncodeSid(parts);
  return true;
}

std::wstring TextOfSid(PSID sid) {
  SidParts parts;
  return DecodeSid(sid, parts) ? SidText(parts) : std::wstring();
}

// Folds one character at a time with towlower, so which letters beyond ASCII match depends on the
// C locale in force.
bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Looks in a fixed order: the well-known table, then local users, then local groups. An
// unqualified "Users" is therefore the built-in alias even if a local group has that name; the
// computer name in front reaches the local one. A name shared by a user and a group means the
// user.
bool AccountOfName(const std::wstring& full, AccountName& result) {
  const size_t slash = full.find(L'\\');
  const bool qualified = slash != std::wstring::npos;
  const std::wstring domain = qualified ? full.substr(0, slash) : std::wstring();
  const std::wstring name = qualified ? full.substr(slash + 1) : full;
  if (name.empty()) return false;
  for (const WellKnownSid& entry : kWellKnownSids) {
    // An unqualified name matches a row in any domain. Everyone's domain is empty, so it also
    // answers to "\Everyone".
    if (!EqualsIgnoringCase(name, entry.name) || (qualified && !EqualsIgnoringCase(domain, entry.domain))) continue;
    result = AccountName{entry.name, entry.domain, entry.use, {}};
    SidBytesFromText(entry.text, result.sid);
    return true;
  }
  const std::wstring computer = platform::ComputerName();
  // Past the table, the only domain accepted is this computer's name.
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
    GroupEntry group;
    if (!FindGroupByName(linuxName, group)) return false;
    sid = platform::GroupSidString(group.gid);
    // The name is returned as the caller spelled it, not as the group database has it.
    result = AccountName{name, computer, SidTypeGroup, {}};
  }
  // The SID text is empty when the machine SID can't be had, and the lookup then fails although
  // the account exists.
  return !sid.empty() && SidBytesFromText(sid, result.sid);
}

bool OnlyLocalSystem(const char* function, LPCWSTR systemName) {
  if (!systemName || !*systemName) return true;
  platform::FailUnsupported(function, "another computer", ERROR_NOT_SUPPORTED);
  return false;
}

}  // namespace security
}  // namespace platform

using platform::FailWith;
using platform::security::AccountName;
using platform::security::DecodeSid;
using platform::security::SidBytesFromText;
using platform::security::SidSize;
using platform::security::TextOfSid;

// The result is a LocalAlloc block that the caller owns and frees with LocalFree. `*sid` is
// written only on success.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
  if (!text || !sid) return FailWith(ERROR_INVALID_PARAMETER);
  std::vector<BYTE> bytes;
  if (!SidBytesFromText(text, bytes)) return FailWith(ERROR_INVALID_SID);
  void* memory = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!memory) return FALSE;
  std::memcpy(memory, bytes.data(), bytes.size());
  *sid = memory;
  return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (!text) return FailWith(ERROR_INVALID_PARAMETER);
  // A null SID also ends up as ERROR_INVALID_SID, because DecodeSid refuses it. A valid SID's text
  // is never empty, so emptiness can stand for failure.
  const std::wstring value = TextOfSid(sid);
  if (value.empty()) return FailWith(ERROR_INVALID_SID);
  auto* memory = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (value.size() + 1) * sizeof(WCHAR)));
  if (!memory) return FALSE;
  CopyWithNul(value, memory);
  *text = memory;
  return TRUE;
}

// Checks only for null, the revision and the count, and sets no last error of its own.
BOOL IsValidSid(PSID sid) {
  SidParts parts;
  return DecodeSid(sid, parts) ? TRUE : FALSE;
}

// A valid SID is at least 8 bytes long, so 0 can only mean failure; CopySid relies on this.
DWORD GetLengthSid(PSID sid) {
  SidParts parts;
  if (!DecodeSid(sid, parts)) return FailWith(ERROR_INVALID_SID, 0u);
  return static_cast<DWORD>(SidSize(parts.subAuthorities.size()));
}

BOOL EqualSid(PSID first, PSID second) {
  SidParts a;
  SidParts b;
  if (!DecodeSid(first, a) || !DecodeSid(second, b)) return FailWith(ERROR_INVALID_SID);
  // FALSE is returned both for different SIDs and for an invalid one. Clearing the last error lets
  // the caller tell them apart.
  SetLastError(ERROR_SUCCESS);
  return a.authority == b.authority && a.subAuthorities == b.subAuthorities ? TRUE : FALSE;
}

BOOL CopySid(DWORD destinationSize, PSID destination, PSID source) {
  const DWORD length = GetLengthSid(source);
  if (length == 0) return FALSE;
  if (!destination || destinationSize < length) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  // memmove, so the source and the destination may overlap.
  std::memmove(destination, source, length);
  return TRUE;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size) {
  if (!size) return FailWith(ERROR_INVALID_PARAMETER);
  if (domainSid) {
    platform::FailUnsupported("CreateWellKnownSid", "a domain SID", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const auto known = std::find_if(std::begin(kWellKnownSids), std::end(kWellKnownSids), [type](const WellKnownSid& entry) {
    // Rows marked kNotCreatable are skipped explicitly; otherwise a caller passing -1 as the type
    // would get Everyone.
    return entry.type != kNotCreatable && entry.type == static_cast<int>(type);
  });
  if (known == std::end(kWellKnownSids)) {
    platform::FailUnsupported("CreateWellKnownSid", "this well-known SID type", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::vector<BYTE> bytes;
  SidBytesFromText(known->text, bytes);
  // A null buffer or a short size is how a caller asks for the length: `*size` then receives the
  // bytes needed, 12 for S-1-5-18.
  if (!sid || *size < bytes.size()) {
    *size = static_cast<DWORD>(bytes.size());
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, bytes.data(), bytes.size());
  *size = static_cast<DWORD>(bytes.size());
  return TRUE;
}

namespace {

using platform::security::FindGroupByGid;
using platform::security::GroupEntry;

// The account a SID text stands for. A machine SID's relative id names a
// user when an account has that uid, else a group with that gid.
bool AccountOfSid(const std::wstring& text, AccountName& result) {
  // An exact comparison is enough because LookupAccountSidW passes text made by SidText. `sid` in
  // the result stays empty, as the caller already has the SID.
  for (const WellKnownSid& entry : kWellKnownSids) {
    if (text != entry.text) continue;
    result = AccountName{entry.name, entry.domain, entry.use, {}};
    return true;
  }
  const std::wstring prefix = platform::MachineSidPrefix();
  // The dash after the prefix is checked so that a prefix ending in "-3" doesn't match a SID that
  // goes on with "-34".
  if (prefix.empty() || text.size() <= prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 ||
      text[prefix.size()] != L'-')
    return false;
  uint64_t rid = 0;
  // Exactly one number may follow the prefix; a further sub-authority would bring a dash, which
  // ParseDecimal refuses.
  if (!ParseDecimal(text.substr(prefix.size() + 1), UINT32_MAX, rid)) return false;
  platform::Account account;
  // Users and groups share one range of numbers, so uid 1000 and gid 1000 have the same SID, and
  // the user wins. A final 0 can only be the group, since uid 0 has the system's SID instead.
  if (rid != 0 && platform::FindAccountByUid(static_cast<uid_t>(rid), account)) {
    result = AccountName{platform::LinuxNameToWindows(account.name), platform::ComputerName(), SidTypeUser, {}};
    return true;
  }
  GroupEntry group;
  if (FindGroupByGid(static_cast<gid_t>(rid), group)) {
    result = AccountName{platform::LinuxNameToWindows(group.name), platform::ComputerName(), SidTypeGroup, {}};
    return true;
  }
  return false;
}

}  // namespace

using platform::security::AccountOfName;
using platform::security::OnlyLocalSystem;

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain,
                       LPDWORD domainSize, PSID_NAME_USE use) {
  if (!OnlyLocalSystem("LookupAccountSidW", systemName)) return FALSE;
  if (!nameSize || !domainSize) return FailWith(ERROR_INVALID_PARAMETER);
  const std::wstring text = TextOfSid(sid);
  if (text.empty()) return FailWith(ERROR_INVALID_SID);
  AccountName account;
  if (!AccountOfSid(text, account)) return FailWith(ERROR_NONE_MAPPED);
  // Both sizes are reported when either buffer is missing or short, and neither buffer is written.
  // The counts include the terminating nul here but not on success: for BUILTIN\Users they are 6
  // and 8 on this path, 5 and 7 after the copy.
  if (!name || !domain || !FitsWithNul(account.name, *nameSize) || !FitsWithNul(account.domain, *domainSize)) {
    *nameSize = static_cast<DWORD>(account.name.size() + 1);
    *domainSize = static_cast<DWORD>(account.domain.size() + 1);
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  }
  CopyWithNul(account.name, name);
  CopyWithNul(account.domain, domain);
  *nameSize = static_cast<DWORD>(account.name.size());
  *domainSize = static_cast<DWORD>(account.domain.size());
  // Filled in only on success; a call that just asks for sizes leaves it alone.
  if (use) *use = account.use;
  return TRUE;
}

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domain,
                        LPDWORD domainSize, PSID_NAME_USE use) {
  if (!OnlyLocalSystem("LookupAccountNameW", systemName)) return FALSE;
  if (!accountName || !sidSize || !domainSize) return FailWith(ERROR_INVALID_PARAMETER);
  AccountName account;
  if (!AccountOfName(accountName, account)) return FailWith(ERROR_NONE_MAPPED);
  // The SID size is in bytes and is the same on both paths, while the domain size counts
  // characters and includes the nul only on this one.
  if (!sid || !domain || *sidSize < account.sid.size() || !FitsWithNul(account.domain, *domainSize)) {
    *sidSize = static_cast<DWORD>(account.sid.size());
    *domainSize = static_cast<DWORD>(account.domain.size() + 1);
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, account.sid.data(), account.sid.size());
  CopyWithNul(account.domain, domain);
  *sidSize = static_cast<DWORD>(account.sid.size());
  *domainSize = static_cast<DWORD>(account.domain.size());
  if (use) *use = account.use;
  return TRUE;
}
