// Fuzz target of the data connection's reply readers: the input is what
// the server sends on a loopback connection. Its first byte picks the
// reader (the reply lines with the version and error lines of the
// negotiation, the error after a failed send, the chunked reply stream, the
// manifest hash, the space used, the manifest, a batch upload's backup
// time, request list and acknowledgements, and the restore's file headers
// and data), its second the version the
// connection negotiated. Whatever the bytes, each reader ends with one of
// its results and never reads past what came.
//
// Built with clang -fsanitize=fuzzer this file is a libFuzzer target; the
// shared driver of platform/testing runs it without libFuzzer.
#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ManifestCommands.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/RestoreExchange.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/protocol/testing/UploadObjects.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/SettingsSections.h"
#include "common/transport/SocketClient.h"
#include "platform/testing/FuzzSupport.h"

#include <wx/mstream.h>
#include <wx/stream.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "data connection fuzz check failed: %s\n", what);
  std::abort();
}

const wxString kUser = "fuzz@example.com";
const wxString kMachine = "M1";

MemoryBuffer Password() {
  MemoryBuffer password;
  password.AppendData("secret", 6);
  return password;
}

SqliteManifest* g_manifest = nullptr;

// The versions a connection may have negotiated.
int64_t VersionOf(uint8_t pick) {
  switch (pick % 4) {
    case 0: return data_connection::kVersionUnset;
    case 1: return 0x0001000000030000ll;  // before the chunked manifest
    case 2: return static_cast<int64_t>(data_connection::kManifest2Version);
    default: return static_cast<int64_t>(data_connection::kBackup2Version);
  }
}

void ReadLines(ServerConnection& connection, size_t size) {
  ReplyReader reader(connection, connection.dataSocket.get());
  std::string line;
  bool overlong = false;
  size_t taken = 0;
  for (int i = 0; i < 4096 && reader.ReadLine(line, &overlong); ++i) {
    taken += line.size() + 1;
    Check(line.find('\n') == std::string::npos, "a reply line holds no line feed");
    const int64_t version = ParseServerProtocolVersion(line);
    Check(version == data_connection::kVersionUnset || version >= 0, "a version is packed or unset");
    wxString text;
    // Any number will do: the parse is run for its faults alone.
    static_cast<void>(ParseServerError(wxString::FromUTF8(line.data(), line.size()), &text));
    std::string exact;
    if (!line.empty() && reader.ReadExact(exact, static_cast<size_t>(line[0]) % 64)) taken += exact.size();
  }
  Check(taken + reader.Buffered().size() <= size, "no more is read than came");
}

void ReadChunked(const uint8_t* data, size_t size) {
  wxMemoryInputStream inner(data, size);
  wxChunkedEncodingInputStream chunked(inner);
  char buffer[4096];
  size_t total = 0;
  for (int i = 0; i < 100000; ++i) {
    chunked.Read(buffer, sizeof buffer);
    const size_t read = chunked.LastRead();
    if (read == 0) break;
    total += read;
  }
  Check(total <= size, "the chunks hold no more than came");
}

int32_t Upload(ServerConnection& connection) {
  upload_testing::MemoryUploadObject first("C:\\docs\\a.txt", 300, 1);
  upload_testing::MemoryUploadObject second("C:\\docs\\b.txt", 90, 2);
  const UploadBatchList batch = {&first, &second};
  int64_t sent = 0;
  return UploadBatch(connection, kUser, Password(), kMachine, batch, sent, nullptr, nullptr, "client|1");
}

