// The process-wide volume table (see VolumeTable.h).
//
// Three tables under one recursive lock: mount path of a fixed volume to its
// NT device, device to its first mount path, and the mount paths of the
// volumes that are not fixed. RefreshVolumeTable holds the lock for the whole
// rebuild, so two refreshes never interleave and the later one always wins;
// every lookup holds it for its duration. While it is held, the only other
// lock taken is the log's (an error line); the log never calls back here.
#include "common/foundation/VolumeTable.h"

#include "common/foundation/CompatApi.h"
#include "common/foundation/CriticalSectionLocker.h"
#include "common/foundation/FoundationLogTexts.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/PlatformInfo.h"
#include "platform/errors.h"
#include "platform/exports.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/volumes.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// Buffer sizes of the system queries, in characters.
constexpr DWORD kDosDeviceLength = 1024;
constexpr DWORD kDriveDosDeviceLength = MAX_PATH;
constexpr DWORD kVolumeNameLength = 1024;
constexpr DWORD kFolderNameLength = MAX_PATH;
constexpr DWORD kFileSystemNameLength = MAX_PATH + 1;
constexpr DWORD kFullPathLength = MAX_PATH;
constexpr size_t kReparseBufferSize = 17000;

const wchar_t kNtPrefix[] = L"\\??\\";
constexpr ACCESS_MASK kLinkQueryAccess = 0x80000000u;  // GENERIC_READ

typedef std::unordered_map<wxString, wxString, StringHash> StringMap;

struct VolumeTable {
  VolumeTable() { InitializeCriticalSection(&lock); }

  StringMap mountPathDevices;  // fixed volumes' mount paths to their devices
  StringMap deviceMountPaths;  // devices to their first mount path
  StringHashSet nonFixedMountPaths;
  CRITICAL_SECTION lock;
};

VolumeTable& Table() {
  // Never destroyed: a thread may still look up while the process exits.
  static VolumeTable* const table = new VolumeTable;
  return *table;
}

bool StartsWithTwoBackslashes(const wxString& text) { return text.StartsWith("\\\\"); }

// Records one mount path of a fixed volume. The first mount path of a
// device stays its mount path.
void AddFixedMountPath(VolumeTable& table, const wxString& mountPath, const wxString& device) {
  table.mountPathDevices[mountPath] = device;
  table.deviceMountPaths.emplace(device, mountPath);
}

// The device of a DOS name ("Q:", "Volume{...}"), through the native link
// when it is one; false when the query fails.
bool QueryDevice(const wxString& dosName, DWORD bufferLength, wxString& device) {
  std::vector<wchar_t> target(bufferLength, L'\0');
  if (QueryDosDeviceW(dosName.wc_str(), target.data(), bufferLength) == 0) return false;
  target.back() = L'\0';
  device = QuerySymbolicLinkTarget(wxString(target.data()));
  return true;
}

// "\\?\Volume{...}\" without its prefix and trailing backslash.
wxString DosNameOfGuidPath(wxString guidPath) {
  if (guidPath.EndsWith("\\")) guidPath.RemoveLast();
  return guidPath.Mid(4);
}

// A drive substituted onto a folder of another drive: "\??\C:\folder".
bool IsSubstitutedTarget(const wxString& target) {
  if (target.length() < 7 || !target.StartsWith(kNtPrefix)) return false;
  const wxUniChar letter = target[4];
  return ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) && target[5] == ':' &&
         target[6] == '\\';
}

// --- Windows XP and later --------------------------------------------------

// The volume's path names, NUL-separated; false (logged) when they can't be
// had.
bool ReadVolumePathNames(const wxString& guidPath, std::vector<wchar_t>& names, DWORD& length) {
  length = 0;
  if (CompatGetVolumePathNamesForVolumeName(guidPath.wc_str(), nullptr, 0, &length) ||
      GetLastError() != ERROR_MORE_DATA) {
    wxLogError(foundation_text::kMountNamesFailed, guidPath, static_cast<unsigned>(GetLastError()));
    return false;
  }
  try {
    names.assign(length, L'\0');
  } catch (const std::bad_alloc&) {
    wxLogError(foundation_text::kMountNamesNoMemory);
    return false;
  }
  if (!CompatGetVolumePathNamesForVolumeName(guidPath.wc_str(), names.data(), length, &length)) {
    wxLogError(foundation_text::kMountNamesFailedAgain, guidPath, static_cast<unsigned>(GetLastError()));
    return false;
  }
  if (length > names.size()) length = static_cast<DWORD>(names.size());
  return true;
}

