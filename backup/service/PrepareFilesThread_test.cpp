#include "backup/service/PrepareFilesThread.h"

#include "backup/changes/FilterDevice.h"
#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/service/testing/PrepareStageFixture.h"
#include "common/foundation/VolumeTable.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ChangeJournal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using prepare_testing::Inflate;
using prepare_testing::kMiB;
using prepare_testing::PrepareStageFixture;
using testing_support::CapturingLog;

std::string ReadLinux(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PrepareFilesThreadTest : public PrepareStageFixture {
 protected:
  // The sizes of the user files of each batch (KiB), the service's own
  // files as their names.
  std::vector<std::vector<std::string>> BatchShapes() {
    std::lock_guard<std::mutex> guard(m_record.lock);
    std::vector<std::vector<std::string>> shapes;
    for (const auto& batch : m_record.batches) {
      shapes.emplace_back();
      for (const auto& file : batch) {
        shapes.back().push_back(IsInternalFile(file.path) ? std::string(file.path.utf8_str())
                                                          : std::to_string(file.fileSize / 1024));
      }
    }
    return shapes;
  }
};

const std::vector<std::string> kServiceFiles = {"conf.dat", "client.log", "simple.map"};

// Each batch starts with the largest file that fits 20 MiB and takes the
// largest that fits what is left; larger files go alone after them; the
// service's own files end the run.
TEST_F(PrepareFilesThreadTest, FillsBatchesLargestFirstWithinTheBudget) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizesKiB;
    std::vector<std::vector<std::string>> expected;
  };
  const std::string m15 = std::to_string(15 * 1024), m10 = std::to_string(10 * 1024), m6 = std::to_string(6 * 1024),
                    m4 = std::to_string(4 * 1024), m50 = std::to_string(50 * 1024), m3 = std::to_string(3 * 1024);
  const Case cases[] = {
      {"four", {15 * 1024, 10 * 1024, 6 * 1024, 4 * 1024}, {{m15, m4}, {m10, m6}, kServiceFiles}},
      {"big", {3 * 1024, 50 * 1024, 15 * 1024}, {{m15, m3}, {m50}, kServiceFiles}},
  };
  WriteServiceFiles("log", "CATEGORIES\n\nFILES\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_record.batches.clear();
    int n = 0;
    for (int64_t size : c.sizesKiB) {
      AddFile(std::string(c.name) + std::to_string(n), size * 1024, static_cast<unsigned>(n));
      ++n;
    }
    EXPECT_EQ(RunPipeline(Recorder()), 0);
    EXPECT_EQ(BatchShapes(), c.expected);
    EXPECT_TRUE(m_files.empty());
  }
}

TEST_F(PrepareFilesThreadTest, AtMostFiveHundredFilesGoInABatch) {
  WriteServiceFiles("log", "CATEGORIES\n\nFILES\n");
  for (int i = 0; i < 600; ++i) AddFile("small" + std::to_string(i), 1024, static_cast<unsigned>(i));
  EXPECT_EQ(RunPipeline(Recorder()), 0);
  const auto shapes = BatchShapes();
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0].size(), 500u);
  EXPECT_EQ(shapes[1].size(), 100u);
  EXPECT_EQ(shapes[2], kServiceFiles);
  // Every file was prepared and timed.
  for (const auto& entry : m_details.map) EXPECT_TRUE(entry.second.flags & history_detail::kPrepared) << entry.first;
}

