// Which backup sets the configurator's set list shows, the selection of the
// sets it hides, and the display name of a network rule by language.
//
// A set is shown unless it is empty, not the user's own and hidden sets are
// not shown (showhiddensets); an excluded set (one that takes no files) is
// shown only with the advanced features (showadvancedfeatures), however
// many files it has.
#pragma once

#include "common/settings/BackupSet.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <map>
#include <vector>

// The sets of `sets` that the list shows, in their order: pointers to the
// same objects, so a change through the list reaches the configuration.
// `shown` is emptied first.
void SelectDisplayedBackupSets(BackupSetList& sets, std::vector<BackupSet*>& shown);

// Unselects every set that the list would not show, except those whose
// selection is forced (force_selection); nothing at all while the service
// manages the sets (options.forcesets).
void ClearSelectionOfHiddenSets(BackupSetList& sets);

// The name for the first language tag in `languages` that `names` holds
// exactly (tags compared as texts, no fallback from "de-DE" to "de"); the
// empty text when none is there.
wxString PickLocalizedName(const wxArrayString& languages, const std::map<wxString, wxString>& names);
