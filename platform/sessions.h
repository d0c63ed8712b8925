// The users' sessions: the last input of the caller's session
// (GetLastInputInfo) and of all sessions together, from systemd-logind
// over the system bus (its IdleHint and IdleSinceHintMonotonic).
//
// A session that is not idle had input just now; an idle one last had it
// when it became idle. A process outside every session (a system service,
// as session 0 is on Windows) has never seen input of its own: its last
// input is the system's start. Ticks are GetTickCount's.
#pragma once

#include "platform/types.h"

typedef struct tagLASTINPUTINFO {
  UINT cbSize;
  DWORD dwTime;
} LASTINPUTINFO, *PLASTINPUTINFO;

// The tick of the caller's session's last input. FALSE with
// ERROR_INVALID_PARAMETER for a null argument or a wrong cbSize; with the
// bus's error when the caller's session can't be asked about.
BOOL GetLastInputInfo(PLASTINPUTINFO info);

namespace platform {

// The tick of the latest input of any session (logind's own summary over
// them all) in *tick. The result is ERROR_SUCCESS, ERROR_SERVICE_NOT_ACTIVE
// when there is no system bus or no logind on it, or another error of the
// call; the last error is set to it as well.
DWORD GetLastInputTickOfAllSessions(DWORD* tick);

}  // namespace platform
