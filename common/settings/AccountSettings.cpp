/*
 * Maps named settings to typed reads and writes of registry sections, and works out from the
 * stored schedule when the next backup is due. Five section objects in three groups sit behind
 * file-level pointers, which the accessors dereference unchecked, so a group must be initialised
 * before its accessors run and left alone after its release. Getters hand the section a default
 * for a missing value, and dates pass as text through one reading and one writing helper. The
 * schedule calculation takes its inputs as arguments and touches no section; a thin wrapper feeds
 * it the stored values and the clock.
 */
#include "common/settings/AccountSettings.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <memory>
#include <string>

namespace {


// Passed as the second constructor argument of SettingsSection. "userinfo" is the one section here
// made with the user's protection.
constexpr bool kMachineProtection = true;
constexpr bool kUserProtection = false;

// Can come from the registry or from the branding default. 0 is an ordinary id, so the test must
// be against -1 and not for a positive number.
constexpr int32_t kNoPartner = -1;
// The encryption type while none is stored: bit 30 alone.
constexpr int32_t kNoEncryptionType = 0x40000000;
// Days count from Sunday as 0, as in wxDateTime::WeekDay, so a day checked against this limit can
// be cast to that enumeration.
constexpr int32_t kLastWeekDay = 6;
constexpr int64_t kSecondsPerDay = 86400;

// Null except between the initialiser and the release of their group. Three of the five are opened
// on kStateSection.
std::unique_ptr<SettingsSection> g_accountUserInfo;
std::unique_ptr<SettingsSection> g_accountState;
std::unique_ptr<SettingsSection> g_scheduling;
std::unique_ptr<SettingsSection> g_schedulingState;
std::unique_ptr<SettingsSection> g_state;

SettingsSection& UserInfo() { return *g_accountUserInfo; }
SettingsSection& AccountState() { return *g_accountState; }
SettingsSection& Scheduling() { return *g_scheduling; }
SettingsSection& SchedulingState() { return *g_schedulingState; }
SettingsSection& State() { return *g_state; }

// A fixed instant, not a local midnight: its stored text differs by time zone, for example
// 1969-12-31 19:00:00 five hours west of UTC.
wxDateTime Epoch() { return wxDateTime(static_cast<time_t>(0)); }

wxDateTime ReadDate(SettingsSection& section, const wxString& name, const wxDateTime& fallback) {
  // A missing value becomes the empty text, which has no date form, so missing and malformed
  // values both end in the fallback.
  return ParseSettingsDate(section.GetString(name, wxString()), fallback);
}

// Every date setter writes its key whatever the date; an invalid one has no
// text form and is stored as the empty text.
void WriteDate(SettingsSection& section, const wxString& name, const wxDateTime& date) {
  section.SetString(name, FormatSettingsDate(date));
}

wxDateTime::wxDateTime_t Field(int value) { return static_cast<wxDateTime::wxDateTime_t>(value); }

}  // namespace

// --- Sections ------------------------------------------------------------------------

void InitAccountSettings() {
  // Testing one pointer is enough because both objects of the group are made and released
  // together.
  if (g_accountUserInfo) return;
  g_accountUserInfo.reset(new SettingsSection(kUserInfoSection, kUserProtection));
  g_accountState.reset(new SettingsSection(kStateSection, kMachineProtection));
}

void ReleaseAccountSettings() {
  // Resetting an empty pointer does nothing, so a second release has no effect. References handed
  // out by the section getters dangle from here on.
  g_accountState.reset();
  g_accountUserInfo.reset();
}

void InitSchedulingSettings() {
  if (g_scheduling) return;
  g_scheduling.reset(new SettingsSection(kSchedulingSection, kMachineProtection));
  g_schedulingState.reset(new SettingsSection(kStateSection, kMachineProtection));
}

void ReleaseSchedulingSettings() {
  g_schedulingState.reset();
  g_scheduling.reset();
}

void InitStateSettings(bool use64BitView) {
  // The registry view counts only in the call that makes the object; a later call with another
  // value keeps the existing object and its view until a release.
  if (!g_state) g_state.reset(new SettingsSection(kStateSection, kMachineProtection, use64BitView));
}

