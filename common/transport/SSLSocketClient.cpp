#include "common/transport/SSLSocketClient.h"

#include "common/foundation/WorkerThread.h"
#include "common/transport/TransportLogTexts.h"
#include "common/transport/TrustedRoots.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/winsock.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <wx/datetime.h>

#include <wx/log.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The process's context and its state; the lock covers making and freeing
// it (constructors may make it lazily on any thread).
std::mutex g_contextLock;
SSL_CTX* g_context = nullptr;
int32_t g_tlsStartupState = SocketClient::kTlsFailure;

SSL_CTX* Context() {
  std::lock_guard<std::mutex> lock(g_contextLock);
  return g_context;
}

// OpenSSL reads and writes the socket itself, so a failure of the system
// call is left in errno, not in the layer's Winsock error: its Winsock
// number, 0 when there was none. errno is cleared before each TLS call.
int LastSocketError() { return errno == 0 ? 0 : platform::WsaErrorFromErrno(errno); }

// The session's transport: the socket read and written through the layer's
// recv and send. OpenSSL's own socket BIO writes with write(2), which on
// Linux raises SIGPIPE, and so ends the whole service, when the peer has
// gone (a server that died in the middle of an upload, or the close_notify
// of a session whose server is gone); through the layer the broken
// connection is a failed send, as Winsock reports it. The system call's
// errno stays for LastSocketError, as it does with OpenSSL's BIO.
//
// While a Send runs, the records it makes are gathered and go to the socket
// up to kGatherBytes at a time rather than one send for each record of at
// most 16 KiB: a large upload is otherwise bound by the system calls. Send
// puts what was gathered on the wire before it returns, so its callers see
// the bytes sent as before; every other write (the handshake, alerts, the
// close) goes out at once.
constexpr size_t kGatherBytes = 256 * 1024;

struct SocketBioState {
  explicit SocketBioState(SOCKET s) : socket(s) {}
  SOCKET socket;
  bool gathering = false;
  std::string pending;  // gathered records
  size_t sent = 0;      // of them, already on the wire
};

SocketBioState& StateOf(BIO* bio) { return *static_cast<SocketBioState*>(BIO_get_data(bio)); }
SOCKET SocketOf(BIO* bio) { return StateOf(bio).socket; }

// Puts the gathered records on the wire: 1 when none wait any more, 0 when
// the socket takes no more now, -1 when the send fails (errno kept).
int SendGathered(SocketBioState& state) {
  while (state.sent < state.pending.size()) {
    const int sent = send(state.socket, state.pending.data() + state.sent,
                          static_cast<int>(state.pending.size() - state.sent), 0);
    if (sent < 0) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    state.sent += static_cast<size_t>(sent);
  }
  state.pending.clear();
  state.sent = 0;
  return 1;
}

int SocketBioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  SocketBioState& state = StateOf(bio);
  const size_t size = static_cast<size_t>(length);
  // Gathered records go first; a full gathering goes before it grows.
  if (!state.pending.empty() && (!state.gathering || state.pending.size() + size > kGatherBytes)) {
    const int flushed = SendGathered(state);
    if (flushed == 0) BIO_set_retry_write(bio);
    if (flushed <= 0) return -1;
  }
  if (state.gathering && size < kGatherBytes) {
    state.pending.append(data, size);
    return length;
  }
  const int sent = send(state.socket, data, length, 0);
  if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_write(bio);
  return sent;
}

int SocketBioRead(BIO* bio, char* buffer, int capacity) {
  BIO_clear_retry_flags(bio);
  const int got = recv(SocketOf(bio), buffer, capacity, 0);
  if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_read(bio);
  return got;
}

int SocketBioPuts(BIO* bio, const char* text) { return SocketBioWrite(bio, text, static_cast<int>(std::strlen(text))); }

long SocketBioControl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH: {
      BIO_clear_retry_flags(bio);
      const int flushed = SendGathered(StateOf(bio));
      if (flushed == 0) BIO_set_retry_write(bio);
      return flushed;
    }
    case BIO_C_GET_FD:
      if (pointer) *static_cast<int*>(pointer) = static_cast<int>(SocketOf(bio));
      return static_cast<long>(SocketOf(bio));
    default:
      return 0;
  }
}

int SocketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int SocketBioDestroy(BIO* bio) {
  delete static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

// The method, made once for the process.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "layer socket");
    if (made) {
      BIO_meth_set_write(made, SocketBioWrite);
      BIO_meth_set_read(made, SocketBioRead);
      BIO_meth_set_puts(made, SocketBioPuts);
      BIO_meth_set_ctrl(made, SocketBioControl);
      BIO_meth_set_create(made, SocketBioCreate);
      BIO_meth_set_destroy(made, SocketBioDestroy);
    }
    return made;
  }();
  return method;
}

