/*
 * Checks the option and cache getters and setters against registry values that the tests store
 * themselves. The fixture creates both sections before a test and releases them after it; its
 * write helpers go past the sections and then rebuild them, so the next getter call sees the new
 * value. Most tests are tables in which a row stores its values, calls a getter and compares,
 * naming the row in the failure text. The throttle tests pass the time in as an argument, so their
 * results don't depend on the clock.
 */
#include "common/settings/OptionsSettings.h"

#include "common/foundation/LocaleNames.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace {

// The branding module (the product key name comes from it) and the two
// sections, as a program has them after its start-up.
class OptionsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitOptionsSettings();
    InitCacheSettings();
  }
  void TearDown() override {
    ReleaseCacheSettings();
    ReleaseOptionsSettings();
  }

  static wxString Machine(const wxString& section) { return GetMachineRegistryPath() + "\\" + section; }
  static wxString User(const wxString& section) { return GetUserRegistryPath() + "\\" + section; }

  // New section objects, which read the registry afresh: a change made past
  // the sections reaches their change watches only a moment later.
  static void Reload() {
    ReleaseCacheSettings();
    ReleaseOptionsSettings();
    InitOptionsSettings();
    InitCacheSettings();
  }

  // Writes straight into the registry, past every section.
  static void WriteDword(const wxString& path, const wxString& name, DWORD value) {
    // Create comes first so that the helper also works while the key doesn't exist yet. A failed
    // ASSERT leaves only this helper, not the test that called it, and skips the Reload.
    RegistryKey key(path);
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetDwordValue(name, value));
    Reload();
  }
  static void WriteText(const wxString& path, const wxString& name, const wxString& value) {
    RegistryKey key(path);
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetStringValue(name, value));
    Reload();
  }
  static void Delete(const wxString& path, const wxString& name) {
    // The sections are rebuilt even when there was nothing to delete, so a caller can rely on
    // fresh ones either way.
    RegistryKey key(path);
    // A value already gone is what the caller wants.
    if (key.Exists()) static_cast<void>(key.DeleteValue(name));
    Reload();
  }
  static wxString ReadText(const wxString& path, const wxString& name) {
    RegistryKey key(path);
    wxString value;
    // The marker keeps a missing value apart from a stored empty text: an invalid expiration date
    // is stored as "", while a key never written reads "(none)".
    if (!key.QueryStringValue(name, value)) return "(none)";
    return value;
  }
  static DWORD ReadDword(const wxString& path, const wxString& name) {
    RegistryKey key(path);
    DWORD value = 0xDEADBEEF;
    // A value that can't be read leaves the marker, which the tests compare.
    static_cast<void>(key.QueryDwordValue(name, value));
    return value;
  }
  // The forced key holds one value per option, named with its section, such as "options.mui".
  // Lifting the force writes 0 instead of deleting the value, so the tests also show that a stored
  // 0 counts as not forced.
  static void Force(const wxString& dottedName, bool forced) {
    WriteDword(GetForcedRegistryPath(), dottedName, forced ? 1 : 0);
  }
  // Loaded before SetUp makes the sections, unloaded after TearDown.
  testing_support::ScopedBranding m_branding;
};

// A local time on a day without a clock change in the usual zones.
wxDateTime LocalAt(int year, int month, int day, int hour, int minute, int second) {
  // wxDateTime counts its months from 0, so June comes in as 6 and goes on as 5.
  return wxDateTime(static_cast<wxDateTime::wxDateTime_t>(day), static_cast<wxDateTime::Month>(month - 1), year,
                    static_cast<wxDateTime::wxDateTime_t>(hour), static_cast<wxDateTime::wxDateTime_t>(minute),
                    static_cast<wxDateTime::wxDateTime_t>(second));
}

