#include "uicommon/BackupSetVisibility.h"

#include "uicommon/UiSettings.h"

namespace {

// The two options that decide, read once per pass so that every set of one
// list is judged alike.
struct SetListVisibility {
  bool showHiddenSets;
  bool showAdvancedFeatures;
};

SetListVisibility ReadSetListVisibility() {
  return SetListVisibility{GetShowHiddenSets(), GetShowAdvancedFeatures()};
}

// A set is empty while both of its estimates (the counts the list adds up
// for the set) are below one.
bool IsEmptySet(const BackupSet& set) { return set.selectedBytes < 1 && set.ruleBytes < 1; }

bool IsSetShown(const BackupSet& set, const SetListVisibility& visibility) {
  if (set.excluded) return visibility.showAdvancedFeatures;
  return !(IsEmptySet(set) && !set.user && !visibility.showHiddenSets);
}

}  // namespace

void SelectDisplayedBackupSets(BackupSetList& sets, std::vector<BackupSet*>& shown) {
  shown.clear();
  const SetListVisibility visibility = ReadSetListVisibility();
  for (BackupSet& set : sets)
    if (IsSetShown(set, visibility)) shown.push_back(&set);
}

void ClearSelectionOfHiddenSets(BackupSetList& sets) {
  if (GetForceSets()) return;
  const SetListVisibility visibility = ReadSetListVisibility();
  for (BackupSet& set : sets)
    if (!set.force_selection && !IsSetShown(set, visibility)) set.selected = false;
}

wxString PickLocalizedName(const wxArrayString& languages, const std::map<wxString, wxString>& names) {
  for (const wxString& language : languages) {
    const auto name = names.find(language);
    if (name != names.end()) return name->second;
  }
  return wxString();
}
