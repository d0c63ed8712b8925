// The exchange every request under "/client/" follows: an HTTP request on
// the server connection's kept socket to the client host, with the common
// headers, performed without closing so that the next request reuses the
// socket, and its reply judged the same way for every request.
//
// Judging a reply, in this order: the calling thread was asked to stop
// (kResultStopped); the transport failed (its result, unchanged); 200 goes
// on with the request's own reading of the body; 503 is
// kResultServersUnavailable, without a log line; any other status is
// logged and kResultUnexpectedReply.
//
// Where a request expects data in its 200 body, a body whose first five
// characters are "error" in any case is an error text instead, mapped by
// ParseServerResponse; where it expects a bare status, its whole body is.
#pragma once

#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/ServerConnection.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/transport/HttpRequest.h"

#include <wx/mstream.h>
#include <wx/string.h>

#include <cstdint>

// A request answers 0, a code of ProtocolResults.h, a server's own code
// from an error text, or the transport's result.

// The connect callback of every client request: the context is the
// ServerConnection, whose GetClientSocket supplies the socket.
[[nodiscard]] int32_t SupplyClientSocket(HttpRequest& request, SocketClient*& socket, void* context);

// "<prefix>-windows/<product version>", the User-Agent of every request.
wxString ClientUserAgent();
// The product version as four numbers joined by ".".
wxString ProductVersionText();

// Whether a 200 body that should hold data is an error text.
bool IsErrorText(const wxString& body);

// One client request: GET by default, with Host (the connection's client
// host) and User-Agent set; its body collected as text unless another
// output is given.
class ClientRequest {
 public:
  ClientRequest(ServerConnection& connection, const wxString& path);
  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;

  // "X-Multi-DC: 1".
  void AddMultiDc();
  // "Authorization: Basic " with the credential of the hashed user name.
  void AddAuthorization(const wxString& user, const MemoryBuffer& password);

  // Performs the request without closing and judges the reply: 0 when the
  // status is 200 (the caller reads the body), otherwise the result.
  [[nodiscard]] int32_t Exchange();
  // Performs it without judging the reply.
  [[nodiscard]] int32_t PerformOnly() { return m_request.Perform(false); }
  // Judges the reply of a Perform that returned `performed`.
  [[nodiscard]] int32_t Judge(int32_t performed);

  // The collected body as UTF-8 text (empty when it is no UTF-8).
  wxString Body() const;

  // The path the status error names instead of the request's, for a query
  // that must not reach the log.
  void SetLoggedPath(const wxString& path) { m_loggedPath = path; }

  HttpRequest& Http() { return m_request; }
  const wxString& Path() const { return m_path; }

 private:
  wxString m_path;
  wxString m_loggedPath;
  wxMemoryOutputStream m_sink;
  HttpRequest m_request;
};
