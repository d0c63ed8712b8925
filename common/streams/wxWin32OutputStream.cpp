/*
 * Reads and writes one Win32 handle for both framework sides and turns each outcome into that
 * side's own error state. Every operation first checks that the handle is open, so a stream whose
 * file failed to open answers with errors without making a system call. Failures of an open handle
 * are logged at once, while the last error still belongs to the failed call.
 */
#include "common/streams/wxWin32OutputStream.h"

#include "common/foundation/SystemErrorLog.h"
#include "common/streams/StreamsLogTexts.h"
#include "common/streams/Win32HandleIo.h"

#include <wx/translation.h>

#include <algorithm>

using win32_handle_io::IsOpen;

wxWin32OutputStream::wxWin32OutputStream(const wxString& fileName, DWORD access, DWORD shareMode,
                                         DWORD creationDisposition, DWORD flags)
    : m_handle(CreateFileW(fileName.wc_str(), access, shareMode, nullptr, creationDisposition, flags, nullptr)) {
  // m_owned takes the handle only once it is known to be open, while m_handle keeps the failed
  // value so that the later IsOpen checks can see it.
  if (IsOpen(m_handle)) {
    m_owned.Reset(m_handle);
  } else {
    // Lets the caller detect a failed open by asking the output side for IsOk; the input side
    // keeps its initial state until a read is tried.
    wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
  }
}

// The handle isn't tested here, so one that isn't open shows in the error state only at the first
// read or write.
wxWin32OutputStream::wxWin32OutputStream(HANDLE handle, bool ownsHandle)
    : m_handle(handle), m_owned(ownsHandle ? handle : nullptr) {}

wxWin32OutputStream::~wxWin32OutputStream() = default;

void wxWin32OutputStream::LogFailure(const char* text) const {
  // Saved before the text is translated and formatted, as either may change the thread's last
  // error.
  const DWORD error = ::GetLastError();
  LogSystemError(error, wxString::Format(wxGetTranslation(text), win32_handle_io::HandleValue(m_handle)));
}

bool wxWin32OutputStream::Truncate() {
  // Returns without logging, as no system call has failed here and the last error may still be the
  // one from the open.
  if (!IsOpen(m_handle)) return false;
  if (SetEndOfFile(m_handle)) return true;
  LogFailure(streams_text::kOutputSetEndFailed);
  return false;
}

wxFileOffset wxWin32OutputStream::GetLength() const {
  if (!IsOpen(m_handle)) return wxInvalidOffset;
  wxFileOffset length = 0;
  if (win32_handle_io::Length(m_handle, &length)) return length;
  LogFailure(streams_text::kOutputLengthFailed);
  return wxInvalidOffset;
}

size_t wxWin32OutputStream::OnSysRead(void* buffer, size_t size) {
  // Only the input side's state is set; the output side already has its own from the constructor
  // or an earlier write.
  if (!IsOpen(m_handle)) {
    wxInputStream::m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }
  size_t count = 0;
  switch (win32_handle_io::Read(m_handle, buffer, size, &count)) {
    case win32_handle_io::ReadResult::kData:
      wxInputStream::m_lasterror = wxSTREAM_NO_ERROR;
      return count;
    // Reaching the end is recorded for the input side alone, so writing can go on after a file has
    // been read back.
    case win32_handle_io::ReadResult::kEnd:
      wxInputStream::m_lasterror = wxSTREAM_EOF;
      return 0;
    case win32_handle_io::ReadResult::kFailed:
      break;
  }
  LogFailure(streams_text::kOutputReadFailed);
  wxInputStream::m_lasterror = wxSTREAM_READ_ERROR;
  return 0;
}

size_t wxWin32OutputStream::OnSysWrite(const void* buffer, size_t size) {
  if (!IsOpen(m_handle)) {
    wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
    return 0;
  }
  // WriteFile takes a 32-bit count. A size of 5,368,709,120 bytes is cut to 4,294,967,295, where a
  // plain cast would have left 1,073,741,824; the caller learns from the returned count how much
  // was taken.
  const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 0xFFFFFFFFu));
  DWORD written = 0;
  if (WriteFile(m_handle, buffer, wanted, &written, nullptr)) {
    // A successful write clears an earlier error on this side. The count returned is the one the
    // system reports, not the one asked for.
    wxOutputStream::m_lasterror = wxSTREAM_NO_ERROR;
    return written;
  }
  // This one error becomes the end state and isn't logged. It has to be checked before LogFailure,
  // whose own calls could replace the last error.
  if (::GetLastError() == static_cast<DWORD>(ERROR_HANDLE_EOF)) {
    wxOutputStream::m_lasterror = wxSTREAM_EOF;
    return 0;
  }
  LogFailure(streams_text::kOutputWriteFailed);
  wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
  return 0;
}

wxFileOffset wxWin32OutputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  if (!IsOpen(m_handle)) return wxInvalidOffset;
  wxFileOffset position = 0;
  // The position moved is the handle's only one, so a seek asked of either side also decides where
  // the other reads or writes next.
  if (win32_handle_io::Seek(m_handle, offset, mode, &position)) return position;
  LogFailure(streams_text::kOutputSeekFailed);
  return wxInvalidOffset;
}

wxFileOffset wxWin32OutputStream::OnSysTell() const {
  if (!IsOpen(m_handle)) return wxInvalidOffset;
  wxFileOffset position = 0;
  // Asks for a move by 0, which reports the shared position without disturbing it.
  if (win32_handle_io::Seek(m_handle, 0, wxFromCurrent, &position)) return position;
  LogFailure(streams_text::kOutputTellFailed);
  return wxInvalidOffset;
}
