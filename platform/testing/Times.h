// System times and file times as tests write them.
#pragma once

#include "platform/datetime.h"
#include "platform/types.h"

namespace platform {
namespace testing {

inline SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                       WORD milliseconds = 0) {
  SYSTEMTIME time = SYSTEMTIME();
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = milliseconds;
  return time;
}

// A count of 100-nanosecond intervals since 1601 and its two halves.
inline FILETIME FileTime(ULONGLONG value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(value);
  time.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return time;
}

inline ULONGLONG ValueOf(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace testing
}  // namespace platform
