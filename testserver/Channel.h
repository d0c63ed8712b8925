// One accepted connection, TLS or plain, with the buffered reads both
// protocols need (lines, counted bytes) and writes that put each reply on
// the wire in one call, or split on purpose when a fault asks for it.
// Reads and writes wait at most the idle time given; Abort (from another
// thread) ends every wait at once.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testserver {

class Channel {
 public:
  // Takes the descriptor and, when given, the TLS object on it.
  Channel(int fd, SSL* ssl);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Handshake();
  bool IsTls() const { return ssl_ != nullptr; }

  // A line without its "\n"; false at the end of the stream, on an error,
  // or when `most` bytes came without a line feed.
  bool ReadLine(std::string& line, size_t most = 65536);
  // Exactly `count` bytes.
  bool ReadExact(std::string& out, size_t count);
  bool ReadExact(char* out, size_t count);
  // Reads to the end of the stream (or the idle time's end) and counts
  // the bytes, buffered ones included.
  int64_t Drain();
  // Whether a read would find bytes within the time.
  bool WaitReadable(int milliseconds);
  // Waits the time out unless the peer hangs up or Abort comes first;
  // false then.
  bool WaitUnlessHungUp(int64_t milliseconds);

  // The bytes in order (TLS: SSL_write of at most 1 MiB each). With a split set by
  // SplitWrites, in pieces of that size with pauses between them.
  bool Write(const std::string& bytes);
  bool Write(const char* bytes, size_t size);
  // Holds short answers back until the channel would wait for the peer
  // (a read that finds nothing to read) or writes anything else, then
  // sends them together: an answer for each of many small uploads is
  // otherwise a record and a send of its own. The peer only misses them
  // while it is still sending, never while it waits.
  bool Queue(const std::string& bytes);
  // The next writes go out in pieces of `bytes` (0: whole again).
  void SplitWrites(size_t bytes) { split_ = bytes; }
  // Ends the connection from its own thread: with `orderly`, TLS's
  // close_notify first; otherwise at once, as a connection that breaks.
  void Close(bool orderly = false);
  // From another thread: wakes every wait, which then fails.
  void Abort();

 private:
  bool Fill();
  bool WriteAll(const char* data, size_t size);
  // Sends the queued answers if a read would now wait for the peer.
  bool FlushBeforeWaiting();
  bool FlushQueued();

  int fd_;
  SSL* ssl_;
  std::atomic<bool> closed_{false};
  char buffer_[65536];
  size_t start_ = 0;
  size_t end_ = 0;
  size_t split_ = 0;
  std::string queued_;
};

}  // namespace testserver
