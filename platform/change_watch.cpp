// The change monitor's sources of changes: fanotify filesystem marks, or
// inotify watches on trees, and the mount table's poll.
#include "platform/change_watch.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/volumes.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace platform {
namespace changewatch {
namespace {

constexpr size_t kReadBufferBytes = 64 * 1024;
constexpr size_t kDirectoryCacheLimit = 16384;
constexpr size_t kInotifyWatchLimit = 200000;
// How long the second half of a rename is waited for once the queue is
// empty after the first.
constexpr int kMovePairWaitMs = 5;
// Reads of the queue in one call: on a busy machine the queue may never be
// empty, and the caller has its other work between the calls.
constexpr int kReadsPerCall = 64;

bool SameOrBelow(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (outer == "/") return !inner.empty() && inner[0] == '/';
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// The volume holding a Linux path (the deepest root above it) and the
// path's Windows form on it; false when no attached volume holds it.
bool NameOnVolume(const std::vector<AttachedVolume>& volumes, const std::string& linuxPath, std::wstring& device,
                  std::wstring& path) {
  const AttachedVolume* best = nullptr;
  for (const AttachedVolume& volume : volumes)
    if (SameOrBelow(linuxPath, volume.linuxRoot) && (!best || volume.linuxRoot.size() > best->linuxRoot.size()))
      best = &volume;
  if (!best) return false;
  device = best->device;
  path.clear();
  size_t pos = best->linuxRoot == "/" ? 0 : best->linuxRoot.size();
  while (pos < linuxPath.size()) {
    while (pos < linuxPath.size() && linuxPath[pos] == '/') ++pos;
    if (pos >= linuxPath.size()) break;
    const size_t end = std::min(linuxPath.find('/', pos), linuxPath.size());
    path += L'\\';
    path += LinuxNameToWindows(linuxPath.substr(pos, end - pos));
    pos = end;
  }
  if (path.empty()) path = L"\\";
  return true;
}

// The Linux path of a device's path, for the inotify trees, and the root of
// its volume.
bool LinuxOfVolumePath(const std::vector<AttachedVolume>& volumes, const std::wstring& device,
                       const std::wstring& path, std::string& linuxPath, std::string* volumeRoot = nullptr) {
  for (const AttachedVolume& volume : volumes) {
    if (volume.device.size() != device.size()) continue;
    bool same = true;
    for (size_t i = 0; i < device.size() && same; ++i) same = std::towlower(static_cast<wint_t>(device[i])) == std::towlower(static_cast<wint_t>(volume.device[i]));
    if (!same) continue;
    linuxPath = volume.linuxRoot == "/" ? "" : volume.linuxRoot;
    size_t pos = 0;
    while (pos < path.size()) {
      while (pos < path.size() && path[pos] == L'\\') ++pos;
      if (pos >= path.size()) break;
      const size_t end = std::min(path.find(L'\\', pos), path.size());
      const std::wstring component = path.substr(pos, end - pos);
      if (component == L"." || component == L"..") return false;
      linuxPath += "/" + WindowsNameToLinux(component);
      pos = end;
    }
    if (linuxPath.empty()) linuxPath = "/";
    if (volumeRoot) *volumeRoot = volume.linuxRoot;
    return true;
  }
  return false;
}

Change Named(Change::Kind kind, bool directory, const std::vector<AttachedVolume>& volumes,
             const std::string& linuxPath, bool* ok) {
  Change change;
  change.kind = kind;
  change.directory = directory;
  *ok = NameOnVolume(volumes, linuxPath, change.device, change.path);
  return change;
}

std::string JoinLinux(const std::string& directory, const std::string& name) {
  if (directory == "/") return "/" + name;
  return directory + "/" + name;
}

// The directory above a path; empty above "/".
std::string ParentOf(const std::string& path) {
  if (path.empty() || path == "/") return "";
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory one step below `ancestor` on the way to `path`.
std::string ChildToward(const std::string& ancestor, const std::string& path) {
  const size_t start = ancestor == "/" ? 1 : ancestor.size() + 1;
  const size_t end = path.find('/', start);
  return end == std::string::npos ? path : path.substr(0, end);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadableWithin(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) > 0 && (entry.revents & POLLIN) != 0;
}

// The mount points of the process's mount table: where another file system
// begins, which the walks of a tree do not enter.
std::set<std::string> MountPoints() {
  std::set<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent device root point ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) points.insert(NormaliseLinuxPath(UnescapeProcText(point)));
  }
  return points;
}

// What a directory holds: each entry's path, with whether it is a
// directory, leaving out the file systems mounted inside it.
template <typename Visit>
void ListDirectory(const std::string& directory, const std::set<std::string>& mountPoints, Visit visit) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = JoinLinux(directory, name);
    if (mountPoints.count(child) == 0) visit(child, IsDirectory(child));
  }
  ::closedir(listing);
}

