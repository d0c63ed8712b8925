// Winsock 2: TCP/IPv4 client sockets over the system's BSD sockets.
//
// A SOCKET is the socket's Linux descriptor, as a Windows SOCKET is the
// handle OpenSSL and the system take, so `SSL_set_fd((int)s)` works on it.
// Errors are Winsock's numbers (WSAEWOULDBLOCK 10035 and the rest), the
// calling thread's own (WSAGetLastError), mapped from errno in one place of
// the layer (errors.h, WsaErrorFromErrno); the resolver's failures are
// Winsock's resolver codes (WSAHOST_NOT_FOUND 11001 ...). Structures have
// Windows' layouts (addrinfo's ai_addrlen is a size_t and ai_canonname
// comes before ai_addr), so code written for Winsock reads them as it
// would there.
//
// Only what a TCP client needs is here: IPv4 and IPv6 resolution, stream
// sockets, non-blocking mode (FIONBIO), the buffer sizes and SO_ERROR,
// send, recv, shutdown, WSAPoll, and the address text. WSAStartup must be
// called first and grants version 2.2 at most, as Windows does; every call
// before it fails with WSANOTINITIALISED. A process that never calls it
// may still use no other function here.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<UINT_PTR>(0)))
#define SOCKET_ERROR (-1)

#define MAKEWORD(low, high) (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#ifndef LOBYTE
#define LOBYTE(w) (static_cast<BYTE>((w) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>(((w) >> 8) & 0xff))
#endif

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
#define TCP_NODELAY 0x0001

#define SOL_SOCKET 0xffff
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_ERROR 0x1007
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#define FIONBIO (static_cast<long>(0x8004667eu))

#define POLLRDNORM 0x0100
#define POLLRDBAND 0x0200
#define POLLIN (POLLRDNORM | POLLRDBAND)
#define POLLWRNORM 0x0010
#define POLLOUT POLLWRNORM
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004

// Winsock's error numbers are errors.h's (WSAEWOULDBLOCK ...); these two
// only Winsock's resolver answers with.
#define WSATYPE_NOT_FOUND 10109
#define WSA_NOT_ENOUGH_MEMORY 8

// The resolver's results, as Windows defines them.
#define EAI_AGAIN WSATRY_AGAIN
#define EAI_BADFLAGS WSAEINVAL
#define EAI_FAIL WSANO_RECOVERY
#define EAI_FAMILY WSAEAFNOSUPPORT
#define EAI_MEMORY WSA_NOT_ENOUGH_MEMORY
#define EAI_NONAME WSAHOST_NOT_FOUND
#define EAI_SERVICE WSATYPE_NOT_FOUND
#define EAI_NODATA WSANO_DATA
#define EAI_SOCKTYPE WSAESOCKTNOSUPPORT

// The hints' flags the resolver takes, with Windows' values.
#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

struct in_addr {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    ULONG S_addr;
  } S_un;
};

struct sockaddr {
  USHORT sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  short sin_family;
  USHORT sin_port;  // network order
  struct in_addr sin_addr;  // network order
  char sin_zero[8];
};

struct in6_addr {
  UCHAR s6_addr[16];
};

struct sockaddr_in6 {
  short sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  struct in6_addr sin6_addr;
  ULONG sin6_scope_id;
};

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN;

typedef struct addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  struct sockaddr* ai_addr;
  struct addrinfo* ai_next;
} ADDRINFOA, *PADDRINFOA;

typedef struct WSAPOLLFD {
  SOCKET fd;
  SHORT events;
  SHORT revents;
} WSAPOLLFD, *PWSAPOLLFD, *LPWSAPOLLFD;

// Starts the socket layer for the process: 0, with the version granted
// (the requested one, or 2.2 when a later one was asked for) in the data;
// WSAVERNOTSUPPORTED for a version below 1.1 (the data then offers 2.2),
// WSAEFAULT without data. Counted: each successful call needs a
// WSACleanup, and once the count is back to 0 every other call fails with
// WSANOTINITIALISED again. Sockets still open then stay open.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// SOCKET_ERROR with WSANOTINITIALISED when no WSAStartup is left to end.
int WSACleanup();
// The calling thread's Winsock error: set by each failing call here (a
// successful one leaves it), and read apart from GetLastError. On Windows
// the two are one value; here a Winsock failure and WSASetLastError set
// GetLastError to the same number as well, so code that reads either
// after a socket call sees the failure, but a later SetLastError does not
// change what WSAGetLastError answers.
int WSAGetLastError();
void WSASetLastError(int error);

