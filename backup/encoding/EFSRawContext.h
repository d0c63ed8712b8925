// The raw form of an EFS-encrypted file as the streams see it: a context
// that runs the system's callback-driven raw export (each call of the
// callback carries the next chunk; a non-zero result of the callback ends
// the export) and raw import (the callback fills the buffer and says how
// much it filled; 0 ends the data).
//
// The system's context wraps the raw calls of platform/efs.h, which this
// platform does not have: they answer ERROR_NOT_SUPPORTED. Tests give the
// streams contexts of their own.
#pragma once

#include "platform/efs.h"

#include <wx/string.h>

#include <memory>

class EFSRawContext {
 public:
  virtual ~EFSRawContext() = default;
  // 0 when the export ran to its end or the callback ended it with
  // ERROR_OPERATION_ABORTED; otherwise a system error code.
  [[nodiscard]] virtual DWORD Export(PFE_EXPORT_FUNC callback, void* callbackContext) = 0;
  [[nodiscard]] virtual DWORD Import(PFE_IMPORT_FUNC callback, void* callbackContext) = 0;
};

// The system's context of a file opened for its raw form (flags as
// OpenEncryptedFileRawW takes them); calling it closes the raw context.
class SystemEFSRawContext : public EFSRawContext {
 public:
  SystemEFSRawContext(const wxString& path, ULONG flags) { m_openResult = OpenEncryptedFileRawW(path.wc_str(), flags, &m_context); }
  ~SystemEFSRawContext() override {
    if (m_context) CloseEncryptedFileRaw(m_context);
  }
  SystemEFSRawContext(const SystemEFSRawContext&) = delete;
  SystemEFSRawContext& operator=(const SystemEFSRawContext&) = delete;

  DWORD GetOpenResult() const { return m_openResult; }
  [[nodiscard]] DWORD Export(PFE_EXPORT_FUNC callback, void* callbackContext) override {
    return ReadEncryptedFileRaw(callback, callbackContext, m_context);
  }
  [[nodiscard]] DWORD Import(PFE_IMPORT_FUNC callback, void* callbackContext) override {
    return WriteEncryptedFileRaw(callback, callbackContext, m_context);
  }

 private:
  PVOID m_context = nullptr;
  DWORD m_openResult = 0;
};