// What lies below a directory moved in from where no change was seen: each
// path with whether it is a directory, up to the file systems mounted
// inside it.
void ListBelow(const std::string& root, const std::set<std::string>& mountPoints,
               std::vector<std::pair<std::string, bool>>& found) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string directory = pending.back();
    pending.pop_back();
    ListDirectory(directory, mountPoints, [&](const std::string& child, bool isDirectory) {
      found.emplace_back(child, isDirectory);
      if (isDirectory) pending.push_back(child);
    });
  }
}

// --- fanotify ---

class FanotifyWatcher : public ChangeWatcher {
 public:
  explicit FanotifyWatcher(int fd) : fd_(fd) {}

  int Descriptor() const override { return fd_.Get(); }
  bool UsesFanotify() const override { return true; }
  // The ignore marks are the only inode marks of the group.
  void LogRotated() override { fanotify_mark(fd_.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr); }
  std::vector<AttachedVolume> Volumes() const override { return volumes_; }
  void WatchTrees(const std::vector<std::pair<std::wstring, std::wstring>>&) override {}

  void Refresh() override {
    volumes_ = AttachedVolumes();
    mountPoints_ = MountPoints();
    // The file systems wanted now, each by its id, at the mount point of
    // one of its volumes.
    std::map<std::string, std::string> wanted;
    for (const AttachedVolume& volume : volumes_) {
      const std::string fsid = FileSystemIdAt(volume.markPoint);
      if (!fsid.empty()) wanted.emplace(fsid, volume.markPoint);
    }
    for (auto it = marks_.begin(); it != marks_.end();) {
      if (wanted.count(it->first) != 0) {
        ++it;
        continue;
      }
      // A file system that went took its mark with it, and its mount point
      // leads to the file system below now, whose mark stays: the mark is
      // removed by the path only while the path still leads to its own.
      if (FileSystemIdAt(it->second) == it->first)
        fanotify_mark(fd_.Get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, Mask(), AT_FDCWD, it->second.c_str());
      it = marks_.erase(it);
    }
    for (const auto& entry : wanted) {
      auto marked = marks_.find(entry.first);
      if (marked != marks_.end()) {
        marked->second = entry.second;
        continue;
      }
      const char* point = entry.second.c_str();
      int added = fanotify_mark(fd_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, Mask(), AT_FDCWD, point);
      if (added != 0 && errno == EINVAL && renameEvents_) {
        // Kernels before 5.17 have no FAN_RENAME: the two halves, paired here.
        renameEvents_ = false;
        added = fanotify_mark(fd_.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, Mask(), AT_FDCWD, point);
      }
      if (added == 0) marks_[entry.first] = entry.second;
    }
    directories_.clear();
  }

