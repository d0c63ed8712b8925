/*
 * Opens, uses and closes a TCP connection over Winsock. Connect resolves the host and hands the
 * shuffled addresses to ConnectTo until one answers. Send and Receive try the socket first and go
 * through WaitStep only when it would block, which is where a stop request is noticed. The state
 * gates the order: Connect wants a new or closed object, transfers want a connected one, and
 * ClosePlain brings any state back to closed. InitSockets has to succeed before any of this is
 * used.
 */
#include "common/transport/SocketClient.h"

#include "common/foundation/WorkerThread.h"
#include "common/transport/SSLSocketClient.h"
#include "common/transport/TransportLogTexts.h"

#include <wx/log.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// One generator per thread, seeded on that thread's first use, so clients on different threads can
// shuffle without a lock.
std::mt19937& ShuffleGenerator() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

void SetBlocking(SOCKET socket, bool blocking) {
  ULONG nonBlocking = blocking ? 0 : 1;
  ioctlsocket(socket, FIONBIO, &nonBlocking);
}

// The address as text for the log, or empty.
wxString AddressText(const struct sockaddr* address, size_t length) {
  WCHAR text[256];
  // Counted in characters, not bytes, as the call expects.
  DWORD size = 256;
  if (WSAAddressToStringW(const_cast<LPSOCKADDR>(address), static_cast<DWORD>(length), nullptr, text, &size) != 0)
    return wxString();
  return wxString(text);
}

}  // namespace

SocketClient::SocketClient() = default;

SocketClient::~SocketClient() {
  ClosePlain();
  FreeAddresses();
}

// Resetting the pointer lets both Connect and the destructor call this, whether or not a list is
// held.
void SocketClient::FreeAddresses() {
  if (m_addresses) freeaddrinfo(m_addresses);
  m_addresses = nullptr;
}

// SetTimeout(20) gives 20 * 1000 / 10 = 2000 steps.
void SocketClient::SetTimeout(int32_t seconds) { m_waitLimit = seconds * 1000 / kWaitStepMs; }

// The handles here are overwritten without being released, so this object must hold no socket or
// address list beforehand. The other object's are cleared so that its destructor doesn't close
// what has moved. The wait limit and the wait counters are not taken over.
void SocketClient::TakeConnectionFrom(SocketClient& other) {
  m_state = other.m_state;
  m_lastError = other.m_lastError;
  m_socket = other.m_socket;
  m_addresses = other.m_addresses;
  other.m_state = kNew;
  other.m_lastError = 0;
  other.m_socket = INVALID_SOCKET;
  other.m_addresses = nullptr;
}

bool SocketClient::WaitStep(bool forWrite) {
  if (IsCurrentThreadCancelled()) return false;
  WSAPOLLFD one{m_socket, static_cast<SHORT>(forWrite ? POLLOUT : POLLIN), 0};
  // The poll's result is not needed: after a time-out or an error the caller repeats its send or
  // recv, which reports the real condition.
  WSAPoll(&one, 1, kWaitStepMs);
  return true;
}

bool SocketClient::Connect(const char* host, int port) {
  if (m_state != kNew && m_state != kClosed) {
    wxLogError(transport_text::kInvalidStateForConnect, static_cast<int>(m_state));
    m_lastError = WSAEINVAL;
    return false;
  }
  // Set before anything can fail, so every failed attempt leaves a state from which Connect may be
  // called again.
  m_state = kClosed;
  FreeAddresses();

  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  const int resolved = getaddrinfo(host, service.c_str(), &hints, &m_addresses);
  if (resolved != 0) {
    // getaddrinfo returns its error code directly, so that code becomes the last error.
    m_addresses = nullptr;
    m_lastError = resolved;
    wxLogError(transport_text::kLookupFailed, wxString::FromUTF8(host), resolved);
    return false;
  }

  // The pointers refer into the list held by m_addresses, which must stay allocated while they are
  // tried.
  std::vector<const struct addrinfo*> order;
  for (const struct addrinfo* entry = m_addresses; entry; entry = entry->ai_next) order.push_back(entry);
  std::shuffle(order.begin(), order.end(), ShuffleGenerator());

  for (const struct addrinfo* entry : order) {
    const Attempt attempt = ConnectTo(entry->ai_addr, entry->ai_addrlen);
    if (attempt == Attempt::kConnected) {
      m_state = kConnected;
      return true;
    }
    // No socket for one address is none for any; a stop ends the tries.
    if (attempt != Attempt::kRefused) return false;
    const wxString text = AddressText(entry->ai_addr, entry->ai_addrlen);
    if (!text.empty()) {
      wxLogError(transport_text::kConnectionFailedTo, wxString::FromUTF8(host), port, text,
                 static_cast<int>(m_lastError));
    } else {
      wxLogError(transport_text::kConnectionFailedToHost, wxString::FromUTF8(host), port,
                 static_cast<int>(m_lastError));
    }
  }
  return false;
}

