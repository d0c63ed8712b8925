#include "testserver/DataService.h"

#include "testserver/Channel.h"
#include "testserver/Erasure.h"
#include "testserver/ReplyQueue.h"
#include "testserver/Text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace testserver {

namespace {

constexpr size_t kMostLine = 65536;
constexpr size_t kMostChangeList = 256u << 20;
constexpr int64_t kStripe = 65536;
// Fragments from this length on are written and hashed on the block sink's
// thread, into its lane's pack.
constexpr int64_t kHandOverLength = 1 << 20;
constexpr bool HandedOver(int64_t fragmentLength) { return fragmentLength >= kHandOverLength; }
constexpr size_t kManifestChunk = 32768;
// A restore's reply goes out in runs of this size at most, and the
// reader thread is at most this far ahead of the writes.
constexpr size_t kReplyRun = 64 << 10;
constexpr size_t kMostQueuedReply = 8 << 20;

// Error lines are at least 8 bytes long, so that every reader of the client
// recognises them.
const char kDataInvalidPassword[] = "ERROR:4:invalid password\n";
const char kNoManifest[] = "ERROR:7:no manifest\n";
const char kQuotaExceeded[] = "ERROR:10:quota exceeded\n";
const char kProtocolBroken[] = "ERROR:20:";  // the client broke the protocol; the text says how

struct Caller {
  Account account;
  std::string machine;
};

// The pack file of one batch's fragments: removed again unless the batch
// was committed.
class PackFile {
 public:
  explicit PackFile(std::string directory) : directory_(std::move(directory)) {}
  ~PackFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && !name_.empty()) ::unlink((directory_ + "/" + name_).c_str());
  }
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  // Room for `size` bytes at the end: where they go.
  bool Reserve(int64_t size, int64_t& offset) {
    if (fd_ < 0 && !Open()) return false;
    offset = size_;
    size_ += size;
    return true;
  }
  // Bytes that follow the ones before them wait in memory and go to the
  // file in one write (a small object's twelve fragments lie end to end);
  // Flush writes what waits.
  bool WriteAt(int64_t offset, const char* data, size_t size) {
    if (!pending_.empty() && offset == pendingAt_ + static_cast<int64_t>(pending_.size()) &&
        pending_.size() + size <= kMostPending) {
      pending_.append(data, size);
      return true;
    }
    if (!Flush()) return false;
    if (size >= kMostPending) return WriteOut(offset, data, size);
    pendingAt_ = offset;
    pending_.assign(data, size);
    return true;
  }
  // Writes the bytes at once, past the waiting ones: for the block sink's
  // lane that owns the pack (never together with WriteAt or Flush).
  bool WriteDirect(int64_t offset, const char* data, size_t size) { return WriteOut(offset, data, size); }
  bool Flush() {
    if (pending_.empty()) return true;
    const bool written = WriteOut(pendingAt_, pending_.data(), pending_.size());
    pending_.clear();
    return written;
  }
  const std::string& Name() const { return name_; }
  void Keep() { kept_ = true; }

 private:
  bool Open() {
    static std::atomic<uint64_t> counter{0};
    name_ = std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(++counter) + ".pack";
    fd_ = ::open((directory_ + "/" + name_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd_ >= 0;
  }

  bool WriteOut(int64_t offset, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::pwrite(fd_, data, size, offset);
      if (written <= 0) return false;
      data += written;
      size -= static_cast<size_t>(written);
      offset += written;
      // The disk starts on what was written while the rest arrives, so the
      // sync at DONE waits for the last few megabytes only rather than for
      // a whole large batch. Only the start is asked for here: the wait and
      // the file's metadata stay with that sync.
      const int64_t before = unsynced_.fetch_add(written);
      if (before / kWritebackStep != (before + written) / kWritebackStep)
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return true;
  }

  static constexpr size_t kMostPending = 1 << 20;
  static constexpr int64_t kWritebackStep = 1 << 20;
  std::string directory_;
  std::string name_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool kept_ = false;
  std::string pending_;
  int64_t pendingAt_ = 0;
  std::atomic<int64_t> unsynced_{0};  // bytes written, in steps of kWritebackStep
};

constexpr size_t kSinkLanes = 4;

// The pack files of one batch: the first holds the small objects'
// fragments, and each lane of the block sink writes the large fragments it
// takes into a pack of its own (the first lane into the first). A file
// system writes one file's pages one writer at a time, copying each block
// in under the file's lock: lanes sharing a pack would take turns.
class BatchPacks {
 public:
  explicit BatchPacks(const std::string& directory) {
    for (auto& pack : packs_) pack = std::make_unique<PackFile>(directory);
  }
  PackFile& operator[](size_t at) { return *packs_[at]; }
  bool Flush() {
    for (auto& pack : packs_)
      if (!pack->Flush()) return false;
    return true;
  }
  void Keep() {
    for (auto& pack : packs_) pack->Keep();
  }
  // By index, as fragments name them; a pack nothing went to has no name.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& pack : packs_) names.push_back(pack->Name());
    return names;
  }

 private:
  std::array<std::unique_ptr<PackFile>, kSinkLanes> packs_;
};

