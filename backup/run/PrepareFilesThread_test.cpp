#include "backup/run/PrepareFilesThread.h"

#include "backup/changes/FilterDevice.h"
#include "backup/changes/testing/FakeFilterDevice.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/run/testing/PrepareStageFixture.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/VolumeTable.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/PageMap.h"
#include "common/state/RdiffSignature.h"
#include "common/state/SqliteManifest.h"
#include "common/streams/wxMemoryStream.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "common/testing/BlockDigests.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ChangeJournal.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using prepare_testing::Inflate;
using prepare_testing::kMiB;
using prepare_testing::PrepareStageFixture;
using prepare_testing::RecordingSendStage;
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
  // Every file was prepared and timed, and carries its record to the
  // upload; the service's own files have none.
  m_details.map.ForEachInPathOrder([](const wxString& path, const HistoryDetail& detail) {
    EXPECT_TRUE(detail.flags & history_detail::kPrepared) << path;
  });
  for (const auto& batch : m_record.batches) {
    for (const prepare_testing::SentFile& file : batch)
      EXPECT_EQ(file.detail, m_details.map.Find(file.path)) << file.path;
  }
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
  EXPECT_EQ(result, run_result::kResultLockedFile);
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
  EXPECT_EQ(RunPipeline(Recorder()), run_result::kResultUnusableData);
  EXPECT_TRUE(capture.HasLineStartingWith("E: Bad backup type for file: (15: Q:\\src\\odd)"));
  EXPECT_TRUE(capture.HasLineStartingWith("E: Failed to prepare file for backup (0xffffff04): Q:\\src\\odd"));
}

