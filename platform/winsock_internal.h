// The Linux side of the Winsock functions, in types neither side's headers
// define. Winsock's names (socket, sockaddr, addrinfo, AF_INET, POLLIN ...)
// are Linux's too, with other values and layouts, so no file can include
// both: winsock.cpp includes winsock.h and no Linux socket header, and
// winsock_linux.cpp the Linux headers and not winsock.h; they meet here.
//
// Calls answer as Linux's do: a result, or -1 with errno set, which
// winsock.cpp maps onto Winsock's numbers (WsaErrorFromErrno). Interrupted
// calls are ridden out here, so EINTR never reaches a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace winsock {

enum class Family { kUnspecified, kIpv4, kIpv6 };

// An IPv4 or IPv6 socket address. The port is in host order; the address
// bytes are in network order (the first 4 for IPv4), and so is the IPv6
// flow information, as both systems store it.
struct Address {
  Family family = Family::kUnspecified;
  uint16_t port = 0;
  uint8_t bytes[16] = {};
  uint32_t flowInfo = 0;
  uint32_t scopeId = 0;
};

// A new TCP socket of the family, blocking and closed on exec.
int OpenStreamSocket(Family family);
// Whether the descriptor is an IPv4 or IPv6 socket; false with errno
// ENOTSOCK (EBADF for no descriptor) otherwise.
bool IsInetSocket(int fd);
// 0 when connected; on a non-blocking socket -1 with EINPROGRESS while the
// connection is under way. A blocking connect a signal interrupts waits on
// for the outcome, as if it had not been.
int Connect(int fd, const Address& address);
// Bytes sent or received; 0 from Receive at the end of the stream. Send
// never raises SIGPIPE.
int Send(int fd, const char* data, int length);
int Receive(int fd, char* buffer, int length);

enum class ShutdownHow { kReceive, kSend, kBoth };
int Shutdown(int fd, ShutdownHow how);
int Close(int fd);
int SetNonBlocking(int fd, bool nonBlocking);

enum class BufferOption { kSend, kReceive };
// The size as the caller set it: Linux reports twice the size it was asked
// for (the rest is its bookkeeping), so this halves it.
int GetBufferSize(int fd, BufferOption option, int& bytes);
int SetBufferSize(int fd, BufferOption option, int bytes);
int SetNoDelay(int fd, bool noDelay);
int GetNoDelay(int fd, bool& noDelay);
// The errno of the socket's pending failure (0 for none), which reading
// clears.
int TakePendingError(int fd, int& error);

// The events of a poll, in bits of their own.
enum PollEvent : unsigned {
  kPollReadable = 1u << 0,  // normal data, or the end of the stream
  kPollPriority = 1u << 1,  // urgent data
  kPollWritable = 1u << 2,
  kPollError = 1u << 3,
  kPollHangUp = 1u << 4,
  kPollInvalid = 1u << 5,  // no such descriptor
};

// A negative descriptor is skipped (its result stays 0).
struct PollEntry {
  int fd = -1;
  unsigned events = 0;
  unsigned results = 0;
};

// As poll(2): the count of entries with results, 0 after the time-out
// (milliseconds, negative for none). A signal doesn't end the wait early.
int Poll(std::vector<PollEntry>& entries, int timeoutMs);

// The resolver's outcomes, without either system's numbers.
enum class ResolveStatus {
  kOk,
  kNoName,      // no such name (or none with addresses)
  kTryAgain,    // no answer for now
  kFail,        // the resolver failed for good
  kNoData,      // the name exists but has no address of the kind asked for
  kFamily,      // the family is not supported
  kSocketType,  // the socket type is not supported
  kService,     // no such service for the socket type
  kBadFlags,
  kMemory,
  kSystem,  // the system failed: the errno says how
};

enum ResolveFlag : unsigned {
  kResolvePassive = 1u << 0,
  kResolveCanonicalName = 1u << 1,
  kResolveNumericHost = 1u << 2,
};

// Socket types and protocols keep their numbers: SOCK_STREAM, SOCK_DGRAM,
// SOCK_RAW and the IPPROTO_ values are the same on both systems.
struct ResolveHints {
  Family family = Family::kUnspecified;
  int socketType = 0;
  int protocol = 0;
  unsigned flags = 0;
};

struct ResolvedAddress {
  int socketType = 0;
  int protocol = 0;
  Address address;
  std::string canonicalName;  // the first entry's, when asked for
};

// The system's getaddrinfo. Entries of other families than IPv4 and IPv6
// are left out. With kSystem, `systemError` holds the errno.
ResolveStatus Resolve(const char* node, const char* service, const ResolveHints* hints,
                      std::vector<ResolvedAddress>& addresses, int& systemError);

// The numeric text of the address alone ("127.0.0.1", "fe80::1%4": an
// IPv6 scope follows a '%'), without its port.
std::string AddressText(const Address& address);

}  // namespace winsock
}  // namespace platform