TEST_F(OptionsSettingsTest, Defaults) {
  // std::function converts each result to int64_t, so flags (as 0 or 1), 32-bit and 64-bit figures
  // fit in one table. The log level goes through a lambda because its getter takes the default as
  // an argument: 4 goes in and, with nothing stored, 4 comes back.
  const struct {
    const char* key;
    std::function<int64_t()> get;
    int64_t expected;
  } numbers[] = {
      {"backupadss", GetBackupAdss, 0},
      {"backupcompletetimeout", GetBackupCompleteTimeout, 3600},
      {"backuponbattery", GetBackupOnBattery, 1},
      {"confrestores", IsConfRestoresOff, 0},
      {"crashdumptype", GetCrashDumpType, 0},
      {"disableshellnse", IsShellNamespaceDisabled, 0},
      {"efssupport", GetEfsSupport, 0},
      {"forcesets", GetForceSets, 0},
      {"graylist", GetGrayList, 0},
      {"ignorenla", GetIgnoreNla, 0},
      {"interruptedretrycount", GetInterruptedRetryCount, 3},
      {"loglevel", [] { return GetLogLevel(4); }, 4},
      {"networksharesupport", GetNetworkShareSupport, 1},
      {"pelufactor", GetPeluFactor, 100},
      {"pelufactor forced", IsPeluFactorForced, 0},
      {"proxyauthtype", GetProxyAuthType, 0},
      {"proxytype", GetProxyType, 0},
      {"rebase", GetRebase, 1},
      {"savebackuptimehashes", GetSaveBackupTimeHashes, 0},
      {"saveoldmans", GetSaveOldManifests, 0},
      {"serversupport", GetServerSupport, 0},
      {"showinternalrestores", GetShowInternalRestores, 0},
      {"speedcap", GetSpeedCap, 1048576},
      {"suspend", GetSuspend, 0},
      {"tempextra", GetTempExtra, 104857600},
      {"vssbackupsetsupport", GetVssBackupSetSupport, 1},
      {"vsstempstagingexpirydays", GetVssTempStagingExpiryDays, 5},
      {"vsstimeout", GetVssTimeout, 240},
      {"warning_days", GetWarningDays, 7},
      {"cache.bandwidth", GetBandwidth, 1048576},
  };
  for (const auto& c : numbers) EXPECT_EQ(c.get(), c.expected) << c.key;

  const struct {
    const char* key;
    std::function<wxString()> get;
    const char* expected;
  } texts[] = {
      {"bhost", GetBHost, ""},
      {"mui", GetMui, ""},
      {"proxy", GetProxy, ""},
      {"proxydomain", GetProxyDomain, ""},
      {"proxypacurl", GetProxyPacUrl, ""},
      {"proxyuser", GetProxyUser, ""},
      {"thost", GetThostOption, ""},
      {"throttle", GetThrottle, "0:86400:-1"},
  };
  for (const auto& c : texts) EXPECT_EQ(c.get(), c.expected) << c.key;

  // The default country isn't a constant but the region of the user running the test, so it can't
  // stand in the table.
  EXPECT_EQ(GetCountry(), GetUserRegionCode());
}

TEST_F(OptionsSettingsTest, UserFirstKeysTakeTheUsersValueUnlessForced) {
  // No machine value is written here, so the machine column holds the built-in defaults, which a
  // forced key falls back to. The user values differ from them, or the switch between the scopes
  // wouldn't show.
  const struct {
    const char* key;
    std::function<void()> writeUser;
    std::function<wxString()> get;
    const char* user;
    const char* machine;
  } cases[] = {
      {"crashdumptype", [] { WriteDword(User("options"), "crashdumptype", 2); },
       [] { return wxString::Format("%d", GetCrashDumpType()); }, "2", "0"},
      {"mui", [] { WriteText(User("options"), "mui", "de-DE"); }, GetMui, "de-DE", ""},
      {"warning_days", [] { WriteText(User("options"), "warning_days", "30"); },
       [] { return wxString::Format("%lld", static_cast<long long>(GetWarningDays())); }, "30", "7"},
  };
  // Each row is read three times: with the user's value, with the key forced, and with the force
  // lifted again. The last read shows that forcing hides the user's value without removing it.
  for (const auto& c : cases) {
    c.writeUser();
    EXPECT_EQ(c.get(), c.user) << c.key;
    Force(wxString("options.") + c.key, true);
    EXPECT_EQ(c.get(), c.machine) << c.key << " forced";
    Force(wxString("options.") + c.key, false);
    EXPECT_EQ(c.get(), c.user) << c.key << " no longer forced";
  }

  // A machine-scope key never looks at the user's section.
  WriteDword(User("options"), "backuponbattery", 0);
  WriteText(User("options"), "throttle", "0:86400:0");
  // Both user values differ from the defaults (0 against 1, a pause against no limit), so a getter
  // that looked at them would fail here.
  EXPECT_TRUE(GetBackupOnBattery());
  EXPECT_EQ(GetThrottle(), "0:86400:-1");
}

