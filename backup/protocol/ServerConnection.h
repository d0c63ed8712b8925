// The context of one operation with the backup servers (a backup run, a
// restore run, an account operation, a check): the account's two servers,
// their kept sockets, the connection through a proxy with its retries, and
// the transfer statistics the operations report.
//
// The data host speaks the line protocol of the data connection; the
// client host answers the HTTP requests under "/client/". Each keeps at
// most one open TLS socket here, reused by the next command or request
// until one fails. A connection is made directly or through an HTTPS
// proxy's CONNECT tunnel, with a bounded set of retries: one fresh proxy
// decision after a cached direct answer failed, one switch to the fallback
// host when the name does not resolve or the proxy answers 404, one step
// per failed proxy.
//
// Created on the operation's stack and used by its thread alone.
#pragma once

#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/transport/SocketClient.h"

#include <wx/string.h>

#include <cfloat>
#include <cstdint>
#include <memory>
#include <vector>

class ServerConnection {
 public:
  static constexpr int kHostNotFound = 11001;
  static constexpr int32_t kDefaultPort = 443;

  // Called before every connection attempt; a result other than 0 ends the
  // attempt and is returned.
  using PreConnectCheck = int32_t (*)(void* context);

  ServerConnection();
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Names the hosts and ports from the settings again.
  void ResolveHosts();

  // Closes and deletes the slot's socket, leaving the slot empty. The
  // slots own their sockets, so `force` changes nothing here; it is kept
  // for the callers that say whether they mean it.
  void CloseSocket(std::unique_ptr<SocketClient>& slot, bool force);
  // The data socket, and the client socket unless it is to be kept.
  void CloseSockets(bool keepClient);

  // Connects a new socket into the slot. Callers pass attempt 0, earlier
  // result 0, useProxy true, lastTry false; the rest is for its own
  // retries. 0, kResultCertificateRefused, kResultConnectionFailed (the
  // Winsock error left as the thread's last error), kResultProxyFailed, or
  // the pre-connect check's code.
  [[nodiscard]] int32_t ConnectSocket(const wxString& host, const wxString& fallbackHost, int32_t port, bool tls,
                                      std::unique_ptr<SocketClient>& slot, int32_t attempt, int32_t earlierResult,
                                      bool useProxy, bool lastTry);
  // A new socket in the slot, connected (with TLS verified, the handshake
  // deferred when asked): 0, kResultCertificateRefused or
  // kResultConnectionFailed.
  [[nodiscard]] int32_t OpenSocket(const wxString& host, int32_t port, bool tls, bool deferHandshake,
                                   std::unique_ptr<SocketClient>& slot);

  // The kept socket to the client host, connected: the slot's socket while
  // it is connected, else a new one (directly or through the proxy). A
  // socket that is no longer connected is deleted first, and `socket` is
  // cleared when it was that one. 0, or ConnectSocket's result.
  [[nodiscard]] int32_t GetClientSocket(SocketClient*& socket);

  // Base64 of the user name's UTF-8 bytes (or of the 40 hex digits of
  // their SHA-1), ":" and the password's bytes: the text after "Basic ".
  static wxString BuildBasicCredential(const wxString& user, const MemoryBuffer& password, bool hashUser);

  // The hosts and ports.
  wxString dataHost;
  wxString dataFallbackHost;
  wxString clientHost;
  wxString clientFallbackHost;
  int32_t dataPort = kDefaultPort;
  int32_t clientPort = kDefaultPort;
  // The kept sockets.
  std::unique_ptr<SocketClient> dataSocket;
  std::unique_ptr<SocketClient> clientSocket;

  PreConnectCheck preConnectCheck = nullptr;
  void* preConnectCheckContext = nullptr;

  // Puts the transfer statistics back to none gathered: no samples, the
  // minimum at the largest value, the four request timings unknown.
  void ResetStatistics();

  // The transfer statistics, reset and written by the operations.
  double rateMinimum = DBL_MAX;
  double rateMaximum = 0;
  int64_t rateCount = 0;
  double rateSum = 0;
  double firstAcknowledgementTotal = 0;
  double lastAcknowledgementTotal = 0;
  int64_t firstAcknowledgementSamples = 0;
  int64_t sendWaitTotal = 0;
  int64_t receiveWaitTotal = 0;
  int32_t handshakeTime = -1;
  int32_t manifestHashTime = -1;
  int32_t configurationRequestTime = -1;
  int32_t probeTime = -1;
  int64_t serverProtocolVersion = -1;
  std::vector<wxString> preferredLanguages;

 private:
  [[nodiscard]] int32_t ConnectThroughProxy(const wxString& host, const wxString& fallbackHost, int32_t port, bool tls,
                                            std::unique_ptr<SocketClient>& slot, int32_t attempt, bool cached,
                                            bool lastTry, const wxString& proxyHost, uint32_t proxyPort);
};

// The number after the first ":" of a server's error line ("ERROR:<code>
// <text>"); -252 without ":", -253 when no number or 0 follows it.
// `text`, when given, gets what follows the number after one character,
// without a final line feed.
[[nodiscard]] int32_t ParseServerError(const wxString& line, wxString* text = nullptr);
