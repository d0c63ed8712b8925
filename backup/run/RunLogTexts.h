// The log lines of the backup run's stages, by the file that writes them.
// The texts are the system's own: they stay as they are, byte for byte.
#pragma once

namespace run_text {

// The pipeline (BackupPipeline.cpp): a stage thread that could not be made.
constexpr const char* kNoPrepareThread = "Failed to create the prepare thread";
constexpr const char* kNoSendThread = "Failed to create the send thread";

// The prepare stage (PrepareFilesThread.cpp): each file's failure, up to a
// count per kind, then the counts of the others.
constexpr const char* kNoManifest = "Unable to load manifest to prepare files.";
constexpr const char* kNoDetails = "Unable to find a details entry for %s";
constexpr const char* kEfsOpenFailed = "Failed to open EFS file for backup: (%d: %s)";
constexpr const char* kOpenFailed = "Failed to open file for backup: (%d: %s)";
constexpr const char* kVanished = "File does not exist to prepare: %s";
constexpr const char* kSkippingOpen = "Skipping open file: %s";
constexpr const char* kStatFailed = "Failed to stat file %s";
constexpr const char* kBadType = "Bad backup type for file: (%d: %s)";
constexpr const char* kPrepareFailed = "Failed to prepare file for backup (0x%08x): %s";
constexpr const char* kNoPatchLine = "Rebasing %s because of missing patchline.";
constexpr const char* kConflicting = "Rebasing %s because of conflicting patch information.";
constexpr const char* kNotRebased = "Did *not* rebase %s.";
constexpr const char* kOtherLocked = "%d other files were locked during prepare phase.";
constexpr const char* kOtherFailedOpen = "%d other files failed to open.";
constexpr const char* kOtherBadType = "%d other files had a bad backup type.";
constexpr const char* kOtherFailedPrepare = "%d other files failed to prepare.";

// The snapshot and the VSS file list (BackupSnapshot.cpp); the last two
// name the phase in the writers' failure lines.
constexpr const char* kVssInitFailed = "Failed to initialize VSS backup";
constexpr const char* kSnapshotSetFailed = "Failed to create VSS snapshot set";
constexpr const char* kVssListNoConfiguration = "Unable to load configuration to build VSS file list: %s";
constexpr const char* kListInitFailed = "Could not build VSS file list - VSS initialization failed";
constexpr const char* kListStartFailed = "Could not build VSS file list - snapshot start failed";
constexpr const char* kListFinishFailed = "Could not build VSS file list - snapshot finish failed";
constexpr const char* kEnumerating = "Enumerating VSS backup set contents...";
constexpr const char* kSnapshotFailure = "Snapshot Failure";
constexpr const char* kPostSnapshot = "Post-Snapshot";
constexpr const char* kFinalSnapshot = "Final";
constexpr const char* kComInitFailed = "Failed to initialize COM for VSS: %d";
constexpr const char* kComInitForListFailed = "Failed to initialize COM for to build VSS file list: %d";

// The map of backup sets (SimpleMap.cpp).
constexpr const char* kSimpleMapCreateFailed = "Failed to create simple.map";

// The send stage (SendFilesThread.cpp): the deletions, the cleanup of the
// journal, the failures that end the stage.
constexpr const char* kDeleteRefused = "Couldn't delete files on servers; clearing manifest.";
constexpr const char* kDeleteFailed = "Couldn't delete all old files on servers.";
constexpr const char* kClearChangesError = "Error clearing file changes: %s";
constexpr const char* kPurgeError = "Error clearing files without changes: %s";
constexpr const char* kQuotaExceeded = "Quota exceeded.  Stopping backup.";
constexpr const char* kUpgradeRequired = "Client upgrade required.  Stopping backup.";
constexpr const char* kCertificates = "Unable to verify SSL Certificates.  Stopping backup.";
constexpr const char* kSendError = "Error sending files to servers: 0x%08x";
constexpr const char* kGaveUp = "Couldn't send all files to servers after %d retries.";
constexpr const char* kNoRefusedFile = "The servers refused a file that is not in the batch.";
constexpr const char* kManifestNotRecordedLog =
    "The manifest could not record %d files the servers now hold; stopping backup.";
constexpr const char* kStatesNotRecordedLog =
    "The file states of %d files the servers now hold could not be recorded; stopping backup.";
constexpr const char* kFilesRefusedLog =
    "%d files were refused by the servers and are not backed up; the next run sends them again.";
constexpr const char* kBadPatchesLog =
    "%d files were refused by the servers as bad patches and are not backed up; they go whole next time.";

// The selection (SelectionScan.cpp): a selected root that is not there.
constexpr const char* kLogMissingSelection = "Backup set '%s' selects '%s', which does not exist";

}  // namespace run_text
