/*
 * Settles what the calling thread may do from a token made for the requester's SID. The
 * administrator test on that token chooses between keeping the thread's current rights and
 * impersonating, and a failure at any step leaves Ok() false.
 */
#include "backup/restore/RequesterRights.h"

#include "common/foundation/SharedSid.h"
#include "platform/scoped.h"
#include "platform/security.h"

namespace {

// Whether the token's user is a member of the administrators' group;
// false when that can't be told.
bool Administrator(HANDLE token, bool& administrator) {
  const SharedSid administrators = SharedSid::CreateWellKnown(WinBuiltinAdministratorsSid);
  if (administrators.IsNull()) return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(token, administrators.Get(), &member)) return false;
  administrator = member != FALSE;
  return true;
}

}  // namespace

RequesterRights::RequesterRights(const wxString& requesterSid) {
  const platform::ScopedHandle token(platform::CreateUserTokenOfSid(requesterSid.ToStdWstring()));
  if (!token.Valid()) return;
  bool administrator = false;
  // Membership that can't be told is a refusal here, not taken as an ordinary user.
  if (!Administrator(token.Get(), administrator)) return;
  if (administrator) {
    m_ok = true;
    return;
  }
  m_impersonating = ImpersonateLoggedOnUser(token.Get()) != FALSE;
  m_ok = m_impersonating;
}

RequesterRights::~RequesterRights() {
  // RevertToSelf acts on the calling thread, so the object must be destroyed on the thread that
  // created it.
  if (m_impersonating) RevertToSelf();
}

bool IsAdministratorSid(const wxString& sid) {
  const platform::ScopedHandle token(platform::CreateUserTokenOfSid(sid.ToStdWstring()));
  bool administrator = false;
  return token.Valid() && Administrator(token.Get(), administrator) && administrator;
}