// The restore's receiving side reduced to what the reply's form asks of
// it: each file's stored data read from the reply, exactly its size and no
// more, so that every header after it is read where it begins.
class DrainingReceiver : public RestoreReceiver {
 public:
  explicit DrainingReceiver(std::vector<RestoreFileEntry>& batch) : m_batch(batch) {}
  void Begin(RestoreReply& reply) override { m_reply = &reply; }
  bool Failed() override { return false; }
  int32_t ReceiveFile(size_t index, int32_t /*timestamp*/) override {
    Check(m_reply != nullptr, "a file comes after the request");
    Check(index < m_batch.size(), "a file is one of the batch");
    int64_t left = m_batch[index].GetFileSize();
    Check(left >= 0, "a file's size is not negative");
    char buffer[4096];
    while (left > 0) {
      wxInputStream& stream = m_reply->Stream();
      stream.Read(buffer, static_cast<size_t>(std::min<int64_t>(left, sizeof buffer)));
      const size_t read = stream.LastRead();
      if (read == 0) return protocol_result::kResultReceiveFailed;
      Check(static_cast<int64_t>(read) <= left, "no more is read than the file holds");
      left -= static_cast<int64_t>(read);
    }
    return 0;
  }
  int32_t ReplyEnded() override { return 0; }
  int32_t Finish() override { return 0; }

 private:
  std::vector<RestoreFileEntry>& m_batch;
  RestoreReply* m_reply = nullptr;
};

int32_t Restore(ServerConnection& connection) {
  std::vector<RestoreFileEntry> batch = {
      RestoreFileEntry("C:\\docs\\a.txt", "C:\\restored\\a.txt", 5, true, 0, 1700000000, 0x20),
      RestoreFileEntry("C:\\docs\\two\nlines.txt", "C:\\restored\\b.txt", 3, true, 0, 1700000001, 0x20),
  };
  DrainingReceiver receiver(batch);
  return ExchangeRestoreFiles(connection, kUser, Password(), kMachine, batch, nullptr, receiver);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::testing::InitializeFuzzTarget();
  // The connection reads its hosts from the settings.
  testing_support::InitServiceSettings();
  static SqliteManifestRef manifest =
      SqliteManifest::Create(platform::testing::FuzzScratchWindowsPath("manifest.dat"), false);
  Check(manifest->IsOpen(), "the manifest opens");
  g_manifest = manifest.get();
  Check(InitSockets(), "the socket layer starts");
  platform::testing::FuzzPeerPort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loopback buffers hold this much without the reader taking it.
  if (size < 2 || size > 200000) return 0;
  const uint8_t reader = data[0];
  const uint8_t* reply = data + 2;
  const size_t replySize = size - 2;
  if (reader % 8 == 2) {
    ReadChunked(reply, replySize);
    return 0;
  }

  ServerConnection connection;
  connection.serverProtocolVersion = VersionOf(data[1]);
  connection.dataSocket = std::make_unique<SocketClient>();
  Check(connection.dataSocket->Connect("127.0.0.1", platform::testing::FuzzPeerPort()), "the loopback peer answers");
  platform::testing::ServeFuzzReply(reply, replySize);

  switch (reader % 8) {
    case 0:
      ReadLines(connection, replySize);
      break;
    case 1:
      // Any number will do: the read is run for its faults alone.
      static_cast<void>(ReadServerError(connection, connection.dataSocket.get()));
      break;
    case 3: {
      wxString hash = "left over";
      const int32_t result = CheckManifestHash(connection, kUser, Password(), kMachine, hash);
      Check(result == 0 || hash.empty(), "a failed hash request gives no hash");
      break;
    }
    case 4: {
      int64_t used = -7;
      const int32_t result = GetSpaceUsed(connection, kUser, Password(), kMachine, used);
      Check(result == 0 || used == -7, "a failed space request sets nothing");
      break;
    }
    case 5: {
      const wxString before = g_manifest->GetManifestHash();
      const int32_t result = ReceiveManifest(connection, kUser, Password(), kMachine, *g_manifest, nullptr);
      if (result != 0) Check(g_manifest->GetManifestHash() == before, "a failed manifest keeps the previous one");
      break;
    }
    case 6:
      Upload(connection);
      break;
    default:
      Restore(connection);
      break;
  }
  // Success keeps the connection; the next command would reuse it.
  return 0;
}
