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

  // How the blocks are compressed: the processor's SHA round instructions
  // where it has them (the rounds take any message schedule, so SHA-0's is
  // computed in vector registers and fed to them), else the portable code,
  // which stays as the fall-back and the reference the other is checked
  // against. Both give the same digests.
  enum class Engine { kBest, kPortable, kShaInstructions };

  // Whether this processor has the SHA round instructions.
  static bool HasShaInstructions();

  // kShaInstructions on a processor without them falls back to the
  // portable code.
  explicit Sha0(Engine engine = Engine::kBest);

  // Adds bytes to the running digest.
  void Update(const void* data, size_t length);
  // The digest of everything added so far; the running state is untouched,
  // so more bytes may follow and the call may be repeated.
  void Digest(unsigned char out[kDigestLength]) const;
  // The same as 40 lower-case hexadecimal digits.
  std::string HexDigest() const;

 private:
  void CompressBlocks(const unsigned char* blocks, size_t count);

  bool useShaInstructions_;
  uint32_t state_[5];
  uint64_t length_ = 0;  // bytes added
  unsigned char buffer_[64];
  size_t buffered_ = 0;
};

}  // namespace platform
