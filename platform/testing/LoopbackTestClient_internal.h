// What the tests of the loopback server and the proxy share: a blocking
// TCP client of 127.0.0.1 with bounded reads and writes, OpenSSL's objects
// owned (OpenSslPointers_internal.h), and a bounded poll of a condition.
#pragma once

#include "platform/testing/OpenSslPointers_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace platform {
namespace testing {

// Polls the condition for at most two seconds.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A blocking TCP client of 127.0.0.1 whose reads and writes give up after
// `timeoutSeconds`.
class LoopbackTestClient {
 public:
  explicit LoopbackTestClient(uint16_t port, int timeoutSeconds = 5)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    timeval timeout = {timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~LoopbackTestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackTestClient(const LoopbackTestClient&) = delete;
  LoopbackTestClient& operator=(const LoopbackTestClient&) = delete;

  bool Connected() const { return connected_; }
  int Descriptor() const { return fd_; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  // Ends the client's direction; it reads on.
  bool EndWriting() { return ::shutdown(fd_, SHUT_WR) == 0; }

  // Reads until `bytes` holds at least `count` bytes or the stream ends.
  void ReadAtLeast(std::string& bytes, size_t count) {
    char buffer[16384];
    while (bytes.size() < count) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      bytes.append(buffer, static_cast<size_t>(got));
    }
  }

  // A response head: the bytes up to and with the blank line. What arrived
  // after it goes to `after`.
  std::string ReadHead(std::string& after) {
    std::string bytes;
    size_t end = std::string::npos;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
      const size_t before = bytes.size();
      ReadAtLeast(bytes, before + 1);
      if (bytes.size() == before) return bytes;
    }
    after = bytes.substr(end + 4);
    return bytes.substr(0, end + 4);
  }

  // Everything until the stream ends; `ended` tells whether it did (and
  // the read neither failed nor timed out).
  std::string ReadToEnd(bool& ended) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ended = got == 0;
        return bytes;
      }
      bytes.append(buffer, static_cast<size_t>(got));
    }
  }
  std::string ReadToEnd() {
    bool ended = false;
    return ReadToEnd(ended);
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace testing
}  // namespace platform
