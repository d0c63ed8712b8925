// The loopback HTTP proxy for tests of the client's proxy tunnel (see
// LoopbackProxy.h).
//
// Like the loopback servers it is built on non-blocking sockets whose every
// wait also polls the proxy's wake descriptor (LoopbackSockets_internal.h),
// so that destruction ends a read of a request head, an upstream connect or
// a relay at once. A tunnel relays both directions in one poll loop, each
// direction through a buffer of its own: a direction whose buffer holds
// bytes waits for its destination to take them and reads no more meanwhile,
// so a slow reader holds back only its own direction.
#include "platform/testing/LoopbackProxy.h"

#include "platform/descriptors.h"
#include "platform/testing/LoopbackSockets_internal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform {
namespace testing {

namespace {

using loopback::Clock;
using loopback::Readiness;

constexpr const char* kProxyWho = "LoopbackProxy";
// What a tunnel moves in one read, per direction.
constexpr size_t kRelayBufferBytes = 64 * 1024;
// What one read of a request head or body takes at most.
constexpr size_t kRequestReadBytes = 16384;

const char kTunnelEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool SameWithoutCase(const std::string& text, const char* name) {
  const size_t size = std::strlen(name);
  if (text.size() != size) return false;
  for (size_t i = 0; i < size; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// The text without the spaces and tabs around it (HTTP's optional white
// space).
std::string TrimmedOfWhiteSpace(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct HeaderField {
  std::string name;
  std::string value;
};

// The header fields of a head: the lines after its first, up to the blank
// line (or the end of the text). Lines without a colon are no fields.
std::vector<HeaderField> HeaderFields(const std::string& head) {
  std::vector<HeaderField> fields;
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      fields.push_back({TrimmedOfWhiteSpace(line.substr(0, colon)), TrimmedOfWhiteSpace(line.substr(colon + 1))});
    start = end;
  }
  return fields;
}

// The value of the first field of that name; false when there is none.
bool FindField(const std::vector<HeaderField>& fields, const char* name, std::string& value) {
  for (const HeaderField& field : fields) {
    if (SameWithoutCase(field.name, name)) {
      value = field.value;
      return true;
    }
  }
  return false;
}

// Whether a Connection field lists "close" among its comma-separated
// options.
bool ListsClose(const std::string& value) {
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    if (SameWithoutCase(TrimmedOfWhiteSpace(value.substr(start, comma - start)), "close")) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// Whether the client may send its next request on the connection after
// this answer: it tells where it ends (Content-Length) and doesn't end the
// connection.
bool KeepsConnection(const std::string& answer) {
  const std::vector<HeaderField> fields = HeaderFields(answer.substr(0, answer.find("\r\n\r\n")));
  bool length = false;
  for (const HeaderField& field : fields) {
    if (SameWithoutCase(field.name, "Connection") && ListsClose(field.value)) return false;
    if (SameWithoutCase(field.name, "Content-Length")) length = true;
  }
  return length;
}

// The request line's method and target, and the fields the proxy reads.
ProxyRequest ParseRequest(std::string head) {
  ProxyRequest request;
  const std::string line = head.substr(0, head.find("\r\n"));
  const size_t methodEnd = line.find(' ');
  request.method = line.substr(0, methodEnd);
  if (methodEnd != std::string::npos) {
    const size_t targetEnd = line.find(' ', methodEnd + 1);
    request.target =
        line.substr(methodEnd + 1, targetEnd == std::string::npos ? std::string::npos : targetEnd - methodEnd - 1);
  }
  FindField(HeaderFields(head), "Proxy-Authorization", request.proxyAuthorization);
  request.head = std::move(head);
  return request;
}

// A decimal number of at most `most`; false for anything else.
bool ParseNumber(const std::string& text, size_t most, size_t& number) {
  if (text.empty() || text.size() > 9) return false;
  number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  return number <= most;
}

// The port of a target ("host:port", "[::1]:port"): the digits after its
// last colon.
bool TargetPort(const std::string& target, uint16_t& port) {
  const size_t colon = target.rfind(':');
  size_t number = 0;
  if (colon == std::string::npos || !ParseNumber(target.substr(colon + 1), 65535, number) || number == 0) return false;
  port = static_cast<uint16_t>(number);
  return true;
}

// The client's side of a connection: its bytes read as heads and bodies,
// with what arrived after a head kept for what comes next.
class ClientStream {
 public:
  ClientStream(int fd, int wake, Clock::duration patience) : fd_(fd), wake_(wake), patience_(patience) {}

  bool ReadHead(std::string& head) {
    return loopback::TakeRequestHead(kept_, head, [this](std::string& arrived) { return ReadMore(arrived); });
  }

  bool ReadBody(size_t size, std::string& body) {
    body = kept_.substr(0, size);
    kept_.erase(0, body.size());
    std::string arrived;
    while (body.size() < size) {
      if (!ReadMore(arrived)) return false;
      const size_t wanted = std::min(arrived.size(), size - body.size());
      body.append(arrived, 0, wanted);
      kept_.assign(arrived, wanted, std::string::npos);
    }
    return true;
  }

  bool Write(const char* bytes, size_t size) {
    return loopback::SendAll(fd_, wake_, bytes, size, Clock::now() + patience_);
  }
  bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

  // What arrived after the last head or body: the first bytes of a tunnel.
  std::string TakeKept() { return std::move(kept_); }

 private:
  bool ReadMore(std::string& arrived) {
    arrived.resize(kRequestReadBytes);
    size_t got = 0;
    if (!loopback::ReceiveSome(fd_, wake_, &arrived[0], arrived.size(), got, Clock::now() + patience_)) return false;
    arrived.resize(got);
    return true;
  }

  const int fd_;
  const int wake_;
  const Clock::duration patience_;
  std::string kept_;
};

// One direction of a tunnel: what was read from `from` and `to` has not
// taken yet, between `start` and `end` of the buffer.
struct RelayDirection {
  RelayDirection(int source, int destination, const std::string& first)
      : from(source), to(destination), buffer(std::max(kRelayBufferBytes, first.size())) {
    std::copy(first.begin(), first.end(), buffer.begin());
    end = first.size();
  }

  bool WantsRead() const { return !sourceEnded && start == end; }
  bool WantsWrite() const { return start < end; }

  const int from;
  const int to;
  std::vector<char> buffer;
  size_t start = 0;
  size_t end = 0;
  bool sourceEnded = false;  // `from` ended its stream
  bool done = false;         // ... `to` has taken everything, and its write side is shut
};

enum class RelayStep { kIdle, kMoved, kFailed };

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Moves what the poll allows: the buffer's bytes to `to`, then, once the
// buffer is empty, the next bytes from `from`; passes the end of the
// stream on by shutting `to`'s write side.
RelayStep Advance(RelayDirection& direction, short fromEvents, short toEvents) {
  RelayStep step = RelayStep::kIdle;
  if (direction.WantsWrite() && (toEvents & (POLLOUT | POLLERR | POLLHUP))) {
    const ssize_t sent = ::send(direction.to, direction.buffer.data() + direction.start,
                                direction.end - direction.start, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      direction.start += static_cast<size_t>(sent);
      if (direction.start == direction.end) direction.start = direction.end = 0;
      step = RelayStep::kMoved;
    } else if (sent == 0 || !WouldBlock()) {
      return RelayStep::kFailed;
    }
  }
  if (direction.WantsRead() && (fromEvents & (POLLIN | POLLERR | POLLHUP))) {
    const ssize_t got = ::recv(direction.from, direction.buffer.data(), kRelayBufferBytes, MSG_DONTWAIT);
    if (got > 0) {
      direction.end = static_cast<size_t>(got);
      step = RelayStep::kMoved;
    } else if (got == 0) {
      direction.sourceEnded = true;
      step = RelayStep::kMoved;
    } else if (!WouldBlock()) {
      return RelayStep::kFailed;
    }
  }
  if (direction.sourceEnded && !direction.WantsWrite() && !direction.done) {
    // A peer that has gone already fails the other direction's next call.
    ::shutdown(direction.to, SHUT_WR);
    direction.done = true;
  }
  return step;
}

}  // namespace

class LoopbackProxy::Serving {
 public:
  Serving(Decider decider, int patienceMilliseconds)
      : decider_(std::move(decider)),
        patience_(std::chrono::milliseconds(patienceMilliseconds)),
        wake_(loopback::MakeWakeDescriptor(kProxyWho)),
        listener_(loopback::MakeLoopbackListener(kProxyWho)),
        port_(loopback::LocalPort(listener_.Get(), kProxyWho)) {
    // Last: once the thread runs, the object is whole.
    thread_ = std::thread([this] { Run(); });
  }

  ~Serving() {
    loopback::Wake(wake_.Get(), kProxyWho);
    thread_.join();
  }

  uint16_t Port() const { return port_; }

  std::vector<ProxyRequest> Requests() const {
    const std::lock_guard<std::mutex> lock(requestsLock_);
    return requests_;
  }

  int TunnelsOpened() const { return tunnels_.load(); }

 private:
  void Run() {
    int fd = -1;
    while (loopback::AcceptNext(listener_.Get(), wake_.Get(), kProxyWho, fd)) {
      UniqueFd client(fd);
      ++connections_;
      Serve(client.Get());
      // An orderly end for a client whose last bytes nobody read (the
      // body of a request the decider refused, say), not a reset.
      loopback::DiscardUnread(client.Get());
    }
  }

  void Serve(int client);
  bool Decide(const ProxyRequest& request, std::string& answer);
  void Tunnel(int client, ClientStream& stream, const std::string& target);
  void Relay(int client, int upstream, const std::string& first);

  const Decider decider_;
  const Clock::duration patience_;
  const UniqueFd wake_;
  const UniqueFd listener_;
  const uint16_t port_;
  mutable std::mutex requestsLock_;
  std::vector<ProxyRequest> requests_;
  std::atomic<int> tunnels_{0};
  int connections_ = 0;  // the proxy thread's own
  std::thread thread_;
};

void LoopbackProxy::Serving::Serve(int client) {
  ClientStream stream(client, wake_.Get(), patience_);
  for (;;) {
    std::string head;
    if (!stream.ReadHead(head)) return;
    ProxyRequest request = ParseRequest(std::move(head));
    request.connection = connections_;
    std::string length;
    if (!SameWithoutCase(request.method, "CONNECT") &&
        FindField(HeaderFields(request.head), "Content-Length", length)) {
      size_t size = 0;
      // A length the proxy can't read leaves it no way to find the next
      // request.
      if (!ParseNumber(length, loopback::kMostHeadBytes, size) || !stream.ReadBody(size, request.body)) return;
    }
    {
      const std::lock_guard<std::mutex> lock(requestsLock_);
      requests_.push_back(request);
    }
    std::string answer;
    if (!Decide(request, answer)) return;
    if (answer.empty()) {
      Tunnel(client, stream, request.target);
      return;
    }
    if (!stream.Write(answer) || !KeepsConnection(answer)) return;
  }
}

bool LoopbackProxy::Serving::Decide(const ProxyRequest& request, std::string& answer) {
  try {
    answer = decider_(request);
    return true;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "LoopbackProxy: the decider threw: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "LoopbackProxy: the decider threw\n");
  }
  return false;
}

void LoopbackProxy::Serving::Tunnel(int client, ClientStream& stream, const std::string& target) {
  uint16_t port = 0;
  UniqueFd upstream(TargetPort(target, port) ? loopback::StartConnect(port) : -1);
  if (upstream.Valid()) {
    const Readiness connected =
        loopback::AwaitDescriptor(upstream.Get(), POLLOUT, wake_.Get(), Clock::now() + patience_);
    if (connected == Readiness::kStopping) return;
    int error = 0;
    socklen_t size = sizeof error;
    if (connected != Readiness::kReady || ::getsockopt(upstream.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
        error != 0)
      upstream.Reset();
  }
  if (!upstream.Valid()) {
    stream.Write(kBadGateway, sizeof kBadGateway - 1);
    return;
  }
  const int on = 1;
  ::setsockopt(upstream.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ++tunnels_;  // before the "200", which the client may be waiting for
  if (!stream.Write(kTunnelEstablished, sizeof kTunnelEstablished - 1)) return;
  Relay(client, upstream.Get(), stream.TakeKept());
}

void LoopbackProxy::Serving::Relay(int client, int upstream, const std::string& first) {
  RelayDirection toUpstream(client, upstream, first);
  RelayDirection toClient(upstream, client, std::string());
  Clock::time_point deadline = Clock::now() + patience_;
  while (!toUpstream.done || !toClient.done) {
    const short clientEvents =
        static_cast<short>((toUpstream.WantsRead() ? POLLIN : 0) | (toClient.WantsWrite() ? POLLOUT : 0));
    const short upstreamEvents =
        static_cast<short>((toClient.WantsRead() ? POLLIN : 0) | (toUpstream.WantsWrite() ? POLLOUT : 0));
    // A descriptor with nothing to wait for stays out of the poll: its
    // hang-up would wake every round.
    pollfd descriptors[3] = {{clientEvents ? client : -1, clientEvents, 0},
                             {upstreamEvents ? upstream : -1, upstreamEvents, 0},
                             {wake_.Get(), POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;  // the tunnel has been silent for the whole patience
    const int ready = ::poll(descriptors, 3, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || descriptors[2].revents) return;
    if (ready == 0) continue;
    const RelayStep up = Advance(toUpstream, descriptors[0].revents, descriptors[1].revents);
    const RelayStep down = Advance(toClient, descriptors[1].revents, descriptors[0].revents);
    if (up == RelayStep::kFailed || down == RelayStep::kFailed) return;
    if (up == RelayStep::kMoved || down == RelayStep::kMoved) deadline = Clock::now() + patience_;
  }
}

LoopbackProxy::LoopbackProxy(Decider decider, int patienceMilliseconds)
    : serving_(new Serving(std::move(decider), patienceMilliseconds)) {}

LoopbackProxy::~LoopbackProxy() = default;

uint16_t LoopbackProxy::Port() const { return serving_->Port(); }
std::vector<ProxyRequest> LoopbackProxy::Requests() const { return serving_->Requests(); }
int LoopbackProxy::TunnelsOpened() const { return serving_->TunnelsOpened(); }

}  // namespace testing
}  // namespace platform
