// Requests to the change monitor's control device, and the rule files.
#include "backup/changes/FilterDevice.h"

#include "backup/changes/ChangesLogTexts.h"
#include "backup/changes/ChangesResults.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SystemExclusions.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/unicode.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Sends requests to the change monitor's control device and builds the two rule files it works
// from. The version, status and name requests each take the process-wide lock, open the device
// through the current channel, send one control code and close the handle before the lock goes.
// Rule updates run from the configuration's selection trees to sets of paths, then to a UTF-16LE
// file moved into place, and last to a name request that tells the monitor where that file is. The
// driver check first polls until the device opens, then asks for the version.
constexpr const wchar_t kNtPrefix[] = L"\\??\\";
constexpr size_t kNtPrefixLength = 4;

// The state value dataseedstate while a data seed is under way: the
// monitor then records no ordinary changes.
constexpr int32_t kDataSeedUnderWay = 2;

// The selection states the rule files are made of.
constexpr int32_t kWatchedState = 0x120;
// One of the two bits in kWatchedState (0x120 is 0x100 | 0x20). A test against kWatchedState
// passes with either bit set, a test against this one does not: a state of 0x100 passes the first
// and fails the second.
constexpr int32_t kSelectedBit = 0x20;

// Held around each open, request and close of the device. Made on first
// use and kept until the process ends.
std::mutex& FilterDeviceLock() {
  // Initialisation of a local static is thread-safe, so callers racing for the first use get the
  // same mutex. It is never deleted, so a thread still running while the process exits can lock
  // it.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

class SystemChannel : public FilterDeviceChannel {
 public:
  HANDLE Open() override {
    // Share mode 0: as long as this handle is open, another open of the device fails.
    return CreateFileW(GetFilterDeviceName().wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
               DWORD* returned) override {
    // DeviceIoControl takes its input as a non-const pointer, hence the cast. With no OVERLAPPED
    // structure the call returns only when the request is finished.
    return DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize, returned, nullptr);
  }
  void Close(HANDLE device) override { CloseHandle(device); }
};

// Null stands for the real device. The atomic protects the pointer alone; the object behind it
// must outlive each request that has already loaded it.
std::atomic<FilterDeviceChannel*> channelInUse{nullptr};

// A request calls this once and keeps the reference, so its open, control and close reach the same
// channel even if another one is set in between.
FilterDeviceChannel& Channel() {
  static SystemChannel system;
  FilterDeviceChannel* channel = channelInUse.load();
  return channel ? *channel : system;
}

bool IsValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The text's UTF-16LE bytes, no terminator.
std::string Utf16LeBytes(const wxString& text) {
  // Windows file names may hold unpaired surrogates; they are kept so that the monitor gets the
  // name's exact units.
  return platform::EncodeUtf16Le(text.ToStdWstring(), platform::LoneSurrogate::kKeep);
}

// The answer of a name request: a zero-terminated UTF-16LE string (cut at
// the buffer's end), "\??\" taken off.
wxString PreviousName(const std::vector<uint8_t>& answer) {
  // Lengths here count 16-bit units: the 8192-byte buffer gives a limit of 4096, which also bounds
  // an answer without a terminator.
  const size_t units = platform::Utf16LeLength(answer.data(), answer.size() / 2);
  wxString name(platform::DecodeUtf16Le(answer.data(), units, platform::LoneSurrogate::kReplace));
  if (name.StartsWith(kNtPrefix)) name.erase(0, kNtPrefixLength);
  return name;
}

// One request that sends a name and gets the previous one back.
enum class NameRequest { kOpenFailed, kFailed, kDone };
// previous is cleared before anything can fail, so both failure results leave it empty. The caller
// reads the cause with GetLastError and writes its own message.
NameRequest SendName(DWORD code, const wxString& path, wxString& previous) {
  previous.clear();
  std::lock_guard<std::mutex> hold(FilterDeviceLock());
  FilterDeviceChannel& channel = Channel();
  const HANDLE device = channel.Open();
  if (!IsValid(device)) return NameRequest::kOpenFailed;
  const std::string in = Utf16LeBytes(MakeNtPath(path));
  // Zero-filled, so a monitor that writes nothing into it yields an empty name.
  std::vector<uint8_t> out(kFilterNameBufferSize, 0);
  DWORD returned = 0;
  const BOOL ok = channel.Control(device, code, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                  static_cast<DWORD>(out.size()), &returned);
  // Closing the handle may change the thread's last error, so the request's error is saved before
  // the close and put back after it.
  const DWORD error = GetLastError();
  channel.Close(device);
  SetLastError(error);
  if (!ok) return NameRequest::kFailed;
  previous = PreviousName(out);
  return NameRequest::kDone;
}

}  // namespace

void SetFilterDeviceChannel(FilterDeviceChannel* channel) { channelInUse.store(channel); }

