/*
 * Checks the conversion helpers for times, hexadecimal, text, GUIDs, Base64, SHA-1, paths and
 * version numbers against fixed expected values, above all at the ends of ranges and on malformed
 * input. A typical test walks a local table of cases, calls the helper once or twice per row and
 * streams the input into the failure message, so a broken row can be found from the log. Encoders
 * and decoders are also run back to back, so that a pair must agree with each other as well as
 * with the tables. The tests can run in any order: they share only constants, namely the epoch,
 * the second and one table of UTF-8 texts used by both the Base64 and the SHA-1 tests.
 */
#include "common/foundation/DataHelpers.h"

#include "common/testing/BufferBytes.h"
#include "platform/testing/Times.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr ULONGLONG kEpoch = 116444736000000000ULL;  // 1970-01-01 as a file time
// File times count units of 100 nanoseconds, so one second is ten million of them.
constexpr ULONGLONG kSecond = 10000000ULL;

using platform::testing::FileTime;
using platform::testing::ValueOf;
using testing_support::BufferOf;
using testing_support::BytesOf;

// Copies the list into a vector so that EXPECT_EQ can compare it in one step with the
// brace-initialised expected lists, length and order included.
std::vector<wxString> ListOf(const wxArrayString& list) { return std::vector<wxString>(list.begin(), list.end()); }

// --- Time ---------------------------------------------------------------

TEST(DataHelpersTime, UnixTimeToFileTimeAtTheEpochsAndRangeEnds) {
  // The upper limit is the largest signed 64-bit value, although the target is unsigned. Taking
  // kEpoch from 9223372036854775807 and dividing by kSecond leaves 910692730085.47, so
  // 910692730085 still converts exactly and larger values of time_t are clamped.
  const struct {
    time_t seconds;
    ULONGLONG fileTime;
  } cases[] = {
      {0, kEpoch},
      {1, kEpoch + kSecond},
      {-1, kEpoch - kSecond},
      {1700000000, 133444736000000000ULL},
      {-11644473600LL, 0},                                  // 1601-01-01, the first file time
      {-11644473601LL, 0},                                  // before 1601: clamped, not wrapped
      {910692730085LL, kEpoch + 910692730085ULL * kSecond},  // the last whole second that fits
      {std::numeric_limits<time_t>::max(), 0x7FFFFFFFFFFFFFFFULL},
      {std::numeric_limits<time_t>::min(), 0},
  };
  for (const auto& c : cases) {
    // Filled with a pattern first, so that the rows expecting 0 pass only when the function really
    // writes both halves.
    FILETIME fileTime = FileTime(0xDEADBEEFDEADBEEFULL);
    UnixTimeToFileTime(c.seconds, &fileTime);
    EXPECT_EQ(ValueOf(fileTime), c.fileTime) << c.seconds;
  }
  // The halves are stored low and high as in FILETIME.
  FILETIME fileTime;
  // Second 0 is file time 116444736000000000, which is 0x019DB1DED53E8000. Its two halves differ,
  // so swapping them would show here.
  UnixTimeToFileTime(0, &fileTime);
  EXPECT_EQ(fileTime.dwLowDateTime, 0xD53E8000u);
  EXPECT_EQ(fileTime.dwHighDateTime, 0x019DB1DEu);
}

TEST(DataHelpersTime, FileTimeToUnixTimeTruncatesAndNeverWraps) {
  // Fractions of a second are cut off: 9999999 units past the epoch is still second 0. Anything
  // before 1970 gives 0, where a plain unsigned subtraction of the epoch would wrap to a huge
  // number. The last row takes the full unsigned range, beyond the limit the opposite conversion
  // clamps to.
  const struct {
    ULONGLONG fileTime;
    time_t seconds;
  } cases[] = {
      {kEpoch, 0},
      {kEpoch + 9999999, 0},
      {kEpoch + kSecond, 1},
      {133444736000000000ULL + 9999999, 1700000000},
      {kEpoch - 1, 0},  // before 1970
      {0, 0},
      {0xFFFFFFFFFFFFFFFFULL, 1833029933770LL},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTimeToUnixTime(FileTime(c.fileTime)), c.seconds) << c.fileTime;

  // Only seconds from 1970 on can make the round trip, because FileTimeToUnixTime turns earlier
  // times into 0. The last value does not fit in a signed 32-bit number, so it also catches a
  // narrowing on the way.
  for (const time_t seconds : {time_t(0), time_t(1), time_t(86399), time_t(1700000000), time_t(4102444800LL)}) {
    FILETIME fileTime;
    UnixTimeToFileTime(seconds, &fileTime);
    EXPECT_EQ(FileTimeToUnixTime(fileTime), seconds);
  }
}

