#include "backup/encoding/ParallelFragmentCoder.h"

#include "backup/encoding/CipherSteps.h"
#include "common/foundation/StreamRead.h"
#include "common/state/PageMap.h"
#include "common/streams/RunningDigest.h"
#include "platform/sha0.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr size_t kFragments = 12;
constexpr size_t kDataShares = 9;
constexpr size_t kCoderBlock = 4608;
constexpr size_t kShare = kCoderBlock / kDataShares;
// The ordered threads: one for the data's digests, the others for four
// fragments each, and with a taker of the plain bytes one more for it.
constexpr size_t kFragmentLanes = 3;
constexpr size_t kFragmentsPerLane = kFragments / kFragmentLanes;
constexpr size_t kLanes = 1 + kFragmentLanes;
constexpr size_t kPlainLane = kLanes;
// Room for the padding of the last chunk.
constexpr size_t kPaddingRoom = AesCbcContext::kBlockSize;

static_assert(ParallelFragmentCoder::kChunkSize % kAesSegmentSize == 0, "a chunk holds whole AES segments");
static_assert(ParallelFragmentCoder::kChunkSize % kCoderBlock == 0, "a chunk holds whole coder blocks");
static_assert(kFragments % kFragmentLanes == 0, "each fragment lane has as many fragments");
static_assert(ParallelFragmentCoder::kChunkSize % kPageMapPageSize == 0, "a chunk holds whole map pages");
constexpr size_t kChunkPageDigests = ParallelFragmentCoder::kChunkSize / kPageMapPageSize * kPageDigestSize;

using Bytes = std::unique_ptr<unsigned char[]>;

}  // namespace

struct ParallelFragmentCoder::Shared {
  enum class State { kFree, kRead, kCoding, kCoded };

  struct Slot {
    Bytes plain;
    Bytes cipher;
    Bytes pieces[kFragments];
    Bytes pageDigests;  // with a page map: the digests of the chunk's plain pages
    bool pageDigestsOk = false;
    uint64_t sequence = 0;
    size_t plainLength = 0;
    const unsigned char* encoded = nullptr;
    size_t encodedLength = 0;
    size_t pieceLength = 0;
    bool last = false;
    bool codingFailed = false;
    size_t lanesLeft = 0;
    State state = State::kFree;
  };

  std::vector<std::unique_ptr<wxOutputStream>> outputs;
  const rs_handle* coder;
  const BlowfishKeySchedule* blowfish;
  const AesKeySchedule* aes;

  std::mutex mutex;
  std::condition_variable changed;
  Slot slots[kSlots];
  std::deque<Slot*> toCode;
  bool allRead = false;  // the last chunk is queued
  bool abort = false;    // a failure or the end of the source's reading: every thread leaves
  bool failed = false;   // the coder or a fragment stream failed

  // Kept by the ordered threads, each its own.
  platform::Sha0 dataDigest;
  std::unique_ptr<RunningDigest> md5;
  int64_t total = 0;
  std::vector<std::unique_ptr<RunningDigest>> fragmentDigests;
  // With a page map: the page digests so far, kept by the data's lane.
  bool keepPageMap = false;
  bool pageMapFailed = false;
  int64_t mappedBytes = 0;
  std::vector<unsigned char> pageDigests;
  std::unique_ptr<PageMap> pageMap;
  // With a taker: its lane's, called in file order.
  PlainTaker plainTaker;
  size_t lanes = kLanes;

  // Ciphers the slot's plain bytes (padding the last chunk) and cuts them
  // into the twelve pieces; false when the cipher or the coder failed.
  bool Code(Slot& slot);
  void CoderThread();
  void LaneThread(size_t lane);
  // Marks a failure that ends the run.
  void Fail() {
    std::lock_guard<std::mutex> lock(mutex);
    failed = true;
    abort = true;
    changed.notify_all();
  }
};

