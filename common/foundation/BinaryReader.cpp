/*
 * Reads ask Require first, then decode or copy the bytes, and move the position only after that.
 * An exception from the check or from the decoding therefore leaves the position where it was, and
 * the caller can still read the same bytes another way.
 */
#include "common/foundation/BinaryReader.h"

#include "common/foundation/ByteOrder.h"
#include "platform/unicode.h"

#include <cstring>
#include <string>

namespace {

constexpr char kInputPastEnd[] = "Input past end of buffer";

constexpr size_t kInt32Size = 4;
constexpr size_t kInt64Size = 8;
constexpr size_t kFlagSize = 1;

}  // namespace

BinaryReader::InputPastEndException::InputPastEndException() : std::runtime_error(kInputPastEnd) {}

BinaryReader::BinaryReader(const void* data, size_t length)
    : m_position(static_cast<const uint8_t*>(data)), m_end(m_position + length) {}

size_t BinaryReader::GetRemaining() const { return static_cast<size_t>(m_end - m_position); }

void BinaryReader::Require(uint64_t count) const {
  // A wire count of -1 arrives as 2^64 - 1, which is more than can remain, so it fails like any
  // other count that is too large.
  if (count > GetRemaining()) throw InputPastEndException();
}

void BinaryReader::Read(void* destination, uint64_t count) {
  Require(count);
  // memcpy needs valid pointers even for 0 bytes.
  if (count == 0) return;
  // The cast can't cut the count short: Require has shown it to be no more than GetRemaining,
  // itself a size_t.
  std::memcpy(destination, m_position, static_cast<size_t>(count));
  m_position += count;
}

wxString BinaryReader::ReadString(uint64_t count) {
  Require(count);
  // A reader over a null range has a null position, which is not passed to the decoder.
  if (count == 0) return wxString();
  std::wstring wide;
  platform::DecodeUtf8(reinterpret_cast<const char*>(m_position), static_cast<size_t>(count), wide,
                       platform::Malformed::kReplace);
  m_position += count;
  return wxString(wide);
}

MemoryBuffer BinaryReader::ReadBuffer(uint64_t count) {
  Require(count);
  MemoryBuffer buffer(1024);
  buffer.AppendData(m_position, static_cast<size_t>(count));
  m_position += count;
  return buffer;
}

int32_t BinaryReader::ReadInt32() {
  Require(kInt32Size);
  const auto value = static_cast<int32_t>(byte_order::LoadLittleEndian32(m_position));
  m_position += kInt32Size;
  return value;
}

int64_t BinaryReader::ReadInt64() {
  Require(kInt64Size);
  const auto value = static_cast<int64_t>(byte_order::LoadLittleEndian64(m_position));
  m_position += kInt64Size;
  return value;
}

bool BinaryReader::ReadFlag() {
  Require(kFlagSize);
  return *m_position++ != 0;
}