TEST(DataHelpersTime, FileTimeToDateTimeKeepsMillisecondsAndDatesBefore1970) {
  const struct {
    ULONGLONG fileTime;
    int64_t milliseconds;
  } cases[] = {
      {kEpoch, 0},
      {kEpoch + 12345678, 1234},  // 1234.5678 ms, truncated
      {133444736000000000ULL, 1700000000000LL},
      {kEpoch - kSecond, -1000},
      {0, -11644473600000LL},  // 1601-01-01
  };
  for (const auto& c : cases) {
    const wxDateTime dateTime = FileTimeToDateTime(FileTime(c.fileTime));
    ASSERT_TRUE(dateTime.IsValid());
    // The first GetValue gives the wxLongLong of milliseconds since 1970 in UTC, the second its
    // native integer. Comparing that number keeps the local time zone out of the test.
    EXPECT_EQ(dateTime.GetValue().GetValue(), c.milliseconds) << c.fileTime;
  }
  // The year is asked for in UTC because midnight on 1 January 1601 still falls in 1600 in time
  // zones west of it.
  EXPECT_EQ(FileTimeToDateTime(FileTime(0)).GetYear(wxDateTime::UTC), 1601);
}

TEST(DataHelpersTime, DateTimeToFileTimeDropsMillisecondsAndClamps) {
  // Milliseconds are rounded down, not towards zero: 1999 gives second 1, but -1 gives second -1.
  // Both ends are clamped as in UnixTimeToFileTime.
  const struct {
    int64_t milliseconds;
    ULONGLONG fileTime;
  } cases[] = {
      {0, kEpoch},
      {1999, kEpoch + kSecond},
      {1700000000123LL, 133444736000000000ULL},
      {-1, kEpoch - kSecond},  // whole seconds towards the past
      {-1000, kEpoch - kSecond},
      {-11644473600000LL, 0},
      {-20000000000000LL, 0},  // before 1601
      {std::numeric_limits<int64_t>::max(), 0x7FFFFFFFFFFFFFFFULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToFileTime(wxDateTime(wxLongLong(c.milliseconds))), c.fileTime) << c.milliseconds;
  }
  // An invalid date has no time to convert and yields 0, the same value as 1601 or earlier, so a
  // caller cannot tell these apart from the result.
  EXPECT_EQ(DateTimeToFileTime(wxDateTime()), 0u);

  // One day is a whole number of seconds, so nothing is lost on the way through the file time and
  // the comparison can be exact.
  const wxDateTime back = FileTimeToDateTime(FileTime(DateTimeToFileTime(wxDateTime(wxLongLong(86400000)))));
  EXPECT_EQ(back.GetValue().GetValue(), 86400000);
}

TEST(DataHelpersTime, ClocksAgreeOnUnitAndEpoch) {
  const int64_t milliseconds = GetTimeMilliseconds();
  const ULONGLONG fileTime = GetCurrentFileTime();
  EXPECT_GT(milliseconds, 1577836800000LL);  // after 2020
  // A millisecond is 10000 units of 100 nanoseconds, so this brings the file time to the unit and
  // epoch of the other clock.
  const int64_t fromFileTime = static_cast<int64_t>((fileTime - kEpoch) / 10000);
  // The two clocks are read one after the other and may differ in resolution, hence the tolerance.
  // A wrong unit or epoch would miss by far more than two seconds.
  EXPECT_LT(std::llabs(fromFileTime - milliseconds), 2000);
}

// --- Hexadecimal ----------------------------------------------------------