// Without a manifest nothing is prepared; the send stage still learns that
// nothing comes, so the run ends with -22 instead of waiting for good.
TEST_F(PrepareFilesThreadTest, WithoutAManifestTheRunEndsWithMinus22) {
  std::filesystem::create_directories(m_q + "/data/manifest.dat");
  AddFile("user", 100);
  CapturingLog capture;
  EXPECT_EQ(RunPipeline(Recorder()), run_result::kResultManifestUnavailable);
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

// A send stage that keeps, for each user file of its batches, the encoded
// data of its patch and its page map.
class PatchKeepingStage : public WorkerThread {
 public:
  struct Kept {
    std::string data;
    std::string map;  // the page digests, "none" without a map
  };
  PatchKeepingStage(BatchQueue& queue, std::map<std::string, Kept>& kept, RecordingSendStage::Decoder decode)
      : m_queue(queue), m_kept(kept), m_decode(std::move(decode)) {}
  ~PatchKeepingStage() override {
    if (IsAlive()) Delete();
  }

 protected:
  ExitCode Entry() override {
    for (;;) {
      EncodedFileBatch batch = m_queue.Pop();
      if (batch.empty()) return nullptr;
      for (const auto& file : batch) {
        if (IsInternalFile(file->GetPath())) continue;
        Kept& kept = m_kept[std::string(file->GetPath().utf8_str())];
        kept.data = m_decode(*file, file->GetPatchInfo().GetPatchSize());
        const PageMap* map = file->GetPageMap();
        kept.map = map ? std::string(map->GetDigests().begin(), map->GetDigests().end()) : "none";
      }
    }
  }

 private:
  BatchQueue& m_queue;
  std::map<std::string, Kept>& m_kept;
  RecordingSendStage::Decoder m_decode;
};

// A file the journal names as written without saying where (as the monitor
// here logs every write) is compared with its stored signature: a block
// whose digest changed is narrowed to the pages whose digests differ from
// the signature's page map, in place, grown and shrunk alike, and the patch
// rebuilds the new content from the stored version byte for byte. A map
// that is not the signature's own falls back to the whole changed block.
// Either way the patch hands on the page map of the new content.
TEST_F(PrepareFilesThreadTest, AFileWrittenWhereTheJournalDoesNotSayGoesAsItsChangedPages) {
  constexpr size_t kSize = 5 * 65536 + 300;  // a document: signature blocks of 64 KiB, pages 16 to a block
  struct Case {
    const char* name;
    size_t newSize;
    bool mapMatches;
    std::vector<int64_t> pages;  // the pages the patch holds
  };
  const Case cases[] = {
      // The written page and the page of the padded end, which every patch holds.
      {"in place.doc", kSize, true, {30, 80}},
      {"grown.doc", kSize + 5000, true, {30, 80, 81}},
      {"shrunk.doc", 200000, true, {30, 48}},
      {"stale map.doc", kSize, false,
       {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 80}},
  };
  WriteServiceFiles("log", "m");
  testing_support::ChangeJournal journal;
  const std::string aesKey(32, '\x5a');
  std::map<std::string, std::pair<std::string, std::string>> contents;  // before, after
  unsigned seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wxString path = AddFile(c.name, kSize, seed++, FileStateStore::kStateBackedUp);
    const std::string before = ReadLinux(m_q + "/src/" + c.name);
    // The version the servers hold, its signature and map as the send
    // stage stores them.
    std::unique_ptr<EncodedFile> whole;
    {
      Source source;
      OpenSource(path, source);
      uint32_t crc = 0;
      ASSERT_EQ(EncodeWholeFile(m_coder.get(), path, source.handle, source.attributes, nullptr, &m_aes, nullptr,
                                nullptr, &crc, whole, nullptr),
                0);
    }
    PatchInfo held = whole->GetPatchInfo();
    held.SetBackupTime(1600000000);
    {
      SqliteManifestRef manifest = OpenManifest(wxString(), false);
      ASSERT_TRUE(manifest && manifest->IsOpen());
      ASSERT_TRUE(manifest->AddPatches({ManifestPatch{path, 0, held}}));
    }
    RdiffSignatureHeader header = *whole->GetSignatureHeader();
    header.backupTime = held.GetBackupTime();
    header.modificationTime = held.GetMTime();
    header.fileSize = held.GetFileSize();
    header.patchSize = held.GetPatchSize();
    ASSERT_TRUE(HexDecode(held.GetHash().utf8_str().data(), kRdiffPatchDigestSize, header.digest));
    ASSERT_TRUE(whole->GetPageMap());
    ASSERT_TRUE(SaveRdiffSignature(m_states, path, header, whole->TakeSignatureStream(), whole->GetPageMap()));
    if (!c.mapMatches) {
      testing_support::DatabaseFile state(m_q + "/data", "state.dat");
      SqliteDatabase db;
      db.Open(state.windowsPath);
      EXPECT_EQ(1, db.ExecuteUpdate("UPDATE page_maps SET signature_key = zeroblob(32) WHERE filename = '" +
                                    path + "'"));
      db.Close();
    }

    std::string after = before.substr(0, std::min(kSize, c.newSize));
    after += encoding_testing::RandomData(c.newSize - after.size(), seed++);
    for (size_t at = 30 * 4096 + 100; at < 30 * 4096 + 110; ++at) after[at] = static_cast<char>(~after[at]);
    std::ofstream(m_q + "/src/" + c.name, std::ios::binary | std::ios::trunc)
        .write(after.data(), static_cast<std::streamsize>(after.size()));
    contents[std::string(path.utf8_str())] = {before, after};
    journal.AddOperation(journal.AddFile(SplitDevicePath(path)), 1, kChangeSectionSync);
  }

  std::map<std::string, PatchKeepingStage::Kept> kept;
  ASSERT_EQ(RunPipeline([&kept](BatchQueue& queue) -> std::unique_ptr<WorkerThread> {
              auto stage = std::make_unique<PatchKeepingStage>(
                  queue, kept, [](const EncodedFile& file, int64_t length) { return Decode(file, length); });
              if (stage->Create() != wxTHREAD_NO_ERROR) return nullptr;
              return stage;
            }),
            0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "Q:\\src\\" + std::string(c.name);
    ASSERT_EQ(kept.count(path), 1u);
    const auto& [before, after] = contents[path];
    std::string header;
    const std::string stored = encoding_testing::ApplyPatch(encoding_testing::ReferenceAesFormat(aesKey, before),
                                                            kept[path].data, &header);
    EXPECT_TRUE(stored == encoding_testing::ReferenceAesFormat(aesKey, after)) << header;
    std::vector<int64_t> pages;
    std::istringstream lines(header);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line))
      if (line.find(":0:") != std::string::npos) pages.push_back(std::stoll(line) / 4096);
    EXPECT_EQ(pages, c.pages) << header;
    EXPECT_TRUE(kept[path].map == testing_support::PageDigests(after));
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
    AddToRun(path, 100).flags = history_detail::kSelected;
  }
  CapturingLog capture;
  EXPECT_EQ(RunPipeline(Recorder()), run_result::kResultOpenFailed);
  int logged = 0;
  for (const std::string& line : capture.LevelledMessages())
    if (line.rfind("E: Failed to open file for backup: (206: ", 0) == 0) ++logged;
  EXPECT_EQ(logged, 10);
  EXPECT_TRUE(capture.HasLineStartingWith("E: 1 other files failed to open."));
  m_details.map.ForEachInPathOrder([](const wxString&, const HistoryDetail& detail) {
    EXPECT_FALSE(detail.flags & history_detail::kSelected);
    EXPECT_TRUE(detail.flags & history_detail::kNotCounted);
  });
}

}  // namespace

