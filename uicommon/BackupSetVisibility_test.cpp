/*
 * Checks which backup sets the list shows, which hidden ones lose their selection, and how a
 * display name is picked by language tag. One fixed list of differing sets runs through the four
 * combinations of the two options, and the same table of expected names serves the display test
 * and the selection test. The fixture sets up the service settings before each of its tests and
 * releases them afterwards, because the code under test reads its options from there. The name
 * test needs no settings and stands outside the fixture.
 */
#include "uicommon/BackupSetVisibility.h"

#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/SettingsSections.h"
#include "uicommon/UiSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace backup_set_visibility_test {

// A set as the list sees it: its flags and its two counts.
BackupSet MakeSet(const char* name, bool excluded, bool user, int64_t selected, int64_t rules,
                  bool forceSelection = false) {
  BackupSet set;
  set.name = name;
  set.excluded = excluded;
  set.user = user;
  set.selectedBytes = selected;
  set.ruleBytes = rules;
  set.force_selection = forceSelection;
  // Each set starts selected, so one found unselected later was changed by the code under test.
  set.selected = true;
  return set;
}

// Names of the sets, in order, for messages and comparisons.
std::vector<std::string> NamesOf(const std::vector<BackupSet*>& sets) {
  std::vector<std::string> names;
  for (const BackupSet* set : sets) names.push_back(set->name.ToStdString());
  return names;
}

std::vector<std::string> SelectedNamesOf(const BackupSetList& sets) {
  std::vector<std::string> names;
  for (const BackupSet& set : sets)
    if (set.selected) names.push_back(set.name.ToStdString());
  return names;
}

// The sets of every kind the rule tells apart.
BackupSetList KindsOfSets() {
  // The names in kVisibilityCases follow this order, since the list keeps it. "negative" has a
  // count of -1, which is below one just as 0 is, so it is hidden like "empty". "empty-forced" is
  // as empty as those two and differs only in keeping its selection.
  return {
      MakeSet("full", false, false, 10, 0),
      MakeSet("rules-only", false, false, 0, 3),
      MakeSet("empty", false, false, 0, 0),
      MakeSet("negative", false, false, -1, 0),
      MakeSet("empty-user", false, true, 0, 0),
      MakeSet("excluded-full", true, false, 10, 10),
      MakeSet("excluded-empty-user", true, true, 0, 0),
      MakeSet("empty-forced", false, false, 0, 0, true),
  };
}

class BackupSetVisibilityTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::InitServiceSettings(); }
  void TearDown() override { testing_support::ReleaseServiceSettings(); }

  testing_support::ScopedBranding m_branding;
};

// Rows 0 and 2 are also used by index in the test of the pinned value, so a new row belongs at the
// end.
const struct VisibilityCase {
  bool hiddenSets;
  bool advancedFeatures;
  std::vector<std::string> shown;
} kVisibilityCases[] = {
    {false, false, {"full", "rules-only", "empty-user"}},
    {true, false, {"full", "rules-only", "empty", "negative", "empty-user", "empty-forced"}},
    {false, true, {"full", "rules-only", "empty-user", "excluded-full", "excluded-empty-user"}},
    {true,
     true,
     {"full", "rules-only", "empty", "negative", "empty-user", "excluded-full", "excluded-empty-user",
      "empty-forced"}},
};

TEST_F(BackupSetVisibilityTest, TheListShowsSetsByTheTwoOptions) {
  for (const VisibilityCase& c : kVisibilityCases) {
    SCOPED_TRACE(testing::Message() << "hidden sets " << c.hiddenSets << ", advanced " << c.advancedFeatures);
    SetShowHiddenSets(c.hiddenSets);
    SetShowAdvancedFeatures(c.advancedFeatures);
    BackupSetList sets = KindsOfSets();
    std::vector<BackupSet*> shown{&sets.back()};  // replaced, not appended to
    SelectDisplayedBackupSets(sets, shown);
    EXPECT_EQ(NamesOf(shown), c.shown);
    // The very objects of the list.
    for (BackupSet* set : shown) {
      // A copy of a set would lie outside the addresses of the list's own elements.
      EXPECT_GE(set, &sets.front());
      EXPECT_LE(set, &sets.back());
    }
  }
}

