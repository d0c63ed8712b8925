/*
 * Serves the framework's input calls from a Win32 handle through the win32_handle_io helpers,
 * which do the system calls. Each method turns the helper's result into a count, an offset or a
 * stream state. Failures pass through LogFailure, which must run straight after the failed call,
 * while the thread's last error is still that call's.
 */
#include "common/streams/wxWin32InputStream.h"

#include "common/foundation/SystemErrorLog.h"
#include "common/streams/StreamsLogTexts.h"
#include "common/streams/Win32HandleIo.h"

#include <wx/translation.h>

wxWin32InputStream::wxWin32InputStream(HANDLE handle, bool ownsHandle)
    : m_handle(handle), m_owned(ownsHandle ? handle : nullptr) {}

wxWin32InputStream::~wxWin32InputStream() = default;

void wxWin32InputStream::LogFailure(const char* text) const {
  // Taken first, since translating and formatting the text may make system calls that replace it.
  const DWORD error = ::GetLastError();
  LogSystemError(error, wxString::Format(wxGetTranslation(text), win32_handle_io::HandleValue(m_handle),
                                         static_cast<int>(m_lasterror)));
}

wxFileOffset wxWin32InputStream::GetLength() const {
  wxFileOffset length = 0;
  if (win32_handle_io::Length(m_handle, &length)) return length;
  LogFailure(streams_text::kInputLengthFailed);
  return wxInvalidOffset;
}

size_t wxWin32InputStream::OnSysRead(void* buffer, size_t size) {
  size_t count = 0;
  switch (win32_handle_io::Read(m_handle, buffer, size, &count)) {
    case win32_handle_io::ReadResult::kData:
      m_lasterror = wxSTREAM_NO_ERROR;
      return count;
    // The end of the file is told apart from a failure so that it sets only the state and logs
    // nothing.
    case win32_handle_io::ReadResult::kEnd:
      m_lasterror = wxSTREAM_EOF;
      return 0;
    case win32_handle_io::ReadResult::kFailed:
      break;
  }
  // Logged before the state changes, so the message carries the state from before this read: a
  // first failure shows 0, not 3.
  LogFailure(streams_text::kInputReadFailed);
  m_lasterror = wxSTREAM_READ_ERROR;
  return 0;
}

wxFileOffset wxWin32InputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  wxFileOffset position = 0;
  if (win32_handle_io::Seek(m_handle, offset, mode, &position)) return position;
  LogFailure(streams_text::kInputSeekFailed);
  return wxInvalidOffset;
}

wxFileOffset wxWin32InputStream::OnSysTell() const {
  wxFileOffset position = 0;
  // A move by 0 from the current position yields the position and leaves it where it is.
  if (win32_handle_io::Seek(m_handle, 0, wxFromCurrent, &position)) return position;
  LogFailure(streams_text::kInputTellFailed);
  return wxInvalidOffset;
}
