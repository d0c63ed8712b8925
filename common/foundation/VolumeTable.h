// The process-wide volume table and device paths.
//
// A file has two names in this system: a drive-letter path (C:\Users\ann\x,
// a path through a folder mount point, or a UNC path) and a device path, the
// volume's NT device name plus the path below it (\Device\HarddiskVolume2
// and \Users\ann\x). The volume table maps each mount path of a fixed
// volume to its device and back, and remembers the mount paths of volumes
// that are not fixed; the functions below convert between the two names.
//
// The table is empty until the first RefreshVolumeTable and is rebuilt whole
// by each one. Every lookup holds the table's lock for its duration, so a
// reader sees the old or the new table, never a partial one. Keys compare as
// whole texts, case-sensitively. No function throws; lookups that find
// nothing give empty texts, empty devices or false.
#pragma once

#include "common/foundation/StringHashSet.h"

#include <wx/string.h>

#include <vector>

class DevicePath {
 public:
  DevicePath() = default;
  DevicePath(const wxString& device, const wxString& path) : device(device), path(path) {}

  // The volume's NT device name; for a UNC share or a volume GUID path the
  // volume path itself with its trailing backslash; empty when unknown.
  wxString device;
  // The path below the device: with a leading backslash when split from a
  // drive-letter path ("\" for the root), without one when split from an NT
  // path.
  wxString path;
};

inline bool operator==(const DevicePath& a, const DevicePath& b) { return a.device == b.device && a.path == b.path; }
inline bool operator!=(const DevicePath& a, const DevicePath& b) { return !(a == b); }

// An owning array of device paths.
class DevicePathArray {
 public:
  DevicePathArray() = default;
  DevicePathArray(const DevicePathArray& other) = default;
  DevicePathArray& operator=(const DevicePathArray& other) = default;

  // Appends count copies of the element.
  void Add(const DevicePath& element, size_t count = 1) { items_.insert(items_.end(), count, element); }
  size_t GetCount() const { return items_.size(); }
  bool IsEmpty() const { return items_.empty(); }
  void Clear() { items_.clear(); }
  DevicePath& operator[](size_t index) { return items_[index]; }
  const DevicePath& operator[](size_t index) const { return items_[index]; }

 private:
  std::vector<DevicePath> items_;
};

// Rebuilds the table from the system's volumes.
void RefreshVolumeTable();

// C: and C:\ give the device of C:\ and "\"; C:\Users\ann its path
// \Users\ann. A UNC path or volume GUID path whose volume is not in the
// table gives that volume path as the device (\\server\share\); any other
// unknown volume an empty device with the rest.
DevicePath SplitDevicePath(const wxString& path);
// The device's first mount path and the path, with one backslash where both
// bring one. A UNC or volume GUID root and a path are joined with exactly one
// backslash between them (\\server\share\ and \dir give
// \\server\share\dir). Empty when the device is neither in the table nor
// such a root.
wxString JoinDevicePath(const DevicePath& devicePath);
// The same device path with its path in long-name form (a copy of the
// input when the device is unknown or the file is missing).
DevicePath NormalizeDevicePath(const DevicePath& devicePath);
// \Device\HarddiskVolume2\Users\ann gives that device and "Users\ann".
DevicePath SplitNtPath(const wxString& ntPath);

wxString GetMountPathForDevice(const wxString& device);
bool IsKnownDevice(const wxString& device);
StringHashSet GetFixedMountPaths();

// "X:" or "X:\": the root of a drive.
bool IsDriveRoot(const wxString& path);
// A folder mount point of a fixed volume (drive roots are none).
bool IsMountPoint(const wxString& path);
// A UNC path, or a path on a removable, optical, remote or RAM volume.
bool IsRemovableOrNetworkPath(const wxString& path);
// True unless the text begins with two backslashes.
bool IsNotUncPath(const wxString& path);

// The volume path of a path (C:\, C:\Mounts\Data\, \\server\share\) and the
// rest below it from its backslash on ("\" for the root).
[[nodiscard]] bool SplitVolumePath(const wxString& path, wxString& volumePath, wxString& rest);

// Empty on failure; a lower-case drive letter comes back upper-cased.
wxString GetLongPath(const wxString& path);
// "ext4", "NTFS", ...; empty on failure.
wxString GetFileSystemName(const wxString& root);
bool HasNtfsVolume();

// The target of an NT symbolic link, or the name itself.
wxString QuerySymbolicLinkTarget(const wxString& name);

// Directory junctions. Failures leave the thread's last error; nothing is
// logged.
[[nodiscard]] bool ReadJunction(const wxString& directory, wxString& target);
[[nodiscard]] bool CreateJunction(const wxString& directory, const wxString& target);
