#include "backup/protocol/FileTransfer.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/RateMeter.h"
#include "common/foundation/StreamRead.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/OptionsSettings.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/system.h"

#include <wx/log.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dc = data_connection;
namespace ft = file_transfer;

namespace {

constexpr int64_t kProgressBytes = 65536;
constexpr uint32_t kProgressMs = 250;
constexpr uint32_t kActiveInputMs = 15000;
constexpr int32_t kRateWindowMs = 5000;
constexpr uint32_t kBandwidthMinMs = 5000;
constexpr int64_t kBandwidthMinBytes = 524288;
constexpr uint32_t kHoldWaitMs = 1000;
constexpr int64_t kShortDelayMs = 50;

std::atomic<LastInputSource*> g_inputSource{nullptr};

class ProcessPacing : public TransferPacing {
 public:
  uint32_t Now() override { return GetTickCount(); }
  bool Sleep(uint32_t milliseconds) override { return InterruptibleSleep(milliseconds); }
  // The settings are read again at most once a second (and whenever the
  // user's activity changes): reading them costs far more than a block.
  int32_t CurrentCap(bool userActive) override {
    std::lock_guard<std::mutex> guard(m_lock);
    const uint32_t now = GetTickCount();
    if (!m_asked || userActive != m_userActive || now - m_askedAt >= kCapRereadMs) {
      m_cap = GetCurrentThrottle(userActive);
      m_asked = true;
      m_userActive = userActive;
      m_askedAt = now;
    }
    return m_cap;
  }
  uint32_t MillisecondsSinceInput() override {
    LastInputSource* source = g_inputSource.load();
    return source ? source->MillisecondsSinceInput() : UINT32_MAX;
  }
  bool StopRequested() override { return IsCurrentThreadCancelled(); }

 private:
  static constexpr uint32_t kCapRereadMs = 1000;
  std::mutex m_lock;
  bool m_asked = false;
  bool m_userActive = false;
  uint32_t m_askedAt = 0;
  int32_t m_cap = -1;
};

void Push(BroadcastQueue* queue, std::unique_ptr<PipeMessage> message) {
  if (queue) PushBroadcastMessage(*queue, std::move(message));
}

// The progress, activity and throttle of one file's transfer.
class Pacer {
 public:
  Pacer(ServerConnection& connection, BroadcastQueue* queue, RateMeter& meter, TransferPacing& pacing)
      : m_connection(connection), m_queue(queue), m_meter(meter), m_pacing(pacing) {
    m_lastReport = m_lastThrottle = m_pacing.Now();
  }

  int64_t Pending() const { return m_pending; }

  // After a block of `bytes`: 0, or -9 on a stop.
  int32_t AfterBlock(int64_t bytes) {
    m_pending += bytes;
    int32_t result = Progress();
    if (result != 0) return result;
    return Throttle(bytes);
  }

  void Finish() {
    if (m_pending > 0 && m_queue) {
      Push(m_queue, std::make_unique<PipeMessage>(PipeCode::kSendProgress, m_pending,
                                                  static_cast<int32_t>(m_pacing.Now() - m_lastReport)));
    }
    Push(m_queue, std::make_unique<PipeMessage>(PipeCode::kSendFullSpeed));
  }

 private:
  bool UserActive() {
    const bool active = m_pacing.MillisecondsSinceInput() < kActiveInputMs;
    if (active != m_active) {
      Push(m_queue, std::make_unique<PipeMessage>(active ? PipeCode::kSendThrottled : PipeCode::kSendFullSpeed));
      m_active = active;
    }
    return active;
  }

  int32_t Progress() {
    const uint32_t now = m_pacing.Now();
    if (m_pending >= kProgressBytes || now - m_lastReport > kProgressMs) {
      Push(m_queue, std::make_unique<PipeMessage>(PipeCode::kSendProgress, m_pending,
                                                  static_cast<int32_t>(now - m_lastReport)));
      m_pending = 0;
      m_lastReport = now;
      const double rate = m_meter.GetRate(kRateWindowMs);
      m_connection.rateCount += 1;
      m_connection.rateSum += rate;
      m_connection.rateMinimum = std::min(m_connection.rateMinimum, rate);
      m_connection.rateMaximum = std::max(m_connection.rateMaximum, rate);
    }
    m_cap = m_pacing.CurrentCap(UserActive());
    while (m_cap == 0) {
      if (!m_pacing.Sleep(kHoldWaitMs)) return protocol_result::kResultStopped;
      m_cap = m_pacing.CurrentCap(UserActive());
    }
    return m_pacing.StopRequested() ? protocol_result::kResultStopped : 0;
  }

