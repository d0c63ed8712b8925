// The service's side of the change monitor's control device
// "\\.\<prefix>filter": the version, the last error, the rotation of the
// change log and the two rule files.
//
// The device admits one opener at a time. Every request here holds the
// process-wide filterDeviceLock from before the open until after the close,
// so the service's own threads never collide on it; a handle held by
// another process makes the open fail, and the request with it.
//
// Requests and their buffers (the names travel as UTF-16LE characters
// without a terminator, "\??\" in front):
//   0x00084000 version         -> 8 bytes, a little-endian 64-bit number of
//                                 four 16-bit parts, most significant first
//   0x00084008 status          -> two u32: error code, detail
//   0x00088004 rotate the log  name -> 8192 bytes: the previous name
//   0x0008800C set the filter file, 0x00088010 the blacklist file, likewise
//
// Every message here is written at error level.
#pragma once

#include "backup/changes/ChangesResults.h"
#include "common/foundation/StringHashSet.h"
#include "platform/files.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>

class ConfigurationStore;

constexpr DWORD kFilterVersionCode = 0x00084000u;
constexpr DWORD kFilterRotateLogCode = 0x00088004u;
constexpr DWORD kFilterStatusCode = 0x00084008u;
constexpr DWORD kFilterSetFilterFileCode = 0x0008800Cu;
constexpr DWORD kFilterSetBlacklistFileCode = 0x00088010u;

// The size of the answer buffer of the rotation and rule-file requests.
constexpr DWORD kFilterNameBufferSize = 8192;

// The detail of a status answer when the monitor has written nothing since
// the last rotation.
constexpr uint32_t kFilterNothingWritten = 0x60000001u;

// The oldest monitor a backup run works with (1.8.6.9).
constexpr int64_t kMinimumFilterVersion = 0x0001000800060009LL;

// How the requests reach the device: the real device by default; tests put
// a stand-in of their own in its place.
class FilterDeviceChannel {
 public:
  virtual ~FilterDeviceChannel() = default;
  // The device opened for reading and writing, without sharing; the
  // invalid handle with the thread's last error set on failure.
  virtual HANDLE Open() = 0;
  // One buffered request on a handle Open gave.
  virtual BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* returned) = 0;
  virtual void Close(HANDLE device) = 0;
};

// Puts the channel in place of the real device (null: the real device
// again). The channel is not owned; it must outlive its use.
void SetFilterDeviceChannel(FilterDeviceChannel* channel);

// "\\.\%sfilter" with the product prefix.
wxString GetFilterDeviceName();

// Opens the device (through the channel); the invalid handle on failure.
// The caller closes it with CloseFilterDevice.
HANDLE OpenFilterDevice();
void CloseFilterDevice(HANDLE device);

// The monitor's version; 0 when the device can't be opened ("Unable to
// open filter device to retrieve version: %d") or the request fails.
int64_t QueryFilterVersion();

// The monitor's last error, which the request clears. Both outputs are 0
// first; the device not opening gives error
// changes_result::kResultStatusOpenFailed ("Unable to open filter device:
// %d"), a failed request changes_result::kResultStatusRequestFailed
// ("GetStatus IOCTL failed: %d").
void GetFilterStatus(uint32_t& errorCode, uint32_t& detail);

// Switches the monitor's log to the new path; previous receives the name
// the monitor wrote to until now (empty when it gives none), without its
// "\??\".
[[nodiscard]] bool RotateFilterLog(const wxString& newPath, wxString& previous);

// Hands the monitor a rule file (the blacklist when blacklist is set);
// previous as for the rotation.
[[nodiscard]] bool SetFilterRulesFile(const wxString& path, wxString& previous, bool blacklist);

// "\??\" and the path, unless the path begins with exactly that.
wxString MakeNtPath(const wxString& path);

// Writes the set's paths as the filter (or blacklist) file, through a
// temporary file moved into place, and hands it to the monitor. A path
// whose volume is unknown is left out.
[[nodiscard]] bool WriteFilterRulesFile(const StringHashSet& paths, bool blacklist);

// The two rule files of a backup run: the trees the selection watches
// (with the extra paths) and the system exclusions to ignore. Failures
// leave the monitor with the rules it had.
void UpdateFilterRules(ConfigurationStore& configuration, const StringHashSet& extraPaths);

// An empty filter file: the monitor then writes no ordinary change lines.
// The blacklist file stays as it is.
void ClearFilterRules();

// Both rule files from the stored configuration, as a backup run would set
// them (an empty filter file while a data seed is under way). The
// log-processing thread does this when it starts, so that the monitor
// records changes before the first backup run. Failures are logged.
void SetFilterRulesFromConfiguration();

// The backup run's check of the monitor: the device must open, within six
// attempts one second apart (the sleep is given: false from it means a stop
// request, which ends the check with state_result::kResultStopped), else
// changes_result::kResultDeviceUnavailable; the monitor must be at least
// kMinimumFilterVersion, else changes_result::kResultMonitorTooOld.
// state_result::kResultOk when both hold.
[[nodiscard]] int32_t CheckFilterDriver(const std::function<bool(DWORD)>& sleep);
