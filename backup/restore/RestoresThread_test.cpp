#include "backup/restore/RestoresThread.h"

#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/EncodedFile.h"
#include "backup/encoding/testing/EncodingTestSupport.h"
#include "backup/protocol/BatchUpload.h"
#include "backup/protocol/UploadObject.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/restore/RequesterRights.h"
#include "backup/restore/RestoreResults.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/FoundationResults.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/KeyList.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/settings/UserKeys.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/state/BackupTimeHashStore.h"
#include "common/state/HistoryStore.h"
#include "common/state/RestoreStore.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateDatabase.h"
#include "common/state/StateResults.h"
#include "common/streams/Crc32.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/DataDirectory.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/SystemUser.h"
#include "common/testing/Utf8.h"
#include "common/testing/WaitFor.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/protected_settings.h"
#include "platform/root.h"
#include "platform/rs.h"
#include "platform/security.h"
#include "platform/testing/DigestCheck.h"
#include "platform/testing/FilePermissions.h"
#include "platform/testing/Files.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/ScopedTmpfsMount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace restores_thread_tests {

using account_request_testing::kPassword;
using account_request_testing::kUser;
using account_request_testing::PasswordBytes;
using data_connection_testing::DataServerTest;

struct CoderFree {
  void operator()(rs_handle* handle) const { rs_free(handle); }
};

MemoryBuffer BufferOf(const std::string& bytes) {
  MemoryBuffer buffer;
  buffer.AppendData(bytes.data(), bytes.size());
  return buffer;
}

// One file backed up for the tests: its name below Q:\src, its content and
// modification time, and the backup time the servers gave its version.
struct BackedUpFile {
  std::string name;
  std::string bytes;
  time_t mtime = 0;
  uint32_t backupTime = 0;
};

// An encoded file as the upload takes it, for the files these tests back
// up themselves: the backup run has an adapter of its own, which the
// restore does not build on.
class EncodedUpload : public UploadObject {
 public:
  explicit EncodedUpload(EncodedFile& file)
      : m_file(file), m_patch(file.GetPatchInfo()), m_internal(IsInternalFile(file.GetPath())) {
    file.GetCrcBytes(m_crc);
  }
  wxString GetPath() const override { return m_file.GetPath(); }
  wxString GetHash() const override { return m_file.GetHash(); }
  const unsigned char* GetCrc() const override { return m_crc; }
  PatchInfo& GetPatchInfo() override { return m_patch; }
  wxInputStream& GetFragment(int index) override { return m_file.GetFragmentReader(static_cast<size_t>(index)); }
  wxString GetFragmentHash(int index) const override {
    return m_file.GetFragmentHashes()[static_cast<size_t>(index)];
  }
  bool IsInternal() const override { return m_internal; }
  void SetRejected(bool rejected) override { m_file.SetRejected(rejected); }
  bool IsRejected() const override { return m_file.IsRejected(); }
  HistoryDetail* GetDetail() const override { return m_file.GetDetail(); }

 private:
  EncodedFile& m_file;
  PatchInfo m_patch;
  unsigned char m_crc[4];
  bool m_internal;
};

// Uploads for every file of a batch, in order, and the list UploadBatch
// takes.
struct EncodedUploads {
  explicit EncodedUploads(const EncodedFileBatch& files) {
    for (const std::unique_ptr<EncodedFile>& file : files) {
      uploads.push_back(std::make_unique<EncodedUpload>(*file));
      list.push_back(uploads.back().get());
    }
  }
  std::vector<std::unique_ptr<EncodedUpload>> uploads;
  UploadBatchList list;
};

// A broadcast seen by a test: code and values.
struct Broadcast {
  int32_t code;
  int32_t value;
  int64_t value64;
  int32_t value2;
};

