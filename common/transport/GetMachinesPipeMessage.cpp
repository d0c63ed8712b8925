/*
 * Turns a request carrying a user name and a password into a pipe frame and back. Serialize and
 * Read mirror each other: both handle two announced texts in the same order, so a change to one
 * needs the same change in the other.
 */
#include "common/transport/GetMachinesPipeMessage.h"

#include "common/foundation/BinaryReader.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>
#include <vector>

GetMachinesPipeMessage::GetMachinesPipeMessage(const wxString& userName, const wxString& password)
    : PipeMessageBase(PipeClassId::kGetMachines), m_userName(userName), m_password(password) {}

void GetMachinesPipeMessage::Serialize(MemoryBuffer& buffer) const {
  const std::vector<std::string> texts = {pipe_wire::TextBytes(m_userName), pipe_wire::TextBytes(m_password)};
  // The writer takes the body length before any text, so the texts are converted first; length and
  // bytes then come from the same strings.
  pipe_wire::FrameWriter frame(buffer, PipeTypeCode::kGetMachines, pipe_wire::AnnouncedTextsLength(texts));
  frame.AppendAnnouncedTexts(texts);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> GetMachinesPipeMessage::Clone() const {
  return std::make_unique<GetMachinesPipeMessage>(m_userName, m_password);
}

std::unique_ptr<GetMachinesPipeMessage> GetMachinesPipeMessage::Read(const MemoryBuffer& body) {
  try {
    BinaryReader reader(body.GetData(), body.GetDataLen());
    const std::vector<wxString> texts = pipe_wire::ReadAnnouncedTexts(reader, 2);
    return std::make_unique<GetMachinesPipeMessage>(texts[0], texts[1]);
  } catch (const BinaryReader::InputPastEndException&) {
    return nullptr;
  }
}
