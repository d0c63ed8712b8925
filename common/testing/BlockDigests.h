// The SHA-0 block digests a file's signature holds, and the page digests of
// its page map, computed the plain way for tests to compare with.
#pragma once

#include "platform/sha0.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace testing_support {

inline std::string Sha0Of(const std::string& bytes) {
  platform::Sha0 sha;
  sha.Update(bytes.data(), bytes.size());
  unsigned char digest[platform::Sha0::kDigestLength];
  sha.Digest(digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// One digest per block of the data, the last block shorter when the size is
// not a multiple of the block size; none for empty data.
inline std::string BlockDigests(const std::string& data, size_t blockSize) {
  std::string digests;
  for (size_t start = 0; start < data.size(); start += blockSize) digests += Sha0Of(data.substr(start, blockSize));
  return digests;
}

// The first 8 bytes of the SHA-256 of each 4096-byte page of the data, the
// last page as long as the data makes it.
inline std::string PageDigests(const std::string& data) {
  std::string digests;
  for (size_t at = 0; at < data.size(); at += 4096) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data() + at, std::min<size_t>(4096, data.size() - at), digest, &length, EVP_sha256(), nullptr);
    digests.append(reinterpret_cast<const char*>(digest), 8);
  }
  return digests;
}

}  // namespace testing_support
