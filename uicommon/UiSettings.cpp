/*
 * Reads and writes the settings a user interface offers, and answers whether they can be changed,
 * as thin functions over the options, cache and scheduling sections. A setting's name is the only
 * link between its getter, setter and queries, and the scope argument picks the user's value
 * instead of the machine's. Changing the day, time or interval of the schedule also resets the
 * last scheduled start. Two settings live in both scopes, and there the two values together decide
 * the lock state. Remembered values are parked as overrides in the options section and taken back
 * later, with the current setting as the fallback.
 */
#include "uicommon/UiSettings.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/SettingsSection.h"

#include <climits>

namespace {

// Passed as the last argument to reach the user's own value; a call that leaves it out works on
// the machine's.
constexpr bool kUiUserScope = true;

// The stored form of the window's size and position, and what a missing or
// unreadable one gives: the framework's "no preference".
constexpr const char* kWindowPairFormat = "%d,%d";
// Stands for width, height, x and y alike, as in wxDefaultSize and wxDefaultPosition. A stored
// "-1,-1" therefore reads back the same as nothing stored.
constexpr int kNoWindowCoordinate = -1;

// Read straight from the product's machine key in GetStatusApplication, not through a settings
// section.
constexpr const char* kStatusApplicationValue = "StatusApplication";

// The override names of the remembered values; showhiddensets has one of
// its own, so its reads and writes always reach the registry.
constexpr const char* kRememberedShowAdvancedFeatures = "showadvancedfeatures";
constexpr const char* kRememberedGrayList = "graylist";
constexpr const char* kRememberedShowHiddenSets = "hiddensets";
constexpr const char* kRememberedTooltips = "tooltips";

SettingsSection& UiOptions() { return GetOptionsSection(); }
SettingsSection& UiCache() { return GetCacheSection(); }

SettingsSection& UiScheduling() { return GetSchedulingSection(); }

bool IsOptionForced(const char* name) { return UiOptions().IsForced(name); }
bool IsOptionReadOnly(const char* name) { return UiOptions().IsReadOnly(name); }
// Either reason is enough to lock a setting; read-only is asked only when the value isn't forced.
bool IsOptionLocked(const char* name) { return IsOptionForced(name) || IsOptionReadOnly(name); }

bool IsScheduleForced(const char* name) { return UiScheduling().IsForced(name); }
bool IsScheduleReadOnly(const char* name) { return UiScheduling().IsReadOnly(name); }
// The same rule as IsOptionLocked, for the scheduling section, which is fetched once for both
// questions.
bool IsScheduleLocked(const char* name) {
  SettingsSection& scheduling = UiScheduling();
  return scheduling.IsForced(name) || scheduling.IsReadOnly(name);
}

// The scheduler counts a changed schedule from now on, not from the last
// start under the old one.
void ResetLastScheduledBackup() { SetLastScheduledBackup(wxDateTime(static_cast<time_t>(0))); }

// One number of a stored pair: base 10, the whole text (leading white
// space and a sign allowed), within the 32-bit range that the stored form
// was written from.
bool ParseWindowCoordinate(const wxString& text, int& value) {
  // ToLong refuses an empty text and one with anything left after the number, such as "800px".
  long number = 0;
  // The range test matters where long has 64 bits: "3000000000" parses there but is above INT_MAX
  // (2147483647), and the cast below would change it.
  if (!text.ToLong(&number, 10) || number < INT_MIN || number > INT_MAX) return false;
  // Written only on success, so a refused text leaves the caller's variable as it was.
  value = static_cast<int>(number);
  return true;
}

// The first number is the text before the first comma, the second the text
// after the last one; a text without a comma gives the same number twice.
bool ReadWindowPair(const char* name, int& first, int& second) {
  // With an empty default, a missing value and a stored empty text look the same, and both count
  // as no pair.
  const wxString text = UiOptions().GetString(name, wxString(), kUiUserScope);
  if (text.empty()) return false;
  // "800,600" gives 800 and 600, "800" gives 800 twice, and "1,2,3" gives 1 and 3. "800," fails on
  // its empty second half after `first` has already become 800, so a caller must drop both numbers
  // when this returns false.
  return ParseWindowCoordinate(text.BeforeFirst(','), first) && ParseWindowCoordinate(text.AfterLast(','), second);
}

// Writes the form that ReadWindowPair takes apart: 800 and 600 become "800,600". Negative numbers
// keep their sign and read back unchanged.
void WriteWindowPair(const char* name, int first, int second) {
  UiOptions().SetString(name, wxString::Format(kWindowPairFormat, first, second), kUiUserScope);
}

// Overrides hold numbers, so the flag goes in as 1 or 0. This sets an override and does not write
// the setting itself.
void RememberValue(const char* overrideName, bool value) { UiOptions().SetOverride(overrideName, value ? 1 : 0); }

// `value` starts as the current setting, so that is the answer unless TakeOverride puts a
// remembered one in its place. This is why the call's own result isn't needed.
bool TakeRememberedValue(const char* overrideName, bool current) {
  bool value = current;
  UiOptions().TakeOverride(overrideName, value);
  return value;
}

}  // namespace

