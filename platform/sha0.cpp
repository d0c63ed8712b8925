#include "platform/sha0.h"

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

}  // namespace

Sha0::Sha0() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}, buffer_{} {}

void Sha0::Compress(const unsigned char block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = ReadBigEndian(block + 4 * i);
  // The one difference from SHA-1: the schedule is not rotated.
  for (int i = 16; i < 80; ++i) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];

  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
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
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha0::Update(const void* data, size_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  length_ += length;
  while (length > 0) {
    const size_t take = std::min(length, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    length -= take;
    if (buffered_ == sizeof buffer_) {
      Compress(buffer_);
      buffered_ = 0;
    }
  }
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
