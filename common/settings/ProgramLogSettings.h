// The program log and the crash handler as the programs start them: where
// the log and the crash reports go and how much is logged come from the
// settings (the data directory, the options loglevel and crashdumptype),
// read here and handed to the log below.
#pragma once

#include <wx/string.h>

// Opens the program log and makes it the process's log: waits up to 30
// seconds for the data directory, opens (or creates) the log file, puts a
// wxLogWin32 and the filter in front of it as the active targets, sets the
// log level from the option loglevel (logging "Changing log level to %d"
// when it differs from 3) and the time stamp, and enables verbose messages.
// The options section must exist. When the file can't be opened the error
// goes to the framework's current target and logging goes on there. False
// only when the data directory never became known.
[[nodiscard]] bool InitLogging();

// Trims the program log in the data directory (RotateLog of the log).
void RotateLog();

// The path of a program's crash report in the data directory:
// "<data>\<prefix><program>-<version>.dmp" with the version's parts joined
// by "_", for `program` "backup", "configurator" or "stat".
wxString MakeCrashDumpPath(const wxString& program);

// Installs the crash handler for a report at `dumpPath`, of the dump type
// the option crashdumptype names. The options section must exist.
void InstallCrashHandler(const wxString& dumpPath, bool showMessage);
