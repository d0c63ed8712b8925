/*
 * Sends an HTTP/1.0 request without a body over a supplied or an own socket, reads the answer, and
 * meets 401 and 407 challenges by sending the request again. Perform drives each round: Connect,
 * SendAndReadHead, ReadBody, then the credentials callback and Authenticate, which leaves its
 * answer as a request header for the next round. The head and body readers share one buffer:
 * ParseHead moves the body's first bytes to its start and ReadBody goes on from there. Security
 * contexts outlive a round, since an NTLM or Negotiate exchange takes several requests on one
 * connection.
 */
#include "common/transport/HttpRequest.h"

#include "common/foundation/DataHelpers.h"
#include "common/foundation/RandomBytes.h"
#include "common/foundation/WorkerThread.h"
#include "common/transport/HttpAuthParams.h"
#include "common/transport/SSLSocketClient.h"
#include "common/transport/TransportLogTexts.h"

#include <openssl/evp.h>
#include <wx/arrstr.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace {

// The MD5 of the text's UTF-8 bytes as 32 lower-case hex digits.
wxString Md5Hex(const wxString& text) {
  const std::string bytes(text.utf8_str());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return wxString();
  return HexString(digest, length);
}

// What follows the prefix is not looked at, so a whole challenge can be tested for its scheme
// name.
bool StartsWithNoCase(const wxString& text, const char* start) {
  const size_t length = std::strlen(start);
  return text.length() >= length && text.Left(length).IsSameAs(start, false);
}

wxString Trimmed(const wxString& text) {
  size_t from = 0;
  size_t to = text.length();
  while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
  while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t')) --to;
  return text.Mid(from, to - from);
}

// Digits only, as many as there are; false when there are none or the
// number would not fit.
bool ParseDecimal(const char*& p, const char* end, int64_t& value) {
  // p is left behind the last digit taken, so the caller decides what may follow the number.
  const char* start = p;
  value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // Tested before the multiplication, which could overflow. With the digit 8 the bound is
    // 922337203685477579, so 922337203685477580 is refused; with the digit 7 the same value passes
    // and gives exactly the int64 maximum.
    if (value > (std::numeric_limits<int64_t>::max() - (*p - '0')) / 10) return false;
    value = value * 10 + (*p - '0');
    ++p;
  }
  return p > start;
}

