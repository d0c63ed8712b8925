// Scripted loopback servers for client tests (see LoopbackServer.h).
//
// Every descriptor of a connection is non-blocking and every wait is a poll
// on it and on the server's wake descriptor (LoopbackSockets_internal.h): a
// handler in the middle of a read gives up as soon as the server is being
// destroyed, and an OpenSSL call never blocks inside a record that has not
// fully arrived.
#include "platform/testing/LoopbackServer.h"

#include "platform/testing/OpenSslPointers_internal.h"

#include "platform/descriptors.h"
#include "platform/testing/LoopbackSockets_internal.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace platform {
namespace testing {

namespace {

using loopback::Clock;
using loopback::Readiness;


// How long a close may wait to send TLS close_notify to a client that
// doesn't read.
constexpr int kCloseMilliseconds = 1000;

// An OpenSSL call that failed, with what its error queue says.
[[noreturn]] void ThrowTlsError(const std::string& step) {
  std::string text = "LoopbackServer: " + step + " failed";
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += std::string("; ") + line;
  }
  throw std::runtime_error(text);
}

// The connection both kinds share: the bytes kept after a request head, the
// waits, and the close of the socket. The subclass moves the bytes.
class ServedConnection : public LoopbackConnection {
 public:
  ServedConnection(int fd, int wake, int patienceMilliseconds)
      : fd_(fd), wake_(wake), patience_(std::chrono::milliseconds(patienceMilliseconds)) {}
  ~ServedConnection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Read(std::string& out, size_t most) override {
    if (!kept_.empty()) {
      out = kept_.substr(0, most);
      kept_.erase(0, out.size());
      return true;
    }
    out.clear();
    if (fd_ < 0) return false;
    if (most == 0) return true;
    out.resize(most);
    size_t got = 0;
    if (!Receive(&out[0], most, got)) {
      out.clear();
      return false;
    }
    out.resize(got);
    return true;
  }

  bool ReadRequestHead(std::string& head) override {
    return loopback::TakeRequestHead(kept_, head,
                                     [this](std::string& arrived) { return fd_ >= 0 && ReadFromPeer(arrived); });
  }

  bool Write(const std::string& bytes) override {
    if (fd_ < 0) return false;
    return bytes.empty() || Send(bytes.data(), bytes.size());
  }

  void Close() override {
    if (fd_ < 0) return;
    EndSession();
    loopback::DiscardUnread(fd_);
    ::close(fd_);
    fd_ = -1;
  }

 protected:
  // Receives at least one byte into the buffer; false at the end of the
  // stream, on error or when the wait ends.
  virtual bool Receive(char* buffer, size_t size, size_t& got) = 0;
  virtual bool Send(const char* data, size_t size) = 0;
  // Ends the session above the socket before it closes (TLS close_notify).
  virtual void EndSession() {}

  void Wait(int milliseconds) override { loopback::WaitUnlessWoken(wake_, milliseconds); }

  Readiness Await(short events, Clock::time_point deadline) const {
    return loopback::AwaitDescriptor(fd_, events, wake_, deadline);
  }
  Clock::time_point Deadline() const { return Clock::now() + patience_; }
  int Descriptor() const { return fd_; }
  int WakeDescriptor() const { return wake_; }

 private:
  bool ReadFromPeer(std::string& arrived) {
    arrived.resize(16384);
    size_t got = 0;
    if (!Receive(&arrived[0], arrived.size(), got)) return false;
    arrived.resize(got);
    return true;
  }

  int fd_;
  const int wake_;
  const Clock::duration patience_;
  std::string kept_;  // what arrived after a request head
};

class PlainConnection final : public ServedConnection {
 public:
  using ServedConnection::ServedConnection;

 protected:
  bool Receive(char* buffer, size_t size, size_t& got) override {
    return loopback::ReceiveSome(Descriptor(), WakeDescriptor(), buffer, size, got, Deadline());
  }

  bool Send(const char* data, size_t size) override {
    return loopback::SendAll(Descriptor(), WakeDescriptor(), data, size, Deadline());
  }
};

class TlsConnection final : public ServedConnection {
 public:
  TlsConnection(int fd, int wake, int patienceMilliseconds, SSL_CTX* context)
      : ServedConnection(fd, wake, patienceMilliseconds), ssl_(SSL_new(context)) {
    if (ssl_ && SSL_set_fd(ssl_.get(), fd) != 1) ssl_.reset();
  }
  ~TlsConnection() override { Close(); }

  bool Handshake() {
    if (!ssl_) return false;
    established_ = Drive([this] { return SSL_accept(ssl_.get()); }, Deadline());
    return established_;
  }