// Attaches the socket to the session for reading and writing; 1 when done,
// as SSL_set_fd answers.
int AttachSocket(SSL* ssl, SOCKET socket) {
  BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return 0;
  BIO_set_data(bio, new SocketBioState(socket));
  SSL_set_bio(ssl, bio, bio);
  return 1;
}

// Gathers the records of one Send for as long as it lives.
class GatheringScope {
 public:
  explicit GatheringScope(SSL* ssl) : m_state(StateOf(SSL_get_wbio(ssl))) { m_state.gathering = true; }
  ~GatheringScope() { m_state.gathering = false; }
  GatheringScope(const GatheringScope&) = delete;
  GatheringScope& operator=(const GatheringScope&) = delete;
  SocketBioState& State() { return m_state; }

 private:
  SocketBioState& m_state;
};

// Loads a PEM text into the store; true when something was added.
bool LoadPemText(SSL_CTX* context, const void* bytes, size_t length) {
  BIO* stream = BIO_new_mem_buf(bytes, static_cast<int>(length));
  if (!stream) return false;
  const bool loaded = SSL_CTX_load_verify_bio(context, stream) == 1;
  BIO_free(stream);
  return loaded;
}

void LoadExtraRoots(SSL_CTX* context) {
  std::string text;
  const std::string path = platform::MachineRootFile(SSLSocketClient::kExtraRootsFile);
  if (!platform::ReadProtectedMachineFile(SSLSocketClient::kExtraRootsFile, text)) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
      wxLogWarning(transport_text::kExtraRootsRefused, wxString::FromUTF8(path));
    return;
  }
  if (LoadPemText(context, text.data(), text.size()))
    wxLogMessage(transport_text::kExtraRootsLoaded, wxString::FromUTF8(path));
}

// What OpenSSL prints for an ASN.1 time.
wxString TimeText(const ASN1_TIME* time) {
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return wxString();
  wxString text;
  if (time && ASN1_TIME_print(out, time) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    text = wxString::FromUTF8(data, static_cast<size_t>(length));
  }
  BIO_free(out);
  return text;
}

// Logs every error of the thread's queue with the pattern, emptying it.
void LogErrorQueue(const char* pattern, bool withCode) {
  while (const unsigned long error = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    if (withCode) {
      wxLogError(pattern, static_cast<int>(error), wxString::FromUTF8(text));
    } else {
      wxLogError(pattern, wxString::FromUTF8(text));
    }
  }
}

// The text after "/CN=" in the subject's one-line form, up to the next "/".
bool CommonNameOf(const std::string& oneLine, std::string& name) {
  const size_t start = oneLine.find("/CN=");
  if (start == std::string::npos) return false;
  const size_t from = start + 4;
  const size_t end = oneLine.find('/', from);
  name = oneLine.substr(from, end == std::string::npos ? std::string::npos : end - from);
  return true;
}

// The DNS names of the certificate's subjectAltName, joined by ", "; empty
// when it has none. The host check reads these and only these when there
// are any, so a refusal names them rather than the common name.
wxString DnsAltNamesOf(X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return wxString();
  wxString joined;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = name->d.dNSName;
    if (!joined.empty()) joined << ", ";
    joined << wxString::FromUTF8(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                 static_cast<size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(names);
  return joined;
}

}  // namespace

int32_t GetTlsStartupState() {
  std::lock_guard<std::mutex> lock(g_contextLock);
  return g_tlsStartupState;
}

// --- The context --------------------------------------------------------

int SSL_CTX_load_verify_bio(SSL_CTX* context, BIO* stream) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!store) return 0;
  STACK_OF(X509_INFO)* objects = PEM_X509_INFO_read_bio(stream, nullptr, nullptr, nullptr);
  int added = 0;
  if (objects) {
    for (int i = 0; i < sk_X509_INFO_num(objects); ++i) {
      X509_INFO* object = sk_X509_INFO_value(objects, i);
      if (object->x509 && X509_STORE_add_cert(store, object->x509) == 1) ++added;
      if (object->crl && X509_STORE_add_crl(store, object->crl) == 1) ++added;
    }
    sk_X509_INFO_pop_free(objects, X509_INFO_free);
  }
  if (added == 0 && BIO_reset(stream) == 0) {
    // Not PEM: one DER certificate, perhaps.
    if (X509* certificate = d2i_X509_bio(stream, nullptr)) {
      if (X509_STORE_add_cert(store, certificate) == 1) ++added;
      X509_free(certificate);
    }
  }
  if (added > 0) ERR_clear_error();
  return added > 0 ? 1 : 0;
}