// The -1 for any other character is what ends the digits of a chunk size in ReadBody.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the head: the position after its blank line, or 0 when the
// bytes hold none yet. Lines end at LF, with or without a CR before it.
size_t HeadLength(const char* bytes, size_t length) {
  // For "a\r\n\r\nbody" the LF at 2 is followed by CR and LF, so the result is 5, the index of the
  // "b". If the last LF has not arrived yet the result is 0, and the caller tries again with more
  // bytes.
  for (size_t i = 0; i + 1 < length; ++i) {
    if (bytes[i] != '\n') continue;
    if (bytes[i + 1] == '\n') return i + 2;
    if (bytes[i + 1] == '\r' && i + 2 < length && bytes[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// "HTTP/<major>.<minor> <status>[ <reason>]".
bool ParseStatusLine(const std::string& line, int32_t& major, int32_t& minor, int32_t& status, wxString& reason) {
  // The outputs are written as the line is read, so a refused line can leave some of them set.
  const char* p = line.data();
  const char* end = p + line.size();
  // compare stops at the line's end, so a line shorter than five characters simply differs.
  if (line.compare(0, 5, "HTTP/") != 0) return false;
  p += 5;
  int64_t value = 0;
  // The bound also keeps the cast to int32 exact.
  if (!ParseDecimal(p, end, value) || value > 1000) return false;
  major = static_cast<int32_t>(value);
  if (p == end || *p++ != '.') return false;
  if (!ParseDecimal(p, end, value) || value > 1000) return false;
  minor = static_cast<int32_t>(value);
  if (p == end || *p++ != ' ') return false;
  if (!ParseDecimal(p, end, value) || value > 999) return false;
  status = static_cast<int32_t>(value);
  reason.clear();
  // A line that ends after the status is accepted, with an empty reason.
  if (p == end) return true;
  if (*p++ != ' ') return false;
  reason = wxString::FromUTF8(p, static_cast<size_t>(end - p));
  return true;
}

}  // namespace

// With a callback the sockets belong to its supplier. Connect creates no own socket then, so the
// destructor has none to close unless SetSocket gave one.
HttpRequest::HttpRequest(ConnectCallback callback, void* context, wxOutputStream* output)
    : m_output(output), m_callback(callback), m_callbackContext(context), m_buffer(1024) {}

HttpRequest::HttpRequest(const wxString& host, uint16_t port, wxOutputStream* output, bool tls)
    : m_output(output), m_host(host), m_port(port), m_tls(tls), m_buffer(1024) {}

HttpRequest::~HttpRequest() {
  DropSecurityContext(false);
  DropSecurityContext(true);
  if (m_ownSocket) m_ownSocket->Close();
}

// The entry is found by Key(name) but is sent under the name as first written. Without replace the
// value joins the earlier ones, and each value goes out as a header line of its own.
void HttpRequest::SetHeader(const wxString& name, const wxString& value, bool replace) {
  Header& header = m_requestHeaders[Key(name)];
  if (header.name.empty()) header.name = name;
  if (replace) header.values.clear();
  header.values.push_back(value);
}

// Hands the own socket to the caller without closing it. m_socket is cleared too, so that this
// object keeps no pointer to a socket it has given away. A socket supplied by the callback is not
// handed out: the result is null.
std::unique_ptr<SocketClient> HttpRequest::TakeSocket() {
  if (!m_ownSocket) return nullptr;
  m_socket = nullptr;
  return std::move(m_ownSocket);
}

// Takes ownership. The previous own socket is closed first, and m_socket follows the new one,
// becoming null if null is passed.
void HttpRequest::SetSocket(std::unique_ptr<SocketClient> socket) {
  if (m_ownSocket) m_ownSocket->Close();
  m_ownSocket = std::move(socket);
  m_socket = m_ownSocket.get();
}

// An entry without values counts as absent, which is why GetResponseHeader may take front()
// unchecked.
const HttpRequest::Header* HttpRequest::Find(const Headers& headers, const wxString& name) {
  const auto found = headers.find(Key(name));
  return found == headers.end() || found->second.values.empty() ? nullptr : &found->second;
}

// Of a repeated header this gives the first value. An absent header and an empty one both give an
// empty text; HasResponseHeader tells them apart.
wxString HttpRequest::GetResponseHeader(const wxString& name) const {
  const Header* header = Find(m_responseHeaders, name);
  return header ? header->values.front() : wxString();
}

std::vector<wxString> HttpRequest::GetResponseHeaderValues(const wxString& name) const {
  const Header* header = Find(m_responseHeaders, name);
  return header ? header->values : std::vector<wxString>();
}

bool HttpRequest::HasResponseHeader(const wxString& name) const { return Find(m_responseHeaders, name) != nullptr; }

// Run at the start of each round: ParseHead and Deliver add to what is there, so a challenge's
// headers and byte counts would otherwise mix with those of the next answer.
void HttpRequest::ResetResponse() {
  m_status = 0;
  m_reason.clear();
  m_versionMajor = 0;
  m_versionMinor = 0;
  m_contentLength = 0;
  m_bytesReceived = 0;
  m_responseHeaders.clear();
}

// Leaves a connected socket in m_socket and returns 0, or returns a failure code. A socket that is
// still connected is used as it is, which is what keeps an authentication exchange on its
// connection.
int32_t HttpRequest::Connect() {
  if (m_socket && m_socket->GetState() == SocketClient::kConnected) return 0;
  if (m_callback) {
    SocketClient* socket = m_socket;
    const int32_t result = m_callback(*this, socket, m_callbackContext);
    // The supplier owns the socket: one it found closed may be deleted even
    // when it could not open another, so its answer is taken either way.
    m_socket = socket;
    if (result != 0) return result;
    return m_socket ? 0 : transport_result::kResultNoSocket;
  }
  // An own socket closed earlier is kept and connected again; one is created just when there is
  // none.
  if (!m_ownSocket) {
    if (m_tls) {
      m_ownSocket = std::make_unique<SSLSocketClient>(true, false);
    } else {
      m_ownSocket = std::make_unique<SocketClient>();
    }
    m_socket = m_ownSocket.get();
  }
  if (!m_socket) return transport_result::kResultNoSocket;
  return m_socket->Connect(m_host.utf8_str(), m_port) ? 0 : transport_result::kResultConnectFailed;
}

// Closes the connection but keeps the socket object, so a later Connect can open it again. With
// false nothing happens.
void HttpRequest::ReleaseConnection(bool close) {
  if (close && m_socket) m_socket->Close();
}

// A Negotiate or NTLM token belongs to one step of an exchange and must not go out with a later
// request. Values of other schemes stay. Perform calls this once the head has been read and before
// Authenticate may set the next token.
void HttpRequest::DropOneTimeTokens() {
  for (const char* name : {"Authorization", "Proxy-Authorization"}) {
    const auto found = m_requestHeaders.find(Key(name));
    if (found == m_requestHeaders.end()) continue;
    std::vector<wxString>& values = found->second.values;
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](const wxString& value) {
                                  return StartsWithNoCase(value, "Negotiate") || StartsWithNoCase(value, "NTLM");
                                }),
                 values.end());
    // values refers into this entry, so the entry is erased last.
    if (values.empty()) m_requestHeaders.erase(found);
  }
}

