/*
 * Runs the service from start to stop. OnInit first checks whether the installation is still
 * sealed; if so it starts nothing, and Shutdown later skips straight to the final releases.
 * Otherwise it prepares privileges, sockets and the state database, then starts the parts, which
 * come from a replaceable set of factory functions. The pipe server owns the broadcast queue that
 * other parts are given as a plain pointer, so it starts before them and is destroyed after them.
 * The application's lock guards the restores part, which client commands can also start.
 */
#include "backup/service/MarnithApp.h"

#include "backup/service/AccountThreads.h"
#include "backup/service/CommandDispatcher.h"
#include "backup/service/Monitors.h"
#include "backup/service/PipeServerConnection.h"
#include "backup/service/PipeServerThread.h"
#include "backup/service/RunControl.h"
#include "backup/service/ServiceResults.h"
#include "backup/service/SessionRecoverySnapshot.h"
#include "backup/vss/VssSession.h"
#include "common/foundation/CriticalSectionLocker.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/PlatformInfo.h"
#include "common/foundation/PrivilegeHelper.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/state/StateDatabase.h"
#include "common/transport/SocketClient.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/rs.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/vss.h"

#include <wx/log.h>

// Set by CheckSealedImage and read by Shutdown, which then leaves out the stopping of parts that
// were never started.
bool g_installationSealed = false;
bool g_standby = false;
DWORD g_standbyTick = 0;
DWORD g_wakeTick = 0;

namespace {

constexpr const wchar_t* kSetupStateKey = L"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr const wchar_t* kRunKey = L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kImageComplete = L"IMAGE_STATE_COMPLETE";
constexpr UINT kOemServiceProductName = 1000;

void ReleaseSettingsAndBranding() {
  ReleaseOptionsSettings();
  ReleaseStateSettings();
  ReleaseAccountSettings();
  ReleaseCacheSettings();
  ReleaseSchedulingSettings();
  UnloadOemResources();
}

void StartPart(ServicePart* part) {
  // A part that can't start leaves the others to run.
  if (part) part->Start();
}

void StopPart(std::unique_ptr<ServicePart>& part) {
  // Resetting the pointer below makes a second stop harmless, and a part that was never created is
  // skipped.
  if (!part) return;
  part->Stop();
  part.reset();
}

}  // namespace

// The application reaches its parts through these functions, so a different set passed to the
// constructor replaces them without touching the start and stop order.
ServiceComponents ServiceComponents::Defaults() {
  ServiceComponents c;
  c.createFilterHandler = CreateFilterHandler;
  c.createPipeServer = [] { return std::make_unique<PipeServerPart>(); };
  c.createNetworkMonitor = CreateNetworkMonitor;
  c.createSessionMonitor = CreateSessionMonitor;
  c.createScheduler = CreateSchedulerThread;
  c.createRestoresThread = CreateRestoresThread;
  c.startInitVssFiles = StartInitVssFiles;
  c.stopInitVssFiles = StopInitVssFiles;
  c.registerShellNamespace = RegisterShellNamespace;
  c.stopRuns = [](int reason) {
    FinishOffPipeWork();
    StopAccountThreads();
    StopBackup(reason);
    StopRestore(reason);
    StopBandwidthTest();
    StopVssRestore();
  };
  c.releaseProcessState = ReleaseSettingsAndBranding;
  return c;
}

// --- The pipe server part ---------------------------------------------------

PipeServerPart::PipeServerPart() = default;

PipeServerPart::~PipeServerPart() {
  // After a Stop this is the second Shutdown call on the same thread object, so that method has to
  // tolerate being repeated.
  if (m_thread) m_thread->Shutdown();
}

bool PipeServerPart::Start() {
  m_dispatcher = std::make_unique<CommandDispatcher>([] {
    if (MarnithApp* app = MarnithApp::Get()) app->RunRestores();
  });
  // The handler keeps this plain pointer, so the dispatcher must outlive the thread. That is why
  // the destructor shuts the thread down before any member goes.
  CommandDispatcher* dispatcher = m_dispatcher.get();
  m_thread = std::make_unique<PipeServerThread>(
      [dispatcher](PipeServerConnection& connection, PipeMessageBase& message) {
        dispatcher->OnMessage(connection, message);
      });
  return m_thread->Create() == wxTHREAD_NO_ERROR && m_thread->Run() == wxTHREAD_NO_ERROR;
}