class Sha1Context {
 public:
  Sha1Context() : context_(EVP_MD_CTX_new()) { Restart(); }
  ~Sha1Context() { EVP_MD_CTX_free(context_); }
  Sha1Context(const Sha1Context&) = delete;
  Sha1Context& operator=(const Sha1Context&) = delete;
  // Starts a new digest in the same context, kept rather than made anew.
  void Restart() { EVP_DigestInit_ex(context_, Sha1Method(), nullptr); }
  void Update(const char* data, size_t size) { EVP_DigestUpdate(context_, data, size); }
  Sha1Text Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest, &size);
    char text[2 * EVP_MAX_MD_SIZE];
    HexInto(digest, size, text);
    return Sha1Text(std::string_view(text, 2 * size));
  }

 private:
  EVP_MD_CTX* context_;
};

// The pack writes and digests of a large object's fragment blocks, on
// threads of their own while the connection's thread reads and decrypts the
// next blocks: one thread doing all of it bounds a large upload at the
// rate of the sum. Each fragment's blocks go to one lane (by its index), so
// its digest sees them in order, and into that lane's pack (see
// BatchPacks); a lane's blocks wait in a ring of kSlots
// buffers. Small objects skip it (their blocks cost less than the
// hand-over); a lane's thread starts with its first block.
class BlockSink {
 public:
  static constexpr size_t kLanes = kSinkLanes;
  static constexpr size_t kSlots = 16;

  explicit BlockSink(BatchPacks& packs) {
    for (size_t at = 0; at < kLanes; ++at) lanes_[at].reset(new Lane(packs[at]));
  }
  // The lane, and so the pack, a large fragment's blocks go to.
  static size_t LaneIndexOf(int index) { return static_cast<size_t>(index) % kLanes; }
  BlockSink(const BlockSink&) = delete;
  BlockSink& operator=(const BlockSink&) = delete;

  // The buffer the next block of the fragment is read into (room for
  // kStripe bytes); null once a write failed. Waits while the lane's slots
  // are all taken.
  char* Next(int index) { return LaneOf(index).Next(); }
  // Hands over the block read into Next's buffer: `size` bytes for the
  // pack at `at`, into the fragment's digest (which must outlive the block).
  void Put(int index, size_t size, int64_t at, Sha1Context* digest) { LaneOf(index).Put(size, at, digest); }
  // Waits until every block put is written and in its digest; false when
  // a write failed.
  bool Drain() {
    bool drained = true;
    for (auto& lane : lanes_) drained = lane->Drain() && drained;
    return drained;
  }

 private:
  class Lane {
   public:
    explicit Lane(PackFile& pack) : pack_(pack) {}
    ~Lane() {
      {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
      }
      work_.notify_all();
      if (worker_.joinable()) worker_.join();
    }

    char* Next() {
      if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
      std::unique_lock<std::mutex> guard(lock_);
      // A full ring is waited on until half of it is free again: waking
      // the reader for every block written costs more than the block.
      if (!failed_ && queued_ == kSlots) {
        ++spaceWaiters_;
        space_.wait(guard, [this] { return failed_ || queued_ <= kSlots / 2; });
        --spaceWaiters_;
      }
      if (failed_) return nullptr;
      Slot& slot = slots_[(first_ + queued_) % kSlots];
      slot.data.resize(static_cast<size_t>(kStripe));
      return &slot.data[0];
    }
    void Put(size_t size, int64_t at, Sha1Context* digest) {
      bool wake = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        Slot& slot = slots_[(first_ + queued_) % kSlots];
        slot.size = size;
        slot.at = at;
        slot.digest = digest;
        ++queued_;
        wake = workerWaiting_;
      }
      if (wake) work_.notify_one();
    }
    bool Drain() {
      if (!worker_.joinable()) return true;
      std::unique_lock<std::mutex> guard(lock_);
      ++spaceWaiters_;
      space_.wait(guard, [this] { return failed_ || (queued_ == 0 && !busy_); });
      --spaceWaiters_;
      return !failed_;
    }

   private:
    struct Slot {
      std::string data;
      size_t size = 0;
      int64_t at = 0;
      Sha1Context* digest = nullptr;
    };

    void Work() {
      std::unique_lock<std::mutex> guard(lock_);
      for (;;) {
        if (!ending_ && queued_ == 0) {
          workerWaiting_ = true;
          work_.wait(guard, [this] { return ending_ || queued_ > 0; });
          workerWaiting_ = false;
        }
        if (queued_ == 0) return;
        Slot& slot = slots_[first_];
        busy_ = true;
        const bool failed = failed_;
        guard.unlock();
        // After a failure the blocks are only dropped: the connection ends.
        const bool written = !failed && pack_.WriteDirect(slot.at, slot.data.data(), slot.size);
        if (written) slot.digest->Update(slot.data.data(), slot.size);
        guard.lock();
        busy_ = false;
        if (!written) failed_ = true;
        first_ = (first_ + 1) % kSlots;
        --queued_;
        // The reader sleeps for half a ring of room, or for the end.
        if (spaceWaiters_ > 0 && (queued_ == kSlots / 2 || queued_ == 0 || failed_)) space_.notify_all();
      }
    }

    PackFile& pack_;
    std::array<Slot, kSlots> slots_;
    std::mutex lock_;
    std::condition_variable work_;   // a block or the end for the worker
    std::condition_variable space_;  // room, or every block done, for the reader
    int spaceWaiters_ = 0;
    bool workerWaiting_ = false;
    size_t first_ = 0;   // the oldest block waiting
    size_t queued_ = 0;  // blocks waiting, from first_ on
    bool busy_ = false;  // the worker holds the oldest block
    bool failed_ = false;
    bool ending_ = false;
    std::thread worker_;
  };

  Lane& LaneOf(int index) { return *lanes_[LaneIndexOf(index)]; }

  std::array<std::unique_ptr<Lane>, kLanes> lanes_;
};