TEST_F(OptionsSettingsTest, ShellNamespaceDisabledInEitherScope) {
  // Unforced, a 1 in either scope disables, and a user's 0 can't undo the machine's 1. Forced,
  // only the machine counts: machine 0 with user 1 gives false, machine 1 with user 0 gives true.
  const struct {
    int machine;  // -1: not set
    int user;
    bool forced;
    bool disabled;
  } cases[] = {
      {-1, -1, false, false}, {0, -1, false, false}, {1, -1, false, true}, {1, 0, false, true},
      {0, 1, false, true},    {-1, 1, false, true},  {0, 0, false, false}, {0, 1, true, false},
      {1, 0, true, true},
  };
  for (const auto& c : cases) {
    // Both values are removed first because a row with -1 must find none, not the one the row
    // before it left.
    Delete(Machine("options"), "disableshellnse");
    Delete(User("options"), "disableshellnse");
    if (c.machine >= 0) WriteDword(Machine("options"), "disableshellnse", c.machine);
    if (c.user >= 0) WriteDword(User("options"), "disableshellnse", c.user);
    // Written for unforced rows too, which clears the force of an earlier row.
    Force("options.disableshellnse", c.forced);
    EXPECT_EQ(IsShellNamespaceDisabled(), c.disabled) << c.machine << " " << c.user << " " << c.forced;
  }
}

TEST_F(OptionsSettingsTest, ResourceFactorIsClampedOnReadAndWrite) {
  // The stored DWORD is taken as a signed number before it is clamped to 0 to 100: -5 is stored as
  // 4294967291 and must read as 0, where an unsigned reading would give 100.
  const struct {
    DWORD stored;
    int32_t read;
  } reads[] = {{150, 100}, {static_cast<DWORD>(-5), 0}, {50, 50}, {0, 0}, {100, 100}};
  for (const auto& c : reads) {
    WriteDword(Machine("options"), "pelufactor", c.stored);
    EXPECT_EQ(GetPeluFactor(), c.read) << static_cast<int32_t>(c.stored);
  }

  const struct {
    int32_t written;
    DWORD stored;
  } writes[] = {{250, 100}, {-3, 0}, {42, 42}};
  for (const auto& c : writes) {
    SetPeluFactor(c.written);
    // Read straight from the registry, since the getter clamps too and would hide a setter that
    // stored 250 as it is.
    EXPECT_EQ(ReadDword(Machine("options"), "pelufactor"), c.stored) << c.written;
  }

  EXPECT_FALSE(IsPeluFactorForced());
  Force("options.pelufactor", true);
  EXPECT_TRUE(IsPeluFactorForced());
}

TEST_F(OptionsSettingsTest, ResourceFactorDelay) {
  // The rows fit (100 - factor) / 10 with the fraction dropped: factor 1 gives 99 / 10 = 9, factor
  // 50 gives 5 and factor 99 gives 1 / 10 = 0.
  const struct {
    DWORD factor;
    int32_t delay;
  } cases[] = {{0, 10}, {1, 9}, {50, 5}, {99, 0}, {100, 0}};
  for (const auto& c : cases) {
    WriteDword(Machine("options"), "pelufactor", c.factor);
    EXPECT_EQ(GetPeluFactorDelay(), c.delay) << c.factor;
  }
}

