// The settings of the account ("userinfo" and "state"), the backup schedule
// ("scheduling", with the last start times in "state") and the service's
// persistent state ("state"): one accessor per key.
//
// Every access is machine scope. Secrets are written and read only through
// the sections' encrypted accessors. Dates are stored as
// "%Y-%m-%d %H:%M:%S" in local time (FormatSettingsDate); a date that is
// missing or doesn't have that form reads as the epoch or as the invalid
// date-time, as each getter says.
//
// Each group has its own section objects, so the service has three "state"
// objects over the same registry key; they see each other's writes through
// their change watches.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>

class SettingsSection;

// The initialisers make their objects once (a second call does nothing); the
// release functions delete them and may be followed by a new
// initialisation. Every accessor needs its group's objects.
//   account:    "userinfo" (values protected for the current user) and
//               "state" (protected for the machine)
//   scheduling: "scheduling" and "state"
//   state:      "state", in the 64-bit registry view when asked for (every
//               program passes false)
void InitAccountSettings();
void ReleaseAccountSettings();
void InitSchedulingSettings();
void ReleaseSchedulingSettings();
void InitStateSettings(bool use64BitView);
void ReleaseStateSettings();

// The account group's "state" object, through which the machine identity
// reads the root values of the product key and stores the partner id.
SettingsSection& GetAccountStateSection();
// The account group's "userinfo" object, which holds the user's key
// material (UserKeys.h).
SettingsSection& GetAccountUserInfoSection();
// The scheduling group's "scheduling" object, which the windows' accessors
// write through.
SettingsSection& GetSchedulingSection();

// --- Account ---------------------------------------------------------------------

// state.partnerid; by default the branding module's partner id (-1 when it
// has none). -1 means no partner.
int32_t GetPartnerId();
// The name itself without a partner id, else "<partner id> <name>".
wxString QualifyUserName(const wxString& userName);
wxString GetQualifiedUserName();

void SetAccountUserName(const wxString& userName);  // state.username, encrypted
wxString GetAccountUserName();
// userinfo.password, encrypted: written as text or as bytes, read as bytes.
void SetAccountPassword(const wxString& password);
void SetAccountPasswordBytes(const MemoryBuffer& password);
MemoryBuffer GetAccountPassword();
void SetProxyPassword(const wxString& password);  // userinfo.proxypass, encrypted
wxString GetProxyPassword();
// userinfo.encryption_type, encrypted decimal text: 0, 1 or 17 as the
// encryption message sets it; 1073741824 (bit 30 alone) while none is
// stored; a text without a leading number reads as 0.
void SetEncryptionType(uint32_t type);
int32_t GetEncryptionType();
void SetSeedKey(const MemoryBuffer& key);  // userinfo.seedkey, encrypted
MemoryBuffer GetSeedKey();
// state.userdisplayname, encrypted; by default the computer name.
void SetUserDisplayName(const wxString& name);
wxString GetUserDisplayName();
// As the servers report them; encrypted.
void SetAdminEmail(const wxString& email);        // state.adminemail
void SetAdminName(const wxString& name);          // state.adminname
void SetPartnerName(const wxString& name);        // state.partnername

// --- Schedule ----------------------------------------------------------------------

bool IsAutomaticBackupEnabled();   // scheduling.automatic, true: driven by idle time and load
int32_t GetAutomaticInterval();    // scheduling.automatic_interval, 1440 minutes
int64_t GetAutomaticMaxLoad();     // scheduling.automatic_max_load, 60 percent; 0 no limit
int64_t GetAutomaticMinIdle();     // scheduling.automatic_min_idle, 30 minutes; 0 none
// scheduling.scheduled_day, 0 (Sunday) to 6 (Saturday); other values read as 0.
int32_t GetScheduledDay();
// scheduling.scheduled_interval, 1 day; a multiple of 7 (0 included) makes
// the schedule weekly.
int64_t GetScheduledInterval();
// scheduling.scheduled_time, "00:00:00", as the framework's time parser reads
// it (hours, minutes and seconds, or hours and minutes, or the 12-hour forms);
// midnight when it doesn't parse. Only the time of day counts.
wxDateTime GetScheduledTime();
// state.last_scheduled_backup and state.last_unscheduled_backup: the last
// scheduled and automatic starts; the epoch when missing.
void SetLastScheduledBackup(const wxDateTime& time);
wxDateTime GetLastScheduledBackup();
void SetLastUnscheduledBackup(const wxDateTime& time);
wxDateTime GetLastUnscheduledBackup();

