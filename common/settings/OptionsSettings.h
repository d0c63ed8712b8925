// The settings of the sections "options" and "cache": one accessor per key,
// so every program uses the same name, kind, default and scope.
//
// "options" holds what the user, the installer or the server configuration
// chooses; "cache" what the service learns from the servers and from its
// own measurements. Every read is a machine-scope read unless its comment
// says "user first" (the user's value wins unless the key is forced).
// Every setter writes the machine scope and ignores the registry's answer.
// 64-bit values are stored as decimal text.
//
// The computed accessors: the resource factor and its delay and throttle,
// the throttle schedule and the current upload limit, the shell-namespace
// and open-file tests, the log level and the version-text parser.
//
// Throttle schedule text (options.throttle, and GetPeluFactorThrottle's
// result): lines separated by '\n' (empty lines skipped), each
// "start:end:rate" in decimal. Start and end are seconds since local
// midnight; a line applies when start <= the second of the day <= end;
// an end of 86400 or more means the end of the day. The rate is the
// upload limit in bits per second: -1 no limit, 0 pause. A window across
// midnight takes two lines.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>

class SettingsSection;

// The sections' objects. The initialisers make them once (a second call
// does nothing); the release functions delete them and may be followed by
// a new initialisation. Every accessor needs its section to exist.
// InitOptionsSettings also makes the options' second "userinfo" object,
// which nothing reads: the account's secrets go through the account
// settings' own "userinfo" object (user protection), since a value wrapped
// for one protection scope can't be opened through the other. It also
// installs GetMui as the reader of the interface language for the locale
// names.
void InitOptionsSettings();
void ReleaseOptionsSettings();
void InitCacheSettings();
void ReleaseCacheSettings();

// The sections' objects themselves, for the accessors of the windowed
// programs, which share these objects (their caches and held values)
// rather than make their own. "userinfo" is the options' second object,
// whose forced flags are all the programs ask it for.
SettingsSection& GetOptionsSection();
SettingsSection& GetOptionsUserInfoSection();
SettingsSection& GetCacheSection();

// --- Dates as the settings store them ----------------------------------------

// "%Y-%m-%d %H:%M:%S" in local time; the empty text for an invalid date.
wxString FormatSettingsDate(const wxDateTime& date);
// The date of a text of exactly that form, else `fallback`.
wxDateTime ParseSettingsDate(const wxString& text, const wxDateTime& fallback);

// --- Options -------------------------------------------------------------------

bool GetBackupAdss();                  // backupadss, false: alternate data streams are backed up
int32_t GetBackupCompleteTimeout();    // backupcompletetimeout, 3600 s: wait for the reply to a patch list
bool GetBackupOnBattery();             // backuponbattery, true
wxString GetBHost();                   // bhost: "host" or "host:port" of the client endpoint
bool IsConfRestoresOff();              // not confrestores (true)
int32_t GetCrashDumpType();            // crashdumptype, 0, user first
bool GetEfsSupport();                  // efssupport, false
bool GetForceSets();                   // forcesets, false: the service leaves the backup sets alone
bool GetGrayList();                    // graylist, false
bool GetIgnoreNla();                   // ignorenla, false
int32_t GetInterruptedRetryCount();    // interruptedretrycount, 3
void SetLastRequiredVersion(int64_t version);  // lastrequiredversion
wxString GetMui();                     // mui, empty, user first: the interface language tag
bool GetNetworkShareSupport();         // networksharesupport, true
wxString GetProxy();                   // proxy: the list for proxy type 1, "!" and the bypass list
void SetProxy(const wxString& proxy);
int32_t GetProxyAuthType();            // proxyauthtype, 0
wxString GetProxyDomain();             // proxydomain
wxString GetProxyPacUrl();             // proxypacurl: the script for proxy type 4
void SetProxyPacUrl(const wxString& url);
// proxytype, 0: 0 direct, 1 the proxy list, 2 the computer's default
// settings, 3 automatic detection, 4 the proxy script.
int32_t GetProxyType();
void SetProxyType(int32_t type);
wxString GetProxyUser();               // proxyuser
bool GetRebase();                      // rebase, true: the next run rebuilds its change state
void SetRebase(bool rebase);
bool GetSaveBackupTimeHashes();        // savebackuptimehashes, false
bool GetSaveOldManifests();            // saveoldmans, false
bool GetServerSupport();               // serversupport, false
bool GetShowInternalRestores();        // showinternalrestores, false
int64_t GetSpeedCap();                 // speedcap, 1048576 bit/s; -1 none
bool GetSuspend();                     // suspend, false: no scheduled or automatic backups
int64_t GetTempExtra();                // tempextra, 104857600 bytes kept free in a temporary directory
wxString GetThostOption();             // thost: "host" or "host:port" of the data endpoint
wxString GetThrottle();                // throttle, "0:86400:-1"
bool GetVssBackupSetSupport();         // vssbackupsetsupport, true
int32_t GetVssTempStagingExpiryDays(); // vsstempstagingexpirydays, 5
int32_t GetVssTimeout();               // vsstimeout, 240 s (its user waits at least 30)
int64_t GetWarningDays();              // warning_days, 7, user first

