// An output filter that keeps the MD5 digest of what passes through it:
// the backup-time hash of a file's plain content and the check of a
// downloaded update. GetHexDigest gives 32 hexadecimal digits; the rest is
// wxDigestOutputStream's.
#pragma once

#include "common/streams/wxDigestOutputStream.h"

class wxMD5OutputStream : public wxDigestOutputStream {
 public:
  explicit wxMD5OutputStream(wxOutputStream& parent);
};
