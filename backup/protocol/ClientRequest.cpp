/*
 * Builds and judges the HTTP requests that share one server connection's socket. The constructor
 * sets the headers common to them, callers add optional ones before Exchange performs the request,
 * and Body is read after a result of 0. Text helpers supply the User-Agent and recognise error
 * bodies that arrive with status 200.
 */
#include "backup/protocol/ClientRequest.h"

#include "backup/protocol/ProtocolLogTexts.h"
#include "backup/protocol/ProtocolResults.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/WorkerThread.h"

#include <wx/log.h>

#include <string>

int32_t SupplyClientSocket(HttpRequest& /*request*/, SocketClient*& socket, void* context) {
  return static_cast<ServerConnection*>(context)->GetClientSocket(socket);
}

wxString ProductVersionText() { return FormatProductVersion(".", false); }

wxString ClientUserAgent() { return wxString::Format("%s-windows/%s", GetOemCodeName(), ProductVersionText()); }

// Only the prefix counts: "ERROR:5" and "Errors" both match, while "erro" is too short.
bool IsErrorText(const wxString& body) { return body.length() >= 5 && body.Left(5).Lower() == "error"; }

// The request keeps pointers to the connection and to m_sink, so the connection must outlive this
// object and m_sink must stay declared before m_request.
ClientRequest::ClientRequest(ServerConnection& connection, const wxString& path)
    : m_path(path), m_loggedPath(path), m_request(&SupplyClientSocket, &connection, &m_sink) {
  m_request.SetPath(path);
  m_request.SetHeader("Host", connection.clientHost, true);
  m_request.SetHeader("User-Agent", ClientUserAgent(), true);
}

void ClientRequest::AddMultiDc() { m_request.SetHeader("X-Multi-DC", "1", true); }

void ClientRequest::AddAuthorization(const wxString& user, const MemoryBuffer& password) {
  m_request.SetHeader("Authorization", "Basic " + ServerConnection::BuildBasicCredential(user, password, true), true);
}

int32_t ClientRequest::Exchange() { return Judge(m_request.Perform(false)); }

int32_t ClientRequest::Judge(int32_t performed) {
  // Tested first so that a transfer cut short by a stop reports the stop, not a transport error;
  // even a finished 200 is then discarded.
  if (IsCurrentThreadCancelled()) return protocol_result::kResultStopped;
  if (performed != 0) return performed;
  const int32_t status = m_request.GetStatus();
  if (status == 200) return 0;
  if (status == 503) return protocol_result::kResultServersUnavailable;
  wxLogError(protocol_text::kInvalidStatus, static_cast<int>(status), m_loggedPath);
  return protocol_result::kResultUnexpectedReply;
}

// An empty result can mean no body or undecodable bytes; callers can't tell which.
wxString ClientRequest::Body() const {
  const size_t length = m_sink.GetLength();
  if (length == 0) return wxString();
  std::string bytes(length, '\0');
  m_sink.CopyTo(&bytes[0], length);
  return wxString::FromUTF8(bytes.data(), bytes.size());
}
