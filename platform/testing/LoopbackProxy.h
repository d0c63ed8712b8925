// An HTTP proxy on 127.0.0.1 for tests of the client's proxy tunnel: it
// reads each request head the client sends and lets the test's decider
// answer it, either with a tunnel (CONNECT's "200 Connection established",
// then the bytes relayed to and from a loopback server of the test, such as
// a LoopbackServer with TLS) or with a response of the test's own (a 407
// challenge, a 404, anything scripted). Every request is recorded, so a
// test can check what the client sent, such as its answer to a challenge.
//
// Threading: the proxy serves connections on its own thread, one after the
// other (a second client waits until the first one's connection, tunnel
// and all, has ended), and the decider runs there: what it shares with the
// test needs a lock or an atomic (or is read after the proxy is destroyed,
// which joins the thread). Requests() and TunnelsOpened() may be called
// from any thread. A request is recorded before the decider sees it, and a
// tunnel is counted before its "200" is written: a client that has read
// the answer sees both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace testing {

// One request the proxy received.
struct ProxyRequest {
  int connection = 0;              // which connection it came on: 1 for the first, and so on
  std::string head;                // the whole request head, with its blank line
  std::string method;              // "CONNECT", ...
  std::string target;              // the request target ("backup.example:443")
  std::string proxyAuthorization;  // the value of Proxy-Authorization, or empty
  // The body a Content-Length announced (never for CONNECT, whose bytes
  // after the head belong to the tunnel); read before the decider runs, so
  // that the next request on the connection starts where it should. A
  // length that is no number of at most a megabyte, or a body that doesn't
  // arrive, ends the connection before the request is recorded. Chunked
  // bodies are not read.
  std::string body;
};

class LoopbackProxy {
 public:
  // Decides each request: an empty answer tunnels it (the proxy writes
  // "HTTP/1.1 200 Connection established\r\n\r\n", connects to 127.0.0.1
  // at the target's port, whatever its host name, and relays bytes both
  // ways until either side closes); any other answer is written as the
  // whole response instead, after which the connection stays open for the
  // client's next request when the answer carries a "Content-Length" header
  // and no "Connection: close", and is closed otherwise.
  //
  // The details: the port is the digits after the target's last ':'; a
  // target without a port, or one whose connect fails (refused, or not
  // done within the proxy's patience), is answered "HTTP/1.1 502 Bad
  // Gateway" with "Content-Length: 0" and "Connection: close", and closed.
  // The connect comes before the "200", so the client never meets a "200"
  // for a tunnel that isn't there. Bytes the client sent right behind the
  // CONNECT head go to the upstream first. Once one side ends its stream,
  // the proxy ends the other's (a shutdown of its write side) and relays
  // the other direction until that ends too; an error on either side, or
  // the patience (10 s unless given) without a byte either way, ends the
  // tunnel. A connection that has been a tunnel takes no more requests.
  // Header names, and "close", match without case. A decider that throws
  // ends its connection; the exception is reported on standard error and
  // the proxy goes on.
  using Decider = std::function<std::string(const ProxyRequest& request)>;
  // Listens on a free port of 127.0.0.1; clients may connect as soon as it
  // returns. The patience is how long the proxy waits for a client's
  // request, an upstream connect, a peer to take what it writes, and a
  // tunnel's next byte. Throws std::runtime_error when it can't listen.
  explicit LoopbackProxy(Decider decider, int patienceMilliseconds = 10000);
  // Stops at once, also in the middle of a relay, an upstream connect or a
  // client's request head: closes every connection and joins the thread.
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  uint16_t Port() const;
  std::vector<ProxyRequest> Requests() const;  // in arrival order
  int TunnelsOpened() const;                   // tunnels whose upstream connect succeeded

 private:
  class Serving;
  std::unique_ptr<Serving> serving_;
};

}  // namespace testing
}  // namespace platform
