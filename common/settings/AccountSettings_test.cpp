/*
 * Exercises the settings accessors against the machine's registry and the schedule calculation
 * against fixed dates. The fixture makes the three groups of sections before a test and releases
 * them after it. Tests plant values directly in the registry and then rebuild the sections, or
 * write through a setter and inspect the raw registry value, so that reading and writing are
 * checked apart from each other. Most cases are table rows carrying a label that identifies the
 * failing one.
 */
#include "common/settings/AccountSettings.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/ScopedBranding.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;

// The branding module (the product key name and the partner id come from
// it) and the three groups of sections, as the service has them.
class AccountSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitAll(); }
  void TearDown() override { ReleaseAll(); }

  // ReleaseAll undoes these in the opposite order.
  static void InitAll() {
    InitSchedulingSettings();
    InitAccountSettings();
    InitStateSettings(false);
  }
  static void ReleaseAll() {
    ReleaseStateSettings();
    ReleaseAccountSettings();
    ReleaseSchedulingSettings();
  }
  // New section objects, which read the registry afresh: a change made past
  // the sections reaches their change watches only a moment later.
  static void Reload() {
    ReleaseAll();
    InitAll();
  }

  // Built on each call because the path depends on the branding module, which the fixture loads.
  static wxString Machine(const wxString& section) { return GetMachineRegistryPath() + "\\" + section; }

  // A failed ASSERT leaves only this helper, not the calling test. The test then goes on without
  // the value and without the reload, so the first failure reported is the one to look at.
  static void WriteDword(const wxString& section, const wxString& name, DWORD value) {
    RegistryKey key(Machine(section));
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetDwordValue(name, value));
    Reload();
  }
  static void WriteText(const wxString& section, const wxString& name, const wxString& value) {
    RegistryKey key(Machine(section));
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetStringValue(name, value));
    Reload();
  }
  static wxString ReadText(const wxString& section, const wxString& name) {
    RegistryKey key(Machine(section));
    wxString value;
    // The marker keeps a missing value apart from a stored empty text, which the date tests rely
    // on.
    if (!key.QueryStringValue(name, value)) return "(none)";
    return value;
  }
  static std::string ReadRaw(const wxString& section, const wxString& name, DWORD& type) {
    RegistryKey key(Machine(section));
    MemoryBuffer value(0);
    // Reset first so that a failed query cannot leave the caller with the type of an earlier
    // value.
    type = REG_NONE;
    if (!key.QueryBinaryValue(name, value, &type)) return std::string();
    return BytesOf(value);
  }
  // Loaded before SetUp makes the sections, unloaded after TearDown.
  testing_support::ScopedBranding m_branding;
};

// Takes months from 1, while wxDateTime counts them from 0: June is passed as 6 and becomes 5. The
// fields are local time, so a test that sets a time zone must do so before calling this.
wxDateTime At(int year, int month, int day, int hour, int minute, int second = 0) {
  return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(day), static_cast<wxDateTime::Month>(month - 1), year,
                    static_cast<wxDateTime::wxDateTime_t>(hour), static_cast<wxDateTime::wxDateTime_t>(minute),
                    static_cast<wxDateTime::wxDateTime_t>(second));
}

// Built from a time_t, so it is the same instant in whatever zone a test sets; only its text
// changes.
const wxDateTime kEpoch(static_cast<time_t>(0));

// An invalid date cannot be formatted, so it gets a marker. Comparing texts also makes a failure
// readable, at a resolution of one second.
wxString Text(const wxDateTime& date) { return date.IsValid() ? date.FormatISOCombined(' ') : "(invalid)"; }

