// The log-processing thread and its passes.
#include "backup/changes/FilterHandler.h"

#include "backup/changes/ChangesLogTexts.h"
#include "backup/changes/ChangesResults.h"
#include "backup/changes/FileStateRecovery.h"
#include "backup/changes/FilterDevice.h"
#include "backup/changes/ParseFilterLog.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SystemExclusions.h"
#include "platform/errors.h"
#include "platform/scoped.h"
#include "platform/volumes.h"

#include <wx/log.h>

#include <algorithm>
#include <mutex>

namespace {

// The first version of the monitor that reports names in the file
// system's own case.
constexpr int64_t kCaseFixedVersion = 0x10004;
// The system-exclusion tree is rebuilt every this many passes.
constexpr int32_t kExclusionRebuildPasses = 360;
// From this many failures in a row a recovery is only scheduled.
constexpr int32_t kFailuresBeforeScheduling = 10;
// The logs left over together may hold this many bytes; more are deleted
// unread.
constexpr int64_t kLeftoverLogLimit = 0x9600000;
// Names after the current one that are searched for leftovers.
constexpr int32_t kLeftoverNamesAfter = 9;

FilterHandler* instance = nullptr;
std::mutex instanceLock;
FilterRecovery* recoveryInUse = nullptr;

std::atomic<int64_t> filterVersion{0};
int32_t processLogCalls = 0;
std::atomic<int32_t> consecutiveFailures{0};
std::atomic<int64_t> lastRecoveryStart{0};

// The pending manifest passes from a requester to the thread under this.
std::mutex pendingLock;

class SystemRecovery : public FilterRecovery {
 public:
  void RecoverByBlindTimestamp(int64_t blindTime, SqliteManifest* manifest) override {
    if (manifest) ::RecoverByBlindTimestamp(blindTime, *manifest);
  }
  void RecoverAllFileStates(SqliteManifest* manifest) override {
    if (manifest) ::RecoverAllFileStates(*manifest);
  }
  bool OpenManifestForRecovery(SqliteManifestRef& manifest) override { return ::OpenManifestForRecovery(manifest); }
};

FilterRecovery& Recovery() {
  static SystemRecovery system;
  return recoveryInUse ? *recoveryInUse : system;
}

void Signal(HANDLE event) {
  if (event) SetEvent(event);
}
void Clear(HANDLE event) {
  if (event) ResetEvent(event);
}

bool Exists(const wxString& path) { return GetFileAttributesW(path.wc_str()) != INVALID_FILE_ATTRIBUTES; }

int64_t SizeOf(const wxString& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &data)) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
}

// The log name of index k: the base itself for 0, else "<base>.<k>".
wxString LogName(const wxString& base, int32_t k) { return k == 0 ? base : wxString::Format("%s.%d", base, k); }

// Deletes a parsed log; one that can't be deleted is emptied instead, so it
// is not parsed again.
void DeleteParsedLog(const wxString& path) {
  if (DeleteFileW(path.wc_str())) return;
  wxLogWarning(changes_text::kPassTruncating, path);
  const HANDLE file = CreateFileW(path.wc_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    wxLogWarning(changes_text::kPassTruncateOpenFailed, path, static_cast<int>(GetLastError()));
    return;
  }
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
    wxLogWarning(changes_text::kPassTruncateFailed, path, static_cast<int>(GetLastError()));
  CloseHandle(file);
}

// The results after which a log's content is in the journal: it is
// deleted.
bool LogWasRead(int32_t result) {
  return result == state_result::kResultOk || result == changes_result::kResultBlind ||
         result == changes_result::kResultDriverError;
}

}  // namespace

HANDLE GetScanLock() {
  static HANDLE lock = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  return lock;
}

int64_t WidenFilterVersion(int64_t version) {
  if (static_cast<uint64_t>(version) >= (uint64_t{1} << 32)) return version;
  const uint32_t narrow = static_cast<uint32_t>(version);
  const uint32_t swapped = (narrow & 0xFFFFu) << 16 | (narrow >> 16);
  return static_cast<int64_t>(static_cast<int32_t>(swapped));
}

