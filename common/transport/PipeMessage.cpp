/*
 * Converts pipe messages to byte frames and received frames back to messages. On the way in,
 * ReadPipeMessageFrame measures the frame, copies out its body and passes it to CreatePipeMessage,
 * which picks a typed class's reader or falls back to ReadPipeMessage. On the way out,
 * PipeMessage::Serialize writes the layout that ReadPipeMessage takes apart, so the two must
 * change together. Failure has two levels: a result other than kFrameRead means no whole frame was
 * found, while kFrameRead with a null message means a whole frame held nothing acceptable.
 */
#include "common/transport/PipeMessage.h"

#include "common/transport/EncryptionPipeMessage.h"
#include "common/transport/GetMachinesPipeMessage.h"
#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"
#include "common/transport/LoginTokenResultPipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/SetNetworkSharePasswordPipeMessage.h"
#include "common/transport/SetProxyAuthInfoPipeMessage.h"
#include "common/transport/StatePipeMessage.h"
#include "common/transport/UpdatePipeMessage.h"
#include "common/transport/ValidateShareCredentialsPipeMessage.h"
#include "common/transport/WireFormat.h"

#include <string>

namespace {

// value, value64, value2 and the text's count.
constexpr size_t kGenericFixedSize = 24;

constexpr wchar_t kInvalidHeaderText[] = L"Invalid pipe message header.";
constexpr wchar_t kBodyTooLongText[] = L"Pipe message too long for buffer.";
constexpr wchar_t kIncompleteBodyText[] = L"Incomplete pipe message.";

// Codes below the highest that no class uses: a frame with one of them
// carries no message.
bool IsUnusedCode(uint32_t code) {
  // A code listed neither here nor in TypedReader is read as a generic message. Giving one of
  // these numbers to a new message means removing its case too, or CreatePipeMessage keeps
  // dropping it.
  switch (code) {
    case 20:
    case 26: case 27: case 28: case 29: case 30: case 31:
    case 37: case 38:
    case 42: case 43: case 44: case 45: case 46: case 47:
    case 62: case 67: case 77: case 89:
      return true;
    default:
      return false;
  }
}

// The reader of the typed class with this type code, or null for a
// generic code.
using Reader = std::unique_ptr<PipeMessageBase> (*)(const MemoryBuffer& body);

// Gives each typed class a function of exactly the Reader signature, converting whatever pointer
// its Read returns to a base pointer.
template <typename Message>
std::unique_ptr<PipeMessageBase> ReadTyped(const MemoryBuffer& body) {
  return Message::Read(body);
}

Reader TypedReader(int32_t typeCode) {
  // Null is the signal for the generic layout, not an error: a typed class left out here would
  // have its bodies parsed as generic ones.
  switch (typeCode) {
    case PipeTypeCode::kUpdate: return ReadTyped<UpdatePipeMessage>;
    case PipeTypeCode::kLogin: return ReadTyped<LoginPipeMessage>;
    case PipeTypeCode::kLoginResult: return ReadTyped<LoginResultPipeMessage>;
    case PipeTypeCode::kEncryption: return ReadTyped<EncryptionPipeMessage>;
    case PipeTypeCode::kLoginTokenResult: return ReadTyped<LoginTokenResultPipeMessage>;
    case PipeTypeCode::kState: return ReadTyped<StatePipeMessage>;
    case PipeTypeCode::kSetProxyAuthInfo: return ReadTyped<SetProxyAuthInfoPipeMessage>;
    case PipeTypeCode::kSetNetworkSharePassword: return ReadTyped<SetNetworkSharePasswordPipeMessage>;
    case PipeTypeCode::kValidateShareCredentials: return ReadTyped<ValidateShareCredentialsPipeMessage>;
    case PipeTypeCode::kGetMachinesResult: return ReadTyped<GetMachinesResultPipeMessage>;
    case PipeTypeCode::kGetMachines: return ReadTyped<GetMachinesPipeMessage>;
    default: return nullptr;
  }
}

}  // namespace

// --- Header ----------------------------------------------------------------------

PipeMessageHeader PipeMessageHeader::Decode(const void* bytes) {
  const auto* header = static_cast<const uint8_t*>(bytes);
  PipeMessageHeader decoded;
  // Loads field by field because the struct cannot be laid over the bytes: alignment normally puts
  // bodyLength at offset 8, the wire has it at 4. Nothing checks the size here, so the caller must
  // have kSize bytes ready.
  decoded.typeCode = pipe_wire::LoadInt32(header);
  decoded.bodyLength = pipe_wire::LoadInt64(header + pipe_wire::kInt32Size);
  return decoded;
}

// --- Generic message ---------------------------------------------------------------

PipeMessage::PipeMessage(int32_t code) : PipeMessageBase(PipeClassId::kPipeMessage), m_code(code) {}

// Delegating to the code-only constructor leaves every argument not passed at its member
// initializer.
PipeMessage::PipeMessage(int32_t code, int32_t value) : PipeMessage(code) { m_value = value; }

PipeMessage::PipeMessage(int32_t code, int64_t value64) : PipeMessage(code) { m_value64 = value64; }

PipeMessage::PipeMessage(int32_t code, int64_t value64, int32_t value2) : PipeMessage(code) {
  m_value64 = value64;
  m_value2 = value2;
}