class RestoreRunTest : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(testing_support::MakeDataDirectory("data", &data_));
    drive_ = std::filesystem::path(data_).parent_path().string();
    ForgetDirectoriesForTesting();
    ASSERT_TRUE(PrepareStateDatabase());
    RefreshVolumeTable();
    coder_.reset(rs_init(9, 3, 4608));
    userKey_ = encoding_testing::RandomData(40, 11);
    ASSERT_TRUE(SaveUserKey(BufferOf(userKey_)));
    userAes_.SetKey(userKey_.data(), true);
    SetEncryptionType(17);
    SetAccountUserName("alice");
    SetAccountPassword(kPassword);
    mutex_ = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    ASSERT_NE(mutex_, nullptr);
  }
  void TearDown() override {
    part_.reset();
    agents_.Stop(foundation_result::kResultStopped);
    if (mutex_) CloseHandle(mutex_);
    DataServerTest::TearDown();
  }

  // The files written below Q:\src with their modification times, encoded
  // whole under the key and uploaded for the machine; their backup times
  // are filled in. This machine's versions go into its manifest too, as its
  // backups record them.
  void Upload(std::vector<BackedUpFile>& files, const std::string& machine, const AesKeySchedule& key) {
    std::filesystem::create_directories(drive_ + "/src");
    constexpr size_t kChunk = 200;
    ServerConnection connection;
    for (size_t first = 0; first < files.size(); first += kChunk) {
      EncodedFileBatch encoded;
      for (size_t i = first; i < std::min(files.size(), first + kChunk); ++i) {
        encoded.push_back(Encode(files[i], key));
        ASSERT_TRUE(encoded.back()) << files[i].name;
      }
      EncodedUploads batch(encoded);
      int64_t sent = 0;
      ASSERT_EQ(UploadBatch(connection, kUser, PasswordBytes(), machine, batch.list, sent, nullptr, nullptr,
                            "client|1"),
                0);
      std::vector<ManifestPatch> lines;
      for (size_t i = 0; i < batch.uploads.size(); ++i) {
        ASSERT_FALSE(batch.uploads[i]->IsRejected());
        files[first + i].backupTime = batch.uploads[i]->GetPatchInfo().GetBackupTime();
        lines.push_back(ManifestPatch{SourcePath(files[first + i]), 0, batch.uploads[i]->GetPatchInfo()});
      }
      if (machine != std::string(GetMachineId().utf8_str())) continue;
      SqliteManifestRef manifest = SqliteManifest::Create(GetManifestPath(0), false);
      ASSERT_TRUE(manifest && manifest->IsOpen());
      ASSERT_TRUE(manifest->AddPatches(lines));
    }
  }

  std::unique_ptr<EncodedFile> Encode(const BackedUpFile& file, const AesKeySchedule& key) {
    const std::string linux = drive_ + "/src/" + file.name;
    std::ofstream(linux, std::ios::binary).write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    platform::testing::SetFileTimes(linux, file.mtime, file.mtime);
    const wxString path = SourcePath(file);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    EXPECT_TRUE(GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &attributes));
    HANDLE handle = CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    uint32_t crc;
    Crc32Init(&crc);
    const wxScopedCharBuffer pathBytes = path.utf8_str();
    Crc32Update(&crc, pathBytes.data(), pathBytes.length());
    const uint64_t prepareTime = 0x01d0000012345678ull;
    std::unique_ptr<EncodedFile> encoded;
    EXPECT_EQ(EncodeWholeFile(coder_.get(), path, handle, attributes, nullptr, &key, &prepareTime, nullptr, &crc,
                              encoded, nullptr),
              0);
    CloseHandle(handle);
    return encoded;
  }

  static wxString SourcePath(const BackedUpFile& file) { return wxString::FromUTF8("Q:\\src\\" + file.name); }

  // Small files named f0000.txt and on, each with content and time of its
  // own.
  static std::vector<BackedUpFile> SmallFiles(size_t count, const std::string& prefix = "f") {
    std::vector<BackedUpFile> files;
    for (size_t i = 0; i < count; ++i) {
      char name[32];
      snprintf(name, sizeof name, "%s%04zu.txt", prefix.c_str(), i);
      files.push_back({name, "content of " + std::string(name) + " " + std::string(i % 50, 'x'),
                       static_cast<time_t>(1500000000 + 37 * i), 0});
    }
    return files;
  }

  // An entry that restores the file's version (named by its backup time,
  // as the configurator queues it) into the folder below Q:.
  static RestoreFileEntry EntryFor(const BackedUpFile& file, const std::string& folder = "out") {
    return RestoreFileEntry(SourcePath(file), wxString::FromUTF8("Q:\\" + folder + "\\" + file.name),
                            static_cast<int64_t>(file.bytes.size()), false, 0,
                            static_cast<int32_t>(file.backupTime), 0);
  }

  static int64_t Queue(const std::vector<RestoreFileEntry>& entries, const wxString& machine = wxString(),
                       const wxString& key = wxString()) {
    RestoreStore store;
    return store.QueueRestore(entries, machine, wxString(), key, 0);
  }

  // Stops taking requests and waits for the last agent's thread to end:
  // an agent still logs its closing line after its result is recorded, so
  // a test's log must outlive that thread.
  void EndRestores() {
    part_.reset();
    agents_.Reap();
  }

  // Runs the queue as a command 51 of the asker does (root unless told).
  void StartRestores(const RestoreAsker& asker = RestoreAsker{0, true}) {
    askers_.Add(asker);
    part_ = std::make_unique<RestoresPart>(mutex_, agents_, askers_, &broadcasts_);
    ASSERT_TRUE(part_->Start());
  }

  // The request's result once it has ended (at most the time), -1 while it
  // hasn't.
  static int32_t WaitForResult(int64_t restoreId, std::chrono::seconds patience = std::chrono::seconds(120)) {
    RestoreStore store;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int32_t result = state_result::kResultPending;
    while (!store.IsRestoreComplete(restoreId, result)) {
      if (std::chrono::steady_clock::now() > deadline) return state_result::kResultPending;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return result;
  }

  std::vector<Broadcast> TakeBroadcasts() {
    std::vector<Broadcast> seen;
    while (std::unique_ptr<PipeMessageBase> message = broadcasts_.Pop()) {
      if (auto* generic = dynamic_cast<PipeMessage*>(message.get()))
        seen.push_back({generic->GetCode(), generic->GetValue(), generic->GetValue64(), generic->GetValue2()});
    }
    return seen;
  }

  // How many files each restore command of the data connections served.
  std::vector<int> ServedPerCommand() const {
    std::vector<int> served;
    const std::string start = "restore served ";
    for (const std::string& line : DataLines()) {
      if (line.compare(0, start.size(), start) == 0) served.push_back(std::stoi(line.substr(start.size())));
    }
    return served;
  }

  std::string Read(const std::string& relative) const {
    std::ifstream in(drive_ + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Exists(const std::string& relative) const {
    return platform::testing::LinkStatusOf(drive_ + "/" + relative).exists;
  }
  time_t MTime(const std::string& relative) const {
    return static_cast<time_t>(platform::testing::StatusOf(drive_ + "/" + relative).writeSeconds);
  }
  // The result the history list shows for the restore; -1 when it lists
  // none of that id.
  static int32_t HistoryResult(int64_t restoreId) {
    HistoryStore history;
    HistoryEntrySlots rows;
    history.LoadHistory(0, HistoryStore::kAll, HistorySort(), rows);
    for (const auto& row : rows) {
      if (row && row->type == HistoryEntry::kRestoreType && row->id == restoreId) return row->result;
    }
    return -1;
  }
  std::vector<std::string> Rows(const std::string& sql) const {
    return testing_support::Rows(testing_support::DatabaseFile(data_, "state.dat"), testing_support::Utf8(sql));
  }

  std::string data_;
  std::string drive_;
  std::string userKey_;
  AesKeySchedule userAes_;
  std::unique_ptr<rs_handle, CoderFree> coder_;
  HANDLE mutex_ = nullptr;
  BroadcastQueue broadcasts_;
  RestoreAgentSlot agents_;
  RestoreAskers askers_;
  std::unique_ptr<RestoresPart> part_;
};

// 1200 queued files come down in batches of 501, 501 and 198, byte-exact
// and with the modification times of their versions, and the run says so:
// 51 with the flags, 53 with the total, 34 and 35 around each of the three
// recordings and the end's, 52 with the bytes and the files.
TEST_F(RestoreRunTest, TwelveHundredFilesComeDownInThreeBatchesByteExact) {
  std::vector<BackedUpFile> files = SmallFiles(1200);
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  std::vector<RestoreFileEntry> entries;
  int64_t total = 0;
  for (const BackedUpFile& file : files) {
    entries.push_back(EntryFor(file));
    total += static_cast<int64_t>(file.bytes.size());
  }
  const int64_t id = Queue(entries);
  ASSERT_GT(id, 0);

  StartRestores();
  ASSERT_EQ(WaitForResult(id), 0);
  EXPECT_EQ(ServedPerCommand(), (std::vector<int>{501, 501, 198}));
  for (const BackedUpFile& file : files) {
    ASSERT_EQ(Read("out/" + file.name), file.bytes) << file.name;
    ASSERT_EQ(MTime("out/" + file.name), file.mtime) << file.name;
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM restore_files WHERE restore_id = " + std::to_string(id) +
                 " AND restore_time IS NOT NULL"),
            (std::vector<std::string>{"1200"}));

  // The thread ends by itself once the queue is empty; the run's messages
  // are all there by then.
  part_->Stop();
  std::vector<Broadcast> seen;
  std::map<int32_t, int> counts;
  // The servers' sizes are those of the stored (padded) data: each file's
  // correction of the total (57) counts in the bytes restored.
  int64_t corrections = 0;
  for (const Broadcast& message : TakeBroadcasts()) {
    if (message.code == PipeCode::kRestoreTotalGrew) corrections += message.value64;
    if (message.code == PipeCode::kRestoreFile || message.code == PipeCode::kRestoreFileCleared ||
        message.code == PipeCode::kRestoreProgress || message.code == PipeCode::kRestoreTotalGrew)
      continue;
    seen.push_back(message);
    ++counts[message.code];
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().code, PipeCode::kRestoreStarted);
  EXPECT_EQ(seen[1].code, PipeCode::kRestoreTotalKnown);
  EXPECT_EQ(seen[1].value64, total);
  EXPECT_EQ(counts[PipeCode::kRecordingStarted], 4);
  EXPECT_EQ(counts[PipeCode::kRecordingEnded], 4);
  const Broadcast& end = seen.back();
  EXPECT_EQ(end.code, PipeCode::kRestoreEnded);
  EXPECT_EQ(end.value, 0);
  EXPECT_EQ(end.value64, total + corrections);
  EXPECT_EQ(end.value2, 1200);
}

// A file the servers never had is asked for in the first pass and in four
// more; alone it ends the restore as "none restored", beside a file that
// came it ends it as a partial restore, told apart from a whole one.
TEST_F(RestoreRunTest, AFileTheServersNeverHadIsRetriedFourTimesThenRecorded) {
  std::vector<BackedUpFile> files = SmallFiles(1);
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  BackedUpFile never{"never.txt", "never backed up", 1500000000, 1500000000};
  struct Case {
    const char* what;
    bool withKnownFile;
    int32_t result;
    int restored;
  } cases[] = {
      {"alone", false, state_result::kResultNoneRestored, 0},
      {"beside a restored file", true, state_result::kResultPartial, 1},
  };
  for (const Case& c : cases) {
    std::vector<RestoreFileEntry> entries;
    if (c.withKnownFile) entries.push_back(EntryFor(files[0], c.what));
    entries.push_back(EntryFor(never, c.what));
    testing_support::CapturingLog log;
    const int64_t id = Queue(entries);
    StartRestores();
    EXPECT_EQ(WaitForResult(id), c.result) << c.what;
    EndRestores();
    EXPECT_TRUE(log.Contains("1 files for restore skipped.")) << c.what;
    EXPECT_TRUE(log.Contains("1 files for restore skipped; retrying.")) << c.what;
    const std::vector<Broadcast> seen = TakeBroadcasts();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().code, PipeCode::kRestoreEnded);
    EXPECT_EQ(seen.back().value, c.result) << c.what;
    EXPECT_EQ(seen.back().value2, c.restored) << c.what;
    EXPECT_EQ(Exists(std::string(c.what) + "/" + files[0].name), c.withKnownFile) << c.what;
  }
  // Five requests each time: the first pass and the four repeats.
  size_t asked = 0;
  for (const std::string& line : DataLines())
    asked += line.find("never.txt at") != std::string::npos ? 1 : 0;
  EXPECT_EQ(asked, 10u);
}

