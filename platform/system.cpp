// System-wide facts and clocks (see system.h): the start-up locale, tick
// counts, the system time, ids, GUIDs, the computer name and the paging
// files.
#include "platform/system.h"

#include "platform/buffers_internal.h"
#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/paths.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Added to the result of GetTickCount64, and so to GetTickCount as well. Relaxed ordering is
// enough because no other data is published through it.
std::atomic<ULONGLONG> g_tickOffset{0};

// Unix epoch in file-time units (100 ns since 1601).
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;
}  // namespace

// Whole seconds become milliseconds and the nanoseconds are cut, not rounded: 5 s and 1999999 ns
// give 5001. The monotonic clock doesn't jump when the system time is set.
ULONGLONG GetTickCount64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec / 1000000) +
         g_tickOffset.load(std::memory_order_relaxed);
}

// The cast keeps the low 32 bits: a 64-bit count of 4294967300 comes back as 4.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) {
  struct timespec ts;
  // 1500 ms splits into 1 s and 500000000 ns; the remainder keeps tv_nsec below one second, as
  // nanosleep requires.
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // An interrupted nanosleep writes the time left back into ts, so the next round sleeps only the
  // rest. Another error ends the loop.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void GetSystemTimeAsFileTime(LPFILETIME fileTime) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // One second is 10000000 units and one unit is 100 ns, so 1 s after the Unix epoch gives
  // 116444736010000000.
  const ULONGLONG value = static_cast<ULONGLONG>(ts.tv_sec) * 10000000ULL +
                          static_cast<ULONGLONG>(ts.tv_nsec / 100) + kUnixEpochAsFileTime;
  fileTime->dwLowDateTime = static_cast<DWORD>(value);
  fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// The kernel's thread id; in the main thread it equals GetCurrentProcessId.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

RPC_STATUS UuidCreate(UUID* uuid) {
  if (!uuid) return ERROR_INVALID_PARAMETER;
  unsigned char bytes[16];
  if (!platform::FillRandom(bytes, sizeof bytes)) return platform::Win32ErrorFromErrno(errno);
  // Only the high four bits of byte 6 and the high two of byte 8 are replaced: 0xAB becomes 0x4B,
  // and 0xFF becomes 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The bytes are joined high byte first, so the version digit set above leads Data3.
  uuid->Data1 = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
  uuid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  uuid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(uuid->Data4, bytes + 8, 8);
  return RPC_S_OK;
}

namespace {

// The value of `count` hex digits at text[at], or false when one is no hex digit.
bool ParseHex(const WCHAR* text, size_t at, size_t count, uint32_t& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const WCHAR c = text[i];
    uint32_t digit;
    if (c >= L'0' && c <= L'9') {
      digit = static_cast<uint32_t>(c - L'0');
    } else if (c >= L'a' && c <= L'f') {
      digit = static_cast<uint32_t>(c - L'a' + 10);
    } else if (c >= L'A' && c <= L'F') {
      digit = static_cast<uint32_t>(c - L'A' + 10);
    } else {
      return false;
    }
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 31. More than 8 digits
    // would push the first ones out of value.
    value = (value << 4) | digit;
  }
  return true;
}

}  // namespace

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid) {
  if (!uuid) return ERROR_INVALID_PARAMETER;
  if (!text) {
    *uuid = UUID{};
    return RPC_S_OK;
  }
  constexpr size_t kLength = 36;
  // Testing for the NUL first keeps the loop inside a short text. The dash test refuses a missing
  // dash at the four places as well as a dash anywhere else, so the digit groups below sit at
  // fixed offsets.
  for (size_t i = 0; i < kLength; ++i) {
    if (text[i] == L'\0') return RPC_S_INVALID_STRING_UUID;
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == L'-')) return RPC_S_INVALID_STRING_UUID;
  }
  if (text[kLength] != L'\0') return RPC_S_INVALID_STRING_UUID;
  // Filled apart from *uuid, so a bad digit found late leaves the caller's value untouched.
  UUID parsed;
  uint32_t value = 0;
  if (!ParseHex(text, 0, 8, value)) return RPC_S_INVALID_STRING_UUID;
  parsed.Data1 = value;
  if (!ParseHex(text, 9, 4, value)) return RPC_S_INVALID_STRING_UUID;
  parsed.Data2 = static_cast<uint16_t>(value);
  if (!ParseHex(text, 14, 4, value)) return RPC_S_INVALID_STRING_UUID;
  parsed.Data3 = static_cast<uint16_t>(value);
  // Where each two-digit byte of the last two groups starts; the step from 21 to 24 jumps the dash
  // at 23.
  static const size_t kByteStarts[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i) {
    if (!ParseHex(text, kByteStarts[i], 2, value)) return RPC_S_INVALID_STRING_UUID;
    parsed.Data4[i] = static_cast<uint8_t>(value);
  }
  *uuid = parsed;
  return RPC_S_OK;
}

