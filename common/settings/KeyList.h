// An ordered list of encryption keys (the user's earlier keys, which older
// backups may still need), with its serialised form.
//
// The list is stored serialised as the encrypted setting
// userinfo.legacy_keys, and the encryption-setting pipe message carries it
// in the same form (all integers little-endian, unsigned 64-bit):
//
//   offset 0   count of keys n
//   offset 8   length L1 of key 1 (the parser accepts 1 to 1024)
//   offset 16  L1 bytes of key 1
//   ...        length and bytes of each further key, in list order
//
// An empty list serialises to the 8 bytes of a zero count.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <cstddef>
#include <vector>

class KeyList {
 public:
  // The longest key the parser accepts.
  static constexpr size_t kMaxKeyLength = 1024;

  void Add(const MemoryBuffer& key) { m_keys.push_back(key); }
  void Clear() { m_keys.clear(); }
  size_t GetCount() const { return m_keys.size(); }
  bool IsEmpty() const { return m_keys.empty(); }
  const MemoryBuffer& operator[](size_t index) const { return m_keys[index]; }
  std::vector<MemoryBuffer>::const_iterator begin() const { return m_keys.begin(); }
  std::vector<MemoryBuffer>::const_iterator end() const { return m_keys.end(); }

  // Replaces the buffer's content with the serialised list.
  void Serialize(MemoryBuffer& out) const;

 private:
  std::vector<MemoryBuffer> m_keys;
};

// Fills `list` from the `length` serialised bytes at `bytes`. False, with
// the list empty, for input shorter than the count, a key length of 0 or
// above kMaxKeyLength, or input that ends early; bytes after the last key
// are ignored.
[[nodiscard]] bool ParseKeyList(const void* bytes, size_t length, KeyList& list);
[[nodiscard]] inline bool ParseKeyList(const MemoryBuffer& bytes, KeyList& list) {
  return ParseKeyList(bytes.GetData(), bytes.GetDataLen(), list);
}