// Repeats the request until an answer other than 401 or 407 has come, a step fails or the rounds
// are used up. A return of 0 means that an answer was read, not that it was good: a 404 gives 0 as
// well. round counts every pass, including those inside one token exchange, while attempt counts
// how often the credentials were asked for.
int32_t HttpRequest::Perform(bool closeConnection) {
  int32_t attempt = 0;
  for (int round = 0;; ++round) {
    // Starts from the caller's wish in each round; the answer can then raise it.
    bool close = closeConnection;
    ResetResponse();
    if (close) {
      SetHeader("Connection", "close", true);
    } else {
      SetHeader("Proxy-Connection", "Keep-Alive", true);
    }
    // A Host set by the caller wins, and the one added here is found again in later rounds.
    if (!Find(m_requestHeaders, "Host")) SetHeader("Host", m_host, false);

    wxString request;
    switch (m_method) {
      case kGet: request = "GET "; break;
      case kHead: request = "HEAD "; break;
      case kConnect: request = "CONNECT "; break;
      // An unsupported method leaves here, before the round opens a connection.
      default: return transport_result::kResultUnsupportedMethod;
    }
    request << m_path << " HTTP/1.0\r\n";
    for (const auto& entry : m_requestHeaders) {
      for (const wxString& value : entry.second.values) request << entry.second.name << ": " << value << "\r\n";
    }
    request << "\r\n";

    int32_t result = Connect();
    // A cancelled thread is reported as stopped, whatever code the failed call gave.
    if (result != 0) return IsCurrentThreadCancelled() ? foundation_result::kResultStopped : result;
    // Grown before the head is read, because the readers below hold pointers into the buffer and
    // growing it later could move it.
    if (m_buffer.GetBufSize() < kBufferBytes) m_buffer.GetWriteBuf(kBufferBytes - 1024);
    result = SendAndReadHead(request);
    // Only a failed send or receive earns the second try. A malformed answer does not, since the
    // peer did answer.
    if ((result == transport_result::kResultSendFailed || result == transport_result::kResultReceiveFailed) &&
        !IsCurrentThreadCancelled()) {
      // A kept connection that the server closed meanwhile: once more on
      // a new one.
      ReleaseConnection(true);
      result = Connect();
      if (result != 0) return IsCurrentThreadCancelled() ? foundation_result::kResultStopped : result;
      result = SendAndReadHead(request);
    }
    // After a failed head it is unknown where the next answer would begin, so the connection
    // cannot be used again.
    if (result != 0) {
      ReleaseConnection(true);
      return IsCurrentThreadCancelled() ? foundation_result::kResultStopped : result;
    }

    const bool tunnel = m_method == kConnect && m_status == 200;
    // An HTTP/1.0 peer closes unless it says keep-alive; with a later version the connection stays
    // open unless one of the headers below says close.
    if (m_versionMajor == 1 && m_versionMinor == 0 && !GetResponseHeader("Connection").IsSameAs("keep-alive", false))
      close = true;
    if (GetResponseHeader("Connection").IsSameAs("close", false) ||
        GetResponseHeader("Proxy-Connection").IsSameAs("close", false))
      close = true;
    // A 200 to CONNECT makes the connection the tunnel itself, so it stays open against the
    // headers and closeConnection alike.
    if (tunnel) close = false;

    DropOneTimeTokens();

    // These answers have no body even if they name a length. A HEAD answer may say Content-Length:
    // 500 and send nothing, and waiting for those bytes would hang or fail.
    const bool hasBody = m_method != kHead && !(m_status >= 100 && m_status <= 199) && m_status != 204 &&
                         m_status != 205 && m_status != 304 && !tunnel;
    bool chunked = false;
    bool untilClose = false;
    if (hasBody) {
      // Chunked coding is looked at first; a Content-Length beside it is then ignored.
      if (GetResponseHeader("Transfer-Encoding").IsSameAs("chunked", false)) {
        chunked = true;
      } else if (HasResponseHeader("Content-Length")) {
        // A copy: the converted bytes of a temporary text go with it.
        const std::string text(GetResponseHeader("Content-Length").utf8_str());
        const char* p = text.c_str();
        int64_t length = 0;
        // The whole value must be one number: "12, 12" stops at the comma and is refused, and "-1"
        // has no leading digit. The text ends in a null, so *p may be read behind the last digit.
        if (!ParseDecimal(p, p + text.size(), length) || *p != '\0') {
          wxLogVerbose(transport_text::kInvalidLengthLog, GetResponseHeader("Content-Length"));
          ReleaseConnection(true);
          return transport_result::kResultInvalidResponse;
        }
        m_contentLength = length;
      } else {
        // With neither chunks nor a length, the end of the connection marks the end of the body,
        // so there is nothing left to reuse.
        untilClose = true;
        close = true;
      }
    }

    if (IsCurrentThreadCancelled()) {
      ReleaseConnection(true);
      return foundation_result::kResultStopped;
    }
    if (hasBody) {
      // A challenge's body is read as well, so that a kept connection stands at the start of the
      // next answer. ReadBody closes the connection itself when it fails.
      result = ReadBody(chunked, untilClose);
      if (result != 0) return result;
    }
    if (close) ReleaseConnection(true);

    if (m_status != 401 && m_status != 407) return 0;
    // An answer prepared in the last round would have no request left to carry it.
    if (round + 1 >= kMostAuthenticationRounds) return transport_result::kResultChallengeUnanswered;
    const bool proxy = m_status == 407;
    uint32_t schemes = GetAuthSchemes(proxy);
    if (SecIsValidHandle(proxy ? &m_proxyContext : &m_serverContext)) {
      // An NTLM or Negotiate exchange goes on only on the connection it
      // began on, and only while the peer sends its next token; anything
      // else ends it, and the credentials are asked for again.
      if (!close && ChallengeContinuesExchange(proxy)) {
        // No credentials are needed: the challenge holds a token, so AuthenticateSspi goes on with
        // the open context and does not look at them.
        result = Authenticate(schemes, proxy, wxString(), wxString(), wxString());
        if (result != 0) return result;
        continue;
      }
      DropSecurityContext(proxy);
    }
    if (!m_credentialsCallback) return transport_result::kResultChallengeUnanswered;
    wxString user, password, domain;
    // attempt rises with each question, so the callback can see that credentials it gave before
    // did not settle the matter. Returning false gives up.
    if (!m_credentialsCallback(*this, schemes, proxy, user, password, domain, attempt++, m_credentialsContext))
      return transport_result::kResultChallengeUnanswered;
    result = Authenticate(schemes, proxy, user, password, domain);
    if (result != 0) return result;
  }
}

