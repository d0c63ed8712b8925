// The drive map, name escaping and path translation (see paths.h).
//
// Everything here is lexical: no path is resolved through the file system,
// so a translation never depends on what exists yet, and `..` is settled
// before a path reaches Linux, where it could otherwise climb out of the
// directory a drive stands for.
#include "platform/paths.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/descriptors.h"
#include "platform/root.h"
#include "platform/unicode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// Name escaping, over UTF-8 that never depends on the locale: the escaping
// must treat every byte the same way whatever locale a program runs in.

constexpr uint32_t kEscapeBase = 0xF000;  // + an ASCII code no Windows name may hold
constexpr uint32_t kByteBase = 0xF200;    // + a byte that is not part of valid UTF-8

// The ASCII characters a Linux name may hold but a Windows name may not.
// '/' is not among them: it never occurs inside a Linux name.
bool IsEscapedAscii(uint32_t c) {
  if (c >= 1 && c <= 31) return true;
  switch (c) {
    case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

uint32_t CodeOf(wchar_t c) { return static_cast<uint32_t>(c); }

// A path as it may appear in a diagnostic line: UTF-8, one line.
std::string ForDisplay(const std::wstring& path) {
  std::string out;
  for (wchar_t c : path) AppendUtf8(out, CodeOf(c) < 0x20 ? '?' : CodeOf(c));
  return out;
}

// ---------------------------------------------------------------------------
// Linux paths.

std::string JoinLinux(const std::vector<std::string>& components) {
  if (components.empty()) return "/";
  std::string path;
  for (const std::string& part : components) path += '/' + part;
  return path;
}

// ---------------------------------------------------------------------------
// The drive map file.

constexpr const char* kDefaultCRoot = "/";

bool IsAsciiLetter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

wchar_t UpperLetter(uint32_t c) { return static_cast<wchar_t>(c >= 'a' ? c - 'a' + 'A' : c); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

enum class LineKind { kIgnored, kMapping, kMalformed };

// One line of drives.conf (without its line end). For a mapping, the
// letter (upper case) and the normalised directory; for a malformed line,
// why it was not taken.
LineKind ParseMapLine(std::string line, wchar_t& letter, std::string& root, const char*& reason) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos == line.size() || line[pos] == '#') return LineKind::kIgnored;
  if (line.size() - pos < 2 || !IsAsciiLetter(static_cast<unsigned char>(line[pos])) || line[pos + 1] != ':') {
    reason = "it does not start with a drive letter and a colon";
    return LineKind::kMalformed;
  }
  letter = UpperLetter(static_cast<unsigned char>(line[pos]));
  pos += 2;
  if (pos == line.size() || !IsBlank(line[pos])) {
    reason = "no white space follows the drive letter";
    return LineKind::kMalformed;
  }
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  // The rest of the line, spaces and all, is the directory.
  const std::string directory = line.substr(pos);
  if (directory.empty() || directory.front() != '/') {
    reason = "the directory is not an absolute path";
    return LineKind::kMalformed;
  }
  root = NormaliseLinuxPath(directory);
  return LineKind::kMapping;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Diagnostic lines wait until the cache's lock is released: a sink that
// writes through the layer's own file functions translates paths too.
using Diagnostics = std::vector<std::string>;

std::vector<DriveMapping> ParseDriveMap(const std::string& text, Diagnostics& diagnostics) {
  std::array<std::string, 26> roots;
  roots['C' - 'A'] = kDefaultCRoot;
  const std::vector<std::string> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    wchar_t letter = 0;
    std::string root;
    const char* reason = "";
    switch (ParseMapLine(lines[i], letter, root, reason)) {
      case LineKind::kIgnored:
        break;
      case LineKind::kMapping:
        roots[letter - L'A'] = root;  // a later line for the same letter holds
        break;
      case LineKind::kMalformed: {
        char message[200];
        std::snprintf(message, sizeof message, "%s line %zu ignored: %s", kDriveMapFile, i + 1, reason);
        diagnostics.push_back(message);
        break;
      }
    }
  }
  std::vector<DriveMapping> map;
  for (size_t i = 0; i < roots.size(); ++i)
    if (!roots[i].empty()) map.push_back(DriveMapping{static_cast<wchar_t>(L'A' + i), roots[i]});
  return map;
}

// What the cache knows of drives.conf: whether it is there and, if so, which
// version of it. A replaced file has a new inode; one rewritten in place a
// new size or modification time.
struct FileIdentity {
  enum class State { kAbsent, kPresent, kUnreadable } state = State::kAbsent;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;

  bool operator==(const FileIdentity& other) const {
    return state == other.state && device == other.device && inode == other.inode && size == other.size &&
           mtimeSeconds == other.mtimeSeconds && mtimeNanoseconds == other.mtimeNanoseconds;
  }
};

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.state = FileIdentity::State::kPresent;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = st.st_size;
  identity.mtimeSeconds = st.st_mtim.tv_sec;
  identity.mtimeNanoseconds = st.st_mtim.tv_nsec;
  return identity;
}

