// Files and directories that only their maker's user may open.
#pragma once

#include "platform/security.h"
#include "platform/types.h"

#include <vector>

// The SID of the calling thread's effective user, in binary: its
// impersonation token's, else the process's; empty when it can't be read.
std::vector<BYTE> EffectiveUserSid();

// Security attributes that give a new file or directory to the calling
// thread's user alone, with the rights given (GENERIC_READ | GENERIC_WRITE
// for a file, GENERIC_ALL for a directory): mode 0600 or 0700. Get() is
// null when they could not be built (the last error tells why).
class OwnerOnlySecurity {
 public:
  explicit OwnerOnlySecurity(DWORD rights);
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  LPSECURITY_ATTRIBUTES Get() { return m_valid ? &m_attributes : nullptr; }

 private:
  PACL m_acl = nullptr;
  SECURITY_DESCRIPTOR m_descriptor = {};
  SECURITY_ATTRIBUTES m_attributes = {};
  bool m_valid = false;
};