void ReleaseStateSettings() { g_state.reset(); }

// The object stays owned by this group: callers must neither delete it nor keep the reference past
// ReleaseAccountSettings.
SettingsSection& GetAccountStateSection() { return AccountState(); }

SettingsSection& GetAccountUserInfoSection() { return UserInfo(); }
SettingsSection& GetSchedulingSection() { return Scheduling(); }

// --- Account ----------------------------------------------------------------------------

int32_t GetPartnerId() { return AccountState().GetInt("partnerid", GetOemInt32(kOemPartnerId)); }

// With partner 12, "bob" becomes "12 bob"; with -1 it stays "bob". The name is not examined, so
// qualifying an already qualified name adds a second prefix.
wxString QualifyUserName(const wxString& userName) {
  const int32_t partner = GetPartnerId();
  if (partner == kNoPartner) return userName;
  return wxString::Format("%d %s", partner, userName);
}

wxString GetQualifiedUserName() { return QualifyUserName(GetAccountUserName()); }

// Kept in the machine-protected section, whereas the passwords below go to the user-protected one.
void SetAccountUserName(const wxString& userName) { AccountState().SetEncryptedString("username", userName); }
wxString GetAccountUserName() { return AccountState().GetEncryptedString("username", wxString()); }

void SetAccountPassword(const wxString& password) { UserInfo().SetEncryptedString("password", password); }
// Writes the same value as the text setter, so whichever ran last wins.
void SetAccountPasswordBytes(const MemoryBuffer& password) { UserInfo().SetEncryptedBinary("password", password); }
// Returns bytes because the value may have been written from a buffer that is not text. A missing
// password gives a buffer of length 0.
MemoryBuffer GetAccountPassword() { return UserInfo().GetEncryptedBinary("password", MemoryBuffer(0)); }

void SetProxyPassword(const wxString& password) { UserInfo().SetEncryptedString("proxypass", password); }
wxString GetProxyPassword() { return UserInfo().GetEncryptedString("proxypass", wxString()); }

void SetEncryptionType(uint32_t type) {
  // Where long has 32 bits, 0xFFFFFFFF is written as "-1", elsewhere as "4294967295";
  // GetEncryptionType turns both into -1.
  UserInfo().SetEncryptedString("encryption_type", wxString::Format("%ld", static_cast<long>(type)));
}

int32_t GetEncryptionType() {
  const wxString text = UserInfo().GetEncryptedString("encryption_type", wxString());
  // Has to come before the parsing, which would turn an empty text into 0, and 0 is a type that
  // can be stored.
  if (text.empty()) return kNoEncryptionType;
  // The leading number, as the C library reads it; the value keeps the
  // 32 bits it was written with.
  const std::wstring wide = text.ToStdWstring();
  // Parsing in 64 bits lets "4294967295" through unclipped; the step through uint32_t then keeps
  // the low 32 bits. "12xyz" gives 12 and "abc" gives 0.
  return static_cast<int32_t>(static_cast<uint32_t>(std::wcstoll(wide.c_str(), nullptr, 10)));
}

// Goes through the binary accessors because a key may contain zero bytes.
void SetSeedKey(const MemoryBuffer& key) { UserInfo().SetEncryptedBinary("seedkey", key); }
MemoryBuffer GetSeedKey() { return UserInfo().GetEncryptedBinary("seedkey", MemoryBuffer(0)); }

void SetUserDisplayName(const wxString& name) { AccountState().SetEncryptedString("userdisplayname", name); }
wxString GetUserDisplayName() {
  // The computer name is fetched on each call, even when a stored name makes it unnecessary.
  return AccountState().GetEncryptedString("userdisplayname", GetCachedComputerName());
}

void SetAdminEmail(const wxString& email) { AccountState().SetEncryptedString("adminemail", email); }
void SetAdminName(const wxString& name) { AccountState().SetEncryptedString("adminname", name); }
void SetPartnerName(const wxString& name) { AccountState().SetEncryptedString("partnername", name); }

