#include "backup/protocol/DataConnection.h"

#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/WorkerThread.h"
#include "platform/system.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dc = data_connection;

namespace {

constexpr char kNegotiation[] = "protocol_version\n1\n";
// A chunk's size line ends within this many bytes.
constexpr size_t kChunkLineBytes = 100;
// The most digits a chunk's size may have: 18 always fit in 64 bits.
constexpr size_t kChunkSizeDigits = 18;

void AddReceiveWait(ServerConnection& connection, SocketClient* socket) {
  connection.receiveWaitTotal += socket->receiveWaitCount;
}

// Every exchange on the data connection is a request the server answers
// only once it has all of it (a batch's file list, a restore's list, DONE),
// often written as several TLS records. With Nagle's algorithm on, the last
// of them waits for the acknowledgement of those before, which the server
// holds back for its delayed-acknowledgement time (some 40 ms) while it
// waits for the rest: a wait per batch. Large data goes out in large
// writes, so nothing is lost by sending each write at once.
void SendWithoutDelay(SocketClient* socket) {
  const int noDelay = 1;
  setsockopt(socket->GetSocket(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
             sizeof noDelay);
}

// The number after the first ':' of the text, as ParseServerError reads it.
int32_t ErrorNumber(const std::string& text) {
  return ParseServerError(wxString::FromUTF8(text.data(), text.size()));
}

}  // namespace

int64_t ParseServerProtocolVersion(const std::string& text) {
  uint64_t packed = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return dc::kVersionUnset;
      ++at;
    }
    const size_t start = at;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 6) {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    if (at == start || value > 0xFFFF) return dc::kVersionUnset;
    packed = (packed << 16) | value;
  }
  if (at != text.size()) return dc::kVersionUnset;
  return static_cast<int64_t>(packed);
}

bool ServerVersionAtLeast(const ServerConnection& connection, uint64_t threshold) {
  if (connection.serverProtocolVersion == dc::kVersionUnset) return false;
  return static_cast<uint64_t>(connection.serverProtocolVersion) >= threshold;
}

wxString BuildCredentialLine(const wxString& user, const MemoryBuffer& password, const wxString& machineId) {
  return ServerConnection::BuildBasicCredential(user, password, true) + ":" + machineId + "\n";
}

bool SendText(ServerConnection& connection, SocketClient* socket, const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  const bool sent = socket->Send(bytes.data(), static_cast<int32_t>(bytes.length()));
  connection.sendWaitTotal += socket->sendWaitCount;
  return sent;
}

int32_t FailedSendResult(ServerConnection& connection, SocketClient* socket) {
  const int32_t code = ReadServerError(connection, socket);
  connection.CloseSocket(connection.dataSocket, true);
  if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  return code == protocol_result::kResultMissingSeparator ? protocol_result::kResultSendFailed : code;
}

int32_t NegotiateProtocolVersion(ServerConnection& connection, SocketClient*& socket) {
  socket = nullptr;
  if (connection.dataSocket) {
    socket = connection.dataSocket.get();
    return 0;
  }
  connection.serverProtocolVersion = dc::kVersionUnset;
  int32_t result = connection.ConnectSocket(connection.dataHost, connection.dataFallbackHost, connection.dataPort,
                                            true, connection.dataSocket, 0, 0, true, false);
  if (result != 0) return result;
  SocketClient* candidate = connection.dataSocket.get();
  SendWithoutDelay(candidate);
  const DWORD start = GetTickCount();
  connection.handshakeTime = -1;

  bool negotiated = false;
  if (candidate->Send(kNegotiation, static_cast<int32_t>(std::strlen(kNegotiation)))) {
    connection.sendWaitTotal += candidate->sendWaitCount;
    ReplyReader reader(connection, candidate);
    // The version line and "OK", each read to its line feed however the
    // reply arrives.
    std::string line;
    const bool received = reader.ReadLine(line);
    connection.handshakeTime = static_cast<int32_t>(GetTickCount() - start);
    if (received) {
      if (line.size() > 5 && line.compare(0, 6, "ERROR:") == 0) {
        wxLogWarning(protocol_text::kRefusedNegotiation, static_cast<unsigned>(ErrorNumber(line)));
      } else {
        connection.serverProtocolVersion = ParseServerProtocolVersion(line);
        std::string ok;
        negotiated = reader.ReadLine(ok) && ok == "OK";
      }
    }
  }
  if (negotiated) {
    socket = candidate;
    return 0;
  }

  // The server would not negotiate: a plain connection speaks the oldest
  // forms. The data host's own fallback name is the one to try again.
  connection.CloseSocket(connection.dataSocket, true);
  wxLogWarning(protocol_text::kDowngrade, connection.dataHost);
  result = connection.ConnectSocket(connection.dataHost, connection.dataFallbackHost, connection.dataPort, true,
                                    connection.dataSocket, 0, 0, true, false);
  if (result != 0) return result;
  socket = connection.dataSocket.get();
  SendWithoutDelay(socket);
  return 0;
}

