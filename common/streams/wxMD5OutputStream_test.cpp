/*
 * Runs the shared digest-stream suite on the MD5 filter, with the struct as its parameter.
 */
#include "common/streams/wxMD5OutputStream.h"

#include "common/testing/DigestStreamTests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::PublishedDigest;

struct Md5Digests {
  using Stream = wxMD5OutputStream;
  static constexpr size_t kHexLength = 32;
  static constexpr const char* kDigestOfAb = "187ef4436122d1cc2f40dc2b92f0eba0";
  static constexpr const char* kDigestOfAbc = "900150983cd24fb0d6963f7d28e17f72";

  // Name, piece, repeat count and expected digest: 1000 letters taken 1000 times make the million.
  static std::vector<PublishedDigest> PublishedDigests() {
    return {
        {"empty", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
        {"UTF-8 text", u8"Grüße", 1, "49c5f675b49037b6044b803ac9d1a6d7"},
        {"a million a", std::string(1000, 'a'), 1000, "7707d6ae4e027c70eea2a935c2296f21"},
    };
  }
};

}  // namespace

namespace testing_support {
// The macro refers to the suite's helpers unqualified, so it must stand in the namespace that
// defines the suite.
INSTANTIATE_TYPED_TEST_SUITE_P(wxMD5OutputStream, DigestOutputStreamTest, Md5Digests);
}  // namespace testing_support
