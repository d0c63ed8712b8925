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
//   first; files of equal size keep the order in which they were added.
//   Each file is its size and the index of its path in the run's file set,
//   16 bytes: the list may take every file of the selection.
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

class PrepareList {
 public:
  // A place that holds no file.
  static constexpr size_t npos = static_cast<size_t>(-1);

  // The paths of the files are those of the set, which outlives the list's
  // use and keeps its indexes meanwhile; only while the list is empty.
  void UsePaths(const RunFileSet& paths);

  // Adds the file behind the files of its size.
  void Add(int64_t size, uint32_t pathIndex);
  // Adds the files, each behind the files of its size, those of one size
  // in the order given. Takes the vector's room.
  void AddAll(std::vector<std::pair<int64_t, uint32_t>>& files);

  // The files not yet taken.
  size_t size() const { return m_left; }
  bool empty() const { return m_left == 0; }
  void clear();
  void swap(PrepareList& other) noexcept {
    std::swap(m_paths, other.m_paths);
    m_entries.swap(other.m_entries);
    std::swap(m_left, other.m_left);
  }

  // The place of the largest file not taken; npos when none is left.
  size_t First() { return NextLeft(0); }
  // The place of the largest file not taken of at most `budget` bytes;
  // npos when there is none.
  size_t FirstWithin(int64_t budget);
  int64_t SizeAt(size_t place) const { return m_entries[place].size; }
  wxString PathAt(size_t place) const { return m_paths->At(m_entries[place].pathIndex); }
  // The file at the place leaves the list; the other places stay.
  void Take(size_t place);

  // Every file not taken, in the list's order.
  void ForEach(const std::function<void(int64_t size, const wxString& path)>& visit) const;

 private:
  struct Entry {
    int64_t size;
    uint32_t pathIndex;
    // Its own place while the file is in the list; once taken, a later
    // place from which to look for the next file left (shortened as it is
    // followed, so that runs of taken files are crossed once).
    uint32_t next;
  };

  size_t NextLeft(size_t place);
  // Drops the taken files, so that the list can be added to.
  void Compact();

  const RunFileSet* m_paths = nullptr;
  std::vector<Entry> m_entries;
  size_t m_left = 0;
};

typedef std::map<wxString, wxString> SnapshotPathMap;
