// Server faults scripted through the test server: each case sets its
// faults, runs a backup (or a restore) through the service, and checks the
// run's result, the retries the server saw, that the client recorded
// nothing the server did not take, and that the next clean run catches up
// (the server holds the tree, both manifests' hashes are equal, a restore
// of every file is byte-exact).
#include "backup/reliability/testing/BackupRoad.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace server_faults_tests {

using namespace reliability_testing;

// A case: the fault lines, the result the run must end with, and a line
// of the request log that must appear at least `seen` times in the run
// (the retries), or none.
struct FaultCase {
  const char* name;
  std::vector<std::string> faults;
  uint32_t result;
  const char* retried;  // a text of the request log, or nullptr
  size_t seen;
};

class ServerFaultsTest : public BackupRoadTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BackupRoadTest::SetUp());
    std::mt19937 random(seed_);
    random_ = random;
    MakeTree(random_, 8);
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
    ASSERT_NO_FATAL_FAILURE(WaitForMonitor());
  }

  // Runs the case over a change of the tree, then the clean run.
  void RunCase(const FaultCase& c) {
    SCOPED_TRACE(c.name);
    ChangeTree(random_);
    const size_t before = c.retried ? CountIn(RequestLogText(), c.retried) : 0;
    for (const std::string& fault : c.faults) ASSERT_EQ(Control("fault " + fault), "ok\n") << fault;
    const std::optional<uint32_t> result = RunBackup();
    ASSERT_TRUE(result.has_value()) << "the run did not end\n" << Log();
    EXPECT_EQ(*result, c.result) << Log();
    if (c.retried) {
      EXPECT_GE(CountIn(RequestLogText(), c.retried) - before, c.seen) << RequestLogText();
    }
    ASSERT_EQ(Control("clear-faults"), "ok\n");
    const std::vector<std::string> unheld = ClientRecordsOnlyWhatTheServerHolds();
    EXPECT_TRUE(unheld.empty()) << "recorded without the server:\n" << Join(unheld);
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << "the clean run after the fault\n" << Log();
    const std::vector<std::string> missing = ServerHoldsTheTree();
    EXPECT_TRUE(missing.empty()) << Join(missing);
    EXPECT_EQ(ClientHash(), ServerManifest().hash);
    ++cases_;
  }

  uint32_t seed_ = SuiteSeed("server faults");
  std::mt19937 random_;
  int cases_ = 0;
};

TEST_F(ServerFaultsTest, EveryBackupFaultEndsWithItsResultAndTheNextCleanRunCatchesUp) {
  // Codes of the run's end: 0 success; 0x80000006 the servers unavailable
  // (an HTTP step of the run failed).
  const std::vector<FaultCase> cases = {
      // The reply connection lost in the middle: the batch goes again at
      // once, and the run ends well.
      {"dropped connection mid-reply", {"backup close-mid-reply times 1"}, 0, " backup", 2},
      // The connection closed halfway through an object.
      {"dropped connection mid-object", {"backup close-mid-object times 1"}, 0, " backup", 2},
      {"split replies", {"backup split 7", "protocol_version split 3", "manifest_hash2 split 5"}, 0, nullptr, 0},
      {"delayed acknowledgements", {"backup delay-acks 150"}, 0, nullptr, 0},
      // The servers busy at the manifest's hash: retried after 5 s.
      {"busy at the manifest hash", {"manifest_hash2 reply ERROR:11 times 1"}, 0, "manifest_hash2", 2},
      // The servers busy with the batch: retried after 30 s.
      {"busy with the batch", {"backup reply ERROR:11 times 1"}, 0, " backup", 2},
      // A commit that failed: the batch is retried.
      {"failed commit", {"DONE reply ERROR:11:commit failed times 1"}, 0, " backup", 2},
      // The servers unavailable before anything is sent: the run ends
      // with nothing recorded.
      {"503 at the configuration", {"get_config status 503"}, 0x80000006u, "get_config", 1},
      {"503 at the machine's information", {"machine_get_info status 503"}, 0x80000006u, "machine_get_info", 1},
      // A server that refuses to negotiate is spoken to in the oldest
      // forms on a plain connection: the run still ends well.
      {"refused negotiation", {"protocol_version reply ERROR:9"}, 0, "protocol_version", 1},
  };
  for (const FaultCase& c : cases) ASSERT_NO_FATAL_FAILURE(RunCase(c));

  // A refused path: the rest of the batch is sent, the refused file is
  // neither on the server nor recorded, the run ends with the servers' code
  // 5 (a file it selected did not go), and the clean run sends it.
  {
    SCOPED_TRACE("refused path");
    ChangeTree(random_);
    const std::string refused = tree_.begin()->first;
    WriteTreeFile(refused, RandomBytes(random_, 1000 + random_() % 5000));
    ASSERT_EQ(Control("fault backup refuse-path " + ManifestPath(refused)), "ok\n");
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(5u)) << Log();
    ASSERT_EQ(Control("clear-faults"), "ok\n");
    const std::vector<std::string> unheld = ClientRecordsOnlyWhatTheServerHolds();
    EXPECT_TRUE(unheld.empty()) << Join(unheld);
    const std::vector<std::string> missing = ServerHoldsTheTree();
    ASSERT_EQ(missing.size(), 1u) << Join(missing);
    EXPECT_EQ(missing[0].rfind(refused + ":", 0), 0u) << missing[0];
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
    EXPECT_TRUE(ServerHoldsTheTree().empty()) << Join(ServerHoldsTheTree());
    EXPECT_EQ(ClientHash(), ServerManifest().hash);
    ++cases_;
  }
  size_t restored = 0;
  const std::vector<std::string> wrong = RestoreAndCompare(restored);
  EXPECT_TRUE(wrong.empty()) << Join(wrong);
  WriteSummary("backup faults", std::to_string(cases_) + " cases, every one caught up by the next clean run, " +
                                    std::to_string(restored) + " files restored byte-exact, seed " +
                                    std::to_string(seed_));
}

TEST_F(ServerFaultsTest, EveryRestoreFaultIsRetriedAndTheFilesComeBackExact) {
  struct RestoreCase {
    const char* name;
    std::vector<std::string> faults;
  };
  const std::vector<RestoreCase> cases = {
      {"dropped connection mid-reply", {"restore close-mid-reply times 1"}},
      {"busy", {"restore reply ERROR:11 times 1"}},
      // Each piece waits 30 ms: pieces of 4 KiB keep the case short.
      {"split replies", {"restore split 4096"}},
      {"keep-alive lines", {"restore keepalive 2"}},
      {"refused negotiation once", {"protocol_version reply ERROR:9 times 1"}},
  };
  // The marker the set-up left goes to the server too.
  ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << Log();
  ASSERT_TRUE(ServerHoldsTheTree().empty()) << Join(ServerHoldsTheTree());
  int checked = 0;
  size_t files = 0;
  for (const RestoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& fault : c.faults) ASSERT_EQ(Control("fault " + fault), "ok\n") << fault;
    size_t restored = 0;
    const std::vector<std::string> wrong = RestoreAndCompare(restored);
    EXPECT_TRUE(wrong.empty()) << Join(wrong) << Log();
    ASSERT_EQ(Control("clear-faults"), "ok\n");
    files += restored;
    ++checked;
  }
  WriteSummary("restore faults", std::to_string(checked) + " cases, " + std::to_string(files) +
                                     " files restored byte-exact, seed " + std::to_string(seed_));
}

}  // namespace server_faults_tests
}  // namespace
