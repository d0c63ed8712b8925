// Token privileges.
#pragma once

#include "platform/scoped.h"
#include "platform/security.h"

#include <wx/arrstr.h>
#include <wx/string.h>

bool IsPrivilegeEnabled(HANDLE token, const wchar_t* privilegeName);
// Adjusting succeeds also when the token does not hold the privilege;
// callers that must know confirm with IsPrivilegeEnabled.
[[nodiscard]] bool EnablePrivilege(HANDLE token, const wchar_t* privilegeName, bool enable);

// Enables privileges for one scope on the calling thread's token (the
// process token when the thread impersonates nobody) and switches off again,
// at its end, those it switched on. Used by one thread.
class PrivilegeHelper {
 public:
  PrivilegeHelper();
  ~PrivilegeHelper();
  PrivilegeHelper(const PrivilegeHelper&) = delete;
  PrivilegeHelper& operator=(const PrivilegeHelper&) = delete;

  // True when the privilege is on now: it was on already, or this object
  // switched it on (and switches it off again at its end). A privilege the
  // token does not hold can't be switched on: false, with a log line.
  [[nodiscard]] bool Acquire(const wchar_t* privilegeName);

 private:
  platform::ScopedHandle token_;
  wxArrayString enabled_;
};