TEST(DataHelpersHex, EncodeWritesTwoLowerCaseDigitsPerByteAndNoMore) {
  const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
  char narrow[8];
  // Three bytes make six digits. The filler still standing at index 6 shows that the encoder
  // writes no terminator, so a caller that needs one must add it.
  std::memset(narrow, '#', sizeof narrow);
  HexEncode(bytes, 3, narrow);
  EXPECT_EQ(std::string(narrow, 7), "00abff#");

  wchar_t wide[8];
  std::fill(std::begin(wide), std::end(wide), L'#');
  HexEncodeWide(bytes, 3, wide);
  EXPECT_EQ(std::wstring(wide, 7), L"00abff#");

  EXPECT_EQ(HexString(bytes, 3), wxString("00abff"));
  EXPECT_EQ(HexString(bytes, 0), wxString());
}

TEST(DataHelpersHex, DecodeAcceptsBothCasesAndStopsAtTheFirstBadCharacter) {
  const struct {
    const char* text;
    // Counts the bytes to decode, not the characters, so the text must supply twice as many
    // digits.
    size_t count;
    bool ok;
    std::string bytes;  // what must be written (before a failure, too)
  } cases[] = {
      {"00ABff", 3, true, std::string("\x00\xAB\xFF", 3)},
      {"00abFF", 3, true, std::string("\x00\xAB\xFF", 3)},
      {"0123456789abcdef", 8, true, "\x01\x23\x45\x67\x89\xAB\xCD\xEF"},
      {"12G4", 2, false, "\x12"},
      {"1g", 1, false, ""},
      {"12 4", 2, false, "\x12"},
      {"123", 2, false, "\x12"},  // ends early: the terminator is not a digit
      {"", 1, false, ""},
      {"", 0, true, ""},
  };
  for (const auto& c : cases) {
    // Widening character by character is enough because the texts are plain ASCII.
    const std::wstring wideText(c.text, c.text + std::strlen(c.text));
    for (const bool wide : {false, true}) {
      unsigned char out[16];
      // The filler marks what the decoder leaves alone. For "1g" the first byte must still be
      // 0x5A, so a pair with one good digit stores nothing.
      std::memset(out, 0x5A, sizeof out);
      const bool ok = wide ? HexDecodeWide(wideText.c_str(), c.count, out) : HexDecode(c.text, c.count, out);
      EXPECT_EQ(ok, c.ok) << c.text << (wide ? " (wide)" : "");
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes) << c.text;
      EXPECT_EQ(out[c.bytes.size()], 0x5A) << c.text;  // nothing behind the decoded bytes
    }
  }
}

TEST(DataHelpersHex, EveryByteValueRoundTrips) {
  unsigned char bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
  const wxString text = HexString(bytes, sizeof bytes);
  ASSERT_EQ(text.length(), 512u);
  unsigned char back[256];
  // The size passed is the 256 bytes expected back, while the text holds 512 digits.
  ASSERT_TRUE(HexDecodeWide(text.wc_str(), sizeof back, back));
  EXPECT_EQ(std::memcmp(bytes, back, sizeof bytes), 0);
}

// --- Texts ----------------------------------------------------------------

TEST(DataHelpersText, SplitString) {
  const struct {
    const char* text;
    char separator;
    // Limits the number of cuts, with 0 meaning no limit. The last piece takes the rest uncut:
    // "a,b,c,d" with 2 gives "a", "b" and "c,d".
    size_t maxSplits;
    std::vector<wxString> expected;
  } cases[] = {
      {"a,b,,c", ',', 0, {"a", "b", "", "c"}},
      {"a,b,,c", ',', 1, {"a", "b,,c"}},
      {"a,b,c,d", ',', 2, {"a", "b", "c,d"}},
      {"a,b", ',', 5, {"a", "b"}},
      {"", ',', 0, {""}},
      {"a,", ',', 0, {"a", ""}},
      {",", ',', 0, {"", ""}},
      {"abc", ',', 0, {"abc"}},
      {"x;y", ';', 0, {"x", "y"}},
  };
  for (const auto& c : cases) {
    wxArrayString list;
    // An entry from before the call must be gone afterwards: the function replaces the list rather
    // than adding to it.
    list.Add("left over");
    SplitString(list, c.text, c.separator, c.maxSplits);
    EXPECT_EQ(ListOf(list), c.expected) << c.text << " max " << c.maxSplits;
  }
}

