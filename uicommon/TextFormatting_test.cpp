/*
 * Runs the text functions on tables of inputs and compares whole strings. The expected texts join
 * a number written in the table with a unit word read from the loaded branding module, so the
 * tests fix numbers, rounding and choice of unit but not the wording. The fixture therefore needs
 * the module loaded before a test body asks for a word. The link tests build on that fixture and
 * also open the state settings, where they store the external ids that the function under test
 * reads back.
 */
#include "uicommon/TextFormatting.h"

#include "common/foundation/OemResources.h"
#include "common/settings/AccountSettings.h"
#include "common/testing/ScopedBranding.h"
#include "platform/errors.h"
#include "platform/messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <utility>

namespace {

// What the shipped branding module says for a unit word: the tests hold
// whatever the words are.
wxString Word(UINT id) {
  const wchar_t* text = GetOemString(id);
  // A missing string becomes a visible marker, so the failure output shows which side lacked its
  // word.
  return text != nullptr ? wxString(text) : wxString("<no module>");
}

// "<number> <unit word>", as every size and quantity text is made.
wxString NumberAndWord(const char* number, UINT unit) { return wxString(number) + " " + Word(unit); }

// The shipped module beside the test program, loaded as the programs load it.
class TextFormattingTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so without the module a test
  // reports this one message instead of a mismatch for each case.
  void SetUp() override { ASSERT_TRUE(IsOemModuleLoaded()) << "no oem.dll beside the test program"; }

  // As a member it is constructed before SetUp runs, which is why SetUp can already ask whether
  // the module is loaded, and it lasts until after TearDown.
  testing_support::ScopedBranding branding_;
};

// --- Sizes and quantities ---------------------------------------------------

