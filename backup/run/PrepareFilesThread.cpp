#include "backup/run/PrepareFilesThread.h"

#include "backup/changes/FilterHandler.h"
#include "backup/encoding/EncodePatchFile.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/run/RunLogTexts.h"
#include "backup/run/WholeFilePool.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/PlatformInfo.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/OptionsSettings.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/FileStateStore.h"
#include "common/state/PageMap.h"
#include "common/state/PatchInfo.h"
#include "common/state/RdiffSignature.h"
#include "common/streams/Crc32.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxRDiffFilterInputStream.h"
#include "common/streams/wxWin32InputStream.h"
#include "common/streams/wxWin32OutputStream.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/efs.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/scoped.h"
#include "platform/version.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/zstream.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each kind of failure is logged file by file this often; a summary counts
// the rest.
constexpr int32_t kLoggedPerKind = 10;
// The largest signature block the comparison holds in memory to narrow it
// to its pages: four times the largest this client makes.
constexpr int64_t kLargestBufferedBlock = 16 << 20;

// The threads that encode small whole files: one for each processor but
// the stage's own, at least three (an encoding spends much of its time
// waiting for the disk to give its file's data, so even a small machine
// gains from a few reading at once), and few enough that their buffers stay
// small on a large one.
constexpr size_t kFewestPoolThreads = 3;
constexpr size_t kMostPoolThreads = 6;
// The files handed to them and not yet finished, for each thread: enough
// that a thread finds its next file while the stage waits for the oldest,
// few enough that the encoded data and open handles waiting stay small.
constexpr size_t kPooledInFlightPerThread = 8;
// The states of the prepare list are read this many files to a read
// transaction, so that no one read holds the state database long.
constexpr size_t kStatesPerRead = 2000;
// The prepared bytes and the end of the small pooled files go out at most
// this often, summed (a first backup finishes thousands of them a second,
// each worth two messages to every client); whatever is held goes out
// before any other file's messages and before each batch is handed over.
constexpr int64_t kHeldProgressMilliseconds = 50;

size_t PoolThreads() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const size_t processors = system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;
  return std::clamp<size_t>(processors - 1, kFewestPoolThreads, kMostPoolThreads);
}

std::atomic<bool> encodingAhead{true};
std::atomic<int64_t> filesEncodedAhead{0};

// The file's name as the progress shows it: the text after the last
// backslash.
wxString ShownName(const wxString& path) {
  const int slash = path.Find('\\', true);
  return slash == wxNOT_FOUND ? path : path.Mid(static_cast<size_t>(slash) + 1);
}

}  // namespace

PrepareFilesThread::PrepareFilesThread(PrepareList& files, BatchQueue& queue, RunDetails& details,
                                       const BlowfishKeySchedule* blowfish, const AesKeySchedule* aes,
                                       BroadcastQueue* broadcast, ComponentFileMap componentFiles,
                                       const TempDirList* seedTempDirs, std::unique_ptr<VssWriterInfo> writerInfo)
    : m_files(files),
      m_queue(queue),
      m_details(details),
      m_blowfish(blowfish),
      m_aes(aes),
      m_broadcast(broadcast),
      m_componentFiles(std::move(componentFiles)),
      m_seeding(seedTempDirs != nullptr),
      m_seedTempDirs(seedTempDirs ? *seedTempDirs : TempDirList()),
      m_writerInfo(std::move(writerInfo)) {
  m_coder = rs_init(9, 3, 4608);
}

PrepareFilesThread::~PrepareFilesThread() {
  // The thread uses the members below until it ends.
  if (IsAlive()) Delete();
  m_pool.reset();
  if (m_coder) rs_free(m_coder);
}

void PrepareFilesThread::Broadcast(int32_t code) {
  if (m_broadcast) PushBroadcastMessage(*m_broadcast, std::make_unique<PipeMessage>(code));
}

void PrepareFilesThread::Broadcast(int32_t code, int64_t value64) {
  if (m_broadcast) PushBroadcastMessage(*m_broadcast, std::make_unique<PipeMessage>(code, value64));
}

void PrepareFilesThread::Broadcast(int32_t code, const wxString& text) {
  if (m_broadcast) PushBroadcastMessage(*m_broadcast, std::make_unique<PipeMessage>(code, text));
}

template <typename Change>
bool PrepareFilesThread::ChangeDetail(const wxString& path, Change change) {
  // While the stages run only this thread adds or removes records (the send
  // stage finds and changes those of files already handed over), so it
  // finds the record without the lock and holds the lock for the change
  // alone: a look-up in a map of every file of the run lasts long enough
  // for the send stage to find the lock taken and sleep.
  HistoryDetail* const found = m_details.map.Find(path);
  if (!found) return false;
  std::lock_guard<std::mutex> guard(m_details.lock);
  change(*found);
  return true;
}

WorkerThread::ExitCode PrepareFilesThread::Entry() {
  const int32_t result = PrepareAll();
  // The consumer learns that nothing more comes, whatever ended the stage:
  // it takes the batches still waiting and ends, instead of waiting for a
  // done flag that a failed stage would never set.
  m_queue.SetDone();
  return reinterpret_cast<ExitCode>(static_cast<intptr_t>(result));
}