// --- Schedule ------------------------------------------------------------------------

void SetScheduledDay(int32_t day) {
  UiScheduling().SetInt("scheduled_day", day);
  // Runs on each call, even when the day is the one already stored, so saving an unchanged
  // schedule also moves the last start back to time 0.
  ResetLastScheduledBackup();
}

void SetScheduledTime(const wxDateTime& time) {
  // Only the local time of day is kept, as in "14:05:09"; the date part of `time` is dropped.
  UiScheduling().SetString("scheduled_time", time.Format("%H:%M:%S", wxDateTime::Local));
  ResetLastScheduledBackup();
}

void SetScheduledInterval(int64_t days) {
  // Counted in days and stored with 64 bits, while the automatic interval below is in minutes and
  // stored with 32.
  UiScheduling().SetInt64("scheduled_interval", days);
  ResetLastScheduledBackup();
}

// The automatic settings are written on their own: unlike day, time and interval, they leave the
// last scheduled start alone.
void SetAutomaticMaxLoad(int64_t percent) { UiScheduling().SetInt64("automatic_max_load", percent); }
void SetAutomaticMinIdle(int64_t minutes) { UiScheduling().SetInt64("automatic_min_idle", minutes); }
void SetAutomaticInterval(int32_t minutes) { UiScheduling().SetInt("automatic_interval", minutes); }
void SetAutomaticBackupEnabled(bool enabled) { UiScheduling().SetBool("automatic", enabled); }

// The name must match the one the setter writes, letter for letter. A misspelt one would still
// compile, but would ask about a different setting.
bool IsScheduledDayForced() { return IsScheduleForced("scheduled_day"); }
bool IsScheduledDayReadOnly() { return IsScheduleReadOnly("scheduled_day"); }
bool IsScheduledDayLocked() { return IsScheduleLocked("scheduled_day"); }
bool IsScheduledTimeForced() { return IsScheduleForced("scheduled_time"); }
bool IsScheduledTimeReadOnly() { return IsScheduleReadOnly("scheduled_time"); }
bool IsScheduledTimeLocked() { return IsScheduleLocked("scheduled_time"); }
bool IsScheduledIntervalForced() { return IsScheduleForced("scheduled_interval"); }
bool IsScheduledIntervalReadOnly() { return IsScheduleReadOnly("scheduled_interval"); }
bool IsScheduledIntervalLocked() { return IsScheduleLocked("scheduled_interval"); }
bool IsAutomaticMaxLoadForced() { return IsScheduleForced("automatic_max_load"); }
bool IsAutomaticMaxLoadReadOnly() { return IsScheduleReadOnly("automatic_max_load"); }
bool IsAutomaticMaxLoadLocked() { return IsScheduleLocked("automatic_max_load"); }
bool IsAutomaticMinIdleForced() { return IsScheduleForced("automatic_min_idle"); }
bool IsAutomaticMinIdleReadOnly() { return IsScheduleReadOnly("automatic_min_idle"); }
bool IsAutomaticMinIdleLocked() { return IsScheduleLocked("automatic_min_idle"); }
bool IsAutomaticIntervalForced() { return IsScheduleForced("automatic_interval"); }
bool IsAutomaticIntervalReadOnly() { return IsScheduleReadOnly("automatic_interval"); }
bool IsAutomaticIntervalLocked() { return IsScheduleLocked("automatic_interval"); }
// The on/off switch is stored as plain "automatic"; the names that start with "automatic_" are its
// separate limits and interval.
bool IsAutomaticBackupForced() { return IsScheduleForced("automatic"); }
bool IsAutomaticBackupReadOnly() { return IsScheduleReadOnly("automatic"); }
bool IsAutomaticBackupLocked() { return IsScheduleLocked("automatic"); }

