/*
 * Runs ProbeServers against the test server, once reachable and once shut down, and checks the
 * recorded requests and the time left in the connection.
 */
#include "backup/protocol/ServerProbe.h"

#include "backup/protocol/testing/TestServerFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace server_probe_tests {

using account_request_testing::TestServerClientTest;

using ServerProbeTest = TestServerClientTest;

TEST_F(ServerProbeTest, TwoHeadsOfAMissingPageOnOneConnectionAndTheSecondTimed) {
  ServerConnection connection;
  // -1 stands for "not measured", so any value from 0 up proves a measurement.
  EXPECT_EQ(connection.probeTime, -1);
  ProbeServers(connection);
  EXPECT_GE(connection.probeTime, 0);
  const std::string line = "HEAD /404.html HTTP/1.0 | Host: localhost | Proxy-Connection: Keep-Alive | " + UserAgent();
  // The same "client#1" twice shows that the second request reused the first one's connection.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"client#1 " + line, "client#1 " + line}));
}

TEST_F(ServerProbeTest, AnUnreachableHostStillGivesTheTimeOfTheFailure) {
  // Read before the reset, which destroys the server object.
  const int port = server_->ClientPort();
  EXPECT_EQ(0, server_->Terminate());
  server_.reset();
  ServerConnection connection;
  ASSERT_EQ(connection.clientPort, port);
  ProbeServers(connection);
  EXPECT_GE(connection.probeTime, 0);
}

}  // namespace server_probe_tests
}  // namespace
