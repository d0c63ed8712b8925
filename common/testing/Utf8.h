// Text from the UTF-8 bytes that tests write their names in, and back,
// whatever the process's locale; every byte counts, an embedded NUL too.
// Lists of such texts the same way, and sorted, for comparing what a store
// gives back in no particular order.
#pragma once

#include "common/foundation/PathStorage.h"
#include "common/foundation/StringHashSet.h"

#include <wx/arrstr.h>
#include <wx/buffer.h>
#include <wx/string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

inline wxString Utf8(const std::string& bytes) { return wxString::FromUTF8(bytes.data(), bytes.size()); }

inline std::string Utf8Of(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

inline wxArrayString List(std::initializer_list<const char*> texts) {
  wxArrayString list;
  for (const char* text : texts) list.push_back(Utf8(text));
  return list;
}

inline std::vector<std::string> Strings(const wxArrayString& texts) {
  std::vector<std::string> strings;
  for (const wxString& text : texts) strings.push_back(Utf8Of(text));
  return strings;
}

inline std::vector<std::string> Strings(const std::vector<wxString>& texts) {
  std::vector<std::string> strings;
  for (const wxString& text : texts) strings.push_back(Utf8Of(text));
  return strings;
}

inline std::vector<std::string> Strings(const CompactPathList& texts) {
  std::vector<std::string> strings;
  for (const wxString& text : texts) strings.push_back(Utf8Of(text));
  return strings;
}

inline std::vector<std::string> Sorted(std::vector<std::string> strings) {
  std::sort(strings.begin(), strings.end());
  return strings;
}

inline std::vector<std::string> Sorted(const StringHashSet& texts) {
  std::vector<std::string> strings;
  for (const wxString& text : texts) strings.push_back(Utf8Of(text));
  return Sorted(strings);
}

inline std::vector<std::string> Sorted(const CompactPathSet& texts) {
  std::vector<std::string> strings;
  for (const wxString& text : texts) strings.push_back(Utf8Of(text));
  return Sorted(strings);
}

}  // namespace testing_support
