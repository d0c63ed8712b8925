/*
 * Converts between bytes or numbers and the text forms the test server reads and writes: hex,
 * Base64, percent escapes, dotted versions and digests. Hex output from the digest functions ends
 * in HexInto, and hex digits are read back through HexValue, which the percent decoder shares. The
 * functions can be called in any order, since the only lasting state is constant once set up, such
 * as the SHA-1 method fetched on first use. Strict readers answer nullopt for malformed input,
 * while PercentDecode and UnescapeFaultText pass what they cannot decode through as text.
 */
#include "testserver/Text.h"

#include <isa-l/crc.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace testserver {

namespace {

const char kLineFeedEscape[] = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";  // U+21B5 U+23CE U+240D

// `size` is filled in by OpenSSL, so the hex length follows the digest type: 40 digits for SHA-1,
// 32 for MD5.
std::string DigestHex(const EVP_MD* type, const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, type, nullptr);
  return HexOf(digest, size);
}

// Answers -1 for anything but a hex digit, so callers must test the sign before they combine two
// values.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans left to right and never looks again at text it has put in, so a `to` that contains `from`
// cannot loop. `from` must not be empty: `start` would then stop advancing and the search would
// never end.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace

// `out` needs room for 2 * size characters, and no terminating zero is written. The high half of a
// byte comes first, so 0xAF gives "af".
void HexInto(const void* bytes, size_t size, char* out) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
}

std::string HexOf(const void* bytes, size_t size) {
  std::string out(size * 2, '\0');
  HexInto(bytes, size, out.data());
  return out;
}

// Pairs are read high digit first: "4f" is 4 * 16 + 15 = 79, the letter "O". Empty text is valid
// and gives an empty string, not nullopt.
std::optional<std::string> BytesOfHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string Base64Encode(const std::string& bytes) {
  // Each started group of three bytes takes four characters. The extra one is for the zero that
  // EVP_EncodeBlock writes after the text, which the resize cuts off again: one byte needs a
  // buffer of 5 and leaves 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(size));
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Checked here because EVP_DecodeBlock itself skips white space at the ends and does not judge
  // where "=" stands. A "=" passes only as the last character, or as the last but one when another
  // "=" follows: "YQ==" passes, "YQ=a" does not.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && !padding) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  size_t kept = static_cast<size_t>(size);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --kept;
  // For "YQ==" the decoder reports 3 bytes and both checks take one off, which leaves the single
  // byte "a".
  if (text.size() >= 2 && text[text.size() - 2] == '=') --kept;
  out.resize(kept);
  return out;
}

const EVP_MD* Sha1Method() {
  // A function-local static is initialised once even when several threads arrive together. The
  // fetched method is kept for the life of the process and never freed, so callers must not free
  // it either.
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
  }();
  return method;
}

std::string Sha1Hex(const std::string& bytes) { return DigestHex(Sha1Method(), bytes); }

bool Sha1HexInto(const void* bytes, size_t size, char* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length is compared before anything is written, so `out` is untouched when the answer is
  // false.
  if (!EVP_Digest(bytes, size, digest, &length, Sha1Method(), nullptr) || 2 * length != kSha1HexLength) return false;
  HexInto(digest, length, out);
  return true;
}
std::string Md5Hex(const std::string& bytes) { return DigestHex(EVP_md5(), bytes); }

uint32_t Crc32c(const std::string& bytes, uint32_t previous) {
  // ISA-L's register carries no final complement: undo and redo it around
  // the call, so the results chain like those of one long run.
  const uint32_t state = crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                                     static_cast<int>(bytes.size()), ~previous);
  return ~state;
}

std::string Crc8Hex(uint32_t crc) {
  // Eight digits and the terminating zero. Small values are padded on the left: 0x1A gives
  // "0000001a".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc);
  return text;
}

std::string PercentDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text and be hex. Otherwise the "%" is copied as it is and
    // the characters after it are read normally, so "%zz" and a final "%4" stay unchanged.
    if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // The loop's own step moves past the third character. Decoded bytes are not read again, so
      // "%2B" yields a plus sign even when `plusIsSpace` is set.
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string PercentEncode(const std::string& text) {
  std::string out;
  // Taken as unsigned, so a byte such as 0xE9 becomes "%E9" rather than a sign-extended number,
  // and isalnum gets a value it is defined for.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

std::string ClientPercentEncode(const std::string& bytes) {
  // Differs from PercentEncode in more than the case of the digits: "-" and "~" are escaped here,
  // as "%2d" and "%7e", while "$" and "!" are kept.
  static const std::string kKept = "$_.!*'(),";
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02x", c);
      out += escape;
    }
  }
  return out;
}

std::string EscapeLineFeeds(const std::string& path) { return ReplaceAll(path, "\n", kLineFeedEscape); }
std::string RestoreLineFeeds(const std::string& path) { return ReplaceAll(path, kLineFeedEscape, "\n"); }

// Gives one part more than there are separators, empty ones included: "a,,b" has three parts, and
// empty text has one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<int64_t> ParseInt(const std::string& text) {
  // Twenty characters are enough for the smallest int64_t, minus sign included. Longer text is
  // refused even if it is only leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits.
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::optional<uint64_t> ParseVersion(const std::string& text) {
  const std::vector<std::string> parts = Split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  uint64_t version = 0;
  for (const std::string& part : parts) {
    const std::optional<int64_t> value = ParseInt(part);
    if (!value || *value < 0 || *value > 0xFFFF) return std::nullopt;
    version = (version << 16) | static_cast<uint64_t>(*value);
  }
  return version;
}

std::string FormatVersion(uint64_t version) {
  char text[32];
  // The top number needs no mask, since only its 16 bits remain after the shift. The longest
  // result has 23 characters and fits the buffer.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF), static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

// A fault's text as one control line carries it: "\n", "\r" and "\\"
// stand for a line feed, a carriage return and a backslash.
std::string UnescapeFaultText(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[at] != '\\' || at + 1 == text.size()) {
      out += text[at];
      continue;
    }
    // The escaped character is consumed together with its backslash, so an escaped backslash
    // followed by "n" stays a backslash and an "n". Before any other character the backslash is
    // simply dropped.
    const char next = text[++at];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

}  // namespace testserver
