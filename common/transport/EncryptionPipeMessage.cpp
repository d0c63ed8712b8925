/*
 * Turns a request for an encryption type and keys into a pipe frame and back. Serialize builds the
 * key record first and then writes the fields in the order in which Read takes them, so the two
 * must change together. The constructor copies the key bytes, and both Clone and Read build their
 * result through it.
 */
#include "common/transport/EncryptionPipeMessage.h"

#include "common/foundation/BinaryReader.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

namespace {

// The type, the two counts and the flag.
constexpr size_t kEncryptionPipeMessageFixedSize = 21;

// Copies key by key, so that later changes to the caller's buffers do not show in the message.
KeyList CopyKeys(const KeyList& keys) {
  KeyList copy;
  for (const MemoryBuffer& key : keys) copy.Add(pipe_wire::CopyBytes(key));
  return copy;
}

}  // namespace

EncryptionPipeMessage::EncryptionPipeMessage(int32_t encryptionType, const MemoryBuffer& userKey, bool escrow,
                                             const KeyList& keys)
    : PipeMessageBase(PipeClassId::kEncryption),
      m_encryptionType(encryptionType),
      m_userKey(pipe_wire::CopyBytes(userKey)),
      m_escrow(escrow),
      m_keys(CopyKeys(keys)) {}

void EncryptionPipeMessage::Serialize(MemoryBuffer& buffer) const {
  MemoryBuffer record(1024);
  m_keys.Serialize(record);
  // The frame writer needs the length before the fields. The fixed part is 4 + 8 + 1 + 8 = 21
  // bytes; an empty user key and an empty list, whose record is its 8-byte count, make 29.
  const size_t bodyLength = kEncryptionPipeMessageFixedSize + m_userKey.GetDataLen() + record.GetDataLen();
  pipe_wire::FrameWriter frame(buffer, PipeTypeCode::kEncryption, bodyLength);
  frame.AppendInt32(m_encryptionType);
  frame.AppendCounted(m_userKey);
  frame.AppendFlag(m_escrow);
  frame.AppendCounted(record);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> EncryptionPipeMessage::Clone() const {
  return std::make_unique<EncryptionPipeMessage>(m_encryptionType, m_userKey, m_escrow, m_keys);
}

std::unique_ptr<EncryptionPipeMessage> EncryptionPipeMessage::Read(const MemoryBuffer& body) {
  try {
    BinaryReader reader(body.GetData(), body.GetDataLen());
    const int32_t encryptionType = reader.ReadInt32();
    const MemoryBuffer userKey = pipe_wire::ReadCountedBuffer(reader);
    const bool escrow = reader.ReadFlag();
    KeyList keys;
    // A body that ends right after the record's count has exactly 8 bytes left here; the count is
    // then not read and the list stays empty. With more than 8 left, a count that goes past the
    // end fails the whole message.
    if (reader.GetRemaining() > pipe_wire::kInt64Size) {
      const MemoryBuffer record = pipe_wire::ReadCountedBuffer(reader);
      // A damaged key record reads as no keys.
      static_cast<void>(ParseKeyList(record, keys));
    }
    return std::make_unique<EncryptionPipeMessage>(encryptionType, userKey, escrow, keys);
  } catch (const BinaryReader::InputPastEndException&) {
    return nullptr;
  }
}
