/*
 * Checks the encryption requests against a test server and the key merge directly on small maps.
 * The fixture's helpers register machines with an escrowed key, fetch the keys back through
 * RequestEncryptionKeys and flatten the map into comparable text. Refusals and broken replies are
 * provoked by arming a fault on the server just before the call that should meet it.
 */
#include "backup/protocol/EncryptionRequests.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/MachineInfoRequest.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/ServerResponse.h"
#include "common/settings/SettingsResults.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/OemTexts.h"
#include "common/testing/ScopedBranding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace encryption_request_tests {

using account_request_testing::Bytes;
using account_request_testing::kPassword;
using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using account_request_testing::TestServerClientTest;
using testing_support::CapturingLog;

// The length is passed along, so a zero byte inside a key does not cut the text short.
std::string Text(const MemoryBuffer& bytes) {
  return std::string(static_cast<const char*>(bytes.GetData()), bytes.GetDataLen());
}

class EncryptionRequestTest : public TestServerClientTest {
 protected:
  int32_t SetEncryption(ServerConnection& connection, const wxString& machineId, int32_t type,
                        const MemoryBuffer* escrow, const wxString& keyHash = wxString(),
                        const std::string& password = kPassword) {
    return RequestSetMachineEncryption(connection, kUser, PasswordBytes(password), machineId, type, escrow, keyHash);
  }
  // A machine the servers know by its alias, with its key in escrow.
  void AddMachine(ServerConnection& connection, const wxString& id, const wxString& alias, const std::string& key) {
    int64_t quota = 0;
    int32_t type = 0;
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // fails again at its own checks.
    ASSERT_EQ(RequestMachineInfo(connection, kUser, PasswordBytes(), MachineIdentityValues{id, alias, "S", "M"},
                                 wxString(), "DE", quota, type, wxString()),
              0);
    const MemoryBuffer escrow = Bytes(key);
    ASSERT_EQ(SetEncryption(connection, id, 1, &escrow), 0);
  }
  // Taken from the same branding text as the request uses, so the expected names hold whatever its
  // words are.
  static std::string Separator() { return std::string(wxString(GetOemString(kSharedKeySeparatorText)).utf8_str()); }
  // Flattens the map in its own order into pairs such as {"M3", "Third=key two"}, so one
  // comparison covers ids, names and keys.
  static std::vector<std::pair<std::string, std::string>> Names(const MachineKeyMap& keys) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& entry : keys) {
      names.emplace_back(entry.first.utf8_str(), std::string(entry.second.machineName.utf8_str()) + "=" +
                                                     Text(entry.second.key));
    }
    return names;
  }
};

