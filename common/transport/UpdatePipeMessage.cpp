/*
 * Writes an update offer as a pipe frame and reads it back from a frame's body. Read compares the
 * command's count with the bytes present before it decodes the text, and returns null if they fall
 * short.
 */
#include "common/transport/UpdatePipeMessage.h"

#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>

namespace {

// version, required and the command's count.
constexpr size_t kUpdatePipeMessageFixedSize = 20;

}  // namespace

UpdatePipeMessage::UpdatePipeMessage(int64_t version, const wxString& command, bool required)
    : PipeMessageBase(PipeClassId::kUpdate), m_version(version), m_command(command), m_required(required) {}

void UpdatePipeMessage::Serialize(MemoryBuffer& buffer) const {
  // Encoded first, because the frame's length counts the command's bytes and not its characters.
  const std::string command = pipe_wire::TextBytes(m_command);
  pipe_wire::FrameWriter frame(buffer, PipeTypeCode::kUpdate, kUpdatePipeMessageFixedSize + command.size());
  frame.AppendInt64(m_version);
  frame.AppendInt32(m_required ? 1 : 0);
  // Writes the 8-byte count and then the text; the count is already part of the 20 fixed bytes.
  frame.AppendCounted(command);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> UpdatePipeMessage::Clone() const {
  return std::make_unique<UpdatePipeMessage>(m_version, m_command, m_required);
}

std::unique_ptr<UpdatePipeMessage> UpdatePipeMessage::Read(const MemoryBuffer& body) {
  const size_t length = body.GetDataLen();
  if (length < kUpdatePipeMessageFixedSize) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(body.GetData());
  // Read as unsigned, so a count of -1 becomes a huge number and fails the next check.
  const auto commandLength = static_cast<uint64_t>(pipe_wire::LoadInt64(bytes + 12));
  // The subtraction can't wrap after the length check above. A body of 25 bytes has room for a
  // command of 5; a shorter one is accepted and the bytes behind it are ignored.
  if (commandLength > length - kUpdatePipeMessageFixedSize) return nullptr;
  return std::make_unique<UpdatePipeMessage>(pipe_wire::LoadInt64(bytes),
                                             pipe_wire::DecodeText(bytes + kUpdatePipeMessageFixedSize, commandLength),
                                             pipe_wire::LoadInt32(bytes + 8) != 0);
}