TEST_F(OptionsSettingsTest, ResourceFactorThrottle) {
  // The expected text is a throttle line for the whole day with the factor taken as a percentage
  // of the bandwidth: 50 of 800000 gives 400000, and 33 of 1001 gives 330 with the fraction
  // dropped. A bandwidth of 0 makes the speed cap the base, so a cap of 2000 gives 1000, but a
  // bandwidth of -1 doesn't turn to the cap. Half of 8589934592 is 4294967296, whose low 32 bits
  // are 0 and would mean a pause, hence the limit of 2147483647.
  const struct {
    DWORD factor;
    const char* bandwidth;  // null: not set
    const char* speedcap;
    const char* expected;
  } cases[] = {
      {100, "800000", nullptr, ""},
      {50, "800000", nullptr, "0:86400:400000"},
      {50, nullptr, nullptr, "0:86400:524288"},  // the default bandwidth
      {50, "0", nullptr, "0:86400:524288"},       // no bandwidth measured: the speed cap
      {50, "0", "2000", "0:86400:1000"},
      {0, "800000", nullptr, "0:86400:0"},
      {33, "1000", nullptr, "0:86400:330"},
      {33, "1001", nullptr, "0:86400:330"},
      // Limits beyond 32 bits are the largest 32-bit limit, never their low bits.
      {50, "8589934592", nullptr, "0:86400:2147483647"},
      {99, "9223372036854775807", nullptr, "0:86400:2147483647"},
      // Neither a bandwidth nor a cap: no limit from the factor, rather than a pause.
      {50, "0", "-1", ""},
      {50, "-1", nullptr, ""},
  };
  for (const auto& c : cases) {
    WriteDword(Machine("options"), "pelufactor", c.factor);
    // Rows with a null must get the defaults, so what the row before stored is removed.
    Delete(Machine("cache"), "bandwidth");
    Delete(Machine("options"), "speedcap");
    // Bandwidth and cap are stored as text, which holds the 64-bit figures of the table; a DWORD
    // couldn't.
    if (c.bandwidth) WriteText(Machine("cache"), "bandwidth", c.bandwidth);
    if (c.speedcap) WriteText(Machine("options"), "speedcap", c.speedcap);
    EXPECT_EQ(GetPeluFactorThrottle(), c.expected)
        << c.factor << " " << (c.bandwidth ? c.bandwidth : "-") << " " << (c.speedcap ? c.speedcap : "-");
  }
}

// A plain TEST is enough: the throttle text comes in as an argument, so neither the registry nor
// the sections are needed.
TEST(OptionsSettingsThrottle, FindThrottleRate) {
  const wxDateTime now = LocalAt(2024, 6, 12, 10, 0, 0);
  // The next check when no line applies: 15 seconds after the time passed in.
  const wxDateTime later = now + wxTimeSpan::Seconds(15);
  const wxDateTime midnight = LocalAt(2024, 6, 13, 0, 0, 0);
  // A line reads start:end:rate in seconds of the day, both ends included, and the first line that
  // covers the second wins. The next check is that line's end on the day of the time passed in:
  // 43200 is 12:00:00, 7199 is 01:59:59, and 86400 or more is the coming midnight. The second is
  // independent of that time, so the next check may lie before it. Text after the third number is
  // ignored, as in "1:2:3:4", and so are the lines after a match.
  const struct {
    const char* text;
    int32_t second;
    int32_t rate;
    wxDateTime nextCheck;
  } cases[] = {
      {"0:86400:-1", 36000, -1, midnight},
      {"0:90000:300", 36000, 300, midnight},
      {"0:43200:0\n43201:86400:-1", 3600, 0, LocalAt(2024, 6, 12, 12, 0, 0)},
      {"0:43200:0\n43201:86400:-1", 43200, 0, LocalAt(2024, 6, 12, 12, 0, 0)},
      {"0:43200:0\n43201:86400:-1", 43201, -1, midnight},
      {"0:7199:100", 5000, 100, LocalAt(2024, 6, 12, 1, 59, 59)},
      {"\n\n0:86400:700\n", 36000, 700, midnight},
      {"0: 86400: 9", 36000, 9, midnight},  // white space before a number, as "%d" skips it
      {"0 :86400:9", 36000, -1, later},     // but not before a colon
      {"1:2:3:4", 2, 3, LocalAt(2024, 6, 12, 0, 0, 2)},
      // A malformed line ends the search, even when a later line would apply.
      {"letters\n0:86400:500", 36000, -1, later},
      {"0:86400\n0:86400:500", 36000, -1, later},
      {"0:86400:500\nletters", 36000, 500, midnight},
      // No line covers the second.
      {"", 36000, -1, later},
      {"0:100:5\n200:300:6", 150, -1, later},
      {"80000:3600:5", 1000, -1, later},  // a start after its end never applies
      {"80000:3600:5", 82000, -1, later},
      {"79200:86400:5\n0:21600:5", 82000, 5, midnight},  // across midnight in two lines
      {"79200:86400:5\n0:21600:5", 3600, 5, LocalAt(2024, 6, 12, 6, 0, 0)},
  };
  for (const auto& c : cases) {
    // Goes in as the current time, which supplies the date, and comes out as the next check.
    wxDateTime next = now;
    EXPECT_EQ(FindThrottleRate(c.text, c.second, next), c.rate) << c.text << " at " << c.second;
    EXPECT_EQ(next, c.nextCheck) << c.text << " at " << c.second << ": " << next.FormatISOCombined(' ');
  }
}

