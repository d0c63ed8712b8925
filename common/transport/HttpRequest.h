// One HTTP/1.0 exchange (GET, HEAD or CONNECT) over a SocketClient or an
// SSLSocketClient: the response body streams into the caller's output
// stream through one 64 KB buffer, and the connection stays open when both
// sides allow it, for the next request of the same server connection.
//
// The response head is read until its blank line, however the stream cuts
// it (at most what the buffer holds), and header values are taken without
// the optional white space around them. A chunk-size line that holds no
// size, or a size that can't be, is a broken body rather than its end.
//
// A request is used by one thread. A stop request of the calling worker
// thread is polled before the body and before each read of it; the
// socket's own waits poll it too.
#pragma once

#include "common/foundation/FoundationResults.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/transport/SocketClient.h"
#include "common/transport/TransportResults.h"
#include "platform/sspi.h"

#include <wx/stream.h>
#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class HttpRequest {
 public:
  enum Method : int32_t { kGet = 0, kHead = 1, kConnect = 2 };

  static constexpr size_t kBufferBytes = 65536 + 1024;

  // Supplies the socket: leaves a connected one in the slot and returns 0,
  // or returns an error code that Perform then returns. Such a socket is
  // not the request's: the request closes it, never deletes it. The
  // supplier may delete the one the slot held when it is no longer
  // connected; it then leaves another or none in the slot, failing or not,
  // and the request keeps what the slot holds.
  using ConnectCallback = int32_t (*)(HttpRequest& request, SocketClient*& socket, void* context);

  // The schemes of a challenge, as bits.
  static constexpr uint32_t kBasic = 1;
  static constexpr uint32_t kDigest = 2;
  static constexpr uint32_t kNtlm = 4;
  static constexpr uint32_t kNegotiate = 8;
  // Rounds of one Perform at most: a peer that challenges again and again,
  // with a callback that always answers, must not hold the request.
  static constexpr int kMostAuthenticationRounds = 10;

  // Asked for credentials when a proxy (407) or a server (401) challenges:
  // true to answer with them (empty user and password: the current
  // account's own, for NTLM and Negotiate). `attempt` counts the calls of
  // one Perform from 0.
  using CredentialsCallback = bool (*)(HttpRequest& request, uint32_t& schemes, bool proxy, wxString& user,
                                       wxString& password, wxString& domain, int32_t attempt, void* context);

  HttpRequest(ConnectCallback callback, void* context, wxOutputStream* output);
  // Opens its own socket at the first connect: TLS with verification and
  // an immediate handshake, or plain.
  HttpRequest(const wxString& host, uint16_t port, wxOutputStream* output, bool tls);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  void SetMethod(int32_t method) { m_method = method; }
  // The request target as written in the request line.
  void SetPath(const wxString& path) { m_path = path; }
  // Adds a value to the named header (names compared without case);
  // `replace` drops the values there first.
  void SetHeader(const wxString& name, const wxString& value, bool replace);
  void SetOutputStream(wxOutputStream* output) { m_output = output; }
  void SetProxyCredentialsCallback(CredentialsCallback callback, void* context) {
    m_credentialsCallback = callback;
    m_credentialsContext = context;
  }

  // The schemes the last response's challenge offers ("Proxy-Authenticate"
  // for a proxy, else "WWW-Authenticate").
  uint32_t GetAuthSchemes(bool proxy) const;
  // Prepares the answer to the challenge in "Proxy-Authorization" or
  // "Authorization": NTLM or Negotiate when offered, else Digest, else
  // Basic. 0 when the answer is set.
  [[nodiscard]] int32_t Authenticate(uint32_t schemes, bool proxy, const wxString& user, const wxString& password,
                       const wxString& domain);

  // Hands the request's own socket to the caller and forgets it (after a
  // CONNECT through a proxy); null when it has none of its own.
  std::unique_ptr<SocketClient> TakeSocket();
  // Closes and replaces the request's own socket.
  void SetSocket(std::unique_ptr<SocketClient> socket);
  // The socket in use (own or supplied), or null.
  SocketClient* GetSocket() const { return m_socket; }

  // One exchange (with its authentication rounds); `closeConnection` asks
  // the server to close afterwards. 0 when a whole response was read,
  // whatever its status; otherwise a code of TransportResults.h,
  // foundation_result::kResultStopped or a connect callback's own code.
  [[nodiscard]] int32_t Perform(bool closeConnection);

  int32_t GetStatus() const { return m_status; }
  const wxString& GetReason() const { return m_reason; }
  int32_t GetVersionMajor() const { return m_versionMajor; }
  int32_t GetVersionMinor() const { return m_versionMinor; }
  // The response's first value of the header, or empty; and all of them.
  wxString GetResponseHeader(const wxString& name) const;
  std::vector<wxString> GetResponseHeaderValues(const wxString& name) const;
  bool HasResponseHeader(const wxString& name) const;
  // The "Content-Length", or for chunked and close-delimited bodies the
  // bytes of the body received.
  int64_t GetContentLength() const { return m_contentLength; }
  int64_t GetBytesReceived() const { return m_bytesReceived; }

 private:
  // Header tables: the name as given and its values, found without case.
  struct Header {
    wxString name;
    std::vector<wxString> values;
  };
  using Headers = std::map<wxString, Header>;

  void ResetResponse();
  [[nodiscard]] int32_t Connect();
  [[nodiscard]] int32_t SendAndReadHead(const wxString& request);
  [[nodiscard]] int32_t ParseHead(size_t headLength);
  [[nodiscard]] int32_t ReadBody(bool chunked, bool untilClose);
  // Takes what the buffer holds into the body; false when the output
  // stream did not take it all.
  [[nodiscard]] bool Deliver(const char* bytes, size_t count, bool counting);
  [[nodiscard]] int32_t ReceiveMore();
  void ReleaseConnection(bool close);
  void DropOneTimeTokens();
  // The challenge value of the scheme ("Basic", "Digest" ...), or empty.
  wxString ChallengeOf(bool proxy, const char* scheme) const;
  [[nodiscard]] int32_t AuthenticateBasic(bool proxy, const wxString& user, const wxString& password);
  [[nodiscard]] int32_t AuthenticateDigest(bool proxy, const wxString& user, const wxString& password);
  [[nodiscard]] int32_t AuthenticateSspi(uint32_t schemes, bool proxy, const wxString& user, const wxString& password,
                           const wxString& domain);
  // Ends the side's NTLM or Negotiate exchange: its context and credential
  // handle become "none".
  void DropSecurityContext(bool proxy);
  // Whether the side's challenge carries a token that continues an
  // NTLM or Negotiate exchange.
  bool ChallengeContinuesExchange(bool proxy) const;
  void SetAnswer(bool proxy, const wxString& answer);
  static wxString Key(const wxString& name) { return name.Lower(); }
  static const Header* Find(const Headers& headers, const wxString& name);

  int32_t m_method = kGet;
  wxString m_path;
  Headers m_requestHeaders;
  int64_t m_contentLength = 0;
  int64_t m_bytesReceived = 0;
  int32_t m_status = 0;
  wxString m_reason;
  int32_t m_versionMajor = 0;
  int32_t m_versionMinor = 0;
  Headers m_responseHeaders;
  wxOutputStream* m_output;
  wxString m_host;
  uint16_t m_port = 0;
  bool m_tls = false;
  ConnectCallback m_callback = nullptr;
  void* m_callbackContext = nullptr;
  SocketClient* m_socket = nullptr;
  std::unique_ptr<SocketClient> m_ownSocket;
  // The NTLM and Negotiate state of each side, "none" between exchanges.
  CredHandle m_serverCredential = {static_cast<ULONG_PTR>(-1), static_cast<ULONG_PTR>(-1)};
  CtxtHandle m_serverContext = {static_cast<ULONG_PTR>(-1), static_cast<ULONG_PTR>(-1)};
  CredHandle m_proxyCredential = {static_cast<ULONG_PTR>(-1), static_cast<ULONG_PTR>(-1)};
  CtxtHandle m_proxyContext = {static_cast<ULONG_PTR>(-1), static_cast<ULONG_PTR>(-1)};
  CredentialsCallback m_credentialsCallback = nullptr;
  void* m_credentialsContext = nullptr;
  MemoryBuffer m_buffer;
  size_t m_buffered = 0;  // bytes in the buffer not yet taken
};
