/*
 * Names the account's two servers from the settings, opens TLS sockets to them directly or through
 * a proxy tunnel, and reads the servers' error lines. GetClientSocket hands out the kept socket or
 * calls ConnectSocket, which asks for a proxy and goes on to OpenSocket or ConnectThroughProxy.
 * Retries are recursive calls whose attempt, earlier result and last-try arguments carry what has
 * been tried. The caller's slot owns the socket throughout and is empty after a failure. The
 * thread's last error passes the socket error between these steps, so it must survive the
 * clean-up.
 */
#include "backup/protocol/ServerConnection.h"

#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/transport/HttpRequest.h"
#include "common/transport/ProxyCredentials.h"
#include "common/transport/ProxyDiscovery.h"
#include "common/transport/SSLSocketClient.h"
#include "platform/errors.h"

#include <wx/log.h>

#include <algorithm>

#include <exception>
#include <string>

namespace {

// A host that may carry ":port": the port taken off into `port`.
void SplitPort(wxString& host, int32_t& port) {
  // "host:8443" becomes "host" and 8443. Without a colon the port keeps the value the caller put
  // there.
  const int colon = host.Find(':');
  if (colon == wxNOT_FOUND) return;
  long value = 0;
  host.Mid(static_cast<size_t>(colon) + 1).ToLong(&value);
  port = static_cast<int32_t>(value);
  host = host.Left(static_cast<size_t>(colon));
}

// r<partner>.<prefix>.<role>.[<site>.]<base>, and the same without the
// site as the fallback when there is a site.
void BuildHost(const wxString& role, const wxString& prefix, const wxString& site, const wxString& base,
               int32_t partner, wxString& host, wxString& fallback) {
  // With partner 7, prefix "nb", role "data", site "eu" and base "example", the host is
  // "r7.nb.data.eu.example" and the fallback "r7.nb.data.example". Without a site the fallback is
  // not written, so the caller must have cleared it.
  const wxString start = wxString::Format("r%d.%s.%s.", static_cast<int>(partner), prefix, role);
  if (site.empty()) {
    host = start + base;
    return;
  }
  host = start + site + "." + base;
  fallback = start + base;
}

// What the proxy tunnel's connect callback needs.
struct TunnelContext {
  ServerConnection* connection;
  // Points at the caller's own slot, so the tunnel's socket outlives the CONNECT request that used
  // it.
  std::unique_ptr<SocketClient>* slot;
  wxString proxyHost;
  uint32_t proxyPort;
};

// The tunnel's socket: the slot's own when it is still connected, else a
// new one to the proxy, TLS verified and its handshake deferred (the
// CONNECT runs in clear before it).
int32_t ProxyTunnelSocketCallback(HttpRequest& /*request*/, SocketClient*& socket, void* context) {
  auto* tunnel = static_cast<TunnelContext*>(context);
  std::unique_ptr<SocketClient>& slot = *tunnel->slot;
  if (!slot || slot->GetState() != SocketClient::kConnected) {
    // The request's socket is the one about to be deleted.
    socket = nullptr;
    tunnel->connection->CloseSocket(slot, true);
    // Opening with TLS makes the slot hold an SSLSocketClient, which ConnectThroughProxy relies on
    // when it casts the socket for the handshake.
    const int32_t result = tunnel->connection->OpenSocket(tunnel->proxyHost, static_cast<int32_t>(tunnel->proxyPort),
                                                          true, true, slot);
    if (result != 0) return result;
  }
  // The request only borrows the socket; the slot stays its owner.
  socket = slot.get();
  return 0;
}

}  // namespace

ServerConnection::ServerConnection() { ResolveHosts(); }

ServerConnection::~ServerConnection() {
  // Closed through CloseSocket and not left to the members' own destruction, so an exception from
  // closing is logged and does not escape the destructor.
  CloseSocket(dataSocket, true);
  CloseSocket(clientSocket, true);
}

