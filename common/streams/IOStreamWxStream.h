// A framework stream presented as an IOStream, so that an IOStream filter
// (the AES cipher) can stand on a framework stream.
//
// The framework stream has an input side, an output side or both (a class
// deriving from both framework bases); the side it was given by is always
// present, the other one is found from it. Reads need the input side,
// writes the output side.
#pragma once

#include "common/streams/IOStream.h"
#include "common/streams/StreamsResults.h"

#include <memory>

class wxInputStream;
class wxOutputStream;
class wxStreamBase;

class IOStreamWxStream : public IOStream {
 public:
  // For a stream with both sides either constructor serves; pick one with a
  // static_cast. The stream is deleted with the adapter when it owns it.
  IOStreamWxStream(wxInputStream* stream, bool ownsStream);
  IOStreamWxStream(wxOutputStream* stream, bool ownsStream);
  ~IOStreamWxStream() override;

  bool IsOpen() const override { return true; }
  bool CanRewind() const override { return false; }
  bool CanSeek() const override { return true; }
  bool CanTell() const override { return true; }
  bool CanSetSize() const override { return false; }
  bool CanRead() const override { return m_input != nullptr; }
  bool CanWrite() const override { return m_output != nullptr; }
  bool NeedsFinish() const override { return false; }
  // Closes the output side.
  int Close() override;
  [[nodiscard]] int Rewind() override { return streams_result::kResultFailed; }
  // Seeks the input side, then the output side.
  [[nodiscard]] int Seek(int64_t offset, int origin, int64_t* newPosition) override;
  // The framework stream's length; -1 when it has none.
  [[nodiscard]] int GetSize(int64_t* size) override;
  [[nodiscard]] int SetSize(int64_t) override { return streams_result::kResultFailed; }
  // Reads into the buffer's free space after making it one segment.
  [[nodiscard]] int Read(IOBuffer& buffer, uint32_t count) override;
  // The count the output side accepted, or -1 when it accepted none.
  [[nodiscard]] int WriteBytes(const void* bytes, uint32_t count) override;
  // Writes from the front of the buffer after making it one segment; the
  // buffer keeps its data.
  [[nodiscard]] int Write(IOBuffer& buffer, uint32_t count) override;
  [[nodiscard]] int Finish() override { return streams_result::kResultFailed; }

 private:
  wxInputStream* m_input;
  wxOutputStream* m_output;
  std::unique_ptr<wxStreamBase> m_owned;
};
