/*
 * Checks the conversions between SYSTEMTIME, FILETIME and local time against fixed values, the C
 * library and POSIX zone rules. File times are compared as 64-bit counts of 100-nanosecond units
 * since 1601, calendar times mostly as formatted text. A test that depends on the current zone
 * holds a ScopedTimeZone around its calls, so the enclosing block decides which zone they see.
 * Where the answer depends on the day the tests run, the expected value comes from localtime_r
 * instead of a constant. Failing conversions are checked for ERROR_INVALID_PARAMETER as well.
 */
#include "platform/datetime.h"

#include "platform/errors.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/Times.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// 1970-01-01 as a file time: 11644473600 seconds after 1601, at 10000000 units each.
constexpr ULONGLONG kUnixEpoch = 116444736000000000ULL;
constexpr ULONGLONG kSecond = 10000000ULL;

using platform::testing::FileTime;
using platform::testing::ScopedTimeZone;
using platform::testing::Time;
using platform::testing::ValueOf;

// POSIX rule strings need no zone database, so the expectations hold on
// every machine.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// POSIX offsets count hours west of Greenwich, so EST5 is UTC-5 while CET-1 is UTC+1. M3.2.0 is
// month 3, week 2, day 0 (Sunday), and without a "/hour" the switch happens at 2:00.
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
constexpr const char* kJapan = "JST-9";

// Leaves out the day of week, so a test that cares about it has to compare wDayOfWeek itself.
std::string Text(const SYSTEMTIME& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

TEST(DateTime, SystemTimeAndFileTimeConvertBothWays) {
  // The 2000-02-29 row adds up from 2000-01-01: 31 + 28 = 59 days, 12:34:56 is 45296 seconds, and
  // 789 milliseconds are 7890000 units. The row for 1900-03-01 follows a February of 28 days,
  // since 1900 is divisible by 100 but not by 400.
  const struct {
    SYSTEMTIME time;
    ULONGLONG fileTime;
    WORD dayOfWeek;
  } cases[] = {
      {Time(1601, 1, 1), 0, 1},  // a Monday
      {Time(1970, 1, 1), kUnixEpoch, 4},
      {Time(2000, 1, 1), 125911584000000000ULL, 6},
      {Time(2000, 2, 29, 12, 34, 56, 789), 125911584000000000ULL + (59 * 86400ULL + 45296) * kSecond + 7890000, 2},
      {Time(1900, 3, 1), 94405824000000000ULL, 4},
      {Time(9999, 12, 31), 2650466880000000000ULL, 5},
      {Time(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ULL, 5},  // the last SYSTEMTIME
  };
  for (const auto& c : cases) {
    FILETIME fileTime;
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &fileTime)) << Text(c.time);
    EXPECT_EQ(ValueOf(fileTime), c.fileTime) << Text(c.time);
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
    EXPECT_EQ(Text(back), Text(c.time));
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << Text(c.time);
  }

  // The largest file time is in September 30828, beyond SYSTEMTIME's range
  // for the reverse conversion; past it nothing converts.
  const FILETIME largest = FileTime(0x7FFFFFFFFFFFFFFFULL);
  SYSTEMTIME last;
  ASSERT_TRUE(FileTimeToSystemTime(&largest, &last));
  // The count is 922337203685.4775807 seconds; what lies below a millisecond is cut off, not
  // rounded, so .4775807 gives 477.
  EXPECT_EQ(Text(last), "30828-09-14 02:48:05.477");
  // One unit more sets the top bit, which makes the count negative when read as a signed 64-bit
  // number.
  const FILETIME beyond = FileTime(0x8000000000000000ULL);
  EXPECT_FALSE(FileTimeToSystemTime(&beyond, &last));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(DateTime, CalendarAgreesWithTheCLibrary) {
  // A sample every 1000003 seconds (about 11.6 days) from 1901 to 2100.
  for (long long seconds = -2177452800LL; seconds < 4102444800LL; seconds += 1000003) {
    const time_t instant = static_cast<time_t>(seconds);
    struct tm expected;
    ASSERT_NE(gmtime_r(&instant, &expected), nullptr);
    // For negative seconds the cast wraps modulo 2^64 and the unsigned addition wraps back: -1
    // second gives kUnixEpoch - 10000000.
    const FILETIME fileTime = FileTime(kUnixEpoch + static_cast<ULONGLONG>(seconds * 10000000LL));
    SYSTEMTIME time;
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &time));
    // struct tm counts years from 1900 and months from 0, SYSTEMTIME uses the calendar's own
    // numbers; both count the days of the week from Sunday as 0.
    ASSERT_EQ(time.wYear, expected.tm_year + 1900) << seconds;
    ASSERT_EQ(time.wMonth, expected.tm_mon + 1) << seconds;
    ASSERT_EQ(time.wDay, expected.tm_mday) << seconds;
    ASSERT_EQ(time.wDayOfWeek, expected.tm_wday) << seconds;
    ASSERT_EQ(time.wHour, expected.tm_hour) << seconds;
    ASSERT_EQ(time.wSecond, expected.tm_sec) << seconds;
    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(&time, &back));
    // The samples are whole seconds, so the millisecond precision of SYSTEMTIME loses nothing and
    // the round trip must be exact.
    ASSERT_EQ(ValueOf(back), ValueOf(fileTime)) << seconds;
  }
}

