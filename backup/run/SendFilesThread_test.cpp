#include "backup/run/SendFilesThread.h"

#include "backup/changes/FilterLogUpdater.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/testing/EncodingTestSupport.h"
#include "backup/protocol/ManifestCommands.h"
#include "backup/protocol/ServerConnection.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/run/SeedWriter.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/FileLocations.h"
#include "common/settings/MachineIdentity.h"
#include "common/state/FileStateStore.h"
#include "common/state/PageMap.h"
#include "common/state/RdiffSignature.h"
#include "common/state/ScanCache.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/streams/Crc32.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxWin32InputStream.h"
#include "common/testing/BlockDigests.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/ScopedSockets.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/rs.h"
#include "platform/testing/Files.h"
#include "testserver/testing/ServerDump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace send_stage_tests {

using account_request_testing::kPassword;
using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using data_connection_testing::DataServerTest;
using testing_support::Rows;

constexpr uint64_t kPrepareTime = 0x01d0000012345678ull;

struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

// Records every wait instead of sleeping; a wait at `stopAt` (1-based)
// asks the stage to stop instead.
class RecordedWaits : public SendStageWaits {
 public:
  bool Wait(uint32_t milliseconds) override {
    std::lock_guard<std::mutex> guard(lock);
    waits.push_back(milliseconds);
    if (thread && waits.size() == stopAt) thread->RequestStop();
    return !IsCurrentThreadCancelled();
  }
  std::vector<uint32_t> Waits() {
    std::lock_guard<std::mutex> guard(lock);
    return waits;
  }
  std::mutex lock;
  std::vector<uint32_t> waits;
  WorkerThread* thread = nullptr;
  size_t stopAt = 0;
};

// One version of a file as the server's dump lists it.
struct ServerLine {
  int64_t backupTime = 0;
  int64_t size = 0;
  std::string hash;
};

class SendStageTest : public DataServerTest {
 protected:
  // Another connection's write transaction on the manifest, which holds a
  // recording up until the holder rolls it back.
  void HoldManifest(SqliteDatabase& holder) {
    holder.Open(testing_support::DatabaseFile(DataDirectory(), "manifest.dat").windowsPath);
    holder.ExecuteUpdate("BEGIN IMMEDIATE");
  }

  void SetUp() override {
    DataServerTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data_));
    source_ = std::filesystem::path(data_).parent_path().string() + "/src";
    std::filesystem::create_directories(source_);
    ForgetDirectoriesForTesting();
    RefreshVolumeTable();
    ASSERT_TRUE(PrepareStateDatabase());
    SetAccountUserName("alice");
    SetAccountPassword(kPassword);
    manifest_ = SqliteManifest::Create("Q:\\data\\manifest.dat", false);
    ASSERT_TRUE(manifest_->IsOpen());
    connection_ = std::make_unique<ServerConnection>();
    coder_.reset(rs_init(9, 3, 4608));
    const std::string key(32, '\x3c');
    aes_.SetKey(key.data(), true);
  }
  void TearDown() override {
    connection_.reset();
    manifest_.reset();
    DataServerTest::TearDown();
  }

  static wxString PathOf(const std::string& name) { return wxString::FromUTF8("Q:\\src\\" + name); }

  // Writes the file and encodes it whole with AES as the prepare stage
  // does, its record sum continued from the manifest's (or started over
  // its path), taken at kPrepareTime; a file state 0 row is made for it as
  // the classification makes one.
  std::unique_ptr<EncodedFile> Encode(const std::string& name, const std::string& bytes) {
    std::string onDisk = name;
    std::replace(onDisk.begin(), onDisk.end(), '\\', '/');
    std::ofstream(source_ + "/" + onDisk, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const wxString path = PathOf(name);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    EXPECT_TRUE(GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &attributes));
    HANDLE handle = CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    uint32_t crc;
    int32_t stored = 0;
    if (manifest_->GetPatchInfo(path, -1, &stored)) {
      unsigned char sum[4];
      Crc32FromStoredInteger(sum, stored);
      Crc32FromNetworkOrder(&crc, sum);
    } else {
      Crc32Init(&crc);
      const wxScopedCharBuffer pathBytes = path.utf8_str();
      Crc32Update(&crc, pathBytes.data(), pathBytes.length());
    }
    std::unique_ptr<EncodedFile> file;
    EXPECT_EQ(EncodeWholeFile(coder_.get(), path, handle, attributes, nullptr, &aes_, &kPrepareTime, nullptr, &crc,
                              file, nullptr),
              0);
    CloseHandle(handle);
    FileStateStore states;
    wxArrayString names;
    names.push_back(path);
    if (states.GetFileState(path) == FileStateStore::kStateUnknown) {
      EXPECT_TRUE(states.SetFileStates(names, FileStateStore::kStateToSend, false));
    }
    return file;
  }

  // The stage on its own thread over the batches (each a list of names
  // with their contents), the queue ended after them; its result.
  int32_t RunStage(std::vector<EncodedFileBatch> batches, SendStageWaits* waits = nullptr,
                   RecordedWaits* stopper = nullptr) {
    BatchQueue queue;
    for (auto& batch : batches) {
      for (auto& file : batch) queue.Append(std::move(file));
      queue.Push();
    }
    queue.SetDone();
    SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, nullptr, nullptr, waits);
    if (stopper) stopper->thread = &stage;
    EXPECT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
    WorkerThread::ExitCode code = nullptr;
    EXPECT_EQ(stage.Wait(&code), wxTHREAD_NO_ERROR);
    return SendFilesThread::ResultOf(code);
  }

  // A batch of files made from (name, content) pairs; each gets a detail
  // record as the classification makes one. A stage may be sending the
  // batches before: the record goes in under the details' lock.
  EncodedFileBatch Batch(const std::vector<std::pair<std::string, std::string>>& files) {
    EncodedFileBatch batch;
    for (const auto& [name, bytes] : files) {
      batch.push_back(Encode(name, bytes));
      HistoryDetail detail;
      detail.fileSize = static_cast<int64_t>(bytes.size());
      std::lock_guard<std::mutex> hold(details_.lock);
      details_.map[PathOf(name)] = detail;
    }
    return batch;
  }

  // The generic codes the stage pushed, in order.
  std::vector<int32_t> Codes() {
    std::vector<int32_t> codes;
    while (std::unique_ptr<PipeMessageBase> message = broadcast_.Pop()) {
      if (auto* generic = dynamic_cast<PipeMessage*>(message.get())) {
        codes.push_back(generic->GetCode());
        if (generic->GetCode() == PipeCode::kSendProgress && generic->GetValue64() < 0) takenBack_ += 1;
      }
    }
    return codes;
  }

  // The versions of each file in the server's manifest of this machine,
  // from its dump.
  std::map<std::string, std::vector<ServerLine>> ServerFiles() {
    std::map<std::string, std::vector<ServerLine>> files;
    for (const auto& manifest : testserver_testing::ParseServerDump(Control("dump"))) {
      for (const auto& file : manifest.files) {
        std::vector<ServerLine>& lines = files[file.first];
        for (const auto& version : file.second)
          lines.push_back(ServerLine{version.backupTime, version.size, version.hash});
      }
    }
    return files;
  }

  wxString ServerHash() {
    ServerConnection connection;
    wxString hash;
    EXPECT_EQ(CheckManifestHash(connection, kUser, PasswordBytes(), GetMachineId(), hash), 0);
    return hash;
  }

  // The client's manifest keeps the file's newest version as the server does.
  void ExpectSameNewest(const std::string& name, const std::map<std::string, std::vector<ServerLine>>& server) {
    const wxString path = PathOf(name);
    auto found = server.find(std::string(path.utf8_str()));
    ASSERT_NE(found, server.end()) << name;
    const ServerLine& newest = found->second.back();
    std::unique_ptr<PatchInfo> local = manifest_->GetPatchInfo(path, -1);
    ASSERT_TRUE(local) << name;
    EXPECT_EQ(local->GetBackupTime(), newest.backupTime) << name;
    EXPECT_EQ(local->GetFileSize(), newest.size) << name;
    EXPECT_EQ(std::string(local->GetHash().utf8_str()), newest.hash) << name;
  }

  // The uploads the server received.
  size_t Uploads() const {
    size_t count = 0;
    for (const std::string& line : DataLines()) {
      count += line.rfind("backup2 ", 0) == 0 && line.size() > 6 && line.compare(line.size() - 6, 6, " files") == 0;
    }
    return count;
  }

  std::vector<std::string> StateRows() const {
    testing_support::DatabaseFile state(DataDirectory(), "state.dat");
    return Rows(state, "SELECT filename, state, patchtime FROM file_states ORDER BY filename");
  }
  std::string DataDirectory() const { return data_; }

  // Journal operations of the file at the two times around its prepare
  // time.
  static void JournalAround(const wxString& path) {
    FilterLogUpdater updater;
    const int64_t id = updater.FindFileId(SplitDevicePath(path));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(updater.AddOperation(id, 2, static_cast<int64_t>(kPrepareTime) - 10, 0, 4096));
    ASSERT_TRUE(updater.AddOperation(id, 2, static_cast<int64_t>(kPrepareTime) + 10, 0, 4096));
  }
  // The journal's operations as "path|time offset from kPrepareTime".
  std::vector<std::string> Journal() const {
    testing_support::DatabaseFile journal(DataDirectory(), "changes.dat");
    std::vector<std::string> rows;
    for (const std::string& row :
         Rows(journal, "SELECT f.filename, o.timestamp FROM ops o JOIN files f ON f.id = o.filename_id ORDER BY 1, 2")) {
      const size_t bar = row.find('|');
      rows.push_back(row.substr(0, bar) + "|" +
                     std::to_string(std::stoll(row.substr(bar + 1)) - static_cast<int64_t>(kPrepareTime)));
    }
    return rows;
  }

  std::string data_;
  std::string source_;
  SqliteManifestRef manifest_;
  std::unique_ptr<rs_handle, CoderFree> coder_;
  AesKeySchedule aes_;
  std::unique_ptr<ServerConnection> connection_;
  BroadcastQueue broadcast_;
  RunDetails details_;
  int takenBack_ = 0;
};

