// Copying a text the layer answers with into a caller's buffer of WCHARs.
// Each call keeps its own protocol for sizes and errors; these are the
// steps they share.
#pragma once

#include "platform/types.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace platform {

// Whether the text and its NUL fit a buffer of `size` characters.
inline bool FitsWithNul(const std::wstring& text, size_t size) { return size >= text.size() + 1; }

// Copies the text and a NUL; the caller has made sure they fit.
inline void CopyWithNul(const std::wstring& text, LPWSTR buffer) {
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
}

}  // namespace platform
