/*
 * Keeps a machine list sorted by binary search on each insertion, which needs a list already in
 * order.
 */
#include "common/transport/MachineListEntry.h"

#include <algorithm>

void InsertMachineListEntry(MachineList& list, const MachineListEntry& entry) {
  const auto position = std::upper_bound(
      list.begin(), list.end(), entry,
      [](const MachineListEntry& a, const MachineListEntry& b) { return a.name.compare(b.name) < 0; });
  list.insert(position, entry);
}
