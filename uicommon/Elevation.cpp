#include "uicommon/Elevation.h"

#include "common/foundation/SharedSid.h"
#include "common/foundation/SystemErrorLog.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "uicommon/OpenUrl.h"

#include <wx/tokenzr.h>

#include <vector>

namespace {

const char kElevator[] = "pkexec";
const char kElevationFailed[] = "Failed to perform UAC elevation";
const char kTokenOpenFailed[] = "Failed to open process token";

}  // namespace

// The process token's user is its effective uid, and uid 0 is the local
// system account: elevated means running as it.
bool NeedsElevation() {
  platform::ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) {
    LogSystemError(GetLastError(), kTokenOpenFailed);
    return false;
  }
  // Undeterminable elevation answers false without a word, as the callers
  // then carry on as they are.
  const SharedSid user = GetTokenUserSid(token.Get());
  const SharedSid system = SharedSid::CreateWellKnown(WinLocalSystemSid);
  if (user.IsNull() || system.IsNull()) return false;
  return user != system;
}

bool ShellExecuteElevated(HWND /*owner*/, const wxString& file, const wxString& parameters) {
  std::vector<wxString> argv = {kElevator, file};
  wxStringTokenizer words(parameters, " ", wxTOKEN_STRTOK);
  while (words.HasMoreTokens()) argv.push_back(words.GetNextToken());
  if (LaunchProgram(argv)) return true;
  // Logging may touch the last error; the caller gets the start's.
  const DWORD error = GetLastError();
  LogSystemError(error, kElevationFailed);
  SetLastError(error);
  return false;
}

bool RelaunchElevated(const wxString& file, const wxString& parameters) {
  return ShellExecuteElevated(nullptr, file, parameters);
}
