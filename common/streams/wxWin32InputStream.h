// A framework input stream over a Win32 file handle: synchronous reads and
// 64-bit positions. Source files, fragment files and signatures are read
// through it.
//
// Reading at the end of the file is no failure: the stream enters the
// end-of-stream state quietly. Every failure of a system call is logged as a
// system error (the call's last error and its text appended); a failed read
// leaves the read-error state.
#pragma once

#include "common/streams/UnclearedRead.h"
#include "platform/scoped.h"
#include "platform/types.h"

#include <wx/stream.h>

class wxWin32InputStream : public UnclearedRead<wxInputStream> {
 public:
  // The handle is closed with the stream when it owns it.
  wxWin32InputStream(HANDLE handle, bool ownsHandle);
  ~wxWin32InputStream() override;
  wxWin32InputStream(const wxWin32InputStream&) = delete;
  wxWin32InputStream& operator=(const wxWin32InputStream&) = delete;

  wxFileOffset GetLength() const override;
  bool IsSeekable() const override { return true; }

  // The handle read, owned or not.
  HANDLE GetHandle() const { return m_handle; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override;

 private:
  // Logs the failed call as a system error under the text, which takes the
  // handle and the stream's last-error code.
  void LogFailure(const char* text) const;

  HANDLE m_handle;
  platform::ScopedHandle m_owned;
};
