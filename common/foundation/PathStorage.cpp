/*
 * Keeps paths as compact bytes packed into large blocks instead of as separate strings. The list
 * stores each path as a length prefix plus its bytes and remembers a pointer to it; the set puts a
 * hash table over such a list, whose slots hold list index plus one, with 0 for empty. Strings
 * pass through AppendPathBytes into a per-thread buffer before they are stored or looked up, and
 * PathFromBytes turns bytes back. Comparison is by exact bytes, so case matters here. Erasing only
 * marks an entry, which keeps the other indexes and the probe chains intact.
 */
#include "common/foundation/PathStorage.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

// Bytes are copied into blocks of this size; a path longer than a quarter
// of it gets a block of its own, so little room is wasted at a block's end.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kOwnBlockAbove = kBlockSize / 4;

// The length in front of each path's bytes: 7 bits a byte, low bits first,
// the top bit set on every byte but the last.
size_t LengthPrefixSize(size_t length) {
  // Must agree with the loop in Store that writes the prefix: lengths up to 127 take one byte, 300
  // takes two (0xAC, 0x02).
  size_t size = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++size;
  }
  return size;
}

// The view points into the entry's block, so it lasts only as long as that block. For 0xAC, 0x02
// the length is 44 | (2 << 7) = 300.
std::string_view ReadEntry(const char* entry) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(entry);
  size_t length = 0;
  int shift = 0;
  while (*p & 0x80) {
    length |= static_cast<size_t>(*p & 0x7F) << shift;
    shift += 7;
    ++p;
  }
  length |= static_cast<size_t>(*p) << shift;
  ++p;
  return std::string_view(reinterpret_cast<const char*>(p), length);
}

