#include "backup/service/LoadCalculator.h"

#include "common/testing/WaitFor.h"
#include "platform/pdh.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LoadCalculator, ReadsHundredUntilAMinuteOfSamplesThenTheirMean) {
  LoadCalculator load(LoadCalculator::kDoNotStart);
  EXPECT_EQ(0.0, load.GetLoadAverage()) << "before any sample";
  for (int i = 0; i < 59; ++i) {
    load.AddSample(10.0);
    ASSERT_EQ(100.0, load.GetLoadAverage()) << "sample " << i + 1;
  }
  load.AddSample(70.0);
  EXPECT_DOUBLE_EQ((59 * 10.0 + 70.0) / 60, load.GetLoadAverage());
  // The oldest readings leave as new ones come: only the last 60 count.
  for (int i = 0; i < 59; ++i) load.AddSample(40.0);
  EXPECT_DOUBLE_EQ((70.0 + 59 * 40.0) / 60, load.GetLoadAverage());
  load.AddSample(40.0);
  EXPECT_DOUBLE_EQ(40.0, load.GetLoadAverage());
}

// The thread samples the processor counter of the machine's /proc/stat,
// here a fixture in the test's machine root: its first sample (the counter
// has no difference yet, so 0) already makes the average read 100.
TEST(LoadCalculator, ThreadSamplesTheProcessorCounterAndStopsAtOnce) {
  const std::string stat = platform::testing::MakeTestDirectory("proc") + "/stat";
  platform::testing::WriteFileBytes(stat, "cpu  100 0 100 1000 0 0 0 0 0 0\n");
  platform::SetProcStatFileForTesting(stat);
  {
    LoadCalculator load;
    EXPECT_TRUE(load.IsAlive());
    EXPECT_TRUE(testing_support::WaitFor([&] { return load.GetLoadAverage() == 100.0; }));
  }  // the destructor stops the thread within its one-second wait
  platform::SetProcStatFileForTesting("");
}

}  // namespace
