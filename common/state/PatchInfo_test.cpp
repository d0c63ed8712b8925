/*
 * Checks PatchInfo's text in both directions: records must format to exact literals, and lines
 * must parse to exact field values. The helpers turn narrow text, wide text and whole records into
 * std::string, so the case tables can hold plain text and a mismatch prints readably. Formatting
 * is tried at the limits of the buffer and of the hash, parsing on each accepted field count and
 * on malformed numbers, and a round trip joins the two. Parse writes into the text it is given, so
 * the tests hand it writable arrays or copies.
 */
#include "common/state/PatchInfo.h"

#include "common/testing/ScopedLocale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

using testing_support::ScopedLocale;

std::string Narrow(const PatchInfo& info, bool withBackupTime) {
  char buffer[PatchInfo::kTextBufferSize];
  // The filler makes a missing terminator show: without it, a zero already in the buffer could
  // satisfy the check below.
  std::memset(buffer, 'X', sizeof buffer);
  const size_t length = info.Format(buffer, withBackupTime);
  EXPECT_EQ(buffer[length], '\0');
  return std::string(buffer, length);
}

// The wide text as UTF-8, or "<cut>" when the formatter reported a cut.
std::string Wide(const PatchInfo& info, bool withBackupTime) {
  wchar_t buffer[PatchInfo::kTextBufferSize];
  const int length = info.FormatWide(buffer, withBackupTime);
  if (length < 0) return "<cut>";
  EXPECT_EQ(buffer[length], L'\0');
  return std::string(wxString(buffer, static_cast<size_t>(length)).utf8_str());
}

// Parses a copy, since a literal must not be written to. The copy may die on return because the
// record holds its hash as a wxString of its own, not as a pointer into the line.
std::unique_ptr<PatchInfo> ParseText(const std::string& text) {
  std::string copy = text;
  return PatchInfo::Parse(&copy[0]);
}

// Every field as text, in the constructor's order, for comparisons.
std::string Fields(const PatchInfo& info) {
  // The attributes come out in decimal here though the line has them in octal, so a line's 40
  // reads as 32 in the expected texts.
  return std::to_string(info.GetBackupTime()) + " " + std::to_string(info.GetCTime()) + " " +
         std::to_string(info.GetMTime()) + " " + std::to_string(info.GetFileSize()) + " " +
         std::to_string(info.GetCompressedSize()) + " [" + std::string(info.GetHash().utf8_str()) + "] " +
         std::to_string(info.GetPatchSize()) + " " + std::to_string(info.GetAttributes());
}

// Forty hexadecimal digits, one below the narrow form's limit, so it is written uncut.
const char kHash[] = "0123456789abcdef0123456789abcdef01234567";

