// The log lines of the service's shell, by the file that writes them. The
// texts are the system's own: they stay as they are, byte for byte. What
// the commands say on the console is no log line and stays with them.
#pragma once

namespace service_text {

// The entry points (ServiceEntry.cpp): the machine's one service.
constexpr const char* kLogAlreadyRunning =
    "Another %s service is already running on this machine; this one does not start.";
constexpr const char* kLogInstanceLockFailed = "Unable to take the service lock %s: %d; the service does not start.";

// The run control (RunControl.cpp): a start or a stop that finds its run in
// the other state.
constexpr const char* kBackupAlreadyRunning = "Attempted to start backup while already running";
constexpr const char* kBackupNotRunning = "Attempted to stop backup while not running";
constexpr const char* kRestoreNotRunning = "Attempted to stop restore while not running";
constexpr const char* kBandwidthAlreadyRunning = "Attempted to start bandwidth test while already running";
constexpr const char* kBandwidthNotRunning = "Attempted to stop bandwidth test while not running";
constexpr const char* kVssRestoreAlreadyRunning = "Attempted to start VSS Restore while already running";
constexpr const char* kVssRestoreNotRunning = "Attempted to stop VSS Restore while not running";

// The pipe server's connections (PipeServerConnection.cpp).
constexpr const char* kPipeCreateFailed = "Failed to create named pipe";
constexpr const char* kPipeConnectFailed = "Failed to connect named pipe: %d";
constexpr const char* kNoUsersSid = "Unable to get users SID to allow pipe write access.";

// The scheduler (SchedulerThread.cpp): why an automatic backup did not start.
constexpr const char* kNoNetworkWarning = "Skipping automatic backup because no network connection detected.";
constexpr const char* kNoInternetWarning = "Skipping automatic backup because no internet connection detected.";
constexpr const char* kOnBatteryWarning = "Skipping automatic backup because computer is not running on AC power.";
constexpr const char* kIdleSkipped = "Automatic backup skipped because idle time is %ds, but we're waiting for %ds";
constexpr const char* kLoadSkipped =
    "Automatic backup skipped because load average is %.1f%%, and we're waiting for %lld";

// The network monitor (NlaThread.cpp).
constexpr const char* kNetworkStartFailed = "Unable to enumerate network connections: %d";
constexpr const char* kNetworkQueryFailed = "Error enumerating network connections: %d\r\n";
constexpr const char* kNetworkWaitFailed = "Wait failed in NLM thread: %d";

// The session monitor (SessionMonitor.cpp).
constexpr const char* kSessionsEnumerateFailed = "Couldn't enumerate WTS sessions";

// The import of a set definition file (CommandLine.cpp, /AddBackupSet).
constexpr const char* kLogSetFileCannotOpen = "AddBackupSet: Could not open %s";
constexpr const char* kLogSetFileNotRegular = "AddBackupSet: %s is not a regular file";
constexpr const char* kLogSetFileTooLarge = "AddBackupSet: %s is larger than %u bytes: it is no set definition file";
constexpr const char* kLogSetFileUnreadable = "AddBackupSet: Could not read %s";
constexpr const char* kLogSetFileNoCopy = "AddBackupSet: Could not keep a copy of %s to queue";

}  // namespace service_text