// Configured hosts win over built names. Sockets already open are not touched, so new names take
// effect only when a slot is connected again.
void ServerConnection::ResolveHosts() {
  const wxString base = GetOemServerNameText();
  const wxString prefix = GetOemCodeName();
  const wxString site = GetSite();
  // Cleared first because BuildHost writes a fallback only when there is a site; otherwise one
  // from an earlier call would survive beside a new host.
  dataFallbackHost.clear();
  clientFallbackHost.clear();
  dataPort = kDefaultPort;
  clientPort = kDefaultPort;
  dataHost = GetThostOption();
  if (dataHost.empty()) dataHost = GetThost();
  clientHost = GetBHost();
  // Ports are split off before the empty names are filled in, so only a configured host can change
  // its port and a built one keeps 443.
  SplitPort(dataHost, dataPort);
  SplitPort(clientHost, clientPort);
  if (!prefix.empty()) {
    const int32_t partner = GetPartnerId();
    if (dataHost.empty()) BuildHost("data", prefix, site, base, partner, dataHost, dataFallbackHost);
    if (clientHost.empty()) BuildHost("client", prefix, site, base, partner, clientHost, clientFallbackHost);
  } else {
    if (dataHost.empty()) dataHost = "data";
    if (clientHost.empty()) clientHost = "client";
  }
}

void ServerConnection::CloseSocket(std::unique_ptr<SocketClient>& slot, bool /*force*/) {
  // The slot is empty on both paths, which callers rely on when they test it or connect into it
  // again.
  try {
    if (slot) slot->Close();
    slot.reset();
  } catch (const std::exception&) {
    wxLogError(protocol_text::kDeleteFailed);
    slot.release();
  }
}

void ServerConnection::CloseSockets(bool keepClient) {
  CloseSocket(dataSocket, true);
  if (!keepClient) CloseSocket(clientSocket, true);
}

int32_t ServerConnection::OpenSocket(const wxString& host, int32_t port, bool tls, bool deferHandshake,
                                     std::unique_ptr<SocketClient>& slot) {
  // The new socket replaces whatever the slot held, so callers close the old one first.
  if (tls) {
    slot = std::make_unique<SSLSocketClient>(true, deferHandshake);
  } else {
    slot = std::make_unique<SocketClient>();
  }
  if (slot->Connect(host.utf8_str(), port)) return 0;
  // State and error are read before CloseSocket deletes the socket that holds them.
  const int32_t state = slot->GetState();
  const int32_t error = slot->GetLastError();
  CloseSocket(slot, true);
  if (state == SocketClient::kCertificateFailure) return protocol_result::kResultCertificateRefused;
  // Set after closing, so that closing cannot overwrite it. ConnectSocket compares this value with
  // kHostNotFound to decide on the fallback host.
  SetLastError(static_cast<DWORD>(error));
  return protocol_result::kResultConnectionFailed;
}

