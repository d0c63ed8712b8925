#include "backup/protocol/BatchUpload.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/RateMeter.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/OptionsSettings.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/invariants.h"
#include "platform/winsock.h"

#include <wx/log.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dc = data_connection;

namespace {

// The servers' confirmation of a whole batch.
constexpr const char* kDoneConfirmed = "OK";

constexpr int32_t kRateMeterRecords = 1024;
constexpr int kAckPollMs = 100;
constexpr int kAckPollLimit = 29999;
constexpr uint32_t kMeasuredMinMs = 4999;
constexpr int64_t kMeasuredMinBytes = 524287;

// Stands for a line feed inside a FILES line's path.
const wxString& LineFeedEscape() {
  static const wxString escape = wxString::FromUTF8("\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D");
  return escape;
}

wxString UploadText(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

bool StartsWithNoCase(const std::string& text, const char* word) {
  for (size_t i = 0; word[i]; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// Whether the text is the start of the word (any case).
bool IsPrefixNoCase(const std::string& text, const char* word) {
  const size_t length = std::char_traits<char>::length(word);
  if (text.size() > length) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// Waits until the socket has something to read, at most the time, in
// steps that test for a stop; false on a stop. An acknowledgement that
// arrives early ends the wait at once rather than at the end of the poll.
bool WaitReadable(SocketClient* socket, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += SocketClient::kWaitStepMs) {
    if (IsCurrentThreadCancelled()) return false;
    WSAPOLLFD one{socket->GetSocket(), static_cast<SHORT>(POLLIN), 0};
    if (WSAPoll(&one, 1, SocketClient::kWaitStepMs) > 0) break;
  }
  return !IsCurrentThreadCancelled();
}

// 12 x ceil(patch size / 9): the bytes of all fragments of an object.
int64_t ObjectBytes(UploadObject& file) {
  const int64_t size = file.GetPatchInfo().GetPatchSize();
  return 12 * ((size + 8) / 9);
}

// The exchange of one call.
class Exchange {
 public:
  Exchange(ServerConnection& connection, const UploadBatchList& batch, int64_t& sentBytes, BroadcastQueue* queue,
           const LockedDetailMap* details, TransferPacing* pacing, ConfirmationTurn* turn)
      : m_connection(connection),
        m_batch(batch),
        m_sentBytes(sentBytes),
        m_queue(queue),
        m_details(details),
        m_pacing(pacing),
        m_turn(turn),
        m_meter(kRateMeterRecords) {}

  int32_t Run(const wxString& user, const MemoryBuffer& password, const wxString& machineId,
              const wxString& userText);

 private:
  void Push(int32_t code) {
    if (m_queue) PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(code));
  }
  void PushProgress(int64_t bytes) {
    if (m_queue) PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(PipeCode::kSendProgress, bytes));
  }
  // Whether the file has a record: there is a map and the file is not one
  // of the service's own.
  bool HasDetail(UploadObject& file) const { return m_details && !file.IsInternal(); }
  // Runs the change on the file's detail under the details' lock; false
  // when there is no map, the file is internal or it has no detail (the
  // last logged).
  template <typename Change>
  bool WithDetail(UploadObject& file, Change change) {
    if (!HasDetail(file)) return false;
    std::lock_guard<std::mutex> guard(m_details->lock);
    if (HistoryDetail* carried = file.GetDetail()) {
      change(*carried);
      return true;
    }
    HistoryDetail* const found = m_details->map.Find(file.GetPath());
    if (!found) {
      wxLogError(protocol_text::kNoDetail, file.GetPath());
      return false;
    }
    change(*found);
    return true;
  }
  // The file's detail, for the changes of ChangeDetail; null (logged) as
  // WithDetail finds none. The detail stays put while the batch is sent:
  // the map only loses the details of files still being prepared.
  HistoryDetail* FindDetail(UploadObject& file) {
    // A record the file carries is found without the map, so without its
    // lock.
    if (HasDetail(file))
      if (HistoryDetail* carried = file.GetDetail()) return carried;
    HistoryDetail* found = nullptr;
    WithDetail(file, [&found](HistoryDetail& detail) { found = &detail; });
    return found;
  }
  template <typename Change>
  void ChangeDetail(HistoryDetail* detail, Change change) {
    if (!detail) return;
    // FindDetail gives a detail only where there is a map, so its lock too.
    NB_INVARIANT(m_details != nullptr, "a detail found for a change comes with the details' lock");
    std::lock_guard<std::mutex> guard(m_details->lock);
    change(*detail);
  }
  void MarkRefused(UploadObject& file) {
    WithDetail(file, [](HistoryDetail& detail) {
      detail.flags = (detail.flags | history_detail::kRefused) & ~history_detail::kSent;
    });
    file.SetRejected(true);
  }
  // A failed exchange leaves the data socket in an unknown state: it is
  // closed, and the next batch opens a new one.
  void CloseDataSocket() { m_connection.CloseSocket(m_connection.dataSocket, true); }
  int32_t CloseDataSocketWith(int32_t code) {
    CloseDataSocket();
    return code;
  }
  int32_t StopOr(int32_t code) { return IsCurrentThreadCancelled() ? protocol_result::kResultStopped : code; }
  int32_t SendFailure() {
    const int32_t code = ReadServerError(m_connection, m_socket);
    CloseDataSocket();
    if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
    return code == protocol_result::kResultMissingSeparator ? protocol_result::kResultSendFailed : code;
  }
  void DumpObjects() {
    wxLogVerbose(protocol_text::kHashToFile);
    for (const auto& entry : m_objects) {
      const wxString hash = entry.second->GetHash();
      wxLogVerbose(protocol_text::kHashToFileLine, entry.first, hash, entry.first == hash ? 1 : 0,
                   entry.second->GetPath());
    }
  }
  int32_t ReadRequests(size_t length);
  // What has arrived, without waiting; `closed` when the connection ended.
  int32_t ReadAcknowledgements(bool& gotData, bool& closed);
  // Consumes the acknowledgements in the buffer; 0 or a result to return.
  int32_t ConsumeAcknowledgements();

  ServerConnection& m_connection;
  const UploadBatchList& m_batch;
  int64_t& m_sentBytes;
  BroadcastQueue* m_queue;
  const LockedDetailMap* m_details;
  TransferPacing* m_pacing;
  ConfirmationTurn* m_turn;
  RateMeter m_meter;
  SocketClient* m_socket = nullptr;
  std::unique_ptr<ReplyReader> m_reader;

  std::map<wxString, UploadObject*> m_objects;
  std::multimap<wxString, UploadObject*> m_duplicates;
  std::map<wxString, std::set<int>> m_requests;
  // The requests in sending order, each with its object and fragments as
  // found once in the tables (which stay unchanged while they are sent).
  struct Request {
    const wxString* hash;
    UploadObject* file;
    const std::set<int>* fragments;
  };
  std::vector<Request> m_order;
  size_t m_cursor = 0;  // the next object awaiting its acknowledgement
  std::string m_ackBuffer;
  std::vector<char> m_receiveBuffer;
  uint32_t m_backupTime = 0;
  Stopwatch m_firstTimer;
  Stopwatch m_lastTimer;
};

int32_t Exchange::Run(const wxString& user, const MemoryBuffer& password, const wxString& machineId,
                      const wxString& userText) {
  m_sentBytes = 0;
  // The object and duplicate tables; content met again goes up once.
  for (UploadObject* file : m_batch) {
    const wxString hash = file->GetHash();
    if (!m_objects.emplace(hash, file).second) {
      m_duplicates.emplace(hash, file);
      WithDetail(*file, [](HistoryDetail& detail) { detail.flags |= history_detail::kDuplicateContent; });
      const int64_t bytes = ObjectBytes(*file);
      m_sentBytes += bytes;
      PushProgress(bytes);
    }
    if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  }
  if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  Push(PipeCode::kBatchUploadStarted);

  int32_t result = NegotiateProtocolVersion(m_connection, m_socket);
  if (result != 0) return result;
  // The command word and the record sums follow the version this
  // connection negotiated, as the fragments' form does.
  const bool backup2 = ServerVersionAtLeast(m_connection, dc::kBackup2Version);
  const bool withCrc = ServerVersionAtLeast(m_connection, dc::kManifest2Version);
  const wxString command = wxString(backup2 ? "backup2\n" : "backup\n") + FormatProductVersion(".", false) + ":" +
                           BuildCredentialLine(user, password, machineId);

  wxString list = "USER\n" + userText + "\nFILES\n";
  for (UploadObject* file : m_batch) {
    wxString path = file->GetPath();
    path.Replace("\n", LineFeedEscape());
    wchar_t patch[PatchInfo::kTextBufferSize];
    file->GetPatchInfo().FormatWide(patch, true);
    list += path + "|" + wxString(patch);
    if (withCrc) {
      wchar_t text[9] = {L':'};
      HexEncodeWide(file->GetCrc(), 4, text + 1);
      list.append(text, 9);
    }
    list += "\n";
  }
  list += "\n\n";
  if (m_batch.empty()) list = "USER\n" + userText + "\nFILES\n\n";

  if (!SendText(m_connection, m_socket, command)) return SendFailure();
  if (!SendChangeList(m_connection, m_socket, list)) return SendFailure();
  wxLogVerbose(protocol_text::kSentPatchList, static_cast<int>(list.length()), list);

  m_reader = std::make_unique<ReplyReader>(m_connection, m_socket);
  std::string line;
  if (!m_reader->ReadLine(line)) return CloseDataSocketWith(StopOr(protocol_result::kResultReceiveFailed));
  if (line.size() >= 5 && StartsWithNoCase(line, "error"))
    return CloseDataSocketWith(ParseServerError(UploadText(line)));
  if (line.size() >= 11 && StartsWithNoCase(line, "backuptime ")) {
    const std::string digits = line.substr(11);
    bool valid = !digits.empty();
    uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') valid = false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!valid) {
      wxLogError(protocol_text::kInvalidBackupTime, UploadText(line));
      return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
    }
    m_backupTime = static_cast<uint32_t>(value);
  } else {
    wxLogError(protocol_text::kInvalidResponse, UploadText(line));
    return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
  }

  if (!m_reader->ReadLine(line)) return CloseDataSocketWith(StopOr(protocol_result::kResultReceiveFailed));
  if (line.size() >= 5 && StartsWithNoCase(line, "error")) {
    CloseDataSocket();
    wxString name;
    const int32_t code = ParseServerError(UploadText(line), &name);
    name.Replace(LineFeedEscape(), "\n");
    if (code == protocol_result::kResultFileSizeRefused) {
      wxLogWarning(protocol_text::kBadFileSize, name);
      for (UploadObject* file : m_batch) {
        if (file->GetPath() == name) {
          MarkRefused(*file);
          break;
        }
      }
    }
    return code;
  }
  bool digitsOnly = !line.empty() && line.size() < 10;
  for (char c : line) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  if (!digitsOnly) {
    wxLogError(protocol_text::kInvalidLength, UploadText(line));
    return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
  }
  const size_t length = std::stoul(line);
  wxLogVerbose(protocol_text::kReceivingList, static_cast<int>(length));
  result = ReadRequests(length);
  if (result != 0) return result;

  // What the servers hold already is done.
  for (UploadObject* file : m_batch) {
    if (m_requests.count(file->GetHash())) continue;
    bool counted = false;
    const bool found = WithDetail(*file, [&counted](HistoryDetail& detail) {
      if (detail.sendTime == 0) detail.flags |= history_detail::kAlreadyHeld;
      counted = !(detail.flags & history_detail::kDuplicateContent);
    });
    file->GetPatchInfo().SetBackupTime(m_backupTime);
    if (found && counted) {
      const int64_t bytes = ObjectBytes(*file);
      m_sentBytes += bytes;
      PushProgress(bytes);
    }
  }

  m_meter.Reset(true);
  m_firstTimer.Start();
  m_lastTimer.Start();
  // Every object asked for must be one of the batch before any is sent:
  // the acknowledgements read while sending may already answer for later
  // ones.
  m_order.reserve(m_requests.size());
  for (const auto& request : m_requests) {
    const auto object = m_objects.find(request.first);
    if (object == m_objects.end()) {
      wxLogError(protocol_text::kUnknownObject, request.first);
      DumpObjects();
      return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
    }
    m_order.push_back({&request.first, object->second, &request.second});
  }
  // Small objects go out several to a send; the acknowledgements read
  // between them need none of them on the wire.
  m_socket->HoldSends();
  for (size_t n = 0; n < m_order.size(); ++n) {
    UploadObject& file = *m_order[n].file;
    HistoryDetail* const detail = FindDetail(file);
    Stopwatch timer;
    timer.Start();
    if (m_queue) {
      const wxString path = file.GetPath();
      PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(PipeCode::kSendFile, path.AfterLast('\\')));
    }
    result = SendEncodedFile(m_connection, m_socket, file, *m_order[n].fragments, m_queue, m_sentBytes, m_meter,
                             m_pacing);
    const int64_t elapsed = static_cast<int64_t>(timer.ElapsedMilliseconds());
    if (result != 0) {
      const bool stopped = IsCurrentThreadCancelled();
      ChangeDetail(detail, [&](HistoryDetail& changed) {
        changed.sendTime = elapsed;
        if (!stopped) changed.flags |= history_detail::kFailedToSend;
      });
      const int32_t code = ReadServerError(m_connection, m_socket);
      CloseDataSocket();
      return code == protocol_result::kResultMissingSeparator ? result : code;
    }
    if (n == 0) m_firstTimer.Restart();
    if (n + 1 == m_order.size()) m_lastTimer.Restart();
    ChangeDetail(detail, [&](HistoryDetail& changed) {
      changed.sendTime = elapsed;
      changed.flags = (changed.flags & ~history_detail::kFailedToSend) | history_detail::kSent;
    });
    for (;;) {
      bool gotData = false;
      bool closed = false;
      result = ReadAcknowledgements(gotData, closed);
      if (result != 0) return result;
      if (!gotData || closed) break;
    }
    Push(PipeCode::kSendFileCleared);
  }

