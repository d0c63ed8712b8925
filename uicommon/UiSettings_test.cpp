/*
 * Exercises the settings accessors against a registry kept under the test's own machine root. Most
 * tests write through an accessor and then look at the stored value with raw registry access, so
 * that a fault in the section objects can't hide itself; a few go the other way and write raw
 * values for the accessors to read. Forced flags come from the reg tool, run as another process.
 * The section objects must exist before any accessor runs and are made anew when a test has to
 * read what was written past them. Whether a key can be written depends on the account, so those
 * checks run in a child process as nobody, which gets its role and the machine root through two
 * environment variables.
 */
#include "uicommon/UiSettings.h"

#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/FixtureAccounts.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// A named namespace rather than an anonymous one: the test program is built
// in batches, and helpers of another file of the batch must not meet these.
namespace ui_settings_test {

using testing_support::BufferOf;

// Both variables must be set for the child to do anything: DISABLED_Role skips itself when either
// is missing.
constexpr const char* kRoleVariable = "UI_SETTINGS_TEST_ROLE";
constexpr const char* kRootVariable = "UI_SETTINGS_TEST_ROOT";

// A section is a subkey of the product's key in each scope, so one section name gives both paths;
// tests compare the two to see which scope a write went to.
wxString MachinePath(const wxString& section) { return GetMachineRegistryPath() + "\\" + section; }
wxString UserPath(const wxString& section) { return GetUserRegistryPath() + "\\" + section; }

// Registry access past every section object.
void WriteRawDword(const wxString& path, const wxString& name, DWORD value) {
  // The ASSERT macros need a function that returns void, and they leave only this helper: after a
  // failure here the calling test goes on, with the failure recorded.
  RegistryKey key(path);
  ASSERT_TRUE(key.Create());
  ASSERT_TRUE(key.SetDwordValue(name, value));
}

// Stores exactly the characters of the text and adds no terminator, so the caller decides how many
// NULs end the value. With L"C:\\status.exe" and two NULs, 13 + 2 = 15 characters are written.
void WriteRawBytes(const wxString& path, const wxString& name, DWORD type, const std::wstring& text) {
  RegistryKey key(path);
  ASSERT_TRUE(key.Create());
  ASSERT_TRUE(key.SetBinaryValue(
      name, BufferOf(std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t))), type));
}

// "absent" when there is no such value, else its number or text.
std::string RawValue(const wxString& path, const wxString& name) {
  ThreadLogNull quiet;
  RegistryKey key(path);
  if (!key.HasValue(name)) return "absent";
  DWORD number = 0;
  // The kind is tested first, so a number stored as a DWORD and one stored as text both come back
  // as decimal digits. A true option reads "1"; 5000000000, which no DWORD can hold, arrives
  // through the text branch below.
  if (key.GetValueType(name) == REG_DWORD && key.QueryDwordValue(name, number)) return std::to_string(number);
  wxString text;
  if (key.QueryStringValue(name, text)) return text.ToStdString();
  // Kept apart from "absent", so that a value of some other kind can't pass for a missing one in a
  // test that expects no value.
  return "unreadable";
}

// Records the tool's output here, where it is still at hand. ADD_FAILURE doesn't leave the
// function, so the callers assert on the returned code to stop their test.
int RunRegTool(const std::vector<std::string>& arguments) {
  const platform::testing::ProcessResult result = platform::testing::RunProcess(UI_SETTINGS_REG_TOOL, arguments);
  if (result.code != 0) ADD_FAILURE() << "reg failed: " << result.out << result.err;
  return result.code;
}

// The forced key in reg's full spelling of its root.
std::string ForcedKeyForImport() {
  wxString path = GetForcedRegistryPath();
  // The section line of a .reg file needs the long name of the root. The last argument limits the
  // replacement to the first match: HKLM\Software\X becomes HKEY_LOCAL_MACHINE\Software\X.
  path.Replace("HKLM\\", "HKEY_LOCAL_MACHINE\\", false);
  return path.ToStdString();
}

// Sets the forced flags as an administrator's script does: a .reg file
// imported by the reg tool, another process.
void ImportForcedFlags(const std::vector<std::pair<std::string, DWORD>>& flags) {
  const std::string file = platform::MachineRootPath() + "/forced.reg";
  {
    // The stream lives in a block of its own so that it is flushed and closed before the tool
    // opens the file; without the block the import could meet an incomplete file.
    std::ofstream out(file);
    out << "Windows Registry Editor Version 5.00\n\n[" << ForcedKeyForImport() << "]\n";
    // A dword in a .reg file is written as eight hexadecimal digits, so 1 becomes "00000001"; with
    // the terminator that takes 9 of the 16 characters.
    char data[16];
    for (const auto& flag : flags) {
      std::snprintf(data, sizeof data, "%08x", static_cast<unsigned>(flag.second));
      out << "\"" << flag.first << "\"=dword:" << data << "\n";
    }
  }
  // An import merges into the key: a flag that isn't in the file keeps its earlier value, so
  // clearing one means listing it with 0.
  ASSERT_EQ(RunRegTool({"import", file}), 0);
}

