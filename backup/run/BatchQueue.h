// The queue between the two stages of a backup run's pipeline: the prepare
// stage fills its current batch of encoded files and pushes it; the send
// stage pops the oldest waiting batch. At most three batches wait (their
// fragment files are on disk), so the prepare stage can't run far ahead of
// the uploads.
//
// Both sides wait in steps of at most 100 ms that the other side's move
// ends at once (a push wakes a waiting consumer, a pop a waiting producer)
// and a stop request of the waiting worker ends too. The current batch
// belongs to the producer alone; the lock guards the waiting batches and
// the done flag. Deleting the queue deletes every file still in it, and
// with them their fragment files.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "platform/handles.h"

#include <deque>
#include <memory>
#include <mutex>

class BatchQueue {
 public:
  // Batches that may wait before Push blocks.
  static constexpr size_t kMaxWaitingBatches = 3;
  // The poll step of both waits.
  static constexpr unsigned kPollMilliseconds = 100;

  BatchQueue();
  ~BatchQueue();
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
  // an empty batch (a waiting Pop answers at once).
  void SetDone();
  // The oldest waiting batch; an empty batch when production has ended and
  // nothing waits, or when the calling worker is asked to stop meanwhile.
  EncodedFileBatch Pop();

  // Batches waiting now (for tests and progress).
  size_t WaitingCount() const;

 private:
  mutable std::mutex m_lock;
  // Manual-reset events, set under the lock by the side that moves and
  // reset under it by the side that finds it must wait, so no move is
  // missed between the look and the wait.
  HANDLE m_batchArrived;  // a batch was pushed or production ended
  HANDLE m_batchTaken;    // a batch was popped
  bool m_done = false;
  EncodedFileBatch m_current;
  std::deque<EncodedFileBatch> m_waiting;
};
