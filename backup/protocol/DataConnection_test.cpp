#include "backup/protocol/DataConnection.h"

#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/ManifestCommands.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/protocol/testing/UploadObjects.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/CapturingLog.h"
#include "platform/testing/LoopbackServer.h"
#include "platform/winsock.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace data_connection_tests {

using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using data_connection_testing::DataServerTest;
using testing_support::CapturingLog;
using upload_testing::MemoryUploadObject;

constexpr char kMachine[] = "M1";

class DataConnectionTest : public DataServerTest {
 protected:
  // A manifest file of the test's own.
  SqliteManifestRef NewManifest(const std::string& name = "manifest.db") {
    return SqliteManifest::Create(platform::testing::WindowsPathOf(directory_ + "/" + name), false);
  }
  int32_t Upload(ServerConnection& connection, const UploadBatchList& batch,
                 HistoryDetailMap* details = nullptr) {
    int64_t sent = 0;
    std::mutex detailsLock;
    std::optional<LockedDetailMap> locked;
    if (details) locked.emplace(LockedDetailMap{*details, detailsLock});
    return UploadBatch(connection, kUser, PasswordBytes(), kMachine, batch, sent, nullptr, locked ? &*locked : nullptr,
                       "client|1");
  }
};

// Whether the socket sends each write at once (Nagle's wait off): the
// requests of the data connection are answered only once they are whole.
bool SendsWithoutDelay(SocketClient* socket) {
  int value = 0;
  int length = sizeof value;
  return getsockopt(socket->GetSocket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length) == 0 &&
         value != 0;
}

std::string Read(wxInputStream& stream, size_t size) {
  std::string bytes(size, '\0');
  stream.Read(&bytes[0], size);
  bytes.resize(stream.LastRead());
  return bytes;
}

TEST(ServerProtocolVersionTest, FourDottedNumbersPackedAndAnythingElseUnset) {
  EXPECT_EQ(ParseServerProtocolVersion("1.2.0.0"), 0x0001000200000000ll);
  EXPECT_EQ(ParseServerProtocolVersion("1.0.3.65535"), 0x000100000003FFFFll);
  for (const char* text : {"", "1.2.0", "1.2.0.0.0", "1.2.x.0", "1.65536.0.0", "1.2.0.0 "}) {
    EXPECT_EQ(ParseServerProtocolVersion(text), data_connection::kVersionUnset) << text;
  }
}

TEST(ChunkedStreamTest, ChunksOfDecimalSizesEndAtAZeroChunk) {
  for (const std::string& wire : {std::string("5\nabcde3\nfgh0\n"), std::string("5\r\nabcde3\r\nfgh0\r\n")}) {
    wxMemoryInputStream inner(wire.data(), wire.size());
    wxChunkedEncodingInputStream chunked(inner);
    EXPECT_EQ(Read(chunked, 100), "abcdefgh");
    EXPECT_EQ(Read(chunked, 10), "");
    EXPECT_TRUE(chunked.Eof());
  }
  const std::string noLineFeed(100, '7');
  wxMemoryInputStream inner(noLineFeed.data(), noLineFeed.size());
  wxChunkedEncodingInputStream chunked(inner);
  EXPECT_EQ(Read(chunked, 10), "");
  EXPECT_EQ(chunked.GetLastError(), wxSTREAM_READ_ERROR);
}

// A size line that is not decimal digits alone is a read error after the
// chunks before it, never the end of the stream: read as a number, a word
// or a negative size would be 0 and end the manifest early.
TEST(ChunkedStreamTest, ASizeLineThatIsNoDecimalNumberIsAReadError) {
  for (const char* size : {"abc", "-5", "+3", " 3", "3x", "3 ", "", "0x3", "1234567890123456789"}) {
    SCOPED_TRACE(size);
    const std::string wire = std::string("5\nabcde") + size + "\nfgh0\n";
    wxMemoryInputStream inner(wire.data(), wire.size());
    wxChunkedEncodingInputStream chunked(inner);
    EXPECT_EQ(Read(chunked, 100), "abcde");
    EXPECT_EQ(Read(chunked, 10), "");
    EXPECT_EQ(chunked.GetLastError(), wxSTREAM_READ_ERROR);
  }
}

