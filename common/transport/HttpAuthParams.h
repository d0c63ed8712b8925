// The parameters of an authentication challenge: the text after its
// scheme name, read as name=value pairs separated by commas, a value a
// token or a quoted string (a backslash in it takes the next character
// as it is). Names are kept as written; the first pair of a name wins.
#pragma once

#include <wx/string.h>

#include <map>

class HttpAuthParams {
 public:
  // Reads pairs until the text holds no more; stops at the first thing
  // that is no pair.
  void Parse(const wxString& text);
  // The value, or empty.
  wxString Get(const wxString& name) const;

 private:
  std::map<wxString, wxString> m_values;
};