TEST(DateTime, SystemTimeToFileTimeRejectsFieldsOutOfRange) {
  // Each row has a single fault, so a missing check shows up as one failing row. 1900-02-29 needs
  // the century rule, 2023-02-29 only the plain leap year rule.
  const SYSTEMTIME invalid[] = {
      Time(1600, 12, 31), Time(30828, 1, 1), Time(2024, 0, 1),        Time(2024, 13, 1),
      Time(2024, 1, 0),   Time(2023, 2, 29), Time(1900, 2, 29),       Time(2024, 4, 31),
      Time(2024, 1, 1, 24), Time(2024, 1, 1, 0, 60), Time(2024, 1, 1, 0, 0, 60), Time(2024, 1, 1, 0, 0, 0, 1000),
  };
  for (const auto& time : invalid) {
    // 42 is a marker that shows a failed call leaves the output alone. Clearing the last error
    // keeps the code of the previous row from passing for this one.
    FILETIME fileTime = FileTime(42);
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&time, &fileTime)) << Text(time);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ValueOf(fileTime), 42u);
  }
  SYSTEMTIME leapDay = Time(2000, 2, 29);
  leapDay.wDayOfWeek = 6;  // wrong, and ignored
  FILETIME fileTime;
  EXPECT_TRUE(SystemTimeToFileTime(&leapDay, &fileTime));
}

