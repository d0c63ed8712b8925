// The volume table and the volume functions (see volumes.h).
//
// Nothing is cached: the table is built from the drive map and the mount
// table at each call, so a mount made or removed, or a drive remapped, shows
// at once, and every process derives the same names from the same state.
#include "platform/volumes.h"

#include "platform/buffers_internal.h"
#include "platform/change_watch.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

struct Volume {
  std::string linuxRoot;                // lexically normalised
  std::wstring device;                  // \Device\HarddiskVolumeN
  std::wstring guidName;                // Volume{…}
  uint32_t serial = 0;
  std::vector<wchar_t> driveLetters;    // in map order
  std::vector<std::wstring> folderPaths;  // Q:\inner\ ...
  std::string mountType;                // the mount table's type, when the root is a mount point
};

struct Mount {
  std::string point;
  std::string type;
};

// ---------------------------------------------------------------------------
// The mount table.


std::vector<Mount> ReadMounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < line.size()) {
      const size_t end = std::min(line.find(' ', pos), line.size());
      fields.push_back(line.substr(pos, end - pos));
      pos = end + 1;
    }
    // id parent dev root point options [optional...] - type source super
    if (fields.size() < 7) continue;
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    mounts.push_back(Mount{platform::UnescapeProcText(fields[4]), fields[dash + 1]});
  }
  return mounts;
}

// A point mounted twice shows its last mount: keep only that one, in mount
// order.
std::vector<Mount> VisibleMounts(const std::vector<Mount>& mounts) {
  std::vector<Mount> visible;
  for (size_t i = 0; i < mounts.size(); ++i) {
    bool hidden = false;
    for (size_t j = i + 1; j < mounts.size() && !hidden; ++j) hidden = mounts[j].point == mounts[i].point;
    if (!hidden) visible.push_back(mounts[i]);
  }
  return visible;
}

bool IsPseudoFileSystem(const std::string& type) {
  static const char* const kPseudo[] = {
      "proc",     "sysfs",      "cgroup",  "cgroup2",   "devpts",   "mqueue",      "debugfs",
      "tracefs",  "securityfs", "pstore",  "bpf",       "configfs", "fusectl",     "hugetlbfs",
      "autofs",   "binfmt_misc", "nsfs",   "efivarfs",  "rpc_pipefs", "selinuxfs", "devtmpfs",
  };
  for (const char* pseudo : kPseudo)
    if (type == pseudo) return true;
  return false;
}

using platform::FailWith;
using platform::NormaliseLinuxPath;