// --- Authentication -------------------------------------------------------

uint32_t HttpRequest::GetAuthSchemes(bool proxy) const {
  // Takes one scheme from each header value, as a set of bits: the two values "NTLM" and "Basic
  // realm=..." give kNtlm | kBasic.
  uint32_t schemes = 0;
  for (const wxString& value : GetResponseHeaderValues(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")) {
    if (StartsWithNoCase(value, "Basic")) schemes |= kBasic;
    if (StartsWithNoCase(value, "Digest")) schemes |= kDigest;
    if (StartsWithNoCase(value, "NTLM")) schemes |= kNtlm;
    if (StartsWithNoCase(value, "Negotiate")) schemes |= kNegotiate;
  }
  return schemes;
}

// The first challenge of the scheme with its name still in front, or empty. The callers skip the
// name by its length.
wxString HttpRequest::ChallengeOf(bool proxy, const char* scheme) const {
  for (const wxString& value : GetResponseHeaderValues(proxy ? "Proxy-Authenticate" : "WWW-Authenticate")) {
    if (StartsWithNoCase(value, scheme)) return value;
  }
  return wxString();
}

// Replaces the earlier answer, so a refused one is not sent beside the new one.
void HttpRequest::SetAnswer(bool proxy, const wxString& answer) {
  SetHeader(proxy ? "Proxy-Authorization" : "Authorization", answer, true);
}

// Chooses one scheme, with Basic last because it sends the password merely encoded. If the chosen
// scheme fails, no other is tried. Success means that the answer stands in a request header; the
// next round sends it.
int32_t HttpRequest::Authenticate(uint32_t schemes, bool proxy, const wxString& user, const wxString& password,
                                  const wxString& domain) {
  if (schemes & (kNtlm | kNegotiate)) return AuthenticateSspi(schemes, proxy, user, password, domain);
  if (schemes & kDigest) return AuthenticateDigest(proxy, user, password);
  if (schemes & kBasic) return AuthenticateBasic(proxy, user, password);
  return transport_result::kResultUnsupportedMethod;
}

int32_t HttpRequest::AuthenticateBasic(bool proxy, const wxString& user, const wxString& password) {
  if (ChallengeOf(proxy, "Basic").empty()) return transport_result::kResultNoUsableScheme;
  // A proxy's exchange comes before any TLS of the tunnel: the password is
  // only encoded. Said once a process.
  static std::atomic<bool> warned{false};
  // exchange is reached only for a proxy with a password, so other calls do not use up the one
  // warning.
  if (proxy && !password.empty() && !warned.exchange(true)) wxLogWarning(transport_text::kPlainProxyCredentialsLog);
  // User "a" with password "b" is encoded as "a:b", which gives "YTpi".
  SetAnswer(proxy, "Basic " + Base64EncodeString(user + ":" + password));
  return 0;
}

int32_t HttpRequest::AuthenticateDigest(bool proxy, const wxString& user, const wxString& password) {
  const wxString challenge = ChallengeOf(proxy, "Digest");
  if (challenge.empty()) return transport_result::kResultNoUsableScheme;
  HttpAuthParams params;
  // Seven characters are skipped: "Digest" and its space.
  params.Parse(challenge.Mid(7));
  const wxString realm = params.Get("realm");
  const wxString qop = params.Get("qop");
  const wxString nonce = params.Get("nonce");
  const wxString opaque = params.Get("opaque");
  wxString algorithm = params.Get("algorithm");
  if (algorithm.empty()) algorithm = "MD5";
  if (!qop.empty()) {
    bool auth = false;
    // The server may offer a list such as "auth,auth-int". The answer computed below is the one
    // for "auth", so a list without it is refused. The null escape character turns escaping off in
    // wxSplit.
    for (const wxString& item : wxSplit(qop, ',', '\0')) auth = auth || item == "auth";
    if (!auth) {
      wxLogError(transport_text::kQopUnsupportedLog, qop);
      return transport_result::kResultUnsupportedMethod;
    }
  }
  // A client nonce nobody can predict: the server's nonce and ours together
  // keep an answer from being replayed or precomputed.
  MemoryBuffer random(0);
  const wxString cnonce = GenerateRandomBytes(random, 8) == 0 ? HexString(random.GetData(), random.GetDataLen())
                                                               : wxString::Format("%08lx", static_cast<long>(time(nullptr)));
  const wxString nc = wxString::Format("%08x", 1u);
  wxString a1;
  if (algorithm == "MD5") {
    a1 = user + ":" + realm + ":" + password;
  } else if (algorithm == "MD5-sess") {
    // The inner hash goes in as its hex text, not as the raw digest bytes.
    a1 = Md5Hex(user + ":" + realm + ":" + password) + ":" + nonce + ":" + cnonce;
  } else {
    wxLogError(transport_text::kUnknownAlgorithmLog, algorithm);
    return transport_result::kResultUnsupportedMethod;
  }
  // Method and path must equal those of the request line built in Perform, because the server
  // hashes what it receives there and compares.
  const char* method = m_method == kGet ? "GET" : m_method == kHead ? "HEAD" : m_method == kConnect ? "CONNECT" : nullptr;
  if (!method) return transport_result::kResultUnsupportedMethod;
  const wxString a2 = wxString(method) + ":" + m_path;
  // Without a qop the older form is used, which has neither nonce count nor client nonce. The
  // choice must match the fields written into the header below, or the server cannot repeat the
  // calculation.
  const wxString response =
      qop.empty() ? Md5Hex(Md5Hex(a1) + ":" + nonce + ":" + Md5Hex(a2))
                  : Md5Hex(Md5Hex(a1) + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + Md5Hex(a2));
  wxString answer = "Digest ";
  answer << "username=\"" << user << "\", realm=\"" << realm << "\", nonce=\"" << nonce << "\", uri=\"" << m_path
         << "\", algorithm=\"" << algorithm << "\", ";
  if (!qop.empty()) {
    answer << "qop=\"auth\", nc=" << nc << ", cnonce=\"" << cnonce << "\", response=\"" << response << "\"";
  } else {
    answer << "response=\"" << response << "\"";
  }
  if (!opaque.empty()) answer << ", opaque=\"" << opaque << "\"";
  SetAnswer(proxy, answer);
  return 0;
}

namespace {

// The length of the scheme and its space before a challenge's token.
size_t TokenStart(bool negotiate) { return negotiate ? 10 : 5; }

}  // namespace

// Tells a challenge with a token from a bare offer: "NTLM" has 4 characters, not more than 5, and
// means a new exchange, while "NTLM abcd" has 9 and continues one. Negotiate is looked at first,
// as in AuthenticateSspi; the two must agree on that order.
bool HttpRequest::ChallengeContinuesExchange(bool proxy) const {
  for (const char* package : {"Negotiate", "NTLM"}) {
    const wxString challenge = ChallengeOf(proxy, package);
    if (!challenge.empty()) return challenge.length() > TokenStart(std::strcmp(package, "Negotiate") == 0);
  }
  return false;
}

// The context goes before the credential it was made from. Marking both handles invalid lets the
// call be repeated, as the destructor does after an exchange has been dropped, and tells Perform
// that none is open.
void HttpRequest::DropSecurityContext(bool proxy) {
  CtxtHandle& context = proxy ? m_proxyContext : m_serverContext;
  CredHandle& credential = proxy ? m_proxyCredential : m_serverCredential;
  if (SecIsValidHandle(&context)) DeleteSecurityContext(&context);
  if (SecIsValidHandle(&credential)) FreeCredentialsHandle(&credential);
  SecInvalidateHandle(&context);
  SecInvalidateHandle(&credential);
}

// Performs one leg of an exchange. A bare challenge starts afresh and acquires credentials; a
// challenge with a token feeds it to the context kept from the leg before. Either way the token
// produced becomes the answer header, and the handles stay in the object for the next leg.
int32_t HttpRequest::AuthenticateSspi(uint32_t schemes, bool proxy, const wxString& user, const wxString& password,
                                      const wxString& domain) {
  const bool negotiate = (schemes & kNegotiate) != 0;
  const char* package = negotiate ? "Negotiate" : "NTLM";
  const wxString challenge = ChallengeOf(proxy, package);
  if (challenge.empty()) return transport_result::kResultNoUsableScheme;
  MemoryBuffer token(0);
  const bool hasToken = challenge.length() > TokenStart(negotiate);
  if (hasToken) token = Base64Decode(challenge.Mid(TokenStart(negotiate)));

  CtxtHandle& context = proxy ? m_proxyContext : m_serverContext;
  CredHandle& credential = proxy ? m_proxyCredential : m_serverCredential;
  TimeStamp expiry{};
  if (!hasToken) {
    // The first leg: a new exchange with a new credential handle.
    DropSecurityContext(proxy);
    // The identity structure points into these strings, so they must live until the acquire call
    // returns. They are copies because it takes pointers to non-const characters.
    std::wstring wideUser = user.ToStdWstring();
    std::wstring wideDomain = domain.ToStdWstring();
    std::wstring widePassword = password.ToStdWstring();
    SEC_WINNT_AUTH_IDENTITY_W identity = {&wideUser[0],     static_cast<ULONG>(wideUser.size()),
                                          &wideDomain[0],   static_cast<ULONG>(wideDomain.size()),
                                          &widePassword[0], static_cast<ULONG>(widePassword.size()),
                                          SEC_WINNT_AUTH_IDENTITY_UNICODE};
    std::wstring wide = wxString(package).ToStdWstring();
    // With an empty user no identity is passed, and Windows takes the credentials of the current
    // logon.
    const SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, &wide[0], SECPKG_CRED_OUTBOUND, nullptr, user.empty() ? nullptr : &identity,
                                  nullptr, nullptr, &credential, &expiry);
    std::fill(widePassword.begin(), widePassword.end(), L'\0');
    if (status != SEC_E_OK) {
      // The failed call gave no handle, so DropSecurityContext must find nothing to free.
      SecInvalidateHandle(&credential);
      return transport_result::kResultChallengeUnanswered;
    }
  }

  std::wstring target = m_path.ToStdWstring();
  SecBuffer inBuffer = {static_cast<ULONG>(token.GetDataLen()), SECBUFFER_TOKEN, token.GetData()};
  SecBufferDesc input = {SECBUFFER_VERSION, 1, &inBuffer};
  std::vector<unsigned char> out(4096);
  // cbBuffer holds the room available going in and the token's length coming out.
  SecBuffer outBuffer = {static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
  SecBufferDesc output = {SECBUFFER_VERSION, 1, &outBuffer};
  ULONG attributes = 0;
  // On the first leg neither a context nor input is passed, and the new context is written into
  // the member, where Perform finds it in the next round. Later legs pass that same context back
  // in.
  SECURITY_STATUS status = InitializeSecurityContextW(
      &credential, hasToken ? &context : nullptr, &target[0], ISC_REQ_CONFIDENTIALITY, 0, SECURITY_NATIVE_DREP,
      hasToken ? &input : nullptr, 0, &context, &output, &attributes, &expiry);
  // Some packages want the token completed before it is sent, so this comes ahead of the copy into
  // the answer.
  if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
    const SECURITY_STATUS completed = CompleteAuthToken(&context, &output);
    if (completed != SEC_E_OK) status = completed;
  }
  // Failure codes are negative. SEC_E_OK and SEC_I_CONTINUE_NEEDED are not, so a finished and an
  // unfinished exchange both go on to send their token.
  if (status < 0) {
    DropSecurityContext(proxy);
    return transport_result::kResultChallengeUnanswered;
  }
  MemoryBuffer answer(outBuffer.cbBuffer);
  answer.AppendData(out.data(), outBuffer.cbBuffer);
  SetAnswer(proxy, wxString(package) + " " + Base64Encode(answer));
  return 0;
}

