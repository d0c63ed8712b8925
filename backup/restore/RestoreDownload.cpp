#include "backup/restore/RestoreDownload.h"

#include "backup/encoding/CipherSteps.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/IOStreamAES.h"
#include "backup/encoding/wxBlowfishInputStream.h"
#include "backup/encoding/wxLimitedInputStream.h"
#include "backup/encoding/wxRestoreFilterInputStream.h"
#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/restore/DeferredLog.h"
#include "backup/restore/PieceQueue.h"
#include "backup/restore/RequesterRights.h"
#include "backup/restore/RestoreLogTexts.h"
#include "backup/restore/RestoreResults.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/WorkerThread.h"
#include "common/state/StateResults.h"
#include "common/streams/IOStreamWxStream.h"
#include "common/streams/wxStreamIOStream.h"
#include "common/streams/wxWin32OutputStream.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "platform/system.h"

#include <openssl/evp.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace restore_download_detail {
namespace {

constexpr size_t kPiece = 65536;
constexpr size_t kConversionPage = 4096;
// A copy that stopped short of the file's end while the reply still stood.
constexpr char kContinuingStreaming[] = "Continuing streaming (%lld/%lld, %d)";
constexpr char kBlowfishPadding[] = "BF padding: %d";

// One file's decoding stream over its stored data, and whether the padding
// at its end was valid once it has been read through.
class Decoding {
 public:
  virtual ~Decoding() = default;
  virtual wxInputStream& Stream() = 0;
  virtual bool IsPaddingValid() const = 0;
};

// Data -> IOStream -> AES -> wx stream, as the stream framework joins them.
class AesDecoding : public Decoding {
 public:
  AesDecoding(wxInputStream& stored, const AesKeySchedule& decrypt)
      : m_inner(&stored, false), m_aes(&m_inner, decrypt, false), m_stream(&m_aes, false) {}
  wxInputStream& Stream() override { return m_stream; }
  bool IsPaddingValid() const override { return m_aes.IsPaddingValid(); }

 private:
  IOStreamWxStream m_inner;
  IOStreamAES m_aes;
  wxStreamIOStream m_stream;
};

class BlowfishDecoding : public Decoding {
 public:
  BlowfishDecoding(wxInputStream& stored, const BlowfishKeySchedule& key) : m_stream(stored, key) {}
  wxInputStream& Stream() override { return m_stream; }
  bool IsPaddingValid() const override { return m_stream.IsPaddingValid(); }

 private:
  wxBlowfishInputStream m_stream;
};

std::string HexOf(const unsigned char* bytes, size_t length) {
  std::string text(2 * length, '\0');
  HexEncode(bytes, length, &text[0]);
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
// files); kNoKeyLeft: they need a key, and every key there is (none at
// all, on a machine without one) has been tried on them.
enum class Decoder { kNone, kAes, kBlowfish, kNoKeyLeft };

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

class PlacingWork;

// A small file received whole, decoded and checked, on its way to its
// place. The placing thread fills in the result; the restoring thread
// reads it once `finished` is set.
struct Placement {
  uint64_t sequence = 0;
  // The batch it belongs to, as the placing threads count them.
  uint64_t batch = 0;
  size_t index = 0;
  int32_t timestamp = 0;
  wxLongLong started;
  std::vector<char> content;
  // Its target's folder, as placing order keys it (in lower case).
  std::wstring folder;
  size_t lane = 0;
  // The batch's download, which places it.
  PlacingWork* owner = nullptr;
  bool finished = false;
  // Not placed because a file before it failed.
  bool skipped = false;
  int32_t result = 0;
  std::vector<DeferredLog::Line> log;
};

// What a placing thread has its file placed by: the download of the file's
// batch. `rights`: whether the thread holds the requester's rights; `known`:
// the folder the thread's file before went to in the same batch.
class PlacingWork {
 public:
  virtual ~PlacingWork() = default;
  virtual void Place(Placement& job, bool rights, wxString& known) = 0;
};

}  // namespace

// A few threads that place the small files of a run's batches while the
// restoring thread goes on reading the reply. The files of one folder go to
// one thread as long as any of them waits or is being placed, so two files
// for one name, and the free names made beside them, are taken in the
// reply's order; a folder with nothing in flight goes to the thread with
// the least to do. Keeping a folder on one thread also keeps the threads
// from queueing for the same folder's lock in the kernel, which each
// creation of a name takes. A failed file keeps the files after it in its
// batch that have not started from being placed, as a failure ends a batch
// placed one file at a time.
class PlacingLanes {
 public:
  // The most files and bytes received ahead of their placing: enough for a
  // whole batch of small files, whose folders then have threads of their
  // own, while the bytes keep the memory bounded.
  static constexpr size_t kMostWaiting = 512;
  static constexpr size_t kMostBytes = 16u << 20;

