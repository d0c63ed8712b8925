/*
 * Formats Win32 error codes with their message text and logs them through wxLogError.
 */
#include "common/foundation/SystemErrorLog.h"

#include "platform/messages.h"

#include <wx/log.h>

wxString SystemErrorSuffix(DWORD code) {
  return wxString::Format(" (error %ld: %s)", static_cast<long>(code), wxString(platform::Win32ErrorMessage(code)));
}

// The text is passed as an argument, so percent signs in it aren't read as format directives.
void LogSystemError(DWORD code, const wxString& text) { wxLogError("%s", text + SystemErrorSuffix(code)); }