// True when `inner` lies strictly below `outer` (both normalised).
bool StrictlyBelow(const std::string& inner, const std::string& outer) {
  if (inner == outer) return false;
  if (outer == "/") return inner.size() > 1;
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

bool SameOrBelow(const std::string& inner, const std::string& outer) {
  return inner == outer || StrictlyBelow(inner, outer);
}

// ---------------------------------------------------------------------------
// Names.

uint64_t Fnv1a(const std::string& text, uint64_t basis) {
  uint64_t hash = basis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

// A name-based GUID of the volume's root: the same text always gives the
// same GUID. The two halves hash under different bases (and the second
// with a prefix) so they are independent; the version and variant bits
// then say "custom, RFC 4122 layout".
GUID GuidOfRoot(const std::string& linuxRoot) {
  const std::string name = "platform-volume:" + linuxRoot;
  const uint64_t high = Fnv1a(name, 0xCBF29CE484222325ULL);
  const uint64_t low = Fnv1a("\x01" + name, 0x84222325CBF29CE4ULL);
  GUID guid;
  guid.Data1 = static_cast<uint32_t>(high >> 32);
  guid.Data2 = static_cast<uint16_t>(high >> 16);
  guid.Data3 = static_cast<uint16_t>((high & 0x0FFF) | 0x8000);  // version 8
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);  // variant 10
  return guid;
}

std::wstring GuidVolumeName(const GUID& guid) {
  wchar_t text[64];
  std::swprintf(text, sizeof text / sizeof text[0], L"Volume{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::wstring GuidPath(const Volume& volume) { return L"\\\\?\\" + volume.guidName + L"\\"; }

std::wstring DriveRoot(wchar_t letter) { return std::wstring(1, letter) + L":\\"; }

// The folder path of a Linux directory strictly below a drive's root, on
// that drive, with its trailing backslash.
std::wstring FolderOnDrive(const platform::DriveMapping& drive, const std::string& linuxPath) {
  std::wstring path;
  platform::LinuxPathToWindowsOnDrive(drive, linuxPath, path);
  return path + L"\\";
}

// ---------------------------------------------------------------------------
// The table.

std::vector<Volume> ReadVolumes(const std::vector<platform::DriveMapping>& drives, std::vector<Mount>* mountsOut) {
  std::vector<Volume> volumes;
  std::map<std::string, size_t> byRoot;
  const auto volumeFor = [&](const std::string& root) -> Volume& {
    auto it = byRoot.find(root);
    if (it != byRoot.end()) return volumes[it->second];
    Volume volume;
    volume.linuxRoot = root;
    const GUID guid = GuidOfRoot(root);
    volume.guidName = GuidVolumeName(guid);
    volume.serial = guid.Data1;
    volume.device = L"\\Device\\HarddiskVolume" + std::to_wstring(volumes.size() + 1);
    byRoot.emplace(root, volumes.size());
    volumes.push_back(std::move(volume));
    return volumes.back();
  };
  for (const platform::DriveMapping& drive : drives)
    volumeFor(NormaliseLinuxPath(drive.linuxRoot)).driveLetters.push_back(drive.letter);

  std::vector<Mount> visible = VisibleMounts(ReadMounts());
  for (const Mount& mount : visible) {
    const std::string point = NormaliseLinuxPath(mount.point);
    auto it = byRoot.find(point);
    if (it != byRoot.end()) volumes[it->second].mountType = mount.type;
    if (IsPseudoFileSystem(mount.type)) continue;
    bool inside = false;
    for (const platform::DriveMapping& drive : drives)
      inside = inside || StrictlyBelow(point, NormaliseLinuxPath(drive.linuxRoot));
    if (!inside) continue;
    struct stat st;
    if (::stat(point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // a file bind-mounted over a file
    Volume& volume = volumeFor(point);
    volume.mountType = mount.type;
    for (const platform::DriveMapping& drive : drives)
      if (StrictlyBelow(point, NormaliseLinuxPath(drive.linuxRoot)))
        volume.folderPaths.push_back(FolderOnDrive(drive, point));
  }
  if (mountsOut) *mountsOut = std::move(visible);
  return volumes;
}

bool SameDrives(const std::vector<platform::DriveMapping>& a, const std::vector<platform::DriveMapping>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].letter != b[i].letter || a[i].linuxRoot != b[i].linuxRoot) return false;
  return true;
}

// The inode of the process's mount namespace: a test that enters a private
// namespace sees another mount table than the one watched before.
ino_t MountNamespace() {
  struct stat st;
  return ::stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

// The table as last built, kept until the drive map, the mount table or the
// mount namespace changes. Path lookups ask for it once a name (the journal,
// the prepare stage and the deletions each look up every file), and reading
// and parsing the mount table and stating its points each time cost more
// than the rest of such a lookup.
struct VolumeTableCache {
  std::mutex mutex;
  std::unique_ptr<platform::changewatch::MountTableWatch> watch;
  ino_t mountNamespace = 0;
  bool valid = false;
  std::vector<platform::DriveMapping> drives;
  std::vector<Volume> volumes;
  std::vector<Mount> mounts;
};

// The table a thread's VolumeLookupScope holds: read at the scope's first
// call and answered until its outermost end.
struct ScopedTable {
  int depth = 0;
  bool held = false;
  std::vector<Volume> volumes;
  std::vector<Mount> mounts;
};
thread_local ScopedTable scopedTable;

std::vector<Volume> BuildVolumes(std::vector<Mount>* mountsOut = nullptr) {
  if (scopedTable.held) {
    if (mountsOut) *mountsOut = scopedTable.mounts;
    return scopedTable.volumes;
  }
  std::vector<platform::DriveMapping> drives = platform::GetDriveMap();
  static VolumeTableCache cache;
  std::lock_guard<std::mutex> lock(cache.mutex);
  const ino_t mountNamespace = MountNamespace();
  if (!cache.watch || cache.mountNamespace != mountNamespace) {
    // Opened before the table is read, so a change made while it is read
    // shows at the next call.
    cache.watch = std::make_unique<platform::changewatch::MountTableWatch>();
    cache.mountNamespace = mountNamespace;
    cache.valid = false;
  }
  const bool watched = cache.watch->Descriptor() >= 0 && mountNamespace != 0;
  if (cache.watch->Changed() || !watched || !SameDrives(drives, cache.drives)) cache.valid = false;
  if (!cache.valid) {
    cache.volumes = ReadVolumes(drives, &cache.mounts);
    cache.drives = std::move(drives);
    cache.valid = watched;
  }
  if (scopedTable.depth > 0) {
    scopedTable.volumes = cache.volumes;
    scopedTable.mounts = cache.mounts;
    scopedTable.held = true;
  }
  if (mountsOut) *mountsOut = cache.mounts;
  return cache.volumes;
}

const Volume* FindByGuidName(const std::vector<Volume>& volumes, const std::wstring& guidName) {
  for (const Volume& volume : volumes) {
    if (volume.guidName.size() != guidName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < guidName.size() && same; ++i)
      same = std::towlower(static_cast<wint_t>(volume.guidName[i])) == std::towlower(static_cast<wint_t>(guidName[i]));
    if (same) return &volume;
  }
  return nullptr;
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::towlower(static_cast<wint_t>(text[i])) != std::towlower(static_cast<wint_t>(prefix[i]))) return false;
  return true;
}

// A GUID path (`\\?\Volume{…}\`, the backslash optional when `trailing` is
// false) as its volume; null with ERROR_INVALID_NAME when it is not one.
const Volume* VolumeOfGuidPath(const std::vector<Volume>& volumes, const std::wstring& path, bool needTrailing) {
  const std::wstring prefix = L"\\\\?\\";
  if (!StartsWithNoCase(path, prefix + L"Volume{")) return nullptr;
  std::wstring name = path.substr(prefix.size());
  if (!name.empty() && name.back() == L'\\') {
    name.pop_back();
  } else if (needTrailing) {
    return nullptr;
  }
  return FindByGuidName(volumes, name);
}

bool IsGuidPath(const std::wstring& path) { return StartsWithNoCase(path, L"\\\\?\\Volume{"); }

// Characters no Windows name may hold; WindowsPathToLinux refuses them too.
bool IsValidName(const std::wstring& name) {
  for (wchar_t c : name)
    if (c < 32 || std::wcschr(L"\"*:<>?|", c)) return false;
  return true;
}

// The Linux path that a path below a volume's GUID path (`\\?\Volume{…}`,
// `\\?\Volume{…}\inner\x`) stands for, through the volume's directory; `..`
// never climbs above the volume's root. Null with ERROR_FILE_NOT_FOUND for
// an unknown volume, ERROR_INVALID_NAME for a name no Windows name may be.
const Volume* GuidPathToLinux(const std::vector<Volume>& volumes, const std::wstring& path, std::string& linuxPath) {
  const size_t start = 4;  // the volume's name follows its \\?\ prefix
  size_t end = start;
  while (end < path.size() && !platform::IsPathSeparator(path[end])) ++end;
  const Volume* volume = FindByGuidName(volumes, path.substr(start, end - start));
  if (!volume) return FailWith(ERROR_FILE_NOT_FOUND, nullptr);
  std::string below;
  while (end < path.size()) {
    size_t next = end + 1;
    while (next < path.size() && !platform::IsPathSeparator(path[next])) ++next;
    const std::wstring name = path.substr(end + 1, next - end - 1);
    if (!IsValidName(name)) return FailWith(ERROR_INVALID_NAME, nullptr);
    if (!name.empty()) below += "/" + platform::WindowsNameToLinux(name);
    end = next;
  }
  const std::string relative = NormaliseLinuxPath(below);  // clamps `..` at the volume's root
  if (relative == "/")
    linuxPath = volume->linuxRoot;
  else
    linuxPath = volume->linuxRoot == "/" ? relative : volume->linuxRoot + relative;
  return volume;
}

// A Windows path, or a path below a volume's GUID path, as the absolute,
// normalised Linux path it names; false with the last error set.
bool ToLinuxPath(const std::vector<Volume>& volumes, const std::wstring& path, std::string& linuxPath) {
  if (IsGuidPath(path)) return GuidPathToLinux(volumes, path, linuxPath) != nullptr;
  if (!platform::WindowsPathToLinux(path, linuxPath)) return false;
  if (linuxPath.empty() || linuxPath[0] != '/') {
    const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return FailWith(ERROR_PATH_NOT_FOUND, false);
    linuxPath = std::string(cwd.get()) + "/" + linuxPath;
  }
  linuxPath = NormaliseLinuxPath(linuxPath);
  return true;
}

// The volume whose root a path names (a drive root, a folder mount path, a
// GUID path or a folder mount path below one), or null.
const Volume* VolumeAtRoot(const std::vector<Volume>& volumes, const std::wstring& path) {
  std::string linuxPath;
  if (!ToLinuxPath(volumes, path, linuxPath)) return nullptr;
  for (const Volume& volume : volumes)
    if (volume.linuxRoot == linuxPath) return &volume;
  return nullptr;
}

bool CopyString(const std::wstring& text, LPWSTR buffer, DWORD bufferLength) {
  if (!buffer || !platform::FitsWithNul(text, bufferLength)) return false;
  platform::CopyWithNul(text, buffer);
  return true;
}

// The volume a DOS device name stands for: a drive (`Q:`, either case; the
// last volume of the table that has the letter) or `Volume{…}`. Null when
// it names none.
const Volume* VolumeOfDeviceName(const std::vector<Volume>& volumes, const std::wstring& name) {
  const Volume* found = nullptr;
  if (name.size() == 2 && name[1] == L':') {
    const wchar_t letter = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(name[0])));
    for (const Volume& volume : volumes)
      if (std::find(volume.driveLetters.begin(), volume.driveLetters.end(), letter) != volume.driveLetters.end())
        found = &volume;
  } else if (StartsWithNoCase(name, L"Volume{")) {
    found = FindByGuidName(volumes, name);
  }
  return found;
}

// ---------------------------------------------------------------------------
// File systems and drive types.

struct FileSystemName {
  uint64_t magic;
  const char* name;
};

const FileSystemName kFileSystems[] = {
    {0xEF53, "ext4"},        {0x01021994, "tmpfs"},   {0x58465342, "xfs"},      {0x9123683E, "btrfs"},
    {0x6969, "nfs"},         {0xFF534D42, "cifs"},    {0xFE534D42, "smb2"},     {0x517B, "smbfs"},
    {0x794C7630, "overlay"}, {0x65735546, "fuse"},    {0x4D44, "vfat"},         {0x2011BAB0, "exfat"},
    {0x5346544E, "ntfs"},    {0x9660, "iso9660"},     {0x73717368, "squashfs"}, {0x2FC12FC1, "zfs"},
    {0xF2F52010, "f2fs"},    {0x01021997, "9p"},      {0x00C36400, "ceph"},     {0x5346414F, "afs"},
    {0x858458F6, "ramfs"},   {0x3153464A, "jfs"},     {0x52654973, "reiserfs"}, {0x15013346, "udf"},
};

std::string FileSystemOf(const Volume& volume) {
  struct statfs fs;
  if (::statfs(volume.linuxRoot.c_str(), &fs) == 0) {
    const uint64_t magic = static_cast<uint64_t>(static_cast<uint32_t>(fs.f_type));
    for (const FileSystemName& known : kFileSystems)
      if (known.magic == magic) {
        // ext2, ext3 and ext4 share one magic number; the mount table tells.
        if (magic == 0xEF53 && volume.mountType.compare(0, 3, "ext") == 0) return volume.mountType;
        return known.name;
      }
  }
  return volume.mountType.empty() ? "unknown" : volume.mountType;
}

bool IsRemoteType(const std::string& type) {
  static const char* const kRemote[] = {"nfs",  "nfs4",  "cifs",       "smb2",      "smb3", "smbfs",
                                        "ceph", "afs",   "9p",         "fuse.sshfs", "glusterfs", "fuse.glusterfs"};
  for (const char* remote : kRemote)
    if (type == remote) return true;
  return false;
}

UINT DriveTypeOf(const Volume& volume) {
  struct stat st;
  if (::stat(volume.linuxRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DRIVE_NO_ROOT_DIR;
  // The mount that holds the root: the deepest mount point above it.
  std::vector<Mount> mounts;
  BuildVolumes(&mounts);
  const Mount* holder = nullptr;
  for (const Mount& mount : mounts) {
    const std::string point = NormaliseLinuxPath(mount.point);
    if (SameOrBelow(volume.linuxRoot, point) && (!holder || point.size() >= NormaliseLinuxPath(holder->point).size()))
      holder = &mount;
  }
  if (IsRemoteType(FileSystemOf(volume)) || (holder && IsRemoteType(holder->type))) return DRIVE_REMOTE;
  if (holder) {
    const std::string point = NormaliseLinuxPath(holder->point);
    if (SameOrBelow(point, "/media") && point != "/media") return DRIVE_REMOVABLE;
    if (SameOrBelow(point, "/run/media") && point != "/run/media") return DRIVE_REMOVABLE;
  }
  return DRIVE_FIXED;
}

// ---------------------------------------------------------------------------
// Handles of the volume search and of native links.

// A list of names handed out one by one: the volume search and the
// mount-point search are each a kind of it, so neither closes the other.
class NameSearch : public platform::HandleObject {
 public:
  explicit NameSearch(std::vector<std::wstring> names) : names_(std::move(names)) {}
  // The next name, or false at the end. A buffer too small leaves the
  // search where it is, so the caller may retry with a larger one.
  bool Next(LPWSTR buffer, DWORD bufferLength, DWORD& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= names_.size()) {
      error = ERROR_NO_MORE_FILES;
      return false;
    }
    if (!CopyString(names_[next_], buffer, bufferLength)) {
      error = ERROR_FILENAME_EXCED_RANGE;
      return false;
    }
    ++next_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> names_;
  size_t next_ = 0;
};

class VolumeSearch final : public NameSearch {
  using NameSearch::NameSearch;
};

class MountPointSearch final : public NameSearch {
  using NameSearch::NameSearch;
};

template <typename Search>
HANDLE StartSearch(std::vector<std::wstring> names, LPWSTR buffer, DWORD bufferLength) {
  auto search = std::make_shared<Search>(std::move(names));
  DWORD error = 0;
  if (!search->Next(buffer, bufferLength, error)) return FailWith(error, INVALID_HANDLE_VALUE);
  HANDLE handle = platform::InsertHandle(search);
  return handle ? handle : INVALID_HANDLE_VALUE;
}

template <typename Search>
BOOL ContinueSearch(HANDLE handle, LPWSTR buffer, DWORD bufferLength) {
  std::shared_ptr<Search> search = platform::LookupHandleAs<Search>(handle);
  if (!search) return FailWith(ERROR_INVALID_HANDLE);
  DWORD error = 0;
  if (!search->Next(buffer, bufferLength, error)) return FailWith(error);
  return TRUE;
}

template <typename Search>
BOOL EndSearch(HANDLE handle) {
  if (!platform::LookupHandleAs<Search>(handle)) return FailWith(ERROR_INVALID_HANDLE);
  return CloseHandle(handle);
}

// Every mount path of the table, drive roots and folder paths, with the
// volume each names.
struct MountPath {
  std::wstring path;
  const Volume* volume;
  bool folder;
};

std::vector<MountPath> MountPathsOf(const std::vector<Volume>& volumes) {
  std::vector<MountPath> paths;
  for (const Volume& volume : volumes) {
    for (wchar_t letter : volume.driveLetters) paths.push_back(MountPath{DriveRoot(letter), &volume, false});
    for (const std::wstring& folder : volume.folderPaths) paths.push_back(MountPath{folder, &volume, true});
  }
  return paths;
}

// The folder mount points on a volume, relative to its mount path that
// holds each (see FindFirstVolumeMountPointW), without repeats.
std::vector<std::wstring> MountPointsOn(const std::vector<Volume>& volumes, const Volume& on) {
  const std::vector<MountPath> paths = MountPathsOf(volumes);
  std::vector<std::wstring> names;
  for (const MountPath& folder : paths) {
    if (!folder.folder) continue;
    const MountPath* holder = nullptr;
    for (const MountPath& candidate : paths) {
      if (candidate.path.size() >= folder.path.size()) continue;
      if (folder.path.compare(0, candidate.path.size(), candidate.path) != 0) continue;
      if (!holder || candidate.path.size() > holder->path.size()) holder = &candidate;
    }
    if (!holder || holder->volume != &on) continue;
    const std::wstring name = folder.path.substr(holder->path.size());
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

class SymbolicLinkObject : public platform::HandleObject {
 public:
  explicit SymbolicLinkObject(std::wstring target) : target_(std::move(target)) {}
  const std::wstring& Target() const { return target_; }

 private:
  std::wstring target_;
};

}  // namespace

// ---------------------------------------------------------------------------

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (const platform::DriveMapping& drive : platform::GetDriveMap()) mask |= 1u << (drive.letter - L'A');
  SetLastError(ERROR_SUCCESS);
  return mask;
}

DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer) {
  std::wstring list;
  for (const platform::DriveMapping& drive : platform::GetDriveMap()) {
    list += DriveRoot(drive.letter);
    list += L'\0';
  }
  const DWORD needed = static_cast<DWORD>(list.size() + 1);
  if (!buffer || bufferLength < needed) return needed;
  platform::CopyWithNul(list, buffer);
  return needed - 1;
}

UINT GetDriveTypeW(LPCWSTR rootPathName) {
  const std::vector<Volume> volumes = BuildVolumes();
  const std::wstring root = rootPathName ? rootPathName : L"\\";
  const Volume* volume = VolumeAtRoot(volumes, root);
  return volume ? DriveTypeOf(*volume) : DRIVE_NO_ROOT_DIR;
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD maxCharacters) {
  if (!deviceName) {
    platform::FailUnsupported("QueryDosDeviceW", "listing every DOS device", ERROR_NOT_SUPPORTED);
    return 0;
  }
  const std::wstring name = deviceName;
  const std::vector<Volume> volumes = BuildVolumes();
  const Volume* found = VolumeOfDeviceName(volumes, name);
  if (!found) return FailWith(ERROR_FILE_NOT_FOUND, 0u);
  const DWORD needed = static_cast<DWORD>(found->device.size() + 2);
  if (!targetPath || maxCharacters < needed) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0u);
  platform::CopyWithNul(found->device, targetPath);
  targetPath[found->device.size() + 1] = L'\0';
  return needed;
}

HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD bufferLength) {
  std::vector<std::wstring> names;
  for (const Volume& volume : BuildVolumes()) names.push_back(GuidPath(volume));
  return StartSearch<VolumeSearch>(std::move(names), volumeName, bufferLength);
}

BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD bufferLength) {
  return ContinueSearch<VolumeSearch>(findVolume, volumeName, bufferLength);
}

BOOL FindVolumeClose(HANDLE findVolume) { return EndSearch<VolumeSearch>(findVolume); }

HANDLE FindFirstVolumeMountPointW(LPCWSTR rootPathName, LPWSTR volumeMountPoint, DWORD bufferLength) {
  if (!rootPathName) return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const std::wstring root = rootPathName;
  if (!IsGuidPath(root) || root.back() != L'\\') return FailWith(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  const std::vector<Volume> volumes = BuildVolumes();
  const Volume* volume = VolumeOfGuidPath(volumes, root, true);
  if (!volume) return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  return StartSearch<MountPointSearch>(MountPointsOn(volumes, *volume), volumeMountPoint, bufferLength);
}

BOOL FindNextVolumeMountPointW(HANDLE findVolumeMountPoint, LPWSTR volumeMountPoint, DWORD bufferLength) {
  return ContinueSearch<MountPointSearch>(findVolumeMountPoint, volumeMountPoint, bufferLength);
}

BOOL FindVolumeMountPointClose(HANDLE findVolumeMountPoint) { return EndSearch<MountPointSearch>(findVolumeMountPoint); }

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR volumePathNames, DWORD bufferLength,
                                      PDWORD returnLength) {
  if (!volumeName) return FailWith(ERROR_INVALID_PARAMETER);
  const std::vector<Volume> volumes = BuildVolumes();
  const std::wstring name = volumeName;
  if (!IsGuidPath(name) || name.back() != L'\\') return FailWith(ERROR_INVALID_NAME);
  const Volume* volume = VolumeOfGuidPath(volumes, name, true);
  if (!volume) return FailWith(ERROR_FILE_NOT_FOUND);
  std::wstring list;
  for (wchar_t letter : volume->driveLetters) list += DriveRoot(letter) + L'\0';
  for (const std::wstring& folder : volume->folderPaths) list += folder + L'\0';
  list += L'\0';
  // A volume with no path at all is one empty list: two NULs.
  if (list.size() == 1) list += L'\0';
  const DWORD needed = static_cast<DWORD>(list.size());
  if (returnLength) *returnLength = needed;
  if (!volumePathNames || bufferLength < needed) return FailWith(ERROR_MORE_DATA);
  std::copy(list.begin(), list.end(), volumePathNames);
  return TRUE;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength) {
  if (!volumeMountPoint || !*volumeMountPoint) return FailWith(ERROR_INVALID_PARAMETER);
  const std::wstring mountPoint = volumeMountPoint;
  // As on Windows, a mount point is named with its trailing backslash.
  if (mountPoint.back() != L'\\') return FailWith(ERROR_INVALID_NAME);
  const std::vector<Volume> volumes = BuildVolumes();
  const Volume* volume = VolumeAtRoot(volumes, mountPoint);
  if (!volume) {
    std::string linuxPath;
    if (!ToLinuxPath(volumes, mountPoint, linuxPath)) return FALSE;
    struct stat st;
    if (::stat(linuxPath.c_str(), &st) != 0) return FailWith(ERROR_FILE_NOT_FOUND);
    return FailWith(ERROR_NOT_A_REPARSE_POINT);
  }
  if (!CopyString(GuidPath(*volume), volumeName, bufferLength)) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

namespace {

// True when the Windows path `path` is `mount` (a path with a trailing
// backslash) or lies below it.
bool UnderMountPath(const std::wstring& path, const std::wstring& mount) {
  if (path.size() + 1 == mount.size()) return mount.compare(0, path.size(), path) == 0;
  return path.size() >= mount.size() && path.compare(0, mount.size(), mount) == 0;
}

}  // namespace

namespace {

// The share of a UNC path, `\\server\share\`, from the text alone.
BOOL UncVolumePath(const std::wstring& path, LPWSTR volumePathName, DWORD bufferLength) {
  size_t serverEnd = 2;
  while (serverEnd < path.size() && !platform::IsPathSeparator(path[serverEnd])) ++serverEnd;
  size_t shareEnd = serverEnd + 1;
  while (shareEnd < path.size() && !platform::IsPathSeparator(path[shareEnd])) ++shareEnd;
  if (serverEnd == 2 || serverEnd >= path.size() || shareEnd == serverEnd + 1) return FailWith(ERROR_INVALID_NAME);
  const std::wstring share = L"\\\\" + path.substr(2, serverEnd - 2) + L"\\" +
                             path.substr(serverEnd + 1, shareEnd - serverEnd - 1) + L"\\";
  if (!CopyString(share, volumePathName, bufferLength)) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

// A path below a volume's GUID path: that GUID path, followed by the folders
// down to the deepest volume mounted inside it on the way.
BOOL GuidVolumePath(const std::wstring& path, LPWSTR volumePathName, DWORD bufferLength) {
  const std::vector<Volume> volumes = BuildVolumes();
  std::string linuxPath;
  const Volume* volume = GuidPathToLinux(volumes, path, linuxPath);
  if (!volume) return FALSE;
  const Volume* deepest = nullptr;
  for (const Volume& inner : volumes) {
    if (inner.folderPaths.empty() || !StrictlyBelow(inner.linuxRoot, volume->linuxRoot)) continue;
    if (!SameOrBelow(linuxPath, inner.linuxRoot)) continue;
    if (!deepest || inner.linuxRoot.size() > deepest->linuxRoot.size()) deepest = &inner;
  }
  std::wstring answer = GuidPath(*volume);
  if (deepest) {
    const std::vector<std::string> outer = platform::LinuxPathComponents(volume->linuxRoot);
    const std::vector<std::string> inner = platform::LinuxPathComponents(deepest->linuxRoot);
    for (size_t i = outer.size(); i < inner.size(); ++i) answer += platform::LinuxNameToWindows(inner[i]) + L"\\";
  }
  if (!CopyString(answer, volumePathName, bufferLength)) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

}  // namespace

BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength) {
  if (!fileName || !*fileName) return FailWith(ERROR_INVALID_PARAMETER);
  const std::wstring path = fileName;
  if (IsGuidPath(path)) return GuidVolumePath(path, volumePathName, bufferLength);
  if (path.size() >= 2 && platform::IsPathSeparator(path[0]) && platform::IsPathSeparator(path[1]) &&
      (path.size() == 2 || (path[2] != L'?' && path[2] != L'.')))
    return UncVolumePath(path, volumePathName, bufferLength);
  wchar_t stack[1];
  const DWORD needed = GetFullPathNameW(fileName, 0, stack, nullptr);
  if (needed == 0) return FALSE;
  std::vector<wchar_t> buffer(needed);
  if (GetFullPathNameW(fileName, needed, buffer.data(), nullptr) != needed - 1) return FALSE;
  const std::wstring full(buffer.data());
  const std::vector<Volume> volumes = BuildVolumes();
  std::wstring best = full.substr(0, 3);  // the drive's root, "Q:\"
  for (const Volume& volume : volumes)
    for (const std::wstring& folder : volume.folderPaths)
      if (folder.size() > best.size() && UnderMountPath(full, folder)) best = folder;
  if (!CopyString(best, volumePathName, bufferLength)) return FailWith(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize) {
  const std::vector<Volume> volumes = BuildVolumes();
  const std::wstring root = rootPathName ? rootPathName : L"\\";
  if (root.empty() || root.back() != L'\\') return FailWith(ERROR_INVALID_NAME);
  const Volume* volume = VolumeAtRoot(volumes, root);
  if (!volume) {
    std::string linuxPath;
    if (!ToLinuxPath(volumes, root, linuxPath)) return FailWith(ERROR_INVALID_NAME);
    struct stat st;
    if (::stat(linuxPath.c_str(), &st) != 0) return FailWith(ERROR_PATH_NOT_FOUND);
    return FailWith(ERROR_DIR_NOT_ROOT);
  }
  struct stat st;
  if (::stat(volume->linuxRoot.c_str(), &st) != 0) return FailWith(ERROR_PATH_NOT_FOUND);
  const std::string type = FileSystemOf(*volume);
  const std::wstring typeName(type.begin(), type.end());
  if (volumeNameBuffer && !CopyString(std::wstring(), volumeNameBuffer, volumeNameSize))
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  if (fileSystemNameBuffer && !CopyString(typeName, fileSystemNameBuffer, fileSystemNameSize))
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  if (volumeSerialNumber) *volumeSerialNumber = volume->serial;
  if (maximumComponentLength) *maximumComponentLength = 255;
  if (fileSystemFlags)
    *fileSystemFlags =
        FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_SUPPORTS_REPARSE_POINTS;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Native symbolic links.

NTSTATUS NtOpenSymbolicLinkObject(PHANDLE linkHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes) {
  if (!linkHandle || !objectAttributes || !objectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
  if (objectAttributes->RootDirectory) {
    platform::FailUnsupported("NtOpenSymbolicLinkObject", "a name relative to a directory object",
                              ERROR_CALL_NOT_IMPLEMENTED);
    return STATUS_NOT_IMPLEMENTED;
  }
  const UNICODE_STRING& given = *objectAttributes->ObjectName;
  if (given.Length % sizeof(WCHAR) != 0 || given.Length > given.MaximumLength || (given.Length && !given.Buffer))
    return STATUS_OBJECT_NAME_INVALID;
  const std::wstring name(given.Buffer, given.Buffer + given.Length / sizeof(WCHAR));

  const std::vector<Volume> volumes = BuildVolumes();
  for (const Volume& volume : volumes) {
    // A device is an object of its own type, not a link.
    if (name.size() == volume.device.size() && StartsWithNoCase(name, volume.device)) return STATUS_OBJECT_TYPE_MISMATCH;
  }
  std::wstring rest;
  for (const wchar_t* prefix : {L"\\??\\", L"\\DosDevices\\", L"\\GLOBAL??\\"}) {
    if (StartsWithNoCase(name, prefix)) {
      rest = name.substr(std::wcslen(prefix));
      break;
    }
  }
  const Volume* target = VolumeOfDeviceName(volumes, rest);
  if (!target) return STATUS_OBJECT_NAME_NOT_FOUND;
  HANDLE handle = platform::InsertHandle(std::make_shared<SymbolicLinkObject>(target->device));
  if (!handle) return STATUS_INVALID_PARAMETER;
  *linkHandle = handle;
  return STATUS_SUCCESS;
}

NTSTATUS NtQuerySymbolicLinkObject(HANDLE linkHandle, PUNICODE_STRING linkTarget, PULONG returnedLength) {
  std::shared_ptr<SymbolicLinkObject> link = platform::LookupHandleAs<SymbolicLinkObject>(linkHandle);
  if (!link) return platform::LookupHandle(linkHandle) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
  if (!linkTarget) return STATUS_INVALID_PARAMETER;
  const std::wstring& target = link->Target();
  const size_t bytes = target.size() * sizeof(WCHAR);
  if (returnedLength) *returnedLength = static_cast<ULONG>(bytes + sizeof(WCHAR));
  if (bytes > linkTarget->MaximumLength || !linkTarget->Buffer) return STATUS_BUFFER_TOO_SMALL;
  std::copy(target.begin(), target.end(), linkTarget->Buffer);
  linkTarget->Length = static_cast<USHORT>(bytes);
  if (bytes + sizeof(WCHAR) <= linkTarget->MaximumLength) linkTarget->Buffer[target.size()] = L'\0';
  return STATUS_SUCCESS;
}

NTSTATUS NtClose(HANDLE handle) { return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

bool platform::FolderMountVolume(const std::string& linuxDirectory, std::wstring& guidPath) {
  const std::string directory = NormaliseLinuxPath(linuxDirectory);
  for (const Volume& volume : BuildVolumes()) {
    if (volume.linuxRoot != directory) continue;
    if (volume.folderPaths.empty() || !volume.driveLetters.empty()) return false;
    guidPath = GuidPath(volume);
    return true;
  }
  return false;
}

std::vector<std::wstring> platform::GetPseudoFileSystemPaths() {
  // /proc, /sys, /dev and /run hold the kernel's and the running system's
  // state whatever is mounted there (/run is mostly a tmpfs, which its type
  // alone would not exclude), so they come first, mounted or not.
  std::vector<std::string> points = {"/proc", "/sys", "/dev", "/run"};
  for (const Mount& mount : VisibleMounts(ReadMounts()))
    if (IsPseudoFileSystem(mount.type)) points.push_back(NormaliseLinuxPath(mount.point));
  std::vector<std::wstring> paths;
  for (const std::string& point : points) {
    std::wstring path;
    if (!LinuxPathToWindows(point, path)) continue;  // on no drive
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

namespace platform {

std::vector<VolumeRoot> GetVolumeRoots() {
  std::vector<Mount> mounts;
  const std::vector<Volume> volumes = BuildVolumes(&mounts);
  std::vector<VolumeRoot> roots;
  for (const Volume& volume : volumes) {
    VolumeRoot root;
    root.device = volume.device;
    root.linuxRoot = volume.linuxRoot;
    size_t deepest = 0;
    for (const Mount& mount : mounts) {
      const std::string point = NormaliseLinuxPath(mount.point);
      if (SameOrBelow(volume.linuxRoot, point) && (root.holderPoint.empty() || point.size() >= deepest)) {
        root.holderPoint = point;
        root.holderType = mount.type;
        deepest = point.size();
      }
    }
    roots.push_back(std::move(root));
  }
  return roots;
}

}  // namespace platform

platform::VolumeLookupScope::VolumeLookupScope() { ++scopedTable.depth; }

platform::VolumeLookupScope::~VolumeLookupScope() {
  if (--scopedTable.depth > 0) return;
  scopedTable.held = false;
  scopedTable.volumes.clear();
  scopedTable.mounts.clear();
}
