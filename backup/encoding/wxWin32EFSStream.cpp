/*
 * Joins the callback-driven raw EFS calls to framework streams. ExportTo and ImportFrom store the
 * other stream and the limit, then run the context's call, which comes back through a static
 * callback with this object as its user pointer. Chunk decides how much a callback may move, and
 * ERROR_OPERATION_ABORTED is how a callback ends the call early.
 */
#include "backup/encoding/wxWin32EFSStream.h"

#include "backup/encoding/EncodingLogTexts.h"
#include "platform/errors.h"

#include <wx/log.h>
#include <wx/translation.h>

#include <algorithm>

wxWin32EFSStream::wxWin32EFSStream(EFSRawContext* context, bool owns)
    : m_context(context), m_owned(owns ? context : nullptr) {}

wxWin32EFSStream::~wxWin32EFSStream() = default;

uint64_t wxWin32EFSStream::Chunk(uint64_t offered) const {
  if (m_limit == kNoLimit) return offered;
  // With a limit of 100 and 90 moved, an offer of 64 gives 10. The inner min keeps the unsigned
  // subtraction from wrapping when more than the limit was already moved, as m_moved isn't reset
  // between calls.
  return std::min(offered, m_limit - std::min(m_limit, m_moved));
}

DWORD wxWin32EFSStream::ExportCallback(LPBYTE data, PVOID self, ULONG length) {
  auto* stream = static_cast<wxWin32EFSStream*>(self);
  const uint64_t chunk = stream->Chunk(length);
  // An empty offer is let through; only a used-up limit aborts.
  if (chunk == 0 && length != 0) return ERROR_OPERATION_ABORTED;
  stream->m_moved += chunk;
  if (stream->m_target->Write(data, static_cast<size_t>(chunk)).LastWrite() < chunk) return ERROR_OPERATION_ABORTED;
  return 0;
}

DWORD wxWin32EFSStream::ImportCallback(LPBYTE data, PVOID self, PULONG length) {
  auto* stream = static_cast<wxWin32EFSStream*>(self);
  const uint64_t chunk = stream->Chunk(*length);
  if (chunk == 0) {
    *length = 0;
    return ERROR_OPERATION_ABORTED;
  }
  stream->m_moved += chunk;
  const size_t read = stream->m_source->Read(data, static_cast<size_t>(chunk)).LastRead();
  *length = static_cast<ULONG>(read);
  // A source at its end isn't a failure: the callback returns 0 with the short or zero length.
  return stream->m_source->GetLastError() == wxSTREAM_READ_ERROR ? ERROR_OPERATION_ABORTED : 0;
}

void wxWin32EFSStream::ExportTo(wxOutputStream& target, uint64_t limit) {
  m_target = &target;
  m_limit = limit;
  const DWORD result = m_context->Export(&ExportCallback, this);
  m_target = nullptr;
  // Reaching the limit ends in an abort, so it isn't an error here. A short write to the target
  // gives the same code and is neither logged nor marked in this stream.
  if (result == 0 || result == ERROR_OPERATION_ABORTED) return;
  wxLogError(wxGetTranslation(encoding_text::kEncryptedReadFailed), static_cast<int>(result));
  // Both base classes have their own m_lasterror, so the name must say which one is meant.
  wxInputStream::m_lasterror = wxSTREAM_READ_ERROR;
}

void wxWin32EFSStream::ImportFrom(wxInputStream& source, uint64_t limit) {
  m_source = &source;
  m_limit = limit;
  const DWORD result = m_context->Import(&ImportCallback, this);
  m_source = nullptr;
  if (result == 0 || result == ERROR_OPERATION_ABORTED) return;
  if (result == ERROR_BAD_FORMAT) m_badFormat = true;
  wxLogError(wxGetTranslation(encoding_text::kEncryptedWriteFailed), static_cast<int>(result));
  wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
}

size_t wxWin32EFSStream::OnSysRead(void*, size_t) {
  wxInputStream::m_lasterror = wxSTREAM_READ_ERROR;
  return 0;
}

size_t wxWin32EFSStream::OnSysWrite(const void*, size_t) { return 0; }