// The sections as a windowed program makes them at its start.
void InitProgramSettings() {
  // The cache section is made after the service's sections, and ReleaseProgramSettings takes them
  // down in the reverse order. Keep the two functions mirrored when a section is added.
  testing_support::InitServiceSettings();
  InitCacheSettings();
}

void ReleaseProgramSettings() {
  ReleaseCacheSettings();
  testing_support::ReleaseServiceSettings();
}

class UiSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitProgramSettings(); }
  void TearDown() override { ReleaseProgramSettings(); }
  // Values written past the sections are read by new section objects.
  void Reload() {
    // New objects also start without any pinned value, so a Reload in the middle of a test drops
    // whatever was remembered before it.
    ReleaseProgramSettings();
    InitProgramSettings();
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so the sections are
  // made and released while it is in force.
  testing_support::ScopedBranding m_branding;
};

// Runs one role of UiSettingsChild.DISABLED_Role as nobody on this test's
// machine root.
bool RunAsNobody(const std::string& role) {
  // Drawn here, since the child can't write the machine root.
  EXPECT_FALSE(platform::MachineSidPrefix().empty());
  // Mode 0755 lets nobody enter and list the directory but not write in it. The call changes this
  // one directory and doesn't descend into it.
  std::filesystem::permissions(platform::MachineRootPath(), std::filesystem::perms(0755));
  platform::testing::ProcessOptions options;
  options.environment = {{kRoleVariable, role}, {kRootVariable, platform::MachineRootPath()}, {"TMPDIR", "/tmp"}};
  options.user = platform::testing::kNobodyUid;
  return platform::testing::RunChildTest("UiSettingsChild.DISABLED_Role", options, "child role " + role);
}

// ---------------------------------------------------------------------------
// Forced, read-only and locked

struct ValueTests {
  const char* forcedName;  // the flag under the forced key
  bool (*forced)();
  bool (*readOnly)();      // null for the per-user values, which have none
  // Null together with readOnly. EveryForcedTestReadsItsOwnFlag tests for null before the call;
  // the other loops call both pointers directly and therefore walk kMachineValues only.
  bool (*locked)();
};

// Each entry needs all three functions. A value added here is covered by the forced test, the root
// test and the child's test alike. Autologin and disableshellnse stay out: their lock also depends
// on the machine's value, so the child's "everything is locked" would not hold for them.
const ValueTests kMachineValues[] = {
    {"scheduling.scheduled_day", IsScheduledDayForced, IsScheduledDayReadOnly, IsScheduledDayLocked},
    {"scheduling.scheduled_time", IsScheduledTimeForced, IsScheduledTimeReadOnly, IsScheduledTimeLocked},
    {"scheduling.scheduled_interval", IsScheduledIntervalForced, IsScheduledIntervalReadOnly,
     IsScheduledIntervalLocked},
    {"scheduling.automatic_max_load", IsAutomaticMaxLoadForced, IsAutomaticMaxLoadReadOnly, IsAutomaticMaxLoadLocked},
    {"scheduling.automatic_min_idle", IsAutomaticMinIdleForced, IsAutomaticMinIdleReadOnly, IsAutomaticMinIdleLocked},
    {"scheduling.automatic_interval", IsAutomaticIntervalForced, IsAutomaticIntervalReadOnly,
     IsAutomaticIntervalLocked},
    {"scheduling.automatic", IsAutomaticBackupForced, IsAutomaticBackupReadOnly, IsAutomaticBackupLocked},
    {"options.backuponbattery", IsBackupOnBatteryForced, IsBackupOnBatteryReadOnly, IsBackupOnBatteryLocked},
    {"options.efssupport", IsEfsSupportForced, IsEfsSupportReadOnly, IsEfsSupportLocked},
    {"options.ignorenla", IsIgnoreNlaForced, IsIgnoreNlaReadOnly, IsIgnoreNlaLocked},
    {"options.graylist", IsGrayListForced, IsGrayListReadOnly, IsGrayListLocked},
    {"options.openfile", IsOpenFileForced, IsOpenFileReadOnly, IsOpenFileLocked},
    {"options.suspend", IsSuspendForced, IsSuspendReadOnly, IsSuspendLocked},
    {"options.throttle", IsThrottleForced, IsThrottleReadOnly, IsThrottleLocked},
    {"options.proxy", IsProxyForced, IsProxyReadOnly, IsProxyLocked},
    {"options.proxytype", IsProxyTypeForced, IsProxyTypeReadOnly, IsProxyTypeLocked},
    {"options.proxypacurl", IsProxyPacUrlForced, IsProxyPacUrlReadOnly, IsProxyPacUrlLocked},
    {"options.proxyuser", IsProxyUserForced, IsProxyUserReadOnly, IsProxyUserLocked},
    {"options.proxydomain", IsProxyDomainForced, IsProxyDomainReadOnly, IsProxyDomainLocked},
    {"options.proxyauthtype", IsProxyAuthTypeForced, IsProxyAuthTypeReadOnly, IsProxyAuthTypeLocked},
    {"userinfo.proxypass", IsProxyPassForced, IsProxyPassReadOnly, IsProxyPassLocked},
};

