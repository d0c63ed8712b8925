// Digests for tests of Digest answers (see DigestCheck.h).
#include "platform/testing/DigestCheck.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform {
namespace testing {

std::string TestMd5Hex(const std::string& text) {
  // Room for the largest digest OpenSSL has; `size` then tells how many bytes were filled, 16 for
  // MD5.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("TestMd5Hex: OpenSSL could not compute the MD5");
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte goes first, so 0x3a becomes "3a".
    hex += kHexDigits[digest[i] >> 4];
    hex += kHexDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace testing
}  // namespace platform
