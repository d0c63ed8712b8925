// A transfer-rate meter.
//
// Each time a piece of data has been moved, the mover records its byte count;
// the meter keeps the count with the milliseconds that passed since the
// previous record (or the last reset) in a ring of fixed capacity, and
// answers the rate in bits per second over the newest records that span a
// time window. Times are system tick counts, whose 32-bit value wraps after
// about 49.7 days; intervals are tick differences modulo 2^32, so a wrap
// between two records costs nothing.
//
// A meter has no lock: its owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>

class RateMeter {
 public:
  // `capacity` ring entries, fixed for the meter's life; must be at least 1
  // (std::invalid_argument otherwise). Adding a record never allocates.
  explicit RateMeter(uint32_t capacity);
  RateMeter(const RateMeter&) = delete;
  RateMeter& operator=(const RateMeter&) = delete;

  // Forgets every record and restarts the clock. Without `force` a meter that
  // has no records is left alone, so its clock keeps running from the older
  // reset.
  void Reset(bool force);

  void AddSample(int64_t bytes);

  // The rate in bits per second over the newest records whose intervals add
  // up to at least `windowMs` (a negative window takes every stored record),
  // 0 without records or without time. The records used and their sums go to
  // `totalMs` (capped at its largest value) and `totalBytes`.
  float GetRate(int32_t windowMs, uint32_t* totalMs = nullptr, int64_t* totalBytes = nullptr) const;

 private:
  std::unique_ptr<int64_t[]> m_bytes;
  std::unique_ptr<uint32_t[]> m_intervals;
  const uint32_t m_capacity;
  uint32_t m_writeIndex = 0;  // the entry the next record overwrites
  uint32_t m_lastTick = 0;    // of the previous record or the last reset
  // Records since the last reset, not limited to the capacity: above it the
  // ring has wrapped. It stops at its largest value rather than wrap to 0,
  // which would make a busy meter look empty.
  uint32_t m_recordCount = 0;
  // The sums of the stored records' intervals and bytes.
  uint64_t m_storedMs = 0;
  int64_t m_storedBytes = 0;
};