  size_t Read(std::vector<Change>& changes) override {
    alignas(fanotify_event_metadata) unsigned char buffer[kReadBufferBytes];
    bool drained = false;
    size_t taken = 0;
    for (int reads = 0; reads < kReadsPerCall;) {
      const ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Kernels without FAN_RENAME queue a rename's halves one after the
        // other, and a read may come between them.
        if (!movedFrom_.empty() && ReadableWithin(fd_.Get(), kMovePairWaitMs)) continue;
        drained = true;
        break;
      }
      ++reads;
      // Events follow one another at their lengths, which keep no
      // alignment: each header is copied out before it is read.
      const size_t length = static_cast<size_t>(got);
      taken += length;
      for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= length;) {
        fanotify_event_metadata event;
        std::memcpy(&event, buffer + at, sizeof event);
        if (event.event_len < sizeof event || at + event.event_len > length) break;
        Handle(event, buffer + at, changes);
        at += event.event_len;
      }
    }
    // A first half still unpaired when the queue was not read to its end
    // may find its second in the next call.
    if (drained) FlushMove(changes);
    // An open descriptor on a file system keeps it from being unmounted.
    mountDescriptors_.clear();
    return taken;
  }

 private:
  // The id of the file system a path lies on; empty when it can't be had.
  static std::string FileSystemIdAt(const std::string& path) {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) != 0) return "";
    return std::string(reinterpret_cast<const char*>(&fs.f_fsid), sizeof fs.f_fsid);
  }

  // A descriptor on a marked file system, for opening its directories by
  // their handles: opened at the mark's mount point when first needed in a
  // read, and closed at the read's end, so that the daemon never keeps a
  // file system from being unmounted. -1 when the point no longer leads to
  // the file system.
  int MountDescriptor(const std::string& fsid) {
    auto open = mountDescriptors_.find(fsid);
    if (open != mountDescriptors_.end()) return open->second->Get();
    auto mark = marks_.find(fsid);
    if (mark == marks_.end()) return -1;
    auto fd = std::make_unique<UniqueFd>(::open(mark->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs fs;
    if (fd->Valid() && (::fstatfs(fd->Get(), &fs) != 0 ||
                        std::memcmp(&fs.f_fsid, fsid.data(), std::min(fsid.size(), sizeof fs.f_fsid)) != 0))
      *fd = UniqueFd();
    const int descriptor = fd->Get();
    mountDescriptors_[fsid] = std::move(fd);
    return descriptor;
  }

  uint64_t Mask() const {
    return FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ONDIR |
           (renameEvents_ ? FAN_RENAME : (FAN_MOVED_FROM | FAN_MOVED_TO));
  }

  // The Linux path of a directory handle with a name in it; empty when the
  // directory can't be found any more.
  std::string PathOf(const fanotify_event_info_fid& info, const unsigned char* end, std::string* name) {
    const auto* handleStart = reinterpret_cast<const unsigned char*>(&info) + sizeof(fanotify_event_info_fid);
    if (handleStart + sizeof(file_handle) > end) return "";
    file_handle header;
    std::memcpy(&header, handleStart, sizeof header);
    const unsigned char* handleBytes = handleStart + sizeof(file_handle);
    if (handleBytes + header.handle_bytes > end || header.handle_bytes > MAX_HANDLE_SZ) return "";
    const char* nameStart = reinterpret_cast<const char*>(handleBytes + header.handle_bytes);
    const size_t nameRoom = static_cast<size_t>(reinterpret_cast<const char*>(end) - nameStart);
    *name = std::string(nameStart, strnlen(nameStart, nameRoom));

    const std::string fsid(reinterpret_cast<const char*>(&info.fsid), sizeof info.fsid);
    std::string key = fsid;
    key.append(reinterpret_cast<const char*>(&header.handle_type), sizeof header.handle_type);
    key.append(reinterpret_cast<const char*>(handleBytes), header.handle_bytes);
    auto cached = directories_.find(key);
    if (cached != directories_.end()) return cached->second;

    const int mountFd = MountDescriptor(fsid);
    if (mountFd < 0) return "";
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = header.handle_bytes;
    handle->handle_type = header.handle_type;
    std::memcpy(handle->f_handle, handleBytes, header.handle_bytes);
    UniqueFd directory(::open_by_handle_at(mountFd, handle, O_PATH | O_CLOEXEC));
    if (!directory.Valid()) return "";
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", directory.Get());
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link, target, sizeof target - 1);
    if (size <= 0) return "";
    std::string path(target, static_cast<size_t>(size));
    if (path.empty() || path[0] != '/') return "";
    if (directories_.size() >= kDirectoryCacheLimit) directories_.clear();
    directories_[key] = path;
    return path;
  }

  void Emit(std::vector<Change>& changes, Change::Kind kind, bool directory, const std::string& linuxPath) {
    bool ok = false;
    Change change = Named(kind, directory, volumes_, linuxPath, &ok);
    if (ok) changes.push_back(std::move(change));
  }

  void EmitRename(std::vector<Change>& changes, bool directory, const std::string& from, const std::string& to) {
    bool fromOk = false;
    bool toOk = false;
    Change change = Named(Change::kRename, directory, volumes_, from, &fromOk);
    Change target = Named(Change::kCreate, directory, volumes_, to, &toOk);
    if (fromOk && toOk) {
      const bool acrossVolumes = change.device != target.device;
      change.newDevice = target.device;
      change.newPath = target.path;
      changes.push_back(std::move(change));
      if (acrossVolumes && directory) EmitContents(changes, to);
    } else if (fromOk) {
      change.kind = Change::kDelete;  // moved off the attached volumes
      changes.push_back(std::move(change));
    } else if (toOk) {
      changes.push_back(std::move(target));  // moved in
      if (directory) EmitContents(changes, to);
    }
  }

  // A directory that came from another volume, or from none, brings files
  // whose making no volume of its new one saw: each is reported as made,
  // as a copy would have made it.
  void EmitContents(std::vector<Change>& changes, const std::string& directory) {
    std::vector<std::pair<std::string, bool>> found;
    ListBelow(directory, mountPoints_, found);
    for (const auto& entry : found) Emit(changes, Change::kCreate, entry.second, entry.first);
  }

  // A MOVED_FROM that no MOVED_TO followed: the name left the file system.
  void FlushMove(std::vector<Change>& changes) {
    if (movedFrom_.empty()) return;
    Emit(changes, Change::kDelete, movedFromDirectory_, movedFrom_);
    movedFrom_.clear();
  }

  void Handle(const fanotify_event_metadata& event, const unsigned char* base, std::vector<Change>& changes) {
    if (event.vers != FANOTIFY_METADATA_VERSION) return;
    if (event.fd >= 0) ::close(event.fd);
    if (event.mask & FAN_Q_OVERFLOW) {
      FlushMove(changes);
      Change overflow;
      overflow.kind = Change::kOverflow;
      changes.push_back(overflow);
      return;
    }
    const bool own = event.pid == ::getpid();
    const bool directory = (event.mask & FAN_ONDIR) != 0;
    if (directory && (event.mask & (FAN_DELETE | FAN_RENAME | FAN_MOVED_FROM))) directories_.clear();
    const unsigned char* end = base + event.event_len;
    std::string path;
    std::string oldPath;
    std::string newPath;
    for (const unsigned char* at = base + event.metadata_len; at + sizeof(fanotify_event_info_header) <= end;) {
      fanotify_event_info_header header;
      std::memcpy(&header, at, sizeof header);
      if (header.len < sizeof header || at + header.len > end) break;
      const unsigned char* recordEnd = at + header.len;
      if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || header.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
          header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
        alignas(fanotify_event_info_fid) unsigned char copy[sizeof(fanotify_event_info_fid) + sizeof(file_handle) +
                                                             MAX_HANDLE_SZ + NAME_MAX + 2] = {};
        const size_t bytes = std::min(sizeof copy - 1, static_cast<size_t>(header.len));
        std::memcpy(copy, at, bytes);
        std::string name;
        const std::string directoryPath =
            PathOf(*reinterpret_cast<const fanotify_event_info_fid*>(copy), copy + bytes, &name);
        if (!directoryPath.empty() && !name.empty() && name != ".") {
          const std::string full = JoinLinux(directoryPath, name);
          if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) path = full;
          if (header.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) oldPath = full;
          if (header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) newPath = full;
        }
      }
      at = recordEnd;
    }
    if (event.mask & FAN_MOVED_TO) {
      if (!movedFrom_.empty()) {
        if (!own && !path.empty()) EmitRename(changes, directory, movedFrom_, path);
        movedFrom_.clear();
      } else if (!own && !path.empty()) {
        Emit(changes, Change::kCreate, directory, path);
        if (directory) EmitContents(changes, path);
      }
      return;
    }
    FlushMove(changes);
    if (own) return;
    if (event.mask & FAN_MOVED_FROM) {
      movedFrom_ = path;
      movedFromDirectory_ = directory;
      return;
    }
    if (event.mask & FAN_RENAME) {
      if (!oldPath.empty() || !newPath.empty()) EmitRename(changes, directory, oldPath, newPath);
      return;
    }
    if (path.empty()) return;
    if (event.mask & FAN_CREATE) Emit(changes, Change::kCreate, directory, path);
    if ((event.mask & FAN_MODIFY) && !directory) {
      // The file's next modifications cost the writer nothing until it is
      // closed (or the log rotated): one line stands for them. The mark
      // comes first, so a rotation's flush that follows removes it.
      fanotify_mark(fd_.Get(), FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY | FAN_MARK_DONT_FOLLOW,
                    FAN_MODIFY, AT_FDCWD, path.c_str());
      Emit(changes, Change::kModify, directory, path);
    }
    if (event.mask & FAN_CLOSE_WRITE) {
      fanotify_mark(fd_.Get(), FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK | FAN_MARK_DONT_FOLLOW, FAN_MODIFY, AT_FDCWD,
                    path.c_str());
      Emit(changes, Change::kCloseWrite, directory, path);
    }
    if (event.mask & FAN_DELETE) Emit(changes, Change::kDelete, directory, path);
  }

  UniqueFd fd_;
  bool renameEvents_ = true;
  std::vector<AttachedVolume> volumes_;
  std::set<std::string> mountPoints_;
  std::map<std::string, std::string> marks_;  // the mark point of each file system, by its id
  std::map<std::string, std::unique_ptr<UniqueFd>> mountDescriptors_;  // this read's, by file-system id
  std::map<std::string, std::string> directories_;
  std::string movedFrom_;
  bool movedFromDirectory_ = false;
};