// A per-user value has a forced flag but no machine key that the user would have to write, which
// is why the last two columns are empty. A write for the user succeeds even as nobody.
const ValueTests kUserValues[] = {
    {"options.showadvancedfeatures", IsShowAdvancedFeaturesForced, nullptr, nullptr},
    {"options.showhiddensets", IsShowHiddenSetsForced, nullptr, nullptr},
    {"options.tooltips", IsToolTipsForced, nullptr, nullptr},
    {"options.autoupdate", IsAutoUpdateForced, nullptr, nullptr},
    {"options.quotawarn", IsQuotaWarnForced, nullptr, nullptr},
    {"options.progress", IsProgressForced, nullptr, nullptr},
    {"options.notify", IsNotifyForced, nullptr, nullptr},
    {"options.warning_days", IsWarningDaysForced, nullptr, nullptr},
    {"options.disableshelliconoverlays2", IsDisableShellIconOverlays2Forced, nullptr, nullptr},
    {"options.disableshellcontextmenu", IsDisableShellContextMenuForced, nullptr, nullptr},
};

// The order matters to EveryForcedTestReadsItsOwnFlag, which picks the flags by index: the 21
// machine values take 0 to 20 and the 10 per-user values 21 to 30.
std::vector<ValueTests> AllValues() {
  std::vector<ValueTests> all(std::begin(kMachineValues), std::end(kMachineValues));
  all.insert(all.end(), std::begin(kUserValues), std::end(kUserValues));
  return all;
}

TEST_F(UiSettingsTest, AFlagSetWithTheRegToolForcesAndLocksOpenFile) {
  ASSERT_EQ(RunRegTool({"add", GetForcedRegistryPath().ToStdString(), "/v", "options.openfile", "/t", "REG_DWORD",
                        "/d", "1", "/f"}),
            0);
  // Asked without a Reload: the flag was added after the section objects were made, and the
  // accessor still has to see it.
  EXPECT_TRUE(IsOpenFileForced());
  EXPECT_TRUE(IsOpenFileLocked());
  EXPECT_FALSE(IsOpenFileReadOnly());  // root may write the machine key
  EXPECT_FALSE(IsSuspendForced());
  EXPECT_FALSE(IsSuspendLocked());
}

// Each test reads its own flag: half of the flags on, then the other half.
// The proxy password's flag is the userinfo section's; options.proxypass is
// no flag of it.
TEST_F(UiSettingsTest, EveryForcedTestReadsItsOwnFlag) {
  const std::vector<ValueTests> values = AllValues();
  // In round 0 the even indexes are on, so scheduled_day (0) is forced and scheduled_time (1) is
  // not; round 1 turns this round. A test that always gives the same answer fails in one of the
  // rounds, and one that reads its neighbour's flag fails in both.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<std::string, DWORD>> flags;
    for (size_t i = 0; i < values.size(); ++i)
      flags.emplace_back(values[i].forcedName, static_cast<DWORD>(i % 2 == static_cast<size_t>(round) ? 1 : 0));
    // On in both rounds as a decoy. userinfo.proxypass has index 20, so round 1 writes it as 0
    // while this one stays 1; if IsProxyPassForced looked here, round 1 would fail.
    flags.emplace_back("options.proxypass", 1);
    // The list names every flag in both rounds, zeros included, so the import of round 1 switches
    // off what round 0 switched on.
    ImportForcedFlags(flags);
    Reload();
    for (size_t i = 0; i < values.size(); ++i) {
      const bool on = i % 2 == static_cast<size_t>(round);
      EXPECT_EQ(values[i].forced(), on) << values[i].forcedName;
      // As root nothing is read-only, so a locked value is a forced one.
      if (values[i].locked) {
        EXPECT_EQ(values[i].locked(), on) << values[i].forcedName;
      }
    }
  }
}

TEST_F(UiSettingsTest, RootMayWriteEverySection) {
  // The counterpart of ChildMachineDefaults, which walks the same table as nobody and expects the
  // opposite answers. Both hold only for the account they are written for.
  for (const ValueTests& value : kMachineValues) {
    EXPECT_FALSE(value.readOnly()) << value.forcedName;
    EXPECT_FALSE(value.locked()) << value.forcedName;
  }
  EXPECT_FALSE(IsAutoLoginLocked());
  EXPECT_FALSE(IsShellNamespaceLocked());
}

// Read-only is asked of the registry itself, for a real ordinary user.
TEST_F(UiSettingsTest, ForNobodyEveryMachineValueIsReadOnlyAndLocked) {
  // The answer is probed once per process and then kept, so this process can't be made to give the
  // other one; the child probes for itself.
  EXPECT_FALSE(IsOpenFileReadOnly());
  ASSERT_TRUE(RunAsNobody("machine-defaults"));
}