  uint32_t totalMs = 0;
  int64_t totalBytes = 0;
  const float rate = m_meter.GetRate(-1, &totalMs, &totalBytes);
  if (totalMs > kMeasuredMinMs && totalBytes > kMeasuredMinBytes) SetBandwidth(static_cast<int64_t>(rate));
  Push(PipeCode::kBatchSent);

  if (!m_socket->ReleaseSends()) return SendFailure();
  // The acknowledgements still to come.
  int emptyPolls = 0;
  while (m_cursor < m_order.size()) {
    bool gotData = false;
    bool closed = false;
    result = ReadAcknowledgements(gotData, closed);
    if (result != 0) return result;
    if (m_cursor >= m_order.size()) break;
    if (closed) return CloseDataSocketWith(StopOr(protocol_result::kResultAcknowledgementsLost));
    if (gotData) {
      emptyPolls = 0;
      continue;
    }
    if (!WaitReadable(m_socket, kAckPollMs)) return CloseDataSocketWith(protocol_result::kResultStopped);
    if (++emptyPolls > kAckPollLimit) {
      wxLogError(protocol_text::kAckTimeout, emptyPolls);
      return CloseDataSocketWith(StopOr(protocol_result::kResultAcknowledgementsLost));
    }
  }

  if (!m_batch.empty()) {
    // Without its turn the servers drop what they were sent.
    if (m_turn && !m_turn->Wait()) return CloseDataSocketWith(protocol_result::kResultStopped);
    if (!SendText(m_connection, m_socket, "DONE\n")) return SendFailure();
    m_socket->SetTimeout(GetBackupCompleteTimeout());
    std::string done;
    if (!m_reader->ReadLine(done)) return CloseDataSocketWith(StopOr(protocol_result::kResultReceiveFailed));
    wxLogVerbose(protocol_text::kDoneResponse, UploadText(done));
    if (done.size() + 1 > 4 && StartsWithNoCase(done, "error"))
      return CloseDataSocketWith(ParseServerError(UploadText(done)));
    // Only "OK" says that the servers committed the batch: any other reply
    // (a word like it, an empty line) may stand for a batch they dropped,
    // and taken for success the client would record files the servers do
    // not hold.
    if (done != kDoneConfirmed) {
      wxLogError(protocol_text::kInvalidDone, UploadText(done));
      return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
    }
  }
  Push(PipeCode::kBatchConfirmed);
  return 0;
}