// Where this machine's backups kept the hash of a version's content, what
// comes back is checked against it: a file whose content differs is not
// placed (its target keeps what it held), is asked for again in the passes
// over skipped files, and ends the restore with a result of its own, not
// "none restored"; the files that match, and those with no hash, are
// restored.
TEST_F(RestoreRunTest, AFileThatDiffersFromItsBackupTimeHashIsReportedNotRestored) {
  std::vector<BackedUpFile> files = SmallFiles(3, "h");
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  {
    BackupTimeHashStore store;
    BackupTimeHashMap hashes;
    hashes[SourcePath(files[0])] =
        BackupTimeHash{files[0].backupTime, wxString::FromUTF8(platform::testing::TestMd5Hex(files[0].bytes))};
    // Not the hash of what the servers hold: their copy was damaged since.
    hashes[SourcePath(files[1])] =
        BackupTimeHash{files[1].backupTime, wxString::FromUTF8(platform::testing::TestMd5Hex(files[1].bytes + "!"))};
    ASSERT_TRUE(store.AddHashes(hashes));
  }
  ASSERT_NE(restore_result::kResultContentMismatch, state_result::kResultNoneRestored);

  std::filesystem::create_directories(drive_ + "/out");
  std::ofstream(drive_ + "/out/" + files[1].name, std::ios::binary) << "held before";
  std::vector<RestoreFileEntry> entries;
  for (const BackedUpFile& file : files) {
    const RestoreFileEntry entry = EntryFor(file);
    entries.emplace_back(entry.GetManifestPath(), entry.GetTargetPath(), entry.GetFileSize(), true, 0,
                         entry.GetTimestamp(), 0);
  }
  testing_support::CapturingLog log;
  const int64_t id = Queue(entries);
  StartRestores();
  EXPECT_EQ(WaitForResult(id), restore_result::kResultContentMismatch);
  EndRestores();
  EXPECT_TRUE(
      log.Contains("Restored data of Q:\\src\\" + files[1].name + " does not match the hash taken at backup time"));
  EXPECT_TRUE(log.Contains("1 files for restore skipped."));
  EXPECT_EQ(Read("out/" + files[0].name), files[0].bytes);
  EXPECT_EQ(Read("out/" + files[1].name), "held before");
  EXPECT_EQ(Read("out/" + files[2].name), files[2].bytes);
  EXPECT_EQ(Rows("SELECT manifest_path FROM restore_files WHERE restore_id = " + std::to_string(id) +
                 " AND restore_time IS NULL"),
            (std::vector<std::string>{"Q:\\src\\" + files[1].name}));
  const std::vector<Broadcast> seen = TakeBroadcasts();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().code, PipeCode::kRestoreEnded);
  EXPECT_EQ(seen.back().value, restore_result::kResultContentMismatch);
  EXPECT_EQ(seen.back().value2, 2);
  // The first pass and the four repeats asked for it.
  EXPECT_EQ(CountDataLines("restore Q:\\src\\" + files[1].name + " at"), 5u);
}

