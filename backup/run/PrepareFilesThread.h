// The prepare stage of a backup run: encodes the run's chosen files into
// EncodedFile objects and hands them to the send stage in batches through
// the BatchQueue.
//
// Batches hold at most 20 MiB of source data (200 MiB when the run seeds to
// local devices) and 500 files. They are filled largest file first: each
// batch starts with the largest file that fits the budget and takes the
// largest remaining file that fits what is left, so big and small files mix
// and few batches run short. Files larger than the budget follow, one batch
// each. The service's own files end the run, in its last batch: the
// configuration "conf.dat" and the program log (sent as "client.log"),
// zlib-compressed, and the backup-set map "simple.map" as it is; none of
// them is encrypted, so the restore side can read them without the user's
// key (nothing secret is kept in either).
//
// Each file goes whole or as a patch of its changed 4096-byte pages: a file
// the servers already hold (state 1) follows the change journal; a file to
// send (state 0) goes whole when it is local, else after a comparison with
// its stored signature. The change journal is brought up to date (a pass
// over the change monitor's log) before a file that follows it is read, so
// that it holds every change up to that moment. A file that goes whole
// needs no journal to be read: the pass that covers it runs once its batch
// is filled and before the batch is handed over, so every change made to
// its files before they were read is in the journal when the send stage
// clears their changes up to their prepare times, as a pass before each of
// them would have left it; a batch of small new files then costs one pass
// rather than one per file. A file's failure never stops the stage: it is
// counted, the first ten of each kind are logged, its record is marked as
// neither encoded nor counted among what the run backed up, and the stage
// goes on.
//
// A small local file that goes whole (below the size the encoder spreads
// over threads of its own; most of a first backup) is encoded on one of the
// stage's threads (WholeFilePool, one for each processor but this one's, at
// least three and at most six), eight files for each in flight at most,
// while this thread looks up, opens and decides the next ones. Each is
// finished here in the batch's order (its detail, count, log line and place
// in the batch), and a file that goes otherwise waits until those before it
// are finished, so batches are exactly what they would be file by file. A
// batch is handed over once its last pooled files are finished, while the
// next batch is already being opened, so that the threads do not run dry at
// every batch's end. Each of these files' start goes out as it is finished;
// their prepared bytes and their ends go out summed, at most every 50 ms and
// before anything else the stage reports. A seeding run encodes every file
// on this thread.
//
// The largest file above the budget, when it is a local file to send whole,
// is opened first of all and encoded on a thread of its own while this
// thread fills the batches by size: its batch still follows theirs, and it
// is finished in its turn (progress, detail, count, log line), as if it had
// been encoded then; the send stage meanwhile sends the small files, so the
// largest encoding no longer waits for them.
//
// The stage's result: -22 without a manifest; -9 when asked to stop;
// otherwise -15 when a file was locked, -31 when an encrypted file was met
// with EFS support off, -16 when a file failed to open, 0 when every file
// was prepared, else the failure code that the fewest files had (the fewest,
// not the most: a rare failure names the run; among equal counts the
// smaller code).
#pragma once

#include "backup/run/BatchQueue.h"
#include "backup/vss/VssSession.h"
#include "backup/run/RunDetails.h"
#include "backup/run/RunFileLists.h"
#include "backup/run/RunResults.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/FileLocations.h"
#include "common/state/SqliteManifest.h"
#include "platform/files.h"
#include "platform/rs.h"

#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

class AesKeySchedule;
class BlowfishKeySchedule;
class BroadcastQueue;
class ChangesDatabase;
class FileStateStore;
class PageMap;
class PatchInfo;
class WholeFilePool;
class wxInputStream;

namespace prepare_detail {
// Whether the largest file above the budget is encoded ahead of its turn
// (on by default; tests compare the two).
void SetEncodingAhead(bool on);
// The files handed to a thread of their own so far, in this process.
int64_t FilesEncodedAhead();
}  // namespace prepare_detail

// Live path of a file the run reads elsewhere (a shadow copy's component
// file) -> the path to read.
typedef std::map<wxString, wxString> ComponentFileMap;

// Source bytes per batch.
constexpr int64_t kPrepareBatchBudget = 20971520;
constexpr int64_t kPrepareSeedBatchBudget = 209715200;
constexpr size_t kPrepareBatchFiles = 500;

// The names the service's own files are stored under.
constexpr const wchar_t* kInternalConfigName = L"conf.dat";
constexpr const wchar_t* kInternalLogName = L"client.log";
constexpr const wchar_t* kInternalSetMapName = L"simple.map";
constexpr const wchar_t* kInternalBackupComponentsName = L"VSS\\BackupComponents.xml";
constexpr const wchar_t* kInternalWriterMetadataFormat = L"VSS\\%s\\WriterMetadata.xml";

