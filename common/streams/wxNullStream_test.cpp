/*
 * Checks the stream by direct calls and as the target of a whole-stream copy.
 */
#include "common/streams/wxNullStream.h"

#include "common/streams/wxMemoryStream.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(wxNullStreamTest, ReadsZerosAndTakesEveryWrite) {
  wxNullStream stream;
  // Filled with non-zero bytes, so that any byte the read left alone would show.
  std::string bytes(5000, '\xAA');
  EXPECT_EQ(bytes.size(), stream.Read(&bytes[0], bytes.size()).LastRead());
  EXPECT_EQ(std::string(5000, '\0'), bytes);
  EXPECT_EQ(bytes.size(), stream.Write(bytes.data(), bytes.size()).LastWrite());
  EXPECT_TRUE(static_cast<wxInputStream&>(stream).IsOk());
  EXPECT_TRUE(static_cast<wxOutputStream&>(stream).IsOk());
  EXPECT_FALSE(stream.Eof());
  // Both bases have a GetLength, so the side must be named.
  EXPECT_EQ(wxInvalidOffset, static_cast<wxInputStream&>(stream).GetLength());

  // As the sink of a read-only pass: a whole stream copied into it.
  wxMemoryStream source(testing_support::BufferOf(std::string(10000, 'x')));
  stream.Write(source);
  // After a copy, the source's LastRead is the total copied, not the last piece.
  EXPECT_EQ(10000u, source.LastRead());
  EXPECT_TRUE(static_cast<wxInputStream&>(stream).IsOk());
  EXPECT_TRUE(static_cast<wxOutputStream&>(stream).IsOk());
}

}  // namespace
