// The texts the windows make of numbers, durations, system error codes and
// shell names, and the account placeholders of the links they open.
//
// Every unit word is a branding string read when the text is made, so the
// texts follow the user's language; the numbers themselves are written
// with fixed formats (the thousands separator of FormatSizeInKilobytes is
// always a comma), whatever the locale. Nothing here keeps state.
#pragma once

#include "platform/shell.h"
#include "platform/types.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

// Unit words of the byte sizes, steps of 1024.
constexpr UINT kOemByteUnit = 1152;
constexpr UINT kOemKilobyteUnit = 1153;
constexpr UINT kOemMegabyteUnit = 1154;
constexpr UINT kOemGigabyteUnit = 1155;
constexpr UINT kOemTerabyteUnit = 1156;
constexpr UINT kOemPetabyteUnit = 1157;
constexpr UINT kOemExabyteUnit = 1158;
// Unit words of the durations, singular and plural.
constexpr UINT kOemSecondUnit = 1166;
constexpr UINT kOemSecondsUnit = 1167;
constexpr UINT kOemMinuteUnit = 1168;
constexpr UINT kOemMinutesUnit = 1169;
constexpr UINT kOemHourUnit = 1170;
constexpr UINT kOemHoursUnit = 1171;
constexpr UINT kOemDayUnit = 1172;
constexpr UINT kOemDaysUnit = 1173;
constexpr UINT kOemWeekUnit = 1174;
constexpr UINT kOemWeeksUnit = 1175;
constexpr UINT kOemMonthUnit = 1176;
constexpr UINT kOemMonthsUnit = 1177;
// Unit words of the decimal quantities (transfer rates), steps of 1000.
constexpr UINT kOemQuantityUnit = 20249;
constexpr UINT kOemThousandsUnit = 20250;
constexpr UINT kOemMillionsUnit = 20251;
constexpr UINT kOemBillionsUnit = 20252;
constexpr UINT kOemTrillionsUnit = 20253;

// The system's message for a Win32 error code as the system gives it,
// trailing line break included; empty when the system has none.
wxString GetSystemErrorText(DWORD code);

// The text of a shell string, which is consumed: a wide string it holds is
// freed. `item` is the identifier list the string belongs to (read for
// STRRET_OFFSET). Empty when the string can't be converted.
wxString StrRetToString(STRRET* strret, PCUITEMID_CHILD item);

// "%.1f <unit>" in steps of 1000 (units 20249 to 20253), computed in
// 32-bit floating point: 1500000 gives "1.5 <millions>".
wxString FormatDecimalQuantity(int64_t count);

// A duration in at most two neighbouring units from months (30 days) down
// to seconds, "1 hour, 3 minutes", rounded up to the precision shown. With
// `coarse`, an estimate for people: seconds round up to minutes, minutes to
// steps of 1, 5 or 15, hours above 12 to a day.
wxString FormatDuration(uint32_t seconds, bool coarse);

// Whole kilobytes, rounded up, with comma thousands separators and the
// kilobyte word: 1263616 gives "1,234 <KB>".
wxString FormatSizeInKilobytes(int64_t bytes);

// A size in steps of 1024 with its unit word, "%.1f" in 32-bit floating
// point, or the exact count in bytes up to 1024. With `rounded`, sizes up
// to a gigabyte are whole megabytes (at least 1, cut to a multiple of 100
// above 100 MB and of 25 above 25 MB); larger ones keep their decimal.
wxString FormatByteSize(int64_t bytes, bool rounded);

// Replaces every "$extpartnerid", "$extusergroupid", "$extuserid" and
// "$extmachineid" of the link, in that order, with the account's external
// ids that the service keeps in the state settings (empty when unset).
// The ids come from the servers and end up inside links, so each is
// percent-encoded as it goes in: every byte of its UTF-8 form except the
// unreserved A-Z a-z 0-9 - . _ ~ becomes %XX. A value can thus never add
// a query, a fragment, another placeholder or a second link to the text.
void SubstituteUrlPlaceholders(wxString& link);

// The branding string numbers this file loads: every unit word.
std::vector<UINT> TextFormattingTextIds();
