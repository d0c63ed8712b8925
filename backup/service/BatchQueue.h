// The queue between the two stages of a backup run's pipeline: the prepare
// stage fills its current batch of encoded files and pushes it; the send
// stage pops the oldest waiting batch. At most three batches wait (their
// fragment files are on disk), so the prepare stage can't run far ahead of
// the uploads.
//
// Both sides wait by polling every 100 ms with an interruptible sleep, so a
// stop request of the waiting worker ends either wait at once. The current
// batch belongs to the producer alone; the lock guards the waiting batches
// and the done flag. Deleting the queue deletes every file still in it, and
// with them their fragment files.
#pragma once

#include "backup/encoding/EncodedFile.h"

#include <deque>
#include <memory>
#include <mutex>

class BatchQueue {
 public:
  // Batches that may wait before Push blocks.
  static constexpr size_t kMaxWaitingBatches = 3;
  // The poll step of both waits.
  static constexpr unsigned kPollMilliseconds = 100;

  BatchQueue() = default;
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // The producer's batch being filled.
  EncodedFileBatch& Current() { return m_current; }
  void Append(std::unique_ptr<EncodedFile> file) { m_current.push_back(std::move(file)); }

  // Hands the current batch over once fewer than three wait; an empty
  // current batch is not handed over. A stop request of the calling worker
  // while it waits returns at once and keeps the current batch.
  void Push();
  // Production has ended: once the waiting batches are taken, Pop answers
  // an empty batch.
  void SetDone();
  // The oldest waiting batch; an empty batch when production has ended and
  // nothing waits, or when the calling worker is asked to stop meanwhile.
  EncodedFileBatch Pop();

  // Batches waiting now (for tests and progress).
  size_t WaitingCount() const;

 private:
  mutable std::mutex m_lock;
  bool m_done = false;
  EncodedFileBatch m_current;
  std::deque<EncodedFileBatch> m_waiting;
};
