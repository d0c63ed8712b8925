// The layer's failure exits: each sets the thread's last error and returns
// what the failing call hands back, so that every "fail with this code"
// path is one statement and reads the same across the layer.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

namespace platform {

// FALSE, for the calls that answer with a BOOL.
inline BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// `failure` (null, INVALID_HANDLE_VALUE, 0, false ...), for the calls that
// answer with something else.
template <typename Result>
Result FailWith(DWORD error, Result failure) {
  SetLastError(error);
  return failure;
}

// The code itself, for the calls whose result is their error as well as the
// last error (the WNet functions); NO_ERROR passes through the same way.
inline DWORD FailWithCode(DWORD error) {
  SetLastError(error);
  return error;
}

// FALSE with the last error mapped from errno.
inline BOOL FailWithErrno() {
  SetLastErrorFromErrno();
  return FALSE;
}

}  // namespace platform
