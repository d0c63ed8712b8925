// The body conventions every pipe message shares, for the message classes
// of this folder: little-endian integers, one-byte flags, texts as UTF-8
// bytes, and the writer that lays out one frame.
//
// Texts go as UTF-8 whatever the locale. A text is sent up to its first NUL
// character (a peer reads counted bytes, and the protocol has always cut
// there); a character that has no UTF-8 form goes as U+FFFD. A received
// text is decoded strictly: each byte that starts no well-formed sequence
// becomes U+FFFD, so every text that comes in has exactly one form on the
// way out again.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BinaryReader;

namespace pipe_wire {

constexpr size_t kInt32Size = 4;
constexpr size_t kInt64Size = 8;
constexpr size_t kFlagSize = 1;

int32_t LoadInt32(const uint8_t* bytes);
int64_t LoadInt64(const uint8_t* bytes);

// The UTF-8 bytes a text is sent as: cut at its first NUL.
std::string TextBytes(const wxString& text);
// `count` received bytes as a text.
wxString DecodeText(const uint8_t* bytes, size_t count);

// A text or a byte block with its int64 byte count in front, as
// FrameWriter::AppendCounted writes them. The reader throws
// BinaryReader::InputPastEndException when the count runs past the end.
wxString ReadCountedText(BinaryReader& reader);
MemoryBuffer ReadCountedBuffer(BinaryReader& reader);

// Texts announced together, the layout of the messages that carry only
// texts: every text's int64 byte count first, then the texts' bytes in the
// same order. The reader throws BinaryReader::InputPastEndException when a
// count or a text runs past the end.
std::vector<wxString> ReadAnnouncedTexts(BinaryReader& reader, size_t count);
// The body length of such texts (already converted with TextBytes).
size_t AnnouncedTextsLength(const std::vector<std::string>& texts);

// A fresh copy of a byte block: messages keep byte blocks of their own,
// while copying a MemoryBuffer handle would share its block.
MemoryBuffer CopyBytes(const MemoryBuffer& bytes);

// Lays out one frame in a buffer: the constructor empties the buffer,
// reserves the whole frame and writes the header; the Append calls write
// the body in order; Finish checks that exactly the announced body was
// written and sets the buffer's length to the frame's. Callers compute the
// body length first, from the same byte counts they then append.
class FrameWriter {
 public:
  FrameWriter(MemoryBuffer& buffer, int32_t typeCode, size_t bodyLength);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void AppendInt32(int32_t value);
  void AppendInt64(int64_t value);
  void AppendFlag(bool value);
  void AppendCount(size_t count);
  void AppendBytes(const void* bytes, size_t count);
  void AppendBytes(const std::string& bytes);
  void AppendBytes(const MemoryBuffer& bytes);
  // A text's bytes or a byte block with its int64 byte count in front.
  void AppendCounted(const std::string& bytes);
  void AppendCounted(const MemoryBuffer& bytes);
  // Texts announced together (see ReadAnnouncedTexts).
  void AppendAnnouncedTexts(const std::vector<std::string>& texts);
  // Throws std::logic_error when the body written is not the announced one:
  // a frame whose header lies would desynchronise the peer's reader.
  void Finish();

 private:
  MemoryBuffer& m_buffer;
  size_t m_frameLength;
};

}  // namespace pipe_wire
