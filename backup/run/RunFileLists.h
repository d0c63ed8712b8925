// What the steps of one backup run hand each other about its files.
//
// - RunFileSet: every path the run considers (the selection as scanned,
//   the service's own files and the component files), the selection the
//   file states are brought in line with. Each path is kept once, compactly
//   (CompactPathSet): a run may consider millions of files.
// - SetMembershipMap: for each path, the indexes of the backup sets that
//   hold it, in the order the sets were met; the source of the run's map of
//   backup sets, visited in path order. The path is kept once and, for the
//   usual file of one set, its index beside it.
// - PrepareList: the files the prepare stage encodes, by size, largest
//   first; files of equal size keep the order in which they were added (a
//   multimap inserts after its equal keys). lower_bound(budget) finds the
//   largest file that fits a budget.
// - SnapshotPathMap: live path -> the same file on the shadow copy, for the
//   files the run reads through the snapshot.
#pragma once

#include "common/foundation/PathStorage.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

typedef CompactPathSet RunFileSet;

class SetMembershipMap {
 public:
  // The path, with no set unless it has one already.
  void Add(const wxString& path);
  // The set's index at the end of the path's list unless it is there.
  void Add(const wxString& path, uint16_t setIndex);

  size_t size() const { return m_paths.size(); }
  bool empty() const { return m_paths.empty(); }
  void clear();

  // Every path with its sets, in path order (wxString's <).
  void ForEachInPathOrder(const std::function<void(const wxString& path, const std::vector<uint16_t>& sets)>& visit)
      const;

 private:
  static constexpr uint32_t kNoSet = UINT32_MAX;

  CompactPathSet m_paths;
  std::vector<uint32_t> m_firstSet;  // by path index; kNoSet while it has none
  // Each further (path index, set) in the order met, and their keys for the
  // test of presence.
  std::vector<std::pair<uint32_t, uint16_t>> m_moreSets;
  std::unordered_set<uint64_t> m_moreSetKeys;
};
typedef std::multimap<int64_t, wxString, std::greater<int64_t>> PrepareList;
typedef std::map<wxString, wxString> SnapshotPathMap;
