#include "uicommon/TextFormatting.h"

#include "common/foundation/OemResources.h"
#include "common/settings/SettingsSection.h"
#include "platform/langid.h"
#include "platform/messages.h"
#include "platform/scoped.h"

#include <wx/buffer.h>

#include <limits>
#include <memory>

namespace {

// --- Unit tables ----------------------------------------------------------------

// Below every value: the table's last row, which takes what no other row did.
constexpr float kAnyValue = -std::numeric_limits<float>::infinity();

// What a byte-size row becomes with the rounded flag.
enum class RoundedForm {
  Decimal,         // as without the flag
  WholeMegabytes,  // a whole number of megabytes, cut down to a step
  OneMegabyte,     // small sizes all show as 1 MB
};

// A byte-size row: taken when the size is strictly above `above`, which is
// also the divisor (1 for the bytes row, which shows the exact count).
struct ByteSizeRow {
  float above;
  float divisor;
  UINT unit;
  RoundedForm rounded;
};

const ByteSizeRow kByteSizeRows[] = {
    {1152921504606846976.0f, 1152921504606846976.0f, kOemExabyteUnit, RoundedForm::Decimal},  // 2^60
    {1125899906842624.0f, 1125899906842624.0f, kOemPetabyteUnit, RoundedForm::Decimal},       // 2^50
    {1099511627776.0f, 1099511627776.0f, kOemTerabyteUnit, RoundedForm::Decimal},             // 2^40
    {1073741824.0f, 1073741824.0f, kOemGigabyteUnit, RoundedForm::Decimal},                   // 2^30
    {1048576.0f, 1048576.0f, kOemMegabyteUnit, RoundedForm::WholeMegabytes},                  // 2^20
    {1024.0f, 1024.0f, kOemKilobyteUnit, RoundedForm::OneMegabyte},
    {kAnyValue, 1.0f, kOemByteUnit, RoundedForm::OneMegabyte},
};

// A decimal-quantity row: taken when the count is at least `atLeast`.
struct QuantityRow {
  float atLeast;
  float divisor;
  UINT unit;
};

const QuantityRow kQuantityRows[] = {
    {1e12f, 1e12f, kOemTrillionsUnit}, {1e9f, 1e9f, kOemBillionsUnit}, {1e6f, 1e6f, kOemMillionsUnit},
    {1000.0f, 1000.0f, kOemThousandsUnit}, {kAnyValue, 1.0f, kOemQuantityUnit},
};

// The units of a duration, largest first, in the order the text lists them.
struct DurationUnit {
  UINT singular;
  UINT plural;
};

enum DurationField { kMonths, kWeeks, kDays, kHours, kMinutes, kSeconds, kDurationFields };

const DurationUnit kDurationUnits[kDurationFields] = {
    {kOemMonthUnit, kOemMonthsUnit}, {kOemWeekUnit, kOemWeeksUnit},     {kOemDayUnit, kOemDaysUnit},
    {kOemHourUnit, kOemHoursUnit},   {kOemMinuteUnit, kOemMinutesUnit}, {kOemSecondUnit, kOemSecondsUnit},
};

// The rounded megabyte steps: above 100 MB whole hundreds, above 25 MB
// whole quarters of a hundred.
constexpr int kHundredMegabytes = 100;
constexpr float kQuarterStepFrom = 25.0f;
constexpr int kQuarterStep = 25;

constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kSecondsPerHour = 3600;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kSecondsPerWeek = 604800;
constexpr uint32_t kSecondsPerMonth = 2592000;  // 30 days
constexpr uint32_t kMinutesPerHour = 60;
constexpr uint32_t kHoursPerDay = 24;
constexpr uint32_t kDaysPerWeek = 7;
// A coarse estimate of more than half a day is shown as a day.
constexpr uint32_t kCoarseHalfDay = 12;

constexpr int64_t kBytesPerKilobyte = 1024;
constexpr int64_t kThousands = 1000;

wxString Word(UINT id) {
  const wchar_t* text = GetOemString(id);
  return text != nullptr ? wxString(text) : wxString();
}

// --- Durations -----------------------------------------------------------------

struct Duration {
  uint32_t value[kDurationFields] = {};
  uint32_t& operator[](DurationField field) { return value[field]; }
};

// A part of a unit counts as a whole one of the next larger unit.
void RoundUpInto(Duration& t, DurationField part, DurationField whole) {
  if (t[part] == 0) return;
  ++t[whole];
  t[part] = 0;
}

// A field that has reached a whole next unit gives it over to that unit.
void Carry(Duration& t, DurationField field, uint32_t perNext, DurationField next) {
  if (t[field] < perNext) return;
  ++t[next];
  t[field] -= perNext;
}

void CarryUpward(Duration& t) {
  Carry(t, kMinutes, kMinutesPerHour, kHours);
  Carry(t, kHours, kHoursPerDay, kDays);
  Carry(t, kDays, kDaysPerWeek, kWeeks);
}

Duration SplitDuration(uint32_t s) {
  Duration t;
  t[kMonths] = s / kSecondsPerMonth;
  // Weeks and days count what the months leave over.
  const uint32_t belowMonths = s - t[kMonths] * kSecondsPerMonth;
  t[kWeeks] = belowMonths / kSecondsPerWeek;
  t[kDays] = (belowMonths / kSecondsPerDay) % kDaysPerWeek;
  t[kHours] = (s / kSecondsPerHour) % kHoursPerDay;
  t[kMinutes] = (s / kSecondsPerMinute) % kMinutesPerHour;
  t[kSeconds] = s % kSecondsPerMinute;
  return t;
}

// The text shows two units at most, so what lies below them is rounded up
// into the smaller of them, chosen by the largest unit present.
void RoundToShownPrecision(Duration& t) {
  const bool weeksOrMore = t[kMonths] != 0 || t[kWeeks] != 0;
  // Minutes and seconds alone are both shown as they are.
  if (!weeksOrMore && t[kDays] == 0 && t[kHours] == 0) return;
  RoundUpInto(t, kSeconds, kMinutes);
  if (weeksOrMore) {
    RoundUpInto(t, kMinutes, kHours);
    RoundUpInto(t, kHours, kDays);
    Carry(t, kDays, kDaysPerWeek, kWeeks);
  } else if (t[kDays] != 0) {
    RoundUpInto(t, kMinutes, kHours);
    Carry(t, kHours, kHoursPerDay, kDays);
    Carry(t, kDays, kDaysPerWeek, kWeeks);
  } else {
    CarryUpward(t);
  }
}

// Minutes of a coarse estimate under an hour: at least 1, then 5, then
// steps of 5 up to a quarter of an hour and steps of 15 above.
uint32_t CoarseMinutes(uint32_t minutes) {
  constexpr uint32_t kFive = 5;
  constexpr uint32_t kQuarter = 15;
  if (minutes == 0) return 1;
  if (minutes >= 2 && minutes < kFive) return kFive;
  if (minutes > kFive && minutes < kQuarter && minutes % kFive != 0) return minutes + kFive - minutes % kFive;
  if (minutes >= kQuarter && minutes % kQuarter != 0) return minutes + kQuarter - minutes % kQuarter;
  return minutes;
}

void RoundCoarsely(Duration& t) {
  RoundUpInto(t, kSeconds, kMinutes);
  CarryUpward(t);
  if (t[kMonths] != 0 || t[kWeeks] != 0 || t[kDays] != 0) {
    RoundUpInto(t, kHours, kDays);
    Carry(t, kDays, kDaysPerWeek, kWeeks);
  } else if (t[kHours] > kCoarseHalfDay) {
    t[kDays] = 1;
    t[kHours] = 0;
    t[kMinutes] = 0;
  } else if (t[kHours] == 0) {
    t[kMinutes] = CoarseMinutes(t[kMinutes]);
    Carry(t, kMinutes, kMinutesPerHour, kHours);
  } else {
    // Whole hours; past half a day that is a day.
    RoundUpInto(t, kMinutes, kHours);
    Carry(t, kHours, kCoarseHalfDay + 1, kDays);
  }
}

wxString DurationPart(uint32_t value, DurationField field) {
  const DurationUnit& unit = kDurationUnits[field];
  return wxString::Format("%d %s", static_cast<int>(value), Word(value == 1 ? unit.singular : unit.plural));
}

// --- Placeholders ------------------------------------------------------------------

struct UrlPlaceholder {
  const char* placeholder;
  const char* setting;  // of the state section
};

// In the order they are replaced.
const UrlPlaceholder kUrlPlaceholders[] = {
    {"$extpartnerid", "extid_partner"},
    {"$extusergroupid", "extid_usergroup"},
    {"$extuserid", "extid_user"},
    {"$extmachineid", "extid_machine"},
};

// The service keeps the ids in the state section with machine protection.
constexpr bool kStateMachineProtection = true;

bool IsUnreservedUrlByte(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

wxString PercentEncode(const wxString& value) {
  const wxScopedCharBuffer utf8 = value.utf8_str();
  wxString encoded;
  for (size_t index = 0; index < utf8.length(); ++index) {
    const unsigned char byte = static_cast<unsigned char>(utf8.data()[index]);
    if (IsUnreservedUrlByte(byte)) {
      encoded += static_cast<wchar_t>(byte);
    } else {
      encoded += wxString::Format("%%%02X", static_cast<unsigned>(byte));
    }
  }
  return encoded;
}

struct TaskMemoryDeleter {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};

}  // namespace

wxString GetSystemErrorText(DWORD code) {
  LPWSTR buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0,
                     nullptr);
  const platform::LocalMemory<wchar_t> owned(buffer);
  if (!owned || length == 0) return wxString();
  return wxString(owned.get(), length);
}

