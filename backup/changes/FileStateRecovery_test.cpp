#include "backup/changes/FileStateRecovery.h"

#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/FilterLogUpdater.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/FileStateStore.h"
#include "common/state/PatchInfo.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/BlockDigests.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ChangeJournal.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/StateDatabaseFixture.h"
#include "common/testing/Utf8.h"
#include "platform/files.h"
#include "platform/handles.h"

#include <gtest/gtest.h>
#include <wx/filename.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::BlockDigests;
using testing_support::CapturingLog;
using testing_support::HexOf;
using testing_support::LittleEndian;
using testing_support::Utf8;
using testing_support::Utf8Of;

constexpr uint32_t kBlockSize = 1024;
constexpr uint32_t kBackupTime = 1700000000;
constexpr int64_t kPatchSize = 777;
constexpr const char* kFile = "Q:\\files\\doc.bin";

// Content of n bytes, different for each seed.
std::string Content(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

// The stored signature of the content as the send stage leaves it: the
// magic, the header describing the backup, the block digests.
std::string Signature(const std::string& content, uint32_t mtime, int64_t patchSize, const std::string& digest) {
  return std::string("\x00\x41\x52\x4D", 4) + LittleEndian(kBlockSize) + LittleEndian(kBackupTime) +
         LittleEndian(mtime) + LittleEndian(uint32_t{0}) + LittleEndian(static_cast<int64_t>(content.size())) +
         LittleEndian(patchSize) + digest + LittleEndian(uint32_t{0}) + BlockDigests(content, kBlockSize);
}

// A snapshot that is a copy of the files' folder.
class CopySnapshot : public RecoverySnapshot {
 public:
  static std::unique_ptr<RecoverySnapshot> Make() { return std::make_unique<CopySnapshot>(); }
  bool Create(const wxString& mountPath) override {
    created.push_back(mountPath);
    return true;
  }
  wxString GetSnapshotPath(const wxString&, const wxString& below) override { return L"Q:\\snapshot" + below; }
  void Complete() override {}
  static std::vector<wxString> created;
};
std::vector<wxString> CopySnapshot::created;

// The data directory Q:\data with state.dat and the current manifest, and
// a patchable file Q:\files\doc.bin of four blocks, backed up with its
// signature; the tests then change it.
class FileStateRecoveryTest : public testing_support::StateDatabaseFixture {
 public:
  void SetUp() override {
    StateDatabaseFixture::SetUp();
    if (HasFatalFailure()) return;
    InitStateSettings(false);
    InitAccountSettings();
    m_state = true;
    SetManifestNumber(0);
    SetRecoverFileStates(true);
    RefreshVolumeTable();
    ChangedFileIdCache::Instance().Clear();
    m_files = fs::path(DataDirectory()).parent_path().string() + "/files";
    fs::create_directories(m_files);
    m_manifest = OpenManifest(wxString(), false);
    ASSERT_TRUE(m_manifest && m_manifest->IsOpen());
    m_original = Content(4 * kBlockSize, 'a');
    ASSERT_NO_FATAL_FAILURE(BackUp(kFile, m_original));
  }
  void TearDown() override {
    SetRecoverySnapshotFactory(nullptr);
    m_manifest.reset();
    if (m_state) {
      ReleaseAccountSettings();
      ReleaseStateSettings();
    }
  }

  static std::string Linux(const std::string& windows) {
    std::string linux;
    EXPECT_TRUE(platform::WindowsPathToLinux(Utf8(windows).ToStdWstring(), linux));
    return linux;
  }
  static void WriteFile(const std::string& windows, const std::string& bytes) {
    std::ofstream out(Linux(windows), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static uint32_t MTimeOf(const std::string& windows) {
    const wxDateTime modified = wxFileName(wxString::FromUTF8(Linux(windows))).GetModificationTime();
    EXPECT_TRUE(modified.IsValid()) << windows;
    return modified.IsValid() ? static_cast<uint32_t>(modified.GetTicks()) : 0;
  }

  // The file with the content, recorded as backed up: its patch line and a
  // signature that describes it; a patch size other than the line's makes
  // the signature describe another backup.
  void BackUp(const std::string& name, const std::string& content, int64_t signaturePatchSize = kPatchSize,
              int64_t manifestSize = -1) {
    WriteFile(name, content);
    const uint32_t mtime = MTimeOf(name);
    const std::string digest = testing_support::Sha0Of(content);
    const int64_t size = manifestSize == -1 ? static_cast<int64_t>(content.size()) : manifestSize;
    ASSERT_TRUE(m_manifest->AddPatches(
        {ManifestPatch{Utf8(name), 1, PatchInfo(kBackupTime, mtime, mtime, size, 100, Utf8(HexOf(digest)).Lower(), kPatchSize, 0)}}));
    Run("INSERT OR REPLACE INTO file_states(state, filename, patchtime, rdiff) VALUES (1, '" + name + "', " +
        std::to_string(kBackupTime) + ", x'" + HexOf(Signature(content, mtime, signaturePatchSize, digest)) + "')");
  }

  std::vector<std::string> States() const { return Query("SELECT filename, state FROM file_states ORDER BY filename"); }

  // The journal's operations as "path|type|start|end".
  std::vector<std::string> Operations() const {
    return testing_support::Rows(
        testing_support::DatabaseFile(DataDirectory(), "changes.dat"),
        Utf8("SELECT filename,type,start,end FROM ops JOIN files ON ops.filename_id=files.id ORDER BY ops.rowid"));
  }

  testing_support::ScopedBranding m_branding;
  bool m_state = false;
  std::string m_files;
  std::string m_original;
  SqliteManifestRef m_manifest;
};

TEST_F(FileStateRecoveryTest, AFileWhoseThirdBlockChangedStaysPatchableWithOneWrite) {
  std::string changed = m_original;
  changed[2 * kBlockSize + 5] ^= 0x55;
  WriteFile(kFile, changed);
  CapturingLog log(CapturingLog::kVerbose);
  RecoverAllFileStates(*m_manifest);
  EXPECT_EQ(States(), (std::vector<std::string>{std::string(kFile) + "|1"}));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"\\files\\doc.bin|0|2048|3072"}));
  EXPECT_TRUE(log.Contains(L"Did *not* rebase Q:\\files\\doc.bin."));
  EXPECT_FALSE(GetRecoverFileStates());
}

