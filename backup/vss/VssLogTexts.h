// The log texts of the shadow-copy sessions. They are the system's own
// lines: a text changes only with what the log's readers expect of it.
#pragma once

namespace vss_text {

// The shadow-copy interface bound at a session's start (VssSession).
constexpr const char* kApiNotLoaded = "Unable to dynamically load VSS API: %d";
constexpr const char* kApiNotLinked = "Unable to dynamically link to VSS backup components.";

// The session's start.
constexpr const char* kCreateFailed = "Failed CreateVssBackupComponents: %08x";
constexpr const char* kInitializeFailed = "Failed InitializeForBackup: %08x";
constexpr const char* kGatherMetadataFailed = "Failed GatherWriterMetadata: %08x";
constexpr const char* kGatherMetadataWaitFailed = "Failed GatherWriterMetadata AsyncWait: %08x";
constexpr const char* kMetadataCountFailed = "Failed GetWriterMetadataCount: %08x";
constexpr const char* kSetContextFailed = "Failed SetContext: %08x";

// The snapshot set.
constexpr const char* kNotInitialized = "StartSnapshotSet(): VSS is not initialized";
constexpr const char* kSetBackupStateFailed = "Failed SetBackupState: %08x";
constexpr const char* kStartSetFailed = "Failed StartSnapshotSet: %08x";
constexpr const char* kAddToSetFailed = "Failed AddToSnapshotSet: %08x";
constexpr const char* kPrepareFailed = "Failed PrepareForBackup: %08x";
constexpr const char* kPrepareWaitFailed = "Failed PrepareForBackup AsyncWait: %08x";
constexpr const char* kDoSnapshotFailed = "Failed DoSnapshotSet: %08x";
constexpr const char* kDoSnapshotWaitFailed = "Failed DoSnapshotSet AsyncWait: %08x";
constexpr const char* kPropertiesFailed = "Failed GetSnapshotProperties: %08x";
constexpr const char* kTimesSpread = "Snapshot creation timestamps are not simultaneous; spread = %e s";
constexpr const char* kVolumeNotInSet = "volume '%s' is not in the snapshot set";
constexpr const char* kBackupCompleteFailed = "Failed BackupComplete: %08x";
constexpr const char* kBackupCompleteWaitFailed = "Failed BackupComplete AsyncWait: %08x";

// The writers' status.
constexpr const char* kGatherStatusFailed = "Failed GatherWriterStatus: %08x";
constexpr const char* kGatherStatusWaitFailed = "Failed GatherWriterStatus AsyncWait: %08x";
constexpr const char* kWriterStatusFailed = "Failed GetWriterStatus: %08x";
// Prefix, writer name, state name, failure.
constexpr const char* kWriterFailure = "%s: %s: %s [%08x]";
constexpr const char* kUnknownWriterState = "(%d)";

// Waits for the interface's asynchronous operations.
constexpr const char* kTimeout = "VSS timeout";
constexpr const char* kWriterInfrastructure = "VSS_E_WRITER_INFRASTRUCTURE";
constexpr const char* kWriterInfrastructureResults = "VSS_E_WRITER_INFRASTRUCTURE: 0x%08x 0x%08x 0x%08x";

// The writers' metadata and the components added to the backup.
constexpr const char* kCannotIdentifyWriter = "Can't identify VSS writer: %08x";
constexpr const char* kFileCountsFailed = "Failed to get file counts for VSS writer: %08x";
constexpr const char* kExcludeFileFailed = "Failed to retrieve VSS exclude file: %08x";
constexpr const char* kComponentFailed = "Failed to retrieve VSS component: %08x";
constexpr const char* kAlternateMappingFailed = "Failed to retrieve alternate restore mapping: %08x";
constexpr const char* kAddComponentFailed = "Failed AddComponent for component %s of writer %s: %08x";
constexpr const char* kNoVolumeForPath = "Can't determine the volume for '%s' (%d); adding nothing to the snapshot set";
constexpr const char* kNoSuchComponent = "Writer %s has no component named %s";

}  // namespace vss_text
