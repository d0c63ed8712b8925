#include "backup/protocol/RestoreExchange.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/WorkerThread.h"
#include "common/streams/UnclearedRead.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"

#include <wx/log.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


namespace restore_exchange_detail {
namespace {

constexpr size_t kPiece = 65536;

bool StartsWithNoCase(std::string_view text, const char* start) {
  const size_t length = std::strlen(start);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  }
  return true;
}

// The number after the first ':' of an error reply, or -252.
int32_t ErrorNumber(std::string_view line) {
  const std::string reply(line);
  const size_t colon = reply.find(':');
  if (colon == std::string::npos) return protocol_result::kResultMissingSeparator;
  const char* start = reply.c_str() + colon + 1;
  char* end = nullptr;
  const long number = std::strtol(start, &end, 10);
  return end == start ? protocol_result::kResultMissingSeparator : static_cast<int32_t>(number);
}

wxString FromUtf8(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

// The socket as a stream with bytes put back before it: a read gives the
// put-back bytes first, else waits for what the socket has.
//
// A receive brings the headers and data of many small files at once, and
// each is taken from the front: the bytes taken are only counted, and the
// buffer is compacted just before the next receive, once the part taken is
// at least as long as what is left (so each byte moves a bounded number of
// times), rather than the rest being moved forward for every file.
class RestoreReplyStream : public UnclearedRead<wxInputStream> {
 public:
  explicit RestoreReplyStream(SocketClient* socket) : m_socket(socket), m_piece(new char[kPiece]) {}

  // The bytes received and not yet taken.
  std::string_view Pending() const { return std::string_view(m_buffer).substr(m_taken); }
  // The first `length` pending bytes are taken.
  void Take(size_t length) {
    m_taken += std::min(length, m_buffer.size() - m_taken);
    if (m_taken == m_buffer.size()) {
      m_buffer.clear();
      m_taken = 0;
    }
  }
  // One receive appended to the pending bytes; false on failure. The
  // receive buffer is the stream's own, not one made (and cleared) for each
  // of the many small headers of a batch.
  bool ReceiveMore() {
    if (m_taken > 0 && m_taken >= m_buffer.size() - m_taken) {
      m_buffer.erase(0, m_taken);
      m_taken = 0;
    }
    int32_t length = static_cast<int32_t>(kPiece);
    const bool received = m_socket->Receive(m_piece.get(), length);
    if (!received || length <= 0) return false;
    m_buffer.append(m_piece.get(), static_cast<size_t>(length));
    return true;
  }
  bool Connected() const { return m_socket->GetState() == SocketClient::kConnected; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    const std::string_view pending = Pending();
    if (pending.empty()) {
      int32_t length = static_cast<int32_t>(std::min(size, kPiece));
      if (!m_socket->Receive(buffer, length) || length <= 0) {
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
      }
      return static_cast<size_t>(length);
    }
    const size_t taken = std::min(size, pending.size());
    std::memcpy(buffer, pending.data(), taken);
    Take(taken);
    return taken;
  }

 private:
  SocketClient* m_socket;
  // Received bytes, of which the first `m_taken` are read already.
  std::string m_buffer;
  size_t m_taken = 0;
  std::unique_ptr<char[]> m_piece;
};

// The reply stream as the receiver sees it.
class ReplyView : public RestoreReply {
 public:
  explicit ReplyView(RestoreReplyStream& stream) : m_stream(stream) {}
  wxInputStream& Stream() override { return m_stream; }
  bool Connected() const override { return m_stream.Connected(); }

 private:
  RestoreReplyStream& m_stream;
};

class Exchange {
 public:
  Exchange(ServerConnection& connection, std::vector<RestoreFileEntry>& batch, BroadcastQueue* queue,
           RestoreReceiver& receiver, RestoreRequestAhead* ahead)
      : m_connection(connection), m_batch(batch), m_queue(queue), m_receiver(receiver), m_ahead(ahead) {
    if (m_ahead) m_ahead->nextSent = false;
  }

  int32_t Run(const wxString& user, const MemoryBuffer& password, const wxString& machineId) {
    m_connection.ResetStatistics();
    m_taken.assign(m_batch.size(), false);
    for (size_t i = 0; i < m_batch.size(); ++i) {
      const RestoreFileEntry& entry = m_batch[i];
      if (entry.IsRestored()) {
        m_taken[i] = true;
        continue;
      }
      m_byName[std::string(entry.GetManifestPath().utf8_str())].push_back(i);
    }

    SocketClient* socket = nullptr;
    if (m_ahead && m_ahead->sent && m_connection.dataSocket) {
      // The batch before asked for this one: its reply is the next on the
      // connection.
      socket = m_connection.dataSocket.get();
    } else {
      const int32_t negotiated = NegotiateProtocolVersion(m_connection, socket);
      if (negotiated != 0) return negotiated;
      const int32_t sent = SendRequest(socket, m_batch, user, password, machineId);
      if (sent != 0) return sent;
    }
    RestoreReplyStream stream(socket);
    ReplyView reply(stream);
    m_receiver.Begin(reply);
    int32_t result = ReplyLoop(stream);
    // The reply ended whole, and no file so far failed: the next batch is
    // asked for now, so that the server serves it while this one's last
    // files are settled and the batch is recorded. Should a file still
    // fail, the connection closes below, and the next batch asks again on
    // a new one.
    if (result == 0 && m_replyDone && stream.Pending().empty() && m_ahead && m_ahead->next &&
        !m_receiver.Failed()) {
      if (SendRequest(socket, *m_ahead->next, user, password, machineId) == 0) {
        m_ahead->nextSent = true;
      } else {
        m_connection.CloseSocket(m_connection.dataSocket, true);
      }
    }
    // Every file the receiver took is settled before the batch ends; a
    // failed file's code comes before whatever ended the reading after it.
    const int32_t settled = m_receiver.Finish();
    if (settled != 0) result = settled;
    if (result != 0) {
      m_connection.CloseSocket(m_connection.dataSocket, true);
      if (m_ahead) m_ahead->nextSent = false;
    }
    return result;
  }

 private:
  void Push(std::unique_ptr<PipeMessage> message) {
    if (m_queue) PushBroadcastMessage(*m_queue, std::move(message));
  }

  // The "restore" command with the list of the batch's files still to do,
  // in one write (the data connection sends each write at once).
  int32_t SendRequest(SocketClient* socket, const std::vector<RestoreFileEntry>& batch, const wxString& user,
                      const MemoryBuffer& password, const wxString& machineId) {
    std::string list;
    for (const RestoreFileEntry& entry : batch) {
      if (entry.IsRestored()) continue;
      list += std::to_string(entry.GetRequestTimestamp()) + "\n";
      list += EscapeLineFeeds(std::string(entry.GetManifestPath().utf8_str())) + "\n";
    }
    while (!list.empty() && std::isspace(static_cast<unsigned char>(list.back()))) list.pop_back();
    const wxString command =
        "restore\n" + BuildCredentialLine(user, password, machineId) + wxString::Format("%d\n", (int)list.size());
    std::string request(command.utf8_str());
    request += list;
    const bool sent = socket->Send(request.data(), static_cast<int32_t>(request.size()));
    m_connection.sendWaitTotal += socket->sendWaitCount;
    return sent ? 0 : FailedSendResult(m_connection, socket);
  }

  int32_t ReplyLoop(RestoreReplyStream& stream) {
    for (;;) {
      if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
      // A file that failed after it was taken ends the batch, as it would
      // have had it failed while it was handed over.
      if (m_receiver.Failed()) return 0;
      // A view of the pending bytes: taken anew after each receive and
      // each take, which move them.
      std::string_view pending = stream.Pending();
      if (pending.empty()) {
        if (!stream.ReceiveMore()) return protocol_result::kResultReceiveFailed;
        pending = stream.Pending();
      }
      if (pending.size() >= 7 && StartsWithNoCase(pending, "error")) {
        return ErrorNumber(pending.substr(0, pending.find('\n')));
      }
      while (pending.size() >= 10 && pending.compare(0, 10, "keepalive\n") == 0) {
        stream.Take(10);
        pending = stream.Pending();
      }
      // An error after keep-alive lines is an error all the same.
      if (pending.size() >= 7 && StartsWithNoCase(pending, "error")) {
        return ErrorNumber(pending.substr(0, pending.find('\n')));
      }
      if (pending.size() >= 5 && pending.compare(0, 5, "DONE\n") == 0) {
        stream.Take(5);
        m_replyDone = true;
        return m_receiver.ReplyEnded();
      }
      const size_t first = pending.find('\n');
      const size_t second = first == std::string_view::npos ? std::string_view::npos : pending.find('\n', first + 1);
      if (second == std::string_view::npos || pending.empty()) {
        if (pending.size() >= kPiece) {
          wxLogWarning("Restore: Expected filename, got data.  Skipping mini-restore.");
          return protocol_result::kResultUnexpectedReply;
        }
        if (!stream.ReceiveMore())
          return IsCurrentThreadCancelled() ? protocol_result::kResultStopped : protocol_result::kResultReceiveFailed;
        continue;
      }
      const std::string_view lines = pending.substr(0, second);
      const std::string header(pending.substr(0, first));
      const size_t bar = header.rfind('|');
      if (bar == std::string::npos) {
        wxLogError("Malformed response to restore command: %s", FromUtf8(lines));
        return protocol_result::kResultUnexpectedReply;
      }
      const wxString path = wxString::FromUTF8(UnescapeLineFeeds(header.substr(0, bar)).c_str());
      const int32_t timestamp = static_cast<int32_t>(std::strtol(header.c_str() + bar + 1, nullptr, 10));
      // The size line is decimal digits (a carriage return before its line
      // feed reads the same): anything else is a broken reply, never a file
      // of size 0 written over the target.
      std::string sizeLine(pending.substr(first + 1, second - first - 1));
      if (!sizeLine.empty() && sizeLine.back() == '\r') sizeLine.pop_back();
      bool digits = !sizeLine.empty() && sizeLine.size() <= 18;
      for (const char c : sizeLine) digits = digits && c >= '0' && c <= '9';
      if (!digits) {
        wxLogError("Malformed response to restore command: %s", FromUtf8(lines));
        return protocol_result::kResultUnexpectedReply;
      }
      const int64_t size = std::strtoll(sizeLine.c_str(), nullptr, 10);
      const size_t index = FindEntry(path);
      if (index == m_batch.size() || size < 0) {
        wxLogError("Servers returned unknown file %s", path);
        return protocol_result::kResultUnexpectedReply;
      }
      RestoreFileEntry& entry = m_batch[index];
      if (size != entry.GetFileSize()) {
        wxLogWarning("Servers returning file %s of size %lld, expected %lld", path, static_cast<long long>(size),
                     static_cast<long long>(entry.GetFileSize()));
        Push(std::make_unique<PipeMessage>(PipeCode::kRestoreTotalGrew, size - entry.GetFileSize()));
        // The keys tried on it stay tried: an earlier pass's verdict holds
        // for the stored data whatever size it is said to have.
        const uint32_t tried = entry.GetKeyTrialMask();
        const int32_t asked = entry.GetRequestTimestamp();
        entry = RestoreFileEntry(entry.GetManifestPath(), entry.GetTargetPath(), size, entry.GetOverwrite(),
                                 entry.GetCTime(), entry.GetTimestamp(), entry.GetAttributes(), entry.GetRowId());
        entry.SetKeyTrialMask(tried);
        entry.SetRequestTimestamp(asked);
      }
      wxLogVerbose("Restoring file %s size %lld", path, static_cast<long long>(size));
      stream.Take(second + 1);
      const int32_t result = m_receiver.ReceiveFile(index, timestamp);
      if (result != 0) return result;
      // A file taken has had its reply: a later reply under the same name
      // is another entry's (another version of the file).
      m_taken[index] = true;
    }
  }

  // The batch's first entry still to restore under that manifest path, or
  // the batch's size. The names the request sent lead there at once; a
  // name the reply spells otherwise is looked for through the whole batch.
  size_t FindEntry(const wxString& path) const {
    const auto open = [&](size_t i) { return !m_taken[i] && m_batch[i].GetManifestPath() == path; };
    const auto named = m_byName.find(std::string(path.utf8_str()));
    if (named != m_byName.end()) {
      for (const size_t i : named->second) {
        if (open(i)) return i;
      }
    }
    for (size_t i = 0; i < m_batch.size(); ++i) {
      if (open(i)) return i;
    }
    return m_batch.size();
  }

  ServerConnection& m_connection;
  std::vector<RestoreFileEntry>& m_batch;
  BroadcastQueue* m_queue;
  RestoreReceiver& m_receiver;
  RestoreRequestAhead* m_ahead;
  bool m_replyDone = false;  // "DONE" ended the reply
  // The batch's entries by the manifest path the request named them with.
  std::unordered_map<std::string, std::vector<size_t>> m_byName;
  // The entries the receiver has taken: each has had its reply.
  std::vector<bool> m_taken;
};

}  // namespace
}  // namespace restore_exchange_detail

std::string EscapeLineFeeds(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += restore_exchange::kLineFeedEscape;
    else escaped += c;
  }
  return escaped;
}

std::string UnescapeLineFeeds(const std::string& text) {
  std::string plain = text;
  const std::string escape = restore_exchange::kLineFeedEscape;
  for (size_t at = 0; (at = plain.find(escape, at)) != std::string::npos; ++at) plain.replace(at, escape.size(), "\n");
  return plain;
}

int32_t ExchangeRestoreFiles(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                             const wxString& machineId, std::vector<RestoreFileEntry>& batch, BroadcastQueue* queue,
                             RestoreReceiver& receiver, RestoreRequestAhead* ahead) {
  restore_exchange_detail::Exchange exchange(connection, batch, queue, receiver, ahead);
  return exchange.Run(user, password, machineId);
}
