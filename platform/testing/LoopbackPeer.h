// The far end of a test's TCP connections on 127.0.0.1, made with Linux's
// own socket calls, so that tests of the layer's Winsock functions talk to
// a peer that does not go through them. This header names no Linux type:
// those tests include winsock.h, whose names Linux's socket headers take
// with other meanings.
//
// Every wait here is bounded; a failure to set up fails the test (with
// the reason) and leaves the object empty (port 0, an invalid connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
namespace testing {

// One accepted connection; closes it when it goes.
class LoopbackPeerConnection {
 public:
  explicit LoopbackPeerConnection(int fd = -1) : fd_(fd) {}
  ~LoopbackPeerConnection() { Close(); }
  LoopbackPeerConnection(LoopbackPeerConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackPeerConnection& operator=(LoopbackPeerConnection&& other) noexcept;
  LoopbackPeerConnection(const LoopbackPeerConnection&) = delete;
  LoopbackPeerConnection& operator=(const LoopbackPeerConnection&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // Sends all of the bytes; false when the connection fails.
  bool Write(const std::string& bytes);
  // Reads until `count` bytes came, the stream ended or `timeoutMs` passed
  // in all: what came.
  std::string Read(size_t count, int timeoutMs = 5000);
  // Closes in order (the client reads the end of the stream).
  void Close();
  // Closes with a reset (RST, a zero linger time): the client's next calls
  // fail with the reset.
  void Reset();

 private:
  int fd_;
};

// A socket listening on 127.0.0.1, at a port the system chose.
class LoopbackPeerListener {
 public:
  LoopbackPeerListener();
  ~LoopbackPeerListener();
  LoopbackPeerListener(const LoopbackPeerListener&) = delete;
  LoopbackPeerListener& operator=(const LoopbackPeerListener&) = delete;

  uint16_t Port() const { return port_; }
  // The next connection, waiting at most `timeoutMs`; invalid when none
  // came.
  LoopbackPeerConnection Accept(int timeoutMs = 5000);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port of 127.0.0.1 that refuses connections while the object lives: a
// socket bound to it that never listens holds it, so that nothing else
// takes it meanwhile, and Linux answers a connect to it with a reset.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testing
}  // namespace platform
