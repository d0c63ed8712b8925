/*
 * Runs the shared typed digest-stream tests against wxSHA1OutputStream, giving them its type, its
 * digest length and sample texts with their known digests.
 */
#include "common/streams/wxSHA1OutputStream.h"

#include "common/testing/DigestStreamTests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::PublishedDigest;

struct Sha1Digests {
  using Stream = wxSHA1OutputStream;
  // SHA-1 yields 20 bytes, and each takes two hexadecimal digits.
  static constexpr size_t kHexLength = 40;
  static constexpr const char* kDigestOfAb = "da23614e02469a0d7c7bd1bdab5c9c474b1904dc";
  static constexpr const char* kDigestOfAbc = "a9993e364706816aba3e25717850c26c9cd0d89d";

  // The number is how often the text is written: 1000 letters written 1000 times make the million.
  // The 56-letter text needs a second 64-byte block once its padding and length are added.
  static std::vector<PublishedDigest> PublishedDigests() {
    return {
        {"empty", "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"UTF-8 text", u8"Grüße", 1, "f649751d6e1bb46f8c86a8e0300237c33df07074"},
        {"a million a", std::string(1000, 'a'), 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
  }
};

}  // namespace

namespace testing_support {
INSTANTIATE_TYPED_TEST_SUITE_P(wxSHA1OutputStream, DigestOutputStreamTest, Sha1Digests);
}  // namespace testing_support