int32_t PrepareFilesThread::PrepareAll() {
  m_manifest = OpenManifest(wxString(), false);
  if (!m_manifest || !m_manifest->IsOpen()) {
    wxLogError(run_text::kNoManifest);
    return run_result::kResultManifestUnavailable;
  }
  m_fileStates = std::make_unique<FileStateStore>();
  m_journal = std::make_unique<ChangesDatabase>();
  // A seeding run makes its fragments on the seed devices' directories,
  // whose free space each encoding updates: it encodes on this thread.
  if (!m_seeding) {
    m_pool = std::make_unique<WholeFilePool>(PoolThreads(), m_blowfish, m_aes, m_broadcast != nullptr);
    if (!m_pool->Started()) m_pool.reset();
  }
  m_pooledInFlight = m_pool ? m_pool->Threads() * kPooledInFlightPerThread : 0;
  Broadcast(PipeCode::kPrepareFullSpeed);
  ReadAllStates();

  const int64_t budget = m_seeding ? kPrepareSeedBatchBudget : kPrepareBatchBudget;
  bool stopped = false;
  StartAhead(budget);

  // Batches by size: the largest file that fits the budget, then the
  // largest that fits what is left.
  while (!(stopped = TestDestroy())) {
    size_t next = m_files.FirstWithin(budget);
    if (next == PrepareList::npos) break;
    // The batch's files are chosen first, so that their states and
    // manifest lines come in one read each rather than one for each file.
    std::vector<wxString> paths;
    int64_t sum = 0;
    for (;;) {
      sum += m_files.SizeAt(next);
      paths.push_back(m_files.PathAt(next));
      m_files.Take(next);
      if (paths.size() >= kPrepareBatchFiles || sum >= budget) break;
      next = m_files.FirstWithin(budget - sum);
      if (next == PrepareList::npos) break;
    }
    ReadAhead(paths);
    {
      // Every file opened translates its path: one look at the drive map
      // serves the batch.
      platform::DriveMapScope drives;
      for (const wxString& path : paths) {
        PrepareFile(path);
        if (TestDestroy()) break;
      }
    }
    ForgetReadAhead();
    // The pool goes on with the batch's last files while the next batch is
    // chosen, read ahead and opened: the batch is handed over once they are
    // finished.
    EndBatch();
    HandOverAhead();
  }
  SettlePooled();

  // What is left is larger than the budget: one batch each.
  while (!stopped && !m_files.empty()) {
    if ((stopped = TestDestroy())) break;
    const size_t next = m_files.First();
    const wxString path = m_files.PathAt(next);
    if (m_ahead == Ahead::kHandedAhead && next == m_aheadFile) {
      // Its batch went up on a lane of its own while the small ones went:
      // here is its place in the run's order.
      m_ahead = Ahead::kNone;
      m_files.Take(next);
      m_queue.PushTurn(m_aheadNumber);
      continue;
    }
    if (m_ahead != Ahead::kNone && next == m_aheadFile) {
      // Its turn: finished as if it had been encoded now. The journal pass
      // before its batch goes over also covers the time it was read.
      const Ahead ahead = m_ahead;
      m_ahead = Ahead::kNone;
      if (ahead == Ahead::kEncoding) {
        m_journalPassOwed = true;
        if (!FinishPooledJob(*m_aheadPool, true)) stopped = true;
      } else if (ahead == Ahead::kLeft) {
        PrepareFile(path);
      }
    } else {
      PrepareFile(path);
    }
    SettlePooled();
    m_files.Take(next);
    if (stopped) break;
    PushBatch(std::exchange(m_journalPassOwed, false));
  }
  if (TestDestroy()) stopped = true;

  // The service's own files, in the run's last batch.
  if (!stopped) {
    PrepareInternalFile(kInternalConfigName, GetConfigFilePath(kConfigDatabase));
    stopped = TestDestroy();
  }
  if (!stopped) {
    PrepareInternalFile(kInternalLogName, GetDataFilePath(kDataProgramLog));
    stopped = TestDestroy();
  }
  // The documents a restore of the system state needs, with the
  // components they describe.
  if (!stopped && m_writerInfo && !m_componentFiles.empty()) {
    PrepareInternalText(kInternalBackupComponentsName, m_writerInfo->backupComponents);
    for (const auto& writer : m_writerInfo->writers)
      PrepareInternalText(wxString::Format(kInternalWriterMetadataFormat, writer.first), writer.second);
    stopped = TestDestroy();
  }
  if (!stopped) {
    EncodeInternalFile(kInternalSetMapName, GetDataFilePath(kDataSetMap));
    PushBatch(std::exchange(m_journalPassOwed, false));
    stopped = TestDestroy();
  }

  if (m_lockedCount > kLoggedPerKind) wxLogWarning(run_text::kOtherLocked, m_lockedCount - kLoggedPerKind);
  if (m_failedOpenCount > kLoggedPerKind) wxLogError(run_text::kOtherFailedOpen, m_failedOpenCount - kLoggedPerKind);
  if (m_badTypeCount > kLoggedPerKind) wxLogError(run_text::kOtherBadType, m_badTypeCount - kLoggedPerKind);
  if (m_failedPrepareCount > kLoggedPerKind)
    wxLogError(run_text::kOtherFailedPrepare, m_failedPrepareCount - kLoggedPerKind);

  SendHeldProgress();
  Broadcast(PipeCode::kPrepareFullSpeed);
  Broadcast(PipeCode::kPrepareStageFinished);
  // A stop before the file ahead had its turn takes its fragments with it.
  m_aheadPool.reset();
  m_ahead = Ahead::kNone;
  m_pool.reset();
  m_journal.reset();
  m_fileStates.reset();
  m_manifest.reset();
  return stopped ? foundation_result::kResultStopped : Result();
}

