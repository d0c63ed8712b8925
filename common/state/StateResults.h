// The result codes of the local state stores: what the adding operations of
// the scan cache return, and what a requester of a restore sees in the
// result column of its request besides the run's own codes.
#pragma once

#include <cstdint>

namespace state_result {

constexpr int32_t kResultOk = 0;
// The result column of an unfinished request (a file restore or a
// system-state restore that has none yet).
constexpr int32_t kResultPending = -1;
// The restore request is gone.
constexpr int32_t kResultRequestGone = -3;
// Any other database error of the scan cache (a lock held too long).
constexpr int32_t kResultDatabaseFailed = -4;
// The wait for a restore was stopped by its requester.
constexpr int32_t kResultStopped = -9;
// The scan cache's file can't be opened or is read-only (engine codes 14
// and 8), or the cache is closed.
constexpr int32_t kResultCannotWrite = static_cast<int32_t>(0xFF000004u);

// Results of the restore run that the programs showing restores tell apart
// from a failed batch: after every retry some files were still skipped and
// none was restored, or some were (a partial restore, never recorded as 0);
// a request refused because neither the configurator's restores nor the
// shell's folder of backups is turned on (never recorded as kResultStopped,
// which the waiting programs take for their own cancel); a request refused
// because the user who queued it can't be told, so it can't be given that
// user's rights.
constexpr int32_t kResultNoneRestored = static_cast<int32_t>(0xfff00004u);
constexpr int32_t kResultRequesterUnknown = static_cast<int32_t>(0xfff00006u);
constexpr int32_t kResultPartial = static_cast<int32_t>(0xfff00007u);
constexpr int32_t kResultRestoresOff = static_cast<int32_t>(0xfff00008u);

// Results of CheckStateDatabase (StateDatabase.h).
enum StateDatabaseCheck {
  // The file could not be read or changed now (locked past the busy
  // time-out, an I/O error, a full disk, no data directory); it was left as
  // it is.
  kResultStateDatabaseUnavailable = -1,
  // The file lacks a base table, the engine finds it damaged, or an upgrade
  // statement failed on what it holds.
  kResultStateDatabaseInvalid = 0,
  // The file has no file_states table (a new, empty file).
  kResultStateDatabaseEmpty = 1,
  // The file has the current schema (after any upgrades it needed).
  kResultStateDatabaseCurrent = 2,
};

}  // namespace state_result