SocketClient::Attempt SocketClient::ConnectTo(const struct sockaddr* address, size_t addressLength) {
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    m_lastError = WSAGetLastError();
    wxLogError(transport_text::kSocketCreationFailed, static_cast<int>(m_lastError));
    return Attempt::kNoSocket;
  }
  // Non-blocking before the connect, so that connect returns at once with WSAEWOULDBLOCK and the
  // wait can be polled.
  SetBlocking(socket, false);
  bool connected = ::connect(socket, address, static_cast<int>(addressLength)) == 0;
  int error = connected ? 0 : WSAGetLastError();
  if (!connected && error == WSAEWOULDBLOCK) {
    // Under way: look at it every step, as every other wait does.
    const int32_t limit = std::min(m_waitLimit, kConnectWaitLimit);
    // Stands as the result when the loop runs out of steps without an outcome.
    error = WSAETIMEDOUT;
    for (int32_t steps = 0; steps < limit; ++steps) {
      if (IsCurrentThreadCancelled()) {
        m_lastError = WSAEINTR;
        closesocket(socket);
        return Attempt::kStopped;
      }
      WSAPOLLFD one{socket, POLLOUT, 0};
      if (WSAPoll(&one, 1, kWaitStepMs) <= 0) continue;
      int outcome = 0;
      int size = sizeof outcome;
      // A ready poll says only that the attempt has ended; SO_ERROR tells whether it succeeded (0)
      // or why it failed.
      if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&outcome), &size) != 0)
        outcome = WSAGetLastError();
      connected = outcome == 0;
      error = outcome;
      break;
    }
  }
  if (!connected) {
    m_lastError = error;
    closesocket(socket);
    return Attempt::kRefused;
  }
  const int size = kSocketBufferBytes;
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  // Stored only on success; the failure paths close the local handle themselves, so the member
  // never refers to a dead attempt.
  m_socket = socket;
  return Attempt::kConnected;
}

// Loops until everything is handed over, since one send call may take only part of the data. Waits
// are counted over the whole call and progress does not reset them. False can therefore follow a
// partial send.
bool SocketClient::Send(const void* data, int32_t length) {
  sendWaitCount = 0;
  if (m_state != kConnected) {
    wxLogError(transport_text::kInvalidStateForSend, static_cast<int>(m_state));
    m_lastError = WSAEINVAL;
    return false;
  }
  const char* next = static_cast<const char*>(data);
  int32_t left = length;
  while (left > 0 && sendWaitCount < m_waitLimit) {
    const int sent = ::send(m_socket, next, left, 0);
    if (sent > 0) {
      next += sent;
      left -= sent;
      continue;
    }
    m_lastError = WSAGetLastError();
    if (m_lastError != WSAEWOULDBLOCK) {
      wxLogError(transport_text::kSendFailed, static_cast<int>(m_lastError));
      return false;
    }
    if (!WaitStep(true)) return false;
    ++sendWaitCount;
  }
  return left == 0;
}