bool ParallelFragmentCoder::Shared::Code(Slot& slot) {
  size_t length = slot.plainLength;
  if (aes || blowfish) {
    const size_t block = aes ? AesCbcContext::kBlockSize : 8;
    // PKCS#7: 1 to `block` bytes of their own count, after the last plain
    // byte of the file.
    if (slot.last) {
      const size_t padding = block - length % block;
      std::memset(slot.plain.get() + length, static_cast<int>(padding), padding);
      length += padding;
    }
    if (aes) {
      const uint64_t firstSegment = slot.sequence * (kChunkSize / kAesSegmentSize);
      if (length > 0 && !AesCbcBySegment(true, slot.plain.get(), slot.cipher.get(), length, *aes, firstSegment))
        return false;
    } else {
      BlowfishEcbBuffer(true, slot.plain.get(), slot.cipher.get(), length, *blowfish);
    }
    slot.encoded = slot.cipher.get();
  } else {
    slot.encoded = slot.plain.get();
  }
  slot.encodedLength = length;

  // Whole blocks: their shares laid end to end per fragment, the parity of
  // all of them in one call. A short last block through the coder's own
  // cutting (its shares padded with zeros).
  const size_t blocks = length / kCoderBlock;
  const size_t rest = length % kCoderBlock;
  for (size_t b = 0; b < blocks; ++b)
    for (size_t i = 0; i < kDataShares; ++i)
      std::memcpy(slot.pieces[i].get() + b * kShare, slot.encoded + b * kCoderBlock + i * kShare, kShare);
  unsigned char* pointers[kFragments];
  for (size_t i = 0; i < kFragments; ++i) pointers[i] = slot.pieces[i].get();
  if (blocks > 0 && rs_encode_parity(coder, blocks * kShare, pointers, pointers + kDataShares) != 0) return false;
  slot.pieceLength = blocks * kShare;
  if (rest > 0) {
    size_t share = 0;
    // rs_encode only reads the handle's tables; the handle is not changed.
    rs_handle* handle = const_cast<rs_handle*>(coder);
    unsigned char** fragments = rs_encode(handle, slot.encoded + blocks * kCoderBlock, rest, &share);
    if (!fragments) return false;
    for (size_t i = 0; i < kFragments; ++i) {
      std::memcpy(slot.pieces[i].get() + slot.pieceLength, fragments[i], share);
      handle->release(fragments[i]);
    }
    handle->release(fragments);
    slot.pieceLength += share;
  }
  return true;
}

void ParallelFragmentCoder::Shared::CoderThread() {
  std::unique_ptr<PageDigester> digester;
  if (keepPageMap) digester = std::make_unique<PageDigester>();
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return abort || !toCode.empty() || allRead; });
      if (abort || toCode.empty()) return;
      slot = toCode.front();
      toCode.pop_front();
      slot->state = State::kCoding;
    }
    // The plain pages before the cipher pads the last chunk behind them.
    if (digester)
      slot->pageDigestsOk = digester->DigestPages(slot->plain.get(), slot->plainLength, slot->pageDigests.get());
    const bool ok = Code(*slot);
    std::lock_guard<std::mutex> lock(mutex);
    slot->codingFailed = !ok;
    slot->lanesLeft = lanes;
    slot->state = State::kCoded;
    changed.notify_all();
  }
}

void ParallelFragmentCoder::Shared::LaneThread(size_t lane) {
  for (uint64_t next = 0;; ++next) {
    Slot& slot = slots[next % kSlots];
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return abort || (slot.state == State::kCoded && slot.sequence == next); });
      if (abort) return;
    }
    if (slot.codingFailed) {
      Fail();
      return;
    }
    bool ok = true;
    if (lane == kPlainLane) {
      plainTaker(slot.plain.get(), slot.plainLength);
    } else if (lane == 0) {
      dataDigest.Update(slot.encoded, slot.encodedLength);
      if (md5) md5->Update(slot.plain.get(), slot.plainLength);
      total += static_cast<int64_t>(slot.encodedLength);
      mappedBytes += static_cast<int64_t>(slot.plainLength);
      if (keepPageMap && !pageMapFailed) {
        pageMapFailed = !slot.pageDigestsOk || !PageMap::Covers(mappedBytes);
        const size_t bytes = PageMap::PagesOf(static_cast<int64_t>(slot.plainLength)) * kPageDigestSize;
        if (!pageMapFailed) pageDigests.insert(pageDigests.end(), slot.pageDigests.get(), slot.pageDigests.get() + bytes);
      }
    } else {
      const size_t first = (lane - 1) * kFragmentsPerLane;
      for (size_t i = first; i < first + kFragmentsPerLane && ok; ++i) {
        fragmentDigests[i]->Update(slot.pieces[i].get(), slot.pieceLength);
        if (slot.pieceLength > 0)
          ok = outputs[i]->Write(slot.pieces[i].get(), slot.pieceLength).LastWrite() == slot.pieceLength;
      }
    }
    if (!ok) {
      Fail();
      return;
    }
    const bool last = slot.last;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (--slot.lanesLeft == 0) {
        slot.state = State::kFree;
        changed.notify_all();
      }
    }
    if (last) return;
  }
}

