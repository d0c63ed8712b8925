/*
 * Reads and writes named settings through section objects held in file-level pointers, and works
 * out the current upload limit from them. The initialisers must run before any accessor, since the
 * accessors use the pointers unchecked, and a release must not overlap with their use. For the
 * limit, GetCurrentThrottle fetches the schedule and the factor's text, compares them with the
 * state it remembers under a mutex, and has FindThrottleRate evaluate both texts only when
 * something changed or the time of the next check has come. The speed cap is applied last.
 */
#include "common/settings/OptionsSettings.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/LocaleNames.h"
#include "common/foundation/PlatformInfo.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/SettingsSection.h"

#include <wx/arrstr.h>

#include <algorithm>
#include <climits>
#include <cwctype>
#include <memory>
#include <mutex>

namespace {

// Used for writing and for parsing, so a changed format would make dates already stored fall back
// to the caller's default.
constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";

constexpr bool kUserFirst = true;

// A percentage: the upper end of the clamp, and the value at which the factor sets no limit at
// all.
constexpr int32_t kFullFactor = 100;
constexpr int32_t kLowestLogLevel = 0;
constexpr int32_t kHighestLogLevel = 7;
constexpr int64_t kNoSpeedCap = -1;
constexpr int32_t kNoLimit = -1;
// The last second of a day is 86399, so an end of 86400 lies past each second a window can be
// tested with.
constexpr int32_t kSecondsPerDay = 86400;
// How soon a throttle text without a covering line is looked at again.
constexpr int kRecheckSeconds = 15;

// Null until the initialisers run and again after the release functions. The references handed out
// by the Get...Section functions end with these objects.
std::unique_ptr<SettingsSection> g_options;
std::unique_ptr<SettingsSection> g_optionsUserInfo;
std::unique_ptr<SettingsSection> g_cache;

SettingsSection& Options() { return *g_options; }
SettingsSection& Cache() { return *g_cache; }

// A plain cast would turn a rate of 3000000000 into -1294967296; this gives 2147483647.
int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, INT32_MIN), INT32_MAX));
}

// What the throttle remembers between calls.
struct ThrottleState {
  std::mutex lock;
  wxString throttleText;
  wxString factorText;
  bool factorOn = false;
  // The start of the epoch lies before any current time, so the first call can't take the
  // remembered rate of -1 for a valid result.
  wxDateTime nextCheck{static_cast<time_t>(0)};
  int32_t rate = kNoLimit;
};

// Built on the first call, which the language makes safe between threads, and not during program
// start.
ThrottleState& Throttle() {
  static ThrottleState state;
  return state;
}

// One field of a throttle line as "%d" reads it: optional white space, an
// optional sign, at least one digit. Values beyond the 32-bit range stop at
// its ends.
bool ScanNumber(const wxString& text, size_t& position, int32_t& value) {
  while (position < text.size() && std::iswspace(static_cast<wint_t>(text[position].GetValue()))) ++position;
  bool negative = false;
  if (position < text.size() && (text[position] == '-' || text[position] == '+')) {
    negative = text[position] == '-';
    ++position;
  }
  // Remembered to tell "no digits" from the number 0. On failure the position has already moved
  // past white space and a sign, which is harmless because the callers give up at once.
  const size_t digits = position;
  int64_t number = 0;
  while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
    // Stopping at 2147483648 in each round keeps the product within 64 bits however many digits
    // follow. That is one above INT32_MAX, so a negative number can still reach INT32_MIN exactly;
    // a positive one is cut to INT32_MAX below.
    number = std::min<int64_t>(number * 10 + (text[position].GetValue() - '0'), int64_t(INT32_MAX) + 1);
    ++position;
  }
  if (position == digits) return false;
  value = ClampToInt32(negative ? -number : number);
  return true;
}

// "%d:%d:%d": false unless all three numbers are there.
bool ScanThrottleLine(const wxString& line, int32_t& start, int32_t& end, int32_t& rate) {
  // One position runs through the whole line. White space is accepted before a number but not
  // before a colon: "0: 86400: 5" is read, "0 :86400:5" is not. Whatever follows the third number
  // is ignored.
  size_t position = 0;
  if (!ScanNumber(line, position, start)) return false;
  if (position >= line.size() || line[position] != ':') return false;
  ++position;
  if (!ScanNumber(line, position, end)) return false;
  if (position >= line.size() || line[position] != ':') return false;
  ++position;
  return ScanNumber(line, position, rate);
}

