// The client host and the update listener driven as a real process: every
// "/client/" request with its success and error replies on one kept TLS
// connection, the probe, the bandwidth test's upload, the update file, the
// faults of the endpoints, the request log, and the server's bounded life.
#include "testserver/testing/ServerFixture.h"

#include <openssl/evp.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace testserver_testing;

// An empty user leaves the Authorization line out, for requests without a credential or with one
// of their own in the headers argument. The connection stays open after HTTP/1.0 because the
// server looks at "Connection" alone.
std::string Request(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& user = kUser, const std::string& password = kPassword) {
  std::string text = method + " " + target + " HTTP/1.0\r\nHost: localhost\r\nUser-Agent: backup-windows/1.2.3.4\r\n";
  if (!user.empty()) text += "Authorization: Basic " + Credential(user, password) + "\r\n";
  return text + headers + "Proxy-Connection: Keep-Alive\r\n\r\n";
}

// Computes the expected Update-Hash with OpenSSL, apart from the server's own code.
std::string Md5HexOf(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // High half first, so the byte 0xa5 becomes "a5". The one-character string makes the plus join
  // text; two chars would be added as numbers.
  for (unsigned int i = 0; i < size; ++i) hex += std::string(1, digits[digest[i] >> 4]) + digits[digest[i] & 15];
  return hex;
}

// Must equal the update file that the test accounts serve: both the download and Update-Hash are
// compared with it.
const char kUpdateBytes[] = "MZ the update program";

