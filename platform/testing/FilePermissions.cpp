/*
 * Turns Linux's file calls into plain values for tests, a FileStatus or a bool. Both status
 * functions fill their result through one converter, and the three CanOpen and CanCreate checks
 * share one trial open that keeps no descriptor. OpenTheWayDown combines StatusOf and SetMode on
 * its way up the path.
 */
#include "platform/testing/FilePermissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace platform {
namespace testing {
namespace {

constexpr unsigned kPermissionBits = 07777;
// Root keeps all its own rights to the folder; every other user may pass.
constexpr unsigned kOpenToPass = 0711;
constexpr std::uint32_t kRootUid = 0;

FileStatus StatusFrom(int result, const struct stat& info) {
  FileStatus status;
  if (result != 0) return status;
  status.exists = true;
  status.regular = S_ISREG(info.st_mode);
  status.directory = S_ISDIR(info.st_mode);
  status.link = S_ISLNK(info.st_mode);
  status.owner = info.st_uid;
  status.group = info.st_gid;
  // Strips the file type: 0100644 becomes 0644.
  status.mode = info.st_mode & kPermissionBits;
  status.size = static_cast<std::int64_t>(info.st_size);
  status.writeSeconds = static_cast<std::int64_t>(info.st_mtime);
  return status;
}

// Opens and closes at once: whether the open was allowed. O_NOFOLLOW, so a
// link planted at the name is never what is judged.
bool CanOpen(const std::string& path, int flags) {
  // The 0600 matters only with O_CREAT, for the file that CanCreateFile leaves behind.
  const int descriptor = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return false;
  ::close(descriptor);
  return true;
}

}  // namespace

FileStatus StatusOf(const std::string& path) {
  struct stat info {};
  const int result = ::stat(path.c_str(), &info);
  return StatusFrom(result, info);
}

FileStatus LinkStatusOf(const std::string& path) {
  struct stat info {};
  const int result = ::lstat(path.c_str(), &info);
  return StatusFrom(result, info);
}

// Follows a link to its target, and an id of 0xFFFFFFFF leaves that owner or group as it is.
bool SetOwner(const std::string& path, std::uint32_t owner, std::uint32_t group) {
  return ::chown(path.c_str(), owner, group) == 0;
}

// Sets the bits exactly, without the umask that MakeDirectory and MakeFifo are subject to.
bool SetMode(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), mode) == 0; }

bool MakeDirectory(const std::string& path, unsigned mode) { return ::mkdir(path.c_str(), mode) == 0; }

bool MakeFifo(const std::string& path, unsigned mode) { return ::mkfifo(path.c_str(), mode) == 0; }

bool OpenTheWayDown(const std::string& path) {
  // Goes from the path itself upwards and stops before the root: "/a/b" is looked at first, then
  // "/a". Folders already opened stay so when a later one makes it return false.
  for (std::filesystem::path at = path; at != at.root_path(); at = at.parent_path()) {
    const FileStatus status = StatusOf(at.string());
    if (!status.exists) return false;
    // Bits are only added: 0700 becomes 0711 and 0640 becomes 0751. What another user owns is left
    // as it is.
    if (status.owner == kRootUid) SetMode(at.string(), status.mode | kOpenToPass);
  }
  return true;
}

// O_EXCL makes the open fail on a name already taken, so true means that this call made the file.
bool CanCreateFile(const std::string& path) { return CanOpen(path, O_WRONLY | O_CREAT | O_EXCL); }

bool CanOpenForReading(const std::string& path) { return CanOpen(path, O_RDONLY); }

bool CanOpenForWriting(const std::string& path) { return CanOpen(path, O_WRONLY); }

}  // namespace testing
}  // namespace platform