TEST_F(EncryptionRequestTest, TheTypeIsSetByNameWithTheEscrowKeyInAHeaderAndTheReplyIsABareStatus) {
  ServerConnection connection;
  {
    CapturingLog log;
    // Neither this type nor 2 below has a name in EncryptionTypeName, so both calls end before a
    // request is built: two errors logged, no request recorded.
    EXPECT_EQ(SetEncryption(connection, "M1", 0x40000000, nullptr), protocol_result::kResultEncryptionTypeRefused);
    EXPECT_EQ(SetEncryption(connection, "M1", 2, nullptr), protocol_result::kResultEncryptionTypeRefused);
    EXPECT_EQ(log.LevelledMessages(), (std::vector<std::string>{"E: Unable to set notset encryption type.",
                                                                "E: Unable to set notset encryption type."}));
    EXPECT_TRUE(Requests().empty());
  }

  const MemoryBuffer escrow = Bytes("the user's key");
  // The server's record redacts the header's value, so the comparison below proves only that the
  // header was sent. The key itself is checked by fetching it back further down.
  EXPECT_EQ(SetEncryption(connection, "M1", 1, &escrow, "kh1"), 0);
  EXPECT_EQ(LastRequest(),
            "GET /client/machine_set_encryption?machineid=M1&encryption=blowfish&key_hash=kh1 HTTP/1.0 | "
            "Authorization: Basic <redacted> | Host: localhost | Proxy-Connection: Keep-Alive | " +
                UserAgent() + " | X-Encryption-Key: <redacted>");
  // M1 already has a type from the call above. The code equals that of the local refusal, but here
  // the request does go out, as the next check shows, without a key hash or key header.
  EXPECT_EQ(SetEncryption(connection, "M1", 17, nullptr),
            protocol_result::kResultEncryptionTypeRefused);  // "ENCRYPTION ALREADY SET"
  EXPECT_EQ(LastRequest(),
            "GET /client/machine_set_encryption?machineid=M1&encryption=aes HTTP/1.0 | Authorization: Basic "
            "<redacted> | Host: localhost | Proxy-Connection: Keep-Alive | " +
                UserAgent());
  EXPECT_EQ(SetEncryption(connection, "M2", 0, nullptr), 0);
  // The 67 characters end with the space after "default", which proves that no key hash follows
  // it.
  EXPECT_EQ(LastRequest().substr(0, 67), "GET /client/machine_set_encryption?machineid=M2&encryption=default ");
  EXPECT_EQ(SetEncryption(connection, "M3", 17, nullptr, wxString(), "wrong"), 4);

  // The servers keep the escrowed key.
  MachineKeyMap keys;
  // Only M1 was given an escrow key. M2 was set without one and M3's request failed, so one entry
  // is expected; M1's refused second request has not cost it its key.
  ASSERT_EQ(RequestEncryptionKeys(connection, kUser, PasswordBytes(), keys), 0);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Text(keys["M1"].key), "the user's key");

  CapturingLog log;
  // Each fault is armed for one request, so it must come right before the call it is meant for.
  // The two status faults are turned into results by the exchange; the body fault gets past it and
  // fails in ParseServerResponse.
  ASSERT_EQ("ok\n", Control("fault machine_set_encryption status 503 times 1"));
  EXPECT_EQ(SetEncryption(connection, "M4", 0, nullptr), protocol_result::kResultServersUnavailable);
  ASSERT_EQ("ok\n", Control("fault machine_set_encryption status 500 times 1"));
  EXPECT_EQ(SetEncryption(connection, "M4", 0, nullptr), protocol_result::kResultUnexpectedReply);
  EXPECT_TRUE(log.Contains("Invalid HTTP Response Code 500 for /client/machine_set_encryption?machineid=M4"));
  ASSERT_EQ("ok\n", Control("fault machine_set_encryption body whatever times 1"));
  EXPECT_EQ(SetEncryption(connection, "M4", 0, nullptr), settings_result::kResultUnrecognizedServerResponse);
}

TEST_F(EncryptionRequestTest, MachinesThatShareAKeyBecomeOneEntryKeptForThisMachineWhereItCan) {
  ServerConnection connection;
  // RequestEncryptionKeys asks for the machine id itself, so the real one must be registered for
  // the "keep this machine" rule to apply.
  const wxString here = GetMachineId();
  ASSERT_FALSE(here.empty());
  AddMachine(connection, here, "Here", "key one");
  AddMachine(connection, "M2", "There", "key one");
  AddMachine(connection, "M3", "Third", "key two");
  AddMachine(connection, "M4", "Four", "key three");
  AddMachine(connection, "M5", "Five", "key three");

  MachineKeyMap keys;
  // Counted after the setup, so the check below shows that fetching and merging together take a
  // single request.
  const size_t count = Requests().size();
  ASSERT_EQ(RequestEncryptionKeys(connection, kUser, PasswordBytes(), keys), 0);
  EXPECT_EQ(LastRequest(),
            "GET /client/get_encryption_keys HTTP/1.0 | Authorization: Basic <redacted> | Host: localhost | "
            "Proxy-Connection: Keep-Alive | " +
                UserAgent());
  EXPECT_EQ(Requests().size(), count + 1);
  // The names of a group are joined in the order of their ids.
  const std::string shared = std::string(here.utf8_str()) < "M2" ? "Here" + Separator() + "There"
                                                                 : "There" + Separator() + "Here";
  // The first pair keeps this machine's id even if M2 sorts before it. M4 stands for M4 and M5, as
  // neither is this machine and M4 comes first.
  std::vector<std::pair<std::string, std::string>> expected = {
      {std::string(here.utf8_str()), shared + "=key one"},
      {"M3", "Third=key two"},
      {"M4", "Four" + Separator() + "Five=key three"},
  };
  // This machine's id may sort anywhere among the others, so the list is put into the map's order
  // before comparing.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(keys), expected);
}

