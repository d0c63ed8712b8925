/*
 * Runs bandwidth tests against the fixture's test server and checks them from both ends. On the
 * client side, a sink turns each progress message into a code and value pair, and the collected
 * sequence is compared with the one Expected builds. On the server side, the control dump gives
 * the number of bytes received, and the request list gives the header. The server writes its
 * record once the client has closed, so a test must have the connection's sockets closed before it
 * asks for the record.
 */
#include "backup/protocol/BandwidthTestRequest.h"

#include "backup/protocol/ClientRequest.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/protocol/testing/TestServerFixture.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {
namespace bandwidth_test_tests {

using account_request_testing::TestServerClientTest;
using testing_support::CapturingLog;

// A message as clients see it: its code and the value that code carries.
using Seen = std::pair<int32_t, int64_t>;

// The ended message carries its result in GetValue, the other codes a byte count in GetValue64.
// Widening both to int64_t lets one vector hold the whole sequence.
Seen SeenOf(const PipeMessage& message) {
  return {message.GetCode(),
          message.GetCode() == PipeCode::kBandwidthTestEnded ? message.GetValue() : message.GetValue64()};
}

// Builds the sequence in sending order: Expected(5, true, result) gives seven entries, the start
// with 1048576, five pieces of 65536 and the end with the result.
std::vector<Seen> Expected(int pieces, bool ended, int32_t result = 0) {
  std::vector<Seen> seen{{PipeCode::kBandwidthTestStarted, 1048576}};
  for (int i = 0; i < pieces; ++i) seen.emplace_back(PipeCode::kBandwidthTestProgress, 65536);
  if (ended) seen.emplace_back(PipeCode::kBandwidthTestEnded, result);
  return seen;
}

class BandwidthTestTest : public TestServerClientTest {
 protected:
  PipeMessageSink Collect() {
    // The sink runs on whichever thread runs the test and takes no lock, so seen_ may be read only
    // after that run has ended.
    return [this](std::unique_ptr<PipeMessage> message) { seen_.push_back(SeenOf(*message)); };
  }
  // The server's record of the upload, written when the client has closed.
  std::string BandwidthRecord() {
    // Stays empty if the wait ends without a record, so the caller's comparison fails.
    std::string record;
    testing_support::WaitFor([&] {
      const std::string dump = Control("dump");
      const size_t at = dump.find("record bandwidth ");
      if (at == std::string::npos) return false;
      record = dump.substr(at, dump.find('\n', at) - at);
      return true;
    });
    return record;
  }
  std::vector<std::string> BandwidthRequests() const {
    std::vector<std::string> found;
    for (const std::string& line : Requests())
      if (line.find("/dev/null") != std::string::npos) found.push_back(line.substr(line.find(' ') + 1));
    return found;
  }

  std::vector<Seen> seen_;
};

TEST_F(BandwidthTestTest, TheServerReceivesTheRequestAndExactlyOneMebibyteWithTheProgressClientsSee) {
  CapturingLog log(CapturingLog::kVerbose);
  ServerConnection connection;
  EXPECT_EQ(RunBandwidthTest(connection, Collect()), 0);
  EXPECT_EQ(seen_, Expected(16, true));
  EXPECT_FALSE(connection.clientSocket);
  EXPECT_EQ(BandwidthRecord(), "record bandwidth   1048576 bytes");
  EXPECT_EQ(BandwidthRequests(),
            (std::vector<std::string>{
                "GET /dev/null HTTP/1.1 | Host: localhost | Authorization: Basic <redacted> | Content-Length: 1048576"}));
  const std::vector<std::string> lines = log.LevelledMessages(true);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "V: Starting  bandwidth test."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "V: Bandwidth test finished with code 0x00000000"), lines.end());
  // Even at the verbose level the default password must not reach the log.
  for (const std::string& line : lines) EXPECT_EQ(line.find("R4teTest9Uplink0"), std::string::npos) << line;
}

TEST_F(BandwidthTestTest, TheMessagesReachEveryClientThroughTheBroadcastQueue) {
  BroadcastQueue queue;
  ServerConnection connection;
  EXPECT_EQ(RunBandwidthTest(connection, BroadcastTo(queue)), 0);
  std::vector<Seen> popped;
  // The run has already returned, so the queue holds all 18 messages and the loop ends at the
  // first null.
  while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
    const auto* generic = dynamic_cast<const PipeMessage*>(message.get());
    ASSERT_NE(generic, nullptr);
    popped.push_back(SeenOf(*generic));
  }
  EXPECT_EQ(popped, Expected(16, true));
}