TEST(DateTime, TimeZoneInformationFromTheZoneRules) {
  const struct {
    const char* zone;
    // Minutes to add to local time to reach UTC, so zones east of Greenwich are negative: CET
    // (UTC+1) has -60, and daylight time adds another -60.
    LONG bias;
    LONG daylightBias;
    // SYSTEMTIME puts the day of week before the day, so M3.5.0 at 2:00 becomes {0, 3, 0, 5, 2, 0,
    // 0, 0}. Year 0 marks a rule that recurs every year, and week 5 stands for the last one in the
    // month.
    SYSTEMTIME daylightDate;  // month, day of week, week, hour as the rule gives them
    SYSTEMTIME standardDate;
    const wchar_t* standardName;
    const wchar_t* daylightName;
  } cases[] = {
      {kCentralEurope, -60, -60, {0, 3, 0, 5, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0}, L"CET", L"CEST"},
      {kUsEastern, 300, -60, {0, 3, 0, 2, 2, 0, 0, 0}, {0, 11, 0, 1, 2, 0, 0, 0}, L"EST", L"EDT"},
      {kSydney, -600, -60, {0, 10, 0, 1, 2, 0, 0, 0}, {0, 4, 0, 1, 3, 0, 0, 0}, L"AEST", L"AEDT"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    TIME_ZONE_INFORMATION info;
    const DWORD id = GetTimeZoneInformation(&info);
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // Which half of the year is in force depends on when the test runs, so the C library decides
    // under the same zone.
    EXPECT_EQ(id, local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD) << c.zone;
    EXPECT_EQ(info.Bias, c.bias) << c.zone;
    EXPECT_EQ(info.StandardBias, 0) << c.zone;
    EXPECT_EQ(info.DaylightBias, c.daylightBias) << c.zone;
    EXPECT_EQ(std::wstring(info.StandardName), c.standardName);
    EXPECT_EQ(std::wstring(info.DaylightName), c.daylightName);
    for (const auto& pair : {std::make_pair(info.DaylightDate, c.daylightDate),
                             std::make_pair(info.StandardDate, c.standardDate)}) {
      EXPECT_EQ(pair.first.wYear, 0) << c.zone;
      EXPECT_EQ(pair.first.wMonth, pair.second.wMonth) << c.zone;
      EXPECT_EQ(pair.first.wDayOfWeek, pair.second.wDayOfWeek) << c.zone;
      EXPECT_EQ(pair.first.wDay, pair.second.wDay) << c.zone;
      EXPECT_EQ(pair.first.wHour, pair.second.wHour) << c.zone;
      EXPECT_EQ(pair.first.wMinute, 0) << c.zone;
    }
  }

  // Zones without daylight saving time.
  const struct {
    const char* zone;
    LONG bias;
  } plain[] = {{kJapan, -540}, {"UTC0", 0}, {"<-03>3", 180}};
  for (const auto& p : plain) {
    ScopedTimeZone zone(p.zone);
    TIME_ZONE_INFORMATION info;
    // Without a daylight rule the id is UNKNOWN even though the bias is known, and month 0 marks
    // both switch dates as absent.
    EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_UNKNOWN) << p.zone;
    EXPECT_EQ(info.Bias, p.bias) << p.zone;
    EXPECT_EQ(info.DaylightDate.wMonth, 0) << p.zone;
    EXPECT_EQ(info.StandardDate.wMonth, 0) << p.zone;
    EXPECT_EQ(info.DaylightBias, 0) << p.zone;
  }
  EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
}