// Counts by the clock's fields, so 01:02:03 gives 3723 and the result stays within 0 to 86399,
// even on a day when the clock is changed.
int32_t SecondOfDay(const wxDateTime& time) {
  const wxDateTime::Tm tm = time.GetTm();
  return tm.hour * 3600 + tm.min * 60 + tm.sec;
}

}  // namespace

// --- Sections -----------------------------------------------------------------------

void InitOptionsSettings() {
  if (g_options) return;
  g_options.reset(new SettingsSection(kOptionsSection, true));
  g_optionsUserInfo.reset(new SettingsSection(kUserInfoSection, true));
  // Installed last, because GetMui reads through g_options.
  SetMuiOptionReader(&GetMui);
}

void ReleaseOptionsSettings() {
  if (!g_options) return;
  // Taken out first, so that no language lookup reaches GetMui once the section is gone.
  SetMuiOptionReader(nullptr);
  g_optionsUserInfo.reset();
  g_options.reset();
}

void InitCacheSettings() {
  if (!g_cache) g_cache.reset(new SettingsSection(kCacheSection, true));
}

void ReleaseCacheSettings() { g_cache.reset(); }

SettingsSection& GetOptionsSection() { return Options(); }

SettingsSection& GetOptionsUserInfoSection() { return *g_optionsUserInfo; }

SettingsSection& GetCacheSection() { return Cache(); }

// --- Dates --------------------------------------------------------------------------

wxString FormatSettingsDate(const wxDateTime& date) {
  // An invalid date has no fields to format. The empty text stored for it doesn't parse, so
  // reading it back gives the fallback.
  if (!date.IsValid()) return wxString();
  return date.Format(kDateFormat, wxDateTime::Local);
}

wxDateTime ParseSettingsDate(const wxString& text, const wxDateTime& fallback) {
  wxDateTime date;
  wxString::const_iterator end;
  // ParseFormat is content when the beginning of the text matches. The test of end also turns down
  // a text with anything after the seconds.
  if (!date.ParseFormat(text, kDateFormat, &end) || end != text.end()) return fallback;
  return date;
}

// --- Options --------------------------------------------------------------------------

bool GetBackupAdss() { return Options().GetBool("backupadss", false); }
int32_t GetBackupCompleteTimeout() { return Options().GetInt("backupcompletetimeout", 3600); }
bool GetBackupOnBattery() { return Options().GetBool("backuponbattery", true); }
wxString GetBHost() { return Options().GetString("bhost", wxString()); }
// The stored option says that restores are on, so the answer is turned round: with nothing stored
// it is false.
bool IsConfRestoresOff() { return !Options().GetBool("confrestores", true); }
int32_t GetCrashDumpType() { return Options().GetInt("crashdumptype", 0, kUserFirst); }
bool GetEfsSupport() { return Options().GetBool("efssupport", false); }
bool GetForceSets() { return Options().GetBool("forcesets", false); }
bool GetGrayList() { return Options().GetBool("graylist", false); }
bool GetIgnoreNla() { return Options().GetBool("ignorenla", false); }
int32_t GetInterruptedRetryCount() { return Options().GetInt("interruptedretrycount", 3); }
void SetLastRequiredVersion(int64_t version) { Options().SetInt64("lastrequiredversion", version); }
wxString GetMui() { return Options().GetString("mui", wxString(), kUserFirst); }
bool GetNetworkShareSupport() { return Options().GetBool("networksharesupport", true); }
wxString GetProxy() { return Options().GetString("proxy", wxString()); }
void SetProxy(const wxString& proxy) { Options().SetString("proxy", proxy); }
int32_t GetProxyAuthType() { return Options().GetInt("proxyauthtype", 0); }
wxString GetProxyDomain() { return Options().GetString("proxydomain", wxString()); }
wxString GetProxyPacUrl() { return Options().GetString("proxypacurl", wxString()); }
void SetProxyPacUrl(const wxString& url) { Options().SetString("proxypacurl", url); }
int32_t GetProxyType() { return Options().GetInt("proxytype", 0); }
void SetProxyType(int32_t type) { Options().SetInt("proxytype", type); }
wxString GetProxyUser() { return Options().GetString("proxyuser", wxString()); }
bool GetRebase() { return Options().GetBool("rebase", true); }
void SetRebase(bool rebase) { Options().SetBool("rebase", rebase); }
bool GetSaveBackupTimeHashes() { return Options().GetBool("savebackuptimehashes", false); }
bool GetSaveOldManifests() { return Options().GetBool("saveoldmans", false); }
bool GetServerSupport() { return Options().GetBool("serversupport", false); }
bool GetShowInternalRestores() { return Options().GetBool("showinternalrestores", false); }
int64_t GetSpeedCap() { return Options().GetInt64("speedcap", 1048576); }
bool GetSuspend() { return Options().GetBool("suspend", false); }
int64_t GetTempExtra() { return Options().GetInt64("tempextra", 104857600); }
wxString GetThostOption() { return Options().GetString("thost", wxString()); }
wxString GetThrottle() { return Options().GetString("throttle", "0:86400:-1"); }
bool GetVssBackupSetSupport() { return Options().GetBool("vssbackupsetsupport", true); }
int32_t GetVssTempStagingExpiryDays() { return Options().GetInt("vsstempstagingexpirydays", 5); }
int32_t GetVssTimeout() { return Options().GetInt("vsstimeout", 240); }
int64_t GetWarningDays() { return Options().GetInt64("warning_days", 7, kUserFirst); }

