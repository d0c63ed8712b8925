#include "backup/service/BackupPipeline.h"

#include "backup/service/testing/PrepareStageFixture.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"

#include <gtest/gtest.h>

namespace {

using prepare_testing::kMiB;
using prepare_testing::PrepareStageFixture;
using testing_support::LambdaWorker;
using testing_support::WaitFor;

constexpr int32_t kReceiveFailed = static_cast<int32_t>(0x80000003u);

class BackupPipelineTest : public PrepareStageFixture {
 protected:
  // Files of 12 MiB: each is a batch of its own.
  void AddBatchSizedFiles(int count) {
    for (int i = 0; i < count; ++i) AddFile("big" + std::to_string(i), 12 * kMiB, static_cast<unsigned>(i));
  }
};

// The run's stop ends both stages; the batches still queued go with their
// fragment files (the fixture checks that none is left).
TEST_F(BackupPipelineTest, AStopOfTheRunEndsBothStagesWithMinus9) {
  WriteServiceFiles("log", "m");
  AddBatchSizedFiles(6);
  int32_t result = 0;
  LambdaWorker run([&] { result = RunPipeline(Recorder(0, 0, true)); });
  ASSERT_EQ(run.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(run.Run(), wxTHREAD_NO_ERROR);
  // Three batches wait for a send stage that takes none.
  ASSERT_TRUE(WaitFor([&] { return OpenTempFiles() >= 3 * EncodedFile::kFragmentCount; },
                      std::chrono::seconds(120)));
  ASSERT_EQ(run.Delete(), wxTHREAD_NO_ERROR);
  EXPECT_EQ(result, pipeline_result::kStopped);
  EXPECT_EQ(m_record.popped, 0);
  EXPECT_FALSE(m_files.empty());
  EXPECT_EQ(OpenTempFiles(), 0u);
}

// A failed send stage stops the prepare stage, and its code is the run's.
TEST_F(BackupPipelineTest, ASendFailureStopsThePrepareStage) {
  struct Case {
    int failAfter;
  };
  for (const Case c : {Case{0}, Case{1}}) {
    SCOPED_TRACE(c.failAfter);
    m_files.clear();
    m_record.batches.clear();
    WriteServiceFiles("log", "m");
    AddBatchSizedFiles(6);
    EXPECT_EQ(RunPipeline(Recorder(kReceiveFailed, c.failAfter)), kReceiveFailed);
    EXPECT_EQ(m_record.BatchCount(), static_cast<size_t>(c.failAfter));
    // At most three batches wait and one is made beside them: the last
    // files were never prepared.
    EXPECT_GE(m_files.size(), 1u);
    EXPECT_EQ(OpenTempFiles(), 0u);
  }
}

// Without failures the prepare stage's result is the run's.
TEST_F(BackupPipelineTest, ThePrepareResultStandsWhenTheSendStageSucceeds) {
  WriteServiceFiles("log", "m");
  const wxString locked = AddFile("locked", 100);
  AddFile("free", 100, 2);
  HANDLE holder = CreateFileW(locked.wc_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RunPipeline(Recorder()), prepare_result::kLockedFile);
  CloseHandle(holder);
  EXPECT_EQ(m_record.BatchCount(), 2u);
}

TEST_F(BackupPipelineTest, ASendStageThatCannotBeMadeEndsTheRun) {
  AddFile("user", 100);
  EXPECT_EQ(RunPipeline([](BatchQueue&) { return std::unique_ptr<WorkerThread>(); }), pipeline_result::kNoThread);
  EXPECT_EQ(m_files.size(), 1u);
}

}  // namespace
