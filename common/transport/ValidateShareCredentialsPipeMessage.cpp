/*
 * Writes and reads the request that carries a share, a user and a password. Both directions use
 * the announced-texts layout of pipe_wire, so the order of the three texts in Serialize and in
 * Read must stay the same.
 */
#include "common/transport/ValidateShareCredentialsPipeMessage.h"

#include "common/foundation/BinaryReader.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>
#include <vector>

ValidateShareCredentialsPipeMessage::ValidateShareCredentialsPipeMessage(const wxString& share, const wxString& user,
                                                                         const wxString& password)
    : PipeMessageBase(PipeClassId::kValidateShareCredentials), m_share(share), m_user(user), m_password(password) {}

void ValidateShareCredentialsPipeMessage::Serialize(MemoryBuffer& buffer) const {
  // Converted once and kept, since the announced body length and the appended bytes must come from
  // the same strings or Finish throws.
  const std::vector<std::string> texts = {pipe_wire::TextBytes(m_share), pipe_wire::TextBytes(m_user),
                                          pipe_wire::TextBytes(m_password)};
  pipe_wire::FrameWriter frame(buffer, PipeTypeCode::kValidateShareCredentials,
                               pipe_wire::AnnouncedTextsLength(texts));
  frame.AppendAnnouncedTexts(texts);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> ValidateShareCredentialsPipeMessage::Clone() const {
  return std::make_unique<ValidateShareCredentialsPipeMessage>(m_share, m_user, m_password);
}

std::unique_ptr<ValidateShareCredentialsPipeMessage> ValidateShareCredentialsPipeMessage::Read(
    const MemoryBuffer& body) {
  // Only a body that ends too early becomes null; other exceptions pass through to the caller.
  try {
    BinaryReader reader(body.GetData(), body.GetDataLen());
    const std::vector<wxString> texts = pipe_wire::ReadAnnouncedTexts(reader, 3);
    // ReadAnnouncedTexts returns exactly the three texts asked for or throws, so the indexes are
    // in range.
    return std::make_unique<ValidateShareCredentialsPipeMessage>(texts[0], texts[1], texts[2]);
  } catch (const BinaryReader::InputPastEndException&) {
    return nullptr;
  }
}
