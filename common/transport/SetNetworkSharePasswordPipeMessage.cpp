/*
 * Turns a share and its password into one framed pipe message and back. Serialize and Read must
 * keep the same text count and order, since nothing in the body names a text.
 */
#include "common/transport/SetNetworkSharePasswordPipeMessage.h"

#include "common/foundation/BinaryReader.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>
#include <vector>

SetNetworkSharePasswordPipeMessage::SetNetworkSharePasswordPipeMessage(const wxString& share, const wxString& password)
    : PipeMessageBase(PipeClassId::kSetNetworkSharePassword), m_share(share), m_password(password) {}

void SetNetworkSharePasswordPipeMessage::Serialize(MemoryBuffer& buffer) const {
  const std::vector<std::string> texts = {pipe_wire::TextBytes(m_share), pipe_wire::TextBytes(m_password)};
  // The frame is given the body's length before any text, so it is computed from the same
  // converted bytes. A 3-byte share and a 2-byte password make 2 * 8 + 3 + 2 = 21 bytes.
  pipe_wire::FrameWriter frame(buffer, PipeTypeCode::kSetNetworkSharePassword, pipe_wire::AnnouncedTextsLength(texts));
  frame.AppendAnnouncedTexts(texts);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> SetNetworkSharePasswordPipeMessage::Clone() const {
  return std::make_unique<SetNetworkSharePasswordPipeMessage>(m_share, m_password);
}

std::unique_ptr<SetNetworkSharePasswordPipeMessage> SetNetworkSharePasswordPipeMessage::Read(const MemoryBuffer& body) {
  try {
    BinaryReader reader(body.GetData(), body.GetDataLen());
    const std::vector<wxString> texts = pipe_wire::ReadAnnouncedTexts(reader, 2);
    return std::make_unique<SetNetworkSharePasswordPipeMessage>(texts[0], texts[1]);
  } catch (const BinaryReader::InputPastEndException&) {
    // Only a short body becomes null; other exceptions reach the caller.
    return nullptr;
  }
}