void AddVolumeXp(VolumeTable& table, const wxString& guidPath) {
  wxString device;
  const bool haveDevice = QueryDevice(DosNameOfGuidPath(guidPath), kDosDeviceLength, device);
  const UINT type = GetDriveTypeW(guidPath.wc_str());
  if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) return;

  std::vector<wchar_t> names;
  DWORD length = 0;
  if (!ReadVolumePathNames(guidPath, names, length)) return;
  for (size_t at = 0; at < length && names[at] != L'\0';) {
    size_t end = at;
    while (end < length && names[end] != L'\0') ++end;
    const wxString name(&names[at], end - at);
    if (type != DRIVE_FIXED)
      table.nonFixedMountPaths.insert(name);
    else if (haveDevice)
      AddFixedMountPath(table, name, device);
    at = end + 1;
  }
}

void RefreshXp(VolumeTable& table) {
  wchar_t volume[kVolumeNameLength] = {};
  HANDLE search = FindFirstVolumeW(volume, kVolumeNameLength - 1);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    volume[kVolumeNameLength - 1] = L'\0';
    AddVolumeXp(table, volume);
  } while (FindNextVolumeW(search, volume, kVolumeNameLength - 1));
  FindVolumeClose(search);
}

// --- Windows 2000 ----------------------------------------------------------

typedef std::unordered_map<wxString, wxString, StringHash> GuidRoots;

// The drive letters: fixed drives into the maps (unless substituted onto a
// folder), the others into the non-fixed set; and each drive's volume GUID
// path to its root, for naming the mount points below.
void AddDrives2000(VolumeTable& table, GuidRoots& roots) {
  const DWORD mask = GetLogicalDrives();
  for (int bit = 0; bit < 26; ++bit) {
    if (!(mask & (1u << bit))) continue;
    const wxString drive = wxString(wxUniChar(L'A' + bit)) + ":";
    const wxString root = drive + "\\";
    if (GetDriveTypeW(root.wc_str()) != DRIVE_FIXED) {
      table.nonFixedMountPaths.insert(root);
      continue;
    }
    std::vector<wchar_t> target(kDriveDosDeviceLength, L'\0');
    if (QueryDosDeviceW(drive.wc_str(), target.data(), kDriveDosDeviceLength) != 0) {
      target.back() = L'\0';
      const wxString targetName(target.data());
      if (!IsSubstitutedTarget(targetName)) AddFixedMountPath(table, root, QuerySymbolicLinkTarget(targetName));
    }
    wchar_t guidPath[kVolumeNameLength] = {};
    if (GetVolumeNameForVolumeMountPointW(root.wc_str(), guidPath, kVolumeNameLength)) {
      guidPath[kVolumeNameLength - 1] = L'\0';
      roots[guidPath] = root;
    }
  }
}

// One folder mount point of a volume, its mount path formed from the
// volume's drive root (or GUID path) and the folder.
void AddMountPoint2000(VolumeTable& table, const wxString& mountPath) {
  wchar_t mounted[kFolderNameLength] = {};
  if (!GetVolumeNameForVolumeMountPointW(mountPath.wc_str(), mounted, kFolderNameLength)) return;
  mounted[kFolderNameLength - 1] = L'\0';
  if (GetDriveTypeW(mounted) != DRIVE_FIXED) {
    table.nonFixedMountPaths.insert(mountPath);
    return;
  }
  wxString device;
  if (QueryDevice(DosNameOfGuidPath(mounted), kDosDeviceLength, device)) AddFixedMountPath(table, mountPath, device);
}