TEST_F(BandwidthTestTest, WithoutASinkTheSameBytesGoAndTheSocketStaysForTheCaller) {
  const std::string payload(1048576, 'z');
  ServerConnection connection;
  EXPECT_EQ(RunBandwidthTestRequest(connection, payload.data(), payload.size(), PipeMessageSink()), 0);
  EXPECT_TRUE(connection.clientSocket);
  // The request alone leaves the socket open, and the server's record appears only after this
  // close.
  connection.CloseSockets(false);
  EXPECT_EQ(BandwidthRecord(), "record bandwidth   1048576 bytes");
}

TEST_F(BandwidthTestTest, TheCredentialComesFromTheSettings) {
  {
    SettingsSection options(kOptionsSection, true);
    ASSERT_TRUE(options.SetString(kBandwidthTestUserSetting, "another"));
    ASSERT_TRUE(options.SetEncryptedString(kBandwidthTestPasswordSetting, "0therPassw0rd123"));
  }
  EXPECT_EQ(GetBandwidthTestUser(), "another");
  EXPECT_EQ(GetBandwidthTestPassword(), "0therPassw0rd123");
  ServerConnection connection;
  // Still 0 although the server refuses the credential: the client reads no answer, so only the
  // server's record shows the refusal.
  EXPECT_EQ(RunBandwidthTest(connection, PipeMessageSink()), 0);
  // The servers' test account is the default one: this upload is refused.
  EXPECT_EQ(BandwidthRecord(), "record bandwidth   1048576 bytes, credential refused");
}

TEST_F(BandwidthTestTest, AStopAfterTheFifthPieceEndsTheRequestWithStopped) {
  int32_t result = 0;
  testing_support::LambdaWorker* self = nullptr;
  testing_support::LambdaWorker worker([&] {
    ServerConnection connection;
    int pieces = 0;
    result = RunBandwidthTest(connection, [&](std::unique_ptr<PipeMessage> message) {
      seen_.push_back(SeenOf(*message));
      // The stop is asked for on the worker's own thread, inside the sink, so it is seen before
      // the sixth piece: 5 x 65536 = 327680 bytes.
      if (message->GetCode() == PipeCode::kBandwidthTestProgress && ++pieces == 5) self->RequestStop();
    });
  });
  // The lambda needs the worker's address, which must be set before Run starts the thread.
  self = &worker;
  ASSERT_EQ(worker.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(worker.Run(), wxTHREAD_NO_ERROR);
  // Joining first makes result and seen_, both written by the worker, ready to read here.
  ASSERT_EQ(worker.Wait(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(result, protocol_result::kResultStopped);
  EXPECT_EQ(seen_, Expected(5, true, protocol_result::kResultStopped));
  EXPECT_EQ(BandwidthRecord(), "record bandwidth   327680 bytes");
}

TEST_F(BandwidthTestTest, ARefusedConnectionSendsNothing) {
  EXPECT_EQ(0, server_->Terminate());
  server_.reset();
  const std::string payload(1048576, 'z');
  ServerConnection connection;
  EXPECT_EQ(RunBandwidthTestRequest(connection, payload.data(), payload.size(), Collect()),
            protocol_result::kResultConnectionFailed);
  EXPECT_TRUE(seen_.empty());
  // The whole test still reports its end, so the ended message is the only one collected over both
  // calls.
  EXPECT_EQ(RunBandwidthTest(connection, Collect()), protocol_result::kResultConnectionFailed);
  EXPECT_EQ(seen_, (std::vector<Seen>{{PipeCode::kBandwidthTestEnded, protocol_result::kResultConnectionFailed}}));
}

TEST_F(BandwidthTestTest, APayloadOfAnotherLengthSendsNothing) {
  const std::string payload(1000, 'z');
  ServerConnection connection;
  EXPECT_EQ(RunBandwidthTestRequest(connection, payload.data(), payload.size(), Collect()),
            static_cast<int32_t>(0x80000002u));
  EXPECT_TRUE(seen_.empty());
  // The server is running here, so an empty list shows that not even the header went out.
  EXPECT_TRUE(BandwidthRequests().empty());
}

}  // namespace bandwidth_test_tests
}  // namespace
