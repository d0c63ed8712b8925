/*
 * Stands in for the raw encrypted-file calls by refusing them: open, read and write report the
 * missing support and return the error code itself, and closing does nothing.
 */
#include "platform/efs.h"

#include "platform/errors.h"

DWORD OpenEncryptedFileRawW(LPCWSTR, ULONG, PVOID* context) {
  // Cleared so that the caller holds no stale context after the failure.
  if (context) *context = nullptr;
  platform::FailUnsupported("OpenEncryptedFileRawW", "an encrypted file's raw form", ERROR_NOT_SUPPORTED);
  return ERROR_NOT_SUPPORTED;
}

DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC, PVOID, PVOID) {
  platform::FailUnsupported("ReadEncryptedFileRaw", "an encrypted file's raw export", ERROR_NOT_SUPPORTED);
  return ERROR_NOT_SUPPORTED;
}

DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC, PVOID, PVOID) {
  platform::FailUnsupported("WriteEncryptedFileRaw", "an encrypted file's raw import", ERROR_NOT_SUPPORTED);
  return ERROR_NOT_SUPPORTED;
}

void CloseEncryptedFileRaw(PVOID) {}