// The version the server advertises chooses every form the client speaks.
TEST_F(DataConnectionTest, TheNegotiatedVersionChoosesTheCommandForms) {
  struct Case {
    const char* version;
    int64_t packed;
    bool manifest2;
    bool backup2;
  };
  const Case cases[] = {
      {"1.0.3.65535", 0x000100000003FFFFll, false, false},
      {"1.0.4.0", 0x0001000000040000ll, true, false},
      {"2.9.0.0", 0x0002000900000000ll, true, false},
      {"3.0.0.0", 0x0003000000000000ll, true, true},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_EQ(Control(std::string("fault protocol_version version ") + c.version), "ok\n");
    const size_t before = DataLines().size();
    ServerConnection connection;
    SocketClient* socket = nullptr;
    ASSERT_EQ(NegotiateProtocolVersion(connection, socket), 0);
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(SendsWithoutDelay(socket));
    EXPECT_EQ(connection.serverProtocolVersion, c.packed);
    EXPECT_GE(connection.handshakeTime, 0);
    EXPECT_EQ(ServerVersionAtLeast(connection, data_connection::kManifest2Version), c.manifest2);
    EXPECT_EQ(ServerVersionAtLeast(connection, data_connection::kBackup2Version), c.backup2);

    MemoryUploadObject file("C:\\forms\\" + std::to_string(seed) + ".txt", 10000, seed);
    ++seed;
    ASSERT_EQ(Upload(connection, {&file}), 0);
    SqliteManifestRef manifest = NewManifest(std::string("forms-") + c.version + ".db");
    ASSERT_EQ(ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr), 0);
    ASSERT_TRUE(connection.dataSocket);

    std::vector<std::string> lines = DataLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // One negotiation for both commands.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "protocol_version 1"), 1) << testing::PrintToString(lines);
    const std::string word = c.backup2 ? "backup2" : "backup";
    EXPECT_NE(std::find(lines.begin(), lines.end(), word + " 1 files"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(c.manifest2 ? "manifest2" : "manifest") +
                                                        " <redacted>:" + kMachine),
              lines.end());
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("record sum"), std::string::npos) << line;
      EXPECT_EQ(line.find("protocol broken"), std::string::npos) << line;
      EXPECT_EQ(line.find("negotiated below"), std::string::npos) << line;
    }
    EXPECT_EQ(Control("clear-faults"), "ok\n");
  }
}

// A server that refuses to negotiate is spoken to in the oldest forms on a
// connection of its own; the data host's fallback name serves both
// attempts.
TEST_F(DataConnectionTest, ARefusedNegotiationFallsBackToTheOldestFormsOnANewConnection) {
  for (const bool throughFallbackName : {true, false}) {
    SCOPED_TRACE(throughFallbackName);
    ASSERT_EQ(Control("fault protocol_version reply ERROR:5"), "ok\n");
    CapturingLog log;
    ServerConnection connection;
    if (throughFallbackName) {
      connection.dataFallbackHost = connection.dataHost;
      connection.dataHost = "no-such-host.invalid";
    }
    const size_t connectionsBefore = DataConnections();
    SocketClient* socket = nullptr;
    ASSERT_EQ(NegotiateProtocolVersion(connection, socket), 0) << testing::PrintToString(log.LevelledMessages(true));
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(SendsWithoutDelay(socket));
    EXPECT_EQ(connection.serverProtocolVersion, data_connection::kVersionUnset);
    EXPECT_TRUE(log.HasLineStartingWith("W: protocol_version response: 0x00000005"));
    EXPECT_TRUE(log.HasLineStartingWith("W: Protocol negotiation with "));
    EXPECT_EQ(DataConnections(), connectionsBefore + 1);  // the second is not yet logged

    // The plain connection carries the oldest forms.
    MemoryUploadObject file(std::string("C:\\fallback\\") + (throughFallbackName ? "b" : "a"), 5000,
                            throughFallbackName ? 41 : 40);
    ASSERT_EQ(Upload(connection, {&file}), 0);
    SqliteManifestRef manifest = NewManifest(throughFallbackName ? "fallback-b.db" : "fallback-a.db");
    ASSERT_EQ(ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr), 0);
    EXPECT_EQ(DataConnections(), connectionsBefore + 2);
    const std::vector<std::string> lines = DataLines();
    EXPECT_EQ(lines.back(), std::string("manifest <redacted>:") + kMachine);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "backup 1 files"), lines.end());
    EXPECT_EQ(Control("clear-faults"), "ok\n");
  }
}

