// The account threads against the project's test server, a real process:
// each runs on its own thread and answers through a connection queue that
// the test drains as the pipe thread would.
#include "backup/service/AccountThreads.h"

#include "backup/protocol/EncryptionRequests.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/KeyList.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/UserKeys.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/WaitFor.h"
#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"
#include "common/transport/LoginTokenResultPipeMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {
namespace account_thread_tests {

using account_request_testing::Bytes;
using account_request_testing::kPassword;
using testing_support::CapturingLog;

// Used as its 32 characters, not as decoded hex: the same text is saved as the key and later
// compared byte for byte.
constexpr const char* kUserKey = "0123456789abcdef0123456789abcdef";

// The length is compared first, so memcmp never reads past the end of a shorter buffer.
bool SameBytes(const MemoryBuffer& buffer, const std::string& text) {
  return buffer.GetDataLen() == text.size() && std::memcmp(buffer.GetData(), text.data(), text.size()) == 0;
}

// Each test gets the servers of the base fixture, the cache settings and one answer queue. Threads
// run one at a time through RunForAnswer, which joins them before it returns, so an answer in the
// queue belongs to the thread just run.
class AccountThreadTest : public data_connection_testing::DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    InitCacheSettings();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the cache settings go while the base fixture is still
    // up.
    ReleaseCacheSettings();
    DataServerTest::TearDown();
  }

  // Runs the thread to its end and gives its one answer (null if none).
  std::unique_ptr<PipeMessageBase> RunForAnswer(std::unique_ptr<WorkerThread> thread) {
    EXPECT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(thread->Run(), wxTHREAD_NO_ERROR);
    // The join comes before the queue is read. Once the thread has ended it can post nothing more,
    // so the first Pop finds its answer if there is one, and the second proves that no other
    // followed.
    thread->Wait();
    std::unique_ptr<ConnectionMessage> posted = m_answers.Pop();
    EXPECT_FALSE(m_answers.Pop()) << "one answer only";
    return posted ? std::move(posted->message) : nullptr;
  }
  // Goes through the same message that a client would send. Null means no answer or one of another
  // class; a refused sign-in still gives a message, so callers must check its result as well.
  std::unique_ptr<LoginResultPipeMessage> SignIn(const std::string& user, const std::string& password,
                                                 bool setup = false) {
    std::unique_ptr<PipeMessageBase> answer = RunForAnswer(std::make_unique<LoginThread>(
        LoginPipeMessage(wxString::FromUTF8(user.c_str()), Bytes(password), setup, wxString()), ReplyTo(),
        std::vector<wxString>()));
    if (!answer || answer->GetClassId() != PipeClassId::kLoginResult) return nullptr;
    // The class id was checked above, which makes the downcast valid. The release hands ownership
    // over, so the message is deleted only once.
    return std::unique_ptr<LoginResultPipeMessage>(static_cast<LoginResultPipeMessage*>(answer.release()));
  }
  // An empty key is enough here, as the test takes the messages straight from the queue and never
  // looks a connection up.
  PipeReplyTo ReplyTo() { return PipeReplyTo(m_answers, PipeConnectionKey{}); }
  // What the servers keep as this machine's encryption type.
  void ServersSay(int32_t type) {
    ServerConnection connection;
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // end the test too.
    ASSERT_EQ(RequestSetMachineEncryption(connection, "7 alice", Bytes(kPassword), GetMachineId(), type, nullptr,
                                          wxString()),
              0);
  }

  // The threads hold a pointer to this queue through PipeReplyTo, so it must outlive them; the
  // join in RunForAnswer sees to that.
  BlockingQueue<ConnectionMessage> m_answers;
};