  // Stores the meter's rate as the measured bandwidth when it covers
  // enough time and data; true when it did.
  bool StoreBandwidth() {
    uint32_t totalMs = 0;
    int64_t totalBytes = 0;
    const float rate = m_meter.GetRate(-1, &totalMs, &totalBytes);
    if (totalMs < kBandwidthMinMs || totalBytes < kBandwidthMinBytes) return false;
    SetBandwidth(static_cast<int64_t>(rate));
    return true;
  }

  int32_t Throttle(int64_t bytes) {
    if (m_cap < 0) {
      m_meter.AddSample(bytes);
      if (StoreBandwidth()) m_meter.Reset(true);
    } else {
      const int64_t delay =
          bytes * 8000 / m_cap - static_cast<int64_t>(static_cast<uint32_t>(m_pacing.Now() - m_lastThrottle));
      if (delay <= 0) {
        m_meter.AddSample(bytes);
        if (StoreBandwidth()) m_meter.Reset(true);
      } else {
        if (delay <= kShortDelayMs) {
          m_meter.AddSample(bytes);
        } else {
          StoreBandwidth();
          m_meter.Reset(true);
        }
        if (!m_pacing.Sleep(static_cast<uint32_t>(delay))) return protocol_result::kResultStopped;
      }
    }
    m_lastThrottle = m_pacing.Now();
    return m_pacing.StopRequested() ? protocol_result::kResultStopped : 0;
  }

  ServerConnection& m_connection;
  BroadcastQueue* m_queue;
  RateMeter& m_meter;
  TransferPacing& m_pacing;
  int64_t m_pending = 0;
  uint32_t m_lastReport = 0;
  uint32_t m_lastThrottle = 0;
  int32_t m_cap = -1;
  bool m_active = false;
};

bool SendCounted(ServerConnection& connection, SocketClient* socket, const void* data, size_t size) {
  const bool sent = socket->Send(data, static_cast<int32_t>(size));
  connection.sendWaitTotal += socket->sendWaitCount;
  return sent;
}

// 9 x M must lie within [H, H + 12].
bool SizeFits(int64_t fragmentSize, int64_t patchSize) {
  const int64_t estimate = 9 * fragmentSize;
  return estimate >= patchSize && estimate <= patchSize + 12;
}

// The text as UTF-8; hashes and numbers, all ASCII, without the
// converter's cost.
std::string Ascii(const wxString& text) {
  std::string bytes(text.length(), '\0');
  size_t i = 0;
  for (wxString::const_iterator c = text.begin(); c != text.end(); ++c, ++i) {
    const wxUniChar::value_type code = (*c).GetValue();
    if (code >= 0x80) return std::string(text.utf8_str());
    bytes[i] = static_cast<char>(code);
  }
  return bytes;
}

// The bytes of one send of an interleaved object and the data bytes of each
// block in it.
struct Chunk {
  std::unique_ptr<char[]> data;
  size_t used = 0;
  std::vector<size_t> blocks;
};

// An interleaved object cut into sends: its line and blocks go out together
// up to four blocks' worth, so a small object's twelve blocks take one send
// (and one record of the secure channel) rather than thirteen and a large
// object's go four to a send rather than one each (each send ends in a
// short record of its own). Each block is read from its fragment stream
// straight into place.
class SendChunks {
 public:
  static constexpr size_t kSendBytes = 4 * (8 + static_cast<size_t>(ft::kStripeBytes));

  SendChunks(UploadObject& file, const std::set<int>& fragments, int64_t size, const std::string& line)
      : m_file(file), m_fragments(fragments), m_size(size), m_line(line), m_next(m_fragments.begin()) {}