std::string UnreadableMessage(const std::string& path, int error) {
  char message[600];
  std::snprintf(message, sizeof message, "cannot read the drive map %s (errno %d): only C: (/) is mapped", path.c_str(),
                error);
  return message;
}

// Loads drives.conf as it is now. The identity comes from the descriptor
// that was read, so the cache never pairs one version's identity with
// another version's text. A version that can't be read keeps the identity
// `seen` had, so it is reported once, not on every call until it changes.
void LoadDriveMap(const std::string& path, const FileIdentity& seen, FileIdentity& identity,
                  std::vector<DriveMapping>& map, Diagnostics& diagnostics) {
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.Valid()) {
    const int error = errno;
    identity = FileIdentity();
    if (error != ENOENT) {
      identity = seen;
      diagnostics.push_back(UnreadableMessage(path, error));
    }
  } else if (::fstat(fd.Get(), &st) != 0) {
    identity = seen;
    diagnostics.push_back(UnreadableMessage(path, errno));
  } else if (!ReadAll(fd.Get(), text)) {
    identity = IdentityOf(st);
    diagnostics.push_back(UnreadableMessage(path, errno));
    text.clear();
  } else {
    identity = IdentityOf(st);
  }
  map = ParseDriveMap(text, diagnostics);
}

FileIdentity CurrentIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return IdentityOf(st);
  FileIdentity identity;
  if (errno != ENOENT) identity.state = FileIdentity::State::kUnreadable;
  return identity;
}

struct DriveMapCache {
  std::mutex mutex;
  bool valid = false;
  std::string path;  // drives.conf of the machine root the map was read from
  FileIdentity identity;
  std::vector<DriveMapping> map;
};

DriveMapCache& Cache() {
  static DriveMapCache cache;
  return cache;
}

// The map a thread's DriveMapScope holds: read at the scope's first call
// and answered until its outermost end.
struct ScopedDriveMap {
  int depth = 0;
  bool held = false;
  std::vector<DriveMapping> map;
};
thread_local ScopedDriveMap scopedMap;

void InvalidateCache() {
  scopedMap.held = false;
  DriveMapCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.valid = false;
}

// Writers read, change and replace the whole file: one at a time in this
// process, so two changes made at once both survive.
std::mutex& WriterMutex() {
  static std::mutex mutex;
  return mutex;
}

bool ReadRawMapFile(const std::string& path, std::string& text) {
  text.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return true;
    SetLastErrorFromErrno();
    return false;
  }
  if (!ReadAll(fd.Get(), text)) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