// Sends the request, then receives until the head is complete and hands it to ParseHead. Needs a
// connected m_socket. Failures are returned without closing the connection; Perform does that.
int32_t HttpRequest::SendAndReadHead(const wxString& request) {
  const wxScopedCharBuffer bytes = request.utf8_str();
  if (!m_socket->Send(bytes.data(), static_cast<int32_t>(bytes.length()))) return transport_result::kResultSendFailed;
  char* buffer = static_cast<char*>(m_buffer.GetData());
  const size_t capacity = m_buffer.GetBufSize() - 1;
  // m_buffered counts the unread bytes from the buffer's start; any still there belong to an
  // earlier answer.
  m_buffered = 0;
  bool statusChecked = false;
  size_t headLength = 0;
  for (;;) {
    // The status line is judged as soon as it is whole, so a peer that
    // speaks no HTTP is not waited on for a blank line.
    if (!statusChecked) {
      const char* lineEnd = static_cast<const char*>(std::memchr(buffer, '\n', m_buffered));
      if (lineEnd) {
        std::string line(buffer, static_cast<size_t>(lineEnd - buffer));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!ParseStatusLine(line, m_versionMajor, m_versionMinor, m_status, m_reason)) {
          wxLogVerbose(transport_text::kInvalidResponseLog, wxString::FromUTF8(line));
          m_buffered = 0;
          return transport_result::kResultInvalidResponse;
        }
        statusChecked = true;
      }
    }
    // The whole buffer is searched again after each receive, since the blank line may be split
    // between two of them.
    if (statusChecked && (headLength = HeadLength(buffer, m_buffered)) != 0) break;
    // The head has to fit into the buffer as a whole; a longer one is refused instead of growing
    // it.
    if (m_buffered >= capacity) {
      wxLogVerbose(transport_text::kInvalidHeadersLog);
      m_buffered = 0;
      return transport_result::kResultInvalidResponse;
    }
    // Goes in as the room left and comes out as the number of bytes received.
    int32_t got = static_cast<int32_t>(capacity - m_buffered);
    if (!m_socket->Receive(buffer + m_buffered, got)) return transport_result::kResultReceiveFailed;
    m_buffered += static_cast<size_t>(got);
  }
  return ParseHead(headLength);
}

