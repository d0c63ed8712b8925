// What the tests of the prepare stage and the pipeline share: the encoders'
// machine (source drive Q:, temporary directory on T:) with the data
// directory Q:\data (state database, manifest, program log) and the
// configuration directory Q:\config (a real conf.dat), source files with
// their file states and history details, and a send stage that takes the
// batches and records what it got.
#pragma once

#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/testing/EncoderFixture.h"
#include "backup/run/BackupPipeline.h"
#include "backup/run/BatchQueue.h"
#include "backup/run/RunDetails.h"
#include "backup/run/RunFileLists.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/state/FileStateStore.h"
#include "common/state/StateDatabase.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>
#include <wx/zstream.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace prepare_testing {

constexpr int64_t kMiB = 1024 * 1024;

// The bytes a zlib stream holds.
inline std::string Inflate(const std::string& compressed) {
  wxMemoryInputStream in(compressed.data(), compressed.size());
  wxZlibInputStream zlib(in, wxZLIB_ZLIB);
  std::string out;
  char buffer[4096];
  for (;;) {
    const size_t got = zlib.Read(buffer, sizeof buffer).LastRead();
    if (got == 0) break;
    out.append(buffer, got);
  }
  return out;
}

// One file as the send stage received it.
struct SentFile {
  wxString path;
  int64_t fileSize = 0;   // as recorded: the encoded size, padded by a cipher
  int64_t patchSize = 0;  // the encoded data: the whole file, or the patch
  uint64_t prepareTime = 0;
  std::string plain;     // the decoded content of an internal file
  const HistoryDetail* detail = nullptr;  // the record the file carries
};

// What a recording send stage saw, kept by the test past the stage's end.
struct SendRecord {
  std::mutex lock;
  std::vector<std::vector<SentFile>> batches;
  std::atomic<int> popped{0};
  size_t BatchCount() {
    std::lock_guard<std::mutex> guard(lock);
    return batches.size();
  }
};

// A send stage that pops batches until the empty one and records them.
// With a failure code it ends with that code after `failAfter` batches; a
// held stage waits for its stop request before it takes any batch.
class RecordingSendStage : public WorkerThread {
 public:
  // The encoded data of a file without cipher, of the given length.
  typedef std::function<std::string(const EncodedFile&, int64_t)> Decoder;

  RecordingSendStage(BatchQueue& queue, SendRecord& record, Decoder decode, int32_t failCode = 0, int failAfter = 0,
                     bool held = false)
      : m_queue(queue),
        m_record(record),
        m_decode(std::move(decode)),
        m_failCode(failCode),
        m_failAfter(failAfter),
        m_held(held) {}
  ~RecordingSendStage() override {
    if (IsAlive()) Delete();
  }

 protected:
  ExitCode Entry() override {
    if (m_held) {
      while (InterruptibleSleep(50)) {
      }
      return ExitCodeOfResult(-9);
    }
    for (int taken = 0;; ++taken) {
      if (m_failCode != 0 && taken >= m_failAfter) return ExitCodeOfResult(m_failCode);
      EncodedFileBatch batch = m_queue.Pop();
      if (batch.empty()) return ExitCodeOfResult(TestDestroy() ? -9 : 0);
      ++m_record.popped;
      std::vector<SentFile> files;
      for (const auto& file : batch) {
        SentFile sent;
        sent.path = file->GetPath();
        sent.fileSize = file->GetPatchInfo().GetFileSize();
        sent.patchSize = file->GetPatchInfo().GetPatchSize();
        sent.prepareTime = file->GetPrepareTime();
        sent.detail = file->GetDetail();
        if (IsInternalFile(sent.path)) sent.plain = m_decode(*file, file->GetPatchInfo().GetPatchSize());
        files.push_back(sent);
      }
      std::lock_guard<std::mutex> guard(m_record.lock);
      m_record.batches.push_back(files);
    }
  }

 private:
  BatchQueue& m_queue;
  SendRecord& m_record;
  Decoder m_decode;
  int32_t m_failCode;
  int m_failAfter;
  bool m_held;
};

