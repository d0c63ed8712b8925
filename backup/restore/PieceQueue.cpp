/*
 * One mutex guards both queues and the flags, and one condition variable serves every wait, so
 * wake-ups go to all waiting threads and each rechecks its own condition. A buffer moves from
 * m_empty through TakeEmpty and Put to m_full, then through Take and GiveBack to m_empty again.
 * Closing still lets the consumer drain m_full, while abandoning cuts off even pieces already put.
 */
#include "backup/restore/PieceQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>

PieceQueue::PieceQueue(size_t pieces, size_t pieceBytes) {
  for (size_t i = 0; i < pieces; ++i) {
    Piece piece;
    piece.bytes = std::make_unique<char[]>(pieceBytes);
    piece.capacity = pieceBytes;
    m_empty.push_back(std::move(piece));
  }
}

bool PieceQueue::TakeEmpty(Piece& piece) {
  std::unique_lock<std::mutex> lock(m_lock);
  m_changed.wait(lock, [&] { return m_abandoned || !m_empty.empty(); });
  if (m_abandoned) return false;
  piece = std::move(m_empty.front());
  m_empty.pop_front();
  piece.length = 0;
  return true;
}

bool PieceQueue::Put(Piece&& piece) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The refused piece is not moved from, so the caller still owns its buffer.
    if (m_abandoned) return false;
    m_full.push_back(std::move(piece));
  }
  m_changed.notify_all();
  return true;
}

void PieceQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = true;
  }
  m_changed.notify_all();
}

bool PieceQueue::Take(Piece& piece) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_full.empty() && !m_closed && !m_abandoned) {
    // WaitDrained sleeps on this flag, so it is set and announced before the wait releases the
    // lock.
    m_consumerWaiting = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_abandoned || m_closed || !m_full.empty(); });
    m_consumerWaiting = false;
  }
  if (m_abandoned || m_full.empty()) return false;
  piece = std::move(m_full.front());
  m_full.pop_front();
  return true;
}

void PieceQueue::GiveBack(Piece&& piece) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_empty.push_back(std::move(piece));
  }
  m_changed.notify_all();
}

void PieceQueue::Abandon() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_abandoned = true;
  }
  m_changed.notify_all();
}

bool PieceQueue::Abandoned() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_abandoned;
}

void PieceQueue::WaitDrained() {
  std::unique_lock<std::mutex> lock(m_lock);
  // An empty m_full is not enough: the consumer may still be reading the last piece until it comes
  // back to wait in Take.
  m_changed.wait(lock, [&] { return m_abandoned || m_closed || (m_full.empty() && m_consumerWaiting); });
}

PieceQueueInputStream::~PieceQueueInputStream() {
  if (m_holding) m_queue.GiveBack(std::move(m_piece));
}

size_t PieceQueueInputStream::OnSysRead(void* buffer, size_t size) {
  char* out = static_cast<char*>(buffer);
  size_t copied = 0;
  while (copied < size) {
    if (!m_holding || m_offset == m_piece.length) {
      if (m_holding) {
        m_queue.GiveBack(std::move(m_piece));
        m_holding = false;
      }
      // What was copied goes to the reader first: the end or a failure
      // is the next read's.
      if (copied > 0) break;
      if (!m_queue.Take(m_piece)) {
        m_lasterror = m_queue.Abandoned() ? wxSTREAM_READ_ERROR : wxSTREAM_EOF;
        return 0;
      }
      m_holding = true;
      m_offset = 0;
    }
    // With 10 bytes asked for and 4 left in the piece, 4 are copied; the next turn gives the piece
    // back and the read returns 4.
    const size_t moved = std::min(size - copied, m_piece.length - m_offset);
    std::memcpy(out + copied, m_piece.bytes.get() + m_offset, moved);
    m_offset += moved;
    copied += moved;
  }
  m_position += static_cast<int64_t>(copied);
  return copied;
}