// Two batches of real files reach the server, which lists every file with
// its size and data hash; the client records each as the server holds it:
// the manifest line with the batch's backup time, file state 1 with that
// patch time, the signature's header, the journal cleared up to the
// prepare time only; and both ends keep one manifest hash after each batch.
TEST_F(SendStageTest, BatchesAreStoredAndRecordedAsTheServerHoldsThem) {
  {
    SettingsSection options("options", false);
    options.SetInt("savebackuptimehashes", 1);
  }
  ReloadSettings();
  std::filesystem::create_directories(source_ + "/dir with space");
  const std::string large = encoding_testing::RandomData(300000, 5);
  std::vector<EncodedFileBatch> batches;
  batches.push_back(Batch({{"small.txt", "a small file\n"}, {"report.doc", large}, {"same.bin", large}}));
  batches.push_back(Batch({{"dir with space\\n\xC3\xA4sted \xE6\x96\x87.txt", "nested\n"}}));
  JournalAround(PathOf("small.txt"));
  ASSERT_TRUE(batches[0][1]->HasSignature()) << "a .doc file of 300,000 bytes keeps a signature";

  ASSERT_EQ(RunStage(std::move(batches)), 0);

  const auto server = ServerFiles();
  // The versions' sizes as encrypted (AES pads to the next 16 bytes).
  const std::vector<std::pair<std::string, int64_t>> sizes = {
      {"small.txt", 16}, {"report.doc", 300016}, {"same.bin", 300016}, {"dir with space\\n\xC3\xA4sted \xE6\x96\x87.txt", 16}};
  for (const auto& [name, size] : sizes) {
    auto found = server.find(std::string(PathOf(name).utf8_str()));
    ASSERT_NE(found, server.end()) << name;
    ASSERT_EQ(found->second.size(), 1u) << name;
    EXPECT_EQ(found->second[0].size, size) << name;
    EXPECT_GT(found->second[0].backupTime, 0) << name;
    ExpectSameNewest(name, server);
  }
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());

  // File states 1 with the backup time of each file's batch.
  const auto rows = StateRows();
  ASSERT_EQ(rows.size(), 4u);
  for (const std::string& row : rows) {
    const std::string name = row.substr(0, row.find('|'));
    const std::string rest = row.substr(row.find('|') + 1);
    auto found = server.find(name);
    ASSERT_NE(found, server.end()) << row;
    EXPECT_EQ(rest, "1|" + std::to_string(found->second[0].backupTime)) << row;
  }

  // The signature is stored with the header of the version sent.
  FileStateStore states;
  RdiffSignatureHeader header;
  MemoryBuffer digests;
  ASSERT_TRUE(LoadRdiffSignature(states, PathOf("report.doc"), header, digests));
  const ServerLine& doc = server.at(std::string(PathOf("report.doc").utf8_str()))[0];
  EXPECT_EQ(header.backupTime, doc.backupTime);
  EXPECT_EQ(header.fileSize, 300016) << "the size of the version, padded as encrypted";
  EXPECT_EQ(encoding_testing::ToHex(std::string(reinterpret_cast<const char*>(header.digest), 20)), doc.hash);

  EXPECT_EQ(Journal(), std::vector<std::string>{"\\src\\small.txt|10"});

  // The backup-time hashes: the MD5 of each file's content at the version's
  // backup time.
  testing_support::DatabaseFile hashFile(DataDirectory(), "backuptimehashes.dat");
  const auto hashRows = Rows(hashFile, "SELECT filename, backuptime, length(backuphash) FROM hashes ORDER BY filename");
  ASSERT_EQ(hashRows.size(), 4u);
  for (const std::string& row : hashRows) {
    const std::string name = row.substr(0, row.find('|'));
    EXPECT_EQ(row, name + "|" + std::to_string(server.at(name)[0].backupTime) + "|32");
  }

  const std::vector<int32_t> codes = Codes();
  ASSERT_GE(codes.size(), 4u);
  EXPECT_EQ(codes.front(), PipeCode::kSendFullSpeed);
  EXPECT_EQ(codes[1], PipeCode::kDeletionPassStarted);
  EXPECT_EQ(codes[2], PipeCode::kDeletionPassEnded) << "no deleted file: no request between 32 and 33";
  EXPECT_EQ(codes.back(), PipeCode::kSendFullSpeed);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), PipeCode::kRecordingStarted), 2);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), PipeCode::kRecordingEnded), 2);
  EXPECT_EQ(Uploads(), 2u) << "one upload per batch";
  EXPECT_EQ(CountDataLines("record sum"), 0u);
}

// Deleted files: one the servers hold goes up as a deletion line (size -1,
// the empty-data hash) and loses its state row; one the manifest never held
// is removed without any request; both lose their journal operations.
TEST_F(SendStageTest, DeletionsAreSentOnlyForFilesTheServersHold) {
  std::vector<EncodedFileBatch> first;
  first.push_back(Batch({{"gone.txt", "old content\n"}, {"kept.txt", "kept\n"}}));
  ASSERT_EQ(RunStage(std::move(first)), 0);
  const size_t uploadsBefore = Uploads();

  FileStateStore states;
  wxArrayString deleted;
  deleted.push_back(PathOf("gone.txt"));
  deleted.push_back(PathOf("never.txt"));
  // A network path the scan found gone: the scan cache forgets it too.
  const wxString network = wxString::FromUTF8("\\\\srv\\share\\gone.txt");
  deleted.push_back(network);
  ASSERT_TRUE(states.SetFileStates(deleted, FileStateStore::kStateLeftSelection, false));
  {
    ScanCache cache;
    wxArrayString paths;
    paths.push_back(network);
    paths.push_back(PathOf("kept.txt"));
    ASSERT_EQ(cache.AddSetContents(paths), 0);
    ASSERT_EQ(cache.AddFsContents(paths), 0);
  }
  JournalAround(PathOf("never.txt"));
  JournalAround(PathOf("gone.txt"));
  Codes();

  ASSERT_EQ(RunStage({}), 0);

  EXPECT_EQ(Uploads(), uploadsBefore + 1) << "one deletion request";
  EXPECT_EQ(CountDataLines("record sum"), 0u) << "the deletion's record sum continues the stored one";
  const auto server = ServerFiles();
  const auto& gone = server.at(std::string(PathOf("gone.txt").utf8_str()));
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[1].size, -1);
  EXPECT_EQ(gone[1].hash, SendFilesThread::kDeletionHash);
  EXPECT_EQ(server.count(std::string(PathOf("never.txt").utf8_str())), 0u);
  ExpectSameNewest("gone.txt", server);
  EXPECT_FALSE(manifest_->QueryFile(PathOf("gone.txt"), 0));
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());

  const auto rows = StateRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind(std::string(PathOf("kept.txt").utf8_str()) + "|1|", 0), 0u) << rows[0];
  {
    ScanCache cache;
    const CompactPathList sets = cache.GetSetContents(nullptr, false, nullptr);
    const CompactPathList fs = cache.GetFsContents(nullptr, false, nullptr);
    EXPECT_EQ(std::vector<wxString>(sets.begin(), sets.end()), std::vector<wxString>{PathOf("kept.txt")});
    EXPECT_EQ(std::vector<wxString>(fs.begin(), fs.end()), std::vector<wxString>{PathOf("kept.txt")});
  }
  // The deletions' journal entries up to the pass's time are gone.
  EXPECT_EQ(Journal(), std::vector<std::string>{});

  const std::vector<int32_t> codes = Codes();
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[1], PipeCode::kDeletionPassStarted);
  EXPECT_EQ(codes[2], PipeCode::kDeletionPassEnded);
}