TEST(DataHelpersText, TokenizeQuotedWithTheRuleTextSeparators) {
  const wxString separators = " \t\r\n";
  const struct {
    const char* text;
    // Drops the empty tokens that lie between neighbouring separators. An empty pair of quotes is
    // a token the text asks for, so it is kept even then.
    bool skipEmpty;
    std::vector<wxString> expected;
  } cases[] = {
      {"extension \"my docs\" x", true, {"extension", "my docs", "x"}},
      {"a  b", true, {"a", "b"}},
      {"a  b", false, {"a", "", "b"}},
      {"a \"\" b", true, {"a", "", "b"}},
      {"\"\"", true, {""}},
      {"  a ", true, {"a"}},
      {"a\tb\r\nc", true, {"a", "b", "c"}},
      {"a \"b c", true, {"a", "b c"}},      // unclosed quote runs to the end
      {"ab\"c d", true, {"ab\"c", "d"}},    // a quote inside a word is a character
      {"\"a\"b", true, {"a", "b"}},         // no separator needed behind a quote
      {"\"a\" \"b\"", false, {"a", "b"}},   // the separator behind a quote is skipped
      {"", true, {}},
  };
  for (const auto& c : cases) {
    wxArrayString list;
    list.Add("left over");
    TokenizeQuoted(list, c.text, separators, '"', c.skipEmpty);
    EXPECT_EQ(ListOf(list), c.expected) << c.text;
  }
}

TEST(DataHelpersText, SplitInPlaceCutsTheTextAtEachSeparator) {
  const struct {
    const wchar_t* text;
    std::vector<std::wstring> expected;
  } cases[] = {
      {L"a;b;;c;", {L"a", L"b", L"", L"c", L""}},
      {L"abc", {L"abc"}},
      {L"", {L""}},
      {L";", {L"", L""}},
  };
  for (const auto& c : cases) {
    // The split writes into its input, so each case works on a copy of its own and the literal
    // stays untouched.
    std::wstring text = c.text;
    std::vector<wchar_t*> pieces{nullptr};
    SplitInPlace(pieces, &text[0], L';');
    std::vector<std::wstring> got;
    // The upper bound includes the end of the text: the empty piece behind a trailing separator,
    // as in "a;b;;c;", points at the final terminator.
    for (wchar_t* piece : pieces) {
      // Each piece points into the caller's text.
      EXPECT_TRUE(piece >= text.data() && piece <= text.data() + text.size());
      got.emplace_back(piece);
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // A null text gives no pieces at all, unlike an empty text, which gives one empty piece. The
  // entry put in beforehand must be cleared in this case too.
  std::vector<wchar_t*> pieces{nullptr};
  SplitInPlace(pieces, nullptr, L';');
  EXPECT_TRUE(pieces.empty());
}

TEST(DataHelpersText, FormatMessageTextInserts) {
  const wxString set = "Documents";
  EXPECT_EQ(FormatMessageText(L"%1 holds %2!d! files", set, 42), wxString("Documents holds 42 files"));
  // Inserts are picked by number, not by their order in the pattern. Without a type between
  // exclamation marks an insert is read as text.
  EXPECT_EQ(FormatMessageText(L"%2, %1", L"first", wxString("second")), wxString("second, first"));
  EXPECT_EQ(FormatMessageText(L"%1!d! %2!u! %3!08X!", -5, 7u, 0xBEEF), wxString("-5 7 0000BEEF"));
  EXPECT_EQ(FormatMessageText(L"%1!I64u!", std::numeric_limits<uint64_t>::max()),
            wxString("18446744073709551615"));
  EXPECT_EQ(FormatMessageText(L"%1!I64d!", static_cast<int64_t>(-1234567890123LL)), wxString("-1234567890123"));
  // A doubled percent sign yields one, and %n becomes a carriage return and line feed.
  EXPECT_EQ(FormatMessageText(wxString("100%% of %1%n"), wxString::FromUTF8("\xC3\xA9t\xC3\xA9")),
            wxString::FromUTF8("100% of \xC3\xA9t\xC3\xA9\r\n"));
  EXPECT_EQ(FormatMessageText(L"no inserts"), wxString("no inserts"));
}

// The pattern is checked against the number and types of the arguments before it is used, since a
// mismatch would make the formatter read an argument that is not there or take a number for an
// address. A refusal shows only as an empty string.
TEST(DataHelpersText, FormatMessageTextRefusesPatternsThatDoNotFitTheInserts) {
  const wchar_t* const noPattern = nullptr;
  EXPECT_EQ(FormatMessageText(noPattern, 1), wxString());
  EXPECT_EQ(FormatMessageText(L"%1 %2 %3", wxString("a"), wxString("b")), wxString());  // %3 is missing
  EXPECT_EQ(FormatMessageText(L"%1"), wxString());
  EXPECT_EQ(FormatMessageText(L"%1", 5), wxString());                // a number read as a text pointer
  EXPECT_EQ(FormatMessageText(L"%1!d!", wxString("5")), wxString());  // a text pointer read as a number
  EXPECT_EQ(FormatMessageText(L"%1!d", 5), wxString());               // unclosed type
  // Escaped percent signs and text after %0 name no inserts.
  EXPECT_EQ(FormatMessageText(L"%%1 done%0 %7"), wxString("%1 done"));
}

// --- GUIDs ----------------------------------------------------------------

TEST(DataHelpersGuid, GuidToStringUsesTheRpcForm) {
  const GUID guid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // The first three fields are printed as numbers, highest digit first, whatever their byte order
  // in memory. The last eight bytes follow in array order, with a dash after the second.
  EXPECT_EQ(GuidToString(guid, false), wxString("01234567-89ab-cdef-0123-456789abcdef"));
  const wxString braced = GuidToString(guid, true);
  EXPECT_EQ(braced.length(), 38u);
  EXPECT_EQ(braced, wxString("{01234567-89ab-cdef-0123-456789abcdef}"));
}

TEST(DataHelpersGuid, NewGuidStringIsAFreshVersionFourGuid) {
  const wxString first = NewGuidString();
  const wxString second = NewGuidString();
  // Stops the test on a wrong length, because the loop and the check of index 14 below rely on 36
  // characters.
  ASSERT_EQ(first.length(), 36u);
  EXPECT_NE(first, second);
  for (size_t i = 0; i < first.length(); ++i) {
    const wxUniChar c = first[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-') << first;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << first;
    }
  }
  // Index 14 is the first digit of the third group, where a GUID carries its version.
  EXPECT_EQ(first[14], '4') << first;
}

// --- Base64 and digests -----------------------------------------------------

TEST(DataHelpersBase64, EncodeAndDecodeTheStandardVectors) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},  // one byte: two padding characters
      {"fo", "Zm8="},  // two bytes: one
      {"foo", "Zm9v"},  // three bytes: none
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(BufferOf(c.bytes)), wxString(c.text)) << c.text;
    EXPECT_EQ(BytesOf(Base64Decode(c.text)), c.bytes) << c.text;
  }
  EXPECT_EQ(Base64Encode(MemoryBuffer(0)), wxString());
}

