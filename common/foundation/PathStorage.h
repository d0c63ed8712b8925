// Compact storage for the many paths of a backup run: the run's file set,
// the scan cache's lists, the file states' lists and the manifest's names
// each hold one entry per file, and a million files is common.
//
// A wxString of this build keeps 4 bytes a character plus its own object
// and heap block, about 160 bytes for a path of 25 characters; a hash set
// or tree of them adds a node per path. Here each path is kept once as its
// bytes (UTF-8, see AppendPathBytes) in large shared blocks, and a list or
// set refers to it by a pointer, about 35 bytes for the same path. Paths
// come out as wxString values made on demand, so a caller that holds one
// for long keeps a copy of its own.
//
// - CompactPathList: paths in the order added, duplicates kept.
// - CompactPathSet: each path once, found by exact, case-sensitive match; it
//   iterates in the order the paths were first added.
//
// Both are safe to read from several threads at once while nothing
// changes them.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

static_assert(wxUSE_UNICODE_WCHAR, "the path storage expects wxString to hold wchar_t");

// Appends the path's characters to `out` as UTF-8, lone surrogates encoded
// like any other value (so nothing is lost or merged) and a value beyond
// 0x7FFFFFFF in a seven-byte form. For texts of characters up to
// 0x7FFFFFFF the bytes of two texts order as the texts do (wxString's <).
void AppendPathBytes(const wxString& path, std::string& out);
// The text whose bytes these are; malformed bytes become U+FFFD each.
wxString PathFromBytes(std::string_view bytes);

// Paths in the order they were added.
class CompactPathList {
 public:
  class const_iterator;
  using iterator = const_iterator;
  using value_type = wxString;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = wxString;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = wxString;

    const_iterator(const CompactPathList* list, size_t index) : m_list(list), m_index(index) {}
    wxString operator*() const { return (*m_list)[m_index]; }
    const_iterator& operator++() {
      ++m_index;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return m_index == other.m_index; }
    bool operator!=(const const_iterator& other) const { return m_index != other.m_index; }

   private:
    const CompactPathList* m_list;
    size_t m_index;
  };

  CompactPathList() = default;
  CompactPathList(std::initializer_list<wxString> paths);
  CompactPathList(const CompactPathList& other);
  CompactPathList& operator=(const CompactPathList& other);
  CompactPathList(CompactPathList&& other) noexcept = default;
  CompactPathList& operator=(CompactPathList&& other) noexcept = default;

  // Adds the path at the end; its index.
  size_t push_back(const wxString& path);
  size_t PushBytes(std::string_view bytes);

  size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  // Room for this many entries in all (their bytes come in blocks anyway).
  void reserve(size_t count) { m_entries.reserve(count); }
  void clear();
  // Gives back the entry table's unused room.
  void shrink_to_fit() { m_entries.shrink_to_fit(); }

  wxString operator[](size_t index) const { return PathFromBytes(Bytes(index)); }
  std::string_view Bytes(size_t index) const;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // The same paths in the same order.
  bool operator==(const CompactPathList& other) const;
  bool operator!=(const CompactPathList& other) const { return !(*this == other); }

 private:
  // Copies the bytes, behind their length, into the blocks.
  const char* Store(std::string_view bytes);

  std::vector<std::unique_ptr<char[]>> m_blocks;
  char* m_free = nullptr;  // the current block's unused room
  size_t m_freeSize = 0;
  std::vector<const char*> m_entries;
};

// Each path once.
class CompactPathSet {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  class const_iterator;
  using iterator = const_iterator;
  using value_type = wxString;

  // Visits the live entries in index order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = wxString;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = wxString;

    const_iterator(const CompactPathSet* set, size_t index) : m_set(set), m_index(index) { SkipErased(); }
    wxString operator*() const { return m_set->At(m_index); }
    const_iterator& operator++() {
      ++m_index;
      SkipErased();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return m_index == other.m_index; }
    bool operator!=(const const_iterator& other) const { return m_index != other.m_index; }
    // The entry's index (see At).
    size_t Index() const { return m_index; }

   private:
    void SkipErased() {
      while (m_index < m_set->IndexEnd() && !m_set->IsLive(m_index)) ++m_index;
    }
    const CompactPathSet* m_set;
    size_t m_index;
  };

  CompactPathSet() = default;
  CompactPathSet(std::initializer_list<wxString> paths);
  CompactPathSet(const CompactPathSet& other);
  CompactPathSet& operator=(const CompactPathSet& other);
  CompactPathSet(CompactPathSet&& other) noexcept = default;
  CompactPathSet& operator=(CompactPathSet&& other) noexcept = default;

  // Adds the path unless present; true when it was added.
  bool insert(const wxString& path) { return Insert(path).second; }
  template <typename Iterator>
  void insert(Iterator first, Iterator last) {
    for (; first != last; ++first) insert(*first);
  }
  // The path's index and whether it was added now. An erased path added
  // again gets its old index back.
  std::pair<size_t, bool> Insert(const wxString& path);
  std::pair<size_t, bool> InsertBytes(std::string_view bytes);

  size_t count(const wxString& path) const { return Find(path) == npos ? 0 : 1; }
  // The path's index, npos when absent.
  size_t Find(const wxString& path) const;
  size_t FindBytes(std::string_view bytes) const;
  // 1 when the path was present.
  size_t erase(const wxString& path);

  size_t size() const { return m_live; }
  bool empty() const { return m_live == 0; }
  void reserve(size_t count);
  void clear();

  // Indexes run from 0 to IndexEnd(); an erased path's index is not live.
  size_t IndexEnd() const { return m_paths.size(); }
  bool IsLive(size_t index) const { return !m_erased[index]; }
  wxString At(size_t index) const { return m_paths[index]; }
  std::string_view BytesAt(size_t index) const { return m_paths.Bytes(index); }
  // The live indexes, ordered by their paths (wxString's order).
  std::vector<uint32_t> SortedIndexes() const;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, IndexEnd()); }

  // The same paths, in whatever order.
  bool operator==(const CompactPathSet& other) const;
  bool operator!=(const CompactPathSet& other) const { return !(*this == other); }

 private:
  // The slot that holds the bytes' index, or the empty slot where it would go.
  size_t SlotOf(std::string_view bytes, size_t hash) const;
  void Grow();

  CompactPathList m_paths;
  std::vector<bool> m_erased;
  // Open addressing, linear probing: index + 1, 0 for an empty slot. The
  // count is a power of two, at most three quarters used.
  std::vector<uint32_t> m_slots;
  size_t m_live = 0;
};
