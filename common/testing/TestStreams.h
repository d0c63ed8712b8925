// Framework streams for the tests of the stream framework: a sink that takes
// only so many bytes, a source that fails after its data, a way to see that a
// stream was closed or deleted, and the shared checks of the streams that are
// input and output at once.
#pragma once

#include "common/streams/wxTwoSidedStream.h"
#include "platform/types.h"

#include <gtest/gtest.h>
#include <wx/stream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace testing_support {

// The error state of each side of a stream that is input and output at
// once: each side answers for itself.
template <typename Stream>
wxStreamError InputState(const Stream& stream) {
  return static_cast<const wxInputStream&>(stream).GetLastError();
}
template <typename Stream>
wxStreamError OutputState(const Stream& stream) {
  return static_cast<const wxOutputStream&>(stream).GetLastError();
}

// A handle as the Win32 streams' log lines show it.
inline wxString HandleText(HANDLE handle) {
  return wxString::Format("0x%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
}

// What happened to a test stream, kept by the test so it outlives the stream.
struct StreamEvents {
  int closes = 0;
  int syncs = 0;
  bool destroyed = false;
};

// An output stream that takes at most `capacity` bytes in all; a write that
// can't be taken whole takes what fits and leaves the write-error state.
class LimitedOutputStream : public wxOutputStream {
 public:
  explicit LimitedOutputStream(size_t capacity, StreamEvents* events = nullptr, bool closeResult = true)
      : m_capacity(capacity), m_events(events), m_closeResult(closeResult) {}
  ~LimitedOutputStream() override {
    if (m_events) m_events->destroyed = true;
  }

  const std::string& Bytes() const { return m_bytes; }

  bool Close() override {
    if (m_events) ++m_events->closes;
    return m_closeResult;
  }
  void Sync() override {
    if (m_events) ++m_events->syncs;
  }

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    const size_t taken = std::min(size, m_capacity - m_bytes.size());
    m_bytes.append(static_cast<const char*>(buffer), taken);
    if (taken < size) m_lasterror = wxSTREAM_WRITE_ERROR;
    return taken;
  }

 private:
  size_t m_capacity;
  StreamEvents* m_events;
  bool m_closeResult;
  std::string m_bytes;
};

// An input stream that delivers its bytes and then fails with a read error.
class FailingInputStream : public wxInputStream {
 public:
  explicit FailingInputStream(std::string bytes = std::string(), StreamEvents* events = nullptr)
      : m_bytes(std::move(bytes)), m_events(events) {}
  ~FailingInputStream() override {
    if (m_events) m_events->destroyed = true;
  }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_offset == m_bytes.size()) {
      m_lasterror = wxSTREAM_READ_ERROR;
      return 0;
    }
    const size_t count = std::min(size, m_bytes.size() - m_offset);
    std::memcpy(buffer, m_bytes.data() + m_offset, count);
    m_offset += count;
    return count;
  }

 private:
  std::string m_bytes;
  size_t m_offset = 0;
  StreamEvents* m_events;
};

// The checks every two-sided stream passes: each side answers for its own
// state. Reading a stream that holds `bytes` to its end leaves the input side
// at the end and not ok, while the output side stays ok and writes one more
// byte; a stream whose writes are refused fails its output side only, and
// the input side still reads what it holds.
inline void ExpectReadingToTheEndLeavesTheOutputWritable(wxTwoSidedStream& stream, const std::string& bytes) {
  wxInputStream& input = stream;
  wxOutputStream& output = stream;
  std::string read(bytes.size() + 8, '\0');
  EXPECT_EQ(bytes.size(), input.Read(&read[0], read.size()).LastRead());
  ASSERT_TRUE(input.Eof());
  EXPECT_FALSE(input.IsOk());
  EXPECT_TRUE(output.IsOk());
  EXPECT_EQ(1u, output.Write("d", 1).LastWrite());
  EXPECT_TRUE(output.IsOk());
}

inline void ExpectARefusedWriteLeavesTheInputReadable(wxTwoSidedStream& stream, const std::string& bytes) {
  wxInputStream& input = stream;
  wxOutputStream& output = stream;
  EXPECT_EQ(0u, output.Write("x", 1).LastWrite());
  EXPECT_FALSE(output.IsOk());
  EXPECT_TRUE(input.IsOk());
  std::string read(bytes.size(), '\0');
  EXPECT_EQ(bytes.size(), input.Read(&read[0], read.size()).LastRead());
  EXPECT_EQ(bytes, read);
}

}  // namespace testing_support