// Many batches are each asked for by their versions' modification times and
// checked against their own backup-time hashes, those far into the run as
// those at its start: only the two files whose hashes differ, one in the
// first batch and one in the last, are left undone.
TEST_F(RestoreRunTest, EveryBatchOfALongRunIsAskedForAndCheckedByItsOwnVersions) {
  std::vector<BackedUpFile> files = SmallFiles(3000, "m");
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  const std::set<size_t> damaged = {10, 2900};
  {
    BackupTimeHashStore store;
    BackupTimeHashMap hashes;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string content = damaged.count(i) ? files[i].bytes + "!" : files[i].bytes;
      hashes[SourcePath(files[i])] =
          BackupTimeHash{files[i].backupTime, wxString::FromUTF8(platform::testing::TestMd5Hex(content))};
    }
    ASSERT_TRUE(store.AddHashes(hashes));
  }
  std::vector<RestoreFileEntry> entries;
  for (const BackedUpFile& file : files) entries.push_back(EntryFor(file));
  const int64_t id = Queue(entries);
  StartRestores();
  EXPECT_EQ(WaitForResult(id), restore_result::kResultContentMismatch);
  EndRestores();
  const std::vector<int> served = ServedPerCommand();
  ASSERT_GE(served.size(), 6u);
  EXPECT_EQ(std::vector<int>(served.begin(), served.begin() + 6), (std::vector<int>{501, 501, 501, 501, 501, 495}));
  for (size_t i = 0; i < files.size(); ++i) {
    if (damaged.count(i)) {
      EXPECT_FALSE(Exists("out/" + files[i].name)) << files[i].name;
      continue;
    }
    ASSERT_EQ(Read("out/" + files[i].name), files[i].bytes) << files[i].name;
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM restore_files WHERE restore_id = " + std::to_string(id) +
                 " AND restore_time IS NULL"),
            (std::vector<std::string>{"2"}));
}

// Where a file changed within the second of the batch before, its next
// version's modification time is that batch's backup time. Each version is
// asked for by the modification time the manifest gives for the backup
// time queued, and checked against its own backup-time hash: the first
// version comes back as the first, the second as the second.
TEST_F(RestoreRunTest, TwoVersionsASecondApartEachRestoreByTheirOwnBackupTime) {
  std::vector<BackedUpFile> first = {{"v.txt", "the first version", 1500000000, 0}};
  ASSERT_NO_FATAL_FAILURE(Upload(first, std::string(GetMachineId().utf8_str()), userAes_));
  std::vector<BackedUpFile> second = {{"v.txt", "the second version, a second later", 0, 0}};
  second[0].mtime = static_cast<time_t>(first[0].backupTime);
  ASSERT_NO_FATAL_FAILURE(Upload(second, std::string(GetMachineId().utf8_str()), userAes_));
  ASSERT_NE(first[0].backupTime, second[0].backupTime);
  {
    BackupTimeHashStore store;
    BackupTimeHashMap hashes;
    hashes[SourcePath(first[0])] =
        BackupTimeHash{first[0].backupTime, wxString::FromUTF8(platform::testing::TestMd5Hex(first[0].bytes))};
    ASSERT_TRUE(store.AddHashes(hashes));
    hashes[SourcePath(second[0])] =
        BackupTimeHash{second[0].backupTime, wxString::FromUTF8(platform::testing::TestMd5Hex(second[0].bytes))};
    ASSERT_TRUE(store.AddHashes(hashes));
  }
  struct Case {
    const char* folder;
    const BackedUpFile* version;
  } cases[] = {{"older", &first[0]}, {"newer", &second[0]}};
  for (const Case& c : cases) {
    const int64_t id = Queue({EntryFor(*c.version, c.folder)});
    StartRestores();
    EXPECT_EQ(WaitForResult(id), 0) << c.folder;
    EndRestores();
    EXPECT_EQ(Read(std::string(c.folder) + "/v.txt"), c.version->bytes) << c.folder;
    EXPECT_EQ(MTime(std::string(c.folder) + "/v.txt"), c.version->mtime) << c.folder;
    EXPECT_EQ(CountDataLines("restore Q:\\src\\v.txt at " + std::to_string(c.version->mtime)), 1u) << c.folder;
  }
}