class PrepareStageFixture : public encoding_testing::EncoderFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EncoderFixture::SetUp());
    std::filesystem::create_directories(m_q + "/data");
    std::filesystem::create_directories(m_q + "/config");
    std::filesystem::create_directories(m_q + "/src");
    {
      RegistryKey root(GetMachineRegistryPath());
      ASSERT_TRUE(root.Create());
      ASSERT_TRUE(root.SetStringValue(GetDataPathValueName(), "Q:\\data"));
      ASSERT_TRUE(root.SetStringValue(GetConfigPathValueName(), "Q:\\config"));
    }
    ForgetDirectoriesForTesting();
    // The options are the encoders' fixture's.
    InitSchedulingSettings();
    InitStateSettings(false);
    InitAccountSettings();
    ASSERT_TRUE(PrepareStateDatabase());
    {
      ConfigurationStore configuration(false);
      ASSERT_TRUE(configuration.Save());
    }
    ASSERT_TRUE(std::filesystem::exists(m_q + "/config/conf.dat"));
    m_settings.aes = &m_aes;
  }
  void TearDown() override {
    ReleaseAccountSettings();
    ReleaseStateSettings();
    ReleaseSchedulingSettings();
    EncoderFixture::TearDown();
  }

  // A source file of the size on Q:\src, to send (state 0), with its detail
  // record; its Windows path.
  wxString AddFile(const std::string& name, int64_t size, unsigned seed = 1,
                   int32_t state = FileStateStore::kStateToSend) {
    const std::string bytes = encoding_testing::RandomData(static_cast<size_t>(size), seed);
    std::ofstream(m_q + "/src/" + name, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const wxString path = wxString::FromUTF8("Q:\\src\\" + name);
    EXPECT_TRUE(m_states.SetFileState(path, state));
    AddToRun(path, size).fileSize = size;
    return path;
  }

  // The file's entry in the prepare list and its detail record (all zero),
  // which name it by the run's file set as the classification's do.
  HistoryDetail& AddToRun(const wxString& path, int64_t size) {
    const uint32_t index = static_cast<uint32_t>(m_paths.Insert(path).first);
    m_files.UsePaths(m_paths);
    m_details.map.UseNames(m_paths);
    m_files.Add(size, index);
    HistoryDetail& detail = m_details.map.AddAt(index);
    detail = HistoryDetail();
    return detail;
  }

  // Writes the program log and the backup-set map the run sends last.
  void WriteServiceFiles(const std::string& log, const std::string& setMap) {
    std::string logPath;
    ASSERT_TRUE(platform::WindowsPathToLinux(GetDataFilePath(kDataProgramLog).ToStdWstring(), logPath));
    std::ofstream(logPath, std::ios::binary | std::ios::trunc)
        .write(log.data(), static_cast<std::streamsize>(log.size()));
    std::ofstream(m_q + "/data/simple.map", std::ios::binary)
        .write(setMap.data(), static_cast<std::streamsize>(setMap.size()));
  }

  SendStageFactory Recorder(int32_t failCode = 0, int failAfter = 0, bool held = false) {
    return [this, failCode, failAfter, held](BatchQueue& queue) -> std::unique_ptr<WorkerThread> {
      auto stage = std::make_unique<RecordingSendStage>(
          queue, m_record, [](const EncodedFile& file, int64_t length) { return Decode(file, length); }, failCode,
          failAfter, held);
      if (stage->Create() != wxTHREAD_NO_ERROR) return nullptr;
      return stage;
    };
  }

  int32_t RunPipeline(const SendStageFactory& factory, HANDLE stopEvent = nullptr) {
    return RunBackupPipeline(stopEvent, m_files, m_details, m_settings, factory);
  }

  // Runs the stages with a send stage that takes nothing, stops the run
  // once `files` files' fragment files are there, and expects -9, nothing
  // taken, files left unprepared and no fragment file left behind.
  void StopOnceFragmentsOf(size_t files) {
    int32_t result = 0;
    testing_support::LambdaWorker run([&] { result = RunPipeline(Recorder(0, 0, true)); });
    ASSERT_EQ(run.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(run.Run(), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return OpenTempFiles() >= files * EncodedFile::kFragmentCount; }, std::chrono::seconds(120)));
    ASSERT_EQ(run.Delete(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(result, foundation_result::kResultStopped);
    EXPECT_EQ(m_record.popped, 0);
    EXPECT_FALSE(m_files.empty());
    EXPECT_EQ(OpenTempFiles(), 0u);
  }

  // The paths of every batch, in order.
  std::vector<std::vector<std::string>> BatchPaths() {
    std::lock_guard<std::mutex> guard(m_record.lock);
    std::vector<std::vector<std::string>> out;
    for (const auto& batch : m_record.batches) {
      out.emplace_back();
      for (const auto& file : batch) out.back().push_back(std::string(file.path.utf8_str()));
    }
    return out;
  }

  FileStateStore m_states;
  // The run's file set, which the list and the details name their files by.
  RunFileSet m_paths;
  PrepareList m_files;
  RunDetails m_details;
  PrepareStageSettings m_settings;
  SendRecord m_record;
};

}  // namespace prepare_testing
