#include "backup/protocol/RestoreDownload.h"

#include "backup/protocol/DataConnection.h"
#include "common/foundation/WorkerThread.h"
#include "common/streams/UnclearedRead.h"
#include "common/streams/wxWin32OutputStream.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/system.h"
#include "platform/winsock.h"

#include <openssl/evp.h>
#include <wx/log.h>

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace dc = data_connection;
namespace rd = restore_download;

namespace restore_download_detail {
namespace {

constexpr size_t kPiece = 65536;
constexpr size_t kConversionPage = 4096;

// The file-system identity of the calling thread switched to another user
// for the life of the object: fsuid, fsgid and the supplementary groups,
// each by the raw system call, which (unlike the C library's wrappers of
// setgroups) changes only this thread. Leaving uid 0 for another fsuid
// drops the file-system capabilities too, so the kernel checks exactly what
// that user may do.
class ScopedFileRights {
 public:
  explicit ScopedFileRights(uid_t uid) {
    if (IsAdministratorUid(uid)) {
      m_ok = true;
      return;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> text(16384);
    if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || !found) return;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return;
    }
    groups.resize(static_cast<size_t>(count));
    const int saved = getgroups(0, nullptr);
    if (saved < 0) return;
    m_savedGroups.resize(static_cast<size_t>(saved));
    if (getgroups(saved, m_savedGroups.data()) < 0) return;
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
    m_switched = true;
    m_savedGid = static_cast<gid_t>(syscall(SYS_setfsgid, found->pw_gid));
    m_savedUid = static_cast<uid_t>(syscall(SYS_setfsuid, uid));
    // setfsuid reports no failure: ask again.
    m_ok = static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
  }
  ~ScopedFileRights() {
    if (!m_switched) return;
    syscall(SYS_setfsuid, m_savedUid);
    syscall(SYS_setfsgid, m_savedGid);
    syscall(SYS_setgroups, m_savedGroups.size(), m_savedGroups.data());
  }
  ScopedFileRights(const ScopedFileRights&) = delete;
  ScopedFileRights& operator=(const ScopedFileRights&) = delete;

  bool Ok() const { return m_ok; }

 private:
  bool m_ok = false;
  bool m_switched = false;
  uid_t m_savedUid = 0;
  gid_t m_savedGid = 0;
  std::vector<gid_t> m_savedGroups;
};

bool StartsWithNoCase(const std::string& text, const char* start) {
  const size_t length = std::strlen(start);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  }
  return true;
}

// The number after the first ':' of an error reply, or -252.
int32_t ErrorNumber(const std::string& reply) {
  const size_t colon = reply.find(':');
  if (colon == std::string::npos) return dc::kMissingSeparator;
  const char* start = reply.c_str() + colon + 1;
  char* end = nullptr;
  const long number = std::strtol(start, &end, 10);
  return end == start ? dc::kMissingSeparator : static_cast<int32_t>(number);
}

// The socket as a stream with bytes put back before it: a read gives the
// put-back bytes first, else waits for what the socket has.
class RestoreReplyStream : public UnclearedRead<wxInputStream> {
 public:
  explicit RestoreReplyStream(SocketClient* socket) : m_socket(socket), m_piece(new char[kPiece]) {}

  std::string& Pending() { return m_pending; }
  // One receive appended to the pending bytes; false on failure. The
  // receive buffer is the stream's own, not one made (and cleared) for each
  // of the many small headers of a batch.
  bool ReceiveMore() {
    int32_t length = static_cast<int32_t>(kPiece);
    const bool received = m_socket->Receive(m_piece.get(), length);
    if (!received || length <= 0) return false;
    m_pending.append(m_piece.get(), static_cast<size_t>(length));
    return true;
  }
  bool Connected() const { return m_socket->GetState() == SocketClient::kConnected; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_pending.empty()) {
      int32_t length = static_cast<int32_t>(std::min(size, kPiece));
      if (!m_socket->Receive(buffer, length) || length <= 0) {
        m_lasterror = wxSTREAM_READ_ERROR;
        return 0;
      }
      return static_cast<size_t>(length);
    }
    const size_t taken = std::min(size, m_pending.size());
    std::memcpy(buffer, m_pending.data(), taken);
    m_pending.erase(0, taken);
    return taken;
  }

 private:
  SocketClient* m_socket;
  std::string m_pending;
  std::unique_ptr<char[]> m_piece;
};

std::string HexOf(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// MD5 of the file's content, lower-case hex; empty when it can't be read.
std::string FileMd5(HANDLE file) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return std::string();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::string();
  std::vector<unsigned char> buffer(kPiece);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return std::string();
    if (read == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), read);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return HexOf(digest, length);
}

bool ReadAt(HANDLE file, int64_t offset, void* buffer, size_t length) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  DWORD read = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
         ReadFile(file, buffer, static_cast<DWORD>(length), &read, nullptr) && read == length;
}

bool WriteAt(HANDLE file, int64_t offset, const void* buffer, size_t length) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  DWORD written = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
         WriteFile(file, buffer, static_cast<DWORD>(length), &written, nullptr) && written == length;
}

// SHCreateDirectoryExW's results for a folder path: 0 made, 183 there
// already, else the failure's code.
DWORD CreateDirectoryPath(const wxString& directory) {
  const DWORD attributes = GetFileAttributesW(directory.wc_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  }
  const int slash = directory.Find('\\', true);
  if (slash > 0) {
    const wxString parent = directory.Left(static_cast<size_t>(slash));
    const bool root = (parent.length() == 2 && parent[1] == ':') || parent.empty();
    if (!root) {
      const DWORD made = CreateDirectoryPath(parent);
      if (made != 0 && made != ERROR_ALREADY_EXISTS) return made;
    }
  }
  if (CreateDirectoryW(directory.wc_str(), nullptr)) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : error;
}

// A drive root ("C:") or a share root ("\\server\share") exists already.
bool IsVolumeRoot(const wxString& directory) {
  if (directory.length() == 2 && directory[1] == ':') return true;
  if (directory.StartsWith("\\\\")) {
    const wxString rest = directory.Mid(2);
    const int server = rest.Find('\\');
    return server != wxNOT_FOUND && rest.Mid(static_cast<size_t>(server) + 1).Find('\\') == wxNOT_FOUND;
  }
  return false;
}

