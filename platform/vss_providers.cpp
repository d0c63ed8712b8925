// The providers: btrfs subvolume snapshots, component copies for other
// file systems, the test provider's live "snapshots", and the clean-up of
// what a crashed session left.
#include "platform/diagnostics.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/volumes.h"
#include "platform/vss.h"
#include "platform/vss_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace {

using platform::vss::CopiedComponent;
using platform::vss::FileSpec;
using platform::vss::ProviderKind;
using platform::vss::VolumeSnapshot;

// The file system type that statfs reports for btrfs. IsBtrfsSubvolumeTop needs it together with
// the inode number, because on another file system inode 256 can belong to an ordinary directory.
constexpr long kBtrfsMagic = 0x9123683E;
// The inode number of every btrfs subvolume's top directory.
constexpr ino_t kBtrfsSubvolumeTop = 256;
// The brace belongs to both prefixes. TakeSnapshot builds its names from the same words followed
// by "{" and the snapshot id, and CleanUpLeftoverShadowCopies recognises leftovers by these
// prefixes alone, so a change here has to be made there too.
constexpr const char* kShadowCopyPrefix = "ShadowCopy{";
constexpr const char* kComponentCopyPrefix = "ComponentCopy{";
// Diagnostic lines, each followed by what failed and why.
constexpr const char* kDeleteFailed = "vss: btrfs subvolume delete failed: ";
constexpr const char* kSnapshotFailed = "vss: btrfs subvolume snapshot failed: ";
constexpr const char* kFolderRefused = "vss: cannot prepare the snapshot folder ";
constexpr const char* kCopyFailed = "vss: copying component files failed: ";
constexpr const char* kCopyNotRemoved = "vss: cannot remove the component copy ";
const char* const kBtrfsPrograms[] = {"/usr/bin/btrfs", "/bin/btrfs", "/usr/sbin/btrfs", "/sbin/btrfs"};
// FILETIME ticks from 1601 to 1970.
constexpr int64_t kTicksAtUnixEpoch = 116444736000000000LL;

// The UTF-8 form for Linux paths; TakeSnapshot puts the wide form of the same constant into
// deviceObject, so both name one folder.
std::string FolderName() { return platform::EncodeUtf8(platform::kShadowCopyFolder); }

// Decides two things: whether DescribeVolume can choose the btrfs provider, since btrfs snapshots
// whole subvolumes and not plain directories, and whether the clean-up deletes an entry with btrfs
// or as an ordinary tree. A path that cannot be examined counts as no subvolume.
bool IsBtrfsSubvolumeTop(const std::string& linuxPath) {
  struct statfs fs;
  struct stat entry;
  if (statfs(linuxPath.c_str(), &fs) != 0 || lstat(linuxPath.c_str(), &entry) != 0) return false;
  return static_cast<long>(fs.f_type) == kBtrfsMagic && S_ISDIR(entry.st_mode) && entry.st_ino == kBtrfsSubvolumeTop;
}

// Takes the first executable of a fixed list of absolute paths, so the caller's PATH has no say in
// which program runs. Null when none is there.
const char* BtrfsProgram() {
  for (const char* program : kBtrfsPrograms)
    if (access(program, X_OK) == 0) return program;
  return nullptr;
}

