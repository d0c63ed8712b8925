// Whether a text is a GUID in the configuration's form: lower-case
// 8-4-4-4-12 hexadecimal digits without braces.
#pragma once

#include <wx/regex.h>
#include <wx/string.h>

#include <string>

namespace testing_support {

inline bool IsGuidText(const std::string& text) {
  static wxRegEx guid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", wxRE_ADVANCED);
  return guid.Matches(wxString::FromUTF8(text.c_str()));
}

}  // namespace testing_support