// A busy server is waited for and asked again, a connection lost in the
// middle of a reply is made again at once; the batch then comes whole.
TEST_F(RestoreRunTest, ABusyServerAndALostConnectionAreRetried) {
  std::vector<BackedUpFile> files = SmallFiles(2, "b");
  files.push_back({"big.bin", encoding_testing::RandomData(50000, 8), 1500000000, 0});
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  struct Case {
    const char* fault;
    const char* folder;
  } cases[] = {{"fault restore reply ERROR:11 times 1", "busy"}, {"fault restore close-mid-reply times 1", "lost"}};
  for (const Case& c : cases) {
    ASSERT_EQ(Control(c.fault), "ok\n");
    std::vector<RestoreFileEntry> entries;
    for (const BackedUpFile& file : files) entries.push_back(EntryFor(file, c.folder));
    testing_support::CapturingLog log;
    const int64_t id = Queue(entries);
    StartRestores();
    EXPECT_EQ(WaitForResult(id), 0) << c.folder;
    EndRestores();
    for (const BackedUpFile& file : files) EXPECT_EQ(Read(std::string(c.folder) + "/" + file.name), file.bytes);
    // No pass over skipped files was needed.
    EXPECT_FALSE(log.Contains("files for restore skipped")) << c.folder;
  }
}

// A stop of the running restore (command 52) records -9 for it, with the
// files it had; the thread goes on with the next queued restore. A stop
// for standby keeps its own reason.
TEST_F(RestoreRunTest, AStopEndsTheRunningRestoreAndTheNextQueuedOneStarts) {
  std::vector<BackedUpFile> big = {{"big.bin", encoding_testing::RandomData(400000, 3), 1500000000, 0}};
  std::vector<BackedUpFile> small = SmallFiles(2, "s");
  ASSERT_NO_FATAL_FAILURE(Upload(big, std::string(GetMachineId().utf8_str()), userAes_));
  ASSERT_NO_FATAL_FAILURE(Upload(small, std::string(GetMachineId().utf8_str()), userAes_));
  struct Case {
    int32_t reason;
    const char* folder;
  } cases[] = {{-9, "client"}, {-29, "standby"}};
  for (const Case& c : cases) {
    // The big file comes a byte per write, slowly enough to be stopped.
    ASSERT_EQ(Control("fault restore split 1 times 1"), "ok\n");
    const int64_t stopped = Queue({EntryFor(big[0], c.folder)});
    const int64_t next = Queue({EntryFor(small[0], c.folder), EntryFor(small[1], c.folder)});
    StartRestores();
    ASSERT_TRUE(testing_support::WaitFor(
        [&] { return CountDataLines("restore Q:\\src\\big.bin at") > static_cast<size_t>(&c - cases); },
        std::chrono::seconds(30)));
    ASSERT_TRUE(agents_.Stop(c.reason));
    EXPECT_EQ(WaitForResult(stopped), c.reason);
    EXPECT_EQ(WaitForResult(next), 0);
    EXPECT_FALSE(Exists(std::string(c.folder) + "/big.bin"));
    EXPECT_EQ(Read(std::string(c.folder) + "/" + small[1].name), small[1].bytes);
    EndRestores();
    bool endSeen = false;
    for (const Broadcast& message : TakeBroadcasts())
      endSeen |= message.code == PipeCode::kRestoreEnded && message.value == c.reason;
    EXPECT_TRUE(endSeen);
  }
}

// A request the service stop left started but unfinished is taken up
// again at the next start: the files it had restored are not asked for
// again, yet count in the total of message 53.
TEST_F(RestoreRunTest, AnUnfinishedRequestIsTakenUpAgainWithoutItsDoneFiles) {
  std::vector<BackedUpFile> files = SmallFiles(3, "r");
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  std::vector<RestoreFileEntry> entries;
  int64_t total = 0;
  for (const BackedUpFile& file : files) {
    entries.push_back(EntryFor(file, "again"));
    total += static_cast<int64_t>(file.bytes.size());
  }
  const int64_t id = Queue(entries);
  const testing_support::DatabaseFile state(data_, "state.dat");
  testing_support::MakeDatabase(state, ("UPDATE restores SET start_time = 1 WHERE restore_id = " + std::to_string(id))
                                           .c_str());
  testing_support::MakeDatabase(
      state, ("UPDATE restore_files SET restore_time = 5 WHERE manifest_path = 'Q:\\src\\" + files[1].name + "'")
                 .c_str());

  StartRestores();
  ASSERT_EQ(WaitForResult(id), 0);
  EXPECT_EQ(ServedPerCommand(), (std::vector<int>{2}));
  EXPECT_EQ(Read("again/" + files[0].name), files[0].bytes);
  EXPECT_FALSE(Exists("again/" + files[1].name));
  EXPECT_EQ(Read("again/" + files[2].name), files[2].bytes);
  EndRestores();
  bool totalSeen = false;
  for (const Broadcast& message : TakeBroadcasts())
    totalSeen |= message.code == PipeCode::kRestoreTotalKnown && message.value64 == total;
  EXPECT_TRUE(totalSeen);
}