// Replaces drives.conf with the text: written to a temporary file beside it,
// flushed, then renamed over it, so a reader sees the old map or the new,
// never part of one, and a crash leaves one of the two.
bool ReplaceMapFile(const std::string& path, const std::string& text) {
  if (EnsureMachineRootDirectory("").empty()) return false;
  std::string pattern = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.Valid()) {
    SetLastErrorFromErrno();
    return false;
  }
  TemporaryFile temporary(pattern);
  if (::fchmod(fd.Get(), 0644) != 0 || !WriteAll(fd.Get(), text) || ::fsync(fd.Get()) != 0 || !fd.Close() ||
      ::rename(temporary.Path().c_str(), path.c_str()) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  temporary.Commit();
  return true;
}

// Rewrites drives.conf with the letter's mapping lines replaced by
// `newLine` (or just removed when it is empty); every other line, comments
// included, stays as it was. `found` tells whether the letter had a line.
bool RewriteLetter(wchar_t letter, const std::string& newLine, bool& found) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  const std::string path = MachineRootFile(kDriveMapFile);
  std::string text;
  if (!ReadRawMapFile(path, text)) return false;
  std::string rewritten;
  found = false;
  for (const std::string& line : SplitLines(text)) {
    wchar_t lineLetter = 0;
    std::string root;
    const char* reason = "";
    if (ParseMapLine(line, lineLetter, root, reason) == LineKind::kMapping && lineLetter == letter) {
      // The first line for the letter takes the new mapping; later ones,
      // which would override it, go.
      if (!found && !newLine.empty()) rewritten += newLine + '\n';
      found = true;
      continue;
    }
    rewritten += line + '\n';
  }
  if (!found && !newLine.empty()) rewritten += newLine + '\n';
  if (newLine.empty() && !found) return true;  // nothing to remove; the caller decides
  const bool replaced = ReplaceMapFile(path, rewritten);
  // Our own change may reuse the inode, size and time stamp of the file it
  // replaced, so never trust the cache's identity check across it.
  InvalidateCache();
  return replaced;
}

bool CheckDriveLetter(wchar_t letter, wchar_t& upper) {
  if (!IsAsciiLetter(CodeOf(letter))) return FailWith(ERROR_INVALID_DRIVE, false);
  upper = UpperLetter(CodeOf(letter));
  return true;
}

// ---------------------------------------------------------------------------
// Where a Linux path lies on the drives.

struct DrivePosition {
  wchar_t letter = 0;
  std::vector<std::string> below;  // Linux components below the drive's root
};

const DriveMapping* FindDrive(const std::vector<DriveMapping>& map, wchar_t letter) {
  for (const DriveMapping& drive : map)
    if (drive.letter == letter) return &drive;
  return nullptr;
}

// The drive whose root is the longest leading run of the path's components;
// the first in map order wins a tie.
bool Locate(const std::vector<DriveMapping>& map, const std::vector<std::string>& components,
            DrivePosition& position) {
  const DriveMapping* best = nullptr;
  size_t bestLength = 0;
  for (const DriveMapping& drive : map) {
    const std::vector<std::string> root = LinuxPathComponents(drive.linuxRoot);
    if (root.size() > components.size()) continue;
    if (best && root.size() <= bestLength) continue;
    bool prefix = true;
    for (size_t i = 0; i < root.size() && prefix; ++i) prefix = root[i] == components[i];
    if (!prefix) continue;
    best = &drive;
    bestLength = root.size();
  }
  if (!best) return FailWith(ERROR_PATH_NOT_FOUND, false);
  position.letter = best->letter;
  position.below.assign(components.begin() + static_cast<std::ptrdiff_t>(bestLength), components.end());
  return true;
}

bool CurrentDirectory(const std::vector<DriveMapping>& map, DrivePosition& position) {
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    SetLastErrorFromErrno();
    return false;
  }
  if (cwd.get()[0] != '/') return FailWith(ERROR_PATH_NOT_FOUND, false);
  return Locate(map, LinuxPathComponents(cwd.get()), position);
}

// ---------------------------------------------------------------------------
// Windows paths.