  PlacingLanes(size_t count, const wxString& requester)
      : m_requester(requester), m_queues(count), m_ready(count), m_load(count, 0) {
    m_threads.reserve(count);
    for (size_t i = 0; i < count; ++i) m_threads.emplace_back([this, i] { Run(i); });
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

  // The user whose rights the threads hold.
  const wxString& Requester() const { return m_requester; }

  // A batch starts (every file of the one before has finished): a failure
  // of an earlier batch no longer keeps files back. The batch's number.
  uint64_t BeginBatch() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_failedAt = kNone;
    return ++m_batch;
  }

  // Hands the file to its lane, waiting while too much is received ahead.
  void Submit(std::unique_ptr<Placement> job) {
    std::unique_lock<std::mutex> lock(m_lock);
    const size_t bytes = job->content.size();
    m_changed.wait(lock, [&] { return m_unfinished == 0 || (m_unfinished < kMostWaiting && m_bytes + bytes <= kMostBytes); });
    size_t lane = 0;
    const auto folder = m_folders.find(job->folder);
    if (folder != m_folders.end()) {
      lane = folder->second.lane;
      ++folder->second.files;
    } else {
      lane = static_cast<size_t>(std::min_element(m_load.begin(), m_load.end()) - m_load.begin());
      m_folders.emplace(job->folder, FolderLane{lane, 1});
    }
    job->lane = lane;
    ++m_load[lane];
    job->sequence = m_nextSequence++;
    m_queues[lane].push_back(job.get());
    m_inFlight.push_back(std::move(job));
    ++m_unfinished;
    m_bytes += bytes;
    // Only the file's own thread is woken: the others have nothing new.
    m_ready[lane].notify_one();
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
  struct FolderLane {
    size_t lane;
    // Its files waiting or being placed.
    size_t files;
  };

  // A placing thread: with the requester's rights for its whole life, it
  // places each file its lane is given.
  void Run(size_t lane) {
    RequesterRights rights(m_requester);
    // Each file's calls translate its paths several times over; the map
    // read once serves a whole batch, and is read again for the next.
    std::optional<platform::DriveMapScope> drives;
    uint64_t batch = 0;
    wxString known;
    while (Placement* job = Next(lane)) {
      if (job->batch != batch) {
        drives.reset();
        drives.emplace();
        known.clear();
        batch = job->batch;
      }
      if (!job->skipped) job->owner->Place(*job, rights.Ok(), known);
      Finished(*job);
    }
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
      --m_load[job.lane];
      const auto folder = m_folders.find(job.folder);
      if (folder != m_folders.end() && --folder->second.files == 0) m_folders.erase(folder);
      job.finished = true;
      --m_unfinished;
    }
    m_changed.notify_all();
  }

  const wxString m_requester;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::deque<Placement*>> m_queues;
  // A thread's own signal that its queue has work.
  std::vector<std::condition_variable> m_ready;
  // Each lane's files waiting or being placed.
  std::vector<size_t> m_load;
  // The lane of each folder with files in flight.
  std::unordered_map<std::wstring, FolderLane> m_folders;
  std::deque<std::unique_ptr<Placement>> m_inFlight;
  size_t m_unfinished = 0;
  size_t m_bytes = 0;
  uint64_t m_nextSequence = 0;
  uint64_t m_failedAt = kNone;
  uint64_t m_batch = 0;
  bool m_closing = false;
  std::vector<std::thread> m_threads;
};

namespace {

// The lanes of a file written as it comes, stopped and joined however the
// receiving thread leaves the copy: they work on the objects of its frame.
// Lanes that were joined already are left alone.
class LaneJoiner {
 public:
  LaneJoiner(PieceQueue& received, PieceQueue& decoded, std::thread& decodeLane, std::thread& writeLane)
      : m_received(received), m_decoded(decoded), m_decodeLane(decodeLane), m_writeLane(writeLane) {}
  ~LaneJoiner() {
    if (m_decodeLane.joinable() || m_writeLane.joinable()) {
      m_received.Abandon();
      m_decoded.Abandon();
    }
    if (m_decodeLane.joinable()) m_decodeLane.join();
    if (m_writeLane.joinable()) m_writeLane.join();
  }
  LaneJoiner(const LaneJoiner&) = delete;
  LaneJoiner& operator=(const LaneJoiner&) = delete;

