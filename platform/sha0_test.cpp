#include "platform/sha0.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// The test values published with the algorithm, and the empty message.
TEST(Sha0, PublishedTestValues) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
      {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
      {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    platform::Sha0 sha;
    sha.Update(c.message.data(), c.message.size());
    EXPECT_EQ(sha.HexDigest(), c.digest);
  }
}

// Bytes added in pieces of every size across block boundaries give the
// digest of one pass; asking for the digest leaves the running state alone.
TEST(Sha0, PiecesAndRepeatedDigestsAgreeWithOnePass) {
  std::string message;
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 7 + 3);
  platform::Sha0 whole;
  whole.Update(message.data(), message.size());
  for (size_t piece = 1; piece <= 130; ++piece) {
    platform::Sha0 sha;
    for (size_t at = 0; at < message.size(); at += piece) {
      sha.Update(message.data() + at, std::min(piece, message.size() - at));
      if (at == 64) sha.HexDigest();  // must not disturb what follows
    }
    EXPECT_EQ(sha.HexDigest(), whole.HexDigest()) << piece;
    EXPECT_EQ(sha.HexDigest(), whole.HexDigest()) << piece;
  }
}

}  // namespace