// --- Schedule ------------------------------------------------------------------------------

bool IsAutomaticBackupEnabled() { return Scheduling().GetBool("automatic", true); }
// Unlike the scheduled day, this and the next two values are not checked against a range here.
int32_t GetAutomaticInterval() { return Scheduling().GetInt("automatic_interval", 1440); }
int64_t GetAutomaticMaxLoad() { return Scheduling().GetInt64("automatic_max_load", 60); }
int64_t GetAutomaticMinIdle() { return Scheduling().GetInt64("automatic_min_idle", 30); }

int32_t GetScheduledDay() {
  const int32_t day = Scheduling().GetInt("scheduled_day", 0);
  // A stored 7 or -1 reads as Sunday, while 6 is still accepted.
  return day < 0 || day > kLastWeekDay ? 0 : day;
}

// Returned as stored; ComputeNextScheduledBackup does the limiting.
int64_t GetScheduledInterval() { return Scheduling().GetInt64("scheduled_interval", 1); }

wxDateTime GetScheduledTime() {
  ThreadLogNull silence;
  const wxString text = Scheduling().GetString("scheduled_time", "00:00:00");
  wxDateTime time;
  wxString::const_iterator end;
  // The end position is not looked at, so text left over after a readable time does not make the
  // reading fail. Today() is today's midnight, which gives the 00:00 fallback.
  if (!time.ParseTime(text, &end) || !time.IsValid()) return wxDateTime::Today();
  return time;
}

void SetLastScheduledBackup(const wxDateTime& time) {
  WriteDate(SchedulingState(), "last_scheduled_backup", time);
}

wxDateTime GetLastScheduledBackup() {
  ThreadLogNull silence;
  // The epoch fallback is what ComputeNextScheduledBackup takes as "no last start", so a missing
  // value starts the schedule anew.
  return ReadDate(SchedulingState(), "last_scheduled_backup", Epoch());
}

// GetNextScheduledBackup does not read this date, so recording an automatic start leaves the
// schedule where it is.
void SetLastUnscheduledBackup(const wxDateTime& time) {
  WriteDate(SchedulingState(), "last_unscheduled_backup", time);
}

wxDateTime GetLastUnscheduledBackup() {
  ThreadLogNull silence;
  return ReadDate(SchedulingState(), "last_unscheduled_backup", Epoch());
}

wxDateTime GetNextScheduledBackup() {
  // Nothing is cached between calls: changed settings count from the next call. Passing the clock
  // in lets the calculation run for a chosen moment.
  return ComputeNextScheduledBackup(GetLastScheduledBackup(), GetScheduledTime(), GetScheduledInterval(),
                                    GetScheduledDay(), wxDateTime::Now());
}