  // The next send's bytes into the chunk; false when nothing is left or a
  // read fell short (Failed).
  bool Fill(Chunk& chunk) {
    if (!chunk.data) chunk.data.reset(new char[m_line.size() + kSendBytes]);
    chunk.used = 0;
    chunk.blocks.clear();
    if (!m_lineTaken) {
      std::memcpy(chunk.data.get(), m_line.data(), m_line.size());
      chunk.used = m_line.size();
      m_lineTaken = true;
    }
    while (m_offset < m_size && !m_fragments.empty()) {
      const size_t wanted = static_cast<size_t>(std::min<int64_t>(m_size - m_offset, ft::kStripeBytes));
      if (chunk.used > 0 && chunk.used + 8 + wanted > kSendBytes) break;
      const int index = *m_next;
      char* block = chunk.data.get() + chunk.used;
      const size_t got = ReadUpTo(m_file.GetFragment(index), block + 8, wanted);
      if (got < wanted) {
        m_failed = true;
        m_got = got;
        m_wanted = wanted;
        return false;
      }
      const uint32_t number = static_cast<uint32_t>(index);
      const uint32_t length = static_cast<uint32_t>(wanted);
      for (int i = 0; i < 4; ++i) {
        block[i] = static_cast<char>(number >> (24 - 8 * i));
        block[4 + i] = static_cast<char>(length >> (24 - 8 * i));
      }
      chunk.used += 8 + wanted;
      chunk.blocks.push_back(wanted);
      if (++m_next == m_fragments.end()) {
        m_next = m_fragments.begin();
        m_offset += ft::kStripeBytes;
      }
    }
    return chunk.used > 0;
  }

  bool Failed() const { return m_failed; }
  size_t Got() const { return m_got; }
  size_t Wanted() const { return m_wanted; }

 private:
  UploadObject& m_file;
  const std::set<int>& m_fragments;
  const int64_t m_size;
  const std::string& m_line;
  std::set<int>::const_iterator m_next;
  int64_t m_offset = 0;
  bool m_lineTaken = false;
  bool m_failed = false;
  size_t m_got = 0;
  size_t m_wanted = 0;
};

// Fragments from this length on are read a send ahead.
constexpr int64_t kPrefetchLength = 1 << 20;

// A large object's next send filled on a thread of its own while the
// calling thread sends the one before, so the reads of the fragment files
// no longer hold up the upload. Only that thread reads the fragment streams
// while it runs; the chunks go back and forth in order, two of them.
class ChunkPrefetch {
 public:
  explicit ChunkPrefetch(SendChunks& chunks) : m_chunks(chunks) {
    for (Chunk& chunk : m_store) m_free.push_back(&chunk);
    m_thread = std::thread([this] { Run(); });
  }
  ~ChunkPrefetch() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  ChunkPrefetch(const ChunkPrefetch&) = delete;
  ChunkPrefetch& operator=(const ChunkPrefetch&) = delete;

  // The next chunk in order (it stays the caller's until Release); null
  // once the object's bytes or a failed read have ended the filling.
  const Chunk* Next() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return !m_ready.empty() || m_finished; });
    return m_ready.empty() ? nullptr : m_ready.front();
  }
  // Hands the chunk Next gave back for filling.
  void Release() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_free.push_back(m_ready.front());
      m_ready.pop_front();
    }
    m_changed.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
      m_changed.wait(guard, [this] { return !m_free.empty() || m_stop; });
      if (m_stop) return;
      Chunk* chunk = m_free.back();
      m_free.pop_back();
      guard.unlock();
      const bool filled = m_chunks.Fill(*chunk);
      guard.lock();
      if (!filled) {
        m_free.push_back(chunk);
        m_finished = true;
        m_changed.notify_all();
        return;
      }
      m_ready.push_back(chunk);
      m_changed.notify_all();
    }
  }

  SendChunks& m_chunks;
  std::array<Chunk, 2> m_store;
  std::vector<Chunk*> m_free;
  std::deque<Chunk*> m_ready;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stop = false;
  bool m_finished = false;
  std::thread m_thread;
};

