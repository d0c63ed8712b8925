// The Winsock functions against real TCP connections on 127.0.0.1, whose
// far ends are Linux's own sockets (LoopbackPeer.h). This file is compiled
// on its own, never in a batch: winsock.h and Linux's socket headers can't
// meet in one file.
#include "platform/winsock.h"

#include "platform/errors.h"
#include "platform/testing/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Named, as the tests of several files may be compiled together.
namespace winsock_tests {

using platform::testing::LoopbackPeerConnection;
using platform::testing::LoopbackPeerListener;
using platform::testing::RefusingLoopbackPort;

constexpr int kWaitMs = 5000;  // the longest any step of these tests may take

// Closes the socket when it goes.
class OwnedSocket {
 public:
  // Takes over the socket. INVALID_SOCKET, which a failed socket() returns, is held without being
  // closed later.
  explicit OwnedSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~OwnedSocket() {
    // A local of a test body goes before the fixture's TearDown, so the layer is still started
    // here. After the last WSACleanup, closesocket would fail and leave the socket open.
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  // Two owners would close the same number twice, and the second close could hit a socket opened
  // in between.
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  // Lends the socket; the caller must not close it.
  SOCKET Get() const { return s_; }

 private:
  SOCKET s_;
};

// Takes the address bytes in the order they are written and the port in host order.
sockaddr_in Ipv4(const unsigned char (&bytes)[4], USHORT port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, bytes, 4);
  return address;
}

sockaddr_in Loopback(USHORT port) { return Ipv4({127, 0, 0, 1}, port); }

// The scope matters for link-local addresses; 0 stands for none.
sockaddr_in6 Ipv6(const unsigned char (&bytes)[16], USHORT port, ULONG scope = 0) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  std::memcpy(&address.sin6_addr, bytes, 16);
  address.sin6_scope_id = scope;
  return address;
}

int Connect(SOCKET s, USHORT port) {
  const sockaddr_in address = Loopback(port);
  return connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Any nonzero argument switches the mode on. Returns 0 or SOCKET_ERROR as ioctlsocket does.
int SetNonBlocking(SOCKET s) {
  ULONG on = 1;
  return ioctlsocket(s, FIONBIO, &on);
}

// The socket's events of `events` within the time; 0 when none came.
SHORT PollFor(SOCKET s, SHORT events, int timeoutMs = kWaitMs) {
  WSAPOLLFD entry{s, events, 0};
  const int ready = WSAPoll(&entry, 1, timeoutMs);
  EXPECT_NE(ready, SOCKET_ERROR) << WSAGetLastError();
  // POLLERR, POLLHUP and POLLNVAL can be among the events without being asked for, so callers test
  // single bits. A failed poll also gives 0, but has already failed the test above.
  return ready > 0 ? entry.revents : 0;
}

int SocketError(SOCKET s) {
  // Starts at a value that is no error code, so a call that fills nothing in can't pass for "no
  // error".
  int error = -1;
  int length = sizeof error;
  // Reading the option clears the socket's pending error, so a test gets each outcome from here
  // once.
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0)
      << WSAGetLastError();
  EXPECT_EQ(length, static_cast<int>(sizeof error));
  return error;
}