 private:
  PieceQueue& m_received;
  PieceQueue& m_decoded;
  std::thread& m_decodeLane;
  std::thread& m_writeLane;
};

// The restore run's side of one "restore" exchange: each file the reply
// brings is decoded, checked and placed here.
class Download : public RestoreReceiver, public PlacingWork {
 public:
  Download(std::vector<RestoreFileEntry>& batch, const RestoreKeySet& keys, int32_t& hint, BroadcastQueue* queue,
           bool /*efs*/, const wxString& requester, const RestoreHashLookup& hashes, RestorePlacingThreads* placing)
      : m_batch(batch),
        m_keys(keys),
        m_hint(hint),
        m_queue(queue),
        m_requester(requester),
        m_hashes(hashes),
        m_placing(placing) {
    // The backup-time hash is looked for by the timestamp each entry was
    // queued with, before any reply changes it.
    m_requested.assign(m_batch.size(), 0);
    for (size_t i = 0; i < m_batch.size(); ++i) {
      if (!m_batch[i].IsRestored()) m_requested[i] = m_batch[i].GetTimestamp();
    }
  }

  ~Download() override {
    // No file of this batch may be left to a thread that outlives it.
    if (m_lanes) m_lanes->TakeFinished(true);
    m_ownLanes.reset();
    DropTemporary();
  }

  void Begin(RestoreReply& reply) override {
    m_reply = &reply;
    m_window = std::make_unique<wxLimitedInputStream>(reply.Stream(), 0);
    m_drives.emplace();
  }

  // Whether a file of the batch failed its placing, here or on a lane.
  bool Failed() override { return m_firstPlacingFailure != 0 || (m_lanes && m_lanes->AnyFailed()); }

  int32_t ReceiveFile(size_t index, int32_t timestamp) override { return RestoreOne(index, timestamp); }

  // Every file came; those that did not match their backup-time hash or
  // that no key opened stay to do, and the batch says so.
  int32_t ReplyEnded() override {
    if (m_mismatches > 0) return restore_result::kResultContentMismatch;
    return m_undecrypted > 0 ? restore_result::kResultNoKey : 0;
  }

  // Every file handed to the placing threads is placed (or, after a
  // failure, left) before the batch ends.
  int32_t Finish() override {
    const int32_t placing = SettleLanes(true);
    DropTemporary();
    m_drives.reset();
    // The reply goes with the exchange.
    m_window.reset();
    m_reply = nullptr;
    return placing;
  }

 private:
  // The files up to this size are received into memory and placed by the
  // placing threads; larger ones are written as they come, by this thread.
  static constexpr int64_t kPlacedAside = 1 << 20;
  // A file's placing is mostly file-system calls that wait in the kernel
  // (on the folder's lock among them): more threads than processors keep
  // the placing up with the reply; many more only contend for that lock.
  static constexpr size_t kPlacingThreads = 8;
  // The pieces between two lanes of a file written as it comes: enough for
  // each lane to work on one while the next waits, and each written whole,
  // so the writes are few and large.
  static constexpr size_t kLanePieces = 3;
  static constexpr size_t kLanePieceBytes = 16 * kPiece;

  void Push(std::unique_ptr<PipeMessage> message) {
    if (m_queue) PushBroadcastMessage(*m_queue, std::move(message));
  }

