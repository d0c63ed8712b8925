// The cipher formats of stored file data, and the small steps with which a
// restore tests and converts encrypted data.
//
// Stored formats (both always padded, PKCS#7):
// - Blowfish (encryption types 0 and 1): the plaintext and 1 to 8 bytes of
//   padding, block by block in ECB mode; the ciphertext is the plaintext
//   length raised to the next multiple of 8 above it.
// - AES-256 (type 17): the plaintext and 1 to 16 bytes of padding, cut into
//   segments of 4096 bytes (the last shorter, a multiple of 16); segment n,
//   counted from 0 at the start of the file data, is CBC under the vector of
//   8 zero bytes and n as a 64-bit big-endian number, so any segment can be
//   ciphered alone (patches and restores rely on it).
// Neither format has a MAC: valid padding is the only sign of the right key,
// which a wrong key also shows about once in 256 tries, so a restore checks
// what it can beyond it.
#pragma once

#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kAesSegmentSize = 4096;

// The vector of AES segment n.
void MakeAesSegmentIv(uint64_t segment, unsigned char iv[AesCbcContext::kBlockSize]);

// ECB over ceil(length / 8) blocks from `in` to `out` (may be the same);
// callers pass multiples of 8.
void BlowfishEcbBuffer(bool encrypt, const void* in, void* out, size_t length, const BlowfishKeySchedule& schedule);

// CBC per segment over `length` bytes (a multiple of 16): pieces of 4096
// bytes, the last shorter, each under the vector of its segment number,
// starting at `firstSegment`. False when the key can't be used or the
// length is not whole blocks.
[[nodiscard]] bool AesCbcBySegment(bool encrypt, const void* in, void* out, size_t length,
                                   const AesKeySchedule& schedule, uint64_t firstSegment);

// The padding length p when `length` is at least the block size, the last
// byte p lies in 1..blockSize and the p - 1 bytes before it all equal p;
// otherwise 0.
size_t CheckPkcs7Padding(const void* buffer, size_t length, size_t blockSize);

// Whether a restore has tried every candidate Blowfish key of a file: true
// for n <= 0, or when bits 1 to n of the key-trial mask (bit 0 is the AES
// key, bit i + 1 Blowfish key i) are all set. A 32-bit mask records at most
// 31 Blowfish keys, so for more it is never true.
bool AllBlowfishKeysTried(uint32_t keyTrialMask, int keyCount);
