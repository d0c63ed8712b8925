#include "common/streams/wxSHA1OutputStream.h"

#include "common/streams/TestStreams.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxNullStream.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::BytesOf;
using testing_support::LimitedOutputStream;
using testing_support::StreamEvents;

TEST(wxSHA1OutputStreamTest, GivesThePublishedDigests) {
  const struct {
    const char* name;
    std::string chunk;
    int repeat;  // the chunk is written this many times
    const char* expected;
  } cases[] = {
      {"empty", "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"UTF-8 text", u8"Grüße", 1, "f649751d6e1bb46f8c86a8e0300237c33df07074"},
      {"a million a", std::string(1000, 'a'), 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wxNullStream sink;
    wxSHA1OutputStream stream(sink);
    for (int i = 0; i < c.repeat; ++i) stream.Write(c.chunk.data(), c.chunk.size());
    EXPECT_EQ(wxString(c.expected), stream.GetHexDigest());
    EXPECT_EQ(40u, stream.GetHexDigest().length());
  }
}

TEST(wxSHA1OutputStreamTest, DigestsOnlyWhatTheParentAccepted) {
  LimitedOutputStream parent(2);
  wxSHA1OutputStream stream(parent);
  EXPECT_EQ(2u, stream.Write("abc", 3).LastWrite());
  EXPECT_EQ("ab", parent.Bytes());
  EXPECT_EQ(wxSTREAM_WRITE_ERROR, stream.GetLastError());
  EXPECT_EQ(wxString("da23614e02469a0d7c7bd1bdab5c9c474b1904dc"), stream.GetHexDigest());
}

TEST(wxSHA1OutputStreamTest, ReadingTheDigestLeavesTheRunningDigestAlone) {
  wxMemoryStream parent;
  wxSHA1OutputStream stream(parent);
  stream.Write("ab", 2);
  const wxString first = stream.GetHexDigest();
  EXPECT_EQ(first, stream.GetHexDigest());
  EXPECT_EQ(wxString("da23614e02469a0d7c7bd1bdab5c9c474b1904dc"), first);
  stream.Write("c", 1);
  EXPECT_EQ(wxString("a9993e364706816aba3e25717850c26c9cd0d89d"), stream.GetHexDigest());
  EXPECT_EQ("abc", BytesOf(parent.GetSharedBuffer()));
  EXPECT_EQ(wxSTREAM_NO_ERROR, stream.GetLastError());
}

TEST(wxSHA1OutputStreamTest, PassesLengthSeekTellAndSyncToTheParent) {
  wxMemoryStream parent;
  wxSHA1OutputStream stream(parent);
  stream.Write("abcdef", 6);
  EXPECT_EQ(6, stream.GetLength());
  EXPECT_EQ(6, stream.TellO());
  EXPECT_EQ(2, stream.SeekO(2));
  EXPECT_EQ(2, parent.TellO());
  stream.Write("X", 1);
  EXPECT_EQ("abXdef", BytesOf(parent.GetSharedBuffer()));

  StreamEvents events;
  LimitedOutputStream counting(10, &events);
  wxSHA1OutputStream syncing(counting);
  syncing.Sync();
  EXPECT_EQ(1, events.syncs);
}

}  // namespace