// Deletions travel 50,000 to a request; the file states go only after the
// last request succeeded.
TEST_F(SendStageTest, ManyDeletionsGoFiftyThousandToARequest) {
  std::vector<ManifestPatch> patches;
  wxArrayString names;
  for (int i = 0; i < 120000; ++i) {
    const wxString name = wxString::Format("Q:\\many\\file %06d.txt", i);
    names.push_back(name);
    patches.push_back(ManifestPatch{name, 0, PatchInfo(1000, 1, 1, 16, -1, "aa", 16, 040)});
  }
  ASSERT_TRUE(manifest_->AddPatches(patches));
  FileStateStore states;
  ASSERT_TRUE(states.SetFileStates(names, FileStateStore::kStateLeftSelection, false));

  ASSERT_EQ(RunStage({}), 0);

  std::vector<std::string> uploads;
  for (const std::string& line : DataLines()) {
    if (line.rfind("backup2 ", 0) == 0 && line.find(" files") != std::string::npos) uploads.push_back(line);
  }
  EXPECT_EQ(uploads, (std::vector<std::string>{"backup2 50000 files", "backup2 50000 files", "backup2 20000 files"}));
  EXPECT_EQ(states.CountFilesInState(FileStateStore::kStateLeftSelection), 0);
  EXPECT_FALSE(manifest_->QueryFile(names[119999], 0));
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
}

// The deletion pass retries as the data connection's callers do: a busy
// server after 5, 10, 15 ... s (at most 60) until the step reaches 330;
// servers that can't be reached after 5 s, three attempts in all.
TEST_F(SendStageTest, DeletionRequestsRetryAsTheDataConnectionSays) {
  std::vector<EncodedFileBatch> first;
  first.push_back(Batch({{"gone.txt", "old content\n"}}));
  ASSERT_EQ(RunStage(std::move(first)), 0);
  FileStateStore states;
  ASSERT_TRUE(states.SetFileState(PathOf("gone.txt"), FileStateStore::kStateLeftSelection));

  {
    SCOPED_TRACE("busy three times");
    ASSERT_EQ("ok\n", Control("fault backup2 reply ERROR:11:busy times 3"));
    RecordedWaits waits;
    EXPECT_EQ(RunStage({}, &waits), 0);
    EXPECT_EQ(waits.Waits(), (std::vector<uint32_t>{5000, 10000, 15000}));
    EXPECT_EQ(states.GetFileState(PathOf("gone.txt")), FileStateStore::kStateUnknown);
    EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
  }

  ASSERT_TRUE(states.SetFileState(PathOf("kept.txt"), FileStateStore::kStateBackedUp));
  std::vector<EncodedFileBatch> second;
  second.push_back(Batch({{"busy.txt", "busy\n"}}));
  ASSERT_EQ(RunStage(std::move(second)), 0);
  ASSERT_TRUE(states.SetFileState(PathOf("busy.txt"), FileStateStore::kStateLeftSelection));
  {
    SCOPED_TRACE("busy for good");
    ASSERT_EQ("ok\n", Control("fault backup2 reply ERROR:17:busy"));
    RecordedWaits waits;
    testing_support::CapturingLog log;
    EXPECT_EQ(RunStage({}, &waits), 17);
    std::vector<uint32_t> expected;
    for (int step = 5; step < 330; step += 5) expected.push_back(static_cast<uint32_t>(std::min(step, 60)) * 1000);
    EXPECT_EQ(waits.Waits(), expected);
    EXPECT_EQ(expected.size(), 65u);
    EXPECT_TRUE(log.HasLineStartingWith("E: Couldn't delete all old files on servers."));
    EXPECT_EQ(states.GetFileState(PathOf("busy.txt")), FileStateStore::kStateLeftSelection);
    ASSERT_EQ("ok\n", Control("clear-faults"));
  }
  {
    SCOPED_TRACE("servers gone");
    EXPECT_EQ(0, server_->Terminate());
    server_.reset();
    RecordedWaits waits;
    EXPECT_EQ(RunStage({}, &waits), static_cast<int32_t>(0x80000001u));
    EXPECT_EQ(waits.Waits(), (std::vector<uint32_t>{5000, 5000}));
    EXPECT_EQ(states.GetFileState(PathOf("busy.txt")), FileStateStore::kStateLeftSelection);
  }
}

// A deletion the servers refuse with 5 empties the local manifest, so the
// next run starts from the servers' manifest, and ends the stage with 5.
TEST_F(SendStageTest, RefusedDeletionClearsTheManifest) {
  std::vector<EncodedFileBatch> first;
  first.push_back(Batch({{"gone.txt", "old content\n"}}));
  ASSERT_EQ(RunStage(std::move(first)), 0);
  FileStateStore states;
  ASSERT_TRUE(states.SetFileState(PathOf("gone.txt"), FileStateStore::kStateLeftSelection));
  ASSERT_EQ("ok\n", Control("fault backup refuse-path " + std::string(PathOf("gone.txt").utf8_str())));
  testing_support::CapturingLog log;

  EXPECT_EQ(RunStage({}), 5);

  EXPECT_TRUE(log.HasLineStartingWith("E: Couldn't delete files on servers; clearing manifest."));
  EXPECT_FALSE(manifest_->QueryFile(PathOf("gone.txt"), -1));
  EXPECT_TRUE(manifest_->GetUserKeys().empty());
  EXPECT_NE(manifest_->GetManifestHash(), ServerHash());
  EXPECT_EQ(states.GetFileState(PathOf("gone.txt")), FileStateStore::kStateLeftSelection);
}

// A file the servers refuse (5) leaves its batch without any change of its
// own; the rest of the batch goes at once and the next batch follows. The
// stage then ends with the refusal's code: files were left out.
TEST_F(SendStageTest, RefusedFileLeavesTheBatchAndTheRestGoesOn) {
  std::vector<EncodedFileBatch> batches;
  batches.push_back(Batch({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}}));
  batches.push_back(Batch({{"lonely.txt", "alone\n"}}));
  batches.push_back(Batch({{"d.txt", "d\n"}}));
  ASSERT_EQ("ok\n", Control("fault backup refuse-path " + std::string(PathOf("b.txt").utf8_str()) + " times 1"));
  ASSERT_EQ("ok\n", Control("fault backup refuse-path " + std::string(PathOf("lonely.txt").utf8_str()) + " times 1"));
  RecordedWaits waits;
  testing_support::CapturingLog log;

  ASSERT_EQ(RunStage(std::move(batches), &waits), 5);

  EXPECT_TRUE(log.HasLineStartingWith("E: 2 files were refused by the servers and are not backed up"));
  EXPECT_TRUE(waits.Waits().empty());
  const auto server = ServerFiles();
  for (const char* name : {"a.txt", "c.txt", "d.txt"}) ExpectSameNewest(name, server);
  for (const char* refused : {"b.txt", "lonely.txt"}) {
    EXPECT_EQ(server.count(std::string(PathOf(refused).utf8_str())), 0u) << refused;
    EXPECT_FALSE(manifest_->QueryFile(PathOf(refused), -1)) << refused;
  }
  FileStateStore states;
  EXPECT_EQ(states.GetFileState(PathOf("b.txt")), FileStateStore::kStateToSend);
  EXPECT_EQ(states.GetFileState(PathOf("a.txt")), FileStateStore::kStateBackedUp);
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
}