namespace {

// Failures other than locks and opens name the run by the outcome that the
// fewest files had, the smaller code among equal counts (a rare failure
// stands out against a common one). A file that failed is recorded as
// neither encoded nor counted among what the run backed up.
TEST_F(PrepareFilesThreadTest, TheRarestFailureNamesTheRun) {
  struct Case {
    int unreadable;  // directories: their data can't be read (-38)
    int stateless;   // files without a state row (-252)
    int32_t expected;
  };
  const Case cases[] = {{2, 1, run_result::kResultUnusableData}, {1, 2, -38}, {1, 1, run_result::kResultUnusableData}};
  WriteServiceFiles("log", "m");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    m_record.batches.clear();
    std::vector<wxString> failed;
    for (int i = 0; i < c.unreadable; ++i) {
      const std::string name = "dir" + std::to_string(n++);
      std::filesystem::create_directories(m_q + "/src/" + name);
      const wxString path = wxString::FromUTF8("Q:\\src\\" + name);
      ASSERT_TRUE(m_states.SetFileState(path, FileStateStore::kStateToSend));
      AddToRun(path, 100).flags = history_detail::kWhole;
      failed.push_back(path);
    }
    for (int i = 0; i < c.stateless; ++i) {
      const wxString path = AddFile("stateless" + std::to_string(n++), 100);
      ASSERT_TRUE(m_states.RemoveFileStates(wxArrayString(1, &path)));
    }
    EXPECT_EQ(RunPipeline(Recorder()), c.expected);
    for (const wxString& path : failed) {
      EXPECT_EQ(m_details.map[path].flags, history_detail::kNotCounted) << path;
    }
  }
}

}  // namespace

namespace {

// A send stage that keeps every file of its batches as it came: its record
// line's figures, its fragments' digests and its encoded data.
class KeepingEveryFileStage : public WorkerThread {
 public:
  struct Kept {
    std::string path;
    int64_t fileSize = 0;
    int64_t patchSize = 0;
    std::string hash;
    std::vector<std::string> fragmentHashes;
    std::string data;  // decoded from the data fragments
    bool operator==(const Kept& other) const {
      return path == other.path && fileSize == other.fileSize && patchSize == other.patchSize && hash == other.hash &&
             fragmentHashes == other.fragmentHashes && data == other.data;
    }
  };
  KeepingEveryFileStage(BatchQueue& queue, std::vector<std::vector<Kept>>& batches,
                        RecordingSendStage::Decoder decode)
      : m_queue(queue), m_batches(batches), m_decode(std::move(decode)) {}
  ~KeepingEveryFileStage() override {
    if (IsAlive()) Delete();
  }

 protected:
  ExitCode Entry() override {
    for (;;) {
      EncodedFileBatch batch = m_queue.Pop();
      if (batch.empty()) return nullptr;
      m_batches.emplace_back();
      for (const auto& file : batch) {
        Kept kept;
        kept.path = std::string(file->GetPath().utf8_str());
        kept.fileSize = file->GetPatchInfo().GetFileSize();
        kept.patchSize = file->GetPatchInfo().GetPatchSize();
        kept.hash = std::string(file->GetHash().utf8_str());
        for (const wxString& hash : file->GetFragmentHashes()) kept.fragmentHashes.push_back(std::string(hash.utf8_str()));
        kept.data = m_decode(*file, kept.patchSize);
        m_batches.back().push_back(std::move(kept));
      }
    }
  }