class PrepareFilesThread : public WorkerThread {
 public:
  // Everything but the list, the queue and the details may be null or
  // empty. seedTempDirs: the temporary directories on the seed devices
  // when the run seeds to local devices (the fragment files are made there
  // and the bigger budget applies); null otherwise. writerInfo: the run's
  // snapshot (files are read from it and stamped with its time, and its
  // documents go with the component files); none without one.
  PrepareFilesThread(PrepareList& files, BatchQueue& queue, RunDetails& details, const BlowfishKeySchedule* blowfish,
                     const AesKeySchedule* aes, BroadcastQueue* broadcast, ComponentFileMap componentFiles,
                     const TempDirList* seedTempDirs, std::unique_ptr<VssWriterInfo> writerInfo = nullptr);
  ~PrepareFilesThread() override;

  // Counters of the run so far (read after the thread ended).
  int32_t LockedFiles() const { return m_lockedCount; }
  int32_t FailedOpens() const { return m_failedOpenCount; }
  int32_t FailedPrepares() const { return m_failedPrepareCount; }

 protected:
  ExitCode Entry() override;

 private:
  [[nodiscard]] int32_t PrepareAll();
  [[nodiscard]] int32_t Result() const;

  // Ahead: the file is the one encoded while the batches by size fill
  // (m_ahead tells what came of it); it goes to its own thread when it is
  // to be encoded whole on one, and is otherwise left for its turn unless
  // it failed before any encoding.
  void PrepareFile(const wxString& path, bool ahead = false);
  // The largest file above the budget started on its own thread, when it
  // may be.
  void StartAhead(int64_t budget);
  // The states of every file of the list, read in bulk before the first
  // is prepared, so that the stage does not wait for the state database
  // while the send stage records its batches: a pass only ever turns a
  // file to send, so a file read to send stays so. Only the names of the
  // others are kept, and their states are read again when asked for. When
  // a read fails every file is asked for alone.
  void ReadAllStates();
  // The newest manifest lines of a batch's files, read for all of them at
  // once before the first is prepared; each is taken once. A file without
  // one (the read failed, or a journal pass dropped them) is asked for
  // alone.
  void ReadAhead(const std::vector<wxString>& paths);
  void ForgetReadAhead();
  std::unique_ptr<PatchInfo> NewestLine(const wxString& path, int32_t* recordSum);
  [[nodiscard]] int32_t FileState(const wxString& path);
  // Hands the current batch over, after the journal pass that its files
  // read without one are owed.
  void PushBatch(bool passOwed);
  // The batch being filled is complete: it is handed over once the files
  // it gave the pool are finished, which may be after the next batch's
  // first files are opened. PushFinishedBatches hands over those whose
  // files are all finished.
  void EndBatch();
  void PushFinishedBatches();
  // The large file encoded ahead, once finished, goes over in a batch of
  // its own ahead of its turn, so that its upload overlaps the small
  // batches; its turn is marked when the run reaches it.
  void HandOverAhead();
  // Encodes one opened file whose attributes and state were read; the
  // outcome code, `out` set on success.
  [[nodiscard]] int32_t EncodeOpenedFile(const wxString& path, HANDLE handle,
                                         const WIN32_FILE_ATTRIBUTE_DATA& attributes, int32_t state, bool efsExport,
                                         uint64_t prepareTime, const PatchInfo* previous, uint32_t* crc,
                                         std::unique_ptr<EncodedFile>& out);
  // A file that would not open (`error`): whether it goes on as its raw
  // encrypted export. Otherwise it is recorded as it is (gone, locked, not
  // opened, or encrypted where that can't be read) and the caller leaves it.
  bool OpensAsEncryptedExport(const wxString& path, const wxString& readPath, bool snapshotRead, DWORD error);
  // What follows a file's encoding: its detail and the queue on success,
  // the failure's count and log line otherwise. took: the milliseconds the
  // file took. holdClear: the message that no file is under way waits for
  // SendHeldProgress.
  void FinishFile(const wxString& path, int32_t outcome, std::unique_ptr<EncodedFile> encoded, int64_t took,
                  bool holdClear = false);
  // The prepared bytes of the small pooled files finished since the last
  // time, as one message, and the end of the last of them.
  void SendHeldProgress();
  // Files handed to the pool, finished in the order they were handed over:
  // those done so far, or (settling) every one, so that nothing of a later
  // file comes before them. A stop drops them with their fragments.
  void FinishPooled();
  void SettlePooled();
  // Finishes the oldest pooled file, waiting for it or only when done;
  // false when there was none (or the wait ended in a stop, which stops
  // the pool).
  [[nodiscard]] bool FinishPooledJob(bool wait);
  [[nodiscard]] bool FinishPooledJob(WholeFilePool& pool, bool wait);
  // The changed pages of a file against its stored signature; false when
  // it has no usable signature. length: the file's length as read. Within a
  // block whose digest changed, the signature's page map narrows the pages
  // to those that differ; without one, every page of the block counts and
  // the map of the file as read is made instead. `map` is the map the
  // patch of these pages starts from (null when none could be had).
  [[nodiscard]] bool FindChangedBlocks(const wxString& path, HANDLE handle, std::set<int64_t>& pages, int64_t& length,
                                       std::unique_ptr<PageMap>& map);
  static void AddChangedRange(std::set<int64_t>& pages, int64_t start, int64_t end);

