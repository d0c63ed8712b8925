/*
 * Connects the program log and the crash handler to the settings: each function looks up a path,
 * the level or the dump type and hands it to the code that does the work.
 */
#include "common/settings/ProgramLogSettings.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/ProgramLog.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"

bool InitLogging() {
  // The source holds functions, not values, so the log can ask again while the data directory
  // isn't known yet.
  ProgramLogSource source;
  source.dataDirectory = [] { return GetDataFilePath(kDataDirectory); };
  source.logPath = [] { return GetDataFilePath(kDataProgramLog); };
  source.logLevel = GetLogLevel;
  return InitLogging(source);
}

void RotateLog() { RotateLog(GetDataFilePath(kDataProgramLog)); }

wxString MakeCrashDumpPath(const wxString& program) {
  const wxString directory = GetDataFilePath(kDataDirectory);
  // Without a data directory there is no path; formatting one anyway would name a file at the
  // drive's root.
  if (directory.empty()) return wxString();
  return wxString::Format("%s\\%s%s-%s.dmp", directory, wxString(GetOemCodeName()), program,
                          FormatProductVersion("_", false));
}

void InstallCrashHandler(const wxString& dumpPath, bool showMessage) {
  InstallCrashHandler(dumpPath, showMessage, GetCrashDumpType());
}