// Relies on SendAndReadHead having found a complete head: every line in it ends in LF, so the
// searches below find one. The first search skips the status line, which has been parsed already.
int32_t HttpRequest::ParseHead(size_t headLength) {
  char* buffer = static_cast<char*>(m_buffer.GetData());
  const char* p = static_cast<const char*>(std::memchr(buffer, '\n', headLength)) + 1;
  const char* end = buffer + headLength;
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    std::string line(p, static_cast<size_t>(lineEnd - p));
    p = lineEnd + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // A line without a colon or without a name is passed over, so one odd line does not cost the
    // whole answer.
    if (colon == std::string::npos || colon == 0) continue;
    const wxString name = Trimmed(wxString::FromUTF8(line.substr(0, colon)));
    // Values of a repeated name gather here in the order received, which is how several challenges
    // reach GetAuthSchemes.
    Header& header = m_responseHeaders[Key(name)];
    if (header.name.empty()) header.name = name;
    header.values.push_back(Trimmed(wxString::FromUTF8(line.substr(colon + 1))));
  }
  // What came after the head is the start of the body.
  m_buffered -= headLength;
  // The ranges may overlap, hence memmove. With 300 bytes buffered and a head of 180, the
  // remaining 120 move to the front for ReadBody.
  std::memmove(buffer, buffer + headLength, m_buffered);
  return 0;
}