TEST_F(FileStateRecoveryTest, AFileThatGrewGainsWritesForItsChangedAndNewBlocks) {
  const std::string name = "Q:\\files\\grown.bin";
  const std::string before = Content(2 * kBlockSize + 512, 'g');
  ASSERT_NO_FATAL_FAILURE(BackUp(name, before));
  WriteFile(name, before + Content(1536, 'h'));  // the partial block filled, one block more
  RecoverAllFileStates(*m_manifest);
  EXPECT_EQ(States(), (std::vector<std::string>{std::string(kFile) + "|1", name + "|1"}));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"\\files\\grown.bin|0|2048|3072", "\\files\\grown.bin|0|3072|4096"}));
}

TEST_F(FileStateRecoveryTest, FilesThatCantBeRecheckedAreRebased) {
  const std::string conflicting = "Q:\\files\\conflicting.bin";
  ASSERT_NO_FATAL_FAILURE(BackUp(conflicting, Content(100, 'c'), kPatchSize + 1));
  const std::string unsigned_ = "Q:\\files\\unsigned.bin";
  ASSERT_NO_FATAL_FAILURE(BackUp(unsigned_, Content(100, 'u')));
  Run("UPDATE file_states SET rdiff = NULL WHERE filename = '" + unsigned_ + "'");
  const std::string gone = "Q:\\files\\gone.bin";
  ASSERT_NO_FATAL_FAILURE(BackUp(gone, Content(100, 'x')));
  fs::remove(Linux(gone));

  CapturingLog log(CapturingLog::kVerbose);
  RecoverAllFileStates(*m_manifest);
  EXPECT_EQ(States(), (std::vector<std::string>{conflicting + "|0", kFile + std::string("|1"), gone + "|0",
                                                unsigned_ + "|0"}));
  EXPECT_TRUE(Operations().empty());
  EXPECT_TRUE(log.Contains(Utf8("Rebasing " + conflicting + " because of conflicting patch information.")));
  EXPECT_TRUE(log.Contains(Utf8("Unable to open file to recalc rdads: " + gone + ": 2")));
  EXPECT_FALSE(log.Contains(Utf8(unsigned_)));
}