int32_t PrepareFilesThread::Result() const {
  if (m_fileLocked) return run_result::kResultLockedFile;
  if (m_encryptedMet && !GetEfsSupport()) return run_result::kResultEncryptedWithoutSupport;
  if (m_openFailed) return run_result::kResultOpenFailed;
  if (m_failedPrepareCount == 0) return 0;
  // Only files refused as patches failed: they go whole next time, but the
  // run did not send them, so it does not report success.
  if (m_failureCounts.empty()) return protocol_result::kResultBadPatch;
  // The failure code that the fewest files had; the map is ordered by
  // code, so the first of equal counts is the smaller code.
  auto fewest = m_failureCounts.begin();
  for (auto it = m_failureCounts.begin(); it != m_failureCounts.end(); ++it)
    if (it->second < fewest->second) fewest = it;
  return fewest->first;
}

void PrepareFilesThread::ReadAllStates() {
  m_notToSend.clear();
  m_statesRead = false;
  if (m_seeding) return;
  std::vector<wxString> names;
  names.reserve(std::min(m_files.size(), kStatesPerRead));
  std::vector<int32_t> states;
  const auto readNames = [&] {
    if (!m_fileStates->GetFileStates(names, states)) return false;
    for (size_t i = 0; i < names.size(); ++i)
      if (states[i] != FileStateStore::kStateToSend) m_notToSend.insert(names[i]);
    names.clear();
    return true;
  };
  bool ended = false;
  m_files.ForEach([&](int64_t, const wxString& path) {
    if (ended) return;
    names.push_back(path);
    if (names.size() < kStatesPerRead) return;
    ended = !readNames() || TestDestroy();
  });
  if (ended) {
    m_notToSend.clear();
    return;
  }
  if (!names.empty() && !readNames()) {
    m_notToSend.clear();
    return;
  }
  m_statesRead = true;
}

void PrepareFilesThread::ReadAhead(const std::vector<wxString>& paths) {
  ForgetReadAhead();
  std::vector<std::unique_ptr<PatchInfo>> lines;
  std::vector<int32_t> sums;
  if (m_manifest->GetNewestPatchInfos(paths, lines, sums)) {
    for (size_t i = 0; i < paths.size(); ++i) m_knownLines[paths[i]] = KnownLine{std::move(lines[i]), sums[i]};
  }
}

void PrepareFilesThread::ForgetReadAhead() { m_knownLines.clear(); }

std::unique_ptr<PatchInfo> PrepareFilesThread::NewestLine(const wxString& path, int32_t* recordSum) {
  const auto known = m_knownLines.find(path);
  if (known == m_knownLines.end()) return m_manifest->GetPatchInfo(path, -1, recordSum);
  std::unique_ptr<PatchInfo> line = std::move(known->second.line);
  *recordSum = known->second.recordSum;
  m_knownLines.erase(known);
  return line;
}

int32_t PrepareFilesThread::FileState(const wxString& path) {
  // A pass only ever turns a file to send, and nothing else changes the
  // state of a file before it is prepared: one read to send still is. Any
  // other state may be what a pass since has changed.
  if (m_statesRead && m_notToSend.count(path) == 0) return FileStateStore::kStateToSend;
  return m_fileStates->GetFileState(path);
}

void PrepareFilesThread::PushBatch(bool passOwed) {
  SendHeldProgress();
  // A failed pass leaves the journal as it was; the send stage's cleanup
  // reads it either way.
  if (passOwed) static_cast<void>(FilterHandler::ProcessLog(false, nullptr));
  m_queue.Push();
}

void PrepareFilesThread::EndBatch() {
  m_batchEnds.push_back(BatchEnd{m_pooledSubmitted, std::exchange(m_journalPassOwed, false)});
  PushFinishedBatches();
  // One batch at most waits for its last files while the next fills, so
  // that the send stage is never kept waiting for more than one.
  while (m_batchEnds.size() > 1 && FinishPooledJob(true)) {
  }
  if (m_batchEnds.size() > 1) SettlePooled();
}

void PrepareFilesThread::HandOverAhead() {
  // Only between batches, with every earlier batch handed over and none
  // being filled: the file ahead goes in a batch of its own.
  if (m_ahead != Ahead::kEncoding || !m_batchEnds.empty() || !m_queue.Current().empty()) return;
  if (!FinishPooledJob(*m_aheadPool, false)) return;
  m_ahead = Ahead::kHandedAhead;
  SendHeldProgress();
  // The journal pass its batch is owed, as in its turn: it also covers the
  // time the file was read. A failed pass leaves the journal as it was.
  static_cast<void>(FilterHandler::ProcessLog(false, nullptr));
  m_aheadNumber = m_queue.PushAhead();
}

