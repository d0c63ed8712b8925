// A snapshot of the service state, sent to one client (each new connection
// receives it first), which replaces its own mirror of the state with it.
//
// Body:
//
//   offset 0            int64  s, number of texts
//   offset 8            int64  v, number of values
//   offset 16           int32  flags
//   offset 20           v int64 values
//   offset 20 + 8v      s int64 byte counts, one per text
//   offset 20 + 8v + 8s the texts' bytes, one after the other
//
// The service sends three texts, nine values and 23 flags in bits 0 to 22
// (see ServiceState); a reader accepts any s and v.
#pragma once

#include "common/transport/PipeMessage.h"

#include <vector>

class StatePipeMessage : public PipeMessageBase {
 public:
  // No texts, no values, flags 0.
  StatePipeMessage();
  StatePipeMessage(std::vector<wxString> texts, std::vector<int64_t> values, uint32_t flags);

  void Serialize(MemoryBuffer& buffer) const override;
  std::unique_ptr<PipeMessageBase> Clone() const override;
  // Null for a body shorter than its fixed part, than its counts, or than
  // the sum of its text counts; counts whose sums cannot be formed are
  // refused the same way.
  static std::unique_ptr<StatePipeMessage> Read(const MemoryBuffer& body);

  void AddText(const wxString& text) { m_texts.push_back(text); }
  void AddValue(int64_t value) { m_values.push_back(value); }
  void SetFlags(uint32_t flags) { m_flags = flags; }

  const std::vector<wxString>& GetTexts() const { return m_texts; }
  const std::vector<int64_t>& GetValues() const { return m_values; }
  uint32_t GetFlags() const { return m_flags; }

 private:
  std::vector<wxString> m_texts;
  std::vector<int64_t> m_values;
  uint32_t m_flags = 0;
};
