// The few threads on which the prepare stage encodes its small whole files.
//
// The prepare stage opens each file, decides how it goes and records the
// outcome itself, file after file; only the encoding of a small file that
// goes whole (EncodeWholeFile on one stream) is handed here. Each thread
// has its own Reed-Solomon coder (a coder belongs to one thread); the key
// schedules are only read. The progress an encoding reports is kept with
// its job instead of going out, so the stage sends it in the files' order,
// between the file's own start and end messages, as when it encoded the
// file itself.
//
// Jobs are taken back in the order they were given, each once it is done.
// The threads are workers of their own: a stop of the pool reaches an
// encoding under way as the stop request its encoder looks for, so it ends
// and takes its fragments with it; jobs not begun are dropped unencoded.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "common/foundation/WorkerThread.h"
#include "common/transport/PipeMessage.h"
#include "platform/files.h"

#include <wx/string.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class AesKeySchedule;
class BlowfishKeySchedule;

class WholeFilePool {
 public:
  struct Job {
    Job() = default;
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Given: the file's path, its open handle (the job's; closed once the
    // file is encoded), its attributes, its prepare time and the record
    // sum's register as the encoder starts it.
    wxString path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    uint64_t prepareTime = 0;
    uint32_t crc = 0;
    // The milliseconds the stage spent on the file before handing it over.
    int64_t openMilliseconds = 0;

    // Back: the encoder's outcome, the encoded file on success, the
    // progress it reported and the milliseconds it took.
    int32_t outcome = 0;
    std::unique_ptr<EncodedFile> encoded;
    std::vector<std::unique_ptr<PipeMessageBase>> progress;
    int64_t encodeMilliseconds = 0;
    bool done = false;
  };

  // Starts `threads` threads; Started() tells whether any did. With
  // `keepProgress` off the encoders report no progress.
  WholeFilePool(size_t threads, const BlowfishKeySchedule* blowfish, const AesKeySchedule* aes, bool keepProgress);
  // Stops the threads; the jobs still held go with their fragments.
  ~WholeFilePool();
  WholeFilePool(const WholeFilePool&) = delete;
  WholeFilePool& operator=(const WholeFilePool&) = delete;

  bool Started() const { return !m_threads.empty(); }
  size_t Threads() const { return m_threads.size(); }
  // The jobs given and not yet taken back.
  size_t Pending() const;

  void Submit(std::unique_ptr<Job> job);
  // The oldest job given, once it is done; without waiting, null when it is
  // not done yet (or there is none).
  std::unique_ptr<Job> TakeDone();
  // The oldest job given, waiting until it is done; null when there is none
  // or when `stopRequested` (asked every few milliseconds while waiting)
  // turned true first.
  std::unique_ptr<Job> TakeOldest(const std::function<bool()>& stopRequested);
  // Ends every encoding under way and drops every job; the pool takes no
  // more.
  void Stop();

 private:
  class Encoder;
  friend class Encoder;

  // On an encoder's thread: the next job not begun, null once stopped.
  Job* NextJob(WorkerThread& thread);
  void Finished(Job& job);

  const BlowfishKeySchedule* m_blowfish;
  const AesKeySchedule* m_aes;
  bool m_keepProgress;

  mutable std::mutex m_lock;
  std::condition_variable m_jobGiven;
  std::condition_variable m_jobDone;
  // In the order given; the first m_begun have been taken by a thread.
  std::deque<std::unique_ptr<Job>> m_jobs;
  size_t m_begun = 0;
  bool m_stopping = false;
  std::vector<std::unique_ptr<Encoder>> m_threads;
};