TEST_F(DataConnectionTest, AnUnreachableDataHostReturnsTheConnectResult) {
  ServerConnection connection;
  connection.dataHost = "no-such-host.invalid";
  connection.dataFallbackHost.clear();
  SocketClient* socket = nullptr;
  EXPECT_EQ(NegotiateProtocolVersion(connection, socket), protocol_result::kResultConnectionFailed);
  EXPECT_EQ(socket, nullptr);
  EXPECT_FALSE(connection.dataSocket);
}

// A counted and a chunked manifest fill a real manifest file with what the
// servers hold, and its hash is theirs, however the replies are cut up.
TEST_F(DataConnectionTest, ManifestsInBothFormsAndRepliesSplitAcrossWrites) {
  MemoryUploadObject first("C:\\docs\\a.txt", 20000, 7);
  MemoryUploadObject second("C:\\docs\\b\nc.txt", 3000, 8);
  {
    ServerConnection connection;
    ASSERT_EQ(Upload(connection, {&first, &second}), 0);
  }
  const std::string expected = upload_testing::ChainHash({{first.Path(), first.Hash()}, {second.Path(), second.Hash()}});
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted);
    if (counted) {
      ASSERT_EQ(Control("fault protocol_version reply ERROR:9"), "ok\n");
    }
    ASSERT_EQ(Control("fault manifest_hash2 split 3"), "ok\n");
    ASSERT_EQ(Control("fault user_spaceused split 1"), "ok\n");
    ASSERT_EQ(Control(std::string("fault ") + (counted ? "manifest" : "manifest2") + " split 700"), "ok\n");
    ServerConnection connection;
    wxString hash = "left over";
    ASSERT_EQ(CheckManifestHash(connection, kUser, PasswordBytes(), kMachine, hash), 0);
    EXPECT_EQ(hash, expected);
    EXPECT_GE(connection.manifestHashTime, 0);
    int64_t used = -1;
    ASSERT_EQ(GetSpaceUsed(connection, kUser, PasswordBytes(), kMachine, used), 0);
    EXPECT_GT(used, 0);

    SqliteManifestRef manifest = NewManifest(counted ? "counted.db" : "chunked.db");
    ASSERT_EQ(ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr), 0);
    EXPECT_EQ(manifest->GetManifestHash(), expected);
    std::unique_ptr<PatchInfo> a = manifest->GetPatchInfo(first.GetPath(), 0);
    std::unique_ptr<PatchInfo> b = manifest->GetPatchInfo(second.GetPath(), 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetHash(), first.GetHash());
    EXPECT_EQ(b->GetPatchSize(), 3000);
    EXPECT_TRUE(connection.dataSocket);
    EXPECT_EQ(Control("clear-faults"), "ok\n");
  }
}

// A counted manifest's length line that is no length is a broken reply:
// the manifest the client holds stays, rather than being replaced by an
// empty one.
TEST_F(DataConnectionTest, ACountedManifestWithoutALengthFailsAndKeepsTheManifest) {
  MemoryUploadObject file("C:\\docs\\kept.txt", 2000, 9);
  {
    ServerConnection connection;
    ASSERT_EQ(Upload(connection, {&file}), 0);
  }
  SqliteManifestRef manifest = NewManifest("kept.db");
  {
    ServerConnection connection;
    ASSERT_EQ(ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr), 0);
  }
  const wxString kept = manifest->GetManifestHash();
  ASSERT_FALSE(kept.empty());
  for (const char* line : {"abc", "-5", "99999999999", "4294967296", "12x", ""}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(Control("fault protocol_version reply ERROR:9"), "ok\n");
    ASSERT_EQ(Control(std::string("fault manifest reply ") + line + "\\nUSER\\n\\n times 1"), "ok\n");
    ServerConnection connection;
    CapturingLog log;
    EXPECT_EQ(ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr),
              protocol_result::kResultUnexpectedReply);
    EXPECT_FALSE(connection.dataSocket);
    EXPECT_EQ(manifest->GetManifestHash(), kept);
    EXPECT_TRUE(manifest->GetPatchInfo(file.GetPath(), 0) != nullptr);
    EXPECT_EQ(Control("clear-faults"), "ok\n");
  }
  // Once the fault is gone the manifest reads again.
  ASSERT_EQ(Control("fault protocol_version reply ERROR:9"), "ok\n");
  ServerConnection connection;
  EXPECT_EQ(ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr), 0);
  EXPECT_EQ(manifest->GetManifestHash(), kept);
  EXPECT_EQ(Control("clear-faults"), "ok\n");
}