// --- Machine options ---------------------------------------------------------------------

void SetBackupOnBattery(bool on) { UiOptions().SetBool("backuponbattery", on); }
// These setters give no scope and so change the value for the whole machine. They return nothing,
// so a caller that needs to know beforehand whether a change is possible asks the matching Locked
// query.
void SetEfsSupport(bool on) { UiOptions().SetBool("efssupport", on); }
void SetIgnoreNla(bool on) { UiOptions().SetBool("ignorenla", on); }
void SetGrayList(bool on) { UiOptions().SetBool("graylist", on); }
void SetOpenFile(bool on) { UiOptions().SetBool("openfile", on); }
void SetSuspend(bool on) { UiOptions().SetBool("suspend", on); }
// Stored as the text given; nothing here checks its form, so that is up to the caller.
void SetThrottle(const wxString& throttle) { UiOptions().SetString("throttle", throttle); }
void SetProxyUser(const wxString& user) { UiOptions().SetString("proxyuser", user); }
void SetProxyDomain(const wxString& domain) { UiOptions().SetString("proxydomain", domain); }
void SetProxyAuthType(int32_t type) { UiOptions().SetInt("proxyauthtype", type); }

bool IsBackupOnBatteryForced() { return IsOptionForced("backuponbattery"); }
bool IsBackupOnBatteryReadOnly() { return IsOptionReadOnly("backuponbattery"); }
bool IsBackupOnBatteryLocked() { return IsOptionLocked("backuponbattery"); }
bool IsEfsSupportForced() { return IsOptionForced("efssupport"); }
bool IsEfsSupportReadOnly() { return IsOptionReadOnly("efssupport"); }
bool IsEfsSupportLocked() { return IsOptionLocked("efssupport"); }
bool IsIgnoreNlaForced() { return IsOptionForced("ignorenla"); }
bool IsIgnoreNlaReadOnly() { return IsOptionReadOnly("ignorenla"); }
bool IsIgnoreNlaLocked() { return IsOptionLocked("ignorenla"); }
bool IsGrayListForced() { return IsOptionForced("graylist"); }
bool IsGrayListReadOnly() { return IsOptionReadOnly("graylist"); }
bool IsGrayListLocked() { return IsOptionLocked("graylist"); }
bool IsOpenFileForced() { return IsOptionForced("openfile"); }
bool IsOpenFileReadOnly() { return IsOptionReadOnly("openfile"); }
bool IsOpenFileLocked() { return IsOptionLocked("openfile"); }
bool IsSuspendForced() { return IsOptionForced("suspend"); }
bool IsSuspendReadOnly() { return IsOptionReadOnly("suspend"); }
bool IsSuspendLocked() { return IsOptionLocked("suspend"); }
bool IsThrottleForced() { return IsOptionForced("throttle"); }
bool IsThrottleReadOnly() { return IsOptionReadOnly("throttle"); }
bool IsThrottleLocked() { return IsOptionLocked("throttle"); }
bool IsProxyForced() { return IsOptionForced("proxy"); }
bool IsProxyReadOnly() { return IsOptionReadOnly("proxy"); }
bool IsProxyLocked() { return IsOptionLocked("proxy"); }
bool IsProxyTypeForced() { return IsOptionForced("proxytype"); }
bool IsProxyTypeReadOnly() { return IsOptionReadOnly("proxytype"); }
bool IsProxyTypeLocked() { return IsOptionLocked("proxytype"); }
bool IsProxyPacUrlForced() { return IsOptionForced("proxypacurl"); }
bool IsProxyPacUrlReadOnly() { return IsOptionReadOnly("proxypacurl"); }
bool IsProxyPacUrlLocked() { return IsOptionLocked("proxypacurl"); }
bool IsProxyUserForced() { return IsOptionForced("proxyuser"); }
bool IsProxyUserReadOnly() { return IsOptionReadOnly("proxyuser"); }
bool IsProxyUserLocked() { return IsOptionLocked("proxyuser"); }
bool IsProxyDomainForced() { return IsOptionForced("proxydomain"); }
bool IsProxyDomainReadOnly() { return IsOptionReadOnly("proxydomain"); }
bool IsProxyDomainLocked() { return IsOptionLocked("proxydomain"); }
bool IsProxyAuthTypeForced() { return IsOptionForced("proxyauthtype"); }
bool IsProxyAuthTypeReadOnly() { return IsOptionReadOnly("proxyauthtype"); }
bool IsProxyAuthTypeLocked() { return IsOptionLocked("proxyauthtype"); }
// Unlike the other proxy queries, this one asks the user info section whether the value is forced,
// while the read-only query below asks the options section.
bool IsProxyPassForced() { return GetOptionsUserInfoSection().IsForced("proxypass"); }
bool IsProxyPassReadOnly() { return IsOptionReadOnly("proxypass"); }
// Put together from the two queries above because IsOptionLocked would ask the options section for
// both halves and miss a password forced in the user info section.
bool IsProxyPassLocked() { return IsProxyPassForced() || IsProxyPassReadOnly(); }

