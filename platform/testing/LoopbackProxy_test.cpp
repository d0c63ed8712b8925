// The loopback proxy, met by the clients a test of the client's proxy
// tunnel would put in their place (plain sockets and OpenSSL), with
// LoopbackServers as the upstreams; and the digests of Digest answers.
#include "platform/testing/LoopbackProxy.h"

#include "platform/testing/DigestCheck.h"
#include "platform/testing/LoopbackPeer.h"
#include "platform/testing/LoopbackServer.h"
#include "platform/testing/LoopbackTestClient_internal.h"
#include "platform/testing/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
// Named, as the tests of several files are compiled together.
namespace proxy_tests {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackProxy;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using platform::testing::ProxyRequest;
using platform::testing::RefusingLoopbackPort;
using platform::testing::TestMd5Hex;
using platform::testing::TestPki;
using platform::testing::UnansweredListener;
using Clock = std::chrono::steady_clock;
using platform::testing::BioPtr;
using platform::testing::CertificatePtr;
using platform::testing::Eventually;
using platform::testing::SslContextPtr;
using platform::testing::SslPtr;

// The proxy's own copies of these two texts sit in an unnamed namespace, out of reach here. The
// tests compare whole answers, so a changed byte in either place needs the same change in the
// other.
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Drops the fraction of a millisecond (199.9 ms gives 199). The clock is steady, so a change of
// the system's time can't disturb the bounds checked with it.
long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}


// Each of the extra fields must bring its own "\r\n", since the one added last is the blank line
// that ends the head. DestroyingTheProxyEndsWhatItWaitsForAtOnce cuts exactly those two bytes off
// to get an unfinished head.
std::string ConnectHead(const std::string& target, const std::string& extraFields = std::string()) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + extraFields + "\r\n";
}

using ProxyClient = platform::testing::LoopbackTestClient;

// Serves one exchange over TLS: reads "ping", answers "pong", closes.
void Pong(LoopbackConnection& connection) {
  // Other bytes, or a stream that ends before four came, get no answer, which the client's check
  // for "pong" then reports.
  std::string ping;
  if (connection.ReadExactly(ping, 4) && ping == "ping") connection.Write("pong");
}

