// The output filter behind the digest streams: it keeps a running digest of
// what passes through it. wxMD5OutputStream and wxSHA1OutputStream name the
// algorithms; this class holds everything else.
//
// Each write goes to the parent first; the digest then takes exactly the
// bytes the parent accepted, and the stream takes over the parent's error
// state and count. Length, seek, tell and sync go to the parent. The parent
// is not owned.
#pragma once

#include "common/streams/RunningDigest.h"

#include <openssl/types.h>
#include <wx/stream.h>
#include <wx/string.h>

class wxDigestOutputStream : public wxFilterOutputStream {
 public:
  // The digest of the bytes so far as lower-case hexadecimal text. The
  // running digest goes on, so the stream may be written further and the call
  // repeated.
  wxString GetHexDigest() const;

  void Sync() override;

 protected:
  // Starts the algorithm's context (EVP_md5(), EVP_sha1(), ...).
  wxDigestOutputStream(wxOutputStream& parent, const EVP_MD* algorithm);

  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override;

 private:
  RunningDigest m_digest;
};
