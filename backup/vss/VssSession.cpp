#include "backup/vss/VssSession.h"

#include "backup/vss/VssLogTexts.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/resources.h"
#include "platform/system.h"
#include "platform/volumes.h"

#include <wx/log.h>

namespace {

constexpr const wchar_t* kVssApiModule = L"vssapi.dll";
// File times count 100-nanosecond steps.
constexpr uint64_t kFileTimeUnitsPerDay = 24ull * 60 * 60 * 10000000ull;

uint64_t AsNumber(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Removes a directory tree without following links out of it.
void RemoveTree(const wxString& directory) {
  WIN32_FIND_DATAW entry;
  const wxString pattern = directory + L"\\*";
  HANDLE search = FindFirstFileW(pattern.wc_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const wxString name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const wxString path = directory + L"\\" + name;
      const bool isLink = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !isLink) {
        RemoveTree(path);
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryW(path.wc_str());
      } else {
        DeleteFileW(path.wc_str());
      }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryW(directory.wc_str());
}

}  // namespace

VssSession::VssSession() = default;
VssSession::~VssSession() = default;

bool VssSession::LoadVssApi() {
  if (m_module != nullptr) return true;
  m_module = LoadLibraryW(kVssApiModule);
  if (m_module == nullptr) {
    wxLogError(vss_text::kApiNotLoaded, static_cast<int>(GetLastError()));
    return false;
  }
  // No module of this system exports the shadow-copy interface.
  wxLogError(vss_text::kApiNotLinked);
  return false;
}

bool VssSession::InitializeForBackup() { return LoadVssApi(); }

bool VssSession::SelectComponentsFromPaths(const BackupSet&, int32_t* writerFailure) {
  if (writerFailure) *writerFailure = 0;
  return false;
}

// Without the interface no session gets past its start: there is no
// snapshot set, no writer and no component to work on.
bool VssSession::StartSnapshotSet(bool, bool) { return false; }
bool VssSession::AddComponentByName(const wxString&, const wxString&, bool, bool) { return false; }
bool VssSession::AddWriterComponents(const wxString&, bool, bool) { return false; }
bool VssSession::SelectSystemStateWriters(ConfigurationStore&) { return false; }
bool VssSession::AddVolumeToSnapshotSet(const wxString&) { return false; }
bool VssSession::DoSnapshotSet() { return false; }
void VssSession::ReportWriterFailures(const wxString&) {}
void VssSession::CollectComponentFiles(const ConfigurationStore&, VssComponentFileMap& files) { files.clear(); }
std::vector<wxString> VssSession::GetWriterIds() const { return {}; }
std::vector<VssComponentRef> VssSession::GetComponents() const { return {}; }
std::map<wxString, uint16_t> VssSession::MapComponentPathsToSets(const ConfigurationStore&) { return {}; }
std::unique_ptr<VssWriterInfo> VssSession::GetWriterInfo() const { return nullptr; }

wxString VssWriterInfo::MapPathToSnapshot(const wxString& path) const {
  wxString mountPoint;
  wxString rest;
  if (!SplitVolumePath(path, mountPoint, rest)) return wxString();
  wchar_t volumeName[MAX_PATH];
  if (!GetVolumeNameForVolumeMountPointW(mountPoint.wc_str(), volumeName, MAX_PATH)) return wxString();
  const auto found = volumes.find(volumeName);
  if (found == volumes.end()) return wxString();
  return found->second + rest;
}

bool VssSession::ResolveSnapshotFiles(const VssComponentRef&, VssComponentFileList& files) {
  files.clear();
  return false;
}

void CleanUpVssRestoreStaging() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t limit = static_cast<uint64_t>(GetVssTempStagingExpiryDays()) * kFileTimeUnitsPerDay;
  const wxString prefix = wxString(GetOemCodeName()) + L"restore_";
  for (const auto& entry : GetTempDirs()) {
    wxString directory = entry.directory;
    if (directory.EndsWith(L"\\")) directory.RemoveLast();
    WIN32_FIND_DATAW found;
    const wxString pattern = directory + L"\\" + prefix + L"*";
    HANDLE search = FindFirstFileW(pattern.wc_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        continue;
      const uint64_t written = AsNumber(found.ftLastWriteTime);
      if (AsNumber(now) > written && AsNumber(now) - written > limit) RemoveTree(directory + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
}