TEST_F(AccountThreadTest, ASignInAnswersTheQuotaStoresTheAccountAndAWrongPasswordGetsTheServersCode) {
  std::unique_ptr<LoginResultPipeMessage> answer = SignIn("alice", kPassword);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetResult(), 0);
  EXPECT_EQ(answer->GetQuota(), 100000);
  SettingsSection cache("cache", false);
  // The answer carries the servers' number, while the cache keeps it times 1024: 100000 becomes
  // 102400000.
  EXPECT_EQ(cache.GetInt64("quota", 0), 100000 * 1024);
  // The default of -1 is no multiple of 1024, so a missing entry cannot pass for a stored one.
  EXPECT_EQ(cache.GetInt64("quotaused", -1), answer->GetQuotaUsed() * 1024);
  EXPECT_EQ(GetAccountUserName(), "alice");
  EXPECT_TRUE(SameBytes(GetAccountPassword(), kPassword));

  answer = SignIn("bob", "wrong");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetResult(), 4);
  EXPECT_EQ(answer->GetQuota(), 0);
  EXPECT_EQ(GetAccountUserName(), "alice") << "a refused sign-in stores nothing";
}

TEST_F(AccountThreadTest, AnEmptyPasswordForTheStoredUserSignsInWithTheStoredOne) {
  // The account is stored directly, without a sign-in, so the stored password is the only one the
  // thread can succeed with.
  SetAccountUserName("alice");
  SetAccountPasswordBytes(Bytes(kPassword));
  std::unique_ptr<LoginResultPipeMessage> answer = SignIn("alice", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetResult(), 0);
  // Not for another user, and not in the setup.
  answer = SignIn("bob", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetResult(), 4);
}

TEST_F(AccountThreadTest, ServersThatSayOwnKeyMakeTheLocalTypeAesAndAMissingKeyIsFlagged) {
  // The local type starts at 0, so the 17 expected below can only come from the sign-in.
  SetEncryptionType(0);
  ASSERT_NO_FATAL_FAILURE(ServersSay(1));
  CapturingLog log;
  std::unique_ptr<LoginResultPipeMessage> answer = SignIn("alice", kPassword);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetResult(), 0);
  // The answer's type field also carries the flag for the missing key, hence the unsigned
  // comparison with both combined. The stored type checked next is the plain 17.
  EXPECT_EQ(static_cast<uint32_t>(answer->GetEncryptionType()), 17u | LoginResultPipeMessage::kUserKeyMissing);
  EXPECT_EQ(GetEncryptionType(), 17);
  EXPECT_TRUE(log.Contains("User encryption set, but key is missing."));
}

TEST_F(AccountThreadTest, ServersThatSayBuiltInKeyKeepTheUserKeyAmongTheLegacyKeysWithAWarning) {
  SetEncryptionType(17);
  ASSERT_TRUE(SaveUserKey(Bytes(kUserKey)));
  // One key is already in the legacy list, to show that the user key is added to the list and does
  // not replace it.
  KeyList older;
  older.Add(Bytes("an older key"));
  ASSERT_TRUE(SaveLegacyKeys(older));
  ASSERT_NO_FATAL_FAILURE(ServersSay(0));
  CapturingLog log;
  std::unique_ptr<LoginResultPipeMessage> answer = SignIn("alice", kPassword);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetResult(), 0);
  EXPECT_EQ(answer->GetEncryptionType(), 0);
  EXPECT_FALSE(LoadUserKey(false, nullptr, nullptr, nullptr));
  EXPECT_TRUE(log.Contains("Server asked to drop the user encryption key; it is kept among the legacy keys."));
  KeyList kept;
  ASSERT_TRUE(ParseKeyList(GetAccountUserInfoSection().GetEncryptedBinary("legacy_keys", MemoryBuffer(0)), kept));
  // The order counts too: the older key stays first and the dropped user key is appended.
  ASSERT_EQ(kept.GetCount(), 2u);
  EXPECT_TRUE(SameBytes(kept[0], "an older key"));
  EXPECT_TRUE(SameBytes(kept[1], kUserKey));

  // A second such answer adds nothing twice.
  ASSERT_TRUE(SaveUserKey(Bytes(kUserKey)));
  // The key and the type are put back so that the second sign-in has the same key to drop; it is
  // in the list already, so the count stays 2.
  SetEncryptionType(17);
  answer = SignIn("alice", kPassword);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(ParseKeyList(GetAccountUserInfoSection().GetEncryptedBinary("legacy_keys", MemoryBuffer(0)), kept));
  EXPECT_EQ(kept.GetCount(), 2u);
}

