// Lost fragments: with any three of the twelve fragments of every object
// gone from the server, every file still restores byte-exact through the
// service. Fixed patterns (all parity, data shares side by side or spread)
// and, last, three numbers drawn for each object on its own.
#include "backup/reliability/testing/BackupRoad.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {
namespace lost_fragments_tests {

using namespace reliability_testing;

class LostFragmentsTest : public BackupRoadTest {
 protected:
  // Files of sizes around the coder's block (4608 bytes, nine shares) and
  // some of several blocks, below the round's own folder.
  void AddRoundFiles(std::mt19937& random, const std::string& folder) {
    const size_t sizes[] = {1, 8, 511, 4607, 4608, 4609, 9 * 4608, 9 * 4608 + 1, 70000, 250000};
    for (size_t size : sizes)
      WriteTreeFile(folder + "/size " + std::to_string(size) + ".bin", RandomBytes(random, size));
  }
};

TEST_F(LostFragmentsTest, AnyThreeFragmentsOfEveryObjectMayBeLostAndEveryFileStillRestores) {
  const uint32_t seed = SuiteSeed("lost fragments");
  std::mt19937 random(seed);
  ASSERT_NO_FATAL_FAILURE(StartService());
  struct Round {
    const char* name;
    std::string drop;  // the control line
  };
  const std::vector<Round> rounds = {
      {"parity rows", "drop-fragments 9 10 11"},
      {"first data shares", "drop-fragments 0 1 2"},
      {"last data shares", "drop-fragments 6 7 8"},
      {"spread", "drop-fragments 0 4 8"},
      {"data and parity", "drop-fragments 2 9 11"},
      {"drawn per object", "drop-fragments random 3 " + std::to_string(seed)},
  };
  size_t filesRestored = 0;
  std::string figures;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const std::string folder = "round " + std::to_string(i);
    AddRoundFiles(random, folder);
    ASSERT_EQ(RunBackup(), std::optional<uint32_t>(0u)) << rounds[i].name << "\n" << Log();
    const std::string answer = Control(rounds[i].drop);
    ASSERT_EQ(answer.rfind("dropped ", 0), 0u) << answer;
    ASSERT_NE(answer, "dropped 0\n") << rounds[i].name;
    figures += std::string(i ? "; " : "") + rounds[i].name + ": " + answer.substr(0, answer.size() - 1);
    size_t restored = 0;
    const std::vector<std::string> wrong = RestoreAndCompare(restored, folder + "/");
    ASSERT_TRUE(wrong.empty()) << rounds[i].name << " (seed " << seed << "):\n" << Join(wrong) << Log();
    filesRestored += restored;
  }
  WriteSummary("lost fragments", std::to_string(rounds.size()) + " rounds, " + std::to_string(filesRestored) +
                                     " files restored byte-exact (" + figures + "), seed " + std::to_string(seed));
}

}  // namespace lost_fragments_tests
}  // namespace
