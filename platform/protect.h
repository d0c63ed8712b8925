// Data protection (CryptProtectData, CryptUnprotectData). The machine's
// protected deployment settings (protected.conf) are in
// protected_settings.h, which this header brings along.
//
// Data is sealed with AES-256-GCM under one of two keys, each 32 random
// bytes in a file of its own, made on first use:
//   user scope     `.config/Microsoft/Protect/user.key` in the profile
//                  folder (profiles.h) of the calling thread's user, so an
//                  impersonating thread seals for the impersonated user;
//                  mode 0600, owned by that user
//   machine scope  `protect/machine.key` in the machine root (with
//                  CRYPTPROTECT_LOCAL_MACHINE); mode 0600, owned by root
// The files are opened with the thread's file-system identity, so only root
// can use the machine scope (a root thread impersonating another user can't
// either), and only the user (or root) the user scope; a user without an
// account fails with ERROR_NO_SUCH_USER, one without a profile folder with
// ERROR_PATH_NOT_FOUND. A key file is published whole: it is written under
// a temporary name and then hard linked under its own, and every caller
// reads the file back, so processes that make a key at the same time all end
// up with the one that got there first. A key file of the wrong size is left
// as it is and refused with ERROR_INVALID_DATA.
//
// A protected blob, version 1:
//   4  magic "PROT"
//   1  version (1)
//   1  scope (1 user, 2 machine)
//   4  length of the description in bytes, little-endian
//   n  the description, UTF-8
//  12  the nonce, random for each blob
//   m  the ciphertext, as long as the data
//  16  the GCM tag
// The GCM additional data is every byte before the nonce followed by the
// entropy, so the description and the scope are authenticated along with the
// data, and a blob opens only with the entropy it was sealed with. The
// description is kept in the clear, as Windows keeps it. A blob that is
// damaged, cut short, of another user or sealed with other entropy fails with
// ERROR_INVALID_DATA; so does one whose key does not exist, since unsealing
// never makes a key. A key the caller may not read or make fails with the
// file error (ERROR_ACCESS_DENIED for a process other than root asking for
// the machine scope).
#pragma once

#include "platform/protected_settings.h"
#include "platform/types.h"


typedef struct HWND__* HWND;

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} DATA_BLOB, *PDATA_BLOB, CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
#define CRYPTPROTECT_LOCAL_MACHINE 0x4u

// Seals the data. Flags: CRYPTPROTECT_UI_FORBIDDEN (the layer never shows
// a prompt anyway) and CRYPTPROTECT_LOCAL_MACHINE; a prompt structure or
// any other flag fails with ERROR_NOT_SUPPORTED. The description may be
// null (stored as empty), the entropy null or empty. The blob's buffer is
// released with LocalFree.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR dataDescription, DATA_BLOB* optionalEntropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags, DATA_BLOB* dataOut);

// Opens a blob of CryptProtectData; the scope comes from the blob, so
// CRYPTPROTECT_LOCAL_MACHINE is accepted and changes nothing. The data and,
// when asked for, the description (a wide text) are released with LocalFree.
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* dataDescription, DATA_BLOB* optionalEntropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* promptStruct, DWORD flags, DATA_BLOB* dataOut);