TEST_F(UiSettingsTest, ForNobodyTheMachineTurningAValueOffOrOnLocksIt) {
  // Each value is set in the direction that locks: sign-in off, folder disabled. Root has to write
  // them before the child starts, since the child can't, and the child makes its own section
  // objects, so this process needs no Reload.
  WriteRawDword(MachinePath("options"), "autologin", 0);
  WriteRawDword(MachinePath("options"), "disableshellnse", 1);
  ASSERT_TRUE(RunAsNobody("machine-set"));
}

// ---------------------------------------------------------------------------
// Values kept in both scopes

TEST_F(UiSettingsTest, AutoLoginNeedsTheMachineAndTheUser) {
  // All nine pairs of absent, off and on. An absent value counts as on, so the result is false
  // exactly when either side is 0: {1, 0} fails on the user's choice, {0, 1} on the machine's.
  const struct {
    int machine;  // -1: absent
    int user;
    bool expected;
  } cases[] = {
      {-1, -1, true}, {-1, 0, false}, {-1, 1, true}, {1, -1, true}, {1, 0, false},
      {1, 1, true},   {0, -1, false}, {0, 0, false}, {0, 1, false},
  };
  for (const auto& c : cases) {
    SettingsSection& options = GetOptionsSection();
    // The first case deletes values that were never written, so DeleteValue has to report success
    // for those too. In these calls a trailing true selects the user scope; without it the machine
    // scope is meant.
    if (c.machine < 0) ASSERT_TRUE(options.DeleteValue("autologin"));
    else ASSERT_TRUE(options.SetBool("autologin", c.machine != 0));
    if (c.user < 0) ASSERT_TRUE(options.DeleteValue("autologin", true));
    else ASSERT_TRUE(options.SetBool("autologin", c.user != 0, true));
    EXPECT_EQ(GetAutoLogin(), c.expected) << "machine " << c.machine << ", user " << c.user;
  }
}

TEST_F(UiSettingsTest, BothScopeWritesSetBothValues) {
  // Off is the opposite of the default, so a 0 in each key can only come from this call.
  SetAutoLogin(false);
  EXPECT_EQ(RawValue(MachinePath("options"), "autologin"), "0");
  EXPECT_EQ(RawValue(UserPath("options"), "autologin"), "0");
  EXPECT_FALSE(GetAutoLogin());
  SetShellNamespaceDisabled(true);
  EXPECT_EQ(RawValue(MachinePath("options"), "disableshellnse"), "1");
  EXPECT_EQ(RawValue(UserPath("options"), "disableshellnse"), "1");
  EXPECT_TRUE(IsShellNamespaceDisabled());
  // Root may write the machine key, so the machine values lock nothing.
  EXPECT_FALSE(IsAutoLoginLocked());
  EXPECT_FALSE(IsShellNamespaceLocked());
}

TEST_F(UiSettingsTest, AForcedFlagLocksBothScopeValuesWhateverTheMachineSays) {
  ImportForcedFlags({{"options.autologin", 1}, {"options.disableshellnse", 1}});
  Reload();
  // As root neither machine value locks anything, whichever way it is set, so a lock in both
  // passes can come only from the flag.
  for (const bool machine : {false, true}) {
    SetAutoLogin(machine);
    SetShellNamespaceDisabled(machine);
    EXPECT_TRUE(IsAutoLoginLocked()) << machine;
    EXPECT_TRUE(IsShellNamespaceLocked()) << machine;
  }
}

// ---------------------------------------------------------------------------
// Remembered values

