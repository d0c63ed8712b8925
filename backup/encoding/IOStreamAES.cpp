#include "backup/encoding/IOStreamAES.h"

#include "backup/encoding/CipherSteps.h"

#include <algorithm>

namespace {

constexpr uint32_t kSegment = static_cast<uint32_t>(kAesSegmentSize);
constexpr uint32_t kBlock = static_cast<uint32_t>(AesCbcContext::kBlockSize);
constexpr size_t kMaxVectors = 16;

uint32_t WholeBlocks(uint32_t length) { return length - length % kBlock; }

}  // namespace

IOStreamAES::IOStreamAES(IOStream* inner, const AesKeySchedule& schedule, bool ownsInner)
    : IOStreamFilter(inner, ownsInner), m_cipher(schedule) {}

IOStreamAES::~IOStreamAES() = default;

int IOStreamAES::Rewind() {
  if (CanRewind()) {
    const int rewound = GetInner()->Rewind();
    if (rewound < 0) return rewound;
  }
  m_rawInput.Clear();
  m_decrypted.Clear();
  m_encrypted.Clear();
  m_pending.Clear();
  m_segment = 0;
  m_paddingValid = true;
  return 0;
}

int IOStreamAES::Seek(int64_t, int, int64_t*) { return -1; }

int IOStreamAES::SetSize(int64_t) { return -1; }

bool IOStreamAES::CipherSegment(IOBuffer& from, uint32_t length, unsigned char* out) {
  unsigned char iv[AesCbcContext::kBlockSize];
  MakeAesSegmentIv(m_segment, iv);
  if (!m_cipher.Start(iv)) return false;
  // The segment is read where it lies in the chain's blocks; the library
  // carries partial blocks from one piece to the next.
  IOBuffer::Vector vectors[kMaxVectors];
  uint32_t done = 0;
  int produced = 0;
  while (done < length) {
    const size_t entries = from.GetReadVectors(vectors, kMaxVectors, length - done);
    if (entries == 0) return false;
    uint32_t round = 0;
    for (size_t i = 0; i < entries; ++i) {
      const int written = m_cipher.Update(vectors[i].data, vectors[i].length, out + produced);
      if (written < 0) return false;
      produced += written;
      round += vectors[i].length;
    }
    // Vectors are described from the front: the next round starts after
    // what this one took.
    from.Consume(round);
    done += round;
  }
  if (produced != static_cast<int>(length)) return false;
  ++m_segment;
  return true;
}

int IOStreamAES::PassOn(const unsigned char* ciphertext, uint32_t length) {
  // Straight to the inner stream while nothing waits before it; what it
  // does not take waits in the encrypted output.
  if (m_encrypted.GetLength() == 0) {
    const int written = GetInner()->WriteBytes(ciphertext, length);
    if (written < 0) return written;
    const auto taken = static_cast<uint32_t>(written);
    if (taken < length) m_encrypted.Append(ciphertext + taken, length - taken);
    return 0;
  }
  m_encrypted.Append(ciphertext, length);
  return WriteEncrypted();
}

int IOStreamAES::EncryptPending(bool final) {
  unsigned char out[kAesSegmentSize];
  while (m_pending.GetLength() >= kSegment) {
    if (!CipherSegment(m_pending, kSegment, out)) return -1;
    const int passed = PassOn(out, kSegment);
    if (passed < 0) return passed;
  }
  const uint32_t rest = WholeBlocks(m_pending.GetLength());
  if (final && rest > 0) {
    if (!CipherSegment(m_pending, rest, out)) return -1;
    m_encrypted.Append(out, rest);
  }
  return 0;
}

int IOStreamAES::WriteEncrypted() {
  while (m_encrypted.GetLength() > 0) {
    const int written = GetInner()->Write(m_encrypted, m_encrypted.GetLength());
    if (written < 0) return written;
    if (written == 0) break;
    m_encrypted.Consume(static_cast<uint32_t>(written));
  }
  return 0;
}

int IOStreamAES::Write(IOBuffer& buffer, uint32_t count) {
  count = std::min(count, buffer.GetLength());
  m_pending.Splice(buffer, count);
  buffer.Consume(count);
  const int encrypted = EncryptPending(false);
  if (encrypted < 0) return encrypted;
  const int written = WriteEncrypted();
  if (written < 0) return written;
  return static_cast<int>(count);
}

