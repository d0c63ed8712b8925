// Performance counters (pdh.dll's query interface), for the one counter the
// system reads: "\Processor(_Total)\% Processor Time", the share of the
// time all processors were busy between the last two collections, from the
// "cpu" line of /proc/stat (everything but idle and I/O wait counts as
// busy). The value needs two collections; before the second it is
// PDH_INVALID_DATA. Other counter paths are refused.
#pragma once

#include "platform/errors.h"  // ERROR_SUCCESS, which every call returns on success
#include "platform/types.h"

#include <string>

typedef LONG PDH_STATUS;
typedef void* PDH_HQUERY;
typedef void* PDH_HCOUNTER;

#define PDH_CSTATUS_VALID_DATA 0x00000000L
#define PDH_CSTATUS_NEW_DATA 0x00000001L
#define PDH_NO_DATA static_cast<PDH_STATUS>(0x800007D5L)
#define PDH_CSTATUS_NO_OBJECT static_cast<PDH_STATUS>(0xC0000BB8L)
#define PDH_CSTATUS_NO_COUNTER static_cast<PDH_STATUS>(0xC0000BB9L)
#define PDH_INVALID_HANDLE static_cast<PDH_STATUS>(0xC0000BBCL)
#define PDH_INVALID_ARGUMENT static_cast<PDH_STATUS>(0xC0000BBDL)
#define PDH_CSTATUS_BAD_COUNTERNAME static_cast<PDH_STATUS>(0xC0000BC0L)
#define PDH_INVALID_DATA static_cast<PDH_STATUS>(0xC0000BC6L)

#define PDH_FMT_LONG 0x00000100
#define PDH_FMT_DOUBLE 0x00000200
#define PDH_FMT_LARGE 0x00000400
#define PDH_FMT_NOCAP100 0x00008000

#define PERF_COUNTER_100NS_TIMER_INV 0x21450500

typedef struct _PDH_FMT_COUNTERVALUE {
  DWORD CStatus;
  union {
    LONG longValue;
    double doubleValue;
    LONGLONG largeValue;
  };
} PDH_FMT_COUNTERVALUE, *PPDH_FMT_COUNTERVALUE;

// A query of the live system (dataSource null); PDH_INVALID_ARGUMENT for a
// log file as the source or a null out pointer.
PDH_STATUS PdhOpenQueryW(LPCWSTR dataSource, DWORD_PTR userData, PDH_HQUERY* query);
// The counter path is compared without case. PDH_CSTATUS_NO_OBJECT for an
// object other than Processor(_Total), PDH_CSTATUS_NO_COUNTER for another
// counter of it, PDH_CSTATUS_BAD_COUNTERNAME for a path of the wrong form.
PDH_STATUS PdhAddCounterW(PDH_HQUERY query, LPCWSTR fullCounterPath, DWORD_PTR userData, PDH_HCOUNTER* counter);
// Reads /proc/stat once for every counter of the query; PDH_NO_DATA when it
// can't be read or holds no "cpu" line (the earlier reading stays).
PDH_STATUS PdhCollectQueryData(PDH_HQUERY query);
// The busy share in percent (0 to 100) between the query's last two
// collections, as PDH_FMT_DOUBLE, PDH_FMT_LONG or PDH_FMT_LARGE;
// PDH_INVALID_DATA (with CStatus the same) until there are two, or when no
// processor time passed between them.
PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, LPDWORD type,
                                       PPDH_FMT_COUNTERVALUE value);
// Frees the query and its counters.
PDH_STATUS PdhCloseQuery(PDH_HQUERY query);

namespace platform {

// For tests: the file the queries read in place of /proc/stat, in the same
// format (empty restores /proc/stat). Process-wide.
void SetProcStatFileForTesting(const std::string& path);

}  // namespace platform