namespace {

// Deletes the logs unread when two or more of them outgrow the limit
// together; true when it did.
bool DroppedAsTooLarge(const std::vector<wxString>& names) {
  int existing = 0;
  int64_t total = 0;
  for (const wxString& name : names) {
    if (!Exists(name)) continue;
    ++existing;
    total += SizeOf(name);
  }
  if (existing < 2 || total <= kLeftoverLogLimit) return false;
  for (const wxString& name : names) {
    if (Exists(name)) DeleteFileW(name.wc_str());
  }
  return true;
}

// Parses the leftover logs among `names` (all but `previous`) into the
// journal, in order, deleting each one read; the pass's result so far
// comes in `result` and goes out with theirs.
int32_t ParseLeftoverLogs(const std::vector<wxString>& names, const wxString& previous, int64_t& blindTime,
                          bool& shutdownSeen, int& parsed, int32_t result) {
  for (const wxString& name : names) {
    if (name == previous || !Exists(name)) continue;
    wxLogWarning(changes_text::kPassParsingOldLog, name);
    int64_t ownBlindTime = -1;
    shutdownSeen = false;
    const int32_t r = ParseFilterLog(name, ownBlindTime, shutdownSeen);
    ++parsed;
    if (r == changes_result::kResultBlind) {
      if (blindTime == -1 || blindTime > ownBlindTime) blindTime = ownBlindTime;
    } else if (r != state_result::kResultOk) {
      wxLogWarning(changes_text::kPassUnableToParse, name, static_cast<int>(r));
      if (!changes_result::IsFilterClientResult(r)) result = r;
    }
    if (LogWasRead(r)) {
      DeleteParsedLog(name);
    } else if (result == state_result::kResultOk) {
      // The log stays for the next pass, and what it holds is not in the
      // journal yet: the pass has not succeeded.
      result = r;
    }
  }
  return result;
}

}  // namespace

int32_t RotateAndParseLogs(int64_t& blindTime, bool shutdownSeen) {
  // The pass looks for each log name by its path: one look at the volumes
  // serves them all.
  platform::VolumeLookupScope lookups;
  const wxString base = GetDataFilePath(kDataFilterLog);
  // The logs that exist before the driver is asked: when it then says it
  // has written nothing since the last rotation, it has not opened the log
  // it writes to now since then, so none of these is that one (that name
  // was free when it was handed over).
  int32_t firstFree = 0;
  while (Exists(LogName(base, firstFree))) ++firstFree;
  std::vector<wxString> waiting;
  for (int32_t k = 0; k <= firstFree + kLeftoverNamesAfter; ++k) {
    if (Exists(LogName(base, k))) waiting.push_back(LogName(base, k));
  }

  uint32_t errorCode = 0;
  uint32_t detail = 0;
  GetFilterStatus(errorCode, detail);
  if (errorCode != 0) {
    wxLogError(changes_text::kPassFilterError, errorCode, detail);
    return errorCode == changes_result::kResultStatusOpenFailed ? changes_result::kResultDeviceUnavailable
                                                                : changes_result::kResultDriverError;
  }
  if (detail == kFilterNothingWritten) {
    // Nothing new to rotate away. A log may still wait from a pass that
    // was cut off (a killed service) after its rotation and before its
    // parse: its changes are in no journal yet, and the run that reads the
    // journal after this pass would miss them. It is taken in now. An empty
    // log holds no change and may be the very one the driver writes to now
    // (its check of a new name leaves the file made): it stays, so that the
    // name is never handed to the driver again while it is the current one.
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [](const wxString& name) { return SizeOf(name) == 0; }),
                  waiting.end());
    if (waiting.empty()) return state_result::kResultOk;
    if (DroppedAsTooLarge(waiting)) return changes_result::kResultLogsTooLarge;
    blindTime = -1;
    int parsed = 0;
    int32_t result = ParseLeftoverLogs(waiting, wxString(), blindTime, shutdownSeen, parsed, state_result::kResultOk);
    if (result == state_result::kResultOk && blindTime != -1) result = changes_result::kResultBlind;
    return result;
  }

  int32_t n = firstFree;
  wxString previous;
  if (!RotateFilterLog(LogName(base, n), previous)) {
    n = n == 0 ? 1 : n + 1;
    if (!RotateFilterLog(LogName(base, n), previous)) return changes_result::kResultRotateFailed;
  }
  if (previous.empty()) wxLogWarning(changes_text::kPassNoOldLog);
  blindTime = -1;

  // Every log but the one being written now.
  std::vector<wxString> closed;
  for (int32_t k = 0; k <= n + kLeftoverNamesAfter; ++k) {
    if (k != n) closed.push_back(LogName(base, k));
  }
  if (DroppedAsTooLarge(closed)) return changes_result::kResultLogsTooLarge;

  int32_t result = state_result::kResultOk;
  if (!previous.empty()) {
    result = ParseFilterLog(previous, blindTime, shutdownSeen);
    if (!LogWasRead(result)) return result;
    DeleteParsedLog(previous);
  }

  int parsed = 0;
  result = ParseLeftoverLogs(closed, previous, blindTime, shutdownSeen, parsed, result);

  if (shutdownSeen && parsed == 1 && result == state_result::kResultOk && previous.empty()) {
    const int64_t leftoverBlindTime = blindTime;
    result = RotateAndParseLogs(blindTime, true);
    if (leftoverBlindTime != -1 && (blindTime == -1 || blindTime > leftoverBlindTime)) blindTime = leftoverBlindTime;
  }
  // A blind start found in a leftover log lost changes as surely as one in
  // the log just closed.
  if (result == state_result::kResultOk && blindTime != -1) result = changes_result::kResultBlind;
  return result;
}

