// The Linux side of the Winsock functions (see winsock_internal.h): Linux's
// own socket calls, addresses and resolver, in the internal interface's
// neutral types. This file must not include winsock.h, whose names are
// Linux's with other meanings.
#include "platform/winsock_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using platform::winsock::Address;
using platform::winsock::Family;
using platform::winsock::ResolveStatus;

// The internal interface passes these numbers through unchanged.
static_assert(SOCK_STREAM == 1 && SOCK_DGRAM == 2 && SOCK_RAW == 3, "socket types differ from Windows'");
// Resolve hands protocol numbers over in both directions without a table, so a difference here
// would silently ask for or report the wrong protocol.
static_assert(IPPROTO_TCP == 6 && IPPROTO_UDP == 17, "protocols differ from Windows'");

// A Linux socket address of either family, filled from or read into an
// Address.
union LinuxAddress {
  // The family field lies at the same place in all three views, so `any` serves to set it alone
  // and to give connect the pointer type it takes.
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// Fills `out` and returns the length to pass along with it, which differs by family. Any family
// but the two known ones becomes a bare AF_UNSPEC address of the generic size.
socklen_t ToLinux(const Address& address, LinuxAddress& out) {
  // Clears what the branches below don't set, such as the padding of sockaddr_in.
  std::memset(&out, 0, sizeof out);
  if (address.family == Family::kIpv4) {
    out.v4.sin_family = AF_INET;
    // Address keeps the port in host order and the address bytes in network order, so only the
    // port is swapped: 8080 (0x1F90) is stored as the bytes 1F 90.
    out.v4.sin_port = htons(address.port);
    std::memcpy(&out.v4.sin_addr, address.bytes, 4);
    return sizeof out.v4;
  }
  if (address.family == Family::kIpv6) {
    out.v6.sin6_family = AF_INET6;
    out.v6.sin6_port = htons(address.port);
    // Copied without a byte swap, as in FromLinux, so the value survives a round trip.
    out.v6.sin6_flowinfo = address.flowInfo;
    std::memcpy(&out.v6.sin6_addr, address.bytes, 16);
    out.v6.sin6_scope_id = address.scopeId;
    return sizeof out.v6;
  }
  out.any.sa_family = AF_UNSPEC;
  return sizeof out.any;
}

// False for a family other than IPv4 and IPv6, or an address too short
// for its family.
bool FromLinux(const sockaddr* address, socklen_t length, Address& out) {
  // Reset first, so a false return leaves a default Address, and an IPv4 result has no flow or
  // scope value from an earlier use.
  out = Address();
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    // Copied into a local of the right type rather than read through a cast pointer, which needn't
    // be aligned for it.
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    out.family = Family::kIpv4;
    out.port = ntohs(v4.sin_port);
    std::memcpy(out.bytes, &v4.sin_addr, 4);
    return true;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    out.family = Family::kIpv6;
    out.port = ntohs(v6.sin6_port);
    out.flowInfo = v6.sin6_flowinfo;
    std::memcpy(out.bytes, &v6.sin6_addr, 16);
    out.scopeId = v6.sin6_scope_id;
    return true;
  }
  return false;
}

// The switch has no default, which lets a compiler warn when Family gains a value. AF_UNSPEC means
// "either family" to Resolve, but "no text" to AddressText.
int LinuxFamily(Family family) {
  switch (family) {
    case Family::kIpv4: return AF_INET;
    case Family::kIpv6: return AF_INET6;
    case Family::kUnspecified: break;
  }
  return AF_UNSPEC;
}

// Whatever isn't kSend counts as the receive buffer.
int BufferOptionName(platform::winsock::BufferOption option) {
  return option == platform::winsock::BufferOption::kSend ? SO_SNDBUF : SO_RCVBUF;
}