ParallelFragmentCoder::ParallelFragmentCoder(std::vector<std::unique_ptr<wxOutputStream>> outputs,
                                             const rs_handle* coder, const BlowfishKeySchedule* blowfish,
                                             const AesKeySchedule* aes, bool backupHash)
    : m_shared(std::make_unique<Shared>()) {
  m_shared->outputs = std::move(outputs);
  m_shared->coder = coder;
  m_shared->aes = aes;
  m_shared->blowfish = aes ? nullptr : blowfish;
  if (backupHash) m_shared->md5 = std::make_unique<RunningDigest>(EVP_md5());
  for (size_t i = 0; i < kFragments; ++i)
    m_shared->fragmentDigests.push_back(std::make_unique<RunningDigest>(EVP_sha1()));
}

ParallelFragmentCoder::~ParallelFragmentCoder() = default;

ParallelFragmentCoder::Result ParallelFragmentCoder::Run(wxInputStream& source) {
  Shared& shared = *m_shared;
  Result result;
  if (!shared.coder || shared.outputs.size() != kFragments) return result;

  std::vector<std::thread> threads;
  try {
    for (size_t i = 0; i < kCoderThreads; ++i) threads.emplace_back([&shared] { shared.CoderThread(); });
    for (size_t lane = 0; lane < shared.lanes; ++lane) threads.emplace_back([&shared, lane] { shared.LaneThread(lane); });
  } catch (const std::system_error&) {
    // No threads to be had (the process's limit): those that started leave,
    // nothing has been read, and the caller codes the file as one stream.
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.abort = true;
      shared.changed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    return result;
  }
  result.started = true;

  bool readError = false;
  for (uint64_t sequence = 0;; ++sequence) {
    Shared::Slot& slot = shared.slots[sequence % kSlots];
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.abort || slot.state == Shared::State::kFree; });
      if (shared.abort) break;
    }
    // A slot's buffers are made when it is first used, so a file of a few
    // chunks takes no more.
    if (!slot.plain) {
      slot.plain = std::make_unique<unsigned char[]>(kChunkSize + kPaddingRoom);
      if (shared.aes || shared.blowfish) slot.cipher = std::make_unique<unsigned char[]>(kChunkSize + kPaddingRoom);
      for (auto& piece : slot.pieces) piece = std::make_unique<unsigned char[]>(kChunkSize / kDataShares + kShare);
      if (shared.keepPageMap) slot.pageDigests = std::make_unique<unsigned char[]>(kChunkPageDigests);
    }
    const size_t fill = ReadUpTo(source, slot.plain.get(), kChunkSize);
    const bool ended = fill < kChunkSize || !source.IsOk();
    result.plainBytes += static_cast<int64_t>(fill);
    if (ended && source.GetLastError() == wxSTREAM_READ_ERROR) {
      // What was read goes nowhere: the caller discards the encoding.
      readError = true;
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.abort = true;
      shared.changed.notify_all();
      break;
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    slot.sequence = sequence;
    slot.plainLength = fill;
    slot.last = ended;
    slot.codingFailed = false;
    slot.state = Shared::State::kRead;
    shared.toCode.push_back(&slot);
    if (ended) shared.allRead = true;
    shared.changed.notify_all();
    if (ended) break;
  }
  for (std::thread& thread : threads) thread.join();
  // The fragment streams write out what they gathered.
  shared.outputs.clear();

  result.readOk = !readError;
  result.coded = !readError && !shared.failed;
  result.total = shared.total;
  if (result.coded) {
    result.hash = wxString(shared.dataDigest.HexDigest());
    for (const auto& digest : shared.fragmentDigests) result.fragmentHashes.push_back(digest->GetHexDigest());
    if (shared.md5) result.backupHash = shared.md5->GetHexDigest();
    if (shared.keepPageMap && !shared.pageMapFailed)
      shared.pageMap = std::make_unique<PageMap>(result.plainBytes, std::move(shared.pageDigests));
  }
  return result;
}

void ParallelFragmentCoder::MakePageMap(int64_t expectedSize) {
  m_shared->keepPageMap = true;
  if (PageMap::Covers(expectedSize))
    m_shared->pageDigests.reserve(PageMap::PagesOf(expectedSize) * kPageDigestSize);
}

std::unique_ptr<PageMap> ParallelFragmentCoder::TakePageMap() { return std::move(m_shared->pageMap); }

void ParallelFragmentCoder::TakePlainInOrder(PlainTaker take) {
  m_shared->plainTaker = std::move(take);
  m_shared->lanes = m_shared->plainTaker ? kLanes + 1 : kLanes;
}
