// Backup sets, and the scans that find the files they take.
//
// A BackupSet is one named set of the configuration: its identity, names by
// language, flags, rules and two selections, one of files and folders and
// one of system-state (volume shadow copy) components, whose paths begin
// with "VSS\". The configuration store holds the sets in its list by value.
//
// The scans that record the files the sets take in the scan cache are in
// common/state/BackupSetScan.h.
#pragma once

#include "common/foundation/StringHashSet.h"
#include "common/foundation/PathSet.h"
#include "common/settings/BackupSetRule.h"
#include "common/settings/SelectionTree.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <map>
#include <vector>

class StatMachine;

// A folder row of the configuration that is not simply its own one path
// (it holds a path macro, or named nothing that could be found when it was
// loaded): the row's text, the state its row gave, and the paths it expanded
// to. Saving writes the row back in place of those paths while each of them
// is still selected (or still not) as loaded and the row would rebuild the
// same selection, so the pattern keeps following the users and folders it
// names.
struct FolderPattern {
  wxString pattern;
  int32_t state = 0;
  wxArrayString paths;
};
typedef std::vector<FolderPattern> FolderPatternList;

class BackupSet {
 public:
  // A set of no name with empty selections, not stored yet (id -1).
  BackupSet();
  BackupSet(const wxString& name, const std::map<wxString, wxString>& names, const wxString& guid,
            const BackupSetRuleArray& rules, const SelectionTree& fileSelection, const SelectionTree& vssSelection,
            bool user, bool selected, bool excluded, bool force_rules, bool force_selection, bool local_policy,
            int64_t id);
  BackupSet(const BackupSet& other);
  BackupSet& operator=(const BackupSet& other);
  ~BackupSet();

  // The path's state in the file selection is selected or inheriting.
  bool IsSelected(const wxString& path) const;
  // Selected, taken by the rules, and no system exclusion; in this order,
  // stopping at the first no.
  bool IncludesFile(const wxString& path, StatMachine* provider) const;
  // Sets the state in the VSS selection for a path that begins with "VSS\"
  // (exact case), else in the file selection.
  void AddPath(const wxString& path, int32_t state);

  wxString guid;                        // lower-case 8-4-4-4-12 without braces, from set definitions
  wxString name;
  std::map<wxString, wxString> names;   // language -> name
  BackupSetRuleArray rules;
  SelectionTree fileSelection;          // files and folders
  SelectionTree vssSelection;           // "VSS\" components
  bool selected = false;
  bool excluded = false;                // takes no files in a set scan
  bool user = false;
  bool force_rules = false;
  bool force_selection = false;
  bool local_policy = false;
  // The configurator's size estimate; its set list shows the sum.
  int64_t selectedBytes = 0;
  int64_t ruleBytes = 0;
  int64_t id = -1;                      // the sets row id; -1 until stored
  // Filled by the configurator's estimate; the service leaves them empty.
  StringHashSet estimatedPaths;
  wxArrayString estimatedFiles;
  // The macro folder rows the file selection was expanded from.
  FolderPatternList folderPatterns;
};

typedef std::vector<BackupSet> BackupSetList;