TEST(PatchInfoTest, TextFormsComeOutByteForByte) {
  struct Case {
    const char* what;
    PatchInfo info;
    const char* full;
    const char* shortForm;
  };
  // The constructor takes the creation time first and the text puts the modification time first,
  // so the two differ in most cases to expose a swap. In octal, 0x20 is 40 and 0x2021 is 20041
  // (8192 + 32 + 1).
  const Case cases[] = {
      {"a version", PatchInfo(1300000000, 1280000000, 1290000000, 1024, 512, kHash, 600, 0x20),
       "1300000000:1290000000:1280000000:1024:512:0123456789abcdef0123456789abcdef01234567:600:40",
       "1290000000:1280000000:1024:512:0123456789abcdef0123456789abcdef01234567:600:40"},
      {"a deletion with no hash", PatchInfo(7, 0, 0, -1, 0, "", 0, 0), "7:0:0:-1:0::0:0", "0:0:-1:0::0:0"},
      {"a fresh record with attributes 0x2021", PatchInfo(0, 1, 2, 3, -1, "ab", 4, 0x2021), "0:2:1:3:-1:ab:4:20041",
       "2:1:3:-1:ab:4:20041"},
      {"the hash kept as it is", PatchInfo(1, 2, 3, 4, 5, "ABC", 6, 7), "1:3:2:4:5:ABC:6:7", "3:2:4:5:ABC:6:7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(c.info, true), c.full) << c.what;
    EXPECT_EQ(Narrow(c.info, false), c.shortForm) << c.what;
    EXPECT_EQ(Wide(c.info, true), c.full) << c.what;
    EXPECT_EQ(Wide(c.info, false), c.shortForm) << c.what;
  }
}

TEST(PatchInfoTest, TheLongestTextFitsTheBuffer) {
  // Each field is given its longest text: the lowest 64-bit value takes 20 characters with its
  // sign, and attributes of -1, printed as unsigned, take eleven octal digits.
  const std::string hash41(41, 'f');
  const PatchInfo longest(std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(),
                          std::numeric_limits<uint32_t>::max(), std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::min(), hash41, std::numeric_limits<int64_t>::min(), -1);
  const std::string expected = "4294967295:4294967295:4294967295:-9223372036854775808:-9223372036854775808:" +
                               hash41 + ":-9223372036854775808:37777777777";
  // Ties the constant to a text spelled out by hand. It has to hold before the formatting below,
  // whose buffers are sized from that constant.
  ASSERT_EQ(expected.size(), PatchInfo::kMaxTextLength);
  EXPECT_EQ(Narrow(longest, true), expected);
  EXPECT_EQ(Wide(longest, true), expected);
}

TEST(PatchInfoTest, LongHashesAreCutInTheNarrowFormAndReportedInTheWideForm) {
  const std::string a40(40, 'a');
  struct Case {
    const char* what;
    std::string hash;
    std::string narrowHash;  // what the narrow form holds of it
    bool wideFits;           // in the full form of the record below
  };
  // In the third case the two-byte character would fill bytes 41 and 42. The cut at 41 lands on
  // its second byte, so the formatter steps back and keeps the 40 letters. The wide form has no
  // limit on the hash itself, only on the whole text: 10 characters of head, 150 of hash and 4 of
  // tail exceed 149.
  const Case cases[] = {
      {"41 bytes stay whole", a40 + "b", a40 + "b", true},
      {"a longer hash is cut after 41 bytes", a40 + "bcd", a40 + "b", true},
      {"a character that would not fit whole is left out", a40 + "\xC3\xA9", a40, true},
      {"a hash too long for the wide buffer", std::string(150, 'c'), std::string(41, 'c'), false},
  };
  for (const Case& c : cases) {
    const PatchInfo info(1, 2, 3, 4, 5, wxString::FromUTF8(c.hash.c_str()), 6, 7);
    EXPECT_EQ(Narrow(info, true), "1:3:2:4:5:" + c.narrowHash + ":6:7") << c.what;
    if (c.wideFits) {
      EXPECT_EQ(Wide(info, true), "1:3:2:4:5:" + c.hash + ":6:7") << c.what;
    } else {
      wchar_t buffer[PatchInfo::kTextBufferSize];
      // Calls FormatWide directly because Wide gives only a marker for a cut text. The head's 10
      // characters leave room for 139 of the hash's 150, and the tail finds none.
      EXPECT_EQ(info.FormatWide(buffer, true), -1) << c.what;
      // What fitted is there, terminated.
      EXPECT_EQ(std::wstring(buffer), std::wstring(L"1:3:2:4:5:") + std::wstring(PatchInfo::kMaxTextLength - 10, L'c'));
    }
  }
}

TEST(PatchInfoTest, NarrowTextIsUtf8InAnyLocale) {
  // The hash mixes ASCII with a two-byte and a four-byte UTF-8 character, which a conversion
  // through a plain "C" locale could not be relied on to keep.
  const PatchInfo info(1, 2, 3, 4, 5, wxString::FromUTF8("h\xC3\xA9sh\xF0\x9F\x98\x80"), 6, 7);
  const std::string expected = "3:2:4:5:h\xC3\xA9sh\xF0\x9F\x98\x80:6:7";
  EXPECT_EQ(Narrow(info, false), expected);
  const ScopedLocale c("C");
  // Stops here if the locale was not set, since the checks below would then prove nothing about
  // it.
  ASSERT_TRUE(c.IsSet());
  EXPECT_EQ(Narrow(info, false), expected);
  char line[] = "1:3:2:4:5:h\xC3\xA9sh\xF0\x9F\x98\x80:6:7";
  const std::unique_ptr<PatchInfo> parsed = PatchInfo::Parse(line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetHash(), info.GetHash());
}

TEST(PatchInfoTest, ParsingReadsTheFormsByTheirFieldCount) {
  struct Case {
    const char* line;
    const char* fields;  // as Fields() gives them; null for no record
  };
  // The expected texts follow the constructor's order, so the first two times of the line appear
  // swapped. In the six-field form the second number is the modification time and the creation
  // time reads 0. The rejected lines sit on both sides of the accepted range of five to eight
  // fields.
  const Case cases[] = {
      {"1300000000:1290000000:1280000000:1024:512:abc:600:40", "1300000000 1280000000 1290000000 1024 512 [abc] 600 32"},
      {"1290000000:1280000000:1024:512:abc:600:40", "0 1280000000 1290000000 1024 512 [abc] 600 32"},
      {"1300000000:1290000000:1024:512:abc:600", "1300000000 0 1290000000 1024 512 [abc] 600 0"},
      {"1290000000:1024:512:abc:600", "0 0 1290000000 1024 512 [abc] 600 0"},
      {"1:2:3:4", nullptr},
      {"1:2", nullptr},
      {"1", nullptr},
      {"1:2:3:4:5:h:7:8:9", nullptr},
      {"1:2:3:4:5:h:7:8:9:10", nullptr},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<PatchInfo> info = ParseText(c.line);
    if (c.fields == nullptr) {
      EXPECT_FALSE(info) << c.line;
    } else {
      // Must stop the test on null, because the next line dereferences the record.
      ASSERT_TRUE(info) << c.line;
      EXPECT_EQ(Fields(*info), c.fields) << c.line;
    }
  }
}

TEST(PatchInfoTest, MalformedNumbersGiveWhatTheirDigitsGive) {
  struct Case {
    const char* line;
    const char* fields;
  };
  const Case cases[] = {
      {" 12x:\t34: 56:-1:+7::  8:40", "12 56 34 -1 7 [] 8 32"},
      {"::::::: ", "0 0 0 0 0 [] 0 0"},
      {"abc:-5:x:y:z:h:q:9", "0 0 0 0 0 [h] 0 0"},
      {"99999999999:4294967295:4294967296:9223372036854775807:-9223372036854775808:h:"
       "99999999999999999999:77777777777",
       "4294967295 4294967295 4294967295 9223372036854775807 -9223372036854775808 [h] 9223372036854775807 -1"},
      {"1:2:3:4:5:h:6:17", "1 3 2 4 5 [h] 6 15"},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<PatchInfo> info = ParseText(c.line);
    ASSERT_TRUE(info) << c.line;
    EXPECT_EQ(Fields(*info), c.fields) << c.line;
  }
}

TEST(PatchInfoTest, AFullTextParsesBackToTheSameRecord) {
  // The last record takes the ends of the ranges: its lowest 32-bit attributes are written as
  // octal 20000000000 and must come back negative through the unsigned reading.
  const PatchInfo records[] = {
      PatchInfo(1300000000, 1280000000, 1290000000, 1024, 512, kHash, 600, 0x20),
      PatchInfo(5, 6, 7, -1, -1, "", 0, 0),
      PatchInfo(std::numeric_limits<uint32_t>::max(), 0, 1, std::numeric_limits<int64_t>::max(), 0, "ABCDEF", -3,
                std::numeric_limits<int32_t>::min()),
  };
  for (const PatchInfo& record : records) {
    char text[PatchInfo::kTextBufferSize];
    record.Format(text, true);
    // Copied before parsing, which puts a NUL at each separator and would leave the failure
    // messages only the first field.
    const std::string original = text;
    const std::unique_ptr<PatchInfo> parsed = PatchInfo::Parse(text);
    ASSERT_TRUE(parsed) << original;
    EXPECT_EQ(Fields(*parsed), Fields(record)) << original;
  }
}

TEST(PatchInfoTest, ParsingCutsTheTextAtItsSeparators) {
  char line[] = "1:2:3:4:5";
  ASSERT_TRUE(PatchInfo::Parse(line));
  // Both strings are built with a length, since a NUL would otherwise end them after the first
  // digit. The literal is split because "\02" would be read as a single octal escape.
  EXPECT_EQ(std::string(line, sizeof line - 1), std::string("1\0" "2\0" "3\0" "4\0" "5", 9));
}

// Changing the original after the copy must not reach the copy, and assignment must carry over all
// the fields the helper prints.
TEST(PatchInfoTest, CopiesAreIndependent) {
  PatchInfo original(1, 2, 3, 4, 5, "abc", 6, 7);
  PatchInfo copy = original;
  original.SetBackupTime(99);
  EXPECT_EQ(copy.GetBackupTime(), 1u);
  EXPECT_EQ(original.GetBackupTime(), 99u);
  PatchInfo assigned;
  assigned = copy;
  EXPECT_EQ(Fields(assigned), Fields(copy));
}

}  // namespace