// Picks a first candidate from the last start or from today, moves it to the weekday for weekly
// schedules, then steps it forward until it is no earlier than the current minute. A candidate
// equal to that minute is kept, so a backup due right now is returned and not pushed to the next
// interval.
wxDateTime ComputeNextScheduledBackup(const wxDateTime& lastStart, const wxDateTime& scheduledTime,
                                      int64_t intervalDays, int32_t scheduledDay, const wxDateTime& now) {
  // The scheduler compares its current time with the seconds set to 0:
  // a scheduled time with seconds must come out on its minute, or it is
  // never met.
  const wxDateTime::Tm at = (scheduledTime.IsValid() ? scheduledTime : wxDateTime::Today()).GetTm();
  const wxTimeSpan timeOfDay(at.hour, at.min, 0, 0);
  wxDateTime current = now;
  // Without this, 14:30:40 would be later than a candidate of 14:30:00 and the backup due in this
  // minute would be skipped.
  current.SetSecond(0);
  current.SetMillisecond(0);

  // An interval of 1 << 40 becomes 2147483647. That limit leaves 1 when divided by 7, so a clamped
  // interval is never weekly; the lower limit is no multiple of 7 either and becomes 1 below.
  int64_t days = std::min<int64_t>(std::max<int64_t>(intervalDays, INT32_MIN), INT32_MAX);
  // Such an interval would step away from the present for ever.
  if (days < 0 && days % 7 != 0) days = 1;
  // Empty for 0 and backward for -7. Neither is used as a step: both are multiples of 7, so the
  // weekly branch has already brought the candidate up to the present in steps of 7 days.
  const wxTimeSpan interval = wxTimeSpan::Hours(24 * days);

  wxDateTime next;
  // GetValue() counts milliseconds, so the limit is 86400000; the epoch plus 23 hours is 82800000
  // and counts as no last start. Validity is tested first because GetValue() requires a valid
  // date.
  if (lastStart.IsValid() && lastStart.GetValue() >= wxLongLong(kSecondsPerDay * 1000)) {
    // Counts from the day of the last start, not its time, so a late start does not shift the
    // schedule. After 9 June 02:00:05, a daily 02:00 gives 10 June 02:00; if it is now 12 June
    // 10:00, the last loop moves that to 13 June 02:00.
    next = lastStart.GetDateOnly() + interval + timeOfDay;
  } else {
    // Without a last start the interval is not added first: at 10:00 a 14:30 backup is due today
    // even with an interval of 2. At 14:31 it is due tomorrow.
    next = current;
    next.SetHour(Field(at.hour));
    next.SetMinute(Field(at.min));
    while (next < current) next += wxTimeSpan::Hours(24);
  }

  if (days % 7 == 0) {
    // Checked again although GetScheduledDay does so, because callers may pass any day directly.
    const wxDateTime::WeekDay weekDay =
        static_cast<wxDateTime::WeekDay>(scheduledDay < 0 || scheduledDay > kLastWeekDay ? 0 : scheduledDay);
    // Weeks start on Monday, so from Wednesday 12 June Sunday means the 16th, not the 9th. The
    // move can also go back, to Monday the 10th, which the loop below turns into the 17th.
    if (next.GetWeekDay() != weekDay) next.SetToWeekDayInSameWeek(weekDay, wxDateTime::Monday_First);
    while (next < current) next += wxTimeSpan::Days(7);
  }
  while (next < current) next += interval;
  return next;
}

// --- State ----------------------------------------------------------------------------------