// Runs the btrfs program with the arguments, without a shell, its output
// dropped and its error text kept for the diagnostic line. True when it
// exits with 0.
bool RunBtrfs(const std::vector<std::string>& arguments, std::string& errors) {
  const char* program = BtrfsProgram();
  if (!program) {
    errors = "no btrfs program (btrfs-progs) is installed";
    return false;
  }
  // The array holds pointers into `arguments` and the program path without copying, so both must
  // outlive the spawn; the null at the end is what exec requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec keeps the child from inheriting the two pipe ends themselves. The copy that dup2
  // makes as its standard error does not carry the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    errors = std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  // The child gets this one variable as its whole environment; nothing of the calling process's
  // environment reaches it.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop: while it is open the pipe never reports
  // its end, and the loop would wait forever after the child exits.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    // posix_spawn returns the error number as its result, so the text comes from `spawned` and not
    // from errno.
    errors = std::strerror(spawned);
    return false;
  }
  char buffer[512];
  // Reads to the end of the pipe before waiting for the child, because a child blocked on a full
  // pipe would never exit. Text beyond the limit is still read but dropped; the size is tested
  // before the append, so at most 4095 + 512 = 4607 bytes are kept.
  for (;;) {
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (errors.size() < 4096) errors.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
  // A child ended by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The root-only folder of snapshots at the volume's top: made when
// missing, its mode brought back to 0700 when someone widened it. False for
// anything that is not a plain directory of root's (a link planted there
// would send the snapshot elsewhere).
bool EnsureShadowCopyFolder(const std::string& linuxRoot, std::string& folder) {
  // The path is stored before any check, so callers can name the folder in their diagnostic even
  // when this returns false. The root "/" is turned into an empty text to give "/name" and not
  // "//name".
  folder = (linuxRoot == "/" ? std::string() : linuxRoot) + "/" + FolderName();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat entry;
  // lstat looks at the entry itself, so a link that made mkdir answer EEXIST is seen as a link and
  // refused. The owner is compared with the effective user of this process.
  if (lstat(folder.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != geteuid()) return false;
  // The mask takes in the set-id and sticky bits as well as the permissions. It also repairs a
  // folder just made under a umask that took away owner bits.
  if ((entry.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// Removes the folder of snapshots once it is empty again, so a volume
// keeps no trace of a set that ended.
void RemoveShadowCopyFolderIfEmpty(const std::string& linuxRoot) {
  const std::string folder = (linuxRoot == "/" ? std::string() : linuxRoot) + "/" + FolderName();
  // rmdir refuses a folder that still has entries, so other snapshots on the volume keep it in
  // place. That refusal is expected, and the result is ignored.
  rmdir(folder.c_str());
}

// Removes a tree below a directory, without following links out of it.
bool RemoveTreeAt(int parent, const char* name) {
  // Opening fails for a plain file and for a link, and the next line then unlinks the entry
  // itself. Working from directory descriptors instead of full paths keeps the walk inside the
  // tree even if a directory above is renamed meanwhile.
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  // On success the stream owns the descriptor and closedir closes it; only the failure branch
  // closes it by hand.
  DIR* directory = fdopendir(fd);
  if (!directory) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (const dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat facts;
    if (fstatat(dirfd(directory), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(facts.st_mode)) {
      // The call stands before `&& ok` so that it runs even after an earlier failure: as much as
      // possible is removed, and the result still reports the failure.
      ok = RemoveTreeAt(dirfd(directory), entry->d_name) && ok;
    } else if (unlinkat(dirfd(directory), entry->d_name, 0) != 0) {
      ok = false;
    }
  }
  closedir(directory);
  // An entry skipped above because its facts could not be read, if it still exists, makes this
  // removal fail, so it is not lost from the result. A directory that has already vanished counts
  // as removed.
  return (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

// Needs an absolute path without a trailing slash: "/a/b" opens "/a" and removes "b" in it, while
// "/b" has its slash at 0 and opens "/". A tree that is already gone gives true, but a missing
// parent gives false.
bool RemoveTree(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = RemoveTreeAt(fd, path.c_str() + slash + 1);
  close(fd);
  return ok;
}

bool DeleteBtrfsSnapshot(const std::string& path) {
  std::string errors;
  if (RunBtrfs({"subvolume", "delete", path}, errors)) return true;
  platform::ReportDiagnostic((kDeleteFailed + path + ": " + errors).c_str());
  return false;
}

// A file name against a writer's file pattern: wildcards of either
// case, several patterns apart by ';', "*.*" taking every name as on
// Windows.
bool MatchesFilespec(const std::string& name, const std::string& filespec) {
  // For "*.mdf;*.ldf" the first pass takes positions 0 to 4, `start` becomes 6, and the second
  // pass takes the rest, so "a.LDF" matches there. With a ';' at the end, `start` equals the size
  // and the last piece is empty, which matches nothing; so does an empty filespec.
  size_t start = 0;
  while (start <= filespec.size()) {
    const size_t end = filespec.find(';', start);
    std::string one = filespec.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (one == "*.*") one = "*";
    if (!one.empty() && fnmatch(one.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Makes the directories of a relative path below the base, root-only.
bool MakeDirectories(const std::string& base, const std::string& relative) {
  // The base must exist already. "data/db" makes base/data and then base/data/db, and an empty
  // relative path makes nothing. Existing directories are accepted because CopyMatching calls this
  // again for each matching file.
  std::string path = base;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) {
      path += "/" + relative.substr(start, end - start);
      if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    start = end + 1;
  }
  return true;
}

// Copies one file, by reflink where the file system can, keeping its
// times; the copy is root-only whatever the original's mode. ENOENT for a
// source that vanished (the caller skips it).
int CopyOneFile(const std::string& from, const std::string& to) {
  const int source = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) return errno;
  struct stat facts;
  // Checked on the open descriptor, so the answer is about the very file that will be read.
  // Anything but a regular file gets the code the caller skips.
  if (fstat(source, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    close(source);
    return ENOENT;
  }
  // O_EXCL leaves an existing copy alone: when two file descriptors cover the same file, the
  // second attempt ends with EEXIST, which CopyMatching accepts. It also means the unlink further
  // down can only hit a file this call created.
  const int target = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (target < 0) {
    const int error = errno;
    close(source);
    return error;
  }
  int error = 0;
  // A clone shares the data blocks and needs no copying, but not every file system can do it; any
  // failure falls through to copying the bytes.
  if (ioctl(target, FICLONE, source) != 0) {
    off_t offset = 0;
    while (offset < facts.st_size) {
      // The null offsets make both descriptors advance their own positions, so the read and write
      // fallback below carries on from wherever this call stopped.
      const ssize_t copied = copy_file_range(source, nullptr, target, nullptr,
                                             static_cast<size_t>(facts.st_size - offset), 0);
      if (copied < 0 && errno == EINTR) continue;
      if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        char buffer[65536];
        ssize_t got;
        while ((got = read(source, buffer, sizeof buffer)) > 0) {
          if (write(target, buffer, static_cast<size_t>(got)) != got) {
            error = errno ? errno : EIO;
            break;
          }
        }
        if (got < 0) error = errno;
        break;
      }
      if (copied < 0) {
        error = errno;
        break;
      }
      // Zero means the source ended before the size read at the start, as when it was truncated
      // meanwhile; the shorter copy is kept without an error.
      if (copied == 0) break;
      offset += copied;
    }
  }
  // Set after the last write, which would otherwise move the modification time. The values were
  // read before the copying, so the access time is the one from before this read.
  const struct timespec times[2] = {facts.st_atim, facts.st_mtim};
  if (error == 0 && futimens(target, times) != 0) error = errno;
  // Some file systems report a failed write only at close, so its result counts too. On any error
  // the partial copy is removed.
  if (close(target) != 0 && error == 0) error = errno;
  close(source);
  if (error != 0) unlink(to.c_str());
  return error;
}

// Copies the files of one directory that match the pattern (and,
// recursively, of its subdirectories on the same file system) to the same
// relative place below the copy's directory.
int CopyMatching(const std::string& directory, const std::string& relative, const std::string& filespec,
                 bool recursive, dev_t device, const std::string& copy, const std::string& skip) {
  // `directory` and `relative` descend together: from "/mnt/q/data" with "data", a file "a" is
  // read at "/mnt/q/data/a" and written to "data/a" below the copy. The first real error ends the
  // whole walk.
  DIR* listing = opendir(directory.c_str());
  if (!listing) return 0;  // a missing folder holds nothing to copy
  int error = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    if (path == skip) continue;
    struct stat facts;
    if (lstat(path.c_str(), &facts) != 0) continue;
    const std::string below = relative.empty() ? name : relative + "/" + name;
    if (S_ISDIR(facts.st_mode)) {
      // The pattern is not applied to directory names, only to files. A different device number
      // marks another file system mounted below, which is not part of this volume.
      if (!recursive || facts.st_dev != device) continue;
      error = CopyMatching(path, below, filespec, true, device, copy, skip);
    } else if (S_ISREG(facts.st_mode) && MatchesFilespec(name, filespec)) {
      // Directories are made only once a file in them matches, so the copy holds no empty ones.
      if (!MakeDirectories(copy, relative)) {
        error = errno;
      } else {
        const int copied = CopyOneFile(path, copy + "/" + below);
        // A source that vanished and a file already copied for an earlier descriptor are no
        // failures.
        if (copied != 0 && copied != ENOENT && copied != EEXIST) error = copied;
      }
    }
    if (error != 0) break;
  }
  closedir(listing);
  return error;
}

// The call returns the size it needs, terminator included: a result of 300 against a buffer of 260
// grows it to 300, and the next pass fits. The few retries cover an environment that changes
// between calls; when expansion fails, the text is used as it stands.
std::wstring ExpandSpecPath(const std::wstring& text) {
  std::vector<WCHAR> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (needed == 0) return text;
    if (needed <= buffer.size()) return std::wstring(buffer.data());
    buffer.resize(needed);
  }
  return text;
}

// The GUID path of the volume that holds a Windows path, empty when none.
std::wstring VolumeOf(const std::wstring& path) {
  // The mount point has to be found first, since the volume name can be asked only for a mount
  // point and not for any path below it.
  WCHAR mount[MAX_PATH];
  WCHAR name[MAX_PATH];
  if (!GetVolumePathNameW(path.c_str(), mount, MAX_PATH)) return std::wstring();
  if (!GetVolumeNameForVolumeMountPointW(mount, name, MAX_PATH)) return std::wstring();
  return name;
}

// Sets madeLinuxPath only after btrfs succeeded, so DeleteSnapshot has nothing to do for a failed
// attempt; that is why the failure branch itself drops the folder if it is empty.
HRESULT TakeBtrfsSnapshot(VolumeSnapshot& volume, const std::string& name) {
  std::string folder;
  if (!EnsureShadowCopyFolder(volume.linuxRoot, folder)) {
    platform::ReportDiagnostic((kFolderRefused + folder + ": " + std::strerror(errno)).c_str());
    return VSS_E_UNEXPECTED_PROVIDER_ERROR;
  }
  const std::string target = folder + "/" + name;
  std::string errors;
  // The -r makes the snapshot read-only.
  if (!RunBtrfs({"subvolume", "snapshot", "-r", volume.linuxRoot, target}, errors)) {
    platform::ReportDiagnostic((kSnapshotFailed + volume.linuxRoot + ": " + errors).c_str());
    RemoveShadowCopyFolderIfEmpty(volume.linuxRoot);
    return VSS_E_UNEXPECTED_PROVIDER_ERROR;
  }
  volume.madeLinuxPath = target;
  return S_OK;
}

// Goes through the file descriptors of all components and copies those that lie on this volume,
// skipping the others. The copy directory is made at the first one that qualifies; a volume
// without any makes none, and madeLinuxPath stays empty.
HRESULT TakeComponentCopy(VolumeSnapshot& volume, const std::string& name,
                          const std::vector<CopiedComponent>& components) {
  struct stat rootFacts;
  if (stat(volume.linuxRoot.c_str(), &rootFacts) != 0) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
  // The trailing slash makes the comparison below stop at a name boundary: with the root "/mnt/q",
  // "/mnt/qq/x" does not pass, and "/mnt/q/data/db" gives the relative path "data/db".
  const std::string prefix = volume.linuxRoot == "/" ? std::string("/") : volume.linuxRoot + "/";
  for (const CopiedComponent& component : components) {
    for (const FileSpec& file : component.files) {
      // An alternate location, where the descriptor has one, is where the files are read from in
      // place of its path.
      const std::wstring expanded = ExpandSpecPath(file.alternateLocation.empty() ? file.path : file.alternateLocation);
      if (VolumeOf(expanded) != volume.volumeName) continue;
      std::string directory;
      if (!platform::WindowsPathToLinux(expanded, directory)) continue;
      std::string relative;
      if (directory != volume.linuxRoot) {
        if (directory.compare(0, prefix.size(), prefix) != 0) continue;
        relative = directory.substr(prefix.size());
      }
      std::string folder;
      if (volume.madeLinuxPath.empty()) {
        if (!EnsureShadowCopyFolder(volume.linuxRoot, folder)) {
          platform::ReportDiagnostic((kFolderRefused + folder + ": " + std::strerror(errno)).c_str());
          return VSS_E_UNEXPECTED_PROVIDER_ERROR;
        }
        const std::string copy = folder + "/" + name;
        if (mkdir(copy.c_str(), 0700) != 0) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
        // Recorded before any file is copied, so that after a failed copy DeleteSnapshot still
        // finds the partial directory and removes it.
        volume.madeLinuxPath = copy;
      }
      const std::string skip = prefix + FolderName();
      const int error = CopyMatching(directory, relative, platform::EncodeUtf8(file.filespec), file.recursive,
                                     rootFacts.st_dev, volume.madeLinuxPath, skip);
      if (error != 0) {
        platform::ReportDiagnostic((kCopyFailed + directory + ": " + std::strerror(error)).c_str());
        return VSS_E_UNEXPECTED_PROVIDER_ERROR;
      }
    }
  }
  return S_OK;
}

}  // namespace

namespace platform {
namespace vss {

VSS_TIMESTAMP CurrentTimestamp() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // A tick is 100 nanoseconds: 1 second and 500 nanoseconds after the start of 1970 add 10000000
  // and 5 to the epoch value.
  return kTicksAtUnixEpoch + static_cast<int64_t>(now.tv_sec) * 10000000LL + now.tv_nsec / 100;
}

// Writes to `volume` only after every check has passed, so a refused volume leaves the caller's
// record as it was. The snapshot id is not set here, and TakeSnapshot needs it.
HRESULT DescribeVolume(const std::wstring& name, bool scripted, VolumeSnapshot& volume) {
  std::wstring guidPath = name;
  // The compared prefix \\?\Volume{ is 11 characters long. Any other name is taken as a mount
  // point, which the lookup wants with a trailing backslash.
  if (guidPath.compare(0, 11, L"\\\\?\\Volume{") != 0) {
    std::wstring mount = name;
    if (mount.empty() || mount.back() != L'\\') mount += L'\\';
    WCHAR buffer[MAX_PATH];
    if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), buffer, MAX_PATH)) return VSS_E_VOLUME_NOT_SUPPORTED;
    guidPath = buffer;
  }
  if (guidPath.back() != L'\\') guidPath += L'\\';
  WCHAR names[4096];
  DWORD length = 0;
  if (!GetVolumePathNamesForVolumeNameW(guidPath.c_str(), names, 4096, &length)) return VSS_E_VOLUME_NOT_SUPPORTED;
  // The names lie one after another, each with its own terminator, and an empty one ends the list.
  // Of two equally short names the first stays. A volume with no path name at all is refused
  // below.
  std::wstring shortest;
  for (const WCHAR* at = names; *at; at += std::wcslen(at) + 1)
    if (shortest.empty() || std::wcslen(at) < shortest.size()) shortest = at;
  if (shortest.empty() || GetDriveTypeW(shortest.c_str()) == DRIVE_REMOTE) return VSS_E_VOLUME_NOT_SUPPORTED;
  std::string linuxRoot;
  if (!WindowsPathToLinux(shortest, linuxRoot)) return VSS_E_VOLUME_NOT_SUPPORTED;

  volume.volumeName = guidPath;
  volume.mountPath = shortest;
  volume.linuxRoot = linuxRoot;
  // The long drive form, without the trailing backslash: callers append
  // "\path" to it.
  volume.deviceObject = L"\\\\?\\" + shortest.substr(0, shortest.size() - 1);
  if (scripted) {
    volume.kind = ProviderKind::kScripted;
  } else if (IsBtrfsSubvolumeTop(linuxRoot)) {
    volume.kind = ProviderKind::kBtrfs;
  } else {
    volume.kind = ProviderKind::kComponentCopy;
    volume.attributes = VSS_VOLSNAP_ATTR_COMPONENT_COPY;
  }
  return S_OK;
}

// Expects a volume filled by DescribeVolume and with its snapshotId set, since the id names the
// directory. The same name goes into the Linux path and into deviceObject, for example "\\?\Q:\",
// the folder, and "ShadowCopy{id}".
HRESULT TakeSnapshot(VolumeSnapshot& volume, const std::vector<CopiedComponent>& components) {
  if (volume.kind == ProviderKind::kScripted) return S_OK;
  const std::wstring id = L"{" + GuidText(volume.snapshotId) + L"}";
  const std::wstring prefix = volume.kind == ProviderKind::kBtrfs ? L"ShadowCopy" : L"ComponentCopy";
  const std::string name = EncodeUtf8(prefix + id);
  volume.deviceObject = L"\\\\?\\" + volume.mountPath + kShadowCopyFolder + L"\\" + prefix + id;
  return volume.kind == ProviderKind::kBtrfs ? TakeBtrfsSnapshot(volume, name)
                                             : TakeComponentCopy(volume, name, components);
}

void DeleteSnapshot(VolumeSnapshot& volume) {
  if (volume.madeLinuxPath.empty()) return;
  if (volume.kind == ProviderKind::kBtrfs) {
    DeleteBtrfsSnapshot(volume.madeLinuxPath);
  } else if (!RemoveTree(volume.madeLinuxPath)) {
    ReportDiagnostic((kCopyNotRemoved + volume.madeLinuxPath).c_str());
  }
  // Cleared even when the removal failed, so a second call does nothing; what is left on disk
  // keeps the name that CleanUpLeftoverShadowCopies looks for.
  volume.madeLinuxPath.clear();
  RemoveShadowCopyFolderIfEmpty(volume.linuxRoot);
}

}  // namespace vss

// Returns how many leftovers were removed. They are chosen by name alone, without asking whether a
// set still uses them, so this has to run while no snapshot is live.
size_t CleanUpLeftoverShadowCopies() {
  size_t removed = 0;
  std::vector<std::string> roots;
  // Several volume entries may share one Linux root; each root is handled once.
  for (const VolumeRoot& volume : GetVolumeRoots())
    if (std::find(roots.begin(), roots.end(), volume.linuxRoot) == roots.end()) roots.push_back(volume.linuxRoot);
  for (const std::string& root : roots) {
    const std::string folder = (root == "/" ? std::string() : root) + "/" + FolderName();
    struct stat facts;
    // Only the layer's own root-only folder: a user's folder of that name
    // on a volume they own is none of ours.
    if (lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) || facts.st_uid != geteuid() ||
        (facts.st_mode & 077) != 0)
      continue;
    DIR* listing = opendir(folder.c_str());
    if (!listing) continue;
    // The names are collected first, because deleting entries while readdir walks the same
    // directory leaves open what it returns next.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) names.push_back(entry->d_name);
    closedir(listing);
    for (const std::string& name : names) {
      const std::string path = folder + "/" + name;
      const bool snapshot = name.compare(0, std::strlen(kShadowCopyPrefix), kShadowCopyPrefix) == 0;
      const bool copy = name.compare(0, std::strlen(kComponentCopyPrefix), kComponentCopyPrefix) == 0;
      if (!snapshot && !copy) continue;
      // The name alone does not settle the method: an entry called ShadowCopy{ that is no
      // subvolume is removed as an ordinary tree, as are all component copies.
      const bool gone = snapshot && IsBtrfsSubvolumeTop(path) ? DeleteBtrfsSnapshot(path) : RemoveTree(path);
      if (gone) ++removed;
    }
    RemoveShadowCopyFolderIfEmpty(root);
  }
  return removed;
}

}  // namespace platform