bool HasDriveAt(const std::wstring& path, size_t pos) {
  return pos + 1 < path.size() && IsAsciiLetter(CodeOf(path[pos])) && path[pos + 1] == L':';
}

bool StartsWithNoCase(const std::wstring& path, size_t pos, const wchar_t* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (pos + i >= path.size()) return false;
    uint32_t a = CodeOf(path[pos + i]), b = CodeOf(prefix[i]);
    if (a >= 'a' && a <= 'z') a -= 'a' - 'A';
    if (b >= 'a' && b <= 'z') b -= 'a' - 'A';
    if (a != b) return false;
  }
  return true;
}

// A character that may stand in a Windows name. Separators never reach
// here; everything else that Windows refuses in a name is refused.
bool IsWindowsNameCharacter(wchar_t c) {
  const uint32_t code = CodeOf(c);
  if (code < 0x20) return false;
  switch (code) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return false;
    default:
      return IsUnicodeScalar(code);
  }
}

bool Unsupported(const char* kind, const std::wstring& path) {
  const std::string what = std::string(kind) + " " + ForDisplay(path);
  FailUnsupported("WindowsPathToLinux", what.c_str(), ERROR_NOT_SUPPORTED);
  return false;
}

// Handles a path starting with two separators: `\\?\X:...` loses its
// prefix (start moves past it); every other form of this family fails.
bool SkipLongPrefix(const std::wstring& path, size_t& start) {
  if (path.size() >= 4 && path[2] == L'?' && IsPathSeparator(path[3])) {
    if (HasDriveAt(path, 4) && (path.size() == 6 || IsPathSeparator(path[6]))) {
      start = 4;
      return true;
    }
    if (StartsWithNoCase(path, 4, L"UNC") && (path.size() == 7 || IsPathSeparator(path[7])))
      return Unsupported("the UNC path", path);
    if (StartsWithNoCase(path, 4, L"Volume{")) return Unsupported("the volume GUID path", path);
    return Unsupported("the object namespace path", path);
  }
  if (path.size() >= 4 && path[2] == L'.' && IsPathSeparator(path[3])) return Unsupported("the device path", path);
  return Unsupported("the UNC path", path);
}

// `X:\` and the names below the drive's root, escaped.
std::wstring WindowsPathOnDrive(wchar_t letter, const std::vector<std::string>& below) {
  std::wstring out;
  out += letter;
  out += L":\\";
  for (size_t i = 0; i < below.size(); ++i) {
    if (i > 0) out += L'\\';
    out += LinuxNameToWindows(below[i]);
  }
  return out;
}

enum class WindowsPathKind {
  kAbsolute,       // X:\dir
  kDriveRelative,  // X:dir
  kRooted,         // \dir
  kRelative,       // dir
};

}  // namespace

// ---------------------------------------------------------------------------

std::vector<DriveMapping> GetDriveMap() {
  if (scopedMap.held) return scopedMap.map;
  const std::string path = MachineRootFile(kDriveMapFile);
  const FileIdentity now = CurrentIdentity(path);
  DriveMapCache& cache = Cache();
  std::vector<DriveMapping> map;
  Diagnostics diagnostics;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.valid || cache.path != path || !(cache.identity == now)) {
      LoadDriveMap(path, now, cache.identity, cache.map, diagnostics);
      cache.path = path;
      cache.valid = true;
    }
    map = cache.map;
  }
  for (const std::string& line : diagnostics) ReportDiagnostic(line.c_str());
  if (scopedMap.depth > 0) {
    scopedMap.map = map;
    scopedMap.held = true;
  }
  return map;
}

namespace {

// The map for a translation: the scope's own without a copy, else the
// cache's copied into `storage`.
const std::vector<DriveMapping>& CurrentDriveMap(std::vector<DriveMapping>& storage) {
  if (scopedMap.held) return scopedMap.map;
  storage = GetDriveMap();
  return storage;
}

}  // namespace

DriveMapScope::DriveMapScope() { ++scopedMap.depth; }

