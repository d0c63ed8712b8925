// Calendar times and the time zone.
//
// A SYSTEMTIME is a broken-down date and time in the proleptic Gregorian
// calendar, years 1601 to 30827 (the span of file times). The time zone is
// the C library's (TZ and the zone database): GetTimeZoneInformation
// describes it in the Windows form, with the yearly rules derived from the
// transitions the zone has in the current year. The zone's names are the
// database's abbreviations ("CET", "CEST"), the only names it has.
#pragma once

#include "platform/types.h"

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// Bias values are minutes: UTC = local time + bias. A transition date with
// wYear 0 is a yearly rule: in month wMonth, the wDay-th (1 to 4, 5 = last)
// weekday wDayOfWeek, at wHour:wMinute in the local time in force before the
// transition. wMonth 0 means the zone has no daylight saving time.
typedef struct _TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

// A date outside the file-time span or with a field out of range (the day
// of the week is ignored): FALSE with ERROR_INVALID_PARAMETER.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);

// Fills every field, the day of the week included. File times from
// 0x8000000000000000 on: FALSE with ERROR_INVALID_PARAMETER.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);

// Shifts by the zone's offset now, as Windows does: a time in the other
// half of the year is shifted by the current offset too.
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);

// The zone in the Windows form; TIME_ZONE_ID_STANDARD or _DAYLIGHT for the
// period now, TIME_ZONE_ID_UNKNOWN for a zone without daylight saving time
// this year.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION timeZone);

// The UTC time of a local time in the given zone (the current zone for
// null), by the zone's yearly rules: the daylight bias applies from the
// daylight transition up to the standard one (across the turn of the year
// in the southern hemisphere), the standard bias otherwise.
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* localTime,
                                     LPSYSTEMTIME universalTime);

void GetLocalTime(LPSYSTEMTIME systemTime);
void GetSystemTime(LPSYSTEMTIME systemTime);
