/*
 * Runs HttpRequest against loopback servers with scripted replies and compares what the caller
 * gets with what went over the wire. The scripted server gives each accepted connection the next
 * script and writes one reply per request head, so the count of accepted connections shows whether
 * the request kept its connection or opened another. Bodies land in a sink that can refuse bytes,
 * credentials come from a fixed callback or from the proxy settings, and a capturing log shows
 * what the user would read. The socket layer has to be up before a request runs, so fixtures hold
 * it as a member. Recorded heads are shared between server and test under a mutex.
 */
#include "common/transport/HttpRequest.h"

#include "common/foundation/DataHelpers.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/ScopedBranding.h"
#include "common/transport/HttpAuthParams.h"
#include "common/transport/ProxyCredentials.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/ScopedSockets.h"
#include "platform/testing/DigestCheck.h"
#include "platform/testing/LoopbackServer.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/TestPki.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace http_request_tests {

using platform::testing::LoopbackConnection;
using platform::testing::LoopbackServer;
using platform::testing::LoopbackServerOptions;
using testing_support::CapturingLog;

// A body sink that keeps what it is given.
class BodySink : public wxOutputStream {
 public:
  std::string bytes;
  // Takes at most this many bytes in all, then refuses.
  size_t limit = SIZE_MAX;

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    // With a limit of 4 and nothing stored, a write of 10 takes 4. The inner min keeps the
    // subtraction from wrapping when more than the limit is already stored.
    const size_t take = std::min(size, limit - std::min(limit, bytes.size()));
    bytes.append(static_cast<const char*>(buffer), take);
    // A short count comes with the stream's error state, so a caller can notice the refusal by
    // either.
    if (take < size) m_lasterror = wxSTREAM_WRITE_ERROR;
    return take;
  }
};

// A server that answers each request of a connection with the next of the
// scripted replies, each a list of pieces written apart; it records the
// request heads. After the replies of one connection it closes it.
class ScriptedServer {
 public:
  using Reply = std::vector<std::string>;

  explicit ScriptedServer(std::vector<std::vector<Reply>> connections)
      : m_connections(std::move(connections)),
        m_server(LoopbackServerOptions{}, [this](LoopbackConnection& connection) { Serve(connection); }) {}

  uint16_t Port() const { return m_server.Port(); }
  int Accepted() const { return m_server.AcceptedCount(); }
  // Returns a copy made under the lock, since a connection still being served may append while the
  // test reads.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heads;
  }

 private:
  void Serve(LoopbackConnection& connection) {
    std::vector<Reply> replies;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A connection beyond the scripts gets no reply, so an unexpected reconnect shows up as a
      // failed request instead of being answered by chance.
      if (m_next >= m_connections.size()) return;
      // Copied out so that the reads, writes and pauses below run without the lock; otherwise
      // Heads() would wait for a whole connection to finish.
      replies = m_connections[m_next++];
    }
    for (const Reply& reply : replies) {
      std::string head;
      // Ends the script early when the client closes or sends no further request.
      if (!connection.ReadRequestHead(head)) return;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the reply is written, so a test that has its answer from Perform also
        // finds the head that asked for it.
        m_heads.push_back(head);
      }
      for (size_t i = 0; i < reply.size(); ++i) {
        // The pause makes it likely that the client receives the pieces in separate reads. There
        // is none before the first piece, so a reply in one piece goes out at once.
        if (i > 0) connection.Pause(30);
        connection.Write(reply[i]);
      }
    }
  }

  std::vector<std::vector<Reply>> m_connections;
  std::mutex m_mutex;
  std::vector<std::string> m_heads;
  size_t m_next = 0;
  // Declared last because its handler uses the members above: they must be built before a
  // connection can arrive, and they are destroyed after the server.
  LoopbackServer m_server;
};

// Holds the socket layer for the length of each test and sends requests through one helper, which
// leaves the method and the other headers as the test set them.
class HttpRequestTest : public ::testing::Test {
 protected:
  // A GET of the path from the server on 127.0.0.1.
  int32_t Get(HttpRequest& request, const std::string& path, bool close = false) {
    request.SetPath(path);
    // Replaced rather than added, since tests send one request object several times and a second
    // Host value would otherwise pile up.
    request.SetHeader("Host", "127.0.0.1", true);
    return request.Perform(close);
  }
  testing_support::ScopedSockets m_sockets;
};