 private:
  BatchQueue& m_queue;
  std::vector<std::vector<Kept>>& m_batches;
  RecordingSendStage::Decoder m_decode;
};

class PooledPrepareTest : public PrepareFilesThreadTest {
 protected:
  // What one run gave: the batches, the run's result, the history details'
  // flags and the stage's own failure lines in their order.
  struct Outcome {
    std::vector<std::vector<KeepingEveryFileStage::Kept>> batches;
    int32_t result = 0;
    std::map<wxString, int32_t> flags;
    std::vector<std::string> failures;
  };

  // Runs the stage over the files and details given, each run from the
  // same start. With `fileByFile` every file is encoded on the stage's own
  // thread: a minimum of 0 leaves no file small enough for the pool.
  Outcome Run(const PrepareList& files, const decltype(RunDetails::map)& details, bool fileByFile) {
    m_files = files;
    m_details.map = details;
    const int64_t kept = encoding_detail::GetParallelEncodingMinimum();
    if (fileByFile) encoding_detail::SetParallelEncodingMinimum(0);
    Outcome outcome;
    {
      CapturingLog capture;
      outcome.result = RunPipeline([&outcome](BatchQueue& queue) -> std::unique_ptr<WorkerThread> {
        auto stage = std::make_unique<KeepingEveryFileStage>(
            queue, outcome.batches, [](const EncodedFile& file, int64_t length) { return Decode(file, length); });
        if (stage->Create() != wxTHREAD_NO_ERROR) return nullptr;
        return stage;
      });
      for (const std::string& line : capture.LevelledMessages())
        if (line.rfind("E: Failed to prepare file", 0) == 0) outcome.failures.push_back(line);
    }
    encoding_detail::SetParallelEncodingMinimum(kept);
    m_details.map.ForEachInPathOrder(
        [&outcome](const wxString& path, const HistoryDetail& detail) { outcome.flags[path] = detail.flags; });
    return outcome;
  }

  // A file of each size, named by the prefix and its place in the list,
  // each with the next seed; its bytes kept in `contents` under its path.
  void AddFilesOfSizes(const std::string& prefix, const std::vector<int64_t>& sizes, unsigned& seed,
                       std::map<std::string, std::string>& contents) {
    for (size_t n = 0; n < sizes.size(); ++n) {
      const std::string name = prefix + std::to_string(n);
      AddFile(name, sizes[n], seed++);
      contents["Q:\\src\\" + name] = ReadLinux(m_q + "/src/" + name);
    }
  }