// A chunked manifest with any one of its size lines broken (the server
// sends it a line to a chunk) is a broken reply, wherever the break falls:
// the manifest the client holds stays whole. Read as the end, a break
// between the sections gave a manifest of no files whose hash was still
// the servers'.
TEST_F(DataConnectionTest, AChunkedManifestWithABrokenSizeLineFailsWhereverItFallsAndKeepsTheManifest) {
  MemoryUploadObject first("C:\\docs\\one.txt", 2000, 21);
  MemoryUploadObject second("C:\\docs\\two.txt", 3000, 22);
  {
    ServerConnection connection;
    ASSERT_EQ(Upload(connection, {&first, &second}), 0);
  }
  SqliteManifestRef manifest = NewManifest("chunks.db");
  {
    ServerConnection connection;
    ASSERT_EQ(ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr), 0);
  }
  const wxString kept = manifest->GetManifestHash();
  ASSERT_FALSE(kept.empty());
  // "USER", its two values (the running hash and the client's), the blank
  // line, "FILES", four lines for each file, the section's blank line:
  // fourteen chunks, and the closing one.
  constexpr int kChunks = 15;
  for (int k = 1; k <= kChunks + 1; ++k) {
    for (const char* broken : {"abc", "-5"}) {
      SCOPED_TRACE(std::to_string(k) + " " + broken);
      ASSERT_EQ(Control("fault manifest2 bad-chunk " + std::to_string(k) + " " + broken + " times 1"), "ok\n");
      ServerConnection connection;
      CapturingLog log;
      const int32_t result = ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr);
      if (k <= kChunks) {
        EXPECT_EQ(result, protocol_result::kResultUnexpectedReply);
        EXPECT_FALSE(connection.dataSocket);
      } else {
        EXPECT_EQ(result, 0) << "no chunk is left to break" << testing::PrintToString(log.LevelledMessages(true));
      }
      EXPECT_EQ(manifest->GetManifestHash(), kept);
      EXPECT_TRUE(manifest->GetPatchInfo(first.GetPath(), 0) != nullptr);
      EXPECT_TRUE(manifest->GetPatchInfo(second.GetPath(), 0) != nullptr);
    }
  }
}

// The hash reply is a running hash or an error: anything else is a broken
// reply, not a hash that merely differs from the client's.
TEST_F(DataConnectionTest, AHashReplyThatIsNoHashIsABrokenReply) {
  MemoryUploadObject file("C:\\docs\\hashed.txt", 2000, 23);
  {
    ServerConnection connection;
    ASSERT_EQ(Upload(connection, {&file}), 0);
  }
  const std::string digits(40, 'a');
  for (const std::string& reply : {std::string(), std::string("abc"), std::string(39, 'a'), digits + "a",
                                   std::string(40, 'A'), std::string(40, 'g'), " " + digits}) {
    SCOPED_TRACE(reply);
    ASSERT_EQ(Control("fault manifest_hash2 reply " + reply + " times 1"), "ok\n");
    ServerConnection connection;
    wxString hash = "left over";
    EXPECT_EQ(CheckManifestHash(connection, kUser, PasswordBytes(), kMachine, hash),
              protocol_result::kResultUnexpectedReply);
    EXPECT_TRUE(hash.empty());
    EXPECT_FALSE(connection.dataSocket);
  }
  // The hash itself, with the white space after it, reads as before.
  ASSERT_EQ(Control("fault manifest_hash2 reply " + digits + " \\r times 1"), "ok\n");
  ServerConnection connection;
  wxString hash;
  EXPECT_EQ(CheckManifestHash(connection, kUser, PasswordBytes(), kMachine, hash), 0);
  EXPECT_EQ(hash, wxString(digits));
}

