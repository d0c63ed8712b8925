// Wide text (UTF-32) and the UTF-16 units the kernel model and the service
// key hold: a character past U+FFFF is a surrogate pair in UTF-16, and a
// high surrogate followed by a low one joins into one wide character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace filter_text {

inline std::u16string Utf16Of(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const uint32_t code = static_cast<uint32_t>(c);
    if (code >= 0x10000 && code <= 0x10FFFF) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

inline std::wstring WideOf(const char16_t* text, size_t length) {
  std::wstring out;
  for (size_t i = 0; i < length; ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

}  // namespace filter_text
