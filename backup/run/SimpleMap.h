// The map of a run's backup sets, "simple.map" in the data directory: which
// sets the run backed up and, for every file it considered, the sets that
// hold it. The run sends it last with its own files, without cipher, so
// that a browser or a restore of the account can group files by set
// without the user's key; the run deletes the local copy at its end.
//
// Format (UTF-8, each line ended by a single line feed):
//   "CATEGORIES\n"
//   "<set row id>:<type hex>|<display name>\n"   per selected, not excluded
//                                                set, in configuration order
//   "\nFILES\n"
//   "<path>|<id>,<id>...\n"                      per file of the membership,
//                                                in the map's path order
// Type 1 is an ordinary set, 3 a set whose system-state selection names
// components of the run's snapshot, 7 such a set when one of its writers
// failed. Names are written as they are: a reader splits a category line at
// its first '|' and takes the rest of the line as the name.
#pragma once

#include "backup/run/RunFileLists.h"

#include <wx/string.h>

class BackupSet;
class ConfigurationStore;
class VssSession;

// Set types of the map.
constexpr unsigned kSetMapOrdinarySet = 1;
constexpr unsigned kSetMapSnapshotSet = 3;
constexpr unsigned kSetMapFailedSnapshotSet = 7;

// The set's name for the install language: the exact language, else its
// part before the first "-", else the set's own name.
wxString SetDisplayName(const BackupSet& set, const wxString& installLanguage);

// The map's bytes for the configuration's sets and the membership (set
// indexes into the configuration's list); session null without a snapshot.
std::string FormatSimpleMap(const ConfigurationStore& configuration, const SetMembershipMap& membership,
                            VssSession* session);

// Writes the map over any earlier one. A file that can't be created is
// logged ("Failed to create simple.map") and the run goes on without it.
void WriteSimpleMap(const ConfigurationStore& configuration, const SetMembershipMap& membership,
                    VssSession* session);