// A target on a network share that can't be connected ends the restore
// with -43 before anything is asked of the servers.
TEST_F(RestoreRunTest, AShareThatCantBeConnectedEndsTheRestoreBeforeAnyDownload) {
  BackedUpFile file{"f.txt", "on a share", 1500000000, 1500000000};
  RestoreFileEntry entry(SourcePath(file), "\\\\fileserver\\backups\\f.txt", 10, false, 0, 1500000000, 0);
  testing_support::CapturingLog log;
  const int64_t id = Queue({entry});
  StartRestores();
  EXPECT_EQ(WaitForResult(id), restore_result::kResultShareFailed);
  EndRestores();
  EXPECT_TRUE(log.Contains("Can't connect destination share(s); restore canceled"));
  EXPECT_EQ(CountDataLines("restore"), 0u);
}

// Another machine's files open with that machine's key queued with the
// request (Base64, as the servers hand keys out), though this machine's
// key differs; without it they don't. This machine's manifest holds none
// of that machine's versions: they are asked for by the times queued, here
// their modification times.
TEST_F(RestoreRunTest, AnotherMachinesFilesRestoreWithItsQueuedKey) {
  const std::string otherKey = encoding_testing::RandomData(56, 23);
  AesKeySchedule otherAes;
  otherAes.SetKey(otherKey.data(), true);
  std::vector<BackedUpFile> files = SmallFiles(3, "m");
  files.push_back({"large.bin", encoding_testing::RandomData(70000, 4), 1510000000, 0});
  ASSERT_NO_FATAL_FAILURE(Upload(files, "M2", otherAes));
  const auto entryOf = [](const BackedUpFile& file, const std::string& folder) {
    const RestoreFileEntry entry = EntryFor(file, folder);
    return RestoreFileEntry(entry.GetManifestPath(), entry.GetTargetPath(), entry.GetFileSize(), false, 0,
                            static_cast<int32_t>(file.mtime), 0);
  };

  std::vector<RestoreFileEntry> entries;
  for (const BackedUpFile& file : files) entries.push_back(entryOf(file, "keyed"));
  const int64_t keyed = Queue(entries, "M2", Base64Encode(BufferOf(otherKey)));
  entries.clear();
  for (const BackedUpFile& file : files) entries.push_back(entryOf(file, "unkeyed"));
  const int64_t unkeyed = Queue(entries, "M2");
  StartRestores();
  ASSERT_EQ(WaitForResult(keyed), 0);
  WaitForResult(unkeyed);
  for (const BackedUpFile& file : files) {
    EXPECT_EQ(Read("keyed/" + file.name), file.bytes) << file.name;
    EXPECT_EQ(MTime("keyed/" + file.name), file.mtime) << file.name;
    EXPECT_NE(Read("unkeyed/" + file.name), file.bytes) << file.name;
  }
}

// A request queued by an ordinary user writes what that user may write and
// nothing else: the file in the user's folder, owned by the user; nothing
// in a folder only root may write. A request whose user can't be told is
// refused before anything is asked of the servers.
TEST_F(RestoreRunTest, ARequestOfAnOrdinaryUserWritesOnlyWhereThatUserMay) {
  // A user of the program's group (the group of state.dat), as the users
  // who may queue restores are.
  const platform::testing::FileStatus stateFile = platform::testing::StatusOf(data_ + "/state.dat");
  ASSERT_TRUE(stateFile.exists);
  testing_support::SystemUser user("rst", stateFile.group);
  ASSERT_TRUE(user.Made());
  ASSERT_FALSE(IsAdministratorSid(wxString(platform::UserSidString(user.Uid()))));
  std::vector<BackedUpFile> files = SmallFiles(2, "u");
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  // The way down to the drive is open to everyone.
  ASSERT_TRUE(platform::testing::OpenTheWayDown(drive_));
  std::filesystem::create_directories(drive_ + "/mine");
  ASSERT_TRUE(platform::testing::SetOwner(drive_ + "/mine", user.Uid(), user.Gid()));
  std::filesystem::create_directories(drive_ + "/rootonly");
  platform::testing::SetMode(drive_ + "/rootonly", 0755);

  // The queue records the SID of the user whose program queued the request.
  const std::wstring sid = platform::UserSidString(user.Uid());
  ASSERT_FALSE(sid.empty());
  const int64_t mine = Queue({EntryFor(files[0], "mine")});
  const int64_t rootOnly = Queue({EntryFor(files[1], "rootonly")});
  const int64_t nobody = Queue({EntryFor(files[1], "mine")});
  const testing_support::DatabaseFile state(data_, "state.dat");
  const std::string sidText(wxString(sid).utf8_str());
  testing_support::MakeDatabase(state, ("UPDATE restores SET requester = '" + sidText +
                                        "' WHERE restore_id IN (" + std::to_string(mine) + ", " +
                                        std::to_string(rootOnly) + ")")
                                           .c_str());
  testing_support::MakeDatabase(
      state, ("UPDATE restores SET requester = NULL WHERE restore_id = " + std::to_string(nobody)).c_str());

  StartRestores();
  EXPECT_EQ(WaitForResult(mine), 0);
  EXPECT_EQ(WaitForResult(rootOnly), restore_result::kResultPlacingFailed);
  EXPECT_EQ(WaitForResult(nobody), state_result::kResultRequesterUnknown);
  EXPECT_EQ(Read("mine/" + files[0].name), files[0].bytes);
  const platform::testing::FileStatus status = platform::testing::StatusOf(drive_ + "/mine/" + files[0].name);
  ASSERT_TRUE(status.exists);
  EXPECT_EQ(status.owner, user.Uid());
  EXPECT_TRUE(std::filesystem::is_empty(drive_ + "/rootonly"));
  EXPECT_FALSE(Exists("mine/" + files[1].name));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM restore_files WHERE restore_id = " + std::to_string(rootOnly) +
                 " AND restore_time IS NOT NULL"),
            (std::vector<std::string>{"0"}));
}

