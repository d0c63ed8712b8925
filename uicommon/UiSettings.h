// The settings accessors of the windowed programs: one free function per
// operation and value, so that no window names a registry value, its kind,
// its default or its scope itself.
//
// The readers that the service shares (the schedule, most options, the
// proxy) are in common/settings/AccountSettings.h and OptionsSettings.h and
// are not repeated here; this header includes both, so a window reaches
// every setting through it. What is here: the writes, the tests that decide
// whether a control may be changed, the per-user options, the window state
// and the few values whose form is special.
//
// Tests of a value:
//   forced     the server configuration pins the value (its flag
//              "<section>.<value>" under the forced key is non-zero);
//   read-only  this process can't write the section's machine key, probed
//              once per section and process; the answer is the same for
//              every value of the section;
//   locked     forced or read-only: the control is shown but disabled.
//
// Scopes: the schedule, the machine options and the cache are machine
// values. The per-user options are written in the user scope and read
// "user unless forced" (the user's value, else the machine's, else the
// default; a forced value reads the machine's only).
//
// Remembered values: from the time the options tab is built, tooltips,
// showadvancedfeatures and graylist are pinned in memory (the section's
// override), so every reader in the process sees the tab's value and every
// write changes only the pinned one until the tab takes it back. The
// showhiddensets value is remembered under "hiddensets", which shadows no
// registry value.
//
// Writes report nothing: a refused write leaves the stored value as it
// was; the windows avoid such writes by disabling locked controls. Call on
// the user-interface thread, after the settings sections are made
// (InitOptionsSettings, InitSchedulingSettings, InitCacheSettings).
#pragma once

#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"

#include <wx/datetime.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include <cstdint>

// --- Schedule (section "scheduling") -------------------------------------------
// The three writes of the scheduled start also reset
// state.last_scheduled_backup to the epoch, on every call, so that the
// scheduler counts the new schedule from now on.

void SetScheduledDay(int32_t day);
void SetScheduledTime(const wxDateTime& time);  // stored as the local "%H:%M:%S"
void SetScheduledInterval(int64_t days);
void SetAutomaticMaxLoad(int64_t percent);
void SetAutomaticMinIdle(int64_t minutes);
void SetAutomaticInterval(int32_t minutes);
void SetAutomaticBackupEnabled(bool enabled);

bool IsScheduledDayForced();
bool IsScheduledDayReadOnly();
bool IsScheduledDayLocked();
bool IsScheduledTimeForced();
bool IsScheduledTimeReadOnly();
bool IsScheduledTimeLocked();
bool IsScheduledIntervalForced();
bool IsScheduledIntervalReadOnly();
bool IsScheduledIntervalLocked();
bool IsAutomaticMaxLoadForced();
bool IsAutomaticMaxLoadReadOnly();
bool IsAutomaticMaxLoadLocked();
bool IsAutomaticMinIdleForced();
bool IsAutomaticMinIdleReadOnly();
bool IsAutomaticMinIdleLocked();
bool IsAutomaticIntervalForced();
bool IsAutomaticIntervalReadOnly();
bool IsAutomaticIntervalLocked();
bool IsAutomaticBackupForced();
bool IsAutomaticBackupReadOnly();
bool IsAutomaticBackupLocked();

// --- Machine options (section "options") ------------------------------------------

void SetBackupOnBattery(bool on);
void SetEfsSupport(bool on);
void SetIgnoreNla(bool on);
void SetGrayList(bool on);
void SetOpenFile(bool on);
void SetSuspend(bool on);
void SetThrottle(const wxString& throttle);
void SetProxyUser(const wxString& user);
void SetProxyDomain(const wxString& domain);
void SetProxyAuthType(int32_t type);

bool IsBackupOnBatteryForced();
bool IsBackupOnBatteryReadOnly();
bool IsBackupOnBatteryLocked();
bool IsEfsSupportForced();
bool IsEfsSupportReadOnly();
bool IsEfsSupportLocked();
bool IsIgnoreNlaForced();
bool IsIgnoreNlaReadOnly();
bool IsIgnoreNlaLocked();
bool IsGrayListForced();
bool IsGrayListReadOnly();
bool IsGrayListLocked();
bool IsOpenFileForced();
bool IsOpenFileReadOnly();
bool IsOpenFileLocked();
bool IsSuspendForced();
bool IsSuspendReadOnly();
bool IsSuspendLocked();
bool IsThrottleForced();
bool IsThrottleReadOnly();
bool IsThrottleLocked();
bool IsProxyForced();
bool IsProxyReadOnly();
bool IsProxyLocked();
bool IsProxyTypeForced();
bool IsProxyTypeReadOnly();
bool IsProxyTypeLocked();
bool IsProxyPacUrlForced();
bool IsProxyPacUrlReadOnly();
bool IsProxyPacUrlLocked();
bool IsProxyUserForced();
bool IsProxyUserReadOnly();
bool IsProxyUserLocked();
bool IsProxyDomainForced();
bool IsProxyDomainReadOnly();
bool IsProxyDomainLocked();
bool IsProxyAuthTypeForced();
bool IsProxyAuthTypeReadOnly();
bool IsProxyAuthTypeLocked();
// The proxy password is stored by the service in "userinfo": its forced
// flag is userinfo.proxypass, while the read-only test is the options
// section's, whose machine key the proxy dialog writes.
bool IsProxyPassForced();
bool IsProxyPassReadOnly();
bool IsProxyPassLocked();

