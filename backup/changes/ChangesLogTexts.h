// The log texts of the change-monitor client, grouped by the file that
// writes them. They stay in one place so that the client can be compiled in
// one batch, and the tests look for them in the log by their exact text.
#pragma once

namespace changes_text {

// --- File-state recovery (FileStateRecovery.cpp) ---
constexpr const char* kRecoveryNoManifest = "Unable to open manifest to recover file states, rebasing all files.";
// The blind time is a 64-bit file time, so the format takes a long long; RecoverByBlindTimestamp
// casts to exactly that type, because int64_t may be a different type on some platforms.
constexpr const char* kRecoveryFromBlindTime = "Recovering file states based on blind timestamp %lld";
// Written when the file's last write time is 0 or the journal holds no change for it. The file
// only joins the candidates at that point, and the recheck still decides whether it is rebased.
constexpr const char* kRecoveryCrazyTimes = "Rebasing %s because there's something crazy with mtimes.";
constexpr const char* kRecoveryMatchesFilter = "%s matches mtime for filter; leaving patchable";
// The path is the file's own DOS path, not its path inside the snapshot, so log lines about one
// file can be matched with each other.
constexpr const char* kRecoveryCantOpenFromSnapshot = "Rebasing %s; unable to open from snapshot: %d";
// Written once for each file in use on the volume, both when no snapshot factory is installed and
// when the snapshot can't be created.
constexpr const char* kRecoverySnapshotFailed = "Rebasing %s; snapshot failed.";
// This text and the next tell apart the two exception types caught during recovery: this one
// carries a FilterLogUpdaterException, the next a wxSQLite3Exception.
constexpr const char* kRecoveryUpdateFailed = "Failed to update filter log during recovery: %s";
constexpr const char* kRecoveryDatabaseFailed = "Failed to use filter distil log during recovery: %s";
constexpr const char* kRecoveryMissingPatchLine = "Rebasing %s because of missing patchline.";
constexpr const char* kRecoveryConflictingPatch = "Rebasing %s because of conflicting patch information.";
// Unlike its neighbours this text doesn't speak of rebasing, since the outcome is still open: with
// error 32 (sharing violation) the file gets a second try from a snapshot, with error 2 (not
// found) it is rebased.
constexpr const char* kRecoveryCantOpen = "Unable to open file to recalc rdads: %s: %d";
constexpr const char* kRecoveryMissingInformation = "Rebasing %s because of missing file information.";
// Covers both ways the digest buffer can fail: no memory for it, or a computed length beyond what
// a vector can hold.
constexpr const char* kRecoveryNoHashBuffer = "Rebasing %s; unable to malloc for hash buffer.";
constexpr const char* kRecoveryReadFailed = "Rebasing %s; unable to read it for its block digests.";
// The asterisks are part of the text that the tests search for, so they can't be dropped as
// decoration.
constexpr const char* kRecoveryNotRebased = "Did *not* rebase %s.";

// --- The control device's requests and the rule files (FilterDevice.cpp) ---
constexpr const char* kDeviceVersionOpenFailed = "Unable to open filter device to retrieve version: %d";
// Opening the device and the request itself have separate texts, just as ChangesResults.h has
// separate codes for these two failures of GetFilterStatus.
constexpr const char* kDeviceStatusOpenFailed = "Unable to open filter device: %d";
constexpr const char* kDeviceStatusFailed = "GetStatus IOCTL failed: %d";
constexpr const char* kDeviceRotateOpenFailed = "Unable to open filter device to set log file: %d";
// The arguments are positional: the file name comes first, then the error number. Swapping them
// would make the formatter read a number as a string.
constexpr const char* kDeviceRotateFailed = "Failed to rotate filter log, new file %s: %d";
constexpr const char* kDeviceRulesOpenFailed = "Unable to open filter device to set filter file: %d";
constexpr const char* kDeviceRulesCreateFailed = "Unable to open %s to write filter paths: %d";
constexpr const char* kDeviceRulesWriteFailed = "Unable to write to filter file %s: %d";
constexpr const char* kDeviceRulesMoveFailed = "Unable to move filter file %s into place: %d";
constexpr const char* kDeviceRulesConfigurationFailed = "Unable to load the configuration for the filter rules: %s";

// --- The log-processing thread and its passes (FilterHandler.cpp) ---
constexpr const char* kPassUnrecognizedWait = "Unrecognized result for filter thread WaitForMultipleObjects: %d";
constexpr const char* kPassScheduling = "Filter log rotate failed (%08x), scheduling file state recovery";
constexpr const char* kPassWentBlind = "Filter went blind, performing recovery steps.";
constexpr const char* kPassRecovering = "Filter log rotate failed (0x%08x), performing recovery steps.";
// Eight hex digits keep result codes recognizable: 0xF0000005 prints as 0xf0000005, while %d would
// show the same bits as -268435451.
constexpr const char* kPassFilterError = "Filter error: 0x%08x, 0x%08x";
constexpr const char* kPassNoOldLog = "Filter did not return an old log file; continuing log parsing";
constexpr const char* kPassParsingOldLog = "Parsing old log file: %s";
constexpr const char* kPassUnableToParse = "Unable to parse log file: %s (%d)";
constexpr const char* kPassTruncating = "Unable to delete log file: %s; truncating it instead.";
// This text and the next separate the two ways truncating can fail: the log file could not be
// opened, or it was opened and the truncation failed.
constexpr const char* kPassTruncateOpenFailed = "Unable to truncate log file %s: Could not open the file (%d)";
constexpr const char* kPassTruncateFailed = "Unable to truncate log file %s: %d";

// --- The change journal's writer (FilterLogUpdater.cpp) ---
constexpr const char* kJournalPrepareFailed = "Failed to prepare filter log";
// The journal texts with two arguments take the number first and the message second; a caller that
// changes from one text to another can keep its argument order.
constexpr const char* kJournalOpenFailed = "Failed to open filter log (%d: %s)";
constexpr const char* kJournalCommitFailed = "Failed to commit filter log (%d: %s)";
constexpr const char* kJournalAddFileFailed = "Failed to add file to filter log (%d: %s)";
constexpr const char* kJournalAddOperationFailed = "Failed to add filter log entry (%d: %s)";
constexpr const char* kJournalClearFailed = "Failed to clear file changes database (%d: %s)";
constexpr const char* kJournalClearChangesFailed = "Failed to clear file changes (%d: %s)";
constexpr const char* kJournalPurgeFailed = "Failed to clear state on synchronized files (%d: %s)";
constexpr const char* kJournalVacuumFailed = "Failed to vacuum changes database (%d: %s)";

// --- The change-log parser (ParseFilterLog.cpp) ---
constexpr const char* kParseOpenFailed = "Failed to open filter log %s for parsing: %d";
constexpr const char* kParseReadFailed = "Failed to read filter log %s: %d";
constexpr const char* kParseUpdateFailed = "Failed to update filter log: %s";
constexpr const char* kParseDatabaseFailed = "Failed to use filter distil log: %s";
constexpr const char* kParseInvalidLine = "Invalid filter log line: %s";
constexpr const char* kParseBlind = "Filter blind from fresh install or improper shutdown";
constexpr const char* kParseShutdownError = "Filter error (from previous shutdown): 0x%08x";
// The two texts with a status take two codes, the plain shutdown error above takes one. Choosing
// another constant therefore means changing the argument list as well.
constexpr const char* kParseShutdownWarningWithStatus = "Filter warning (from previous shutdown): 0x%08x, 0x%08x";
constexpr const char* kParseShutdownErrorWithStatus = "Filter error (from previous shutdown): 0x%08x, 0x%08x";
constexpr const char* kParseInvalidErrorMarker = "Invalid filter log error message: %s";
constexpr const char* kParseErrorMarker = "Error message in filter log: 0x%08x, 0x%08x.";
constexpr const char* kParseUnknownOperation = "Unknown filter log operation: %s";
constexpr const char* kParseInvalidWriteEntry = "Invalid filter log write entry: %s";
constexpr const char* kParseInvalidWriteParam = "Invalid filter log write param: %s";
// Takes only a count, not the offending text, unlike the line for a single invalid param above.
constexpr const char* kParseMoreInvalidWriteParams = "%d more invalid filter log write params.";
constexpr const char* kParseInvalidTruncateEntry = "Invalid filter log truncate entry: %s";
constexpr const char* kParseInvalidTruncateParam = "Invalid filter log truncate param: %s";

}  // namespace changes_text
