#include "platform/sha0.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

uint32_t RotateLeft(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

uint32_t ReadBigEndian(const unsigned char* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void WriteBigEndian(uint32_t value, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
}

// The portable compression of one block.
void CompressPortable(uint32_t state[5], const unsigned char block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = ReadBigEndian(block + 4 * i);
  // The one difference from SHA-1: the schedule is not rotated.
  for (int i = 16; i < 80; ++i) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// Four rounds of the round instruction with the function of rounds
// 20 * f ... (an immediate operand, hence the switch).
__attribute__((target("sha,sse4.1,ssse3"))) inline __m128i Rounds4(__m128i abcd, __m128i e, int f) {
  switch (f) {
    case 0:
      return _mm_sha1rnds4_epu32(abcd, e, 0);
    case 1:
      return _mm_sha1rnds4_epu32(abcd, e, 1);
    case 2:
      return _mm_sha1rnds4_epu32(abcd, e, 2);
    default:
      return _mm_sha1rnds4_epu32(abcd, e, 3);
  }
}

// The compression with the SHA round instructions. Message words sit four to
// a vector, the first in the highest lane, as the instructions take them.
// SHA-0's schedule, w[t] = w[t-3] ^ w[t-8] ^ w[t-14] ^ w[t-16] without
// SHA-1's rotation, is computed here instead of by the message
// instructions (whose second step rotates): the first step gives
// w[t-16] ^ w[t-14] for four words, w[t-8] is a whole vector, w[t-3] the
// previous vector moved up one lane, and the fourth word's w[t-3] is the
// first word of the same vector, added last.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressShaInstructions(uint32_t state[5],
                                                                          const unsigned char* blocks, size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count > 0; --count, blocks += 64) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    // The last four vectors of the schedule, w[i] in w[i % 4]: each is made
    // just before its rounds, so the schedule's chain runs beside theirs and
    // everything stays in registers.
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
    __m128i e = _mm_add_epi32(e0, w[0]);
    __m128i before = abcd;
    abcd = Rounds4(abcd, e, 0);
#pragma GCC unroll 20
    for (int i = 1; i < 20; ++i) {
      if (i >= 4) {
        __m128i t = _mm_sha1msg1_epu32(w[i % 4], w[(i + 1) % 4]);
        t = _mm_xor_si128(t, w[(i + 2) % 4]);
        t = _mm_xor_si128(t, _mm_slli_si128(w[(i + 3) % 4], 4));
        w[i % 4] = _mm_xor_si128(t, _mm_srli_si128(t, 12));
      }
      e = _mm_sha1nexte_epu32(before, w[i % 4]);
      before = abcd;
      abcd = Rounds4(abcd, e, i / 5);
    }
    e0 = _mm_sha1nexte_epu32(before, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// Clears the upper halves of the vector registers that wider code (AES,
// the coder's AVX-512 loops, the C library's copies) may have left dirty:
// the SHA round instructions have only the legacy encoding, which mixed with
// dirty upper state runs several times slower.
__attribute__((target("avx"))) void ClearUpperVectorState() { _mm256_zeroupper(); }

bool HasAvx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 28));
}

bool DetectShaInstructions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & (1u << 9);
  const bool sse41 = ecx & (1u << 19);
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = ebx & (1u << 29);
  return ssse3 && sse41 && sha;
}

}  // namespace

bool Sha0::HasShaInstructions() {
  static const bool has = DetectShaInstructions();
  return has;
}

Sha0::Sha0(Engine engine)
    : useShaInstructions_(engine != Engine::kPortable && HasShaInstructions()),
      state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u},
      buffer_{} {}

void Sha0::CompressBlocks(const unsigned char* blocks, size_t count) {
  if (useShaInstructions_) {
    static const bool avx = HasAvx();
    if (avx) ClearUpperVectorState();
    CompressShaInstructions(state_, blocks, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) CompressPortable(state_, blocks + 64 * i);
}

void Sha0::Update(const void* data, size_t length) {
  if (length == 0) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  length_ += length;
  if (buffered_ > 0) {
    const size_t take = std::min(length, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    length -= take;
    if (buffered_ < sizeof buffer_) return;
    CompressBlocks(buffer_, 1);
    buffered_ = 0;
  }
  // Whole blocks straight from the caller's memory.
  const size_t whole = length / sizeof buffer_;
  if (whole > 0) CompressBlocks(bytes, whole);
  bytes += whole * sizeof buffer_;
  length -= whole * sizeof buffer_;
  if (length > 0) std::memcpy(buffer_, bytes, length);
  buffered_ = length;
}

void Sha0::Digest(unsigned char out[kDigestLength]) const {
  // Padding on a copy: a one bit, zeros, and the length in bits, big-endian.
  Sha0 copy(*this);
  const uint64_t bits = length_ * 8;
  const unsigned char one = 0x80;
  copy.Update(&one, 1);
  const unsigned char zero = 0;
  while (copy.buffered_ != 56) copy.Update(&zero, 1);
  unsigned char tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  copy.Update(tail, sizeof tail);
  for (int i = 0; i < 5; ++i) WriteBigEndian(copy.state_[i], out + 4 * i);
}

std::string Sha0::HexDigest() const {
  unsigned char digest[kDigestLength];
  Digest(digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kDigestLength);
  for (unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace platform
