// The base of the file-state recovery tests: the data directory Q:\data
// with state.dat and the current manifest, the state and account settings,
// and patchable files recorded as backed up (a patch line and a stored
// signature that describes it), which the tests then change.
#pragma once

#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/RecoverySnapshot.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/state/PatchInfo.h"
#include "common/state/SqliteManifest.h"
#include "common/testing/BlockDigests.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/ChangeJournal.h"
#include "common/testing/ScopedBranding.h"
#include "common/testing/StateDatabaseFixture.h"
#include "common/testing/Utf8.h"
#include "platform/files.h"
#include "platform/handles.h"

#include <gtest/gtest.h>
#include <wx/filename.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

constexpr uint32_t kRecoveryBlockSize = 1024;
constexpr uint32_t kRecoveryBackupTime = 1700000000;
constexpr int64_t kRecoveryPatchSize = 777;

// Content of n bytes, different for each seed.
inline std::string RecoveryContent(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

// The stored signature of the content as the send stage leaves it: the
// magic, the header describing the backup, the block digests.
inline std::string RecoverySignature(const std::string& content, uint32_t mtime, int64_t patchSize,
                                     const std::string& digest) {
  return std::string("\x00\x41\x52\x4D", 4) + LittleEndian(kRecoveryBlockSize) + LittleEndian(kRecoveryBackupTime) +
         LittleEndian(mtime) + LittleEndian(uint32_t{0}) + LittleEndian(static_cast<int64_t>(content.size())) +
         LittleEndian(patchSize) + digest + LittleEndian(uint32_t{0}) + BlockDigests(content, kRecoveryBlockSize);
}

// Windows path -> the Linux path the platform maps it to.
inline std::string RecoveryLinuxPath(const std::string& windows) {
  std::string linux;
  EXPECT_TRUE(platform::WindowsPathToLinux(Utf8(windows).ToStdWstring(), linux)) << windows;
  return linux;
}

// Holds the file open for reading and writing without sharing, as a program
// that has it in use does: the recheck's own open fails with a sharing
// violation.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& windows)
      : m_handle(CreateFileW(Utf8(windows).wc_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                             nullptr)) {}
  ~HeldOpen() {
    if (Valid()) CloseHandle(m_handle);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE m_handle;
};

class RecoveryFixture : public StateDatabaseFixture {
 public:
  // A test that derives from this returns from its own SetUp when this one
  // failed (HasFatalFailure).
  void SetUp() override {
    StateDatabaseFixture::SetUp();
    if (HasFatalFailure()) return;
    InitStateSettings(false);
    InitAccountSettings();
    m_settings = true;
    SetManifestNumber(0);
    SetRecoverFileStates(true);
    RefreshVolumeTable();
    ChangedFileIdCache::Instance().Clear();
    m_manifest = OpenManifest(wxString(), false);
    ASSERT_TRUE(m_manifest && m_manifest->IsOpen());
  }
  void TearDown() override {
    SetRecoverySnapshotFactory(nullptr);
    m_manifest.reset();
    if (m_settings) {
      ReleaseAccountSettings();
      ReleaseStateSettings();
    }
  }

  static std::string Linux(const std::string& windows) { return RecoveryLinuxPath(windows); }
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
  void BackUp(const std::string& name, const std::string& content, int64_t signaturePatchSize = kRecoveryPatchSize,
              int64_t manifestSize = -1) {
    WriteFile(name, content);
    const uint32_t mtime = MTimeOf(name);
    const std::string digest = Sha0Of(content);
    const int64_t size = manifestSize == -1 ? static_cast<int64_t>(content.size()) : manifestSize;
    ASSERT_TRUE(m_manifest->AddPatches({ManifestPatch{
        Utf8(name), 1,
        PatchInfo(kRecoveryBackupTime, mtime, mtime, size, 100, Utf8(HexOf(digest)).Lower(), kRecoveryPatchSize, 0)}}));
    Run("INSERT OR REPLACE INTO file_states(state, filename, patchtime, rdiff) VALUES (1, '" + name + "', " +
        std::to_string(kRecoveryBackupTime) + ", x'" +
        HexOf(RecoverySignature(content, mtime, signaturePatchSize, digest)) + "')");
  }

  // "name|state" of every file, by name.
  std::vector<std::string> States() const { return Query("SELECT filename, state FROM file_states ORDER BY filename"); }

  // The journal's operations as "path|type|start|end".
  std::vector<std::string> Operations() const {
    return Rows(DatabaseFile(DataDirectory(), "changes.dat"),
                Utf8("SELECT filename,type,start,end FROM ops JOIN files ON ops.filename_id=files.id ORDER BY ops.rowid"));
  }

 protected:
  ScopedBranding m_branding;
  SqliteManifestRef m_manifest;

 private:
  bool m_settings = false;
};

}  // namespace testing_support