// A file whose object the servers refuse as a bad patch while taking the
// batch is in both manifests at the batch's backup time, and goes whole
// next time: file state 0 with the unknown patch time; its journal entries
// up to its prepare time are cleared. Its content is not on the servers:
// the stage ends with the servers' code.
TEST_F(SendStageTest, BadPatchFileIsRecordedAndGoesWholeNextTime) {
  std::vector<EncodedFileBatch> batches;
  batches.push_back(Batch({{"good.txt", "good\n"}, {"bad.txt", "bad\n"}}));
  JournalAround(PathOf("bad.txt"));
  ASSERT_EQ("ok\n", Control("fault backup bad-patch " + std::string(PathOf("bad.txt").utf8_str()) + " times 1"));
  testing_support::CapturingLog log;

  ASSERT_EQ(RunStage(std::move(batches)), 14);

  const auto server = ServerFiles();
  ExpectSameNewest("bad.txt", server);
  ExpectSameNewest("good.txt", server);
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
  const std::vector<std::string> rows = StateRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::string(PathOf("bad.txt").utf8_str()) + "|0|" +
                         std::to_string(FileStateStore::kUnknownPatchTime));
  EXPECT_EQ(Journal(), std::vector<std::string>{"\\src\\bad.txt|10"});
  EXPECT_TRUE(log.HasLineStartingWith("E: 1 files were refused by the servers as bad patches"));
}

