// The security support provider calls of an HTTP client's NTLM and
// Negotiate answers, over GSSAPI.
//
// The packages are GSSAPI mechanisms: "NTLM" is gss-ntlmssp's NTLMSSP
// mechanism, "Negotiate" is SPNEGO (which picks Kerberos or NTLMSSP, as
// Windows' Negotiate does). A package whose mechanism is not installed is
// SEC_E_SECPKG_NOT_FOUND at AcquireCredentialsHandleW.
//
// Credentials: with an identity, the user (as "DOMAIN\user" when a domain
// is given) and the password are acquired for the mechanism; without one,
// the current account's own credentials: a Kerberos ticket in the account's
// credential cache, or the NTLM user gss-ntlmssp finds for the account
// (winbind, or NTLM_USER_FILE with NTLMUSER or USER naming the entry).
// Only outbound credentials are offered (a client's).
//
// The target name is imported as a host-based service name ("HTTP@host");
// an SPN of the form "service/host" becomes "service@host". NTLM does not
// check it; Kerberos needs the service's real name.
//
// InitializeSecurityContextW writes the token into the caller's one token
// buffer (SEC_E_BUFFER_TOO_SMALL when it doesn't fit) and returns
// SEC_I_CONTINUE_NEEDED while the exchange goes on, SEC_E_OK when it is
// complete. GSSAPI tokens need no completion step: CompleteAuthToken
// answers SEC_E_OK for a live context. Handles are checked: a handle that
// is none, freed or of the other kind is SEC_E_INVALID_HANDLE.
//
// Thread safety: any thread may use the calls; one context is used by one
// thread at a time, as on Windows.
#pragma once

#include "platform/types.h"

typedef LONG SECURITY_STATUS;

#define SEC_E_OK (static_cast<SECURITY_STATUS>(0x00000000L))
#define SEC_I_CONTINUE_NEEDED (static_cast<SECURITY_STATUS>(0x00090312L))
#define SEC_I_COMPLETE_NEEDED (static_cast<SECURITY_STATUS>(0x00090313L))
#define SEC_I_COMPLETE_AND_CONTINUE (static_cast<SECURITY_STATUS>(0x00090314L))
#define SEC_E_INSUFFICIENT_MEMORY (static_cast<SECURITY_STATUS>(0x80090300L))
#define SEC_E_INVALID_HANDLE (static_cast<SECURITY_STATUS>(0x80090301L))
#define SEC_E_UNSUPPORTED_FUNCTION (static_cast<SECURITY_STATUS>(0x80090302L))
#define SEC_E_TARGET_UNKNOWN (static_cast<SECURITY_STATUS>(0x80090303L))
#define SEC_E_INTERNAL_ERROR (static_cast<SECURITY_STATUS>(0x80090304L))
#define SEC_E_SECPKG_NOT_FOUND (static_cast<SECURITY_STATUS>(0x80090305L))
#define SEC_E_INVALID_TOKEN (static_cast<SECURITY_STATUS>(0x80090308L))
#define SEC_E_LOGON_DENIED (static_cast<SECURITY_STATUS>(0x8009030CL))
#define SEC_E_NO_CREDENTIALS (static_cast<SECURITY_STATUS>(0x8009030EL))
#define SEC_E_BUFFER_TOO_SMALL (static_cast<SECURITY_STATUS>(0x80090321L))
#define SEC_E_WRONG_PRINCIPAL (static_cast<SECURITY_STATUS>(0x80090322L))

#define SECPKG_CRED_INBOUND 0x00000001
#define SECPKG_CRED_OUTBOUND 0x00000002

#define SECURITY_NATIVE_DREP 0x00000010
#define SECURITY_NETWORK_DREP 0x00000000

#define ISC_REQ_DELEGATE 0x00000001
#define ISC_REQ_MUTUAL_AUTH 0x00000002
#define ISC_REQ_REPLAY_DETECT 0x00000004
#define ISC_REQ_SEQUENCE_DETECT 0x00000008
#define ISC_REQ_CONFIDENTIALITY 0x00000010
#define ISC_REQ_INTEGRITY 0x00010000

#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2

#define SEC_WINNT_AUTH_IDENTITY_ANSI 0x1
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2

typedef struct _SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

// "none": both words -1, as callers mark a handle they hold no longer.
#define SecInvalidateHandle(x) ((x)->dwLower = (x)->dwUpper = static_cast<ULONG_PTR>(-1))
#define SecIsValidHandle(x) \
  (((x)->dwLower != static_cast<ULONG_PTR>(-1)) && ((x)->dwUpper != static_cast<ULONG_PTR>(-1)))

typedef LARGE_INTEGER TimeStamp;
typedef LARGE_INTEGER* PTimeStamp;

typedef struct _SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
} SecBuffer, *PSecBuffer;

typedef struct _SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

// Lengths in characters, without a terminator; Flags
// SEC_WINNT_AUTH_IDENTITY_UNICODE (the only form taken here).
typedef struct _SEC_WINNT_AUTH_IDENTITY_W {
  WCHAR* User;
  ULONG UserLength;
  WCHAR* Domain;
  ULONG DomainLength;
  WCHAR* Password;
  ULONG PasswordLength;
  ULONG Flags;
} SEC_WINNT_AUTH_IDENTITY_W, *PSEC_WINNT_AUTH_IDENTITY_W;

// `authData` is a SEC_WINNT_AUTH_IDENTITY_W or null (the current account).
// The principal, logon id and key callback are not used.
SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR principal, LPWSTR package, ULONG credentialUse, void* logonId,
                                          void* authData, void* getKeyFunction, void* getKeyArgument,
                                          PCredHandle credential, PTimeStamp expiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential);

// The first call passes a null `context` and gets the new one in
// `newContext`; later calls pass the context and the peer's token as the
// input's token buffer.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, LPWSTR targetName,
                                           ULONG contextRequirements, ULONG reserved1, ULONG targetDataRepresentation,
                                           PSecBufferDesc input, ULONG reserved2, PCtxtHandle newContext,
                                           PSecBufferDesc output, PULONG contextAttributes, PTimeStamp expiry);
SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, PSecBufferDesc token);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context);