int32_t SendInterleaved(ServerConnection& connection, SocketClient* socket, UploadObject& file,
                        const std::set<int>& fragments, Pacer& pacer, int64_t& sentBytes) {
  const int64_t patchSize = file.GetPatchInfo().GetPatchSize();
  const wxString path = file.GetPath();
  std::string line = Ascii(file.GetHash());
  int64_t size = -1;
  for (int index : fragments) {
    const int64_t length = file.GetFragment(index).GetLength();
    if (length < 0) {
      wxLogSysError(protocol_text::kStatFailed);
      return protocol_result::kResultFragmentUnreadable;
    }
    if (size < 0) {
      if (!SizeFits(length, patchSize)) {
        wxLogError(protocol_text::kSizeMismatch, static_cast<long long>(9 * length), static_cast<long long>(patchSize),
                   path);
        return protocol_result::kResultFragmentSizeMismatch;
      }
      size = length;
      line += "." + std::to_string(size);
    } else if (length != size) {
      wxLogError(protocol_text::kFragmentsDiffer, static_cast<long long>(length), static_cast<long long>(size), path);
      return protocol_result::kResultFragmentSizeMismatch;
    }
    line += ":" + std::to_string(index) + "." + Ascii(file.GetFragmentHash(index));
  }
  wxLogVerbose(protocol_text::kSendingFile, wxString::FromUTF8(line.c_str()));
  line += "\n";
  for (int index : fragments) file.GetFragment(index).SeekI(0);

  SendChunks chunks(file, fragments, size, line);
  Chunk chunk;
  // The data bytes of the blocks sent count, and their progress and pacing
  // follow, block by block, as they would one send per block.
  bool lineSent = false;
  const auto send = [&](const Chunk& out) -> int32_t {
    if (!SendCounted(connection, socket, out.data.get(), out.used)) {
      if (!lineSent) {
        wxLogError(protocol_text::kNameNotSent, path, static_cast<int>(socket->GetLastError()));
      } else {
        wxLogError(protocol_text::kDataNotSent, path, static_cast<int>(socket->GetLastError()));
        sentBytes -= pacer.Pending();
      }
      return protocol_result::kResultFileDataNotSent;
    }
    lineSent = true;
    for (const size_t wanted : out.blocks) {
      sentBytes += static_cast<int64_t>(wanted);
      const int32_t result = pacer.AfterBlock(static_cast<int64_t>(wanted));
      if (result != 0) return result;
    }
    return 0;
  };
  if (size >= kPrefetchLength) {
    ChunkPrefetch prefetch(chunks);
    while (const Chunk* next = prefetch.Next()) {
      const int32_t result = send(*next);
      if (result != 0) return result;
      prefetch.Release();
    }
  } else {
    while (chunks.Fill(chunk)) {
      const int32_t result = send(chunk);
      if (result != 0) return result;
    }
  }
  if (chunks.Failed()) {
    wxLogError(protocol_text::kShortRead, static_cast<int>(chunks.Got()), static_cast<int>(chunks.Wanted()));
    return protocol_result::kResultFragmentUnreadable;
  }
  return 0;
}

