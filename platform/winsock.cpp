// Winsock over Linux's sockets (see winsock.h): the Windows side. This file
// checks the calls as Windows does, keeps the start-up count and the
// thread's Winsock error, and converts Windows' structures and bits to the
// neutral ones of winsock_internal.h, whose other half (winsock_linux.cpp)
// makes the Linux calls. It must include no Linux socket header: those
// declare the same names with Linux's values and layouts. The functions
// here have C++ linkage, so their symbols are not the C library's of the
// same names, which winsock_linux.cpp calls.
#include "platform/winsock.h"

#include "platform/buffers_internal.h"
#include "platform/errors.h"
#include "platform/winsock_internal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

namespace ws = platform::winsock;

// Windows' layouts, which callers written for Winsock take apart by hand.
static_assert(sizeof(sockaddr) == 16 && sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28,
              "socket addresses must have Windows' sizes");
static_assert(sizeof(addrinfo) == 48 && offsetof(addrinfo, ai_addrlen) == 16 &&
                  offsetof(addrinfo, ai_canonname) == 24 && offsetof(addrinfo, ai_addr) == 32,
              "addrinfo must have Windows' layout");
static_assert(sizeof(WSAPOLLFD) == 16, "WSAPOLLFD must have Windows' layout");

constexpr WORD kHighestVersion = MAKEWORD(2, 2);

// The successful WSAStartups not yet ended by a WSACleanup, for the whole
// process.
std::mutex g_startupLock;
int g_startups = 0;
std::atomic<bool> g_started{false};

thread_local int t_lastError = 0;

// Sets the Winsock error (and with it the Win32 one) and returns what the
// failing call answers.
template <typename Result>
Result FailWsa(int error, Result failure) {
  WSASetLastError(error);
  return failure;
}

// The resolver's failures answer with their code, which is also the
// thread's Winsock error.
int FailResolver(int code) {
  WSASetLastError(code);
  return code;
}

// The failure of a Linux call just made, from its errno.
template <typename Result>
Result FailWsaErrno(Result failure) {
  return FailWsa(platform::WsaErrorFromErrno(errno), failure);
}

// A version as a number that orders: the major version (low byte) first.
int VersionOrder(WORD version) { return LOBYTE(version) * 256 + HIBYTE(version); }

// Whether a socket call may go ahead: WSANOTINITIALISED otherwise.
bool Started() {
  if (g_started.load(std::memory_order_acquire)) return true;
  WSASetLastError(WSANOTINITIALISED);
  return false;
}

// The descriptor a SOCKET is, after the start-up check. A SOCKET too large
// for a descriptor (INVALID_SOCKET among them) is no socket.
bool Descriptor(SOCKET s, int& fd) {
  if (!Started()) return false;
  if (s > static_cast<SOCKET>(INT_MAX)) return FailWsa(WSAENOTSOCK, false);
  fd = static_cast<int>(s);
  return true;
}

// As Descriptor, for the calls whose Linux counterpart takes any
// descriptor (close, fcntl): one that is no IPv4 or IPv6 socket fails with
// WSAENOTSOCK before the call could touch it.
bool SocketDescriptor(SOCKET s, int& fd) {
  if (!Descriptor(s, fd)) return false;
  if (!ws::IsInetSocket(fd)) return FailWsaErrno(false);
  return true;
}

// The neutral address of a Windows one: WSAEFAULT when it is missing or
// shorter than its family's structure, WSAEAFNOSUPPORT (or `otherFamily`)
// for a family other than AF_INET and AF_INET6. Copied, so that a caller's
// buffer of any alignment will do.
bool AddressFromWindows(const sockaddr* address, size_t length, ws::Address& out, int otherFamily) {
  out = ws::Address();
  if (address == nullptr || length < sizeof address->sa_family) return FailWsa(WSAEFAULT, false);
  if (address->sa_family == AF_INET) {
    if (length < sizeof(sockaddr_in)) return FailWsa(WSAEFAULT, false);
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    out.family = ws::Family::kIpv4;
    out.port = ntohs(v4.sin_port);
    std::memcpy(out.bytes, &v4.sin_addr, 4);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    if (length < sizeof(sockaddr_in6)) return FailWsa(WSAEFAULT, false);
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    out.family = ws::Family::kIpv6;
    out.port = ntohs(v6.sin6_port);
    out.flowInfo = v6.sin6_flowinfo;
    std::memcpy(out.bytes, &v6.sin6_addr, 16);
    out.scopeId = v6.sin6_scope_id;
    return true;
  }
  return FailWsa(otherFamily, false);
}

