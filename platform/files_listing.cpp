// Whole-directory reads for walkers: ListDirectoryW.
//
// A walk over a large tree spends its time in two places: the directory
// reads and one metadata look per entry. The directory read already says
// what kind each entry is, so a walker that only needs to tell files from
// folders (and learns the rest of a file's record later, if at all) skips
// the look for regular files. Folders and links are still looked at: a
// folder may be a mount and a link may point at a folder, and the system
// tells both by their attributes.
#include "platform/files.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using platform::files::FileFacts;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsDotName(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

void FillRecord(const FileFacts& facts, WIN32_FILE_ATTRIBUTE_DATA& data) {
  data.dwFileAttributes = facts.attributes;
  data.ftCreationTime = facts.creation;
  data.ftLastAccessTime = facts.access;
  data.ftLastWriteTime = facts.write;
  data.nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFFu);
}

}  // namespace

using platform::FailWith;
using platform::files::FactsAt;
using platform::files::MarkFolderMount;
using platform::files::PathError;

BOOL ListDirectoryW(LPCWSTR directory, DWORD flags, PLIST_DIRECTORY_VISITOR visitor, void* context) {
  if (!directory || !visitor || (flags & ~LIST_DIRECTORY_TYPES_ONLY) != 0) return FailWith(ERROR_INVALID_PARAMETER);
  std::string linuxDirectory;
  if (!platform::WindowsPathToLinux(directory, linuxDirectory)) return FALSE;
  const int fd = ::open(linuxDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return FailWith(error == ENOENT ? ERROR_PATH_NOT_FOUND : PathError(error, linuxDirectory));
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return FailWith(PathError(error, linuxDirectory));
  }
  const bool typesOnly = (flags & LIST_DIRECTORY_TYPES_ONLY) != 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  FileFacts facts;
  errno = 0;
  while (struct dirent* item = ::readdir(dir.get())) {
    if (IsDotName(item->d_name)) continue;
    const std::wstring name = platform::LinuxNameToWindows(item->d_name);
    if (name.size() >= MAX_PATH) {
      const std::string line = "ListDirectoryW: skipped an entry of " + linuxDirectory + " whose name is too long";
      platform::ReportDiagnostic(line.c_str());
      continue;
    }
    if (typesOnly && item->d_type == DT_REG) {
      std::memset(&data, 0, sizeof data);
      data.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE | (item->d_name[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : 0u);
    } else {
      int error = 0;
      if (!FactsAt(fd, item->d_name, 0, item->d_name, facts, error)) continue;
      if (facts.mountRoot) MarkFolderMount(linuxDirectory + "/" + item->d_name, facts);
      FillRecord(facts, data);
    }
    visitor(context, name.c_str(), &data);
  }
  return TRUE;
}