  // The requester as its failure line names it: the uid its SID stands
  // for, or the SID itself where it stands for none.
  wxString RequesterText() const {
    uint32_t uid = 0;
    if (platform::UidFromSidString(m_requester.ToStdWstring(), uid)) return wxString::Format("%u", uid);
    return m_requester;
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
    if (IsInternalFile(entry.GetManifestPath()) || size < 8) return Decoder::kNone;
    // Anything else was stored encrypted; with no key at all its stored
    // bytes would take the target's place as if they were its content.
    if (!haveBlowfish && !haveAes) return Decoder::kNoKeyLeft;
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

  // The folder a target goes to: the path before its last backslash.
  static wxString FolderOf(const wxString& target) {
    const int slash = target.Find('\\', true);
    return slash == wxNOT_FOUND ? wxString() : target.Left(static_cast<size_t>(slash));
  }

  // The target's folder and those above it made where they are not there
  // yet; false, logged, when that fails.
  static bool MakeFolder(const wxString& directory, const wxString& target) {
    if (directory.empty() || IsVolumeRoot(directory)) return true;
    const DWORD made = CreateDirectoryPath(directory);
    if (made != 0 && made != 80 && made != 183) {
      wxLogError("Unable to create directory to restore %s: %d", target, static_cast<int>(made));
      return false;
    }
    return true;
  }

  // A temporary name in the target's folder, made new (so no link there is
  // followed) with the calling thread's rights.
  static bool MakeTemporary(const wxString& directory, HANDLE& handle, wxString& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[8];
      if (!CryptGenRandom(0, sizeof random, random)) {
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(std::rand());
      }
      const wxString name = directory + "\\.restore-" + HexString(random, sizeof random) + ".tmp";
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
    const wxString directory = FolderOf(target);
    const bool wasKnown = !directory.empty() && directory == known;
    known.clear();
    const auto makeDirectory = [&] { return MakeFolder(directory, target); };
    if (!wasKnown && !makeDirectory()) return restore_result::kResultDirectoryFailed;

    bool created = MakeTemporary(directory, handle, temporary);
    if (!created && wasKnown &&
        (GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND)) {
      if (!makeDirectory()) return restore_result::kResultDirectoryFailed;
      created = MakeTemporary(directory, handle, temporary);
    }
    if (!created) {
      wxLogError("Unable to open file %s for writing restore file %s: %d", directory + "\\.restore-*.tmp",
                 entry.GetManifestPath(), static_cast<int>(GetLastError()));
      return restore_result::kResultPlacingFailed;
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
      return restore_result::kResultPresizeFailed;
    }
    at.QuadPart = 0;
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) {
      wxLogSysError("Unable to seek to beginning of file %s", temporary);
      return restore_result::kResultPlacingFailed;
    }
    return 0;
  }

  // Every file call of one file, the clean-up of a failure included, is
  // made with the requester's rights. A small file is received into
  // memory here and placed by a placing thread; a larger one is written as
  // it comes and placed here, once the files before it are placed.
  int32_t RestoreOne(size_t index, int32_t timestamp) {
    const int64_t size = m_batch[index].GetFileSize();
    if (size <= kPlacedAside) return ReceiveAside(index, timestamp);
    // The files before it are placed first; a failure among them ends the
    // batch before this one.
    if (SettleLanes(true) != 0) return 0;
    RequesterRights rights(m_requester);
    if (!rights.Ok()) {
      wxLogError(restore_text::kNoRequesterRights, RequesterText(), m_batch[index].GetManifestPath());
      return state_result::kResultRequesterUnknown;
    }
    const int32_t result = PlaceOne(index, timestamp);
    DropTemporary();
    return result;
  }

  int32_t PlaceOne(size_t index, int32_t timestamp) {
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
    const int32_t received = Receive(index, content, keptBack);
    if (received != 0 || keptBack) return received;

    const int32_t settled = Settle(entry, handle, m_temporary, [this] { m_writer.reset(); }, timestamp, started);
    if (settled != 0) return settled;
    Push(std::make_unique<PipeMessage>(PipeCode::kRestoreFileCleared));
    return 0;
  }

  // A small file's data received and checked into memory, then handed to
  // its placing thread.
  int32_t ReceiveAside(size_t index, int32_t timestamp) {
    auto job = std::make_unique<Placement>();
    job->index = index;
    job->timestamp = timestamp;
    job->started = wxGetLocalTimeMillis();
    MemoryContent content(job->content);
    bool keptBack = false;
    const int32_t received = Receive(index, content, keptBack);
    if (received != 0 || keptBack) return received;
    PlacingLanes& lanes = Lanes();
    job->batch = m_laneBatch;
    job->owner = this;
    // The files of one folder to one thread: names made free for one file
    // are then taken in the reply's order.
    wxString folder = FolderOf(m_batch[index].GetTargetPath());
    folder.MakeLower();
    job->folder = folder.ToStdWstring();
    lanes.Submit(std::move(job));
    SettleLanes(false);
    return 0;
  }