// kNone: the stored bytes are the content (the service's own files, tiny
// files, no key at all); kNoKeyLeft: they need a key, and every key has
// been tried on them.
enum class Decoder { kNone, kAes, kBlowfish, kNoKeyLeft };

constexpr char kNotDecrypted[] = "No key decrypts %s: it is not restored, and its target stays as it is.";

// Where a file's decoded bytes go while they are received and checked: its
// temporary file, or memory when the file is small enough to be placed by
// one of the placing threads.
class Content {
 public:
  virtual ~Content() = default;
  // Appends at the write position; false on failure.
  virtual bool Append(const void* bytes, size_t length) = 0;
  // Ends the content at the write position.
  virtual bool EndHere() = 0;
  virtual bool ReadAt(int64_t offset, void* buffer, size_t length) = 0;
  virtual bool WriteAt(int64_t offset, const void* buffer, size_t length) = 0;
  virtual bool SetEnd(int64_t length) = 0;
  // MD5 of the content, lower-case hex; empty when it can't be read.
  virtual std::string Md5() = 0;
};

class FileContent : public Content {
 public:
  FileContent(HANDLE file, wxWin32OutputStream& writer) : m_file(file), m_writer(writer) {}
  bool Append(const void* bytes, size_t length) override {
    m_writer.Write(bytes, length);
    return static_cast<wxOutputStream&>(m_writer).GetLastError() != wxSTREAM_WRITE_ERROR;
  }
  bool EndHere() override { return m_writer.Truncate(); }
  bool ReadAt(int64_t offset, void* buffer, size_t length) override {
    return restore_download_detail::ReadAt(m_file, offset, buffer, length);
  }
  bool WriteAt(int64_t offset, const void* buffer, size_t length) override {
    return restore_download_detail::WriteAt(m_file, offset, buffer, length);
  }
  bool SetEnd(int64_t length) override {
    LARGE_INTEGER at;
    at.QuadPart = length;
    return SetFilePointerEx(m_file, at, nullptr, FILE_BEGIN) && SetEndOfFile(m_file);
  }
  std::string Md5() override { return FileMd5(m_file); }

 private:
  HANDLE m_file;
  wxWin32OutputStream& m_writer;
};

class MemoryContent : public Content {
 public:
  explicit MemoryContent(std::vector<char>& bytes) : m_bytes(bytes) { m_bytes.clear(); }
  bool Append(const void* bytes, size_t length) override {
    const char* begin = static_cast<const char*>(bytes);
    m_bytes.insert(m_bytes.end(), begin, begin + length);
    return true;
  }
  bool EndHere() override { return true; }
  bool ReadAt(int64_t offset, void* buffer, size_t length) override {
    if (offset < 0 || static_cast<uint64_t>(offset) + length > m_bytes.size()) return false;
    std::memcpy(buffer, m_bytes.data() + offset, length);
    return true;
  }
  bool WriteAt(int64_t offset, const void* buffer, size_t length) override {
    if (offset < 0) return false;
    if (static_cast<uint64_t>(offset) + length > m_bytes.size()) m_bytes.resize(static_cast<size_t>(offset) + length);
    std::memcpy(m_bytes.data() + offset, buffer, length);
    return true;
  }
  bool SetEnd(int64_t length) override {
    if (length < 0) return false;
    m_bytes.resize(static_cast<size_t>(length));
    return true;
  }
  std::string Md5() override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(m_bytes.data(), m_bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return std::string();
    return HexOf(digest, length);
  }

 private:
  std::vector<char>& m_bytes;
};

// The log lines a placing thread's work wrote, held back so that the
// restoring thread writes them, in the files' order, as if it had placed
// the file itself.
class DeferredLog : public wxLog {
 public:
  struct Line {
    wxLogLevel level;
    wxString text;
    const char* filename;
    int line;
    const char* func;
    const char* component;
  };
  std::vector<Line> Take() { return std::move(m_lines); }
  // Writes the lines through the calling thread's log.
  static void Replay(const std::vector<Line>& lines) {
    for (const Line& line : lines)
      wxLog::OnLog(line.level, line.text, wxLogRecordInfo(line.filename, line.line, line.func, line.component));
  }

 protected:
  // The text comes with any system error already spelled out, so the
  // replay passes it on as it is.
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override {
    m_lines.push_back(Line{level, text, info.filename, info.line, info.func, info.component});
  }

 private:
  std::vector<Line> m_lines;
};

// A small file received whole, decoded and checked, on its way to its
// place. The placing thread fills in the result; the restoring thread
// reads it once `finished` is set.
struct Placement {
  uint64_t sequence = 0;
  size_t index = 0;
  int32_t timestamp = 0;
  wxLongLong started;
  std::vector<char> content;
  size_t lane = 0;
  bool finished = false;
  // Not placed because a file before it failed.
  bool skipped = false;
  int32_t result = 0;
  std::vector<DeferredLog::Line> log;
};

// A few threads that place the batch's small files while the restoring
// thread goes on reading the reply. The same target always goes to the
// same thread, so two files for one name are placed in the reply's order.
// A failed file keeps the files after it that have not started from being
// placed, as a failure ends a batch placed one file at a time.
class PlacingLanes {
 public:
  // The most files and bytes received ahead of their placing.
  static constexpr size_t kMostWaiting = 64;
  static constexpr size_t kMostBytes = 16u << 20;