// In the first case M2 has an empty key, M3 one that does not decode, M4 four fields, M5 two, and
// M6 a carriage return after its key. M1's last line replaces its first, leaving "Uno" with key
// two. M6 carries the same key, so had its line been accepted, its name would show up joined to
// "Uno".
TEST_F(EncryptionRequestTest, KeyLinesThatCannotBeUsedAreSkipped) {
  const std::string one = std::string(Base64Encode(Bytes("key one")).utf8_str());
  const std::string two = std::string(Base64Encode(Bytes("key two")).utf8_str());
  const struct {
    const char* what;
    // The doubled backslashes put the two characters of an escape into the control command, not a
    // real line break.
    std::string body;  // as the fault writes it
    int32_t result;
    std::vector<std::pair<std::string, std::string>> names;
  } cases[] = {
      {"unusable lines",
       "M1,One," + one + "\\nM2,Two,\\nM3,Three,@@@@\\nM4,Four," + one + ",x\\nM5,Five\\nM6,Six," + two +
           "\\r\\nM1,Uno," + two + "\\n",
       0,
       {{"M1", "Uno=key two"}}},
      {"one line", "M7,Seven," + one, 0, {{"M7", "Seven=key one"}}},
      {"no line", "", 0, {}},
      {"an error text", "ERROR: INVALID PASSWORD", 4, {}},
  };
  ServerConnection connection;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ("ok\n", Control("fault get_encryption_keys body " + c.body + " times 1"));
    // A new map for each case, because the request adds to what the map already holds.
    MachineKeyMap keys;
    EXPECT_EQ(RequestEncryptionKeys(connection, kUser, PasswordBytes(), keys), c.result);
    EXPECT_EQ(Names(keys), c.names);
  }
}

// "k11" starts with "k1" but is longer, and "k2" has the same length but another last byte, so the
// keys cover both steps of the comparison.
TEST(SharedKeys, AGroupKeepsTheCurrentMachineOrItsFirstIdAndOtherKeysStayApart) {
  MachineKeyMap keys = {{"a", {"A", Bytes("k1")}}, {"b", {"B", Bytes("k1")}}, {"c", {"C", Bytes("k1")}},
                        {"d", {"D", Bytes("k11")}}, {"e", {"E", Bytes("k2")}}};
  MergeSharedKeys(keys, "b", ", ");
  // Checked before the lookups below, since operator[] would quietly add an entry for an id that
  // is gone.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys["b"].machineName, "A, B, C");
  EXPECT_EQ(keys["d"].machineName, "D");
  EXPECT_EQ(keys["e"].machineName, "E");
  // No two entries share a key any more, so a second merge changes nothing, even with an unknown
  // current id.
  MergeSharedKeys(keys, "zz", ", ");
  EXPECT_EQ(keys.size(), 3u);
  MachineKeyMap apart = {{"x", {"X", Bytes("k2")}}, {"y", {"Y", Bytes("k2")}}};
  // The current id is not in the group, so x, the first, is kept and y is erased.
  MergeSharedKeys(apart, "nothing", "+");
  ASSERT_EQ(apart.size(), 1u);
  EXPECT_EQ(apart["x"].machineName, "X+Y");
}

// The names of machines that share a key are shown to the user joined by
// this text, so it must have its English words.
TEST(SharedKeys, TheSeparatorHasEnglishWords) {
  testing_support::ScopedBranding branding;
  testing_support::ExpectRealEnglishText(kSharedKeySeparatorText);
}

}  // namespace encryption_request_tests
}  // namespace
