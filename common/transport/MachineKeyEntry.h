// One machine's key as the servers keep it for the account, and the key
// map that the sign-in hands to the asking program.
//
// Copies of an entry share the key bytes (a MemoryBuffer handle); the
// message that carries a map keeps copies of its own.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <map>

struct MachineKeyEntry {
  wxString machineName;
  MemoryBuffer key;
};

// Machine id to its entry, ordered by id (ordinal text comparison), each id
// once.
using MachineKeyMap = std::map<wxString, MachineKeyEntry>;
