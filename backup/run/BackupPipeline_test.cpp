#include "backup/run/BackupPipeline.h"

#include "backup/run/testing/PrepareStageFixture.h"

#include "platform/paths.h"
#include "platform/testing/MachineRoot.h"
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using prepare_testing::Inflate;
using prepare_testing::kMiB;
using prepare_testing::PrepareStageFixture;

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
  // Once three batches wait for a send stage that takes none.
  StopOnceFragmentsOf(3);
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
  EXPECT_EQ(RunPipeline(Recorder()), run_result::kResultLockedFile);
  CloseHandle(holder);
  EXPECT_EQ(m_record.BatchCount(), 2u);
}

TEST_F(BackupPipelineTest, ASendStageThatCannotBeMadeEndsTheRun) {
  AddFile("user", 100);
  EXPECT_EQ(RunPipeline([](BatchQueue&) { return std::unique_ptr<WorkerThread>(); }), run_result::kResultNoThread);
  EXPECT_EQ(m_files.size(), 1u);
}

}  // namespace

namespace {

// A session with a snapshot: volume Q: appears as the directory the test
// gives, with a time and documents of its own.
class SnapshotSession : public VssSession {
 public:
  explicit SnapshotSession(VssWriterInfo info) : m_info(std::move(info)) {}
  std::unique_ptr<VssWriterInfo> GetWriterInfo() const override { return std::make_unique<VssWriterInfo>(m_info); }

 private:
  VssWriterInfo m_info;
};

// With a snapshot, files are read from it and stamped with its time; the
// component files from their own paths; the writers' documents go,
// compressed, with the service's own files.
TEST_F(BackupPipelineTest, WithASnapshotFilesAreReadFromIt) {
  const std::string snapshot = platform::testing::MakeTestDirectory("snapshot");
  ASSERT_TRUE(platform::SetDriveMapping(L'R', snapshot));
  std::filesystem::create_directories(snapshot + "/src");
  std::filesystem::create_directories(snapshot + "/component");
  std::ofstream(snapshot + "/src/user", std::ios::binary) << std::string(300, 's');
  std::ofstream(snapshot + "/component/SAM", std::ios::binary) << std::string(500, 'c');

  WriteServiceFiles("log", "m");
  const wxString user = AddFile("user", 100);
  const wxString sam = AddFile("SAM", 50, 2);
  m_settings.componentFiles[sam] = "R:\\component\\SAM";

  wchar_t volume[MAX_PATH];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"Q:\\", volume, MAX_PATH));
  VssWriterInfo info;
  info.backupComponents = "<BackupComponents/>";
  info.writers = {{"4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f", "<Writer name=\"Registry\"/>"}};
  info.snapshotTime = 0x01dc000012345678;
  info.volumes[volume] = "R:";
  SnapshotSession session(info);
  m_settings.session = &session;

  ASSERT_EQ(RunPipeline(Recorder()), 0);
  ASSERT_EQ(m_record.batches.size(), 2u);
  std::map<std::string, prepare_testing::SentFile> sent;
  for (const auto& file : m_record.batches[0]) sent[std::string(file.path.utf8_str())] = file;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent["Q:\\src\\user"].fileSize, 304);  // the snapshot's 300 bytes, AES-padded
  EXPECT_EQ(sent["Q:\\src\\SAM"].fileSize, 512);
  for (const auto& entry : sent) EXPECT_EQ(entry.second.prepareTime, 0x01dc000012345678u) << entry.first;
  EXPECT_TRUE(m_details.map[sam].flags & history_detail::kSnapshotRead);

  std::vector<std::string> own;
  for (const auto& file : m_record.batches[1]) own.push_back(std::string(file.path.utf8_str()));
  EXPECT_EQ(own, (std::vector<std::string>{"conf.dat", "client.log", "VSS\\BackupComponents.xml",
                                           "VSS\\4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f\\WriterMetadata.xml",
                                           "simple.map"}));
  EXPECT_EQ(Inflate(m_record.batches[1][3].plain), "<Writer name=\"Registry\"/>");
}

}  // namespace