int32_t ReadServerError(ServerConnection& connection, SocketClient* socket) {
  (void)connection;
  if (!socket) return protocol_result::kResultMissingSeparator;
  std::vector<char> buffer(dc::kReplyBufferBytes);
  int32_t length = dc::kReplyBufferBytes;
  if (socket->ReceiveNow(buffer.data(), length) != 0 || length <= 0) return protocol_result::kResultMissingSeparator;
  std::string text(buffer.data(), static_cast<size_t>(length));
  size_t at = 0;
  while (text.compare(at, 4, "ack\n") == 0) at += 4;
  text.erase(0, at);
  if (text.empty()) return protocol_result::kResultMissingSeparator;
  return ErrorNumber(text);
}

bool ReplyReader::ReceiveMore() {
  std::vector<char> piece(dc::kReplyBufferBytes);
  int32_t length = dc::kReplyBufferBytes;
  const bool received = m_socket->Receive(piece.data(), length);
  AddReceiveWait(m_connection, m_socket);
  if (!received || length <= 0) return false;
  m_buffer.append(piece.data(), static_cast<size_t>(length));
  return true;
}

bool ReplyReader::ReadLine(std::string& line, bool* overlong) {
  if (overlong) *overlong = false;
  size_t searched = 0;
  for (;;) {
    const size_t end = m_buffer.find('\n', searched);
    if (end != std::string::npos) {
      line.assign(m_buffer, 0, end);
      m_buffer.erase(0, end + 1);
      return true;
    }
    searched = m_buffer.size();
    if (m_buffer.size() >= static_cast<size_t>(dc::kReplyBufferBytes)) {
      if (overlong) *overlong = true;
      return false;
    }
    if (!ReceiveMore()) return false;
  }
}

bool ReplyReader::ReadExact(std::string& bytes, size_t count) {
  while (m_buffer.size() < count) {
    if (!ReceiveMore()) return false;
  }
  bytes.assign(m_buffer, 0, count);
  m_buffer.erase(0, count);
  return true;
}

std::string ReplyReader::TakeBuffered() {
  std::string taken;
  taken.swap(m_buffer);
  return taken;
}

bool wxChunkedEncodingInputStream::NextChunk() {
  char line[kChunkLineBytes + 1];
  size_t have = 0;
  const char* end = nullptr;
  // Reads until the size line is whole, at most 100 bytes.
  while (!end) {
    if (have == kChunkLineBytes) return false;
    m_inner.Read(line + have, kChunkLineBytes - have);
    const size_t got = m_inner.LastRead();
    if (got == 0) return false;
    end = static_cast<const char*>(std::memchr(line + have, '\n', got));
    have += got;
  }
  line[have] = '\0';
  const size_t after = static_cast<size_t>(end - line) + 1;
  if (after < have) m_inner.Ungetch(line + after, have - after);
  // The size line is decimal digits and its line feed (a carriage return
  // before it reads the same), nothing else: a sign, a word or a number too
  // large is a broken reply. Read as a number it would be a size of 0, the
  // end of the manifest, and the files after it would be lost to the
  // client, which would send them all again.
  size_t digits = 0;
  uint64_t size = 0;
  while (line[digits] >= '0' && line[digits] <= '9') {
    if (digits == kChunkSizeDigits) return false;
    size = size * 10 + static_cast<uint64_t>(line[digits] - '0');
    ++digits;
  }
  const char* rest = line + digits;
  if (*rest == '\r') ++rest;
  if (digits == 0 || rest != end) return false;
  if (size == 0) {
    m_end = true;
    return false;
  }
  m_left = size;
  return true;
}

size_t wxChunkedEncodingInputStream::OnSysRead(void* buffer, size_t size) {
  if (size == 0) return 0;
  char* out = static_cast<char*>(buffer);
  size_t collected = 0;
  // A broken size line stays an error for every later read: the reader
  // that took the chunks before it must not see an end next.
  if (m_broken) {
    m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }
  while (collected < size) {
    if (m_end) {
      m_lasterror = collected ? wxSTREAM_NO_ERROR : wxSTREAM_EOF;
      return collected;
    }
    if (m_left == 0) {
      if (!NextChunk()) {
        if (m_end) {
          if (!collected) m_lasterror = wxSTREAM_EOF;
        } else {
          m_end = true;
          m_broken = true;
          m_lasterror = wxSTREAM_READ_ERROR;
        }
        return collected;
      }
    }
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(m_left, size - collected));
    m_inner.Read(out + collected, wanted);
    const size_t got = m_inner.LastRead();
    if (got == 0) {
      if (!collected) m_lasterror = wxSTREAM_READ_ERROR;
      return collected;
    }
    collected += got;
    m_left -= got;
  }
  return collected;
}