 protected:
  bool Receive(char* buffer, size_t size, size_t& got) override {
    return Drive([&] { return SSL_read_ex(ssl_.get(), buffer, size, &got); }, Deadline());
  }

  bool Send(const char* data, size_t size) override {
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE OpenSSL sends the whole
    // buffer or asks to be called again with the same one.
    size_t written = 0;
    if (Drive([&] { return SSL_write_ex(ssl_.get(), data, size, &written); }, Deadline())) return true;
    // A record may have gone out unfinished: the session can't end in order.
    broken_ = true;
    return false;
  }

  void EndSession() override {
    // Sends close_notify without waiting for the client's; never after a
    // fatal error, when OpenSSL must not write to the session again.
    if (!established_ || broken_) return;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCloseMilliseconds);
    Drive(
        [this] {
          const int result = SSL_shutdown(ssl_.get());
          return result == 0 ? 1 : result;
        },
        deadline);
  }

 private:
  // Repeats one OpenSSL call until it succeeds (returns more than 0),
  // waiting on the socket for what OpenSSL wants; false when it fails, the
  // stream ends (close_notify) or the wait ends.
  template <typename Call>
  bool Drive(Call call, Clock::time_point deadline) {
    for (;;) {
      ERR_clear_error();
      const int result = call();
      if (result > 0) return true;
      const int error = SSL_get_error(ssl_.get(), result);
      short events = 0;
      if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        if (error != SSL_ERROR_ZERO_RETURN) broken_ = true;
        ERR_clear_error();
        return false;
      }
      if (Await(events, deadline) != Readiness::kReady) return false;
    }
  }

  SslPtr ssl_;
  bool established_ = false;
  bool broken_ = false;  // a fatal error or a write cut short: no close_notify
};

int TlsVersionNumber(const std::string& version) {
  if (version == "1.0") return TLS1_VERSION;
  if (version == "1.1") return TLS1_1_VERSION;
  if (version == "1.2") return TLS1_2_VERSION;
  if (version == "1.3") return TLS1_3_VERSION;
  throw std::invalid_argument("LoopbackServer: no TLS version \"" + version + "\"");
}

SslContextPtr MakeServerContext(const LoopbackServerOptions& options) {
  SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) ThrowTlsError("making the TLS context");
  const TestCertificate& certificate = options.certificate;
  BioPtr certificateText(
      BIO_new_mem_buf(certificate.certificatePem.data(), static_cast<int>(certificate.certificatePem.size())));
  CertificatePtr leaf(certificateText ? PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf || SSL_CTX_use_certificate(context.get(), leaf.get()) != 1) ThrowTlsError("loading the certificate");
  BioPtr keyText(BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size())));
  KeyPtr key(keyText ? PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1)
    ThrowTlsError("loading the private key");
  if (!options.onlyTlsVersion.empty()) {
    const int version = TlsVersionNumber(options.onlyTlsVersion);
    // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0: their
    // handshakes sign with SHA-1. The explicit settings also override the
    // system's openssl.cnf (Debian's asks for TLS 1.2 at least).
    if (version < TLS1_2_VERSION && SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0") != 1)
      ThrowTlsError("lowering the security level");
    if (SSL_CTX_set_min_proto_version(context.get(), version) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), version) != 1)
      ThrowTlsError("limiting the protocol to TLS " + options.onlyTlsVersion);
  }
  return context;
}

}  // namespace

bool LoopbackConnection::ReadExactly(std::string& out, size_t count) {
  out.clear();
  std::string arrived;
  while (out.size() < count) {
    if (!Read(arrived, count - out.size())) return false;
    out += arrived;
  }
  return true;
}

void LoopbackConnection::Pause(int milliseconds) {
  if (milliseconds > 0) Wait(milliseconds);
}

