// Directory searches: FindFirstFileW and its handles, Windows wildcards
// matched without case, and the drive roots that list no dots.
#include "platform/files.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"
#include "platform/handles.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using platform::files::FileFacts;

struct FoundEntry {
  std::wstring name;
  FileFacts facts;
};

void FillFindData(const FoundEntry& entry, LPWIN32_FIND_DATAW data) {
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = entry.facts.attributes;
  data->ftCreationTime = entry.facts.creation;
  data->ftLastAccessTime = entry.facts.access;
  data->ftLastWriteTime = entry.facts.write;
  data->nFileSizeHigh = static_cast<DWORD>(entry.facts.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(entry.facts.size & 0xFFFFFFFFu);
  data->dwReserved0 = entry.facts.reparseTag;
  const size_t length = std::min<size_t>(entry.name.size(), MAX_PATH - 1);
  std::copy(entry.name.begin(), entry.name.begin() + static_cast<std::ptrdiff_t>(length), data->cFileName);
}

class FindObject : public platform::HandleObject {
 public:
  explicit FindObject(std::vector<FoundEntry> entries) : entries_(std::move(entries)) {}
  // Fills the record from the next entry, which is read where it lies.
  bool Next(LPWIN32_FIND_DATAW data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= entries_.size()) return false;
    FillFindData(entries_[next_++], data);
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<FoundEntry> entries_;
  size_t next_ = 0;
};

wchar_t FoldCase(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }

// Windows wildcard matching without case: `*` any run, `?` one character.
// Iterative with one backtrack point, so no pattern can make it slow.
bool MatchesPattern(const std::wstring& pattern, const std::wstring& name) {
  size_t p = 0, n = 0, starP = std::wstring::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::wstring::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// A pattern that ends in ".*" also matches the names without that
// extension, as Windows' matching has it.
bool MatchesFindPattern(const std::wstring& pattern, const std::wstring& name) {
  if (MatchesPattern(pattern, name)) return true;
  const size_t size = pattern.size();
  return size > 2 && pattern.compare(size - 2, 2, L".*") == 0 && MatchesPattern(pattern.substr(0, size - 2), name);
}

bool HasWildcard(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsDotName(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

}  // namespace

namespace platform {
namespace files {

bool IsDriveRoot(const std::string& linuxDirectory, const struct stat* identity) {
  char resolved[PATH_MAX];
  bool haveResolved = false;
  for (const platform::DriveMapping& drive : platform::GetDriveMap()) {
    if (identity) {
      struct stat root;
      if (::stat(drive.linuxRoot.c_str(), &root) != 0 || root.st_dev != identity->st_dev ||
          root.st_ino != identity->st_ino)
        continue;
    }
    if (!haveResolved) {
      if (!::realpath(linuxDirectory.c_str(), resolved)) return false;
      haveResolved = true;
    }
    char root[PATH_MAX];
    if (::realpath(drive.linuxRoot.c_str(), root) && std::strcmp(root, resolved) == 0) return true;
  }
  return false;
}

}  // namespace files
}  // namespace platform

using platform::FailWith;
using platform::IsPathSeparator;
using platform::files::BaseNameOf;
using platform::files::FactsAt;
using platform::files::FailPath;
using platform::files::IsDriveRoot;
using platform::files::MarkFolderMount;
using platform::files::PathError;
using platform::files::ToLinux;

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (!fileName || !findData) return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const std::wstring whole = fileName;
  size_t split = whole.size();
  while (split > 0 && !IsPathSeparator(whole[split - 1]) && !(split == 2 && whole[1] == L':')) --split;
  const std::wstring pattern = whole.substr(split);
  // A path that ends in a separator names no entry.
  if (pattern.empty()) return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::wstring directory = whole.substr(0, split);
  if (directory.empty()) directory = L".";
  std::string linuxDirectory;
  if (!platform::WindowsPathToLinux(directory, linuxDirectory)) return INVALID_HANDLE_VALUE;

  std::vector<FoundEntry> entries;
  if (!HasWildcard(pattern)) {
    // One named entry, spelled exactly: the file system keeps case.
    std::string linuxPath;
    if (!ToLinux(fileName, linuxPath)) return INVALID_HANDLE_VALUE;
    FoundEntry entry;
    int error = 0;
    if (!FactsAt(AT_FDCWD, linuxPath.c_str(), 0, BaseNameOf(linuxPath), entry.facts, error)) {
      FailPath(error, linuxPath);
      return INVALID_HANDLE_VALUE;
    }
    MarkFolderMount(linuxPath, entry.facts);
    entry.name = platform::LinuxNameToWindows(BaseNameOf(linuxPath));
    entries.push_back(std::move(entry));
  } else {
    const std::wstring effective = pattern == L"*.*" ? std::wstring(L"*") : pattern;
    // "*" matches every name: the common listing skips the matching.
    const bool everyName = effective == L"*";
    std::unique_ptr<DIR, DirCloser> dir(::opendir(linuxDirectory.c_str()));
    if (!dir) {
      // Whatever is missing, it is the directory on the way.
      const int error = errno;
      return FailWith(error == ENOENT ? ERROR_PATH_NOT_FOUND : PathError(error, linuxDirectory), INVALID_HANDLE_VALUE);
    }
    const int dirFd = ::dirfd(dir.get());
    struct stat identity;
    const bool root = ::fstat(dirFd, &identity) == 0 ? IsDriveRoot(linuxDirectory, &identity)
                                                     : IsDriveRoot(linuxDirectory);
    // Windows lists "." before "..", both ahead of the other names; the
    // dots found so far lead the list.
    size_t dots = 0;
    errno = 0;
    while (struct dirent* item = ::readdir(dir.get())) {
      const bool dot = IsDotName(item->d_name);
      if (dot && root) continue;
      const std::string name = item->d_name;
      FoundEntry entry;
      entry.name = platform::LinuxNameToWindows(name);
      if (entry.name.size() >= MAX_PATH) {
        const std::string line = "FindFirstFileW: skipped an entry of " + linuxDirectory + " whose name is too long";
        platform::ReportDiagnostic(line.c_str());
        continue;
      }
      if (!everyName && !MatchesFindPattern(effective, entry.name)) continue;
      int error = 0;
      // One look at the entry, relative to the open directory, so its path
      // is neither built nor walked again. The entry may vanish between the
      // listing and the look: skip it.
      if (!FactsAt(dirFd, item->d_name, 0, name, entry.facts, error)) continue;
      // "." and ".." name the directory and its parent, never a mount point
      // of this listing.
      if (!dot && entry.facts.mountRoot) MarkFolderMount(linuxDirectory + "/" + name, entry.facts);
      if (dot) {
        const size_t at = entry.name == L"." ? 0 : dots;
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
        ++dots;
      } else {
        entries.push_back(std::move(entry));
      }
    }
    if (entries.empty()) return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }

  auto search = std::make_shared<FindObject>(std::move(entries));
  HANDLE handle = platform::InsertHandle(search);
  if (!handle) return INVALID_HANDLE_VALUE;
  search->Next(findData);
  return handle;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
  std::shared_ptr<FindObject> search = platform::LookupHandleAs<FindObject>(find);
  if (!search) return FailWith(ERROR_INVALID_HANDLE);
  if (!findData) return FailWith(ERROR_INVALID_PARAMETER);
  if (!search->Next(findData)) return FailWith(ERROR_NO_MORE_FILES);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (!platform::LookupHandleAs<FindObject>(find)) return FailWith(ERROR_INVALID_HANDLE);
  return CloseHandle(find);
}