TEST_F(OptionsSettingsTest, CurrentThrottleWithDefaultsIsTheSpeedCap) {
  const wxDateTime now = LocalAt(2024, 6, 12, 10, 0, 0);
  // The default schedule sets no limit and the default factor of 100 yields an empty text, which
  // leaves the speed cap alone to decide, whether or not the user is active.
  EXPECT_EQ(GetCurrentThrottle(false, now), 1048576);
  EXPECT_EQ(GetCurrentThrottle(true, now), 1048576);

  // Without a factor text, the cap is looked at again within 15 seconds.
  WriteText(Machine("options"), "speedcap", "-1");
  // WriteText has rebuilt the sections by now, so the old cap at 10 seconds comes from what
  // GetCurrentThrottle keeps between calls; Reload doesn't clear it. At 15 seconds the new cap of
  // -1, no limit, is in force.
  EXPECT_EQ(GetCurrentThrottle(true, now + wxTimeSpan::Seconds(10)), 1048576);
  EXPECT_EQ(GetCurrentThrottle(true, now + wxTimeSpan::Seconds(15)), -1);
}

TEST_F(OptionsSettingsTest, CurrentThrottleFactorAppliesWhileTheUserIsActive) {
  WriteDword(Machine("options"), "pelufactor", 50);
  WriteText(Machine("cache"), "bandwidth", "800000");
  const wxDateTime now = LocalAt(2024, 6, 12, 10, 0, 0);
  // Half of 800000 is below the cap of 1048576 and wins. The calls alternate between an active and
  // an idle user at the same moment, to show that an answer for one doesn't stick for the other.
  EXPECT_EQ(GetCurrentThrottle(true, now), 400000);
  EXPECT_EQ(GetCurrentThrottle(false, now), 1048576);
  EXPECT_EQ(GetCurrentThrottle(true, now), 400000);

  // A changed text is evaluated at once, before the next check.
  WriteText(Machine("cache"), "bandwidth", "600000");
  // Half of 600000, only one second after the last call.
  EXPECT_EQ(GetCurrentThrottle(true, now + wxTimeSpan::Seconds(1)), 300000);
}

TEST_F(OptionsSettingsTest, CurrentThrottleSmallerLimitWins) {
  WriteDword(Machine("options"), "pelufactor", 50);
  WriteText(Machine("cache"), "bandwidth", "800000");
  // With the cap at -1, only the schedule and the factor's 400000 compete.
  WriteText(Machine("options"), "speedcap", "-1");
  // A rate of -1 means no limit and must not win as the smaller number: with an active user it
  // leaves the factor's 400000. A rate of 0 is a pause and does win. For an idle user the factor
  // drops out and the schedule decides alone.
  const struct {
    const char* throttle;
    bool userActive;
    int32_t rate;
  } cases[] = {
      {"0:86400:300000", true, 300000}, {"0:86400:500000", true, 400000}, {"0:86400:0", true, 0},
      {"0:86400:-1", true, 400000},     {"0:86400:500000", false, 500000}, {"0:86400:-1", false, -1},
  };
  wxDateTime now = LocalAt(2024, 6, 12, 10, 0, 0);
  for (const auto& c : cases) {
    WriteText(Machine("options"), "throttle", c.throttle);
    EXPECT_EQ(GetCurrentThrottle(c.userActive, now), c.rate) << c.throttle << " " << c.userActive;
    // A minute is more than the 15 seconds for which a rate may be kept, so a row isn't answered
    // from the one before it.
    now += wxTimeSpan::Minutes(1);
  }
}

