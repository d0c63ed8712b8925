// Path macros and the machine's special folders.
//
// Folder patterns are literal text and macros between percent signs:
// "%TEMP%\x", "%desktop%\Notes", "%alldrives%", "%program files%", registry
// references ("hklm\Software\X\Dir|C:\Default", with "%allkeys%" and
// "%allvaluenames%" for every sub-key or value name of a key) and, from
// Vista on, known-folder ids written as GUIDs without braces. "%%" stands
// for one percent sign. One pattern can stand for many paths: every user
// hive under HKEY_USERS, every fixed drive, every sub-key of a key.
//
// An expansion is two parallel lists: the paths, and for each path the name
// of the HKEY_USERS hive it came from (a SID text, ".DEFAULT", a *_Classes
// hive), empty for machine-wide values. A pattern combines the values of its
// macros per hive: one hive's values with the machine-wide ones, never two
// hives' values in one path; the hives of LocalSystem, LocalService and
// NetworkService are left out. A macro that nothing can expand makes the
// whole pattern yield nothing.
//
// Nothing is reported: missing keys, values and folders count as absent,
// with the calling thread's log silenced. Registry references nested in
// registry references, and environment values that name further variables,
// are followed only so deep (and never round in a circle); what lies beyond
// stays unexpanded. No state of its own: safe on any thread.
// GetKnownFolderPaths needs COM on the calling thread.
#pragma once

#include "common/foundation/PathSet.h"
#include "platform/shell.h"

#include <wx/arrstr.h>
#include <wx/string.h>

// The top-level entry point: the pattern's distinct paths in long form,
// without paths on removable, optical or network drives, and without UNC
// paths outside the admitted shares when a share set is given.
wxArrayString ExpandPathPattern(const wxString& pattern, const PathSet* admittedShares = nullptr);

// Appends the pattern's paths and their hive names; with dropDuplicates a
// path already in the list (compared case-sensitively) is not appended again.
// A pattern without macros is appended as it stands, "%%" included. Always
// true.
bool ExpandPathMacros(const wxString& pattern, wxArrayString& paths, wxArrayString& sids, bool dropDuplicates);

// The values of one macro (its name without the percent signs) and their
// hive names; false, with both lists empty, when nothing can expand it.
[[nodiscard]] bool ExpandMacro(const wxString& name, wxArrayString& values, wxArrayString& sids);

// Replaces each %NAME% in the text by the variable of the registry
// environment: the user's (HKEY_USERS\<sid>\Environment) when a hive name
// is given, then the machine's, then the variables every Windows system
// has (SystemRoot, SystemDrive, ProgramFiles, ALLUSERSPROFILE, USERPROFILE
// of a user ...). A name none of them has stays as it stands.
void ExpandRegistryEnvironment(wxString& text, const wxString& sid);

// The long path of a machine folder by its name ("program files", "common
// application data", "windows", ...); empty for a name it doesn't know or a
// folder the system has no path for.
wxString GetCommonFolderPath(const wxString& name);

// That shell folder ("desktop", "my documents", ...) of every user hive
// that has it.
wxArrayString GetShellFolderPaths(const wxString& name);

// A known folder's paths. With an empty sid: appends the folder of every
// user hive (or the machine's folder) to values and sids. With a sid: puts
// that hive's folder into singlePath. False for a folder the manager doesn't
// know or can't place.
[[nodiscard]] bool GetKnownFolderPaths(IKnownFolderManager* manager, REFKNOWNFOLDERID id, wxArrayString& values,
                                       wxArrayString& sids, const wxString& sid, wxString& singlePath);

// The value name under Explorer's "Shell Folders" key for a lower-case shell
// folder name ("my documents" is "Personal"); any other name unchanged.
wxString MapShellFolderName(const wxString& name);