wxString StrRetToString(STRRET* strret, PCUITEMID_CHILD item) {
  if (strret == nullptr) return wxString();
  if (strret->uType == STRRET_WSTR) {
    // The string is the structure's to give away: take it as it is.
    const std::unique_ptr<wchar_t, TaskMemoryDeleter> owned(strret->pOleStr);
    strret->pOleStr = nullptr;
    return owned ? wxString(owned.get()) : wxString();
  }
  LPWSTR converted = nullptr;
  const HRESULT result = StrRetToStrW(strret, item, &converted);
  const std::unique_ptr<wchar_t, TaskMemoryDeleter> owned(converted);
  if (FAILED(result) || !owned) return wxString();
  return wxString(owned.get());
}

wxString FormatDecimalQuantity(int64_t count) {
  const float x = static_cast<float>(count);
  for (const QuantityRow& row : kQuantityRows) {
    if (x >= row.atLeast) return wxString::Format("%.1f %s", static_cast<double>(x / row.divisor), Word(row.unit));
  }
  return wxString();  // not reached: the last row takes every count
}

wxString FormatDuration(uint32_t seconds, bool coarse) {
  Duration t = SplitDuration(seconds);
  RoundToShownPrecision(t);
  if (coarse) RoundCoarsely(t);
  for (int field = kMonths; field < kDurationFields; ++field) {
    const auto current = static_cast<DurationField>(field);
    if (t[current] == 0) continue;
    wxString text = DurationPart(t[current], current);
    const auto next = static_cast<DurationField>(field + 1);
    if (next < kDurationFields && t[next] != 0) text += ", " + DurationPart(t[next], next);
    return text;
  }
  return DurationPart(0, kSeconds);
}

