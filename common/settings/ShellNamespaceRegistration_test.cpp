/*
 * Runs the junction update against the registry and checks two results: the key with its default
 * value, and how many shell notifications were sent. The fixture loads the options and state
 * sections around each test, and its helpers change an option, plant a junction or count
 * notifications. The tests cover the path, creation with renaming, and removal followed by
 * creation again.
 */
#include "common/settings/ShellNamespaceRegistration.h"

#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "platform/shell.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kJunction =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\"
    "{2abf3a0f-ef69-4fba-a621-b4a2756aacaa}";
constexpr const char* kDisplayName = "Backed-up computers (Nimbus Backup)";

// The branding module and the options and state sections, as a program has
// them after its start-up; the junction read straight from the registry.
class ShellNamespaceRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(); }
  void TearDown() override { Release(); }

  static void Load() {
    InitOptionsSettings();
    InitStateSettings(false);
  }
  // Releases in the reverse order of Load.
  static void Release() {
    ReleaseStateSettings();
    ReleaseOptionsSettings();
  }
  // Writes the option straight to the registry, then releases and loads both sections so that the
  // next update works from freshly loaded settings.
  static void SetShellNamespaceDisabled(bool disabled) {
    RegistryKey key(GetUserRegistryPath() + "\\options");
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetDwordValue("disableshellnse", disabled ? 1 : 0));
    Release();
    Load();
  }
  static bool JunctionExists() { return RegistryKey::KeyExists(RegistryKey::RootHandle(RegistryKey::HKCU), kJunction); }
  static wxString JunctionName() {
    RegistryKey key(RegistryKey::HKCU, kJunction);
    wxString value = "(none)";
    // A missing junction leaves "(none)".
    static_cast<void>(key.QueryStringValue(wxString(), value));
    return value;
  }
  static void MakeJunction(const wxString& value, bool withChild) {
    RegistryKey key(RegistryKey::HKCU, kJunction);
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetStringValue(wxString(), value));
    if (withChild) {
      RegistryKey child(key, "ShellFolder");
      ASSERT_TRUE(child.Create());
      ASSERT_TRUE(child.SetDwordValue("Attributes", 0x20));
    }
  }
  // Runs the update; the shell notifications it sent.
  static unsigned long Update() {
    // The counter is read before and after, so notifications from earlier updates drop out: a
    // count going from 3 to 4 gives 1.
    const unsigned long before = platform::ShellChangeNotificationCount();
    UpdateShellNamespaceRegistration();
    return platform::ShellChangeNotificationCount() - before;
  }

  // As a member, the branding is in place before SetUp runs and goes away only after TearDown.
  testing_support::ScopedBranding m_branding;
};

TEST_F(ShellNamespaceRegistrationTest, TheJunctionIsNamedByTheBrandingClassId) {
  EXPECT_EQ(wxString(kJunction), GetShellNamespaceJunctionPath());
}

TEST_F(ShellNamespaceRegistrationTest, ByDefaultTheJunctionIsCreatedAndItsNameRewrittenOnEachCall) {
  EXPECT_EQ(1u, Update());
  ASSERT_TRUE(JunctionExists());
  EXPECT_EQ(wxString(kDisplayName), JunctionName());

  // Overwrites the name in the existing key, so the second update has to replace the value and not
  // merely find the key there.
  MakeJunction("stale", false);
  EXPECT_EQ(1u, Update());
  EXPECT_EQ(wxString(kDisplayName), JunctionName());
}

TEST_F(ShellNamespaceRegistrationTest, TheOptionsRemoveTheJunctionWithEverythingBelowIt) {
  struct Case {
    bool disabled;
    int32_t dataSeedState;
    bool present;
    const char* what;
  };
  // The order matters: rows with present false plant nothing and rely on the row before having
  // removed the junction. Either condition is enough by itself, as the last two rows show with the
  // option off and the state at 2 and 1.
  const Case cases[] = {
      {true, 0, true, "disableshellnse set"},
      {true, 0, false, "disableshellnse set and nothing to remove: the shell is told all the same"},
      {false, 2, true, "a data-seed backup under way"},
      {false, 1, false, "a data-seed backup under way, nothing to remove"},
  };
  for (const Case& c : cases) {
    SetShellNamespaceDisabled(c.disabled);
    // Set after the helper above, which reloads the state section along with the options.
    SetDataSeedState(c.dataSeedState);
    // The child key makes the removal deal with a junction that has a subkey.
    if (c.present) MakeJunction(kDisplayName, true);
    EXPECT_EQ(1u, Update()) << c.what;
    EXPECT_FALSE(JunctionExists()) << c.what;
  }

  // With both conditions cleared, the update must create the junction that the last row left
  // absent.
  SetShellNamespaceDisabled(false);
  SetDataSeedState(0);
  EXPECT_EQ(1u, Update()) << "wanted again";
  EXPECT_TRUE(JunctionExists());
}

}  // namespace