  // The placing threads of the batch: the run's, started anew when they
  // hold another user's rights, or the batch's own.
  PlacingLanes& Lanes() {
    if (m_lanes) return *m_lanes;
    std::unique_ptr<PlacingLanes>& lanes = m_placing ? m_placing->Lanes() : m_ownLanes;
    if (!lanes || lanes->Requester() != m_requester) {
      lanes.reset();
      lanes = std::make_unique<PlacingLanes>(kPlacingThreads, m_requester);
    }
    m_lanes = lanes.get();
    m_laneBatch = m_lanes->BeginBatch();
    return *m_lanes;
  }

  // On a placing thread, which holds the requester's rights (unless
  // `rights` is false) and the drive map for the batch.
  void Place(Placement& job, bool rights, wxString& known) override {
    DeferredLog log;
    wxLog* const previous = wxLog::SetThreadActiveTarget(&log);
    if (!rights) {
      wxLogError(restore_text::kNoRequesterRights, RequesterText(), m_batch[job.index].GetManifestPath());
      job.result = state_result::kResultRequesterUnknown;
    } else {
      job.result = PlaceContent(job, known);
    }
    wxLog::SetThreadActiveTarget(previous);
    job.log = log.Take();
  }

  // The file's content written to a temporary file beside its target,
  // through the same writer as a file written as it comes, and moved into
  // place: a service stopped part way never leaves a short file under the
  // target's name.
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
      if (static_cast<wxOutputStream&>(*writer).GetLastError() == wxSTREAM_WRITE_ERROR)
        result = restore_result::kResultWriteFailed;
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

  // The file's stored data copied through the chain on this thread, as it
  // comes: the files held in memory, which the placing threads overlap.
  int32_t CopyHere(wxInputStream& source, Content& content, Decoder decoder, Decoding* decoding, int64_t size) {
    // Messages 56 as the data comes, and a stop request failing the read.
    wxRestoreFilterInputStream filter(source, m_queue, 0, GetTickCount());
    std::vector<char>& buffer = m_copy;
    if (buffer.empty()) buffer.resize(kPiece);
    for (;;) {
      const int64_t before = m_window->GetPosition();
      bool written = true;
      // Copy what the chain gives until the stored data is through.
      for (;;) {
        filter.Read(buffer.data(), buffer.size());
        const size_t got = filter.LastRead();
        if (got == 0) break;
        written = content.Append(buffer.data(), got);
        if (!written) break;
      }
      if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
      if (!m_reply->Connected()) return protocol_result::kResultReceiveFailed;
      if (!written) return restore_result::kResultWriteFailed;
      if (m_window->GetPosition() >= size) return 0;
      wxLogVerbose(kContinuingStreaming, static_cast<long long>(m_window->GetPosition()),
                   static_cast<long long>(size), static_cast<int>(m_reply->Connected()));
      if (decoder == Decoder::kBlowfish)
        wxLogVerbose(kBlowfishPadding, static_cast<int>(decoding->IsPaddingValid()));
      if (m_window->GetPosition() == before ||
          (filter.GetLastError() != wxSTREAM_NO_ERROR && filter.GetLastError() != wxSTREAM_EOF)) {
        if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
        return protocol_result::kResultReceiveFailed;
      }
    }
  }

