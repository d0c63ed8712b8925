// The log texts of the restore run, grouped by the file that writes them.
// They are the system's own lines: a text changes only with what the log's
// readers expect of it.
#pragma once

namespace restore_text {

// The restores thread: a request's keys and its requester (RestoresThread).
constexpr char kNoEncryption[] = "Unable to restore files when encryption isn't set.";
constexpr char kUnknownRequester[] =
    "Restore id %lld refused: the user who queued it (%s) is not known on this machine.";
constexpr char kAskerRights[] =
    "Restore id %lld names %s as its requester and was asked for by uid %u: it runs with the rights of uid %u.";
constexpr char kUnreadableKey[] = "The key queued with a restore is not Base64; the account's keys are tried.";

// One restore run: its start, its passes and its end (RestoreAgent).
constexpr char kStarting[] = "Starting restore id %lld";
constexpr char kRestoresOff[] =
    "Restore id %lld refused: neither the configurator's restores nor the shell's folder of backups is turned on.";
constexpr char kShareFailed[] = "Can't connect destination share(s); restore canceled";
constexpr char kFailedWithCode[] = "Restore failed with code 0x%08x";
constexpr char kRetrying[] = "%d files for restore skipped; retrying.";
constexpr char kSkipped[] = "%d files for restore skipped.";
constexpr char kPartial[] = "Restore id %lld is partial: %d of %d files restored, the others skipped.";
// The closing line of a restore: a success alone says "completed".
constexpr char kCompleted[] = "Restore completed.";
constexpr char kEndedStopped[] = "Restore id %lld stopped (%d): %d of %d files restored.";
constexpr char kEndedFailed[] = "Restore id %lld failed with code 0x%08x: %d of %d files restored.";

// One batch's files decoded and placed (RestoreDownload).
constexpr char kNoRequesterRights[] = "Unable to take the rights of user %s to restore %s";
constexpr char kNotDecrypted[] = "No key decrypts %s: it is not restored, and its target stays as it is.";

}  // namespace restore_text
