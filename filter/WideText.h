// Wide text (UTF-32) and the UTF-16 units the kernel model and the service
// key hold: a character past U+FFFF is a surrogate pair in UTF-16, and a
// high surrogate followed by a low one joins into one wide character.
#pragma once

#include "platform/unicode.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace wide_text {

// A lone surrogate keeps its own unit, so that a name the file system gave
// comes back unchanged through WideOf.
inline std::u16string Utf16Of(const std::wstring& text) {
  const std::string bytes = platform::EncodeUtf16Le(text, platform::LoneSurrogate::kKeep);
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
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

}  // namespace wide_text
