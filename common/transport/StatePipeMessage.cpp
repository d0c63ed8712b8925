/*
 * Turns a state snapshot into a pipe frame and back. Serialize encodes the texts before it opens
 * the frame, because the frame needs the body's length up front and that depends on the encoded
 * sizes. Read takes a body without its frame header and checks every count against the bytes
 * present before it decodes a text, so a body that doesn't hold what it announces yields null and
 * not a partial message.
 */
#include "common/transport/StatePipeMessage.h"

#include "common/transport/PipeMessageCodes.h"
#include "common/transport/WireFormat.h"

#include <string>

namespace {

// The two counts and the flags.
constexpr size_t kStatePipeMessageFixedSize = 20;

}  // namespace

StatePipeMessage::StatePipeMessage() : PipeMessageBase(PipeClassId::kState) {}

StatePipeMessage::StatePipeMessage(std::vector<wxString> texts, std::vector<int64_t> values, uint32_t flags)
    : PipeMessageBase(PipeClassId::kState), m_texts(std::move(texts)), m_values(std::move(values)), m_flags(flags) {}

void StatePipeMessage::Serialize(MemoryBuffer& buffer) const {
  using namespace pipe_wire;
  std::vector<std::string> texts;
  // Every value and every text's count takes 8 bytes: three empty texts and nine values make 20 +
  // 8 * (9 + 3) = 116.
  size_t bodyLength = kStatePipeMessageFixedSize + kInt64Size * (m_values.size() + m_texts.size());
  for (const wxString& text : m_texts) {
    // Counts are in encoded bytes, not characters, so the encoded text is kept and used for the
    // length, the count and the bytes alike.
    texts.push_back(TextBytes(text));
    bodyLength += texts.back().size();
  }
  FrameWriter frame(buffer, PipeTypeCode::kState, bodyLength);
  frame.AppendCount(texts.size());
  frame.AppendCount(m_values.size());
  frame.AppendInt32(static_cast<int32_t>(m_flags));
  for (const int64_t value : m_values) frame.AppendInt64(value);
  for (const std::string& text : texts) frame.AppendCount(text.size());
  for (const std::string& text : texts) frame.AppendBytes(text);
  frame.Finish();
}

std::unique_ptr<PipeMessageBase> StatePipeMessage::Clone() const {
  return std::make_unique<StatePipeMessage>(m_texts, m_values, m_flags);
}

std::unique_ptr<StatePipeMessage> StatePipeMessage::Read(const MemoryBuffer& body) {
  using namespace pipe_wire;
  const size_t length = body.GetDataLen();
  if (length < kStatePipeMessageFixedSize) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(body.GetData());
  // Both counts unsigned, and compared with the room left rather than
  // multiplied or added, so no count from the wire can wrap a sum.
  const auto textCount = static_cast<uint64_t>(LoadInt64(bytes));
  const auto valueCount = static_cast<uint64_t>(LoadInt64(bytes + 8));
  // The number of whole 8-byte fields behind the fixed part: a body of 116 bytes has (116 - 20) /
  // 8 = 12, so three texts leave room for nine values.
  const uint64_t slots = (length - kStatePipeMessageFixedSize) / kInt64Size;
  // The order matters: slots - textCount can't wrap because the first test has already shown
  // textCount to be no larger.
  if (textCount > slots || valueCount > slots - textCount) return nullptr;
  const size_t countsEnd = kStatePipeMessageFixedSize + kInt64Size * static_cast<size_t>(valueCount + textCount);

  std::vector<int64_t> values;
  const uint8_t* field = bytes + kStatePipeMessageFixedSize;
  // The pointer isn't reset after this loop: it ends at the first text count, where the second
  // loop goes on.
  for (uint64_t i = 0; i < valueCount; ++i, field += kInt64Size) values.push_back(LoadInt64(field));

  std::vector<uint64_t> textLengths;
  uint64_t textRoom = length - countsEnd;
  for (uint64_t i = 0; i < textCount; ++i, field += kInt64Size) {
    const auto textLength = static_cast<uint64_t>(LoadInt64(field));
    // A negative count reads as a huge unsigned number and is refused here. Bytes left over after
    // the last text are accepted and ignored.
    if (textLength > textRoom) return nullptr;
    textRoom -= textLength;
    textLengths.push_back(textLength);
  }

  std::vector<wxString> texts;
  const uint8_t* text = bytes + countsEnd;
  for (const uint64_t textLength : textLengths) {
    texts.push_back(DecodeText(text, static_cast<size_t>(textLength)));
    text += textLength;
  }
  return std::make_unique<StatePipeMessage>(std::move(texts), std::move(values),
                                            static_cast<uint32_t>(LoadInt32(bytes + 16)));
}