TEST_F(HttpRequestTest, BodiesOfEveryFramingAreReadWholeAndCounted) {
  const struct {
    const char* what;
    ScriptedServer::Reply reply;
    std::string body;
    // For a chunked body this is the sum of the chunks: the size line cut into "0" and "c" reads
    // as hexadecimal 0c, so 5 + 12 = 17. For the body that ends with the close it is the 8 + 6
    // bytes of the two writes, 14.
    int64_t contentLength;
  } cases[] = {
      {"a content length, the head split over three writes",
       {"HTTP/1.1 200 OK\r\nContent-Le", "ngth:   11  \r\nX-A: 1\r\n", "\r\nhello world"},
       "hello world",
       11},
      {"chunked, with size lines cut in pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r", "\nhello\r\n", "0", "c;ext=x\r\n world, 0123\r\n",
        "0\r\n\r\n"},
       "hello world, 0123",
       17},
      {"chunked with bare line feeds", {"HTTP/1.1 200 OK\nTransfer-Encoding: CHUNKED\n\n3\nabc\n0\n\n"}, "abc", 3},
      {"until the server closes", {"HTTP/1.0 200 OK\r\n\r\nthe rest", " of it"}, "the rest of it", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One connection with one reply: a parser that gave up and tried again would find no second
    // script.
    ScriptedServer server({{c.reply}});
    BodySink body;
    HttpRequest request("127.0.0.1", server.Port(), &body, false);
    ASSERT_EQ(Get(request, "/client/page"), 0);
    EXPECT_EQ(request.GetStatus(), 200);
    EXPECT_EQ(request.GetReason(), "OK");
    EXPECT_EQ(body.bytes, c.body);
    EXPECT_EQ(request.GetContentLength(), c.contentLength);
    // Counts body bytes only; chunk-size lines, extensions and the trailing blank line are not
    // part of it.
    EXPECT_EQ(request.GetBytesReceived(), static_cast<int64_t>(c.body.size()));
  }
}

