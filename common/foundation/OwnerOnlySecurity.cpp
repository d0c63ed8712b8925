/*
 * Copies the effective user's SID into a buffer, builds a one-entry access list from it, hangs
 * that list into a descriptor and the descriptor into the attributes, and marks the object valid
 * after the last step.
 */
#include "common/foundation/OwnerOnlySecurity.h"

#include "common/foundation/SharedSid.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/scoped.h"

std::vector<BYTE> EffectiveUserSid() {
  platform::ScopedHandle owner;
  // A thread that impersonates nobody has no token of its own, so the process token is read next.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, owner.Out()) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, owner.Out()))
    return {};
  const SharedSid user = GetTokenUserSid(owner.Get());
  if (user.IsNull() || !IsValidSid(user.Get())) return {};
  const BYTE* bytes = static_cast<const BYTE*>(user.Get());
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(user.Get()));
}

OwnerOnlySecurity::OwnerOnlySecurity(DWORD rights) {
  std::vector<BYTE> user = EffectiveUserSid();
  if (user.empty()) return;
  EXPLICIT_ACCESS_W access = {};
  access.grfAccessPermissions = rights;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user.data());
  const DWORD error = SetEntriesInAclW(1, &access, nullptr, &m_acl);
  if (error != ERROR_SUCCESS) {
    // SetEntriesInAclW returns its error without setting the last error, which callers read.
    SetLastError(error);
    return;
  }
  if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&m_descriptor, TRUE, m_acl, FALSE))
    return;
  m_attributes.nLength = sizeof m_attributes;
  m_attributes.lpSecurityDescriptor = &m_descriptor;
  m_attributes.bInheritHandle = FALSE;
  m_valid = true;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  // The descriptor points into this list, so the attributes must not be used after the object is
  // gone.
  if (m_acl) LocalFree(m_acl);
}