TEST(LoopbackProxy, TunnelsAConnectToATlsServerThatTheClientVerifiesThroughIt) {
  // OpenSSL writes with write(): an upstream that has gone must fail the
  // write, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  const TestPki pki;
  LoopbackServerOptions options;
  options.tls = true;
  options.certificate = pki.Issue("backup.example", {"backup.example"});
  LoopbackServer upstream(options, Pong);
  // An empty answer is the decider's word for a tunnel.
  LoopbackProxy proxy([](const ProxyRequest&) { return std::string(); });
  const std::string target = "backup.example:" + std::to_string(upstream.Port());

  ProxyClient client(proxy.Port());
  ASSERT_TRUE(client.Send(ConnectHead(target)));
  std::string after;
  ASSERT_EQ(kEstablished, client.ReadHead(after));
  // In TLS the client speaks first, so nothing may follow the head yet. Bytes read here would also
  // be lost to OpenSSL, which reads from the descriptor itself.
  EXPECT_EQ("", after);

  SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(context);
  BioPtr caText(BIO_new_mem_buf(pki.CaPem().data(), static_cast<int>(pki.CaPem().size())));
  CertificatePtr ca(PEM_read_bio_X509(caText.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(ca);
  // A new context trusts no authority, so the test's own is the only one the chain can end at. The
  // store takes its own reference, and `ca` still releases its one.
  ASSERT_EQ(1, X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), ca.get()));
  // With this a client handshake fails when the certificate doesn't verify; without it the
  // handshake would go through and leave only the verify result to tell.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SslPtr ssl(SSL_new(context.get()));
  ASSERT_TRUE(ssl);
  // OpenSSL doesn't close a descriptor set this way: the client object keeps it and can read the
  // bare stream after the TLS session has ended.
  ASSERT_EQ(1, SSL_set_fd(ssl.get(), client.Descriptor()));
  // This only sends the name to the server. The next call is what makes verification compare the
  // certificate with it; without that, any certificate of the test's authority would pass.
  ASSERT_EQ(1, SSL_set_tlsext_host_name(ssl.get(), "backup.example"));
  ASSERT_EQ(1, SSL_set1_host(ssl.get(), "backup.example"));
  ASSERT_EQ(1, SSL_connect(ssl.get())) << ERR_error_string(ERR_get_error(), nullptr);
  EXPECT_EQ(X509_V_OK, SSL_get_verify_result(ssl.get()));
  size_t written = 0;
  ASSERT_EQ(1, SSL_write_ex(ssl.get(), "ping", 4, &written));
  std::string received;
  char buffer[256];
  size_t got = 0;
  while (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) == 1) received.append(buffer, got);
  // The loop above ends on any result but success. This one means the peer's close_notify came, so
  // a stream merely cut off after "pong" would not pass.
  EXPECT_EQ(SSL_ERROR_ZERO_RETURN, SSL_get_error(ssl.get(), 0)) << "no close_notify through the tunnel";
  ERR_clear_error();
  EXPECT_EQ("pong", received);
  // The upstream's close reaches the client as the end of its stream.
  bool ended = false;
  EXPECT_EQ("", client.ReadToEnd(ended));
  EXPECT_TRUE(ended);

  const std::vector<ProxyRequest> requests = proxy.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(ConnectHead(target), requests[0].head);
  EXPECT_EQ("CONNECT", requests[0].method);
  EXPECT_EQ(target, requests[0].target);
  EXPECT_EQ("", requests[0].proxyAuthorization);
  EXPECT_EQ(1, proxy.TunnelsOpened());
  EXPECT_EQ(0, upstream.FailedHandshakeCount());
}

// Echoes what arrives until the client's stream ends.
void Echo(LoopbackConnection& connection) {
  std::string bytes;
  while (connection.Read(bytes)) {
    // A failed write ends the handler too, as nobody is left to echo to.
    if (!connection.Write(bytes)) return;
  }
}

// One client socket carries both requests. The first CONNECT has no Proxy-Authorization and gets
// the 407; the second has the value the decider waits for and gets the tunnel. The decider
// compares the field as plain text, so even another order of its parameters would be challenged
// again.
TEST(LoopbackProxy, AChallengeKeepsTheConnectionForTheAnsweredConnectThatIsTunnelled) {
  LoopbackServer upstream(LoopbackServerOptions(), Echo);
  const std::string target = "backup.example:" + std::to_string(upstream.Port());
  // The Digest answer of a client that holds ann's password, without qop.
  const std::string response =
      TestMd5Hex(TestMd5Hex("ann:proxy@example:s3cret") + ":n0nce:" + TestMd5Hex("CONNECT:" + target));
  const std::string authorization = "Digest username=\"ann\", realm=\"proxy@example\", nonce=\"n0nce\", uri=\"" +
                                    target + "\", response=\"" + response + "\"";
  // The Content-Length is what keeps the connection open for the second CONNECT. The proxy looks
  // only for the field and doesn't compare its 6 with the body "denied".
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Digest realm=\"proxy@example\", nonce=\"n0nce\"\r\n"
      "Content-Length: 6\r\n\r\ndenied";
  LoopbackProxy proxy([&](const ProxyRequest& request) {
    return request.proxyAuthorization == authorization ? std::string() : challenge;
  });

  ProxyClient client(proxy.Port());
  ASSERT_TRUE(client.Send(ConnectHead(target)));
  std::string answer;
  client.ReadAtLeast(answer, challenge.size());
  ASSERT_EQ(challenge, answer);
  EXPECT_EQ(0, proxy.TunnelsOpened());
  // On the same connection, with the first bytes of the tunnel right
  // behind the head.
  ASSERT_TRUE(client.Send(ConnectHead(target, "Proxy-Authorization:  " + authorization + " \r\n") + "hello"));
  std::string echoed;
  ASSERT_EQ(kEstablished, client.ReadHead(echoed));
  // The echo may have arrived together with the head, in which case ReadHead has already put some
  // of it into this string; the call adds what is still lacking to five bytes.
  client.ReadAtLeast(echoed, 5);
  EXPECT_EQ("hello", echoed);
  ASSERT_TRUE(client.Send("again"));
  echoed.clear();
  client.ReadAtLeast(echoed, 5);
  EXPECT_EQ("again", echoed);
  // The end travels the whole way round: the proxy shuts its write side to the upstream, Echo's
  // read fails and its connection closes, and the proxy passes that end back to the client.
  ASSERT_TRUE(client.EndWriting());
  bool ended = false;
  EXPECT_EQ("", client.ReadToEnd(ended));
  EXPECT_TRUE(ended);

  const std::vector<ProxyRequest> requests = proxy.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("", requests[0].proxyAuthorization);
  EXPECT_EQ(authorization, requests[1].proxyAuthorization) << "the value, without the white space around it";
  EXPECT_EQ(target, requests[1].target);
  EXPECT_EQ(1, proxy.TunnelsOpened());
  // The challenged CONNECT made no upstream connection: the proxy connects only after the
  // decider's empty answer.
  EXPECT_EQ(1, upstream.AcceptedCount());
}

