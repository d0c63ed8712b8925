/*
 * Carries the Windows client-side authentication calls over to GSSAPI, so that a caller holding
 * opaque two-word handles can run a token exchange. Acquiring a credential picks a mechanism by
 * package name and files the GSSAPI credential in a table. InitializeSecurityContextW looks it up,
 * feeds the peer's token to gss_init_sec_context and copies the answer into the caller's buffer;
 * the first successful call also files a context, which later calls pass back. The two tables are
 * shared by all threads, each under its own mutex, and no mutex is held while GSSAPI works on an
 * object.
 */
#include "platform/sspi.h"

#include "platform/unicode.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// The mechanisms behind the two packages.
gss_OID_desc g_ntlmsspMechanism = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
// The length counts the encoded bytes alone, 6 here and 10 above, and leaves out the literal's
// terminator; GSSAPI compares length and bytes, so a wrong count would match no installed
// mechanism.
gss_OID_desc g_spnegoMechanism = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// The second word of a handle says what it is.
constexpr ULONG_PTR kCredentialKind = 0x43524544;  // "CRED"
// Both tables number from 1, so a credential and a context can carry the same first word; the
// differing kinds keep one from being taken for the other.
constexpr ULONG_PTR kContextKind = 0x43545854;     // "CTXT"

// Owns one GSSAPI credential. It is held by shared_ptr, so the release runs when the last holder
// lets go: that may be a call still using it after FreeCredentialsHandle has taken it out of the
// table.
struct Credential {
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
  gss_OID mechanism = GSS_C_NO_OID;
  ~Credential() {
    OM_uint32 minor = 0;
    if (credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential);
  }
};

// Owns one GSSAPI context, which stays GSS_C_NO_CONTEXT until the first gss_init_sec_context call
// fills it. The destructor also cleans up after a first leg that failed before the context reached
// the table.
struct Context {
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_OID mechanism = GSS_C_NO_OID;
  ~Context() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  }
};

// Handles are numbers into these tables, so a stale or forged handle is
// found out instead of being followed. The second word says which table.
template <typename Object, ULONG_PTR Kind>
class HandleTable {
 public:
  // The number is taken and the object stored under one lock. Numbers count up from 1 and a freed
  // one is not handed out again, so an old handle can't come to mean a newer object.
  void Add(std::shared_ptr<Object> object, SecHandle& handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    handle.dwLower = ++last_;
    handle.dwUpper = Kind;
    objects_[handle.dwLower] = std::move(object);
  }
  // Returns a share of the object, not a bare pointer: another thread may remove the entry once
  // the lock is gone, and the caller's share keeps the object alive. A null handle, a wrong kind
  // or an unknown number gives null.
  std::shared_ptr<Object> Find(const SecHandle* handle) {
    if (!handle || handle->dwUpper != Kind) return nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = objects_.find(handle->dwLower);
    return found == objects_.end() ? nullptr : found->second;
  }
  // The object's own release runs after the lock is given up.
  bool Remove(const SecHandle* handle) {
    if (!handle || handle->dwUpper != Kind) return false;
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // unlocked first and a slow GSSAPI release holds up no other thread.
    std::shared_ptr<Object> removed;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = objects_.find(handle->dwLower);
    if (found == objects_.end()) return false;
    removed = std::move(found->second);
    objects_.erase(found);
    return true;
  }

 private:
  std::mutex mutex_;
  ULONG_PTR last_ = 0;
  std::unordered_map<ULONG_PTR, std::shared_ptr<Object>> objects_;
};

// Both live to the process's end.
HandleTable<Credential, kCredentialKind>& Credentials() {
  // Allocated once and not deleted, so a handle freed by some static destructor at exit still
  // finds a working table.
  static auto* table = new HandleTable<Credential, kCredentialKind>();
  return *table;
}
HandleTable<Context, kContextKind>& Contexts() {
  static auto* table = new HandleTable<Context, kContextKind>();
  return *table;
}

std::string Utf8Of(const WCHAR* text, size_t length) {
  return platform::EncodeUtf8(std::wstring(text, length));
}

// A null pointer gives an empty string, since wcslen must not be handed one.
std::string Utf8Of(const WCHAR* text) { return text ? Utf8Of(text, std::wcslen(text)) : std::string(); }

// A failure to list the mechanisms counts as "not installed", which the caller reports as a
// missing package.
bool MechanismInstalled(gss_OID mechanism) {
  OM_uint32 minor = 0;
  gss_OID_set installed = GSS_C_NO_OID_SET;
  if (GSS_ERROR(gss_indicate_mechs(&minor, &installed))) return false;
  int present = 0;
  gss_test_oid_set_member(&minor, mechanism, installed, &present);
  gss_release_oid_set(&minor, &installed);
  return present != 0;
}

// The match is exact, case included: "ntlm" yields GSS_C_NO_OID.
gss_OID MechanismOf(const std::string& package) {
  if (package == "NTLM") return &g_ntlmsspMechanism;
  if (package == "Negotiate") return &g_spnegoMechanism;
  return GSS_C_NO_OID;
}