void PrepareFilesThread::PushFinishedBatches() {
  // Without files in the pool (none handed over, or a stop dropped them)
  // every batch that ended is complete.
  const bool poolIdle = !m_pool || m_pool->Pending() == 0;
  while (!m_batchEnds.empty() && (poolIdle || m_batchEnds.front().pooledBefore <= m_pooledFinished)) {
    const bool passOwed = m_batchEnds.front().passOwed;
    m_batchEnds.pop_front();
    PushBatch(passOwed);
  }
}

void PrepareFilesThread::StartCrc(const wxString& path, const PatchInfo* previous, int32_t recordSum, uint32_t* crc) {
  Crc32Init(crc);
  if (previous) {
    unsigned char stored[4];
    Crc32FromStoredInteger(stored, recordSum);
    Crc32FromNetworkOrder(crc, stored);
    return;
  }
  const wxScopedCharBuffer utf8 = path.utf8_str();
  Crc32Update(crc, utf8.data(), utf8.length());
}

void PrepareFilesThread::StartAhead(int64_t budget) {
  if (!encodingAhead.load() || !m_pool || m_files.empty()) return;
  const size_t largest = m_files.First();
  if (m_files.SizeAt(largest) <= budget) return;
  const wxString path = m_files.PathAt(largest);
  // Only a local file to send whole, read live: one that follows the
  // journal, or is read from a snapshot, waits for its turn, as its reading
  // depends on what happened before it.
  if (m_writerInfo || m_componentFiles.count(path) || !IsNotUncPath(path) ||
      FileState(path) != FileStateStore::kStateToSend)
    return;
  // Its progress is not kept message by message (one for every 64 KiB
  // read, held until the file ends): its turn reports it at once.
  m_aheadPool = std::make_unique<WholeFilePool>(1, m_blowfish, m_aes, false);
  if (!m_aheadPool->Started()) {
    m_aheadPool.reset();
    return;
  }
  m_aheadFile = largest;
  m_ahead = Ahead::kFinished;
  PrepareFile(path, true);
}