// The configuration and the program log go zlib-compressed, the set map as
// it is; none of them is encrypted, the user's files are.
TEST_F(PrepareFilesThreadTest, TheServiceFilesGoLastUnencrypted) {
  const std::string log = "17Dec2026 10:00:00 backup: Starting backup: 2 0\r\n";
  const std::string map = "CATEGORIES\n1:1|Documents\n\nFILES\nQ:\\src\\user|1\n";
  WriteServiceFiles(log, map);
  AddFile("user", 5000);
  ASSERT_EQ(RunPipeline(Recorder()), 0);
  ASSERT_EQ(m_record.batches.size(), 2u);
  const auto& user = m_record.batches[0];
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].fileSize, 5008);  // AES-padded

  const auto& own = m_record.batches[1];
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0].path, "conf.dat");
  EXPECT_EQ(own[1].path, "client.log");
  EXPECT_EQ(own[2].path, "simple.map");
  // The data as stored is the compressed file itself: no cipher.
  const std::string configuration = ReadLinux(m_q + "/config/conf.dat");
  ASSERT_FALSE(configuration.empty());
  EXPECT_TRUE(Inflate(own[0].plain) == configuration);
  EXPECT_LT(own[0].plain.size(), configuration.size());
  EXPECT_EQ(Inflate(own[1].plain), log);
  EXPECT_EQ(own[2].plain, map);
}

// A file another opener holds without read sharing is skipped, logged and
// flagged; the stage goes on with the rest and reports -15.
TEST_F(PrepareFilesThreadTest, ALockedFileIsSkippedAndNamesTheResult) {
  WriteServiceFiles("log", "m");
  const wxString locked = AddFile("locked", 3000);
  const wxString free = AddFile("free", 2000);
  HANDLE holder = CreateFileW(locked.wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  CapturingLog capture;
  const int32_t result = RunPipeline(Recorder());
  CloseHandle(holder);
  EXPECT_EQ(result, prepare_result::kLockedFile);
  EXPECT_TRUE(capture.HasLineStartingWith("W: Skipping open file: Q:\\src\\locked"));
  ASSERT_EQ(m_record.batches.size(), 2u);
  ASSERT_EQ(m_record.batches[0].size(), 1u);
  EXPECT_EQ(m_record.batches[0][0].path, free);
  EXPECT_TRUE(m_details.map[locked].flags & history_detail::kLocked);
  EXPECT_FALSE(m_details.map[locked].flags & history_detail::kPrepared);
}

// A file gone since the selection is dropped from the details quietly; the
// run still succeeds.
TEST_F(PrepareFilesThreadTest, AVanishedFileLeavesTheDetailsAndFailsNothing) {
  WriteServiceFiles("log", "m");
  const wxString gone = AddFile("gone", 100);
  AddFile("kept", 100, 2);
  std::filesystem::remove(m_q + "/src/gone");
  EXPECT_EQ(RunPipeline(Recorder()), 0);
  EXPECT_EQ(m_details.map.count(gone), 0u);
  EXPECT_EQ(m_record.batches[0].size(), 1u);
}

// A file without a state row can't be classified: it is counted as a bad
// backup type and the run names that outcome.
TEST_F(PrepareFilesThreadTest, AFileWithoutStateIsABadBackupType) {
  WriteServiceFiles("log", "m");
  const wxString odd = AddFile("odd", 100);
  ASSERT_TRUE(m_states.RemoveFileStates(wxArrayString(1, &odd)));
  CapturingLog capture;
  EXPECT_EQ(RunPipeline(Recorder()), prepare_result::kUnusable);
  EXPECT_TRUE(capture.HasLineStartingWith("E: Bad backup type for file: (15: Q:\\src\\odd)"));
  EXPECT_TRUE(capture.HasLineStartingWith("E: Failed to prepare file for backup (0xffffff04): Q:\\src\\odd"));
}

// Without a manifest nothing is prepared; the send stage still learns that
// nothing comes, so the run ends with -22 instead of waiting for good.
TEST_F(PrepareFilesThreadTest, WithoutAManifestTheRunEndsWithMinus22) {
  std::filesystem::create_directories(m_q + "/data/manifest.dat");
  AddFile("user", 100);
  CapturingLog capture;
  EXPECT_EQ(RunPipeline(Recorder()), prepare_result::kNoManifest);
  EXPECT_TRUE(capture.HasLineStartingWith("E: Unable to load manifest to prepare files."));
  EXPECT_TRUE(m_record.batches.empty());
  EXPECT_EQ(m_files.size(), 1u);
}

}  // namespace

