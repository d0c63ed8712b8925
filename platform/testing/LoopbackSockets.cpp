// The sockets and bounded waits of the loopback test servers (see
// LoopbackSockets_internal.h).
#include "platform/testing/LoopbackSockets_internal.h"

#include "platform/descriptors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace testing {
namespace loopback {

namespace {

// How long the accept loop sleeps in one poll; the wake descriptor ends it
// sooner.
constexpr int kAcceptPollMilliseconds = 1000;
// The pause after an accept that failed for want of descriptors or memory,
// so that a listener that stays readable doesn't spin the thread.
constexpr int kAcceptRetryMilliseconds = 10;

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

void ThrowSystemError(const char* who, const std::string& step) {
  throw std::runtime_error(std::string(who) + ": " + step + " failed: " + std::strerror(errno));
}

int MakeWakeDescriptor(const char* who) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) ThrowSystemError(who, "making the wake descriptor");
  return fd;
}

void Wake(int wake, const char* who) {
  const uint64_t one = 1;
  if (::write(wake, &one, sizeof one) != sizeof one)
    std::fprintf(stderr, "%s: cannot wake the server thread: %s\n", who, std::strerror(errno));
}

void WaitUnlessWoken(int wake, int milliseconds) {
  pollfd descriptor = {wake, POLLIN, 0};
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    return;
  }
}

int MakeLoopbackListener(const char* who) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) ThrowSystemError(who, "making the listening socket");
  const sockaddr_in address = LoopbackAddress(0);  // port 0: the kernel picks a free one
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    ThrowSystemError(who, "binding to 127.0.0.1");
  if (::listen(listener.Get(), SOMAXCONN) != 0) ThrowSystemError(who, "listening");
  return listener.Release();
}

uint16_t LocalPort(int fd, const char* who) {
  sockaddr_in address = sockaddr_in();
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) ThrowSystemError(who, "reading the port");
  return ntohs(address.sin_port);
}

bool AcceptNext(int listener, int wake, const char* who, int& fd) {
  for (;;) {
    pollfd descriptors[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(descriptors, 2, kAcceptPollMilliseconds);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "%s: poll failed, no more connections: %s\n", who, std::strerror(errno));
      return false;
    }
    if (ready > 0 && descriptors[1].revents) return false;
    if (ready <= 0 || !(descriptors[0].revents & POLLIN)) continue;
    fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return true;
    }
    // A client that went before it was accepted needs nothing; a want of
    // descriptors or memory may pass.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      WaitUnlessWoken(wake, kAcceptRetryMilliseconds);
  }
}

int StartConnect(uint16_t port) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!client.Valid()) return -1;
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    return -1;
  return client.Release();
}

Readiness AwaitDescriptor(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd descriptors[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(descriptors, 2, left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || descriptors[1].revents) return Readiness::kStopping;
    if (descriptors[0].revents) return Readiness::kReady;
    if (left <= 0) return Readiness::kTimedOut;
  }
}

bool ReceiveSome(int fd, int wake, char* buffer, size_t size, size_t& got, Clock::time_point deadline) {
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, size, 0);
    if (received > 0) {
      got = static_cast<size_t>(received);
      return true;
    }
    if (received == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (AwaitDescriptor(fd, POLLIN, wake, deadline) != Readiness::kReady) return false;
  }
}

bool SendAll(int fd, int wake, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (AwaitDescriptor(fd, POLLOUT, wake, deadline) != Readiness::kReady) return false;
  }
  return true;
}

void DiscardUnread(int fd) {
  char buffer[16384];
  for (int round = 0; round < 64; ++round) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
}

}  // namespace loopback
}  // namespace testing
}  // namespace platform
