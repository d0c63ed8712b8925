// The tests every digest output stream passes, written once and run by each
// stream's own test file for its algorithm. The type parameter names the
// stream and the digests it is known by:
//
//   struct Md5Digests {
//     using Stream = wxMD5OutputStream;
//     static constexpr size_t kHexLength = 32;
//     static constexpr const char* kDigestOfAb = "...";   // of "ab"
//     static constexpr const char* kDigestOfAbc = "...";  // of "abc"
//     static std::vector<PublishedDigest> PublishedDigests();
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(wxMD5OutputStream, DigestOutputStreamTest, Md5Digests);
//
// The instantiation goes in namespace testing_support, beside the suite.
#pragma once

#include "common/testing/TestStreams.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxNullStream.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testing_support {

// A published digest: the chunk written `repeat` times gives `expected`.
struct PublishedDigest {
  const char* name;
  std::string chunk;
  int repeat;
  const char* expected;
};

template <typename Digests>
class DigestOutputStreamTest : public ::testing::Test {};

TYPED_TEST_SUITE_P(DigestOutputStreamTest);

TYPED_TEST_P(DigestOutputStreamTest, GivesThePublishedDigests) {
  for (const PublishedDigest& c : TypeParam::PublishedDigests()) {
    SCOPED_TRACE(c.name);
    wxNullStream sink;
    typename TypeParam::Stream stream(sink);
    for (int i = 0; i < c.repeat; ++i) stream.Write(c.chunk.data(), c.chunk.size());
    EXPECT_EQ(wxString(c.expected), stream.GetHexDigest());
    EXPECT_EQ(TypeParam::kHexLength, stream.GetHexDigest().length());
  }
}

TYPED_TEST_P(DigestOutputStreamTest, DigestsOnlyWhatTheParentAccepted) {
  LimitedOutputStream parent(2);
  typename TypeParam::Stream stream(parent);
  EXPECT_EQ(2u, stream.Write("abc", 3).LastWrite());
  EXPECT_EQ("ab", parent.Bytes());
  EXPECT_EQ(wxSTREAM_WRITE_ERROR, stream.GetLastError());
  EXPECT_EQ(wxString(TypeParam::kDigestOfAb), stream.GetHexDigest());
}

TYPED_TEST_P(DigestOutputStreamTest, ReadingTheDigestLeavesTheRunningDigestAlone) {
  wxMemoryStream parent;
  typename TypeParam::Stream stream(parent);
  stream.Write("ab", 2);
  const wxString first = stream.GetHexDigest();
  EXPECT_EQ(first, stream.GetHexDigest());
  EXPECT_EQ(wxString(TypeParam::kDigestOfAb), first);
  stream.Write("c", 1);
  EXPECT_EQ(wxString(TypeParam::kDigestOfAbc), stream.GetHexDigest());
  EXPECT_EQ("abc", BytesOf(parent.GetSharedBuffer()));
  EXPECT_EQ(wxSTREAM_NO_ERROR, stream.GetLastError());
}

TYPED_TEST_P(DigestOutputStreamTest, PassesLengthSeekTellAndSyncToTheParent) {
  wxMemoryStream parent;
  typename TypeParam::Stream stream(parent);
  stream.Write("abcdef", 6);
  EXPECT_EQ(6, stream.GetLength());
  EXPECT_EQ(6, stream.TellO());
  EXPECT_EQ(2, stream.SeekO(2));
  EXPECT_EQ(2, parent.TellO());
  stream.Write("X", 1);
  EXPECT_EQ("abXdef", BytesOf(parent.GetSharedBuffer()));

  StreamEvents events;
  LimitedOutputStream counting(10, &events);
  typename TypeParam::Stream syncing(counting);
  syncing.Sync();
  EXPECT_EQ(1, events.syncs);
}

REGISTER_TYPED_TEST_SUITE_P(DigestOutputStreamTest, GivesThePublishedDigests, DigestsOnlyWhatTheParentAccepted,
                            ReadingTheDigestLeavesTheRunningDigestAlone, PassesLengthSeekTellAndSyncToTheParent);

}  // namespace testing_support
