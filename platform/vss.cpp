// COM's basics, automation strings, GUID texts, the writer folders and the
// test provider's script and call counts.
#include "platform/vss.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/resources.h"
#include "platform/root.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "platform/version.h"
#include "platform/vss_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>

namespace {

// The length in characters is kept in front of the text, as automation
// strings keep theirs; the header is as long as the widest alignment the
// text needs.
struct BstrHeader {
  UINT length;
  UINT reserved;
};

// These keys match case-sensitively and in full. What follows one of the dotted prefixes is the
// method name or writer id that ReadScript files the entry under.
constexpr const char* kProviderKey = "vss.provider";
constexpr const char* kScriptedProvider = "scripted";
constexpr const char* kScriptPrefix = "vss.script.";
constexpr const char* kAsyncPrefix = "vss.async.";
constexpr const char* kWriterStatusPrefix = "vss.writerstatus.";

// Guards the two variables below. The flag tells a list that was set to empty from one never set,
// so an empty list really means no writer folders.
std::mutex g_foldersLock;
bool g_foldersSet = false;
std::vector<std::wstring> g_folders;

// Guards g_counts, which CountCall fills from whatever thread makes the call.
std::mutex g_countsLock;
std::map<std::string, unsigned> g_counts;

// The version reader's wording for a value it can't take, as both read the
// same file.
constexpr const char* kIgnoring = "system.conf: ignoring ";
constexpr const char* kNotValid = " (not a valid value)";

void ReportBadScriptValue(const std::string& key, const std::string& value) {
  platform::ReportDiagnostic((kIgnoring + key + "=" + value + kNotValid).c_str());
}

// Decimal or 0x hexadecimal, as a 32-bit pattern (HRESULTs are written as
// their unsigned hexadecimal form).
bool ParseScriptNumber(const std::string& text, uint32_t& value) {
  // strtoull accepts a sign and negates in unsigned arithmetic, so signed text is refused here
  // and, after the 0x, again below.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex && (text[2] == '-' || text[2] == '+')) return false;
  // strtoull reports overflow only through errno and doesn't clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // The whole text must be used up: "12a" stops at the 'a' and fails, as does a bare "0x", which
  // is read as decimal and stops at the 'x'. Values above 32 bits fail too, and value is then left
  // untouched.
  if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// Takes an optional "pending:N" first, then exactly one ending. "pending:3,fail:0x80042306" gives
// pendingPolls 3, then kFail with that code. On false the script may already hold the poll count,
// so the caller must drop it.
bool ParseAsync(const std::string& text, platform::vss::AsyncScript& script) {
  using End = platform::vss::AsyncScript::End;
  std::string rest = text;
  const std::string pending = "pending:";
  if (rest.compare(0, pending.size(), pending) == 0) {
    const size_t comma = rest.find(',');
    uint32_t polls = 0;
    if (!ParseScriptNumber(rest.substr(pending.size(), comma == std::string::npos ? std::string::npos
                                                                            : comma - pending.size()),
                     polls))
      return false;
    script.pendingPolls = polls;
    // A count with no comma finishes normally afterwards. A second "pending:" after the comma
    // matches no ending below and is refused.
    rest = comma == std::string::npos ? "finish" : rest.substr(comma + 1);
  }
  uint32_t code = 0;
  if (rest == "finish") {
    script.end = End::kFinish;
  } else if (rest == "never") {
    script.end = End::kNever;
  } else if (rest == "infrastructure") {
    script.end = End::kInfrastructure;
    // Without a code, Wait is to succeed; the form with a code replaces this value.
    script.code = S_OK;
  } else if (rest.compare(0, 15, "infrastructure:") == 0 && ParseScriptNumber(rest.substr(15), code)) {
    script.end = End::kInfrastructure;
    // HRESULT is signed, so a failure such as 0x80042318 becomes negative here with its bit
    // pattern kept.
    script.code = static_cast<HRESULT>(code);
  } else if (rest.compare(0, 5, "fail:") == 0 && ParseScriptNumber(rest.substr(5), code)) {
    script.end = End::kFail;
    script.code = static_cast<HRESULT>(code);
  } else {
    return false;
  }
  return true;
}

// Also drops the '\r' that getline leaves on lines ending in CR LF. Blanks inside the text stay,
// and text of blanks alone gives an empty string.
std::string TrimSetting(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The keys of system.conf by the file's rules (version.h): a later line
// wins; lines without '=' are left to the version reader to report.
std::map<std::string, std::string> ReadSystemConf() {
  std::map<std::string, std::string> settings;
  // A file that can't be opened gives no lines, so the map stays empty and ReadScript returns an
  // unscripted result.
  std::ifstream file(platform::MachineRootFile(platform::kSystemConfFile));
  std::string line;
  while (std::getline(file, line)) {
    const std::string text = TrimSetting(line);
    if (text.empty() || text[0] == '#') continue;
    // Splits at the first '=', so a value may itself contain '='.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    settings[TrimSetting(text.substr(0, equals))] = TrimSetting(text.substr(equals + 1));
  }
  return settings;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// --- COM ------------------------------------------------------------------

HRESULT CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void CoUninitialize() {}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Room for the header, the characters and a terminator. The length is widened before the
  // addition so that the largest UINT doesn't wrap to zero.
  void* block = std::malloc(sizeof(BstrHeader) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR));
  if (!block) return nullptr;
  BstrHeader* header = static_cast<BstrHeader*>(block);
  header->length = length;
  header->reserved = 0;
  // Callers get the address just past the header. SysFreeString and SysStringLen step back by one
  // header, so they must be given only pointers made here, and such a pointer must never go to
  // free directly.
  BSTR out = reinterpret_cast<BSTR>(header + 1);
  if (text) {
    // Copies by count, not up to a NUL, so embedded NULs survive and SysStringLen still reports
    // the full length.
    std::wmemcpy(out, text, length);
  } else {
    std::wmemset(out, L'\0', length);
  }
  out[length] = L'\0';
  return out;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text) {
  if (!text) return;
  std::free(reinterpret_cast<BstrHeader*>(text) - 1);
}

UINT SysStringLen(BSTR text) { return text ? (reinterpret_cast<BstrHeader*>(text) - 1)->length : 0; }

const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IVssAsync = {0x507C37B4, 0xCF5B, 0x4e95, {0xB0, 0xAF, 0x14, 0xEB, 0x97, 0x67, 0x46, 0x7E}};
const IID IID_IVssBackupComponents = {0x665c1d5f, 0xc218, 0x414d, {0xa0, 0x5d, 0x7f, 0xef, 0x5f, 0x9d, 0x5c, 0x86}};
const IID IID_IVssExamineWriterMetadata = {0x902fcf7f,
                                           0xb7fd,
                                           0x42f8,
                                           {0x81, 0xf1, 0xb2, 0xe4, 0x00, 0xb1, 0xe5, 0xbd}};

// Collects the addresses of the fields rather than their values so that each can be nulled after
// its text is freed. A repeated call then finds only nulls, which CoTaskMemFree ignores.
void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) {
  if (!properties) return;
  VSS_PWSZ* texts[] = {&properties->m_pwszSnapshotDeviceObject, &properties->m_pwszOriginalVolumeName,
                       &properties->m_pwszOriginatingMachine,   &properties->m_pwszServiceMachine,
                       &properties->m_pwszExposedName,          &properties->m_pwszExposedPath};
  for (VSS_PWSZ* text : texts) {
    CoTaskMemFree(*text);
    *text = nullptr;
  }
}

namespace platform {

void SetVssWriterFolders(const std::vector<std::wstring>& folders) {
  std::lock_guard<std::mutex> guard(g_foldersLock);
  g_folders = folders;
  g_foldersSet = true;
}

// Returns a copy made under the lock, so a later SetVssWriterFolders doesn't disturb the caller's
// list. The default is worked out on each call and not stored.
std::vector<std::wstring> GetVssWriterFolders() {
  {
    std::lock_guard<std::mutex> guard(g_foldersLock);
    if (g_foldersSet) return g_folders;
  }
  WCHAR program[4096];
  const DWORD length = GetModuleFileNameW(nullptr, program, 4096);
  // Zero means the call failed, and a length that fills the buffer means the path was cut off;
  // either way there are no folders.
  if (length == 0 || length >= 4096) return {};
  std::wstring folder(program, length);
  const size_t slash = folder.find_last_of(L'\\');
  if (slash == std::wstring::npos) return {};
  // Keeps the backslash: "Q:\App\scan.exe" becomes "Q:\App\", then "Q:\App\writers".
  folder.erase(slash + 1);
  return {folder + kWritersFolderName};
}

unsigned VssScriptedCallCount(const char* method) {
  std::lock_guard<std::mutex> guard(g_countsLock);
  // Uses find so that asking about a method never called adds no entry; a null name is looked up
  // as the empty one.
  const auto found = g_counts.find(method ? method : "");
  return found == g_counts.end() ? 0 : found->second;
}

void ResetVssScriptedCallCounts() {
  std::lock_guard<std::mutex> guard(g_countsLock);
  g_counts.clear();
}

namespace vss {

// Comparing bytes works because a GUID's 16 bytes have no padding.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Gives 36 lowercase characters without braces. ReadScript keys writerStatus by this form, so a
// lookup there must build its key the same way.
std::wstring GuidText(const GUID& guid) {
  wchar_t text[40];
  std::swprintf(text, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// Takes the 36-character form, bare or in braces (38). Other lengths are refused before the system
// parser, which checks the digits and hyphens.
bool ParseGuid(const std::wstring& text, GUID& guid) {
  std::wstring bare = text;
  if (bare.size() == 38 && bare.front() == L'{' && bare.back() == L'}') bare = bare.substr(1, 36);
  if (bare.size() != 36) return false;
  // UuidFromStringW wants a writable, NUL-terminated string, hence the copy.
  std::vector<wchar_t> buffer(bare.begin(), bare.end());
  buffer.push_back(L'\0');
  return UuidFromStringW(buffer.data(), &guid) == RPC_S_OK;
}

// The flag picks between the two forms of an empty text: null, or an allocated string of length 0.
// Null also comes back when memory runs out.
BSTR NewBstr(const std::wstring& text, bool nullWhenEmpty) {
  if (text.empty() && nullWhenEmpty) return nullptr;
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Folds only A to Z, whatever the locale; other letters, accented ones included, must match
// exactly.
bool SameTextNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
  }
  return true;
}

Script ReadScript() {
  Script script;
  const std::map<std::string, std::string> settings = ReadSystemConf();
  const auto provider = settings.find(kProviderKey);
  // Without the exact provider value the default script is returned, and the other vss keys are
  // neither applied nor reported.
  if (provider == settings.end() || provider->second != kScriptedProvider) return script;
  script.scripted = true;
  for (const auto& entry : settings) {
    const std::string& key = entry.first;
    const std::string& value = entry.second;
    if (StartsWith(key, kScriptPrefix)) {
      uint32_t code = 0;
      if (ParseScriptNumber(value, code)) {
        // Method names aren't checked against the interface, so a misspelt one is stored without a
        // diagnostic.
        script.calls[key.substr(std::strlen(kScriptPrefix))] = static_cast<HRESULT>(code);
      } else {
        ReportBadScriptValue(key, value);
      }
    } else if (StartsWith(key, kAsyncPrefix)) {
      AsyncScript async;
      if (ParseAsync(value, async)) {
        script.async[key.substr(std::strlen(kAsyncPrefix))] = async;
      } else {
        ReportBadScriptValue(key, value);
      }
    } else if (StartsWith(key, kWriterStatusPrefix)) {
      GUID writer{};
      const size_t comma = value.find(',');
      uint32_t state = 0, failure = 0;
      if (comma != std::string::npos && ParseGuid(DecodeUtf8(key.substr(std::strlen(kWriterStatusPrefix))), writer) &&
          ParseScriptNumber(value.substr(0, comma), state) && ParseScriptNumber(value.substr(comma + 1), failure)) {
        // Rewriting the id through GuidText makes braced, uppercase and plain spellings one entry.
        // If several are present, the last in key order wins, not the last in the file. A value of
        // "5,0x80042301" stores state 5 with that failure; the state's range isn't checked.
        script.writerStatus[GuidText(writer)] = {static_cast<VSS_WRITER_STATE>(state), static_cast<HRESULT>(failure)};
      } else {
        ReportBadScriptValue(key, value);
      }
    }
  }
  return script;
}

void CountCall(const char* method) {
  std::lock_guard<std::mutex> guard(g_countsLock);
  // A method's first call creates its entry at zero before the increment. The name must not be
  // null, since it becomes a std::string key.
  ++g_counts[method];
}

}  // namespace vss
}  // namespace platform