// Only the routine error is looked at; calling errors and supplementary bits are masked off.
// Whatever has no case of its own, the general GSS_S_FAILURE included, becomes SEC_E_LOGON_DENIED,
// so call this only after GSS_ERROR has said there was an error.
SECURITY_STATUS StatusOf(OM_uint32 major) {
  switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE: return SEC_E_TARGET_UNKNOWN;
    case GSS_S_BAD_MECH: return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG: return SEC_E_INVALID_TOKEN;
    case GSS_S_NO_CRED:
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_CREDENTIALS_EXPIRED: return SEC_E_NO_CREDENTIALS;
    case GSS_S_NO_CONTEXT: return SEC_E_INVALID_HANDLE;
    default: return SEC_E_LOGON_DENIED;
  }
}

// The target as a host-based service name: "service/host" is an SPN.
std::string ServiceNameOf(std::string target) {
  const size_t slash = target.find('/');
  if (slash != std::string::npos && slash > 0 && target.find('@') == std::string::npos) target[slash] = '@';
  return target;
}

// The two interfaces number their flags differently, so each is translated by hand; a requirement
// without a line here is silently dropped.
OM_uint32 GssFlagsOf(ULONG requirements) {
  OM_uint32 flags = 0;
  if (requirements & ISC_REQ_DELEGATE) flags |= GSS_C_DELEG_FLAG;
  if (requirements & ISC_REQ_MUTUAL_AUTH) flags |= GSS_C_MUTUAL_FLAG;
  if (requirements & ISC_REQ_REPLAY_DETECT) flags |= GSS_C_REPLAY_FLAG;
  if (requirements & ISC_REQ_SEQUENCE_DETECT) flags |= GSS_C_SEQUENCE_FLAG;
  if (requirements & ISC_REQ_CONFIDENTIALITY) flags |= GSS_C_CONF_FLAG;
  if (requirements & ISC_REQ_INTEGRITY) flags |= GSS_C_INTEG_FLAG;
  return flags;
}

