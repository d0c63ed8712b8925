/*
 * Turns bytes into percent-escaped text and back. Encoding works on raw bytes, so text is first
 * converted to UTF-8; decoding returns raw bytes too and leaves their interpretation to the
 * caller.
 */
#include "common/transport/UrlEscapes.h"

#include <cstring>

namespace {

bool StaysAsItIs(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so without the first test a zero byte would stay raw
  // instead of becoming "%00".
  return c != '\0' && std::strchr("$_.!*'(),", c) != nullptr;
}

int HexValue(wxUniChar c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c.GetValue() - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c.GetValue() - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c.GetValue() - 'A' + 10);
  return -1;
}

}  // namespace

void AppendPercentEscape(wxString& text, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  text << '%' << kDigits[byte >> 4] << kDigits[byte & 0x0F];
}

wxString UrlEncodeBytes(const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  wxString text;
  // The worst case, every byte escaped, takes three characters a byte.
  text.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    if (StaysAsItIs(p[i])) {
      text << static_cast<char>(p[i]);
    } else {
      AppendPercentEscape(text, p[i]);
    }
  }
  return text;
}

wxString UrlEncodeBytes(const MemoryBuffer& bytes) { return UrlEncodeBytes(bytes.GetData(), bytes.GetDataLen()); }

wxString UrlEncode(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return UrlEncodeBytes(utf8.data(), utf8.length());
}

std::string UrlDecode(const wxString& text) {
  std::string bytes;
  bytes.reserve(text.length());
  for (size_t i = 0; i < text.length(); ++i) {
    const wxUniChar c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with 0 + 2 < 3, while "%4" falls through
    // and keeps its "%".
    if (c == '%' && i + 2 < text.length()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>((high << 4) | low);
        // With the loop's own ++i this steps over all three characters.
        i += 2;
        continue;
      }
    }
    if (c.GetValue() > 255) continue;
    bytes += static_cast<char>(c.GetValue());
  }
  return bytes;
}