// Fills the Windows structure, which must have room for the family's, and
// returns its length.
size_t AddressToWindows(const ws::Address& address, void* out) {
  if (address.family == ws::Family::kIpv4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.bytes, 4);
    std::memcpy(out, &v4, sizeof v4);
    return sizeof v4;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  v6.sin6_flowinfo = address.flowInfo;
  std::memcpy(&v6.sin6_addr, address.bytes, 16);
  v6.sin6_scope_id = address.scopeId;
  std::memcpy(out, &v6, sizeof v6);
  return sizeof v6;
}

// The family of Winsock's number; false for one this layer has no sockets
// of.
bool FamilyFromWindows(int af, ws::Family& family) {
  switch (af) {
    case AF_UNSPEC: family = ws::Family::kUnspecified; return true;
    case AF_INET: family = ws::Family::kIpv4; return true;
    case AF_INET6: family = ws::Family::kIpv6; return true;
    default: return false;
  }
}

// The buffer sizes a setsockopt or getsockopt names; false for another
// option.
bool BufferOptionOf(int name, ws::BufferOption& option) {
  if (name == SO_SNDBUF) {
    option = ws::BufferOption::kSend;
    return true;
  }
  if (name == SO_RCVBUF) {
    option = ws::BufferOption::kReceive;
    return true;
  }
  return false;
}

// The Winsock event bits WSAPoll takes in `events`; POLLERR, POLLHUP and
// POLLNVAL are reported unasked and may be given too.
constexpr unsigned kPollRequestable = POLLRDNORM | POLLRDBAND | POLLWRNORM;
constexpr unsigned kPollReportedAlways = POLLERR | POLLHUP | POLLNVAL;

unsigned PollEventsFromWindows(SHORT events) {
  const unsigned bits = static_cast<USHORT>(events);
  return ((bits & POLLRDNORM) ? ws::kPollReadable : 0u) | ((bits & POLLRDBAND) ? ws::kPollPriority : 0u) |
         ((bits & POLLWRNORM) ? ws::kPollWritable : 0u);
}

SHORT PollResultsToWindows(unsigned results) {
  const unsigned bits = ((results & ws::kPollReadable) ? POLLRDNORM : 0u) |
                        ((results & ws::kPollPriority) ? POLLRDBAND : 0u) |
                        ((results & ws::kPollWritable) ? POLLWRNORM : 0u) |
                        ((results & ws::kPollError) ? POLLERR : 0u) | ((results & ws::kPollHangUp) ? POLLHUP : 0u) |
                        ((results & ws::kPollInvalid) ? POLLNVAL : 0u);
  return static_cast<SHORT>(bits);
}

// Windows' EAI_ code of a resolver outcome.
int ResolverCode(ws::ResolveStatus status, int systemError) {
  switch (status) {
    case ws::ResolveStatus::kOk: return 0;
    case ws::ResolveStatus::kNoName: return EAI_NONAME;
    case ws::ResolveStatus::kTryAgain: return EAI_AGAIN;
    case ws::ResolveStatus::kFail: return EAI_FAIL;
    case ws::ResolveStatus::kNoData: return EAI_NODATA;
    case ws::ResolveStatus::kFamily: return EAI_FAMILY;
    case ws::ResolveStatus::kSocketType: return EAI_SOCKTYPE;
    case ws::ResolveStatus::kService: return EAI_SERVICE;
    case ws::ResolveStatus::kBadFlags: return EAI_BADFLAGS;
    case ws::ResolveStatus::kMemory: return EAI_MEMORY;
    case ws::ResolveStatus::kSystem: return systemError != 0 ? platform::WsaErrorFromErrno(systemError) : EAI_FAIL;
  }
  return EAI_FAIL;
}

// One entry of a list getaddrinfo hands out: the entry and its address in
// one allocation, the entry first, so freeaddrinfo finds the allocation
// from the entry. The canonical name, on the first entry only, is an
// allocation of its own.
struct ResolvedEntry {
  ADDRINFOA info;
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } address;
};

// The two-byte and four-byte values in network order (most significant
// byte first), whatever the machine's order.
USHORT SwapToNetwork16(USHORT value) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  USHORT result;
  std::memcpy(&result, bytes, sizeof result);
  return result;
}

ULONG SwapToNetwork32(ULONG value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  ULONG result;
  std::memcpy(&result, bytes, sizeof result);
  return result;
}

}  // namespace