size_t HashOf(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

// The scratch buffers of one thread's lookups and conversions.
std::string& KeyBuffer() {
  // The next call on the same thread empties this buffer, so a caller must be done with its bytes
  // before anything else asks for it.
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

// Follows the UTF-8 bit pattern but extends it to seven bytes, so that every 32-bit value,
// unpaired surrogates included, has an encoding and comes back unchanged. For example 0xE9 becomes
// 0xC3 0xA9. Appends to out without clearing it.
void AppendPathBytes(const wxString& path, std::string& out) {
  const wchar_t* characters = path.wc_str();
  const size_t length = path.length();
  out.reserve(out.size() + length);
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = static_cast<uint32_t>(characters[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // The lead byte's marker bits and the count of continuation bytes.
    unsigned char lead;
    int continuations;
    if (c < 0x800) {
      lead = 0xC0;
      continuations = 1;
    } else if (c < 0x10000) {
      lead = 0xE0;
      continuations = 2;
    } else if (c < 0x200000) {
      lead = 0xF0;
      continuations = 3;
    } else if (c < 0x4000000) {
      lead = 0xF8;
      continuations = 4;
    } else if (c < 0x80000000u) {
      lead = 0xFC;
      continuations = 5;
    } else {
      lead = 0xFE;
      continuations = 6;
    }
    // Six continuation bytes mean a shift by 36, which is undefined on a 32-bit value.
    const uint64_t value = c;
    out += static_cast<char>(lead | static_cast<unsigned char>(value >> (6 * continuations)));
    for (int k = continuations - 1; k >= 0; --k) {
      out += static_cast<char>(0x80 | ((value >> (6 * k)) & 0x3F));
    }
  }
}

// Inverse of AppendPathBytes. Malformed input does not fail: a bad lead byte or an incomplete
// sequence yields one U+FFFD, and decoding resumes at the very next byte, so 0xC3 0x41 gives
// U+FFFD and then 'A'.
wxString PathFromBytes(std::string_view bytes) {
  thread_local std::wstring characters;
  characters.clear();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p++;
    if (lead < 0x80) {
      characters += static_cast<wchar_t>(lead);
      continue;
    }
    int continuations;
    uint64_t value;
    if ((lead & 0xE0) == 0xC0) {
      continuations = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      continuations = 2;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      continuations = 3;
      value = lead & 0x07;
    } else if ((lead & 0xFC) == 0xF8) {
      continuations = 4;
      value = lead & 0x03;
    } else if ((lead & 0xFE) == 0xFC) {
      continuations = 5;
      value = lead & 0x01;
    } else if (lead == 0xFE) {
      continuations = 6;
      value = 0;
    } else {
      characters += static_cast<wchar_t>(0xFFFD);
      continue;
    }
    // The sequence is checked in full before p moves; the length test comes first so that p[k]
    // stays within the bytes.
    bool complete = end - p >= continuations;
    for (int k = 0; complete && k < continuations; ++k) complete = (p[k] & 0xC0) == 0x80;
    if (!complete) {
      characters += static_cast<wchar_t>(0xFFFD);
      continue;
    }
    for (int k = 0; k < continuations; ++k) value = (value << 6) | (*p++ & 0x3F);
    characters += static_cast<wchar_t>(static_cast<uint32_t>(value));
  }
  return wxString(characters.data(), characters.size());
}

// --- CompactPathList ------------------------------------------------------------------

CompactPathList::CompactPathList(std::initializer_list<wxString> paths) {
  reserve(paths.size());
  for (const wxString& path : paths) push_back(path);
}

CompactPathList::CompactPathList(const CompactPathList& other) : CompactPathList() { *this = other; }

// Entries are pointers into the blocks of their own list, so the bytes are stored anew rather than
// the pointers copied.
CompactPathList& CompactPathList::operator=(const CompactPathList& other) {
  if (this == &other) return *this;
  clear();
  reserve(other.size());
  for (size_t i = 0; i < other.size(); ++i) PushBytes(other.Bytes(i));
  return *this;
}

size_t CompactPathList::push_back(const wxString& path) {
  std::string& bytes = KeyBuffer();
  AppendPathBytes(path, bytes);
  return PushBytes(bytes);
}

size_t CompactPathList::PushBytes(std::string_view bytes) {
  m_entries.push_back(Store(bytes));
  return m_entries.size() - 1;
}

// Writes prefix and bytes and returns where they start. Blocks are never resized or moved, so
// earlier entries stay valid while the list grows.
const char* CompactPathList::Store(std::string_view bytes) {
  const size_t prefix = LengthPrefixSize(bytes.size());
  const size_t needed = prefix + bytes.size();
  char* target;
  if (needed > kOwnBlockAbove) {
    // A block of its own; the current block stays the one filled.
    m_blocks.emplace_back(new char[needed]);
    target = m_blocks.back().get();
  } else {
    // What is left of the previous block is abandoned; that is less than 16384 bytes, since larger
    // entries took the other branch.
    if (needed > m_freeSize) {
      m_blocks.emplace_back(new char[kBlockSize]);
      m_free = m_blocks.back().get();
      m_freeSize = kBlockSize;
    }
    target = m_free;
    m_free += needed;
    m_freeSize -= needed;
  }
  char* p = target;
  size_t length = bytes.size();
  while (length >= 0x80) {
    *p++ = static_cast<char>(0x80 | (length & 0x7F));
    length >>= 7;
  }
  *p++ = static_cast<char>(length);
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return target;
}

// Ends the life of every view taken from Bytes. The free pointer must be reset with the blocks, or
// the next Store would write into released memory.
void CompactPathList::clear() {
  m_entries.clear();
  m_entries.shrink_to_fit();
  m_blocks.clear();
  m_free = nullptr;
  m_freeSize = 0;
}

std::string_view CompactPathList::Bytes(size_t index) const { return ReadEntry(m_entries[index]); }

bool CompactPathList::operator==(const CompactPathList& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if (Bytes(i) != other.Bytes(i)) return false;
  }
  return true;
}

// --- CompactPathSet ---------------------------------------------------------------

CompactPathSet::CompactPathSet(std::initializer_list<wxString> paths) {
  reserve(paths.size());
  for (const wxString& path : paths) insert(path);
}

CompactPathSet::CompactPathSet(const CompactPathSet& other) : CompactPathSet() { *this = other; }

CompactPathSet& CompactPathSet::operator=(const CompactPathSet& other) {
  if (this == &other) return *this;
  clear();
  reserve(other.size());
  // Only live paths are carried over, so the copy is renumbered: if 0 and 2 are live in the
  // source, they become 0 and 1 here.
  for (size_t i = 0; i < other.IndexEnd(); ++i) {
    if (other.IsLive(i)) InsertBytes(other.BytesAt(i));
  }
  return *this;
}

// Linear probing that returns the slot holding the bytes or the first empty one. The slot count
// must be a nonzero power of two for the mask to work, and one slot must be empty or a search for
// an absent path would never end. An erased path still matches here; callers check the flag.
size_t CompactPathSet::SlotOf(std::string_view bytes, size_t hash) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = m_slots[slot];
    if (held == 0 || m_paths.Bytes(held - 1) == bytes) return slot;
  }
}

