// A bounded hand-over of bytes from one thread to another, in pieces: a
// fixed number of buffers circulate between the producer, which fills
// them, and the consumer, which empties them and gives them back. No more
// than that many pieces are ever in flight, and none is allocated (and
// faulted in by the kernel) for each piece.
//
// Either side may abandon the hand-over (a failure, a stop): every call of
// the other side then returns false at once, so neither waits for a
// partner that is gone.
#pragma once

#include "common/streams/UnclearedRead.h"

#include <wx/stream.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// One buffer of the hand-over: `length` bytes of `capacity` hold data.
struct Piece {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
  size_t length = 0;
};

class PieceQueue {
 public:
  PieceQueue(size_t pieces, size_t pieceBytes);
  PieceQueue(const PieceQueue&) = delete;
  PieceQueue& operator=(const PieceQueue&) = delete;

  // The producer's side. An empty buffer, waiting while every buffer is in
  // flight; false once the hand-over is abandoned.
  [[nodiscard]] bool TakeEmpty(Piece& piece);
  // The filled piece handed on; false once the hand-over is abandoned.
  [[nodiscard]] bool Put(Piece&& piece);
  // No piece follows: the consumer takes what was put, then sees the end.
  void Close();

  // The consumer's side. The next filled piece, waiting for one; false at
  // the end or once the hand-over is abandoned.
  [[nodiscard]] bool Take(Piece& piece);
  // The emptied piece back for the producer to fill again.
  void GiveBack(Piece&& piece);

  // Either side: the other stops at its next call.
  void Abandon();
  bool Abandoned() const;

  // Waits until the consumer has taken every piece put and waits for the
  // next, or the hand-over is over: what the consumer knows then stands
  // for everything put so far.
  void WaitDrained();

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Piece> m_empty;
  std::deque<Piece> m_full;
  bool m_closed = false;
  bool m_abandoned = false;
  bool m_consumerWaiting = false;
};

// The consumer's side of a hand-over as a framework input stream of a known
// length: its end is the hand-over's end; an abandoned hand-over is a read
// error.
class PieceQueueInputStream : public UnclearedRead<wxInputStream> {
 public:
  PieceQueueInputStream(PieceQueue& queue, int64_t length) : m_queue(queue), m_length(length) {}
  ~PieceQueueInputStream() override;

  wxFileOffset GetLength() const override { return m_length; }
  bool IsSeekable() const override { return false; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  wxFileOffset OnSysTell() const override { return m_position; }

 private:
  PieceQueue& m_queue;
  const int64_t m_length;
  int64_t m_position = 0;
  // The piece being read, and how far.
  Piece m_piece;
  bool m_holding = false;
  size_t m_offset = 0;
};