int32_t SendPerFragment(ServerConnection& connection, SocketClient* socket, UploadObject& file,
                        const std::set<int>& fragments, Pacer& pacer, int64_t& sentBytes) {
  const int64_t patchSize = file.GetPatchInfo().GetPatchSize();
  const wxString path = file.GetPath();
  const bool withHash = ServerVersionAtLeast(connection, dc::kManifest2Version);
  std::vector<char> buffer(ft::kStripeBytes);
  for (int index : fragments) {
    wxInputStream& fragment = file.GetFragment(index);
    std::string name = std::to_string(index) + "." + Ascii(file.GetHash());
    if (withHash) name += "." + Ascii(file.GetFragmentHash(index));
    name += "\n";
    const int64_t length = fragment.GetLength();
    if (length < 0) {
      wxLogSysError(protocol_text::kStatFailed);
      return protocol_result::kResultFragmentUnreadable;
    }
    if (!SizeFits(length, patchSize)) {
      wxLogError(protocol_text::kSizeMismatch, static_cast<long long>(9 * length), static_cast<long long>(patchSize),
                 path);
      return protocol_result::kResultFragmentSizeMismatch;
    }
    const std::string sizeLine = std::to_string(length) + "\n";
    wxLogVerbose(protocol_text::kSendingFragment, wxString::FromUTF8(name.c_str()),
                 wxString::FromUTF8(sizeLine.c_str()));
    if (!SendCounted(connection, socket, name.data(), name.size())) {
      wxLogError(protocol_text::kNameNotSent, path, static_cast<int>(socket->GetLastError()));
      return protocol_result::kResultFileDataNotSent;
    }
    if (!SendCounted(connection, socket, sizeLine.data(), sizeLine.size())) {
      wxLogError(protocol_text::kSizeNotSent, path, static_cast<int>(socket->GetLastError()));
      return protocol_result::kResultFileDataNotSent;
    }
    fragment.SeekI(0);
    for (;;) {
      const size_t got = ReadUpTo(fragment, buffer.data(), buffer.size());
      if (got == 0) break;
      if (!SendCounted(connection, socket, buffer.data(), got)) {
        wxLogError(protocol_text::kDataNotSent, path, static_cast<int>(socket->GetLastError()));
        sentBytes -= pacer.Pending();
        return protocol_result::kResultFileDataNotSent;
      }
      sentBytes += static_cast<int64_t>(got);
      const int32_t result = pacer.AfterBlock(static_cast<int64_t>(got));
      if (result != 0) return result;
      if (got < buffer.size()) break;
    }
  }
  return 0;
}

}  // namespace

void SetLastInputSource(LastInputSource* source) { g_inputSource.store(source); }

TransferPacing& DefaultTransferPacing() {
  static ProcessPacing pacing;
  return pacing;
}

bool SendChangeList(ServerConnection& connection, SocketClient* socket, const wxString& list) {
  const wxScopedCharBuffer text = list.utf8_str();
  const uLong length = static_cast<uLong>(text.length());
  // Room for the compressed form of any input, incompressible ones too.
  uLongf compressedLength = std::max<uLong>(1024, compressBound(length));
  std::unique_ptr<Bytef[]> buffer(new (std::nothrow) Bytef[compressedLength]);
  if (!buffer) {
    wxLogError(protocol_text::kNoMemory);
    return false;
  }
  // The quickest level: a batch's list goes over a fast link as often as a
  // slow one, and the default level's search cost more than the bytes it
  // saved. Any level inflates the same.
  if (compress2(buffer.get(), &compressedLength, reinterpret_cast<const Bytef*>(text.data()), length, Z_BEST_SPEED) !=
      Z_OK) {
    wxLogError(protocol_text::kCompressFailed);
    return false;
  }
  const std::string lengthLine = std::to_string(static_cast<unsigned long>(compressedLength)) + "\n";
  if (!SendCounted(connection, socket, lengthLine.data(), lengthLine.size())) return false;
  return SendCounted(connection, socket, buffer.get(), compressedLength);
}

int32_t SendEncodedFile(ServerConnection& connection, SocketClient* socket, UploadObject& file,
                        const std::set<int>& fragments, BroadcastQueue* queue, int64_t& sentBytes,
                        RateMeter& rateMeter, TransferPacing* pacing) {
  Pacer pacer(connection, queue, rateMeter, pacing ? *pacing : DefaultTransferPacing());
  const int32_t result = ServerVersionAtLeast(connection, dc::kBackup2Version)
                             ? SendInterleaved(connection, socket, file, fragments, pacer, sentBytes)
                             : SendPerFragment(connection, socket, file, fragments, pacer, sentBytes);
  if (result != 0) return result;
  pacer.Finish();
  return 0;
}

void Stopwatch::Start() {
  m_secondsPerTick = static_cast<double>(std::chrono::steady_clock::period::num) /
                     static_cast<double>(std::chrono::steady_clock::period::den);
  m_start = static_cast<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

double Stopwatch::ElapsedMilliseconds() const {
  const int64_t now = static_cast<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return static_cast<double>(now - m_start) * m_secondsPerTick * 1000.0;
}
