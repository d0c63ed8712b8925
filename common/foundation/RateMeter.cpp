#include "common/foundation/RateMeter.h"

#include "platform/system.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

uint32_t CheckedCapacity(uint32_t capacity) {
  // The ring index is taken modulo the capacity.
  if (capacity == 0) throw std::invalid_argument("RateMeter needs at least one entry");
  return capacity;
}

}  // namespace

RateMeter::RateMeter(uint32_t capacity)
    : m_bytes(std::make_unique<int64_t[]>(CheckedCapacity(capacity))),
      m_intervals(std::make_unique<uint32_t[]>(capacity)),
      m_capacity(capacity) {
  Reset(true);
}

void RateMeter::Reset(bool force) {
  if (m_recordCount == 0 && !force) return;
  std::fill(m_bytes.get(), m_bytes.get() + m_capacity, 0);
  std::fill(m_intervals.get(), m_intervals.get() + m_capacity, 0u);
  m_writeIndex = 0;
  m_recordCount = 0;
  m_storedMs = 0;
  m_storedBytes = 0;
  m_lastTick = GetTickCount();
}

void RateMeter::AddSample(int64_t bytes) {
  const uint32_t now = GetTickCount();
  // A full ring drops its oldest record, the one at the write index.
  if (m_recordCount >= m_capacity) {
    m_storedMs -= m_intervals[m_writeIndex];
    m_storedBytes -= m_bytes[m_writeIndex];
  }
  m_bytes[m_writeIndex] = bytes;
  // Unsigned subtraction: the difference is right across the tick's wrap.
  m_intervals[m_writeIndex] = now - m_lastTick;
  m_storedMs += m_intervals[m_writeIndex];
  m_storedBytes += bytes;
  m_writeIndex = (m_writeIndex + 1) % m_capacity;
  m_lastTick = now;
  if (m_recordCount < std::numeric_limits<uint32_t>::max()) ++m_recordCount;
}

float RateMeter::GetRate(int32_t windowMs, uint32_t* totalMs, int64_t* totalBytes) const {
  // 64-bit sums: a full ring of long intervals passes 2^32 milliseconds.
  uint64_t time = 0;
  int64_t bytes = 0;
  if (windowMs < 0 || static_cast<uint64_t>(windowMs) > m_storedMs) {
    // A window wider than every stored record takes them all: their sums
    // are kept as records come and go, so a caller asking after each record
    // (the upload measures its bandwidth so) doesn't walk the whole ring.
    time = m_storedMs;
    bytes = m_storedBytes;
  } else {
    const uint32_t stored = std::min(m_recordCount, m_capacity);
    uint32_t index = m_writeIndex;
    for (uint32_t used = 0; used < stored; ++used) {
      // The window is checked before each record, so the records taken
      // span the window or a little more.
      if (time >= static_cast<uint64_t>(windowMs)) break;
      index = (index == 0 ? m_capacity : index) - 1;
      time += m_intervals[index];
      bytes += m_bytes[index];
    }
  }
  if (totalMs) *totalMs = static_cast<uint32_t>(std::min<uint64_t>(time, std::numeric_limits<uint32_t>::max()));
  if (totalBytes) *totalBytes = bytes;
  if (time == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(bytes) / static_cast<double>(time) * 8000.0);
}