// ---------------------------------------------------------------------------
// The computer name

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) return platform::FailWith(ERROR_INVALID_PARAMETER);
  const std::wstring name = platform::ComputerName();
  // A null buffer works as a size query. For a name of 4 characters *size becomes 5 here, with the
  // NUL, but 4 on success.
  if (!buffer || !platform::FitsWithNul(name, *size)) {
    *size = static_cast<DWORD>(name.size() + 1);
    return platform::FailWith(ERROR_BUFFER_OVERFLOW);
  }
  platform::CopyWithNul(name, buffer);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

// ---------------------------------------------------------------------------
// Paging files

namespace {

constexpr const char* kSwapsFile = "/proc/swaps";
constexpr const char* kSwapFileType = "file";  // a partition is "partition"

std::mutex g_swapsLock;
std::string g_swapsFileForTesting;  // empty: kSwapsFile

// Returns a copy, so the lock is held neither while the file is read nor while a callback runs.
std::string SwapsFile() {
  std::lock_guard<std::mutex> guard(g_swapsLock);
  return g_swapsFileForTesting.empty() ? std::string(kSwapsFile) : g_swapsFileForTesting;
}

struct SwapArea {
  std::string path;
  std::string type;
  unsigned long long sizeKiB = 0;
  unsigned long long usedKiB = 0;
};

// One line after the header: "Filename Type Size Used Priority", separated
// by blanks and tabs, sizes in KiB. False for a line that isn't one.
bool ParseSwapLine(const std::string& line, SwapArea& area) {
  std::istringstream fields(line);
  std::string name;
  // Extraction splits at white space, which works because /proc/swaps writes a blank inside a path
  // as \040; the name is unescaped only after the split. The priority isn't read.
  if (!(fields >> name >> area.type >> area.sizeKiB >> area.usedKiB)) return false;
  area.path = platform::UnescapeProcText(name);
  return true;
}

SIZE_T KiBToPages(unsigned long long kib, unsigned long long pageSize) {
  // Rounds down to whole pages: with 4096-byte pages 8192 KiB are 2048 pages and 1027 KiB are 256.
  return static_cast<SIZE_T>(kib * 1024ULL / pageSize);
}

}  // namespace

BOOL EnumPageFilesW(PENUM_PAGE_FILE_CALLBACKW callback, LPVOID context) {
  if (!callback) return platform::FailWith(ERROR_INVALID_PARAMETER);
  std::string text;
  // The list is read whole before the first callback, so a change of the swap areas during the
  // enumeration doesn't show in it.
  if (!platform::ReadWholeFile(SwapsFile(), text)) return platform::FailWithErrno();
  const long pageSize = sysconf(_SC_PAGESIZE);
  const unsigned long long page = pageSize > 0 ? static_cast<unsigned long long>(pageSize) : 4096ULL;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    SwapArea area;
    // An empty or malformed line is skipped like a partition and doesn't fail the call.
    if (!ParseSwapLine(line, area) || area.type != kSwapFileType) continue;
    std::wstring windowsPath;
    if (!platform::LinuxPathToWindows(area.path, windowsPath)) continue;  // on no drive
    ENUM_PAGE_FILE_INFORMATION information = {};
    information.cb = sizeof information;
    information.TotalSize = KiBToPages(area.sizeKiB, page);
    information.TotalInUse = KiBToPages(area.usedKiB, page);
    information.PeakUsage = information.TotalInUse;
    // Both pointers refer to locals of this round, so a callback that wants to keep the data must
    // copy it.
    if (!callback(context, &information, windowsPath.c_str())) break;
  }
  return TRUE;
}

namespace platform {

void SetUtf8Locale() {
  // Null means the requested locale can't be set; codeset then stays null too and the fallback
  // below is taken.
  const char* chosen = std::setlocale(LC_ALL, "");
  const char* codeset = chosen ? nl_langinfo(CODESET) : nullptr;
  if (!codeset || (strcasecmp(codeset, "UTF-8") != 0 && strcasecmp(codeset, "utf8") != 0)) {
    std::setlocale(LC_ALL, "C.UTF-8");
  }
}

std::wstring ComputerName() {
  char host[256] = {};
  // One byte is held back, so the zeroed array stays terminated even when the name is cut.
  if (gethostname(host, sizeof host - 1) != 0) return L"LOCALHOST";
  std::string name(host);
  // Without a dot, find gives npos and the whole name stays. "web-server-frontend-01.lan" ends up
  // as WEB-SERVER-FRON.
  name = name.substr(0, name.find('.'));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  std::wstring wide;
  // Only a to z are changed, by arithmetic, so the result doesn't depend on the locale.
  for (char c : name) wide += static_cast<wchar_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return wide.empty() ? L"LOCALHOST" : wide;
}

void SetTickCountOffsetForTesting(ULONGLONG offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }

void SetSwapsFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_swapsLock);
  g_swapsFileForTesting = path;
}

}  // namespace platform