// Waits until the stage has pushed the code, at most 30 s; the codes seen.
std::vector<int32_t> AwaitCode(BroadcastQueue& broadcast, int32_t code, std::vector<int32_t>& seen) {
  for (int i = 0; i < 3000; ++i) {
    while (std::unique_ptr<PipeMessageBase> message = broadcast.Pop()) {
      if (auto* generic = dynamic_cast<PipeMessage*>(message.get())) {
        seen.push_back(generic->GetCode());
        if (generic->GetCode() == code) return seen;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "code " << code << " never came";
  return seen;
}

// The 15th failure of one batch ends the stage with its code after waits
// of 30, 60 ... 420 s, and every failed attempt's bytes are taken back.
TEST_F(SendStageTest, FifteenthFailureOfABatchEndsTheStage) {
  std::vector<EncodedFileBatch> batches;
  batches.push_back(Batch({{"busy.bin", encoding_testing::RandomData(50000, 3)}}));
  ASSERT_EQ("ok\n", Control("fault DONE reply ERROR:11:busy"));
  RecordedWaits waits;
  testing_support::CapturingLog log;

  EXPECT_EQ(RunStage(std::move(batches), &waits), 11);

  std::vector<uint32_t> expected;
  for (uint32_t i = 1; i <= 14; ++i) expected.push_back(i * 30000);
  EXPECT_EQ(waits.Waits(), expected);
  EXPECT_TRUE(log.HasLineStartingWith("E: Couldn't send all files to servers after 15 retries."));
  EXPECT_TRUE(log.HasLineStartingWith("E: Error sending files to servers: 0x0000000b"));
  Codes();
  EXPECT_EQ(takenBack_, 15);
  EXPECT_TRUE(ServerFiles().empty());
}

// The retry counter starts again after a recorded batch: a first batch
// that fails three times waits 30, 60 and 90 s, a second that fails twice
// waits 30 and 60 s again.
TEST_F(SendStageTest, RetryCounterStartsAgainAfterARecordedBatch) {
  BatchQueue queue;
  RecordedWaits waits;
  SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, nullptr, nullptr, &waits);
  ASSERT_EQ("ok\n", Control("fault DONE reply ERROR:11:busy times 3"));
  EncodedFileBatch first = Batch({{"first.txt", "first\n"}});
  EncodedFileBatch second = Batch({{"second.txt", "second\n"}});
  for (auto& file : first) queue.Append(std::move(file));
  queue.Push();
  ASSERT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
  std::vector<int32_t> seen;
  AwaitCode(broadcast_, PipeCode::kRecordingEnded, seen);
  ASSERT_EQ("ok\n", Control("fault DONE reply ERROR:11:busy times 2"));
  for (auto& file : second) queue.Append(std::move(file));
  queue.Push();
  queue.SetDone();
  WorkerThread::ExitCode code = nullptr;
  ASSERT_EQ(stage.Wait(&code), wxTHREAD_NO_ERROR);

  EXPECT_EQ(SendFilesThread::ResultOf(code), 0);
  EXPECT_EQ(waits.Waits(), (std::vector<uint32_t>{30000, 60000, 90000, 30000, 60000}));
  const auto server = ServerFiles();
  ExpectSameNewest("first.txt", server);
  ExpectSameNewest("second.txt", server);
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
}

// Some failures end the stage at once, with their message; a lost reply
// and a first unexpected reply are sent again at once, yet every failure
// counts, so the next one waits as long as its number says.
TEST_F(SendStageTest, FailuresEndTheStageOrRetryAsTheirCodeSays) {
  struct Case {
    std::vector<std::string> faults;
    int32_t result;
    std::vector<uint32_t> waits;
    const char* message;  // an error line the stage logs, or empty
  };
  const Case cases[] = {
      {{"DONE reply ERROR:10:quota"}, 10, {}, "E: Quota exceeded.  Stopping backup."},
      {{"DONE reply ERROR:15:upgrade"}, 15, {}, "E: Client upgrade required.  Stopping backup."},
      {{"DONE reply ERROR:20:broken"}, 20, {}, ""},
      {{"backup2 reply nonsense times 1"}, 0, {}, "E: Error sending files to servers: 0xffffff03"},
      {{"backup2 reply nonsense times 2"}, 0, {60000}, ""},
      {{"backup2 reply nonsense times 1", "DONE reply ERROR:11:busy times 1"}, 0, {60000}, ""},
      {{"backup2 close-mid-reply times 2"}, 0, {}, "E: Error sending files to servers: 0x80000003"},
      // A DONE answered with anything but "OK" is no commit: the batch goes
      // again, and only the servers' confirmed copy is recorded.
      {{"DONE reply OKAY times 1"}, 0, {}, "E: Error sending files to servers: 0xffffff03"},
      {{"DONE reply times 2"}, 0, {60000}, "E: Invalid DONE response: "},
      // A refusal of a file the batch does not hold would otherwise be
      // answered by the same batch at once, forever.
      {{"backup2 reply ERROR:5:Q:\\elsewhere.txt times 1"}, 0, {30000},
       "E: The servers refused a file that is not in the batch."},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.front() + " " + std::to_string(c.faults.size()));
    ASSERT_EQ("ok\n", Control("clear-faults"));
    for (const std::string& fault : c.faults) ASSERT_EQ("ok\n", Control("fault " + fault));
    std::vector<EncodedFileBatch> batches;
    const std::string name = "case " + std::to_string(++round) + ".txt";
    batches.push_back(Batch({{name, "content " + name}}));
    RecordedWaits waits;
    testing_support::CapturingLog log;

    EXPECT_EQ(RunStage(std::move(batches), &waits), c.result);

    EXPECT_EQ(waits.Waits(), c.waits);
    if (*c.message) {
      EXPECT_TRUE(log.HasLineStartingWith(c.message));
    }
    EXPECT_EQ(manifest_->QueryFile(PathOf(name), 0), c.result == 0);
    if (c.result == 0) {
      EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
    }
  }
}

// A stop request during a real retry wait ends the stage at once with -9,
// the batch unrecorded.
TEST_F(SendStageTest, StopDuringARetryWaitEndsTheStage) {
  // The log first: a failed check below leaves the stage to its destructor,
  // and the stage logs each retry until it is joined there.
  testing_support::CapturingLog log;
  BatchQueue queue;
  SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, nullptr, nullptr);
  ASSERT_EQ("ok\n", Control("fault DONE reply ERROR:11:busy"));
  for (auto& file : Batch({{"stopped.txt", "stopped\n"}})) queue.Append(std::move(file));
  queue.Push();
  queue.SetDone();
  ASSERT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
  for (int i = 0; i < 3000 && !log.HasLineStartingWith("E: Error sending files to servers"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log.HasLineStartingWith("E: Error sending files to servers"));
  WorkerThread::ExitCode code = nullptr;
  ASSERT_EQ(stage.Delete(&code), wxTHREAD_NO_ERROR);

  EXPECT_EQ(SendFilesThread::ResultOf(code), -9);
  EXPECT_FALSE(manifest_->QueryFile(PathOf("stopped.txt"), -1));
  FileStateStore states;
  EXPECT_EQ(states.GetFileState(PathOf("stopped.txt")), FileStateStore::kStateToSend);
}

// A stop request while a sent batch is being recorded ends the stage with
// -9 after the entry in hand: the manifest already holds the batch, as the
// servers do, and the file states are left as they were for it. The test
// holds the manifest's write lock from another connection, so the stage
// waits in its recording until the stop has been asked for.
TEST_F(SendStageTest, StopDuringTheRecordingLeavesTheManifestUpdatedAndTheStatesAsTheyWere) {
  BatchQueue queue;
  SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, nullptr, nullptr);
  for (auto& file : Batch({{"recorded.txt", "recorded\n"}, {"second.txt", "second\n"}})) queue.Append(std::move(file));
  queue.Push();
  queue.SetDone();
  SqliteDatabase holder;
  HoldManifest(holder);

  ASSERT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
  bool recording = false;
  for (int i = 0; i < 3000 && !recording; ++i) {
    while (std::unique_ptr<PipeMessageBase> message = broadcast_.Pop()) {
      auto* generic = dynamic_cast<PipeMessage*>(message.get());
      recording = recording || (generic && generic->GetCode() == PipeCode::kRecordingStarted);
    }
    if (!recording) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stage.RequestStop();
  holder.ExecuteUpdate("ROLLBACK");
  ASSERT_TRUE(recording);
  WorkerThread::ExitCode code = nullptr;
  ASSERT_EQ(stage.Wait(&code), wxTHREAD_NO_ERROR);

  EXPECT_EQ(SendFilesThread::ResultOf(code), -9);
  EXPECT_TRUE(manifest_->QueryFile(PathOf("recorded.txt"), 0));
  EXPECT_TRUE(manifest_->QueryFile(PathOf("second.txt"), 0));
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
  FileStateStore states;
  EXPECT_EQ(states.GetFileState(PathOf("recorded.txt")), FileStateStore::kStateToSend);
  EXPECT_EQ(states.GetFileState(PathOf("second.txt")), FileStateStore::kStateToSend);
}

// The signature and its page map are stored together once the servers hold
// the version, and only then: a refused upload keeps the pair of the
// version before, and a stop during the recording leaves each file with
// one version's pair, never a map beside a signature of other content.
TEST_F(SendStageTest, ASignatureAndItsPageMapAreStoredTogetherOnlyOnceTheServersHoldTheVersion) {
  const std::string first = encoding_testing::RandomData(300000, 41);
  std::string second = first;
  for (size_t at = 70000; at < 70010; ++at) second[at] = static_cast<char>(~second[at]);
  // The stored pair: the content its block digests and its map describe,
  // "none" for a signature without a map, "mixed" for a map of other content.
  const auto storedPair = [&]() -> std::string {
    FileStateStore states;
    RdiffSignatureHeader header;
    MemoryBuffer digests;
    std::unique_ptr<PageMap> map;
    if (!LoadRdiffSignature(states, PathOf("pair.doc"), header, digests, map)) return "no signature";
    if (!map) return "none";
    const std::string blocks(static_cast<const char*>(digests.GetData()), digests.GetDataLen());
    const std::string pages(map->GetDigests().begin(), map->GetDigests().end());
    const std::pair<const char*, const std::string*> versions[] = {{"first", &first}, {"second", &second}};
    for (const auto& [name, content] : versions) {
      if (blocks == testing_support::BlockDigests(*content, 65536))
        return pages == testing_support::PageDigests(*content) ? name : "mixed";
    }
    return "other";
  };

  std::vector<EncodedFileBatch> batches;
  batches.push_back(Batch({{"pair.doc", first}}));
  ASSERT_TRUE(batches[0][0]->GetPageMap());
  ASSERT_EQ(RunStage(std::move(batches)), 0);
  EXPECT_EQ(storedPair(), "first");

  batches.clear();
  batches.push_back(Batch({{"pair.doc", second}}));
  ASSERT_EQ("ok\n", Control("fault backup refuse-path " + std::string(PathOf("pair.doc").utf8_str()) + " times 1"));
  ASSERT_EQ(RunStage(std::move(batches)), 5);
  EXPECT_EQ(storedPair(), "first") << "refused";

  // Stopped while the recording waits for the manifest.
  BatchQueue queue;
  SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, nullptr, nullptr);
  for (auto& file : Batch({{"pair.doc", second}})) queue.Append(std::move(file));
  queue.Push();
  queue.SetDone();
  {
    SqliteDatabase holder;
    HoldManifest(holder);
    ASSERT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
    std::vector<int32_t> seen;
    AwaitCode(broadcast_, PipeCode::kRecordingStarted, seen);
    stage.RequestStop();
    holder.ExecuteUpdate("ROLLBACK");
  }
  WorkerThread::ExitCode code = nullptr;
  ASSERT_EQ(stage.Wait(&code), wxTHREAD_NO_ERROR);
  EXPECT_EQ(SendFilesThread::ResultOf(code), -9);
  const std::string stopped = storedPair();
  EXPECT_TRUE(stopped == "first" || stopped == "second") << stopped;

  batches.clear();
  batches.push_back(Batch({{"pair.doc", second}}));
  ASSERT_EQ(RunStage(std::move(batches)), 0);
  EXPECT_EQ(storedPair(), "second");
}

// A confirmed batch is recorded while the next one uploads: with the
// first batch's recording held up at the manifest, the second reaches the
// server. Let go, the recordings follow in order and both ends keep one
// hash. Stopped instead, the stage ends with -9 with the rows of both
// batches in the manifest (the servers hold both) and the file states as
// they were.
TEST_F(SendStageTest, ABatchUploadsWhileTheOneBeforeIsRecordedAndTheRecordingsKeepTheirOrder) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "let go");
    const std::string prefix = stop ? "stopped " : "let go ";
    while (broadcast_.Pop()) {
    }
    BatchQueue queue;
    SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, nullptr, nullptr);
    for (const char* batchName : {"first", "second"}) {
      for (auto& file : Batch({{prefix + batchName + " a.txt", std::string(batchName) + " a\n"},
                               {prefix + batchName + " b.txt", std::string(batchName) + " b\n"}}))
        queue.Append(std::move(file));
      queue.Push();
    }
    queue.SetDone();
    SqliteDatabase holder;
    HoldManifest(holder);

    ASSERT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
    std::vector<int32_t> seen;
    AwaitCode(broadcast_, PipeCode::kBatchConfirmed, seen);
    AwaitCode(broadcast_, PipeCode::kBatchConfirmed, seen);
    const bool bothConfirmed = std::count(seen.begin(), seen.end(), PipeCode::kBatchConfirmed) == 2;
    const bool firstRecorded = std::count(seen.begin(), seen.end(), PipeCode::kRecordingEnded) > 0;
    if (stop) stage.RequestStop();
    holder.ExecuteUpdate("ROLLBACK");
    WorkerThread::ExitCode code = nullptr;
    ASSERT_EQ(stage.Wait(&code), wxTHREAD_NO_ERROR);
    ASSERT_TRUE(bothConfirmed);
    EXPECT_FALSE(firstRecorded) << "the second batch went up while the first one's recording waited";

    EXPECT_EQ(SendFilesThread::ResultOf(code), stop ? -9 : 0);
    const auto server = ServerFiles();
    FileStateStore states;
    for (const char* name : {"first a.txt", "first b.txt", "second a.txt", "second b.txt"}) {
      const wxString path = PathOf(prefix + name);
      EXPECT_TRUE(manifest_->QueryFile(path, 0)) << name;
      ExpectSameNewest(prefix + name, server);
      EXPECT_EQ(states.GetFileState(path), stop ? FileStateStore::kStateToSend : FileStateStore::kStateBackedUp)
          << name;
    }
    EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
  }
}

