/*
 * Checks the UTF-8 and UTF-16LE conversions in two ways: tables of chosen inputs with their exact
 * results, and sweeps that send every scalar value out and back. The tables run each input under
 * both policies, so one row states what replacement gives and what the other policy does with the
 * same text. Expected values are built from numbers by the small helpers at the top, not by the
 * converters under test. The sweeps would miss an error made alike in both directions, which the
 * fixed bytes in the tables catch.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr wchar_t kFffd = L'\uFFFD';

std::wstring Wide(std::initializer_list<uint32_t> codes) {
  std::wstring text;
  for (const uint32_t c : codes) text += static_cast<wchar_t>(c);
  return text;
}

// Writes the low byte first by arithmetic, so the expected bytes don't depend on the host. The
// list holds 16-bit units, so a character past U+FFFF has to be given as its two surrogates.
std::string Utf16Le(std::initializer_list<uint16_t> units) {
  std::string bytes;
  for (const uint16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

const uint8_t* BytesOf(const std::string& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

// The length boundaries are covered from both sides: U+07FF is the last two-byte value and U+0800
// the first of three bytes, with U+FFFF and U+10000 next to the step to four.
TEST(Unicode, EncodesUtf8ReplacingOrRefusingNonCharacters) {
  const struct {
    const char* what;
    std::wstring text;
    std::string replaced;  // what kReplace gives
    bool encodes;          // whether kFail accepts the text
  } cases[] = {
      {"empty", L"", "", true},
      {"ASCII and NUL", std::wstring(L"a\0z", 3), std::string("a\0z", 3), true},
      {"two bytes", L"\u00E9\u07FF", "\xC3\xA9\xDF\xBF", true},
      {"three bytes", L"\u0800\u65E5\uFFFF", "\xE0\xA0\x80\xE6\x97\xA5\xEF\xBF\xBF", true},
      {"four bytes", Wide({0x10000, 0x1F600, 0x10FFFF}), "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"high surrogate", Wide({'a', 0xD800, 'b'}), "a\xEF\xBF\xBD" "b", false},
      {"low surrogate", Wide({0xDFFF}), "\xEF\xBF\xBD", false},
      {"past U+10FFFF", Wide({0x110000, 0x7FFFFFFF}), "\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::EncodeUtf8(c.text), c.replaced);
    std::string out;
    EXPECT_TRUE(platform::EncodeUtf8(c.text, out, platform::Malformed::kReplace));
    EXPECT_EQ(out, c.replaced);
    // The string still holds the previous result here, so for accepted text the comparison below
    // also shows that the call clears it. After a refusal its content is partial and is not
    // compared.
    EXPECT_EQ(platform::EncodeUtf8(c.text, out, platform::Malformed::kFail), c.encodes);
    if (c.encodes) {
      EXPECT_EQ(out, c.replaced);
    }
  }
}

// The malformed rows sit just outside the permitted ranges: E0 9F and F0 8F are one below the
// lowest second byte for their lead, ED A0 and F4 90 one above the highest. Each of their bytes
// yields its own U+FFFD, so the replaced text also pins how far decoding advances after an error.
TEST(Unicode, DecodesOnlyWellFormedUtf8) {
  const struct {
    const char* what;
    std::string bytes;
    std::wstring replaced;  // what kReplace gives
    size_t badOffset;       // where kFail stops; npos when it accepts the text
  } cases[] = {
      {"empty", "", L"", std::string::npos},
      {"ASCII and NUL", std::string("a\0z", 3), std::wstring(L"a\0z", 3), std::string::npos},
      {"every length", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", Wide({0xE9, 0x65E5, 0x1F600}), std::string::npos},
      {"range ends", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", Wide({0x80, 0xFFFF, 0x10FFFF}), std::string::npos},
      {"stray continuation", "a\x80" "b", Wide({'a', kFffd, 'b'}), 1},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", Wide({kFffd, kFffd, kFffd, kFffd}), 0},
      {"two-byte overlong", "x\xC1\xBF", Wide({'x', kFffd, kFffd}), 1},
      {"three-byte overlong", "\xE0\x9F\xBF", Wide({kFffd, kFffd, kFffd}), 0},
      {"four-byte overlong", "\xF0\x8F\xBF\xBF", Wide({kFffd, kFffd, kFffd, kFffd}), 0},
      {"encoded surrogate", "\xED\xA0\x80", Wide({kFffd, kFffd, kFffd}), 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", Wide({kFffd, kFffd, kFffd, kFffd}), 0},
      {"cut short at the end", "ab\xE6\x97", Wide({'a', 'b', kFffd, kFffd}), 2},
      {"cut short before ASCII", "\xE6\x97z", Wide({kFffd, kFffd, 'z'}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::DecodeUtf8(c.bytes), c.replaced);
    std::wstring out;
    // Starts at npos because a successful decode leaves the variable alone; one comparison then
    // covers both the accepted rows and the offset of the first bad byte.
    size_t badOffset = std::string::npos;
    const bool decoded =
        platform::DecodeUtf8(c.bytes.data(), c.bytes.size(), out, platform::Malformed::kFail, &badOffset);
    EXPECT_EQ(decoded, c.badOffset == std::string::npos);
    EXPECT_EQ(badOffset, c.badOffset);
    if (decoded) {
      EXPECT_EQ(out, c.replaced);
    }
  }
}

// Bytes after the first sequence must not matter: C3 A9 C3 still gives length 2, although the last
// byte begins a sequence that is cut short.
TEST(Unicode, OneSequenceAtATime) {
  const struct {
    std::string bytes;
    size_t length;
    uint32_t codePoint;
  } cases[] = {
      {"", 0, 0},
      {"A\xC3\xA9", 1, 'A'},
      {"\xC3\xA9\xC3", 2, 0xE9},
      {"\xE6\x97\xA5z", 3, 0x65E5},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xE6\x97", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
  };
  for (const auto& c : cases) {
    // Rows with length 0 expect this zero back, which shows that a failed call does not write the
    // code point.
    uint32_t codePoint = 0;
    EXPECT_EQ(platform::DecodeUtf8Sequence(c.bytes.data(), c.bytes.size(), codePoint), c.length) << c.bytes;
    EXPECT_EQ(codePoint, c.codePoint) << c.bytes;
  }
}

TEST(Unicode, EveryScalarRoundTripsThroughUtf8) {
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are skipped because the encoder would replace them and the comparison would fail.
    // That leaves 0x110000 - 0x800 = 1,112,064 values.
    if (!platform::IsUnicodeScalar(c)) continue;
    std::string bytes;
    platform::AppendUtf8(bytes, c);
    std::wstring back;
    // ASSERT ends the test at the first mismatch, where EXPECT could print a message for each of a
    // million values.
    ASSERT_TRUE(platform::DecodeUtf8(bytes.data(), bytes.size(), back, platform::Malformed::kFail)) << c;
    ASSERT_EQ(back, std::wstring(1, static_cast<wchar_t>(c))) << c;
  }
}

// The low-then-high row matters because both units are surrogates yet form no pair in that order;
// each has to be treated as lone.
TEST(Unicode, DecodesUtf16LeJoiningPairs) {
  const struct {
    const char* what;
    std::string bytes;
    std::wstring replaced;  // with LoneSurrogate::kReplace
    std::wstring kept;      // with LoneSurrogate::kKeep
    // Counted in units, not characters: the single pair gives 2, and a, NUL, b gives 1.
    size_t lengthBeforeNul;
  } cases[] = {
      {"empty", "", L"", L"", 0},
      {"plain", Utf16Le({'a', 0xE9, 0x65E5}), Wide({'a', 0xE9, 0x65E5}), Wide({'a', 0xE9, 0x65E5}), 3},
      {"a pair", Utf16Le({0xD83D, 0xDE00}), Wide({0x1F600}), Wide({0x1F600}), 2},
      {"pair range ends", Utf16Le({0xD800, 0xDC00, 0xDBFF, 0xDFFF}), Wide({0x10000, 0x10FFFF}),
       Wide({0x10000, 0x10FFFF}), 4},
      {"lone high", Utf16Le({0xD800, 'x'}), Wide({kFffd, 'x'}), Wide({0xD800, 'x'}), 2},
      {"high at the end", Utf16Le({'x', 0xDBFF}), Wide({'x', kFffd}), Wide({'x', 0xDBFF}), 2},
      {"lone low", Utf16Le({0xDC00, 0xD800}), Wide({kFffd, kFffd}), Wide({0xDC00, 0xD800}), 2},
      {"NUL inside", Utf16Le({'a', 0, 'b'}), Wide({'a', 0, 'b'}), Wide({'a', 0, 'b'}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each unit takes two bytes, and the functions under test expect the unit count.
    const size_t units = c.bytes.size() / 2;
    EXPECT_EQ(platform::DecodeUtf16Le(BytesOf(c.bytes), units, platform::LoneSurrogate::kReplace), c.replaced);
    EXPECT_EQ(platform::DecodeUtf16Le(BytesOf(c.bytes), units, platform::LoneSurrogate::kKeep), c.kept);
    EXPECT_EQ(platform::Utf16LeLength(BytesOf(c.bytes), units), c.lengthBeforeNul);
  }
}

TEST(Unicode, EncodesUtf16LeWithPairsAndEachLoneSurrogatePolicy) {
  const struct {
    const char* what;
    std::wstring text;
    std::string replaced;  // with LoneSurrogate::kReplace
    std::string kept;      // with LoneSurrogate::kKeep
    // False for the row past U+10FFFF: its first value becomes U+FFFD even with kKeep, so decoding
    // can't restore the text.
    bool keptDecodesBack;  // DecodeUtf16Le with kKeep gives the text again
  } cases[] = {
      {"empty", L"", "", "", true},
      {"ASCII", L"Az0", Utf16Le({'A', 'z', '0'}), Utf16Le({'A', 'z', '0'}), true},
      {"BMP", Wide({0xE9, 0x65E5, 0xFFFF}), Utf16Le({0xE9, 0x65E5, 0xFFFF}), Utf16Le({0xE9, 0x65E5, 0xFFFF}), true},
      {"astral pair", Wide({0x1F600}), Utf16Le({0xD83D, 0xDE00}), Utf16Le({0xD83D, 0xDE00}), true},
      {"pair range ends", Wide({0x10000, 0x10FFFF}), Utf16Le({0xD800, 0xDC00, 0xDBFF, 0xDFFF}),
       Utf16Le({0xD800, 0xDC00, 0xDBFF, 0xDFFF}), true},
      {"lone high", Wide({0xD800, 'x'}), Utf16Le({0xFFFD, 'x'}), Utf16Le({0xD800, 'x'}), true},
      {"lone low", Wide({'x', 0xDFFF}), Utf16Le({'x', 0xFFFD}), Utf16Le({'x', 0xDFFF}), true},
      {"past U+10FFFF", Wide({0x110000, 'x'}), Utf16Le({0xFFFD, 'x'}), Utf16Le({0xFFFD, 'x'}), false},
      {"NUL inside", Wide({'a', 0, 'b'}), Utf16Le({'a', 0, 'b'}), Utf16Le({'a', 0, 'b'}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::EncodeUtf16Le(c.text, platform::LoneSurrogate::kReplace), c.replaced);
    EXPECT_EQ(platform::EncodeUtf16Le(c.text, platform::LoneSurrogate::kKeep), c.kept);
    if (c.keptDecodesBack) {
      EXPECT_EQ(platform::DecodeUtf16Le(BytesOf(c.kept), c.kept.size() / 2, platform::LoneSurrogate::kKeep), c.text);
    }
  }
}

TEST(Unicode, EveryScalarRoundTripsThroughUtf16Le) {
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!platform::IsUnicodeScalar(c)) continue;
    std::string bytes;
    platform::AppendUtf16Le(bytes, c, platform::LoneSurrogate::kReplace);
    // The size is checked apart from the round trip, which alone would not show that a character
    // was written with the expected number of units.
    ASSERT_EQ(bytes.size(), c < 0x10000 ? 2u : 4u) << c;
    ASSERT_EQ(platform::DecodeUtf16Le(BytesOf(bytes), bytes.size() / 2, platform::LoneSurrogate::kReplace),
              std::wstring(1, static_cast<wchar_t>(c)))
        << c;
  }
}

}  // namespace
