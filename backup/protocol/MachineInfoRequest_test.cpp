/*
 * Runs RequestMachineInfo against the test server and checks three things: the exact request line
 * and headers, the results for refusals, bad statuses and a stop, and the reading of many reply
 * bodies. Control tells the server to answer a request with a given body or status, and
 * LastRequest and Requests give back what it received. The Request helper resets the two outputs
 * before each call, so the tests can see which of them a failing call had written.
 */
#include "backup/protocol/MachineInfoRequest.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/settings/SettingsResults.h"
#include "common/testing/CapturingLog.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/ServerResponse.h"
#include "common/testing/LambdaWorker.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace machine_info_tests {

using account_request_testing::kPassword;
using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using account_request_testing::TestServerClientTest;
using testing_support::CapturingLog;

class MachineInfoTest : public TestServerClientTest {
 protected:
  int32_t Request(ServerConnection& connection, const std::string& password = kPassword,
                  const wxString& region = wxString(), const wxString& keyHash = wxString()) {
    // No reply here carries -7, so a field still at -7 afterwards was not written by the call.
    quota_ = -7;
    type_ = -7;
    return RequestMachineInfo(connection, kUser, PasswordBytes(password), machine_, region, "FR", quota_, type_,
                              keyHash);
  }
  // The alias holds blanks, "&" and a two-byte letter, so that an alias sent unencoded would not
  // match the expected request.
  MachineIdentityValues machine_{"M1", wxString::FromUTF8("My PC & \xc3\xbc"), "S1", "AA"};
  int64_t quota_ = -7;
  int32_t type_ = -7;
};

TEST_F(MachineInfoTest, TheRequestCarriesTheMachineTheCredentialAndTheMultiDcHeaderOnTheKeptConnection) {
  ServerConnection connection;
  EXPECT_EQ(Request(connection, kPassword, wxString::FromUTF8("\xc3\x8ele de France"), "kh1"), 0);
  EXPECT_EQ(type_, kEncryptionTypeNotSet);
  EXPECT_EQ(quota_, 100000);
  EXPECT_EQ(LastRequest(),
            "GET /client/machine_get_info?machineid=M1&alias=My%20PC%20%26%20%c3%bc&sid=S1&mac=AA&key_hash=kh1"
            "&region=%c3%8ele%20de%20France&country=FR HTTP/1.0 | Authorization: Basic <redacted> | Host: localhost | "
            "Proxy-Connection: Keep-Alive | " +
                UserAgent() + " | X-Multi-DC: 1");

  // Without a key hash and a region neither is sent; the server has the
  // machine's encryption type from its setting.
  ASSERT_EQ("ok\n", Control("fault machine_get_info body encryption:1\\nquota:-1\\n times 1"));
  EXPECT_EQ(Request(connection), 0);
  EXPECT_EQ(type_, 1);
  EXPECT_EQ(quota_, -1);
  EXPECT_EQ(LastRequest(),
            "GET /client/machine_get_info?machineid=M1&alias=My%20PC%20%26%20%c3%bc&sid=S1&mac=AA&country=FR "
            "HTTP/1.0 | Authorization: Basic <redacted> | Host: localhost | Proxy-Connection: Keep-Alive | " +
                UserAgent() + " | X-Multi-DC: 1");

  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests carry the same client number, so the second went over the connection the first
  // had opened. The nine characters include the blank after the number, which keeps "client#10"
  // from matching.
  EXPECT_EQ(requests[0].substr(0, 9), "client#1 ");
  EXPECT_EQ(requests[1].substr(0, 9), "client#1 ");
}