TEST(DataHelpersBase64, EveryLengthAndByteValueRoundTrips) {
  std::string bytes;
  // Since 37 is odd, the step visits all 256 byte values before repeating, so 300 bytes contain
  // each at least once.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  // Lengths from 0 to 300 pass through every remainder modulo 3, and so through all three forms of
  // padding.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    const std::string part = bytes.substr(0, length);
    const wxString text = Base64Encode(BufferOf(part));
    ASSERT_EQ(text.length() % 4, 0u);
    ASSERT_EQ(BytesOf(Base64Decode(text)), part) << length;
  }
}

TEST(DataHelpersBase64, DecodeRejectsBadInputWithAnEmptyBuffer) {
  const wchar_t* const cases[] = {
      L"Zm9v\nYmFy",   // line break
      L"Zm9vYmFy\r\n",  // trailing line break
      L"Zm9v YmFy",     // space
      L"Zm9v\tYmFy",    // tab
      L"Zm-v",          // URL-safe alphabet
      L"Zm9\u00e9",     // non-ASCII
      L"Zm=v",          // padding inside a group
      L"Zg==Zm9v",      // padding before the last group
      L"Z===",          // three padding characters
      L"====",
      L"Zg=",            // padding in an incomplete group
      L"Zm9v=",
      L"Z",              // one character cannot hold a byte
      L"Zm9vY",
  };
  // The empty buffer is the only sign of failure, and valid empty text gives the same. A caller
  // that must know the difference has to look at the text itself.
  for (const wchar_t* text : cases) EXPECT_EQ(Base64Decode(text).GetDataLen(), 0u) << text;
}