FilterHandler::FilterHandler() : m_writeRuleFiles(SetFilterRulesFromConfiguration) {
  m_wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_recoveryRunningEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_passDoneEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  m_recoveryDoneEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  std::lock_guard<std::mutex> hold(instanceLock);
  instance = this;
}

FilterHandler::~FilterHandler() {
  Stop();
  {
    std::lock_guard<std::mutex> hold(instanceLock);
    if (instance == this) instance = nullptr;
  }
  if (m_pendingManifest) m_pendingManifest->Release();
  for (HANDLE event : {m_wakeEvent, m_recoveryRunningEvent, m_passDoneEvent, m_recoveryDoneEvent}) {
    if (event) CloseHandle(event);
  }
}

bool FilterHandler::Start() { return Create() == wxTHREAD_NO_ERROR && Run() == wxTHREAD_NO_ERROR; }

void FilterHandler::Stop() {
  if (GetState() != New && GetState() != Exited) Delete();
}

FilterHandler* FilterHandler::Instance() {
  std::lock_guard<std::mutex> hold(instanceLock);
  return instance;
}

void FilterHandler::SetRecoveryForTesting(FilterRecovery* recovery) { recoveryInUse = recovery; }
int64_t FilterHandler::GetFilterVersion() { return filterVersion.load(); }
int32_t FilterHandler::GetConsecutiveFailures() { return consecutiveFailures.load(); }
int64_t FilterHandler::GetLastRecoveryStart() { return lastRecoveryStart.load(); }
void FilterHandler::ResetCountersForTesting() {
  processLogCalls = 0;
  consecutiveFailures = 0;
  filterVersion = 0;
}

int32_t FilterHandler::ProcessLog(bool takeScanLock, SqliteManifest* manifest) {
  // Without a handler (a command, a test) the pass runs all the same; only
  // nobody waits on its events.
  return Pass(Instance(), takeScanLock, manifest);
}

void FilterHandler::RunRecovery(FilterHandler* self, const std::function<void()>& recover) {
  HANDLE running = self ? self->m_recoveryRunningEvent : nullptr;
  HANDLE passDone = self ? self->m_passDoneEvent : nullptr;
  HANDLE recoveryDone = self ? self->m_recoveryDoneEvent : nullptr;
  Clear(recoveryDone);
  Signal(running);
  Signal(passDone);
  // Before the recovery reads any state: a file the run has read by now
  // and records later is one this recovery passed over.
  lastRecoveryStart = static_cast<int64_t>(GetCurrentFileTime());
  recover();
  SetSetScan(true);
  SetFsScan(true);
  Clear(running);
  Signal(recoveryDone);
}

