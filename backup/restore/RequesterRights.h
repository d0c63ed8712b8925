// The rights of the user who asked for a restore, taken on by the calling
// thread for the life of the object. Unless that user is an administrator,
// the thread impersonates the user, so that every file-system call it makes
// meanwhile is checked against what the user may do; an administrator's
// restore keeps the service's own rights, since it may restore for others.
// The user is named by SID, as the restore queue names its requester.
#pragma once

#include <wx/string.h>

class RequesterRights {
 public:
  explicit RequesterRights(const wxString& requesterSid);
  ~RequesterRights();
  RequesterRights(const RequesterRights&) = delete;
  RequesterRights& operator=(const RequesterRights&) = delete;

  // False when the rights could not be taken (no account has the SID, or
  // the impersonation failed): nothing may be written then.
  bool Ok() const { return m_ok; }

 private:
  bool m_ok = false;
  bool m_impersonating = false;
};

// Whether the user the SID names counts as an administrator; false for a
// SID no account has.
bool IsAdministratorSid(const wxString& sid);
