/*
 * Keeps which backup sets hold a path and which files wait to be prepared, in flat vectors that
 * refer to a path by its index. In the membership map a new path goes into m_paths and m_firstSet
 * together, so one index serves both. The prepare list is sorted by falling size; Take only
 * redirects an entry's next, and the lookups follow these links to an entry that points at itself.
 * Taken entries go at the next Add or AddAll, which renumbers the places, so a place obtained
 * earlier must not be used after either.
 */
#include "backup/run/RunFileLists.h"

#include "platform/invariants.h"

#include <algorithm>

namespace {

// The set index fills the low 16 bits, so two different pairs can't share a key: path 3 with set 2
// gives 3 * 65536 + 2 = 196610.
uint64_t MoreSetKey(size_t pathIndex, uint16_t setIndex) {
  return (static_cast<uint64_t>(pathIndex) << 16) | setIndex;
}

}  // namespace

void SetMembershipMap::Add(const wxString& path) {
  if (m_paths.Insert(path).second) m_firstSet.push_back(kNoSet);
}

void SetMembershipMap::Add(const wxString& path, uint16_t setIndex) {
  const auto [index, added] = m_paths.Insert(path);
  if (added) {
    m_firstSet.push_back(setIndex);
    return;
  }
  // The path was added without a set, so this one takes the free first slot and needs no entry in
  // m_moreSets.
  if (m_firstSet[index] == kNoSet) {
    m_firstSet[index] = setIndex;
    return;
  }
  if (m_firstSet[index] == setIndex) return;
  if (m_moreSetKeys.insert(MoreSetKey(index, setIndex)).second)
    m_moreSets.emplace_back(static_cast<uint32_t>(index), setIndex);
}

void SetMembershipMap::clear() {
  m_paths.clear();
  m_firstSet.clear();
  m_firstSet.shrink_to_fit();
  m_moreSets.clear();
  m_moreSets.shrink_to_fit();
  m_moreSetKeys.clear();
}

void SetMembershipMap::ForEachInPathOrder(
    const std::function<void(const wxString& path, const std::vector<uint16_t>& sets)>& visit) const {
  // The further sets by path, each path's in the order met.
  std::vector<std::pair<uint32_t, uint16_t>> more = m_moreSets;
  // Stable, because a path's further sets must stay in the order met; sorting by index lets each
  // path's run be found by binary search.
  std::stable_sort(more.begin(), more.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint16_t> sets;
  for (const uint32_t index : m_paths.SortedIndexes()) {
    sets.clear();
    if (m_firstSet[index] != kNoSet) sets.push_back(static_cast<uint16_t>(m_firstSet[index]));
    auto further = std::lower_bound(more.begin(), more.end(), index,
                                    [](const auto& entry, uint32_t value) { return entry.first < value; });
    for (; further != more.end() && further->first == index; ++further) sets.push_back(further->second);
    visit(m_paths.At(index), sets);
  }
}

void PrepareList::UsePaths(const RunFileSet& paths) {
  if (m_paths == &paths) return;
  NB_INVARIANT(m_entries.empty(), "a prepare list's files keep the paths they were added with");
  m_paths = &paths;
}

void PrepareList::Compact() {
  if (m_left == m_entries.size()) return;
  size_t kept = 0;
  for (size_t place = 0; place < m_entries.size(); ++place) {
    if (m_entries[place].next != place) continue;
    m_entries[kept] = m_entries[place];
    m_entries[kept].next = static_cast<uint32_t>(kept);
    ++kept;
  }
  m_entries.resize(kept);
}

void PrepareList::Add(int64_t size, uint32_t pathIndex) {
  Compact();
  // Finds the first smaller file: adding 5 to 9, 5, 5, 2 gives place 3, behind its equals.
  const auto place = std::upper_bound(m_entries.begin(), m_entries.end(), size,
                                      [](int64_t value, const Entry& entry) { return value > entry.size; });
  const size_t at = static_cast<size_t>(place - m_entries.begin());
  m_entries.insert(place, Entry{size, pathIndex, 0});
  for (size_t moved = at; moved < m_entries.size(); ++moved) m_entries[moved].next = static_cast<uint32_t>(moved);
  ++m_left;
}

void PrepareList::AddAll(std::vector<std::pair<int64_t, uint32_t>>& files) {
  Compact();
  m_entries.reserve(m_entries.size() + files.size());
  for (const auto& [size, pathIndex] : files) m_entries.push_back(Entry{size, pathIndex, 0});
  // Gives the caller's memory back before the sort, which may need a buffer of its own.
  std::vector<std::pair<int64_t, uint32_t>>().swap(files);
  // Stable: the files already there stay before the new ones of their
  // size, and the new ones keep the order given.
  std::stable_sort(m_entries.begin(), m_entries.end(),
                   [](const Entry& a, const Entry& b) { return a.size > b.size; });
  for (size_t place = 0; place < m_entries.size(); ++place) m_entries[place].next = static_cast<uint32_t>(place);
  m_left = m_entries.size();
}

void PrepareList::clear() {
  std::vector<Entry>().swap(m_entries);
  m_left = 0;
}

// With places 0 and 1 taken, their links lead 0 to 1 to 2; the call returns 2 and lets both point
// straight at it. Links only lead forward, so the walk ends, at the latest one past the last
// entry, which becomes npos.
size_t PrepareList::NextLeft(size_t place) {
  size_t found = place;
  while (found < m_entries.size() && m_entries[found].next != found) found = m_entries[found].next;
  // Every taken file crossed now points at the one found.
  while (place < found && place < m_entries.size()) {
    const size_t next = m_entries[place].next;
    m_entries[place].next = static_cast<uint32_t>(found);
    place = next;
  }
  return found < m_entries.size() ? found : npos;
}

// The search counts taken files too, since they keep their size and place: a budget of 6 in 9, 5,
// 5, 2 lands on place 1, and NextLeft moves on if that one is gone.
size_t PrepareList::FirstWithin(int64_t budget) {
  const auto place = std::lower_bound(m_entries.begin(), m_entries.end(), budget,
                                      [](const Entry& entry, int64_t value) { return entry.size > value; });
  return NextLeft(static_cast<size_t>(place - m_entries.begin()));
}

void PrepareList::Take(size_t place) {
  NB_INVARIANT(m_entries[place].next == place, "a file leaves the prepare list once");
  m_entries[place].next = static_cast<uint32_t>(place + 1);
  --m_left;
}

void PrepareList::ForEach(const std::function<void(int64_t size, const wxString& path)>& visit) const {
  for (size_t place = 0; place < m_entries.size(); ++place) {
    if (m_entries[place].next == place) visit(m_entries[place].size, m_paths->At(m_entries[place].pathIndex));
  }
}