int32_t GetLogLevel(int32_t defaultLevel) {
  const int32_t level = Options().GetInt("loglevel", defaultLevel);
  // A level out of range is replaced, not moved to the nearest end: a stored 9 with a default of 3
  // gives 3. The default itself is not checked.
  return level < kLowestLogLevel || level > kHighestLogLevel ? defaultLevel : level;
}

bool IsShellNamespaceDisabled() {
  // Two reads joined by "or", so a user can switch this on but a user's false can't undo the
  // machine's true.
  return Options().GetBool("disableshellnse", false) || Options().GetBool("disableshellnse", false, kUserFirst);
}

// The volumes are asked about only when the option is on and the system qualifies.
bool GetOpenFile() { return Options().GetBool("openfile", true) && !IsWindows2000() && HasNtfsVolume(); }

// --- Resource factor ----------------------------------------------------------------------

int32_t GetPeluFactor() { return std::clamp(Options().GetInt("pelufactor", kFullFactor), 0, kFullFactor); }

void SetPeluFactor(int32_t factor) { Options().SetInt("pelufactor", std::clamp(factor, 0, kFullFactor)); }

bool IsPeluFactorForced() { return Options().IsForced("pelufactor"); }

// Factor 0 gives 10, 50 gives 5 and 100 gives 0. The division rounds down, so 75 gives 2 and
// factors from 91 up give no pause.
int32_t GetPeluFactorDelay() { return (1000 - 10 * GetPeluFactor()) / 100; }

wxString GetPeluFactorThrottle() {
  const int32_t factor = GetPeluFactor();
  if (factor == kFullFactor) return wxString();
  int64_t base = GetBandwidth();
  // Zero means no measured rate here. Taken as a base it would give rate 0, which pauses uploads.
  if (base == 0) base = GetSpeedCap();
  if (base < 0) return wxString();
  // base x factor / 100 without overflow: factor is below 100.
  const int64_t rate = base / 100 * factor + base % 100 * factor / 100;
  // With a base of 1048576 and factor 50 the sum is 524250 + 38 = 524288, the same as an undivided
  // calculation. Factor 0 gives "0:86400:0", a pause for the whole day.
  return wxString::Format("0:86400:%d", ClampToInt32(rate));
}

// --- Throttle ---------------------------------------------------------------------------------

