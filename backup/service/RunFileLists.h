// What the steps of one backup run hand each other about its files.
//
// - RunFileSet: every path the run considers (the selection as scanned,
//   the service's own files and the component files), the selection the
//   file states are brought in line with.
// - SetMembershipMap: for each path, the indexes of the backup sets that
//   hold it, in the order the sets were met; the source of the run's map of
//   backup sets.
// - PrepareList: the files the prepare stage encodes, by size, largest
//   first; files of equal size keep the order in which they were added (a
//   multimap inserts after its equal keys). lower_bound(budget) finds the
//   largest file that fits a budget.
// - SnapshotPathMap: live path -> the same file on the shadow copy, for the
//   files the run reads through the snapshot.
#pragma once

#include "common/foundation/StringHashSet.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

typedef StringHashSet RunFileSet;
typedef std::map<wxString, std::vector<uint16_t>> SetMembershipMap;
typedef std::multimap<int64_t, wxString, std::greater<int64_t>> PrepareList;
typedef std::map<wxString, wxString> SnapshotPathMap;