TEST_F(AccountThreadTest, TheLoginLinkComesForTheStoredAccountAndARefusedPasswordIsForgotten) {
  SetAccountUserName("alice");
  SetAccountPasswordBytes(Bytes(kPassword));
  std::unique_ptr<PipeMessageBase> answer = RunForAnswer(std::make_unique<RequestLoginTokenThread>(ReplyTo()));
  ASSERT_TRUE(answer && answer->GetClassId() == PipeClassId::kLoginTokenResult);
  auto* token = static_cast<LoginTokenResultPipeMessage*>(answer.get());
  EXPECT_EQ(token->GetResult(), 0);
  EXPECT_EQ(token->GetLink(), "https://login.example/alice?a=1&b=2");

  SetAccountPasswordBytes(Bytes("wrong"));
  // Assigning the new answer destroys the message that token points to, so token must be set again
  // before its next use.
  answer = RunForAnswer(std::make_unique<RequestLoginTokenThread>(ReplyTo()));
  ASSERT_TRUE(answer && answer->GetClassId() == PipeClassId::kLoginTokenResult);
  token = static_cast<LoginTokenResultPipeMessage*>(answer.get());
  EXPECT_EQ(token->GetResult(), 4);
  EXPECT_EQ(token->GetLink(), "");
  // The refusal, result 4, empties the stored password, so the wrong one is not there for a later
  // request.
  EXPECT_EQ(GetAccountPassword().GetDataLen(), 0u);
}

TEST_F(AccountThreadTest, TheMachineListAnswersWithTheAccountsMachinesOrNoneOnFailure) {
  // This asserts only that an answer came, not that the sign-in succeeded.
  ASSERT_TRUE(SignIn("alice", kPassword));
  std::unique_ptr<PipeMessageBase> answer =
      RunForAnswer(std::make_unique<GetMachinesThread>(GetMachinesPipeMessage("alice", kPassword), ReplyTo()));
  ASSERT_TRUE(answer && answer->GetClassId() == PipeClassId::kGetMachinesResult);
  auto* machines = static_cast<GetMachinesResultPipeMessage*>(answer.get());
  EXPECT_EQ(machines->GetResult(), 0);
  ASSERT_EQ(machines->GetMachines().size(), 1u);
  EXPECT_EQ(machines->GetMachines()[0].machineId, GetMachineId());

  CapturingLog log;
  // The sign-in above stored the right password, yet this request is refused: the thread uses the
  // credentials of the message, not the stored ones.
  answer = RunForAnswer(std::make_unique<GetMachinesThread>(GetMachinesPipeMessage("alice", "wrong"), ReplyTo()));
  ASSERT_TRUE(answer && answer->GetClassId() == PipeClassId::kGetMachinesResult);
  machines = static_cast<GetMachinesResultPipeMessage*>(answer.get());
  EXPECT_EQ(machines->GetResult(), 4);
  EXPECT_TRUE(machines->GetMachines().empty());
  // The log gives the result 4 as eight hex digits.
  EXPECT_TRUE(log.Contains("Server didn't properly respond to get machines request: 0x00000004"));
}

TEST_F(AccountThreadTest, TheEncryptionSettingClearsItsPendingFlagsOnlyWhenTheServersTookIt) {
  SetAccountUserName("alice");
  SetAccountPasswordBytes(Bytes("wrong"));
  SetEncryptionType(17);
  SetSetEncrypt(true);
  SetEscrow(true);
  // This thread has no PipeReplyTo and so posts nothing. RunForAnswer serves to run and join it,
  // and null is the expected outcome.
  EXPECT_FALSE(RunForAnswer(std::make_unique<SetEncryptionThread>()));
  EXPECT_TRUE(GetSetEncrypt());
  EXPECT_TRUE(GetEscrow());

  // Both flags are still set from the refused attempt, so this run shows that they are cleared
  // once the servers accept.
  SetAccountPasswordBytes(Bytes(kPassword));
  EXPECT_FALSE(RunForAnswer(std::make_unique<SetEncryptionThread>()));
  EXPECT_FALSE(GetSetEncrypt());
  EXPECT_FALSE(GetEscrow());
}

}  // namespace account_thread_tests
}  // namespace