// The next batch's manifest rows go in while the batch before still waits
// to write its file states, and no more than two recordings are under way:
// a third batch goes up, but its recording waits for the first one's end.
TEST_F(SendStageTest, ABatchsManifestRowsGoInWhileTheOneBeforeWaitsForItsFileStates) {
  BatchQueue queue;
  SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, nullptr, nullptr);
  const std::vector<std::string> names = {"first.txt", "second.txt", "third.txt"};
  for (const std::string& name : names) {
    for (auto& file : Batch({{name, name + "\n"}})) queue.Append(std::move(file));
    queue.Push();
  }
  queue.SetDone();
  SqliteDatabase holder;
  holder.Open(testing_support::DatabaseFile(DataDirectory(), "state.dat").windowsPath);
  holder.ExecuteUpdate("BEGIN IMMEDIATE");

  ASSERT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
  std::vector<int32_t> seen;
  for (int i = 0; i < 3; ++i) AwaitCode(broadcast_, PipeCode::kBatchConfirmed, seen);
  bool secondInManifest = false;
  for (int i = 0; i < 3000 && !secondInManifest; ++i) {
    secondInManifest = manifest_->QueryFile(PathOf("second.txt"), 0);
    if (!secondInManifest) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool thirdInManifest = manifest_->QueryFile(PathOf("third.txt"), 0);
  holder.ExecuteUpdate("ROLLBACK");
  WorkerThread::ExitCode code = nullptr;
  ASSERT_EQ(stage.Wait(&code), wxTHREAD_NO_ERROR);

  EXPECT_TRUE(secondInManifest) << "the second batch's rows waited for the first one's file states";
  EXPECT_FALSE(thirdInManifest) << "three recordings were under way at once";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), PipeCode::kRecordingEnded), 0);
  EXPECT_EQ(SendFilesThread::ResultOf(code), 0);
  const auto server = ServerFiles();
  FileStateStore states;
  for (const std::string& name : names) {
    EXPECT_TRUE(manifest_->QueryFile(PathOf(name), 0)) << name;
    ExpectSameNewest(name, server);
    EXPECT_EQ(states.GetFileState(PathOf(name)), FileStateStore::kStateBackedUp) << name;
  }
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
}

// A fragment held in memory whose end waits until the test lets it go (for
// at most 20 s), as the system takes its time to drop a large file's
// fragment files.
class HeldFragment : public wxMemoryStream {
 public:
  HeldFragment(const MemoryBuffer& bytes, std::shared_future<void> release, std::atomic<bool>* ended)
      : wxMemoryStream(bytes), m_release(std::move(release)), m_ended(ended) {}
  ~HeldFragment() override {
    m_release.wait_for(std::chrono::seconds(20));
    m_ended->store(true);
  }

 private:
  std::shared_future<void> m_release;
  std::atomic<bool>* m_ended;
};

// The same encoded file from fragments in memory, its first one held.
std::unique_ptr<EncodedFile> WithHeldFragment(EncodedFile& file, std::shared_future<void> release,
                                              std::atomic<bool>* ended) {
  EncodedFile::FragmentReaders readers;
  for (size_t i = 0; i < file.GetFragmentCount(); ++i) {
    wxInputStream& reader = file.GetFragmentReader(i);
    MemoryBuffer bytes(0);
    char piece[4096];
    while (reader.Read(piece, sizeof piece).LastRead() > 0) bytes.AppendData(piece, reader.LastRead());
    if (i == 0) {
      readers.push_back(std::make_unique<HeldFragment>(bytes, release, ended));
    } else {
      readers.push_back(std::make_unique<wxMemoryStream>(bytes));
    }
  }
  unsigned char crc[4];
  file.GetCrcBytes(crc);
  return std::make_unique<EncodedFile>(file.GetPath(), std::move(readers), file.GetHash(), file.GetFragmentHashes(),
                                       file.GetPatchInfo(), file.GetPrepareTime(), crc, nullptr, nullptr,
                                       file.GetBackupHash());
}

// Neither the next batch nor the stage's end waits while a batch's files
// are let go of: the run's releases take over what is left at the end and
// wait for it in their turn.
TEST_F(SendStageTest, TheStageEndsWhileItsBatchesAreStillLetGoOf) {
  std::promise<void> release;
  std::atomic<bool> ended{false};
  EncodedFileBatch held = Batch({{"held.txt", "held content\n"}});
  held[0] = WithHeldFragment(*held[0], release.get_future().share(), &ended);
  FileReleases releases;
  {
    BatchQueue queue;
    EncodedFileBatch next = Batch({{"next.txt", "next content\n"}});
    for (EncodedFileBatch* batch : {&held, &next}) {
      for (auto& file : *batch) queue.Append(std::move(file));
      queue.Push();
    }
    queue.SetDone();
    SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, nullptr, nullptr, nullptr,
                          &releases);
    ASSERT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
    WorkerThread::ExitCode code = nullptr;
    ASSERT_EQ(stage.Wait(&code), wxTHREAD_NO_ERROR);
    EXPECT_EQ(SendFilesThread::ResultOf(code), 0);
  }
  EXPECT_FALSE(ended.load()) << "the stage waited for a batch's files";
  EXPECT_TRUE(manifest_->QueryFile(PathOf("held.txt"), 0));
  EXPECT_TRUE(manifest_->QueryFile(PathOf("next.txt"), 0));
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
  release.set_value();
  releases.Wait();
  EXPECT_TRUE(ended.load());
}