// Milliseconds left of a wait that ends at `deadline`; negative waits
// stay unbounded.
int RemainingMs(int timeoutMs, std::chrono::steady_clock::time_point deadline) {
  // poll takes -1 as no time limit.
  if (timeoutMs < 0) return -1;
  // Part milliseconds are dropped: with 5000 ms asked and 1200.4 gone, 3799 is left. Once the
  // deadline has passed the result is 0, never negative, since poll would then wait without end.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Translates getaddrinfo's return codes, which are a set of their own and not errno values. A code
// without a counterpart becomes kFail.
ResolveStatus StatusFromLinux(int code) {
  switch (code) {
    case 0: return ResolveStatus::kOk;
    case EAI_NONAME: return ResolveStatus::kNoName;
    case EAI_AGAIN: return ResolveStatus::kTryAgain;
    case EAI_FAIL: return ResolveStatus::kFail;
    // glibc's own codes for a name without addresses of the kind asked for.
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return ResolveStatus::kNoData;
    case EAI_FAMILY: return ResolveStatus::kFamily;
    case EAI_SOCKTYPE: return ResolveStatus::kSocketType;
    case EAI_SERVICE: return ResolveStatus::kService;
    case EAI_BADFLAGS: return ResolveStatus::kBadFlags;
    case EAI_MEMORY: return ResolveStatus::kMemory;
    case EAI_SYSTEM: return ResolveStatus::kSystem;
    default: return ResolveStatus::kFail;
  }
}

}  // namespace

namespace platform {
namespace winsock {

// SOCK_CLOEXEC sets the flag together with the creation, so a program started by another thread at
// that moment can't inherit the socket.
int OpenStreamSocket(Family family) {
  return ::socket(LinuxFamily(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

// On false, errno says why: getsockopt's own error for a descriptor that is closed or no socket,
// or ENOTSOCK set below.
bool IsInetSocket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  if (domain == AF_INET || domain == AF_INET6) return true;
  // A socket of another family, such as a Unix one, is reported just like a descriptor that is no
  // socket at all.
  errno = ENOTSOCK;
  return false;
}

// Returns 0 once connected, or -1 with the reason in errno. A non-blocking socket normally gets -1
// with EINPROGRESS, and its caller waits for the outcome itself.
int Connect(int fd, const Address& address) {
  LinuxAddress native;
  const socklen_t length = ToLinux(address, native);
  if (::connect(fd, &native.any, length) == 0) return 0;
  if (errno != EINTR) return -1;
  // The connection goes on in the background after the signal; a second
  // connect would only say EALREADY. Wait for it and take its outcome.
  pollfd entry{fd, POLLOUT, 0};
  // A failed attempt ends this wait too, as poll reports errors unasked. Being woken therefore
  // doesn't mean connected, and SO_ERROR has to decide.
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int error = 0;
  if (TakePendingError(fd, error) != 0) return -1;
  if (error == 0) return 0;
  // The outcome came as an option value; put into errno, it looks to the caller like an ordinary
  // connect failure.
  errno = error;
  return -1;
}

// May send fewer bytes than asked, so the caller has to go on from the count returned. `length`
// must not be negative, as the cast would make it a huge size.
int Send(int fd, const char* data, int length) {
  for (;;) {
    // MSG_NOSIGNAL turns the SIGPIPE for a broken connection into a plain EPIPE.
    const ssize_t sent = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    // EINTR means that nothing was sent yet, so repeating the call can't double any data.
    if (errno != EINTR) return -1;
  }
}

// Returns as soon as some bytes are there. For a nonzero length, 0 means that the peer has ended
// its sending.
int Receive(int fd, char* buffer, int length) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, static_cast<size_t>(length), 0);
    if (got >= 0) return static_cast<int>(got);
    if (errno != EINTR) return -1;
  }
}

int Shutdown(int fd, ShutdownHow how) {
  const int linuxHow = how == ShutdownHow::kReceive ? SHUT_RD : how == ShutdownHow::kSend ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd, linuxHow);
}

int Close(int fd) {
  // Linux has released the descriptor even when close reports EINTR;
  // closing again could close one another thread has just opened.
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return -1;
}

// Reads the flags first and changes one bit, as F_SETFL replaces the whole set of status flags.
// Nothing is written when the mode is already right.
int SetNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags ? 0 : ::fcntl(fd, F_SETFL, wanted);
}

int GetBufferSize(int fd, BufferOption option, int& bytes) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, BufferOptionName(option), &value, &length) != 0) return -1;
  // Linux doubles the size it is given, for its own bookkeeping, and reports the doubled one:
  // 65536 set reads as 131072. Halving gives the caller's number back.
  bytes = value / 2;
  return 0;
}

// The size goes in undoubled, as the kernel does the doubling that GetBufferSize undoes. The
// kernel may also limit it, so the size read back can be smaller.
int SetBufferSize(int fd, BufferOption option, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, BufferOptionName(option), &bytes, sizeof bytes);
}

int SetNoDelay(int fd, bool noDelay) {
  const int value = noDelay ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

int GetNoDelay(int fd, bool& noDelay) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
  noDelay = value != 0;
  return 0;
}