TEST_F(DataConnectionTest, ErrorRepliesCloseTheConnectionAndGiveTheirNumber) {
  struct Case {
    const char* fault;
    int32_t expected;
    int32_t (*run)(ServerConnection&);
  };
  const Case cases[] = {
      {"fault manifest2 reply ERROR:7", 7,
       [](ServerConnection& connection) {
         SqliteManifestRef manifest = SqliteManifest::Create(":memory:", false);
         return ReceiveManifest(connection, kUser, PasswordBytes(), kMachine, *manifest, nullptr);
       }},
      {"fault manifest2 split 3", 7,
       [](ServerConnection& connection) {
         // No manifest yet for this machine: "ERROR:7", three bytes at a time.
         SqliteManifestRef manifest = SqliteManifest::Create(":memory:", false);
         return ReceiveManifest(connection, kUser, PasswordBytes(), "M9", *manifest, nullptr);
       }},
      {"fault manifest_hash2 reply ERROR:17", 17,
       [](ServerConnection& connection) {
         wxString hash;
         return CheckManifestHash(connection, kUser, PasswordBytes(), kMachine, hash);
       }},
      {"fault user_spaceused reply Error", protocol_result::kResultMissingSeparator,
       [](ServerConnection& connection) {
         int64_t used = 0;
         return GetSpaceUsed(connection, kUser, PasswordBytes(), kMachine, used);
       }},
      {"fault user_spaceused reply abc", protocol_result::kResultUnexpectedReply,
       [](ServerConnection& connection) {
         int64_t used = 5;
         const int32_t result = GetSpaceUsed(connection, kUser, PasswordBytes(), kMachine, used);
         EXPECT_EQ(used, 5);
         return result;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(Control(c.fault), "ok\n");
    ServerConnection connection;
    EXPECT_EQ(c.run(connection), c.expected);
    EXPECT_FALSE(connection.dataSocket);
    EXPECT_EQ(Control("clear-faults"), "ok\n");
  }
  // A wrong password is the server's 4.
  ServerConnection connection;
  wxString hash;
  EXPECT_EQ(CheckManifestHash(connection, kUser, PasswordBytes("wrong"), kMachine, hash), 4);
}

// After a failed send the server's error is what has arrived, past the
// acknowledgements before it.
TEST_F(DataConnectionTest, TheServersErrorAfterAFailedSendSkipsAcknowledgements) {
  struct Case {
    std::string sent;
    int32_t expected;
  };
  const Case cases[] = {
      {"ack\nack\nERROR:17 try again later\n", 17},
      {"ack\n", protocol_result::kResultMissingSeparator},
      {"unexpected\n", protocol_result::kResultMissingSeparator},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    platform::testing::LoopbackServer peer(platform::testing::LoopbackServerOptions(),
                                           [&c](platform::testing::LoopbackConnection& connection) {
                                             connection.Write(c.sent);
                                             std::string rest;
                                             connection.Read(rest);
                                           });
    ServerConnection connection;
    SocketClient socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", peer.Port()));
    WSAPOLLFD one{socket.GetSocket(), static_cast<SHORT>(POLLIN), 0};
    ASSERT_EQ(WSAPoll(&one, 1, 5000), 1);
    EXPECT_EQ(ReadServerError(connection, &socket), c.expected);
    socket.Close();
  }
  // Nothing arrived at all.
  platform::testing::LoopbackServer silent(platform::testing::LoopbackServerOptions(),
                                           [](platform::testing::LoopbackConnection& connection) {
                                             std::string rest;
                                             connection.Read(rest);
                                           });
  ServerConnection connection;
  SocketClient socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", silent.Port()));
  EXPECT_EQ(ReadServerError(connection, &socket), protocol_result::kResultMissingSeparator);
}

}  // namespace data_connection_tests
}  // namespace