// Some failures end the stage at once, with no wait and no second attempt:
// the run's mobile-network rule (-48, -49, which the connection checks
// before it connects), a fragment that can't be read (-13), a certificate
// for another name (-12, with its message) and servers that can't be
// reached (0x80000001). The batch is not recorded and its file states stay.
TEST_F(SendStageTest, FailuresThatEndTheStageAtOnceLeaveTheBatchUnrecorded) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int32_t result;
    bool attempted;       // the servers saw the upload begin
    const char* message;  // an error line the stage logs, or empty
  };
  // Makes the batch's one file unreadable: each fragment's reader is a
  // handle open for writing only on a file of the fragment's length.
  bool unreadable = false;
  const Case cases[] = {
      {"automatic backups not allowed", [this] { connection_->preConnectCheck = [](void*) { return -48; }; }, -48,
       false, ""},
      {"over the size limit", [this] { connection_->preConnectCheck = [](void*) { return -49; }; }, -49, false, ""},
      {"a fragment that can't be read",
       [this, &unreadable] {
         connection_->preConnectCheck = nullptr;
         unreadable = true;
       },
       -13, true, ""},
      {"a certificate for another name",
       [this, &unreadable] {
         unreadable = false;
         server_.reset();
         setup_ = testserver_testing::PrepareServer(directory_, account_request_testing::AccountsText(),
                                                    "other.example");
         sockets_ = std::make_unique<testing_support::ScopedSockets>(setup_.caPem);
         ASSERT_NO_FATAL_FAILURE(RestartWith({}));
         connection_ = std::make_unique<ServerConnection>();
       },
       -12, false, "E: Unable to verify SSL Certificates.  Stopping backup."},
      {"servers gone",
       [this] {
         EXPECT_EQ(0, server_->Terminate());
         server_.reset();
       },
       static_cast<int32_t>(0x80000001u), false, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    const std::string name = "at once " + std::to_string(++round) + ".txt";
    EncodedFileBatch batch = Batch({{name, "content of " + name}});
    if (unreadable) {
      const EncodedFile& file = *batch.front();
      EncodedFile::FragmentReaders readers;
      for (size_t i = 0; i < file.GetFragmentCount(); ++i) {
        const std::string fragment = source_ + "/unreadable fragment " + std::to_string(i);
        std::ofstream(fragment, std::ios::binary) << std::string(static_cast<size_t>(file.GetFragmentLength(i)), 'f');
        const std::wstring windows = platform::testing::WindowsPathOf(fragment);
        HANDLE handle = CreateFileW(windows.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        readers.push_back(std::make_unique<wxWin32InputStream>(handle, true));
      }
      unsigned char crc[4];
      file.GetCrcBytes(crc);
      auto replaced = std::make_unique<EncodedFile>(file.GetPath(), std::move(readers), file.GetHash(),
                                                    file.GetFragmentHashes(), file.GetPatchInfo(),
                                                    file.GetPrepareTime(), crc, nullptr, nullptr, file.GetBackupHash());
      batch.front() = std::move(replaced);
    }
    const size_t uploadsBefore = server_ ? Uploads() : 0;
    std::vector<EncodedFileBatch> batches;
    batches.push_back(std::move(batch));
    RecordedWaits waits;
    testing_support::CapturingLog log;

    EXPECT_EQ(RunStage(std::move(batches), &waits), c.result);

    EXPECT_TRUE(waits.Waits().empty());
    if (*c.message) {
      EXPECT_TRUE(log.HasLineStartingWith(c.message));
    }
    EXPECT_FALSE(log.HasLineStartingWith("E: Error sending files to servers")) << "no retry rule";
    if (server_) {
      EXPECT_EQ(Uploads(), uploadsBefore + (c.attempted ? 1 : 0));
    }
    EXPECT_FALSE(manifest_->QueryFile(PathOf(name), -1));
    EXPECT_EQ(FileStateStore().GetFileState(PathOf(name)), FileStateStore::kStateToSend);
  }
}

// When the manifest's rows of a batch do not go in, the running hash is
// not advanced over them: it no longer matches the servers', so the next
// run fetches their manifest instead of trusting rows that are missing.
// The stage ends with the manifest's code (never as a success), and the
// file keeps its state, so it is looked at again.
TEST_F(SendStageTest, HashIsNotAdvancedOverRowsThatFailed) {
  testing_support::MakeDatabase(testing_support::DatabaseFile(DataDirectory(), "manifest.dat"),
                                "CREATE TRIGGER refuse BEFORE INSERT ON patches BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<EncodedFileBatch> batches;
  batches.push_back(Batch({{"lost.txt", "lost\n"}}));
  testing_support::CapturingLog log;

  ASSERT_EQ(RunStage(std::move(batches)), -22);

  EXPECT_TRUE(log.HasLineStartingWith("E: The manifest could not record 1 files the servers now hold"));
  EXPECT_EQ(FileStateStore().GetFileState(PathOf("lost.txt")), FileStateStore::kStateToSend);
  EXPECT_FALSE(manifest_->QueryFile(PathOf("lost.txt"), 0));
  const wxString server = ServerHash();
  EXPECT_NE(server, kManifestHashStart);
  EXPECT_NE(manifest_->GetManifestHash(), server);
  EXPECT_EQ(manifest_->GetManifestHash(), wxString());
}

// When the file states of a batch the servers took can't be recorded (the
// state database refuses them), the stage ends with the state database's
// code; the manifest holds what the servers hold, and the file, still to
// send, is looked at again by the next run.
TEST_F(SendStageTest, FileStatesThatCantBeRecordedEndTheStage) {
  std::vector<EncodedFileBatch> batches;
  batches.push_back(Batch({{"kept.txt", "kept\n"}}));
  for (const char* change : {"UPDATE", "INSERT"}) {
    testing_support::MakeDatabase(testing_support::DatabaseFile(DataDirectory(), "state.dat"),
                                  (std::string("CREATE TRIGGER refuse_") + change + " BEFORE " + change +
                                   " ON file_states WHEN NEW.state = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                      .c_str());
  }
  testing_support::CapturingLog log;

  ASSERT_EQ(RunStage(std::move(batches)), -3);

  EXPECT_TRUE(log.HasLineStartingWith("E: The file states of 1 files the servers now hold could not be recorded"));
  EXPECT_EQ(FileStateStore().GetFileState(PathOf("kept.txt")), FileStateStore::kStateToSend);
  EXPECT_TRUE(manifest_->QueryFile(PathOf("kept.txt"), 0));
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
}

// A seeding run hands each batch to the seed writer instead of the
// servers: no deletion pass and no request; its success is recorded, and
// any failure ends the stage with it.
class FakeSeedWriter : public SeedWriter {
 public:
  int32_t WriteBatch(EncodedFileBatch& batch, RunDetails* details, const BlowfishKeySchedule* seedKey) override {
    written += batch.size();
    sawDetails = details != nullptr;
    sawKey = seedKey;
    return result;
  }
  size_t written = 0;
  bool sawDetails = false;
  const BlowfishKeySchedule* sawKey = nullptr;
  int32_t result = 0;
};

TEST_F(SendStageTest, SeedingRunsWriteBatchesThroughTheSeedWriter) {
  const int32_t results[] = {0, run_result::kResultSeedWriteFailed};
  for (const int32_t result : results) {
    SCOPED_TRACE(result);
    FakeSeedWriter writer;
    writer.result = result;
    const BlowfishKeySchedule* key = reinterpret_cast<const BlowfishKeySchedule*>(&writer);
    BatchQueue queue;
    for (auto& file : Batch({{"seeded " + std::to_string(result) + ".txt", "seed\n"}})) queue.Append(std::move(file));
    queue.Push();
    queue.SetDone();
    Codes();
    SendFilesThread stage(*connection_, queue, *manifest_, &broadcast_, details_, &writer, key);
    ASSERT_EQ(stage.Create(), wxTHREAD_NO_ERROR);
    ASSERT_EQ(stage.Run(), wxTHREAD_NO_ERROR);
    WorkerThread::ExitCode code = nullptr;
    ASSERT_EQ(stage.Wait(&code), wxTHREAD_NO_ERROR);

    EXPECT_EQ(SendFilesThread::ResultOf(code), result);
    EXPECT_EQ(writer.written, 1u);
    EXPECT_TRUE(writer.sawDetails);
    EXPECT_EQ(writer.sawKey, key);
    const std::vector<int32_t> codes = Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), PipeCode::kDeletionPassStarted), 0);
    EXPECT_EQ(manifest_->QueryFile(PathOf("seeded " + std::to_string(result) + ".txt"), 0), result == 0);
  }
  EXPECT_EQ(Uploads(), 0u);
}

// --- Batches ahead of their turn -------------------------------------------------------

// The data connections' lines of the request log with the name of the
// connection that carried each ("data#3").
std::vector<std::pair<std::string, std::string>> NamedDataLines(const std::string& stateDirectory) {
  std::ifstream in(stateDirectory + "/requests.log", std::ios::binary);
  std::vector<std::pair<std::string, std::string>> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "data#") != 0) continue;
    const size_t space = line.find(' ');
    lines.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return lines;
}

// The stage over a queue the test fills while it runs.
class LiveStage {
 public:
  LiveStage(ServerConnection& connection, BatchQueue& queue, SqliteManifest& manifest, BroadcastQueue& broadcast,
            RunDetails& details, SendStageWaits* waits = nullptr)
      : m_stage(connection, queue, manifest, &broadcast, details, nullptr, nullptr, waits) {
    EXPECT_EQ(m_stage.Create(), wxTHREAD_NO_ERROR);
    EXPECT_EQ(m_stage.Run(), wxTHREAD_NO_ERROR);
  }
  SendFilesThread& Stage() { return m_stage; }
  int32_t Result() {
    WorkerThread::ExitCode code = nullptr;
    EXPECT_EQ(m_stage.Wait(&code), wxTHREAD_NO_ERROR);
    return SendFilesThread::ResultOf(code);
  }

 private:
  SendFilesThread m_stage;
};

void Fill(BatchQueue& queue, EncodedFileBatch batch) {
  for (auto& file : batch) queue.Append(std::move(file));
}