TEST_F(TextFormattingTest, SizeInKilobytesRoundsUpAndSeparatesThousands) {
  // The pairs sit on both sides of a rounding step: 1024 bytes are exactly 1, one byte more is 2.
  // The case one byte short of 1005007 KB must still round up to it.
  const struct {
    int64_t bytes;
    const char* number;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {1024, "1"},
      {1025, "2"},
      {999 * 1024, "999"},
      {1000 * 1024, "1,000"},
      {1263616, "1,234"},            // 1234 KB
      {1048576000, "1,024,000"},
      {1005007LL * 1024 - 1, "1,005,007"},  // the inner groups keep their zeros
      {1000000000LL * 1024, "1,000,000,000"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which input a failure
    // belongs to.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatSizeInKilobytes(c.bytes), NumberAndWord(c.number, kOemKilobyteUnit));
  }
}

TEST_F(TextFormattingTest, ByteSizeInStepsOf1024) {
  // The constants are 64-bit because the products below need it: 4 * kGigabyte * kGigabyte is
  // 2^62, and twice that would no longer fit.
  constexpr int64_t kKilobyte = 1024;
  constexpr int64_t kMegabyte = 1024 * kKilobyte;
  constexpr int64_t kGigabyte = 1024 * kMegabyte;
  // A size exactly on a step stays in the smaller unit: 1024 is still bytes and a megabyte is
  // "1024.0" kilobytes. In the rounded cases the cut goes down: 60.3 MB lies between 50 and 75 and
  // gives 50, 350.7 gives 300, and 24.9 loses just its fraction.
  const struct {
    int64_t bytes;
    bool rounded;
    const char* number;
    UINT unit;
  } cases[] = {
      // Up to 1024 the exact count in bytes, then one decimal.
      {0, false, "0", kOemByteUnit},
      {700, false, "700", kOemByteUnit},
      {1024, false, "1024", kOemByteUnit},
      {1025, false, "1.0", kOemKilobyteUnit},
      {500 * kKilobyte, false, "500.0", kOemKilobyteUnit},
      {kMegabyte, false, "1024.0", kOemKilobyteUnit},
      {static_cast<int64_t>(350.7 * kMegabyte), false, "350.7", kOemMegabyteUnit},
      {5 * kGigabyte, false, "5.0", kOemGigabyteUnit},
      {3 * kGigabyte / 2 * 1024, false, "1.5", kOemTerabyteUnit},
      {3 * kGigabyte * kMegabyte, false, "3.0", kOemPetabyteUnit},
      {4 * kGigabyte * kGigabyte, false, "4.0", kOemExabyteUnit},
      // Rounded: whole megabytes, at least 1, in steps above 25 and 100.
      {700, true, "1", kOemMegabyteUnit},
      {500 * kKilobyte, true, "1", kOemMegabyteUnit},
      {kMegabyte, true, "1", kOemMegabyteUnit},
      {static_cast<int64_t>(350.7 * kMegabyte), true, "300", kOemMegabyteUnit},
      {101 * kMegabyte, true, "100", kOemMegabyteUnit},
      {static_cast<int64_t>(100.5 * kMegabyte), true, "100", kOemMegabyteUnit},
      {static_cast<int64_t>(60.3 * kMegabyte), true, "50", kOemMegabyteUnit},
      {static_cast<int64_t>(25.5 * kMegabyte), true, "25", kOemMegabyteUnit},
      {20 * kMegabyte, true, "20", kOemMegabyteUnit},
      {static_cast<int64_t>(24.9 * kMegabyte), true, "24", kOemMegabyteUnit},
      // From a gigabyte on the flag changes nothing.
      {5 * kGigabyte, true, "5.0", kOemGigabyteUnit},
      {3 * kGigabyte / 2 * 1024, true, "1.5", kOemTerabyteUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << (c.rounded ? " rounded" : ""));
    EXPECT_EQ(FormatByteSize(c.bytes, c.rounded), NumberAndWord(c.number, c.unit));
  }
}

TEST_F(TextFormattingTest, DecimalQuantityInStepsOf1000) {
  // Unlike the byte sizes, a count exactly on a step moves to the next unit: 1000 is "1.0"
  // thousands. Trillions are the last unit, so larger counts just grow the number, as in "4200.0".
  const struct {
    int64_t count;
    const char* number;
    UINT unit;
  } cases[] = {
      {0, "0.0", kOemQuantityUnit},
      {999, "999.0", kOemQuantityUnit},
      {1000, "1.0", kOemThousandsUnit},
      {1500000, "1.5", kOemMillionsUnit},
      {2500000000LL, "2.5", kOemBillionsUnit},
      {3000000000000LL, "3.0", kOemTrillionsUnit},
      {4200000000000000LL, "4200.0", kOemTrillionsUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(FormatDecimalQuantity(c.count), NumberAndWord(c.number, c.unit));
  }
}

// --- Durations ------------------------------------------------------------------

// One unit of a duration text: its value and the word for that value.
struct Part {
  int value;
  // The table picks singular or plural itself: 1 takes the singular, while 0 takes the plural like
  // the larger values.
  UINT word;
};

wxString DurationText(std::initializer_list<Part> parts) {
  wxString text;
  for (const Part& part : parts) {
    // The separator goes in before each part except the first, so {1, hour}, {3, minutes} becomes
    // "1 <hour>, 3 <minutes>" and a single part has no comma.
    if (!text.empty()) text += ", ";
    text += wxString::Format("%d ", part.value) + Word(part.word);
  }
  return text;
}

constexpr uint32_t kMinute = 60;
constexpr uint32_t kHour = 3600;
constexpr uint32_t kDay = 86400;

TEST_F(TextFormattingTest, DurationShowsTwoUnitsRoundedUp) {
  // 3725 s is 1:02:05, whose 5 seconds lift the minutes to 3; 90061 s is a day and 1:01:01, which
  // becomes 2 hours. Behind a month the days are cut instead: 72 days are two months and 12 days,
  // shown as 1 week.
  const struct {
    uint32_t seconds;
    // The braces in the table keep each list's backing array alive as long as the table. A list
    // copied out to live longer would dangle.
    std::initializer_list<Part> expected;
  } cases[] = {
      {0, {{0, kOemSecondsUnit}}},
      {1, {{1, kOemSecondUnit}}},
      {59, {{59, kOemSecondsUnit}}},
      {61, {{1, kOemMinuteUnit}, {1, kOemSecondUnit}}},
      {2 * kMinute, {{2, kOemMinutesUnit}}},
      {kHour, {{1, kOemHourUnit}}},
      {kHour + 1, {{1, kOemHourUnit}, {1, kOemMinuteUnit}}},
      {3725, {{1, kOemHourUnit}, {3, kOemMinutesUnit}}},
      // 2:59:30 has its seconds rounded into a full hour.
      {2 * kHour + 59 * kMinute + 30, {{3, kOemHoursUnit}}},
      {90061, {{1, kOemDayUnit}, {2, kOemHoursUnit}}},
      // 6 days 23:30 rounds up into a whole week.
      {6 * kDay + 23 * kHour + 30 * kMinute, {{1, kOemWeekUnit}}},
      {8 * kDay, {{1, kOemWeekUnit}, {1, kOemDayUnit}}},
      {15 * kDay + 1, {{2, kOemWeeksUnit}, {2, kOemDaysUnit}}},
      {37 * kDay, {{1, kOemMonthUnit}, {1, kOemWeekUnit}}},
      // No weeks after the month: the zero ends the text.
      {32 * kDay, {{1, kOemMonthUnit}}},
      {72 * kDay, {{2, kOemMonthsUnit}, {1, kOemWeekUnit}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatDuration(c.seconds, false), DurationText(c.expected));
  }
}

TEST_F(TextFormattingTest, CoarseDurationIsAnEstimateForPeople) {
  // The roundings build on each other: 61 s becomes 2 minutes and then 5, 50 minutes go up to 60
  // and so to 1 hour, and 12:30 counts as 13 hours and so as a day. Exactly 12 hours stay hours,
  // and even 0 gives 1 minute.
  const struct {
    uint32_t seconds;
    std::initializer_list<Part> expected;
  } cases[] = {
      {0, {{1, kOemMinuteUnit}}},
      {30, {{1, kOemMinuteUnit}}},
      {kMinute, {{1, kOemMinuteUnit}}},
      {61, {{5, kOemMinutesUnit}}},
      {3 * kMinute, {{5, kOemMinutesUnit}}},
      {5 * kMinute, {{5, kOemMinutesUnit}}},
      {7 * kMinute, {{10, kOemMinutesUnit}}},
      {10 * kMinute, {{10, kOemMinutesUnit}}},
      {11 * kMinute, {{15, kOemMinutesUnit}}},
      {16 * kMinute, {{30, kOemMinutesUnit}}},
      {45 * kMinute, {{45, kOemMinutesUnit}}},
      {50 * kMinute, {{1, kOemHourUnit}}},
      {kHour + 30 * kMinute, {{2, kOemHoursUnit}}},
      {12 * kHour, {{12, kOemHoursUnit}}},
      {12 * kHour + 30 * kMinute, {{1, kOemDayUnit}}},
      {13 * kHour, {{1, kOemDayUnit}}},
      {kDay + kHour, {{2, kOemDaysUnit}}},
      {6 * kDay + kHour, {{1, kOemWeekUnit}}},
      {37 * kDay + 1, {{1, kOemMonthUnit}, {1, kOemWeekUnit}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatDuration(c.seconds, true), DurationText(c.expected));
  }
}

// --- System errors and shell strings ----------------------------------------------

TEST_F(TextFormattingTest, SystemErrorTextIsTheSystemsMessage) {
  const wxString known = GetSystemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(known, wxString(platform::Win32ErrorMessage(ERROR_FILE_NOT_FOUND)) + "\r\n");
  // Guards the comparison above: with no message on either side, a bare line break would not count
  // as a pass.
  EXPECT_GT(known.length(), 2u);
  EXPECT_EQ(GetSystemErrorText(0x2345678), "");
}

// A task-memory copy, as a shell folder hands out a STRRET_WSTR.
LPWSTR TaskCopy(const wchar_t* text) {
  // The extra character is the terminating null, which has to be copied along.
  const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
  // StrRetToString frees the wide string it is given, so the text has to come from the task
  // allocator; a literal could not be passed.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  std::memcpy(copy, text, bytes);
  return copy;
}

TEST_F(TextFormattingTest, StrRetToStringReadsEveryForm) {
  // An identifier list with its name at offset 4, after the item's size
  // and two bytes of its own.
  const std::string item("\x0b\x00" "\x07\x07" "Bilder\0" "\x00\x00", 13);
  // The list is 13 bytes: an item of 11 (size, two own bytes, the name with its null) and a zero
  // size that ends the list. The length is passed explicitly because the bytes contain nulls, and
  // the literal is split because the B of the name would otherwise be read as a hex digit of the
  // escape before it.
  const auto* items = reinterpret_cast<PCUITEMID_CHILD>(item.data());

  STRRET wide;
  wide.uType = STRRET_WSTR;
  wide.pOleStr = TaskCopy(L"Dokumente");
  EXPECT_EQ(StrRetToString(&wide, items), "Dokumente");
  EXPECT_EQ(wide.pOleStr, nullptr);  // consumed

  STRRET offset;
  offset.uType = STRRET_OFFSET;
  // Counted from the start of the item, past its two size bytes and two further bytes.
  offset.uOffset = 4;
  EXPECT_EQ(StrRetToString(&offset, items), "Bilder");

  STRRET inside;
  inside.uType = STRRET_CSTR;
  // The narrow form is expected to be read as UTF-8: the bytes C3 BC must come back as one
  // character.
  std::strcpy(inside.cStr, "M\xc3\xbcsik");
  EXPECT_EQ(StrRetToString(&inside, items), wxString(L"M\u00fcsik"));

  STRRET unknown;
  // A type that is none of the three forms. The union is left unset here, so the result must come
  // from the type alone.
  unknown.uType = 9;
  EXPECT_EQ(StrRetToString(&unknown, items), "");
}

// --- Link placeholders ------------------------------------------------------------

// The external ids as the service writes them from the server's answer.
class UrlPlaceholdersTest : public TextFormattingTest {
 protected:
  void SetUp() override {
    TextFormattingTest::SetUp();
    // The settings have to be open before a test stores an id or a link is filled in.
    InitStateSettings(false);
  }
  // Releasing after each test matters to UnsetIdsLeaveNothing, which counts on ids set by another
  // test being gone.
  void TearDown() override { ReleaseStateSettings(); }
};

TEST_F(UrlPlaceholdersTest, ValuesArePercentEncoded) {
  // A placeholder inside a value is text of the value, not a placeholder
  // (the partner's is replaced before the user's).
  SetExtIdPartner("p/$extuserid");
  SetExtIdUserGroup("g?2#");
  SetExtIdUser("a&b c");
  SetExtIdMachine(wxString(L"M\u00fcnchen A-z.0_9~"));
  // The partner's "$extuserid" turns into "%24extuserid", which the later pass for the user id no
  // longer matches. A repeated placeholder is filled both times, and a bare "$ext" is left as it
  // is.
  const struct {
    const char* link;
    const char* expected;
  } cases[] = {
      {"https://x.example/?u=$extuserid", "https://x.example/?u=a%26b%20c"},
      {"https://x.example/$extuserid/?again=$extuserid", "https://x.example/a%26b%20c/?again=a%26b%20c"},
      {"https://x.example/plain?x=1&y=$ext", "https://x.example/plain?x=1&y=$ext"},
      {"", ""},
      {"p=$extpartnerid&g=$extusergroupid&u=$extuserid", "p=p%2F%24extuserid&g=g%3F2%23&u=a%26b%20c"},
      {"m=$extmachineid", "m=M%C3%BCnchen%20A-z.0_9~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // The function rewrites its argument in place, so each case works on its own copy.
    wxString link(c.link);
    SubstituteUrlPlaceholders(link);
    EXPECT_EQ(link, c.expected);
  }
}

TEST_F(UrlPlaceholdersTest, UnsetIdsLeaveNothing) {
  // One id is set between two unset ones, to show that an empty value removes just its own
  // placeholder.
  SetExtIdUser("u1");
  wxString link("https://x.example/?p=$extpartnerid&u=$extuserid&m=$extmachineid");
  SubstituteUrlPlaceholders(link);
  EXPECT_EQ(link, "https://x.example/?p=&u=u1&m=");
}

}  // namespace