std::string Status(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Searches from the line break, so a name inside another header's value is not taken. The name
// must match in case. "<absent>" tells a missing header from an empty one.
std::string HeaderOf(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  // The 4 is the line break before the name and the ": " after it.
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// Gives each test a client already connected to the client host. Requests made through it share
// one connection, so a reply the server failed to finish would disturb those after it.
class TestServerHttpTest : public ServerTest {
 protected:
  // The body of a GET on the kept connection; the status must be 200.
  std::string Body(const std::string& request) {
    std::string head, body;
    // An ASSERT would need a function returning void, so a failure is noted here and the test goes
    // on with whatever body arrived.
    EXPECT_TRUE(client_->Http(request, head, body)) << request;
    EXPECT_EQ("HTTP/1.1 200 OK", Status(head)) << request;
    return body;
  }
  void SetUp() override {
    // The server has to run before a client can connect.
    ServerTest::SetUp();
    client_ = Client();
    ASSERT_TRUE(client_->Connected());
  }
  std::unique_ptr<WireClient> client_;
};

// The cases run in order and build on each other: the first answer is "NOT SET" because no type
// was chosen yet, aes is refused because blowfish was stored, and the next information says 1. M2
// sends no key and so is missing from get_encryption_keys.
TEST_F(TestServerHttpTest, MachineInformationAndEncryptionSettings) {
  const std::string info = "/client/machine_get_info?machineid=M1&alias=My%20PC&sid=S1&mac=AA&country=DE";
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {Request("GET", info, "X-Multi-DC: 1\r\n"), "encryption:NOT SET\nquota:100000\n"},
      {Request("GET", info, "X-Multi-DC: 1\r\n", kUser, "wrong"), "ERROR: INVALID PASSWORD"},
      {Request("GET", info, "X-Multi-DC: 1\r\n", "nobody", "x"), "ERROR: INVALID PASSWORD"},
      {Request("GET", "/client/machine_set_encryption?machineid=M1&encryption=blowfish&key_hash=kh",
               "X-Encryption-Key: " + Base64Of("the user's key") + "\r\n"),
       "OK"},
      {Request("GET", "/client/machine_set_encryption?machineid=M1&encryption=aes"), "ERROR: ENCRYPTION ALREADY SET"},
      {Request("GET", info, "X-Multi-DC: 1\r\n"), "encryption:1\nquota:100000\n"},
      {Request("GET", "/client/machine_set_encryption?machineid=M2&encryption=default"), "OK"},
      {Request("GET", "/client/get_encryption_keys"), "M1,My PC," + Base64Of("the user's key") + "\n"},
      {Request("GET", "/client/get_login_href"), "https://login.example/alice"},
      {Request("GET", "/client/get_login_href", "", kUser, "wrong"), "ERROR: INVALID PASSWORD"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.body, Body(c.request)) << c.request;
  // machine_get_info needs its header.
  std::string head, body;
  // Called directly, since Body expects a 200.
  ASSERT_TRUE(client_->Http(Request("GET", info), head, body));
  EXPECT_EQ("HTTP/1.1 400 Bad Request", Status(head));
  // The other form of the credential is refused and named in the log.
  const std::string other = "Authorization: Basic " + Base64Of(Sha1HexOf(kUser) + ":") + kPassword + "\r\n";
  EXPECT_EQ("ERROR: INVALID PASSWORD", Body(Request("GET", "/client/get_login_href", other, "")));
  const std::string log = RequestLog();
  EXPECT_NE(std::string::npos, log.find("form Base64 of the name hash and colon, then the raw password"));
  EXPECT_NE(std::string::npos, log.find("Authorization: Basic <redacted>"));
  EXPECT_NE(std::string::npos, log.find("X-Encryption-Key: <redacted>"));
  // The log must hold neither the raw secrets nor their encoded forms.
  for (const std::string& secret : {std::string(kPassword), Credential(kUser, kPassword), Base64Of("the user's key")})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

TEST_F(TestServerHttpTest, ConfigurationHeadersAndDatabase) {
  // Nothing here carries a password: the account is found by the hash in "user". "os1" is accepted
  // through its "os" prefix.
  const std::string path = "/client/get_config?codename=backup&ver=1.2.3.4&user=" + Sha1HexOf(kUser) +
                           "&machineid=M1&country=DE&platform=linux&arch=x64&os1=6";
  std::string head, body;
  ASSERT_TRUE(client_->Http(Request("HEAD", path, "X-Multi-DC: 1\r\n", ""), head, body, true));
  EXPECT_EQ("HTTP/1.1 200 OK", Status(head));
  struct Case {
    const char* header;
    std::string value;
  } cases[] = {{"Latest-Client-Version", "2.5.0.1"},
               {"Site", "eu"},
               {"Params-Checksum", "abc123"},
               {"X-Seed-Statuses", "SER1:shipped"},
               {"Update-URL", "https://localhost:" + std::to_string(server_->ClientPort()) + "/update/client.exe"},
               {"Update-Hash", Md5HexOf(kUpdateBytes)}};
  // Update-URL holds the port of this run, so its expected value is put together at run time.
  for (const Case& c : cases) EXPECT_EQ(c.value, HeaderOf(head, c.header)) << c.header;
  // "SQLite format 3" is 15 characters, then a zero byte and the 6 of "config". HEAD reports this
  // length without sending the body.
  EXPECT_EQ("22", HeaderOf(head, "Content-Length"));
  // The GET: the same headers and the database; without an account no body.
  EXPECT_EQ(std::string("SQLite format 3\0config", 22), Body(Request("GET", path, "X-Multi-DC: 1\r\n", "")));
  // No user is named, so no account is found, and the reply is still a 200.
  EXPECT_EQ("", Body(Request("GET", "/client/get_config?codename=backup&ver=1.2.3.4&country=", "", "")));
  // A header left out on purpose, once.
  ASSERT_EQ("ok\n", server_->Control("fault get_config omit-header Site times 1"));
  // Uses up the fault; the second HEAD shows that the header comes back.
  ASSERT_TRUE(client_->Http(Request("HEAD", path, "", ""), head, body, true));
  EXPECT_EQ("<absent>", HeaderOf(head, "Site"));
  ASSERT_TRUE(client_->Http(Request("HEAD", path, "", ""), head, body, true));
  EXPECT_EQ("eu", HeaderOf(head, "Site"));
}

TEST_F(TestServerHttpTest, MachinesTheirReplacementAndSeeds) {
  const std::string a = "a small file";
  // Registers OLD with its name and sid before the upload gives it a manifest, so both show up in
  // the list below.
  Body(Request("GET", "/client/machine_get_info?machineid=OLD&alias=Old%20PC&sid=S0&mac=M0&country=", "X-Multi-DC: 1\r\n"));
  ASSERT_EQ("OK", Upload({WholeFile("C:\\a", a)}, {a}, "OLD"));
  // The caller names itself NEW, yet the list holds OLD alone: asking for machines registers none.
  // The raw space in the name also has to survive the parsing of the request line.
  EXPECT_EQ("OLD,Old%20PC,S0,1\n", Body(Request("GET", "/client/get_machines?machineid=NEW&alias=New PC&sid=S1&mac=M1")));
  // The refusal changes nothing, as the same replacement succeeds next with the right old id.
  EXPECT_EQ("ERROR: UNKNOWN MACHINE",
            Body(Request("GET", "/client/replace_machine?machineid=NEW&alias=New PC&sid=S1&mac=M1&replace_machineid=X"
                                "&ver=1.2.3.4&platform=linux")));
  EXPECT_EQ("OK", Body(Request("GET", "/client/replace_machine?machineid=NEW&alias=New PC&sid=S1&mac=M1"
                                      "&replace_machineid=OLD&ver=1.2.3.4&platform=linux")));
  EXPECT_EQ("NEW,New%20PC,S1,1\n", Body(Request("GET", "/client/get_machines?machineid=NEW&alias=x&sid=S1&mac=M1")));
  // The new id holds the old one's manifest.
  EXPECT_EQ(0u, ManifestText("NEW").find("USER\n_hash|"));
  // The manifest has moved instead of being copied.
  EXPECT_EQ("ERROR:7:no manifest", ManifestText("OLD"));

  // Seeds: the devices start pending, the key is kept, the totals recorded;
  // the devices the seed started are canceled with it.
  EXPECT_EQ("OK", Body(Request("GET", "/client/set_seed_status?status=start&machineid=NEW&serial_id=SER2,SER%2C3"
                                      "&encryption_key=%2f,key")));
  EXPECT_EQ("OK", Body(Request("GET", "/client/set_seed_status?status=complete&machineid=NEW&encryption_key=%2f,key"
                                      "&total_frags=SER2:12&total_size=SER2:4096")));
  // No serials are sent, so the server itself must know which devices to cancel.
  EXPECT_EQ("OK", Body(Request("GET", "/client/set_seed_status?status=canceled&machineid=NEW")));
  std::string head, body;
  ASSERT_TRUE(client_->Http(Request("HEAD", "/client/get_config?codename=b&ver=1.0.0.0&user=" + Sha1HexOf(kUser) +
                                                "&machineid=NEW&country=", "", ""),
                            head, body, true));
  // SER1 was shipped before this seed and keeps its status. "SER,3" was sent as "SER%2C3", which
  // proves that the list is split before its parts are decoded.
  EXPECT_EQ("SER1:shipped,SER2:canceled,SER,3:canceled", HeaderOf(head, "X-Seed-Statuses"));
  EXPECT_NE(std::string::npos, server_->Control("dump").find("record seed_totals " + Sha1HexOf(kUser) +
                                                             " NEW frags=SER2:12 size=SER2:4096"));
  // The seed's key travels in the query, so the logged request line must be redacted as well as
  // the headers.
  EXPECT_EQ(std::string::npos, RequestLog().find("%2f,key"));
}

TEST_F(TestServerHttpTest, TransferLogsProbesBandwidthAndUpdates) {
  EXPECT_EQ("", Body(Request("GET", "/client/log_transfer?machineid=M1&duration=5&type=1&result=4294967287")));
  // Two probes on the kept connection show that a 404 does not close it.
  for (int i = 0; i < 2; ++i) {
    std::string head, body;
    ASSERT_TRUE(client_->Http("HEAD /404.html HTTP/1.0\r\nHost: localhost\r\n\r\n", head, body, true));
    EXPECT_EQ("HTTP/1.1 404 Not Found", Status(head));
  }
  {
    // Needs a connection of its own, because the server sends no reply on it and then ends it.
    std::unique_ptr<WireClient> bandwidth = Client();
    ASSERT_TRUE(bandwidth->Send("GET /dev/null HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic "
                                "netrate:R4teTest9Uplink0\r\nContent-Length: 1048576\r\n\r\n"));
    // Exactly the announced length, so nothing is counted as coming after the body.
    ASSERT_TRUE(bandwidth->Send(std::string(1048576, 'x')));
    // The record is written when the client has closed; the server then
    // ends the connection.
    bandwidth->CloseSending();
    // Returns when the server has closed, which it does after writing the record; asking for the
    // dump earlier could miss it.
    bandwidth->ReadToEnd();
  }
  const std::string dump = server_->Control("dump");
  EXPECT_NE(std::string::npos, dump.find("record log_transfer " + Sha1HexOf(kUser) +
                                         " M1 machineid=M1&duration=5&type=1&result=4294967287"));
  // Three spaces, because the account and machine fields are both empty. The line break right
  // after "bytes" shows that no refused credential was noted.
  EXPECT_NE(std::string::npos, dump.find("record bandwidth   1048576 bytes\n"));
  EXPECT_EQ(std::string::npos, RequestLog().find("R4teTest9Uplink0"));
  // The update file, by plain HTTP and on the client host.
  for (bool tls : {false, true}) {
    std::unique_ptr<WireClient> update = tls ? Client() : Plain();
    std::string head, body;
    // The query after the path must not keep the file from being found, and no credential is sent.
    ASSERT_TRUE(update->Http("GET /update/client.exe?x=1 HTTP/1.0\r\nHost: localhost\r\n\r\n", head, body));
    EXPECT_EQ(kUpdateBytes, body);
  }
}

TEST_F(TestServerHttpTest, FaultsOfTheEndpoints) {
  const std::string href = Request("GET", "/client/get_login_href");
  // "times 1" limits the fault to one request, so each step below starts from a normal endpoint.
  ASSERT_EQ("ok\n", server_->Control("fault get_login_href status 503 times 1"));
  std::string head, body;
  ASSERT_TRUE(client_->Http(href, head, body));
  EXPECT_EQ("HTTP/1.1 503 Service Unavailable", Status(head));
  ASSERT_EQ("ok\n", server_->Control("fault get_login_href body ERROR: INVALID PASSWORD times 1"));
  EXPECT_EQ("ERROR: INVALID PASSWORD", Body(href));
  // A body of several lines, written on the one control line with escapes.
  ASSERT_EQ("ok\n", server_->Control("fault get_login_href body a\\r\\nb\\nc\\\\d\\ times 1"));
  // Carriage return, line feed and the doubled backslash are turned into single characters; the
  // lone backslash at the end stays as it is.
  EXPECT_EQ("a\r\nb\nc\\d\\", Body(href));
  ASSERT_EQ("ok\n", server_->Control("fault machine_get_info omit-header quota times 1"));
  // The fault's "header" is a line of the body here, since this endpoint answers in name and value
  // lines.
  EXPECT_EQ("encryption:NOT SET\n",
            Body(Request("GET", "/client/machine_get_info?machineid=M1&alias=a&sid=s&mac=m&country=", "X-Multi-DC: 1\r\n")));
  // The update download has its own name.
  ASSERT_EQ("ok\n", server_->Control("fault update status 503 times 1"));
  std::unique_ptr<WireClient> update = Plain();
  // The fault name stays "update" whatever path the accounts file gives the program.
  ASSERT_TRUE(update->Http("GET /update/client.exe HTTP/1.0\r\nHost: localhost\r\n\r\n", head, body));
  EXPECT_EQ("HTTP/1.1 503 Service Unavailable", Status(head));
  // A head split over many writes still arrives.
  ASSERT_EQ("ok\n", server_->Control("fault get_login_href split 5 times 1"));
  EXPECT_EQ("https://login.example/alice", Body(href));
  // Closed in the middle of the reply.
  ASSERT_EQ("ok\n", server_->Control("fault get_login_href close-mid-reply times 1"));
  // Half a reply cannot be completed, so the client reports failure. This connection is finished,
  // and the next step opens another.
  EXPECT_FALSE(client_->Http(href, head, body));
  // "Connection: close" is honoured after the reply.
  std::unique_ptr<WireClient> closing = Client();
  // Written out by hand, as the helper would add its Proxy-Connection line.
  ASSERT_TRUE(closing->Http("GET /client/get_login_href HTTP/1.0\r\nHost: localhost\r\nAuthorization: Basic " +
                                Credential(kUser, kPassword) + "\r\nConnection: close\r\n\r\n",
                            head, body));
  EXPECT_EQ("close", HeaderOf(head, "Connection"));
  // Nothing follows the reply, and the read returns because the server has closed.
  EXPECT_EQ("", closing->ReadToEnd());
}

// Has no client connected in SetUp, as these tests stop, restart or replace the server.
class TestServerLifeTest : public ServerTest {};

TEST_F(TestServerLifeTest, TheServerEndsOnQuitOnSigtermAndAtItsTimeLimit) {
  // Each way of ending must give exit status 0. The server is gone afterwards, hence the new start
  // before each next one.
  EXPECT_EQ(0, server_->Quit());
  Start();
  EXPECT_EQ(0, server_->Terminate());
  Start({"--time-limit", "1"});
  EXPECT_EQ(0, server_->WaitFor(10000));
}

// Leaving the inner block destroys the client and so hangs up while the server still waits. The
// delay equals the server's own limit of 60000 ms, so an unnoticed hang-up would keep the thread
// for up to a minute.
TEST_F(TestServerLifeTest, AHeldReplyEndsWhenItsClientHangsUp) {
  ASSERT_EQ("ok\n", server_->Control("fault get_login_href delay 60000"));
  {
    std::unique_ptr<WireClient> held = Client();
    ASSERT_TRUE(held->Connected());
    ASSERT_TRUE(held->Send(Request("GET", "/client/get_login_href")));
    // The request is logged before its reply is held.
    for (int i = 0; i < 200 && RequestLog().find("GET /client/get_login_href") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop gives up after 200 rounds of 50 ms, about 10 seconds; this check then fails the
    // test instead of letting it pass without a held reply.
    ASSERT_NE(RequestLog().find("GET /client/get_login_href"), std::string::npos);
  }
  // No thread still holds the reply: the server ends on SIGTERM at once
  // instead of being killed.
  EXPECT_EQ(0, server_->Terminate());
}

TEST_F(TestServerLifeTest, TheServerPresentsTheCertificateItIsGiven) {
  // Each rejected row differs from the accepted one in a single value, so the second fails by its
  // name alone and the third by its end of validity alone.
  struct Case {
    const char* name;
    long notAfter;
    bool accepted;
  } cases[] = {{"localhost", 86400, true}, {"elsewhere.example", 86400, false}, {"localhost", -60, false}};
  for (const Case& c : cases) {
    // The old server ends before the next setup is prepared in the same directory.
    server_.reset();
    setup_ = PrepareServer(directory_, DefaultAccounts(), c.name, c.notAfter);
    Start();
    // Both the client host and the data port must present the certificate, so each is tried by
    // itself.
    EXPECT_EQ(c.accepted, Client()->Connected()) << c.name << " " << c.notAfter;
    EXPECT_EQ(c.accepted, Data()->Connected()) << c.name << " " << c.notAfter;
  }
}

}  // namespace