bool LoadX509Resource(const wxString& name, MemoryBuffer& buffer) {
  if (name != "CACERTS") return false;
  const char* text = GetTrustedRootsPem();
  const size_t length = std::strlen(text);
  if (length == 0) return false;
  buffer.SetDataLen(0);
  buffer.AppendData(text, length);
  return true;
}

void InitSslContext() {
  OPENSSL_init_ssl(0, nullptr);
  std::lock_guard<std::mutex> lock(g_contextLock);
  if (g_context) return;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    wxLogError(transport_text::kContextAllocationFailed);
    g_tlsStartupState = SocketClient::kTlsFailure;
    return;
  }
  // TLS 1.2 at least: the older versions are broken, and the servers speak
  // 1.2.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_TLS_BLOCK_PADDING_BUG);
  g_context = context;
  g_tlsStartupState = 0;
  MemoryBuffer roots(0);
  if (!LoadX509Resource("CACERTS", roots)) {
    wxLogError(transport_text::kTrustedLoadPhase1);
    g_tlsStartupState = SocketClient::kCertificateFailure;
  } else if (!LoadPemText(context, roots.GetData(), roots.GetDataLen())) {
    wxLogError(transport_text::kTrustedLoadPhase3);
    g_tlsStartupState = SocketClient::kCertificateFailure;
  }
  LoadExtraRoots(context);
}

void FreeSslContext() {
  std::lock_guard<std::mutex> lock(g_contextLock);
  if (g_context) SSL_CTX_free(g_context);
  g_context = nullptr;
  g_tlsStartupState = SocketClient::kTlsFailure;
  ERR_clear_error();
}

// --- The connection -------------------------------------------------------

SSLSocketClient::SSLSocketClient(bool verify, bool deferHandshake) : m_verify(verify), m_deferHandshake(deferHandshake) {
  if (!Context()) InitSslContext();
  if (!Context()) SetState(kTlsFailure);
}

SSLSocketClient::SSLSocketClient(std::unique_ptr<SocketClient> plain, bool verify)
    : m_verify(verify), m_deferHandshake(true) {
  if (!Context()) InitSslContext();
  if (plain) TakeConnectionFrom(*plain);
}

SSLSocketClient::~SSLSocketClient() {
  if (m_ssl) ShutDownTls();
  ERR_clear_error();
}

void SSLSocketClient::ShutDownTls() {
  // Without waiting for the peer's answer: a peer that never sends it must
  // not hold the closing thread.
  if (SSL_shutdown(m_ssl) == 0) SSL_shutdown(m_ssl);
  SSL_free(m_ssl);
  m_ssl = nullptr;
  m_tlsActive = false;
  m_holdSends = false;
  ERR_clear_error();
}

bool SSLSocketClient::Connect(const char* host, int port) {
  if (!Context()) {
    SetState(GetTlsStartupState());
    return false;
  }
  if (!SocketClient::Connect(host, port)) return false;
  if (m_deferHandshake) return true;
  return Handshake(wxString::FromUTF8(host));
}

int SSLSocketClient::Close() {
  if (m_ssl) ShutDownTls();
  return ClosePlain();
}

bool SSLSocketClient::WaitFor(int errorClass, int32_t& waits) {
  if (!WaitStep(errorClass == SSL_ERROR_WANT_WRITE)) return false;
  ++waits;
  return true;
}