  // The same batches in the same order, each file's record figures,
  // fragments and data the same; every user file of `contents` (path ->
  // bytes) among them, AES-encoded as the reference encodes it, padded, and
  // flagged prepared.
  static void ExpectSameBatches(const Outcome& expected, const Outcome& got,
                                const std::map<std::string, std::string>& contents) {
    ASSERT_EQ(expected.batches.size(), got.batches.size());
    const std::string aesKey(32, '\x5a');
    size_t userFiles = 0;
    for (size_t b = 0; b < got.batches.size(); ++b) {
      SCOPED_TRACE(b);
      ASSERT_EQ(expected.batches[b].size(), got.batches[b].size());
      for (size_t f = 0; f < got.batches[b].size(); ++f) {
        const auto& file = got.batches[b][f];
        SCOPED_TRACE(file.path);
        EXPECT_TRUE(expected.batches[b][f] == file) << expected.batches[b][f].path;
        const auto content = contents.find(file.path);
        if (content == contents.end()) continue;  // the service's own files
        ++userFiles;
        EXPECT_EQ(file.fileSize, static_cast<int64_t>(content->second.size() + 16 - content->second.size() % 16));
        EXPECT_TRUE(file.data == encoding_testing::ReferenceAesFormat(aesKey, content->second));
        EXPECT_TRUE(got.flags.at(wxString::FromUTF8(file.path)) & history_detail::kPrepared);
      }
    }
    EXPECT_EQ(userFiles, contents.size());
  }
};

// The files of a batch encoded on the pool reach the queue exactly as file
// by file: the same batches in the same order, each file's record figures,
// fragments and data the same, the same details and failures, with files
// that fail to read or can't be classified and a file that follows the
// journal among them (all but the last sizes are below the pool's limit).
TEST_F(PooledPrepareTest, APooledBatchIsWhatFileByFileGives) {
  WriteServiceFiles("log", "m");
  testing_support::ChangeJournal journal;
  std::map<std::string, std::string> contents;
  unsigned seed = 300;
  // Small files of every kind of length (empty, one byte, around the
  // cipher's and the coder's blocks), some above the size whose fragments
  // stay in memory, and one the encoder spreads over its own threads.
  std::vector<int64_t> sizes = {0, 1, 15, 16, 17, 4095, 4096, 4097, 4607, 4608, 4609, 8191, 8192, 65536,
                                600 * 1024, 700 * 1024, 3 * kMiB};
  // Two batches of them: a batch holds at most 500 files.
  for (int i = 0; i < 520; ++i) sizes.push_back((i * 7919) % 8193);
  AddFilesOfSizes("f", sizes, seed, contents);
  // Failures among them: directories, whose data can't be read (the
  // pool's encoder fails), and files without a state row (failed before
  // any encoding).
  for (int i = 0; i < 3; ++i) {
    const std::string name = "dir" + std::to_string(i);
    std::filesystem::create_directories(m_q + "/src/" + name);
    const wxString path = wxString::FromUTF8("Q:\\src\\" + name);
    ASSERT_TRUE(m_states.SetFileState(path, FileStateStore::kStateToSend));
    AddToRun(path, 4000 + i);
  }
  for (int i = 0; i < 2; ++i) {
    const wxString path = AddFile("stateless" + std::to_string(i), 3000 + i, seed++);
    ASSERT_TRUE(m_states.RemoveFileStates(wxArrayString(1, &path)));
  }
  // A file the servers hold, untouched since: it follows the journal (a
  // pass first) and goes whole on the stage's own thread.
  {
    const wxString path = AddFile("held", 5000, seed++, FileStateStore::kStateBackedUp);
    contents[std::string(path.utf8_str())] = ReadLinux(m_q + "/src/held");
    journal.AddFile(SplitDevicePath(path));
    SqliteManifestRef manifest = OpenManifest(wxString(), false);
    ASSERT_TRUE(manifest && manifest->IsOpen());
    ASSERT_TRUE(manifest->AddPatches({ManifestPatch{path, 0, PatchInfo(100, 0, 0, 5008, -1, "previous", 5008, 0)}}));
  }
  const PrepareList files = m_files;
  const auto details = m_details.map;

  const Outcome pooled = Run(files, details, false);
  const Outcome serial = Run(files, details, true);

  EXPECT_EQ(pooled.result, run_result::kResultUnusableData);
  EXPECT_EQ(serial.result, pooled.result);
  EXPECT_EQ(pooled.failures.size(), 5u);
  EXPECT_EQ(serial.failures, pooled.failures);
  EXPECT_EQ(serial.flags, pooled.flags);
  ASSERT_EQ(pooled.batches.size(), 3u);
  ExpectSameBatches(serial, pooled, contents);
}

// The largest file above the budget, encoded on a thread of its own while
// the batches by size fill, reaches the queue as it does encoded in its
// turn: the same batches in the same order, each file's record figures,
// fragments and data the same, the same details. The next file above the
// budget is prepared in its own turn.
TEST_F(PooledPrepareTest, TheLargestFileEncodedAheadIsWhatItsTurnGives) {
  WriteServiceFiles("log", "m");
  std::map<std::string, std::string> contents;
  unsigned seed = 700;
  std::vector<int64_t> sizes = {22 * kMiB + 5, 21 * kMiB, 3 * kMiB, 600 * 1024};
  for (int i = 0; i < 40; ++i) sizes.push_back((i * 7919) % 8193);
  AddFilesOfSizes("g", sizes, seed, contents);
  const PrepareList files = m_files;
  const auto details = m_details.map;

  // The bytes the stage reports prepared, and the files it names, in order.
  BroadcastQueue queue;
  m_settings.broadcast = &queue;
  const auto progress = [&queue](int64_t& bytes, std::vector<std::string>& named) {
    while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
      if (message->GetClassId() != PipeClassId::kPipeMessage) continue;
      const PipeMessage& generic = static_cast<const PipeMessage&>(*message);
      if (generic.GetCode() == PipeCode::kPrepareProgress) bytes += generic.GetValue64();
      if (generic.GetCode() == PipeCode::kPrepareFile) named.push_back(std::string(generic.GetText().utf8_str()));
    }
  };
  int64_t aheadBytes = 0, inTurnBytes = 0;
  std::vector<std::string> aheadNamed, inTurnNamed;