// A request runs only once a client has asked for it (command 51), with no
// more rights than that client has, whatever user its row names: requests
// queued before anyone asked (the service start) wait; two ordinary users
// who ask at once each get the request naming them, with their own rights;
// a row naming root, as any member of the program group can write it,
// goes to the first of them and writes nothing in root's folder.
TEST_F(RestoreRunTest, ARequestRunsOnlyOnceAskedForAndWithNoMoreRightsThanItsAsker) {
  const platform::testing::FileStatus stateFile = platform::testing::StatusOf(data_ + "/state.dat");
  ASSERT_TRUE(stateFile.exists);
  testing_support::SystemUser first("rsa", stateFile.group);
  testing_support::SystemUser second("rsb", stateFile.group);
  ASSERT_TRUE(first.Made() && second.Made());
  std::vector<BackedUpFile> files = SmallFiles(3, "a");
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  ASSERT_TRUE(platform::testing::OpenTheWayDown(drive_));
  for (const testing_support::SystemUser* user : {&first, &second}) {
    std::filesystem::create_directories(drive_ + "/" + user->Name());
    ASSERT_TRUE(platform::testing::SetOwner(drive_ + "/" + user->Name(), user->Uid(), user->Gid()));
  }
  std::filesystem::create_directories(drive_ + "/rootonly");
  platform::testing::SetMode(drive_ + "/rootonly", 0700);

  const auto sidOf = [](std::uint32_t uid) { return std::string(wxString(platform::UserSidString(uid)).utf8_str()); };
  struct Row {
    const BackedUpFile& file;
    std::string folder;
    std::string requester;
    int32_t result;
    std::uint32_t owner;  // of the restored file
  } rows[] = {
      {files[0], first.Name(), sidOf(first.Uid()), 0, first.Uid()},
      {files[1], second.Name(), sidOf(second.Uid()), 0, second.Uid()},
      {files[2], "rootonly", "S-1-5-18", restore_result::kResultPlacingFailed, 0},
  };
  std::vector<int64_t> ids;
  const testing_support::DatabaseFile state(data_, "state.dat");
  for (const Row& row : rows) {
    ids.push_back(Queue({EntryFor(row.file, row.folder)}));
    testing_support::MakeDatabase(state, ("UPDATE restores SET requester = '" + row.requester +
                                          "' WHERE restore_id = " + std::to_string(ids.back()))
                                             .c_str());
  }

  // The service's start: no one has asked.
  part_ = std::make_unique<RestoresPart>(mutex_, agents_, askers_, &broadcasts_);
  ASSERT_TRUE(part_->Start());
  part_->Stop();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM restores WHERE start_time IS NOT NULL"), (std::vector<std::string>{"0"}));

  askers_.Add(RestoreAsker{first.Uid(), false});
  askers_.Add(RestoreAsker{second.Uid(), false});
  testing_support::CapturingLog log;
  ASSERT_TRUE(part_->Start());
  for (size_t i = 0; i < ids.size(); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(WaitForResult(ids[i]), row.result) << row.folder;
    if (row.result != 0) continue;
    const platform::testing::FileStatus status =
        platform::testing::StatusOf(drive_ + "/" + row.folder + "/" + row.file.name);
    ASSERT_TRUE(status.exists) << row.folder;
    EXPECT_EQ(status.owner, row.owner) << row.folder;
    EXPECT_EQ(Read(row.folder + "/" + row.file.name), row.file.bytes) << row.folder;
  }
  EndRestores();
  EXPECT_TRUE(std::filesystem::is_empty(drive_ + "/rootonly"));
  EXPECT_TRUE(log.Contains("Restore id " + std::to_string(ids[2]) + " names S-1-5-18 as its requester and was asked "
                           "for by uid " + std::to_string(first.Uid())));
}

// Restoring is refused only when neither way of restoring on this machine
// is on (the configurator's restores off and the shell's folder of
// backups disabled), with a result of its own rather than "stopped"; with
// the configurator's restores on, the shell's folder alone changes nothing.
TEST_F(RestoreRunTest, RestoresAreRefusedOnlyWhenNoWayOfRestoringIsOn) {
  std::vector<BackedUpFile> files = SmallFiles(1, "o");
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  struct Case {
    bool confRestores;
    bool shellFolderDisabled;
    int32_t result;
  } cases[] = {
      {true, true, 0},
      {false, false, 0},
      {false, true, state_result::kResultRestoresOff},
  };
  int n = 0;
  for (const Case& c : cases) {
    {
      SettingsSection options("options", false);
      options.SetInt("confrestores", c.confRestores ? 1 : 0);
      options.SetInt("disableshellnse", c.shellFolderDisabled ? 1 : 0);
    }
    ReloadSettings();
    const std::string folder = "case" + std::to_string(n++);
    const int64_t id = Queue({EntryFor(files[0], folder)});
    StartRestores();
    EXPECT_EQ(WaitForResult(id), c.result) << folder;
    EndRestores();
    EXPECT_EQ(Exists(folder + "/" + files[0].name), c.result == 0) << folder;
    const std::vector<Broadcast> seen = TakeBroadcasts();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().code, PipeCode::kRestoreEnded);
    EXPECT_EQ(seen.back().value, c.result);
  }
}