// Without an output stream the bytes are counted and dropped. counting is set when no length is
// known beforehand: m_contentLength then grows along with the bytes and ends as the size of the
// body. A short write gives false and counts nothing.
bool HttpRequest::Deliver(const char* bytes, size_t count, bool counting) {
  if (count == 0) return true;
  if (m_output) {
    m_output->Write(bytes, count);
    if (m_output->LastWrite() != count) return false;
  }
  m_bytesReceived += static_cast<int64_t>(count);
  if (counting) m_contentLength += static_cast<int64_t>(count);
  return true;
}

// Appends what arrives behind the unread bytes. Cancellation is checked before the receive and
// again when it fails, and closes the connection here. Other failures are left to the caller,
// because for a body that runs until the close they are its normal end.
int32_t HttpRequest::ReceiveMore() {
  if (IsCurrentThreadCancelled()) {
    ReleaseConnection(true);
    return foundation_result::kResultStopped;
  }
  char* buffer = static_cast<char*>(m_buffer.GetData());
  const size_t capacity = m_buffer.GetBufSize() - 1;
  int32_t got = static_cast<int32_t>(capacity - m_buffered);
  // No room is left, as when a chunk's size line fills the buffer without a line end.
  if (got <= 0) return transport_result::kResultReceiveFailed;
  if (!m_socket->Receive(buffer + m_buffered, got)) {
    if (!IsCurrentThreadCancelled()) return transport_result::kResultReceiveFailed;
    ReleaseConnection(true);
    return foundation_result::kResultStopped;
  }
  m_buffered += static_cast<size_t>(got);
  return 0;
}

