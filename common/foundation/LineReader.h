// A reader of delimited lines over a framework input stream.
//
// Program-log rotation, backup-set definition files, the manifest stream and
// the server's line protocol all read through it. ReadLine copies nothing per
// line: it hands out pointers into its own buffer, with a NUL written in place
// of the delimiter, and moves only the unread tail to the front when the
// buffer must be refilled. The buffer starts at 64 KB and doubles, up to
// 16 MB, while a single line does not fit.
//
// ReadLine returns null at the end of the input, but also when a line needs
// more than 16 MB or the stream fails. Those two are errors, not an end: a
// caller that must not take a cut input for a whole one checks
// IsLineTooLong() and HadReadError() after the null.
#pragma once

#include <wx/stream.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

class LineReader {
 public:
  // The stream is not owned and must outlive the reader. `stripCR` (remove a
  // carriage return before the delimiter) applies only when the delimiter is
  // the line feed. `returnLast` hands out a last line that has no delimiter.
  // Throws std::bad_alloc when the first buffer cannot be allocated.
  LineReader(wxInputStream& stream, char delimiter, bool stripCR, bool returnLast);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, NUL-terminated inside the reader's buffer and valid until
  // the next call; null when there is none. `end` receives the position of
  // the terminating NUL (so the length is end - line) and `hadCR` whether a
  // carriage return was removed; both are cleared first. Throws
  // std::bad_alloc, with the reader unchanged, when the buffer cannot grow.
  char* ReadLine(char** end = nullptr, bool* hadCR = nullptr);

  // Pushes the bytes read from the stream but not yet returned back into the
  // stream, so another reader can go on from there, and empties the buffer.
  // False when the stream took back fewer bytes than it was given (it is in
  // an error state, or out of memory): those bytes are lost to it.
  [[nodiscard]] bool UngetRemainder();

  // True once ReadLine has returned null because a line did not fit in the
  // largest buffer. The reader cannot get past such a line.
  bool IsLineTooLong() const { return m_lineTooLong; }

  // True once ReadLine has returned null because the stream reported an
  // error other than its end. Bytes of an unterminated last line are not
  // returned then: a cut input does not end with a whole line.
  bool HadReadError() const { return m_readError; }

 private:
  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };

  // Reads once into the free part of the buffer; the number of bytes read.
  size_t Fill();

  const char m_delimiter;
  const bool m_stripCR;
  const bool m_returnLast;
  std::unique_ptr<char, FreeDeleter> m_buffer;  // malloc'ed, so that it can be realloc'ed
  size_t m_size;
  size_t m_filled = 0;
  size_t m_offset = 0;  // first byte not yet returned
  wxInputStream& m_stream;
  // Where the delimiter search resumes: the bytes from m_offset up to here
  // are known to hold none, so a long line arriving in small reads is not
  // searched again from its start after every read.
  size_t m_searched = 0;
  bool m_lineTooLong = false;
  bool m_readError = false;
};