// loglevel read with the caller's default; a value outside 0..7 gives the
// default.
int32_t GetLogLevel(int32_t defaultLevel);

// disableshellnse: on in the machine scope, or else on user first.
bool IsShellNamespaceDisabled();

// openfile (true), on a system other than Windows 2000 with at least one
// fixed NTFS volume.
bool GetOpenFile();

// --- Resource factor -------------------------------------------------------------

// pelufactor (100), the share of the machine and the bandwidth a backup may
// use while the user is active, clamped to 0..100 on reading and writing.
int32_t GetPeluFactor();
void SetPeluFactor(int32_t factor);
bool IsPeluFactorForced();

// The pause per step while the user is active: (1000 - 10 x factor) / 100
// milliseconds.
int32_t GetPeluFactorDelay();

// The factor's throttle text: empty for factor 100; otherwise
// "0:86400:<rate>", the rate the factor's share of cache.bandwidth (of
// options.speedcap while the bandwidth is 0), at most INT32_MAX. Empty as
// well when neither gives a rate (the base is negative: speedcap -1 with no
// measured bandwidth), so that an unknown base never pauses uploads.
wxString GetPeluFactorThrottle();

// --- Throttle ------------------------------------------------------------------------

// The rate of the first line of `text` that covers `secondOfDay`, with
// `nextCheck` (the current date and time on entry) moved to the end of
// that line (the next midnight for an end of 86400 or more). -1 with
// nextCheck 15 seconds on when no line covers the second or a line before
// the covering one is not three numbers.
int32_t FindThrottleRate(const wxString& text, int32_t secondOfDay, wxDateTime& nextCheck);

// The upload limit now, in bits per second (-1 none, 0 pause): the smaller
// of options.throttle and, while the user is active, the factor's throttle;
// then at most options.speedcap (and at most INT32_MAX). The texts are
// evaluated again when one of them or the user's activity changes, and
// otherwise when the earlier of their next checks has come. The remembered
// state is process-wide.
int32_t GetCurrentThrottle(bool userActive);
// The same at a given local time (GetCurrentThrottle passes the current one).
int32_t GetCurrentThrottle(bool userActive, const wxDateTime& now);

// --- Cache -------------------------------------------------------------------------------

// accountexpiration: the account's expiry as sign-in reports it (the empty
// text for an invalid date).
void SetAccountExpiration(const wxDateTime& expiration);
// bandwidth, 1048576: the measured upload rate in bits per second.
int64_t GetBandwidth();
void SetBandwidth(int64_t bitsPerSecond);
// country: the user's two-letter region, by default the current one;
// UpdateCountry stores the current one, SetCountry a client's.
wxString GetCountry();
void UpdateCountry();
void SetCountry(const wxString& region);
void SetQuota(int64_t bytes);      // quota
void SetQuotaUsed(int64_t bytes);  // quotaused
