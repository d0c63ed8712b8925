// The file-state recovery reading files in use through the service's own
// shadow-copy sessions: from a real snapshot where the volume can be
// snapshotted (btrfs), rebased where it can't.
#include "backup/service/SessionRecoverySnapshot.h"

#include "backup/changes/FileStateRecovery.h"
#include "backup/changes/testing/RecoveryFixture.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/OptionsSettings.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/Utf8.h"
#include "platform/paths.h"
#include "platform/testing/BtrfsLoopVolume.h"
#include "platform/testing/MachineRoot.h"
#include "platform/vss.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::CapturingLog;
using testing_support::HeldOpen;
using testing_support::Utf8;

constexpr uint32_t kBlockSize = testing_support::kRecoveryBlockSize;

class SessionRecoverySnapshotTest : public testing_support::RecoveryFixture {
 public:
  void SetUp() override {
    RecoveryFixture::SetUp();
    if (HasFatalFailure()) return;
    // The sessions' waits read their limit from the options.
    InitOptionsSettings();
    m_options = true;
    SetRecoverySnapshotFactory(&CreateSessionRecoverySnapshot);
  }
  void TearDown() override {
    if (m_options) ReleaseOptionsSettings();
    RecoveryFixture::TearDown();
  }

  // Backs up a file of four blocks at the path and changes its third block.
  void BackUpAndChange(const std::string& name) {
    fs::create_directories(fs::path(Linux(name)).parent_path());
    const std::string original = testing_support::RecoveryContent(4 * kBlockSize, 'a');
    ASSERT_NO_FATAL_FAILURE(BackUp(name, original));
    std::string changed = original;
    changed[2 * kBlockSize + 5] ^= 0x55;
    WriteFile(name, changed);
  }

  // Runs the recovery of every patchable file while the file is held open
  // without sharing, as a program that uses it does.
  static void RecoverWhileHeld(const std::string& name, SqliteManifest& manifest) {
    const HeldOpen held(name);
    ASSERT_TRUE(held.Valid());
    RecoverAllFileStates(manifest);
  }

  void RecoverHeldFile(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(BackUpAndChange(name));
    ASSERT_NO_FATAL_FAILURE(RecoverWhileHeld(name, *m_manifest));
  }

  // What the sessions left in the volume's bookkeeping folder: nothing
  // once they are gone.
  static std::vector<std::string> ShadowCopiesLeft(const std::string& volumeRoot) {
    std::vector<std::string> left;
    const fs::path folder = fs::path(volumeRoot) / testing_support::Utf8Of(platform::kShadowCopyFolder);
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
      left.push_back(entry.path().filename().string());
    return left;
  }

 private:
  bool m_options = false;
};

// Q: is a folder of the machine root, not the top of a btrfs subvolume: its
// volume gets no snapshot of its files.
TEST_F(SessionRecoverySnapshotTest, AFileInUseOnAVolumeThatCantBeSnapshottedIsRebased) {
  const std::string name = "Q:\\files\\doc.bin";
  CapturingLog log(CapturingLog::kVerbose);
  ASSERT_NO_FATAL_FAILURE(RecoverHeldFile(name));
  EXPECT_TRUE(log.Contains(Utf8("Rebasing " + name + "; snapshot failed.")));
  EXPECT_EQ(States(), (std::vector<std::string>{name + "|0"}));
  EXPECT_TRUE(Operations().empty());
  EXPECT_FALSE(GetRecoverFileStates());
  EXPECT_TRUE(ShadowCopiesLeft(Linux("Q:\\")).empty());
}

// Each step of the snapshot that the shadow-copy service refuses leaves the
// files in use without a snapshot: the session says which step failed and
// the files are rebased.
TEST_F(SessionRecoverySnapshotTest, ASnapshotStepThatFailsRebasesTheFilesInUse) {
  struct Case {
    const char* script;  // system.conf's lines for the scripted provider
    const char* warning;
  };
  const Case cases[] = {
      {"vss.script.SetBackupState=0x80042301", "Failed SetBackupState: 80042301"},
      {"vss.script.StartSnapshotSet=0x80042316", "Failed StartSnapshotSet: 80042316"},
      {"vss.script.AddToSnapshotSet=0x8004230c", "Failed AddToSnapshotSet: 8004230c"},
      {"vss.async.DoSnapshotSet=fail:0x80042306", "Failed DoSnapshotSet AsyncWait: 80042306"},
  };
  const std::string name = "Q:\\files\\doc.bin";
  ASSERT_NO_FATAL_FAILURE(BackUpAndChange(name));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    platform::testing::WriteSystemConf(std::string("vss.provider=scripted\n") + c.script + "\n");
    Run("UPDATE file_states SET state = 1");
    SetRecoverFileStates(true);
    CapturingLog log(CapturingLog::kVerbose);
    ASSERT_NO_FATAL_FAILURE(RecoverWhileHeld(name, *m_manifest));
    EXPECT_TRUE(log.Contains(Utf8(c.warning)));
    EXPECT_TRUE(log.Contains(Utf8("Rebasing " + name + "; snapshot failed.")));
    EXPECT_EQ(States(), (std::vector<std::string>{name + "|0"}));
    EXPECT_FALSE(GetRecoverFileStates());
  }
}

// B: is a btrfs file system of its own: its snapshot shows the file as it
// is, though the program holding it lets nobody else open it.
TEST_F(SessionRecoverySnapshotTest, AFileInUseOnBtrfsIsRecheckedFromItsSnapshot) {
  const platform::testing::BtrfsLoopVolume volume(platform::testing::MakeTestDirectory("btrfs"), L'B');
  if (!volume.Ready()) GTEST_SKIP() << "no btrfs loop volume here: " << volume.Why();
  RefreshVolumeTable();
  const std::string name = "B:\\files\\doc.bin";
  CapturingLog log(CapturingLog::kVerbose);
  ASSERT_NO_FATAL_FAILURE(RecoverHeldFile(name));
  EXPECT_FALSE(log.Contains(L"snapshot failed."));
  EXPECT_TRUE(log.Contains(Utf8("Did *not* rebase " + name + ".")));
  EXPECT_EQ(States(), (std::vector<std::string>{name + "|1"}));
  EXPECT_EQ(Operations(), (std::vector<std::string>{"\\files\\doc.bin|0|2048|3072"}));
  EXPECT_FALSE(GetRecoverFileStates());
  // The snapshot went with its session.
  EXPECT_TRUE(ShadowCopiesLeft(volume.MountPoint()).empty());
}

}  // namespace