// The keys by encryption type, in the order they are tried; a queued key
// comes first, and with 32 bytes or more it is the AES key too. A type
// that allows none refuses the restore.
TEST_F(RestoreRunTest, TheKeysFollowTheEncryptionTypeWithTheQueuedKeyFirst) {
  const std::string builtIn(56, '\xb7');
  std::ofstream(platform::MachineRootFile(platform::kProtectedConfFile), std::ios::app)
      << "encryption.defaultkey=" << std::string(HexString(builtIn.data(), builtIn.size()).utf8_str()) << "\n";
  std::filesystem::permissions(platform::MachineRootFile(platform::kProtectedConfFile),
                               std::filesystem::perms(0640));
  KeyList legacy;
  legacy.Add(BufferOf("legacy one"));
  ASSERT_TRUE(SaveLegacyKeys(legacy));
  const std::string queued = encoding_testing::RandomData(48, 9);

  // A block under each expected key, to tell the schedules apart.
  auto blockUnder = [](const std::string& key) {
    BlowfishKeySchedule schedule;
    schedule.SetKey(key.data(), key.size());
    unsigned char out[8];
    schedule.Encrypt("12345678", out, 8);
    return std::string(reinterpret_cast<char*>(out), 8);
  };
  auto blockOf = [](const BlowfishKeySchedule& schedule) {
    unsigned char out[8];
    schedule.Encrypt("12345678", out, 8);
    return std::string(reinterpret_cast<char*>(out), 8);
  };
  struct Case {
    int32_t type;
    bool withQueued;
    std::vector<std::string> blowfish;
    const std::string* aes;  // the key of the AES schedules, or none
  } cases[] = {
      {0, false, {builtIn}, nullptr},
      {1, false, {userKey_, "legacy one", builtIn}, nullptr},
      {17, false, {userKey_, "legacy one", builtIn}, &userKey_},
      {0, true, {queued, builtIn}, &queued},
      {17, true, {queued, userKey_, "legacy one", builtIn}, &queued},
  };
  for (const Case& c : cases) {
    RestoreKeys keys;
    ASSERT_TRUE(BuildRestoreKeys(c.type, c.withQueued ? Base64Encode(BufferOf(queued)) : wxString(), keys));
    ASSERT_EQ(keys.blowfish.size(), c.blowfish.size()) << c.type;
    for (size_t i = 0; i < c.blowfish.size(); ++i) EXPECT_EQ(blockOf(*keys.blowfish[i]), blockUnder(c.blowfish[i]));
    const RestoreKeySet view = keys.View();
    if (!c.aes) {
      EXPECT_EQ(view.aesDecrypt, nullptr);
      continue;
    }
    ASSERT_NE(view.aesDecrypt, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.aesDecrypt->GetKey()), 32), c.aes->substr(0, 32));
    EXPECT_FALSE(view.aesDecrypt->IsEncrypt());
    EXPECT_TRUE(view.aesEncrypt->IsEncrypt());
  }
  RestoreKeys none;
  EXPECT_FALSE(BuildRestoreKeys(1073741824, wxString(), none));
  EXPECT_TRUE(none.blowfish.empty());
}

// A target on a volume that can't be written (mounted read-only: the
// system's error 19) ends the restore with the placing's failure, for a
// small file (placed by a placing thread) as for a large one (written as
// it comes): the queue, the history list and the end message carry the
// code, and the log closes with it, never with "Restore completed.".
TEST_F(RestoreRunTest, ATargetThatCantBeWrittenEndsTheRestoreWithItsCodeNotAsCompleted) {
  REQUIRE_ROOT();
  std::vector<BackedUpFile> files = SmallFiles(1, "w");
  files.push_back({"large.bin", encoding_testing::RandomData(1500000, 5), 1500000000, 0});
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  platform::testing::ScopedTmpfsMount volume(drive_ + "/readonly", "4m");
  ASSERT_TRUE(volume.Mounted()) << volume.Why();
  ASSERT_TRUE(volume.RemountReadOnly()) << volume.Why();

  for (const BackedUpFile& file : files) {
    SCOPED_TRACE(file.name);
    testing_support::CapturingLog log;
    const int64_t id = Queue({EntryFor(file, "readonly")});
    StartRestores();
    EXPECT_EQ(WaitForResult(id), restore_result::kResultPlacingFailed);
    EndRestores();
    EXPECT_EQ(HistoryResult(id), restore_result::kResultPlacingFailed);
    const std::vector<Broadcast> seen = TakeBroadcasts();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().code, PipeCode::kRestoreEnded);
    EXPECT_EQ(seen.back().value, restore_result::kResultPlacingFailed);
    EXPECT_EQ(seen.back().value2, 0);
    EXPECT_TRUE(log.Contains("for writing restore file Q:\\src\\" + file.name + ": 19"));
    EXPECT_FALSE(log.Contains("Restore completed."));
    EXPECT_TRUE(log.HasLineStartingWith("E: Restore id " + std::to_string(id) +
                                        " failed with code 0xfff00003: 0 of 1 files restored."));
  }
}

// Restores that go well write no error to the program log (silenced
// probes dropped as the service's log drops them), also where the
// deployment has no built-in key: beside the user's key it is only the
// last try. Where it is the key of the data (encryption type 0) its
// absence is an error.
TEST_F(RestoreRunTest, GoodRestoresLogNoErrorWithoutTheBuiltInKey) {
  std::vector<BackedUpFile> files = SmallFiles(3, "k");
  ASSERT_NO_FATAL_FAILURE(Upload(files, std::string(GetMachineId().utf8_str()), userAes_));
  testing_support::CapturingLog log;
  const wxLogNullThreadLogSink programLog;
  for (size_t n = 0; n < files.size(); ++n) {
    const std::string folder = "good" + std::to_string(n);
    const int64_t id = Queue({EntryFor(files[n], folder)});
    StartRestores();
    EXPECT_EQ(WaitForResult(id), 0) << folder;
    EndRestores();
    EXPECT_EQ(Read(folder + "/" + files[n].name), files[n].bytes);
  }
  for (const std::string& line : log.LevelledMessages()) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  EXPECT_TRUE(log.Contains("Restore completed."));

  struct Case {
    int32_t type;
    bool logged;
  } cases[] = {{0, true}, {1, false}, {17, false}};
  for (const Case& c : cases) {
    log.Clear();
    RestoreKeys keys;
    ASSERT_TRUE(BuildRestoreKeys(c.type, wxString(), keys));
    EXPECT_EQ(log.HasLineStartingWith("E: The default encryption key can't be used"), c.logged) << c.type;
  }
}

}  // namespace restores_thread_tests
}  // namespace