wxString FormatSizeInKilobytes(int64_t bytes) {
  long long kilobytes = bytes / kBytesPerKilobyte + (bytes % kBytesPerKilobyte != 0 ? 1 : 0);
  wxString number;
  if (kilobytes == 0) {
    number = "0";
  } else {
    while (kilobytes >= kThousands) {
      number = wxString::Format(",%03lld", kilobytes % kThousands) + number;
      kilobytes /= kThousands;
    }
    number = wxString::Format("%lld", kilobytes) + number;
  }
  return number + " " + Word(kOemKilobyteUnit);
}

wxString FormatByteSize(int64_t bytes, bool rounded) {
  const float x = static_cast<float>(bytes);
  for (const ByteSizeRow& row : kByteSizeRows) {
    if (!(x > row.above)) continue;
    const float scaled = x / row.divisor;
    if (rounded && row.rounded == RoundedForm::WholeMegabytes) {
      int megabytes = static_cast<int>(scaled);
      if (megabytes > kHundredMegabytes) {
        megabytes -= megabytes % kHundredMegabytes;
      } else if (scaled > kQuarterStepFrom) {
        megabytes -= megabytes % kQuarterStep;
      }
      return wxString::Format("%d %s", megabytes, Word(kOemMegabyteUnit));
    }
    if (rounded && row.rounded == RoundedForm::OneMegabyte) return wxString::Format("%d %s", 1, Word(kOemMegabyteUnit));
    if (row.unit == kOemByteUnit) return wxString::Format("%lld %s", static_cast<long long>(bytes), Word(row.unit));
    return wxString::Format("%.1f %s", static_cast<double>(scaled), Word(row.unit));
  }
  return wxString();  // not reached: the last row takes every size
}

void SubstituteUrlPlaceholders(wxString& link) {
  // Made only for a link that has a placeholder, and new each time, so a
  // link always gets the ids the service stored last.
  std::unique_ptr<SettingsSection> state;
  for (const UrlPlaceholder& entry : kUrlPlaceholders) {
    if (link.Find(entry.placeholder) == wxNOT_FOUND) continue;
    if (!state) state = std::make_unique<SettingsSection>(kStateSection, kStateMachineProtection);
    link.Replace(entry.placeholder, PercentEncode(state->GetString(entry.setting, wxString())), true);
  }
}

std::vector<UINT> TextFormattingTextIds() {
  std::vector<UINT> ids;
  for (const ByteSizeRow& row : kByteSizeRows) ids.push_back(row.unit);
  for (const QuantityRow& row : kQuantityRows) ids.push_back(row.unit);
  for (const DurationUnit& unit : kDurationUnits) {
    ids.push_back(unit.singular);
    ids.push_back(unit.plural);
  }
  return ids;
}
