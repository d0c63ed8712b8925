// Text from the UTF-8 bytes that tests write their names in, and back,
// whatever the process's locale; every byte counts, an embedded NUL too.
#pragma once

#include <wx/buffer.h>
#include <wx/string.h>

#include <string>

namespace testing_support {

inline wxString Utf8(const std::string& bytes) { return wxString::FromUTF8(bytes.data(), bytes.size()); }

inline std::string Utf8Of(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

}  // namespace testing_support