bool SSLSocketClient::Handshake(const wxString& host) {
  if (m_tlsActive) return true;
  SSL_CTX* context = Context();
  if (!context) {
    ClosePlain();
    SetState(GetTlsStartupState());
    return false;
  }
  m_ssl = SSL_new(context);
  if (!m_ssl) {
    ClosePlain();
    SetState(kTlsFailure);
    return false;
  }
  const int attached = AttachSocket(m_ssl, GetSocket());
  if (attached != 1) {
    wxLogError(transport_text::kAttachFailed, SSL_get_error(m_ssl, attached));
    SSL_free(m_ssl);
    m_ssl = nullptr;
    ClosePlain();
    SetState(kTlsFailure);
    return false;
  }
  const wxScopedCharBuffer hostName = host.utf8_str();
  // The name the server picks its certificate by.
  SSL_set_tlsext_host_name(m_ssl, hostName.data());
  ERR_clear_error();

  int result = 0;
  int errorClass = SSL_ERROR_NONE;
  int32_t waits = 0;
  for (; waits < GetWaitLimit();) {
    errno = 0;
    result = SSL_connect(m_ssl);
    if (result == 1) break;
    errorClass = SSL_get_error(m_ssl, result);
    if (errorClass == SSL_ERROR_WANT_READ || errorClass == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(errorClass, waits)) return false;
      continue;
    }
    if (errorClass == SSL_ERROR_SYSCALL) {
      const bool queued = ERR_peek_error() != 0;
      LogErrorQueue(transport_text::kConnectErrorQueue, true);
      const int wsaError = LastSocketError();
      if (wsaError == 0 && !queued) {
        // The peer closed the connection during the handshake.
        if (IsCurrentThreadCancelled()) return false;
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ClosePlain();
        return false;
      }
      if (wsaError == WSAEWOULDBLOCK) {
        if (!WaitFor(SSL_ERROR_WANT_READ, waits)) return false;
        continue;
      }
      wxLogError(transport_text::kConnectWsaError, result, wsaError);
      Close();
      return false;
    }
    wxLogError(transport_text::kConnectSslError, result, errorClass);
    LogErrorQueue(transport_text::kConnectErrorQueue, true);
    Close();
    return false;
  }
  if (result != 1) {
    wxLogError(transport_text::kConnectTimeout, result, errorClass);
    Close();
    return false;
  }
  if (m_verify && !VerifyServer(host)) {
    Close();
    SetState(kCertificateFailure);
    return false;
  }
  m_tlsActive = true;
  SetState(kConnected);
  return true;
}

bool SSLSocketClient::VerifyServer(const wxString& host) {
  if (GetTlsStartupState() == kCertificateFailure) return false;
  X509* certificate = SSL_get1_peer_certificate(m_ssl);
  const long verified = SSL_get_verify_result(m_ssl);
  if (verified != X509_V_OK) {
    wxLogError(transport_text::kVerificationFailed, static_cast<int>(verified),
               wxString::FromUTF8(X509_verify_cert_error_string(verified)));
    const wxString now = wxDateTime::Now().Format("%m/%d/%Y %H:%M");
    if (verified == X509_V_ERR_CERT_NOT_YET_VALID && certificate)
      wxLogError(transport_text::kNotBefore, TimeText(X509_get0_notBefore(certificate)), now);
    if (verified == X509_V_ERR_CERT_HAS_EXPIRED && certificate)
      wxLogError(transport_text::kNotAfter, TimeText(X509_get0_notAfter(certificate)), now);
    X509_free(certificate);
    return false;
  }
  if (!certificate) {
    wxLogError(transport_text::kNoCertificate, host);
    return false;
  }
  const wxScopedCharBuffer hostName = host.utf8_str();
  // subjectAltName first, the common name only without one; a wildcard
  // stands for one label.
  const bool matches = X509_check_host(certificate, hostName.data(), std::strlen(hostName.data()),
                                       X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
  const wxString altNames = matches ? wxString() : DnsAltNamesOf(certificate);
  if (!matches && !altNames.empty()) {
    wxLogError(transport_text::kAltNamesMismatch, altNames, host);
  } else if (!matches) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject) {
      wxLogError(transport_text::kNoSubject, host);
    } else {
      char* oneLine = X509_NAME_oneline(subject, nullptr, 0);
      std::string commonName;
      if (!oneLine) {
        wxLogError(transport_text::kNoCommonNameUnknownSubject, host);
      } else if (!CommonNameOf(oneLine, commonName)) {
        wxLogError(transport_text::kNoCommonName, wxString::FromUTF8(oneLine), host);
      } else {
        wxLogError(transport_text::kNameMismatch, wxString::FromUTF8(commonName), host);
      }
      OPENSSL_free(oneLine);
    }
  }
  X509_free(certificate);
  return matches;
}

bool SSLSocketClient::Send(const void* data, int32_t length) {
  if (!m_tlsActive) return SocketClient::Send(data, length);
  sendWaitCount = 0;
  if (GetState() != kConnected) {
    wxLogError(transport_text::kInvalidStateForSend, static_cast<int>(GetState()));
    SetLastError(WSAEINVAL);
    return false;
  }
  GatheringScope gathering(m_ssl);
  const char* next = static_cast<const char*>(data);
  int32_t left = length;
  while (left > 0 && sendWaitCount < GetWaitLimit()) {
    errno = 0;
    const int written = SSL_write(m_ssl, next, left);
    if (written > 0) {
      next += written;
      left -= written;
      continue;
    }
    const int errorClass = SSL_get_error(m_ssl, written);
    if (errorClass == SSL_ERROR_SYSCALL) {
      SetLastError(LastSocketError());
      if (GetLastError() != WSAEWOULDBLOCK) {
        wxLogError(transport_text::kSendFailed, static_cast<int>(GetLastError()));
        return false;
      }
      if (!WaitFor(SSL_ERROR_WANT_WRITE, sendWaitCount)) return false;
    } else if (errorClass == SSL_ERROR_WANT_READ || errorClass == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(errorClass, sendWaitCount)) return false;
    } else {
      SetLastError(errorClass);
      wxLogError(transport_text::kSendFailed, errorClass);
      return false;
    }
  }
  if (left != 0) return false;
  // The gathered records are on the wire before Send answers, unless sends
  // are held and they are still few.
  if (m_holdSends && gathering.State().pending.size() < kHeldSendBytes) return true;
  return SendHeld();
}