  PlacingLanes(size_t count, std::function<void(PlacingLanes& lanes, size_t lane)> body)
      : m_queues(count), m_ready(count) {
    m_threads.reserve(count);
    for (size_t i = 0; i < count; ++i) m_threads.emplace_back([this, body, i] { body(*this, i); });
  }
  ~PlacingLanes() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_closing = true;
    }
    for (std::condition_variable& ready : m_ready) ready.notify_all();
    for (std::thread& thread : m_threads) thread.join();
  }
  PlacingLanes(const PlacingLanes&) = delete;
  PlacingLanes& operator=(const PlacingLanes&) = delete;

  size_t Count() const { return m_queues.size(); }

  // Hands the file to its lane, waiting while too much is received ahead.
  void Submit(std::unique_ptr<Placement> job) {
    std::unique_lock<std::mutex> lock(m_lock);
    const size_t bytes = job->content.size();
    m_changed.wait(lock, [&] { return m_unfinished == 0 || (m_unfinished < kMostWaiting && m_bytes + bytes <= kMostBytes); });
    const size_t lane = job->lane;
    job->sequence = m_nextSequence++;
    m_queues[lane].push_back(job.get());
    m_inFlight.push_back(std::move(job));
    ++m_unfinished;
    m_bytes += bytes;
    // Only the file's own thread is woken: the others have nothing new.
    m_ready[lane].notify_one();
  }

  // The lane's next file, or null once the lanes close.
  Placement* Next(size_t lane) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_ready[lane].wait(lock, [&] { return m_closing || !m_queues[lane].empty(); });
    if (m_queues[lane].empty()) return nullptr;
    Placement* job = m_queues[lane].front();
    m_queues[lane].pop_front();
    job->skipped = job->sequence > m_failedAt;
    return job;
  }

  void Finished(Placement& job) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (job.result != 0) m_failedAt = std::min(m_failedAt, job.sequence);
      m_bytes -= job.content.size();
      std::vector<char>().swap(job.content);
      job.finished = true;
      --m_unfinished;
    }
    m_changed.notify_all();
  }

  bool AnyFailed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failedAt != kNone;
  }

  // The files finished from the front, in the reply's order; with `all`,
  // waits until every file handed over has finished.
  std::vector<std::unique_ptr<Placement>> TakeFinished(bool all) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (all) m_changed.wait(lock, [&] { return m_unfinished == 0; });
    std::vector<std::unique_ptr<Placement>> done;
    while (!m_inFlight.empty() && m_inFlight.front()->finished) {
      done.push_back(std::move(m_inFlight.front()));
      m_inFlight.pop_front();
    }
    return done;
  }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::deque<Placement*>> m_queues;
  // A thread's own signal that its queue has work.
  std::vector<std::condition_variable> m_ready;
  std::deque<std::unique_ptr<Placement>> m_inFlight;
  size_t m_unfinished = 0;
  size_t m_bytes = 0;
  uint64_t m_nextSequence = 0;
  uint64_t m_failedAt = kNone;
  bool m_closing = false;
  std::vector<std::thread> m_threads;
};

class Download {
 public:
  Download(ServerConnection& connection, std::vector<RestoreFileEntry>& batch, const RestoreKeySet& keys,
           int32_t& hint, BroadcastQueue* queue, bool /*efs*/, uid_t requester, RestoreCoding& coding,
           const RestoreHashLookup& hashes, RestoreRequestAhead* ahead)
      : m_connection(connection),
        m_batch(batch),
        m_keys(keys),
        m_hint(hint),
        m_queue(queue),
        m_requester(requester),
        m_coding(coding),
        m_hashes(hashes),
        m_ahead(ahead) {
    if (m_ahead) m_ahead->nextSent = false;
  }

  ~Download() {
    m_lanes.reset();
    DropTemporary();
  }