int IOStreamAES::WriteBytes(const void* bytes, uint32_t count) {
  count = std::min(count, IOStream::kMaxTransfer);
  const auto* plain = static_cast<const unsigned char*>(bytes);
  uint32_t taken = 0;
  // A segment begun by an earlier write is completed first; whole segments
  // after it are encrypted straight from the caller's memory, and only the
  // rest (less than a segment) waits as pending plaintext.
  if (m_pending.GetLength() > 0) {
    taken = std::min(count, kSegment - m_pending.GetLength() % kSegment);
    m_pending.Append(plain, taken);
    const int encrypted = EncryptPending(false);
    if (encrypted < 0) return encrypted;
  }
  unsigned char out[kAesSegmentSize];
  unsigned char iv[AesCbcContext::kBlockSize];
  while (m_pending.GetLength() == 0 && count - taken >= kSegment) {
    MakeAesSegmentIv(m_segment, iv);
    if (!m_cipher.Run(iv, plain + taken, out, kSegment)) return -1;
    ++m_segment;
    taken += kSegment;
    const int passed = PassOn(out, kSegment);
    if (passed < 0) return passed;
  }
  if (count > taken) m_pending.Append(plain + taken, count - taken);
  const int written = WriteEncrypted();
  if (written < 0) return written;
  return static_cast<int>(count);
}

void IOStreamAES::AddPadding() {
  const uint32_t p = kBlock - m_pending.GetLength() % kBlock;
  unsigned char padding[AesCbcContext::kBlockSize];
  std::fill(padding, padding + p, static_cast<unsigned char>(p));
  m_pending.Append(padding, p);
}

int IOStreamAES::Finish() {
  const int encrypted = EncryptPending(true);
  if (encrypted < 0) return encrypted;
  while (m_encrypted.GetLength() > 0) {
    const int written = GetInner()->Write(m_encrypted, m_encrypted.GetLength());
    if (written < 0) return written;
    if (written == 0) return -1;
    m_encrypted.Consume(static_cast<uint32_t>(written));
  }
  return GetInner()->NeedsFinish() ? GetInner()->Finish() : 0;
}

uint32_t IOStreamAES::Deliver(IOBuffer& buffer, uint32_t count) {
  const uint32_t moved = buffer.Splice(m_decrypted, std::min(count, m_decrypted.GetLength()));
  m_decrypted.Consume(moved);
  return moved;
}

int IOStreamAES::Read(IOBuffer& buffer, uint32_t count) {
  if (count == 0) return 0;
  if (m_decrypted.GetLength() >= count) return static_cast<int>(Deliver(buffer, count));

  // Read ahead to one whole segment beyond the segments the caller's count
  // reaches into. A segment is decrypted in normal mode only while more
  // ciphertext follows it, so the last one is always known as the last,
  // whatever the size of the reads.
  const uint64_t segments = (static_cast<uint64_t>(count) + kSegment - 1) / kSegment + 1;
  const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(segments * kSegment, IOStream::kMaxTransfer));
  bool final = false;
  while (m_rawInput.GetLength() < wanted) {
    const int got = GetInner()->Read(m_rawInput, wanted - m_rawInput.GetLength());
    if (got < 0) return got;
    if (got == 0) {
      final = true;
      break;
    }
  }

  uint32_t delivered = Deliver(buffer, count);
  while (delivered < count && (final ? m_rawInput.GetLength() >= kBlock : m_rawInput.GetLength() > kSegment)) {
    const uint32_t length = WholeBlocks(std::min(m_rawInput.GetLength(), kSegment));
    const bool last = final && length == m_rawInput.GetLength();
    unsigned char out[kAesSegmentSize];
    if (!CipherSegment(m_rawInput, length, out)) return -1;
    uint32_t keep = length;
    if (last) {
      // Valid padding goes; invalid padding stays with the data and is
      // only recorded.
      const size_t p = CheckPkcs7Padding(out, length, kBlock);
      if (p > 0)
        keep -= static_cast<uint32_t>(p);
      else
        m_paddingValid = false;
    }
    m_decrypted.Append(out, keep);
    delivered += Deliver(buffer, count - delivered);
  }
  return static_cast<int>(delivered);
}