void PipeServerPart::Stop() {
  // The thread object is kept, because the broadcast queue lives in it and other parts may still
  // hold its address.
  if (m_thread) m_thread->Shutdown();
}

// Null until Start has created the thread, so ask only after starting.
BroadcastQueue* PipeServerPart::GetBroadcastQueue() { return m_thread ? &m_thread->GetBroadcastQueue() : nullptr; }

// --- The application ----------------------------------------------------------

MarnithApp::MarnithApp() : MarnithApp(ServiceComponents::Defaults()) {}

MarnithApp::MarnithApp(ServiceComponents components) : m_components(std::move(components)) {
  InitializeCriticalSection(&m_lock);
}

MarnithApp::~MarnithApp() { DeleteCriticalSection(&m_lock); }

// Gives null when there is no application object or when it is of another class; callers must
// check.
MarnithApp* MarnithApp::Get() { return dynamic_cast<MarnithApp*>(wxAppConsole::GetInstance()); }

// Doubt counts as sealed on Vista and later: a missing key, a missing value or any state but the
// complete one gives true. Earlier systems are judged by whether a sysprep folder exists on the
// system drive.
bool MarnithApp::IsImageSealed() {
  if (IsVistaOrLater()) {
    RegistryKey state(kSetupStateKey);
    wxString image;
    return !(state.Open() && state.QueryStringValue(L"ImageState", image) && image == kImageComplete);
  }
  wchar_t expanded[260];
  const DWORD length = ExpandEnvironmentStringsW(L"%SystemDrive%\\sysprep", expanded, 260);
  // A result above 260 is the size that would have been needed, so the buffer can't be used; this
  // and a failure both count as sealed.
  if (length == 0 || length > 260) return true;
  const DWORD attributes = GetFileAttributesW(expanded);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// True when the start-up ends here because the image is (still) sealed.
bool MarnithApp::CheckSealedImage() {
  if (!GetOobeSealed()) return false;
  if (IsImageSealed()) {
    wxLogVerbose("Installation is sealed awaiting OOBE");
    g_installationSealed = true;
    return true;
  }
  // Only starts with a finished image use up the count. With 2 stored, the next two such starts
  // stay sealed and leave 1, then 0; the third unseals.
  const int32_t reboots = GetOobeRebootCount();
  if (reboots != 0) {
    wxLogVerbose("Installation will unseal after %d reboots", static_cast<int>(reboots));
    SetOobeRebootCount(reboots - 1);
    g_installationSealed = true;
    return true;
  }
  // Clearing the setting makes later starts leave at the first check, so the configurator entry is
  // written once.
  SetOobeSealed(false);
  RegistryKey run(kRunKey);
  // Without the value the configurator simply does not open at the first
  // sign-in; the image stays unsealed either way.
  if (run.Create())
    static_cast<void>(
        run.SetStringValue(wxString(GetOemCodeName()) + L"configurator", GetConfigApplication() + L" /firstboot"));
  return false;
}

// g_privilegesHeld is set only when both privileges turn out to be enabled. A failure is logged
// and the start goes on.
void MarnithApp::EnablePrivileges() {
  platform::ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.Out())) {
    wxLogError("Could not grant myself Backup and Restore privileges.");
    return;
  }
  // Whether both are held is asked of the token just below.
  static_cast<void>(EnablePrivilege(token.Get(), SE_BACKUP_NAME, true));
  static_cast<void>(EnablePrivilege(token.Get(), SE_RESTORE_NAME, true));
  if (IsPrivilegeEnabled(token.Get(), SE_BACKUP_NAME) && IsPrivilegeEnabled(token.Get(), SE_RESTORE_NAME))
    g_privilegesHeld = true;
  else
    wxLogError("Could not grant myself Backup or Restore privilege.");
}