  // The file's stored data copied on three lanes at once: this thread
  // receives it from the reply into pieces, a decoding lane runs the chain
  // over them (the progress filter on top, in the same reads as on one
  // thread), and a writing lane writes the decoded pieces whole. At most a
  // few pieces wait between two lanes, so a slow lane holds the others back
  // rather than letting the file pile up in memory. The lanes' log lines
  // come out here once both are over; the results are those of the copy on
  // one thread.
  int32_t CopyInLanes(PieceQueue& received, wxInputStream& source, Content& content, Decoder decoder,
                      Decoding* decoding, int64_t size) {
    PieceQueue decoded(kLanePieces, kLanePieceBytes);
    // The decoding lane's verdicts: written by it, read here once it has
    // ended (or, for the padding, once it waits for more).
    wxStreamError decodeError = wxSTREAM_NO_ERROR;
    std::atomic<bool> paddingValid{true};
    std::atomic<bool> writeFailed{false};
    std::vector<DeferredLog::Line> decodeLog, writeLog;
    // The lanes work on this frame's objects: however it is left, they are
    // stopped and joined first.
    std::thread decodeLane, writeLane;
    const LaneJoiner joiner(received, decoded, decodeLane, writeLane);

    decodeLane = std::thread([&] {
      DeferredLog log;
      wxLog* const previous = wxLog::SetThreadActiveTarget(&log);
      {
        // No stop request reaches this thread: a stop abandons the
        // hand-over, which fails the read under the filter instead.
        wxRestoreFilterInputStream filter(source, m_queue, 0, GetTickCount());
        Piece piece;
        bool holding = false;
        for (;;) {
          if (!holding) {
            if (!decoded.TakeEmpty(piece)) break;
            holding = true;
          }
          const size_t room = std::min(kPiece, piece.capacity - piece.length);
          filter.Read(piece.bytes.get() + piece.length, room);
          const size_t got = filter.LastRead();
          piece.length += got;
          if (decoding) paddingValid = decoding->IsPaddingValid();
          if (piece.length == piece.capacity || (got == 0 && piece.length > 0)) {
            holding = false;
            if (!decoded.Put(std::move(piece))) break;
          }
          if (got == 0) break;
        }
        decodeError = filter.GetLastError();
      }
      decoded.Close();
      // Whatever ended the decoding, nothing more is taken from the reply
      // for it.
      received.Abandon();
      wxLog::SetThreadActiveTarget(previous);
      decodeLog = log.Take();
    });
    writeLane = std::thread([&] {
      DeferredLog log;
      wxLog* const previous = wxLog::SetThreadActiveTarget(&log);
      Piece piece;
      while (decoded.Take(piece)) {
        if (!content.Append(piece.bytes.get(), piece.length)) {
          writeFailed = true;
          decoded.Abandon();
          received.Abandon();
          break;
        }
        decoded.GiveBack(std::move(piece));
      }
      wxLog::SetThreadActiveTarget(previous);
      writeLog = log.Take();
    });

    const int32_t receiving = ReceiveIntoLanes(received, decoder, paddingValid, size);
    if (receiving == 0) received.Close();
    else received.Abandon();
    decodeLane.join();
    writeLane.join();
    DeferredLog::Replay(decodeLog);
    DeferredLog::Replay(writeLog);

    // The checks of the copy on one thread, in its order, once every lane
    // is through.
    if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
    if (!m_reply->Connected()) return protocol_result::kResultReceiveFailed;
    if (writeFailed) return restore_result::kResultWriteFailed;
    if (receiving != 0) return receiving;
    if (decodeError != wxSTREAM_NO_ERROR && decodeError != wxSTREAM_EOF) return protocol_result::kResultReceiveFailed;
    // A decoder that ended before the stored data did leaves the rest of
    // it unread, as a copy that no longer moves on.
    if (m_window->GetPosition() < size) return protocol_result::kResultReceiveFailed;
    return 0;
  }

  // This thread's lane: the file's stored data from the reply, in reads of
  // at most a piece of the chain, handed on to the decoding lane. 0 once it
  // is all through, else the copy's result; a lane that gave up ends it
  // with 0, and the lanes' own verdicts then decide.
  int32_t ReceiveIntoLanes(PieceQueue& received, Decoder decoder, const std::atomic<bool>& paddingValid,
                           int64_t size) {
    Piece piece;
    bool holding = false;
    for (;;) {
      const int64_t before = m_window->GetPosition();
      for (;;) {
        if (!holding) {
          if (!received.TakeEmpty(piece)) return 0;
          holding = true;
        }
        const size_t room = std::min(kPiece, piece.capacity - piece.length);
        m_window->Read(piece.bytes.get() + piece.length, room);
        const size_t got = m_window->LastRead();
        piece.length += got;
        if (piece.length == piece.capacity || (got == 0 && piece.length > 0)) {
          holding = false;
          if (!received.Put(std::move(piece))) return 0;
        }
        if (got == 0 || IsCurrentThreadCancelled()) break;
      }
      if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
      if (!m_reply->Connected()) return protocol_result::kResultReceiveFailed;
      if (m_window->GetPosition() >= size) return 0;
      wxLogVerbose(kContinuingStreaming, static_cast<long long>(m_window->GetPosition()),
                   static_cast<long long>(size), static_cast<int>(m_reply->Connected()));
      if (decoder == Decoder::kBlowfish) {
        // The padding as the decoder knows it once it has what came.
        received.WaitDrained();
        wxLogVerbose(kBlowfishPadding, static_cast<int>(paddingValid.load()));
      }
      if (m_window->GetPosition() == before ||
          (m_window->GetLastError() != wxSTREAM_NO_ERROR && m_window->GetLastError() != wxSTREAM_EOF)) {
        if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
        return protocol_result::kResultReceiveFailed;
      }
    }
  }