namespace {

// A file the servers hold (state 1) follows the change journal: in-place
// changes give a patch of their pages; a file that was moved away or
// deleted and is found again at its path goes whole, never as a patch on
// the old file's content; without changes it goes whole.
TEST_F(PrepareFilesThreadTest, TheJournalDecidesForABackedUpFile) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, std::pair<int64_t, int64_t>>> operations;  // type, start, end
    bool patch;
  };
  const Case cases[] = {
      {"written", {{kChangeWrite, {5000, 5010}}}, true},
      {"moved", {{kChangeRename, {0, 0}}, {kChangeWrite, {5000, 5010}}}, false},
      {"deleted", {{kChangeDelete, {0, 0}}, {kChangeCreate, {0, 0}}}, false},
      {"untouched", {}, false},
  };
  WriteServiceFiles("log", "m");
  testing_support::ChangeJournal journal;
  std::vector<ManifestPatch> previous;
  std::map<std::string, bool> expected;
  unsigned seed = 1;
  for (const Case& c : cases) {
    const wxString path = AddFile(c.name, 10000, seed++, FileStateStore::kStateBackedUp);
    previous.push_back(ManifestPatch{path, 0, PatchInfo(100, 0, 0, 10016, -1, "previous", 10016, 0)});
    const int64_t id = journal.AddFile(SplitDevicePath(path));
    for (const auto& op : c.operations) journal.AddOperation(id, 1, op.first, op.second.first, op.second.second);
    expected[c.name] = c.patch;
  }
  {
    SqliteManifestRef manifest = OpenManifest(wxString(), false);
    ASSERT_TRUE(manifest && manifest->IsOpen());
    ASSERT_TRUE(manifest->AddPatches(previous));
  }
  ASSERT_EQ(RunPipeline(Recorder()), 0);
  ASSERT_EQ(m_record.batches.size(), 2u);
  for (const auto& file : m_record.batches[0]) {
    const std::string name = std::string(file.path.utf8_str()).substr(7);
    SCOPED_TRACE(name);
    const bool patched = file.patchSize < file.fileSize;
    EXPECT_EQ(patched, expected[name]);
    const int32_t flags = m_details.map[file.path].flags;
    if (!patched) {
      EXPECT_TRUE(flags & history_detail::kWhole);
      EXPECT_EQ(m_details.map[file.path].patchSize, 10000);
    }
  }
}

// The change monitor's device, counting the status requests that open each
// pass over its log.
class CountingFilterDevice : public testing_support::FakeFilterDevice {
 public:
  CountingFilterDevice() { statusDetail = kFilterNothingWritten; }
  BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
               DWORD* returned) override {
    if (code == kFilterStatusCode) ++statusRequests;
    return FakeFilterDevice::Control(device, code, in, inSize, out, outSize, returned);
  }
  std::atomic<int> statusRequests{0};
};

// A send stage that notes, for each batch it takes, how many passes over
// the monitor's log had begun by then.
class PassNotingStage : public WorkerThread {
 public:
  PassNotingStage(BatchQueue& queue, CountingFilterDevice& device, std::vector<std::pair<size_t, int>>& seen)
      : m_queue(queue), m_device(device), m_seen(seen) {}
  ~PassNotingStage() override {
    if (IsAlive()) Delete();
  }

 protected:
  ExitCode Entry() override {
    for (;;) {
      EncodedFileBatch batch = m_queue.Pop();
      if (batch.empty()) return nullptr;
      size_t userFiles = 0;
      for (const auto& file : batch) userFiles += IsInternalFile(file->GetPath()) ? 0 : 1;
      m_seen.emplace_back(userFiles, m_device.statusRequests.load());
    }
  }

 private:
  BatchQueue& m_queue;
  CountingFilterDevice& m_device;
  std::vector<std::pair<size_t, int>>& m_seen;
};

