#include "common/streams/wxMD5OutputStream.h"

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

TEST(wxMD5OutputStreamTest, GivesThePublishedDigests) {
  const struct {
    const char* name;
    std::string chunk;
    int repeat;  // the chunk is written this many times
    const char* expected;
  } cases[] = {
      {"empty", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
      {"UTF-8 text", u8"Grüße", 1, "49c5f675b49037b6044b803ac9d1a6d7"},
      {"a million a", std::string(1000, 'a'), 1000, "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wxNullStream sink;
    wxMD5OutputStream stream(sink);
    for (int i = 0; i < c.repeat; ++i) stream.Write(c.chunk.data(), c.chunk.size());
    EXPECT_EQ(wxString(c.expected), stream.GetHexDigest());
    EXPECT_EQ(32u, stream.GetHexDigest().length());
  }
}

TEST(wxMD5OutputStreamTest, DigestsOnlyWhatTheParentAccepted) {
  LimitedOutputStream parent(2);
  wxMD5OutputStream stream(parent);
  EXPECT_EQ(2u, stream.Write("abc", 3).LastWrite());
  EXPECT_EQ("ab", parent.Bytes());
  EXPECT_EQ(wxSTREAM_WRITE_ERROR, stream.GetLastError());
  EXPECT_EQ(wxString("187ef4436122d1cc2f40dc2b92f0eba0"), stream.GetHexDigest());
}

TEST(wxMD5OutputStreamTest, ReadingTheDigestLeavesTheRunningDigestAlone) {
  wxMemoryStream parent;
  wxMD5OutputStream stream(parent);
  stream.Write("ab", 2);
  const wxString first = stream.GetHexDigest();
  EXPECT_EQ(first, stream.GetHexDigest());
  EXPECT_EQ(wxString("187ef4436122d1cc2f40dc2b92f0eba0"), first);
  stream.Write("c", 1);
  EXPECT_EQ(wxString("900150983cd24fb0d6963f7d28e17f72"), stream.GetHexDigest());
  EXPECT_EQ("abc", BytesOf(parent.GetSharedBuffer()));
  EXPECT_EQ(wxSTREAM_NO_ERROR, stream.GetLastError());
}

TEST(wxMD5OutputStreamTest, PassesLengthSeekTellAndSyncToTheParent) {
  wxMemoryStream parent;
  wxMD5OutputStream stream(parent);
  stream.Write("abcdef", 6);
  EXPECT_EQ(6, stream.GetLength());
  EXPECT_EQ(6, stream.TellO());
  EXPECT_EQ(2, stream.SeekO(2));
  EXPECT_EQ(2, parent.TellO());
  stream.Write("X", 1);
  EXPECT_EQ("abXdef", BytesOf(parent.GetSharedBuffer()));

  StreamEvents events;
  LimitedOutputStream counting(10, &events);
  wxMD5OutputStream syncing(counting);
  syncing.Sync();
  EXPECT_EQ(1, events.syncs);
}

}  // namespace
