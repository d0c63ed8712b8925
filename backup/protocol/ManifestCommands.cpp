#include "backup/protocol/ManifestCommands.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/WorkerThread.h"
#include "common/state/SqliteManifest.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/system.h"

#include <wx/log.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace dc = data_connection;

namespace {

// A running manifest hash: the SHA-1 digest in hex.
constexpr size_t kManifestHashDigits = 40;

bool BeginsWithError(const std::string& text, size_t moreThan) {
  if (text.size() <= moreThan) return false;
  static const char kWord[] = "error";
  for (size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kWord[i]) return false;
  }
  return true;
}

// Whether the text could begin the word "error" (any case).
bool StartOfError(const std::string& text) {
  static const char kWord[] = "error";
  for (size_t i = 0; i < text.size() && i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kWord[i]) return false;
  }
  return true;
}

wxString ManifestText(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

bool IsManifestHash(const wxString& text) {
  if (text.length() != kManifestHashDigits) return false;
  for (const wxUniChar c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The end of a failed receive: the connection closed, -9 on a stop.
int32_t ReceiveFailure(ServerConnection& connection) {
  connection.CloseSocket(connection.dataSocket, true);
  return IsCurrentThreadCancelled() ? protocol_result::kResultStopped : protocol_result::kResultReceiveFailed;
}

int32_t ErrorReply(ServerConnection& connection, const std::string& reply) {
  connection.CloseSocket(connection.dataSocket, true);
  return ParseServerError(ManifestText(reply));
}

// Opens the connection and sends the command; 0 with the socket.
int32_t SendCommand(ServerConnection& connection, const wxString& command, SocketClient*& socket) {
  if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  const int32_t result = NegotiateProtocolVersion(connection, socket);
  if (result != 0) return result;
  if (!SendText(connection, socket, command)) return FailedSendResult(connection, socket);
  return 0;
}

// A stream of the next `limit` bytes of another stream.
class LimitedStream : public wxInputStream {
 public:
  LimitedStream(wxInputStream& inner, int64_t limit) : m_inner(inner), m_left(std::max<int64_t>(limit, 0)) {}
  bool IsSeekable() const override { return false; }
  wxFileOffset GetLength() const override { return wxInvalidOffset; }
  bool CanRead() const override { return m_left > 0 && m_inner.CanRead(); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_left == 0) {
      m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    m_inner.Read(buffer, static_cast<size_t>(std::min<int64_t>(m_left, static_cast<int64_t>(size))));
    const size_t got = m_inner.LastRead();
    if (got == 0) m_lasterror = wxSTREAM_READ_ERROR;
    m_left -= static_cast<int64_t>(got);
    return got;
  }
  wxFileOffset OnSysSeek(wxFileOffset, wxSeekMode) override { return wxInvalidOffset; }
  wxFileOffset OnSysTell() const override { return wxInvalidOffset; }

 private:
  wxInputStream& m_inner;
  int64_t m_left;
};

}  // namespace

int32_t ReceiveManifest(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                        const wxString& machineId, SqliteManifest& manifest, BroadcastQueue* queue) {
  // The form is chosen from the version of the kept connection, or of the
  // one the command is about to negotiate.
  SocketClient* socket = nullptr;
  if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  int32_t result = NegotiateProtocolVersion(connection, socket);
  if (result != 0) return result;
  const bool chunked = ServerVersionAtLeast(connection, dc::kManifest2Version);
  const wxString command =
      wxString(chunked ? "manifest2\n" : "manifest\n") + BuildCredentialLine(user, password, machineId);
  if (!SendText(connection, socket, command)) return FailedSendResult(connection, socket);

  ReplyReader reader(connection, socket);
  if (!reader.ReceiveMore()) return ReceiveFailure(connection);
  // An error word cut short by the first receive is read whole.
  while (reader.Buffered().size() < 5 && StartOfError(reader.Buffered())) {
    if (!reader.ReceiveMore()) break;
  }
  if (BeginsWithError(reader.Buffered(), 4)) {
    // The error line whole.
    std::string line;
    if (!reader.ReadLine(line)) line = reader.Buffered();
    return ErrorReply(connection, line);
  }

  wxSocketClientStream stream(socket);
  std::unique_ptr<wxInputStream> body;
  if (chunked) {
    const std::string first = reader.TakeBuffered();
    stream.Ungetch(first.data(), first.size());
    body = std::make_unique<wxChunkedEncodingInputStream>(stream);
  } else {
    std::string line;
    bool overlong = false;
    if (!reader.ReadLine(line, &overlong)) {
      if (!overlong) return ReceiveFailure(connection);
      wxLogVerbose(protocol_text::kInvalidManifest, ManifestText(reader.Buffered()));
      connection.CloseSocket(connection.dataSocket, true);
      return protocol_result::kResultUnexpectedReply;
    }
    // The length line is decimal digits and nothing else: anything else (a
    // sign, a word, a number past 32 bits) is a broken reply, never the
    // empty manifest that would replace what the client holds.
    // A carriage return before the line feed reads the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int64_t announced = 0;
    bool valid = !line.empty() && line.size() <= 10;
    for (const char c : line) valid = valid && c >= '0' && c <= '9';
    if (valid) announced = std::strtoll(line.c_str(), nullptr, 10);
    if (!valid || announced > INT32_MAX) {
      wxLogVerbose(protocol_text::kInvalidManifest, ManifestText(line));
      connection.CloseSocket(connection.dataSocket, true);
      return protocol_result::kResultUnexpectedReply;
    }
    const int32_t length = static_cast<int32_t>(announced);
    const std::string rest = reader.TakeBuffered();
    if (!rest.empty()) stream.Ungetch(rest.data(), rest.size());
    wxLogVerbose(protocol_text::kReceivingManifest, static_cast<int>(length));
    if (queue) PushBroadcastMessage(*queue, std::make_unique<PipeMessage>(PipeCode::kManifestReceiving, int64_t{length}));
    body = std::make_unique<LimitedStream>(stream, length);
  }
  if (!manifest.LoadFromStream(*body)) {
    wxLogVerbose(protocol_text::kUnparsableManifest);
    connection.CloseSocket(connection.dataSocket, true);
    return protocol_result::kResultUnexpectedReply;
  }
  return 0;
}

int32_t CheckManifestHash(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                          const wxString& machineId, wxString& hash) {
  hash.clear();
  const wxString command = "manifest_hash2\n" + BuildCredentialLine(user, password, machineId);
  if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  SocketClient* socket = nullptr;
  int32_t result = NegotiateProtocolVersion(connection, socket);
  if (result != 0) return result;
  const DWORD start = GetTickCount();
  connection.manifestHashTime = -1;
  if (!SendText(connection, socket, command)) return FailedSendResult(connection, socket);

  // The reply is one line, read to its line feed.
  ReplyReader reader(connection, socket);
  std::string line;
  bool overlong = false;
  const bool received = reader.ReadLine(line, &overlong);
  connection.manifestHashTime = static_cast<int32_t>(GetTickCount() - start);
  if (!received && !overlong) return ReceiveFailure(connection);
  if (!received) line = reader.Buffered();
  if (BeginsWithError(line + "\n", 4)) return ErrorReply(connection, line);
  wxString text = ManifestText(line);
  text.Trim(true);
  // The run compares the servers' hash with its own to decide whether to
  // download their manifest: anything but a running hash (40 lower-case hex
  // digits, as the manifest keeps it) is a broken reply, not a hash that
  // merely differs.
  if (!IsManifestHash(text)) {
    wxLogVerbose(protocol_text::kInvalidManifestHash, ManifestText(line));
    connection.CloseSocket(connection.dataSocket, true);
    return protocol_result::kResultUnexpectedReply;
  }
  hash = text;
  return 0;
}

int32_t GetSpaceUsed(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                     const wxString& machineId, int64_t& used) {
  const wxString command = "user_spaceused\n" + BuildCredentialLine(user, password, machineId);
  SocketClient* socket = nullptr;
  int32_t result = SendCommand(connection, command, socket);
  if (result != 0) return result;

  ReplyReader reader(connection, socket);
  std::string line;
  bool overlong = false;
  if (!reader.ReadLine(line, &overlong)) {
    if (!overlong) return ReceiveFailure(connection);
    line = reader.Buffered();
  } else {
    line += "\n";
  }
  if (line.size() >= 5 && BeginsWithError(line, 4)) return ErrorReply(connection, line);
  long long value = 0;
  if (std::sscanf(line.c_str(), "%lld", &value) != 1) {
    wxLogVerbose(protocol_text::kInvalidSpaceUsed, ManifestText(line));
    connection.CloseSocket(connection.dataSocket, true);
    return protocol_result::kResultUnexpectedReply;
  }
  used = value;
  return 0;
}
