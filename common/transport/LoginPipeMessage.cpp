/*
 * Carries a sign-in request across the pipe as one framed body. Serialize writes the counts and
 * fields in a fixed order, and Read takes them back in that same order, so a change to one needs
 * the matching change to the other. Read returns null when a count runs past the end of the body.
 */
#include "common/transport/LoginPipeMessage.h"

#include "common/foundation/BinaryReader.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>

LoginPipeMessage::LoginPipeMessage(const wxString& userName, const MemoryBuffer& credential, bool setup,
                                   const wxString& machineToReplace)
    : PipeMessageBase(PipeClassId::kLogin),
      m_userName(userName),
      m_credential(pipe_wire::CopyBytes(credential)),
      m_setup(setup),
      m_machineToReplace(machineToReplace) {}

void LoginPipeMessage::Serialize(MemoryBuffer& buffer) const {
  using namespace pipe_wire;
  // Text becomes bytes first because the counts are in bytes, not characters: "jörg" has four
  // characters but counts as 5.
  const std::string userName = TextBytes(m_userName);
  const std::string machine = TextBytes(m_machineToReplace);
  const size_t credentialLength = m_credential.GetDataLen();
  // Must equal what is appended below. With a 5-byte name, 3-byte credential and 6-byte machine:
  // 16 + 5 + 3 + 1 + 8 + 6 = 39.
  const size_t bodyLength =
      2 * kInt64Size + userName.size() + credentialLength + kFlagSize + kInt64Size + machine.size();
  FrameWriter frame(buffer, PipeTypeCode::kLogin, bodyLength);
  frame.AppendCount(userName.size());
  frame.AppendCount(credentialLength);
  frame.AppendBytes(userName);
  frame.AppendBytes(m_credential);
  frame.AppendFlag(m_setup);
  frame.AppendCounted(machine);
  frame.Finish();
}

// Goes through the constructor, so the clone gets its own credential bytes.
std::unique_ptr<PipeMessageBase> LoginPipeMessage::Clone() const {
  return std::make_unique<LoginPipeMessage>(m_userName, m_credential, m_setup, m_machineToReplace);
}

std::unique_ptr<LoginPipeMessage> LoginPipeMessage::Read(const MemoryBuffer& body) {
  try {
    BinaryReader reader(body.GetData(), body.GetDataLen());
    // A negative count turns into a huge unsigned one, which then fails as a read past the end.
    const auto userNameLength = static_cast<uint64_t>(reader.ReadInt64());
    const auto credentialLength = static_cast<uint64_t>(reader.ReadInt64());
    const wxString userName = reader.ReadString(userNameLength);
    const MemoryBuffer credential = reader.ReadBuffer(credentialLength);
    bool setup = false;
    wxString machine;
    if (reader.GetRemaining() >= pipe_wire::kFlagSize) {
      setup = reader.ReadFlag();
      if (reader.GetRemaining() >= pipe_wire::kInt64Size) {
        machine = pipe_wire::ReadCountedText(reader);
      }
    }
    return std::make_unique<LoginPipeMessage>(userName, credential, setup, machine);
  } catch (const BinaryReader::InputPastEndException&) {
    return nullptr;
  }
}