// Read only by the windows.
bool GetEnableMobileRulesTab();  // enablemobilerulestab, false
bool GetLockUserNetworkRules();  // lockusernetworkrules, false
bool GetShowSupportLinks();      // showsupportlinks, true
bool GetForceFs();               // forcefs, false

// --- Per-user options (section "options") -------------------------------------------

bool GetShowAdvancedFeatures();  // showadvancedfeatures, false
void SetShowAdvancedFeatures(bool on);
bool IsShowAdvancedFeaturesForced();
bool GetShowHiddenSets();        // showhiddensets, false
void SetShowHiddenSets(bool on);
bool IsShowHiddenSetsForced();
bool GetTooltips();              // tooltips, true
void SetTooltips(bool on);
bool IsToolTipsForced();
bool GetAutoUpdate();            // autoupdate, true
void SetAutoUpdate(bool on);
bool IsAutoUpdateForced();
bool GetQuotaWarn();             // quotawarn, true
void SetQuotaWarn(bool on);
bool IsQuotaWarnForced();
bool GetProgress();              // progress, true
void SetProgress(bool on);
bool IsProgressForced();
bool GetNotify();                // notify, true
void SetNotify(bool on);
bool IsNotifyForced();
void SetWarningDays(int64_t days);  // read by GetWarningDays
bool IsWarningDaysForced();
bool IsShellIconOverlaysDisabled();  // disableshelliconoverlays2, false
void SetShellIconOverlaysDisabled(bool disabled);
bool IsDisableShellIconOverlays2Forced();
bool IsShellContextMenuDisabled();   // disableshellcontextmenu, false
void SetShellContextMenuDisabled(bool disabled);
bool IsDisableShellContextMenuForced();
bool GetShowWelcomeTab();            // showWelcomeTab, true

// The configurator's main window: its tab, whether it was maximised, and
// its size and position as "%d,%d" texts. A stored text reads as its first
// number (before the first comma) and its last (after the last comma),
// each a whole base-10 number; anything else, or no value, gives (-1, -1).
int32_t GetConfigWindowTab();  // configwindowtab, 0
void SetConfigWindowTab(int32_t tab);
bool GetConfigWindowIsMaximized();  // configwindowismaximized, false
void SetConfigWindowIsMaximized(bool maximized);
wxSize GetConfigWindowSize();
void SetConfigWindowSize(const wxSize& size);
wxPoint GetConfigWindowLocation();
void SetConfigWindowLocation(const wxPoint& location);

// --- Values kept in both scopes (section "options") ----------------------------------

// autologin: off in the machine scope turns it off for every user;
// otherwise the user's choice (default on). The write sets both scopes,
// the user's even when the machine's is refused. Locked when forced, or
// when the machine value is off and this process can't turn it on again.
bool GetAutoLogin();
void SetAutoLogin(bool on);
bool IsAutoLoginLocked();

// disableshellnse (read by IsShellNamespaceDisabled): the write sets both
// scopes. Locked when forced, or when the machine value is on and this
// process can't turn it off.
void SetShellNamespaceDisabled(bool disabled);
bool IsShellNamespaceLocked();

// --- Remembered values (section "options") ----------------------------------------------

// Pin the value's current effective value.
void RememberShowAdvancedFeatures();
void RememberGrayList();
void RememberShowHiddenSets();
void RememberTooltips();
// Give back the pinned value and drop the pin; with none pinned, the
// value's current effective value.
bool GetRememberedShowAdvancedFeatures();
bool GetRememberedGrayList();
bool GetRememberedShowHiddenSets();
bool GetRememberedTooltips();

// --- Cache (section "cache") ---------------------------------------------------------------

int64_t GetSeedCapacity();  // seedcapacity, -1
void SetSeedCapacity(int64_t bytes);
void SetInitialBackupEstimate(int64_t bytes);  // initialbackupestimate

// --- Product key ----------------------------------------------------------------------------

// StatusApplication of HKLM\Software\<product key>: the installed path of
// the status program, with the variables of an expandable text expanded and
// trailing NULs dropped; empty when the key or the value is missing.
wxString GetStatusApplication();