// Reading SO_ERROR also clears it, so an outcome can be taken once and a second call gives 0.
// Connect relies on this for its result after a signal.
int TakePendingError(int fd, int& error) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return -1;
  error = value;
  return 0;
}

// Returns the number of entries with results, 0 when the time ran out, or -1 with errno set and
// the entries' results left as they were.
int Poll(std::vector<PollEntry>& entries, int timeoutMs) {
  std::vector<pollfd> native(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const unsigned events = entries[i].events;
    native[i].fd = entries[i].fd;
    native[i].events = static_cast<short>(((events & kPollReadable) ? POLLIN : 0) |
                                         ((events & kPollPriority) ? POLLPRI : 0) |
                                         ((events & kPollWritable) ? POLLOUT : 0));
  }
  // Fixed once before the loop, so that signals arriving again and again can't stretch the wait.
  // Each retry only gets what is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int ready;
  while ((ready = ::poll(native.data(), native.size(), RemainingMs(timeoutMs, deadline))) < 0) {
    if (errno != EINTR) return -1;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const short got = native[i].revents;
    // Overwrites results for each entry, with 0 where nothing happened. Error, hang-up and invalid
    // can appear unasked: a closed connection may give kPollReadable and kPollHangUp together.
    entries[i].results = ((got & POLLIN) ? kPollReadable : 0u) | ((got & POLLPRI) ? kPollPriority : 0u) |
                         ((got & POLLOUT) ? kPollWritable : 0u) | ((got & POLLERR) ? kPollError : 0u) |
                         ((got & POLLHUP) ? kPollHangUp : 0u) | ((got & POLLNVAL) ? kPollInvalid : 0u);
  }
  return ready;
}

// Leaves `addresses` empty on any status but kOk. systemError is nonzero only with kSystem.
ResolveStatus Resolve(const char* node, const char* service, const ResolveHints* hints,
                      std::vector<ResolvedAddress>& addresses, int& systemError) {
  addresses.clear();
  systemError = 0;
  addrinfo linuxHints{};
  if (hints != nullptr) {
    linuxHints.ai_family = LinuxFamily(hints->family);
    linuxHints.ai_socktype = hints->socketType;
    linuxHints.ai_protocol = hints->protocol;
    // Translated bit by bit, so a flag other than these three is dropped without an error.
    linuxHints.ai_flags = ((hints->flags & kResolvePassive) ? AI_PASSIVE : 0) |
                          ((hints->flags & kResolveCanonicalName) ? AI_CANONNAME : 0) |
                          ((hints->flags & kResolveNumericHost) ? AI_NUMERICHOST : 0);
  }
  addrinfo* list = nullptr;
  // Without hints the resolver gets a null pointer rather than a zeroed structure, since glibc
  // applies other default flags in that case.
  const int code = ::getaddrinfo(node, service, hints != nullptr ? &linuxHints : nullptr, &list);
  // Only EAI_SYSTEM leaves its reason in errno, which must be read before another call can change
  // it.
  if (code == EAI_SYSTEM) systemError = errno;
  // There is no list to free after a failure.
  if (code != 0) return StatusFromLinux(code);
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    ResolvedAddress resolved;
    if (!FromLinux(entry->ai_addr, entry->ai_addrlen, resolved.address)) continue;
    resolved.socketType = entry->ai_socktype;
    resolved.protocol = entry->ai_protocol;
    if (entry->ai_canonname != nullptr) resolved.canonicalName = entry->ai_canonname;
    addresses.push_back(std::move(resolved));
  }
  ::freeaddrinfo(list);
  // Only addresses of other families: as good as none.
  return addresses.empty() ? ResolveStatus::kNoData : ResolveStatus::kOk;
}

// Gives the address without its port, or an empty string for a family that has no text.
std::string AddressText(const Address& address) {
  char text[INET6_ADDRSTRLEN + 16];
  const int family = LinuxFamily(address.family);
  if (family == AF_UNSPEC || ::inet_ntop(family, address.bytes, text, sizeof text) == nullptr) return std::string();
  std::string result = text;
  // The zone is written as a number, not as an interface name: fe80::1 with scope 4 gives
  // "fe80::1%4", and scope 0 adds nothing.
  if (address.family == Family::kIpv6 && address.scopeId != 0) result += "%" + std::to_string(address.scopeId);
  return result;
}

}  // namespace winsock
}  // namespace platform
