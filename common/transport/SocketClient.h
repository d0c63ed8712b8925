// The TCP client under every exchange with the backup servers: the HTTP
// requests and the data connection's line protocol, with TLS on top
// (SSLSocketClient).
//
// It resolves a host name, tries its IPv4 addresses in random order, and
// works on a non-blocking socket that it polls in 10 ms steps, so that a
// stuck peer holds a thread at most the wait limit (300 s unless set) and a
// worker thread that is asked to stop leaves at its next step. The connect
// itself is polled the same way: it honours a stop request within a step
// and gives up on one address after kConnectWaitLimit steps (or the wait
// limit, when that is lower), instead of waiting out the system's TCP
// time-out.
//
// A step waits for the socket to become ready, at most 10 ms, rather than
// sleeping the 10 ms out: data that arrives is read at once, so a fast
// transfer is not slowed to one buffer per step.
//
// A socket object is used by one thread at a time.
#pragma once

#include "platform/winsock.h"

#include <wx/stream.h>

#include <cstdint>

class SocketClient {
 public:
  enum State : int32_t {
    kNew = 0,
    kConnected = 1,
    kClosed = 2,
    kTlsFailure = 3,          // set by SSLSocketClient
    kCertificateFailure = 4,  // set by SSLSocketClient
  };

  static constexpr int kWaitStepMs = 10;
  static constexpr int32_t kDefaultWaitLimit = 30000;  // steps: 300 s
  // Steps one connect attempt may take (60 s), at most the wait limit.
  static constexpr int32_t kConnectWaitLimit = 6000;
  static constexpr int kSocketBufferBytes = 65536;

  SocketClient();
  // Closes the connection.
  virtual ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // `host` is UTF-8. Only in state kNew or kClosed; true once connected.
  [[nodiscard]] virtual bool Connect(const char* host, int port);
  // True when every byte was handed to the socket (a length of 0 at once).
  [[nodiscard]] virtual bool Send(const void* data, int32_t length);
  // In: the buffer's capacity; out: the bytes received, at least 1 on
  // success, 0 on failure (the peer's close, an error, the wait limit, a
  // stop request).
  [[nodiscard]] virtual bool Receive(void* buffer, int32_t& length);
  // One receive without waiting: 0 bytes came (length set), 1 nothing is
  // there now, 2 error or the peer's close (length 0 both).
  [[nodiscard]] virtual int32_t ReceiveNow(void* buffer, int32_t& length);
  // Always leaves state kClosed; the result of closesocket.
  virtual int Close();
  // While sends are held, a Send may keep up to kHeldSendBytes back and
  // put them on the wire with later ones, so that a run of small sends
  // takes a few system calls rather than one each; a Send still answers
  // for every byte it was given. ReleaseSends (false when the held bytes
  // could not be sent) and a Receive that waits put them on the wire; a
  // ReceiveNow does not. Only the TLS socket holds: a plain one sends at
  // once as before.
  virtual void HoldSends() {}
  [[nodiscard]] virtual bool ReleaseSends() { return true; }
  static constexpr size_t kHeldSendBytes = 65536;

  int32_t GetState() const { return m_state; }
  int32_t GetLastError() const { return m_lastError; }
  // The wait limit: seconds * 1000 / 10 steps.
  void SetTimeout(int32_t seconds);
  SOCKET GetSocket() const { return m_socket; }

  // The steps spent by the current or last Send and Receive; the data
  // connection adds them to its transfer statistics.
  int32_t sendWaitCount = 0;
  int32_t receiveWaitCount = 0;

 protected:
  // Waits one step for the socket to be ready to read or to write; false
  // when the calling worker has been asked to stop (it then does not wait).
  [[nodiscard]] bool WaitStep(bool forWrite);
  void SetState(int32_t state) { m_state = state; }
  void SetLastError(int32_t error) { m_lastError = error; }
  int32_t GetWaitLimit() const { return m_waitLimit; }
  // Takes over another object's connection (its state, last error, socket
  // and addresses), leaving it new and empty.
  void TakeConnectionFrom(SocketClient& other);
  // The plain operations, for a subclass that overrides them.
  int ClosePlain();

 private:
  // One address; every outcome but kConnected sets the last error.
  enum class Attempt { kConnected, kRefused, kStopped, kNoSocket };
  Attempt ConnectTo(const struct sockaddr* address, size_t addressLength);
  void FreeAddresses();

  int32_t m_state = kNew;
  int32_t m_lastError = 0;
  int32_t m_waitLimit = kDefaultWaitLimit;
  SOCKET m_socket = INVALID_SOCKET;
  struct addrinfo* m_addresses = nullptr;
};

// The framework's streams over a socket that the caller keeps and closes.
// A failed read closes the socket.
class wxSocketClientStream : public wxInputStream, public wxOutputStream {
 public:
  explicit wxSocketClientStream(SocketClient* socket) : m_socket(socket) {}

  bool IsSeekable() const override { return false; }
  wxFileOffset GetLength() const override { return wxInvalidOffset; }
  // Whether data can be read at once: buffered bytes, or the socket
  // readable now.
  bool CanRead() const override;

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset, wxSeekMode) override { return wxInvalidOffset; }
  wxFileOffset OnSysTell() const override { return wxInvalidOffset; }

 private:
  SocketClient* m_socket;
};

// Starts the process's socket layer (version 2.0) and the TLS context;
// false when the socket layer can't start or grants another version.
[[nodiscard]] bool InitSockets();
void ShutdownSockets();
