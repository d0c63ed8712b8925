// The loopback servers and the test PKI, met by the clients a test of the
// client's own code would put in their place: plain sockets and OpenSSL.
#include "platform/testing/LoopbackServer.h"
#include "platform/testing/LoopbackTestClient_internal.h"

#include "platform/testing/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
// Named, as the tests of several files are compiled together.
namespace loopback_tests {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using platform::testing::TestCertificate;
using platform::testing::TestPki;
using platform::testing::UnansweredListener;
using Clock = std::chrono::steady_clock;
using platform::testing::BioPtr;
using platform::testing::CertificatePtr;
using platform::testing::Eventually;
using platform::testing::KeyPtr;
using platform::testing::SslContextPtr;
using platform::testing::SslPtr;

CertificatePtr ParseCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertificatePtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

using ClientSocket = platform::testing::LoopbackTestClient;

struct TlsClientOptions {
  std::string trustedCaPem;
  int minVersion = 0;        // 0: OpenSSL's default
  bool lowSecurity = false;  // security level 0, which TLS 1.0 and 1.1 need
};

// An OpenSSL client over a ClientSocket. It verifies nothing during the
// handshake (SSL_VERIFY_NONE) so that a test reads the verdict afterwards.
class TlsClient {
 public:
  TlsClient(uint16_t port, const TlsClientOptions& options) : socket_(port) {
    // OpenSSL writes with write(): a server that has gone must fail the
    // write, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_ || !socket_.Connected()) return;
    if (!options.trustedCaPem.empty()) {
      CertificatePtr ca = ParseCertificate(options.trustedCaPem);
      if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(context_.get()), ca.get()) != 1) return;
    }
    if (options.minVersion) SSL_CTX_set_min_proto_version(context_.get(), options.minVersion);
    if (options.lowSecurity) SSL_CTX_set_cipher_list(context_.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    if (ssl_) SSL_set_fd(ssl_.get(), socket_.Descriptor());
  }

  bool Handshake() { return ssl_ && SSL_connect(ssl_.get()) == 1; }
  SSL* Session() const { return ssl_.get(); }
  ClientSocket& Socket() { return socket_; }

  // What the server sent until its close_notify; `closedCleanly` tells
  // whether the stream ended with one.
  std::string ReadToEnd(bool& closedCleanly) {
    std::string bytes;
    char buffer[4096];
    size_t got = 0;
    while (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got) == 1) bytes.append(buffer, got);
    closedCleanly = SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return bytes;
  }

 private:
  ClientSocket socket_;
  SslContextPtr context_;
  SslPtr ssl_;
};


// Greets the client with "Hello, TLS" at once; the server then closes.
void Greet(LoopbackConnection& connection) { connection.Write("Hello, TLS"); }

