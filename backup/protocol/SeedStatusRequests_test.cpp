/*
 * Runs the three seed status reports against a test server and checks both ends: the request as it
 * arrived, and what the server then holds, read from its text dump. The fixture builds the dump
 * lines to look for. The later tests make the server answer with chosen faults and check the
 * result codes and the wording in the log.
 */
#include "backup/protocol/SeedStatusRequests.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/testing/CapturingLog.h"
#include "testserver/testing/WireClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace seed_status_tests {

using account_request_testing::Bytes;
using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using account_request_testing::TestServerClientTest;
using testing_support::CapturingLog;

// A key with a comma (sent as it is), a slash, a hyphen, a space, a zero
// byte and a byte above 127 (each sent as an escape in lower case).
const std::string kSeedKey = std::string("k,/- \x00\xfe", 7) + "Z9";

class SeedStatusTest : public TestServerClientTest {
 protected:
  // The server's dump names an account by the SHA-1 of its user name in hex.
  std::string AccountKey() const { return testserver_testing::Sha1HexOf(kUser); }
  std::string Dump() { return Control("dump"); }
  // The added line feed ties the match to the line's end, so a line that merely begins with the
  // text is not taken for it.
  bool Dumped(const std::string& line) { return Dump().find(line + "\n") != std::string::npos; }
  // The hex is kSeedKey byte by byte: 6b 2c 2f 2d 20 for "k,/- ", then 00, fe, and 5a 39 for "Z9".
  // It matches only when the key arrived whole, past its zero byte.
  std::string SeedKeyLine(const std::string& status) const {
    return "seed-key " + AccountKey() + " M1 " + status + " 6b2c2f2d2000fe5a39";
  }
};

TEST_F(SeedStatusTest, StartSendsTheSerialsInOrderEachEncodedAndTheKeyInTheClientsEscapes) {
  // Taken at the verbose level so that the check at the end covers detailed messages too, not only
  // errors.
  CapturingLog log(CapturingLog::kVerbose);
  ServerConnection connection;
  // The first serial has a two-byte letter and a space, the second a hyphen: they arrive as
  // Z%c3%a9%201 and A%2d2, with the joining comma left bare.
  EXPECT_EQ(ReportSeedStart(connection, kUser, PasswordBytes(), "M1", {wxString::FromUTF8("Z\xc3\xa9 1"), "A-2"},
                            Bytes(kSeedKey)),
            0);
  EXPECT_EQ(LastRequest(), "GET /client/set_seed_status?status=start&machineid=M1&serial_id=Z%c3%a9%201,A%2d2"
                           "&encryption_key=<redacted> HTTP/1.0 | Authorization: Basic <redacted> | Host: localhost | "
                           "Proxy-Connection: Keep-Alive | " +
                               UserAgent());
  EXPECT_TRUE(Dumped(SeedKeyLine("start")));
  EXPECT_TRUE(Dumped("seed " + AccountKey() + " A-2 pending"));
  EXPECT_TRUE(Dumped("seed " + AccountKey() + " Z\xc3\xa9 1 pending"));
  // The server found every escaped value in the client's own form.
  EXPECT_EQ(Dump().find("record seed_escape"), std::string::npos);
  for (const wxString& message : log.Messages()) EXPECT_FALSE(message.Contains("encryption_key")) << message;
}

TEST_F(SeedStatusTest, CompleteSendsTheTotalsInSerialOrderAndAnEmptyMapSendsNone) {
  ServerConnection connection;
  // B is given first, but the map yields A first, and both lists follow the map.
  EXPECT_EQ(ReportSeedComplete(connection, kUser, PasswordBytes(), "M1", Bytes(kSeedKey),
                               {{"B", {3, 3000}}, {"A", {1, 100}}}),
            0);
  EXPECT_NE(LastRequest().find("?status=complete&machineid=M1&encryption_key=<redacted>&total_frags=A:1,B:3"
                               "&total_size=A:100,B:3000 HTTP/1.0"),
            std::string::npos)
      << LastRequest();
  EXPECT_TRUE(Dumped(SeedKeyLine("complete")));
  EXPECT_TRUE(Dumped("record seed_totals " + AccountKey() + " M1 frags=A:1,B:3 size=A:100,B:3000"));

  EXPECT_EQ(ReportSeedComplete(connection, kUser, PasswordBytes(), "M1", Bytes(kSeedKey), {}), 0);
  // The HTTP version right after the key shows that neither totals field was sent.
  EXPECT_NE(LastRequest().find("?status=complete&machineid=M1&encryption_key=<redacted> HTTP/1.0"),
            std::string::npos)
      << LastRequest();
  EXPECT_EQ(Dump().find("record seed_escape"), std::string::npos);
}

