// System-error log lines: the text followed by " (error %ld: %s)" with a
// Win32 error code and the system's text for it, as the framework's own
// system-error log writes them on Windows. (On Linux the framework would
// describe the code as an errno value, which a Win32 code is not.)
#pragma once

#include "platform/types.h"

#include <wx/string.h>

// Logs an error line for the given Win32 code.
void LogSystemError(DWORD code, const wxString& text);

// The " (error %ld: %s)" suffix alone.
wxString SystemErrorSuffix(DWORD code);