int32_t FindThrottleRate(const wxString& text, int32_t secondOfDay, wxDateTime& nextCheck) {
  wxArrayString lines;
  SplitString(lines, text, '\n');
  for (const wxString& line : lines) {
    if (line.empty()) continue;
    int32_t start = 0;
    int32_t end = 0;
    int32_t rate = 0;
    // A malformed line ends the search and is not skipped, so the lines after it don't count; a
    // covering line before it has already returned.
    if (!ScanThrottleLine(line, start, end, rate)) break;
    // Both ends belong to the window. With "0:3600:5" followed by "3600:7200:9", second 3600 gets
    // rate 5, because the first match wins.
    if (start <= secondOfDay && secondOfDay <= end) {
      if (end < kSecondsPerDay) {
        // An end of 30600 becomes 08:30:00. That second still belongs to the window, so during it
        // a caller's time is no longer before the check and each call evaluates again, until the
        // next second can find another line.
        nextCheck.SetHour(static_cast<wxDateTime::wxDateTime_t>(end / 3600));
        nextCheck.SetMinute(static_cast<wxDateTime::wxDateTime_t>(end / 60 % 60));
        nextCheck.SetSecond(static_cast<wxDateTime::wxDateTime_t>(end % 60));
        nextCheck.SetMillisecond(0);
      } else {
        // Hour 24 can't be set as a field, so the time goes back to midnight and then a day
        // forward.
        nextCheck.ResetTime();
        nextCheck += wxTimeSpan::Hours(24);
      }
      return rate;
    }
  }
  // Also reached for an empty text, such as the factor's text when it sets no limit.
  nextCheck += wxTimeSpan::Seconds(kRecheckSeconds);
  return kNoLimit;
}

int32_t GetCurrentThrottle(bool userActive) { return GetCurrentThrottle(userActive, wxDateTime::Now()); }

int32_t GetCurrentThrottle(bool userActive, const wxDateTime& now) {
  // Both texts are fetched on each call and before the lock is taken, so the mutex is not held
  // during settings reads. The factor's text contains a rate derived from the bandwidth, so a
  // newly measured bandwidth changes the text and leads to a new evaluation.
  const wxString throttleText = GetThrottle();
  const wxString factorText = GetPeluFactorThrottle();
  const bool factorOn = userActive && !factorText.empty();

  ThrottleState& state = Throttle();
  std::lock_guard<std::mutex> guard(state.lock);
  if (throttleText == state.throttleText && factorText == state.factorText && factorOn == state.factorOn &&
      now < state.nextCheck)
    return state.rate;

  state.throttleText = throttleText;
  state.factorText = factorText;
  state.factorOn = factorOn;
  const int32_t second = SecondOfDay(now);
  // Each search moves its time in place, so each gets its own copy of now.
  wxDateTime throttleCheck = now;
  wxDateTime factorCheck = now;
  const int32_t throttleRate = FindThrottleRate(throttleText, second, throttleCheck);
  const int32_t factorRate = FindThrottleRate(factorText, second, factorCheck);

  // The smaller limit wins; -1 is none, 0 the smallest.
  int32_t rate = throttleRate;
  // A plain minimum would let -1 win. With throttle -1 and factor rate 524288 the result is
  // 524288; with throttle 0 it stays 0.
  if (factorOn && factorRate != kNoLimit && (throttleRate == kNoLimit || throttleRate >= factorRate))
    rate = factorRate;
  // The factor's check counts even while it is off, so that an empty factor
  // text is looked at again within seconds.
  state.nextCheck = throttleCheck < factorCheck ? throttleCheck : factorCheck;

  const int64_t cap = GetSpeedCap();
  // With no limit so far and a cap of 1048576 the result is the cap, so -1 comes out only when the
  // cap is -1 too. A pause of 0 is left as it is.
  if (cap != kNoSpeedCap && (rate == kNoLimit || rate > cap)) rate = ClampToInt32(cap);
  // Stored after the cap, so the early return above gives the capped rate.
  state.rate = rate;
  return rate;
}

// --- Cache ------------------------------------------------------------------------------------------

void SetAccountExpiration(const wxDateTime& expiration) {
  Cache().SetString("accountexpiration", FormatSettingsDate(expiration));
}

int64_t GetBandwidth() { return Cache().GetInt64("bandwidth", 1048576); }
void SetBandwidth(int64_t bitsPerSecond) { Cache().SetInt64("bandwidth", bitsPerSecond); }
// A stored country wins over the current region, though the region is looked up on each call
// because it is passed as the default.
wxString GetCountry() { return Cache().GetString("country", GetUserRegionCode()); }
void UpdateCountry() { Cache().SetString("country", GetUserRegionCode()); }
void SetCountry(const wxString& region) { Cache().SetString("country", region); }
void SetQuota(int64_t bytes) { Cache().SetInt64("quota", bytes); }
void SetQuotaUsed(int64_t bytes) { Cache().SetInt64("quotaused", bytes); }
