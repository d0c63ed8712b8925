// The log texts of the local state stores, grouped by the store that writes
// them. They stay in one place so that the stores can be compiled in one
// batch, and the tests look for them in the log by their exact text.
#pragma once

namespace state_text {

// --- The backup-time hashes (BackupTimeHashStore.cpp) ---
constexpr const char* kHashOpenFailed = "Backuptime hash DB error: %d, %s";
// The conversions are printf-style and nothing in a plain const char* checks the arguments, so
// each caller must pass them in the order and width the text names. Here that is an int code and
// then a C string; swapped, the code would be read as a pointer.
constexpr const char* kHashAddFailed = "Failed to add backuptime hash: %d, %s";
constexpr const char* kHashFindFailed = "Failed to look up backuptime hash: %d, %s";

// --- The change journal's read side (ChangesDatabase.cpp) ---
constexpr const char* kJournalOpenFailed = "Unable to open changed db: %s";
// This text is identical to kJournalFileChangesFailed, so a log line with it doesn't tell which of
// the two queries failed, and a test that looks for one also accepts the other.
constexpr const char* kJournalChangedFilesFailed = "Failed to get changed files (%d: %s)";
constexpr const char* kJournalFilesOfTypeFailed = "Failed to get files (%d: %s)";
constexpr const char* kJournalFileChangesFailed = "Failed to get changed files (%d: %s)";
constexpr const char* kJournalLastChangeTimeFailed = "Failed to get mtime from filter (%d: %s)";

// --- The file states (FileStateStore.cpp) ---
constexpr const char* kFileStateOpenFailed = "Failed to open file-state db (%d: %s)";
// Takes the message alone, while most texts of this group take a code first. Passing a code here
// as well would print the code through %s.
constexpr const char* kFileStateCloseFailed = "Failed to close the state db: %s";
constexpr const char* kFileStateRetrieveFailed = "Failed to retrieve file state (%d: %s)";
constexpr const char* kFileStateChangeFailed = "Failed to change file states (%d: %s)";
constexpr const char* kFileStateSetTimesFailed = "Failed to set file states and patch times (%d: %s)";
constexpr const char* kFileStateRemoveFailed = "Failed to remove file state (%d: %s)";
constexpr const char* kFileStateResetFailed = "Failed to reset file states (%d: %s)";
constexpr const char* kFileStateGetRdiffFailed = "Failed to retrieve rdiff stream (%d: %s)";
constexpr const char* kFileStateSetRdiffFailed = "Failed to set rdiff stream (%d: %s)";
constexpr const char* kFileStateVacuumFailed = "Failed to vacuum file states (%d: %s)";
constexpr const char* kFileStateSyncRollbackFailed = "Failed to rollback syncronization: %s";
constexpr const char* kFileStateSyncFailed = "Failed to synchronize file states (%d: %s)";
// Reports progress, not a failure. %llu takes a 64-bit unsigned value and %u a 32-bit one; a
// narrower variable in the first place needs a cast, because a variadic call doesn't widen an int
// to 64 bits.
constexpr const char* kFileStateRebasing = "Rebasing %s due to manifest rollback (%llu, %u).";
// %d takes an int, so a size_t count from a container has to be cast on a 64-bit build.
constexpr const char* kFileStateMoreRebased = "%d more files rebased due to manifest rollback.";

// --- The history of runs (HistoryStore.cpp) ---
constexpr const char* kHistoryOpenFailed = "Failed to open history: %s";
constexpr const char* kHistoryLoadFailed = "Failed to load history details: %s";
// Differs from kHistoryLoadFailed only by the missing word "details". A search for "Failed to load
// history" finds both; the colon straight after "history" singles this one out.
constexpr const char* kHistoryCountFailed = "Failed to load history: %s";
constexpr const char* kHistoryFlagFailed = "Failed to mark history entries as reported (%d: %s)";
constexpr const char* kHistorySaveFailed = "Failed to save history (%d: %s)";
constexpr const char* kHistoryBackupDetailsFailed = "Failed to load backup history details: %s";
constexpr const char* kHistoryRestoreDetailsFailed = "Failed to load restore history details: %s";
constexpr const char* kHistoryClearFailed = "Failed to clear history (%d: %s)";
constexpr const char* kHistoryRegisterFailed = "the function FindLastSlash could not be registered";

// --- The restore queue (RestoreStore.cpp) ---
constexpr const char* kRestoreOpenFailed = "Failed to open state db for restores: %s";
constexpr const char* kRestoreBeginFailed = "Error starting restore request: %s";
constexpr const char* kRestoreAddFileFailed = "Error requesting restore file: %s";
constexpr const char* kRestoreEndFailed = "Error completing restore request: %s";
constexpr const char* kRestorePendingFailed = "ErrorA  retrieving restore information: %s";
// The restore id is printed as a 64-bit signed value; an int passed here must be cast to long long
// first.
constexpr const char* kRestoreNoMachineRow = "Unable to retrieve machine id for restore %lld";
constexpr const char* kRestoreStartFailed = "Error retrieving restore information: %s";
// Takes no arguments: this is the case where the update matched no row, so there is no engine
// message to add. kRestoreFileMarkedTwice is for more than one matched row, and
// kRestoreFilesFailed for an error with a message.
constexpr const char* kRestoreFileNotFound = "Error marking restore file complete didn't find restore file.";
constexpr const char* kRestoreFileMarkedTwice = "Marking restore file complete marked multiple files as complete.";
constexpr const char* kRestoreFilesFailed = "Error marking restore file complete: %s";
constexpr const char* kRestoreStatisticsNotFound = "Error saving restore SLA information didn't find restore.";
constexpr const char* kRestoreStatisticsFailed = "Error saving restore SLA information: %s";
// The same three outcomes as for a single file, now for the whole restore: no row here, several
// rows in kRestoreCompletedTwice, an error in kRestoreCompleteFailed.
constexpr const char* kRestoreCompleteNotFound = "Error marking restore complete didn't find restore.";
constexpr const char* kRestoreCompletedTwice = "Marking restore complete marked multiple restores as complete.";
constexpr const char* kRestoreCompleteFailed = "Error marking restore complete: %s";
constexpr const char* kRestoreCheckFailed = "Error checking restore status: %s";
// The name comes first and the number last in this text and the next two, the reverse of the "(%d:
// %s)" texts, so a call copied from one of those needs its arguments reordered.
constexpr const char* kRestoreOpenFileFailed = "Unable to open file to set metadata for %s: %d";
constexpr const char* kRestoreAttributesFailed = "Unable to set file attributes for %s: %d";
constexpr const char* kRestoreTimesFailed = "Unable to update timestamps for %s: %d";
// Failures of the store's own, reported through the texts above.
constexpr const char* kRestoreRequestAlreadyOpen = "a restore request is already open";
// Has no conversions, so it can be passed as it stands for the %s of another text. With
// kRestoreAddFileFailed the line reads "Error requesting restore file: no restore request is
// open".
constexpr const char* kRestoreNoRequestOpen = "no restore request is open";
// Unlike the two reasons above, this one has a conversion of its own and must be formatted before
// it is passed on as a %s argument; passed raw, the log would show a literal "%u".
constexpr const char* kRestoreNoRequester = "the queuing user's identity can't be read (%u)";

// --- The scan cache (ScanCache.cpp) ---
constexpr const char* kScanCacheOpenFailed = "Failed to open scan cache (%d: %s)";
// Shares its start with kScanCacheOpenFailed and kScanCacheCouldNotCreate. A search for "Failed to
// open scan cache" finds all three, so a test for one case needs the text after it too.
constexpr const char* kScanCacheDidNotValidate = "Failed to open scan cache: db didn't validate.";
constexpr const char* kScanCacheCouldNotCreate = "Failed to open scan cache: couldn't create db.";
constexpr const char* kScanCacheInvalid = "Invalid scan cache (%d: %s)";
constexpr const char* kScanCacheInitializeFailed = "Failed to initialize scan cache (%d: %s)";
constexpr const char* kScanCacheNotOpen = "Scan cache is not open (%s)";
constexpr const char* kScanCacheRollbackFailed = "Unable to rollback set contents transaction: %s";
// The name of the contents goes before the code in the add, remove and load texts: string, int,
// string. An int in the first place would be dereferenced as a pointer.
constexpr const char* kScanCacheAddFailed = "Failed to add to %s contents (%d: %s)";
constexpr const char* kScanCacheRemoveFailed = "Failed to remove from %s contents (%d: %s)";
constexpr const char* kScanCacheLoadFailed = "Failed to load %s contents (%d: %s)";
constexpr const char* kScanCacheInvalidateFailed = "Failed to invalidate cached sets (%d: %s)";
constexpr const char* kScanCacheWatchedUpdateFailed = "Failed to update VSS watched path list (%d: %s)";
constexpr const char* kScanCacheWatchedLoadFailed = "Failed GetVssWatchedPaths (%d: %s)";
constexpr const char* kScanCacheVssFilesUpdateFailed = "Failed to update VSS file list: %d, %s";
// The set's name comes before the code. The text departs from kScanCacheVssFilesUpdateFailed after
// "list", where that one has a colon and this one "for set".
constexpr const char* kScanCacheVssSetFilesUpdateFailed = "Failed to update VSS file list for set %s: %d, %s";
constexpr const char* kScanCacheVssFilesLoadFailed = "Failed GetVssFilesInBackupSet (%d: %s)";

// --- The manifest (SqliteManifest.cpp) ---
constexpr const char* kManifestOpenFailed = "Unable to open db manifest: %s";
constexpr const char* kManifestCloseFailed = "Unable to close db manifest (potential memleak): %s";
constexpr const char* kManifestChecksumNotLatest = "Invalid GetPatchInfo request for checksum and not the latest patch.";
// Takes the file, a 64-bit value and then the message. kManifestPatchLinesFailed has no middle
// value, so the two argument lists can't be exchanged.
constexpr const char* kManifestPatchInfoFailed = "Error retrieving patch line for %s at %lld: %s";
constexpr const char* kManifestPatchLinesFailed = "Error retrieving patch lines for %s: %s";
constexpr const char* kManifestLookupFailed = "Failed to look up file in manifest: %s";
constexpr const char* kManifestRebaseFailed = "Failed to determine files that need to be rebased: %s";
constexpr const char* kManifestLatestTimesFailed = "Failed to read the latest backup times: %s";
constexpr const char* kManifestClearFailed = "Unable to clear manifest: %s";
// The key and the message are both strings, so swapping them compiles and only garbles the log.
// Neither may be null, since %s with a null pointer is undefined in standard C.
constexpr const char* kManifestSetUserFailed = "Unable to set user info key %s: %s";
constexpr const char* kManifestFolderChildrenFailed = "Failed to get folder children of %s: %s";
constexpr const char* kManifestFileChildrenFailed = "Error getting file children of %s: %s";
constexpr const char* kManifestRecursiveChildrenFailed = "Error getting recursive children of %s at %lld: %s";
constexpr const char* kManifestFindFilesFailed = "Error searching for pattern '%s'  %s";
// Failures of queries that no caller reports itself.
constexpr const char* kManifestBackupTimesFailed = "Failed to get backup times from manifest: %s";
constexpr const char* kManifestFolderExistsFailed = "Failed to look up folder %s in manifest: %s";
constexpr const char* kManifestRootsFailed = "Failed to get roots of manifest: %s";
// The reason an open fails before the engine is asked.
constexpr const char* kManifestNoDataDirectory = "the data directory is not known";
// The adding of files.
constexpr const char* kManifestAddFileFailed = "Unable to add file '%s' (%lld) to manifest (%d): %s";
// Carries only the message. Because kManifestAddFileFailed puts the name between "file" and "to
// manifest", a search for this text's wording doesn't find that one.
constexpr const char* kManifestAddFilesFailed = "Unable to add file to manifest: %s";

// --- The manifest stream's load (SqliteManifestStream.cpp) ---
constexpr const char* kManifestLoadStartingDelete = "Starting delete...";
constexpr const char* kManifestLoadDeleteComplete = "Delete complete %d ms";
// Both figures are ints, so only their order tells them apart: the net time first, then the parse
// time.
constexpr const char* kManifestLoadParseTimes = "Manifest parse: %d ms net, %d ms parse";
constexpr const char* kManifestLoadUnexpectedEnd = "Unexpected end-of-manifest";
constexpr const char* kManifestLoadLineTooLong = "Manifest line too long (%d)";
constexpr const char* kManifestLoadUnknownSection = "Unknown manifest section '%s' (%d)";
constexpr const char* kManifestLoadDuplicateFile = "Found duplicate file '%s' in manifest (%d)";
constexpr const char* kManifestLoadDanglingPatchLine = "Dangling patchline after file record sum (%d)";
constexpr const char* kManifestLoadInvalidPatchLine = "Invalid patchline (%d)";
// The sum is printed as text, which also works for one that isn't a number;
// kManifestLoadIncorrectRecordSum prints two numeric sums instead.
constexpr const char* kManifestLoadInvalidRecordSum = "Invalid file record sum '%s' (%d)";
// %08x pads to eight lowercase hex digits, so 0x1A2B appears as 00001a2b. The sum before the word
// "expected" is the mismatching one, the sum after it the expected one; both are unsigned 32-bit
// values.
constexpr const char* kManifestLoadIncorrectRecordSum = "Incorrect file record checksum (%08x expected %08x) for file '%s' (%d)";
// The timestamp is a 32-bit unsigned value here, so a 64-bit time has to be narrowed before the
// call.
constexpr const char* kManifestLoadDuplicateTimestamp = "Found duplicate timestamp %u for file '%s' (%d)";
// The message comes before the number, and the text ends with its own newline, unlike the others
// in this header.
constexpr const char* kManifestLoadImportFailed = "Error importing manifest: %s (%d)\n";
// A bare reason without conversions; as the message of kManifestLoadImportFailed with 12 it gives
// "Error importing manifest: out of memory (12)".
constexpr const char* kManifestLoadOutOfMemory = "out of memory";

// --- The state database's check and clearing (StateDatabase.cpp) ---
constexpr const char* kStateDbInvalid = "Invalid state database: %d, %s";
// Starts like kStateDbInvalid; the comma instead of the colon tells them apart in a search.
constexpr const char* kStateDbClearing = "Invalid state database, clearing";
constexpr const char* kStateDbClearFailedWith = "Failed to clear state database: %s";
// This is the beginning of kStateDbClearFailedWith without the reason, so a search for it also
// matches lines written with that text.
constexpr const char* kStateDbClearFailed = "Failed to clear state database";
constexpr const char* kStateDbDeleteFailed = "Failed to delete corrupt state db";
constexpr const char* kStateDbDeleted = "Deleted corrupt state db";

// --- The system-state restore records (VssRestoreStore.cpp) ---
constexpr const char* kVssRestoreOpenFailed = "Could not open VSS restore DB (%d: %s)";
constexpr const char* kVssRestoreQueueFailed = "Failed to build VSS restore request (%d: %s)";
// Prints the rejected id itself and no engine code or message, unlike the other texts of this
// group.
constexpr const char* kVssRestoreInvalidId = "Invalid vssRestoreId: %lld";
constexpr const char* kVssRestoreBeginFailed = "BeginVssRestore error (%d: %s)";
constexpr const char* kVssRestoreFinishFailed = "FinishVssRestore error (%d: %s)";
constexpr const char* kVssRestoreStatusFailed = "GetSetRestoreStatus error (%d: %s)";
constexpr const char* kVssRestoreLastInfoFailed = "GetLastRestoreInfo error (%d: %s)";
constexpr const char* kVssRestoreRemoveFailed = "RemoveDeletedRestoreInfo error (%d: %s)";

}  // namespace state_text