wxString GetFilterDeviceName() { return wxString::Format(L"\\\\.\\%sfilter", GetOemCodeName()); }

HANDLE OpenFilterDevice() { return Channel().Open(); }

// Accepts the invalid handle, so the result of a failed open can be passed in. The close goes to
// the channel set at this moment, so the channel should not change while a handle is out.
void CloseFilterDevice(HANDLE device) {
  if (IsValid(device)) Channel().Close(device);
}

int64_t QueryFilterVersion() {
  std::lock_guard<std::mutex> hold(FilterDeviceLock());
  FilterDeviceChannel& channel = Channel();
  const HANDLE device = channel.Open();
  if (!IsValid(device)) {
    wxLogError(changes_text::kDeviceVersionOpenFailed, static_cast<int>(GetLastError()));
    return 0;
  }
  uint8_t out[8] = {};
  DWORD returned = 0;
  const BOOL ok = channel.Control(device, kFilterVersionCode, nullptr, 0, out, sizeof out, &returned);
  channel.Close(device);
  if (!ok) return 0;
  uint64_t version = 0;
  // Starts at the last byte, the most significant one: 02 00 00 00 0F 00 01 00 becomes
  // 0x0001000F00000002.
  for (int i = 7; i >= 0; --i) version = (version << 8) | out[i];
  return static_cast<int64_t>(version);
}

void GetFilterStatus(uint32_t& errorCode, uint32_t& detail) {
  errorCode = 0;
  detail = 0;
  std::lock_guard<std::mutex> hold(FilterDeviceLock());
  FilterDeviceChannel& channel = Channel();
  const HANDLE device = channel.Open();
  if (!IsValid(device)) {
    wxLogError(changes_text::kDeviceStatusOpenFailed, static_cast<int>(GetLastError()));
    errorCode = changes_result::kResultStatusOpenFailed;
    return;
  }
  uint8_t out[8] = {};
  DWORD returned = 0;
  const BOOL ok = channel.Control(device, kFilterStatusCode, nullptr, 0, out, sizeof out, &returned);
  // Read before the close, which could replace it.
  const DWORD error = GetLastError();
  channel.Close(device);
  if (!ok) {
    wxLogError(changes_text::kDeviceStatusFailed, static_cast<int>(error));
    errorCode = changes_result::kResultStatusRequestFailed;
    return;
  }
  // Two little-endian numbers: 07 00 00 00 01 00 00 60 gives error 7 and detail 0x60000001. Each
  // byte is widened to unsigned first, so that shifting a high top byte by 24 can't run into the
  // sign bit of an int.
  errorCode = static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
              static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
  detail = static_cast<uint32_t>(out[4]) | static_cast<uint32_t>(out[5]) << 8 | static_cast<uint32_t>(out[6]) << 16 |
           static_cast<uint32_t>(out[7]) << 24;
}

bool RotateFilterLog(const wxString& newPath, wxString& previous) {
  switch (SendName(kFilterRotateLogCode, newPath, previous)) {
    case NameRequest::kOpenFailed:
      wxLogError(changes_text::kDeviceRotateOpenFailed, static_cast<int>(GetLastError()));
      return false;
    case NameRequest::kFailed:
      wxLogError(changes_text::kDeviceRotateFailed, newPath, static_cast<int>(GetLastError()));
      return false;
    case NameRequest::kDone:
      break;
  }
  return true;
}

bool SetFilterRulesFile(const wxString& path, wxString& previous, bool blacklist) {
  switch (SendName(blacklist ? kFilterSetBlacklistFileCode : kFilterSetFilterFileCode, path, previous)) {
    case NameRequest::kOpenFailed:
      wxLogError(changes_text::kDeviceRulesOpenFailed, static_cast<int>(GetLastError()));
      return false;
    case NameRequest::kFailed:
      return false;
    case NameRequest::kDone:
      break;
  }
  return true;
}

wxString MakeNtPath(const wxString& path) {
  if (path.StartsWith(kNtPrefix)) return path;
  return wxString(kNtPrefix) + path;
}