TEST_F(UiSettingsTest, ARememberedValueShadowsTheRegistryUntilItIsTaken) {
  struct Case {
    const char* name;
    wxString path;   // where its write goes
    void (*remember)();
    bool (*take)();
    bool (*get)();
    void (*set)(bool);
    bool shadows;    // reads and writes meet the remembered value
  };
  const Case cases[] = {
      {"tooltips", UserPath("options"), RememberTooltips, GetRememberedTooltips, GetTooltips, SetTooltips, true},
      {"showadvancedfeatures", UserPath("options"), RememberShowAdvancedFeatures, GetRememberedShowAdvancedFeatures,
       GetShowAdvancedFeatures, SetShowAdvancedFeatures, true},
      {"graylist", MachinePath("options"), RememberGrayList, GetRememberedGrayList, GetGrayList, SetGrayList, true},
      // Remembered under "hiddensets", which no read or write names.
      {"showhiddensets", UserPath("options"), RememberShowHiddenSets, GetRememberedShowHiddenSets, GetShowHiddenSets,
       SetShowHiddenSets, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from 1 in the registry, pin it, then write false. For tooltips the write changes the
    // pin, so the registry keeps 1, the take gives false and the next read gives 1 again. For
    // showhiddensets the write goes to the registry, so that holds 0, the take gives the pinned
    // true and the next read gives false.
    c.set(true);
    ASSERT_EQ(RawValue(c.path, c.name), "1");
    c.remember();
    c.set(false);
    EXPECT_EQ(RawValue(c.path, c.name), c.shadows ? "1" : "0");
    // False for both kinds, but from different places: a shadowing value is read from the pin,
    // showhiddensets from the registry.
    EXPECT_FALSE(c.get());
    // A shadowing write changed the remembered value; the other kept it.
    EXPECT_EQ(c.take(), !c.shadows);
    EXPECT_EQ(c.get(), c.shadows) << "the registry's value again";
    // Nothing is remembered any more: writes reach the registry again.
    c.set(false);
    // If the first take had left its pin behind, a shadowing value's write would stop at the pin
    // and the registry would still hold 1.
    EXPECT_EQ(RawValue(c.path, c.name), "0");
    EXPECT_FALSE(c.get());
    EXPECT_FALSE(c.take()) << "without a remembered value, the current one";
  }
}

TEST_F(UiSettingsTest, TooltipsReadFalseAfterTheirWriteUntilTheTake) {
  ASSERT_TRUE(GetTooltips());  // default
  // Nothing is stored yet, so this pins the default, true. The write after it therefore creates no
  // registry value at all.
  RememberTooltips();
  SetTooltips(false);
  EXPECT_EQ(RawValue(UserPath("options"), "tooltips"), "absent");
  EXPECT_FALSE(GetTooltips());
  // Read twice on purpose: a read leaves the pin in place, and only the take below removes it.
  EXPECT_FALSE(GetTooltips());
  EXPECT_FALSE(GetRememberedTooltips());
  EXPECT_TRUE(GetTooltips());
  // The tab's apply: take, write, remember again, which pins what was written.
  static_cast<void>(GetRememberedTooltips());
  // The take has to come before this write. With the pin still there the write would change only
  // the pin, and the user's choice would never reach the registry.
  SetTooltips(false);
  RememberTooltips();
  EXPECT_EQ(RawValue(UserPath("options"), "tooltips"), "0");
  WriteRawDword(UserPath("options"), "tooltips", 1);
  EXPECT_FALSE(GetTooltips()) << "whatever the registry holds";
  Reload();
  EXPECT_TRUE(GetTooltips()) << "a new section object remembers nothing";
}

// ---------------------------------------------------------------------------
// Schedule

TEST_F(UiSettingsTest, ScheduleWritesResetTheLastScheduledBackupOnEveryCall) {
  const wxDateTime epoch(static_cast<time_t>(0));
  // The day comes first: 5 March 2024, 10:30:00. Any moment other than the epoch would do, since
  // it only has to show whether the reset happened.
  const wxDateTime earlier(5, wxDateTime::Mar, 2024, 10, 30, 0);
  const struct {
    const char* value;
    void (*write)();
    // Times are stored with two digits for each part: 14, 5, 9 gives "14:05:09". The date that
    // wxDateTime adds to such a time is not stored.
    std::string stored;
    bool resets;
  } cases[] = {
      {"scheduled_day", [] { SetScheduledDay(3); }, "3", true},
      {"scheduled_day", [] { SetScheduledDay(3); }, "3", true},  // the same day again
      {"scheduled_time", [] { SetScheduledTime(wxDateTime(14, 5, 9)); }, "14:05:09", true},
      {"scheduled_interval", [] { SetScheduledInterval(7); }, "7", true},
      {"automatic_max_load", [] { SetAutomaticMaxLoad(75); }, "75", false},
      {"automatic_min_idle", [] { SetAutomaticMinIdle(15); }, "15", false},
      {"automatic_interval", [] { SetAutomaticInterval(600); }, "600", false},
      {"automatic", [] { SetAutomaticBackupEnabled(false); }, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Put back before each case, so that the epoch left by one case can't pass for the reset of
    // the next, nor spoil a case that must not reset.
    SetLastScheduledBackup(earlier);
    c.write();
    EXPECT_EQ(RawValue(MachinePath("scheduling"), c.value), c.stored);
    EXPECT_EQ(GetLastScheduledBackup(), c.resets ? epoch : earlier);
    if (c.resets) {
      EXPECT_EQ(RawValue(MachinePath("state"), "last_scheduled_backup"), FormatSettingsDate(epoch).ToStdString());
    }
  }
  Reload();
  // Read through new section objects, so these answers come from what was stored and not from
  // anything the old objects held.
  EXPECT_EQ(GetScheduledDay(), 3);
  EXPECT_EQ(GetScheduledInterval(), 7);
  EXPECT_FALSE(IsAutomaticBackupEnabled());
}

// ---------------------------------------------------------------------------
// Window state

TEST_F(UiSettingsTest, WindowSizeAndLocationReadTheirFirstAndLastNumbers) {
  const struct {
    // Only the first and last numbers count: "800" is both at once, and "800,600,400" skips the
    // 600. One bad number spoils the pair, so "800," gives (-1, -1) and not (800, -1). Blanks and
    // a plus sign before a number are accepted, but "800 ,600" fails on the blank after it.
    const char* stored;  // null: absent
    // The numbers are 32-bit integers. 4294967296 is 2 to the power of 32, so it must be refused
    // and not wrapped round to 0.
    int first;
    int second;
  } cases[] = {
      {"800", 800, 800},
      {"800,600,400", 800, 400},
      {"800;600", -1, -1},
      {"abc,600", -1, -1},
      {nullptr, -1, -1},
      {"", -1, -1},
      {"1024,768", 1024, 768},
      {" 800, +400", 800, 400},
      {"-5,-7", -5, -7},
      {"800,", -1, -1},
      {",600", -1, -1},
      {"800 ,600", -1, -1},
      {"800,600x", -1, -1},
      {"0x20,16", -1, -1},
      {"4294967296,1", -1, -1},
  };
  SettingsSection& options = GetOptionsSection();
  // Size and location share one text form, so the same table has to hold for both names.
  for (const char* name : {"configwindowsize", "configwindowlocation"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << name << " " << (c.stored ? c.stored : "(absent)"));
      // Stored in the user scope, which is read first. The delete for a null text clears what the
      // case before it stored.
      if (c.stored) ASSERT_TRUE(options.SetString(name, c.stored, true));
      else ASSERT_TRUE(options.DeleteValue(name, true));
      if (std::strcmp(name, "configwindowsize") == 0) EXPECT_EQ(GetConfigWindowSize(), wxSize(c.first, c.second));
      else EXPECT_EQ(GetConfigWindowLocation(), wxPoint(c.first, c.second));
    }
  }
}

TEST_F(UiSettingsTest, WindowStateIsTheUsersUnlessForced) {
  SetConfigWindowSize(wxSize(1024, 768));
  // A negative position is an ordinary value, as on a screen to the left of the main one, and has
  // to come back unchanged.
  SetConfigWindowLocation(wxPoint(-8, 20));
  SetConfigWindowTab(3);
  SetConfigWindowIsMaximized(true);
  EXPECT_EQ(RawValue(UserPath("options"), "configwindowsize"), "1024,768");
  EXPECT_EQ(RawValue(UserPath("options"), "configwindowlocation"), "-8,20");
  EXPECT_EQ(RawValue(MachinePath("options"), "configwindowsize"), "absent");
  EXPECT_EQ(GetConfigWindowSize(), wxSize(1024, 768));
  EXPECT_EQ(GetConfigWindowLocation(), wxPoint(-8, 20));
  EXPECT_EQ(GetConfigWindowTab(), 3);
  EXPECT_TRUE(GetConfigWindowIsMaximized());

  // The machine's value counts when the user has none, and alone when forced.
  GetOptionsSection().SetString("configwindowsize", "640,480");
  EXPECT_EQ(GetConfigWindowSize(), wxSize(1024, 768));
  ImportForcedFlags({{"options.configwindowsize", 1}});
  Reload();
  // The user's 1024,768 is still stored but no longer counts. The flag names the size alone, so
  // the location below is still the user's.
  EXPECT_EQ(GetConfigWindowSize(), wxSize(640, 480));
  EXPECT_EQ(GetConfigWindowLocation(), wxPoint(-8, 20));
}

// ---------------------------------------------------------------------------
// Defaults, scopes and the other stores

TEST_F(UiSettingsTest, DefaultsOfAnEmptyRegistry) {
  const struct {
    const char* name;
    bool (*read)();
    bool expected;
  } cases[] = {
      {"showadvancedfeatures", GetShowAdvancedFeatures, false},
      {"showhiddensets", GetShowHiddenSets, false},
      {"tooltips", GetTooltips, true},
      {"autoupdate", GetAutoUpdate, true},
      {"quotawarn", GetQuotaWarn, true},
      {"progress", GetProgress, true},
      {"notify", GetNotify, true},
      {"disableshelliconoverlays2", IsShellIconOverlaysDisabled, false},
      {"disableshellcontextmenu", IsShellContextMenuDisabled, false},
      {"showWelcomeTab", GetShowWelcomeTab, true},
      {"configwindowismaximized", GetConfigWindowIsMaximized, false},
      {"enablemobilerulestab", GetEnableMobileRulesTab, false},
      {"lockusernetworkrules", GetLockUserNetworkRules, false},
      {"showsupportlinks", GetShowSupportLinks, true},
      {"forcefs", GetForceFs, false},
      {"autologin", GetAutoLogin, true},
  };
  // Nothing has been written in this test, so each answer is the default built into the accessor.
  // The name serves only the failure message.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.name;
  EXPECT_EQ(GetConfigWindowTab(), 0);
  EXPECT_EQ(GetSeedCapacity(), -1);
  EXPECT_EQ(GetStatusApplication(), "");
}

// Per-user values: written for the user only, read from the user first,
// from the machine alone when forced. Machine values: read and written in
// the machine scope only.
TEST_F(UiSettingsTest, EachValueKeepsItsScope) {
  const struct {
    const char* name;
    bool (*read)();
    void (*write)(bool);
    bool userScope;
  } cases[] = {
      {"showadvancedfeatures", GetShowAdvancedFeatures, SetShowAdvancedFeatures, true},
      {"showhiddensets", GetShowHiddenSets, SetShowHiddenSets, true},
      {"tooltips", GetTooltips, SetTooltips, true},
      {"autoupdate", GetAutoUpdate, SetAutoUpdate, true},
      {"quotawarn", GetQuotaWarn, SetQuotaWarn, true},
      {"progress", GetProgress, SetProgress, true},
      {"notify", GetNotify, SetNotify, true},
      {"disableshelliconoverlays2", IsShellIconOverlaysDisabled, SetShellIconOverlaysDisabled, true},
      {"disableshellcontextmenu", IsShellContextMenuDisabled, SetShellContextMenuDisabled, true},
      {"configwindowismaximized", GetConfigWindowIsMaximized, SetConfigWindowIsMaximized, true},
      {"backuponbattery", GetBackupOnBattery, SetBackupOnBattery, false},
      {"efssupport", GetEfsSupport, SetEfsSupport, false},
      {"ignorenla", GetIgnoreNla, SetIgnoreNla, false},
      {"graylist", GetGrayList, SetGrayList, false},
      {"suspend", GetSuspend, SetSuspend, false},
  };
  std::vector<std::pair<std::string, DWORD>> flags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the opposite of the first answer makes the stored value differ from the default, so
    // the later reads can tell the two apart.
    const bool initial = c.read();
    c.write(!initial);
    EXPECT_EQ(c.read(), !initial);
    // std::to_string takes the bool as an int and gives "0" or "1", the same form as RawValue. The
    // value must appear in its own scope and stay absent in the other.
    EXPECT_EQ(RawValue(UserPath("options"), c.name), c.userScope ? std::to_string(!initial) : "absent");
    EXPECT_EQ(RawValue(MachinePath("options"), c.name), c.userScope ? "absent" : std::to_string(!initial));
    if (c.userScope) flags.emplace_back(std::string("options.") + c.name, 1);
  }
  // Forced: the machine's value (absent, so the default) alone counts.
  ImportForcedFlags(flags);
  Reload();
  for (const auto& c : cases) {
    // Only the per-user values were given a flag; a machine value has no user value to be shut
    // out.
    if (!c.userScope) continue;
    const bool userValue = RawValue(UserPath("options"), c.name) == "1";
    // For notify the default is true and the user holds 0. Forced, the read ignores the 0, finds
    // no machine value and gives true, so the answer must differ from the user's value.
    EXPECT_NE(c.read(), userValue) << c.name;
  }
}