  int32_t Run(const wxString& user, const MemoryBuffer& password, const wxString& machineId) {
    m_connection.ResetStatistics();
    m_requested.assign(m_batch.size(), 0);
    m_taken.assign(m_batch.size(), false);
    for (size_t i = 0; i < m_batch.size(); ++i) {
      RestoreFileEntry& entry = m_batch[i];
      if (entry.IsRestored()) {
        m_taken[i] = true;
        continue;
      }
      m_requested[i] = entry.GetTimestamp();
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
    m_socket = socket;
    RestoreReplyStream stream(socket);
    platform::DriveMapScope drives;
    const std::unique_ptr<RestoreWindow> limited = m_coding.OpenWindow(stream);
    int32_t result = ReplyLoop(stream, *limited);
    // The reply ended whole, and no file so far failed its placing: the
    // next batch is asked for now, so that the server serves it while this
    // one's last files are placed and the batch is recorded. Should the
    // placing still fail, the connection closes below, and the next batch
    // asks again on a new one.
    if (result == 0 && m_replyDone && stream.Pending().empty() && m_ahead && m_ahead->next && !PlacingFailed()) {
      if (SendRequest(socket, *m_ahead->next, user, password, machineId) == 0) {
        m_ahead->nextSent = true;
      } else {
        m_connection.CloseSocket(m_connection.dataSocket, true);
      }
    }
    // Every file handed to the placing threads is placed (or, after a
    // failure, left) before the batch ends; a failed file's code comes
    // before whatever ended the reading after it.
    const int32_t placing = SettleLanes(true);
    if (placing != 0) result = placing;
    DropTemporary();
    if (result != 0) {
      m_connection.CloseSocket(m_connection.dataSocket, true);
      if (m_ahead) m_ahead->nextSent = false;
    }
    return result;
  }

 private:
  // The files up to this size are received into memory and placed by the
  // placing threads; larger ones are written as they come, by this thread.
  static constexpr int64_t kPlacedAside = 1 << 20;
  // A file's placing is mostly file-system calls that wait in the kernel
  // (on the folder's lock among them): more threads than processors keep
  // the placing up with the reply; many more only contend for that lock.
  static constexpr size_t kPlacingThreads = 8;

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

  // Whether a file of the batch failed its placing, here or on a lane.
  bool PlacingFailed() { return m_firstPlacingFailure != 0 || (m_lanes && m_lanes->AnyFailed()); }

  int32_t ReplyLoop(RestoreReplyStream& stream, RestoreWindow& limited) {
    for (;;) {
      if (IsCurrentThreadCancelled()) return dc::kStopped;
      // A file that failed its placing ends the batch, as it would have
      // had this thread placed it.
      if (PlacingFailed()) return 0;
      std::string& pending = stream.Pending();
      if (pending.empty() && !stream.ReceiveMore()) return dc::kReceiveFailed;
      if (pending.size() >= 7 && StartsWithNoCase(pending, "error")) {
        const std::string line = pending.substr(0, pending.find('\n'));
        return ErrorNumber(line);
      }
      while (pending.size() >= 10 && pending.compare(0, 10, "keepalive\n") == 0) pending.erase(0, 10);
      // An error after keep-alive lines is an error all the same.
      if (pending.size() >= 7 && StartsWithNoCase(pending, "error")) {
        return ErrorNumber(pending.substr(0, pending.find('\n')));
      }
      if (pending.size() >= 5 && pending.compare(0, 5, "DONE\n") == 0) {
        pending.erase(0, 5);
        m_replyDone = true;
        // Every file came; those that did not match their backup-time hash
        // or that no key opened stay to do, and the batch says so.
        if (m_mismatches > 0) return rd::kContentMismatch;
        return m_undecrypted > 0 ? rd::kNoKeyOpens : 0;
      }
      const size_t first = pending.find('\n');
      const size_t second = first == std::string::npos ? std::string::npos : pending.find('\n', first + 1);
      if (second == std::string::npos || pending.empty()) {
        if (pending.size() >= kPiece) {
          wxLogWarning("Restore: Expected filename, got data.  Skipping mini-restore.");
          return dc::kUnexpectedReply;
        }
        if (!stream.ReceiveMore()) return IsCurrentThreadCancelled() ? dc::kStopped : dc::kReceiveFailed;
        continue;
      }
      const std::string header = pending.substr(0, first);
      const size_t bar = header.rfind('|');
      if (bar == std::string::npos) {
        wxLogError("Malformed response to restore command: %s", wxString::FromUTF8(pending.substr(0, second)));
        return dc::kUnexpectedReply;
      }
      const wxString path = wxString::FromUTF8(UnescapeLineFeeds(header.substr(0, bar)).c_str());
      const int32_t timestamp = static_cast<int32_t>(std::strtol(header.c_str() + bar + 1, nullptr, 10));
      // The size line is decimal digits (a carriage return before its line
      // feed reads the same): anything else is a broken reply, never a file
      // of size 0 written over the target.
      std::string sizeLine = pending.substr(first + 1, second - first - 1);
      if (!sizeLine.empty() && sizeLine.back() == '\r') sizeLine.pop_back();
      bool digits = !sizeLine.empty() && sizeLine.size() <= 18;
      for (const char c : sizeLine) digits = digits && c >= '0' && c <= '9';
      if (!digits) {
        wxLogError("Malformed response to restore command: %s", wxString::FromUTF8(pending.substr(0, second)));
        return dc::kUnexpectedReply;
      }
      const int64_t size = std::strtoll(sizeLine.c_str(), nullptr, 10);
      const size_t index = FindEntry(path);
      if (index == m_batch.size() || size < 0) {
        wxLogError("Servers returned unknown file %s", path);
        return dc::kUnexpectedReply;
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
      pending.erase(0, second + 1);
      const int32_t result = RestoreOne(stream, limited, index, timestamp);
      if (result != 0) return result;
    }
  }

  // The batch's first entry still to restore under that manifest path, or
  // the batch's size. The names the request sent lead there at once; a
  // name the reply spells otherwise is looked for through the whole batch.
  // An entry handed to a placing thread counts as taken: its restored mark
  // is that thread's to set.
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

  void DropTemporary() {
    if (m_temporary.empty()) return;
    m_writer.reset();
    DeleteFileW(m_temporary.wc_str());
    m_temporary.clear();
  }

  Decoder ChooseDecoder(const RestoreFileEntry& entry, int& blowfishIndex) const {
    const int64_t size = entry.GetFileSize();
    const bool haveBlowfish = !m_keys.blowfish.empty();
    const bool haveAes = m_keys.aesDecrypt != nullptr;
    if (m_coding.IsInternalFile(entry.GetManifestPath()) || size < 8 || (!haveBlowfish && !haveAes)) return Decoder::kNone;
    const uint32_t mask = entry.GetKeyTrialMask();
    int lowest = -1;
    for (size_t i = 0; i < m_keys.blowfish.size() && i < 31; ++i) {
      if (!(mask & (1u << (i + 1)))) {
        lowest = static_cast<int>(i);
        break;
      }
    }
    const bool aesPossible = haveAes && size % 16 == 0 && !(mask & 1u);
    if (m_hint >= 0 && m_hint < static_cast<int32_t>(m_keys.blowfish.size()) && m_hint < 31 &&
        !(mask & (1u << (m_hint + 1))) && lowest >= 0) {
      blowfishIndex = m_hint;
      return Decoder::kBlowfish;
    }
    if (aesPossible) return Decoder::kAes;
    if (lowest >= 0) {
      blowfishIndex = lowest;
      return Decoder::kBlowfish;
    }
    return Decoder::kNoKeyLeft;
  }

  // A temporary name in the target's folder, made new (so no link there is
  // followed) with the calling thread's rights.
  static bool MakeTemporary(const wxString& directory, HANDLE& handle, wxString& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[8];
      if (!CryptGenRandom(0, sizeof random, random)) {
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(std::rand());
      }
      const wxString name = directory + "\\.restore-" + wxString::FromUTF8(HexOf(random, sizeof random).c_str()) + ".tmp";
      handle = CreateFileW(name.wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        temporary = name;
        return true;
      }
      if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
  }

  // The target's folder, and the temporary file made in it. `known` is the
  // folder the calling thread's file before went to, known to exist then
  // (made or found with the same rights): a batch's files come folder by
  // folder, so it is not looked for again, unless the temporary file can't
  // be made there because it has gone meanwhile.
  static int32_t OpenTemporary(const RestoreFileEntry& entry, wxString& known, HANDLE& handle, wxString& temporary) {
    const wxString target = entry.GetTargetPath();
    const int slash = target.Find('\\', true);
    const wxString directory = slash == wxNOT_FOUND ? wxString() : target.Left(static_cast<size_t>(slash));
    const bool wasKnown = !directory.empty() && directory == known;
    known.clear();
    const auto makeDirectory = [&] {
      if (directory.empty() || IsVolumeRoot(directory)) return true;
      const DWORD made = CreateDirectoryPath(directory);
      if (made != 0 && made != 80 && made != 183) {
        wxLogError("Unable to create directory to restore %s: %d", target, static_cast<int>(made));
        return false;
      }
      return true;
    };
    if (!wasKnown && !makeDirectory()) return rd::kDirectoryFailed;

    bool created = MakeTemporary(directory, handle, temporary);
    if (!created && wasKnown &&
        (GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND)) {
      if (!makeDirectory()) return rd::kDirectoryFailed;
      created = MakeTemporary(directory, handle, temporary);
    }
    if (!created) {
      wxLogError("Unable to open file %s for writing restore file %s: %d", directory + "\\.restore-*.tmp",
                 entry.GetManifestPath(), static_cast<int>(GetLastError()));
      return rd::kPlacingFailed;
    }
    known = directory;
    return 0;
  }

  // The temporary file made `length` long and its pointer back at its
  // start.
  static int32_t Presize(HANDLE handle, int64_t length, const RestoreFileEntry& entry, const wxString& temporary) {
    LARGE_INTEGER at;
    at.QuadPart = length;
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
      wxLogSysError("Unable to pre-allocate %lld for restoring file %s at %s", static_cast<long long>(length),
                    entry.GetManifestPath(), temporary);
      return rd::kPresizeFailed;
    }
    at.QuadPart = 0;
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) {
      wxLogSysError("Unable to seek to beginning of file %s", temporary);
      return rd::kPlacingFailed;
    }
    return 0;
  }

