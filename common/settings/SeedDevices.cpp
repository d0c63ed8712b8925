/*
 * Finds the drives that carry a seed id file and manages one directory on them for the current
 * user and machine. The lookups build on each other: drive roots are listed, the id file is read
 * on each, and the results become a match or a map from id to root. The directory calls derive the
 * same path from the root, so they agree without sharing state. Creation comes first, then the
 * version stamp, and only with both does the readiness check pass.
 */
#include "common/settings/SeedDevices.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/MachineIdentity.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/volumes.h"

#include <wx/log.h>

#include <deque>
#include <vector>

namespace {

constexpr wchar_t kDeviceIdFile[] = L"seed-dev.id";
constexpr DWORD kDeviceIdLimit = 4096;

bool IsDirectory(const wxString& path) {
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // for a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(const wxString& path) {
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool MakeDirectory(const wxString& path) {
  return CreateDirectoryW(path.wc_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool IsGone(DWORD error) { return error == ERROR_FILE_NOT_FOUND; }

// Read-only files can't be deleted: the attribute goes first.
void ClearReadOnly(const wxString& path) {
  HANDLE file = CreateFileW(path.wc_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILE_BASIC_INFO basic = {};
  // Zero would mean leave the attributes alone, so NORMAL is what clears the read-only bit; the
  // zeroed time fields leave the file's times unchanged.
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(file);
}

// A link (or mount point) in the seed directory: the entry itself goes.
bool RemoveLinkEntry(const wxString& path, DWORD attributes) {
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.wc_str()) != FALSE
                                                               : DeleteFileW(path.wc_str()) != FALSE;
  return removed || IsGone(GetLastError());
}

}  // namespace

// A word's index in the table is its status number, so the order of the entries must not change:
// "seeded" is at index 3 and gives 3.
int32_t ParseSeedState(const wxString& word) {
  static const char* const kWords[] = {"pending",  "shipped",   "seeding",  "seeded",    "received", "loading",
                                       "loaded",   "canceling", "canceled", "completed", "error"};
  for (int32_t value = 0; value < static_cast<int32_t>(sizeof kWords / sizeof kWords[0]); ++value) {
    if (word == kWords[value]) return value;
  }
  return -1;
}

bool IsFloppyDevice(const wxString& name) {
  static const wchar_t kFloppy[] = L"\\Device\\Floppy";
  // The terminating null is left out, giving 14 characters, so that only the prefix is compared
  // and "\Device\Floppy0" matches.
  constexpr size_t kFloppyLength = sizeof kFloppy / sizeof kFloppy[0] - 1;
  wchar_t target[260] = {};
  const DWORD stored = QueryDosDeviceW(name.wc_str(), target, 260);
  if (stored < kFloppyLength) return false;
  return wxString(target, kFloppyLength) == kFloppy;
}

wxString ReadSeedDeviceId(const wxString& root) {
  const wxString path = root + kDeviceIdFile;
  HANDLE file = CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return wxString();
  std::vector<char> bytes(kDeviceIdLimit);
  DWORD count = 0;
  const BOOL read = ReadFile(file, bytes.data(), kDeviceIdLimit, &count, nullptr);
  CloseHandle(file);
  // A full buffer means the file may go on past it, so 4095 bytes is the longest file accepted.
  // One byte or none leaves no room for an id, and refusing it here keeps the index count - 1
  // below in range.
  if (!read || count == kDeviceIdLimit || count <= 1) return wxString();
  if (bytes[count - 1] != '\n') return wxString();
  // Checks the bytes before the final line feed, so a carriage return is refused as well: "AB12
  // 34\r\n" gives an empty id.
  for (DWORD i = 0; i + 1 < count; ++i) {
    const char c = bytes[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
    if (!allowed) return wxString();
  }
  return wxString::FromUTF8(bytes.data(), count - 1);
}

std::set<wxString> DetectSeedDevices() {
  std::set<wxString> roots;
  std::vector<wchar_t> buffer(260);
  DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
  // A result above the buffer size is the size needed, so the call is made again with room for it.
  // If the list has grown once more in between, the check below gives up with an empty set.
  if (length > buffer.size()) {
    buffer.resize(length);
    length = GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  if (length == 0 || length > buffer.size()) {
    LogSystemError(GetLastError(), "DetectSeedDevices: failed to enumerate logical drives");
    return roots;
  }
  // The list is a run of null-terminated roots closed by an empty one; from "C:\" the step is 3 +
  // 1 characters to the next root.
  for (const wchar_t* entry = buffer.data(); *entry; entry += wcslen(entry) + 1) {
    wxString root(entry);
    if (!root.EndsWith("\\")) root += "\\";
    const UINT type = GetDriveTypeW(root.wc_str());
    if (type == DRIVE_FIXED || (type == DRIVE_REMOVABLE && !IsFloppyDevice(root.Left(root.length() - 1))))
      roots.insert(root);
  }
  return roots;
}

wxString FindSeedDevice(const wxString& id) {
  for (const wxString& root : DetectSeedDevices()) {
    if (IsFile(root + kDeviceIdFile) && ReadSeedDeviceId(root) == id) return root;
  }
  return wxString();
}

SeedDeviceMap GetSeedDevices() {
  SeedDeviceMap devices;
  for (const wxString& root : DetectSeedDevices()) {
    if (!IsFile(root + kDeviceIdFile)) continue;
    const wxString id = ReadSeedDeviceId(root);
    // An empty id is skipped so that a malformed file doesn't become a key. Assignment overwrites:
    // with one id on R: and T: the map ends with T:, whereas FindSeedDevice returns R:.
    if (!id.empty()) devices[id] = root;
  }
  return devices;
}

wxString GetSeedDeviceId(const wxString& root, const SeedDeviceMap* devices) {
  SeedDeviceMap found;
  if (!devices) {
    found = GetSeedDevices();
    devices = &found;
  }
  // The map is keyed by id, so a root is searched for by value. A root whose id was taken over by
  // a later drive isn't found.
  for (const auto& device : *devices) {
    if (device.second == root) return device.first;
  }
  return wxString();
}

bool SupportsHardLinks(const wxString& fileSystemName) {
  static const char* const kNames[] = {"NTFS", "ntfs", "ntfs3", "ext2", "ext3", "ext4", "xfs", "btrfs",
                                       "tmpfs", "f2fs", "zfs", "jfs", "reiserfs", "nilfs2", "bcachefs"};
  // The match is exact in case, which is why both spellings of NTFS are listed; an unknown or
  // empty name gives false.
  for (const char* name : kNames) {
    if (fileSystemName == name) return true;
  }
  return false;
}

wxString GetSeedDirectoryName(const wxString& root) {
  return root + Sha1HexOfString(GetQualifiedUserName()) + "-" + GetMachineId();
}

bool CreateSeedDirectory(const wxString& root) {
  const wxString directory = GetSeedDirectoryName(root);
  if (!MakeDirectory(directory)) {
    LogSystemError(GetLastError(), wxString::Format("Failed to create machine directory '%s'", directory));
    return false;
  }
  if (!MakeDirectory(directory + "\\dat")) {
    LogSystemError(GetLastError(), wxString::Format("Failed to create machine dat directory '%s'", directory));
    return false;
  }
  return true;
}

bool IsSeedDirectoryReady(const wxString& root) {
  const wxString directory = GetSeedDirectoryName(root);
  // client.ver is written separately, after creation, so a directory that was made but not stamped
  // isn't ready.
  return IsDirectory(directory) && IsDirectory(directory + "\\dat") && IsFile(directory + "\\client.ver");
}

bool WriteSeedClientVersion(const wxString& root) {
  const wxString version = FormatProductVersion(".", false) + "\n";
  const wxScopedCharBuffer text = version.ToUTF8();
  const wxString path = GetSeedDirectoryName(root) + "\\client.ver";
  // An old stamp is replaced whole. The seed directory must exist already, since opening the file
  // doesn't make it.
  HANDLE file = CreateFileW(path.wc_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LogSystemError(GetLastError(), "Failed to write data seed client version stamp");
    return false;
  }
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.length()), &written, nullptr);
  CloseHandle(file);
  return wrote && written == text.length();
}

bool RemoveSeedDirectory(const wxString& root) {
  const wxString top = GetSeedDirectoryName(root);
  const DWORD topAttributes = GetFileAttributesW(top.wc_str());
  // Nothing there is success. This test must come before the flag test, as INVALID_FILE_ATTRIBUTES
  // has the reparse bit set too.
  if (topAttributes == INVALID_FILE_ATTRIBUTES) return true;
  if (topAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (RemoveLinkEntry(top, topAttributes)) return true;
    LogSystemError(GetLastError(), wxString::Format("Unable to remove directory '%s'", top));
    return false;
  }
  std::deque<wxString> queue{top};
  std::vector<wxString> directories;
  while (!queue.empty()) {
    const wxString directory = queue.front();
    queue.pop_front();
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((directory + "\\*").wc_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const wxString name(found.cFileName);
        if (name == "." || name == "..") continue;
        const wxString path = directory + "\\" + name;
        // Tested before the directory flag because a directory link carries both; queued as a
        // plain directory it would lead the walk to its target.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          // A link, or another volume mounted here: never followed.
          if (!RemoveLinkEntry(path, found.dwFileAttributes)) {
            const DWORD error = GetLastError();
            LogSystemError(error, wxString::Format("Unable to delete file '%s\\%s'", directory, name));
            FindClose(find);
            return false;
          }
          continue;
        }
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          queue.push_back(path);
          continue;
        }
        if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ClearReadOnly(path);
        if (!DeleteFileW(path.wc_str())) {
          // Saved at once, since logging and FindClose may change the last error.
          const DWORD error = GetLastError();
          if (!IsGone(error)) {
            LogSystemError(error, wxString::Format("Unable to delete file '%s\\%s'", directory, name));
            FindClose(find);
            return false;
          }
        }
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    directories.push_back(directory);
  }
  // Parents were recorded before their children, so going backwards empties each directory first:
  // top, dat, dat\ab are removed as dat\ab, dat, top.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    if (!RemoveDirectoryW(it->wc_str()) && !IsGone(GetLastError())) {
      LogSystemError(GetLastError(), wxString::Format("Unable to remove directory '%s'", *it));
      return false;
    }
  }
  return true;
}

TempDirList GetSeedTempDirs(const SeedDeviceMap& devices) {
  std::map<wxString, wxString> directories;
  for (const auto& device : devices) {
    const wxString temp = GetSeedDirectoryName(device.second) + "\\Temp";
    // The result is ignored, so an existing Temp is fine. Only the last level is made: the seed
    // directory must be there first.
    CreateDirectoryW(temp.wc_str(), nullptr);
    directories[temp + "\\"] = device.first;
  }
  return MakeTempDirList(directories);
}
