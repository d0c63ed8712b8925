// One machine of the account's machine list, and the list ordered by name.
//
// The servers send the list; the third text and the flag are passed on to
// the user interface unchanged.
#pragma once

#include <wx/string.h>

#include <vector>

struct MachineListEntry {
  wxString machineId;
  wxString name;
  wxString third;
  bool flag = false;
};

// Entries ordered by name (ordinal text comparison). Equal names are all
// kept, in the order they arrived.
using MachineList = std::vector<MachineListEntry>;

// Inserts the entry by its name, after every entry whose name is not
// greater, so entries of one name keep their order of arrival.
void InsertMachineListEntry(MachineList& list, const MachineListEntry& entry);
