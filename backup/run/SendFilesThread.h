// The send stage of a backup run: the consumer half of the run's pipeline.
//
// It takes the batches the prepare stage encoded, one after another, from
// the batch queue, uploads each (or hands it to the seed writer when the
// run seeds to local devices) and records what the servers now hold: the
// manifest and its running hash, the file states, the rdiff signatures, the
// backup-time hashes and the change journal. Before the first batch it
// tells the servers which files were deleted since the last run.
//
// Recording a batch writes the manifest's rows first and advances the
// running hash only over rows that went in: a hash that matches the
// servers' then always stands for rows the manifest really holds. Should
// the rows fail, or the process end between the two steps, the hash
// differs from the servers' and the next run fetches their manifest.
//
// A confirmed batch is recorded on a thread of its own while the next ones
// upload, in two parts: the manifest's rows with the hash (and the
// signatures and backup-time hashes), then the file states and the
// journal. Each part of a batch follows the same part of the batch before,
// so one batch's file states go in while the next one's manifest rows do;
// the manifest is never behind the file states, as when a stop ends a
// recording between its parts. At most two recordings are under way, and
// the stage ends only after the last. A stop of the stage stops the
// recordings too (a manifest part still ends: its batch is the servers').
// Letting go of a recorded batch's files happens after its recording, on
// its thread; the last batches' may outlast the stage (FileReleases).
//
// The stage's result: 0 when every batch went and was recorded; the
// servers' code when they refused files (5) or objects as bad patches (14),
// which the stage leaves out and goes on without, so that a run that left
// files out never reads as a success; -22 when the manifest, and -3 when the
// file states, could not record what the servers took (a full data folder,
// say): the stage stops there, as nothing more it sends could be recorded;
// otherwise the failure that ended it.
//
// A batch the prepare stage hands over ahead of its turn (a large file it
// had ready early) goes up on a lane of its own (UploadLane: a second data
// connection) while the batches before it go on the run's connection. At
// its turn the servers have confirmed every batch before it; only then
// does the lane confirm it, so the servers commit and the stage records
// the batches in the run's order. The lane's outcome is the batch's first
// attempt: a failure goes on from there under the rules below, on the run's
// connection, as a failure on it would have; a stop or a failure of the
// stage ends the lanes unconfirmed.
//
// Failed uploads are retried after waits that rise by 30 s per failure (the
// 15th failure of a batch ends the stage); deletion requests after 5 s when
// the servers can't be reached and 5, 10, 15 ... s (at most 60) when they
// are busy. Every wait goes through SendStageWaits, which a test replaces,
// and ends early on a stop request.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "backup/run/BatchQueue.h"
#include "backup/run/RunDetails.h"
#include "backup/run/RunResults.h"
#include "backup/run/UploadLane.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/WorkerThread.h"
#include "common/state/FileStateStore.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class BlowfishKeySchedule;
class BroadcastQueue;
class SeedWriter;
class ServerConnection;
class SqliteManifest;
struct EncodedUploadBatch;

// The stage's waits between attempts.
class SendStageWaits {
 public:
  virtual ~SendStageWaits() = default;
  // Waits the time; false as soon as the calling worker is asked to stop.
  [[nodiscard]] virtual bool Wait(uint32_t milliseconds) = 0;
};
// InterruptibleSleep.
SendStageWaits& DefaultSendStageWaits();

// The threads that may still be letting go of a run's last batches when its
// send stage ends: the system takes a while to drop a large file's fragment
// files (some tenths of a second for a few GB), which the run's end need
// not wait for. The run waits for them once its end is reported; the
// destructor waits for what is left.
class FileReleases {
 public:
  FileReleases() = default;
  ~FileReleases();
  FileReleases(const FileReleases&) = delete;
  FileReleases& operator=(const FileReleases&) = delete;

  // Takes a thread that is letting go of files; threads given before that
  // have ended are let go of now.
  void Add(std::unique_ptr<WorkerThread> thread);
  // Waits for every thread given and ends it.
  void Wait();

 private:
  std::mutex m_lock;
  std::vector<std::unique_ptr<WorkerThread>> m_threads;
};

class SendFilesThread : public WorkerThread {
 public:
  // Failures that end the stage at once, and how often a batch may fail.
  static constexpr int32_t kRetryLimit = 15;
  static constexpr uint32_t kRetryStepMs = 30000;
  // Deletion requests per upload.
  static constexpr size_t kDeletionBatchSize = 50000;
  // The data hash of a deletion: the SHA-1 of no data.
  static constexpr const char* kDeletionHash = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

  // Everything is the caller's and outlives the thread; the broadcast
  // queue, the seed writer (null: upload) and the seed key may be null.
  // Without waits the stage sleeps for real (DefaultSendStageWaits).
  // With releases the stage leaves its last batches' letting go to them
  // when it ends; without, it waits for it.
  SendFilesThread(ServerConnection& connection, BatchQueue& queue, SqliteManifest& manifest, BroadcastQueue* broadcast,
                  RunDetails& details, SeedWriter* seedWriter, const BlowfishKeySchedule* seedKey,
                  SendStageWaits* waits = nullptr, FileReleases* releases = nullptr);
  ~SendFilesThread() override;