TEST_F(HttpRequestTest, TheRequestLineAndHeadersGoOutAsTheRequestSetsThem) {
  // A 204 carries no body, so the request can do without an output stream.
  ScriptedServer server({{{"HTTP/1.0 204 No Content\r\n\r\n"}}});
  HttpRequest request("127.0.0.1", server.Port(), nullptr, false);
  request.SetHeader("User-Agent", "probe/1", false);
  request.SetHeader("X-Twice", "a", false);
  // Differs from the name above only in case, so it joins that header's values. Both lines then go
  // out under the spelling that was set first, which is why "X-Twice: b" is expected below.
  request.SetHeader("x-twice", "b", false);
  ASSERT_EQ(Get(request, "/client/get_config?x=1", true), 0);
  ASSERT_EQ(server.Heads().size(), 1u);
  const std::string head = server.Heads().front();
  // The request line says HTTP/1.0 although servers here often answer with 1.1; the version of the
  // answer is read separately.
  EXPECT_EQ(head.rfind("GET /client/get_config?x=1 HTTP/1.0\r\n", 0), 0u) << head;
  for (const char* line : {"\r\nHost: 127.0.0.1\r\n", "\r\nUser-Agent: probe/1\r\n", "\r\nX-Twice: a\r\n",
                           "\r\nX-Twice: b\r\n", "\r\nConnection: close\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line;
  // The blank line must be the last thing sent, as a GET has no body and stray bytes would be read
  // as the next request.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST_F(HttpRequestTest, NoBodyIsReadForHeadNoContentAndNotModifiedAndTheConnectionServesTheNextRequest) {
  // One connection, four exchanges: bodies announced but not sent must not
  // be waited for, or the next answer would be taken for one.
  ScriptedServer server({{{"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"},
                          {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"},
                          {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
                          {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"}}});
  BodySink body;
  HttpRequest request("127.0.0.1", server.Port(), &body, false);
  EXPECT_EQ(Get(request, "/a"), 0);
  EXPECT_EQ(request.GetStatus(), 204);
  EXPECT_EQ(Get(request, "/b"), 0);
  EXPECT_EQ(request.GetStatus(), 304);
  // The third reply is a 200 that announces 5 bytes and sends none. Only the method tells the
  // request not to wait for them.
  request.SetMethod(HttpRequest::kHead);
  EXPECT_EQ(Get(request, "/c"), 0);
  // The length of a HEAD answer stays readable as a header, and the name is found whatever its
  // case.
  EXPECT_EQ(request.GetResponseHeader("content-length"), "5");
  request.SetMethod(HttpRequest::kGet);
  EXPECT_EQ(Get(request, "/d"), 0);
  // The sink was attached for all four exchanges, so this also shows that the first three wrote
  // nothing to it.
  EXPECT_EQ(body.bytes, "final");
  EXPECT_EQ(server.Accepted(), 1) << "one connection kept for all";
  EXPECT_EQ(server.Heads().size(), 4u);
}

// Four scripts of one reply each make every request need a connection of its own, while the caller
// never asks for a close.
TEST_F(HttpRequestTest, AConnectionTheServerClosedIsOpenedAgainOnceAndAnOldStyleAnswerEndsIt) {
  // The first connection serves one answer and closes; the kept socket
  // then fails and the request reconnects. An HTTP/1.0 answer without
  // keep-alive ends the connection even when the caller wants to keep it.
  ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"}},
                         {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"}},
                         {{"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nthree"}},
                         {{"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nfour"}}});
  BodySink body;
  HttpRequest request("127.0.0.1", server.Port(), &body, false);
  ASSERT_EQ(Get(request, "/1"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server's close arrives
  ASSERT_EQ(Get(request, "/2"), 0);
  EXPECT_EQ(server.Accepted(), 2);
  // The second connection also ended after its only reply, so this request opens the third,
  // whether the close is noticed while sending or while reading.
  ASSERT_EQ(Get(request, "/3"), 0);
  EXPECT_EQ(request.GetSocket()->GetState(), SocketClient::kClosed) << "HTTP/1.0 without keep-alive";
  ASSERT_EQ(Get(request, "/4"), 0);
  // Each body appears once, so a repeated request neither loses nor doubles output.
  EXPECT_EQ(body.bytes, "onetwothreefour");
  EXPECT_EQ(server.Accepted(), 4);
}

// A socket supplier that owns its socket, as the service's server
// connection does: a socket that is no longer connected is deleted before
// another is opened, and when none can be opened the slot is left empty.
// It notes whether the request ever handed it a socket other than its own.
struct OwningSupplier {
  uint16_t port = 0;
  std::unique_ptr<SocketClient> socket;
  int calls = 0;
  // Set once and never cleared, so a single wrong call among many still fails the test.
  bool handedAStrangeSocket = false;

  static int32_t Supply(HttpRequest& /*request*/, SocketClient*& slot, void* context) {
    auto* self = static_cast<OwningSupplier*>(context);
    ++self->calls;
    // Compares addresses only. The slot may hold a pointer to a deleted socket if the request kept
    // one, and following it here would be undefined.
    if (slot != nullptr && slot != self->socket.get()) self->handedAStrangeSocket = true;
    if (self->socket && self->socket->GetState() == SocketClient::kConnected) {
      slot = self->socket.get();
      return 0;
    }
    // Cleared before the socket is deleted, so every way out below leaves either null or a live
    // socket in the slot.
    slot = nullptr;
    self->socket.reset();
    auto fresh = std::make_unique<SocketClient>();
    // The new socket is still owned by the local pointer here, so a failed connect deletes it and
    // leaves both the slot and the supplier empty.
    if (!fresh->Connect("127.0.0.1", self->port)) return transport_result::kResultConnectFailed;
    self->socket = std::move(fresh);
    slot = self->socket.get();
    return 0;
  }
};

TEST_F(HttpRequestTest, ASupplierThatDeletedItsClosedSocketAndCouldNotConnectLeavesTheRequestNoneToUse) {
  // The server answers once and goes away: the kept socket fails, the
  // supplier deletes it and cannot connect again, and each later request
  // must ask again without touching the deleted socket.
  OwningSupplier supplier;
  BodySink body;
  HttpRequest request(&OwningSupplier::Supply, &supplier, &body);
  {
    // The scope ends the server after one answer. Its port is kept in the supplier, where later
    // connects are then expected to fail.
    ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"}}});
    supplier.port = server.Port();
    // An HTTP/1.1 answer with a length and no request to close leaves the socket kept, which is
    // the state the later requests start from.
    ASSERT_EQ(Get(request, "/1"), 0);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_NE(Get(request, "/again"), 0) << "attempt " << attempt;
  }
  EXPECT_FALSE(supplier.handedAStrangeSocket) << "the request kept a socket its supplier had deleted";
  // One call for the first request and at least one for each of the three later ones. It is a
  // lower bound because a request may ask again within one Perform.
  EXPECT_GE(supplier.calls, 4);
  EXPECT_EQ(body.bytes, "one");
}

TEST_F(HttpRequestTest, BrokenAnswersGiveTheirResultsAndLeaveNoConnectionBehind) {
  const struct {
    const char* what;
    ScriptedServer::Reply reply;
    // A head that can't be used gives kResultInvalidResponse; a body that breaks after a good head
    // gives kResultReceiveFailed. "zz" holds no hexadecimal digit, and "short" brings 5 of the 10
    // announced bytes before the close.
    int32_t result;
    const char* verbose;  // a line the log must hold, or none
  } cases[] = {
      {"no HTTP status line",
       {"SSH-2.0-OpenSSH\r\n\r\n"},
       transport_result::kResultInvalidResponse,
       "Invalid HTTP response: SSH-2.0-OpenSSH"},
      {"a status without digits", {"HTTP/1.1 abc OK\r\n\r\n"}, transport_result::kResultInvalidResponse, nullptr},
      {"a head larger than the buffer",
       {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(HttpRequest::kBufferBytes, 'x')},
       transport_result::kResultInvalidResponse,
       "Invalid HTTP headers."},
      {"a chunk size that is no number",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       transport_result::kResultReceiveFailed,
       nullptr},
      {"a body shorter than its length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"},
       transport_result::kResultReceiveFailed,
       nullptr},
      {"a length that is no number",
       {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n"},
       transport_result::kResultInvalidResponse,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLog log(CapturingLog::kVerbose);
    // The failure may send the request again on a new connection: give it
    // the same answer there.
    ScriptedServer server({{c.reply}, {c.reply}});
    BodySink body;
    HttpRequest request("127.0.0.1", server.Port(), &body, false);
    EXPECT_EQ(Get(request, "/x"), c.result);
    // The request still has its own socket after a failure, but closed: what is left on a
    // half-read connection can't be told from the next answer.
    EXPECT_EQ(request.GetSocket()->GetState(), SocketClient::kClosed);
    if (c.verbose) {
      EXPECT_TRUE(log.Contains(c.verbose));
    }
  }
}

TEST_F(HttpRequestTest, AnOutputThatRefusesTheBodyEndsTheRequest) {
  ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}}});
  BodySink body;
  // The sink takes 4 of the 10 bytes and refuses the rest, although the server sent the whole
  // body.
  body.limit = 4;
  HttpRequest request("127.0.0.1", server.Port(), &body, false);
  EXPECT_EQ(Get(request, "/x"), transport_result::kResultOutputFailed);
  // The body was not taken to its end, so the connection can't serve another request.
  EXPECT_EQ(request.GetSocket()->GetState(), SocketClient::kClosed);
}

TEST_F(HttpRequestTest, AStopRequestDuringTheBodyEndsTheRequestWithItsResult) {
  // The length is 10 + 90 = 100 bytes, so after the first piece the request has to wait for the
  // second one, and the stop falls into that wait.
  ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part", std::string(90, 'x')}}});
  // Starts at a value other than 0, so a worker that never reached Perform can't look like a
  // success.
  std::atomic<int32_t> result{1};
  // Perform polls the stop request of the thread that calls it, so the request has to run inside a
  // worker for RequestStop to reach it.
  testing_support::LambdaWorker worker([&] {
    BodySink body;
    HttpRequest request("127.0.0.1", server.Port(), &body, false);
    request.SetPath("/slow");
    result = request.Perform(false);
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // inside the 30 ms pause
  worker.RequestStop();
  // Joins the thread before the result is read and before the server and the result, which the
  // lambda uses by reference, go out of scope.
  worker.Wait();
  EXPECT_EQ(result.load(), foundation_result::kResultStopped);
}

// The 407 names no scheme and no callback is set. The exchange itself was complete, so the status
// stays readable beside the error.
TEST_F(HttpRequestTest, AChallengeNoSchemeCanAnswerEndsTheRequest) {
  ScriptedServer server({{{"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}}});
  HttpRequest request("127.0.0.1", server.Port(), nullptr, false);
  EXPECT_EQ(Get(request, "/x"), transport_result::kResultChallengeUnanswered);
  EXPECT_EQ(request.GetStatus(), 407);
}

// Covers both outcomes of verification with servers that present the same host name and differ in
// who issued the certificate. It doesn't use the fixture, because the socket layer must be started
// with the test authority's certificate.
TEST(HttpsRequest, APageComesOverTlsFromAServerTheClientTrusts) {
  platform::testing::TestPki pki;
  // Has to follow the authority above, whose certificate becomes what the client trusts for every
  // connection in this test.
  testing_support::ScopedSockets sockets(pki.CaPem());
  LoopbackServerOptions options;
  options.tls = true;
  options.certificate = pki.Issue("localhost", {"localhost"});
  LoopbackServer server(options, [](LoopbackConnection& connection) {
    std::string head;
    if (connection.ReadRequestHead(head)) connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsecured");
  });
  BodySink body;
  HttpRequest request("localhost", server.Port(), &body, true);
  request.SetPath("/client/probe");
  request.SetHeader("Host", "localhost", true);
  ASSERT_EQ(request.Perform(true), 0);
  EXPECT_EQ(body.bytes, "secured");

  // One it must not trust: the connection fails, its socket says why.
  platform::testing::TestPki stranger("Stranger CA");
  // Issued for the name the client asks for, so a mismatch of names can't be the cause of the
  // refusal.
  options.certificate = stranger.Issue("localhost", {"localhost"});
  LoopbackServer untrusted(options, [](LoopbackConnection&) {});
  CapturingLog log;
  HttpRequest refused("localhost", untrusted.Port(), &body, true);
  refused.SetPath("/client/probe");
  // The handshake runs as part of connecting, so a bad certificate ends the request before any of
  // it is sent.
  EXPECT_EQ(refused.Perform(true), transport_result::kResultConnectFailed);
  // The socket keeps its own state instead of plain kClosed, which lets a caller tell a
  // certificate problem from a port that doesn't answer.
  EXPECT_EQ(refused.GetSocket()->GetState(), SocketClient::kCertificateFailure);
  EXPECT_TRUE(log.HasLineStartingWith("E: SSL certificate verification failed: 20: "));
}

// --- Authentication ---------------------------------------------------------

// The value of a header line in a request head, or empty.
std::string HeaderOf(const std::string& head, const std::string& name) {
  // The line break in front keeps the name from matching inside another header or the request
  // line. Unlike the request's own lookup, this one minds case.
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::string();
  // The 4 covers the line break before the name and the colon and space after it: "Host" found at
  // 20 has its value at 28.
  const size_t start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// A parameter of a Digest answer as written (quotes included).
std::string DigestParameter(const std::string& answer, const std::string& name) {
  // The leading space keeps "nonce" from being found inside "cnonce".
  const size_t at = answer.find(" " + name + "=");
  if (at == std::string::npos) return std::string();
  const size_t start = at + name.size() + 2;
  // A value ends at the next comma and space, or at the end of the text for the last parameter, so
  // this suits values that hold no such pair themselves.
  const size_t end = answer.find(", ", start);
  return answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Answers every challenge with the same user and password, counting the
// calls.
struct FixedCredentials {
  wxString user = "ann";
  wxString password = "s3cret";
  int calls = 0;
  // Ignores the attempt number and never declines, so a request using it ends by the server's
  // answer, by a challenge it can't meet, or by the limit on rounds.
  static bool Answer(HttpRequest&, uint32_t&, bool, wxString& user, wxString& password, wxString&, int32_t,
                     void* context) {
    auto* self = static_cast<FixedCredentials*>(context);
    ++self->calls;
    user = self->user;
    password = self->password;
    return true;
  }
};

// The text goes in as it is, so a line break inside it can start a second Proxy-Authenticate
// header. The zero length completes the response at once, and the answered request can follow on
// the same connection.
std::string ProxyChallenge(const std::string& challenge) {
  return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
         "\r\nContent-Length: 0\r\n\r\n";
}

const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpAuthParams, PairsAreReadAsTokensAndQuotedStringsUntilTheFirstThingThatIsNoPair) {
  HttpAuthParams params;
  // The word after "stale=FALSE" is not preceded by a comma, so reading ends there, and the pairs
  // read before it stay valid.
  params.Parse(" realm=\"a \\\"b\\\" c\", nonce=abc123 , qop=\"auth,auth-int\",realm=second, stale=FALSE junk");
  EXPECT_EQ(params.Get("realm"), "a \"b\" c") << "a backslash takes the next character; the first pair wins";
  EXPECT_EQ(params.Get("nonce"), "abc123");
  EXPECT_EQ(params.Get("qop"), "auth,auth-int");
  EXPECT_EQ(params.Get("stale"), "FALSE");
  EXPECT_EQ(params.Get("Realm"), "") << "names as written";
  HttpAuthParams broken;
  // "=x" has no name, so the nonce behind it is never reached.
  broken.Parse("realm=\"r\", =x, nonce=n");
  EXPECT_EQ(broken.Get("realm"), "r");
  EXPECT_EQ(broken.Get("nonce"), "") << "reading stops at what is no pair";
}

TEST_F(HttpRequestTest, BasicAndDigestAnswersCarryTheCredentialsInTheirExactForm) {
  const struct {
    const char* what;
    std::string challenge;
    bool qop;
  } cases[] = {
      {"Digest with qop", "Digest realm=\"proxy@example\", nonce=\"n0nce\", qop=\"auth,auth-int\", opaque=\"0paque\"", true},
      {"Digest without qop", "Digest realm=\"proxy@example\", nonce=\"n0nce\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLog log(CapturingLog::kVerbose);
    // Both replies belong to one connection, so the answered request must come on the connection
    // that brought the challenge.
    ScriptedServer server({{{ProxyChallenge(c.challenge)}, {kOk}}});
    FixedCredentials credentials;
    BodySink body;
    HttpRequest request("127.0.0.1", server.Port(), &body, false);
    request.SetProxyCredentialsCallback(&FixedCredentials::Answer, &credentials);
    // For a CONNECT the target is host and port, and the digest must cover exactly that text as
    // its uri.
    request.SetMethod(HttpRequest::kConnect);
    ASSERT_EQ(Get(request, "backup.example:443"), 0);
    EXPECT_EQ(request.GetStatus(), 200);
    ASSERT_EQ(server.Heads().size(), 2u);
    EXPECT_EQ(HeaderOf(server.Heads()[0], "Proxy-Authorization"), "");
    const std::string answer = HeaderOf(server.Heads()[1], "Proxy-Authorization");
    // The two halves of a Digest answer are computed here independently: user, realm and password
    // in one, method and target in the other. Any change in quoting or spelling of these parts
    // changes the response.
    const std::string ha1 = platform::testing::TestMd5Hex("ann:proxy@example:s3cret");
    const std::string ha2 = platform::testing::TestMd5Hex("CONNECT:backup.example:443");
    if (c.qop) {
      std::string cnonce = DigestParameter(answer, "cnonce");
      ASSERT_GE(cnonce.size(), 2u);
      // Drops the two quotes, since the hash covers the bare value: 18 characters as written leave
      // the 16 checked below.
      cnonce = cnonce.substr(1, cnonce.size() - 2);
      EXPECT_EQ(cnonce.size(), 16u) << "a random client nonce";
      // With qop, the count and the client nonce go into the hash, and 00000001 is right because
      // this is the first use of the server's nonce.
      const std::string response = platform::testing::TestMd5Hex(ha1 + ":n0nce:00000001:" + cnonce + ":auth:" + ha2);
      // Compared whole, which fixes the order of parameters and their quoting: "auth" is picked
      // from the offered list, nc has no quotes, and opaque comes back unchanged at the end.
      EXPECT_EQ(answer, "Digest username=\"ann\", realm=\"proxy@example\", nonce=\"n0nce\", uri=\"backup.example:443\", "
                        "algorithm=\"MD5\", qop=\"auth\", nc=00000001, cnonce=\"" + cnonce + "\", response=\"" +
                        response + "\", opaque=\"0paque\"");
    } else {
      // Without a qop in the challenge, the hash joins only the two halves and the server's nonce,
      // and the answer carries no nc, cnonce or qop.
      const std::string response = platform::testing::TestMd5Hex(ha1 + ":n0nce:" + ha2);
      EXPECT_EQ(answer, "Digest username=\"ann\", realm=\"proxy@example\", nonce=\"n0nce\", uri=\"backup.example:443\", "
                        "algorithm=\"MD5\", response=\"" + response + "\"");
    }
    for (const std::string& line : log.LevelledMessages(true)) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }

  CapturingLog log;
  ScriptedServer server({{{ProxyChallenge("Basic realm=\"p\"")}, {kOk}}});
  FixedCredentials credentials;
  HttpRequest request("127.0.0.1", server.Port(), nullptr, false);
  request.SetProxyCredentialsCallback(&FixedCredentials::Answer, &credentials);
  ASSERT_EQ(Get(request, "/x"), 0);
  ASSERT_EQ(server.Heads().size(), 2u);
  // Basic sends the user, a colon and the password as Base64, which hides nothing from whoever
  // reads it; hence the warning checked below.
  EXPECT_EQ(HeaderOf(server.Heads()[1], "Proxy-Authorization"), "Basic YW5uOnMzY3JldA==");
  EXPECT_EQ(credentials.calls, 1);
  // The password travels only encoded: the user is told, once.
  EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{"W: The proxy accepts only plain-text credentials: the "
                                                             "proxy password reaches it unencrypted."});
}

TEST_F(HttpRequestTest, ChallengesNoAnswerCanMeetEndTheRequestWithTheirResults) {
  const struct {
    const char* what;
    std::string challenge;
    int32_t result;
    // The only line the log may hold, compared whole. Null means that nothing may be logged.
    const char* logLine;
  } cases[] = {
      {"a qop without auth", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
       transport_result::kResultUnsupportedMethod, "E: Server does not allow auth qop; supported types: auth-int"},
      {"a qop list with a space", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"",
       transport_result::kResultUnsupportedMethod,
       "E: Server does not allow auth qop; supported types: auth-int, auth"},
      {"an unknown algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256",
       transport_result::kResultUnsupportedMethod, "E: Server uses unrecognized algorithm SHA-256"},
      {"an unknown scheme", "Bearer realm=\"r\"", transport_result::kResultUnsupportedMethod, nullptr},
      // NTLM is chosen over Basic, and without its mechanism the provider
      // can't answer it.
      {"NTLM beside Basic", "NTLM\r\nProxy-Authenticate: Basic realm=\"r\"",
       transport_result::kResultChallengeUnanswered, nullptr},
  };
  // GSSAPI reads its mechanisms at the process's first call, and each test
  // runs in a process of its own: here it finds none.
  const std::string noMechanisms = platform::testing::MakeTestDirectory("gss") + "/mech";
  // Creates an empty file, which is a list of mechanisms with no entries.
  std::ofstream(noMechanisms).close();
  const platform::testing::ScopedEnvironment environment("GSS_MECH_CONFIG", noMechanisms.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLog log;
    ScriptedServer server({{{ProxyChallenge(c.challenge)}}});
    FixedCredentials credentials;
    HttpRequest request("127.0.0.1", server.Port(), nullptr, false);
    request.SetProxyCredentialsCallback(&FixedCredentials::Answer, &credentials);
    EXPECT_EQ(Get(request, "/x"), c.result);
    // An answer that can't be made must not cost another request; the callback being willing
    // doesn't change that.
    EXPECT_EQ(server.Heads().size(), 1u) << "not sent again";
    if (c.logLine) {
      EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{c.logLine});
    } else {
      EXPECT_TRUE(log.LevelledMessages().empty());
    }
  }
}

TEST_F(HttpRequestTest, ACallbackThatAlwaysAnswersCannotHoldTheRequestForEver) {
  // Two more challenges than the allowed rounds, so the limit ends the request and not a server
  // that has run out of replies.
  std::vector<ScriptedServer::Reply> challenges(HttpRequest::kMostAuthenticationRounds + 2,
                                                ScriptedServer::Reply{ProxyChallenge("Basic realm=\"p\"")});
  ScriptedServer server({challenges});
  FixedCredentials credentials;
  HttpRequest request("127.0.0.1", server.Port(), nullptr, false);
  request.SetProxyCredentialsCallback(&FixedCredentials::Answer, &credentials);
  EXPECT_EQ(Get(request, "/x"), transport_result::kResultChallengeUnanswered);
  // With 10 rounds the callback is asked 9 times: the first request goes out before any challenge,
  // and each answer takes one more round.
  EXPECT_EQ(credentials.calls, HttpRequest::kMostAuthenticationRounds - 1);
}

// Adds the options and account settings that the real credentials callback reads, so the tests
// cover the path from stored settings to the header sent.
class ProxySettingsTest : public HttpRequestTest {
 protected:
  void SetUp() override {
    // Options come up before the account settings, and TearDown releases them in the reverse
    // order.
    InitOptionsSettings();
    InitAccountSettings();
  }
  void TearDown() override {
    ReleaseAccountSettings();
    ReleaseOptionsSettings();
  }
  static void SetAuthentication(int32_t type, const wxString& user, const wxString& domain) {
    SettingsSection options("options", false);
    options.SetInt("proxyauthtype", type);
    options.SetString("proxyuser", user);
    options.SetString("proxydomain", domain);
  }
  // A member, so it is in place before SetUp starts the settings and is destroyed after TearDown
  // has released them.
  testing_support::ScopedBranding m_branding;
};

TEST_F(ProxySettingsTest, TheSettingsAnswerOnlyAProxysFirstChallengeAsTheirAuthenticationTypeSays) {
  const struct {
    const char* what;
    // Chooses whose credentials answer: 0 answers nothing, 1 the service's own account, 2 the
    // stored proxy user.
    int32_t type;
    int32_t result;
    std::string answer;  // of the second request, when there is one
    const char* logLine;
  } cases[] = {
      {"none configured", 0, transport_result::kResultChallengeUnanswered, "",
       "E: Proxy requires authentication, but no authentication has been configured"},
      {"the settings' user", 2, 0, "Basic " + std::string(Base64EncodeString("proxyann:pr0xy").utf8_str()), nullptr},
      {"the service's own account", 1, transport_result::kResultChallengeUnanswered, "Basic Og==", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetAuthentication(c.type, "proxyann", "CORP");
    SetProxyPassword("pr0xy");
    CapturingLog log(CapturingLog::kVerbose);
    // The second answer is a 407 again for the account case: the settings
    // decline a second attempt, so the request ends.
    ScriptedServer server({{{ProxyChallenge("Basic realm=\"p\"")}, {c.type == 2 ? kOk : ProxyChallenge("Basic realm=\"p\"")}}});
    HttpRequest request("127.0.0.1", server.Port(), nullptr, false);
    request.SetProxyCredentialsCallback(&GetProxyCredentialsFromSettings, nullptr);
    EXPECT_EQ(Get(request, "/x"), c.result);
    // An empty expected answer means that the callback declined the first challenge, so no second
    // request may be seen.
    ASSERT_EQ(server.Heads().size(), c.answer.empty() ? 1u : 2u);
    if (!c.answer.empty()) {
      EXPECT_EQ(HeaderOf(server.Heads()[1], "Proxy-Authorization"), c.answer);
    }
    if (c.logLine) {
      EXPECT_TRUE(log.HasLineStartingWith(c.logLine));
    }
    // Neither the stored password nor a Basic header value may reach the log, at verbose level and
    // in every case.
    for (const std::string& line : log.LevelledMessages(true)) {
      EXPECT_EQ(line.find("pr0xy"), std::string::npos) << line;
      EXPECT_EQ(line.find("Basic "), std::string::npos) << line;
    }
  }

  // A server's challenge is not the proxy's to answer.
  SetAuthentication(2, "proxyann", "CORP");
  // The settings now hold a user that would answer a proxy. A 401 reaches the same callback, which
  // must decline, or the proxy password would go to the server.
  ScriptedServer server({{{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"s\"\r\nContent-Length: 0\r\n\r\n"}}});
  HttpRequest request("127.0.0.1", server.Port(), nullptr, false);
  request.SetProxyCredentialsCallback(&GetProxyCredentialsFromSettings, nullptr);
  EXPECT_EQ(Get(request, "/x"), transport_result::kResultChallengeUnanswered);
}

}  // namespace http_request_tests
}  // namespace
