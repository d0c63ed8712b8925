// What every command of the data connection shares: opening it with the
// protocol version negotiation, the version's feature thresholds, the
// credential line, the reading of replies to their line feed, the server's
// error after a failed send, and the chunked reply stream.
//
// The data connection is the data-socket slot of a ServerConnection: a
// command that succeeds leaves it open for the next one, a command that
// fails closes it so that the next one negotiates anew.
#pragma once

#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/transport/SocketClient.h"

#include <wx/stream.h>
#include <wx/string.h>

#include <cstdint>
#include <string>

// The data connection's results are protocol_result's (ProtocolResults.h).
namespace data_connection {

// Every reply is read into a buffer of this size.
constexpr int32_t kReplyBufferBytes = 65536;

// Server versions a.b.c.d packed with a in the highest 16 bits.
constexpr uint64_t kManifest2Version = 0x0001000000040000ull;  // 1.0.4.0
constexpr uint64_t kBackup2Version = 0x0003000000000000ull;    // 3.0.0.0
constexpr int64_t kVersionUnset = -1;

}  // namespace data_connection

// The version as four dot-separated decimal numbers, packed; unset when the
// text is not exactly that.
int64_t ParseServerProtocolVersion(const std::string& text);
// Whether the connection's last negotiated version is known and at least
// the threshold (an unset version is below every one).
bool ServerVersionAtLeast(const ServerConnection& connection, uint64_t threshold);

// "<credential>:<machine id>\n": the Basic credential of the hashed user
// name and the password, and the machine.
wxString BuildCredentialLine(const wxString& user, const MemoryBuffer& password, const wxString& machineId);

// The data socket: the one kept in the slot, or a new one, negotiated. A
// refused or broken negotiation connects once more without negotiating and
// keeps the version unset (the oldest command forms); that downgrade is
// logged. 0, or the connect result.
[[nodiscard]] int32_t NegotiateProtocolVersion(ServerConnection& connection, SocketClient*& socket);

// After a failed send: the number of the server's error line among what
// has already arrived (leading "ack\n" lines skipped), or -252.
[[nodiscard]] int32_t ReadServerError(ServerConnection& connection, SocketClient* socket);

// Sends the text as UTF-8 in one send, adding the wait to the statistics.
[[nodiscard]] bool SendText(ServerConnection& connection, SocketClient* socket, const wxString& text);

// The handling of a failed command send: the server's code, or -9 when a
// stop was requested, or 0x80000002. Closes the data connection.
[[nodiscard]] int32_t FailedSendResult(ServerConnection& connection, SocketClient* socket);

// Reads a socket's replies to their line feed: a reply may arrive in any
// number of pieces, and bytes past a line stay for the next read.
class ReplyReader {
 public:
  ReplyReader(ServerConnection& connection, SocketClient* socket) : m_connection(connection), m_socket(socket) {}

  // The next line without its line feed. False when the connection fails
  // or a line grows past the reply buffer without ending (`overlong` set).
  [[nodiscard]] bool ReadLine(std::string& line, bool* overlong = nullptr);
  // Exactly `count` bytes, the buffered ones first.
  [[nodiscard]] bool ReadExact(std::string& bytes, size_t count);
  // One receive appended to the buffer; false on failure.
  [[nodiscard]] bool ReceiveMore();
  // The bytes read and not yet taken, handed over (the buffer emptied).
  std::string TakeBuffered();
  const std::string& Buffered() const { return m_buffer; }

 private:
  ServerConnection& m_connection;
  SocketClient* m_socket;
  std::string m_buffer;
};

// The chunked reply form: repeated chunks of a decimal size, a line feed
// and that many bytes, ended by a size of 0. No line break follows a
// chunk's data; a size line must end within 100 bytes (one ended by a
// carriage return and line feed reads the same). A size line that is not
// decimal digits alone is a read error, never the end of the stream.
class wxChunkedEncodingInputStream : public wxInputStream {
 public:
  // The inner stream is the caller's.
  explicit wxChunkedEncodingInputStream(wxInputStream& inner) : m_inner(inner) {}

  bool IsSeekable() const override { return false; }
  wxFileOffset GetLength() const override { return wxInvalidOffset; }
  bool CanRead() const override { return !m_end && m_inner.CanRead(); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset, wxSeekMode) override { return wxInvalidOffset; }
  wxFileOffset OnSysTell() const override { return wxInvalidOffset; }

 private:
  // Reads the next size line; false at the end or on a broken one.
  [[nodiscard]] bool NextChunk();

  wxInputStream& m_inner;
  uint64_t m_left = 0;
  bool m_end = false;
  bool m_broken = false;  // a size line was no size: every read fails
};
