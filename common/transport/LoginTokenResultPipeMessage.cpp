/*
 * Carries a result code and a web link over the pipe as one counted text after a number. Serialize
 * encodes the link first, because the frame needs the body's length in advance, and Read checks
 * both lengths before it touches the link's bytes.
 */
#include "common/transport/LoginTokenResultPipeMessage.h"

#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>

namespace {

// The result and the link's count.
constexpr size_t kLoginTokenResultPipeMessageFixedSize = 12;

}  // namespace

LoginTokenResultPipeMessage::LoginTokenResultPipeMessage(int32_t result, const wxString& link)
    : PipeMessageBase(PipeClassId::kLoginTokenResult), m_result(result), m_link(link) {}

void LoginTokenResultPipeMessage::Serialize(MemoryBuffer& buffer) const {
  const std::string link = pipe_wire::TextBytes(m_link);
  pipe_wire::FrameWriter frame(buffer, PipeTypeCode::kLoginTokenResult, kLoginTokenResultPipeMessageFixedSize + link.size());
  frame.AppendInt32(m_result);
  frame.AppendCounted(link);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> LoginTokenResultPipeMessage::Clone() const {
  return std::make_unique<LoginTokenResultPipeMessage>(m_result, m_link);
}

std::unique_ptr<LoginTokenResultPipeMessage> LoginTokenResultPipeMessage::Read(const MemoryBuffer& body) {
  const size_t length = body.GetDataLen();
  if (length < kLoginTokenResultPipeMessageFixedSize) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(body.GetData());
  const auto linkLength = static_cast<uint64_t>(pipe_wire::LoadInt64(bytes + 4));
  // The check above keeps this subtraction from wrapping. A body of 20 bytes leaves 8 for the
  // link, so a count of 9 gives null, and so does a negative count, which is huge once unsigned.
  if (linkLength > length - kLoginTokenResultPipeMessageFixedSize) return nullptr;
  return std::make_unique<LoginTokenResultPipeMessage>(pipe_wire::LoadInt32(bytes),
                                                       pipe_wire::DecodeText(bytes + kLoginTokenResultPipeMessageFixedSize, linkLength));
}