// Returns with the first bytes that arrive, which may be fewer than the capacity, so a caller
// needing an exact amount must loop. The capacity is read from length before length is zeroed.
bool SocketClient::Receive(void* buffer, int32_t& length) {
  receiveWaitCount = 0;
  if (m_state != kConnected) {
    wxLogError(transport_text::kInvalidStateForRecv, static_cast<int>(m_state));
    m_lastError = WSAEINVAL;
    length = 0;
    return false;
  }
  const int32_t capacity = length;
  length = 0;
  for (;;) {
    const int got = ::recv(m_socket, static_cast<char*>(buffer), capacity, 0);
    if (got > 0) {
      length = got;
      return true;
    }
    if (got == 0) return false;  // the peer closed
    m_lastError = WSAGetLastError();
    if (m_lastError != WSAEWOULDBLOCK) {
      wxLogError(transport_text::kRecvFailed, static_cast<int>(m_lastError));
      return false;
    }
    if (!WaitStep(false)) return false;
    if (++receiveWaitCount >= m_waitLimit) return false;
  }
}

int32_t SocketClient::ReceiveNow(void* buffer, int32_t& length) {
  const int32_t capacity = length;
  length = 0;
  if (m_state != kConnected) {
    wxLogError(transport_text::kInvalidStateForRecv, static_cast<int>(m_state));
    m_lastError = WSAEINVAL;
    return 2;
  }
  const int got = ::recv(m_socket, static_cast<char*>(buffer), capacity, 0);
  if (got > 0) {
    length = got;
    return 0;
  }
  if (got == 0) return 2;
  const int error = WSAGetLastError();
  // Returned before the last error is stored, so finding nothing to read leaves an earlier error
  // in place.
  if (error == WSAEWOULDBLOCK) return 1;
  m_lastError = error;
  wxLogError(transport_text::kRecvFailed, static_cast<int>(error));
  return 2;
}

int SocketClient::Close() { return ClosePlain(); }

// Can be called repeatedly: without a socket it only sets the state and returns 0.
int SocketClient::ClosePlain() {
  int result = 0;
  if (m_socket != INVALID_SOCKET) {
    if (m_state == kConnected) {
      ::shutdown(m_socket, SD_SEND);
      // Bytes of the peer's that nobody read (the session tickets a TLS
      // server sends a connection that only writes) would make the close a
      // reset, and a reset costs the peer whatever of ours it had not read
      // yet. What has arrived is read and dropped first.
      SetBlocking(m_socket, false);
      char unread[4096];
      // Ends when nothing more is there, on the peer's close or on an error, and after 256 * 4096
      // bytes (1 MiB) at the latest, so a peer that keeps sending can't hold up the close.
      for (int reads = 0; reads < 256 && ::recv(m_socket, unread, sizeof unread, 0) > 0; ++reads) {
      }
    }
    SetBlocking(m_socket, true);
    result = closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
  m_state = kClosed;
  return result;
}

// --- wxSocketClientStream ---------------------------------------------------

bool wxSocketClientStream::CanRead() const {
  if (m_socket->GetSocket() == INVALID_SOCKET) return false;
  // A time-out of 0 makes this a look at the present moment, without waiting.
  WSAPOLLFD one{m_socket->GetSocket(), POLLIN, 0};
  return WSAPoll(&one, 1, 0) > 0 && (one.revents & POLLIN) != 0;
}

size_t wxSocketClientStream::OnSysRead(void* buffer, size_t size) {
  int32_t length = static_cast<int32_t>(std::min<size_t>(size, 0x7FFFFFFF));
  // A short read is a normal result here. The peer's close also comes back as false, so the end of
  // the data is reported as a read error.
  if (m_socket->Receive(buffer, length)) return static_cast<size_t>(length);
  wxInputStream::m_lasterror = wxSTREAM_READ_ERROR;
  m_socket->Close();
  return 0;
}

size_t wxSocketClientStream::OnSysWrite(const void* buffer, size_t size) {
  if (m_socket->Send(buffer, static_cast<int32_t>(std::min<size_t>(size, 0x7FFFFFFF)))) return size;
  // Unlike a failed read, this leaves the socket open for the caller to close.
  wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
  return 0;
}

// --- The socket layer -----------------------------------------------------

bool InitSockets() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return false;
  if (data.wVersion != MAKEWORD(2, 0)) return false;
  InitSslContext();
  return true;
}

void ShutdownSockets() {
  // Undone in the reverse order of InitSockets: the TLS context goes before the socket layer.
  FreeSslContext();
  WSACleanup();
}
