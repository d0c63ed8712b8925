#include "common/foundation/SharedSid.h"

#include "common/foundation/CompatApi.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/scoped.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

// The SID belongs to the holder from its construction on; the last handle
// that lets go of the holder frees both.
struct SharedSid::Holder {
  explicit Holder(PSID localSid) : sid(localSid) {}
  ~Holder() { LocalFree(sid); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  std::atomic<int32_t> count{1};
  PSID const sid;
};

SharedSid::SharedSid() : holder_(nullptr) {}

SharedSid::SharedSid(const wxString& text) : holder_(nullptr) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text.wc_str(), &sid)) return;
  *this = Adopt(sid);
}

SharedSid::SharedSid(PSID sid) : holder_(nullptr) {
  if (!sid || !IsValidSid(sid)) return;
  const DWORD length = GetLengthSid(sid);
  platform::LocalMemory<> copy(LocalAlloc(LMEM_FIXED, length));
  if (!copy || !CopySid(length, copy.get(), sid)) return;
  *this = Adopt(copy.release());
}

SharedSid::SharedSid(const SharedSid& other) : holder_(other.holder_) {
  // Relaxed is enough: the new handle comes from one that holds a count, so
  // the holder can't go away meanwhile.
  if (holder_) holder_->count.fetch_add(1, std::memory_order_relaxed);
}

SharedSid& SharedSid::operator=(const SharedSid& other) {
  // Counting the new holder first keeps self-assignment from freeing it;
  // `other` may be this very handle, so its holder is read before the
  // release clears ours.
  Holder* const holder = other.holder_;
  if (holder) holder->count.fetch_add(1, std::memory_order_relaxed);
  Release();
  holder_ = holder;
  return *this;
}

SharedSid::~SharedSid() { Release(); }

void SharedSid::Release() {
  // acq_rel: the handle that frees the SID must come after every other
  // handle's last use of it.
  if (holder_ && holder_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_ptr<Holder> last(holder_);
  }
  holder_ = nullptr;
}

SharedSid SharedSid::Adopt(PSID localSid) {
  platform::LocalMemory<> owned(localSid);
  SharedSid result;
  try {
    result.holder_ = std::make_unique<Holder>(localSid).release();
    owned.release();
  } catch (const std::bad_alloc&) {
    // The SID is freed with `owned`; the handle stays null.
  }
  return result;
}

SharedSid SharedSid::CreateWellKnown(WELL_KNOWN_SID_TYPE type) {
  DWORD size = 0;
  if (CompatCreateWellKnownSid(type, nullptr, nullptr, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return SharedSid();
  platform::LocalMemory<> sid(LocalAlloc(LMEM_FIXED, size));
  if (!sid || !CompatCreateWellKnownSid(type, nullptr, sid.get(), &size)) return SharedSid();
  return Adopt(sid.release());
}

PSID SharedSid::Get() const { return holder_ ? holder_->sid : nullptr; }

bool SharedSid::operator==(const SharedSid& other) const {
  if (holder_ == other.holder_) return true;
  if (!holder_ || !other.holder_) return false;
  const DWORD length = GetLengthSid(holder_->sid);
  return length == GetLengthSid(other.holder_->sid) && std::memcmp(holder_->sid, other.holder_->sid, length) == 0;
}

BOOL CopySidFromString(PSID buffer, DWORD* size, const wchar_t* text) {
  PSID converted = nullptr;
  if (!ConvertStringSidToSidW(text, &converted)) return FALSE;
  const platform::LocalMemory<> sid(converted);
  const DWORD length = GetLengthSid(sid.get());
  if (*size < length) {
    *size = length;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (!CopySid(*size, buffer, sid.get())) return FALSE;
  *size = length;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SharedSid GetTokenUserSid(HANDLE token) {
  DWORD needed = 0;
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return SharedSid();
  platform::LocalMemory<> information(LocalAlloc(LMEM_FIXED, needed));
  if (!information || !GetTokenInformation(token, TokenUser, information.get(), needed, &needed))
    return SharedSid();
  return SharedSid(static_cast<TOKEN_USER*>(information.get())->User.Sid);
}

SharedSid GetThreadUserSid() {
  platform::ScopedHandle token;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, token.Out())) return SharedSid();
  return GetTokenUserSid(token.Get());
}

bool IsUserAdmin() {
  const SharedSid administrators = SharedSid::CreateWellKnown(WinBuiltinAdministratorsSid);
  if (administrators.IsNull()) return false;
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, administrators.Get(), &member) && member;
}

DWORD GrantObjectAccess(const wchar_t* objectName, SE_OBJECT_TYPE objectType, LPWSTR trustee,
                        TRUSTEE_FORM trusteeForm, DWORD accessMask, ACCESS_MODE accessMode, DWORD inheritance) {
  if (!objectName) return ERROR_INVALID_PARAMETER;

  PACL oldDacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetNamedSecurityInfoW(objectName, objectType, DACL_SECURITY_INFORMATION, nullptr, nullptr, &oldDacl,
                                      nullptr, &descriptor);
  // The old DACL points into the descriptor: both go together.
  const platform::LocalMemory<> descriptorOwner(descriptor);
  if (error != ERROR_SUCCESS) return error;

  EXPLICIT_ACCESS_W entry = {};
  entry.grfAccessPermissions = accessMask;
  entry.grfAccessMode = accessMode;
  entry.grfInheritance = inheritance;
  entry.Trustee.pMultipleTrustee = nullptr;
  entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  entry.Trustee.TrusteeForm = trusteeForm;
  entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  entry.Trustee.ptstrName = trustee;

  PACL newDacl = nullptr;
  error = SetEntriesInAclW(1, &entry, oldDacl, &newDacl);
  const platform::LocalMemory<> newDaclOwner(newDacl);
  if (error != ERROR_SUCCESS) return error;

  // The name is only read; the system's declaration merely lacks the const.
  return SetNamedSecurityInfoW(const_cast<LPWSTR>(objectName), objectType, DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, newDacl, nullptr);
}

bool ResetObjectDacl(const wchar_t* objectName, SE_OBJECT_TYPE objectType) {
  // An empty list that is not protected: the object keeps only what it
  // inherits from its parent.
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return false;
  return SetNamedSecurityInfoW(const_cast<LPWSTR>(objectName), objectType,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &empty, nullptr) == ERROR_SUCCESS;
}