// Assumes that none of these values is stored when the test starts.
TEST_F(AccountSettingsTest, Defaults) {
  const struct {
    const char* key;
    // One signature serves getters of bool, 32-bit and 64-bit type; a bool arrives as 0 or 1,
    // which is why the flags expect numbers.
    std::function<int64_t()> get;
    int64_t expected;
  } numbers[] = {
      {"state.partnerid", GetPartnerId, GetOemInt32(kOemPartnerId)},
      {"userinfo.encryption_type", GetEncryptionType, 1073741824},
      {"scheduling.automatic", IsAutomaticBackupEnabled, 1},
      {"scheduling.automatic_interval", GetAutomaticInterval, 1440},
      {"scheduling.automatic_max_load", GetAutomaticMaxLoad, 60},
      {"scheduling.automatic_min_idle", GetAutomaticMinIdle, 30},
      {"scheduling.scheduled_day", GetScheduledDay, 0},
      {"scheduling.scheduled_interval", GetScheduledInterval, 1},
      {"state.configured", IsConfigured, 0},
      {"state.dataseedstate", GetDataSeedState, 0},
      {"state.dpapi", GetDpapi, 1},
      {"state.escrow", GetEscrow, 0},
      {"state.fixfiltercase", GetFixFilterCase, 1},
      {"state.fs_scan", GetFsScan, 1},
      {"state.grabuserieproxysettings", GetGrabUserIeProxySettings, 0},
      {"state.interruptedretries", GetInterruptedRetries, 0},
      {"state.interruptedsize", GetInterruptedSize, -1},
      {"state.manifestnumber", GetManifestNumber, 0},
      {"state.ooberebootcount", GetOobeRebootCount, 0},
      {"state.oobesealed", GetOobeSealed, 0},
      {"state.recoverfilestates", GetRecoverFileStates, 0},
      {"state.set_scan", GetSetScan, 1},
      {"state.setencrypt", GetSetEncrypt, 0},
      {"state.vss_scan", GetVssScan, 1},
      {"state.dataseedtarget", [] { return static_cast<int64_t>(GetDataSeedTarget().size()); }, 0},
      {"state.enqueuedsets", [] { return static_cast<int64_t>(GetEnqueuedSets().size()); }, 0},
      {"state.seedfragstats", [] { return static_cast<int64_t>(GetSeedFragStats().size()); }, 0},
      {"userinfo.password", [] { return static_cast<int64_t>(GetAccountPassword().GetDataLen()); }, 0},
      {"userinfo.seedkey", [] { return static_cast<int64_t>(GetSeedKey().GetDataLen()); }, 0},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the key names the row.
  for (const auto& c : numbers) EXPECT_EQ(c.get(), c.expected) << c.key;

  const struct {
    const char* key;
    std::function<wxString()> get;
    wxString expected;
  } texts[] = {
      {"state.username", GetAccountUserName, ""},
      {"userinfo.proxypass", GetProxyPassword, ""},
      {"state.userdisplayname", GetUserDisplayName, GetCachedComputerName()},
      {"state.bearer", GetBearer, ""},
      {"state.carrier", GetCarrier, ""},
      {"state.site", GetSite, ""},
      {"state.thost", GetThost, ""},
      {"scheduling.scheduled_time", [] { return GetScheduledTime().Format("%H:%M:%S"); }, "00:00:00"},
      {"state.last_scheduled_backup", [] { return Text(GetLastScheduledBackup()); }, Text(kEpoch)},
      {"state.last_unscheduled_backup", [] { return Text(GetLastUnscheduledBackup()); }, Text(kEpoch)},
      {"state.lastscan", [] { return Text(GetLastScan()); }, Text(kEpoch)},
      {"state.configmtime", [] { return Text(GetConfigMTime()); }, "(invalid)"},
      {"state.lastrebase", [] { return Text(GetLastRebase()); }, "(invalid)"},
      {"state.lastsimplemap", [] { return Text(GetLastSimpleMap()); }, "(invalid)"},
  };
  for (const auto& c : texts) EXPECT_EQ(c.get(), c.expected) << c.key;
  // Without this, the row for the display name would also pass if both sides were empty.
  EXPECT_FALSE(GetCachedComputerName().empty());
}

TEST_F(AccountSettingsTest, EncryptionType) {
  // Must precede the first write, since it checks the value for nothing stored.
  EXPECT_EQ(GetEncryptionType(), 1073741824);
  const struct {
    uint32_t written;
    int32_t read;
  } cases[] = {{17, 17}, {0, 0}, {1, 1}, {0x40000000u, 0x40000000}, {0xFFFFFFFFu, -1}};
  // 0xFFFFFFFF comes back as -1: the 32 bits are kept and only the sign reading changes. A stored
  // 0x40000000 reads the same as no stored type.
  for (const auto& c : cases) {
    SetEncryptionType(c.written);
    EXPECT_EQ(GetEncryptionType(), c.read) << c.written;
  }

  // Texts another writer may have left: the leading number counts.
  SettingsSection userInfo("userinfo", false);
  // "abc" gives 0 and not 1073741824, because the text is not empty, merely without a number.
  const struct {
    const char* text;
    int32_t read;
  } texts[] = {{"12xyz", 12}, {"abc", 0}, {" 7", 7}, {"-3", -3}};
  for (const auto& c : texts) {
    // Written through a separate section object, made with the same user protection as the one
    // behind the accessors.
    ASSERT_TRUE(userInfo.SetEncryptedString("encryption_type", c.text));
    // New objects make the following read independent of when the change watch fires.
    Reload();
    EXPECT_EQ(GetEncryptionType(), c.read) << c.text;
  }
}

TEST_F(AccountSettingsTest, QualifiedUserName) {
  const struct {
    const char* stored;  // state.partnerid
    const char* qualified;
  } cases[] = {{"-1", "bob"}, {"12", "12 bob"}, {"0", "0 bob"}};
  for (const auto& c : cases) {
    // "-1" is stored as the DWORD 0xFFFFFFFF and must read back as -1, the value for no partner.
    // The row with 0 shows that 0 is an id like others.
    WriteDword("state", "partnerid", static_cast<DWORD>(std::stol(c.stored)));
    EXPECT_EQ(QualifyUserName("bob"), c.qualified) << c.stored;
  }

  // No reload follows, so the new id has to be visible through the section object that already
  // exists.
  SetPartnerId(12);
  SetAccountUserName("alice@example.com");
  EXPECT_EQ(GetPartnerId(), 12);
  EXPECT_EQ(GetQualifiedUserName(), "12 alice@example.com");
}

TEST_F(AccountSettingsTest, PartnerIdDefaultsToTheBrandingModules) {
  // With a default of -1 the name would stay "bob" and the expectation below, which always adds
  // the number, would be wrong. ASSERT stops the test there.
  ASSERT_NE(GetOemInt32(kOemPartnerId), -1) << "the test branding module has a partner id";
  EXPECT_EQ(QualifyUserName("bob"), wxString::Format("%d bob", GetOemInt32(kOemPartnerId)));
}

TEST_F(AccountSettingsTest, SecretsAreStoredEncryptedAndReadBack) {
  // The seed key contains a zero byte, so its strings are built with an explicit length of 7;
  // without it they would end after the first byte.
  const struct {
    const char* section;
    const char* key;
    std::function<void()> write;
    std::function<std::string()> read;  // null: write-only
    std::string plaintext;
  } cases[] = {
      {"state", "username", [] { SetAccountUserName("alice"); }, [] { return GetAccountUserName().ToStdString(); },
       "alice"},
      {"userinfo", "password", [] { SetAccountPassword("s3cret!"); }, [] { return BytesOf(GetAccountPassword()); },
       "s3cret!"},
      {"userinfo", "proxypass", [] { SetProxyPassword("proxy-pw"); }, [] { return GetProxyPassword().ToStdString(); },
       "proxy-pw"},
      {"userinfo", "seedkey", [] { SetSeedKey(BufferOf(std::string("\x01\x00\xff key", 7))); },
       [] { return BytesOf(GetSeedKey()); }, std::string("\x01\x00\xff key", 7)},
      {"state", "userdisplayname", [] { SetUserDisplayName("Office PC"); },
       [] { return GetUserDisplayName().ToStdString(); }, "Office PC"},
      {"state", "adminemail", [] { SetAdminEmail("admin@example.com"); }, nullptr, "admin@example.com"},
      {"state", "adminname", [] { SetAdminName("Ada Admin"); }, nullptr, "Ada Admin"},
      {"state", "partnername", [] { SetPartnerName("Partner Ltd"); }, nullptr, "Partner Ltd"},
  };
  for (const auto& c : cases) {
    c.write();
    DWORD type = REG_NONE;
    // Read past the sections, straight after the setter, so the value must already have reached
    // the registry when the setter returns.
    const std::string raw = ReadRaw(c.section, c.key, type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY)) << c.key;
    // The stored form must be longer than the plaintext, so a value of unchanged length fails even
    // if its bytes differ.
    EXPECT_GT(raw.size(), c.plaintext.size()) << c.key;
    EXPECT_EQ(raw.find(c.plaintext), std::string::npos) << c.key << " is stored in clear";
    // A null entry makes an empty function, which tests as false; calling it would throw.
    if (c.read) {
      EXPECT_EQ(c.read(), c.plaintext) << c.key;
    }
  }
  // The write-only values read back through a section of their own.
  SettingsSection state("state", true);
  // Made with machine protection like the accessors' own "state" object. The default "(none)"
  // would turn a missing value into a visible mismatch.
  EXPECT_EQ(state.GetEncryptedString("adminemail", "(none)"), "admin@example.com");

  // Bytes and text land in the same value.
  SetAccountPasswordBytes(BufferOf("bytes"));
  // The text "s3cret!" was stored under this key in the loop above, so this also shows that the
  // byte setter replaces it.
  EXPECT_EQ(BytesOf(GetAccountPassword()), "bytes");
}

