// Scripted servers on 127.0.0.1 for tests of the client's TCP, TLS and HTTP
// code: LoopbackServer accepts connections and hands each, plain or TLS, to
// the test's handler, which reads and writes exactly what the test wants the
// client to meet (split heads, chunked bodies, early closes, a TLS 1.0
// server); UnansweredListener is a port whose connects never complete, for
// connect timeouts. Certificates come from TestPki (TestPki.h).
//
// Threading: the handler runs on the server's own thread, one connection
// after the other; what it shares with the test needs a lock or an atomic
// (or is read after the server is destroyed, which joins the thread). A
// connection's counts are updated before the server closes it, so a client
// that has seen its connection end (end of stream, a reset) sees them.
#pragma once

#include "platform/testing/TestPki.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace testing {

// One accepted connection, as the handler sees it (plain or TLS alike).
// Every wait of a connection ends early, with failure, once the server is
// being destroyed.
class LoopbackConnection {
 public:
  virtual ~LoopbackConnection() = default;
  // Reads what arrives (at most `most` bytes) into `out`, replacing what it
  // held; bytes a ReadRequestHead kept come first. False at the end of the
  // stream or on error, or when nothing arrived within the server's patience.
  virtual bool Read(std::string& out, size_t most = 65536) = 0;
  // Reads until "\r\n\r\n" has arrived: `head` is the request head up to and
  // with it, and anything after it is kept for the next read. False at the
  // end of the stream or on error (`head` then holds what did arrive), or
  // when a megabyte arrived without the blank line.
  virtual bool ReadRequestHead(std::string& head) = 0;
  // Reads exactly `count` bytes (a body of known length) into `out`; false
  // when the stream ends or fails first (`out` then holds what did arrive).
  bool ReadExactly(std::string& out, size_t count);
  // Writes all the bytes; false when the peer has gone or does not read
  // within the server's patience. Bytes go out at once (no Nagle delay);
  // with TLS each call ends in a record of its own, OpenSSL cutting the
  // bytes into records of at most 16 KB.
  virtual bool Write(const std::string& bytes) = 0;
  // Pauses, so a client's reads see separate segments (for split heads,
  // split chunk-size lines).
  void Pause(int milliseconds);
  // Closes the connection now (TLS close_notify first when TLS, unless the
  // session failed). What has arrived of the client's bytes that nobody
  // read is discarded first, so that the client meets an orderly end of
  // stream and not a reset (a body the handler ignored must not turn the
  // answer into a failed exchange). Reads and writes afterwards fail;
  // closing again does nothing. The server closes every connection its
  // handler leaves open.
  virtual void Close() = 0;

 protected:
  // Waits the time, or less when the server is being destroyed.
  virtual void Wait(int milliseconds);
};

struct LoopbackServerOptions {
  bool tls = false;
  TestCertificate certificate;  // with tls: what the server presents (the chain is just the leaf)
  // With tls, the only protocol the server will speak: "1.0", "1.1", "1.2"
  // or "1.3"; empty for OpenSSL's default range. "1.0" and "1.1" lower the
  // server's security level to 0, which OpenSSL 3 needs to allow them.
  // Anything else throws std::invalid_argument.
  std::string onlyTlsVersion;
  // How long one read, write or TLS handshake waits for the peer.
  int patienceMilliseconds = 10000;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackConnection& connection)>;
  // Listens on 127.0.0.1 on a free port and serves each accepted connection
  // with the handler on the server's own thread, one connection after the
  // other (the handler may serve several requests on one connection for
  // keep-alive). Clients may connect as soon as the constructor returns. A
  // failed TLS handshake ends that connection (the handler is not called
  // for it) and is counted. A handler that throws ends its connection; the
  // exception is reported on standard error and the server goes on. Throws
  // std::runtime_error when it can't listen or load the certificate.
  LoopbackServer(const LoopbackServerOptions& options, Handler handler);
  // Stops accepting, ends the waits of a running handler (its reads and
  // writes fail), closes everything and joins the thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const;
  int AcceptedCount() const;         // connections accepted so far
  int FailedHandshakeCount() const;  // TLS handshakes that failed

 private:
  class Serving;
  std::unique_ptr<Serving> serving_;
};

// A listener on 127.0.0.1 that never accepts and whose accept queue is full,
// so a further connect to Port() stays in progress (its SYN goes unanswered)
// for as long as the object lives.
//
// What it relies on: Linux drops a SYN that reaches a listener whose accept
// queue is full (more than the backlog; listen(fd, 0) holds one connection)
// without answering it, with or without syncookies, and the client only
// retransmits it (after 1 s, 3 s, 7 s ...), each retransmission dropped
// again, until tcp_syn_retries gives up (about two minutes by default). The
// constructor fills the queue with connects of its own and checks with a
// probe connect that a further connect stays in progress for 200 ms; it
// throws std::runtime_error when the kernel completes connects anyway. Once
// the object is gone, a connect still in progress fails with "connection
// refused" at its next retransmission.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  uint16_t Port() const { return port_; }

 private:
  void CloseAll();

  int listener_ = -1;
  std::vector<int> fillers_;  // this object's own connects: the one queued, the rest in progress
  uint16_t port_ = 0;
};

}  // namespace testing
}  // namespace platform
