/*
 * Hands every call on to the parent stream and hashes on the way only the bytes that the parent
 * took.
 */
#include "common/streams/wxDigestOutputStream.h"

wxDigestOutputStream::wxDigestOutputStream(wxOutputStream& parent, const EVP_MD* algorithm)
    : wxFilterOutputStream(parent), m_digest(algorithm) {}

wxString wxDigestOutputStream::GetHexDigest() const { return m_digest.GetHexDigest(); }

void wxDigestOutputStream::Sync() { m_parent_o_stream->Sync(); }

size_t wxDigestOutputStream::OnSysWrite(const void* buffer, size_t size) {
  const size_t accepted = m_parent_o_stream->Write(buffer, size).LastWrite();
  // If the parent takes 6 of 10 bytes, only those 6 are hashed, so sending the rest again counts
  // nothing twice.
  m_digest.Update(buffer, accepted);
  m_lasterror = m_parent_o_stream->GetLastError();
  return accepted;
}

// The digest isn't rewound: bytes rewritten after seeking back are hashed again.
wxFileOffset wxDigestOutputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  return m_parent_o_stream->SeekO(offset, mode);
}

wxFileOffset wxDigestOutputStream::OnSysTell() const { return m_parent_o_stream->TellO(); }