TEST_F(UiSettingsTest, TextAndNumberWritesReachTheirKeys) {
  SetThrottle("0:3600:64000\n3600:86400:-1");
  SetProxyUser("ann");
  SetProxyDomain("EXAMPLE");
  SetProxyAuthType(2);
  SetWarningDays(14);
  // Larger than 4294967295, the most that 32 bits hold: cut to a DWORD it would come back as
  // 705032704. The estimate below is beyond that limit as well.
  SetSeedCapacity(5000000000);
  SetInitialBackupEstimate(123456789012);
  EXPECT_EQ(GetThrottle(), "0:3600:64000\n3600:86400:-1");
  EXPECT_EQ(GetProxyUser(), "ann");
  EXPECT_EQ(GetProxyDomain(), "EXAMPLE");
  EXPECT_EQ(GetProxyAuthType(), 2);
  EXPECT_EQ(GetWarningDays(), 14);
  // The one value in this test that belongs to the user scope; the other raw reads look under the
  // machine's keys.
  EXPECT_EQ(RawValue(UserPath("options"), "warning_days"), "14");
  EXPECT_EQ(GetSeedCapacity(), 5000000000);
  EXPECT_EQ(RawValue(MachinePath("cache"), "seedcapacity"), "5000000000");
  EXPECT_EQ(RawValue(MachinePath("cache"), "initialbackupestimate"), "123456789012");
  EXPECT_EQ(RawValue(MachinePath("options"), "proxyauthtype"), "2");
}

