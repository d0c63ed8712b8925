// An output filter that keeps the SHA-1 digest of what passes through it:
// the hash of each fragment file. GetHexDigest gives 40 hexadecimal digits;
// the rest is wxDigestOutputStream's.
#pragma once

#include "common/streams/wxDigestOutputStream.h"

class wxSHA1OutputStream : public wxDigestOutputStream {
 public:
  explicit wxSHA1OutputStream(wxOutputStream& parent);
};