void LoopbackConnection::Wait(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

class LoopbackServer::Serving {
 public:
  Serving(const LoopbackServerOptions& options, Handler handler)
      : tls_(options.tls),
        patience_(options.patienceMilliseconds),
        handler_(std::move(handler)),
        context_(options.tls ? MakeServerContext(options) : nullptr),
        wake_(loopback::MakeWakeDescriptor(kWho)),
        listener_(loopback::MakeLoopbackListener(kWho)),
        port_(loopback::LocalPort(listener_.Get(), kWho)) {
    // Last: once the thread runs, the object is whole.
    thread_ = std::thread([this] { Run(); });
  }

  ~Serving() {
    loopback::Wake(wake_.Get(), kWho);
    thread_.join();
  }

  uint16_t Port() const { return port_; }
  int AcceptedCount() const { return accepted_.load(); }
  int FailedHandshakeCount() const { return failedHandshakes_.load(); }

 private:
  static constexpr const char* kWho = "LoopbackServer";

  void Run();
  void Serve(int fd);

  const bool tls_;
  const int patience_;
  const Handler handler_;
  const SslContextPtr context_;
  const UniqueFd wake_;
  const UniqueFd listener_;
  const uint16_t port_;
  std::atomic<int> accepted_{0};
  std::atomic<int> failedHandshakes_{0};
  std::thread thread_;
};

void LoopbackServer::Serving::Run() {
  // A write to a client that has gone must fail, not end the test program:
  // OpenSSL writes with write(), which can't ask for MSG_NOSIGNAL. The
  // signal a write raises goes to the writing thread, so blocking it here
  // leaves the rest of the process as it was.
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
  int fd = -1;
  while (loopback::AcceptNext(listener_.Get(), wake_.Get(), kWho, fd)) {
    ++accepted_;
    Serve(fd);
  }
}

void LoopbackServer::Serving::Serve(int fd) {
  std::unique_ptr<ServedConnection> connection;
  if (tls_) {
    std::unique_ptr<TlsConnection> session(new TlsConnection(fd, wake_.Get(), patience_, context_.get()));
    if (!session->Handshake()) {
      ++failedHandshakes_;  // before the close, which the client may be waiting for
      session->Close();
      return;
    }
    connection = std::move(session);
  } else {
    connection.reset(new PlainConnection(fd, wake_.Get(), patience_));
  }
  try {
    handler_(*connection);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "LoopbackServer: the handler threw: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "LoopbackServer: the handler threw\n");
  }
  connection->Close();
}

LoopbackServer::LoopbackServer(const LoopbackServerOptions& options, Handler handler)
    : serving_(new Serving(options, std::move(handler))) {}

LoopbackServer::~LoopbackServer() = default;

uint16_t LoopbackServer::Port() const { return serving_->Port(); }
int LoopbackServer::AcceptedCount() const { return serving_->AcceptedCount(); }
int LoopbackServer::FailedHandshakeCount() const { return serving_->FailedHandshakeCount(); }

namespace {

// How many connects of its own an UnansweredListener makes before it gives
// up on the kernel dropping the next one, and how long a probe must stay in
// progress.
constexpr int kMostFillers = 8;
constexpr int kProbeMilliseconds = 200;
// How long the first connect, the one the queue holds, may take.
constexpr int kFirstConnectMilliseconds = 1000;

// True when the connect is still in progress after the time: neither
// established nor failed.
bool StaysInProgress(int fd, int milliseconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    pollfd connect = {fd, POLLOUT, 0};
    const int ready = ::poll(&connect, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    return ready == 0;
  }
}

}  // namespace

UnansweredListener::UnansweredListener() {
  try {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) loopback::ThrowSystemError("UnansweredListener", "making the socket");
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      loopback::ThrowSystemError("UnansweredListener", "binding to 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // A backlog of 0 holds one connection: the first connect fills the
    // queue once its handshake is done, the second already finds it full.
    if (::listen(listener_, 0) != 0) loopback::ThrowSystemError("UnansweredListener", "listening");
    for (int filler = 0; filler < 2; ++filler) {
      const int fd = loopback::StartConnect(port_);
      if (fd < 0) loopback::ThrowSystemError("UnansweredListener", "connecting");
      fillers_.push_back(fd);
    }
    // Until the first is established the queue has room, and a probe would
    // be answered.
    StaysInProgress(fillers_.front(), kFirstConnectMilliseconds);
    // A probe that completes after all took the place the queue still had:
    // it stays as one more filler, and the next probe tells.
    while (static_cast<int>(fillers_.size()) < kMostFillers) {
      const int probe = loopback::StartConnect(port_);
      if (probe < 0) loopback::ThrowSystemError("UnansweredListener", "probing");
      if (StaysInProgress(probe, kProbeMilliseconds)) {
        ::close(probe);
        return;
      }
      fillers_.push_back(probe);
    }
    throw std::runtime_error("UnansweredListener: the kernel completed " + std::to_string(kMostFillers) +
                             " connects to a listener with a backlog of 0; none stays in progress");
  } catch (...) {
    CloseAll();
    throw;
  }
}

UnansweredListener::~UnansweredListener() { CloseAll(); }

void UnansweredListener::CloseAll() {
  for (const int fd : fillers_) ::close(fd);
  fillers_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

}  // namespace testing
}  // namespace platform