  void PrepareInternalFile(const wxString& name, const wxString& source);
  void PrepareInternalText(const wxString& name, const wxString& text);
  // Compresses the stream into a temporary file and encodes that.
  void CompressAndEncode(const wxString& name, wxInputStream& in);
  void EncodeInternalFile(const wxString& name, const wxString& path);

  // The detail record of the file, changed under the details' lock. False
  // when the file has no record: PrepareFile looks first, so the changes
  // after it need not look again.
  template <typename Change>
  bool ChangeDetail(const wxString& path, Change change);
  void Broadcast(int32_t code);
  void Broadcast(int32_t code, int64_t value64);
  void Broadcast(int32_t code, const wxString& text);
  // The CRC register at the start of the file's next record line.
  static void StartCrc(const wxString& path, const PatchInfo* previous, int32_t recordSum, uint32_t* crc);

  PrepareList& m_files;
  BatchQueue& m_queue;
  RunDetails& m_details;
  const BlowfishKeySchedule* m_blowfish;
  const AesKeySchedule* m_aes;
  BroadcastQueue* m_broadcast;
  ComponentFileMap m_componentFiles;
  bool m_seeding;
  TempDirList m_seedTempDirs;
  std::unique_ptr<VssWriterInfo> m_writerInfo;

  rs_handle* m_coder = nullptr;
  // The threads that encode the small files going whole; null when the
  // run seeds or no thread could be had.
  std::unique_ptr<WholeFilePool> m_pool;
  // The thread of the largest file, encoded ahead of its turn.
  std::unique_ptr<WholeFilePool> m_aheadPool;
  enum class Ahead {
    kNone,      // no file is ahead
    kEncoding,  // handed to m_aheadPool
    kFinished,  // failed before any encoding: nothing is left to do
    kLeft,      // not for its own thread after all: prepared in its turn
    kHandedAhead,  // encoded, and its batch handed over ahead of its turn
  };
  Ahead m_ahead = Ahead::kNone;
  // The number of the batch handed over ahead, whose turn is marked when
  // the file's place in the run comes.
  uint64_t m_aheadNumber = 0;
  size_t m_aheadFile = PrepareList::npos;  // its place in the list
  SqliteManifestRef m_manifest;
  std::unique_ptr<FileStateStore> m_fileStates;
  std::unique_ptr<ChangesDatabase> m_journal;
  struct KnownLine {
    std::unique_ptr<PatchInfo> line;  // null: the manifest has none
    int32_t recordSum = 0;
  };
  std::map<wxString, KnownLine> m_knownLines;
  bool m_statesRead = false;
  CompactPathSet m_notToSend;
  // Files handed to m_pool and finished so far, and the batches that ended
  // and wait for their last pooled files (the files handed over before the
  // end), oldest first.
  size_t m_pooledInFlight = 0;
  uint64_t m_pooledSubmitted = 0;
  uint64_t m_pooledFinished = 0;
  struct BatchEnd {
    uint64_t pooledBefore = 0;
    bool passOwed = false;
  };
  std::deque<BatchEnd> m_batchEnds;
  // What the small pooled files reported and is not yet sent.
  int64_t m_progressSent = 0;
  int64_t m_heldBytes = 0;
  int32_t m_heldMilliseconds = 0;
  bool m_progressHeld = false;
  bool m_clearHeld = false;

  int32_t m_lockedCount = 0;
  int32_t m_failedOpenCount = 0;
  int32_t m_badTypeCount = 0;
  int32_t m_failedPrepareCount = 0;
  std::map<int32_t, int32_t> m_failureCounts;
  bool m_fileLocked = false;
  bool m_openFailed = false;
  bool m_encryptedMet = false;
  // A file of the current batch was read from a live volume after the last
  // journal pass without one of its own.
  bool m_journalPassOwed = false;
};