int32_t ServerConnection::ConnectSocket(const wxString& host, const wxString& fallbackHost, int32_t port, bool tls,
                                        std::unique_ptr<SocketClient>& slot, int32_t attempt, int32_t earlierResult,
                                        bool useProxy, bool lastTry) {
  // On a retry, the error the earlier attempt left.
  const int earlierError = GetLastError();
  // Works in both directions. Going in, it permits a remembered proxy answer, on the first attempt
  // only. Coming out, it says on the first attempt that the answer was remembered, and on a retry
  // that the fresh answer equals the one that failed.
  bool cached = attempt == 0 && useProxy;
  wxString proxyHost;
  uint32_t proxyPort = 0;
  bool proxied = false;
  if (useProxy) {
    proxied = FindProxyForHost(host, tls, proxyHost, proxyPort, cached);
    // A tunnel ends in a TLS handshake, so a plain connection cannot use the proxy.
    if (proxied && !tls) {
      wxLogError(protocol_text::kNonSslProxy);
      return protocol_result::kResultProxyFailed;
    }
    // A retry whose fresh answer is the one that failed already.
    if (cached && attempt != 0) {
      if (!proxied) {
        // The same direct answer: a name that did not resolve still has
        // its fallback.
        if (earlierResult == protocol_result::kResultConnectionFailed && earlierError == kHostNotFound &&
            !fallbackHost.empty()) {
          // The empty fallback name lets the switch happen only once, while attempt 0 gives the
          // new host its own full round of tries.
          return ConnectSocket(fallbackHost, wxString(), port, tls, slot, 0, 0, true, false);
        }
        // Nothing has changed since the failed try, so its result stands without connecting again.
        return earlierResult;
      }
      // The same proxy was named again, so this retry goes directly to the host.
      proxied = false;
    }
  }
  // Runs again for each retry, since every retry re-enters this method; its code is returned
  // without a further try.
  if (preConnectCheck) {
    const int32_t check = preConnectCheck(preConnectCheckContext);
    if (check != 0) return check;
  }
  if (proxied) {
    return ConnectThroughProxy(host, fallbackHost, port, tls, slot, attempt, cached, lastTry, proxyHost, proxyPort);
  }

  const int32_t result = OpenSocket(host, port, tls, false, slot);
  if (result != 0 && attempt == 0 && cached) {
    // The direct answer came from the cache: one more try, deciding again.
    return ConnectSocket(host, fallbackHost, port, tls, slot, 1, result, true, true);
  }
  // The last error must be read before anything else can change it, as it alone tells an
  // unresolved name from other connection failures.
  if (result == protocol_result::kResultConnectionFailed && GetLastError() == kHostNotFound && !fallbackHost.empty()) {
    return ConnectSocket(fallbackHost, wxString(), port, tls, slot, 0, 0, true, false);
  }
  // A failed retry reports the first cause: when a proxy fails and the direct try after it fails
  // too, the caller gets kResultProxyFailed.
  return (attempt == 0 || result == 0) ? result : earlierResult;
}

// Suppose a remembered proxy fails. Attempt 1 asks afresh: the same proxy leads to a direct try,
// another one is tried and, if it fails too, attempt 2 goes direct without asking. If the first
// answer was already fresh, attempt 1 goes direct at once.
int32_t ServerConnection::ConnectThroughProxy(const wxString& host, const wxString& fallbackHost, int32_t port,
                                              bool tls, std::unique_ptr<SocketClient>& slot, int32_t attempt,
                                              bool cached, bool lastTry, const wxString& proxyHost,
                                              uint32_t proxyPort) {
  TunnelContext context{this, &slot, proxyHost, proxyPort};
  HttpRequest request(&ProxyTunnelSocketCallback, &context, nullptr);
  request.SetMethod(HttpRequest::kConnect);
  request.SetPath(wxString::Format("%s:%d", host, static_cast<int>(port)));
  request.SetHeader("Host", proxyHost, true);
  request.SetHeader("User-Agent", wxString::Format("%s-windows/%s", GetOemCodeName(), FormatProductVersion(".", false)),
                    true);
  request.SetProxyCredentialsCallback(&GetProxyCredentialsFromSettings, nullptr);
  const int32_t performed = request.Perform(false);

  if (performed == 0 && request.GetStatus() == 200 && slot) {
    // The deferred handshake runs now, through the tunnel and with the server's host name. A
    // failure here ends the whole connection without a retry.
    if (static_cast<SSLSocketClient*>(slot.get())->Handshake(host)) return 0;
    wxLogError(protocol_text::kTunnelHandshakeFailed, host, static_cast<int>(port), proxyHost,
               static_cast<int>(proxyPort));
    const int32_t state = slot->GetState();
    CloseSocket(slot, true);
    return state == SocketClient::kCertificateFailure ? protocol_result::kResultCertificateRefused
                                                      : protocol_result::kResultConnectionFailed;
  }
  // A 404 is taken as the proxy not finding the host name, the counterpart of kHostNotFound on a
  // direct connection.
  if (performed == 0 && request.GetStatus() == 404 && !fallbackHost.empty()) {
    CloseSocket(slot, true);
    return ConnectSocket(fallbackHost, wxString(), port, tls, slot, 0, 0, true, false);
  }
  // Any other answer, a failed exchange, or a 404 with no fallback left.
  wxLogError(protocol_text::kProxyConnectionFailed, host, static_cast<int>(port), proxyHost,
             static_cast<int>(proxyPort), static_cast<int>(request.GetStatus()), request.GetReason());
  CloseSocket(slot, true);
  // Set on the retry after a remembered direct answer failed. The direct way has been tried by
  // then, so a failing proxy leaves nothing more to try.
  if (lastTry) return protocol_result::kResultProxyFailed;
  // After a fresh answer a direct try follows; after a cached one, a fresh
  // decision.
  return ConnectSocket(host, fallbackHost, port, tls, slot, attempt + 1, protocol_result::kResultProxyFailed, cached,
                       false);
}

