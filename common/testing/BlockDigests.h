// The SHA-0 block digests a file's signature holds, computed the plain way
// for tests to compare with.
#pragma once

#include "platform/sha0.h"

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

}  // namespace testing_support