PipeMessage::PipeMessage(int32_t code, const wxString& text) : PipeMessage(code) { m_text = text; }

PipeMessage::PipeMessage(int32_t code, int32_t value, int64_t value64, int32_t value2, const wxString& text)
    : PipeMessage(code) {
  m_value = value;
  m_value64 = value64;
  m_value2 = value2;
  m_text = text;
}

void PipeMessage::Serialize(MemoryBuffer& buffer) const {
  // Encoded first because the body size counts UTF-8 bytes, not characters: "é" takes 2, giving a
  // body of 24 + 2 = 26.
  const std::string text = pipe_wire::TextBytes(m_text);
  pipe_wire::FrameWriter frame(buffer, m_code, kGenericFixedSize + text.size());
  frame.AppendInt32(m_value);
  frame.AppendInt64(m_value64);
  frame.AppendInt32(m_value2);
  frame.AppendCounted(text);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> PipeMessage::Clone() const {
  // A field added to the class must be passed on here as well, or clones lose it.
  return std::make_unique<PipeMessage>(m_code, m_value, m_value64, m_value2, m_text);
}

std::unique_ptr<PipeMessage> ReadPipeMessage(int32_t code, const MemoryBuffer& body) {
  const size_t length = body.GetDataLen();
  // Guards the fixed-offset loads below and keeps the later subtraction from wrapping below zero.
  if (length < kGenericFixedSize) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(body.GetData());
  const int32_t value = pipe_wire::LoadInt32(bytes);
  const int64_t value64 = pipe_wire::LoadInt64(bytes + 4);
  const int32_t value2 = pipe_wire::LoadInt32(bytes + 12);
  // Unsigned, so a negative count is as much too large as a huge one.
  const auto textLength = static_cast<uint64_t>(pipe_wire::LoadInt64(bytes + 16));
  // Subtracting avoids the overflow that adding 24 to a huge count could cause. With a 30-byte
  // body 6 bytes remain: a count of 6 passes, 7 gives null, and -1 becomes 2^64 - 1 and gives null
  // too.
  if (textLength > length - kGenericFixedSize) return nullptr;
  const wxString text = pipe_wire::DecodeText(bytes + kGenericFixedSize, static_cast<size_t>(textLength));
  return std::make_unique<PipeMessage>(code, value, value64, value2, text);
}

// --- Factory -----------------------------------------------------------------------

std::unique_ptr<PipeMessageBase> CreatePipeMessage(int32_t typeCode, const MemoryBuffer& body) {
  // ReadPipeMessageFrame has already applied this limit; the check covers callers that bring a
  // body of their own.
  if (body.GetDataLen() > kMaxPipeMessageBodyLength) return nullptr;
  // Unsigned: every negative code is above the highest.
  const auto code = static_cast<uint32_t>(typeCode);
  if (code > static_cast<uint32_t>(PipeCode::kHighest) || IsUnusedCode(code)) return nullptr;
  // A typed reader's null is returned as it is; the body is not tried again as a generic message.
  if (const Reader reader = TypedReader(typeCode)) return reader(body);
  return ReadPipeMessage(typeCode, body);
}

// --- Frames ------------------------------------------------------------------------

const wchar_t* GetPipeFrameErrorText(PipeFrameResult result) {
  // The texts are constants with static storage, so the caller neither frees nor copies them.
  switch (result) {
    case PipeFrameResult::kFrameRead: return L"";
    case PipeFrameResult::kInvalidHeader: return kInvalidHeaderText;
    case PipeFrameResult::kBodyTooLong: return kBodyTooLongText;
    case PipeFrameResult::kIncompleteBody: return kIncompleteBodyText;
  }
  return L"";
}

PipeFrameResult ReadPipeMessageFrame(const void* bytes, size_t length, std::unique_ptr<PipeMessageBase>& message,
                                     size_t* frameLength) {
  // Cleared first, so a caller reusing one pointer for several frames does not find the previous
  // message after an error.
  message.reset();
  if (length < PipeMessageHeader::kSize) return PipeFrameResult::kInvalidHeader;
  const PipeMessageHeader header = PipeMessageHeader::Decode(bytes);
  // A header length of 0x100000018 counts as 24 from here on.
  const uint32_t bodyLength = header.GetReceivedBodyLength();
  if (bodyLength > kMaxPipeMessageBodyLength) return PipeFrameResult::kBodyTooLong;
  // Cannot wrap, as at least kSize bytes are present. In a 36-byte range a body of 24 fits and 25
  // is incomplete; surplus bytes are left for the next frame.
  if (bodyLength > length - PipeMessageHeader::kSize) return PipeFrameResult::kIncompleteBody;
  // The body gets a block of its own, as a connection copies it out of its
  // read buffer, sized exactly: a reader that strayed past the body's end
  // would then leave the block, which the sanitizer build reports.
  MemoryBuffer body(bodyLength);
  body.AppendData(static_cast<const uint8_t*>(bytes) + PipeMessageHeader::kSize, bodyLength);
  message = CreatePipeMessage(header.typeCode, body);
  // Set even when the message is null, so the caller can step over a dropped frame; the error
  // returns leave it untouched.
  if (frameLength) *frameLength = PipeMessageHeader::kSize + bodyLength;
  return PipeFrameResult::kFrameRead;
}