std::optional<std::string> Inflate(const std::string& compressed) {
  z_stream stream = z_stream();
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::string out;
  char buffer[65536];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > kMostChangeList) result = Z_MEM_ERROR;
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

// "<escaped path>|bt:mt:ct:size:csize:hash:psize:attr_octal[:crc8hex]"
std::optional<BatchLine> ParseFilesLine(const std::string& line) {
  const size_t bar = line.rfind('|');
  if (bar == std::string::npos || bar == 0) return std::nullopt;
  const std::vector<std::string> fields = Split(line.substr(bar + 1), ':');
  if (fields.size() != 8 && fields.size() != 9) return std::nullopt;
  BatchLine parsed;
  parsed.path = RestoreLineFeeds(line.substr(0, bar));
  Version& v = parsed.version;
  int64_t* numbers[] = {&v.backupTime, &v.mtime, &v.ctime, &v.size, &v.csize};
  for (size_t i = 0; i < 5; ++i) {
    const std::optional<int64_t> value = ParseInt(fields[i]);
    if (!value) return std::nullopt;
    *numbers[i] = *value;
  }
  v.hash = fields[5];
  const std::optional<int64_t> psize = ParseInt(fields[6]);
  if (!psize || fields[7].empty() || fields[7].find_first_not_of("01234567") != std::string::npos) return std::nullopt;
  v.psize = *psize;
  v.attributes = std::strtoll(fields[7].c_str(), nullptr, 8);
  if (fields.size() == 9) {
    const std::optional<std::string> crc = BytesOfHex(fields[8]);
    if (!crc || crc->size() != 4) return std::nullopt;
    parsed.clientCrc = static_cast<uint32_t>(static_cast<unsigned char>((*crc)[0])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>((*crc)[1])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>((*crc)[2])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>((*crc)[3]));
  }
  return parsed;
}