TEST_F(SeedStatusTest, CanceledNamesTheMachineAlone) {
  ServerConnection connection;
  EXPECT_EQ(ReportSeedCanceled(connection, kUser, PasswordBytes(), "M1"), 0);
  // Only the part before the first " | " is compared: the request line, without the headers.
  EXPECT_EQ(LastRequest().substr(0, LastRequest().find(" | ")),
            "GET /client/set_seed_status?status=canceled&machineid=M1 HTTP/1.0");
  // Dumped adds the line feed right after the space, so this matches only a canceled state held
  // with no key.
  EXPECT_TRUE(Dumped("seed-key " + AccountKey() + " M1 canceled "));
}

TEST_F(SeedStatusTest, TheRepliesGiveTheRequestResults) {
  const struct {
    const char* fault;  // on set_seed_status, once; null: none
    const char* password;
    int32_t result;
  } cases[] = {
      {nullptr, account_request_testing::kPassword, 0},
      {nullptr, "wrong", 4},
      {"body ERROR: INVALID PASSWORD", account_request_testing::kPassword, 4},
      {"body OK", account_request_testing::kPassword, 0},
      {"status 503", account_request_testing::kPassword, protocol_result::kResultServersUnavailable},
      {"status 500", account_request_testing::kPassword, protocol_result::kResultUnexpectedReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault ? c.fault : c.password);
    // Three times, because each case sends three requests and every one must meet the fault.
    if (c.fault) Control(std::string("fault set_seed_status ") + c.fault + " times 3");
    ServerConnection connection;
    EXPECT_EQ(ReportSeedStart(connection, kUser, PasswordBytes(c.password), "M1", {"S"}, Bytes(kSeedKey)), c.result);
    EXPECT_EQ(ReportSeedComplete(connection, kUser, PasswordBytes(c.password), "M1", Bytes(kSeedKey), {}),
              c.result);
    EXPECT_EQ(ReportSeedCanceled(connection, kUser, PasswordBytes(c.password), "M1"), c.result);
    Control("clear-faults");
  }
}

TEST_F(SeedStatusTest, AStatusErrorNamesThePathWithoutTheKeysQuery) {
  Control("fault set_seed_status status 500");
  CapturingLog log(CapturingLog::kVerbose);
  ServerConnection connection;
  EXPECT_EQ(ReportSeedStart(connection, kUser, PasswordBytes(), "M1", {"S"}, Bytes(kSeedKey)),
            protocol_result::kResultUnexpectedReply);
  EXPECT_EQ(ReportSeedComplete(connection, kUser, PasswordBytes(), "M1", Bytes(kSeedKey), {{"S", {1, 2}}}),
            protocol_result::kResultUnexpectedReply);
  EXPECT_EQ(ReportSeedCanceled(connection, kUser, PasswordBytes(), "M1"), protocol_result::kResultUnexpectedReply);
  // The start and complete reports carry the key, so their errors name the bare path; the canceled
  // report has none and is logged with its query.
  EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{
                                        "E: Invalid HTTP Response Code 500 for /client/set_seed_status",
                                        "E: Invalid HTTP Response Code 500 for /client/set_seed_status",
                                        "E: Invalid HTTP Response Code 500 for "
                                        "/client/set_seed_status?status=canceled&machineid=M1",
                                    }));
}

}  // namespace seed_status_tests
}  // namespace