// --- inotify ---

constexpr uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The nearest existing ancestor of a missing tree root: only what can bring
// the root back. Added to whatever the directory is watched for already, so
// that a directory of a tree keeps its own events.
constexpr uint32_t kAncestorMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;

class InotifyWatcher : public ChangeWatcher {
 public:
  explicit InotifyWatcher(int fd) : fd_(fd) {}

  int Descriptor() const override { return fd_.Get(); }
  bool UsesFanotify() const override { return false; }
  std::vector<AttachedVolume> Volumes() const override { return volumes_; }

  void Refresh() override {
    volumes_ = AttachedVolumes();
    Rewatch();
  }

  void WatchTrees(const std::vector<std::pair<std::wstring, std::wstring>>& trees) override {
    trees_ = trees;
    Rewatch();
  }

  size_t Read(std::vector<Change>& changes) override {
    size_t taken = 0;
    if (watchesLost_) {
      // A directory that could not be watched hides its changes: as lost
      // as those of a full queue.
      watchesLost_ = false;
      changes.push_back(OverflowChange());
    }
    alignas(inotify_event) unsigned char buffer[kReadBufferBytes];
    bool drained = false;
    for (int reads = 0; reads < kReadsPerCall;) {
      const ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A rename's two halves are queued one after the other, and a read
        // may come between them: the second is waited for a moment.
        if (!movedFrom_.empty() && ReadableWithin(fd_.Get(), kMovePairWaitMs)) continue;
        drained = true;
        break;
      }
      ++reads;
      taken += static_cast<size_t>(got);
      for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        if (at + sizeof event + event.len > static_cast<size_t>(got)) break;
        const char* name = reinterpret_cast<const char*>(buffer + at + sizeof event);
        Handle(event, std::string(name, strnlen(name, event.len)), changes);
        at += sizeof(inotify_event) + event.len;
      }
    }
    if (drained) FlushMove(changes);
    return taken;
  }

 private:
  enum class RootState { kWatched, kMissing, kUnmounted };
  struct Root {
    std::string path;
    RootState state = RootState::kMissing;
  };

  static Change OverflowChange() {
    Change overflow;
    overflow.kind = Change::kOverflow;
    return overflow;
  }

  // The trees' roots again, and the watches for them now. A directory that
  // was watched before keeps its watch (the kernel answers with the same
  // descriptor), so the changes queued on it are still read; only what is
  // no longer in a tree loses its watch.
  void Rewatch() {
    mountPoints_ = MountPoints();
    ResolveRoots();
    std::map<int, std::string> watched;
    for (Root& root : roots_)
      root.state = IsDirectory(root.path) && WatchTree(root.path, watched, nullptr) ? RootState::kWatched
                                                                                  : RootState::kMissing;
    for (const auto& entry : watches_)
      if (watched.count(entry.first) == 0 && ancestors_.count(entry.first) == 0) inotify_rm_watch(fd_.Get(), entry.first);
    watches_ = std::move(watched);
    // The ancestors no longer needed lose their watches here.
    WaitForRoots(nullptr);
  }

  // The Linux roots of the trees. A tree inside another of the same volume
  // is watched as part of it; one whose root lies on another file system
  // mounted inside its volume is left out, as that file system is a volume
  // of its own.
  void ResolveRoots() {
    struct Resolved {
      std::string path;
      std::string volumeRoot;
    };
    std::vector<Resolved> resolved;
    for (const auto& tree : trees_) {
      Resolved entry;
      if (!LinuxOfVolumePath(volumes_, tree.first, tree.second, entry.path, &entry.volumeRoot)) continue;
      if (CrossesMount(entry.volumeRoot, entry.path)) continue;
      resolved.push_back(entry);
    }
    roots_.clear();
    for (size_t i = 0; i < resolved.size(); ++i) {
      bool covered = false;
      for (size_t j = 0; j < resolved.size() && !covered; ++j)
        covered = j != i && resolved[j].volumeRoot == resolved[i].volumeRoot &&
                  SameOrBelow(resolved[i].path, resolved[j].path) &&
                  (resolved[i].path != resolved[j].path || j < i);
      if (!covered) roots_.push_back(Root{resolved[i].path, RootState::kMissing});
    }
  }

  // Whether a mount point lies between a volume's root and a path below it.
  bool CrossesMount(const std::string& volumeRoot, const std::string& path) const {
    for (std::string at = path; at != volumeRoot && !at.empty(); at = ParentOf(at))
      if (mountPoints_.count(at) != 0) return true;
    return false;
  }

  // Watches a directory and every directory below it, up to the file
  // systems mounted inside it; with `found`, also lists what is already in
  // the directories (made before their watches). False when the directory
  // itself could not be watched.
  bool WatchTree(const std::string& root, std::map<int, std::string>& watches,
                 std::vector<std::pair<std::string, bool>>* found) {
    bool rootWatched = false;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
      const std::string directory = pending.back();
      pending.pop_back();
      if (watches.size() >= kInotifyWatchLimit) {
        watchesLost_ = true;
        break;
      }
      const int wd = inotify_add_watch(fd_.Get(), directory.c_str(), kTreeMask);
      if (wd < 0) {
        if (errno == ENOSPC || errno == ENOMEM) watchesLost_ = true;
        continue;
      }
      if (directory == root) rootWatched = true;
      watches[wd] = directory;
      ListDirectory(directory, mountPoints_, [&](const std::string& child, bool isDirectory) {
        if (found) found->emplace_back(child, isDirectory);
        if (isDirectory) pending.push_back(child);
      });
    }
    return rootWatched;
  }

  // Each missing root is waited for on its nearest ancestor that exists;
  // a root that is there again is watched, and with `changes` reported as
  // made, with everything in it.
  void WaitForRoots(std::vector<Change>* changes) {
    std::map<int, std::string> needed;
    for (Root& root : roots_) {
      if (root.state != RootState::kMissing) continue;
      for (;;) {
        if (IsDirectory(root.path)) {
          std::vector<std::pair<std::string, bool>> found;
          if (!WatchTree(root.path, watches_, changes ? &found : nullptr)) break;
          root.state = RootState::kWatched;
          if (changes) {
            Emit(*changes, Change::kCreate, true, root.path);
            for (const auto& entry : found) Emit(*changes, Change::kCreate, entry.second, entry.first);
          }
          break;
        }
        std::string ancestor = ParentOf(root.path);
        while (!ancestor.empty() && !IsDirectory(ancestor)) ancestor = ParentOf(ancestor);
        if (ancestor.empty()) break;
        const int wd = inotify_add_watch(fd_.Get(), ancestor.c_str(), kAncestorMask);
        if (wd < 0) break;
        needed[wd] = ancestor;
        // The next directory toward the root may have been made before the
        // watch was there, which then saw nothing of it: look again.
        if (!IsDirectory(ChildToward(ancestor, root.path))) break;
      }
    }
    for (const auto& entry : ancestors_)
      if (needed.count(entry.first) == 0 && watches_.count(entry.first) == 0) inotify_rm_watch(fd_.Get(), entry.first);
    ancestors_ = std::move(needed);
  }

  Root* RootAt(const std::string& path) {
    for (Root& root : roots_)
      if (root.path == path) return &root;
    return nullptr;
  }

  void Emit(std::vector<Change>& changes, Change::Kind kind, bool directory, const std::string& linuxPath) {
    bool ok = false;
    Change change = Named(kind, directory, volumes_, linuxPath, &ok);
    if (ok) changes.push_back(std::move(change));
  }

  // Watches below a directory that moved or went.
  void ForgetBelow(const std::string& directory) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (SameOrBelow(it->second, directory)) {
        if (ancestors_.count(it->first) == 0) inotify_rm_watch(fd_.Get(), it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void FlushMove(std::vector<Change>& changes) {
    if (movedFrom_.empty()) return;
    Emit(changes, Change::kDelete, movedFromDirectory_, movedFrom_);
    if (movedFromDirectory_) ForgetBelow(movedFrom_);
    movedFrom_.clear();
  }

  void Created(std::vector<Change>& changes, const std::string& path, bool directory) {
    if (directory && mountPoints_.count(path) != 0) return;
    Emit(changes, Change::kCreate, directory, path);
    if (!directory) return;
    std::vector<std::pair<std::string, bool>> found;
    WatchTree(path, watches_, &found);
    for (const auto& entry : found) Emit(changes, Change::kCreate, entry.second, entry.first);
  }

  void Handle(const inotify_event& event, const std::string& name, std::vector<Change>& changes) {
    if (event.mask & IN_Q_OVERFLOW) {
      FlushMove(changes);
      changes.push_back(OverflowChange());
      return;
    }
    if (ancestors_.count(event.wd) != 0) {
      // Something came or went on the way to a missing root.
      if (event.mask & IN_IGNORED) ancestors_.erase(event.wd);
      FlushMove(changes);
      WaitForRoots(&changes);
    }
    auto watch = watches_.find(event.wd);
    if (watch == watches_.end()) return;
    if (event.mask & IN_UNMOUNT) {
      // The file system under the watch went: the mount table's change
      // brings the volumes and the trees up to date.
      if (Root* root = RootAt(watch->second)) root->state = RootState::kUnmounted;
      watches_.erase(watch);
      return;
    }
    if (event.mask & (IN_IGNORED | IN_MOVE_SELF)) {
      // A root that went (deleted, or moved away with its watches) is
      // waited for where it was; any other directory's going is seen by
      // the watch of the directory above it.
      const std::string path = watch->second;
      Root* root = RootAt(path);
      if (event.mask & IN_IGNORED) watches_.erase(watch);
      if (root == nullptr || root->state != RootState::kWatched) return;
      FlushMove(changes);
      ForgetBelow(path);
      root->state = RootState::kMissing;
      WaitForRoots(&changes);
      return;
    }
    if (event.mask & IN_DELETE_SELF) return;
    if (event.len == 0) return;
    const std::string path = JoinLinux(watch->second, name);
    const bool directory = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_MOVED_TO) {
      if (!movedFrom_.empty() && movedCookie_ == event.cookie) {
        bool fromOk = false;
        bool toOk = false;
        Change change = Named(Change::kRename, directory, volumes_, movedFrom_, &fromOk);
        Change target = Named(Change::kCreate, directory, volumes_, path, &toOk);
        if (fromOk && toOk) {
          change.newDevice = target.device;
          change.newPath = target.path;
          changes.push_back(std::move(change));
        }
        if (directory) {
          // The watches below keep their descriptors; their paths move.
          const std::string from = movedFrom_;
          for (auto& entry : watches_)
            if (SameOrBelow(entry.second, from)) entry.second = path + entry.second.substr(from.size());
        }
        movedFrom_.clear();
      } else {
        FlushMove(changes);
        Created(changes, path, directory);
      }
      return;
    }
    FlushMove(changes);
    if (event.mask & IN_MOVED_FROM) {
      movedFrom_ = path;
      movedCookie_ = event.cookie;
      movedFromDirectory_ = directory;
      return;
    }
    if (event.mask & IN_CREATE) Created(changes, path, directory);
    if (event.mask & IN_MODIFY) Emit(changes, Change::kModify, directory, path);
    if (event.mask & IN_CLOSE_WRITE) Emit(changes, Change::kCloseWrite, directory, path);
    if (event.mask & IN_DELETE) Emit(changes, Change::kDelete, directory, path);
  }

  UniqueFd fd_;
  std::vector<AttachedVolume> volumes_;
  std::vector<std::pair<std::wstring, std::wstring>> trees_;
  std::vector<Root> roots_;
  std::set<std::string> mountPoints_;
  std::map<int, std::string> watches_;    // the directories of the trees
  std::map<int, std::string> ancestors_;  // where missing roots are waited for
  bool watchesLost_ = false;
  std::string movedFrom_;
  uint32_t movedCookie_ = 0;
  bool movedFromDirectory_ = false;
};

}  // namespace