  // The file's stored data read through the decoder into `content`, the
  // verdict on the key (converting the content in place when it was the
  // wrong one) and the check against the backup-time hash. `keptBack`: the
  // content did not match that hash, so the file is not to be placed.
  int32_t Receive(size_t index, Content& content, bool& keptBack) {
    RestoreFileEntry& entry = m_batch[index];
    const int64_t size = entry.GetFileSize();
    const wxString manifestPath = entry.GetManifestPath();
    const wxString target = entry.GetTargetPath();
    int blowfishIndex = -1;
    const Decoder decoder = ChooseDecoder(entry, blowfishIndex);
    const int32_t hintBefore = m_hint;
    m_window->SetLimit(size, 0);
    Push(std::make_unique<PipeMessage>(PipeCode::kRestoreFile, manifestPath.AfterLast('\\')));

    // A file written as it comes is received, decoded and written on lanes
    // of their own; its stored data then reaches the decoder through the
    // hand-over from the receiving thread rather than from the reply.
    const bool inLanes = size > kPlacedAside;
    std::unique_ptr<PieceQueue> received;
    std::unique_ptr<PieceQueueInputStream> handedOver;
    wxInputStream* stored = m_window.get();
    if (inLanes) {
      received = std::make_unique<PieceQueue>(kLanePieces, kLanePieceBytes);
      handedOver = std::make_unique<PieceQueueInputStream>(*received, size);
      stored = handedOver.get();
    }
    std::unique_ptr<Decoding> decoding;
    if (decoder == Decoder::kAes) {
      decoding = std::make_unique<AesDecoding>(*stored, *m_keys.aesDecrypt);
    } else if (decoder == Decoder::kBlowfish) {
      decoding = std::make_unique<BlowfishDecoding>(*stored, *m_keys.blowfish[static_cast<size_t>(blowfishIndex)]);
    }
    wxInputStream& source = decoding ? decoding->Stream() : *stored;

    if (size > 0) {
      const int32_t copied = inLanes ? CopyInLanes(*received, source, content, decoder, decoding.get(), size)
                                     : CopyHere(source, content, decoder, decoding.get(), size);
      if (copied != 0) return copied;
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
        if (!m_keys.aesEncrypt || AllBlowfishKeysTried(mask, static_cast<int>(m_keys.blowfish.size()))) {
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
        if (!aesPossible && AllBlowfishKeysTried(mask, static_cast<int>(m_keys.blowfish.size()))) {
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
    if (!content.EndHere()) return restore_result::kResultWriteFailed;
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
    if (!IsInternalFile(manifestPath)) {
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
      wxLogError(restore_text::kNotDecrypted, manifestPath);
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
        if (finalName.empty()) return restore_result::kResultPlacingFailed;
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
      return restore_result::kResultWriteFailed;
    }
    close();
    // Without replacing unless the target is to be: a name that appeared
    // meanwhile (a link someone put there) fails the move instead of being
    // followed or replaced. A replaced link is replaced, never followed.
    if (!MoveFileExW(temporary.wc_str(), finalName.wc_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
      const DWORD error = GetLastError();
      if (!replace) {
        wxLogError("Unable to move temp file into place (%s): %d", finalName, static_cast<int>(error));
        return restore_result::kResultPlacingFailed;
      }
      wxLogError("Unable to delete target file %s: %d", target, static_cast<int>(error));
      finalName = FreeNameBeside(target);
      if (finalName.empty()) return restore_result::kResultPlacingFailed;
      entry.SetTargetPath(finalName);
      if (!MoveFileExW(temporary.wc_str(), finalName.wc_str(), 0)) {
        wxLogError("Unable to move temp file into place (%s): %d", finalName, static_cast<int>(GetLastError()));
        return restore_result::kResultPlacingFailed;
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
    if (!content.ReadAt(tailOffset, tail.data(), tailLength)) return restore_result::kResultWriteFailed;
    // False when the AES key can't be used: the bytes are then not what
    // was stored, and no trial on them may count.
    const auto undo = [&](unsigned char* bytes, size_t length, int64_t offset) {
      if (used == Decoder::kAes)
        return AesCbcBySegment(true, bytes, bytes, length, *m_keys.aesEncrypt,
                               static_cast<uint64_t>(offset) / kConversionPage);
      BlowfishEcbBuffer(true, bytes, bytes, length, *m_keys.blowfish[static_cast<size_t>(usedIndex)]);
      return true;
    };
    if (!undo(tail.data(), tailLength, tailOffset)) return restore_result::kResultNoKey;

    uint32_t mask = entry.GetKeyTrialMask();
    found = Decoder::kNone;
    foundIndex = -1;
    size_t padding = 0;
    std::vector<unsigned char> trial(tailLength);
    const bool aesPossible = m_keys.aesDecrypt && stored % 16 == 0 && !(mask & 1u);
    if (aesPossible) {
      trial = tail;
      // An AES key the cipher can't use opens nothing: the stored bytes'
      // own end must not pass for its padding.
      if (AesCbcBySegment(false, trial.data(), trial.data(), tailLength, *m_keys.aesDecrypt,
                          static_cast<uint64_t>(tailPage)))
        padding = CheckPkcs7Padding(trial.data(), tailLength, 16);
      if (padding) found = Decoder::kAes;
      else mask |= 1u;
    } else if (m_keys.aesDecrypt) {
      mask |= 1u;
    }
    for (size_t i = 0; found == Decoder::kNone && i < m_keys.blowfish.size() && i < 31; ++i) {
      if (mask & (1u << (i + 1))) continue;
      trial = tail;
      BlowfishEcbBuffer(false, trial.data(), trial.data(), tailLength, *m_keys.blowfish[i]);
      padding = CheckPkcs7Padding(trial.data(), tailLength, 8);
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
        return restore_result::kResultWriteFailed;
    } else {
      wxLogError("Could not decrypt %s", target);
      if (!content.WriteAt(tailOffset, tail.data(), tailLength)) return restore_result::kResultWriteFailed;
    }
    for (int64_t offset = 0; offset < tailOffset; offset += static_cast<int64_t>(kPiece)) {
      const size_t length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), tailOffset - offset));
      if (!content.ReadAt(offset, work.data(), length)) return restore_result::kResultWriteFailed;
      if (!undo(work.data(), length, offset)) return restore_result::kResultNoKey;
      if (found == Decoder::kAes) {
        if (!AesCbcBySegment(false, work.data(), work.data(), length, *m_keys.aesDecrypt,
                             static_cast<uint64_t>(offset) / kConversionPage))
          return restore_result::kResultNoKey;
      } else if (found == Decoder::kBlowfish)
        BlowfishEcbBuffer(false, work.data(), work.data(), length, *m_keys.blowfish[static_cast<size_t>(foundIndex)]);
      if (!content.WriteAt(offset, work.data(), length)) return restore_result::kResultWriteFailed;
    }
    return 0;
  }

  std::vector<RestoreFileEntry>& m_batch;
  const RestoreKeySet& m_keys;
  int32_t& m_hint;
  BroadcastQueue* m_queue;
  const wxString m_requester;
  const RestoreHashLookup& m_hashes;
  std::vector<int32_t> m_requested;
  // The reply, and the window of it that lets a file's reader take no
  // more than the file's stored size.
  RestoreReply* m_reply = nullptr;
  std::unique_ptr<wxLimitedInputStream> m_window;
  // Each file's calls translate its paths several times over; the map read
  // once serves the whole batch.
  std::optional<platform::DriveMapScope> m_drives;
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
  // The run's placing threads, when it keeps them from batch to batch.
  RestorePlacingThreads* const m_placing;
  // The batch's own, without them.
  std::unique_ptr<PlacingLanes> m_ownLanes;
  // Those the batch's small files go to, from its first, and the batch's
  // number there.
  PlacingLanes* m_lanes = nullptr;
  uint64_t m_laneBatch = 0;
};

}  // namespace
}  // namespace restore_download_detail

RestorePlacingThreads::RestorePlacingThreads() = default;
RestorePlacingThreads::~RestorePlacingThreads() = default;

int32_t DownloadRestoreFiles(ServerConnection& connection, const wxString& user, const MemoryBuffer& password,
                             const wxString& machineId, std::vector<RestoreFileEntry>& batch,
                             const RestoreKeySet& keys, int32_t& decoderHint, BroadcastQueue* queue, bool efs,
                             const wxString& requesterSid, const RestoreHashLookup& hashes,
                             RestoreRequestAhead* ahead, RestorePlacingThreads* placing) {
  restore_download_detail::Download download(batch, keys, decoderHint, queue, efs, requesterSid, hashes, placing);
  return ExchangeRestoreFiles(connection, user, password, machineId, batch, queue, download, ahead);
}