  const int64_t before = prepare_detail::FilesEncodedAhead();
  const Outcome ahead = Run(files, details, false);
  progress(aheadBytes, aheadNamed);
  EXPECT_EQ(prepare_detail::FilesEncodedAhead(), before + 1);
  prepare_detail::SetEncodingAhead(false);
  const Outcome inTurn = Run(files, details, false);
  progress(inTurnBytes, inTurnNamed);
  prepare_detail::SetEncodingAhead(true);
  m_settings.broadcast = nullptr;
  EXPECT_EQ(prepare_detail::FilesEncodedAhead(), before + 1);
  EXPECT_EQ(aheadBytes, inTurnBytes);
  EXPECT_GE(aheadBytes, 43 * kMiB);
  EXPECT_EQ(aheadNamed, inTurnNamed);

  EXPECT_EQ(ahead.result, 0);
  EXPECT_EQ(inTurn.result, 0);
  EXPECT_EQ(inTurn.flags, ahead.flags);
  ASSERT_EQ(ahead.batches.size(), 4u);
  ASSERT_EQ(ahead.batches[1].size(), 1u);
  EXPECT_EQ(ahead.batches[1].front().path, "Q:\\src\\g0");
  ASSERT_EQ(ahead.batches[2].size(), 1u);
  EXPECT_EQ(ahead.batches[2].front().path, "Q:\\src\\g1");
  ExpectSameBatches(inTurn, ahead, contents);
}

// The small pooled files' prepared bytes and ends go out summed, at most
// every 50 ms and before each batch is handed over, while each file's start
// still goes out: the bytes add up to what file by file reports, and the
// last word of the files is that none is under way.
TEST_F(PooledPrepareTest, TheSmallFilesProgressAddsUpAtABoundedRate) {
  WriteServiceFiles("log", "m");
  std::map<std::string, std::string> contents;
  unsigned seed = 900;
  std::vector<int64_t> sizes;
  // Three batches by size: 500 files at most to a batch.
  for (int i = 0; i < 1200; ++i) sizes.push_back(1 + (i * 7919) % 8192);
  AddFilesOfSizes("p", sizes, seed, contents);
  const PrepareList files = m_files;
  const auto details = m_details.map;

  struct Heard {
    int64_t bytes = 0;
    int starts = 0;
    int ends = 0;
    int32_t last = 0;  // the last start or end
    int64_t milliseconds = 0;
    Outcome outcome;
  };
  BroadcastQueue queue;
  m_settings.broadcast = &queue;
  const auto run = [&](bool fileByFile) {
    Heard heard;
    const auto started = std::chrono::steady_clock::now();
    heard.outcome = Run(files, details, fileByFile);
    heard.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    while (std::unique_ptr<PipeMessageBase> message = queue.Pop()) {
      if (message->GetClassId() != PipeClassId::kPipeMessage) continue;
      const PipeMessage& generic = static_cast<const PipeMessage&>(*message);
      switch (generic.GetCode()) {
        case PipeCode::kPrepareProgress:
          heard.bytes += generic.GetValue64();
          break;
        case PipeCode::kPrepareFile:
          ++heard.starts;
          heard.last = generic.GetCode();
          break;
        case PipeCode::kPrepareFileCleared:
          ++heard.ends;
          heard.last = generic.GetCode();
          break;
        default:
          break;
      }
    }
    return heard;
  };
  const Heard pooled = run(false);
  const Heard serial = run(true);
  m_settings.broadcast = nullptr;

  EXPECT_EQ(pooled.outcome.result, 0);
  ExpectSameBatches(serial.outcome, pooled.outcome, contents);
  EXPECT_EQ(pooled.bytes, serial.bytes);
  EXPECT_EQ(serial.starts, 1200);
  EXPECT_EQ(pooled.starts, 1200);
  EXPECT_EQ(serial.ends, 1200);
  // One end for every 50 ms the run took, and one before each of the four
  // batches is handed over, with one to spare.
  EXPECT_LE(pooled.ends, pooled.milliseconds / 50 + 5);
  EXPECT_GE(pooled.ends, 1);
  EXPECT_EQ(pooled.last, PipeCode::kPrepareFileCleared);
}