int32_t ServerConnection::GetClientSocket(SocketClient*& socket) {
  if (clientSocket) {
    if (clientSocket->GetState() == SocketClient::kConnected) {
      socket = clientSocket.get();
      return 0;
    }
    // Compared before the deletion, so the caller is not left with a pointer to a deleted socket.
    if (socket == clientSocket.get()) socket = nullptr;
    CloseSocket(clientSocket, true);
  }
  const int32_t result =
      ConnectSocket(clientHost, clientFallbackHost, clientPort, true, clientSocket, 0, 0, true, false);
  if (result == 0) socket = clientSocket.get();
  return result;
}

// User "bob" with password "pw" gives the bytes "bob:pw" and the text "Ym9iOnB3". An empty
// password leaves the colon at the end.
wxString ServerConnection::BuildBasicCredential(const wxString& user, const MemoryBuffer& password, bool hashUser) {
  const std::string name(hashUser ? Sha1HexOfString(user).utf8_str() : user.utf8_str());
  MemoryBuffer credential(name.size() + 1 + password.GetDataLen());
  credential.AppendData(name.data(), name.size());
  credential.AppendData(":", 1);
  if (password.GetDataLen() > 0) credential.AppendData(password.GetData(), password.GetDataLen());
  return Base64Encode(credential);
}

// "ERROR:-12 text" with a line feed gives -12 and "text". The text is cleared first, so it is
// empty on each early failure.
int32_t ParseServerError(const wxString& line, wxString* text) {
  if (text) text->clear();
  const int colon = line.Find(':');
  if (colon == wxNOT_FOUND) return protocol_result::kResultMissingSeparator;
  size_t at = static_cast<size_t>(colon) + 1;
  const size_t start = at;
  bool negative = false;
  if (at < line.length() && (line[at] == '-' || line[at] == '+')) negative = line[at++] == '-';
  // Every digit belongs to the number; one too large for a code stays the
  // largest code of its sign rather than wrapping into another.
  int64_t value = 0;
  while (at < line.length() && line[at] >= '0' && line[at] <= '9') {
    // The cap is applied after each digit, so the product always fits 64 bits: "99999999999" ends
    // as 2147483647, and with a minus sign as -2147483647.
    value = std::min<int64_t>(value * 10 + (line[at].GetValue() - '0'), int64_t{0x7FFFFFFF});
    ++at;
  }
  if (text && at < line.length()) {
    // Skips the one character after the number, normally the space. When that character is the
    // line feed itself, the text is empty.
    wxString rest = line.Mid(at + 1);
    if (rest.EndsWith("\n")) rest.RemoveLast();
    *text = rest;
  }
  // An error line always fails: one without a number, or with 0, must not
  // read as success to a caller that returns the code.
  if (at == start || value == 0) return protocol_result::kResultUnexpectedReply;
  return static_cast<int32_t>(negative ? -value : value);
}

void ServerConnection::ResetStatistics() {
  // Starts at the largest value so that the first sample becomes the minimum. The timings use -1
  // because 0 is a possible measurement. The protocol version and the preferred languages are not
  // statistics and keep their values.
  rateMinimum = DBL_MAX;
  rateMaximum = 0;
  rateCount = 0;
  rateSum = 0;
  firstAcknowledgementTotal = 0;
  lastAcknowledgementTotal = 0;
  firstAcknowledgementSamples = 0;
  sendWaitTotal = 0;
  receiveWaitTotal = 0;
  handshakeTime = -1;
  manifestHashTime = -1;
  configurationRequestTime = -1;
  probeTime = -1;
}