TEST_F(BackupSetVisibilityTest, HiddenSetsLoseTheirSelectionUnlessItIsForced) {
  for (const VisibilityCase& c : kVisibilityCases) {
    SCOPED_TRACE(testing::Message() << "hidden sets " << c.hiddenSets << ", advanced " << c.advancedFeatures);
    SetShowHiddenSets(c.hiddenSets);
    SetShowAdvancedFeatures(c.advancedFeatures);
    // Built anew for each case, because clearing changes the sets themselves.
    BackupSetList sets = KindsOfSets();
    ClearSelectionOfHiddenSets(sets);
    std::vector<std::string> expected = c.shown;
    // The forced set stays selected even where the list hides it. It is added only when the row
    // lacks it: with hidden sets shown it is there already, and a second one would break the
    // comparison.
    if (std::find(expected.begin(), expected.end(), "empty-forced") == expected.end())
      expected.push_back("empty-forced");
    std::vector<std::string> selected = SelectedNamesOf(sets);
    std::sort(expected.begin(), expected.end());
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, expected);
  }
}

TEST_F(BackupSetVisibilityTest, WithForcedSetsNoSelectionChanges) {
  SetShowHiddenSets(false);
  SetShowAdvancedFeatures(false);
  GetOptionsSection().SetBool("forcesets", true);
  BackupSetList sets = KindsOfSets();
  ClearSelectionOfHiddenSets(sets);
  // All sets start selected, so an equal count means that none was touched.
  EXPECT_EQ(SelectedNamesOf(sets).size(), sets.size());
}

// The list reads the options as the windows do: the user's value, and the
// remembered one while the options tab pins it.
TEST_F(BackupSetVisibilityTest, TheOptionsTabsPinnedValueDecides) {
  SetShowAdvancedFeatures(true);
  RememberShowAdvancedFeatures();
  SetShowAdvancedFeatures(false);  // only the pinned value changes
  BackupSetList sets = KindsOfSets();
  std::vector<BackupSet*> shown;
  SelectDisplayedBackupSets(sets, shown);
  // The pinned value, off, decides here although the user's own value is on. The option for hidden
  // sets is left at its default, which row 0 expects to be off.
  EXPECT_EQ(NamesOf(shown), kVisibilityCases[0].shown);
  // Called for its effect, not its value: it ends the pinning, so the next pass reads the user's
  // value again.
  static_cast<void>(GetRememberedShowAdvancedFeatures());
  SelectDisplayedBackupSets(sets, shown);
  EXPECT_EQ(NamesOf(shown), kVisibilityCases[2].shown);
}

TEST(PickLocalizedName, TheFirstTagWithANameWins) {
  const std::map<wxString, wxString> names = {{"de", "Dokumente"}, {"en", "Documents"}, {"pt-BR", "Documentos"}};
  const struct {
    std::vector<const char*> tags;
    const char* expected;
  } cases[] = {
      {{"de-DE", "de", "en"}, "Dokumente"},
      {{"en", "de"}, "Documents"},
      {{}, ""},
      {{"fr", "it"}, ""},
      {{"DE", "EN"}, ""},  // tags compare exactly
      {{"pt"}, ""},        // no fallback to or from a region
      {{"pt-BR", "en"}, "Documentos"},
  };
  for (const auto& c : cases) {
    wxArrayString tags;
    for (const char* tag : c.tags) tags.push_back(tag);
    EXPECT_EQ(PickLocalizedName(tags, names), c.expected) << wxJoin(tags, ',');
  }
  EXPECT_EQ(PickLocalizedName(wxArrayString(1, wxString("de")), {}), "");
}

}  // namespace backup_set_visibility_test
