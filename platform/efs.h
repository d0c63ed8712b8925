// The raw form of files encrypted with the Encrypting File System. Linux has
// no such file system attribute and no raw export: the attribute is never
// reported (files.h), and these calls fail with ERROR_NOT_SUPPORTED and a
// diagnostic line, so a caller that reaches them reports that error.
#pragma once

#include "platform/types.h"

typedef DWORD (*PFE_EXPORT_FUNC)(LPBYTE data, PVOID callbackContext, ULONG length);
typedef DWORD (*PFE_IMPORT_FUNC)(LPBYTE data, PVOID callbackContext, PULONG length);

#define CREATE_FOR_IMPORT 0x00000001u
#define CREATE_FOR_DIR 0x00000002u
#define OVERWRITE_HIDDEN 0x00000004u

DWORD OpenEncryptedFileRawW(LPCWSTR fileName, ULONG flags, PVOID* context);
DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC exportCallback, PVOID callbackContext, PVOID context);
DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC importCallback, PVOID callbackContext, PVOID context);
void CloseEncryptedFileRaw(PVOID context);
