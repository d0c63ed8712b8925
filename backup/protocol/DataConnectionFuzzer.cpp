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
#include "backup/protocol/RestoreDownload.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/protocol/testing/UploadObjects.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/SettingsSections.h"
#include "common/transport/SocketClient.h"
#include "platform/testing/FuzzSupport.h"

#include <wx/mstream.h>
#include <wx/stream.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    ParseServerError(wxString::FromUTF8(line.data(), line.size()), &text);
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

// The restore's coding for files stored without cipher (the service's own
// files): the reply read through a window of the file's size, and no
// progress filter, so every byte the restore takes comes from the reply.
class WindowStream : public wxFilterInputStream {
 public:
  explicit WindowStream(wxInputStream& reply) : wxFilterInputStream(reply) {}
  void SetLimit(int64_t limit) {
    m_left = limit;
    m_lasterror = wxSTREAM_NO_ERROR;
  }
  int64_t Position() const { return m_position; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_left <= 0) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), m_left));
    m_parent_i_stream->Read(buffer, wanted);
    const size_t read = m_parent_i_stream->LastRead();
    if (read == 0) m_lasterror = m_parent_i_stream->GetLastError() == wxSTREAM_NO_ERROR ? wxSTREAM_EOF
                                                                                          : m_parent_i_stream->GetLastError();
    m_left -= static_cast<int64_t>(read);
    m_position += static_cast<int64_t>(read);
    return read;
  }

 private:
  int64_t m_left = 0;
  int64_t m_position = 0;
};

class Window : public RestoreWindow {
 public:
  explicit Window(wxInputStream& reply) : m_stream(reply) {}
  wxInputStream& Stream() override { return m_stream; }
  void SetLimit(int64_t limit) override { m_stream.SetLimit(limit); }
  int64_t GetPosition() const override { return m_stream.Position(); }

 private:
  WindowStream m_stream;
};

class PassThrough : public wxFilterInputStream {
 public:
  explicit PassThrough(wxInputStream& inner) : wxFilterInputStream(inner) {}

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    m_parent_i_stream->Read(buffer, size);
    const size_t read = m_parent_i_stream->LastRead();
    if (read == 0) m_lasterror = m_parent_i_stream->GetLastError() == wxSTREAM_NO_ERROR ? wxSTREAM_EOF
                                                                                          : m_parent_i_stream->GetLastError();
    return read;
  }
};

class PlainCoding : public RestoreCoding {
 public:
  bool IsInternalFile(const wxString&) const override { return true; }
  std::unique_ptr<RestoreWindow> OpenWindow(wxInputStream& reply) override { return std::make_unique<Window>(reply); }
  std::unique_ptr<RestoreDecoder> OpenAes(wxInputStream&, const AesKeySchedule&) override { return nullptr; }
  std::unique_ptr<RestoreDecoder> OpenBlowfish(wxInputStream&, const BlowfishKeySchedule&) override { return nullptr; }
  std::unique_ptr<wxInputStream> OpenProgress(wxInputStream& decoded, BroadcastQueue*) override {
    return std::make_unique<PassThrough>(decoded);
  }
  void BlowfishEcb(bool, void*, size_t, const BlowfishKeySchedule&) override {}
  void AesBySegment(bool, void*, size_t, const AesKeySchedule&, uint64_t) override {}
  size_t Pkcs7Padding(const void*, size_t, size_t) override { return 0; }
  bool AllBlowfishKeysTried(uint32_t, int) override { return true; }
};

int32_t Restore(ServerConnection& connection) {
  const wxString folder = platform::testing::FuzzScratchWindowsPath("restored");
  std::vector<RestoreFileEntry> batch = {
      RestoreFileEntry("C:\\docs\\a.txt", folder + "\\a.txt", 5, true, 0, 1700000000, 0x20),
      RestoreFileEntry("C:\\docs\\two\nlines.txt", folder + "\\b.txt", 3, true,
                       0, 1700000001, 0x20),
  };
  const RestoreKeySet keys;
  int32_t hint = -1;
  PlainCoding coding;
  const int32_t result =
      DownloadRestoreFiles(connection, kUser, Password(), kMachine, batch, keys, hint, nullptr, false, getuid(), coding);
  for (const RestoreFileEntry& entry : batch) {
    // A file is placed only where the batch said, under a free name there.
    if (entry.IsRestored()) Check(entry.GetTargetPath().StartsWith(folder), "a restored file stays in its folder");
  }
  return result;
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
  std::filesystem::create_directories(platform::testing::FuzzScratchFolder() + "/restored");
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
      ReadServerError(connection, connection.dataSocket.get());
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