bool GetEnableMobileRulesTab() { return UiOptions().GetBool("enablemobilerulestab", false); }
bool GetLockUserNetworkRules() { return UiOptions().GetBool("lockusernetworkrules", false); }
// On unless the machine's value turns it off, while the three other switches in this group are off
// by default.
bool GetShowSupportLinks() { return UiOptions().GetBool("showsupportlinks", true); }
bool GetForceFs() { return UiOptions().GetBool("forcefs", false); }

// --- Per-user options ---------------------------------------------------------------------

bool GetShowAdvancedFeatures() { return UiOptions().GetBool("showadvancedfeatures", false, kUiUserScope); }
void SetShowAdvancedFeatures(bool on) { UiOptions().SetBool("showadvancedfeatures", on, kUiUserScope); }
// The per-user options have a Forced query but no ReadOnly or Locked one: users can always write
// their own value, so only a forced one takes the choice away. The query names no scope.
bool IsShowAdvancedFeaturesForced() { return IsOptionForced("showadvancedfeatures"); }
bool GetShowHiddenSets() { return UiOptions().GetBool("showhiddensets", false, kUiUserScope); }
void SetShowHiddenSets(bool on) { UiOptions().SetBool("showhiddensets", on, kUiUserScope); }
bool IsShowHiddenSetsForced() { return IsOptionForced("showhiddensets"); }
// Defaults to true, so a user who has never chosen gets tooltips. The default belongs to the
// getter alone; nothing is written back when the value is missing.
bool GetTooltips() { return UiOptions().GetBool("tooltips", true, kUiUserScope); }
void SetTooltips(bool on) { UiOptions().SetBool("tooltips", on, kUiUserScope); }
bool IsToolTipsForced() { return IsOptionForced("tooltips"); }
bool GetAutoUpdate() { return UiOptions().GetBool("autoupdate", true, kUiUserScope); }
void SetAutoUpdate(bool on) { UiOptions().SetBool("autoupdate", on, kUiUserScope); }
bool IsAutoUpdateForced() { return IsOptionForced("autoupdate"); }
bool GetQuotaWarn() { return UiOptions().GetBool("quotawarn", true, kUiUserScope); }
void SetQuotaWarn(bool on) { UiOptions().SetBool("quotawarn", on, kUiUserScope); }
bool IsQuotaWarnForced() { return IsOptionForced("quotawarn"); }
bool GetProgress() { return UiOptions().GetBool("progress", true, kUiUserScope); }
void SetProgress(bool on) { UiOptions().SetBool("progress", on, kUiUserScope); }
bool IsProgressForced() { return IsOptionForced("progress"); }
bool GetNotify() { return UiOptions().GetBool("notify", true, kUiUserScope); }
void SetNotify(bool on) { UiOptions().SetBool("notify", on, kUiUserScope); }
bool IsNotifyForced() { return IsOptionForced("notify"); }
void SetWarningDays(int64_t days) { UiOptions().SetInt64("warning_days", days, kUiUserScope); }
bool IsWarningDaysForced() { return IsOptionForced("warning_days"); }
// The stored flag says "disabled", so true turns the overlays off and a missing value leaves them
// on. The 2 at the end is part of the name, and getter, setter and Forced query must all carry it.
bool IsShellIconOverlaysDisabled() { return UiOptions().GetBool("disableshelliconoverlays2", false, kUiUserScope); }
void SetShellIconOverlaysDisabled(bool disabled) {
  UiOptions().SetBool("disableshelliconoverlays2", disabled, kUiUserScope);
}
bool IsDisableShellIconOverlays2Forced() { return IsOptionForced("disableshelliconoverlays2"); }
bool IsShellContextMenuDisabled() { return UiOptions().GetBool("disableshellcontextmenu", false, kUiUserScope); }
void SetShellContextMenuDisabled(bool disabled) {
  UiOptions().SetBool("disableshellcontextmenu", disabled, kUiUserScope);
}
bool IsDisableShellContextMenuForced() { return IsOptionForced("disableshellcontextmenu"); }
bool GetShowWelcomeTab() { return UiOptions().GetBool("showWelcomeTab", true, kUiUserScope); }