// Both tables mix values in range with values outside it. The days include 6 and 7, either side of
// the upper limit.
TEST_F(AccountSettingsTest, ScheduledDayAndTime) {
  const struct {
    DWORD stored;
    int32_t day;
  } days[] = {{9, 0}, {7, 0}, {static_cast<DWORD>(-1), 0}, {6, 6}, {3, 3}, {0, 0}};
  for (const auto& c : days) {
    WriteDword("scheduling", "scheduled_day", c.stored);
    // The cast prints the stored 0xFFFFFFFF as -1 in a failure message.
    EXPECT_EQ(GetScheduledDay(), c.day) << static_cast<int32_t>(c.stored);
  }

  // "24:00" is no hour the parser takes and ends at midnight through the fallback, just as
  // "garbage" does. "2:30 PM" covers a 12-hour form.
  const struct {
    const char* stored;
    const char* time;
  } times[] = {
      {"25:00", "00:00:00"}, {"24:00", "00:00:00"},    {"", "00:00:00"},        {"garbage", "00:00:00"},
      {"14:30", "14:30:00"}, {"14:30:15", "14:30:15"}, {"2:30 PM", "14:30:00"}, {"00:00:00", "00:00:00"},
  };
  for (const auto& c : times) {
    WriteText("scheduling", "scheduled_time", c.stored);
    EXPECT_EQ(GetScheduledTime().Format("%H:%M:%S"), c.time) << c.stored;
  }
}