// When the next scheduled backup is due: the scheduled time of day, a whole
// interval after the day of the last scheduled start (missed days are
// skipped, not caught up), on the scheduled weekday for weekly schedules,
// never before the current minute. The result has no seconds (the
// scheduler compares at minute resolution); a time with seconds is taken
// to its minute.
wxDateTime GetNextScheduledBackup();
// The same from the given values, with `now` standing for the current
// local time (its seconds don't count). A last start within a day after
// the epoch (or invalid) counts as none; an invalid time is midnight and a
// day outside 0..6 is Sunday. An interval beyond 32 bits is taken at the
// 32-bit limit; a negative interval that isn't a multiple of 7 is taken as 1.
wxDateTime ComputeNextScheduledBackup(const wxDateTime& lastStart, const wxDateTime& scheduledTime,
                                      int64_t intervalDays, int32_t scheduledDay, const wxDateTime& now);

// --- State -------------------------------------------------------------------------

wxString GetBearer();   // state.bearer: starting bearer mask of the mobile network conditions
wxString GetCarrier();  // state.carrier: starting carrier mask
// state.configmtime: the server configuration last applied; invalid when
// missing, stored as the empty text when invalid.
void SetConfigMTime(const wxDateTime& time);
wxDateTime GetConfigMTime();
void SetConfigured(bool configured);  // state.configured, false
bool IsConfigured();
void SetDataSeedState(int32_t state);  // state.dataseedstate, 0: no data seed under way
int32_t GetDataSeedState();
wxArrayString GetDataSeedTarget();     // state.dataseedtarget
void SetDpapi(bool on);                // state.dpapi, true
bool GetDpapi();
void SetEnqueuedSets(const wxArrayString& files);  // state.enqueuedsets
wxArrayString GetEnqueuedSets();
void SetEscrow(bool escrow);  // state.escrow, false
bool GetEscrow();
void SetExtIdMachine(const wxString& id);    // state.extid_machine
void SetExtIdPartner(const wxString& id);    // state.extid_partner
void SetExtIdUser(const wxString& id);       // state.extid_user
void SetExtIdUserGroup(const wxString& id);  // state.extid_usergroup
void SetFixFilterCase(bool fix);  // state.fixfiltercase, true
bool GetFixFilterCase();
void SetFsScan(bool pending);  // state.fs_scan, true: a full file-system scan is pending
bool GetFsScan();
void SetGrabUserIeProxySettings(bool grab);  // state.grabuserieproxysettings, false
bool GetGrabUserIeProxySettings();
void SetInterruptedRetries(int32_t retries);  // state.interruptedretries, 0
int32_t GetInterruptedRetries();
void SetInterruptedSize(int64_t size);  // state.interruptedsize, -1: none
int64_t GetInterruptedSize();
// state.lastrebase: invalid when missing, stored as the empty text when invalid.
void SetLastRebase(const wxDateTime& time);
wxDateTime GetLastRebase();
// state.lastscan: the epoch when missing; always formatted.
void SetLastScan(const wxDateTime& time);
wxDateTime GetLastScan();
// state.lastsimplemap: when a run last sent the map of backup sets; invalid
// when missing.
void SetLastSimpleMap(const wxDateTime& time);
wxDateTime GetLastSimpleMap();
// state.localconfigmtime; stored as the empty text when invalid.
void SetLocalConfigMTime(const wxDateTime& time);
void SetManifestNumber(int32_t number);  // state.manifestnumber, 0
int32_t GetManifestNumber();
void SetOobeRebootCount(int32_t count);  // state.ooberebootcount, 0
int32_t GetOobeRebootCount();
void SetOobeSealed(bool sealed);  // state.oobesealed, false
bool GetOobeSealed();
void SetRecoverFileStates(bool pending);  // state.recoverfilestates, false
bool GetRecoverFileStates();
void SetSeedComplete(bool complete);  // state.seedcomplete
void SetSeedFragStats(const wxArrayString& stats);  // state.seedfragstats
wxArrayString GetSeedFragStats();
void SetSetScan(bool pending);  // state.set_scan, true
bool GetSetScan();
// state.shutdownstoptime, 0: none. When the service was last stopped for
// the machine's shutdown (FILETIME, 100 ns since 1601, as the change
// monitor's log times its lines), until a start of the monitor after it has
// been read.
void SetShutdownStopTime(int64_t time);
int64_t GetShutdownStopTime();
void SetSetEncrypt(bool pending);  // state.setencrypt, false
bool GetSetEncrypt();
void SetSite(const wxString& site);  // state.site
wxString GetSite();
void SetThost(const wxString& host);  // state.thost (options.thost takes precedence)
wxString GetThost();
void SetVssScan(bool pending);  // state.vss_scan, true
bool GetVssScan();
void SetVssScanning(int32_t scanning);  // state.vss_scanning: 2 while building, else 0