bool WriteFilterRulesFile(const StringHashSet& paths, bool blacklist) {
  // Comes before the paths are split, so that the lines are made from the current volumes.
  RefreshVolumeTable();
  const wxString target = GetFilterRulesFilePath(blacklist ? kFilterBlacklistFile : kFilterRulesFile);
  const wxString temporary = target + ".tmp";
  platform::ScopedHandle file(
      CreateFileW(temporary.wc_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) {
    wxLogError(changes_text::kDeviceRulesCreateFailed, temporary, static_cast<int>(GetLastError()));
    return false;
  }
  for (const wxString& path : paths) {
    const DevicePath split = SplitDevicePath(path);
    // A path that yields no device or no path part is passed over; the remaining paths are still
    // written.
    if (split.device.empty() || split.path.empty()) continue;
    const std::string line = Utf16LeBytes(split.device + ":" + split.path + "\n");
    DWORD written = 0;
    if (!WriteFile(file.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
      wxLogError(changes_text::kDeviceRulesWriteFailed, temporary, static_cast<int>(GetLastError()));
      return false;
    }
  }
  // Closed before the move: the monitor reads the whole file at its name.
  file.Reset();
  DeleteFileW(target.wc_str());
  if (!MoveFileExW(temporary.wc_str(), target.wc_str(), MOVEFILE_REPLACE_EXISTING)) {
    wxLogError(changes_text::kDeviceRulesMoveFailed, temporary, static_cast<int>(GetLastError()));
    return false;
  }
  wxString previous;
  // The monitor is told only after the move has succeeded, so an earlier failure leaves it with
  // the name it had.
  return SetFilterRulesFile(target, previous, blacklist);
}

void UpdateFilterRules(ConfigurationStore& configuration, const StringHashSet& extraPaths) {
  // The selections of all contributing sets and of the file system meet in one tree, so the
  // listing below is taken from their union and not set by set.
  SelectionTree combined(false, nullptr, true);
  StringHashSet watched = extraPaths;
  auto addSelection = [&combined](const SelectionTree& tree) {
    for (const SelectionEntry& entry : tree.GetAllEntries(kListTopmostSelected)) {
      if ((entry.state & kWatchedState) != 0 && IsNotUncPath(entry.path))
        combined.SetState(entry.path, kWatchedState, SelectionChildList(), true);
    }
  };
  if (configuration.sets) {
    for (const BackupSet& set : configuration.sets->sets) {
      if (set.selected && !set.excluded) addSelection(set.fileSelection);
    }
  }
  if (configuration.fileSystem) addSelection(*configuration.fileSystem);
  for (const SelectionEntry& entry : combined.GetAllEntries(kListTopmostSelected)) {
    if ((entry.state & kSelectedBit) != 0) watched.insert(entry.path);
  }
  const StringHashSet mounts = GetFixedMountPaths();
  // A rule line names one device, so a volume mounted below a selected folder needs a line of its
  // own. The combined tree is asked for the state of each fixed mount.
  for (const wxString& mount : mounts) {
    if ((combined.GetState(mount) & kWatchedState) != 0) watched.insert(mount);
  }
  // A rule file that can't be written or handed over is logged; the
  // monitor keeps the rules it has.
  static_cast<void>(WriteFilterRulesFile(watched, false));

  StringHashSet ignored;
  // Without an exclusion tree the set stays empty, and an empty blacklist file is still written
  // and handed over.
  if (SelectionTree* exclusions = GetSystemExclusionTree(false, false)) {
    for (const SelectionEntry& entry : exclusions->GetAllEntries(kListTopmostSelected)) {
      // Needs both bits and nothing else, unlike the mask tests above.
      if (entry.state == kWatchedState) ignored.insert(entry.path);
    }
    for (const wxString& mount : mounts) {
      if ((exclusions->GetState(mount) & kSelectedBit) != 0) ignored.insert(mount);
    }
    exclusions->Release();
  }
  static_cast<void>(WriteFilterRulesFile(ignored, true));
}

// A failure is logged, as for every rule file.
void ClearFilterRules() { static_cast<void>(WriteFilterRulesFile(StringHashSet(), false)); }

void SetFilterRulesFromConfiguration() {
  // Only the filter file is emptied here; the function returns before the blacklist is touched.
  if (GetDataSeedState() == kDataSeedUnderWay) {
    ClearFilterRules();
    return;
  }
  try {
    // Opening the store can throw; then UpdateFilterRules is not reached and both rule files stay
    // as they are.
    ConfigurationStore configuration(true);
    UpdateFilterRules(configuration, StringHashSet());
  } catch (const wxSQLite3Exception& e) {
    wxLogError(changes_text::kDeviceRulesConfigurationFailed, e.GetMessage());
  }
}

int32_t CheckFilterDriver(const std::function<bool(DWORD)>& sleep) {
  constexpr int kRetries = 5;
  constexpr DWORD kRetryWaitMs = 1000;
  HANDLE device = OpenFilterDevice();
  // The first open is made before the loop, so five retries mean six opens and five waits, about
  // five seconds in all. A false from sleep ends the check before the next open.
  for (int retry = 0; !IsValid(device); ++retry) {
    if (retry == kRetries) return changes_result::kResultDeviceUnavailable;
    if (!sleep(kRetryWaitMs)) return state_result::kResultStopped;
    device = OpenFilterDevice();
  }
  // Must precede the version query, which opens the device again and would be shut out by this
  // handle.
  CloseFilterDevice(device);
  // A failed query returns 0, which is below the minimum and so also ends as kResultMonitorTooOld.
  return QueryFilterVersion() < kMinimumFilterVersion ? changes_result::kResultMonitorTooOld : 0;
}