  // The result of an ended stage from its thread's exit code.
  [[nodiscard]] static int32_t ResultOf(ExitCode code) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(code));
  }

  // The stage on the calling thread (Entry runs it): 0 when every batch was
  // recorded or the queue ended, foundation_result::kResultStopped on a stop request, else the
  // failure that ended it.
  [[nodiscard]] int32_t RunStage();

 protected:
  ExitCode Entry() override;

 private:
  // What one list of recorded files asks of the file states and the
  // journal.
  struct Outcome;
  // The recording of one uploaded batch on its own thread.
  class Recording;

  void Push(int32_t code);
  // True once this thread or the stage was asked to stop: a recording on
  // its own thread hears of the stage's stop at once, not only when the
  // stage passes it on.
  bool StopAsked() const;
  [[nodiscard]] int32_t RunDeletionPass();
  // Uploads the deletions gathered so far with the deletion pass's retries
  // and records them; empties the batch.
  [[nodiscard]] int32_t UploadDeletions(EncodedFileBatch& batch, Outcome& outcome);
  [[nodiscard]] int32_t RunBatchLoop();
  // The next batch, batch ahead of its turn or turn for the loop; a
  // seeding run takes its batches in their turn only.
  BatchQueue::Taken TakeNext();
  // Starts the batch's upload on a lane of its own; one that can't start
  // keeps the batch for its turn.
  void StartLane(uint64_t number, EncodedFileBatch batch);
  // At the batch's turn: lets its lane confirm it and waits for the lane's
  // end; the batch and the lane's attempt come back (no attempt when the
  // lane never started). False when the stage was asked to stop meanwhile:
  // the lane is stopped unconfirmed.
  [[nodiscard]] bool FinishLane(uint64_t number, EncodedFileBatch& batch, UploadAttempt& attempt);
  // Stops every lane still under way: their batches are never confirmed.
  void EndLanes();
  // Sends one batch until the servers confirm it (its adapters in
  // `uploads`), it is taken apart or given up; a lane's attempt, when
  // given, is taken as the first.
  [[nodiscard]] int32_t SendBatch(EncodedFileBatch& batch, std::unique_ptr<EncodedUploadBatch>& uploads,
                                  UploadAttempt* first = nullptr);
  // Both parts of recording, one after the other.
  [[nodiscard]] int32_t RecordBatch(EncodedFileBatch& batch, EncodedUploadBatch& uploads);
  // The manifest's rows and hash, the signatures and the backup-time
  // hashes; gathers what the file states and the journal take.
  [[nodiscard]] int32_t RecordManifestPart(EncodedFileBatch& batch, EncodedUploadBatch& uploads, Outcome& outcome);
  // The file states and the journal.
  [[nodiscard]] int32_t RecordStatesPart(const Outcome& outcome);
  // Starts recording the batch on its own thread after the recordings under
  // way (on this one when no thread can be made: then those end first and
  // its result comes at once).
  [[nodiscard]] int32_t StartRecording(EncodedFileBatch batch, std::unique_ptr<EncodedUploadBatch> uploads);
  // Waits until at most `underWay` recordings are under way, the oldest
  // ending first, and gives the first failure among those that ended; a
  // stop of the stage meanwhile stops them all. After the stage's last
  // batch the letting go goes to the releases (when there are) rather than
  // waited for.
  [[nodiscard]] int32_t FinishRecordings(size_t underWay, bool last = false);
  [[nodiscard]] int32_t FinishOldestRecording(bool last);
  // The recording thread that lets go of its batch, to the releases or
  // ended here.
  void EndLettingGo(bool last);
  // The manifest's rows, then the hash over them; false unless every row
  // went in.
  [[nodiscard]] bool RecordInManifest(const EncodedFileBatch& batch, EncodedUploadBatch& uploads);
  // The end of a stage that sent every batch: 0, or the servers' code for
  // the files they refused (5 before 14), logged with their number.
  [[nodiscard]] int32_t RefusalResult() const;
  // Clears the files' journal operations up to their times.
  static void ClearJournal(const Outcome& outcome);

  ServerConnection& m_connection;
  BatchQueue& m_queue;
  SqliteManifest& m_manifest;
  BroadcastQueue* m_broadcast;
  RunDetails& m_details;
  SeedWriter* m_seedWriter;
  const BlowfishKeySchedule* m_seedKey;
  SendStageWaits& m_waits;
  FileReleases* m_releases;
  // Stores the signatures; the stage's run keeps a second one for states.
  FileStateStore m_signatureStore;
  FileStateStore m_stateStore;

  wxString m_user;
  MemoryBuffer m_password;
  wxString m_machineId;
  wxString m_userText;
  int32_t m_retries = 0;
  // Files the servers refused (5: left out of their batch) and files whose
  // object they refused as a bad patch (14: a version without data), in
  // this stage; the recordings count the latter on their threads.
  int32_t m_refusedFiles = 0;
  std::atomic<int32_t> m_badPatchFiles{0};
  // Last, so that they end before the members they use go: the recordings
  // under way (the oldest first), and the one before them while it lets go
  // of its batch.
  std::unique_ptr<Recording> m_lettingGo;
  std::deque<std::unique_ptr<Recording>> m_recordings;
  // The batches under way ahead of their turn, by the queue's numbers.
  std::map<uint64_t, std::unique_ptr<UploadLane>> m_lanes;
};

// The factory of the run's pipeline for this run's send stage.
std::function<std::unique_ptr<WorkerThread>(BatchQueue&)> MakeSendStageFactory(
    ServerConnection& connection, SqliteManifest& manifest, BroadcastQueue* broadcast, RunDetails& details,
    SeedWriter* seedWriter, const BlowfishKeySchedule* seedKey, SendStageWaits* waits = nullptr,
    FileReleases* releases = nullptr);
