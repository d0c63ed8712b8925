// ASCII texts between the narrow and wide forms, for the layer's tests,
// which state their names in ASCII; and the membership test of a list.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace platform {
namespace testing {

inline std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A character outside ASCII reads as '?'.
inline std::string Narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

inline bool Contains(const std::vector<std::wstring>& list, const std::wstring& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace testing
}  // namespace platform