// --- Start-up and the last error --------------------------------------------

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = kHighestVersion;
  std::snprintf(data->szDescription, sizeof data->szDescription, "Linux sockets");
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  // Below 1.1 there is nothing to grant; the data says what there is.
  if (VersionOrder(versionRequested) < VersionOrder(MAKEWORD(1, 1))) {
    data->wVersion = kHighestVersion;
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion =
      VersionOrder(versionRequested) > VersionOrder(kHighestVersion) ? kHighestVersion : versionRequested;
  std::lock_guard<std::mutex> lock(g_startupLock);
  ++g_startups;
  g_started.store(true, std::memory_order_release);
  return 0;
}

int WSACleanup() {
  std::lock_guard<std::mutex> lock(g_startupLock);
  if (g_startups == 0) return FailWsa(WSANOTINITIALISED, SOCKET_ERROR);
  if (--g_startups == 0) g_started.store(false, std::memory_order_release);
  return 0;
}

int WSAGetLastError() { return t_lastError; }

// Windows keeps one value for both; the Win32 one follows so that code
// reading GetLastError after a socket call sees the failure too.
void WSASetLastError(int error) {
  t_lastError = error;
  SetLastError(static_cast<DWORD>(error));
}

// --- Sockets ---------------------------------------------------------------

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return INVALID_SOCKET;
  ws::Family family;
  if (!FamilyFromWindows(af, family) || family == ws::Family::kUnspecified)
    return FailWsa(WSAEAFNOSUPPORT, INVALID_SOCKET);
  if (type != SOCK_STREAM || (protocol != 0 && protocol != IPPROTO_TCP))
    return FailWsa(WSAEPROTONOSUPPORT, INVALID_SOCKET);
  const int fd = ws::OpenStreamSocket(family);
  if (fd < 0) return FailWsaErrno(INVALID_SOCKET);
  return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const struct sockaddr* name, int nameLength) {
  int fd;
  if (!Descriptor(s, fd)) return SOCKET_ERROR;
  ws::Address address;
  if (nameLength < 0) return FailWsa(WSAEFAULT, SOCKET_ERROR);
  if (!AddressFromWindows(name, static_cast<size_t>(nameLength), address, WSAEAFNOSUPPORT)) return SOCKET_ERROR;
  if (ws::Connect(fd, address) != 0) return FailWsaErrno(SOCKET_ERROR);
  return 0;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  int fd;
  if (!Descriptor(s, fd)) return SOCKET_ERROR;
  if (flags != 0) return FailWsa(WSAEOPNOTSUPP, SOCKET_ERROR);
  if (length < 0 || (buffer == nullptr && length > 0)) return FailWsa(WSAEFAULT, SOCKET_ERROR);
  const int sent = ws::Send(fd, buffer, length);
  return sent < 0 ? FailWsaErrno(SOCKET_ERROR) : sent;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  int fd;
  if (!Descriptor(s, fd)) return SOCKET_ERROR;
  if (flags != 0) return FailWsa(WSAEOPNOTSUPP, SOCKET_ERROR);
  if (length < 0 || (buffer == nullptr && length > 0)) return FailWsa(WSAEFAULT, SOCKET_ERROR);
  const int got = ws::Receive(fd, buffer, length);
  return got < 0 ? FailWsaErrno(SOCKET_ERROR) : got;
}

int shutdown(SOCKET s, int how) {
  int fd;
  if (!Descriptor(s, fd)) return SOCKET_ERROR;
  ws::ShutdownHow direction;
  switch (how) {
    case SD_RECEIVE: direction = ws::ShutdownHow::kReceive; break;
    case SD_SEND: direction = ws::ShutdownHow::kSend; break;
    case SD_BOTH: direction = ws::ShutdownHow::kBoth; break;
    default: return FailWsa(WSAEINVAL, SOCKET_ERROR);
  }
  return ws::Shutdown(fd, direction) == 0 ? 0 : FailWsaErrno(SOCKET_ERROR);
}

int closesocket(SOCKET s) {
  int fd;
  if (!SocketDescriptor(s, fd)) return SOCKET_ERROR;
  return ws::Close(fd) == 0 ? 0 : FailWsaErrno(SOCKET_ERROR);
}