  // Every file call of one file, the clean-up of a failure included, is
  // made with the requester's rights. A small file is received into
  // memory here and placed by a placing thread; a larger one is written as
  // it comes and placed here, once the files before it are placed.
  int32_t RestoreOne(RestoreReplyStream& stream, RestoreWindow& limited, size_t index, int32_t timestamp) {
    const int64_t size = m_batch[index].GetFileSize();
    if (size <= kPlacedAside) return ReceiveAside(stream, limited, index, timestamp);
    // The files before it are placed first; a failure among them ends the
    // batch before this one.
    if (SettleLanes(true) != 0) return 0;
    ScopedFileRights rights(m_requester);
    if (!rights.Ok()) {
      wxLogError("Unable to take the rights of user %u to restore %s", static_cast<unsigned>(m_requester),
                 m_batch[index].GetManifestPath());
      return rd::kRequesterUnknown;
    }
    const int32_t result = PlaceOne(stream, limited, index, timestamp);
    DropTemporary();
    return result;
  }

  int32_t PlaceOne(RestoreReplyStream& stream, RestoreWindow& limited, size_t index, int32_t timestamp) {
    RestoreFileEntry& entry = m_batch[index];
    const int64_t size = entry.GetFileSize();
    HANDLE handle = INVALID_HANDLE_VALUE;
    const int32_t opened = OpenTemporary(entry, m_knownDirectory, handle, m_temporary);
    if (opened != 0) return opened;
    m_writer = std::make_unique<wxWin32OutputStream>(handle, true);
    const int32_t presized = Presize(handle, size, entry, m_temporary);
    if (presized != 0) return presized;

    const wxLongLong started = wxGetLocalTimeMillis();
    FileContent content(handle, *m_writer);
    bool keptBack = false;
    const int32_t received = Receive(stream, limited, index, content, keptBack);
    // A file kept back has had its reply: a later reply under the same
    // name is another entry's (another version of the file).
    if (keptBack) m_taken[index] = true;
    if (received != 0 || keptBack) return received;

    const int32_t settled = Settle(entry, handle, m_temporary, [this] { m_writer.reset(); }, timestamp, started);
    if (settled != 0) return settled;
    m_taken[index] = true;
    Push(std::make_unique<PipeMessage>(PipeCode::kRestoreFileCleared));
    return 0;
  }

  // A small file's data received and checked into memory, then handed to
  // its placing thread.
  int32_t ReceiveAside(RestoreReplyStream& stream, RestoreWindow& limited, size_t index, int32_t timestamp) {
    auto job = std::make_unique<Placement>();
    job->index = index;
    job->timestamp = timestamp;
    job->started = wxGetLocalTimeMillis();
    MemoryContent content(job->content);
    bool keptBack = false;
    const int32_t received = Receive(stream, limited, index, content, keptBack);
    if (keptBack) m_taken[index] = true;
    if (received != 0 || keptBack) return received;
    if (!m_lanes) {
      m_lanes = std::make_unique<PlacingLanes>(kPlacingThreads,
                                               [this](PlacingLanes& lanes, size_t lane) { PlaceAside(lanes, lane); });
    }
    // The same target to the same thread: names made free for one file
    // are then taken in the reply's order.
    wxString target = m_batch[index].GetTargetPath();
    target.MakeLower();
    job->lane = std::hash<std::wstring>()(target.ToStdWstring()) % m_lanes->Count();
    m_taken[index] = true;
    m_lanes->Submit(std::move(job));
    SettleLanes(false);
    return 0;
  }

  // A placing thread: with the requester's rights for its whole life, it
  // places each file its lane is given.
  void PlaceAside(PlacingLanes& lanes, size_t lane) {
    ScopedFileRights rights(m_requester);
    // Each file's calls translate its paths several times over; the map
    // read once serves the whole batch.
    platform::DriveMapScope drives;
    wxString known;
    while (Placement* job = lanes.Next(lane)) {
      if (!job->skipped) {
        DeferredLog log;
        wxLog* const previous = wxLog::SetThreadActiveTarget(&log);
        if (!rights.Ok()) {
          wxLogError("Unable to take the rights of user %u to restore %s", static_cast<unsigned>(m_requester),
                     m_batch[job->index].GetManifestPath());
          job->result = rd::kRequesterUnknown;
        } else {
          job->result = PlaceContent(*job, known);
        }
        wxLog::SetThreadActiveTarget(previous);
        job->log = log.Take();
      }
      lanes.Finished(*job);
    }
  }

  // The file's content written to a temporary file beside its target,
  // through the same writer as a file written as it comes, and moved into
  // place.
  int32_t PlaceContent(Placement& job, wxString& known) {
    RestoreFileEntry& entry = m_batch[job.index];
    HANDLE handle = INVALID_HANDLE_VALUE;
    wxString temporary;
    int32_t result = OpenTemporary(entry, known, handle, temporary);
    if (result != 0) return result;
    auto writer = std::make_unique<wxWin32OutputStream>(handle, true);
    result = Presize(handle, static_cast<int64_t>(job.content.size()), entry, temporary);
    if (result == 0 && !job.content.empty()) {
      writer->Write(job.content.data(), job.content.size());
      if (static_cast<wxOutputStream&>(*writer).GetLastError() == wxSTREAM_WRITE_ERROR) result = rd::kWriteFailed;
    }
    if (result == 0)
      result = Settle(entry, handle, temporary, [&writer] { writer.reset(); }, job.timestamp, job.started);
    if (!temporary.empty()) {
      writer.reset();
      DeleteFileW(temporary.wc_str());
    }
    return result;
  }