bool IsDiskFileSystem(const std::string& type) {
  static const char* const kDisk[] = {"ext2", "ext3",  "ext4",  "xfs",      "btrfs", "f2fs",     "jfs",  "reiserfs",
                                      "vfat", "exfat", "ntfs",  "ntfs3",    "hfsplus", "zfs",    "bcachefs", "nilfs2",
                                      "udf",  "msdos", "minix", "reiser4"};
  for (const char* disk : kDisk)
    if (type == disk) return true;
  return false;
}

std::vector<AttachedVolume> AttachedVolumes() {
  std::vector<AttachedVolume> attached;
  for (const VolumeRoot& root : GetVolumeRoots()) {
    if (!IsDiskFileSystem(root.holderType)) continue;
    attached.push_back(AttachedVolume{root.device, root.linuxRoot, root.holderPoint});
  }
  return attached;
}

ChangeWatcher::~ChangeWatcher() = default;

size_t ChangeWatcher::Pending() const {
  // fanotify and inotify both answer FIONREAD with the bytes a read would
  // return for the events queued now.
  int bytes = 0;
  if (ioctl(Descriptor(), FIONREAD, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<size_t>(bytes);
}

std::unique_ptr<ChangeWatcher> OpenFanotifyWatcher() {
  const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                               O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return std::unique_ptr<ChangeWatcher>(new FanotifyWatcher(fd));
}

std::unique_ptr<ChangeWatcher> OpenInotifyWatcher() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return std::unique_ptr<ChangeWatcher>(new InotifyWatcher(fd));
}

MountTableWatch::MountTableWatch() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

MountTableWatch::~MountTableWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool MountTableWatch::Changed(short polled) {
  if (fd_ < 0) return false;
  if ((polled & (POLLPRI | POLLERR)) == 0) {
    pollfd entry{fd_, POLLPRI, 0};
    if (::poll(&entry, 1, 0) <= 0 || (entry.revents & (POLLPRI | POLLERR)) == 0) return false;
  }
  // The change is acknowledged by reading the table again from its start.
  char buffer[4096];
  ::lseek(fd_, 0, SEEK_SET);
  while (::read(fd_, buffer, sizeof buffer) > 0) {
  }
  ::lseek(fd_, 0, SEEK_SET);
  return true;
}

}  // namespace changewatch
}  // namespace platform
