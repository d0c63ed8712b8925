// Administrative rights for the programs that write machine-wide settings.
// Rights come from running as root: a program started by an ordinary user
// starts itself again through pkexec, whose polkit prompt asks the user's
// consent, so no owner window of ours is needed for it. The start goes
// through OpenUrl's launcher as an argument vector, never a shell, and
// without waiting for the new program; tests swap the launcher for one that
// records what it was given.
#pragma once

#include "platform/types.h"

#include <wx/string.h>

typedef struct HWND__* HWND;

// True when the process does not run as root (its effective uid is not 0);
// false when that cannot be told (a token that can't be opened is logged).
bool NeedsElevation();

// Starts the program as root through pkexec, with the parameters text (empty
// for none) split at blanks into its arguments: the callers pass "/firstboot"
// or "/proxydialog <handle>", which hold no quoted words. The owner is
// unused, since pkexec's agent shows the prompt itself. False when the start
// failed; that is logged, and the last error stays the one the failed start
// left.
bool ShellExecuteElevated(HWND owner, const wxString& file, const wxString& parameters);

// The same start for a program without a window of its own yet.
bool RelaunchElevated(const wxString& file, const wxString& parameters);