// Uses no fixture: the calculation works on its arguments alone and needs neither sections nor
// branding.
TEST(AccountSettingsSchedule, NextScheduledBackup) {
  // Must stand before the first call of At, which reads its fields in the current zone. The rule
  // is one hour east of UTC, with summer time from the last Sunday of March to the last Sunday of
  // October.
  platform::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2024-06-12 is a Wednesday.
  const wxDateTime wednesday10 = At(2024, 6, 12, 10, 0);
  // To trace a row, take "due later today": the last start on 11 June plus one day at 01:00 gives
  // 12 June 01:00, which is not before 00:30, so no step follows. In "negative interval taken as
  // 1", 9 June gives 10 June 02:00, and three daily steps pass 12 June 10:00 and reach 13 June
  // 02:00.
  const struct {
    const char* what;
    wxDateTime last;
    const char* time;
    int64_t interval;
    int32_t day;
    wxDateTime now;
    wxDateTime next;
  } cases[] = {
      {"daily, before the time", kEpoch, "14:30:00", 1, 0, wednesday10, At(2024, 6, 12, 14, 30)},
      {"daily, at the time", kEpoch, "14:30:00", 1, 0, At(2024, 6, 12, 14, 30), At(2024, 6, 12, 14, 30)},
      {"daily, seconds of now don't count", kEpoch, "14:30:00", 1, 0, At(2024, 6, 12, 14, 30, 40),
       At(2024, 6, 12, 14, 30)},
      {"daily, after the time", kEpoch, "14:30:00", 1, 0, At(2024, 6, 12, 14, 31), At(2024, 6, 13, 14, 30)},
      // The scheduler compares at minute resolution: a time with seconds
      // must still be met.
      {"time with seconds", kEpoch, "14:30:15", 1, 0, At(2024, 6, 12, 14, 30), At(2024, 6, 12, 14, 30)},
      {"time with seconds, at it", kEpoch, "14:30:15", 1, 0, At(2024, 6, 12, 14, 30, 15), At(2024, 6, 12, 14, 30)},
      {"weekly on Monday", kEpoch, "09:00:00", 7, 1, wednesday10, At(2024, 6, 17, 9, 0)},
      {"weekly on Wednesday", kEpoch, "11:00:00", 7, 3, wednesday10, At(2024, 6, 12, 11, 0)},
      {"weekly on Wednesday, passed", kEpoch, "09:00:00", 7, 3, wednesday10, At(2024, 6, 19, 9, 0)},
      {"weekly on Sunday ends the week", kEpoch, "09:00:00", 7, 0, wednesday10, At(2024, 6, 16, 9, 0)},
      {"interval 0 is weekly", kEpoch, "09:00:00", 0, 5, wednesday10, At(2024, 6, 14, 9, 0)},
      {"fortnightly", kEpoch, "09:00:00", 14, 1, wednesday10, At(2024, 6, 17, 9, 0)},
      {"missed days are skipped", At(2024, 6, 9, 2, 0, 5), "02:00:00", 1, 0, wednesday10, At(2024, 6, 13, 2, 0)},
      {"every second day from the last", At(2024, 6, 11, 2, 0), "02:00:00", 2, 0, wednesday10,
       At(2024, 6, 13, 2, 0)},
      {"every third day from the last", At(2024, 6, 11, 23, 0), "08:00:00", 3, 0, wednesday10,
       At(2024, 6, 14, 8, 0)},
      {"due later today", At(2024, 6, 11, 23, 0), "01:00:00", 1, 0, At(2024, 6, 12, 0, 30), At(2024, 6, 12, 1, 0)},
      {"weekly from the last", At(2024, 6, 3, 9, 0), "09:00:00", 7, 1, wednesday10, At(2024, 6, 17, 9, 0)},
      // A last start within the epoch's first day is none: the server
      // configuration restarts the schedule by writing the epoch.
      {"epoch, every second day", kEpoch, "14:30:00", 2, 0, wednesday10, At(2024, 6, 12, 14, 30)},
      {"within the first day", kEpoch + wxTimeSpan::Hours(23), "14:30:00", 2, 0, wednesday10,
       At(2024, 6, 12, 14, 30)},
      {"invalid last start", wxInvalidDateTime, "14:30:00", 2, 0, wednesday10, At(2024, 6, 12, 14, 30)},
      {"negative interval taken as 1", At(2024, 6, 9, 2, 0), "02:00:00", -3, 0, wednesday10, At(2024, 6, 13, 2, 0)},
      {"interval beyond 32 bits", kEpoch, "14:30:00", 1LL << 40, 0, wednesday10, At(2024, 6, 12, 14, 30)},
  };
  for (const auto& c : cases) {
    wxDateTime time;
    // Parsing a bare time puts it on the day the test runs, far from the June 2024 of the table.
    // The rows can pass only if the calculation ignores that date.
    ASSERT_TRUE(time.ParseTime(c.time)) << c.time;
    const wxDateTime next = ComputeNextScheduledBackup(c.last, time, c.interval, c.day, c.now);
    EXPECT_EQ(Text(next), Text(c.next)) << c.what;
  }
}

