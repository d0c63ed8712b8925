#include "backup/run/RunFileLists.h"

#include <algorithm>

namespace {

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