// Erased entries are placed again too, so that inserting such a path later finds its old index.
// Stored paths are distinct, so no bytes need comparing.
void CompactPathSet::Grow() {
  const size_t count = m_slots.empty() ? 16 : m_slots.size() * 2;
  m_slots.assign(count, 0);
  const size_t mask = count - 1;
  for (size_t index = 0; index < m_paths.size(); ++index) {
    size_t slot = HashOf(m_paths.Bytes(index)) & mask;
    while (m_slots[slot] != 0) slot = (slot + 1) & mask;
    m_slots[slot] = static_cast<uint32_t>(index + 1);
  }
}

// Keeps the table at most three quarters full: 12 paths fit 16 slots, 13 need 32. It never shrinks
// the table.
void CompactPathSet::reserve(size_t count) {
  m_paths.reserve(count);
  m_erased.reserve(count);
  size_t slots = m_slots.empty() ? 16 : m_slots.size();
  while (count * 4 > slots * 3) slots *= 2;
  if (slots > m_slots.size()) {
    // Grow doubles from the current count: start it one step lower.
    m_slots.resize(slots / 2);
    Grow();
  }
}

std::pair<size_t, bool> CompactPathSet::Insert(const wxString& path) {
  std::string& bytes = KeyBuffer();
  AppendPathBytes(path, bytes);
  return InsertBytes(bytes);
}

// Returns the path's index and whether it became live through this call. Growth has to come before
// SlotOf, because it moves slots, and it also creates the first 16 when the table is empty. Erased
// entries count towards the load, as they still occupy slots.
std::pair<size_t, bool> CompactPathSet::InsertBytes(std::string_view bytes) {
  if ((m_paths.size() + 1) * 4 > m_slots.size() * 3) Grow();
  // Slots hold index plus one in 32 bits, so the index has to leave room for that.
  if (m_paths.size() >= UINT32_MAX - 1) throw std::length_error("CompactPathSet: too many paths");
  const size_t slot = SlotOf(bytes, HashOf(bytes));
  if (m_slots[slot] != 0) {
    const size_t index = m_slots[slot] - 1;
    if (!m_erased[index]) return {index, false};
    // A path erased earlier is revived under its old index without storing its bytes again.
    m_erased[index] = false;
    ++m_live;
    return {index, true};
  }
  const size_t index = m_paths.PushBytes(bytes);
  m_erased.push_back(false);
  m_slots[slot] = static_cast<uint32_t>(index + 1);
  ++m_live;
  return {index, true};
}

size_t CompactPathSet::Find(const wxString& path) const {
  if (m_live == 0) return npos;
  std::string& bytes = KeyBuffer();
  AppendPathBytes(path, bytes);
  return FindBytes(bytes);
}

size_t CompactPathSet::FindBytes(std::string_view bytes) const {
  // Also keeps SlotOf away from an empty table, where there is no slot to probe.
  if (m_live == 0) return npos;
  const uint32_t held = m_slots[SlotOf(bytes, HashOf(bytes))];
  if (held == 0 || m_erased[held - 1]) return npos;
  return held - 1;
}

// The slot stays occupied because emptying it would cut off paths that were probed past it. The
// bytes stay as well until clear or reassignment.
size_t CompactPathSet::erase(const wxString& path) {
  const size_t index = Find(path);
  if (index == npos) return 0;
  m_erased[index] = true;
  --m_live;
  return 1;
}

void CompactPathSet::clear() {
  m_paths.clear();
  m_erased.clear();
  m_erased.shrink_to_fit();
  m_slots.clear();
  m_slots.shrink_to_fit();
  m_live = 0;
}

// Sorts by unsigned byte value, which for this encoding is the order of character values: "Zeta"
// comes before "alpha".
std::vector<uint32_t> CompactPathSet::SortedIndexes() const {
  std::vector<uint32_t> order;
  order.reserve(m_live);
  for (size_t index = 0; index < IndexEnd(); ++index) {
    if (IsLive(index)) order.push_back(static_cast<uint32_t>(index));
  }
  std::sort(order.begin(), order.end(),
            [this](uint32_t a, uint32_t b) { return m_paths.Bytes(a) < m_paths.Bytes(b); });
  return order;
}

// Insertion order and erased entries play no part. With equal live counts and no duplicates within
// a set, checking one direction is enough.
bool CompactPathSet::operator==(const CompactPathSet& other) const {
  if (size() != other.size()) return false;
  for (size_t index = 0; index < IndexEnd(); ++index) {
    if (IsLive(index) && other.FindBytes(BytesAt(index)) == npos) return false;
  }
  return true;
}