// Files that go whole are read without a pass each, but a pass over the
// monitor's log runs after the last of a batch is read and before the batch
// is handed over: the send stage clears their journal entries up to their
// prepare times, and every change made before those times must be in the
// journal by then.
TEST_F(PrepareFilesThreadTest, APassFollowsTheReadsOfEachBatchBeforeItIsHandedOver) {
  CountingFilterDevice device;
  WriteServiceFiles("log", "m");
  // Each larger than half the budget: one batch each.
  AddFile("one", 12 * kMiB, 1);
  AddFile("two", 12 * kMiB, 2);
  std::vector<std::pair<size_t, int>> seen;  // user files of the batch, passes begun when it was taken
  const SendStageFactory factory = [&](BatchQueue& queue) -> std::unique_ptr<WorkerThread> {
    auto stage = std::make_unique<PassNotingStage>(queue, device, seen);
    if (stage->Create() != wxTHREAD_NO_ERROR) return nullptr;
    return stage;
  };
  ASSERT_EQ(RunPipeline(factory), 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 1u);
  EXPECT_EQ(seen[1].first, 1u);
  EXPECT_EQ(seen[2].first, 0u);  // the service's own files
  // Counted when the stage takes a batch, which may be after the next
  // batch's pass has begun: each batch has had its own pass by then.
  EXPECT_GE(seen[0].second, 1);
  EXPECT_GE(seen[1].second, 2);
}

// Every failed open is counted; the first ten are logged one by one and
// the summary counts the rest.
TEST_F(PrepareFilesThreadTest, OpensThatFailAreLoggedTenTimesAndSummed) {
  WriteServiceFiles("log", "m");
  for (int i = 0; i < 11; ++i) {
    // A name longer than the file system allows: the open fails with 206.
    const wxString path = wxString::Format("Q:\\src\\%02d", i) + wxString('n', 300);
    HistoryDetail detail;
    detail.fileName = path;
    detail.flags = history_detail::kSelected;
    m_details.map[path] = detail;
    m_files.emplace(100, path);
  }
  CapturingLog capture;
  EXPECT_EQ(RunPipeline(Recorder()), prepare_result::kFailedOpen);
  int logged = 0;
  for (const std::string& line : capture.LevelledMessages())
    if (line.rfind("E: Failed to open file for backup: (206: ", 0) == 0) ++logged;
  EXPECT_EQ(logged, 10);
  EXPECT_TRUE(capture.HasLineStartingWith("E: 1 other files failed to open."));
  for (const auto& entry : m_details.map) {
    EXPECT_FALSE(entry.second.flags & history_detail::kSelected);
    EXPECT_TRUE(entry.second.flags & history_detail::kNotCounted);
  }
}

}  // namespace

namespace {

// Failures other than locks and opens name the run by the outcome that the
// fewest files had, the smaller code among equal counts (a rare failure
// stands out against a common one).
TEST_F(PrepareFilesThreadTest, TheRarestFailureNamesTheRun) {
  struct Case {
    int unreadable;  // directories: their data can't be read (-38)
    int stateless;   // files without a state row (-252)
    int32_t expected;
  };
  const Case cases[] = {{2, 1, prepare_result::kUnusable}, {1, 2, -38}, {1, 1, prepare_result::kUnusable}};
  WriteServiceFiles("log", "m");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    m_record.batches.clear();
    for (int i = 0; i < c.unreadable; ++i) {
      const std::string name = "dir" + std::to_string(n++);
      std::filesystem::create_directories(m_q + "/src/" + name);
      const wxString path = wxString::FromUTF8("Q:\\src\\" + name);
      ASSERT_TRUE(m_states.SetFileState(path, FileStateStore::kStateToSend));
      m_details.map[path].fileName = path;
      m_files.emplace(100, path);
    }
    for (int i = 0; i < c.stateless; ++i) {
      const wxString path = AddFile("stateless" + std::to_string(n++), 100);
      ASSERT_TRUE(m_states.RemoveFileStates(wxArrayString(1, &path)));
    }
    EXPECT_EQ(RunPipeline(Recorder()), c.expected);
  }
}

}  // namespace