  // What the placing threads have finished, in the reply's order: their
  // log lines written, each placed file announced. With `all`, waits for
  // every file handed over. The first failed file's code, or 0; once one
  // failed, the batch is over.
  int32_t SettleLanes(bool all) {
    if (!m_lanes) return m_firstPlacingFailure;
    for (const std::unique_ptr<Placement>& job : m_lanes->TakeFinished(all)) {
      if (job->skipped) continue;
      DeferredLog::Replay(job->log);
      if (job->result == 0) {
        Push(std::make_unique<PipeMessage>(PipeCode::kRestoreFileCleared));
      } else if (m_firstPlacingFailure == 0) {
        m_firstPlacingFailure = job->result;
      }
    }
    return m_firstPlacingFailure;
  }

  // The file's stored data read through the decoder into `content`, the
  // verdict on the key (converting the content in place when it was the
  // wrong one) and the check against the backup-time hash. `keptBack`: the
  // content did not match that hash, so the file is not to be placed.
  int32_t Receive(RestoreReplyStream& stream, RestoreWindow& limited, size_t index, Content& content,
                  bool& keptBack) {
    RestoreFileEntry& entry = m_batch[index];
    const int64_t size = entry.GetFileSize();
    const wxString manifestPath = entry.GetManifestPath();
    const wxString target = entry.GetTargetPath();
    int blowfishIndex = -1;
    const Decoder decoder = ChooseDecoder(entry, blowfishIndex);
    const int32_t hintBefore = m_hint;
    limited.SetLimit(size);
    Push(std::make_unique<PipeMessage>(PipeCode::kRestoreFile, manifestPath.AfterLast('\\')));

    std::unique_ptr<RestoreDecoder> decoding;
    wxInputStream* source = &limited.Stream();
    if (decoder == Decoder::kAes) {
      decoding = m_coding.OpenAes(limited.Stream(), *m_keys.aesDecrypt);
    } else if (decoder == Decoder::kBlowfish) {
      decoding = m_coding.OpenBlowfish(limited.Stream(), *m_keys.blowfish[static_cast<size_t>(blowfishIndex)]);
    }
    if (decoding) source = &decoding->Stream();

    if (size > 0) {
      const std::unique_ptr<wxInputStream> progress = m_coding.OpenProgress(*source, m_queue);
      wxInputStream& filter = *progress;
      std::vector<char>& buffer = m_copy;
      if (buffer.empty()) buffer.resize(kPiece);
      for (;;) {
        const int64_t before = limited.GetPosition();
        bool written = true;
        // Copy what the chain gives until the stored data is through.
        for (;;) {
          filter.Read(buffer.data(), buffer.size());
          const size_t got = filter.LastRead();
          if (got == 0) break;
          written = content.Append(buffer.data(), got);
          if (!written) break;
        }
        if (IsCurrentThreadCancelled()) return dc::kStopped;
        if (!stream.Connected()) return dc::kReceiveFailed;
        if (!written) return rd::kWriteFailed;
        if (limited.GetPosition() >= size) break;
        wxLogVerbose("Continuing streaming (%lld/%lld, %d)", static_cast<long long>(limited.GetPosition()),
                     static_cast<long long>(size), static_cast<int>(stream.Connected()));
        if (decoder == Decoder::kBlowfish)
          wxLogVerbose("BF padding: %d", static_cast<int>(decoding->IsPaddingValid()));
        if (limited.GetPosition() == before ||
            (filter.GetLastError() != wxSTREAM_NO_ERROR && filter.GetLastError() != wxSTREAM_EOF)) {
          if (IsCurrentThreadCancelled()) return dc::kStopped;
          return dc::kReceiveFailed;
        }
      }
    }
    wxLogVerbose("Restored %s", target);

    // The verdict on the key, and conversion in place when it was wrong.
    // Content that no key opens is never placed: its stored bytes would
    // take the place of what the target holds.
    uint32_t mask = entry.GetKeyTrialMask();
    bool convert = false;
    bool decrypted = decoder != Decoder::kNoKeyLeft;
    if (decoder == Decoder::kAes) {
      if (decoding->IsPaddingValid()) {
        m_hint = -1;
      } else {
        mask |= 1u;
        if (!m_keys.aesEncrypt || m_coding.AllBlowfishKeysTried(mask, static_cast<int>(m_keys.blowfish.size()))) {
          wxLogWarning("Invalid AES padding bytes in %s.", target);
          decrypted = false;
        } else {
          wxLogVerbose("Invalid AES padding bytes in %s - trying Blowfish", target);
          convert = true;
        }
      }
    } else if (decoder == Decoder::kBlowfish) {
      if (decoding->IsPaddingValid()) {
        m_hint = blowfishIndex;
      } else {
        mask |= 1u << (blowfishIndex + 1);
        const bool aesPossible = m_keys.aesDecrypt && size % 16 == 0 && !(mask & 1u);
        if (!aesPossible && m_coding.AllBlowfishKeysTried(mask, static_cast<int>(m_keys.blowfish.size()))) {
          wxLogWarning("Invalid Blowfish(%d) padding bytes in %s.", blowfishIndex, target);
          decrypted = false;
        } else {
          wxLogVerbose("Invalid Blowfish(%d) padding bytes in %s - trying a different key formulation",
                       blowfishIndex, target);
          convert = true;
        }
      }
    }
    decoding.reset();
    if (!content.EndHere()) return rd::kWriteFailed;
    // The key the file now stands decoded with (kNone: its stored bytes).
    Decoder opened = decoder;
    int openedIndex = blowfishIndex;
    if (convert) {
      entry.SetKeyTrialMask(mask);
      const int32_t converted = ConvertInPlace(content, entry, decoder, blowfishIndex, opened, openedIndex);
      if (converted != 0) return converted;
      mask = entry.GetKeyTrialMask();
      decrypted = opened != Decoder::kNone;
    }
    entry.SetKeyTrialMask(mask);
    // A backup-time hash, where there is one, settles whether the key was
    // the right one; without one the padding alone chose it, and content
    // no key opened is not placed.
    if (!m_coding.IsInternalFile(manifestPath)) {
      wxString expected;
      if (m_hashes && m_hashes(manifestPath, m_requested[index], expected) && !expected.empty()) {
        const std::string actual = content.Md5();
        if (actual.empty() || wxString::FromUTF8(actual.c_str()).CmpNoCase(expected) != 0) {
          // Not placed, not done: the target keeps what it had. The key
          // that gave this content is marked tried for the file, so the
          // run's next pass tries another, and it doesn't become the first
          // choice for the next files. The batch goes on: the file's data
          // has been read through, and the other files are not to pay
          // for it.
          wxLogError("Restored data of %s does not match the hash taken at backup time", manifestPath);
          if (opened == Decoder::kAes) entry.SetKeyTrialMask(mask | 1u);
          else if (opened == Decoder::kBlowfish) entry.SetKeyTrialMask(mask | (1u << (openedIndex + 1)));
          m_hint = hintBefore;
          ++m_mismatches;
          keptBack = true;
        }
        return 0;
      }
      if (decoder != Decoder::kNone && decrypted) wxLogVerbose("Key for %s chosen by its padding alone", manifestPath);
    }
    if (!decrypted) {
      // Not placed, not done; the batch goes on, as for a file that fails
      // its backup-time hash.
      wxLogError(kNotDecrypted, manifestPath);
      m_hint = hintBefore;
      ++m_undecrypted;
      keptBack = true;
    }
    return 0;
  }