SecBuffer* TokenBuffer(PSecBufferDesc buffers) {
  if (!buffers || !buffers->pBuffers) return nullptr;
  for (ULONG i = 0; i < buffers->cBuffers; ++i) {
    // The top four bits of a buffer type are attribute flags and are masked off, so 0x10000002
    // still counts as a token. The first match wins.
    if ((buffers->pBuffers[i].BufferType & 0x0FFFFFFF) == SECBUFFER_TOKEN) return &buffers->pBuffers[i];
  }
  return nullptr;
}

}  // namespace

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR, LPWSTR package, ULONG credentialUse, void*, void* authData, void*,
                                          void*, PCredHandle credential, PTimeStamp expiry) {
  if (!credential || !package) return SEC_E_INVALID_HANDLE;
  // Done before the other checks, so that every later failure leaves the caller with a handle that
  // reads as none.
  SecInvalidateHandle(credential);
  // This layer acts only as the client of an exchange.
  if (credentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  const gss_OID mechanism = MechanismOf(Utf8Of(package));
  if (mechanism == GSS_C_NO_OID || !MechanismInstalled(mechanism)) return SEC_E_SECPKG_NOT_FOUND;

  gss_OID_set_desc mechanisms = {1, mechanism};
  auto owned = std::make_shared<Credential>();
  owned->mechanism = mechanism;
  OM_uint32 minor = 0;
  OM_uint32 major = 0;
  const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(authData);
  // An identity with a null or empty user falls through to the current account, whatever domain or
  // password it carries.
  if (identity && identity->User && identity->UserLength > 0) {
    if (!(identity->Flags & SEC_WINNT_AUTH_IDENTITY_UNICODE)) return SEC_E_UNSUPPORTED_FUNCTION;
    std::string user = Utf8Of(identity->User, identity->UserLength);
    // Domain "TESTDOM" and user "alice" give "TESTDOM\alice"; without a domain the user stands
    // alone.
    if (identity->Domain && identity->DomainLength > 0) {
      user = Utf8Of(identity->Domain, identity->DomainLength) + "\\" + user;
    }
    std::string password =
        identity->Password ? Utf8Of(identity->Password, identity->PasswordLength) : std::string();
    // gss-ntlmssp copies names and passwords as C strings: their buffers
    // count the terminator, so nothing reads past them.
    gss_buffer_desc nameText = {user.size() + 1, &user[0]};
    gss_name_t name = GSS_C_NO_NAME;
    major = gss_import_name(&minor, &nameText, GSS_C_NT_USER_NAME, &name);
    if (GSS_ERROR(major)) return SEC_E_NO_CREDENTIALS;
    gss_buffer_desc passwordText = {password.size() + 1, &password[0]};
    major = gss_acquire_cred_with_password(&minor, name, &passwordText, GSS_C_INDEFINITE, &mechanisms,
                                           GSS_C_INITIATE, &owned->credential, nullptr, nullptr);
    // The password goes no further than the mechanism's own copy.
    explicit_bzero(&password[0], password.size());
    gss_release_name(&minor, &name);
  } else {
    major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE,
                             &owned->credential, nullptr, nullptr);
  }
  // Nothing is in the table yet, so returning here destroys the object and no handle is given out.
  if (GSS_ERROR(major)) return SEC_E_NO_CREDENTIALS;
  Credentials().Add(std::move(owned), *credential);
  // The largest signed 64-bit value, meaning no expiry; the mechanism's real lifetime is not asked
  // for.
  if (expiry) expiry->QuadPart = 0x7FFFFFFFFFFFFFFFLL;
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) {
  return Credentials().Remove(credential) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, LPWSTR targetName,
                                           ULONG contextRequirements, ULONG, ULONG, PSecBufferDesc input, ULONG,
                                           PCtxtHandle newContext, PSecBufferDesc output, PULONG contextAttributes,
                                           PTimeStamp expiry) {
  // This share keeps the credential alive through the whole call, even if another thread frees its
  // handle meanwhile.
  const std::shared_ptr<Credential> owner = Credentials().Find(credential);
  if (!owner) return SEC_E_INVALID_HANDLE;
  std::shared_ptr<Context> state;
  if (context) {
    state = Contexts().Find(context);
    if (!state) return SEC_E_INVALID_HANDLE;
  } else {
    if (!newContext) return SEC_E_INVALID_HANDLE;
    state = std::make_shared<Context>();
    state->mechanism = owner->mechanism;
  }
  SecBuffer* out = TokenBuffer(output);
  if (!out || !out->pvBuffer) return SEC_E_INVALID_TOKEN;
  const SecBuffer* in = TokenBuffer(input);
  // Every leg after the first must bring a token from the peer. On the first leg the input is
  // ignored, even if one is given.
  if (context && (!in || !in->pvBuffer || in->cbBuffer == 0)) return SEC_E_INVALID_TOKEN;

  std::string target = ServiceNameOf(Utf8Of(targetName));
  gss_buffer_desc targetText = {target.size() + 1, &target[0]};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_import_name(&minor, &targetText, GSS_C_NT_HOSTBASED_SERVICE, &name);
  if (GSS_ERROR(major)) return SEC_E_TARGET_UNKNOWN;

  gss_buffer_desc inputToken = GSS_C_EMPTY_BUFFER;
  if (context) {
    inputToken.length = in->cbBuffer;
    inputToken.value = in->pvBuffer;
  }
  gss_buffer_desc outputToken = GSS_C_EMPTY_BUFFER;
  OM_uint32 granted = 0;
  // GSSAPI creates the context through this pointer on the first leg and advances it in place on
  // later ones. The mechanism was fixed when the context was made, so all legs use the same one.
  major = gss_init_sec_context(&minor, owner->credential, &state->context, name, state->mechanism,
                               GssFlagsOf(contextRequirements), GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                               &inputToken, nullptr, &outputToken, &granted, nullptr);
  gss_release_name(&minor, &name);
  if (GSS_ERROR(major)) {
    gss_release_buffer(&minor, &outputToken);
    return StatusOf(major);
  }
  // On entry cbBuffer is the caller's capacity; on success it becomes the token's length. The size
  // is checked before the copy: a 40-byte token for an 8-byte buffer writes nothing and leaves
  // cbBuffer at 8.
  if (outputToken.length > out->cbBuffer) {
    gss_release_buffer(&minor, &outputToken);
    return SEC_E_BUFFER_TOO_SMALL;
  }
  // An empty token may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (outputToken.length > 0) std::memcpy(out->pvBuffer, outputToken.value, outputToken.length);
  out->cbBuffer = static_cast<ULONG>(outputToken.length);
  gss_release_buffer(&minor, &outputToken);

  // A new context is filed only now, after every failure return, so a failed first leg leaves
  // newContext untouched and nothing to delete.
  if (!context) {
    Contexts().Add(std::move(state), *newContext);
  } else if (newContext && newContext != context) {
    *newContext = *context;
  }
  // Reports what GSSAPI granted, which can differ from what the caller required, in the same
  // ISC_REQ bits.
  if (contextAttributes) {
    ULONG attributes = 0;
    if (granted & GSS_C_DELEG_FLAG) attributes |= ISC_REQ_DELEGATE;
    if (granted & GSS_C_MUTUAL_FLAG) attributes |= ISC_REQ_MUTUAL_AUTH;
    if (granted & GSS_C_REPLAY_FLAG) attributes |= ISC_REQ_REPLAY_DETECT;
    if (granted & GSS_C_SEQUENCE_FLAG) attributes |= ISC_REQ_SEQUENCE_DETECT;
    if (granted & GSS_C_CONF_FLAG) attributes |= ISC_REQ_CONFIDENTIALITY;
    if (granted & GSS_C_INTEG_FLAG) attributes |= ISC_REQ_INTEGRITY;
    *contextAttributes = attributes;
  }
  if (expiry) expiry->QuadPart = 0x7FFFFFFFFFFFFFFFLL;
  // "Continue needed" is a supplementary bit, not an error, so it gets past GSS_ERROR above and is
  // told apart only here.
  return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
}

SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, PSecBufferDesc) {
  return Contexts().Find(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) {
  return Contexts().Remove(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}