// ---------------------------------------------------------------------------
// Product key

TEST_F(UiSettingsTest, StatusApplicationIsExpandedWithoutItsTrailingNuls) {
  // The variable exists only for this test. It must be expanded in a REG_EXPAND_SZ value and left
  // as written in a REG_SZ one.
  const platform::testing::ScopedEnvironment folder("UI_SETTINGS_TEST_FOLDER", "C:\\Program Files\\Product");
  const struct {
    DWORD type;
    const wchar_t* text;
    // Zero stands for a value stored without any terminator, so the accessor can't count on
    // finding one; with several, none may remain in the result.
    size_t trailingNuls;
    const char* expected;
  } cases[] = {
      {REG_EXPAND_SZ, L"%UI_SETTINGS_TEST_FOLDER%\\status.exe", 3, "C:\\Program Files\\Product\\status.exe"},
      {REG_EXPAND_SZ, L"%UI_SETTINGS_TEST_FOLDER%\\status.exe", 0, "C:\\Program Files\\Product\\status.exe"},
      {REG_SZ, L"%UI_SETTINGS_TEST_FOLDER%\\status.exe", 1, "%UI_SETTINGS_TEST_FOLDER%\\status.exe"},
      {REG_SZ, L"C:\\status.exe", 2, "C:\\status.exe"},
      {REG_SZ, L"C:\\status.exe", 0, "C:\\status.exe"},
  };
  for (const auto& c : cases) {
    // Both parts are built as std::wstring because a plain character pointer ends at its first NUL
    // and the added ones would be lost. The accessor reads the registry anew at each call, so the
    // loop needs no Reload.
    WriteRawBytes(GetMachineRegistryPath(), "StatusApplication", c.type,
                  std::wstring(c.text) + std::wstring(c.trailingNuls, L'\0'));
    EXPECT_EQ(GetStatusApplication(), c.expected) << c.type << " with " << c.trailingNuls << " NULs";
  }
  // A number is no path, so the result must be the same as for a missing value.
  WriteRawDword(GetMachineRegistryPath(), "StatusApplication", 1);
  EXPECT_EQ(GetStatusApplication(), "");
}

