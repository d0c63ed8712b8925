/*
 * Checks the URL escapes with tables of encoded and decoded samples, then sends every byte value
 * through both directions. The round trip holds because encoding escapes "+" and "%", the two
 * characters decoding treats specially.
 */
#include "common/transport/UrlEscapes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlEscapes, EncodingKeepsLettersDigitsAndTheKeptPunctuationAndEscapesEveryOtherByteInLowerCase) {
  const struct {
    // A std::string rather than a char pointer, because one sample begins with a NUL byte and
    // needs an explicit length.
    std::string bytes;
    const char* encoded;
  } cases[] = {
      {"AZaz09", "AZaz09"},
      {"$_.!*'(),", "$_.!*'(),"},
      {" ", "%20"},
      {"-", "%2d"},
      {"~", "%7e"},
      {"+", "%2b"},
      {"a/b?c=d&e#f%", "a%2fb%3fc%3dd%26e%23f%25"},
      {std::string("\x00\xff\x7f", 3), "%00%ff%7f"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlEncodeBytes(c.bytes.data(), c.bytes.size()), wxString(c.encoded)) << c.encoded;
  }
  // Text goes as its UTF-8 bytes.
  EXPECT_EQ(UrlEncode(wxString::FromUTF8("caf\xc3\xa9 \xe2\x82\xac")), wxString("caf%c3%a9%20%e2%82%ac"));
}

TEST(UrlEscapes, DecodingTurnsPlusAndHexEscapesIntoBytesAndLeavesBrokenEscapesAsTheyAre) {
  const struct {
    const wchar_t* text;
    std::string bytes;
  } cases[] = {
      {L"%2F%2f", "//"},
      {L"a+b", "a b"},
      {L"%G1", "%G1"},
      {L"%4", "%4"},
      {L"%", "%"},
      {L"100%", "100%"},
      {L"%41%7a", "Az"},
      {L"%00x", std::string("\0x", 2)},
      {L"\u00e9", "\xe9"},         // its low byte
      {L"a\u20acb", "ab"},         // above 255: dropped
  };
  // Bytes are compared, not text, so the result for U+00E9 is the single byte 0xE9 and not its
  // UTF-8 pair.
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.text), c.bytes) << wxString(c.text);
  // What encoding made, decoding gives back.
  const std::string all = [] {
    // All 256 byte values once, NUL included.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
  }();
  EXPECT_EQ(UrlDecode(UrlEncodeBytes(all.data(), all.size())), all);
}

}  // namespace