TEST(DateTime, TzSpecificLocalTimeToSystemTimeByTheRules) {
  // Each zone is read while it is the current one; the filled structures are then used below
  // without it.
  TIME_ZONE_INFORMATION centralEurope, sydney, japan;
  {
    ScopedTimeZone zone(kCentralEurope);
    GetTimeZoneInformation(&centralEurope);
  }
  {
    ScopedTimeZone zone(kSydney);
    GetTimeZoneInformation(&sydney);
  }
  {
    ScopedTimeZone zone(kJapan);
    GetTimeZoneInformation(&japan);
  }
  // Universal time is local time plus the biases: 12:00 in a central European July is 12:00 - 60 -
  // 60 minutes = 10:00. 2025-03-30 2:00 lies in the skipped hour and counts as daylight time,
  // which gives 0:00.
  const struct {
    const TIME_ZONE_INFORMATION* zone;
    const char* tz;  // the same zone as TZ, for the null-zone form
    SYSTEMTIME local;
    SYSTEMTIME universal;
  } cases[] = {
      {&centralEurope, kCentralEurope, Time(2024, 1, 15, 12), Time(2024, 1, 15, 11)},
      {&centralEurope, kCentralEurope, Time(2024, 7, 15, 12), Time(2024, 7, 15, 10)},
      {&centralEurope, kCentralEurope, Time(2024, 3, 31, 1, 59), Time(2024, 3, 31, 0, 59)},
      {&centralEurope, kCentralEurope, Time(2024, 3, 31, 3, 0), Time(2024, 3, 31, 1, 0)},
      // The repeated hour in October counts as daylight time until 3:00.
      {&centralEurope, kCentralEurope, Time(2024, 10, 27, 2, 30), Time(2024, 10, 27, 0, 30)},
      {&centralEurope, kCentralEurope, Time(2024, 10, 27, 3, 0), Time(2024, 10, 27, 2, 0)},
      {&centralEurope, kCentralEurope, Time(2025, 3, 30, 2, 0), Time(2025, 3, 30, 0, 0)},
      {&centralEurope, kCentralEurope, Time(2024, 12, 31, 23, 30), Time(2024, 12, 31, 22, 30)},
      // Southern summer spans the turn of the year.
      {&sydney, kSydney, Time(2024, 1, 15, 12), Time(2024, 1, 15, 1)},
      {&sydney, kSydney, Time(2024, 7, 15, 12), Time(2024, 7, 15, 2)},
      {&sydney, kSydney, Time(2024, 12, 25, 12), Time(2024, 12, 25, 1)},
      {&sydney, kSydney, Time(2024, 1, 1, 5), Time(2023, 12, 31, 18)},
      {&japan, kJapan, Time(2024, 7, 1, 8), Time(2024, 6, 30, 23)},
  };
  for (const auto& c : cases) {
    SYSTEMTIME universal;
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(c.zone, &c.local, &universal)) << Text(c.local);
    EXPECT_EQ(Text(universal), Text(c.universal)) << c.tz << " " << Text(c.local);
    // Set only after the call with an explicit zone, so that call can't owe its result to the
    // current zone matching it.
    ScopedTimeZone zone(c.tz);
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &c.local, &universal)) << Text(c.local);
    EXPECT_EQ(Text(universal), Text(c.universal)) << c.tz << " " << Text(c.local) << " (current zone)";
  }

  SYSTEMTIME universal;
  const SYSTEMTIME invalid = Time(2024, 2, 30);
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&centralEurope, &invalid, &universal));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  TIME_ZONE_INFORMATION broken = centralEurope;
  broken.DaylightDate.wDay = 6;  // no sixth week
  // A valid local time, so the failure can only come from the broken zone rule.
  const SYSTEMTIME valid = Time(2024, 5, 1);
  EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&broken, &valid, &universal));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(DateTime, LocalFileTimeAndClocksUseTheCurrentOffset) {
  const FILETIME utc = FileTime(kUnixEpoch + 1700000000ULL * kSecond);
  {
    ScopedTimeZone zone(kJapan);
    FILETIME local;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // Japan has no daylight time, so the shift is nine hours on whatever day the test runs.
    EXPECT_EQ(ValueOf(local), ValueOf(utc) + 9 * 3600 * kSecond);

    SYSTEMTIME localNow, systemNow;
    GetLocalTime(&localNow);
    GetSystemTime(&systemNow);
    FILETIME localFile, systemFile;
    ASSERT_TRUE(SystemTimeToFileTime(&localNow, &localFile));
    ASSERT_TRUE(SystemTimeToFileTime(&systemNow, &systemFile));
    const long long difference = static_cast<long long>(ValueOf(localFile) - ValueOf(systemFile));
    // The two clocks are read one after the other, so the difference may be slightly off nine
    // hours; two seconds are allowed.
    EXPECT_NEAR(static_cast<double>(difference) / kSecond, 9 * 3600.0, 2.0);
  }
  {
    // Windows shifts by the offset in force now, whatever half of the year
    // the time itself lies in.
    ScopedTimeZone zone(kCentralEurope);
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const FILETIME winter = FileTime(kUnixEpoch + 1704067200ULL * kSecond);  // 2024-01-01
    FILETIME shifted;
    ASSERT_TRUE(FileTimeToLocalFileTime(&winter, &shifted));
    // The expected shift is today's offset applied to a January time: 3600 seconds when run in
    // winter, 7200 in summer. tm_gmtoff counts seconds east of UTC.
    EXPECT_EQ(static_cast<long long>(ValueOf(shifted) - ValueOf(winter)),
              static_cast<long long>(local.tm_gmtoff) * static_cast<long long>(kSecond));
  }
  {
    ScopedTimeZone zone(kUsEastern);
    // One hour after the start of 1601; going back four or five hours would make the count
    // negative in either half of the year.
    const FILETIME early = FileTime(3600 * kSecond);  // shifting back passes 1601
    FILETIME local;
    EXPECT_FALSE(FileTimeToLocalFileTime(&early, &local));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace
