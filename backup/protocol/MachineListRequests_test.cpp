/*
 * Checks the login address, machine list and replacement requests against the test server,
 * comparing both what is sent and what is made of the reply. Touch sends a machine_get_info for a
 * machine, which is how the server comes to list it, and Entries turns a list into strings that
 * compare in one step. Forced bodies and statuses cover further replies. The replacement test
 * depends on its order: the old machine is registered and given an encryption type, then replaced,
 * and only then are the list and the type read back.
 */
#include "backup/protocol/MachineListRequests.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/EncryptionRequests.h"
#include "backup/protocol/MachineInfoRequest.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/testing/CapturingLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace machine_list_tests {

using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using account_request_testing::TestServerClientTest;
using testing_support::CapturingLog;

class MachineListTest : public TestServerClientTest {
 protected:
  // A failed assertion ends only this helper; the failure is recorded, but the calling test runs
  // on.
  void Touch(ServerConnection& connection, const MachineIdentityValues& machine) {
    int64_t quota = 0;
    int32_t type = 0;
    ASSERT_EQ(RequestMachineInfo(connection, kUser, PasswordBytes(), machine, wxString(), "DE", quota, type,
                                 wxString()),
              0);
  }
  // Gives one string for each entry, in list order, with id, name, third and flag, as in "M1|Zed
  // PC|S1|0".
  static std::vector<std::string> Entries(const MachineList& list) {
    std::vector<std::string> entries;
    for (const MachineListEntry& entry : list) {
      entries.push_back(std::string((entry.machineId + "|" + entry.name + "|" + entry.third).utf8_str()) +
                        (entry.flag ? "|1" : "|0"));
    }
    return entries;
  }
};

TEST_F(MachineListTest, TheLoginAddressIsTheWholeBody) {
  ServerConnection connection;
  wxString address = "stale";
  EXPECT_EQ(RequestLoginHref(connection, kUser, PasswordBytes(), address), 0);
  EXPECT_EQ(address, "https://login.example/alice?a=1&b=2");
  EXPECT_EQ(LastRequest(),
            "GET /client/get_login_href HTTP/1.0 | Authorization: Basic <redacted> | Host: localhost | "
            "Proxy-Connection: Keep-Alive | " +
                UserAgent());

  ASSERT_EQ("ok\n", Control("fault get_login_href body https://other.example/x y\\n times 1"));
  EXPECT_EQ(RequestLoginHref(connection, kUser, PasswordBytes(), address), 0);
  // The blank and the closing line feed are still there, so nothing trims or cuts the body.
  EXPECT_EQ(address, "https://other.example/x y\n");

  address = "kept";
  EXPECT_EQ(RequestLoginHref(connection, kUser, PasswordBytes("wrong"), address), 4);
  // The refusal returns before the assignment, so the old address stays.
  EXPECT_EQ(address, "kept");
  ASSERT_EQ("ok\n", Control("fault get_login_href status 503 times 1"));
  EXPECT_EQ(RequestLoginHref(connection, kUser, PasswordBytes(), address), protocol_result::kResultServersUnavailable);
}

TEST_F(MachineListTest, TheMachinesComeOrderedByNameWithTheAliasSentEncoded) {
  ServerConnection connection;
  Touch(connection, {"M1", "Zed PC", "S1", "AA"});
  Touch(connection, {"M2", wxString::FromUTF8("Alpha \xc3\xbc & Co"), "S2", "BB"});
  Touch(connection, {"M3", "Zed PC", "S3", "CC"});

  MachineList list;
  EXPECT_EQ(RequestMachineList(connection, kUser, PasswordBytes(), {"M1", "Zed PC", "S1", "AA"}, &list), 0);
  EXPECT_EQ(LastRequest(),
            "GET /client/get_machines?machineid=M1&alias=Zed%20PC&sid=S1&mac=AA HTTP/1.0 | Authorization: Basic "
            "<redacted> | Host: localhost | Proxy-Connection: Keep-Alive | " +
                UserAgent());
  // M2 was registered second but leads, as "Alpha" sorts before "Zed"; the two machines named "Zed
  // PC" both stay, M1 before M3.
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"M2|Alpha \xc3\xbc & Co|S2|0", "M1|Zed PC|S1|0",
                                                     "M3|Zed PC|S3|0"}));
  // Without a list the reply is not read.
  EXPECT_EQ(RequestMachineList(connection, kUser, PasswordBytes(), {"M1", "Zed PC", "S1", "AA"}, nullptr), 0);
  EXPECT_EQ(RequestMachineList(connection, kUser, PasswordBytes("wrong"), {"M1", "Zed PC", "S1", "AA"}, &list), 4);
}

TEST_F(MachineListTest, LinesOfTooFewFieldsAreSkippedAndNamesDecoded) {
  ASSERT_EQ("ok\n", Control("fault get_machines body A,x%2By+z,t\\nB,B%c3%bc+x,third,1,extra\\nC,Same,t3,0\\n"
                            "D,Same,t4,1\\n\\nE times 1"));
  ServerConnection connection;
  MachineList list;
  EXPECT_EQ(RequestMachineList(connection, kUser, PasswordBytes(), {"M1", "PC", "S1", "AA"}, &list), 0);
  // A has three fields, the blank line and E fewer, so three lines remain. B's fifth field is
  // ignored and its "+" becomes a blank; C and D share a name and keep the order in which they
  // came.
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"B|B\xc3\xbc x|third|1", "C|Same|t3|0", "D|Same|t4|1"}));
}

TEST_F(MachineListTest, AReplacementMapsTheOldMachineToThisOne) {
  ServerConnection connection;
  Touch(connection, {"OLD", "Old PC", "S1", "AA"});
  // Gives OLD an encryption type other than not set, so that the check of the type after the
  // replacement shows that the setting went over to NEW.
  ASSERT_EQ(RequestSetMachineEncryption(connection, kUser, PasswordBytes(), "OLD", 1, nullptr, "kh"), 0);

  const MachineIdentityValues self{"NEW", wxString::FromUTF8("New PC \xc3\xa9"), "S2", "BB"};
  EXPECT_EQ(RequestReplaceMachine(connection, kUser, PasswordBytes(), self, "OLD"), 0);
  const std::string request = LastRequest();
  // The text stops at "os6=" because the value after it is left out of the comparison; the end of
  // the request is compared separately.
  const std::string start =
      "GET /client/replace_machine?machineid=NEW&alias=New%20PC%20%c3%a9&sid=S2&mac=BB&replace_machineid=OLD"
      "&ver=4.2.1017.3&platform=win&arch=x64&os1=6&os2=1&os3=7601&os4=1&os5=0&os6=";
  EXPECT_EQ(request.substr(0, start.size()), start);
  const std::string end = " HTTP/1.0 | Authorization: Basic <redacted> | Host: localhost | "
                          "Proxy-Connection: Keep-Alive | " +
                          UserAgent();
  // Without this check a shorter request would make the subtraction below wrap, and substr would
  // throw.
  ASSERT_GT(request.size(), end.size());
  EXPECT_EQ(request.substr(request.size() - end.size()), end);

  // The servers list the new machine in the old one's place, with its
  // encryption setting.
  MachineList list;
  ASSERT_EQ(RequestMachineList(connection, kUser, PasswordBytes(), self, &list), 0);
  // A single entry shows that OLD is gone and that NEW was not merely added.
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"NEW|New PC \xc3\xa9|S2|0"}));
  int64_t quota = 0;
  int32_t type = 0;
  ASSERT_EQ(RequestMachineInfo(connection, kUser, PasswordBytes(), self, wxString(), "DE", quota, type, wxString()),
            0);
  EXPECT_EQ(type, 1);

  // A machine the servers do not know.
  CapturingLog log;
  // The reply names an error that has no result of its own, so its text is logged and the call
  // gives the result for an unexpected reply.
  EXPECT_EQ(RequestReplaceMachine(connection, kUser, PasswordBytes(), self, "NONE"),
            protocol_result::kResultUnexpectedReply);
  EXPECT_TRUE(log.Contains("Unrecognized server error: UNKNOWN MACHINE"));
  EXPECT_EQ(RequestReplaceMachine(connection, kUser, PasswordBytes("wrong"), self, "OLD"), 4);
}

}  // namespace machine_list_tests
}  // namespace