// A file another handle holds without sharing is rechecked from a snapshot
// of its volume; without one it is rebased.
TEST_F(FileStateRecoveryTest, AFileInUseIsReadFromASnapshot) {
  std::string changed = m_original;
  changed[5] ^= 0x55;
  WriteFile(kFile, changed);
  fs::create_directories(Linux("Q:\\snapshot\\files"));
  fs::copy_file(Linux(kFile), Linux("Q:\\snapshot\\files\\doc.bin"));
  const HANDLE holder =
      CreateFileW(L"Q:\\files\\doc.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  {
    CapturingLog log(CapturingLog::kVerbose);
    RecoverAllFileStates(*m_manifest);
    EXPECT_EQ(States(), (std::vector<std::string>{std::string(kFile) + "|0"}));
    EXPECT_TRUE(log.Contains(L"Rebasing Q:\\files\\doc.bin; snapshot failed."));
  }

  Run("UPDATE file_states SET state = 1");
  SetRecoverySnapshotFactory(&CopySnapshot::Make);
  CopySnapshot::created.clear();
  RecoverAllFileStates(*m_manifest);
  CloseHandle(holder);
  EXPECT_EQ(CopySnapshot::created, (std::vector<wxString>{L"Q:\\"}));
  EXPECT_EQ(States(), (std::vector<std::string>{std::string(kFile) + "|1"}));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"\\files\\doc.bin|0|0|1024"}));
}

TEST_F(FileStateRecoveryTest, TheBlindRecoveryReadsOnlyFilesTheJournalCantVouchFor) {
  const int64_t blind = static_cast<int64_t>(GetCurrentFileTime()) + 1000000000LL;
  // Unchanged since its backup: same time and rounded size, so it is not
  // even read (its signature would not match).
  const std::string unchanged = "Q:\\files\\unchanged.bin";
  ASSERT_NO_FATAL_FAILURE(BackUp(unchanged, Content(100, 'n'), kPatchSize + 1,
                                 ExpectedManifestSize(100, GetEncryptionType())));
  // Written after its last journaled change: rechecked (the third block).
  std::string changed = m_original;
  changed[2 * kBlockSize] ^= 1;
  WriteFile(kFile, changed);
  // Its last write is in the journal before the gap: left alone.
  const std::string journaled = "Q:\\files\\journaled.bin";
  ASSERT_NO_FATAL_FAILURE(BackUp(journaled, Content(100, 'j'), kPatchSize + 1));
  {
    testing_support::ChangeJournal journal;
    journal.AddOperation(journal.AddFile(SplitDevicePath(Utf8(journaled))), blind - 1, kChangeWrite, 0, 100);
    journal.AddOperation(journal.AddFile(SplitDevicePath(Utf8(kFile))), 1, kChangeWrite, 0, 100);
  }
  CapturingLog log(CapturingLog::kVerbose);
  RecoverByBlindTimestamp(blind, *m_manifest);
  EXPECT_EQ(States(), (std::vector<std::string>{kFile + std::string("|1"), journaled + "|1", unchanged + "|1"}));
  EXPECT_TRUE(log.Contains(Utf8(journaled + " matches mtime for filter; leaving patchable")));
  const std::vector<std::string> operations = Operations();
  EXPECT_EQ(operations.back(), "\\files\\doc.bin|0|2048|3072");
  EXPECT_EQ(operations.size(), 3u);
}

TEST_F(FileStateRecoveryTest, WithoutAManifestEverythingIsRebasedAndTheJournalEmptied) {
  m_manifest.reset();
  {
    testing_support::ChangeJournal journal;
    journal.AddOperation(journal.AddFile(SplitDevicePath(Utf8(kFile))), 1, kChangeWrite, 0, 100);
  }
  fs::remove(DataDirectory() + "/manifest.dat");
  CapturingLog log;
  SqliteManifestRef none;
  EXPECT_FALSE(OpenManifestForRecovery(none));
  EXPECT_EQ(States(), (std::vector<std::string>{std::string(kFile) + "|0"}));
  EXPECT_TRUE(Operations().empty());
  EXPECT_TRUE(log.HasLineStartingWith("E: Unable to open manifest to recover file states, rebasing all files."));
  // Nothing is left to recover.
  EXPECT_FALSE(GetRecoverFileStates());
}

TEST(ExpectedManifestSizeTest, SizesRoundUpToTheCipherBlock) {
  struct Case {
    int64_t size;
    int32_t encryptionType;
    int64_t expected;
  };
  const Case cases[] = {{100, 17, 112}, {100, 1, 104}, {16, 17, 32}, {0, 17, 16}, {8, 1, 16}};
  for (const Case& c : cases) EXPECT_EQ(ExpectedManifestSize(c.size, c.encryptionType), c.expected) << c.size;
}

}  // namespace
