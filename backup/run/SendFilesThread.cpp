#include "backup/run/SendFilesThread.h"

#include "backup/changes/FilterHandler.h"
#include "backup/changes/FilterLogUpdater.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/UpdateManifestHash.h"
#include "backup/protocol/DataConnection.h"
#include "backup/protocol/BatchUpload.h"
#include "backup/run/EncodedFileUpload.h"
#include "backup/run/RunLogTexts.h"
#include "backup/run/SeedWriter.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/state/BackupTimeHashStore.h"
#include "common/state/PatchInfo.h"
#include "common/state/RdiffSignature.h"
#include "common/state/ScanCache.h"
#include "common/state/SqliteManifest.h"
#include "common/streams/Crc32.h"
#include "common/streams/wxMemoryStream.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/handles.h"
#include "platform/invariants.h"
#include "platform/paths.h"
#include "platform/volumes.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The deletion pass's retries: unreachable servers, busy servers.
constexpr int kConnectAttempts = 3;
constexpr uint32_t kConnectRetryMs = 5000;
constexpr int kBusyStepSeconds = 5;
constexpr int kBusyMaxWaitSeconds = 60;
constexpr int kBusyLastStep = 330;

class InterruptibleWaits : public SendStageWaits {
 public:
  bool Wait(uint32_t milliseconds) override { return InterruptibleSleep(milliseconds); }
};

bool Stopped() { return IsCurrentThreadCancelled(); }

// The USER section of every upload: "key|value\n" per non-empty key.
wxString BuildUserText(SqliteManifest& manifest) {
  wxString text;
  try {
    const wxArrayString keys = manifest.GetUserKeys();
    for (const wxString& key : keys) {
      if (key.empty()) continue;
      text << key << "|" << manifest.GetUserValue(key, wxString()) << "\n";
    }
  } catch (const wxSQLite3Exception& e) {
    wxLogError("%s", e.GetMessage());
  }
  return text;
}

// Every entry of a committed batch carries the batch's one backup time: the
// upload stamps each line the servers took, and a line whose object they
// refused with a bad patch is in their manifest at that time too.
void StampBackupTime(EncodedUploadBatch& uploads) {
  uint32_t backupTime = 0;
  for (const auto& upload : uploads.uploads) backupTime = std::max(backupTime, upload->GetPatchInfo().GetBackupTime());
  if (backupTime == 0) return;
  for (const auto& upload : uploads.uploads) {
    if (upload->GetPatchInfo().GetBackupTime() == 0) upload->GetPatchInfo().SetBackupTime(backupTime);
  }
}

// The header of a sent file's signature, from the patch line the servers
// took: the fields the prepare stage could not know.
void FillSignatureHeader(RdiffSignatureHeader& header, const PatchInfo& patch) {
  header.backupTime = patch.GetBackupTime();
  header.modificationTime = patch.GetMTime();
  header.fileSize = patch.GetFileSize();
  header.patchSize = patch.GetPatchSize();
  // The converted bytes may live in the text's own buffer: keep the text.
  const wxString text = patch.GetHash();
  const wxScopedCharBuffer hash = text.utf8_str();
  std::fill(std::begin(header.digest), std::end(header.digest), 0);
  const size_t digits = std::min(hash.length(), 2 * kRdiffPatchDigestSize);
  // Decoding stops at the first digit that is not hex: the rest of the
  // digest stays zero, as for a hash shorter than the digest.
  static_cast<void>(HexDecode(hash.data(), digits / 2, header.digest));
}

}  // namespace

SendStageWaits& DefaultSendStageWaits() {
  static InterruptibleWaits waits;
  return waits;
}

FileReleases::~FileReleases() { Wait(); }

void FileReleases::Add(std::unique_ptr<WorkerThread> thread) {
  std::vector<std::unique_ptr<WorkerThread>> ended;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& held : m_threads) {
      if (!held->IsAlive()) ended.push_back(std::move(held));
    }
    m_threads.erase(std::remove(m_threads.begin(), m_threads.end(), nullptr), m_threads.end());
    m_threads.push_back(std::move(thread));
  }
  // The ended threads go outside the lock.
}

void FileReleases::Wait() {
  std::vector<std::unique_ptr<WorkerThread>> threads;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    threads.swap(m_threads);
  }
  // Each one's destructor waits for its end.
  threads.clear();
}

