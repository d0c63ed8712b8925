// An output filter that keeps the SHA-1 digest of what passes through it:
// the hash of each fragment file.
//
// Each write goes to the parent first; the digest then takes exactly the
// bytes the parent accepted, and the stream takes over the parent's error
// state and count. Length, seek, tell and sync go to the parent. The parent
// is not owned.
#pragma once

#include "common/streams/RunningDigest.h"

#include <wx/stream.h>
#include <wx/string.h>

class wxSHA1OutputStream : public wxFilterOutputStream {
 public:
  explicit wxSHA1OutputStream(wxOutputStream& parent);

  // The digest of the bytes so far, 40 lower-case hexadecimal digits. The
  // running digest goes on, so the stream may be written further and the call
  // repeated.
  wxString GetHexDigest() const;

  void Sync() override;

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override;

 private:
  RunningDigest m_digest;
};