int32_t FilterHandler::Pass(FilterHandler* self, bool takeScanLock, SqliteManifest* manifest) {
  HANDLE passDone = self ? self->m_passDoneEvent : nullptr;
  if (self) self->m_lastResult = 0;
  Clear(passDone);
  // The count goes back on every way out of the pass: one left taken keeps
  // every later scan and pass out until the process ends.
  const platform::ScopedSemaphoreCount scanLock =
      takeScanLock ? platform::TakeSemaphoreCount(GetScanLock(), INFINITE) : platform::ScopedSemaphoreCount();

  if (++processLogCalls % kExclusionRebuildPasses == 0) {
    if (SelectionTree* tree = GetSystemExclusionTree(true, false)) tree->Release();
  }

  int64_t blindTime = -1;
  const int32_t result = RotateAndParseLogs(blindTime, false);
  if (self) self->m_lastResult = result;

  FilterRecovery& recovery = Recovery();
  if (result != state_result::kResultOk) {
    const int32_t failures = ++consecutiveFailures;
    if (GetRecoverFileStates() && result == changes_result::kResultBlind) {
      // The scheduled recovery waits for a pass that reads its logs, and a
      // blind start's pass has read them whole: it runs now, or the run
      // that asked would go without what the monitor missed while it was
      // away, and the blind start's own recovery is part of it.
      RunRecovery(self, [&] {
        SqliteManifestRef held = SqliteManifestRef::Share(manifest);
        if (!recovery.OpenManifestForRecovery(held)) return;
        wxLogError(changes_text::kPassWentBlind);
        recovery.RecoverAllFileStates(held.get());
      });
    } else if (GetRecoverFileStates()) {
      Signal(passDone);
    } else if (result == changes_result::kResultDeviceUnavailable || failures >= kFailuresBeforeScheduling) {
      wxLogWarning(changes_text::kPassScheduling, static_cast<uint32_t>(result));
      SetRecoverFileStates(true);
      // The requester learns of the failure and decides; the scheduled
      // recovery runs with the next pass that succeeds.
      Signal(passDone);
    } else {
      RunRecovery(self, [&] {
        SqliteManifestRef held = SqliteManifestRef::Share(manifest);
        if (!recovery.OpenManifestForRecovery(held)) return;
        if (blindTime != -1) {
          wxLogError(changes_text::kPassWentBlind);
          recovery.RecoverByBlindTimestamp(blindTime, held.get());
        } else {
          wxLogError(changes_text::kPassRecovering, static_cast<uint32_t>(result));
          recovery.RecoverAllFileStates(held.get());
        }
      });
    }
  } else {
    if (fixFilterCase && filterVersion >= kCaseFixedVersion) {
      fixFilterCase = false;
      SetFixFilterCase(false);
    }
    if (GetRecoverFileStates()) {
      RunRecovery(self, [&] {
        SqliteManifestRef held = SqliteManifestRef::Share(manifest);
        if (recovery.OpenManifestForRecovery(held)) recovery.RecoverAllFileStates(held.get());
      });
    } else {
      Signal(passDone);
    }
    consecutiveFailures = 0;
  }

  RefreshVolumeTable();
  return result;
}

int32_t FilterHandler::RequestPass(HANDLE stopEvent, SqliteManifest* manifest,
                                   const std::function<void(int32_t)>& notify) {
  auto waitForRecovery = [&]() -> bool {
    if (WaitForSingleObject(m_recoveryRunningEvent, 0) != WAIT_OBJECT_0) return true;
    if (notify) notify(kRecoveryWaitStarted);
    const HANDLE handles[] = {stopEvent, m_recoveryDoneEvent};
    const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (notify) notify(kRecoveryWaitEnded);
    return waited != WAIT_OBJECT_0;
  };
  if (!waitForRecovery()) return state_result::kResultStopped;

  ResetEvent(m_passDoneEvent);
  {
    std::lock_guard<std::mutex> hold(pendingLock);
    if (m_pendingManifest) m_pendingManifest->Release();
    m_pendingManifest = SqliteManifestRef::Share(manifest).Detach();
  }
  SetEvent(m_wakeEvent);

  const HANDLE handles[] = {stopEvent, m_passDoneEvent};
  if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) return state_result::kResultStopped;
  const int32_t result = m_lastResult;
  if (result == state_result::kResultOk || changes_result::IsFilterClientResult(result)) {
    if (!waitForRecovery()) return state_result::kResultStopped;
  }
  return result;
}

WorkerThread::ExitCode FilterHandler::Entry() {
  filterVersion = WidenFilterVersion(QueryFilterVersion());
  fixFilterCase = filterVersion < kCaseFixedVersion || GetFixFilterCase();
  // A monitor that loads its tables only when it is given them drops every
  // change until then: it gets them now rather than at the first backup.
  if (m_writeRuleFiles) m_writeRuleFiles();

  // Without a stop event (its creation failed) the thread looks for a stop
  // request at every turn.
  const HANDLE stop = GetStopEvent();
  const HANDLE handles[] = {stop ? stop : m_wakeEvent, m_wakeEvent};
  const DWORD count = stop ? 2 : 1;
  for (;;) {
    const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, m_timerPeriod);
    if (TestDestroy()) break;
    if (waited == WAIT_TIMEOUT) {
      // The timer's pass goes only when no scan holds the lock; it never
      // waits for one.
      const platform::ScopedSemaphoreCount scanLock = platform::TakeSemaphoreCount(GetScanLock(), 0);
      // A pass keeps its result in m_lastResult for GetLastResult.
      if (scanLock.Valid()) static_cast<void>(Pass(this, false, nullptr));
    } else if (waited == WAIT_OBJECT_0 + count - 1) {
      SqliteManifest* manifest = nullptr;
      {
        std::lock_guard<std::mutex> hold(pendingLock);
        manifest = m_pendingManifest;
        m_pendingManifest = nullptr;
      }
      static_cast<void>(Pass(this, true, manifest));
      if (manifest) manifest->Release();
    } else {
      wxLogError(changes_text::kPassUnrecognizedWait, static_cast<int>(waited));
    }
  }
  return nullptr;
}