TEST(LoopbackServer, ServesSplitKeepAliveRequestsAndTheBytesAfterEachHead) {
  std::vector<std::string> heads;
  std::vector<std::string> bodies;
  std::string response;
  int accepted = 0;
  {
    LoopbackServer server(LoopbackServerOptions(), [&](LoopbackConnection& connection) {
      for (int request = 0; request < 2; ++request) {
        std::string head;
        std::string body;
        if (!connection.ReadRequestHead(head) || !connection.ReadExactly(body, 4)) return;
        heads.push_back(head);
        bodies.push_back(body);
        ASSERT_TRUE(connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"));
        connection.Pause(20);
        ASSERT_TRUE(connection.Write(request == 0 ? "first" : "again"));
      }
    });
    ClientSocket client(server.Port());
    ASSERT_TRUE(client.Connected());
    // The head in two segments, its last line and the body in the second.
    ASSERT_TRUE(client.Send("POST /one HTTP/1.1\r\nHost: a\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client.Send("Content-Length: 4\r\n\r\nbody"));
    const std::string firstResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
    client.ReadAtLeast(response, firstResponse.size());
    EXPECT_EQ(firstResponse, response);
    // The second request whole in one segment, its body after its head.
    ASSERT_TRUE(client.Send("POST /two HTTP/1.1\r\nContent-Length: 4\r\n\r\n2nd!"));
    response = client.ReadToEnd();
    accepted = server.AcceptedCount();
  }
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain", response);
  EXPECT_EQ((std::vector<std::string>{"POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n",
                                      "POST /two HTTP/1.1\r\nContent-Length: 4\r\n\r\n"}),
            heads);
  EXPECT_EQ((std::vector<std::string>{"body", "2nd!"}), bodies);
  EXPECT_EQ(1, accepted);
}

TEST(LoopbackServer, AHandlerThatThrowsEndsOnlyItsConnection) {
  LoopbackServer server(LoopbackServerOptions(), [](LoopbackConnection& connection) {
    std::string head;
    if (!connection.ReadRequestHead(head)) return;
    if (head.find("fail") != std::string::npos) throw std::runtime_error("a scripted failure");
    connection.Write("served");
  });
  {
    ClientSocket failing(server.Port());
    ASSERT_TRUE(failing.Send("GET /fail HTTP/1.1\r\n\r\n"));
    EXPECT_EQ("", failing.ReadToEnd());
  }
  ClientSocket next(server.Port());
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ("served", next.ReadToEnd());
  EXPECT_EQ(2, server.AcceptedCount());
}

TEST(LoopbackServer, AnAnswerThatLeavesTheBodyUnreadEndsInAnOrderlyClose) {
  const std::string answer = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\n";
  LoopbackServer server(LoopbackServerOptions(), [&](LoopbackConnection& connection) {
    std::string head;
    if (connection.ReadRequestHead(head)) connection.Write(answer);
  });
  ClientSocket client(server.Port());
  ASSERT_TRUE(client.Send("PUT /big HTTP/1.1\r\nContent-Length: 32768\r\n\r\n" + std::string(32768, 'x')));
  std::string received;
  client.ReadAtLeast(received, answer.size());
  EXPECT_EQ(answer, received);
  // The end of the stream, not a reset, which a client would take for a
  // failure of the exchange.
  char more = 0;
  EXPECT_EQ(0, ::recv(client.Descriptor(), &more, 1, 0)) << std::strerror(errno);
}

TEST(LoopbackServer, DestroyingTheServerEndsAHandlerWaitingToRead) {
  std::atomic<bool> reading(false);
  std::atomic<bool> readFailed(false);
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(LoopbackServerOptions(), [&](LoopbackConnection& c) {
    reading = true;
    std::string bytes;
    readFailed = !c.Read(bytes);  // the client sends nothing: this waits out the server's patience
  }));
  ClientSocket silent(server->Port());
  ASSERT_TRUE(silent.Connected());
  ASSERT_TRUE(Eventually([&] { return reading.load(); }));
  const Clock::time_point start = Clock::now();
  server.reset();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 500);
  EXPECT_TRUE(readFailed);
}

TEST(TestPki, IssuesServerCertificatesOfItsCaWithTheirOwnKeys) {
  const TestPki pki("Fixture CA");
  const TestCertificate first = pki.Issue("first.test", {"first.test"});
  const TestCertificate second = pki.Issue("second.test", {});
  CertificatePtr ca = ParseCertificate(pki.CaPem());
  CertificatePtr firstLeaf = ParseCertificate(first.certificatePem);
  CertificatePtr secondLeaf = ParseCertificate(second.certificatePem);
  KeyPtr firstKey = ParseKey(first.keyPem);
  ASSERT_TRUE(ca && firstLeaf && secondLeaf && firstKey);
  EXPECT_EQ(0u, first.keyPem.rfind("-----BEGIN PRIVATE KEY-----", 0)) << "not PKCS#8";
  EXPECT_EQ(1, X509_check_ca(ca.get()));
  EXPECT_EQ(1, X509_verify(firstLeaf.get(), X509_get0_pubkey(ca.get())));
  EXPECT_EQ(1, X509_check_private_key(firstLeaf.get(), firstKey.get()));
  EXPECT_EQ(0, X509_check_private_key(secondLeaf.get(), firstKey.get())) << "two leaves share a key";
  ERR_clear_error();
  EXPECT_EQ(1, X509_check_purpose(firstLeaf.get(), X509_PURPOSE_SSL_SERVER, 0));
  EXPECT_EQ(0, X509_check_ca(firstLeaf.get()));
  EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(firstLeaf.get()), X509_get0_serialNumber(secondLeaf.get())));
  EXPECT_EQ(nullptr, X509_get_ext_d2i(secondLeaf.get(), NID_subject_alt_name, nullptr, nullptr))
      << "a certificate without names has a subjectAltName";
}

// What a client that trusts `trusted` learns from the certificate a TLS
// server presents.
struct VerifyCase {
  const char* what;
  bool issuedByTrustedCa;
  const char* commonName;
  std::vector<std::string> dnsNames;
  long notBeforeSeconds;
  long notAfterSeconds;
  long verifyResult;
  const char* host;
  bool hostMatches;
};