// Delivers the body and returns 0, or closes the connection and returns a failure. Bytes that came
// in with the head are used up before the first receive, since a short body may already be
// complete and a receive would then wait for nothing.
int32_t HttpRequest::ReadBody(bool chunked, bool untilClose) {
  char* buffer = static_cast<char*>(m_buffer.GetData());
  // Moves the unread rest to the front, so that it starts at buffer and m_buffered alone tells its
  // length.
  const auto consume = [&](size_t count) {
    m_buffered -= count;
    std::memmove(buffer, buffer + count, m_buffered);
  };
  const auto fail = [&](int32_t code) {
    ReleaseConnection(true);
    return code;
  };

  if (!chunked) {
    for (;;) {
      size_t take = m_buffered;
      // Stays within the announced length: with 10 announced, 4 delivered and 50 buffered, 6 are
      // taken. A length of 0 takes nothing and returns below without a receive.
      if (!untilClose) take = static_cast<size_t>(std::min<int64_t>(take, m_contentLength - m_bytesReceived));
      if (!Deliver(buffer, take, untilClose)) return fail(transport_result::kResultOutputFailed);
      consume(take);
      if (!untilClose && m_bytesReceived >= m_contentLength) return 0;
      const int32_t result = ReceiveMore();
      if (result == foundation_result::kResultStopped) return result;
      // Without a known length a failed receive is how the end of the body shows. With one, the
      // body has been cut short.
      if (result != 0) return untilClose ? 0 : fail(transport_result::kResultReceiveFailed);
    }
  }

  // The state and chunkLeft outlive each receive, so a size line, the data or a line end may be
  // split at any byte.
  enum class Expect { kSizeLine, kData, kDataEnd } expect = Expect::kSizeLine;
  int64_t chunkLeft = 0;
  for (;;) {
    bool needMore = false;
    while (!needMore) {
      if (expect == Expect::kSizeLine) {
        const char* lineEnd = static_cast<const char*>(std::memchr(buffer, '\n', m_buffered));
        if (!lineEnd) {
          needMore = true;
          break;
        }
        const char* p = buffer;
        while (p < lineEnd && (*p == ' ' || *p == '\t')) ++p;
        int64_t size = 0;
        const char* digits = p;
        for (int digit; p < lineEnd && (digit = HexDigit(*p)) >= 0; ++p) {
          // Another digit shifts size by four bits, so a value above the maximum >> 4 would
          // overflow.
          if (size > (std::numeric_limits<int64_t>::max() >> 4)) return fail(transport_result::kResultReceiveFailed);
          // "1a;x" gives 1, then 16 + 10 = 26. The ";" ends the digits, and the rest of the line
          // is dropped with it.
          size = (size << 4) | digit;
        }
        if (p == digits) {
          wxLogVerbose(transport_text::kInvalidChunkLog);
          return fail(transport_result::kResultReceiveFailed);
        }
        consume(static_cast<size_t>(lineEnd - buffer) + 1);
        // The last chunk; a trailer after it is not read.
        if (size == 0) return 0;
        chunkLeft = size;
        expect = Expect::kData;
      } else if (expect == Expect::kData) {
        if (m_buffered == 0) {
          needMore = true;
          break;
        }
        // A chunk may exceed the buffer and is then delivered in pieces. With 100 bytes left in
        // the chunk and 4000 buffered, 100 are taken and the rest begins with the chunk's line
        // end.
        const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(m_buffered), chunkLeft));
        if (!Deliver(buffer, take, true)) return fail(transport_result::kResultOutputFailed);
        consume(take);
        chunkLeft -= static_cast<int64_t>(take);
        if (chunkLeft == 0) expect = Expect::kDataEnd;
      } else {
        // The line end after a chunk's data.
        if (m_buffered == 0 || (buffer[0] == '\r' && m_buffered < 2)) {
          // A lone CR may be the first half of a CR LF, so the next byte is waited for.
          needMore = true;
          break;
        }
        // If neither form of line end is there, nothing is consumed and the bytes are read as the
        // next size line.
        if (buffer[0] == '\r' && buffer[1] == '\n') {
          consume(2);
        } else if (buffer[0] == '\n') {
          consume(1);
        }
        expect = Expect::kSizeLine;
      }
    }
    const int32_t result = ReceiveMore();
    if (result == foundation_result::kResultStopped) return result;
    if (result != 0) return fail(transport_result::kResultReceiveFailed);
  }
}