// A large file handed over ahead of its turn goes up on a connection of
// its own before the small batches before it in the run's order are even
// there: its objects are all sent while it waits for its turn. The servers
// commit the batches in the run's order all the same (the small ones, then
// the large, then the one after it), and the client records each as the
// servers hold it, with one manifest hash at both ends.
TEST_F(SendStageTest, ALargeFileHandedAheadGoesUpBesideTheSmallBatchesAndIsConfirmedInItsTurn) {
  BatchQueue queue;
  Fill(queue, Batch({{"large.bin", encoding_testing::RandomData(3 << 20, 7)}}));
  const uint64_t large = queue.PushAhead();
  ASSERT_NE(large, 0u);
  LiveStage stage(*connection_, queue, *manifest_, broadcast_, details_);
  std::vector<int32_t> seen;
  AwaitCode(broadcast_, PipeCode::kBatchSent, seen);
  std::vector<std::string> names = {"large.bin"};
  for (int i = 0; i < 3; ++i) {
    const std::string a = "small " + std::to_string(i) + "a.txt", b = "small " + std::to_string(i) + "b.txt";
    Fill(queue, Batch({{a, "content of " + a}, {b, encoding_testing::RandomData(20000, i)}}));
    queue.Push();
    names.insert(names.end(), {a, b});
  }
  queue.PushTurn(large);
  Fill(queue, Batch({{"after 1.txt", "1"}, {"after 2.txt", "2"}, {"after 3.txt", "3"}}));
  queue.Push();
  names.insert(names.end(), {"after 1.txt", "after 2.txt", "after 3.txt"});
  queue.SetDone();

  ASSERT_EQ(stage.Result(), 0);

  const auto lines = NamedDataLines(setup_.stateDirectory);
  std::vector<std::string> commits;
  std::string largeConnection;
  size_t largeStarted = lines.size(), firstSmallCommit = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i].second;
    if (text.rfind("committed ", 0) == 0) {
      commits.push_back(text.substr(0, text.find(" files")));
      if (text.rfind("committed 2 ", 0) == 0) firstSmallCommit = std::min(firstSmallCommit, i);
    }
    if (text == "backup2 1 files") {
      largeStarted = i;
      largeConnection = lines[i].first;
    }
  }
  EXPECT_EQ(commits, (std::vector<std::string>{"committed 2", "committed 2", "committed 2", "committed 1",
                                               "committed 3"}));
  EXPECT_LT(largeStarted, firstSmallCommit) << "the large file's exchange began before the small batches went";
  for (const auto& [connection, text] : lines) {
    if (text.rfind("backup2 2 files", 0) == 0 || text.rfind("backup2 3 files", 0) == 0) {
      EXPECT_NE(connection, largeConnection) << "the small batches go on the run's connection";
    }
  }

  const auto server = ServerFiles();
  for (const std::string& name : names) ExpectSameNewest(name, server);
  EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
  const auto rows = StateRows();
  ASSERT_EQ(rows.size(), names.size());
  for (const std::string& row : rows) {
    const std::string name = row.substr(0, row.find('|'));
    EXPECT_EQ(row.substr(row.find('|') + 1), "1|" + std::to_string(server.at(name).back().backupTime)) << row;
  }
  const std::vector<int32_t> codes = Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), PipeCode::kRecordingEnded), 5);
  EXPECT_EQ(takenBack_, 0);
}

// The lane's failure is the batch's first failed attempt: the stage goes
// on from it on the run's connection as it does when the batch fails
// there, with the same waits, retries and result, and the servers end up
// holding the file once. The servers refuse the batch's confirmation once,
// as busy, whichever connection asks first.
TEST_F(SendStageTest, AFailureOnTheLaneGoesOnAsAFailureOfTheBatchInItsTurn) {
  struct Outcome {
    int32_t result = 0;
    std::vector<uint32_t> waits;
    size_t retriesLogged = 0;
  };
  // Content of its own for each run: the servers hold what they were sent.
  const auto run = [this](bool ahead, const std::string& name, int seed) {
    Outcome outcome;
    // Refused at its end, once every object went up.
    EXPECT_EQ("ok\n", Control("fault DONE reply ERROR:11:busy times 1"));
    BatchQueue queue;
    Fill(queue, Batch({{name, encoding_testing::RandomData(1 << 20, seed)}}));
    if (ahead) {
      queue.PushTurn(queue.PushAhead());
    } else {
      queue.Push();
    }
    Fill(queue, Batch({{"next to " + name, "next\n"}}));
    queue.Push();
    queue.SetDone();
    RecordedWaits waits;
    testing_support::CapturingLog log;
    LiveStage stage(*connection_, queue, *manifest_, broadcast_, details_, &waits);
    outcome.result = stage.Result();
    outcome.waits = waits.Waits();
    for (const std::string& line : log.LevelledMessages())
      outcome.retriesLogged += line.rfind("E: Error sending files to servers", 0) == 0;
    const auto server = ServerFiles();
    ExpectSameNewest(name, server);
    EXPECT_EQ(server.at(std::string(PathOf(name).utf8_str())).size(), 1u);
    EXPECT_EQ(manifest_->GetManifestHash(), ServerHash());
    return outcome;
  };
  const Outcome inTurn = run(false, "in turn.bin", 9);
  const Outcome ahead = run(true, "ahead.bin", 10);
  EXPECT_EQ(CountDataLines("DONE fault reply"), 2u);
  EXPECT_EQ(ahead.result, inTurn.result);
  EXPECT_EQ(ahead.result, 0);
  EXPECT_EQ(ahead.waits, inTurn.waits);
  EXPECT_EQ(ahead.retriesLogged, inTurn.retriesLogged);
  EXPECT_EQ(ahead.retriesLogged, 1u);
}

// A stop of the stage, or a failure that ends it, while a batch waits for
// its turn on its lane: the lane never confirms it, so the servers drop
// what it sent, and the client records nothing of it; the stage's result
// is what it is without the lane.
TEST_F(SendStageTest, AStopOrAFailureBeforeItsTurnLeavesTheLaneUnconfirmed) {
  struct Case {
    const char* name;
    const char* fault;  // set before the run, or null
    bool stop;          // the stage is asked to stop; else a small batch goes first
    int32_t result;
    size_t dones;  // "DONE" commands the servers see
  };
  const Case cases[] = {
      // As a stop while no batch waits: the end of the queue.
      {"stop", nullptr, true, 0, 0},
      {"quota exceeded", "fault DONE reply ERROR:10:quota times 1", false, run_result::kResultQuotaExceeded, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dones = [this] {
      const std::vector<std::string> lines = DataLines();
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), "DONE"));
    };
    const size_t donesBefore = dones();
    if (c.fault) {
      ASSERT_EQ("ok\n", Control(c.fault));
    }
    const std::string name = std::string("large ") + c.name + ".bin";
    BatchQueue queue;
    Fill(queue, Batch({{name, encoding_testing::RandomData(2 << 20, 11)}}));
    const uint64_t large = queue.PushAhead();
    LiveStage stage(*connection_, queue, *manifest_, broadcast_, details_);
    std::vector<int32_t> seen;
    AwaitCode(broadcast_, PipeCode::kBatchSent, seen);
    const std::string small = std::string("small ") + c.name + ".txt";
    if (c.stop) {
      stage.Stage().RequestStop();
    } else {
      Fill(queue, Batch({{small, "small\n"}}));
      queue.Push();
      queue.PushTurn(large);
      queue.SetDone();
    }

    EXPECT_EQ(stage.Result(), c.result);

    EXPECT_EQ(dones() - donesBefore, c.dones);
    EXPECT_EQ(CountDataLines("committed"), 0u);
    const auto server = ServerFiles();
    EXPECT_EQ(server.count(std::string(PathOf(name).utf8_str())), 0u);
    EXPECT_FALSE(manifest_->QueryFile(PathOf(name), -1));
    EXPECT_FALSE(manifest_->QueryFile(PathOf(small), -1));
    EXPECT_EQ(FileStateStore().GetFileState(PathOf(name)), FileStateStore::kStateToSend);
    Codes();
  }
}

}  // namespace send_stage_tests
}  // namespace
