/*
 * Runs whole buffers through the ciphers in one call and judges what comes out. The AES path
 * derives a vector for each segment and sends the pieces through one shared context, while the
 * padding and key-trial checks need no key at all.
 */
#include "backup/encoding/CipherSteps.h"

#include <algorithm>
#include <cstring>

void MakeAesSegmentIv(uint64_t segment, unsigned char iv[AesCbcContext::kBlockSize]) {
  std::memset(iv, 0, 8);
  // The most significant byte comes first: segment 258 gives iv[14] = 1 and iv[15] = 2, with all
  // other bytes 0.
  for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<unsigned char>(segment >> (56 - 8 * i));
}

void BlowfishEcbBuffer(bool encrypt, const void* in, void* out, size_t length, const BlowfishKeySchedule& schedule) {
  if (encrypt)
    schedule.Encrypt(in, out, length);
  else
    schedule.Decrypt(in, out, length);
}

bool AesCbcBySegment(bool encrypt, const void* in, void* out, size_t length, const AesKeySchedule& schedule,
                     uint64_t firstSegment) {
  if (length % AesCbcContext::kBlockSize != 0) return false;
  AesCbcContext context(schedule, encrypt);
  if (!context.IsOk()) return false;
  const auto* from = static_cast<const unsigned char*>(in);
  auto* to = static_cast<unsigned char*>(out);
  uint64_t segment = firstSegment;
  for (size_t at = 0; at < length; at += kAesSegmentSize, ++segment) {
    unsigned char iv[AesCbcContext::kBlockSize];
    MakeAesSegmentIv(segment, iv);
    if (!context.Run(iv, from + at, to + at, std::min(kAesSegmentSize, length - at))) return false;
  }
  return true;
}

size_t CheckPkcs7Padding(const void* buffer, size_t length, size_t blockSize) {
  if (blockSize == 0 || length < blockSize) return 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const size_t p = bytes[length - 1];
  if (p < 1 || p > blockSize) return 0;
  // The start can't underflow, since p is at most blockSize and that at most length; for p = 1
  // nothing is left to compare.
  for (size_t i = length - p; i < length - 1; ++i)
    if (bytes[i] != p) return 0;
  return p;
}

bool AllBlowfishKeysTried(uint32_t keyTrialMask, int keyCount) {
  if (keyCount <= 0) return true;
  if (keyCount > 31) return false;
  // Three keys give (8 - 1) << 1 = 0xE; the limit of 31 above keeps the 32-bit shift defined.
  const uint32_t wanted = ((uint32_t{1} << keyCount) - 1) << 1;
  return (keyTrialMask & wanted) == wanted;
}
