#include "common/streams/wxMD5OutputStream.h"

#include <openssl/evp.h>

wxMD5OutputStream::wxMD5OutputStream(wxOutputStream& parent) : wxFilterOutputStream(parent), m_digest(EVP_md5()) {}

wxString wxMD5OutputStream::GetHexDigest() const { return m_digest.GetHexDigest(); }

void wxMD5OutputStream::Sync() { m_parent_o_stream->Sync(); }

size_t wxMD5OutputStream::OnSysWrite(const void* buffer, size_t size) {
  const size_t accepted = m_parent_o_stream->Write(buffer, size).LastWrite();
  m_digest.Update(buffer, accepted);
  m_lasterror = m_parent_o_stream->GetLastError();
  return accepted;
}

wxFileOffset wxMD5OutputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  return m_parent_o_stream->SeekO(offset, mode);
}

wxFileOffset wxMD5OutputStream::OnSysTell() const { return m_parent_o_stream->TellO(); }