wxString GetBearer() { return State().GetString("bearer", wxString()); }
wxString GetCarrier() { return State().GetString("carrier", wxString()); }
void SetConfigMTime(const wxDateTime& time) { WriteDate(State(), "configmtime", time); }
// An invalid date survives the round trip: it is stored as empty text, which reads back as the
// invalid fallback.
wxDateTime GetConfigMTime() { return ReadDate(State(), "configmtime", wxInvalidDateTime); }
void SetConfigured(bool configured) { State().SetBool("configured", configured); }
bool IsConfigured() { return State().GetBool("configured", false); }
void SetDataSeedState(int32_t state) { State().SetInt("dataseedstate", state); }
int32_t GetDataSeedState() { return State().GetInt("dataseedstate", 0); }
wxArrayString GetDataSeedTarget() { return State().GetStringList("dataseedtarget", wxArrayString()); }
void SetDpapi(bool on) { State().SetBool("dpapi", on); }
bool GetDpapi() { return State().GetBool("dpapi", true); }
void SetEnqueuedSets(const wxArrayString& files) { State().SetStringList("enqueuedsets", files); }
wxArrayString GetEnqueuedSets() { return State().GetStringList("enqueuedsets", wxArrayString()); }
void SetEscrow(bool escrow) { State().SetBool("escrow", escrow); }
bool GetEscrow() { return State().GetBool("escrow", false); }
void SetExtIdMachine(const wxString& id) { State().SetString("extid_machine", id); }
void SetExtIdPartner(const wxString& id) { State().SetString("extid_partner", id); }
void SetExtIdUser(const wxString& id) { State().SetString("extid_user", id); }
void SetExtIdUserGroup(const wxString& id) { State().SetString("extid_usergroup", id); }
void SetFixFilterCase(bool fix) { State().SetBool("fixfiltercase", fix); }
bool GetFixFilterCase() { return State().GetBool("fixfiltercase", true); }
void SetFsScan(bool pending) { State().SetBool("fs_scan", pending); }
// True by default, so the scan counts as pending until someone stores false. set_scan and vss_scan
// work the same way.
bool GetFsScan() { return State().GetBool("fs_scan", true); }
void SetGrabUserIeProxySettings(bool grab) { State().SetBool("grabuserieproxysettings", grab); }
bool GetGrabUserIeProxySettings() { return State().GetBool("grabuserieproxysettings", false); }
void SetInterruptedRetries(int32_t retries) { State().SetInt("interruptedretries", retries); }
int32_t GetInterruptedRetries() { return State().GetInt("interruptedretries", 0); }
void SetInterruptedSize(int64_t size) { State().SetInt64("interruptedsize", size); }
// The default is -1 because 0 could be a real size.
int64_t GetInterruptedSize() { return State().GetInt64("interruptedsize", -1); }
void SetLastRebase(const wxDateTime& time) { WriteDate(State(), "lastrebase", time); }
wxDateTime GetLastRebase() { return ReadDate(State(), "lastrebase", wxInvalidDateTime); }
void SetLastScan(const wxDateTime& time) { WriteDate(State(), "lastscan", time); }
// Falls back to the epoch, unlike the neighbouring dates, so a missing value still gives a valid
// date that can be compared.
wxDateTime GetLastScan() { return ReadDate(State(), "lastscan", Epoch()); }
void SetLastSimpleMap(const wxDateTime& time) { WriteDate(State(), "lastsimplemap", time); }
wxDateTime GetLastSimpleMap() { return ReadDate(State(), "lastsimplemap", wxInvalidDateTime); }
void SetLocalConfigMTime(const wxDateTime& time) { WriteDate(State(), "localconfigmtime", time); }
void SetManifestNumber(int32_t number) { State().SetInt("manifestnumber", number); }
int32_t GetManifestNumber() { return State().GetInt("manifestnumber", 0); }
void SetOobeRebootCount(int32_t count) { State().SetInt("ooberebootcount", count); }
int32_t GetOobeRebootCount() { return State().GetInt("ooberebootcount", 0); }
void SetOobeSealed(bool sealed) { State().SetBool("oobesealed", sealed); }
bool GetOobeSealed() { return State().GetBool("oobesealed", false); }
void SetRecoverFileStates(bool pending) { State().SetBool("recoverfilestates", pending); }
bool GetRecoverFileStates() { return State().GetBool("recoverfilestates", false); }
void SetSeedComplete(bool complete) { State().SetBool("seedcomplete", complete); }
void SetSeedFragStats(const wxArrayString& stats) { State().SetStringList("seedfragstats", stats); }
wxArrayString GetSeedFragStats() { return State().GetStringList("seedfragstats", wxArrayString()); }
void SetSetScan(bool pending) { State().SetBool("set_scan", pending); }
bool GetSetScan() { return State().GetBool("set_scan", true); }
void SetShutdownStopTime(int64_t time) { State().SetInt64("shutdownstoptime", time); }
int64_t GetShutdownStopTime() {
  // Missing until the service is first stopped for the machine's shutdown,
  // and read at every parse of the monitor's log: missing is no error to
  // log.
  if (!RegistryKey(GetMachineRegistryPath() + "\\" + kStateSection).HasValue("shutdownstoptime")) return 0;
  // The default still matters here if the value disappears between the check and this read.
  return State().GetInt64("shutdownstoptime", 0);
}
void SetSetEncrypt(bool pending) { State().SetBool("setencrypt", pending); }
bool GetSetEncrypt() { return State().GetBool("setencrypt", false); }
void SetSite(const wxString& site) { State().SetString("site", site); }
wxString GetSite() { return State().GetString("site", wxString()); }
void SetThost(const wxString& host) { State().SetString("thost", host); }
wxString GetThost() { return State().GetString("thost", wxString()); }
void SetVssScan(bool pending) { State().SetBool("vss_scan", pending); }
bool GetVssScan() { return State().GetBool("vss_scan", true); }
void SetVssScanning(int32_t scanning) { State().SetInt("vss_scanning", scanning); }
