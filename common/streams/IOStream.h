// The program's own stream interface, which moves data in IOBuffer chains,
// and the base of the filters that stand on another IOStream.
//
// Results (StreamsResults.h): operations that move bytes return the count
// moved, 0 at the end of the data and kResultFailed (-1) on failure; the
// others return kResultSuccess (0) or kResultFailed. A single transfer
// moves at most kMaxTransfer bytes, so a count always fits the result.
//
// Implementations declare their overrides in the order of this class, so
// that one can be read against it entry by entry.
#pragma once

#include <cstdint>
#include <memory>

class IOBuffer;

class IOStream {
 public:
  // Seek origins, numbered as the framework's seek modes.
  static constexpr int kFromStart = 0;
  static constexpr int kFromCurrent = 1;
  static constexpr int kFromEnd = 2;

  static constexpr uint32_t kMaxTransfer = 0x7FFFFFFFu;

  IOStream() = default;
  IOStream(const IOStream&) = delete;
  IOStream& operator=(const IOStream&) = delete;
  virtual ~IOStream();

  virtual bool IsOpen() const = 0;
  virtual bool CanRewind() const = 0;
  virtual bool CanSeek() const = 0;
  virtual bool CanTell() const = 0;
  virtual bool CanSetSize() const = 0;
  virtual bool CanRead() const = 0;
  virtual bool CanWrite() const = 0;
  // Finish must be called once the last bytes are written.
  virtual bool NeedsFinish() const = 0;
  // CanSeek and CanTell.
  virtual bool IsRandomAccess() const;
  // No stream of the system has a native object to hand out: null.
  virtual void* GetNative() const;
  virtual int Close() = 0;
  [[nodiscard]] virtual int Rewind() = 0;
  // Moves to `offset` from the origin; the new position goes to
  // `newPosition` when that is not null.
  [[nodiscard]] virtual int Seek(int64_t offset, int origin, int64_t* newPosition) = 0;
  [[nodiscard]] virtual int GetSize(int64_t* size) = 0;
  [[nodiscard]] virtual int SetSize(int64_t size) = 0;
  // Appends up to `count` bytes to the buffer.
  [[nodiscard]] virtual int Read(IOBuffer& buffer, uint32_t count) = 0;
  // Copies the bytes into a chain of its own and writes that through Write.
  [[nodiscard]] virtual int WriteBytes(const void* bytes, uint32_t count);
  // Writes up to `count` bytes from the front of the buffer. The buffer is
  // left as it is unless the stream says otherwise; the caller consumes what
  // was written.
  [[nodiscard]] virtual int Write(IOBuffer& buffer, uint32_t count) = 0;
  // Completes what the stream holds back.
  [[nodiscard]] virtual int Finish() = 0;
  // 1 when the position is at or past the size, 0 before it, -1 when either
  // can't be found.
  virtual int IsEof();
};

// A stream over another IOStream: every operation goes to the inner stream
// unless a derived filter says otherwise. The inner stream is deleted with
// the filter only when the filter owns it, and closed by Close only then.
class IOStreamFilter : public IOStream {
 public:
  IOStreamFilter(IOStream* inner, bool ownsInner);
  ~IOStreamFilter() override;

  bool IsOpen() const override;
  bool CanRewind() const override;
  bool CanSeek() const override;
  bool CanTell() const override;
  bool CanSetSize() const override;
  bool CanRead() const override;
  bool CanWrite() const override;
  bool NeedsFinish() const override;
  int Close() override;
  [[nodiscard]] int Rewind() override;
  [[nodiscard]] int Seek(int64_t offset, int origin, int64_t* newPosition) override;
  [[nodiscard]] int GetSize(int64_t* size) override;
  [[nodiscard]] int SetSize(int64_t size) override;
  [[nodiscard]] int Read(IOBuffer& buffer, uint32_t count) override;
  [[nodiscard]] int Write(IOBuffer& buffer, uint32_t count) override;
  [[nodiscard]] int Finish() override;
  int IsEof() override;

 protected:
  IOStream* GetInner() const { return m_inner; }
  bool OwnsInner() const { return m_ownedInner != nullptr; }

 private:
  IOStream* m_inner;
  std::unique_ptr<IOStream> m_ownedInner;
};