  // The first free name beside the target: base + " (k)" + extension, the
  // extension being the text from the last dot of the file name; empty when
  // none of 10000 is free.
  static wxString FreeNameBeside(const wxString& target) {
    const int slash = target.Find('\\', true);
    const int dot = target.Find('.', true);
    const bool hasExtension = dot != wxNOT_FOUND && dot > slash;
    const wxString base = hasExtension ? target.Left(static_cast<size_t>(dot)) : target;
    const wxString extension = hasExtension ? target.Mid(static_cast<size_t>(dot)) : wxString();
    for (int k = 1; k <= 10000; ++k) {
      const wxString candidate = base + wxString::Format(" (%d)", k) + extension;
      if (GetFileAttributesW(candidate.wc_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() != ERROR_ACCESS_DENIED)
        return candidate;
    }
    return wxString();
  }

  // The checked temporary file moved to its place: the target, or a free
  // name beside it unless the target may be replaced, with its attributes
  // and the reply's modification time. `close` closes the handle before
  // the move; `temporary` is cleared once the file is in place.
  //
  // A target that may be replaced is replaced by the move itself, once the
  // new content is on the disk: until that moment it keeps what it held,
  // and a move that fails leaves it so (the file then takes a free name).
  static int32_t Settle(RestoreFileEntry& entry, HANDLE handle, wxString& temporary, const std::function<void()>& close,
                        int32_t timestamp, wxLongLong started) {
    const wxString target = entry.GetTargetPath();
    wxString finalName = target;
    bool replace = false;
    const DWORD existing = GetFileAttributesW(target.wc_str());
    if (existing != INVALID_FILE_ATTRIBUTES) {
      if (entry.GetOverwrite() && !(existing & FILE_ATTRIBUTE_DIRECTORY)) {
        replace = true;
      } else {
        finalName = FreeNameBeside(target);
        if (finalName.empty()) return rd::kPlacingFailed;
      }
    }
    entry.SetTargetPath(finalName);
    // The attributes and the write time go on through the temporary file's
    // own handle, which a move keeps, rather than by opening the placed file
    // again. Read-only goes on only once the file is placed: a temporary
    // file left by a failed move must still be deletable.
    RestoreFileEntry placed(entry);
    placed.SetTimestamp(timestamp);
    const bool beforeMove = !placed.IsReadOnly();
    if (beforeMove) placed.ApplyMetadata(handle);
    if (replace && !FlushFileBuffers(handle)) {
      wxLogError("Unable to write restore file %s to the disk before it replaces %s: %d", entry.GetManifestPath(),
                 target, static_cast<int>(GetLastError()));
      return rd::kWriteFailed;
    }
    close();
    // Without replacing unless the target is to be: a name that appeared
    // meanwhile (a link someone put there) fails the move instead of being
    // followed or replaced. A replaced link is replaced, never followed.
    if (!MoveFileExW(temporary.wc_str(), finalName.wc_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
      const DWORD error = GetLastError();
      if (!replace) {
        wxLogError("Unable to move temp file into place (%s): %d", finalName, static_cast<int>(error));
        return rd::kPlacingFailed;
      }
      wxLogError("Unable to delete target file %s: %d", target, static_cast<int>(error));
      finalName = FreeNameBeside(target);
      if (finalName.empty()) return rd::kPlacingFailed;
      entry.SetTargetPath(finalName);
      if (!MoveFileExW(temporary.wc_str(), finalName.wc_str(), 0)) {
        wxLogError("Unable to move temp file into place (%s): %d", finalName, static_cast<int>(GetLastError()));
        return rd::kPlacingFailed;
      }
    }
    temporary.clear();

    entry.SetRestored((wxGetLocalTimeMillis() - started).GetValue());
    entry.SetTimestamp(timestamp);
    if (!beforeMove) entry.ApplyMetadata();
    return 0;
  }

  // The file holds its stored bytes decoded with a wrong key: undo that,
  // find the key that opens the tail, and decode every piece with it.
  // `found` and `foundIndex` tell the key it found (kNone: the stored
  // bytes were put back).
  int32_t ConvertInPlace(Content& content, RestoreFileEntry& entry, Decoder used, int usedIndex, Decoder& found,
                         int& foundIndex) {
    const int64_t stored = entry.GetFileSize();
    const int64_t tailPage = (stored + static_cast<int64_t>(kConversionPage) - 1) / kConversionPage - 1;
    const int64_t tailOffset = tailPage * static_cast<int64_t>(kConversionPage);
    const size_t tailLength = static_cast<size_t>(stored - tailOffset);
    std::vector<unsigned char> tail(tailLength), work(kPiece);
    if (!content.ReadAt(tailOffset, tail.data(), tailLength)) return rd::kWriteFailed;
    const auto undo = [&](unsigned char* bytes, size_t length, int64_t offset) {
      if (used == Decoder::kAes)
        m_coding.AesBySegment(true, bytes, length, *m_keys.aesEncrypt, static_cast<uint64_t>(offset) / kConversionPage);
      else
        m_coding.BlowfishEcb(true, bytes, length, *m_keys.blowfish[static_cast<size_t>(usedIndex)]);
    };
    undo(tail.data(), tailLength, tailOffset);

    uint32_t mask = entry.GetKeyTrialMask();
    found = Decoder::kNone;
    foundIndex = -1;
    size_t padding = 0;
    std::vector<unsigned char> trial(tailLength);
    const bool aesPossible = m_keys.aesDecrypt && stored % 16 == 0 && !(mask & 1u);
    if (aesPossible) {
      trial = tail;
      m_coding.AesBySegment(false, trial.data(), tailLength, *m_keys.aesDecrypt, static_cast<uint64_t>(tailPage));
      padding = m_coding.Pkcs7Padding(trial.data(), tailLength, 16);
      if (padding) found = Decoder::kAes;
      else mask |= 1u;
    } else if (m_keys.aesDecrypt) {
      mask |= 1u;
    }
    for (size_t i = 0; found == Decoder::kNone && i < m_keys.blowfish.size() && i < 31; ++i) {
      if (mask & (1u << (i + 1))) continue;
      trial = tail;
      m_coding.BlowfishEcb(false, trial.data(), tailLength, *m_keys.blowfish[i]);
      padding = m_coding.Pkcs7Padding(trial.data(), tailLength, 8);
      if (padding) {
        found = Decoder::kBlowfish;
        foundIndex = static_cast<int>(i);
      } else {
        mask |= 1u << (i + 1);
      }
    }
    entry.SetKeyTrialMask(mask);
    const wxString& target = entry.GetTargetPath();
    if (found != Decoder::kNone) {
      m_hint = found == Decoder::kAes ? -1 : foundIndex;
      if (found == Decoder::kAes) wxLogVerbose("AES key is able to decrypt %s", target);
      else wxLogVerbose("Blowfish(%d) is able to decrypt %s", foundIndex, target);
      if (!content.WriteAt(tailOffset, trial.data(), tailLength - padding) || !content.SetEnd(tailOffset + static_cast<int64_t>(tailLength - padding)))
        return rd::kWriteFailed;
    } else {
      wxLogError("Could not decrypt %s", target);
      if (!content.WriteAt(tailOffset, tail.data(), tailLength)) return rd::kWriteFailed;
    }
    for (int64_t offset = 0; offset < tailOffset; offset += static_cast<int64_t>(kPiece)) {
      const size_t length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), tailOffset - offset));
      if (!content.ReadAt(offset, work.data(), length)) return rd::kWriteFailed;
      undo(work.data(), length, offset);
      if (found == Decoder::kAes)
        m_coding.AesBySegment(false, work.data(), length, *m_keys.aesDecrypt,
                              static_cast<uint64_t>(offset) / kConversionPage);
      else if (found == Decoder::kBlowfish)
        m_coding.BlowfishEcb(false, work.data(), length, *m_keys.blowfish[static_cast<size_t>(foundIndex)]);
      if (!content.WriteAt(offset, work.data(), length)) return rd::kWriteFailed;
    }
    return 0;
  }

  ServerConnection& m_connection;
  std::vector<RestoreFileEntry>& m_batch;
  const RestoreKeySet& m_keys;
  int32_t& m_hint;
  BroadcastQueue* m_queue;
  uid_t m_requester;
  RestoreCoding& m_coding;
  const RestoreHashLookup& m_hashes;
  RestoreRequestAhead* m_ahead;
  bool m_replyDone = false;  // "DONE" ended the reply
  SocketClient* m_socket = nullptr;
  std::vector<int32_t> m_requested;
  // The batch's entries by the manifest path the request named them with.
  std::unordered_map<std::string, std::vector<size_t>> m_byName;
  // The entries done, handed over to be placed or kept back for their
  // backup-time hash (this thread's view): each has had its reply.
  std::vector<bool> m_taken;
  // The copy buffer, one for the whole batch.
  std::vector<char> m_copy;
  // The folder the last file this thread placed went to.
  wxString m_knownDirectory;
  // Files of this batch whose content differed from its backup-time hash,
  // and those that no key opened.
  int m_mismatches = 0;
  int m_undecrypted = 0;
  wxString m_temporary;
  std::unique_ptr<wxWin32OutputStream> m_writer;
  // The code of the first file, in the reply's order, that the placing
  // threads failed to place.
  int32_t m_firstPlacingFailure = 0;
  // Made with the batch's first small file.
  std::unique_ptr<PlacingLanes> m_lanes;
};

}  // namespace
}  // namespace restore_download_detail

