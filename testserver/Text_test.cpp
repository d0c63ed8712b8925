// The helpers whose faults would pass unseen through the process tests:
// the CRC-32C of the record sums (its check value, and chaining), and the
// strict Base64 reading on which refusing other credential forms rests.
#include "testserver/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(TestServerTextTest, Crc32cHasItsCheckValueAndChains) {
  EXPECT_EQ(0xE3069283u, testserver::Crc32c("123456789"));
  EXPECT_EQ(testserver::Crc32c("123456789"), testserver::Crc32c("6789", testserver::Crc32c("12345")));
  EXPECT_EQ(0u, testserver::Crc32c(""));
  EXPECT_EQ("e3069283", testserver::Crc8Hex(0xE3069283u));
}

TEST(TestServerTextTest, Base64ReadsOnlyTheStandardForm) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused
  } cases[] = {
      {"", ""},          {"YQ==", "a"},         {"YWI=", "ab"},   {"YWJj", "abc"},
      {"YQ", nullptr},   {"YQ=a", nullptr},     {"Y Q==", nullptr}, {"YQ==YQ==", nullptr},
      {"YWJj:x", nullptr}, {"YQ==pass", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> decoded = testserver::Base64Decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(c.bytes, *decoded) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
}

}  // namespace
