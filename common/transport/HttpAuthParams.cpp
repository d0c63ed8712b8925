/*
 * Splits the parameters of an authentication challenge into a map in one forward pass. Parse moves
 * a single index through the text and the helpers advance it over spaces and tokens; pairs stored
 * before the parse stops are kept.
 */
#include "common/transport/HttpAuthParams.h"

namespace {

// HTTP's token characters: no control character, no DEL, none of its
// separators.
bool IsTokenCharacter(wxUniChar c) {
  const wxUniChar::value_type v = c.GetValue();
  if (v < 0x20 || v == 0x7F) return false;
  static const wxString kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return kSeparators.Find(c) == wxNOT_FOUND;
}

void SkipSpace(const wxString& text, size_t& at) {
  while (at < text.length() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

wxString ReadToken(const wxString& text, size_t& at) {
  const size_t start = at;
  while (at < text.length() && IsTokenCharacter(text[at])) ++at;
  return text.Mid(start, at - start);
}

}  // namespace

void HttpAuthParams::Parse(const wxString& text) {
  size_t at = 0;
  for (;;) {
    SkipSpace(text, at);
    const wxString name = ReadToken(text, at);
    if (name.empty() || at >= text.length() || text[at] != '=') return;
    ++at;
    wxString value;
    if (at < text.length() && text[at] == '"') {
      ++at;
      while (at < text.length() && text[at] != '"') {
        // A backslash that is the text's last character has nothing to take and is kept itself.
        if (text[at] == '\\' && at + 1 < text.length()) ++at;
        value += text[at++];
      }
      if (at < text.length()) ++at;  // the closing quote
    } else {
      value = ReadToken(text, at);
    }
    if (value.empty()) return;
    // emplace leaves an existing entry alone, which is what makes the first pair of a name win.
    m_values.emplace(name, value);
    SkipSpace(text, at);
    if (at >= text.length() || text[at] != ',') return;
    ++at;
  }
}

wxString HttpAuthParams::Get(const wxString& name) const {
  const auto found = m_values.find(name);
  return found == m_values.end() ? wxString() : found->second;
}