// ---------------------------------------------------------------------------
// Child processes, as nobody

// The machine keys exist (root made them) but nobody may write them.
void ChildMachineDefaults() {
  // Run as root, the checks below would test the wrong account, so stop here at once.
  ASSERT_NE(platform::testing::CurrentUid(), 0u);
  for (const ValueTests& value : kMachineValues) {
    EXPECT_TRUE(value.readOnly()) << value.forcedName;
    EXPECT_TRUE(value.locked()) << value.forcedName;
  }
  // The machine allows automatic sign-in and shows the namespace folder:
  // the user's own value decides, which nobody can write.
  EXPECT_FALSE(IsAutoLoginLocked());
  EXPECT_FALSE(IsShellNamespaceLocked());
  // The machine write is refused; the user's still happens.
  SetAutoLogin(false);
  // Still absent, not 0: the refused write left nothing behind, and the read that follows is false
  // because of the user's value alone.
  EXPECT_EQ(RawValue(MachinePath("options"), "autologin"), "absent");
  EXPECT_EQ(RawValue(UserPath("options"), "autologin"), "0");
  EXPECT_FALSE(GetAutoLogin());
  // The day has only a machine scope, so here the refusal means that nothing is stored anywhere.
  SetScheduledDay(4);
  EXPECT_EQ(RawValue(MachinePath("scheduling"), "scheduled_day"), "absent");
}

// The machine turned automatic sign-in off and the namespace folder off:
// nobody can change either back.
void ChildMachineSet() {
  ASSERT_NE(platform::testing::CurrentUid(), 0u);
  // Both locks rest on the raw values that the parent test wrote before it started this process.
  EXPECT_TRUE(IsAutoLoginLocked());
  EXPECT_TRUE(IsShellNamespaceLocked());
  // This stores the user's on, while the machine's 0 stays because its write is refused.
  SetAutoLogin(true);
  EXPECT_FALSE(GetAutoLogin()) << "the machine's off wins over the user's on";
  EXPECT_TRUE(IsShellNamespaceDisabled());
}

struct ChildRole {
  const char* name;
  void (*run)();
};

// The names must match the strings given to RunAsNobody; one that isn't listed here ends in the
// failure at the end of DISABLED_Role.
const ChildRole kChildRoles[] = {
    {"machine-defaults", ChildMachineDefaults},
    {"machine-set", ChildMachineSet},
};

// The body of every child process; never runs on its own.
TEST(UiSettingsChild, DISABLED_Role) {
  const char* role = std::getenv(kRoleVariable);
  const char* root = std::getenv(kRootVariable);
  if (!role || !root) GTEST_SKIP() << "runs only as a child of a settings test";
  // Set before the branding and the sections are made, so that they work on the registry the
  // parent prepared. This is a plain TEST without the fixture, so it does the setup and the
  // release itself.
  const platform::testing::ScopedEnvironment parentsRoot(platform::kMachineRootVariable, root);
  const testing_support::ScopedBranding branding;
  InitProgramSettings();
  for (const ChildRole& child : kChildRoles) {
    if (std::strcmp(child.name, role) != 0) continue;
    // A failed ASSERT inside the role returns only from the role's function, so the release below
    // still runs.
    child.run();
    ReleaseProgramSettings();
    return;
  }
  // FAIL returns from the test at once, so the sections have to be released before it.
  ReleaseProgramSettings();
  FAIL() << "unknown role " << role;
}

}  // namespace ui_settings_test