// Runs against the real clock, so it checks bounds instead of one exact date.
TEST_F(AccountSettingsTest, NextScheduledBackupFromTheSettings) {
  // The 15 seconds must not show up in the result, which is checked at the end.
  WriteText("scheduling", "scheduled_time", "00:00:15");
  // The epoch stands for no last start, so the result is the next midnight, or the current minute
  // if that is midnight.
  WriteText("state", "last_scheduled_backup", FormatSettingsDate(kEpoch));
  // Taken before the call, so the lower bound holds even if the minute changes in between.
  wxDateTime now = wxDateTime::Now();
  now.SetSecond(0);
  now.SetMillisecond(0);
  const wxDateTime next = GetNextScheduledBackup();
  EXPECT_GE(next, now);
  // The bound includes equality: if this reads 00:00 and the call then happens at 00:01, the next
  // backup is exactly one day after `now`.
  EXPECT_LE(next, now + wxTimeSpan::Days(1));
  EXPECT_EQ(next.Format("%H:%M:%S"), "00:00:00");
}

// The epoch's local text is 1969-12-31 19:00:00 in the first zone and 1970-01-01 09:00:00 in the
// second. Writing and reading under the same zone must give exactly 0 milliseconds, also for a
// text dated before 1970.
TEST_F(AccountSettingsTest, TheEpochReadsBackInEveryZone) {
  for (const char* zone : {"EST5EDT", "JST-9", "UTC0"}) {
    platform::testing::ScopedTimeZone scoped(zone);
    SetLastScheduledBackup(kEpoch);
    EXPECT_EQ(GetLastScheduledBackup().GetValue(), 0) << zone << ": " << ReadText("state", "last_scheduled_backup");
  }
}

