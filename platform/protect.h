// Data protection (CryptProtectData, CryptUnprotectData) and the machine's
// protected deployment settings (protected.conf).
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

#include "platform/types.h"

#include <string>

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

namespace platform {

// protected.conf: deployment secrets of the machine, in the machine root.
// One `name=value` a line; blank lines and lines starting with `#` are
// ignored, white space around the name is dropped, the value is everything
// after the first '=' up to the line end, and a later line wins. It holds
// the stored-value key ("storedvalue.key", 56 printable characters other
// than space and '=') and IV ("storedvalue.iv", 8 decimal digits).
constexpr const char* kProtectedConfFile = "protected.conf";
constexpr const wchar_t* kStoredValueKeySetting = L"storedvalue.key";
constexpr const wchar_t* kStoredValueIvSetting = L"storedvalue.iv";

// The value of a protected setting, read at this call. The file must be a
// regular file owned by root with mode 0640 or stricter, and a group that
// can read it must be the program group (system.conf's `program.group` when
// that names a group, else root's group); anything else is refused with
// ERROR_ACCESS_DENIED and a diagnostic line. A process that may not open the
// file fails with ERROR_ACCESS_DENIED, a missing file or name with
// ERROR_FILE_NOT_FOUND.
//
// A caller that acts as root (a thread impersonating another user does not)
// first makes sure the stored-value key and IV are there: when the file or
// either entry is missing it draws them (getrandom) and adds them, once
// across all processes. A new file is published whole with a hard link,
// owned by root with the program group and mode 0640; an existing one is
// completed under an exclusive lock on it and replaced by a rename, keeping
// its owner, group and mode. Other callers never make them.
BOOL ReadProtectedSetting(const wchar_t* name, std::wstring& value);

}  // namespace platform
