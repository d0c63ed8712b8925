// Backup sets: one named set of the configuration with its selections and
// rules.
#include "common/settings/BackupSet.h"

#include "common/settings/SystemExclusions.h"

// --- BackupSet -----------------------------------------------------------------

// The selections of a new set hold no shell folder and count children on
// disk, as those of a set read from a definition file do.
BackupSet::BackupSet() : fileSelection(false, nullptr, false), vssSelection(false, nullptr, false) {}

BackupSet::BackupSet(const wxString& name, const std::map<wxString, wxString>& names, const wxString& guid,
                     const BackupSetRuleArray& rules, const SelectionTree& fileSelection,
                     const SelectionTree& vssSelection, bool user, bool selected, bool excluded, bool force_rules,
                     bool force_selection, bool local_policy, int64_t id)
    : guid(guid),
      name(name),
      names(names),
      rules(rules),
      fileSelection(fileSelection),
      vssSelection(vssSelection),
      selected(selected),
      excluded(excluded),
      user(user),
      force_rules(force_rules),
      force_selection(force_selection),
      local_policy(local_policy),
      id(id) {}

BackupSet::BackupSet(const BackupSet& other) = default;

BackupSet& BackupSet::operator=(const BackupSet& other) = default;

BackupSet::~BackupSet() = default;

bool BackupSet::IsSelected(const wxString& path) const { return IsIncludedState(fileSelection.GetState(path)); }

bool BackupSet::IncludesFile(const wxString& path, StatMachine* provider) const {
  return IsSelected(path) && rules.Matches(path, provider) && !IsSystemExclusion(path);
}

void BackupSet::AddPath(const wxString& path, int32_t state) {
  SelectionTree& selection = path.StartsWith(L"VSS\\") ? vssSelection : fileSelection;
  selection.SetState(path, state, SelectionChildList(), true);
}