TEST_F(MachineInfoTest, ErrorTextsStatusesAndAStopGiveTheirResults) {
  ServerConnection connection;
  {
    CapturingLog log;
    EXPECT_EQ(Request(connection, "wrong"), 4);  // "ERROR: INVALID PASSWORD"
    // The error text returns before any pair is read, so both outputs keep their reset value.
    EXPECT_EQ(quota_, -7);
    EXPECT_EQ(type_, -7);

    ASSERT_EQ("ok\n", Control("fault machine_get_info status 503 times 1"));
    EXPECT_EQ(Request(connection), protocol_result::kResultServersUnavailable);
    EXPECT_EQ(log.LevelledMessages(), std::vector<std::string>{});
  }
  {
    CapturingLog log;
    ASSERT_EQ("ok\n", Control("fault machine_get_info status 404 times 1"));
    EXPECT_EQ(Request(connection), protocol_result::kResultUnexpectedReply);
    EXPECT_TRUE(log.Contains("Invalid HTTP Response Code 404 for /client/machine_get_info?machineid=M1&alias="));
  }

  // A thread asked to stop sends nothing.
  const size_t before = Requests().size();
  int32_t result = 0;
  testing_support::LambdaWorker worker([&] {
    // The worker waits here until the stop has reached it, so Request is sure to start on a thread
    // already asked to stop, whatever the timing of RequestStop.
    while (InterruptibleSleep(5)) {
    }
    result = Request(connection);
  });
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  worker.RequestStop();
  // The join comes before `result` and `connection` are used again here, as both are shared with
  // the worker.
  worker.Wait();
  EXPECT_EQ(result, protocol_result::kResultStopped);
  EXPECT_EQ(Requests().size(), before);

  // The connection still serves the next request.
  EXPECT_EQ(Request(connection), 0);
}

TEST_F(MachineInfoTest, TheBodyIsReadAsPairsOfNamesAndValues) {
  // Each row gives a body and what must be left in the outputs, also on failure. "quota:5" before
  // "encryption:2" leaves 5 and -7, because the quota was stored before the second line failed;
  // with "encryption:1" first and a bad quota it is the other way round, -7 and 1. The 20-digit
  // quota is past the 19 digits of the largest int64_t and so counts as invalid.
  const struct {
    const char* body;  // as the fault writes it
    int32_t result;
    int64_t quota;
    int32_t type;
    const char* logged;
  } cases[] = {
      {"encryption:1\\nquota:1024\\n", 0, 1024, 1, nullptr},
      // A carriage return before the line feed is no token of its own.
      {"encryption:1\\r\\nquota:1024\\r\\n", 0, 1024, 1, nullptr},
      {"quota:5\\nencryption:0", 0, 5, 0, nullptr},
      {"other:x\\nencryption:NOT SET\\nquota:-1\\n\\n\\n", 0, -1, kEncryptionTypeNotSet, nullptr},
      {"encryption:17\\nquota:3", 0, 3, 1, nullptr},
      {"encryption:\\nquota:5\\n", protocol_result::kResultUnexpectedReply, -7, -7,
       "Encryption type sent, but value is empty"},
      {"quota:5\\nencryption:2\\n", protocol_result::kResultUnexpectedReply, 5, -7,
       "Encryption type sent, but value is not recognized"},
      {"encryption:1\\nquota:\\n", protocol_result::kResultUnexpectedReply, -7, 1, "Quota sent, but value is empty."},
      {"encryption:1\\nquota:x12\\n", protocol_result::kResultUnexpectedReply, -7, 1, "Invalid quota value: x12"},
      {"encryption:1\\nquota:99999999999999999999\\n", protocol_result::kResultUnexpectedReply, -7, 1,
       "Invalid quota value: 9999"},
      {"encryption:1\\n", protocol_result::kResultUnexpectedReply, -7, 1,
       "machine_get_info did not return either quota or encryption settings."},
      // Four characters are read as pairs, five that spell "error" are not.
      {"erro", protocol_result::kResultUnexpectedReply, -7, -7, "machine_get_info did not return either"},
      {"eRRoR: INVALID PASSWORD", settings_result::kResultUnrecognizedServerResponse, -7, -7,
       "Unrecognized response from servers"},
      {"ERROR: ENCRYPTION ALREADY SET", -6, -7, -7, nullptr},
  };
  ServerConnection connection;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ("ok\n", Control(std::string("fault machine_get_info body ") + c.body + " times 1"));
    // The reasons for an unexpected reply are logged with wxLogVerbose, so the capture has to take
    // that level; a new one for each row keeps an earlier row's message from satisfying the check.
    CapturingLog log(CapturingLog::kVerbose);
    EXPECT_EQ(Request(connection), c.result);
    EXPECT_EQ(quota_, c.quota);
    EXPECT_EQ(type_, c.type);
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
  }
}

}  // namespace machine_info_tests
}  // namespace