// Receives until `count` bytes came or the time passed.
std::string ReceiveBytes(SOCKET s, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  std::string got;
  char buffer[256];
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Never asks for more than is missing, so bytes after `count` stay in the socket. With full
    // buffers, 100000 bytes take 390 reads of 256 and a last one of 160.
    const int n = recv(s, buffer, static_cast<int>(std::min(sizeof buffer, count - got.size())), 0);
    // Both the peer's end (0) and an error stop the loop. The caller sees a shorter string and its
    // comparison fails.
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// --- Start-up and the last error -------------------------------------------

TEST(WinsockStartup, GrantsTheVersionAskedForUpToTwoTwo) {
  // A version above 2.2 is granted as 2.2, and one below 1.1 is refused while wVersion still names
  // 2.2. So 2.3 succeeds with 2.2, and 1.0 fails with 2.2.
  const struct {
    BYTE major, minor;
    int result;
    WORD granted;
  } cases[] = {
      {2, 2, 0, MAKEWORD(2, 2)},  {1, 1, 0, MAKEWORD(1, 1)},
      {2, 0, 0, MAKEWORD(2, 0)},  {2, 3, 0, MAKEWORD(2, 2)},
      {3, 0, 0, MAKEWORD(2, 2)},  {1, 0, WSAVERNOTSUPPORTED, MAKEWORD(2, 2)},
      {0, 9, WSAVERNOTSUPPORTED, MAKEWORD(2, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    WSADATA data;
    // Filled with a pattern, so that a field WSAStartup leaves unwritten can't match by chance.
    std::memset(&data, 0xcc, sizeof data);
    ASSERT_EQ(WSAStartup(MAKEWORD(c.major, c.minor), &data), c.result);
    EXPECT_EQ(data.wVersion, c.granted);
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    EXPECT_NE(std::strlen(data.szDescription), 0u);
    // A refused start-up has nothing to end, and a WSACleanup for it would fail.
    if (c.result == 0) {
      EXPECT_EQ(WSACleanup(), 0);
    }
    // Each granted start-up was ended, a refused one never counted.
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }
  // The version is a valid one, so the missing WSADATA alone causes the error.
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);
}

// A plain TEST, because the Winsock fixture would have started the layer already. It needs every
// earlier start-up in the process to have been ended.
TEST(WinsockStartup, CallsNeedAStartupNotYetEnded) {
  // Before any start-up, every call fails so; the Win32 error says it too.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSANOTINITIALISED));
  // A pointer that isn't null, so the check below proves that getaddrinfo itself cleared it. It is
  // never followed.
  addrinfo* list = reinterpret_cast<addrinfo*>(1);
  // getaddrinfo returns the error code itself, where the other calls here return SOCKET_ERROR or
  // INVALID_SOCKET and leave the code in the last error.
  EXPECT_EQ(getaddrinfo("127.0.0.1", "80", nullptr, &list), WSANOTINITIALISED);
  EXPECT_EQ(list, nullptr);
  // INVALID_SOCKET is a legal entry that a started layer skips, so the failure can only come from
  // the missing start-up.
  WSAPOLLFD entry{INVALID_SOCKET, POLLRDNORM, 0};
  EXPECT_EQ(WSAPoll(&entry, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // A clean-up without a start-up is an error too, and doesn't take the count below zero: the two
  // start-ups further down still need exactly two clean-ups.
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  // Two start-ups need two clean-ups.
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(WSACleanup(), 0);
  // One of the two start-ups is still open, so creating a socket must work.
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  EXPECT_EQ(WSACleanup(), 0);
  // The socket outlives the layer's start-up, but no call reaches it.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // The refused closesocket above left the socket open, so under a new start-up the same value
  // closes normally.
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(WSACleanup(), 0);
}

// Runs without a start-up: the last error can be set and read at any time.
TEST(WinsockStartup, LastErrorIsTheThreadsOwnAndSetsTheWin32One) {
  WSASetLastError(WSAECONNRESET);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
  // Tells a thread that never stored anything (-1) from one that saw its own fresh error (0).
  int seenByOther = -1;
  std::thread([&] {
    // The new thread reads before it writes, so it would see this thread's WSAECONNRESET if the
    // two shared one value. The join makes its own write happen before the check that follows.
    seenByOther = WSAGetLastError();
    WSASetLastError(WSAETIMEDOUT);
  }).join();
  EXPECT_EQ(seenByOther, 0);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  // A later Win32 failure leaves the socket error as it was.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// --- Sockets ---------------------------------------------------------------

class Winsock : public ::testing::Test {
 protected:
  // Gives each test one start-up of its own, which TearDown ends. A test that leaves the count
  // unbalanced shows up in TearDown or in the tests that expect no start-up.
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }
};

TEST_F(Winsock, BytesGoBothWaysAndTheEndsArrive) {
  LoopbackPeerListener listener;
  ASSERT_NE(listener.Port(), 0);
  OwnedSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(client.Get(), INVALID_SOCKET) << WSAGetLastError();
  // The kernel completes the handshake for a listening port by itself, so connect returns before
  // Accept is called and one thread can play both ends.
  ASSERT_EQ(Connect(client.Get(), listener.Port()), 0) << WSAGetLastError();
  LoopbackPeerConnection server = listener.Accept();
  ASSERT_TRUE(server.Valid());

  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  // A blocking send of so few bytes on a new connection is expected to take them all in one call.
  EXPECT_EQ(send(client.Get(), request.data(), static_cast<int>(request.size()), 0), static_cast<int>(request.size()));
  EXPECT_EQ(server.Read(request.size()), request);
  const std::string reply(100000, 'r');  // more than one segment
  ASSERT_TRUE(server.Write(reply));
  EXPECT_EQ(ReceiveBytes(client.Get(), reply.size()), reply);

  // The client's end of sending reaches the server; the server's close
  // reads as 0 on the client.
  EXPECT_EQ(shutdown(client.Get(), SD_SEND), 0) << WSAGetLastError();
  // An empty string for one byte asked means that the server reached the end of the client's data.
  EXPECT_EQ(server.Read(1), "");
  server.Close();
  char byte;
  EXPECT_EQ(recv(client.Get(), &byte, 1, 0), 0);
}

TEST_F(Winsock, NonBlockingConnectFinishesThroughPoll) {
  LoopbackPeerListener listener;
  ASSERT_NE(listener.Port(), 0);
  OwnedSocket client(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(client.Get(), INVALID_SOCKET);
  ASSERT_EQ(SetNonBlocking(client.Get()), 0) << WSAGetLastError();
  // A non-blocking connect reports an error even when all goes well. The code must be Winsock's
  // WSAEWOULDBLOCK, where Linux itself says EINPROGRESS.
  ASSERT_EQ(Connect(client.Get(), listener.Port()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  const SHORT events = PollFor(client.Get(), POLLWRNORM);
  // Writable means that the attempt is over. The two checks after it, no error or hang-up and a
  // pending error of 0, show that it succeeded.
  EXPECT_NE(events & POLLWRNORM, 0) << events;
  EXPECT_EQ(events & (POLLERR | POLLHUP), 0) << events;
  EXPECT_EQ(SocketError(client.Get()), 0);

  // Connected, with nothing to read yet: a non-blocking receive would block.
  LoopbackPeerConnection server = listener.Accept();
  ASSERT_TRUE(server.Valid());
  char buffer[16];
  EXPECT_EQ(recv(client.Get(), buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // A timeout of 0 looks once without waiting. Nothing has been written yet, so no event may show.
  EXPECT_EQ(PollFor(client.Get(), POLLRDNORM, 0), 0);
  ASSERT_TRUE(server.Write("ping"));
  // POLLIN includes POLLRDNORM in Winsock, so asking for the former must report the latter.
  EXPECT_NE(PollFor(client.Get(), POLLIN) & POLLRDNORM, 0);
  // recv returns what is there, the 4 bytes of "ping", and doesn't wait for 16.
  EXPECT_EQ(recv(client.Get(), buffer, sizeof buffer, 0), 4);
}

TEST_F(Winsock, ConnectToAClosedPortIsRefused) {
  // Lives to the end of the test, as both attempts need the port to go on refusing.
  RefusingLoopbackPort closed;
  ASSERT_NE(closed.Port(), 0);

  OwnedSocket blocking(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(blocking.Get(), INVALID_SOCKET);
  // A blocking connect waits for the answer and reports the refusal itself. The non-blocking one
  // below has to learn the same thing through the poll and SO_ERROR.
  EXPECT_EQ(Connect(blocking.Get(), closed.Port()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));

  OwnedSocket nonBlocking(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(nonBlocking.Get(), INVALID_SOCKET);
  ASSERT_EQ(SetNonBlocking(nonBlocking.Get()), 0);
  ASSERT_EQ(Connect(nonBlocking.Get(), closed.Port()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // The failure shows as POLLERR, which wasn't asked for, in answer to a wait for writability.
  EXPECT_NE(PollFor(nonBlocking.Get(), POLLWRNORM) & POLLERR, 0);
  // The pending error must come out as Winsock's number, not as Linux's errno value.
  EXPECT_EQ(SocketError(nonBlocking.Get()), 10061);
  // Reading the outcome took it.
  EXPECT_EQ(SocketError(nonBlocking.Get()), 0);
}

TEST_F(Winsock, SendAfterThePeerResetFailsWithoutASignal) {
  // SIGPIPE blocked here stays pending if anything raises it, where it
  // would otherwise end the test program.
  sigset_t pipe, previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The old mask is kept, so that the test can put it back for those that follow.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &previous), 0);

  LoopbackPeerListener listener;
  ASSERT_NE(listener.Port(), 0);
  OwnedSocket client(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(Connect(client.Get(), listener.Port()), 0) << WSAGetLastError();
  LoopbackPeerConnection server = listener.Accept();
  ASSERT_TRUE(server.Valid());
  // Aborts the connection instead of closing it in order, so the client's later sends must fail.
  server.Reset();

  // The reset arrives in its own time: send until a send fails, then once
  // more, which Linux answers with EPIPE (and, unasked, a SIGPIPE).
  int result = 0;
  // At most 100 sends with 20 ms between them, which gives the reset about two seconds to arrive.
  for (int attempt = 0; attempt < 100 && result != SOCKET_ERROR; ++attempt) {
    result = send(client.Get(), "x", 1, 0);
    if (result != SOCKET_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(result, SOCKET_ERROR);
  // The first failure and the one after it have different causes in Linux, a reset and a broken
  // pipe. Winsock callers must see WSAECONNRESET for both.
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(send(client.Get(), "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  // Takes the pending signal away before the mask is restored; unblocked while pending, it would
  // be delivered and end the program. The zero time makes the call return at once.
  if (raised) {
    const timespec none{0, 0};
    sigtimedwait(&pipe, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Checked only after the signal and the mask are dealt with, so a failure here doesn't disturb
  // later tests.
  EXPECT_FALSE(raised);
}

TEST_F(Winsock, OnlyTheLayersSocketsAreSockets) {
  // A descriptor that is no socket stays open, whatever it is asked.
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const SOCKET notSocket = static_cast<SOCKET>(file);
  EXPECT_EQ(closesocket(notSocket), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  ULONG on = 1;
  EXPECT_EQ(ioctlsocket(notSocket, FIONBIO, &on), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // The refused call must not have changed the file's mode on the way.
  EXPECT_EQ(fcntl(file, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(send(notSocket, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  // In a poll it reports POLLNVAL at once, where poll(2) would call the
  // file readable; an INVALID_SOCKET entry is skipped.
  WSAPOLLFD entries[] = {{notSocket, POLLRDNORM, 0}, {INVALID_SOCKET, POLLRDNORM, 0}};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(WSAPoll(entries, 2, kWaitMs), 1);
  // Half the timeout, 2500 ms, leaves room for a slow machine and still tells an immediate answer
  // from a wait that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kWaitMs / 2));
  EXPECT_EQ(entries[0].revents, POLLNVAL);
  EXPECT_EQ(entries[1].revents, 0);
  // F_GETFD succeeds only on an open descriptor, which proves that closesocket left the file
  // alone.
  EXPECT_GE(fcntl(file, F_GETFD), 0);
  close(file);

  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(closesocket(s), 0);
  // Nothing is opened between the close and this send, so the old number can't already belong to a
  // new socket.
  EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, ArgumentsWindowsRefusesAreRefusedWithItsCodes) {
  OwnedSocket s(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(s.Get(), INVALID_SOCKET);
  // One socket, never connected successfully, serves all the cases. The recv and shutdown cases
  // depend on it staying unconnected.
  const SOCKET sock = s.Get();
  const int size = 4096;
  const char* sizeValue = reinterpret_cast<const char*>(&size);
  // A complete, valid address; the case that uses it only passes a length one byte too small.
  const sockaddr_in shortAddress = Loopback(80);
  sockaddr_in otherFamily = Loopback(80);
  // Here the length is right and the family alone is wrong, which must give a different code from
  // the short address.
  otherFamily.sin_family = 99;
  const struct {
    const char* what;
    // Each case makes its own check for failure, since socket() reports it with INVALID_SOCKET and
    // the others with SOCKET_ERROR.
    std::function<bool()> call;  // true when the call failed as a call
    int error;
  } cases[] = {
      {"socket of another family", [] { return socket(99, SOCK_STREAM, 0) == INVALID_SOCKET; }, WSAEAFNOSUPPORT},
      {"socket of family AF_UNSPEC", [] { return socket(AF_UNSPEC, SOCK_STREAM, 0) == INVALID_SOCKET; },
       WSAEAFNOSUPPORT},
      {"datagram socket", [] { return socket(AF_INET, 2, 0) == INVALID_SOCKET; }, WSAEPROTONOSUPPORT},
      {"stream socket over UDP", [] { return socket(AF_INET, SOCK_STREAM, 17) == INVALID_SOCKET; },
       WSAEPROTONOSUPPORT},
      {"connect to a short address",
       [&] {
         return connect(sock, reinterpret_cast<const sockaddr*>(&shortAddress), sizeof shortAddress - 1) ==
                SOCKET_ERROR;
       },
       WSAEFAULT},
      {"connect to another family",
       [&] {
         return connect(sock, reinterpret_cast<const sockaddr*>(&otherFamily), sizeof otherFamily) == SOCKET_ERROR;
       },
       WSAEAFNOSUPPORT},
      {"send with flags", [&] { return send(sock, "x", 1, 1) == SOCKET_ERROR; }, WSAEOPNOTSUPP},
      {"send of a negative length", [&] { return send(sock, "x", -1, 0) == SOCKET_ERROR; }, WSAEFAULT},
      {"recv before connecting", [&] {
         // The buffer and the length are valid, so the missing connection is the only reason left.
         char byte;
         return recv(sock, &byte, 1, 0) == SOCKET_ERROR;
       },
       WSAENOTCONN},
      {"shutdown before connecting", [&] { return shutdown(sock, SD_BOTH) == SOCKET_ERROR; }, WSAENOTCONN},
      {"shutdown of no direction", [&] { return shutdown(sock, 3) == SOCKET_ERROR; }, WSAEINVAL},
      {"ioctlsocket of another command",
       [&] {
         ULONG value = 0;
         return ioctlsocket(sock, 0x4004667f, &value) == SOCKET_ERROR;
       },
       WSAEINVAL},
      {"ioctlsocket without argument", [&] { return ioctlsocket(sock, FIONBIO, nullptr) == SOCKET_ERROR; },
       WSAEFAULT},
      {"setsockopt of another level",
       [&] { return setsockopt(sock, IPPROTO_TCP, SO_SNDBUF, sizeValue, sizeof size) == SOCKET_ERROR; },
       WSAENOPROTOOPT},
      {"setsockopt of SO_ERROR",
       [&] { return setsockopt(sock, SOL_SOCKET, SO_ERROR, sizeValue, sizeof size) == SOCKET_ERROR; },
       WSAENOPROTOOPT},
      {"setsockopt shorter than an int",
       [&] { return setsockopt(sock, SOL_SOCKET, SO_SNDBUF, sizeValue, 2) == SOCKET_ERROR; }, WSAEFAULT},
      {"getsockopt into less than an int",
       [&] {
         // Two bytes can't hold the option's int, and the length passed says so; the call has to
         // refuse rather than write past the end.
         char value[2];
         int length = sizeof value;
         return getsockopt(sock, SOL_SOCKET, SO_RCVBUF, value, &length) == SOCKET_ERROR;
       },
       WSAEFAULT},
      {"WSAPoll of no sockets", [] { return WSAPoll(nullptr, 0, 0) == SOCKET_ERROR; }, WSAEINVAL},
      {"WSAPoll of an event Winsock lacks",
       [&] {
         // The socket is a good one, so the event bit must fail the whole call rather than come
         // back as POLLNVAL in the entry.
         WSAPOLLFD entry{sock, static_cast<SHORT>(0x0400), 0};
         return WSAPoll(&entry, 1, 0) == SOCKET_ERROR;
       },
       WSAEINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Neighbouring cases expect the same code, so a call that failed without setting an error
    // could otherwise pass on the one left before it.
    WSASetLastError(0);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(WSAGetLastError(), c.error);
  }
}

TEST_F(Winsock, BufferSizesReadBackAsSet) {
  OwnedSocket s(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(s.Get(), INVALID_SOCKET);
  // Linux keeps twice the size it is given, so these checks fail if the layer passes the kernel's
  // number on: 65536 would read as 131072. The last case makes the send buffer smaller again.
  const struct {
    int option;
    int size;
  } cases[] = {{SO_SNDBUF, 65536}, {SO_RCVBUF, 131072}, {SO_SNDBUF, 32768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + " " + std::to_string(c.size));
    ASSERT_EQ(setsockopt(s.Get(), SOL_SOCKET, c.option, reinterpret_cast<const char*>(&c.size), sizeof c.size), 0)
        << WSAGetLastError();
    int size = 0;
    int length = sizeof size;
    ASSERT_EQ(getsockopt(s.Get(), SOL_SOCKET, c.option, reinterpret_cast<char*>(&size), &length), 0);
    EXPECT_EQ(size, c.size);
    // The length is both input and output: room for an int goes in, the size actually written
    // comes back.
    EXPECT_EQ(length, static_cast<int>(sizeof size));
  }
}

// Nagle's wait goes and comes back, as the kernel holds it.
TEST_F(Winsock, NoDelayIsSetAndReadBack) {
  OwnedSocket s(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(s.Get(), INVALID_SOCKET);
  // Any nonzero value switches the option on but reads back as 1, as the 5 shows. The 0 in between
  // makes sure that the last case really changes something.
  for (const int wanted : {1, 0, 5}) {
    SCOPED_TRACE(wanted);
    ASSERT_EQ(setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&wanted), sizeof wanted), 0)
        << WSAGetLastError();
    // Neither of the two valid answers, so a value left unwritten is noticed.
    int value = -1;
    int length = sizeof value;
    ASSERT_EQ(getsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, wanted != 0 ? 1 : 0);
  }
}

// --- The resolver and the address text --------------------------------------

TEST_F(Winsock, ResolverAnswersInWindowsLayout) {
  // An IPv4 row compares only the first 4 bytes; the array has 16 so that both families fit one
  // pointer type.
  const unsigned char v4Loopback[16] = {127, 0, 0, 1};
  const unsigned char v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct {
    const char* node;
    const char* service;
    int family;
    int flags;
    int answeredFamily;
    size_t length;
    const unsigned char* bytes;
    USHORT port;
    const char* canonicalName;  // expected on the first entry, or none
  } cases[] = {
      {"localhost", "80", AF_INET, 0, AF_INET, sizeof(sockaddr_in), v4Loopback, 80, nullptr},
      {"localhost", "http", AF_INET, AI_CANONNAME, AF_INET, sizeof(sockaddr_in), v4Loopback, 80, "localhost"},
      {"127.0.0.1", "8080", AF_UNSPEC, AI_NUMERICHOST, AF_INET, sizeof(sockaddr_in), v4Loopback, 8080, nullptr},
      {"::1", "443", AF_INET6, AI_NUMERICHOST, AF_INET6, sizeof(sockaddr_in6), v6Loopback, 443, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.service);
    addrinfo hints{};
    hints.ai_family = c.family;
    // Without a socket type the resolver may list each address once per type, and the checks for
    // SOCK_STREAM and TCP below would fail.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = c.flags;
    addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo(c.node, c.service, &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    if (c.canonicalName) {
      // Only the first entry of a list carries the canonical name, so it is looked for there and
      // not in the loop.
      ASSERT_NE(list->ai_canonname, nullptr);
      EXPECT_STREQ(list->ai_canonname, c.canonicalName);
    }
    // A name can have several entries, and each must match, not just the first.
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      EXPECT_EQ(entry->ai_family, c.answeredFamily);
      EXPECT_EQ(entry->ai_socktype, SOCK_STREAM);
      EXPECT_EQ(entry->ai_protocol, IPPROTO_TCP);
      // Must stop the test on a mismatch, as the copies below read a whole address structure from
      // ai_addr.
      ASSERT_EQ(entry->ai_addrlen, c.length);
      ASSERT_NE(entry->ai_addr, nullptr);
      EXPECT_EQ(entry->ai_addr->sa_family, c.answeredFamily);
      if (c.answeredFamily == AF_INET) {
        // Copied out and not read through a cast, so that the checks don't depend on how ai_addr
        // is aligned.
        sockaddr_in address;
        std::memcpy(&address, entry->ai_addr, sizeof address);
        EXPECT_EQ(ntohs(address.sin_port), c.port);
        EXPECT_EQ(std::memcmp(&address.sin_addr, c.bytes, 4), 0);
      } else {
        sockaddr_in6 address;
        std::memcpy(&address, entry->ai_addr, sizeof address);
        EXPECT_EQ(ntohs(address.sin6_port), c.port);
        EXPECT_EQ(std::memcmp(&address.sin6_addr, c.bytes, 16), 0);
      }
    }
    // The list belongs to the caller after a success and is given back through the layer's own
    // function.
    freeaddrinfo(list);
  }
}

TEST_F(Winsock, ResolverFailuresAreWindowsCodes) {
  const struct {
    const char* what;
    const char* node;
    const char* service;
    int family;
    int flags;
    std::vector<int> codes;  // any of these
  } cases[] = {
      // The local resolver answers this name with no such host, or, with
      // no server to ask, for now or without data.
      {"a name that can't exist", "name.invalid", "80", AF_INET, 0,
       {WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_DATA}},
      {"a name where a number must be", "localhost", "80", AF_INET, AI_NUMERICHOST, {WSAHOST_NOT_FOUND}},
      {"neither name nor service", nullptr, nullptr, AF_INET, 0, {WSAHOST_NOT_FOUND}},
      {"no such service", "127.0.0.1", "no-such-service", AF_INET, AI_NUMERICHOST, {WSATYPE_NOT_FOUND}},
      {"another family", "127.0.0.1", "80", 99, 0, {WSAEAFNOSUPPORT}},
      {"flags Winsock lacks here", "127.0.0.1", "80", AF_INET, 0x1000, {WSAEINVAL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    addrinfo hints{};
    hints.ai_family = c.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = c.flags;
    // Not null, so that the last check shows the call itself cleared the pointer on failure.
    addrinfo* list = reinterpret_cast<addrinfo*>(1);
    const int code = getaddrinfo(c.node, c.service, &hints, &list);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << code;
    // The code is both returned and stored as the last error, and the two must agree.
    EXPECT_EQ(WSAGetLastError(), code);
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(Winsock, AddressTextIsWindows) {
  // The five addresses cover the forms of the text: the port is left out when it is 0, IPv6 gets
  // brackets only when a port follows, and the scope comes after a percent sign inside them.
  const sockaddr_in v4 = Ipv4({127, 0, 0, 1}, 8080);
  const sockaddr_in v4NoPort = Ipv4({10, 1, 2, 3}, 0);
  const sockaddr_in6 v6 = Ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
  const sockaddr_in6 v6NoPort = Ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, 0);
  const sockaddr_in6 v6Scoped = Ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80, 4);
  const struct {
    // Untyped, as the rows mix sockaddr_in and sockaddr_in6; the length next to it tells which one
    // it is.
    const void* address;
    DWORD length;
    const wchar_t* text;
  } cases[] = {
      {&v4, sizeof v4, L"127.0.0.1:8080"},
      {&v4NoPort, sizeof v4NoPort, L"10.1.2.3"},
      {&v6, sizeof v6, L"[::1]:443"},
      {&v6NoPort, sizeof v6NoPort, L"2001:db8::10"},
      {&v6Scoped, sizeof v6Scoped, L"[fe80::1%4]:80"},
  };
  for (const auto& c : cases) {
    // Narrows the wide text character by character for the trace, which works because the expected
    // texts are plain ASCII.
    SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
    // The function takes a pointer to non-const, though the table holds const addresses.
    auto* address = reinterpret_cast<LPSOCKADDR>(const_cast<void*>(c.address));
    const DWORD needed = static_cast<DWORD>(std::wcslen(c.text) + 1);
    wchar_t text[64];
    // Goes in as the room in characters and comes out as the number used.
    DWORD length = 64;
    ASSERT_EQ(WSAAddressToStringW(address, c.length, nullptr, text, &length), 0) << WSAGetLastError();
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(length, needed);

    // One character short, or no buffer: the length needed, nothing written.
    wchar_t small[64];
    // A filler that occurs in none of the texts, so a single character written despite the failure
    // shows.
    std::wmemset(small, L'#', 64);
    // Room for the text but not for its null, the closest a buffer can come without being enough.
    length = needed - 1;
    EXPECT_EQ(WSAAddressToStringW(address, c.length, nullptr, small, &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(small[0], L'#');
    length = 0;
    EXPECT_EQ(WSAAddressToStringW(address, c.length, nullptr, nullptr, &length), SOCKET_ERROR);
    EXPECT_EQ(length, needed);

    // An address shorter than its family's.
    length = 64;
    EXPECT_EQ(WSAAddressToStringW(address, c.length - 1, nullptr, text, &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  }
  // The size is valid for IPv4 and only the family is unknown, which gives WSAEINVAL where a short
  // address gave WSAEFAULT.
  sockaddr_in other = v4;
  other.sin_family = 99;
  wchar_t text[64];
  DWORD length = 64;
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&other), sizeof other, nullptr, text, &length),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// Needs no fixture, as the byte order functions work without a start-up.
TEST(WinsockByteOrder, NetworkOrderPutsTheMostSignificantByteFirst) {
  const USHORT shortValue = htons(0x1234);
  const ULONG longValue = htonl(0x12345678u);
  unsigned char bytes[4];
  // Looks at the bytes in memory instead of the converted number, which makes the expectation the
  // same on machines of either byte order.
  std::memcpy(bytes, &shortValue, 2);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  std::memcpy(bytes, &longValue, 4);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[3], 0x78);
  // Converting back must restore the number, so the two directions are each other's inverse.
  EXPECT_EQ(ntohs(shortValue), 0x1234);
  EXPECT_EQ(ntohl(longValue), 0x12345678u);
}

}  // namespace winsock_tests
}  // namespace