DriveMapScope::~DriveMapScope() {
  if (--scopedMap.depth > 0) return;
  scopedMap.held = false;
  scopedMap.map.clear();
}

bool SetDriveMapping(wchar_t letter, const std::string& linuxRoot) {
  wchar_t upper = 0;
  if (!CheckDriveLetter(letter, upper)) return false;
  // The file holds one mapping a line and cuts a trailing CR off, so a line
  // end anywhere in the directory could not be read back as written.
  if (linuxRoot.empty() || linuxRoot.front() != '/' || linuxRoot.find_first_of("\r\n") != std::string::npos ||
      linuxRoot.find('\0') != std::string::npos)
    return FailWith(ERROR_INVALID_PARAMETER, false);
  std::string line = "X: " + NormaliseLinuxPath(linuxRoot);
  line[0] = static_cast<char>(upper);
  bool found = false;
  return RewriteLetter(upper, line, found);
}

bool RemoveDriveMapping(wchar_t letter) {
  wchar_t upper = 0;
  if (!CheckDriveLetter(letter, upper)) return false;
  bool found = false;
  if (!RewriteLetter(upper, std::string(), found)) return false;
  return found ? true : FailWith(ERROR_PATH_NOT_FOUND, false);
}

std::wstring LinuxNameToWindows(const std::string& name) {
  std::wstring out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    uint32_t c = 0;
    // Only well-formed sequences are characters, so the escaping of every
    // other byte round-trips.
    const size_t length = DecodeUtf8Sequence(name.data() + pos, name.size() - pos, c);
    if (length == 0) {
      out += static_cast<wchar_t>(kByteBase + static_cast<unsigned char>(name[pos]));
      ++pos;
      continue;
    }
    out += static_cast<wchar_t>(IsEscapedAscii(c) ? kEscapeBase + c : c);
    pos += length;
  }
  return out;
}

