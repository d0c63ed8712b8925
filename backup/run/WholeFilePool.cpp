/*
 * Encodes files on several threads and gives the results back in the order the jobs came in. All
 * jobs sit in one deque under m_lock: Submit appends, NextJob hands a thread the job at m_begun,
 * and TakeDone or TakeOldest remove the front one once Finished has marked it. The encoding itself
 * runs without the lock, on a job that stays in the deque meanwhile.
 */
#include "backup/run/WholeFilePool.h"

#include "backup/encoding/EncodeWholeFile.h"
#include "common/foundation/DataHelpers.h"
#include "common/transport/PipeThread.h"
#include "platform/rs.h"

#include <chrono>
#include <utility>

namespace {

// How often a wait for a job looks at the caller's stop request.
constexpr auto kStopPoll = std::chrono::milliseconds(10);

}  // namespace

// Closes the file of a job dropped before its encoding; an encoded job's handle was already reset,
// so it isn't closed twice.
WholeFilePool::Job::~Job() {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

class WholeFilePool::Encoder : public WorkerThread {
 public:
  explicit Encoder(WholeFilePool& pool) : m_pool(pool), m_coder(rs_init(9, 3, 4608)) {}
  ~Encoder() override {
    if (IsAlive()) Delete();
    if (m_coder) rs_free(m_coder);
  }

 protected:
  ExitCode Entry() override {
    // The encoder's progress goes here and is taken out after each file.
    BroadcastQueue progress;
    while (Job* job = m_pool.NextJob(*this)) {
      const int64_t started = GetTimeMilliseconds();
      job->outcome = EncodeWholeFile(m_coder, job->path, job->handle, job->attributes, m_pool.m_blowfish,
                                     m_pool.m_aes, &job->prepareTime, m_pool.m_keepProgress ? &progress : nullptr,
                                     &job->crc, job->encoded, nullptr);
      CloseHandle(job->handle);
      job->handle = INVALID_HANDLE_VALUE;
      job->encodeMilliseconds = GetTimeMilliseconds() - started;
      while (std::unique_ptr<PipeMessageBase> message = progress.Pop()) job->progress.push_back(std::move(message));
      // From here on the caller may take the job and destroy it, so the thread must not touch it
      // again.
      m_pool.Finished(*job);
    }
    return nullptr;
  }

 private:
  WholeFilePool& m_pool;
  rs_handle* m_coder;
};

WholeFilePool::WholeFilePool(size_t threads, const BlowfishKeySchedule* blowfish, const AesKeySchedule* aes,
                             bool keepProgress)
    : m_blowfish(blowfish), m_aes(aes), m_keepProgress(keepProgress) {
  for (size_t i = 0; i < threads; ++i) {
    auto encoder = std::make_unique<Encoder>(*this);
    // The first thread that can't be made ends the loop, and the pool works with those it has.
    if (encoder->Create() != wxTHREAD_NO_ERROR || encoder->Run() != wxTHREAD_NO_ERROR) break;
    m_threads.push_back(std::move(encoder));
  }
}

WholeFilePool::~WholeFilePool() { Stop(); }

size_t WholeFilePool::Pending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_jobs.size();
}

void WholeFilePool::Submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) return;  // the job goes, its handle closed
    m_jobs.push_back(std::move(job));
  }
  m_jobGiven.notify_one();
}

std::unique_ptr<WholeFilePool::Job> WholeFilePool::TakeDone() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_jobs.empty() || !m_jobs.front()->done) return nullptr;
  std::unique_ptr<Job> job = std::move(m_jobs.front());
  m_jobs.pop_front();
  // Removing the front moves the other jobs down by one, and m_begun must follow. With five jobs
  // and three begun, the next is at index 3; afterwards it is at index 2, and m_begun is 2.
  --m_begun;
  return job;
}

std::unique_ptr<WholeFilePool::Job> WholeFilePool::TakeOldest(const std::function<bool()>& stopRequested) {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(m_lock);
      if (m_jobs.empty()) return nullptr;
      // The wait may end by timeout or for another job, so the front one is checked again. It also
      // gives up the lock, so using front() afterwards relies on no other thread emptying the
      // deque meanwhile.
      if (!m_jobs.front()->done) m_jobDone.wait_for(guard, kStopPoll);
      if (m_jobs.front()->done) {
        std::unique_ptr<Job> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        --m_begun;
        return job;
      }
    }
    // Asked without the lock: a paused caller waits there, and the threads
    // go on finishing their files meanwhile.
    if (stopRequested()) return nullptr;
  }
}

WholeFilePool::Job* WholeFilePool::NextJob(WorkerThread& thread) {
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    if (m_stopping || thread.TestDestroy()) return nullptr;
    // Raising m_begun under the lock gives each job to one thread only. The plain pointer stays
    // valid because a job is removed only when done, or by Stop after the threads have ended.
    if (m_begun < m_jobs.size()) return m_jobs[m_begun++].get();
    m_jobGiven.wait(guard);
  }
}

void WholeFilePool::Finished(Job& job) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Set under the lock, so a taker that sees it also sees the results the encoder wrote without
    // the lock.
    job.done = true;
  }
  m_jobDone.notify_all();
}

void WholeFilePool::Stop() {
  // The stop requests first: an encoding under way sees its own as soon as
  // it looks, while the others are still being asked.
  for (auto& thread : m_threads) thread->RequestStop();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Set under the lock, so a thread can't check it, miss the notification and then wait for
    // good.
    m_stopping = true;
  }
  m_jobGiven.notify_all();
  // The jobs are cleared only after every thread has ended, since an encoder still works on its
  // job through a plain pointer.
  for (auto& thread : m_threads) thread->Wait();
  m_threads.clear();
  std::lock_guard<std::mutex> guard(m_lock);
  m_jobs.clear();
  m_begun = 0;
}
