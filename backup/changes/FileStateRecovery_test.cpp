#include "backup/changes/FileStateRecovery.h"

#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/FilterLogUpdater.h"
#include "backup/changes/testing/RecoveryFixture.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/FileStateStore.h"
#include "common/state/PatchInfo.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/ChangeJournal.h"
#include "common/testing/Utf8.h"
#include "platform/files.h"
#include "platform/handles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::HeldOpen;
using testing_support::Utf8;
using testing_support::Utf8Of;

constexpr uint32_t kBlockSize = testing_support::kRecoveryBlockSize;
constexpr int64_t kPatchSize = testing_support::kRecoveryPatchSize;
constexpr const char* kFile = "Q:\\files\\doc.bin";

std::string Content(size_t size, char seed) { return testing_support::RecoveryContent(size, seed); }
std::string LinuxPath(const std::string& windows) { return testing_support::RecoveryLinuxPath(windows); }

// A snapshot that is a copy of the files' folder, made when the snapshot is
// taken: Q:\files as it was then, seen as Q:\snapshot\files. How it is to
// fail, and what the recovery asked of it, are kept for the test.
class CopySnapshot : public RecoverySnapshot {
 public:
  enum Mode { kWorks, kCreateFails, kNoPath };
  static std::unique_ptr<RecoverySnapshot> Make() { return std::make_unique<CopySnapshot>(); }
  static void Reset(Mode failing) {
    mode = failing;
    created.clear();
    completed = 0;
  }
  bool Create(const wxString& mountPath) override {
    created.push_back(mountPath);
    if (mode == kCreateFails) return false;
    const std::string copy = LinuxPath("Q:\\snapshot\\files");
    fs::remove_all(copy);
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy(LinuxPath("Q:\\files"), copy, fs::copy_options::recursive);
    return true;
  }
  wxString GetSnapshotPath(const wxString&, const wxString& below) override {
    return mode == kNoPath ? wxString() : L"Q:\\snapshot" + below;
  }
  void Complete() override { ++completed; }

  static Mode mode;
  static std::vector<wxString> created;
  static int completed;
};
CopySnapshot::Mode CopySnapshot::mode = CopySnapshot::kWorks;
std::vector<wxString> CopySnapshot::created;
int CopySnapshot::completed = 0;

// A patchable file Q:\files\doc.bin of four blocks, backed up with its
// signature; the tests then change it.
class FileStateRecoveryTest : public testing_support::RecoveryFixture {
 public:
  void SetUp() override {
    RecoveryFixture::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(Linux("Q:\\files"));
    m_original = Content(4 * kBlockSize, 'a');
    ASSERT_NO_FATAL_FAILURE(BackUp(kFile, m_original));
  }

  std::string m_original;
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

// A file held open without sharing is rechecked from a snapshot of its
// volume, one snapshot for all such files of the volume; a snapshot that
// can't be made, or doesn't show the file, rebases it.
TEST_F(FileStateRecoveryTest, AFileInUseIsRecheckedFromASnapshotOfItsVolume) {
  const std::string other = "Q:\\files\\other.bin";
  const std::string otherContent = Content(3 * kBlockSize, 'o');
  struct Case {
    const char* name;
    bool installed;  // a snapshot factory is installed
    CopySnapshot::Mode mode;
    int32_t state;   // the files' state afterwards
    std::vector<std::string> operations;
    const wchar_t* logged;  // a line for doc.bin
    int completed;          // times the snapshot was told the use succeeded
  };
  const Case cases[] = {
      {"taken", true, CopySnapshot::kWorks, 1, {"\\files\\doc.bin|0|2048|3072"}, L"Did *not* rebase Q:\\files\\doc.bin.", 1},
      {"no factory", false, CopySnapshot::kWorks, 0, {}, L"Rebasing Q:\\files\\doc.bin; snapshot failed.", 0},
      {"refused", true, CopySnapshot::kCreateFails, 0, {}, L"Rebasing Q:\\files\\doc.bin; snapshot failed.", 0},
      {"no path", true, CopySnapshot::kNoPath, 0, {}, L"Rebasing Q:\\files\\doc.bin; unable to open from snapshot: ", 1},
  };
  ASSERT_NO_FATAL_FAILURE(BackUp(other, otherContent));
  std::string changed = m_original;
  changed[2 * kBlockSize + 5] ^= 0x55;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("UPDATE file_states SET state = 1");
    {
      // Each case starts from an empty journal.
      FilterLogUpdater writer;
      writer.Clear();
    }
    WriteFile(kFile, changed);
    SetRecoverFileStates(true);
    SetRecoverySnapshotFactory(c.installed ? &CopySnapshot::Make : nullptr);
    CopySnapshot::Reset(c.mode);
    CapturingLog log(CapturingLog::kVerbose);
    {
      const HeldOpen doc(kFile);
      const HeldOpen held(other);
      ASSERT_TRUE(doc.Valid() && held.Valid());
      RecoverAllFileStates(*m_manifest);
    }
    EXPECT_TRUE(log.Contains(L"Unable to open file to recalc rdads: Q:\\files\\doc.bin: 32"));
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_EQ(log.Contains(L"snapshot failed."), !c.installed || c.mode == CopySnapshot::kCreateFails);
    const std::string state = "|" + std::to_string(c.state);
    EXPECT_EQ(States(), (std::vector<std::string>{kFile + state, other + state}));
    EXPECT_EQ(Operations(), c.operations);
    EXPECT_EQ(CopySnapshot::created, c.installed ? std::vector<wxString>{L"Q:\\"} : std::vector<wxString>{});
    EXPECT_EQ(CopySnapshot::completed, c.completed);
    EXPECT_FALSE(GetRecoverFileStates());
  }
}

// The snapshot shows the file as it was when it was taken: a file that is
// not in it (here: its folder is missing) can't be rechecked from it.
TEST_F(FileStateRecoveryTest, AFileMissingFromTheSnapshotIsRebased) {
  SetRecoverySnapshotFactory(&CopySnapshot::Make);
  CopySnapshot::Reset(CopySnapshot::kWorks);
  const std::string late = "Q:\\late\\new.bin";
  fs::create_directories(Linux("Q:\\late"));
  ASSERT_NO_FATAL_FAILURE(BackUp(late, Content(100, 'l')));
  CapturingLog log(CapturingLog::kVerbose);
  {
    const HeldOpen held(late);
    ASSERT_TRUE(held.Valid());
    RecoverAllFileStates(*m_manifest);
  }
  EXPECT_TRUE(log.Contains(Utf8("Rebasing " + late + "; unable to open from snapshot: 3")));
  EXPECT_EQ(States(), (std::vector<std::string>{kFile + std::string("|1"), late + "|0"}));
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
