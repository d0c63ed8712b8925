// TLS on top of SocketClient, with OpenSSL: one process-wide client
// context, one TLS connection per socket, a handshake polled in the same
// 10 ms steps as the plain socket, and a check of the server's
// certificate after the handshake.
//
// The context speaks TLS 1.2 and later only. It trusts the roots built
// into the program (the "CACERTS" resource) and, for tests and private
// servers, those of the machine's extra-roots file, which is read only
// when no user but root can have written it (kExtraRootsFile below the
// machine root; see ReadProtectedMachineFile). The server's name is
// checked against the certificate's subjectAltName DNS entries, or its
// common name when it has none, with single-label wildcards: "*.D" stands
// for "x.D", never for "D", "x.y.D" or "xD".
//
// The handshake can be deferred, so that a plain exchange (a proxy's
// CONNECT) runs first on the same socket; until it has completed, Send and
// Receive work on the plain socket.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "common/transport/SocketClient.h"

#include <wx/string.h>

#include <memory>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

// The state of the process's TLS context: 3 before it is made (and when it
// can't be), 0 ready, 4 made but without trusted certificates.
int32_t GetTlsStartupState();

class SSLSocketClient : public SocketClient {
 public:
  // Below the machine root.
  static constexpr const char* kExtraRootsFile = "ssl/extra-roots.pem";

  // A new unconnected socket; makes the context when there is none (state
  // kTlsFailure when it still can't be made).
  SSLSocketClient(bool verify, bool deferHandshake);
  // Takes over a connected plain socket, whose object goes; the caller then
  // calls Handshake.
  SSLSocketClient(std::unique_ptr<SocketClient> plain, bool verify);
  ~SSLSocketClient() override;

  [[nodiscard]] bool Connect(const char* host, int port) override;
  [[nodiscard]] bool Send(const void* data, int32_t length) override;
  [[nodiscard]] bool Receive(void* buffer, int32_t& length) override;
  [[nodiscard]] int32_t ReceiveNow(void* buffer, int32_t& length) override;
  int Close() override;
  void HoldSends() override { m_holdSends = true; }
  [[nodiscard]] bool ReleaseSends() override;
  // Turns the connected socket into TLS; true at once when it is already.
  // `host` (UTF-8) is the name the certificate must carry.
  [[nodiscard]] virtual bool Handshake(const wxString& host);

  bool IsTlsActive() const { return m_tlsActive; }

 private:
  // A TLS operation's result classified; true when it is worth waiting
  // (and the wait happened), false when the worker was asked to stop.
  [[nodiscard]] bool WaitFor(int errorClass, int32_t& waits);
  [[nodiscard]] bool VerifyServer(const wxString& host);
  // Puts the records a Send gathered on the wire, waiting while the socket
  // takes no more.
  [[nodiscard]] bool SendHeld();
  void ShutDownTls();

  bool m_verify;
  bool m_deferHandshake;
  bool m_tlsActive = false;
  bool m_holdSends = false;
  SSL* m_ssl = nullptr;
};

// Makes the process's context, once; every later call only makes sure the
// library is initialised.
void InitSslContext();
void FreeSslContext();
// The program's resource of type "X509" with that name; false when it is
// missing or empty.
[[nodiscard]] bool LoadX509Resource(const wxString& name, MemoryBuffer& buffer);
// Adds every certificate and revocation list of the PEM (or one DER
// certificate) in the memory stream to the context's store: 1 when at
// least one was added, else 0 with OpenSSL's error queued.
[[nodiscard]] int SSL_CTX_load_verify_bio(SSL_CTX* context, BIO* stream);