// A missing value gives tab 0. The number isn't checked against the tabs that exist, so the caller
// has to do that before using it as an index.
int32_t GetConfigWindowTab() { return UiOptions().GetInt("configwindowtab", 0, kUiUserScope); }
void SetConfigWindowTab(int32_t tab) { UiOptions().SetInt("configwindowtab", tab, kUiUserScope); }
// Kept apart from size and location, so setting it leaves the stored pair as it was.
bool GetConfigWindowIsMaximized() { return UiOptions().GetBool("configwindowismaximized", false, kUiUserScope); }
void SetConfigWindowIsMaximized(bool maximized) {
  UiOptions().SetBool("configwindowismaximized", maximized, kUiUserScope);
}

wxSize GetConfigWindowSize() {
  int width = 0;
  int height = 0;
  // One unreadable half discards the whole pair: "800,abc" has set width to 800 by now, yet the
  // result is -1 by -1, not a mix of both.
  if (!ReadWindowPair("configwindowsize", width, height)) return wxSize(kNoWindowCoordinate, kNoWindowCoordinate);
  return wxSize(width, height);
}

// Stored as given, without limits; a size of -1 by -1 reads back as no preference.
void SetConfigWindowSize(const wxSize& size) { WriteWindowPair("configwindowsize", size.GetWidth(), size.GetHeight()); }

wxPoint GetConfigWindowLocation() {
  int x = 0;
  int y = 0;
  // Negative numbers are valid here, since a screen left of or above the main one has them:
  // "-1200,40" comes back as that point.
  if (!ReadWindowPair("configwindowlocation", x, y)) return wxPoint(kNoWindowCoordinate, kNoWindowCoordinate);
  return wxPoint(x, y);
}

void SetConfigWindowLocation(const wxPoint& location) {
  WriteWindowPair("configwindowlocation", location.x, location.y);
}

// --- Values kept in both scopes -------------------------------------------------------------

bool GetAutoLogin() {
  // Both scopes must allow it, and each counts as allowing when nothing is stored. A machine value
  // of false settles the answer without reading the user's.
  if (!UiOptions().GetBool("autologin", true)) return false;
  return UiOptions().GetBool("autologin", true, kUiUserScope);
}