int32_t Exchange::ReadRequests(size_t length) {
  std::string text;
  if (!m_reader->ReadExact(text, length)) return CloseDataSocketWith(StopOr(protocol_result::kResultReceiveFailed));
  size_t consumed = 0;
  while (consumed < length) {
    size_t end = text.find('\n', consumed);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(consumed, end - consumed);
    consumed = end + 1;
    const size_t space = line.find(' ');
    const std::string hash = line.substr(0, space);
    std::set<int> indexes;
    if (space != std::string::npos) {
      size_t at = space + 1;
      while (at <= line.size()) {
        size_t next = line.find(' ', at);
        if (next == std::string::npos) next = line.size();
        const std::string index = line.substr(at, next - at);
        bool valid = !index.empty() && index.size() <= 2;
        for (char c : index) valid = valid && c >= '0' && c <= '9';
        if (!valid || std::stoi(index) > 11) {
          wxLogError(protocol_text::kInvalidFragment, UploadText(index), UploadText(hash));
          return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
        }
        indexes.insert(std::stoi(index));
        at = next + 1;
      }
    } else {
      for (int i = 0; i < UploadObject::kFragmentCount; ++i) indexes.insert(i);
    }
    if (hash.size() != 40) {
      wxLogError(protocol_text::kInvalidHash, UploadText(line));
      return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
    }
    const wxString key = UploadText(hash);
    m_requests[key] = indexes;
    if (m_queue && indexes.size() < static_cast<size_t>(UploadObject::kFragmentCount)) {
      auto object = m_objects.find(key);
      if (object == m_objects.end()) {
        wxLogError(protocol_text::kUnknownPartial, key);
        DumpObjects();
        return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
      }
      const int64_t held = static_cast<int64_t>(UploadObject::kFragmentCount - indexes.size());
      const int64_t size = object->second->GetPatchInfo().GetPatchSize();
      const int64_t bytes = held * ((size + 8) / 9);
      PushProgress(bytes);
    }
  }
  // Bytes past the list (none are expected before the objects) start the
  // acknowledgements.
  m_ackBuffer = m_reader->TakeBuffered();
  return 0;
}