void PrepareFilesThread::PrepareFile(const wxString& path, bool ahead) {
  using namespace history_detail;
  int32_t recordSum = 0;
  std::unique_ptr<PatchInfo> previous = NewestLine(path, &recordSum);
  uint32_t crc = 0;
  StartCrc(path, previous.get(), recordSum, &crc);

  if (!ChangeDetail(path, [](HistoryDetail&) {})) {
    SettlePooled();
    wxLogError(run_text::kNoDetails, path);
  }

  // Where to read: a component file through its own path, else the file.
  wxString readPath = path;
  bool snapshotRead = false;
  const auto component = m_componentFiles.find(path);
  if (component != m_componentFiles.end()) {
    readPath = component->second;
    snapshotRead = true;
    ChangeDetail(path, [](HistoryDetail& d) { d.flags |= kSnapshotRead; });
  } else if (m_writerInfo && IsNotUncPath(path)) {
    // Any other file of a volume in the snapshot is read from it too; one
    // outside the snapshot set is read live.
    const wxString mapped = m_writerInfo->MapPathToSnapshot(path);
    if (!mapped.empty()) {
      readPath = mapped;
      snapshotRead = true;
    }
  }

  platform::ScopedHandle handle(CreateFileW(readPath.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  bool efsExport = false;
  if (!handle.Valid()) {
    const DWORD error = GetLastError();
    efsExport = OpensAsEncryptedExport(path, readPath, snapshotRead, error);
    if (!efsExport) return;
  }

  const int64_t started = GetTimeMilliseconds();
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(readPath.wc_str(), GetFileExInfoStandard, &attributes)) {
    const DWORD error = GetLastError();
    SettlePooled();
    Broadcast(PipeCode::kPrepareFile, ShownName(path));
    LogSystemError(error, wxString::Format(run_text::kStatFailed, path));
    FinishFile(path, run_result::kResultUnusableData, nullptr, GetTimeMilliseconds() - started);
    return;
  }

  int32_t state = FileStateStore::kStateToSend;
  if (!efsExport) {
    // The encoders read the open file as plain data.
    attributes.dwFileAttributes &= ~kFileAttributeEncrypted;
    state = m_seeding ? FileStateStore::kStateToSend : FileState(path);
    if (!snapshotRead && state != FileStateStore::kStateToSend) {
      // The journal must hold every change up to now before it is asked;
      // the pass may also have rebased the file, and others of the batch:
      // what was read ahead for them is read again, file by file. The
      // files before it are finished first, as they were read first.
      SettlePooled();
      // A failed pass leaves the journal as it was, and the files are read
      // again all the same.
      static_cast<void>(FilterHandler::ProcessLog(false, nullptr));
      m_journalPassOwed = false;
      ForgetReadAhead();
      state = m_fileStates->GetFileState(path);
    }
    // A pass only ever turns a file to send, so one that is to send now
    // goes whole whatever a pass would find: its pass waits for the batch's
    // end (PushBatch).
    if (!snapshotRead && state == FileStateStore::kStateToSend) m_journalPassOwed = true;
  }

  const uint64_t prepareTime = snapshotRead && m_writerInfo && m_writerInfo->snapshotTime >= 0
                                   ? static_cast<uint64_t>(m_writerInfo->snapshotTime)
                                   : GetCurrentFileTime();

  // A local file to send goes whole on one stream, which a pool's thread
  // may encode while this one goes on; the file is finished here in its
  // turn.
  const bool wholeOnOneStream = !efsExport && state == FileStateStore::kStateToSend && IsNotUncPath(path);
  const auto pooledJob = [&] {
    auto job = std::make_unique<WholeFilePool::Job>();
    job->path = wxString(path.wc_str());  // its own copy, for the pool's thread
    job->handle = handle.Release();
    job->attributes = attributes;
    job->prepareTime = prepareTime;
    job->crc = crc;
    job->openMilliseconds = GetTimeMilliseconds() - started;
    return job;
  };

  // The file ahead goes to its own thread, or waits for its turn.
  if (ahead) {
    if (!wholeOnOneStream) {
      m_ahead = Ahead::kLeft;
      return;
    }
    m_aheadPool->Submit(pooledJob());
    m_ahead = Ahead::kEncoding;
    ++filesEncodedAhead;
    return;
  }

  // A small one goes to the pool of the batches by size.
  if (m_pool && wholeOnOneStream &&
      encoding_detail::FileSizeOf(attributes) < encoding_detail::GetParallelEncodingMinimum()) {
    auto job = pooledJob();
    // At most so many in flight: the oldest is waited for. A stop while
    // waiting stops the pool, which then drops this file too.
    while (m_pool->Pending() >= m_pooledInFlight && FinishPooledJob(true)) {
    }
    m_pool->Submit(std::move(job));
    ++m_pooledSubmitted;
    FinishPooled();
    return;
  }

  SettlePooled();
  Broadcast(PipeCode::kPrepareFile, ShownName(path));
  std::unique_ptr<EncodedFile> encoded;
  const int32_t outcome =
      EncodeOpenedFile(path, handle.Get(), attributes, state, efsExport, prepareTime, previous.get(), &crc, encoded);
  FinishFile(path, outcome, std::move(encoded), GetTimeMilliseconds() - started);
}

bool PrepareFilesThread::OpensAsEncryptedExport(const wxString& path, const wxString& readPath, bool snapshotRead,
                                                DWORD error) {
  using namespace history_detail;
  // What is logged and counted of this file comes after the files before it.
  SettlePooled();
  const DWORD attributes = GetFileAttributesW(readPath.wc_str());
  const bool encrypted = attributes != INVALID_FILE_ATTRIBUTES && (attributes & kFileAttributeEncrypted) != 0;
  DWORD code = error;
  if (error == ERROR_ACCESS_DENIED && encrypted) {
    m_encryptedMet = true;
    ChangeDetail(path, [](HistoryDetail& d) { d.flags |= kEncrypted; });
    if (!GetEfsSupport()) return false;
    // The encoders read the raw export themselves; here only whether it
    // can be opened.
    PVOID context = nullptr;
    code = OpenEncryptedFileRawW(readPath.wc_str(), 0, &context);
    if (code == ERROR_SUCCESS) {
      CloseEncryptedFileRaw(context);
      return true;
    }
    if (code != ERROR_SHARING_VIOLATION) {
      wxLogError(run_text::kEfsOpenFailed, static_cast<int>(code), path);
      return false;
    }
  }
  if (code == ERROR_FILE_NOT_FOUND) {
    {
      std::lock_guard<std::mutex> guard(m_details.lock);
      static_cast<void>(m_details.map.erase(path));
    }
    wxLogVerbose(run_text::kVanished, path);
  } else if (code == ERROR_SHARING_VIOLATION && !snapshotRead) {
    if (++m_lockedCount <= kLoggedPerKind) wxLogWarning(run_text::kSkippingOpen, path);
    ChangeDetail(path, [](HistoryDetail& d) { d.flags |= kLocked; });
    m_fileLocked = true;
  } else if (code != ERROR_SUCCESS) {
    if (++m_failedOpenCount <= kLoggedPerKind) wxLogError(run_text::kOpenFailed, static_cast<int>(code), path);
    ChangeDetail(path, [](HistoryDetail& d) { d.flags = (d.flags & ~kSelected) | kNotCounted; });
    m_openFailed = true;
  }
  return false;
}

void PrepareFilesThread::FinishFile(const wxString& path, int32_t outcome, std::unique_ptr<EncodedFile> encoded,
                                    int64_t took, bool holdClear) {
  using namespace history_detail;
  if (TestDestroy()) return;  // the encoded file, if any, goes with its fragments
  if (holdClear)
    m_clearHeld = true;
  else
    Broadcast(PipeCode::kPrepareFileCleared);

  if (encoded) {
    HistoryDetail* detail = nullptr;
    ChangeDetail(path, [&](HistoryDetail& d) {
      d.flags |= kPrepared;
      d.prepareTime = took;
      detail = &d;
    });
    encoded->SetDetail(detail);
    m_queue.Append(std::move(encoded));
    return;
  }
  // Nothing of the file goes up this run: its record says it was neither
  // encoded nor counted among what the run backed up, so that neither the
  // end's totals nor the transfer report take it for sent.
  ChangeDetail(path, [outcome](HistoryDetail& d) {
    d.flags = (d.flags & ~(kWhole | kPatch)) | kNotCounted;
    if (outcome == protocol_result::kResultBadPatch) d.flags |= kRefused;
  });
  if (outcome == protocol_result::kResultBadPatch) {
    // The store logs a failure; the file then keeps its state, and the
    // servers refuse the patch again until it goes whole.
    static_cast<void>(m_fileStates->SetFileState(path, FileStateStore::kStateToSend));
  } else {
    ++m_failureCounts[outcome];
  }
  if (++m_failedPrepareCount <= kLoggedPerKind)
    wxLogError(run_text::kPrepareFailed, static_cast<uint32_t>(outcome), path);
}

void PrepareFilesThread::FinishPooled() {
  while (m_pool && FinishPooledJob(false)) {
  }
}

void PrepareFilesThread::SettlePooled() {
  while (m_pool && FinishPooledJob(true)) {
  }
  SendHeldProgress();
  PushFinishedBatches();
}

bool PrepareFilesThread::FinishPooledJob(bool wait) { return FinishPooledJob(*m_pool, wait); }

bool PrepareFilesThread::FinishPooledJob(WholeFilePool& pool, bool wait) {
  std::unique_ptr<WholeFilePool::Job> job =
      wait ? pool.TakeOldest([this] { return TestDestroy(); }) : pool.TakeDone();
  if (!job) {
    // Files still in the pool after a wait: the stage was asked to stop,
    // and they go with their fragments.
    if (wait && pool.Pending() > 0) pool.Stop();
    return false;
  }
  const bool small = &pool == m_pool.get();
  // Each file's start goes out as it is: the run's watchers count them.
  Broadcast(PipeCode::kPrepareFile, ShownName(job->path));
  if (m_broadcast) {
    for (auto& message : job->progress) {
      if (small && message->GetClassId() == PipeClassId::kPipeMessage) {
        const auto& generic = static_cast<const PipeMessage&>(*message);
        if (generic.GetCode() == PipeCode::kPrepareProgress) {
          m_heldBytes += generic.GetValue64();
          m_heldMilliseconds += generic.GetValue2();
          m_progressHeld = true;
          continue;
        }
      }
      PushBroadcastMessage(*m_broadcast, std::move(message));
    }
    if (&pool == m_aheadPool.get() && job->encoded)
      PushBroadcastMessage(*m_broadcast,
                           std::make_unique<PipeMessage>(PipeCode::kPrepareProgress,
                                                         encoding_detail::FileSizeOf(job->attributes),
                                                         static_cast<int32_t>(job->encodeMilliseconds)));
  }
  FinishFile(job->path, job->outcome, std::move(job->encoded), job->openMilliseconds + job->encodeMilliseconds, small);
  if (small) {
    ++m_pooledFinished;
    if (GetTimeMilliseconds() - m_progressSent >= kHeldProgressMilliseconds) SendHeldProgress();
    PushFinishedBatches();
  }
  return true;
}

void PrepareFilesThread::SendHeldProgress() {
  m_progressSent = GetTimeMilliseconds();
  if (m_progressHeld && m_broadcast)
    PushBroadcastMessage(*m_broadcast, std::make_unique<PipeMessage>(PipeCode::kPrepareProgress, m_heldBytes,
                                                                     m_heldMilliseconds));
  if (m_clearHeld) Broadcast(PipeCode::kPrepareFileCleared);
  m_progressHeld = m_clearHeld = false;
  m_heldBytes = 0;
  m_heldMilliseconds = 0;
}

int32_t PrepareFilesThread::EncodeOpenedFile(const wxString& path, HANDLE handle,
                                             const WIN32_FILE_ATTRIBUTE_DATA& attributes, int32_t state,
                                             bool efsExport, uint64_t prepareTime, const PatchInfo* previous,
                                             uint32_t* crc, std::unique_ptr<EncodedFile>& out) {
  using namespace history_detail;
  TempDirList* seedDirs = m_seeding ? &m_seedTempDirs : nullptr;
  const PatchInfo* patchBase = previous && !previous->IsDeletion() ? previous : nullptr;
  const int64_t fileSize = encoding_detail::FileSizeOf(attributes);

  auto whole = [&](TempDirList* dirs) {
    return EncodeWholeFile(m_coder, path, handle, attributes, m_blowfish, m_aes, &prepareTime, m_broadcast, crc, out,
                           dirs);
  };
  auto patch = [&](ChangedPageSet& pages, int64_t sizeOverride, std::unique_ptr<PageMap> pageMap) {
    if (!patchBase) return protocol_result::kResultBadPatch;
    const int64_t pageSize = kPatchPageSize;
    return EncodePatchFile(m_coder, path, handle, attributes, m_blowfish, m_aes, &pageSize, pages, &prepareTime,
                           m_broadcast, *patchBase, crc, out, m_fileStates.get(), sizeOverride, std::move(pageMap));
  };
  // A patch of signature-compared pages: the progress learns its size.
  auto comparedPatch = [&](ChangedPageSet& pages, int64_t length, std::unique_ptr<PageMap> pageMap) {
    const int64_t bytes = static_cast<int64_t>(pages.size()) * kPatchPageSize;
    const int64_t previousSize = patchBase ? patchBase->GetFileSize() : 0;
    Broadcast(PipeCode::kFileAdded, bytes - previousSize);
    Broadcast(PipeCode::kSendTotalGrew, -12 * ((previousSize - bytes + 8) / 9));
    ChangeDetail(path, [&](HistoryDetail& d) {
      d.flags = (d.flags & ~kWhole) | kPatch;
      d.patchSize = bytes;
    });
    return patch(pages, length, std::move(pageMap));
  };

  if (state == FileStateStore::kStateToSend) {
    if (m_seeding) return whole(seedDirs);
    const bool local = IsNotUncPath(path) && (!efsExport || IsWindows2000());
    ChangedPageSet pages;
    int64_t length = 0;
    std::unique_ptr<PageMap> pageMap;
    if (local || !FindChangedBlocks(path, handle, pages, length, pageMap)) return whole(nullptr);
    return comparedPatch(pages, length, std::move(pageMap));
  }

  if (state == FileStateStore::kStateBackedUp) {
    const ChangeRecord record = m_journal->GetFileChanges(SplitDevicePath(path), static_cast<int64_t>(prepareTime));
    // A file moved away or deleted and found again at the path is another
    // file: a patch on the old content would corrupt the stored version.
    if (record.kind == ChangeRecord::kInPlace && (record.size != -1 || !record.blocks.empty())) {
      ChangedPageSet pages(record.blocks.begin(), record.blocks.end());
      return patch(pages, -1, nullptr);
    }
    if (record.kind == ChangeRecord::kCreatedAgain) {
      ChangedPageSet pages;
      int64_t length = 0;
      std::unique_ptr<PageMap> pageMap;
      if (FindChangedBlocks(path, handle, pages, length, pageMap) && !pages.empty())
        return comparedPatch(pages, length, std::move(pageMap));
    }
    ChangeDetail(path, [&](HistoryDetail& d) {
      d.flags = (d.flags & ~kPatch) | kWhole;
      d.patchSize = fileSize;
    });
    return whole(nullptr);
  }

  if (++m_badTypeCount <= kLoggedPerKind) wxLogError(run_text::kBadType, static_cast<int>(state), path);
  return run_result::kResultUnusableData;
}

bool PrepareFilesThread::FindChangedBlocks(const wxString& path, HANDLE handle, std::set<int64_t>& pages,
                                           int64_t& length, std::unique_ptr<PageMap>& map) {
  map.reset();
  RdiffSignatureHeader header;
  MemoryBuffer stored;
  std::unique_ptr<PageMap> storedMap;
  if (!LoadRdiffSignature(*m_fileStates, path, header, stored, storedMap)) return false;
  std::unique_ptr<PatchInfo> line = m_manifest->GetPatchInfo(path, 0);
  if (!line) {
    wxLogVerbose(run_text::kNoPatchLine, path);
    return false;
  }
  const wxString headerHash = HexString(header.digest, sizeof header.digest);
  if (header.backupTime != line->GetBackupTime() || header.fileSize != line->GetFileSize() ||
      header.modificationTime != line->GetMTime() || header.patchSize != line->GetPatchSize() ||
      headerHash != line->GetHash()) {
    wxLogVerbose(run_text::kConflicting, path);
    return false;
  }

  // The file read once from its start, a block at a time, the data thrown
  // away, one digest per block kept. A block whose digest differs from the
  // stored one is narrowed to the pages whose digests differ from the page
  // map's (the pages past the map's end count as changed). Without a map
  // for this signature the whole block counts, and the pages of every block
  // are digested so that the patch starts a map from them. A block larger
  // than any this client makes, or not a whole number of pages, is read in
  // pieces and compared whole.
  const int64_t block = header.blockSize;
  const size_t piece = static_cast<size_t>(std::min<int64_t>(block, kLargestBufferedBlock));
  const bool narrowing = static_cast<int64_t>(piece) == block && block % kPatchPageSize == 0;
  if (!narrowing) storedMap.reset();
  std::unique_ptr<PageMapBuilder> rebuilt;
  if (narrowing && !storedMap) rebuilt = std::make_unique<PageMapBuilder>(header.fileSize);
  LARGE_INTEGER start{};
  SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
  wxWin32InputStream source(handle, false);
  wxMemoryStream digests;
  wxRDiffFilterInputStream filter(source, static_cast<wxOutputStream&>(digests), block);
  const size_t old = stored.GetDataLen() / kRdiffBlockDigestSize;
  const auto* oldBytes = static_cast<const unsigned char*>(stored.GetData());
  std::vector<unsigned char> buffer(piece);
  std::vector<unsigned char> pageDigests(storedMap ? PageMap::PagesOf(block) * kPageDigestSize : 0);
  PageDigester digester;
  int64_t read = 0;
  size_t checked = 0;  // the block digests compared so far
  std::vector<int64_t> changedBlocks;
  for (;;) {
    size_t fill = 0;
    while (fill < buffer.size()) {
      const size_t got = filter.Read(buffer.data() + fill, buffer.size() - fill).LastRead();
      if (got == 0) break;
      fill += got;
    }
    if (fill == 0) break;
    // The digest of a last, shorter block goes out once the file has ended.
    // The digests go to memory, whose writes never come up short.
    if (fill < buffer.size()) static_cast<void>(filter.Finish());
    const int64_t pieceStart = read;
    read += static_cast<int64_t>(fill);
    if (rebuilt) rebuilt->Add(buffer.data(), fill);
    const MemoryBuffer fresh = digests.GetSharedBuffer();
    const auto* freshBytes = static_cast<const unsigned char*>(fresh.GetData());
    for (; (checked + 1) * kRdiffBlockDigestSize <= fresh.GetDataLen(); ++checked) {
      if (checked < old && std::memcmp(oldBytes + checked * kRdiffBlockDigestSize,
                                       freshBytes + checked * kRdiffBlockDigestSize, kRdiffBlockDigestSize) == 0)
        continue;
      // Narrowing, each piece is the block whose digest just came out.
      if (!storedMap || !digester.DigestPages(buffer.data(), fill, pageDigests.data())) {
        changedBlocks.push_back(static_cast<int64_t>(checked));
        continue;
      }
      const size_t first = static_cast<size_t>(pieceStart / kPatchPageSize);
      for (size_t k = 0; k < PageMap::PagesOf(static_cast<int64_t>(fill)); ++k) {
        if (!storedMap->HasDigest(first + k, pageDigests.data() + k * kPageDigestSize))
          pages.insert(static_cast<int64_t>(first + k));
      }
    }
  }
  static_cast<void>(filter.Finish());  // to memory, as above
  length = static_cast<int64_t>(source.GetLength());

  for (const int64_t i : changedBlocks) AddChangedRange(pages, i * block, std::min((i + 1) * block, length));
  // Whatever lies past the blocks both signatures have (narrowed: past the
  // bytes read) has changed.
  const int64_t comparedEnd = storedMap ? read : static_cast<int64_t>(std::min(old, checked)) * block;
  if (comparedEnd < length) AddChangedRange(pages, comparedEnd, length);
  map = storedMap ? std::move(storedMap) : rebuilt ? rebuilt->Finish() : nullptr;
  wxLogVerbose(run_text::kNotRebased, path);
  return true;
}

void PrepareFilesThread::AddChangedRange(std::set<int64_t>& pages, int64_t start, int64_t end) {
  if (end <= start) return;
  for (int64_t page = start / kPatchPageSize; page <= (end - 1) / kPatchPageSize; ++page) pages.insert(page);
}

void PrepareFilesThread::PrepareInternalFile(const wxString& name, const wxString& source) {
  if (source.empty()) return;
  // Other programs keep writing the log and may hold the configuration
  // open: the copy is a snapshot of what they had written.
  HANDLE handle = CreateFileW(source.wc_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  wxWin32InputStream in(handle, true);
  CompressAndEncode(name, in);
}

void PrepareFilesThread::PrepareInternalText(const wxString& name, const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  wxMemoryInputStream in(utf8.data(), utf8.length());
  CompressAndEncode(name, in);
}

void PrepareFilesThread::CompressAndEncode(const wxString& name, wxInputStream& in) {
  const wxString temporary = MakeTempFileName(wxString(), false, -1);
  if (temporary.empty()) return;
  bool copied = false;
  {
    wxWin32OutputStream out(temporary, GENERIC_WRITE, 0, TRUNCATE_EXISTING, 0);
    if (static_cast<wxOutputStream&>(out).IsOk()) {
      wxZlibOutputStream compressed(out, -1, wxZLIB_ZLIB);
      char buffer[65536];
      bool ok = true;
      for (;;) {
        const size_t got = in.Read(buffer, sizeof buffer).LastRead();
        if (got == 0) break;
        if (compressed.Write(buffer, got).LastWrite() != got) {
          ok = false;
          break;
        }
      }
      copied = compressed.Close() && ok;
    }
  }
  if (copied) EncodeInternalFile(name, temporary);
  DeleteFileW(temporary.wc_str());
}

void PrepareFilesThread::EncodeInternalFile(const wxString& name, const wxString& path) {
  if (path.empty()) return;
  platform::ScopedHandle handle(CreateFileW(path.wc_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle.Valid()) return;
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &attributes)) return;
  int32_t recordSum = 0;
  std::unique_ptr<PatchInfo> previous = m_manifest->GetPatchInfo(name, -1, &recordSum);
  uint32_t crc = 0;
  StartCrc(name, previous.get(), recordSum, &crc);
  const uint64_t prepareTime = 0;
  std::unique_ptr<EncodedFile> encoded;
  // An internal file that could not be encoded is left out of the batch:
  // no encoded file is what tells.
  static_cast<void>(EncodeWholeFile(m_coder, name, handle.Get(), attributes, nullptr, nullptr, &prepareTime,
                                    m_broadcast, &crc, encoded, m_seeding ? &m_seedTempDirs : nullptr));
  if (encoded) m_queue.Append(std::move(encoded));
}

namespace prepare_detail {

void SetEncodingAhead(bool on) { encodingAhead = on; }

int64_t FilesEncodedAhead() { return filesEncodedAhead.load(); }

}  // namespace prepare_detail