bool IsHash(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One requested object as it arrives.
struct Incoming {
  std::string hash;
  uint32_t requested = 0;  // bit i: fragment i is asked for
  int64_t total = 0;       // the FILES line's patch size
  std::string path;        // the first line's, for faults and messages
  bool received = false;   // it has come
};

int FragmentCount(uint32_t fragments) { return __builtin_popcount(fragments); }

class DataSession {
 public:
  DataSession(const ServerContext& context, Channel& channel, const std::string& who)
      : context_(context), channel_(channel), who_(who) {}

  void Run() {
    std::string line;
    bool first = true;
    while (channel_.ReadLine(line, kMostLine)) {
      if (first && line == "protocol_version") {
        first = false;
        if (!Negotiate()) return;
        continue;
      }
      first = false;
      bool goOn;
      if (line == "manifest" || line == "manifest2") goOn = Manifest(line);
      else if (line == "manifest_hash2") goOn = ManifestHash();
      else if (line == "user_spaceused") goOn = SpaceUsed();
      else if (line == "backup" || line == "backup2") goOn = Backup(line == "backup2");
      else if (line == "restore") goOn = Restore();
      else goOn = Broken(line, "unknown command") && false;
      if (!goOn) return;
    }
  }

 private:
  // Writes a reply, or what a fault puts in its place; false when the
  // connection is to end.
  bool Reply(const std::string& command, const std::string& bytes) {
    if (std::optional<Fault> instead = context_.faults->Take(command, "reply")) {
      context_.log->Write(who_, command + " fault reply " + instead->value);
      channel_.Write(UnescapeFaultText(instead->value) + "\n");
      return false;
    }
    if (std::optional<Fault> split = context_.faults->Take(command, "split")) {
      const std::optional<int64_t> size = ParseInt(split->value);
      channel_.SplitWrites(size && *size > 0 ? static_cast<size_t>(*size) : 1);
    }
    if (context_.faults->Take(command, "close-mid-reply")) {
      channel_.Write(bytes.substr(0, bytes.size() / 2));
      channel_.Close();
      return false;
    }
    const bool written = channel_.Write(bytes);
    channel_.SplitWrites(0);
    return written;
  }

  bool Broken(const std::string& what, const std::string& why) {
    context_.log->Write(who_, "protocol broken: " + why + ": " + what.substr(0, 200));
    channel_.Write(std::string(kProtocolBroken) + why + "\n");
    return false;
  }

  bool Negotiate() {
    std::string request;
    if (!channel_.ReadLine(request, kMostLine)) return false;
    context_.log->Write(who_, "protocol_version " + request);
    if (std::optional<Fault> refused = context_.faults->Take("protocol_version", "reply")) {
      channel_.Write(refused->value + "\n");
      return false;
    }
    version_ = context_.protocolVersion;
    if (std::optional<Fault> advertised = context_.faults->Take("protocol_version", "version"))
      if (std::optional<uint64_t> parsed = ParseVersion(advertised->value)) version_ = *parsed;
    return Reply("protocol_version", FormatVersion(version_) + "\nOK\n");
  }

  // "<credential>:<machine id>", the credential being Base64 of
  // "<sha1 hex of the user name>:<password>".
  std::optional<Caller> Credential(const std::string& line, const std::string& command) {
    context_.log->Write(who_, command + " " + RedactCredentialLine(line, false));
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos) return Refuse("no machine id");
    Caller caller;
    caller.machine = line.substr(colon + 1);
    const std::string credential = line.substr(0, colon);
    const std::optional<std::string> decoded = Base64Decode(credential);
    if (!decoded || decoded->size() < 41 || (*decoded)[40] != ':') {
      return Refuse(credential.size() > 56 && credential[55] == '=' && Base64Decode(credential.substr(0, 56))
                        ? "form Base64 of the name hash and colon, then the raw password"
                        : "form not Base64 of hash:password");
    }
    std::optional<Account> account = context_.store->FindAccount(decoded->substr(0, 40));
    if (!account || account->password != decoded->substr(41) || caller.machine.empty())
      return Refuse("unknown account, wrong password or no machine id");
    caller.account = *account;
    return caller;
  }

  std::optional<Caller> Refuse(const std::string& why) {
    context_.log->Write(who_, "credential refused: " + why);
    return std::nullopt;
  }

  bool Manifest(const std::string& command) {
    std::string line;
    if (!channel_.ReadLine(line, kMostLine)) return false;
    const std::optional<Caller> caller = Credential(line, command);
    if (!caller) return Reply(command, kDataInvalidPassword) && false;
    if (!context_.store->HasManifest(caller->account.key, caller->machine)) return Reply(command, kNoManifest);
    const std::string text = context_.store->ManifestText(caller->account.key, caller->machine);
    if (command == "manifest") return Reply(command, std::to_string(text.size()) + "\n" + text);
    if (std::optional<Fault> bad = context_.faults->Take(command, "bad-chunk")) return BadChunk(text, bad->value);
    std::string chunked;
    for (size_t at = 0; at < text.size(); at += kManifestChunk) {
      const size_t size = std::min(kManifestChunk, text.size() - at);
      chunked += std::to_string(size) + "\n" + text.substr(at, size);
    }
    return Reply(command, chunked + "0\n");
  }

  // The manifest in chunks of one line each, the size line of chunk k
  // (1-based; the closing one of size 0 is the last) replaced by the text.
  // The connection stays, as after a whole reply: the client is the one to
  // end it, so it is the broken line it meets, not an end of the stream.
  bool BadChunk(const std::string& text, const std::string& value) {
    const size_t space = value.find(' ');
    const std::optional<int64_t> k = ParseInt(value.substr(0, space));
    const std::string line = space == std::string::npos ? std::string() : value.substr(space + 1);
    context_.log->Write(who_, "manifest2 fault bad-chunk " + value);
    std::string chunked;
    int64_t chunk = 0;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
      ++chunk;
      chunked += (k && chunk == *k ? line : std::to_string(end - at)) + "\n" + text.substr(at, end - at);
      at = end;
    }
    chunked += (k && ++chunk == *k ? line : "0") + "\n";
    return channel_.Write(chunked);
  }

  bool ManifestHash() {
    std::string line;
    if (!channel_.ReadLine(line, kMostLine)) return false;
    const std::optional<Caller> caller = Credential(line, "manifest_hash2");
    if (!caller) return Reply("manifest_hash2", kDataInvalidPassword) && false;
    if (!context_.store->HasManifest(caller->account.key, caller->machine)) return Reply("manifest_hash2", kNoManifest);
    return Reply("manifest_hash2", context_.store->ManifestHash(caller->account.key, caller->machine) + "\n");
  }

  bool SpaceUsed() {
    std::string line;
    if (!channel_.ReadLine(line, kMostLine)) return false;
    const std::optional<Caller> caller = Credential(line, "user_spaceused");
    if (!caller) return Reply("user_spaceused", kDataInvalidPassword) && false;
    return Reply("user_spaceused", std::to_string(context_.store->SpaceUsedBytes(caller->account.key) / 1024) + "\n");
  }

  bool Backup(bool interleaved) {
    const std::string command = interleaved ? "backup2" : "backup";
    std::string line, lengthLine, compressed;
    if (!channel_.ReadLine(line, kMostLine) || !channel_.ReadLine(lengthLine, 100)) return false;
    const std::optional<int64_t> length = ParseInt(lengthLine);
    if (!length || *length < 0 || static_cast<size_t>(*length) > kMostChangeList) return Broken(lengthLine, "bad change list length");
    if (!channel_.ReadExact(compressed, static_cast<size_t>(*length))) return false;
    const size_t versionEnd = line.find(':');
    if (versionEnd == std::string::npos || !ParseVersion(line.substr(0, versionEnd))) return Broken(line, "no client version");
    if (interleaved && version_ < kVersion3000)
      context_.log->Write(who_, "backup2 on a connection negotiated below 3.0.0.0");
    const std::optional<Caller> caller = Credential(line.substr(versionEnd + 1), command);
    if (!caller) return Reply(command, kDataInvalidPassword) && false;
    const std::optional<std::string> list = Inflate(compressed);
    if (!list) return Broken(lengthLine, "change list does not inflate");

    Batch batch;
    batch.account = caller->account.key;
    batch.machine = caller->machine;
    if (!ParsePatchList(*list, batch)) return Broken(list->substr(0, 200), "bad patch list");
    context_.log->Write(who_, command + " " + std::to_string(batch.lines.size()) + " files");

    // Which objects to ask for, each once: not deletions, not what is stored.
    std::vector<Incoming> wanted;
    std::unordered_map<std::string, size_t> byHash;
    int64_t needed = 0;
    std::string refusal;
    for (const BatchLine& entry : batch.lines) {
      const std::string escaped = EscapeLineFeeds(entry.path);
      const Version& v = entry.version;
      if (refusal.empty() && context_.faults->TakeValue("backup", "refuse-path", escaped)) refusal = escaped;
      // A patch needs the version before it: without one the file would be
      // stored in a form no restore can rebuild, so the client is told to
      // send it whole.
      if (refusal.empty() && v.size != -1 && v.csize != -1 &&
          !context_.store->CanPatch(batch.account, batch.machine, entry.path))
        refusal = escaped;
      if (v.size == -1 || v.hash.empty() || byHash.count(v.hash)) continue;
      if (!IsHash(v.hash)) return Broken(entry.path, "bad object hash");
      const uint32_t stored = context_.store->StoredFragments(batch.account, v.hash);
      if (stored == kEveryFragment) continue;
      wanted.emplace_back();
      Incoming& object = wanted.back();
      object.hash = v.hash;
      object.total = v.psize;
      object.path = escaped;
      object.requested = kEveryFragment & ~stored;
      if (std::optional<Fault> partial = context_.faults->Take("backup", "partial")) {
        uint32_t only = 0;
        for (const std::string& index : Split(partial->value, ' '))
          if (std::optional<int64_t> number = ParseInt(index))
            if (*number >= 0 && *number < kAllFragments) only |= 1u << *number;
        if (only & object.requested) object.requested &= only;
      }
      needed += static_cast<int64_t>(FragmentCount(object.requested)) * FragmentLength(object.total);
      byHash[v.hash] = wanted.size() - 1;
    }
    const int64_t quota = caller->account.quotaKb;
    if (quota >= 0 && context_.store->SpaceUsedBytes(batch.account) + needed > quota * 1024)
      return Reply(command, kQuotaExceeded) && false;

    batch.backupTime = context_.store->NextBackupTime(batch.account, batch.machine);
    std::string reply = "backuptime " + std::to_string(batch.backupTime) + "\n";
    if (!refusal.empty()) {
      context_.log->Write(who_, "refusing " + refusal);
      channel_.Write(reply + "ERROR:5:" + refusal + "\n");
      return true;  // the client closes and sends the rest anew
    }
    std::string requests;
    for (const Incoming& object : wanted) {
      requests += object.hash;
      if (object.requested != kEveryFragment)
        for (int index = 0; index < kAllFragments; ++index)
          if (object.requested & (1u << index)) requests += " " + std::to_string(index);
      requests += "\n";
    }
    reply += std::to_string(requests.size()) + "\n" + requests;
    if (!Reply(command, reply)) return false;

    // Room for every fragment asked for at once: each time a large buffer
    // grows (or is freed) the allocator first sorts all the small blocks
    // freed since, and a batch of small objects leaves thousands.
    size_t fragmentsWanted = 0;
    for (const Incoming& object : wanted) fragmentsWanted += static_cast<size_t>(FragmentCount(object.requested));
    batch.fragments.reserve(fragmentsWanted);
    BatchPacks packs(context_.store->PackDirectory());
    BlockSink sink(packs);
    const std::optional<Fault> delay = context_.faults->Take("backup", "delay-acks");
    bool closeMidObject = context_.faults->Take("backup", "close-mid-object").has_value();
    for (size_t n = 0; n < wanted.size(); ++n) {
      std::string error;
      size_t at = 0;
      if (!ReceiveObject(interleaved, wanted, byHash, packs, sink, batch, closeMidObject, at, error)) return false;
      closeMidObject = false;
      const Incoming& object = wanted[at];
      const std::string& hash = object.hash;
      if (error.empty() && context_.faults->TakeValue("backup", "bad-patch", object.path)) error = "bad patch";
      if (delay)
        if (std::optional<int64_t> ms = ParseInt(delay->value))
          std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
      if (!error.empty()) {
        batch.refused.insert(hash);
        context_.log->Write(who_, "object " + hash + " refused: " + error);
        if (!channel_.Write("ERROR:14:" + error + "\n")) return false;
      } else if (!(delay ? channel_.Write("ack\n") : channel_.Queue("ack\n"))) {
        return false;
      }
    }
    batch.packs = packs.Names();
    if (batch.lines.empty()) return Commit(batch, packs, command, false);
    std::string done;
    if (!channel_.ReadLine(done, kMostLine)) return false;
    context_.log->Write(who_, done);
    if (done != "DONE") return Broken(done, "expected DONE");
    return Commit(batch, packs, "DONE", true);
  }

  bool Commit(Batch& batch, BatchPacks& packs, const std::string& command, bool answer) {
    if (answer) {
      if (std::optional<Fault> instead = context_.faults->Take(command, "reply")) {
        context_.log->Write(who_, "DONE fault reply " + instead->value);
        channel_.Write(UnescapeFaultText(instead->value) + "\n");
        return false;
      }
    }
    try {
      if (!packs.Flush()) throw std::runtime_error("cannot write the batch's packs");
      for (const std::string& mismatch : context_.store->CommitBatch(batch)) context_.log->Write(who_, mismatch);
    } catch (const std::exception& failure) {
      context_.log->Write(who_, std::string("commit failed: ") + failure.what());
      if (answer) channel_.Write("ERROR:11:commit failed\n");
      return false;
    }
    packs.Keep();
    context_.log->Write(who_, "committed " + std::to_string(batch.lines.size()) + " files at " +
                                  std::to_string(batch.backupTime));
    return !answer || Reply(command, "OK\n");
  }

  bool ParsePatchList(const std::string& list, Batch& batch) {
    const std::vector<std::string> lines = Split(list, '\n');
    size_t i = 0;
    if (lines.empty() || lines[i++] != "USER") return false;
    for (; i < lines.size() && lines[i] != "FILES"; ++i) {
      if (lines[i].empty()) continue;
      const size_t bar = lines[i].find('|');
      batch.user.emplace_back(lines[i].substr(0, bar), bar == std::string::npos ? "" : lines[i].substr(bar + 1));
    }
    if (i == lines.size()) return false;
    for (++i; i < lines.size() && !lines[i].empty(); ++i) {
      std::optional<BatchLine> entry = ParseFilesLine(lines[i]);
      if (!entry) return false;
      batch.lines.push_back(*entry);
      const Version& v = entry->version;
      if (v.size != -1 && !v.hash.empty()) batch.totals.emplace(v.hash, v.psize);
    }
    return true;
  }

  // Reads one object in either form into the pack; `error` says why it is
  // refused (its bytes were read all the same); false: the connection ends.
  // `objectAt` is where the object is in `wanted`.
  bool ReceiveObject(bool interleaved, std::vector<Incoming>& wanted,
                     const std::unordered_map<std::string, size_t>& byHash, BatchPacks& packs, BlockSink& sink,
                     Batch& batch, bool closeMidObject, size_t& objectAt, std::string& error) {
    // By fragment index: the SHA-1 the client named (when `announced` has
    // the index's bit), what arrived (when `present` has it) and its digest.
    // The texts and digests are the session's, kept from object to object:
    // a batch of small objects would otherwise allocate them for each.
    std::array<std::string, kAllFragments>& named = namedSha1_;
    std::array<ReceivedFragment, kAllFragments> fragments;
    std::array<Sha1Context, kAllFragments>& digests = digests_;
    uint32_t announced = 0, present = 0;
    const auto arrive = [&](int index) {
      if (!(present & (1u << index))) {
        present |= 1u << index;
        digests[static_cast<size_t>(index)].Restart();
      }
    };
    // The sink's blocks name these digests: whatever way this returns, none
    // may still be waiting when they go.
    struct DrainedAtEnd {
      BlockSink& sink;
      ~DrainedAtEnd() { sink.Drain(); }
    } drainedAtEnd{sink};
    std::string line;
    std::string hash;
    // Each fragment lies in one piece of the pack, however its stripes
    // arrive: `at` is where these bytes of it go.
    // `fragmentLength` picks the way: a large fragment's blocks go to the
    // sink's thread.
    const auto take = [&](int index, int64_t size, int64_t at, int64_t fragmentLength) {
      const bool handOver = HandedOver(fragmentLength);
      for (int64_t left = size; left > 0;) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(left, kStripe));
        char* into = handOver ? sink.Next(index) : nullptr;
        if (handOver && !into) return false;
        if (!channel_.ReadExact(handOver ? into : block_.data(), piece)) return false;
        if (closeMidObject) {
          context_.log->Write(who_, "closing in the middle of object " + hash);
          channel_.Close();
          return false;
        }
        Sha1Context& digest = digests[static_cast<size_t>(index)];
        if (handOver) {
          sink.Put(index, piece, at, &digest);
        } else {
          if (!packs[0].WriteAt(at, block_.data(), piece)) return false;
          digest.Update(block_.data(), piece);
        }
        fragments[static_cast<size_t>(index)].length += static_cast<int64_t>(piece);
        left -= static_cast<int64_t>(piece);
        at += static_cast<int64_t>(piece);
      }
      return true;
    };
    // Room for a whole fragment in the pack its bytes go to.
    const auto reserve = [&](int index, int64_t fragmentLength) {
      ReceivedFragment& fragment = fragments[static_cast<size_t>(index)];
      fragment.pack = HandedOver(fragmentLength) ? BlockSink::LaneIndexOf(index) : 0;
      return packs[fragment.pack].Reserve(fragmentLength, fragment.offset);
    };
    const auto known = [&](const std::string& name) {
      const auto found = byHash.find(name);
      if (found == byHash.end() || wanted[found->second].received) return false;
      objectAt = found->second;
      wanted[objectAt].received = true;
      hash = name;
      return true;
    };
    int64_t length = -1;
    bool equalLengths = true;
    if (interleaved) {
      // "<hash>.<length>" and then ":<index>.<sha1>" for each fragment.
      if (!channel_.ReadLine(line, kMostLine)) return false;
      const size_t first = std::min(line.find(':'), line.size());
      const size_t dot = line.find('.');
      if (dot >= first || !known(line.substr(0, dot))) return Broken(line, "unrequested object");
      const std::optional<int64_t> m = ParseInt(line.substr(dot + 1, first - dot - 1));
      if (!m || *m < 0) return Broken(line, "bad fragment length");
      length = *m;
      for (size_t at = first; at < line.size();) {
        const size_t end = std::min(line.find(':', at + 1), line.size());
        const size_t split = line.find('.', at + 1);
        const std::optional<int64_t> index =
            split < end ? ParseInt(line.substr(at + 1, split - at - 1)) : std::optional<int64_t>();
        if (!index || *index < 0 || *index >= kAllFragments) return Broken(line, "bad fragment name");
        announced |= 1u << *index;
        named[static_cast<size_t>(*index)].assign(line, split + 1, end - split - 1);
        at = end;
      }
      if (announced != wanted[objectAt].requested) return Broken(line, "not the fragments requested");
      // The named fragments in ascending order, as their stripes come.
      std::array<int, kAllFragments> order;
      size_t count = 0;
      for (int index = 0; index < kAllFragments; ++index)
        if (announced & (1u << index)) order[count++] = index;
      if (HandedOver(length)) {
        for (size_t n = 0; n < count; ++n) {
          arrive(order[n]);
          if (!reserve(order[n], length)) return false;
        }
      } else {
        // A small object's fragments lie end to end in the first pack.
        int64_t place;
        if (!packs[0].Reserve(length * static_cast<int64_t>(count), place)) return false;
        for (size_t n = 0; n < count; ++n) {
          arrive(order[n]);
          fragments[static_cast<size_t>(order[n])].offset = place;
          place += length;
        }
      }
      for (int64_t offset = 0; offset < length; offset += kStripe) {
        for (size_t n = 0; n < count; ++n) {
          const int index = order[n];
          unsigned char header[8];
          if (!channel_.ReadExact(reinterpret_cast<char*>(header), sizeof header)) return false;
          const uint32_t number = ntohl(*reinterpret_cast<uint32_t*>(header));
          const uint32_t size = ntohl(*reinterpret_cast<uint32_t*>(header + 4));
          if (static_cast<int>(number) != index || size != std::min<int64_t>(kStripe, length - offset))
            return Broken(hash, "fragment block out of order");
          if (!take(index, size, fragments[static_cast<size_t>(index)].offset + offset, length)) return false;
        }
      }
    } else {
      uint32_t pending = 0;
      for (size_t n = 0;; ++n) {
        if (!channel_.ReadLine(line, kMostLine)) return false;
        const std::vector<std::string> parts = Split(line, '.');
        const std::optional<int64_t> index = ParseInt(parts[0]);
        if ((parts.size() != 2 && parts.size() != 3) || !index) return Broken(line, "bad fragment line");
        if (n == 0) {
          if (!known(parts[1])) return Broken(line, "unrequested object");
          pending = wanted[objectAt].requested;
        }
        // The fragments of one object come in ascending order.
        if (parts[1] != hash || !pending || *index != __builtin_ctz(pending)) return Broken(line, "fragment out of order");
        pending &= pending - 1;
        if (parts.size() == 3) {
          announced |= 1u << *index;
          named[static_cast<size_t>(*index)] = parts[2];
        }
        std::string sizeLine;
        if (!channel_.ReadLine(sizeLine, 100)) return false;
        const std::optional<int64_t> size = ParseInt(sizeLine);
        if (!size || *size < 0) return Broken(sizeLine, "bad fragment size");
        if (length >= 0 && *size != length) equalLengths = false;
        length = *size;
        const int at = static_cast<int>(*index);
        arrive(at);
        if (!sink.Drain() || !reserve(at, *size)) return false;
        if (!take(at, *size, fragments[static_cast<size_t>(at)].offset, *size)) return false;
        if (!pending) break;
      }
    }
    if (!sink.Drain()) return false;

    const Incoming& object = wanted[objectAt];
    for (int index = 0; index < kAllFragments; ++index) {
      if (!(present & (1u << index))) continue;
      ReceivedFragment& fragment = fragments[static_cast<size_t>(index)];
      fragment.index = index;
      fragment.sha1 = digests[static_cast<size_t>(index)].Hex();
      if ((announced & (1u << index)) && named[static_cast<size_t>(index)] != fragment.sha1.View())
        error = "fragment " + std::to_string(index) + " does not match its SHA-1";
    }
    if (error.empty() && !equalLengths) error = "fragments of unequal length";
    if (error.empty() && (9 * length < object.total || 9 * length > object.total + 12))
      error = "fragment length " + std::to_string(length) + " does not fit patch size " + std::to_string(object.total);
    if (error.empty() && length != FragmentLength(object.total))
      error = "fragment length " + std::to_string(length) + " is not the code's for " + std::to_string(object.total);
    if (error.empty()) {
      batch.objects.push_back(hash);
      for (int index = 0; index < kAllFragments; ++index) {
        if (!(present & (1u << index))) continue;
        fragments[static_cast<size_t>(index)].object = batch.objects.size() - 1;
        batch.fragments.push_back(fragments[static_cast<size_t>(index)]);
      }
    }
    return true;
  }

  bool Restore() {
    std::string line, lengthLine, list;
    if (!channel_.ReadLine(line, kMostLine) || !channel_.ReadLine(lengthLine, 100)) return false;
    const std::optional<int64_t> length = ParseInt(lengthLine);
    if (!length || *length < 0 || *length > (64 << 20)) return Broken(lengthLine, "bad list length");
    if (!channel_.ReadExact(list, static_cast<size_t>(*length))) return false;
    const std::optional<Caller> caller = Credential(line, "restore");
    if (!caller) return Reply("restore", kDataInvalidPassword) && false;
    const std::vector<std::string> lines = Split(list, '\n');
    int keepalives = 0;
    if (std::optional<Fault> keepalive = context_.faults->Take("restore", "keepalive"))
      keepalives = static_cast<int>(ParseInt(keepalive->value).value_or(1));
    if (std::optional<Fault> instead = context_.faults->Take("restore", "reply")) {
      channel_.Write(UnescapeFaultText(instead->value) + "\n");
      return false;
    }
    const bool closeMidReply = context_.faults->Take("restore", "close-mid-reply").has_value();
    if (std::optional<Fault> split = context_.faults->Take("restore", "split")) {
      const std::optional<int64_t> size = ParseInt(split->value);
      channel_.SplitWrites(size && *size > 0 ? static_cast<size_t>(*size) : 1);
    }
    if (closeMidReply) return RestoreHalfOfFirst(*caller, lines, keepalives);
    // The store is read on a thread of its own while this one encrypts and
    // writes what it read before: on one thread the two take turns, and
    // either alone is about half of a large file's time.
    ReplyQueue queue(kMostQueuedReply);
    RestoreOutcome outcome;
    // A store failure (an SQL error throws) ends the session as it would
    // on this thread: it is thrown again here once the bytes before it went.
    std::exception_ptr failure;
    std::thread reader([&] {
      try {
        outcome = ReadRestore(*caller, lines, keepalives, queue);
      } catch (...) {
        failure = std::current_exception();
      }
      queue.Finish();
    });
    bool written = true;
    std::string piece;
    while (queue.Pop(piece)) {
      if (!channel_.Write(piece)) {
        written = false;
        queue.Abandon();
        break;
      }
      queue.Recycle(std::move(piece));
    }
    reader.join();
    if (failure) std::rethrow_exception(failure);
    if (!written) return false;
    if (outcome.broken) return Broken(outcome.what, outcome.why);
    if (!outcome.whole) return false;
    channel_.SplitWrites(0);
    context_.log->Write(who_, "restore served " + std::to_string(outcome.served) + " files");
    return true;
  }

  struct RestoreOutcome {
    bool whole = false;   // every file read and queued, and "DONE"
    bool broken = false;  // the list broke the protocol: what and why
    std::string what, why;
    size_t served = 0;
  };

  // The reply's bytes in order, in runs of up to 64 KiB (small files and
  // their headers together) rather than a write (a TLS record) for each
  // header and each file: a restore of many small files is otherwise as
  // slow as its records are many. Runs on the reader thread: it touches
  // the store, the log and the queue, never the channel.
  RestoreOutcome ReadRestore(const Caller& caller, const std::vector<std::string>& lines, int keepalives,
                             ReplyQueue& queue) {
    RestoreOutcome outcome;
    std::string run = queue.Spare();
    const auto flush = [&] {
      if (run.empty()) return true;
      const bool queued = queue.Push(std::move(run));
      run = queue.Spare();
      return queued;
    };
    const auto send = [&](const char* bytes, size_t size) {
      if (run.size() + size > kReplyRun && !flush()) return false;
      run.append(bytes, size);
      return size < kReplyRun || flush();
    };
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
      const std::optional<int64_t> timestamp = ParseInt(lines[i]);
      if (!timestamp) {
        outcome.broken = flush();
        outcome.what = lines[i];
        outcome.why = "bad restore timestamp";
        return outcome;
      }
      const std::string& escaped = lines[i + 1];
      const std::string name = RestoreLineFeeds(escaped);
      // The data goes as the store reads it: a large file is never whole
      // in memory.
      const std::optional<bool> sent = context_.store->StreamRestore(
          caller.account.key, caller.machine, name, *timestamp,
          [&](int64_t mtime, int64_t size) {
            context_.log->Write(who_, "restore " + escaped + " at " + lines[i]);
            const std::string text = RestoreHeader(escaped, keepalives, mtime, size);
            return send(text.data(), text.size());
          },
          send);
      if (!sent) {
        context_.log->Write(who_, "restore " + escaped + " at " + lines[i] + ": not held");
        continue;
      }
      if (!*sent) return outcome;
      ++outcome.served;
    }
    run += "DONE\n";
    outcome.whole = flush();
    return outcome;
  }

  static std::string RestoreHeader(const std::string& escaped, int keepalives, int64_t mtime, int64_t size) {
    std::string text;
    for (int k = 0; k < keepalives; ++k) text += "keepalive\n";
    return text + escaped + "|" + std::to_string(mtime) + "\n" + std::to_string(size) + "\n";
  }

  // The fault that breaks a restore: half of the first held file's header
  // and bytes, then the connection closes.
  bool RestoreHalfOfFirst(const Caller& caller, const std::vector<std::string>& lines, int keepalives) {
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
      const std::optional<int64_t> timestamp = ParseInt(lines[i]);
      if (!timestamp) return Broken(lines[i], "bad restore timestamp");
      const std::string& escaped = lines[i + 1];
      const std::optional<RestoredFile> file =
          context_.store->Restore(caller.account.key, caller.machine, RestoreLineFeeds(escaped), *timestamp);
      context_.log->Write(who_, "restore " + escaped + " at " + lines[i] + (file ? "" : ": not held"));
      if (!file) continue;
      const std::string bytes = RestoreHeader(escaped, keepalives, file->mtime, static_cast<int64_t>(file->data.size())) +
                                file->data;
      channel_.Write(bytes.substr(0, bytes.size() / 2));
      channel_.Close();
      return false;
    }
    const bool written = channel_.Write("DONE\n");
    channel_.SplitWrites(0);
    context_.log->Write(who_, "restore served 0 files");
    return written;
  }

  const ServerContext& context_;
  Channel& channel_;
  std::string who_;
  uint64_t version_ = 0;  // 0: not negotiated, the oldest forms
  std::vector<char> block_ = std::vector<char>(kStripe);
  // ReceiveObject's, reused by each object.
  std::array<std::string, kAllFragments> namedSha1_;
  std::array<Sha1Context, kAllFragments> digests_;
};

}  // namespace

void ServeData(const ServerContext& context, Channel& channel, const std::string& who) {
  DataSession session(context, channel, who);
  session.Run();
}

}  // namespace testserver