TEST(LoopbackServer, ATlsClientVerifiesTheCertificateItIsShown) {
  const TestPki trusted;
  const TestPki unknown("Unknown CA");
  const VerifyCase cases[] = {
      {"by a DNS name", true, "server.test", {"server.test", "localhost"}, -3600, 86400, X509_V_OK, "localhost", true},
      {"a CN with names beside it", true, "server.test", {"localhost"}, -3600, 86400, X509_V_OK, "server.test", false},
      {"by its CN alone", true, "cn-only.test", {}, -3600, 86400, X509_V_OK, "cn-only.test", true},
      {"an unknown CA",
       false,
       "server.test",
       {"localhost"},
       -3600,
       86400,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "localhost",
       true},
      {"expired", true, "server.test", {"localhost"}, -7200, -3600, X509_V_ERR_CERT_HAS_EXPIRED, "localhost", true},
      {"not yet valid",
       true,
       "server.test",
       {"localhost"},
       3600,
       7200,
       X509_V_ERR_CERT_NOT_YET_VALID,
       "localhost",
       true},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServerOptions options;
    options.tls = true;
    options.certificate = (c.issuedByTrustedCa ? trusted : unknown)
                              .Issue(c.commonName, c.dnsNames, c.notBeforeSeconds, c.notAfterSeconds);
    LoopbackServer server(options, Greet);
    TlsClientOptions clientOptions;
    clientOptions.trustedCaPem = trusted.CaPem();
    TlsClient client(server.Port(), clientOptions);
    ASSERT_TRUE(client.Handshake());
    EXPECT_EQ(c.verifyResult, SSL_get_verify_result(client.Session()))
        << X509_verify_cert_error_string(SSL_get_verify_result(client.Session()));
    CertificatePtr shown(SSL_get1_peer_certificate(client.Session()));
    ASSERT_TRUE(shown);
    EXPECT_EQ(c.hostMatches ? 1 : 0, X509_check_host(shown.get(), c.host, 0, 0, nullptr));
    bool closedCleanly = false;
    EXPECT_EQ("Hello, TLS", client.ReadToEnd(closedCleanly));
    EXPECT_TRUE(closedCleanly) << "no close_notify";
    EXPECT_EQ(0, server.FailedHandshakeCount());
  }
}

// A server limited to one protocol version, met by a client with a floor.
struct VersionCase {
  const char* what;
  const char* serverVersion;
  int clientMinimum;
  bool clientLowSecurity;
  int negotiated;  // 0: the handshake fails
};

TEST(LoopbackServer, ATlsServerSpeaksOnlyTheVersionItIsGiven) {
  const TestPki pki;
  const TestCertificate certificate = pki.Issue("localhost", {"localhost"});
  const VersionCase cases[] = {
      {"TLS 1.0 only, to a client that needs 1.2", "1.0", TLS1_2_VERSION, false, 0},
      {"TLS 1.0 only, to a client that allows it", "1.0", TLS1_VERSION, true, TLS1_VERSION},
      {"TLS 1.2 only", "1.2", 0, false, TLS1_2_VERSION},
      {"OpenSSL's default, to a client that needs 1.2", "", TLS1_2_VERSION, false, TLS1_3_VERSION},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServerOptions options;
    options.tls = true;
    options.certificate = certificate;
    options.onlyTlsVersion = c.serverVersion;
    LoopbackServer server(options, Greet);
    TlsClientOptions clientOptions;
    clientOptions.minVersion = c.clientMinimum;
    clientOptions.lowSecurity = c.clientLowSecurity;
    TlsClient client(server.Port(), clientOptions);
    const bool established = client.Handshake();
    ERR_clear_error();
    EXPECT_EQ(c.negotiated != 0, established);
    if (established) {
      EXPECT_EQ(c.negotiated, SSL_version(client.Session()));
      bool closedCleanly = false;
      EXPECT_EQ("Hello, TLS", client.ReadToEnd(closedCleanly));
    } else {
      // The server counts the failure before it closes.
      client.Socket().ReadToEnd();
    }
    EXPECT_EQ(1, server.AcceptedCount());
    EXPECT_EQ(established ? 0 : 1, server.FailedHandshakeCount());
  }
  LoopbackServerOptions unknown;
  unknown.tls = true;
  unknown.certificate = certificate;
  unknown.onlyTlsVersion = "1.4";
  EXPECT_THROW({ LoopbackServer refused(unknown, Greet); }, std::invalid_argument);
}

TEST(UnansweredListener, AConnectStaysInProgress) {
  const UnansweredListener listener;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.Port());
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connectError = errno;
  pollfd connect = {fd, POLLOUT, 0};
  const int ready = ::poll(&connect, 1, 200);
  ::close(fd);
  EXPECT_EQ(-1, connected);
  EXPECT_EQ(EINPROGRESS, connectError);
  EXPECT_EQ(0, ready) << "the connect ended within 200 ms";
}

}  // namespace loopback_tests
}  // namespace
