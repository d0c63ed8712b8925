// What the loopback test servers (LoopbackServer.h, LoopbackProxy.h) share:
// their sockets on 127.0.0.1, the wake descriptor that ends every wait at
// destruction, and the bounded waits, reads and writes over them.
//
// The wake descriptor is an eventfd written once, when its owner is being
// destroyed, and never read, so that it stays readable: every wait polls
// it beside the socket and gives up once it fires. Sockets are
// non-blocking; a wait ends at its deadline too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
namespace testing {
namespace loopback {

using Clock = std::chrono::steady_clock;

// A request head longer than this is not one a client under test meant.
constexpr size_t kMostHeadBytes = 1 << 20;

// A system call that failed, with errno's reason: "<who>: <step> failed: ...".
[[noreturn]] void ThrowSystemError(const char* who, const std::string& step);

// A non-blocking eventfd for the owner to fire at its destruction; throws
// std::runtime_error when it can't be made.
int MakeWakeDescriptor(const char* who);
// Fires the wake descriptor; reports on standard error when it can't.
void Wake(int wake, const char* who);
// Waits the time, or less when the wake descriptor fires.
void WaitUnlessWoken(int wake, int milliseconds);

// A non-blocking socket listening on 127.0.0.1 at a free port; throws
// std::runtime_error when it can't listen.
int MakeLoopbackListener(const char* who);
// The port a socket is bound to; throws std::runtime_error when it can't
// be read.
uint16_t LocalPort(int fd, const char* who);
// Waits for the next connection and accepts it, non-blocking and with
// TCP_NODELAY, into `fd`; false once the wake descriptor fires (or poll
// fails, which is reported on standard error). Accepts that fail for want
// of descriptors or memory are retried after a pause.
bool AcceptNext(int listener, int wake, const char* who, int& fd);
// A non-blocking connect to 127.0.0.1:port, started; -1 when it failed at
// once.
int StartConnect(uint16_t port);

enum class Readiness { kReady, kStopping, kTimedOut };

// Waits until the descriptor has one of the events (or an error or hang-up,
// which the next call on it reports), the wake descriptor fires, or the
// deadline passes.
Readiness AwaitDescriptor(int fd, short events, int wake, Clock::time_point deadline);

// Receives at least one byte (at most `size`) into the buffer; false at the
// end of the stream, on error or when the wait ends first.
bool ReceiveSome(int fd, int wake, char* buffer, size_t size, size_t& got, Clock::time_point deadline);
// Sends all of the bytes; false when the peer has gone or the wait ends
// first. Never raises SIGPIPE.
bool SendAll(int fd, int wake, const char* data, size_t size, Clock::time_point deadline);

// What the client sent that nobody read, so that the close that follows
// sends FIN and not RST: a reset could make the client drop the last bytes
// written to it before reading them. Bounded: only what has already arrived.
void DiscardUnread(int fd);

// Moves a request head (up to and with its "\r\n\r\n") out of `kept` and
// what `readMore(arrived)` brings into `head`, leaving what follows the head
// in `kept`. False when `readMore` fails first (`head` then holds what did
// arrive) or a megabyte arrived without the blank line.
template <typename ReadMore>
bool TakeRequestHead(std::string& kept, std::string& head, ReadMore readMore) {
  head = std::move(kept);
  kept.clear();
  static const char kBlankLine[] = "\r\n\r\n";
  size_t searched = 0;  // where the blank line can't start
  std::string arrived;
  for (;;) {
    const size_t end = head.find(kBlankLine, searched);
    if (end != std::string::npos) {
      kept = head.substr(end + 4);
      head.resize(end + 4);
      return true;
    }
    if (head.size() > kMostHeadBytes) return false;
    searched = head.size() < 3 ? 0 : head.size() - 3;
    if (!readMore(arrived)) return false;
    head += arrived;
  }
}

}  // namespace loopback
}  // namespace testing
}  // namespace platform
