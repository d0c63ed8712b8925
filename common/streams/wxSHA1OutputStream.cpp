#include "common/streams/wxSHA1OutputStream.h"

#include <openssl/evp.h>

wxSHA1OutputStream::wxSHA1OutputStream(wxOutputStream& parent) : wxFilterOutputStream(parent), m_digest(EVP_sha1()) {}

wxString wxSHA1OutputStream::GetHexDigest() const { return m_digest.GetHexDigest(); }

void wxSHA1OutputStream::Sync() { m_parent_o_stream->Sync(); }

size_t wxSHA1OutputStream::OnSysWrite(const void* buffer, size_t size) {
  const size_t accepted = m_parent_o_stream->Write(buffer, size).LastWrite();
  m_digest.Update(buffer, accepted);
  m_lasterror = m_parent_o_stream->GetLastError();
  return accepted;
}

wxFileOffset wxSHA1OutputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  return m_parent_o_stream->SeekO(offset, mode);
}

wxFileOffset wxSHA1OutputStream::OnSysTell() const { return m_parent_o_stream->TellO(); }