int ioctlsocket(SOCKET s, long command, ULONG* argument) {
  int fd;
  if (!SocketDescriptor(s, fd)) return SOCKET_ERROR;
  if (command != FIONBIO) return FailWsa(WSAEINVAL, SOCKET_ERROR);
  if (argument == nullptr) return FailWsa(WSAEFAULT, SOCKET_ERROR);
  return ws::SetNonBlocking(fd, *argument != 0) == 0 ? 0 : FailWsaErrno(SOCKET_ERROR);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  int fd;
  if (!Descriptor(s, fd)) return SOCKET_ERROR;
  ws::BufferOption option = ws::BufferOption::kSend;
  const bool noDelay = level == IPPROTO_TCP && name == TCP_NODELAY;
  if (!noDelay && (level != SOL_SOCKET || !BufferOptionOf(name, option))) return FailWsa(WSAENOPROTOOPT, SOCKET_ERROR);
  if (value == nullptr || length < static_cast<int>(sizeof(int))) return FailWsa(WSAEFAULT, SOCKET_ERROR);
  int number;
  std::memcpy(&number, value, sizeof number);
  if (noDelay) return ws::SetNoDelay(fd, number != 0) == 0 ? 0 : FailWsaErrno(SOCKET_ERROR);
  return ws::SetBufferSize(fd, option, number) == 0 ? 0 : FailWsaErrno(SOCKET_ERROR);
}

int getsockopt(SOCKET s, int level, int name, char* value, int* length) {
  int fd;
  if (!Descriptor(s, fd)) return SOCKET_ERROR;
  ws::BufferOption option = ws::BufferOption::kSend;
  const bool buffer = BufferOptionOf(name, option);
  const bool noDelay = level == IPPROTO_TCP && name == TCP_NODELAY;
  if (!noDelay && (level != SOL_SOCKET || (!buffer && name != SO_ERROR)))
    return FailWsa(WSAENOPROTOOPT, SOCKET_ERROR);
  if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(int)))
    return FailWsa(WSAEFAULT, SOCKET_ERROR);
  int result = 0;
  if (noDelay) {
    bool on = false;
    if (ws::GetNoDelay(fd, on) != 0) return FailWsaErrno(SOCKET_ERROR);
    result = on ? 1 : 0;
  } else if (buffer) {
    if (ws::GetBufferSize(fd, option, result) != 0) return FailWsaErrno(SOCKET_ERROR);
  } else {
    int error = 0;
    if (ws::TakePendingError(fd, error) != 0) return FailWsaErrno(SOCKET_ERROR);
    result = platform::WsaErrorFromErrno(error);
  }
  std::memcpy(value, &result, sizeof result);
  *length = sizeof result;
  return 0;
}

int WSAPoll(LPWSAPOLLFD sockets, ULONG count, INT timeout) {
  if (!Started()) return SOCKET_ERROR;
  if (count == 0 || count > static_cast<ULONG>(INT_MAX)) return FailWsa(WSAEINVAL, SOCKET_ERROR);
  if (sockets == nullptr) return FailWsa(WSAEFAULT, SOCKET_ERROR);
  for (ULONG i = 0; i < count; ++i) {
    const unsigned events = static_cast<USHORT>(sockets[i].events);
    if ((events & ~(kPollRequestable | kPollReportedAlways)) != 0) return FailWsa(WSAEINVAL, SOCKET_ERROR);
  }
  // An INVALID_SOCKET entry keeps descriptor -1, which poll(2) skips. One
  // that is no socket reports POLLNVAL without being polled: poll(2) would
  // take a file or a pipe for ready.
  std::vector<ws::PollEntry> entries(count);
  std::vector<bool> invalid(count, false);
  bool anyInvalid = false;
  for (ULONG i = 0; i < count; ++i) {
    const SOCKET s = sockets[i].fd;
    if (s == INVALID_SOCKET) continue;
    if (s > static_cast<SOCKET>(INT_MAX) || !ws::IsInetSocket(static_cast<int>(s))) {
      invalid[i] = anyInvalid = true;
      continue;
    }
    entries[i].fd = static_cast<int>(s);
    entries[i].events = PollEventsFromWindows(sockets[i].events);
  }
  // An invalid entry is an event already, so the others are only looked at.
  if (ws::Poll(entries, anyInvalid ? 0 : timeout) < 0) return FailWsaErrno(SOCKET_ERROR);
  int ready = 0;
  for (ULONG i = 0; i < count; ++i) {
    sockets[i].revents = PollResultsToWindows(invalid[i] ? ws::kPollInvalid : entries[i].results);
    if (sockets[i].revents != 0) ++ready;
  }
  return ready;
}

// --- The resolver ----------------------------------------------------------

