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
//
// A batch may also be handed over ahead of its turn (PushAhead): a large
// file the producer had ready early, which the send stage can start
// sending on a connection of its own while the batches before it go. Its
// turn in the run's order stays where the producer marks it (PushTurn), as
// if it were pushed there: the servers must confirm the batches in that
// order, which the manifest's running hash follows. A consumer that takes
// only batches in their turn (Pop) gets it there.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "platform/handles.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

  // Hands the current batch over ahead of its turn, at once (the batch
  // holds its files' fragments already, whether it waits here or in the
  // send stage), and gives the number its turn is marked with; 0 for an
  // empty current batch, which is not handed over.
  uint64_t PushAhead();
  // The turn of the batch handed ahead under this number: where Push would
  // have put it in the run's order, with the same wait for room.
  void PushTurn(uint64_t number);

  // What Take gives: a batch in its turn, a batch ahead of its turn with
  // its number, the turn of the batch of that number (taken ahead before),
  // or the end (production ended, or a stop request of the taker).
  struct Taken {
    enum Kind { kBatch, kAhead, kTurn, kEnd };
    Kind kind = kEnd;
    EncodedFileBatch batch;  // kBatch, kAhead
    uint64_t number = 0;     // kAhead, kTurn
  };
  // The next thing for a consumer that sends batches ahead of their turn:
  // a batch handed ahead comes before the waiting ones, so that it starts
  // as early as it can; the turns and the batches come in the run's order.
  Taken Take();

  // Batches waiting now (for tests and progress).
  size_t WaitingCount() const;

 private:
  // One place in the run's order: a batch, or the turn of the batch handed
  // ahead under `turnOf`.
  struct Waiting {
    EncodedFileBatch batch;
    uint64_t turnOf = 0;
  };
  // Runs `put` under the lock once fewer than three wait, and tells a
  // waiting consumer; returns without it when the calling worker is asked
  // to stop meanwhile.
  void PutWhenRoom(const std::function<void()>& put);
  // Take, or with `takeAhead` false Pop's batches in their turn only.
  Taken Next(bool takeAhead);

  mutable std::mutex m_lock;
  // Manual-reset events, set under the lock by the side that moves and
  // reset under it by the side that finds it must wait, so no move is
  // missed between the look and the wait.
  HANDLE m_batchArrived;  // a batch was pushed or production ended
  HANDLE m_batchTaken;    // a batch was popped
  bool m_done = false;
  EncodedFileBatch m_current;
  std::deque<Waiting> m_waiting;
  // Batches handed ahead that no consumer took yet, by number; the last
  // number given.
  std::map<uint64_t, EncodedFileBatch> m_ahead;
  uint64_t m_lastAhead = 0;
};