bool SSLSocketClient::SendHeld() {
  SocketBioState& state = StateOf(SSL_get_wbio(m_ssl));
  for (;;) {
    errno = 0;
    const int flushed = SendGathered(state);
    if (flushed > 0) return true;
    if (flushed < 0) {
      SetLastError(LastSocketError());
      wxLogError(transport_text::kSendFailed, static_cast<int>(GetLastError()));
      return false;
    }
    if (sendWaitCount >= GetWaitLimit() || !WaitFor(SSL_ERROR_WANT_WRITE, sendWaitCount)) return false;
  }
}

bool SSLSocketClient::ReleaseSends() {
  m_holdSends = false;
  if (!m_tlsActive || !m_ssl || GetState() != kConnected) return true;
  sendWaitCount = 0;
  return SendHeld();
}

bool SSLSocketClient::Receive(void* buffer, int32_t& length) {
  if (!m_tlsActive) return SocketClient::Receive(buffer, length);
  receiveWaitCount = 0;
  const int32_t capacity = length;
  length = 0;
  if (GetState() != kConnected) {
    wxLogError(transport_text::kInvalidStateForRecv, static_cast<int>(GetState()));
    SetLastError(WSAEINVAL);
    return false;
  }
  // The peer may be waiting for the held bytes before it answers.
  if (!StateOf(SSL_get_wbio(m_ssl)).pending.empty()) {
    sendWaitCount = 0;
    if (!SendHeld()) return false;
  }
  ERR_clear_error();
  for (;;) {
    errno = 0;
    const int got = SSL_read(m_ssl, buffer, capacity);
    if (got > 0) {
      length = got;
      return true;
    }
    const int errorClass = SSL_get_error(m_ssl, got);
    switch (errorClass) {
      case SSL_ERROR_SYSCALL: {
        const int error = LastSocketError();
        // No error at all: the peer went without closing TLS first.
        if (error == 0 && ERR_peek_error() == 0) return false;
        if (error != WSAEWOULDBLOCK) {
          SetLastError(error);
          wxLogError(transport_text::kRecvFailed, error);
          return false;
        }
        if (!WaitFor(SSL_ERROR_WANT_READ, receiveWaitCount)) return false;
        break;
      }
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (!WaitFor(errorClass, receiveWaitCount)) return false;
        break;
      case SSL_ERROR_ZERO_RETURN: return false;
      case SSL_ERROR_SSL: LogErrorQueue(transport_text::kSslErr, false); return false;
      default: wxLogError(transport_text::kSslRecvFailed, errorClass); return false;
    }
    if (receiveWaitCount >= GetWaitLimit()) return false;
  }
}

int32_t SSLSocketClient::ReceiveNow(void* buffer, int32_t& length) {
  if (!m_tlsActive) return SocketClient::ReceiveNow(buffer, length);
  const int32_t capacity = length;
  length = 0;
  if (GetState() != kConnected) {
    wxLogError(transport_text::kInvalidStateForRecv, static_cast<int>(GetState()));
    SetLastError(WSAEINVAL);
    return 2;
  }
  ERR_clear_error();
  errno = 0;
  const int got = SSL_read(m_ssl, buffer, capacity);
  if (got > 0) {
    length = got;
    return 0;
  }
  const int errorClass = SSL_get_error(m_ssl, got);
  switch (errorClass) {
    case SSL_ERROR_SYSCALL: {
      const int error = LastSocketError();
      if (error == WSAEWOULDBLOCK) return 1;
      if (error == 0 && ERR_peek_error() == 0) return 2;
      wxLogError(transport_text::kRecvFailed, error);
      return 2;
    }
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return 1;
    case SSL_ERROR_ZERO_RETURN: return 2;
    case SSL_ERROR_SSL: LogErrorQueue(transport_text::kSslErr, false); return 2;
    default: wxLogError(transport_text::kSslRecvFailed, errorClass); return 2;
  }
}
