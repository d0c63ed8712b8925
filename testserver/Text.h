// Small text and digest helpers of the test server: hex, Base64, SHA-1, MD5,
// CRC-32C, percent decoding, the line-feed escape of manifest paths and the
// splitting of lines. Digests are OpenSSL's, the CRC is ISA-L's.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testserver {

std::string HexOf(const void* bytes, size_t size);
// The same digits written to `out`, 2 * size of them, without a text made.
void HexInto(const void* bytes, size_t size, char* out);
inline std::string HexOf(const std::string& bytes) { return HexOf(bytes.data(), bytes.size()); }
// Hex text (either case) to bytes; nothing when it is not hex of whole bytes.
std::optional<std::string> BytesOfHex(const std::string& hex);

std::string Base64Encode(const std::string& bytes);
// Standard alphabet with "=" padding; nothing for any other text.
std::optional<std::string> Base64Decode(const std::string& text);

std::string Sha1Hex(const std::string& bytes);
// The same digits written to `out` (kSha1HexLength of them) without a text
// made; false when no digest could be taken.
constexpr size_t kSha1HexLength = 40;
bool Sha1HexInto(const void* bytes, size_t size, char* out);
// SHA-1's implementation, fetched once: naming it by EVP_sha1() makes each
// digest look it up in the providers again, a cost of its own where many
// small fragments are hashed.
const EVP_MD* Sha1Method();
std::string Md5Hex(const std::string& bytes);

// CRC-32C (Castagnoli, reflected, initial all ones, final complement),
// extended over more bytes by passing the previous result back in.
uint32_t Crc32c(const std::string& bytes, uint32_t previous = 0);
// Eight hex digits, most significant first.
std::string Crc8Hex(uint32_t crc);

// %XX escapes turned into bytes; with `plusIsSpace` a "+" becomes a space.
std::string PercentDecode(const std::string& text, bool plusIsSpace);
std::string PercentEncode(const std::string& text);
// The escape the client writes its query values with: letters, digits and
// $ _ . ! * ' ( ) , as they are, every other byte "%" and two lower-case
// hex digits.
std::string ClientPercentEncode(const std::string& bytes);

// A line feed in a manifest path travels as U+21B5 U+23CE U+240D.
std::string EscapeLineFeeds(const std::string& path);
std::string RestoreLineFeeds(const std::string& path);

std::vector<std::string> Split(const std::string& text, char separator);
bool StartsWith(const std::string& text, const std::string& prefix);
// Lower-cased ASCII.
std::string Lower(std::string text);
// A whole decimal number (optional minus sign); nothing otherwise.
std::optional<int64_t> ParseInt(const std::string& text);

// Four dot-separated 16-bit numbers packed with the first in the top bits.
std::optional<uint64_t> ParseVersion(const std::string& text);
std::string FormatVersion(uint64_t version);
constexpr uint64_t kVersion1040 = 0x0001000000040000ULL;
constexpr uint64_t kVersion3000 = 0x0003000000000000ULL;

// A fault's text as one control line carries it: "\n", "\r" and "\\"
// stand for a line feed, a carriage return and a backslash.
std::string UnescapeFaultText(const std::string& text);

}  // namespace testserver
