// The log texts of the foundation's code, grouped by what logs them. They
// are the lines the support staff search the logs for: each stays as it is.
#pragma once

namespace foundation_text {

// The program log (ProgramLog.cpp): the time stamp every line begins with,
// opening the log, the level, trimming the log and the crash handler's
// dump lines.
constexpr const char* kTimeStampFormat = "%d%b%Y %H:%M:%S ";
constexpr const char* kUnableToOpenLog = "Unable to open logfile %s: %d";
constexpr const char* kChangingLogLevel = "Changing log level to %d";
constexpr const char* kUnableToOpenRotate = "Unable to open log file to rotate: %d";
constexpr const char* kUnableToOpenTemporary = "Unable to open temporary file to rotate log: %d";
constexpr const char* kUnableToReadRotate = "Unable to read log file to rotate: %d";
constexpr const char* kUnableToWriteRotated = "Unable to write rotated log file: %d";
constexpr const char* kDumpCreateFailed = "Failed to create minidump file %s, error %d";
constexpr const char* kDumpSaved = "Saved minidump file to %s";
constexpr const char* kDumpFailed = "Failed to save minidump file to %s, error 0x%08x";

// Stopping and restarting services (ServiceStopper.cpp).
constexpr const char* kServiceManagerOpenFailed = "Could not open service control manager to stop service '%s': %d";
constexpr const char* kServiceOpenFailed = "Could not open service '%s': %d";
constexpr const char* kServiceStopFailed = "Failed to stop service '%s': %d";
constexpr const char* kServiceStopTimedOut = "Timeout waiting for '%s' to stop; current state: %d, last error: %d";
constexpr const char* kServiceWouldNotStop = "Service '%s' would not stop; current state: %d, last error: %d";
constexpr const char* kServiceRestartFailed = "Failed to restart service: %d";

// The volume table (VolumeTable.cpp): mount point names and the volume of
// a path.
constexpr const char* kMountNamesFailed = "Failed to retrieve mount point names for volume %s: %08x";
constexpr const char* kMountNamesFailedAgain = "Failed to retrieve mount point names for volume %s: %08x [2]";
constexpr const char* kMountNamesNoMemory = "Failed to allocate memory for mount point names";
constexpr const char* kVolumeLookupFailed = "Failed to determine volume for %s: %d";
constexpr const char* kVolumeLookupNoMemory = "Failed to allocate memory to look up volume";

}  // namespace foundation_text
