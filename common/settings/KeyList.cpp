#include "common/settings/KeyList.h"

#include "common/foundation/BinaryReader.h"
#include "common/foundation/ByteOrder.h"

#include <cstdint>

namespace {

// Reads every key; throws BinaryReader::InputPastEndException when the
// input ends early, and returns false for a length out of range.
bool ReadKeys(BinaryReader& reader, KeyList& list) {
  // The count is not trusted: every key needs at least nine bytes, so input
  // that cannot hold them ends the loop through the reader's check.
  const auto count = static_cast<uint64_t>(reader.ReadInt64());
  for (uint64_t k = 0; k < count; ++k) {
    const auto length = static_cast<uint64_t>(reader.ReadInt64());
    if (length == 0 || length > KeyList::kMaxKeyLength) return false;
    list.Add(reader.ReadBuffer(length));
  }
  return true;
}

}  // namespace

void KeyList::Serialize(MemoryBuffer& out) const {
  out.SetDataLen(0);
  byte_order::AppendLittleEndian64(out, m_keys.size());
  for (const MemoryBuffer& key : m_keys) {
    byte_order::AppendLittleEndian64(out, key.GetDataLen());
    out.AppendData(key.GetData(), key.GetDataLen());
  }
}

bool ParseKeyList(const void* bytes, size_t length, KeyList& list) {
  list.Clear();
  bool parsed = false;
  try {
    BinaryReader reader(bytes, length);
    parsed = ReadKeys(reader, list);
  } catch (const BinaryReader::InputPastEndException&) {
    parsed = false;
  }
  if (!parsed) list.Clear();
  return parsed;
}