std::string WindowsNameToLinux(const std::wstring& name) {
  std::string out;
  out.reserve(name.size());
  for (wchar_t w : name) {
    const uint32_t c = CodeOf(w);
    if (c >= kEscapeBase && c < kEscapeBase + 0x80 && IsEscapedAscii(c - kEscapeBase)) {
      out += static_cast<char>(c - kEscapeBase);
    } else if (c >= kByteBase + 0x80 && c <= kByteBase + 0xFF) {
      out += static_cast<char>(c - kByteBase);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

bool WindowsPathToLinux(const std::wstring& windowsPath, std::string& linuxPath) {
  const std::wstring& path = windowsPath;
  if (path.empty()) return FailWith(ERROR_PATH_NOT_FOUND, false);
  if (path.find(L'\0') != std::wstring::npos) return FailWith(ERROR_INVALID_NAME, false);

  size_t pos = 0;
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) && !SkipLongPrefix(path, pos))
    return false;

  WindowsPathKind kind;
  wchar_t letter = 0;
  if (HasDriveAt(path, pos)) {
    letter = UpperLetter(CodeOf(path[pos]));
    pos += 2;
    kind = (pos == path.size() || IsPathSeparator(path[pos])) ? WindowsPathKind::kAbsolute
                                                          : WindowsPathKind::kDriveRelative;
  } else {
    kind = IsPathSeparator(path[pos]) ? WindowsPathKind::kRooted : WindowsPathKind::kRelative;
  }

  std::vector<DriveMapping> storage;
  const std::vector<DriveMapping>& map = CurrentDriveMap(storage);
  std::vector<std::string> components;  // Linux names, below the drive root unless relative
  bool relative = false;
  switch (kind) {
    case WindowsPathKind::kAbsolute:
      break;
    case WindowsPathKind::kDriveRelative: {
      // As on Windows: from the current directory when it is on that
      // drive, else from the drive's root.
      DrivePosition cwd;
      if (CurrentDirectory(map, cwd) && cwd.letter == letter) components = cwd.below;
      break;
    }
    case WindowsPathKind::kRooted: {
      DrivePosition cwd;
      if (!CurrentDirectory(map, cwd)) return false;
      letter = cwd.letter;
      break;
    }
    case WindowsPathKind::kRelative:
      relative = true;
      break;
  }

  while (pos < path.size()) {
    if (IsPathSeparator(path[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < path.size() && !IsPathSeparator(path[end])) ++end;
    const std::wstring part = path.substr(pos, end - pos);
    pos = end;
    for (wchar_t c : part)
      if (!IsWindowsNameCharacter(c)) return FailWith(ERROR_INVALID_NAME, false);
    if (part == L".") continue;
    if (part == L"..") {
      if (!components.empty()) {
        components.pop_back();
      } else if (relative) {
        // Climbing above the start of a relative path: continue from the
        // current directory, where the drive's root clamps the climb.
        DrivePosition cwd;
        if (!CurrentDirectory(map, cwd)) return false;
        letter = cwd.letter;
        components = cwd.below;
        relative = false;
        if (!components.empty()) components.pop_back();
      }
      continue;
    }
    // No escape decodes to '/' or NUL, and "." and ".." were taken above,
    // so a translated name is always one plain Linux component.
    components.push_back(WindowsNameToLinux(part));
  }

  if (relative) {
    std::string out;
    for (const std::string& part : components) out += (out.empty() ? "" : "/") + part;
    linuxPath = out.empty() ? "." : out;
    return true;
  }
  const DriveMapping* drive = FindDrive(map, letter);
  if (!drive) return FailWith(ERROR_PATH_NOT_FOUND, false);
  std::string out = drive->linuxRoot;
  for (const std::string& part : components) {
    if (out.back() != '/') out += '/';
    out += part;
  }
  linuxPath = out;
  return true;
}

bool LinuxPathToWindows(const std::string& linuxPath, std::wstring& windowsPath) {
  if (linuxPath.empty() || linuxPath.front() != '/') return FailWith(ERROR_INVALID_PARAMETER, false);
  if (linuxPath.find('\0') != std::string::npos) return FailWith(ERROR_INVALID_NAME, false);
  DrivePosition position;
  std::vector<DriveMapping> storage;
  if (!Locate(CurrentDriveMap(storage), LinuxPathComponents(linuxPath), position)) return false;
  windowsPath = WindowsPathOnDrive(position.letter, position.below);
  return true;
}

bool LinuxPathToWindowsOnDrive(const DriveMapping& drive, const std::string& linuxPath, std::wstring& windowsPath) {
  const std::vector<std::string> root = LinuxPathComponents(drive.linuxRoot);
  const std::vector<std::string> components = LinuxPathComponents(linuxPath);
  if (components.size() < root.size() || !std::equal(root.begin(), root.end(), components.begin())) return false;
  const std::vector<std::string> below(components.begin() + static_cast<std::ptrdiff_t>(root.size()),
                                       components.end());
  windowsPath = WindowsPathOnDrive(drive.letter, below);
  return true;
}

std::vector<std::string> LinuxPathComponents(const std::string& linuxPath) {
  std::vector<std::string> components;
  size_t pos = 0;
  while (pos < linuxPath.size()) {
    size_t end = linuxPath.find('/', pos);
    if (end == std::string::npos) end = linuxPath.size();
    const std::string part = linuxPath.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(part);
  }
  return components;
}

std::string NormaliseLinuxPath(const std::string& linuxPath) { return JoinLinux(LinuxPathComponents(linuxPath)); }

bool RealLinuxPath(const std::wstring& windowsPath, std::string& realPath) {
  std::string linuxPath;
  if (!WindowsPathToLinux(windowsPath, linuxPath)) return false;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(linuxPath.c_str(), nullptr), &std::free);
  if (!resolved) return FailWithErrno();
  realPath = resolved.get();
  return true;
}

std::string UnescapeProcText(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace platform