// AF_INET or AF_INET6 with SOCK_STREAM and protocol 0 or IPPROTO_TCP only
// (WSAEAFNOSUPPORT for another family, WSAEPROTONOSUPPORT for another type
// or protocol). A new socket blocks, as on Windows, and is not inherited
// by programs the process starts.
SOCKET socket(int af, int type, int protocol);
// A non-blocking socket answers WSAEWOULDBLOCK while the connection is
// under way (Windows' code, where Linux says EINPROGRESS); WSAPoll then
// reports it writable, and SO_ERROR gives its outcome. A blocking connect
// interrupted by a signal goes on waiting for its outcome.
int connect(SOCKET s, const struct sockaddr* name, int nameLength);
// Flags must be 0 (WSAEOPNOTSUPP otherwise). A send to a connection the
// peer has reset fails with WSAECONNRESET, never with a signal.
int send(SOCKET s, const char* buffer, int length, int flags);
// Flags must be 0. 0 when the peer has closed its sending side.
int recv(SOCKET s, char* buffer, int length, int flags);
// SD_RECEIVE, SD_SEND or SD_BOTH (WSAEINVAL otherwise).
int shutdown(SOCKET s, int how);
// WSAENOTSOCK, leaving the descriptor open, for one that is no IPv4 or
// IPv6 socket: a stray SOCKET never closes a file or a pipe of the layer.
int closesocket(SOCKET s);
// FIONBIO only (WSAEINVAL for other commands): *argument non-zero makes
// the socket non-blocking.
int ioctlsocket(SOCKET s, long command, ULONG* argument);
// SOL_SOCKET with SO_SNDBUF, SO_RCVBUF (an int) and, for getsockopt,
// SO_ERROR (the Winsock number of a finished connect's failure, 0 for
// success; reading it clears it) and IPPROTO_TCP with TCP_NODELAY (an int,
// non-zero: a short segment goes without waiting for the acknowledgement
// of those before it; read back as 0 or 1); WSAENOPROTOOPT (10042) for others,
// WSAEFAULT for a value shorter than an int. A buffer size reads back as
// it was set (Linux keeps twice the size asked for, for its bookkeeping,
// and reports that).
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
// As poll(2), with Winsock's event bits: the count of sockets with events,
// 0 after the time-out (milliseconds, negative for none), SOCKET_ERROR on
// failure. Events may be POLLRDNORM, POLLRDBAND and POLLWRNORM (POLLERR,
// POLLHUP and POLLNVAL are always reported; any other bit is WSAEINVAL, as
// on Windows), and no sockets at all is WSAEINVAL. An INVALID_SOCKET entry
// is skipped; an entry that is no socket reports POLLNVAL. Signals do not
// cut the wait short.
int WSAPoll(LPWSAPOLLFD sockets, ULONG count, INT timeout);

// The system's resolver (getaddrinfo) with Windows' structures and codes:
// 0, or the EAI_ value (also the thread's WSAGetLastError). The hints'
// family is AF_UNSPEC, AF_INET or AF_INET6 (EAI_FAMILY otherwise), their
// flags AI_PASSIVE, AI_CANONNAME and AI_NUMERICHOST (EAI_BADFLAGS
// otherwise); socket type and protocol pass as given. A failure the system
// itself reports (EAI_SYSTEM) is its errno's Winsock number. Free the list
// with freeaddrinfo.
int getaddrinfo(const char* nodeName, const char* serviceName, const struct addrinfo* hints,
                struct addrinfo** result);
void freeaddrinfo(struct addrinfo* info);

// "a.b.c.d:port" (":port" left out when the port is 0), "[v6]:port" for
// IPv6, "v6" without a port, the scope as "%n" after the address when
// there is one. The length is in characters with the terminating NUL, on
// the way in the buffer's and on the way out the text's; WSAEFAULT with the
// length needed when the buffer is too small, WSAEFAULT for an address
// shorter than its family's, WSAEINVAL for another family. The protocol
// information is not used.
INT WSAAddressToStringW(LPSOCKADDR address, DWORD addressLength, void* protocolInfo, LPWSTR addressString,
                        LPDWORD addressStringLength);

USHORT htons(USHORT value);
USHORT ntohs(USHORT value);
ULONG htonl(ULONG value);
ULONG ntohl(ULONG value);