TEST_F(AccountSettingsTest, Dates) {
  // The seconds are not zero, so losing them on the way would show.
  const wxDateTime when = At(2024, 6, 12, 14, 30, 5);
  const struct {
    const char* key;
    std::function<void(const wxDateTime&)> set;
    std::function<wxDateTime()> get;  // null: write-only
    const char* missing;              // what an unreadable value reads as
  } cases[] = {
      {"last_scheduled_backup", SetLastScheduledBackup, GetLastScheduledBackup, "epoch"},
      {"last_unscheduled_backup", SetLastUnscheduledBackup, GetLastUnscheduledBackup, "epoch"},
      {"lastscan", SetLastScan, GetLastScan, "epoch"},
      {"configmtime", SetConfigMTime, GetConfigMTime, "invalid"},
      {"lastrebase", SetLastRebase, GetLastRebase, "invalid"},
      {"localconfigmtime", SetLocalConfigMTime, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    c.set(when);
    EXPECT_EQ(ReadText("state", c.key), "2024-06-12 14:30:05") << c.key;
    if (c.get) {
      EXPECT_EQ(c.get(), when) << c.key;
    }
    c.set(wxInvalidDateTime);
    // The value must exist and be empty; ReadText would return "(none)" if the setter had removed
    // it or never written it.
    EXPECT_EQ(ReadText("state", c.key), "") << c.key;
    if (c.get) {
      // A readable date in another form, to show that the getter takes the stored form only and
      // otherwise falls back.
      WriteText("state", c.key, "12 June 2024");
      // The conversion to std::string compares the characters, where == on the bare pointers would
      // compare addresses. It needs a non-null pointer, which the check of c.get ensures: the one
      // row without a getter is also the one with a null text.
      EXPECT_EQ(Text(c.get()), std::string(c.missing) == "epoch" ? Text(kEpoch) : "(invalid)") << c.key;
    }
  }
  // Planted as text, so the getter is checked without its setter.
  WriteText("state", "lastsimplemap", "2024-06-12 14:30:05");
  EXPECT_EQ(GetLastSimpleMap(), when);
}

TEST_F(AccountSettingsTest, StateValues) {
  SetConfigured(true);
  SetDataSeedState(2);
  // Larger than 32 bits can hold, so a narrowing anywhere on the way would change it. The registry
  // holds it as decimal text, as checked below.
  SetInterruptedSize(5000000000LL);
  wxArrayString sets;
  sets.Add("C:\\a.set");
  sets.Add("D:\\b.set");
  SetEnqueuedSets(sets);
  SetVssScanning(2);
  SetThost("data.example:443");
  EXPECT_TRUE(IsConfigured());
  EXPECT_EQ(GetDataSeedState(), 2);
  EXPECT_EQ(GetInterruptedSize(), 5000000000LL);
  EXPECT_EQ(ReadText("state", "interruptedsize"), "5000000000");
  // ASSERT, because the next line indexes the second element and must not run on a shorter list.
  ASSERT_EQ(GetEnqueuedSets().size(), 2u);
  EXPECT_EQ(GetEnqueuedSets()[1], "D:\\b.set");
  EXPECT_EQ(GetThost(), "data.example:443");
  // This value has a setter but no getter, so it is read from the registry directly.
  RegistryKey state(Machine("state"));
  DWORD scanning = 0;
  ASSERT_TRUE(state.QueryDwordValue("vss_scanning", scanning));
  EXPECT_EQ(scanning, 2u);
}

TEST_F(AccountSettingsTest, SectionsCanBeMadeAgainAfterTheirRelease) {
  // False is the opposite of the default, so the last check fails if the new objects do not find
  // the stored value.
  SetFsScan(false);
  ReleaseAll();
  ReleaseAll();  // nothing left to release
  InitAll();
  // The second call must keep the existing objects; the one before the initialisation shows that
  // releasing twice is allowed too.
  InitAll();  // already made
  EXPECT_FALSE(GetFsScan());
}

}  // namespace