void MarnithApp::StartThreads() {
  {
    CriticalSectionLocker lock(&m_lock);
    m_restoresThread.reset();
  }
  // Files in use are read from snapshots of ours when recovering states.
  SetRecoverySnapshotFactory(&CreateSessionRecoverySnapshot);
  m_filterHandler = m_components.createFilterHandler();
  StartPart(m_filterHandler.get());
  m_pipeServer = m_components.createPipeServer();
  StartPart(m_pipeServer.get());
  // The queue exists only after the pipe part has started, and the parts created below need it. A
  // substitute of another class supplies none.
  if (auto* pipe = dynamic_cast<PipeServerPart*>(m_pipeServer.get())) m_broadcasts = pipe->GetBroadcastQueue();
  SetRunBroadcastQueue(m_broadcasts);
  if (!IsWindows2000()) {
    m_networkMonitor = m_components.createNetworkMonitor(m_broadcasts);
    StartPart(m_networkMonitor.get());
  }
  m_sessionMonitor = m_components.createSessionMonitor();
  StartPart(m_sessionMonitor.get());
  // The scheduler gets plain pointers to both monitors, so it is created after them and stopped
  // before them. The network monitor is null on Windows 2000.
  m_scheduler = m_components.createScheduler(m_networkMonitor.get(), m_sessionMonitor.get());
  StartPart(m_scheduler.get());
  // Restores left queued from before are resumed.
  CriticalSectionLocker lock(&m_lock);
  // The pipe server is already running, so a client command may have created the part through
  // RunRestores in the meantime.
  if (!m_restoresThread) {
    m_restoresThread = m_components.createRestoresThread(m_broadcasts);
    StartPart(m_restoresThread.get());
  }
}

void MarnithApp::RunRestores() {
  CriticalSectionLocker lock(&m_lock);
  if (!m_restoresThread) m_restoresThread = m_components.createRestoresThread(m_broadcasts);
  // Start is called even when the part already exists, so the restores part must accept repeated
  // starts.
  StartPart(m_restoresThread.get());
}

bool MarnithApp::OnInit() {
  rs_global_init();
  // Returning true keeps the sealed service running with no parts; false would end the program.
  if (CheckSealedImage()) return true;

  wxLogMessage("%s service is starting... (version %s)", GetOemString(kOemServiceProductName),
               FormatProductVersion(".", false));
  wxLogMessage("Client OS is %s", GetOsDescription());
  SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS);
  EnablePrivileges();

  RefreshVolumeTable();
  // Snapshots a session that died left behind would hold their volumes'
  // old blocks for ever.
  platform::CleanUpLeftoverShadowCopies();
  InitTempDirs();
  // Remembered so that Shutdown closes the sockets only if they were opened.
  m_socketsStarted = InitSockets();

  // This must succeed before any part starts; on failure the program ends with no threads to stop.
  if (!PrepareStateDatabase()) {
    wxLogError("Failed to prepare the state database");
    return false;
  }
  // With open-file and backup-set support on, the scan setting passes false. With scanning off,
  // true is passed unless sets are forced, in which case nothing starts.
  if (GetOpenFile() && GetVssBackupSetSupport() && (GetVssScan() || !GetForceSets()))
    m_components.startInitVssFiles(!GetVssScan());
  m_components.registerShellNamespace();
  StartThreads();

  CleanTempDirs();
  CleanUpVssRestoreStaging();
  return true;
}

void MarnithApp::Shutdown() {
  if (!g_installationSealed) {
    wxLogMessage("Service is stopping...");
    {
      platform::ScopedHandle token;
      if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.Out()))
        static_cast<void>(EnablePrivilege(token.Get(), SE_BACKUP_NAME, false));  // the service is stopping
    }
    StopPart(m_scheduler);
    // The engine stops first, then the pipe thread is waited for; its
    // object goes once every thread that broadcasts has stopped.
    if (m_pipeServer) m_pipeServer->Stop();
    {
      // Keeps RunRestores from creating or starting the part while it is being stopped.
      CriticalSectionLocker lock(&m_lock);
      StopPart(m_restoresThread);
    }
    {
      ThreadLogNull quiet;
      m_components.stopRuns(service_result::kResultServiceStop);
    }
    // Both copies of the queue's address are dropped before the pipe server that owns the queue is
    // destroyed.
    m_broadcasts = nullptr;
    SetRunBroadcastQueue(nullptr);
    StopPart(m_networkMonitor);
    StopPart(m_sessionMonitor);
    StopPart(m_filterHandler);
    m_components.stopInitVssFiles();
    // The pipe server's object holds the broadcast queue that the threads
    // stopped after it still push to until they end: it goes last.
    m_pipeServer.reset();
    if (m_socketsStarted) ShutdownSockets();
    m_socketsStarted = false;
    CleanTempDirs();
    CleanUpVssRestoreStaging();
  }
  // These last two calls also run for a sealed installation, because OnInit sets up the rs library
  // and reads settings before it finds the seal.
  m_components.releaseProcessState();
  rs_global_free();
}