// Padding may be left out entirely, though not in part. "Zg" carries 12 bits, which make one byte
// with four bits over; those are dropped and must not turn into an extra zero byte.
TEST(DataHelpersBase64, DecodeReadsUnpaddedTailsWithoutInventedBytes) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesOf(Base64Decode(c.text)), c.bytes) << c.text;
}

// Texts with characters outside ASCII, as UTF-8 bytes: the digests and
// encodings of the UTF-8 form, whatever the locale.
const struct {
  // Where a hexadecimal escape is followed by a letter that is also a hexadecimal digit, the
  // literal is split in two, as before the "e" in the fourth row. Otherwise the escape would
  // swallow the letter.
  const char* utf8;
  const char* base64;
  const char* sha1;
} kTextCases[] = {
    {"", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "YWJj", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"\xC3\xA9", "w6k=", "bf15be717ac1b080b4f1c456692825891ff5073d"},
    {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "R3LDvMOfZSDigqw=", "2dc156a4fc69f9d3460f76aaf4cfa4b45ac84556"},
    {"\xF0\x9F\x98\x80", "8J+YgA==", "9c533688a979a858cbd6a43c9f91aba624651f18"},
};

TEST(DataHelpersBase64, EncodeStringUsesUtf8Bytes) {
  for (const auto& c : kTextCases) {
    const wxString text = wxString::FromUTF8(c.utf8);
    EXPECT_EQ(Base64EncodeString(text), wxString(c.base64)) << c.base64;
    // FromUTF8 reads up to the first NUL here, which is enough because none of the texts contains
    // one.
    EXPECT_EQ(wxString::FromUTF8(BytesOf(Base64Decode(c.base64)).c_str()), text) << c.base64;
  }
}

TEST(DataHelpersSha1, DigestsOfTextsAndBuffers) {
  for (const auto& c : kTextCases) {
    EXPECT_EQ(Sha1HexOfString(wxString::FromUTF8(c.utf8)), wxString(c.sha1)) << c.sha1;
    // The same digest from the raw bytes shows that the text version hashes the UTF-8 form and not
    // the wide characters in memory.
    EXPECT_EQ(Sha1Hex(BufferOf(c.utf8)), wxString(c.sha1)) << c.sha1;
  }
  // A buffer made with size 0 has no data pointer at all.
  EXPECT_EQ(Sha1Hex(MemoryBuffer(0)), wxString("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

// --- Paths ------------------------------------------------------------------

TEST(DataHelpersPath, AppendPathJoinsWithExactlyOneBackslash) {
  // A backslash is added or removed at the joint so that one remains. With an empty directory the
  // name loses its leading backslash and stays relative, while an empty name still leaves the
  // directory with a trailing one.
  const struct {
    const char* directory;
    const char* name;
    const char* expected;
  } cases[] = {
      {"C:\\dir", "\\file", "C:\\dir\\file"},
      {"C:\\dir\\", "file", "C:\\dir\\file"},
      {"C:\\dir", "file", "C:\\dir\\file"},
      {"C:\\dir\\", "\\file", "C:\\dir\\file"},
      {"", "\\file", "file"},
      {"C:\\dir", "", "C:\\dir\\"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppendPath(c.directory, c.name), wxString(c.expected)) << c.directory << " + " << c.name;
  }
}

TEST(DataHelpersVersionText, Parse) {
  const struct {
    const char* text;
    bool ok;
    uint16_t values[4];
  } cases[] = {
      {"1.2.3.4", true, {4, 3, 2, 1}},
      {"10.20.300.4000", true, {4000, 300, 20, 10}},
      {"65537.0.0.65535", true, {65535, 0, 0, 1}},  // each part's low 16 bits
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.x.3.4", false, {0, 0, 0, 1}},  // the first part is already stored
      {"1.2.3.4x", false, {0, 3, 2, 1}},
      {"1..3.4", false, {0, 0, 0, 1}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    uint16_t values[4] = {};
    EXPECT_EQ(ParseVersionText(values, c.text), c.ok) << c.text;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(values[i], c.values[i]) << c.text << " [" << i << "]";
  }
  uint16_t values[4] = {};
  ASSERT_TRUE(ParseVersionText(values, "1.2.3.4"));
  uint64_t packed = 0;
  for (int i = 3; i >= 0; --i) packed = packed << 16 | values[i];
  EXPECT_EQ(packed, 0x0001000200030004ULL);
}

}  // namespace