// A stop while the batches by size fill ends the stage with -9, and the
// file encoded ahead of its turn goes with its fragment files, whether its
// encoding was still under way or done.
TEST_F(PooledPrepareTest, AStopBeforeTheTurnOfTheFileAheadLeavesNoFragmentFile) {
  WriteServiceFiles("log", "m");
  AddFile("large", 48 * kMiB, 1);
  for (int i = 0; i < 150; ++i) AddFile("mid" + std::to_string(i), 700 * 1024 + i * 4096, static_cast<unsigned>(i + 2));
  const int64_t before = prepare_detail::FilesEncodedAhead();
  // Once the large file's fragments and those of the first small files
  // are there.
  StopOnceFragmentsOf(2);
  EXPECT_EQ(prepare_detail::FilesEncodedAhead(), before + 1);
}

// A stop while the pool encodes a batch ends the stage with -9: the files
// under way and those done but not yet in the batch go with their fragment
// files (above the size kept in memory), and the later files are never
// prepared. The fixture checks that no fragment file is left.
TEST_F(PooledPrepareTest, AStopDuringAPooledBatchLeavesNoFragmentFile) {
  WriteServiceFiles("log", "m");
  // About 23 to a batch, more than the queue and the stage hold at once.
  for (int i = 0; i < 150; ++i) AddFile("mid" + std::to_string(i), 700 * 1024 + i * 4096, static_cast<unsigned>(i));
  // Once the first files of the first batch are encoded.
  StopOnceFragmentsOf(2);
}

}  // namespace

namespace {

// The prepare list gives the files that a multimap by size (largest first,
// equal sizes in the order added) gives, however the stage takes them: the
// largest within a budget or the largest of all, over long runs of files
// taken and files added between.
TEST(PrepareListTest, GivesTheFilesAMultimapBySizeGives) {
  RunFileSet paths;
  PrepareList list;
  list.UsePaths(paths);
  std::multimap<int64_t, wxString, std::greater<int64_t>> reference;
  std::mt19937 random(11);
  int made = 0;
  // Few sizes, so that many files share one.
  const auto makeFile = [&] {
    const wxString path = wxString::Format("Q:\\src\\%d", made++);
    const int64_t size = static_cast<int64_t>(random() % 60);
    reference.emplace(size, path);
    return std::make_pair(size, static_cast<uint32_t>(paths.Insert(path).first));
  };
  std::vector<std::pair<int64_t, uint32_t>> first;
  for (int i = 0; i < 3000; ++i) first.push_back(makeFile());
  list.AddAll(first);

  const auto listed = [&list] {
    std::vector<std::pair<int64_t, wxString>> files;
    list.ForEach([&files](int64_t size, const wxString& path) { files.emplace_back(size, path); });
    return files;
  };
  for (int step = 0; !reference.empty(); ++step) {
    if (step % 400 == 0) {
      ASSERT_EQ(listed(), (std::vector<std::pair<int64_t, wxString>>(reference.begin(), reference.end())));
      // Files added between the batches, one by one and many at once.
      const auto [size, index] = makeFile();
      list.Add(size, index);
      std::vector<std::pair<int64_t, uint32_t>> more;
      for (int i = 0; i < 50; ++i) more.push_back(makeFile());
      list.AddAll(more);
    }
    ASSERT_EQ(list.size(), reference.size());
    // Budgets below every size too.
    const int64_t budget = static_cast<int64_t>(random() % 70) - 5;
    const bool largest = random() % 4 == 0;
    const auto expected = largest ? reference.begin() : reference.lower_bound(budget);
    const size_t place = largest ? list.First() : list.FirstWithin(budget);
    if (expected == reference.end()) {
      ASSERT_EQ(place, PrepareList::npos) << budget;
      continue;
    }
    ASSERT_NE(place, PrepareList::npos) << budget;
    ASSERT_EQ(list.SizeAt(place), expected->first);
    ASSERT_EQ(list.PathAt(place), expected->second);
    list.Take(place);
    reference.erase(expected);
  }
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.First(), PrepareList::npos);
  EXPECT_EQ(list.FirstWithin(1000), PrepareList::npos);
}

}  // namespace
