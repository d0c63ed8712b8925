/*
 * Carries one proxy password as a framed pipe message, using the announced-text layout even for a
 * single text, so Read asks for exactly the one text that Serialize writes.
 */
#include "common/transport/SetProxyAuthInfoPipeMessage.h"

#include "common/foundation/BinaryReader.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>
#include <vector>

SetProxyAuthInfoPipeMessage::SetProxyAuthInfoPipeMessage(const wxString& password)
    : PipeMessageBase(PipeClassId::kSetProxyAuthInfo), m_password(password) {}

void SetProxyAuthInfoPipeMessage::Serialize(MemoryBuffer& buffer) const {
  const std::vector<std::string> texts = {pipe_wire::TextBytes(m_password)};
  // The length covers the 8-byte count as well as the text: a 5-byte password makes a body of 13
  // bytes, and an empty one still takes 8.
  pipe_wire::FrameWriter frame(buffer, PipeTypeCode::kSetProxyAuthInfo, pipe_wire::AnnouncedTextsLength(texts));
  frame.AppendAnnouncedTexts(texts);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> SetProxyAuthInfoPipeMessage::Clone() const {
  return std::make_unique<SetProxyAuthInfoPipeMessage>(m_password);
}

std::unique_ptr<SetProxyAuthInfoPipeMessage> SetProxyAuthInfoPipeMessage::Read(const MemoryBuffer& body) {
  try {
    BinaryReader reader(body.GetData(), body.GetDataLen());
    const std::vector<wxString> texts = pipe_wire::ReadAnnouncedTexts(reader, 1);
    return std::make_unique<SetProxyAuthInfoPipeMessage>(texts[0]);
  } catch (const BinaryReader::InputPastEndException&) {
    // A body that ends early yields no object, so callers test for null before using the password.
    return nullptr;
  }
}