TEST_F(OptionsSettingsTest, CurrentThrottlePausesUntilNoon) {
  WriteText(Machine("options"), "throttle", "0:43200:0\n43201:86400:-1");
  WriteText(Machine("options"), "speedcap", "-1");
  EXPECT_EQ(GetCurrentThrottle(false, LocalAt(2024, 6, 12, 10, 0, 0)), 0);
  EXPECT_EQ(GetCurrentThrottle(false, LocalAt(2024, 6, 12, 11, 59, 59)), 0);
  // Noon is second 43200, the last one of the first line, so the pause still holds although this
  // is also the moment of the next check. One second later the second line applies and lifts it.
  EXPECT_EQ(GetCurrentThrottle(false, LocalAt(2024, 6, 12, 12, 0, 0)), 0);
  EXPECT_EQ(GetCurrentThrottle(false, LocalAt(2024, 6, 12, 12, 0, 1)), -1);
  EXPECT_EQ(GetCurrentThrottle(false, LocalAt(2024, 6, 12, 23, 59, 59)), -1);
}

TEST_F(OptionsSettingsTest, CurrentThrottleCapBeyond32BitsIsTheLargest32BitLimit) {
  // Cut to 32 bits, 4294967296 would become 0, a pause, and 3000000000 would become -1294967296, a
  // negative rate. Both must give the largest limit instead, while 0 and -1 keep their meaning.
  const struct {
    const char* speedcap;
    int32_t rate;
  } cases[] = {
      {"4294967296", INT32_MAX}, {"3000000000", INT32_MAX}, {"2147483647", INT32_MAX},
      {"1000", 1000},            {"0", 0},                  {"-1", -1},
  };
  wxDateTime now = LocalAt(2024, 6, 12, 10, 0, 0);
  for (const auto& c : cases) {
    WriteText(Machine("options"), "speedcap", c.speedcap);
    EXPECT_EQ(GetCurrentThrottle(false, now), c.rate) << c.speedcap;
    now += wxTimeSpan::Minutes(1);
  }
}

TEST_F(OptionsSettingsTest, LogLevel) {
  // Levels 0 to 7 are taken as stored; others give way to the default that the caller passes. 8 is
  // the first beyond the range, and -1 is stored as the DWORD 4294967295.
  const struct {
    const char* stored;  // null: not set
    int32_t level;
  } cases[] = {{nullptr, 4}, {"9", 4}, {"-1", 4}, {"8", 4}, {"0", 0}, {"7", 7}, {"3", 3}};
  for (const auto& c : cases) {
    Delete(Machine("options"), "loglevel");
    if (c.stored) WriteDword(Machine("options"), "loglevel", static_cast<DWORD>(std::atoi(c.stored)));
    EXPECT_EQ(GetLogLevel(4), c.level) << (c.stored ? c.stored : "-");
  }
}

TEST_F(OptionsSettingsTest, OpenFileNeedsALaterSystemAndAnNtfsVolume) {
  RefreshVolumeTable();
  // The first expectation needs a machine without an NTFS volume, so the test can't run where one
  // is found. The table is refreshed before that question is asked.
  if (HasNtfsVolume()) GTEST_SKIP() << "this machine has an NTFS volume";
  EXPECT_FALSE(GetOpenFile()) << "on, but no NTFS fixed volume";
  platform::testing::WriteSystemConf("windows.version=5.0.2195\n");
  EXPECT_FALSE(GetOpenFile()) << "on Windows 2000";
}

