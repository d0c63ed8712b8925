// The reader of the change monitor's closed log files: each line becomes a
// row of the change journal (changes.dat, through FilterLogUpdater), and
// the scan cache's content lists follow the files created, renamed and
// deleted.
//
// The log is UTF-16 little-endian text without a byte-order mark, one
// record per line, each line ended by a line feed (a carriage return is
// kept as part of the line). A line's fields are separated by "|" (by ":"
// in a line without "|"):
//
//   time|volume|path|KEYWORD|parameters      an operation on a file
//   time|STARTUP|QVR|error code|status       a marker of the monitor
//
// The time is decimal, in 100-ns units since 1601 UTC; the volume is the NT
// device name; marker codes are hexadecimal. Operations: CREATE, RENAME
// (with the old name; the CREATE of the new name follows), DELETE,
// WRITE|hhhhhhhh-llllllll/nnnnnnnn (offset high, low, length, all hex;
// "/kind" may follow), TRUNCATE and SETVALID|hhhhhhhh-llllllll/HHHHHHHH-LLLLLLLL
// (old and new size), SECTION_SYNC. Markers: STARTUP, SHUTDOWN, ERROR.
//
// A whole log file is one transaction of one journal writer, which holds
// the change-journal lock for the whole parse.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdint>

// Whether the paths of created and changed files are put into the file
// system's own letter case and long names before they are journaled, for
// monitors that report them as the program that opened the file spelt
// them. The log-processing thread sets it when it starts; until then it is
// on, as on a fresh install.
extern std::atomic<bool> fixFilterCase;

// Parses the log at the path into the journal. Returns 0 or one of the
// pass results of ChangesResults.h (changes_result::): kResultDriverError
// (an error marker or a SHUTDOWN with an error), kResultLogUnreadable,
// kResultBlind (a STARTUP without a SHUTDOWN before it; blindTime then
// holds that line's time), kResultJournalUnavailable,
// kResultJournalWriteFailed (changes.dat has been deleted; the scan cache is
// not touched) or kResultOutOfMemory.
// shutdownSeen carries the state of the markers from one file to the next
// when the caller passes the same flag on.
//
// A SHUTDOWN counts (the next STARTUP is no blind one) only when the
// monitor stopped at or after the service's stop for the machine's
// shutdown (state shutdownstoptime, read once a parse): a monitor stopped
// alone missed what changed until it started again. The first start after
// that recorded stop uses it up (the state goes back to 0) once its log is
// done with.
[[nodiscard]] int32_t ParseFilterLog(const wxString& path, int64_t& blindTime, bool& shutdownSeen);