int32_t Exchange::ReadAcknowledgements(bool& gotData, bool& closed) {
  gotData = false;
  closed = false;
  m_receiveBuffer.resize(static_cast<size_t>(dc::kReplyBufferBytes));
  int32_t length = dc::kReplyBufferBytes;
  const int32_t state = m_socket->ReceiveNow(m_receiveBuffer.data(), length);
  if (state == 0 && length > 0) {
    gotData = true;
    m_ackBuffer.append(m_receiveBuffer.data(), static_cast<size_t>(length));
  } else if (state == 2) {
    closed = true;
  }
  if (IsCurrentThreadCancelled()) return CloseDataSocketWith(protocol_result::kResultStopped);
  return ConsumeAcknowledgements();
}

int32_t Exchange::ConsumeAcknowledgements() {
  while (m_cursor < m_order.size() && !m_ackBuffer.empty()) {
    const size_t lineEnd = m_ackBuffer.find('\n');
    // A reply not yet whole waits for the rest.
    if (lineEnd == std::string::npos && m_ackBuffer.size() < static_cast<size_t>(dc::kReplyBufferBytes) &&
        (IsPrefixNoCase(m_ackBuffer, "ack") || IsPrefixNoCase(m_ackBuffer, "error") ||
         StartsWithNoCase(m_ackBuffer, "error")))
      return 0;
    const std::string line = lineEnd == std::string::npos ? m_ackBuffer : m_ackBuffer.substr(0, lineEnd);
    const bool ack = lineEnd == 3 && StartsWithNoCase(line, "ack");
    const bool error = line.size() >= 5 && StartsWithNoCase(line, "error");
    if (!ack && !error) {
      wxLogVerbose(protocol_text::kInvalidAck, UploadText(m_ackBuffer));
      return CloseDataSocketWith(protocol_result::kResultUnexpectedReply);
    }
    if (m_cursor == 0) {
      m_connection.firstAcknowledgementTotal += m_firstTimer.ElapsedMilliseconds();
      m_connection.firstAcknowledgementSamples += 1;
    }
    const wxString& hash = *m_order[m_cursor].hash;
    UploadObject& file = *m_order[m_cursor].file;
    if (ack) {
      file.GetPatchInfo().SetBackupTime(m_backupTime);
      auto range = m_duplicates.equal_range(hash);
      for (auto it = range.first; it != range.second; ++it) it->second->GetPatchInfo().SetBackupTime(m_backupTime);
    } else {
      const int32_t code = ParseServerError(UploadText(line));
      if (code != protocol_result::kResultBadPatch) return CloseDataSocketWith(code);
      wxLogError(protocol_text::kBadPatchLog, file.GetPath());
      MarkRefused(file);
    }
    m_ackBuffer.erase(0, lineEnd == std::string::npos ? m_ackBuffer.size() : lineEnd + 1);
    ++m_cursor;
    if (m_cursor == m_order.size()) m_connection.lastAcknowledgementTotal += m_lastTimer.ElapsedMilliseconds();
  }
  return 0;
}

}  // namespace

int32_t UploadBatch(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                    const wxString& machineId, const UploadBatchList& batch, int64_t& sentBytes,
                    BroadcastQueue* queue, const LockedDetailMap* details, const wxString& userText,
                    TransferPacing* pacing, ConfirmationTurn* turn) {
  Exchange exchange(connection, batch, sentBytes, queue, details, pacing, turn);
  return exchange.Run(user, password, machineId, userText);
}
