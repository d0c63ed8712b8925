/*
 * Converts between message fields and the bytes of a pipe frame. On the way out, callers turn
 * texts into bytes, add up the body length, and let FrameWriter write the header and then the
 * fields; on the way in, the Read functions take the same fields from a BinaryReader. Texts are
 * cut at their first NUL in both directions.
 */
#include "common/transport/WireFormat.h"

#include "common/foundation/BinaryReader.h"
#include "common/foundation/ByteOrder.h"
#include "common/transport/PipeMessage.h"
#include "platform/unicode.h"

#include <cstring>
#include <stdexcept>

namespace pipe_wire {

int32_t LoadInt32(const uint8_t* bytes) { return static_cast<int32_t>(byte_order::LoadLittleEndian32(bytes)); }

int64_t LoadInt64(const uint8_t* bytes) { return static_cast<int64_t>(byte_order::LoadLittleEndian64(bytes)); }

std::string TextBytes(const wxString& text) {
  if (text.empty()) return std::string();
  std::wstring wide = text.ToStdWstring();
  const size_t nul = wide.find(L'\0');
  if (nul != std::wstring::npos) wide.resize(nul);
  return platform::EncodeUtf8(wide);
}

namespace {

// A text ends at its first NUL, as the one the writer sends does
// (TextBytes): kept whole, two texts that differ only after a NUL would be
// sent alike, so that a list of machine keys, say, would lose an entry on
// its way on.
wxString EndAtNul(wxString text) {
  const size_t nul = text.find(wxUniChar(0));
  if (nul != wxString::npos) text.Truncate(nul);
  return text;
}

}  // namespace

// The reader's strict decoding is the one every received text goes through.
wxString ReadCountedText(BinaryReader& reader) {
  // The count is read signed and passed on unsigned, so -3 becomes 2^64 - 3, which runs past any
  // real body and is refused by the reader.
  return EndAtNul(reader.ReadString(static_cast<uint64_t>(reader.ReadInt64())));
}

MemoryBuffer ReadCountedBuffer(BinaryReader& reader) {
  return reader.ReadBuffer(static_cast<uint64_t>(reader.ReadInt64()));
}

// Unlike the counted and announced readers, this one keeps whatever follows a NUL.
wxString DecodeText(const uint8_t* bytes, size_t count) { return BinaryReader(bytes, count).ReadString(count); }

std::vector<wxString> ReadAnnouncedTexts(BinaryReader& reader, size_t count) {
  std::vector<uint64_t> lengths;
  // All counts come before the first text, so they have to be collected before any text can be
  // read.
  for (size_t i = 0; i < count; ++i) lengths.push_back(static_cast<uint64_t>(reader.ReadInt64()));
  std::vector<wxString> texts;
  for (const uint64_t length : lengths) texts.push_back(EndAtNul(reader.ReadString(length)));
  return texts;
}

size_t AnnouncedTextsLength(const std::vector<std::string>& texts) {
  size_t length = 0;
  // Texts of 3 and 5 bytes give (8 + 3) + (8 + 5) = 24.
  for (const std::string& text : texts) length += kInt64Size + text.size();
  return length;
}

MemoryBuffer CopyBytes(const MemoryBuffer& bytes) {
  MemoryBuffer copy(1024);
  // Appending copies the bytes into the new block, so later changes to the source don't reach the
  // copy.
  copy.AppendData(bytes.GetData(), bytes.GetDataLen());
  return copy;
}

FrameWriter::FrameWriter(MemoryBuffer& buffer, int32_t typeCode, size_t bodyLength)
    : m_buffer(buffer), m_frameLength(PipeMessageHeader::kSize + bodyLength) {
  // Emptied first, because the Append calls add at the end and Finish compares the total length
  // with the frame's.
  m_buffer.SetDataLen(0);
  m_buffer.GetWriteBuf(m_frameLength);
  // The header's length field counts the body alone, while m_frameLength includes the header.
  AppendInt32(typeCode);
  AppendInt64(static_cast<int64_t>(bodyLength));
}

void FrameWriter::AppendInt32(int32_t value) { byte_order::AppendLittleEndian32(m_buffer, static_cast<uint32_t>(value)); }

void FrameWriter::AppendInt64(int64_t value) { byte_order::AppendLittleEndian64(m_buffer, static_cast<uint64_t>(value)); }

void FrameWriter::AppendFlag(bool value) {
  const uint8_t byte = value ? 1 : 0;
  AppendBytes(&byte, 1);
}

void FrameWriter::AppendCount(size_t count) { AppendInt64(static_cast<int64_t>(count)); }

void FrameWriter::AppendBytes(const void* bytes, size_t count) { m_buffer.AppendData(bytes, count); }

void FrameWriter::AppendBytes(const std::string& bytes) { AppendBytes(bytes.data(), bytes.size()); }

void FrameWriter::AppendBytes(const MemoryBuffer& bytes) { AppendBytes(bytes.GetData(), bytes.GetDataLen()); }

void FrameWriter::AppendCounted(const std::string& bytes) {
  AppendCount(bytes.size());
  AppendBytes(bytes);
}

void FrameWriter::AppendCounted(const MemoryBuffer& bytes) {
  AppendCount(bytes.GetDataLen());
  AppendBytes(bytes);
}

void FrameWriter::AppendAnnouncedTexts(const std::vector<std::string>& texts) {
  // Two passes, matching ReadAnnouncedTexts: counts and bytes must not be interleaved as
  // AppendCounted would do.
  for (const std::string& text : texts) AppendCount(text.size());
  for (const std::string& text : texts) AppendBytes(text);
}

void FrameWriter::Finish() {
  if (m_buffer.GetDataLen() != m_frameLength) throw std::logic_error("pipe message body does not match its length");
}

}  // namespace pipe_wire