int getaddrinfo(const char* nodeName, const char* serviceName, const struct addrinfo* hints,
                struct addrinfo** result) {
  if (result == nullptr) return FailResolver(WSAEINVAL);
  *result = nullptr;
  if (!Started()) return WSANOTINITIALISED;
  if (nodeName == nullptr && serviceName == nullptr) return FailResolver(EAI_NONAME);
  ws::ResolveHints neutralHints;
  if (hints != nullptr) {
    if (!FamilyFromWindows(hints->ai_family, neutralHints.family)) return FailResolver(EAI_FAMILY);
    if ((hints->ai_flags & ~(AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST)) != 0) return FailResolver(EAI_BADFLAGS);
    neutralHints.flags = ((hints->ai_flags & AI_PASSIVE) ? ws::kResolvePassive : 0u) |
                         ((hints->ai_flags & AI_CANONNAME) ? ws::kResolveCanonicalName : 0u) |
                         ((hints->ai_flags & AI_NUMERICHOST) ? ws::kResolveNumericHost : 0u);
    neutralHints.socketType = hints->ai_socktype;
    neutralHints.protocol = hints->ai_protocol;
  }
  std::vector<ws::ResolvedAddress> addresses;
  int systemError = 0;
  const ws::ResolveStatus status =
      ws::Resolve(nodeName, serviceName, hints != nullptr ? &neutralHints : nullptr, addresses, systemError);
  if (status != ws::ResolveStatus::kOk) return FailResolver(ResolverCode(status, systemError));

  // The list in Windows' layout, built from its end so that each entry
  // links to the one after it; on a failed allocation what was built goes.
  addrinfo* list = nullptr;
  for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
    auto* entry = new (std::nothrow) ResolvedEntry();
    char* canonicalName = nullptr;
    if (entry != nullptr && !it->canonicalName.empty()) {
      canonicalName = new (std::nothrow) char[it->canonicalName.size() + 1];
      if (canonicalName != nullptr) std::memcpy(canonicalName, it->canonicalName.c_str(), it->canonicalName.size() + 1);
    }
    if (entry == nullptr || (canonicalName == nullptr && !it->canonicalName.empty())) {
      delete entry;
      freeaddrinfo(list);
      return FailResolver(EAI_MEMORY);
    }
    entry->info.ai_family = it->address.family == ws::Family::kIpv4 ? AF_INET : AF_INET6;
    entry->info.ai_socktype = it->socketType;
    entry->info.ai_protocol = it->protocol;
    entry->info.ai_addr = reinterpret_cast<sockaddr*>(&entry->address);
    entry->info.ai_addrlen = AddressToWindows(it->address, &entry->address);
    entry->info.ai_canonname = canonicalName;
    entry->info.ai_next = list;
    list = &entry->info;
  }
  *result = list;
  return 0;
}

void freeaddrinfo(struct addrinfo* info) {
  while (info != nullptr) {
    addrinfo* next = info->ai_next;
    delete[] info->ai_canonname;
    // The entry is the first member of its allocation (getaddrinfo above).
    delete reinterpret_cast<ResolvedEntry*>(info);
    info = next;
  }
}

// --- Addresses and byte order ------------------------------------------------

INT WSAAddressToStringW(LPSOCKADDR address, DWORD addressLength, void* /*protocolInfo*/, LPWSTR addressString,
                        LPDWORD addressStringLength) {
  if (!Started()) return SOCKET_ERROR;
  if (addressStringLength == nullptr) return FailWsa(WSAEFAULT, SOCKET_ERROR);
  ws::Address neutral;
  if (!AddressFromWindows(address, addressLength, neutral, WSAEINVAL)) return SOCKET_ERROR;
  std::string text = ws::AddressText(neutral);
  if (text.empty()) return FailWsa(WSAEINVAL, SOCKET_ERROR);
  if (neutral.port != 0) {
    if (neutral.family == ws::Family::kIpv6) text = "[" + text + "]";
    text += ":" + std::to_string(neutral.port);
  }
  const std::wstring wide(text.begin(), text.end());  // ASCII only
  if (addressString == nullptr || !platform::FitsWithNul(wide, *addressStringLength)) {
    *addressStringLength = static_cast<DWORD>(wide.size() + 1);
    return FailWsa(WSAEFAULT, SOCKET_ERROR);
  }
  platform::CopyWithNul(wide, addressString);
  *addressStringLength = static_cast<DWORD>(wide.size() + 1);
  return 0;
}

USHORT htons(USHORT value) { return SwapToNetwork16(value); }
// From network order back is the same rearrangement.
USHORT ntohs(USHORT value) { return SwapToNetwork16(value); }
ULONG htonl(ULONG value) { return SwapToNetwork32(value); }
ULONG ntohl(ULONG value) { return SwapToNetwork32(value); }
