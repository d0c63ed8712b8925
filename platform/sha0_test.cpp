#include "platform/sha0.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
    for (auto engine : {platform::Sha0::Engine::kPortable, platform::Sha0::Engine::kShaInstructions}) {
      platform::Sha0 sha(engine);
      sha.Update(c.message.data(), c.message.size());
      EXPECT_EQ(sha.HexDigest(), c.digest);
    }
  }
}

// The round instructions (where the processor has them) against the
// portable code, over messages of every length up to a few blocks and some
// longer ones, added whole and in uneven pieces.
TEST(Sha0, InstructionsAgreeWithThePortableCode) {
  if (!platform::Sha0::HasShaInstructions()) GTEST_SKIP() << "this processor has no SHA round instructions";
  std::string message;
  uint32_t x = 12345;
  for (int i = 0; i < 70000; ++i) {
    x = x * 1103515245u + 12345u;
    message += static_cast<char>(x >> 24);
  }
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {size_t{4096}, size_t{4608}, size_t{65537}, size_t{70000}}) lengths.push_back(n);
  for (size_t n : lengths) {
    platform::Sha0 portable(platform::Sha0::Engine::kPortable);
    platform::Sha0 instructions(platform::Sha0::Engine::kShaInstructions);
    portable.Update(message.data(), n);
    for (size_t at = 0; at < n; at += 77) instructions.Update(message.data() + at, std::min<size_t>(77, n - at));
    ASSERT_EQ(instructions.HexDigest(), portable.HexDigest()) << n;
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