// An answer of the decider's and whether the client may send its next
// request on the same connection afterwards.
struct KeepCase {
  const char* what;
  const char* answer;
  // True when a second request on the same connection must be answered, false when the stream must
  // end right after the answer.
  bool kept;
};

TEST(LoopbackProxy, AnAnswerKeepsTheConnectionOnlyWithALengthAndNoClose) {
  // The answers go through KeepsConnection. In "keep-alive, Close" the text after the comma is
  // trimmed to "Close" and matches without case, so the length no longer counts. The last answer
  // is cut at its blank line before its fields are read, so the length in its body isn't seen.
  const KeepCase cases[] = {
      {"a 404 that closes", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found", false},
      {"a challenge with a length",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: "
       "0\r\n\r\n",
       true},
      {"a length and keep-alive, names in any case",
       "HTTP/1.1 403 Forbidden\r\ncontent-length: 2\r\nCONNECTION: Keep-Alive\r\n\r\nno", true},
      {"close among the options, in any case",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: keep-alive, Close\r\n\r\nno", false},
      {"no length", "HTTP/1.1 403 Forbidden\r\n\r\nno", false},
      {"a length only in the body", "HTTP/1.1 403 Forbidden\r\n\r\nContent-Length: 0\r\n", false},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = c.answer;
    // A proxy for each case, so that its counts of requests and tunnels start at zero.
    LoopbackProxy proxy([&](const ProxyRequest&) { return answer; });
    ProxyClient client(proxy.Port());
    ASSERT_TRUE(client.Send(ConnectHead("backup.example:443")));
    std::string received;
    client.ReadAtLeast(received, answer.size());
    EXPECT_EQ(answer, received);
    if (c.kept) {
      ASSERT_TRUE(client.Send(ConnectHead("backup.example:443")));
      received.clear();
      client.ReadAtLeast(received, answer.size());
      EXPECT_EQ(answer, received) << "the second request was not answered";
      EXPECT_EQ(2u, proxy.Requests().size());
    } else {
      bool ended = false;
      // The empty text matters as much as the end: the proxy adds nothing of its own after the
      // decider's answer.
      EXPECT_EQ("", client.ReadToEnd(ended));
      EXPECT_TRUE(ended) << "the connection stayed open";
      EXPECT_EQ(1u, proxy.Requests().size());
    }
    EXPECT_EQ(0, proxy.TunnelsOpened());
  }
}

TEST(LoopbackProxy, ReadsARequestBodySoThatTheNextRequestStartsAfterIt) {
  // A length and no "Connection: close", so that the connection stays open after the first answer
  // and the GET behind it is read.
  const std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
  LoopbackProxy proxy([&](const ProxyRequest&) { return refusal; });
  ProxyClient client(proxy.Port());
  const std::string post = "POST http://backup.example/upload HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string get = "GET http://backup.example/ HTTP/1.1\r\n\r\n";
  // All in one send, so the proxy may receive the body and the GET together with the first head.
  // ReadBody takes the 5 bytes of "hello" from what was kept and leaves the rest; otherwise the
  // second method would read "helloGET".
  ASSERT_TRUE(client.Send(post + "hello" + get));
  std::string received;
  client.ReadAtLeast(received, 2 * refusal.size());
  EXPECT_EQ(refusal + refusal, received);
  const std::vector<ProxyRequest> requests = proxy.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(post, requests[0].head);
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("http://backup.example/upload", requests[0].target);
  EXPECT_EQ("hello", requests[0].body);
  EXPECT_EQ(get, requests[1].head);
  EXPECT_EQ("GET", requests[1].method);
  EXPECT_EQ("", requests[1].body);
}

// Three ways to the same answer: a connect that is refused, a target without a colon, and a port
// beyond 65535.
TEST(LoopbackProxy, AnUpstreamItCannotReachGetsABadGateway) {
  const RefusingLoopbackPort refusing;
  // Port 0 would mean the object failed to set itself up, and the first target would then be
  // turned down for its port number, not for a refused connect.
  ASSERT_NE(0, refusing.Port());
  // A server that a port cut down to 16 bits would reach.
  LoopbackServer listening(LoopbackServerOptions(), Echo);
  // If the server listens on 40000, the last target says 105536. ParseNumber refuses that as more
  // than 65535, whereas a plain cast to 16 bits would give 40000 and open a tunnel to the server.
  const std::string targets[] = {
      "backup.example:" + std::to_string(refusing.Port()),  // nothing listens there
      "backup.example",                                     // no port
      "backup.example:" + std::to_string(listening.Port() + 65536),
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    LoopbackProxy proxy([](const ProxyRequest&) { return std::string(); });
    ProxyClient client(proxy.Port());
    ASSERT_TRUE(client.Send(ConnectHead(target)));
    bool ended = false;
    EXPECT_EQ(kBadGateway, client.ReadToEnd(ended));
    EXPECT_TRUE(ended);
    EXPECT_EQ(0, proxy.TunnelsOpened());
    // A request is recorded before the connect is tried, so a failed one is listed as well.
    ASSERT_EQ(1u, proxy.Requests().size());
    EXPECT_EQ(target, proxy.Requests()[0].target);
  }
}

// The upstream's handler: a greeting first, then everything the client
// sends until its stream ends, answered with the MD5 of it all.
void GreetAndDigest(LoopbackConnection& connection) {
  if (!connection.Write("ready\n")) return;
  std::string all;
  std::string bytes;
  while (connection.Read(bytes)) all += bytes;
  // Reached only once the client's end of stream has come through the proxy, so the digest's
  // arrival shows both that the half-close was passed on and that the way back stayed open after
  // it.
  connection.Write("md5 " + TestMd5Hex(all));
}

TEST(LoopbackProxy, PassesAHalfCloseOnAndRelaysTheOtherWayUntilItEnds) {
  LoopbackServer upstream(LoopbackServerOptions(), GreetAndDigest);
  LoopbackProxy proxy([](const ProxyRequest&) { return std::string(); });
  ProxyClient client(proxy.Port());
  ASSERT_TRUE(client.Send(ConnectHead("127.0.0.1:" + std::to_string(upstream.Port()))));
  // The upstream speaks first: the relay reads it while the client is
  // silent.
  std::string greeting;
  ASSERT_EQ(kEstablished, client.ReadHead(greeting));
  client.ReadAtLeast(greeting, 6);
  EXPECT_EQ("ready\n", greeting);
  // More than the relay's buffer holds, so that it is filled and emptied
  // several times.
  std::string payload(300 * 1024, '\0');
  // The step of 7 runs through all 26 letters, and i / 251 shifts the pattern every 251 bytes, so
  // that it doesn't line up with the 64 KiB buffer. Byte 0 is 'a' but byte 65536 is 'j': blocks
  // that were swapped or sent twice would change the digest.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  // The client can send all 300 KiB without reading, because the upstream writes nothing between
  // its greeting and the end of the stream.
  ASSERT_TRUE(client.Send(payload));
  ASSERT_TRUE(client.EndWriting());
  bool ended = false;
  EXPECT_EQ("md5 " + TestMd5Hex(payload), client.ReadToEnd(ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(1, proxy.TunnelsOpened());
}

TEST(LoopbackProxy, ASilentTunnelEndsAfterThePatience) {
  // The upstream's handler writes it while the test polls it. It stands before the server, whose
  // handler refers to it, and so outlives it.
  std::atomic<bool> upstreamSawTheEnd(false);
  LoopbackServer upstream(LoopbackServerOptions(), [&](LoopbackConnection& connection) {
    std::string bytes;
    upstreamSawTheEnd = !connection.Read(bytes);  // the client sends nothing
  });
  LoopbackProxy proxy([](const ProxyRequest&) { return std::string(); }, 200);
  ProxyClient client(proxy.Port());
  ASSERT_TRUE(client.Send(ConnectHead("backup.example:" + std::to_string(upstream.Port()))));
  std::string after;
  ASSERT_EQ(kEstablished, client.ReadHead(after));
  const Clock::time_point start = Clock::now();
  bool ended = false;
  EXPECT_EQ("", client.ReadToEnd(ended));
  const long waited = MillisecondsSince(start);
  EXPECT_TRUE(ended);
  // Less than the 200 ms of patience, since the proxy's wait may begin a little before the client
  // has read the head and taken the start time.
  EXPECT_GE(waited, 150);
  // Far below the default patience of 10 s, so a proxy that ignored its second argument would fail
  // here.
  EXPECT_LT(waited, 2000);
  EXPECT_TRUE(Eventually([&] { return upstreamSawTheEnd.load(); }));
}

TEST(LoopbackProxy, ADeciderThatThrowsEndsOnlyItsConnection) {
  const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  LoopbackProxy proxy([&](const ProxyRequest& request) -> std::string {
    if (request.target == "fail.example:443") throw std::runtime_error("a scripted failure");
    return refusal;
  });
  // Both exchanges go to one proxy. The first gets no byte, only the end of the stream; the second
  // shows that the proxy's thread outlived the exception.
  const std::pair<const char*, std::string> exchanges[] = {{"fail.example:443", ""}, {"backup.example:443", refusal}};
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.first);
    ProxyClient client(proxy.Port());
    ASSERT_TRUE(client.Send(ConnectHead(exchange.first)));
    bool ended = false;
    EXPECT_EQ(exchange.second, client.ReadToEnd(ended));
    EXPECT_TRUE(ended);
  }
  // The request whose decider threw counts too, as it was recorded before the decider ran.
  EXPECT_EQ(2u, proxy.Requests().size());
}

// Where the proxy is when it is destroyed.
enum class Stage { kReadingAHead, kConnectingUpstream, kRelaying, kRelayingToAClientThatDoesNotRead };

struct StopCase {
  const char* what;
  Stage stage;
};

// Each stage leaves the proxy's thread in a different wait. The destructor signals the wake
// descriptor, which all of these waits poll too, and joins the thread, so the time the destruction
// takes shows whether the wait ended early.
TEST(LoopbackProxy, DestroyingTheProxyEndsWhatItWaitsForAtOnce) {
  const StopCase cases[] = {
      {"reading a request head", Stage::kReadingAHead},
      {"connecting to an upstream that does not answer", Stage::kConnectingUpstream},
      {"relaying a silent tunnel", Stage::kRelaying},
      {"relaying to a client that does not read", Stage::kRelayingToAClientThatDoesNotRead},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The upstreams outlive the proxy.
    std::unique_ptr<UnansweredListener> unanswered;
    // 8 MiB against a relay buffer of 64 KiB: with a client that doesn't read, the sockets on the
    // way fill up and the proxy is left with bytes it can't pass on.
    const std::string flood(8 << 20, 'x');
    LoopbackServer upstream(LoopbackServerOptions(), [&](LoopbackConnection& connection) {
      if (c.stage == Stage::kRelayingToAClientThatDoesNotRead) {
        connection.Write(flood);
      } else {
        std::string bytes;
        connection.Read(bytes);
      }
    });
    uint16_t upstreamPort = upstream.Port();
    if (c.stage == Stage::kConnectingUpstream) {
      unanswered.reset(new UnansweredListener());
      upstreamPort = unanswered->Port();
    }
    // On the heap, so that the test can destroy it at a chosen moment while the client and the
    // upstreams still live.
    std::unique_ptr<LoopbackProxy> proxy(new LoopbackProxy([](const ProxyRequest&) { return std::string(); }));
    ProxyClient client(proxy->Port());
    const std::string head = ConnectHead("backup.example:" + std::to_string(upstreamPort));
    if (c.stage == Stage::kReadingAHead) {
      // Without the last "\r\n" the blank line is missing, and the proxy goes on waiting for the
      // rest of the head.
      ASSERT_TRUE(client.Send(head.substr(0, head.size() - 2)));
      // An unfinished head isn't recorded, so there is nothing to poll for; the pause gives the
      // proxy time to accept and start reading.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      ASSERT_TRUE(client.Send(head));
      if (c.stage == Stage::kConnectingUpstream) {
        // The request is recorded just before the decider and the connect, so this brings the
        // proxy close to the wait and the pause below covers the rest.
        ASSERT_TRUE(Eventually([&] { return proxy->Requests().size() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else {
        std::string after;
        ASSERT_EQ(kEstablished, client.ReadHead(after));
        if (c.stage == Stage::kRelayingToAClientThatDoesNotRead) {
          // Until the proxy's buffer toward the client stays full.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    }
    const Clock::time_point start = Clock::now();
    proxy.reset();
    // The proxy has its default patience of 10 s here, so a wait that missed the wake signal would
    // go far past this bound.
    EXPECT_LT(MillisecondsSince(start), 500);
    bool ended = false;
    // What is read doesn't matter, as part of the flood may still be on its way to the client;
    // only the end of the stream is checked.
    client.ReadToEnd(ended);
    EXPECT_TRUE(ended) << "the client's connection was not closed";
  }
}

struct DigestCase {
  // A std::string rather than a C string, as one text holds a NUL: given with its length of 3,
  // "a\0b" stays whole, where a C string would end after the "a".
  std::string text;
  const char* md5;
};

TEST(TestMd5Hex, GivesTheDigestAsLowerCaseHex) {
  // The last three belong together: the digest of the first opens the text of the third and the
  // digest of the second closes it, the same nesting the challenge test uses for its response.
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},  // every byte, a NUL too
      {"caf\xc3\xa9", "07117fe4a1ebd544965dc19573183da2"},
      // The worked Digest example of RFC 2617: its A1, its A2 and the response.
      {"Mufasa:testrealm@host.com:Circle Of Life", "939e7578ed9e3c518a452acee763bce9"},
      {"GET:/dir/index.html", "39aff3a2bab6126f332b942af96d3366"},
      {"939e7578ed9e3c518a452acee763bce9:dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:"
       "39aff3a2bab6126f332b942af96d3366",
       "6629fae49393a05397450978507c4ef1"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.md5, TestMd5Hex(c.text));
  }
}

}  // namespace proxy_tests
}  // namespace
