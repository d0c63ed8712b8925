#include "common/foundation/LineReader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr size_t kInitialBufferSize = 65536;
// The largest buffer, and so the longest line (with its delimiter) there is.
constexpr size_t kMaxBufferSize = 16777216;

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';

}  // namespace

LineReader::LineReader(wxInputStream& stream, char delimiter, bool stripCR, bool returnLast)
    : m_delimiter(delimiter),
      // A CR before any other delimiter is data, not part of a CRLF ending.
      m_stripCR(stripCR && delimiter == kLineFeed),
      m_returnLast(returnLast),
      m_buffer(static_cast<char*>(std::malloc(kInitialBufferSize))),
      m_size(kInitialBufferSize),
      m_stream(stream) {
  if (!m_buffer) throw std::bad_alloc();
}

size_t LineReader::Fill() {
  m_stream.Read(m_buffer.get() + m_filled, m_size - m_filled);
  return m_stream.LastRead();
}

char* LineReader::ReadLine(char** end, bool* hadCR) {
  if (end) *end = nullptr;
  if (hadCR) *hadCR = false;

  for (;;) {
    char* const data = m_buffer.get();
    const size_t from = std::max(m_offset, m_searched);
    if (void* found = std::memchr(data + from, m_delimiter, m_filled - from)) {
      char* const delimiter = static_cast<char*>(found);
      char* const line = data + m_offset;
      char* lineEnd = delimiter;
      *delimiter = '\0';
      if (m_stripCR && delimiter > line && delimiter[-1] == kCarriageReturn) {
        lineEnd = delimiter - 1;
        *lineEnd = '\0';
        if (hadCR) *hadCR = true;
      }
      m_offset = m_searched = static_cast<size_t>(delimiter - data) + 1;
      if (end) *end = lineEnd;
      return line;
    }
    m_searched = m_filled;

    if (m_offset > 0) {
      // Make room by moving the unread tail to the front; only this tail is
      // ever copied.
      std::memmove(data, data + m_offset, m_filled - m_offset);
      m_filled -= m_offset;
      m_searched -= m_offset;
      m_offset = 0;
    } else if (m_filled == m_size) {
      // One line fills the whole buffer.
      if (m_size * 2 > kMaxBufferSize) {
        m_lineTooLong = true;
        return nullptr;
      }
      char* const grown = static_cast<char*>(std::realloc(data, m_size * 2));
      if (!grown) throw std::bad_alloc();  // realloc kept the old buffer
      static_cast<void>(m_buffer.release());  // realloc has taken the old block over
      m_buffer.reset(grown);
      m_size *= 2;
    }

    // There is always free room here, so the NUL of an unterminated last
    // line below stays inside the buffer.
    const size_t got = Fill();
    if (got > 0) {
      m_filled += got;
      continue;
    }
    const wxStreamError error = m_stream.GetLastError();
    if (error != wxSTREAM_NO_ERROR && error != wxSTREAM_EOF) {
      m_readError = true;
      return nullptr;
    }
    if (m_filled == 0 || !m_returnLast) return nullptr;
    char* const last = m_buffer.get();
    last[m_filled] = '\0';
    m_offset = m_searched = m_filled;
    if (end) *end = last + m_filled;
    return last;
  }
}

bool LineReader::UngetRemainder() {
  const size_t remainder = m_filled - m_offset;
  bool complete = true;
  if (remainder > 0) complete = m_stream.Ungetch(m_buffer.get() + m_offset, remainder) == remainder;
  m_filled = m_offset = m_searched = 0;
  return complete;
}
