// Change logs for tests and benchmarks, written as the change monitor
// writes them: UTF-16 little-endian, no byte-order mark, each line ended by
// a line feed alone.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testing_support {

// Appends the text's UTF-16LE form to the bytes.
inline void AppendUtf16Le(const wxString& text, std::string& bytes) {
  auto unit = [&bytes](uint32_t value) {
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const uint32_t c = static_cast<uint32_t>(static_cast<wxUniChar>(*it).GetValue());
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
}

// The UTF-16LE bytes of text given in UTF-8.
inline std::string Utf16LeOf(const std::string& utf8) {
  std::string bytes;
  AppendUtf16Le(wxString::FromUTF8(utf8.data(), utf8.size()), bytes);
  return bytes;
}

// Writes the bytes as the whole file at the Linux path.
[[nodiscard]] inline bool WriteBytes(const std::string& linuxPath, const std::string& bytes) {
  std::ofstream out(linuxPath, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Writes the log whose text is given in UTF-8 (with its line feeds).
[[nodiscard]] inline bool WriteFilterLog(const std::string& linuxPath, const std::string& utf8) {
  return WriteBytes(linuxPath, Utf16LeOf(utf8));
}

}  // namespace testing_support