TEST_F(OptionsSettingsTest, DatesAreStoredAsLocalTimeText) {
  const wxDateTime when = LocalAt(2024, 6, 12, 14, 30, 5);
  EXPECT_EQ(FormatSettingsDate(when), "2024-06-12 14:30:05");
  EXPECT_EQ(FormatSettingsDate(wxInvalidDateTime), "");

  // A valid date that none of the texts names, so a returned fallback can't be confused with a
  // parsed date or with wxInvalidDateTime.
  const wxDateTime fallback(static_cast<time_t>(0));
  // Only a complete, real date and time is accepted: February 30 doesn't roll over into March, and
  // neither trailing text nor a missing time is forgiven.
  const struct {
    const char* text;
    wxDateTime date;
  } parses[] = {
      {"2024-06-12 14:30:05", when},
      {"2024-02-30 10:00:00", fallback},
      {"2024-06-12 14:30:05 and more", fallback},
      {"2024-06-12", fallback},
      {"garbage", fallback},
      {"", fallback},
  };
  for (const auto& c : parses) EXPECT_EQ(ParseSettingsDate(c.text, fallback), c.date) << c.text;

  SetAccountExpiration(when);
  EXPECT_EQ(ReadText(Machine("cache"), "accountexpiration"), "2024-06-12 14:30:05");
  // An invalid date stores an empty text and leaves the value in place; a deleted one would read
  // "(none)".
  SetAccountExpiration(wxInvalidDateTime);
  EXPECT_EQ(ReadText(Machine("cache"), "accountexpiration"), "");
}

TEST_F(OptionsSettingsTest, CacheFigures) {
  // 5000000000 doesn't fit in 32 bits, so it shows that the figure survives both the setter and
  // the getter whole. It is stored as decimal text.
  SetBandwidth(5000000000LL);
  EXPECT_EQ(ReadText(Machine("cache"), "bandwidth"), "5000000000");
  EXPECT_EQ(GetBandwidth(), 5000000000LL);
  SetQuota(-1);
  SetQuotaUsed(123);
  EXPECT_EQ(ReadText(Machine("cache"), "quota"), "-1");
  EXPECT_EQ(ReadText(Machine("cache"), "quotaused"), "123");

  // A stored country wins over the user's region until UpdateCountry overwrites it with the
  // region's code.
  WriteText(Machine("cache"), "country", "ZZ");
  EXPECT_EQ(GetCountry(), "ZZ");
  UpdateCountry();
  EXPECT_EQ(ReadText(Machine("cache"), "country"), GetUserRegionCode());
  EXPECT_EQ(GetCountry(), GetUserRegionCode());
}

TEST_F(OptionsSettingsTest, InterfaceLanguageReaderFollowsTheSection) {
  WriteText(User("options"), "mui", "de-DE");
  EXPECT_EQ(GetPreferredLanguages(wxString())[0], "de-DE");
  // Without the options section the language lookup must still work but no longer put the user's
  // choice first. Creating the section again brings the choice back, with no other step needed.
  ReleaseOptionsSettings();
  EXPECT_NE(GetPreferredLanguages(wxString())[0], "de-DE");
  InitOptionsSettings();
  EXPECT_EQ(GetPreferredLanguages(wxString())[0], "de-DE");
}

TEST_F(OptionsSettingsTest, SettersWriteTheMachineScope) {
  SetProxy("proxy.example:8080!*.local");
  SetProxyPacUrl("http://wpad/wpad.dat");
  SetProxyType(4);
  SetRebase(false);
  // The four 16-bit words 1, 2, 3 and 4 make 281474976710656 + 8589934592 + 196608 + 4 =
  // 281483566841860, which is stored in decimal.
  SetLastRequiredVersion(0x0001000200030004LL);
  EXPECT_EQ(ReadText(Machine("options"), "proxy"), "proxy.example:8080!*.local");
  EXPECT_EQ(ReadText(Machine("options"), "proxypacurl"), "http://wpad/wpad.dat");
  EXPECT_EQ(ReadDword(Machine("options"), "proxytype"), 4u);
  EXPECT_EQ(ReadDword(Machine("options"), "rebase"), 0u);
  EXPECT_EQ(ReadText(Machine("options"), "lastrequiredversion"), "281483566841860");
  // The setters must leave nothing in the user's section, where a value could hide the machine's
  // for the keys that look there first.
  EXPECT_EQ(ReadText(User("options"), "proxy"), "(none)");
}

}  // namespace
