#include "platform/datetime.h"

#include "platform/errors.h"

#include <cstring>
#include <ctime>

namespace {

constexpr LONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kTicksPerSecond = 10000000;
constexpr LONGLONG kTicksPerMinute = 60 * kTicksPerSecond;
constexpr LONGLONG kTicksPerDay = 86400 * kTicksPerSecond;
constexpr ULONGLONG kLargestFileTime = 0x7FFFFFFFFFFFFFFFULL;
// 1970-01-01 as a file time, in seconds since 1601.
constexpr LONGLONG kUnixEpochSeconds = 11644473600LL;

bool IsLeapYear(LONGLONG year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(LONGLONG year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1601-01-01 of a Gregorian date (month 1-12), counting whole
// 400-year cycles from a March-based year so that the leap day falls last.
LONGLONG DaysSince1601(LONGLONG year, int month, int day) {
  const LONGLONG y = month <= 2 ? year - 1 : year;
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const LONGLONG yearOfEra = y - era * 400;
  const LONGLONG dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const LONGLONG dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const LONGLONG daysSince0000March = era * 146097 + dayOfEra;
  // 1601-01-01 is day 584694 of that count.
  return daysSince0000March - 584694;
}

void DateOfDays(LONGLONG days, LONGLONG& year, int& month, int& day) {
  const LONGLONG z = days + 584694;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const LONGLONG dayOfEra = z - era * 146097;
  const LONGLONG yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const LONGLONG dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const LONGLONG mp = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// 1601-01-01 was a Monday.
int DayOfWeek(LONGLONG days) { return static_cast<int>((days % 7 + 7 + 1) % 7); }

bool IsValid(const SYSTEMTIME& time) {
  return time.wYear >= 1601 && time.wYear <= 30827 && time.wMonth >= 1 && time.wMonth <= 12 && time.wDay >= 1 &&
         time.wDay <= DaysInMonth(time.wYear, time.wMonth) && time.wHour < 24 && time.wMinute < 60 &&
         time.wSecond < 60 && time.wMilliseconds < 1000;
}

LONGLONG TicksOf(const SYSTEMTIME& time) {
  return DaysSince1601(time.wYear, time.wMonth, time.wDay) * kTicksPerDay +
         ((time.wHour * 60LL + time.wMinute) * 60 + time.wSecond) * kTicksPerSecond +
         time.wMilliseconds * kTicksPerMillisecond;
}

void SystemTimeOfTicks(LONGLONG ticks, SYSTEMTIME& time) {
  const LONGLONG days = ticks / kTicksPerDay;
  LONGLONG rest = ticks % kTicksPerDay;
  LONGLONG year = 0;
  int month = 0, day = 0;
  DateOfDays(days, year, month, day);
  time.wYear = static_cast<WORD>(year);
  time.wMonth = static_cast<WORD>(month);
  time.wDay = static_cast<WORD>(day);
  time.wDayOfWeek = static_cast<WORD>(DayOfWeek(days));
  time.wHour = static_cast<WORD>(rest / (60 * kTicksPerMinute));
  rest %= 60 * kTicksPerMinute;
  time.wMinute = static_cast<WORD>(rest / kTicksPerMinute);
  rest %= kTicksPerMinute;
  time.wSecond = static_cast<WORD>(rest / kTicksPerSecond);
  rest %= kTicksPerSecond;
  time.wMilliseconds = static_cast<WORD>(rest / kTicksPerMillisecond);
}

ULONGLONG ValueOf(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

void Store(ULONGLONG value, FILETIME& time) {
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// The local instant (ticks since 1601 on the local clock) at which a
// transition rule takes effect in `year`; false when the rule is malformed
// or, for an absolute date, names another year.
bool TransitionInYear(const SYSTEMTIME& rule, LONGLONG year, LONGLONG& ticks) {
  if (rule.wMonth < 1 || rule.wMonth > 12 || rule.wHour > 23 || rule.wMinute > 59 || rule.wSecond > 59 ||
      rule.wMilliseconds > 999)
    return false;
  int day = 0;
  if (rule.wYear != 0) {
    if (rule.wYear != year || rule.wDay < 1 || rule.wDay > DaysInMonth(year, rule.wMonth)) return false;
    day = rule.wDay;
  } else {
    if (rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6) return false;
    const int firstWeekday = DayOfWeek(DaysSince1601(year, rule.wMonth, 1));
    day = 1 + (rule.wDayOfWeek - firstWeekday + 7) % 7 + 7 * (rule.wDay - 1);
    while (day > DaysInMonth(year, rule.wMonth)) day -= 7;  // 5 means the last one
  }
  ticks = DaysSince1601(year, rule.wMonth, day) * kTicksPerDay +
          ((rule.wHour * 60LL + rule.wMinute) * 60 + rule.wSecond) * kTicksPerSecond +
          rule.wMilliseconds * kTicksPerMillisecond;
  return true;
}

// The C library's view of one instant: UTC offset in seconds and whether
// daylight saving time is in force.
struct ZoneState {
  long offset;
  bool daylight;
  bool operator!=(const ZoneState& other) const { return offset != other.offset || daylight != other.daylight; }
};

ZoneState StateAt(time_t instant) {
  struct tm local;
  if (!localtime_r(&instant, &local)) return {0, false};
  return {local.tm_gmtoff, local.tm_isdst > 0};
}

// The first instant in (from, to] whose state differs from `from`'s; the
// two states differ and nothing changes twice in between (a day apart).
time_t FindChange(time_t from, time_t to) {
  const ZoneState before = StateAt(from);
  while (to - from > 1) {
    const time_t middle = from + (to - from) / 2;
    if (StateAt(middle) != before)
      to = middle;
    else
      from = middle;
  }
  return to;
}

// A yearly rule for a transition at `instant`, stated in the local time in
// force before it (`offsetBefore` seconds east of UTC).
SYSTEMTIME RuleOf(time_t instant, long offsetBefore) {
  const LONGLONG localTicks = (static_cast<LONGLONG>(instant) + offsetBefore + kUnixEpochSeconds) * kTicksPerSecond;
  SYSTEMTIME when;
  SystemTimeOfTicks(localTicks, when);
  SYSTEMTIME rule;
  std::memset(&rule, 0, sizeof rule);
  rule.wMonth = when.wMonth;
  rule.wDayOfWeek = when.wDayOfWeek;
  // The last such weekday of its month is written as 5, which holds for
  // every year under "last Sunday" rules.
  rule.wDay = static_cast<WORD>(when.wDay + 7 > DaysInMonth(when.wYear, when.wMonth) ? 5 : (when.wDay - 1) / 7 + 1);
  rule.wHour = when.wHour;
  rule.wMinute = when.wMinute;
  rule.wSecond = when.wSecond;
  return rule;
}

void CopyName(const char* name, WCHAR* out) {
  size_t i = 0;
  for (; name && name[i] != '\0' && i < 31; ++i) out[i] = static_cast<unsigned char>(name[i]);
  out[i] = L'\0';
}

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  if (!systemTime || !fileTime || !IsValid(*systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Store(static_cast<ULONGLONG>(TicksOf(*systemTime)), *fileTime);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime || ValueOf(*fileTime) > kLargestFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SystemTimeOfTicks(static_cast<LONGLONG>(ValueOf(*fileTime)), *systemTime);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tzset();
  const LONGLONG shift = static_cast<LONGLONG>(StateAt(time(nullptr)).offset) * kTicksPerSecond;
  const ULONGLONG value = ValueOf(*fileTime);
  if (value > kLargestFileTime || (shift < 0 && value < static_cast<ULONGLONG>(-shift)) ||
      (shift > 0 && value > kLargestFileTime - static_cast<ULONGLONG>(shift))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Store(static_cast<ULONGLONG>(static_cast<LONGLONG>(value) + shift), *localFileTime);
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION timeZone) {
  if (!timeZone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  tzset();  // TZ is read again, so a change of the variable takes effect
  std::memset(timeZone, 0, sizeof *timeZone);
  const time_t now = time(nullptr);
  const ZoneState current = StateAt(now);

  struct tm local;
  localtime_r(&now, &local);
  const LONGLONG year = local.tm_year + 1900LL;
  // Jan 1 of this year to Jan 1 of the next, with a day of margin for the
  // zone's offset, sampled daily: zones change at most twice a year, never
  // twice within a day.
  const time_t start = static_cast<time_t>((DaysSince1601(year, 1, 1) * 86400) - kUnixEpochSeconds - 86400);
  const time_t end = static_cast<time_t>((DaysSince1601(year + 1, 1, 1) * 86400) - kUnixEpochSeconds + 86400);

  bool haveStandard = !current.daylight, haveDaylight = current.daylight;
  long standardOffset = current.daylight ? 0 : current.offset;
  long daylightOffset = current.daylight ? current.offset : 0;
  bool haveDaylightStart = false, haveStandardStart = false;
  time_t daylightStart = 0, standardStart = 0;

  ZoneState previous = StateAt(start);
  for (time_t sample = start + 86400; sample <= end; sample += 86400) {
    const ZoneState state = StateAt(sample);
    if (!state.daylight && !haveStandard) {
      haveStandard = true;
      standardOffset = state.offset;
    }
    if (state.daylight && !haveDaylight) {
      haveDaylight = true;
      daylightOffset = state.offset;
    }
    if (state.daylight != previous.daylight) {
      const time_t change = FindChange(sample - 86400, sample);
      if (state.daylight && !haveDaylightStart) {
        haveDaylightStart = true;
        daylightStart = change;
      } else if (!state.daylight && !haveStandardStart) {
        haveStandardStart = true;
        standardStart = change;
      }
    }
    previous = state;
  }

  if (!haveStandard) standardOffset = current.offset;
  timeZone->Bias = static_cast<LONG>(-standardOffset / 60);
  CopyName(tzname[0], timeZone->StandardName);
  if (!(haveDaylight && haveDaylightStart && haveStandardStart)) {
    CopyName(tzname[0], timeZone->DaylightName);
    return TIME_ZONE_ID_UNKNOWN;
  }
  CopyName(tzname[1], timeZone->DaylightName);
  timeZone->StandardBias = 0;
  timeZone->DaylightBias = static_cast<LONG>(-(daylightOffset - standardOffset) / 60);
  timeZone->DaylightDate = RuleOf(daylightStart, standardOffset);
  timeZone->StandardDate = RuleOf(standardStart, daylightOffset);
  return current.daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* localTime,
                                     LPSYSTEMTIME universalTime) {
  TIME_ZONE_INFORMATION currentZone;
  if (!timeZone) {
    if (GetTimeZoneInformation(&currentZone) == TIME_ZONE_ID_INVALID) return FALSE;
    timeZone = &currentZone;
  }
  if (!localTime || !universalTime || !IsValid(*localTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const LONGLONG local = TicksOf(*localTime);
  LONGLONG bias = timeZone->Bias;
  if (timeZone->DaylightDate.wMonth != 0 && timeZone->StandardDate.wMonth != 0) {
    LONGLONG daylightStart = 0, standardStart = 0;
    const bool daylightKnown = TransitionInYear(timeZone->DaylightDate, localTime->wYear, daylightStart);
    const bool standardKnown = TransitionInYear(timeZone->StandardDate, localTime->wYear, standardStart);
    if (daylightKnown && standardKnown) {
      // Southern zones begin daylight time late in the year and end it early
      // in the next, so the daylight period wraps round the turn of the year.
      const bool inDaylight = daylightStart < standardStart ? (local >= daylightStart && local < standardStart)
                                                            : (local >= daylightStart || local < standardStart);
      bias += inDaylight ? timeZone->DaylightBias : timeZone->StandardBias;
    } else if ((timeZone->DaylightDate.wYear == 0 && !daylightKnown) ||
               (timeZone->StandardDate.wYear == 0 && !standardKnown)) {
      SetLastError(ERROR_INVALID_PARAMETER);  // a malformed yearly rule
      return FALSE;
    } else {
      bias += timeZone->StandardBias;  // absolute dates of another year
    }
  }
  const LONGLONG universal = local + bias * kTicksPerMinute;
  if (universal < 0 || static_cast<ULONGLONG>(universal) > kLargestFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SystemTimeOfTicks(universal, *universalTime);
  return TRUE;
}

void GetLocalTime(LPSYSTEMTIME systemTime) {
  if (!systemTime) return;
  tzset();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const long offset = StateAt(now.tv_sec).offset;
  SystemTimeOfTicks((static_cast<LONGLONG>(now.tv_sec) + offset + kUnixEpochSeconds) * kTicksPerSecond +
                        now.tv_nsec / 100,
                    *systemTime);
}

void GetSystemTime(LPSYSTEMTIME systemTime) {
  if (!systemTime) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  SystemTimeOfTicks((static_cast<LONGLONG>(now.tv_sec) + kUnixEpochSeconds) * kTicksPerSecond + now.tv_nsec / 100,
                    *systemTime);
}