void AddVolumeMountPoints2000(VolumeTable& table, const GuidRoots& roots, const wxString& guidPath) {
  if (GetDriveTypeW(guidPath.wc_str()) != DRIVE_FIXED) return;
  DWORD flags = 0;
  if (!GetVolumeInformationW(guidPath.wc_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return;
  if (!(flags & FILE_SUPPORTS_REPARSE_POINTS)) return;
  const GuidRoots::const_iterator root = roots.find(guidPath);
  const wxString base = root != roots.end() ? root->second : guidPath;
  wchar_t folder[kFolderNameLength] = {};
  HANDLE search = FindFirstVolumeMountPointW(guidPath.wc_str(), folder, kFolderNameLength);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    folder[kFolderNameLength - 1] = L'\0';
    AddMountPoint2000(table, base + folder);
  } while (FindNextVolumeMountPointW(search, folder, kFolderNameLength));
  FindVolumeMountPointClose(search);
}

void Refresh2000(VolumeTable& table) {
  GuidRoots roots;
  AddDrives2000(table, roots);
  wchar_t volume[kVolumeNameLength] = {};
  HANDLE search = FindFirstVolumeW(volume, kVolumeNameLength);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    volume[kVolumeNameLength - 1] = L'\0';
    AddVolumeMountPoints2000(table, roots, volume);
  } while (FindNextVolumeW(search, volume, kVolumeNameLength));
  FindVolumeClose(search);
}

// --- Joining ---------------------------------------------------------------

// The mount path followed by the path, with one backslash where both bring
// one (C:\ and \Users give C:\Users); `dropped` tells whether one was.
wxString JoinOnMountPath(const wxString& mountPath, const wxString& path, bool* dropped = nullptr) {
  const bool dropOne = mountPath.EndsWith("\\") && path.StartsWith("\\");
  if (dropped) *dropped = dropOne;
  return dropOne ? mountPath.Left(mountPath.length() - 1) + path : mountPath + path;
}

// A device that is its own root (\\server\share\, \\?\Volume{...}\) and a
// path, with exactly one backslash between them. (The design's plain
// concatenation doubled it: \\server\share\\dir names no file.)
wxString JoinOnRoot(const wxString& root, const wxString& path) {
  if (path.empty()) return root;
  if (!root.EndsWith("\\") && !path.StartsWith("\\")) return root + "\\" + path;
  return JoinOnMountPath(root, path);
}

// --- Junctions -------------------------------------------------------------

// Field offsets of the mount-point layout of a reparse buffer.
constexpr size_t kReparseTagOffset = 0;
constexpr size_t kDataLengthOffset = 4;
constexpr size_t kSubstituteOffsetOffset = 8;
constexpr size_t kSubstituteLengthOffset = 10;
constexpr size_t kPrintOffsetOffset = 12;
constexpr size_t kPrintLengthOffset = 14;
constexpr size_t kMountPointPathOffset = 16;

template <typename T>
T ReadField(const unsigned char* bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

template <typename T>
void WriteField(unsigned char* bytes, size_t at, T value) {
  std::memcpy(bytes + at, &value, sizeof value);
}

// The substitute name of a junction's reparse data, without its "\??\";
// false when the data does not hold it whole.
bool SubstituteNameOf(const unsigned char* data, size_t length, wxString& name) {
  if (length < kMountPointPathOffset) return false;
  const size_t offset = ReadField<USHORT>(data, kSubstituteOffsetOffset);
  const size_t bytes = ReadField<USHORT>(data, kSubstituteLengthOffset);
  if (kMountPointPathOffset + offset + bytes > length) return false;
  std::vector<wchar_t> chars(bytes / sizeof(WCHAR));
  if (!chars.empty()) std::memcpy(chars.data(), data + kMountPointPathOffset + offset, chars.size() * sizeof(WCHAR));
  name = wxString(chars.data(), chars.size());
  if (name.StartsWith(kNtPrefix)) name.erase(0, wxStrlen(kNtPrefix));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

void RefreshVolumeTable() {
  // The rebuild asks the system about every volume several times: one
  // look at the volumes serves all of those questions.
  platform::VolumeLookupScope lookups;
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  table.mountPathDevices.clear();
  table.deviceMountPaths.clear();
  table.nonFixedMountPaths.clear();
  if (IsWindows2000())
    Refresh2000(table);
  else
    RefreshXp(table);
}

wxString QuerySymbolicLinkTarget(const wxString& name) {
  std::wstring text = name.ToStdWstring();
  if (text.size() * sizeof(WCHAR) > std::numeric_limits<USHORT>::max()) return name;
  UNICODE_STRING objectName;
  objectName.Buffer = &text[0];
  objectName.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.Length = sizeof attributes;
  attributes.ObjectName = &objectName;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;

  HANDLE link = nullptr;
  if (CompatNtOpenSymbolicLinkObject(&link, kLinkQueryAccess, &attributes) != STATUS_SUCCESS) return name;
  wxString target = name;
  UNICODE_STRING answer = {0, 0, nullptr};
  ULONG needed = 0;
  if (CompatNtQuerySymbolicLinkObject(link, &answer, &needed) == STATUS_BUFFER_TOO_SMALL && needed > 0 &&
      needed <= std::numeric_limits<USHORT>::max()) {
    std::vector<WCHAR> buffer(needed / sizeof(WCHAR) + 1, L'\0');
    answer.Buffer = buffer.data();
    answer.MaximumLength = static_cast<USHORT>(needed);
    // The answer need not be terminated: its length says where it ends.
    if (CompatNtQuerySymbolicLinkObject(link, &answer, &needed) == STATUS_SUCCESS)
      target = wxString(buffer.data(), std::min<size_t>(answer.Length / sizeof(WCHAR), buffer.size()));
  }
  CompatNtClose(link);
  return target;
}

bool SplitVolumePath(const wxString& path, wxString& volumePath, wxString& rest) {
  std::vector<wchar_t> buffer;
  try {
    buffer.assign(path.length() + 2, L'\0');
  } catch (const std::bad_alloc&) {
    wxLogError(foundation_text::kVolumeLookupNoMemory);
    return false;
  }
  if (!GetVolumePathNameW(path.wc_str(), buffer.data(), static_cast<DWORD>(buffer.size()))) {
    wxLogError(foundation_text::kVolumeLookupFailed, path, static_cast<int>(GetLastError()));
    return false;
  }
  buffer.back() = L'\0';
  volumePath = buffer.data();
  // The rest keeps the volume path's own trailing backslash: C:\Users\ann
  // gives \Users\ann.
  const size_t from = volumePath.EndsWith("\\") ? volumePath.length() - 1 : volumePath.length();
  rest = path.Mid(from);
  if (rest.empty()) rest = "\\";
  return true;
}

DevicePath SplitDevicePath(const wxString& path) {
  VolumeTable& table = Table();
  if (path.length() == 2) {
    CriticalSectionLocker lock(&table.lock);
    const StringMap::const_iterator found = table.mountPathDevices.find(path + "\\");
    if (found != table.mountPathDevices.end()) return DevicePath(found->second, "\\");
  }
  wxString volumePath, rest;
  if (!SplitVolumePath(path, volumePath, rest)) return DevicePath();
  CriticalSectionLocker lock(&table.lock);
  const StringMap::const_iterator found = table.mountPathDevices.find(volumePath);
  if (found != table.mountPathDevices.end()) return DevicePath(found->second, rest);
  return DevicePath(StartsWithTwoBackslashes(volumePath) ? volumePath : wxString(), rest);
}

wxString JoinDevicePath(const DevicePath& devicePath) {
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  const StringMap::const_iterator found = table.deviceMountPaths.find(devicePath.device);
  if (found != table.deviceMountPaths.end()) return JoinOnMountPath(found->second, devicePath.path);
  if (StartsWithTwoBackslashes(devicePath.device)) return JoinOnRoot(devicePath.device, devicePath.path);
  return wxString();
}

DevicePath NormalizeDevicePath(const DevicePath& devicePath) {
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  const StringMap::const_iterator found = table.deviceMountPaths.find(devicePath.device);
  if (found == table.deviceMountPaths.end()) return devicePath;
  const wxString mountPath = found->second;
  bool dropped = false;
  const wxString longPath = GetLongPath(JoinOnMountPath(mountPath, devicePath.path, &dropped));
  if (longPath.empty()) return devicePath;
  // Still below the same mount path: cut where the input's path began, so
  // it keeps its leading-backslash form.
  if (longPath.StartsWith(mountPath))
    return DevicePath(devicePath.device, longPath.Mid(mountPath.length() - (dropped ? 1 : 0)));
  return SplitDevicePath(longPath);
}

DevicePath SplitNtPath(const wxString& ntPath) {
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  // The device must be followed by a backslash: \Device\HarddiskVolume2
  // never takes \Device\HarddiskVolume20\a. Should one device name plus a
  // backslash begin another's, the longer one names the path.
  const wxString* best = nullptr;
  for (const StringMap::value_type& entry : table.deviceMountPaths) {
    const wxString& device = entry.first;
    if (ntPath.length() <= device.length() || ntPath[device.length()] != '\\') continue;
    if (ntPath.compare(0, device.length(), device) != 0) continue;
    if (!best || device.length() > best->length()) best = &device;
  }
  if (!best) return DevicePath(wxString(), ntPath);
  return DevicePath(*best, ntPath.Mid(best->length() + 1));
}

wxString GetMountPathForDevice(const wxString& device) {
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  const StringMap::const_iterator found = table.deviceMountPaths.find(device);
  return found != table.deviceMountPaths.end() ? found->second : wxString();
}

bool IsKnownDevice(const wxString& device) {
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  return table.deviceMountPaths.count(device) != 0;
}

StringHashSet GetFixedMountPaths() {
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  StringHashSet paths;
  for (const StringMap::value_type& entry : table.mountPathDevices) paths.insert(entry.first);
  return paths;
}

bool IsDriveRoot(const wxString& path) {
  return (path.length() == 2 || (path.length() == 3 && path[2] == L'\\')) && path[1] == L':';
}

bool IsMountPoint(const wxString& path) {
  // The table keeps the drive roots among its mount paths, and the root of
  // a drive whose directory is reached through a link reads as a reparse
  // point; a drive's root is still no folder mount.
  if (IsDriveRoot(path)) return false;
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  const wxString mountPath = path.empty() || path.EndsWith("\\") ? path : path + "\\";
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  return table.mountPathDevices.count(mountPath) != 0;
}

bool IsRemovableOrNetworkPath(const wxString& path) {
  // \\server\share is remote; \\?\ and \\.\ paths are local names.
  if (StartsWithTwoBackslashes(path) && (path.length() <= 2 || (path[2] != '?' && path[2] != '.'))) return true;
  VolumeTable& table = Table();
  CriticalSectionLocker lock(&table.lock);
  for (const wxString& mountPath : table.nonFixedMountPaths)
    if (path.StartsWith(mountPath)) return true;
  return false;
}

bool IsNotUncPath(const wxString& path) { return !StartsWithTwoBackslashes(path); }

wxString GetLongPath(const wxString& path) {
  std::vector<wchar_t> buffer;
  DWORD answer = 0;
  try {
    buffer.assign(path.length() + 1, L'\0');
    answer = GetLongPathNameW(path.wc_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (answer > buffer.size()) {
      buffer.assign(answer, L'\0');
      answer = GetLongPathNameW(path.wc_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    }
  } catch (const std::bad_alloc&) {
    return wxString();
  }
  if (answer == 0 || answer >= buffer.size()) return wxString();
  wxString longPath(buffer.data(), answer);
  const wxUniChar first = longPath.empty() ? wxUniChar(' ') : longPath[0];
  if (longPath.length() >= 2 && longPath[1] == ':' && first >= 'a' && first <= 'z')
    longPath[0] = wxUniChar(first.GetValue() - 'a' + 'A');
  return longPath;
}

wxString GetFileSystemName(const wxString& root) {
  wchar_t name[kFileSystemNameLength] = {};
  if (!GetVolumeInformationW(root.wc_str(), nullptr, 0, nullptr, nullptr, nullptr, name, kFileSystemNameLength))
    return wxString();
  name[kFileSystemNameLength - 1] = L'\0';
  return name;
}

bool HasNtfsVolume() {
  for (const wxString& mountPath : GetFixedMountPaths())
    if (GetFileSystemName(mountPath) == "NTFS") return true;
  return false;
}

bool ReadJunction(const wxString& directory, wxString& target) {
  DWORD readError = ERROR_SUCCESS;
  BOOL read = FALSE;
  DWORD returned = 0;
  std::vector<unsigned char> data;
  {
    const platform::ScopedHandle handle(CreateFileW(directory.wc_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                                    nullptr));
    if (!handle.Valid()) return false;
    try {
      data.assign(kReparseBufferSize, 0);
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    read = DeviceIoControl(handle.Get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                           static_cast<DWORD>(data.size()), &returned, nullptr);
    readError = GetLastError();
  }
  if (!read) {
    target.clear();
    SetLastError(readError);
    return false;
  }
  const size_t length = std::min<size_t>(returned, data.size());
  if (length < kMountPointPathOffset || ReadField<ULONG>(data.data(), kReparseTagOffset) != IO_REPARSE_TAG_MOUNT_POINT ||
      !SubstituteNameOf(data.data(), length, target)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  SetLastError(readError);
  return true;
}

bool CreateJunction(const wxString& directory, const wxString& target) {
  wchar_t full[kFullPathLength] = {};
  const DWORD fullLength = GetFullPathNameW(target.wc_str(), kFullPathLength, full, nullptr);
  if (fullLength == 0) return false;
  if (fullLength >= kFullPathLength) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  wxString fullPath(full, fullLength);
  // A drive root keeps its backslash (D:\); any other target loses it.
  if (fullPath.EndsWith("\\") && !fullPath.EndsWith(":\\")) fullPath.RemoveLast();
  const wxString substituteName = kNtPrefix + fullPath;
  const wxString& printName = fullPath;

  if (!CreateDirectoryW(directory.wc_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  const platform::ScopedHandle handle(CreateFileW(directory.wc_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.Valid()) return false;

  // Header, the four name fields, then each name with its NUL.
  const size_t substituteBytes = substituteName.length() * sizeof(WCHAR);
  const size_t printBytes = printName.length() * sizeof(WCHAR);
  const size_t total = kMountPointPathOffset + substituteBytes + printBytes + 2 * sizeof(WCHAR);
  if (total > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  MemoryBuffer buffer(0);
  try {
    buffer = MemoryBuffer(total);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  unsigned char* bytes = static_cast<unsigned char*>(buffer.GetWriteBuf(total));
  std::memset(bytes, 0, total);
  WriteField<ULONG>(bytes, kReparseTagOffset, IO_REPARSE_TAG_MOUNT_POINT);
  WriteField<USHORT>(bytes, kDataLengthOffset, static_cast<USHORT>(total - REPARSE_DATA_BUFFER_HEADER_SIZE));
  WriteField<USHORT>(bytes, kSubstituteOffsetOffset, 0);
  WriteField<USHORT>(bytes, kSubstituteLengthOffset, static_cast<USHORT>(substituteBytes));
  WriteField<USHORT>(bytes, kPrintOffsetOffset, static_cast<USHORT>(substituteBytes + sizeof(WCHAR)));
  WriteField<USHORT>(bytes, kPrintLengthOffset, static_cast<USHORT>(printBytes));
  std::memcpy(bytes + kMountPointPathOffset, substituteName.wc_str(), substituteBytes);
  std::memcpy(bytes + kMountPointPathOffset + substituteBytes + sizeof(WCHAR), printName.wc_str(), printBytes);
  buffer.SetDataLen(total);

  DWORD returned = 0;
  return DeviceIoControl(handle.Get(), FSCTL_SET_REPARSE_POINT, bytes, static_cast<DWORD>(total), nullptr, 0,
                         &returned, nullptr) != FALSE;
}
