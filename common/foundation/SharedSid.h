// Security identifiers and object access lists.
#pragma once

#include "platform/security.h"

#include <wx/string.h>

// A counted handle to a SID in local memory, or null. Copies share the SID;
// the last one frees it. Every constructor that fails leaves the handle
// null. Counts change atomically, so handles may be copied and dropped on
// different threads.
class SharedSid {
 public:
  SharedSid();
  // Null when the text is no SID.
  explicit SharedSid(const wxString& text);
  // A copy of the SID; null for a null SID or when copying fails.
  explicit SharedSid(PSID sid);
  SharedSid(const SharedSid& other);
  SharedSid& operator=(const SharedSid& other);
  ~SharedSid();

  // The SID of that type for the local machine; null on failure.
  static SharedSid CreateWellKnown(WELL_KNOWN_SID_TYPE type);

  PSID Get() const;
  bool IsNull() const { return Get() == nullptr; }

  // Equal when both are null or both hold equal SIDs.
  bool operator==(const SharedSid& other) const;
  bool operator!=(const SharedSid& other) const { return !(*this == other); }

 private:
  struct Holder;
  // Takes a SID in local memory; frees it (and stays null) when no holder
  // can be made.
  static SharedSid Adopt(PSID localSid);
  void Release();

  Holder* holder_;
};

// Converts the text into the caller's buffer: FALSE with the conversion's
// error, or with ERROR_INSUFFICIENT_BUFFER and *size set to the length
// needed; TRUE with *size set to the length copied.
[[nodiscard]] BOOL CopySidFromString(PSID buffer, DWORD* size, const wchar_t* text);

// The user of a token opened for TOKEN_QUERY; null when it can't be read.
SharedSid GetTokenUserSid(HANDLE token);

// The user of the calling thread's impersonation token; null when the
// thread impersonates nobody.
SharedSid GetThreadUserSid();

// Whether the calling thread's effective token is in the Administrators
// group; false when that can't be told.
bool IsUserAdmin();

// Adds one entry to an object's access list; a Win32 error code.
[[nodiscard]] DWORD GrantObjectAccess(const wchar_t* objectName, SE_OBJECT_TYPE objectType, LPWSTR trustee,
                        TRUSTEE_FORM trusteeForm, DWORD accessMask, ACCESS_MODE accessMode, DWORD inheritance);

// Leaves the object only the entries it inherits from its parent.
[[nodiscard]] bool ResetObjectDacl(const wchar_t* objectName, SE_OBJECT_TYPE objectType);
