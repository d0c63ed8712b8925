// A framework output stream over a Win32 file handle that is, at the same
// time, an input stream on the same handle, so that a file just written can
// be read back. Fragment files, patch lists, "simple.map" and restored files
// are written through it.
//
// The two sides share the handle's file position and keep their own
// last-error codes and counts; each answers IsOk for itself, so reading to
// the end leaves the file writable and a failed write leaves it readable.
// Ask through wxInputStream& or wxOutputStream& (on the stream itself the
// call is ambiguous and doesn't compile).
//
// Every failure of a system call is logged as a system error; a failed write
// leaves the write-error state, a failed read the read-error state. A stream
// whose file could not be opened owns nothing and starts in the write-error
// state; it then touches no handle at all, so the open's last error stays for
// the caller to report.
#pragma once

#include "common/streams/wxTwoSidedStream.h"
#include "platform/scoped.h"
#include "platform/types.h"

#include <wx/string.h>

class wxWin32OutputStream : public wxTwoSidedStream {
 public:
  // Opens the file with CreateFileW and these values (no security
  // attributes) and owns the handle.
  wxWin32OutputStream(const wxString& fileName, DWORD access, DWORD shareMode, DWORD creationDisposition, DWORD flags);
  // The handle is closed with the stream when it owns it.
  wxWin32OutputStream(HANDLE handle, bool ownsHandle);
  ~wxWin32OutputStream() override;
  wxWin32OutputStream(const wxWin32OutputStream&) = delete;
  wxWin32OutputStream& operator=(const wxWin32OutputStream&) = delete;

  // Ends the file at the current position.
  [[nodiscard]] bool Truncate();

  wxTWO_SIDED_STREAM_OVERRIDES()

  // Logs the failed call as a system error under the text, which takes the
  // handle.
  void LogFailure(const char* text) const;

  HANDLE m_handle;
  platform::ScopedHandle m_owned;
};
