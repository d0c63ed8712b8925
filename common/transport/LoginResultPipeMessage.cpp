/*
 * Packs a sign-in's outcome and its machine keys into one pipe frame, and unpacks the body of such
 * a frame again. Key bytes are copied whenever a message is built, so Read and Clone, which both
 * go through the constructor, give messages that share no key block with their source. Serialize
 * works in two passes, first measuring the body and then appending it, while Read takes the fields
 * in the same order and gives null once the body runs out.
 */
#include "common/transport/LoginResultPipeMessage.h"

#include "common/foundation/BinaryReader.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>
#include <vector>

namespace {

// result, quota, quota used, encryption type and the count of keys.
constexpr size_t kLoginResultPipeMessageFixedSize = 32;

// The map with key bytes of its own.
MachineKeyMap CopyKeys(MachineKeyMap keys) {
  // Copying the map alone would duplicate only the MemoryBuffer handles, so each entry's key is
  // replaced by a block of its own. The map comes by value, which leaves the caller's entries as
  // they were.
  for (auto& entry : keys) entry.second.key = pipe_wire::CopyBytes(entry.second.key);
  return keys;
}

}  // namespace

LoginResultPipeMessage::LoginResultPipeMessage(int32_t result, int64_t quota, int64_t quotaUsed,
                                               int32_t encryptionType, MachineKeyMap keys,
                                               const MemoryBuffer& downloadedKey)
    : PipeMessageBase(PipeClassId::kLoginResult),
      m_result(result),
      m_quota(quota),
      m_quotaUsed(quotaUsed),
      m_encryptionType(encryptionType),
      m_keys(CopyKeys(std::move(keys))),
      m_downloadedKey(pipe_wire::CopyBytes(downloadedKey)) {}

void LoginResultPipeMessage::Serialize(MemoryBuffer& buffer) const {
  using namespace pipe_wire;
  struct EntryBytes {
    std::string id;
    std::string name;
    const MemoryBuffer* key;
  };
  std::vector<EntryBytes> entries;
  size_t bodyLength = kLoginResultPipeMessageFixedSize + kInt64Size + m_downloadedKey.GetDataLen();
  for (const auto& entry : m_keys) {
    // Each text is encoded once and kept, so the length counted here and the bytes appended later
    // come from the same string. The key is held by pointer into m_keys, which doesn't change
    // during this call.
    entries.push_back({TextBytes(entry.first), TextBytes(entry.second.machineName), &entry.second.key});
    const EntryBytes& added = entries.back();
    // Three counts of 8 bytes and the contents: the id "a", the name "first machine" and a key of
    // 2 bytes add 24 + 1 + 13 + 2 = 40.
    bodyLength += 3 * kInt64Size + added.id.size() + added.name.size() + added.key->GetDataLen();
  }
  FrameWriter frame(buffer, PipeTypeCode::kLoginResult, bodyLength);
  frame.AppendInt32(m_result);
  frame.AppendInt64(m_quota);
  frame.AppendInt64(m_quotaUsed);
  frame.AppendInt32(m_encryptionType);
  frame.AppendCount(entries.size());
  for (const EntryBytes& entry : entries) {
    frame.AppendCounted(entry.id);
    frame.AppendCounted(entry.name);
    frame.AppendCounted(*entry.key);
  }
  frame.AppendCounted(m_downloadedKey);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> LoginResultPipeMessage::Clone() const {
  return std::make_unique<LoginResultPipeMessage>(m_result, m_quota, m_quotaUsed, m_encryptionType, m_keys,
                                                  m_downloadedKey);
}

std::unique_ptr<LoginResultPipeMessage> LoginResultPipeMessage::Read(const MemoryBuffer& body) {
  try {
    BinaryReader reader(body.GetData(), body.GetDataLen());
    const int32_t result = reader.ReadInt32();
    const int64_t quota = reader.ReadInt64();
    const int64_t quotaUsed = reader.ReadInt64();
    const int32_t encryptionType = reader.ReadInt32();
    // The count is not trusted: each entry is read only while its fields
    // lie within the body, which ends the loop long before a huge count.
    const auto count = static_cast<uint64_t>(reader.ReadInt64());
    MachineKeyMap keys;
    for (uint64_t i = 0; i < count; ++i) {
      const wxString id = pipe_wire::ReadCountedText(reader);
      MachineKeyEntry entry;
      entry.machineName = pipe_wire::ReadCountedText(reader);
      entry.key = pipe_wire::ReadCountedBuffer(reader);
      // Assigning replaces an earlier entry whole, name and key together, where an insert would
      // keep the first.
      keys[id] = entry;
    }
    const MemoryBuffer downloadedKey = pipe_wire::ReadCountedBuffer(reader);
    return std::make_unique<LoginResultPipeMessage>(result, quota, quotaUsed, encryptionType, std::move(keys),
                                                    downloadedKey);
  } catch (const BinaryReader::InputPastEndException&) {
    return nullptr;
  }
}