void SetAutoLogin(bool on) {
  // Independent writes: a user who may not write the machine key still
  // keeps a choice of their own.
  UiOptions().SetBool("autologin", on);
  // Where the machine value stays false, this write of true is kept but has no effect yet, because
  // GetAutoLogin needs both. A write of false is enough on its own.
  UiOptions().SetBool("autologin", on, kUiUserScope);
}

bool IsAutoLoginLocked() {
  // Asked first because a forced value leaves neither scope a say, whatever is stored.
  if (IsOptionForced("autologin")) return true;
  // While the machine allows it, the user's own value decides, which the
  // user can always write.
  if (UiOptions().GetBool("autologin", true)) return false;
  // Reached only when the machine value is false. Only changing that value can turn the login on,
  // so its being read-only is what locks the choice.
  return IsOptionReadOnly("autologin");
}

// Writes both scopes, as SetAutoLogin does, so the user's choice doesn't depend on the machine
// write.
void SetShellNamespaceDisabled(bool disabled) {
  UiOptions().SetBool("disableshellnse", disabled);
  UiOptions().SetBool("disableshellnse", disabled, kUiUserScope);
}

// Mirrors IsAutoLoginLocked with the sense turned round, because this flag disables: here a
// machine value of true is the one that overrides. True and read-only means locked; false or
// missing means not locked, even if the machine value is read-only.
bool IsShellNamespaceLocked() {
  if (IsOptionForced("disableshellnse")) return true;
  // Only a machine value that disables the folder overrides the user's.
  if (UiOptions().GetBool("disableshellnse", false)) return IsOptionReadOnly("disableshellnse");
  return false;
}

// --- Remembered values ------------------------------------------------------------------------

void RememberShowAdvancedFeatures() { RememberValue(kRememberedShowAdvancedFeatures, GetShowAdvancedFeatures()); }
// The only remembered value here that isn't a per-user option; the gray list is set for the
// machine.
void RememberGrayList() { RememberValue(kRememberedGrayList, GetGrayList()); }
void RememberShowHiddenSets() { RememberValue(kRememberedShowHiddenSets, GetShowHiddenSets()); }
void RememberTooltips() { RememberValue(kRememberedTooltips, GetTooltips()); }

// The current setting is an argument, so it is read before the override is taken, and it is read
// even when a remembered value then replaces it.
bool GetRememberedShowAdvancedFeatures() {
  return TakeRememberedValue(kRememberedShowAdvancedFeatures, GetShowAdvancedFeatures());
}
bool GetRememberedGrayList() { return TakeRememberedValue(kRememberedGrayList, GetGrayList()); }
bool GetRememberedShowHiddenSets() { return TakeRememberedValue(kRememberedShowHiddenSets, GetShowHiddenSets()); }
bool GetRememberedTooltips() { return TakeRememberedValue(kRememberedTooltips, GetTooltips()); }

// --- UiCache ---------------------------------------------------------------------------------------

int64_t GetSeedCapacity() { return UiCache().GetInt64("seedcapacity", -1); }
// GetSeedCapacity answers -1 while nothing is stored, so a stored 0 stays distinct from no value.
void SetSeedCapacity(int64_t bytes) { UiCache().SetInt64("seedcapacity", bytes); }
void SetInitialBackupEstimate(int64_t bytes) { UiCache().SetInt64("initialbackupestimate", bytes); }

// --- Product key -------------------------------------------------------------------------------

wxString GetStatusApplication() {
  // Going to the registry directly bypasses the sections, and with them the overrides and forced
  // values the settings above can have.
  RegistryKey product(GetMachineRegistryPath());
  wxString path;
  // The key's reader expands an expandable text and drops the NULs that
  // end the stored text.
  if (!product.QueryStringValue(kStatusApplicationValue, path)) return wxString();
  // An empty result can mean a failed read or a stored empty text; the caller can't tell which.
  return path;
}