using restore_download_detail::Download;

bool IsAdministratorUid(uid_t uid) {
  if (uid == 0) return true;
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> text(16384);
  if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<size_t>(count));
  for (const char* name : {"sudo", "wheel"}) {
    struct group groupEntry;
    struct group* group = nullptr;
    std::vector<char> groupText(16384);
    if (getgrnam_r(name, &groupEntry, groupText.data(), groupText.size(), &group) == 0 && group &&
        std::find(groups.begin(), groups.end(), group->gr_gid) != groups.end())
      return true;
  }
  return false;
}

std::string EscapeLineFeeds(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') escaped += rd::kLineFeedEscape;
    else escaped += c;
  }
  return escaped;
}

std::string UnescapeLineFeeds(const std::string& text) {
  std::string plain = text;
  const std::string escape = rd::kLineFeedEscape;
  for (size_t at = 0; (at = plain.find(escape, at)) != std::string::npos; ++at) plain.replace(at, escape.size(), "\n");
  return plain;
}

int32_t DownloadRestoreFiles(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                             const wxString& machineId, std::vector<RestoreFileEntry>& batch,
                             const RestoreKeySet& keys, int32_t& decoderHint, BroadcastQueue* queue, bool efs,
                             uid_t requester, RestoreCoding& coding, const RestoreHashLookup& hashes,
                             RestoreRequestAhead* ahead) {
  Download download(connection, batch, keys, decoderHint, queue, efs, requester, coding, hashes, ahead);
  return download.Run(user, password, machineId);
}