// Files whose rows the recording of a batch changes.
struct SendFilesThread::Outcome {
  FilePatchTimes backedUp;   // file state 1 with the batch's backup time
  wxArrayString toResend;    // file state 0, sent whole next time
  wxArrayString removed;     // file states to delete
  SentFileChangeList sent;   // journal operations to clear, each up to its time
};

SendFilesThread::SendFilesThread(ServerConnection& connection, BatchQueue& queue, SqliteManifest& manifest,
                                 BroadcastQueue* broadcast, RunDetails& details, SeedWriter* seedWriter,
                                 const BlowfishKeySchedule* seedKey, SendStageWaits* waits,
                                 FileReleases* releases)
    : m_connection(connection),
      m_queue(queue),
      m_manifest(manifest),
      m_broadcast(broadcast),
      m_details(details),
      m_seedWriter(seedWriter),
      m_seedKey(seedKey),
      m_waits(waits ? *waits : DefaultSendStageWaits()),
      m_releases(releases) {}

class SendFilesThread::Recording : public WorkerThread {
 public:
  // `before` is the recording of the batch before, still under way or null;
  // the stage keeps it until this one is recorded.
  Recording(SendFilesThread& stage, EncodedFileBatch batch, std::unique_ptr<EncodedUploadBatch> uploads,
            Recording* before)
      : m_stage(stage),
        m_batch(std::move(batch)),
        m_uploads(std::move(uploads)),
        m_before(before),
        m_manifestWritten(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_recorded(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Recording() override {
    if (IsAlive()) Delete();
    if (m_manifestWritten) CloseHandle(m_manifestWritten);
    if (m_recorded) CloseHandle(m_recorded);
  }
  // The recording on the calling thread, for a thread that could not run
  // (the stage has let every recording before it end).
  int32_t RecordHere() { return m_stage.RecordBatch(m_batch, *m_uploads); }
  // Signalled once the batch is recorded (Result then holds the outcome)
  // while the thread may still be letting go of the batch's files; null
  // when no event could be made.
  HANDLE RecordedEvent() const { return m_recorded; }
  int32_t Result() const { return m_result; }

 protected:
  ExitCode Entry() override {
    // The manifest's rows follow those of the batch before, however the
    // stage is asked to stop meanwhile: the servers hold the batch, and
    // both ends keep one hash only when every confirmed batch's rows go in.
    if (m_before) WaitFor(m_before->m_manifestWritten, false);
    // The hash this batch advances is the one the batch before left: its
    // part must be over, whichever way the wait above ended.
    NB_INVARIANT(!m_before || m_before->m_manifestPartDone.load(),
                 "a batch's manifest rows and hash follow those of the batch before");
    Outcome outcome;
    m_result = m_stage.RecordManifestPart(m_batch, *m_uploads, outcome);
    m_manifestPartDone.store(true);
    if (m_manifestWritten) SetEvent(m_manifestWritten);
    // The file states and the journal follow the batch before's; a stop
    // meanwhile leaves them as they were, as it would during them.
    if (m_result == 0 && m_before) {
      if (!WaitFor(m_before->m_recorded, true))
        m_result = foundation_result::kResultStopped;
      else if (m_before->Result() != 0)
        m_result = m_before->Result();
    }
    if (m_result == 0) {
      NB_INVARIANT(!m_before || m_before->m_recordedDone.load(),
                   "a batch's file states follow those of the batch before");
      m_result = m_stage.RecordStatesPart(outcome);
    }
    m_recordedDone.store(true);
    if (m_recorded) SetEvent(m_recorded);
    // The files' memory goes while the stage sends the next batch: for a
    // batch of many small files this is several milliseconds.
    m_uploads.reset();
    m_batch.clear();
    return reinterpret_cast<ExitCode>(static_cast<intptr_t>(m_result));
  }

 private:
  // Waits for the before's event (its end when the event could not be
  // made); false when `stoppable` and this thread was asked to stop first.
  bool WaitFor(HANDLE event, bool stoppable) {
    const HANDLE handles[2] = {event ? event : m_before->GetThreadHandle(), GetStopEvent()};
    const DWORD count = stoppable && handles[1] ? 2 : 1;
    const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (waited == WAIT_OBJECT_0) return true;
    if (waited == WAIT_OBJECT_0 + 1) return false;
    // A failed wait: the before's end is looked for instead (the stage is
    // the one that joins it).
    while (m_before->IsAlive()) {
      if (stoppable && Stopped()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  SendFilesThread& m_stage;
  EncodedFileBatch m_batch;
  std::unique_ptr<EncodedUploadBatch> m_uploads;
  Recording* m_before;
  HANDLE m_manifestWritten;
  HANDLE m_recorded;
  // What the events say, for the checks of the next recording, which may
  // have waited on this thread's end instead of an event.
  std::atomic<bool> m_manifestPartDone{false};
  std::atomic<bool> m_recordedDone{false};
  int32_t m_result = 0;
};

SendFilesThread::~SendFilesThread() {
  if (IsAlive()) Delete();
  // The newest first: each may still wait for the one before it.
  while (!m_recordings.empty()) m_recordings.pop_back();
  EndLettingGo(true);
}

WorkerThread::ExitCode SendFilesThread::Entry() {
  return reinterpret_cast<ExitCode>(static_cast<intptr_t>(RunStage()));
}

void SendFilesThread::Push(int32_t code) {
  if (m_broadcast) PushBroadcastMessage(*m_broadcast, std::make_unique<PipeMessage>(code));
}

int32_t SendFilesThread::RunStage() {
  m_user = GetQualifiedUserName();
  m_password = GetAccountPassword();
  m_machineId = GetMachineId();
  m_userText = BuildUserText(m_manifest);
  m_retries = 0;
  m_refusedFiles = 0;
  m_badPatchFiles = 0;
  Push(PipeCode::kSendFullSpeed);
  if (!m_seedWriter) {
    const int32_t result = RunDeletionPass();
    if (result != 0) return result;
  }
  const int32_t result = RunBatchLoop();
  // However the stage ended, a batch still ahead of its turn is not the
  // servers': its lane ends without confirming it.
  EndLanes();
  return result;
}

// --- Deletions ------------------------------------------------------------------------

int32_t SendFilesThread::RunDeletionPass() {
  Push(PipeCode::kDeletionPassStarted);
  const std::set<wxString> names = m_stateStore.GetFilesInState(FileStateStore::kStateLeftSelection);

  // One deletion line for every file: the time is taken once per pass.
  const uint64_t passTime = GetCurrentFileTime();
  const uint32_t nowSeconds = static_cast<uint32_t>(time(nullptr));
  const PatchInfo deletion(0, 1, nowSeconds, -1, 0, kDeletionHash, 0, 0);
  char deletionText[PatchInfo::kTextBufferSize];
  const size_t deletionLength = deletion.Format(deletionText, false);

  Outcome outcome;
  EncodedFileBatch batch;
  for (const wxString& name : names) {
    if (IsInternalFile(name)) continue;
    if (!m_manifest.QueryFile(name, 0)) {
      // The servers hold nothing live of it: nothing to send.
      outcome.removed.push_back(name);
      outcome.sent.push_back(SentFileChange{SplitDevicePath(name), static_cast<int64_t>(passTime)});
      continue;
    }
    int32_t stored = 0;
    m_manifest.GetPatchInfo(name, -1, &stored);
    unsigned char sum[4];
    Crc32FromStoredInteger(sum, stored);
    uint32_t crc;
    Crc32FromNetworkOrder(&crc, sum);
    Crc32Update(&crc, deletionText, deletionLength);
    Crc32ToNetworkOrder(sum, crc);
    batch.push_back(std::make_unique<EncodedFile>(name, EncodedFile::FragmentReaders(), kDeletionHash,
                                                  wxArrayString(), deletion, passTime, sum, nullptr, nullptr,
                                                  wxString()));
    if (batch.size() >= kDeletionBatchSize) {
      const int32_t result = UploadDeletions(batch, outcome);
      if (result != 0) return result;
    }
  }
  if (!batch.empty()) {
    const int32_t result = UploadDeletions(batch, outcome);
    if (result != 0) return result;
  }

  if (!outcome.removed.empty()) {
    if (!m_stateStore.RemoveFileStates(outcome.removed)) {
      // Their deletions stay to send: the next run finds nothing left of
      // them on the servers and removes them then.
      wxLogError(run_text::kStatesNotRecordedLog, static_cast<int>(outcome.removed.size()));
      return run_result::kResultStateDatabaseFailed;
    }
    ClearJournal(outcome);
    // The change monitor does not watch network paths: the scan cache
    // forgets them here.
    wxArrayString network;
    for (const wxString& name : outcome.removed) {
      if (!IsNotUncPath(name)) network.push_back(name);
    }
    if (!network.empty()) {
      ScanCache cache;
      cache.RemoveSetContents(network);
      cache.RemoveFsContents(network);
    }
  }
  Push(PipeCode::kDeletionPassEnded);
  return 0;
}

int32_t SendFilesThread::UploadDeletions(EncodedFileBatch& batch, Outcome& outcome) {
  EncodedUploadBatch uploads(batch);
  int32_t result = 0;
  int connectAttempts = 0;
  int busyStep = 0;
  for (;;) {
    int64_t sent = 0;
    result = UploadBatch(m_connection, m_user, m_password, m_machineId, uploads.list, sent, nullptr, nullptr,
                         m_userText);
    if (Stopped()) result = foundation_result::kResultStopped;
    if (result == protocol_result::kResultConnectionFailed && ++connectAttempts < kConnectAttempts) {
      if (!m_waits.Wait(kConnectRetryMs)) return foundation_result::kResultStopped;
      continue;
    }
    if (result == protocol_result::kResultServerBusy || result == protocol_result::kResultServerBusyToo) {
      busyStep += kBusyStepSeconds;
      if (busyStep < kBusyLastStep) {
        if (!m_waits.Wait(static_cast<uint32_t>(std::min(busyStep, kBusyMaxWaitSeconds)) * 1000))
          return foundation_result::kResultStopped;
        continue;
      }
    }
    break;
  }
  if (result == 0) {
    StampBackupTime(uploads);
    if (!RecordInManifest(batch, uploads)) {
      // The files keep their states: the next run, which fetches the
      // servers' manifest, finds them deleted there.
      wxLogError(run_text::kManifestNotRecordedLog, static_cast<int>(batch.size()));
      batch.clear();
      return run_result::kResultManifestUnavailable;
    }
    const ThreadLogNull quiet;
    for (const auto& file : batch) {
      outcome.removed.push_back(file->GetPath());
      outcome.sent.push_back(SentFileChange{SplitDevicePath(file->GetPath()), static_cast<int64_t>(file->GetPrepareTime())});
    }
    batch.clear();
    return 0;
  }
  if (result == foundation_result::kResultStopped) return foundation_result::kResultStopped;
  if (result == protocol_result::kResultFileSizeRefused) {
    wxLogError(run_text::kDeleteRefused);
    m_manifest.Clear();
    return result;
  }
  wxLogError(run_text::kDeleteFailed);
  return result;
}

// --- Batches ----------------------------------------------------------------------------

int32_t SendFilesThread::RunBatchLoop() {
  for (;;) {
    BatchQueue::Taken taken = TakeNext();
    if (taken.kind == BatchQueue::Taken::kAhead) {
      StartLane(taken.number, std::move(taken.batch));
      continue;
    }
    if (taken.kind == BatchQueue::Taken::kEnd) {
      const int32_t recorded = FinishRecordings(0, true);
      if (recorded != 0) return recorded;
      Push(PipeCode::kSendFullSpeed);
      try {
        FilterLogUpdater updater;
        updater.PurgeOrphans();
      } catch (const FilterLogUpdaterException& e) {
        wxLogError("%s", e.GetMessage());
      } catch (const wxSQLite3Exception& e) {
        wxLogError(run_text::kPurgeError, e.GetMessage());
      }
      return RefusalResult();
    }
    if (Stopped()) {
      // A stop ends the stage as stopped, whatever the recordings under way
      // give: their rows are kept either way.
      static_cast<void>(FinishRecordings(0));
      return foundation_result::kResultStopped;
    }
    EncodedFileBatch batch;
    UploadAttempt laneAttempt;
    if (taken.kind == BatchQueue::Taken::kTurn) {
      if (!FinishLane(taken.number, batch, laneAttempt)) {
        static_cast<void>(FinishRecordings(0));
        return foundation_result::kResultStopped;
      }
    } else {
      batch = std::move(taken.batch);
    }
    std::unique_ptr<EncodedUploadBatch> uploads;
    const int32_t result = SendBatch(batch, uploads, laneAttempt.uploads ? &laneAttempt : nullptr);
    if (result != 0) {
      // The batches before keep their recordings, unless the stage was
      // stopped.
      const int32_t recorded = FinishRecordings(0);
      return result == foundation_result::kResultStopped || recorded == 0 ? result : recorded;
    }
    if (batch.empty()) continue;  // every file refused
    m_retries = 0;
    // At most two recordings under way: the batch before's and this one's.
    int32_t recorded = FinishRecordings(1);
    if (recorded != 0 || Stopped()) {
      // The servers hold this batch: its manifest rows go in all the same,
      // after those of the batches before, as a recording that a stop ends
      // leaves them, so both ends keep one hash; its file states stay as
      // they were.
      const int32_t before = FinishRecordings(0);
      if (recorded == 0) recorded = before;
      NB_INVARIANT(m_recordings.empty(), "a batch recorded on the stage's thread follows every recording before it");
      // The stage ends with the failure before or the stop: this batch's
      // own recording can't change that.
      static_cast<void>(RecordBatch(batch, *uploads));
      return recorded != 0 ? recorded : foundation_result::kResultStopped;
    }
    const int32_t started = StartRecording(std::move(batch), std::move(uploads));
    if (started != 0) return started;
  }
}

BatchQueue::Taken SendFilesThread::TakeNext() {
  // The seed writer links fragments on local devices: no lane would help.
  if (!m_seedWriter) return m_queue.Take();
  BatchQueue::Taken taken;
  taken.batch = m_queue.Pop();
  taken.kind = taken.batch.empty() ? BatchQueue::Taken::kEnd : BatchQueue::Taken::kBatch;
  return taken;
}

void SendFilesThread::StartLane(uint64_t number, EncodedFileBatch batch) {
  const UploadLane::Account account{m_user, m_password, m_machineId, m_userText};
  auto lane = std::make_unique<UploadLane>(m_connection, account, std::move(batch), m_broadcast, m_details);
  // One that can't start keeps its batch for its turn, sent then as any.
  static_cast<void>(lane->Start());
  m_lanes[number] = std::move(lane);
}

bool SendFilesThread::FinishLane(uint64_t number, EncodedFileBatch& batch, UploadAttempt& attempt) {
  const auto found = m_lanes.find(number);
  NB_INVARIANT(found != m_lanes.end(), "a turn of a batch handed ahead follows that batch");
  if (found == m_lanes.end()) return !Stopped();
  std::unique_ptr<UploadLane> lane = std::move(found->second);
  m_lanes.erase(found);
  if (lane->Started()) {
    lane->OpenTurn();
    WorkerThread* self = WorkerThread::This();
    const HANDLE stop = self ? self->GetStopEvent() : nullptr;
    for (;;) {
      if (Stopped()) {
        // Unconfirmed: the servers drop what the lane sent.
        lane->Delete();
        return false;
      }
      // Without a stop event of its own the stage looks again now and then.
      const HANDLE handles[2] = {lane->GetThreadHandle(), stop};
      const DWORD waited = WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, stop ? INFINITE : 100);
      if (waited == WAIT_OBJECT_0) break;
      if (waited != WAIT_OBJECT_0 + 1 && waited != WAIT_TIMEOUT) break;  // a failed wait: Wait below blocks
    }
    static_cast<void>(lane->Wait());
    lane->AddStatisticsTo(m_connection);
    attempt = lane->TakeAttempt();
  }
  batch = lane->TakeBatch();
  return true;
}

void SendFilesThread::EndLanes() {
  // All are asked first, so that they end side by side.
  for (const auto& lane : m_lanes) lane.second->RequestStop();
  m_lanes.clear();
}

int32_t SendFilesThread::StartRecording(EncodedFileBatch batch, std::unique_ptr<EncodedUploadBatch> uploads) {
  Recording* const before = m_recordings.empty() ? nullptr : m_recordings.back().get();
  auto recording = std::make_unique<Recording>(*this, std::move(batch), std::move(uploads), before);
  if (recording->Create() != wxTHREAD_NO_ERROR || recording->Run() != wxTHREAD_NO_ERROR) {
    // The batch is recorded here, as it would have been there, after the
    // batches before.
    const int32_t before = FinishRecordings(0);
    NB_INVARIANT(m_recordings.empty(), "a batch recorded on the stage's thread follows every recording before it");
    const int32_t here = recording->RecordHere();
    return before != 0 ? before : here;
  }
  m_recordings.push_back(std::move(recording));
  return 0;
}

void SendFilesThread::EndLettingGo(bool last) {
  if (!m_lettingGo) return;
  if (last && m_releases) {
    m_releases->Add(std::move(m_lettingGo));
    return;
  }
  m_lettingGo.reset();
}

int32_t SendFilesThread::FinishRecordings(size_t underWay, bool last) {
  int32_t failure = 0;
  while (m_recordings.size() > underWay) {
    const int32_t result = FinishOldestRecording(last);
    if (failure == 0) failure = result;
  }
  return failure;
}

int32_t SendFilesThread::FinishOldestRecording(bool last) {
  Recording& oldest = *m_recordings.front();
  WorkerThread* self = WorkerThread::This();
  const HANDLE stop = self ? self->GetStopEvent() : nullptr;
  const HANDLE recorded = oldest.RecordedEvent();
  bool done = false;
  for (;;) {
    if (IsCurrentThreadCancelled()) {
      for (const auto& recording : m_recordings) recording->RequestStop();
      break;
    }
    // Without a stop event of its own the stage looks again now and then.
    const HANDLE handles[2] = {recorded ? recorded : oldest.GetThreadHandle(), stop};
    const DWORD waited = WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, stop ? INFINITE : 100);
    if (waited == WAIT_OBJECT_0) {
      done = recorded != nullptr;
      break;
    }
    if (waited != WAIT_OBJECT_0 + 1 && waited != WAIT_TIMEOUT) break;  // a failed wait: Wait below blocks
  }
  int32_t result;
  if (done) {
    result = oldest.Result();
  } else {
    ExitCode code = nullptr;
    oldest.Wait(&code);
    result = ResultOf(code);
  }
  // The recording is past every wait for the one before it, which can go.
  // Within the run that one has long let go of its files; after the last
  // batch it may still be at it.
  EndLettingGo(last);
  m_lettingGo = std::move(m_recordings.front());
  m_recordings.pop_front();
  // The next recording may still wait for this one: it stays until then.
  if (last && m_recordings.empty()) EndLettingGo(true);
  return result;
}

int32_t SendFilesThread::SendBatch(EncodedFileBatch& batch, std::unique_ptr<EncodedUploadBatch>& out,
                                   UploadAttempt* first) {
  for (;;) {
    std::unique_ptr<EncodedUploadBatch> attempt;
    int64_t sent = 0;
    int32_t result;
    // A lane stopped without the stage made no attempt that counts: what
    // it counted is taken back, and the batch goes as if it never had.
    if (first && first->result == foundation_result::kResultStopped && !Stopped()) {
      if (m_broadcast && first->sent != 0)
        PushBroadcastMessage(*m_broadcast, std::make_unique<PipeMessage>(PipeCode::kSendProgress, -first->sent, 0));
      first = nullptr;
    }
    if (first) {
      // The lane's attempt, made while the batches before went.
      attempt = std::move(first->uploads);
      sent = first->sent;
      result = first->result;
    } else {
      // A flag left from an attempt that failed later says nothing of this one.
      for (const auto& file : batch) file->SetRejected(false);
      attempt = std::make_unique<EncodedUploadBatch>(batch);
      if (m_seedWriter) {
        result = m_seedWriter->WriteBatch(batch, &m_details, m_seedKey);
      } else {
        const LockedDetailMap details{m_details.map, m_details.lock};
        result = UploadBatch(m_connection, m_user, m_password, m_machineId, attempt->list, sent, m_broadcast,
                             &details, m_userText);
      }
    }
    first = nullptr;
    if (result == 0) {
      out = std::move(attempt);
      return 0;
    }
    if (Stopped()) return foundation_result::kResultStopped;
    if (m_seedWriter) return result;

    switch (result) {
      case protocol_result::kResultFileSizeRefused: {
        const size_t before = batch.size();
        batch.erase(std::remove_if(batch.begin(), batch.end(),
                                   [](const std::unique_ptr<EncodedFile>& file) { return file->IsRejected(); }),
                    batch.end());
        m_refusedFiles += static_cast<int32_t>(before - batch.size());
        if (batch.empty()) return 0;
        if (batch.size() < before) continue;
        // Refusing a file the batch does not hold would repeat forever:
        // the rule for other failures bounds it.
        wxLogError(run_text::kNoRefusedFile);
        break;
      }
      case run_result::kResultQuotaExceeded:
        wxLogError(run_text::kQuotaExceeded);
        return result;
      case run_result::kResultUpdateRequired:
        wxLogError(run_text::kUpgradeRequired);
        return result;
      case protocol_result::kResultCertificateRefused:
        wxLogError(run_text::kCertificates);
        return result;
      case protocol_result::kResultFragmentUnreadable:
      case run_result::kResultSeedWriteFailed:
      case run_result::kResultMobileNoAutomatic:
      case run_result::kResultMobileTooLarge:
      case run_result::kResultProtocolBroken:
      case protocol_result::kResultConnectionFailed:
        return result;
      default:
        break;
    }

    // The clients take back what the failed attempt counted.
    if (m_broadcast) PushBroadcastMessage(*m_broadcast, std::make_unique<PipeMessage>(PipeCode::kSendProgress, -sent, 0));
    ++m_retries;
    wxLogError(run_text::kSendError, static_cast<unsigned>(result));
    if (result == protocol_result::kResultReceiveFailed) continue;
    if (result == protocol_result::kResultUnexpectedReply && m_retries == 1) continue;
    if (m_retries >= kRetryLimit) {
      wxLogError(run_text::kGaveUp, m_retries);
      return result;
    }
    if (!m_waits.Wait(static_cast<uint32_t>(m_retries) * kRetryStepMs)) return foundation_result::kResultStopped;
  }
}

bool SendFilesThread::RecordInManifest(const EncodedFileBatch& batch, EncodedUploadBatch& uploads) {
  std::vector<ManifestPatch> patches;
  patches.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    patches.push_back(ManifestPatch{batch[i]->GetPath(), batch[i]->GetCrc(), uploads.uploads[i]->GetPatchInfo()});
  }
  // The hash follows the rows, in their transaction: AddPatches empties
  // it when a row did not go in, and a hash that was emptied or could not
  // be read stays so.
  const wxString next = NextManifestHash(m_manifest.GetManifestHash(), batch);
  return m_manifest.AddPatches(patches, &next);
}

int32_t SendFilesThread::RefusalResult() const {
  // The rest went on, but a run that left files out is no success: the
  // servers' own code names it.
  if (m_refusedFiles > 0) {
    wxLogError(run_text::kFilesRefusedLog, static_cast<int>(m_refusedFiles));
    return protocol_result::kResultFileSizeRefused;
  }
  if (m_badPatchFiles > 0) {
    wxLogError(run_text::kBadPatchesLog, static_cast<int>(m_badPatchFiles));
    return protocol_result::kResultBadPatch;
  }
  return 0;
}

bool SendFilesThread::StopAsked() const { return Stopped() || GetState() == Cancelled; }

int32_t SendFilesThread::RecordBatch(EncodedFileBatch& batch, EncodedUploadBatch& uploads) {
  Outcome outcome;
  const int32_t result = RecordManifestPart(batch, uploads, outcome);
  return result != 0 ? result : RecordStatesPart(outcome);
}

int32_t SendFilesThread::RecordManifestPart(EncodedFileBatch& batch, EncodedUploadBatch& uploads, Outcome& outcome) {
  Push(PipeCode::kRecordingStarted);
  StampBackupTime(uploads);
  if (!RecordInManifest(batch, uploads)) {
    // The servers hold the batch, this machine's manifest does not: the
    // hash, emptied or left behind, makes the next run fetch theirs. Its
    // files keep their states, so they are looked at again then.
    wxLogError(run_text::kManifestNotRecordedLog, static_cast<int>(batch.size()));
    Push(PipeCode::kRecordingEnded);
    return run_result::kResultManifestUnavailable;
  }

  BackupTimeHashMap hashes;
  const bool keepHashes = GetSaveBackupTimeHashes();
  // Each file's device path asks for its volume and its drive: one look at
  // the system's volumes and at the drive map serves the whole batch.
  platform::VolumeLookupScope lookups;
  platform::DriveMapScope drives;
  const int64_t recovered = FilterHandler::GetLastRecoveryStart();
  for (size_t i = 0; i < batch.size(); ++i) {
    EncodedFile& file = *batch[i];
    const PatchInfo& patch = uploads.uploads[i]->GetPatchInfo();
    const wxString& path = file.GetPath();
    const SentFileChange change{SplitDevicePath(path), static_cast<int64_t>(file.GetPrepareTime())};
    // The service's own files and network paths have no file states.
    const bool keepsState = !IsInternalFile(path) && IsNotUncPath(path);
    if (file.IsRejected()) {
      // The servers hold the version without data: the file goes whole
      // next time, and what the journal says of it up to now is moot.
      ++m_badPatchFiles;
      if (keepsState) outcome.toResend.push_back(path);
      outcome.sent.push_back(change);
    } else {
      if (keepsState) {
        // A recovery of the file states that began after the file was read
        // passed over it (it was not backed up then): what changed while
        // the monitor was away may be missing from what was read. The
        // servers keep the version; the file goes again next time.
        if (change.timestamp < recovered) outcome.toResend.push_back(path);
        else outcome.backedUp.emplace_back(path, static_cast<int64_t>(patch.GetBackupTime()));
        outcome.sent.push_back(change);
      }
      if (file.HasSignature() && file.GetSignatureHeader()) {
        RdiffSignatureHeader header = *file.GetSignatureHeader();
        FillSignatureHeader(header, patch);
        // The page map goes in with the signature it belongs to, or the old
        // one goes: never a map beside a signature of other content.
        // A signature not saved only costs the next run a whole file.
        static_cast<void>(
            SaveRdiffSignature(m_signatureStore, path, header, file.TakeSignatureStream(), file.GetPageMap()));
      }
      if (keepHashes && !file.GetBackupHash().empty()) {
        hashes[path] = BackupTimeHash{static_cast<int64_t>(patch.GetBackupTime()), file.GetBackupHash()};
      }
    }
    if (StopAsked()) return foundation_result::kResultStopped;
  }

  if (!hashes.empty()) {
    BackupTimeHashStore store;
    // The hashes only serve the checks of a restore: the batch is
    // recorded without them.
    static_cast<void>(store.AddHashes(hashes));
  }
  return 0;
}

int32_t SendFilesThread::RecordStatesPart(const Outcome& outcome) {
  bool recorded = true;
  if (!outcome.backedUp.empty())
    recorded = m_stateStore.SetFileStatesAndPatchTimes(outcome.backedUp, FileStateStore::kStateBackedUp);
  if (!outcome.toResend.empty())
    recorded = m_stateStore.SetFileStates(outcome.toResend, FileStateStore::kStateToSend, true) && recorded;
  // Files whose states did not change go again next time; their journal
  // entries up to now are moot either way.
  ClearJournal(outcome);
  Push(PipeCode::kRecordingEnded);
  if (!recorded) {
    wxLogError(run_text::kStatesNotRecordedLog, static_cast<int>(outcome.backedUp.size() + outcome.toResend.size()));
    return run_result::kResultStateDatabaseFailed;
  }
  return 0;
}

void SendFilesThread::ClearJournal(const Outcome& outcome) {
  if (outcome.sent.empty()) return;
  try {
    FilterLogUpdater updater;
    updater.ClearSentChanges(outcome.sent);
  } catch (const FilterLogUpdaterException& e) {
    wxLogError("%s", e.GetMessage());
  } catch (const wxSQLite3Exception& e) {
    wxLogError(run_text::kClearChangesError, e.GetMessage());
  }
}

std::function<std::unique_ptr<WorkerThread>(BatchQueue&)> MakeSendStageFactory(
    ServerConnection& connection, SqliteManifest& manifest, BroadcastQueue* broadcast, RunDetails& details,
    SeedWriter* seedWriter, const BlowfishKeySchedule* seedKey, SendStageWaits* waits, FileReleases* releases) {
  return [&connection, &manifest, broadcast, &details, seedWriter, seedKey, waits, releases](BatchQueue& queue) {
    // The pipeline takes a created thread and runs it beside the prepare
    // stage; a thread that can't be made gives none.
    auto stage = std::make_unique<SendFilesThread>(connection, queue, manifest, broadcast, details, seedWriter,
                                                   seedKey, waits, releases);
    if (stage->Create() != wxTHREAD_NO_ERROR) return std::unique_ptr<WorkerThread>();
    return std::unique_ptr<WorkerThread>(std::move(stage));
  };
}
