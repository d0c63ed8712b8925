// SHA-0, the Secure Hash Algorithm as first published (FIPS 180, 1993):
// SHA-1 without the one-bit rotation in its message schedule. The backup
// format names stored data and signature blocks by their SHA-0 digests, and
// OpenSSL no longer has the algorithm, so the layer carries its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class Sha0 {
 public:
  static constexpr size_t kDigestLength = 20;

  Sha0();

  // Adds bytes to the running digest.
  void Update(const void* data, size_t length);
  // The digest of everything added so far; the running state is untouched,
  // so more bytes may follow and the call may be repeated.
  void Digest(unsigned char out[kDigestLength]) const;
  // The same as 40 lower-case hexadecimal digits.
  std::string HexDigest() const;

 private:
  void Compress(const unsigned char block[64]);

  uint32_t state_[5];
  uint64_t length_ = 0;  // bytes added
  unsigned char buffer_[64];
  size_t buffered_ = 0;
};

}  // namespace platform
