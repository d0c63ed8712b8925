// File-state recovery: which patchable files stay patchable after the
// change monitor may have missed changes.
#include "backup/changes/FileStateRecovery.h"

#include "backup/changes/ChangesLogTexts.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/FileStateStore.h"
#include "common/state/PatchInfo.h"
#include "common/state/RdiffSignature.h"
#include "common/streams/wxRDiffFilterInputStream.h"
#include "common/streams/wxWin32InputStream.h"
#include "platform/errors.h"
#include "platform/scoped.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <vector>

namespace {

// The encryption type whose cipher has 16-byte blocks (AES); the others
// have 8-byte blocks.
constexpr int32_t kAesEncryptionType = 17;

// RecoverByBlindTimestamp tests these two bits together: a path with either one goes to the
// recheck without a comparison of size and time.
constexpr DWORD kDirectoryAttribute = 0x10;
constexpr DWORD kReparsePointAttribute = 0x400;

// Installed by the service before its threads start; read by whichever
// thread runs a recovery, once per volume group.
std::atomic<RecoverySnapshotFactory> snapshotFactory{nullptr};

// Joins the two halves into one count of 100-nanosecond units. The high half is widened before the
// shift, since shifting a 32-bit value by 32 is undefined; high 1 and low 5 give 4294967301.
int64_t FileTimeValue(const FILETIME& time) {
  return static_cast<int64_t>(static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
}

// The recheck's reading of the file: the digests of its current blocks.
// 1 read, 0 rebase (logged).
int32_t ReadBlockDigests(const wxString& path, HANDLE handle, uint32_t blockSize, int64_t& size,
                         std::vector<unsigned char>& digests) {
  LARGE_INTEGER length = {};
  if (!GetFileSizeEx(handle, &length)) {
    wxLogVerbose(changes_text::kRecoveryMissingInformation, path);
    return 0;
  }
  size = length.QuadPart;
  // Rounds up to whole blocks: 2560 bytes in blocks of 1024 give 2559 / 1024 + 1 = 3. For an empty
  // file the division truncates to 0, which leaves one slot; the resize below drops it if no
  // digest was produced.
  const int64_t slots = (size - 1) / static_cast<int64_t>(blockSize) + 1;
  try {
    digests.assign(static_cast<size_t>(slots) * kRdiffBlockDigestSize, 0);
  } catch (const std::bad_alloc&) {
    wxLogVerbose(changes_text::kRecoveryNoHashBuffer, path);
    return 0;
  } catch (const std::length_error&) {
    wxLogVerbose(changes_text::kRecoveryNoHashBuffer, path);
    return 0;
  }
  wxWin32InputStream file(handle, false);
  wxMemoryOutputStream signature;
  int64_t read = 0;
  {
    // Reading through the filter makes it write the block digests to signature. The file's bytes
    // themselves are discarded; only their number is kept, for the check against the size.
    wxRDiffFilterInputStream filter(file, signature, blockSize);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      filter.Read(buffer.data(), buffer.size());
      const size_t got = filter.LastRead();
      read += static_cast<int64_t>(got);
      if (got == 0) break;
    }
    // A read of zero bytes ends the loop on an error as well as at the end of the file, so the
    // stream's state has to tell them apart. The byte count then catches a file whose length
    // doesn't match the size taken at the start.
    const bool complete = file.GetLastError() == wxSTREAM_EOF || file.GetLastError() == wxSTREAM_NO_ERROR;
    if (!filter.Finish() || !complete || read != size) {
      wxLogVerbose(changes_text::kRecoveryReadFailed, path);
      return 0;
    }
  }
  const size_t produced = static_cast<size_t>(signature.GetSize());
  digests.resize(std::min(digests.size(), produced));
  signature.CopyTo(digests.data(), digests.size());
  return 1;
}

}  // namespace

void SetRecoverySnapshotFactory(RecoverySnapshotFactory factory) { snapshotFactory.store(factory); }

// With type 17, a size of 100 leaves 100 % 16 = 4, so 12 bytes are added and the result is 112. A
// size of 16 leaves 0, so a full block is added and the result is 32.
int64_t ExpectedManifestSize(int64_t fileSize, int32_t encryptionType) {
  const int64_t block = encryptionType == kAesEncryptionType ? 16 : 8;
  return fileSize + (block - fileSize % block);
}

bool OpenManifestForRecovery(SqliteManifestRef& manifest) {
  if (manifest) return true;
  SqliteManifestRef opened = OpenManifest(wxString(), true);
  if (opened && opened->IsOpen()) {
    manifest = opened;
    return true;
  }
  opened.reset();
  wxLogError(changes_text::kRecoveryNoManifest);
  // Every file goes out whole next time and the journal is emptied: nothing
  // is left to recover, so the reset also ends a scheduled recovery.
  FileStateStore store;
  // A failed reset is logged; the journal is emptied either way.
  static_cast<void>(store.ResetAllStates());
  try {
    FilterLogUpdater writer;
    writer.Clear();
  } catch (const FilterLogUpdaterException& e) {
    wxLogError("%s", e.GetMessage());
  }
  return false;
}

void RecoverAllFileStates(SqliteManifest& manifest) {
  FileStateStore store;
  RecoverFileStatesFromSnapshot(store.GetFilesInStateList(FileStateStore::kStateBackedUp), store, manifest);
}

void RecoverByBlindTimestamp(int64_t blindTime, SqliteManifest& manifest) {
  FileStateStore store;
  wxArrayString candidates;
  {
    ChangesDatabase journal;
    const std::set<wxString> files = store.GetFilesInState(FileStateStore::kStateBackedUp);
    wxLogVerbose(changes_text::kRecoveryFromBlindTime, static_cast<long long>(blindTime));
    const int32_t encryptionType = GetEncryptionType();
    for (const wxString& path : files) {
      WIN32_FILE_ATTRIBUTE_DATA data = {};
      // A path that can't be queried, is a directory or reparse point, or is absent from the
      // manifest has nothing to compare with, so the recheck decides about it.
      if (!GetFileAttributesExW(path.wc_str(), GetFileExInfoStandard, &data) ||
          (data.dwFileAttributes & (kDirectoryAttribute | kReparsePointAttribute)) != 0 ||
          !manifest.QueryFile(path, 0)) {
        candidates.Add(path);
        continue;
      }
      const std::unique_ptr<PatchInfo> patch = manifest.GetPatchInfo(path, 0);
      // An expected size is at least 8, so -1 never matches, and a file without patch information
      // can't pass as unchanged.
      const int64_t manifestSize = patch ? patch->GetFileSize() : -1;
      const int64_t manifestTime = patch ? static_cast<int64_t>(patch->GetMTime()) : 0;
      const int64_t size = static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
      // Size alone is a weak test because of the rounding: with 16-byte blocks all sizes from 96
      // to 111 become 112. The modification time must match too.
      if (manifestTime == static_cast<int64_t>(FileTimeToUnixTime(data.ftLastWriteTime)) &&
          manifestSize == ExpectedManifestSize(size, encryptionType))
        continue;
      const int64_t written = FileTimeValue(data.ftLastWriteTime);
      const int64_t lastChange = journal.GetLastChangeTime(SplitDevicePath(path));
      // With a blind time of 1000, a file written at 900 whose last journaled change is at 950 is
      // left alone. Written at 960 it has a change the journal lacks, and a last change at 1000 or
      // later doesn't precede the gap; both are rechecked.
      if (written == 0 || lastChange == -1) {
        wxLogVerbose(changes_text::kRecoveryCrazyTimes, path);
        candidates.Add(path);
      } else if (written > lastChange || lastChange >= blindTime) {
        candidates.Add(path);
      } else {
        wxLogVerbose(changes_text::kRecoveryMatchesFilter, path);
      }
    }
  }
  RecoverFileStatesFromSnapshot(candidates, store, manifest);
}

void RecoverFileStatesFromSnapshot(const wxArrayString& candidates, FileStateStore& store, SqliteManifest& manifest) {
  try {
    FilterLogUpdater writer;
    wxArrayString rebase;
    // Files in use, by volume, in the order their volumes were met.
    std::vector<wxString> devices;
    std::map<wxString, std::vector<std::pair<wxString, DevicePath>>> inUse;
    for (const wxString& path : candidates) {
      // Without a handle the recheck opens the file itself, and this is the only call that can
      // return -1.
      const int32_t result = RecheckFileSignature(path, nullptr, writer, manifest, store);
      if (result == 1) continue;
      if (result == -1) {
        const DevicePath devicePath = SplitDevicePath(path);
        // The lookup must come before the insertion in the next line, which creates the map entry;
        // otherwise the volume would never be added to devices.
        if (inUse.find(devicePath.device) == inUse.end()) devices.push_back(devicePath.device);
        inUse[devicePath.device].emplace_back(path, devicePath);
        continue;
      }
      rebase.Add(path);
    }
    for (const wxString& device : devices) {
      const std::vector<std::pair<wxString, DevicePath>>& files = inUse[device];
      const wxString mount = GetMountPathForDevice(device);
      const RecoverySnapshotFactory factory = snapshotFactory.load();
      // One snapshot serves all files in use on the volume. It is destroyed at the end of this
      // round, before the next volume's is made.
      std::unique_ptr<RecoverySnapshot> snapshot = factory ? factory() : nullptr;
      if (!snapshot || !snapshot->Create(mount)) {
        for (const auto& file : files) {
          wxLogVerbose(changes_text::kRecoverySnapshotFailed, file.first);
          rebase.Add(file.first);
        }
        continue;
      }
      for (const auto& file : files) {
        const wxString inSnapshot = snapshot->GetSnapshotPath(mount, file.second.path);
        HANDLE handle = INVALID_HANDLE_VALUE;
        if (!inSnapshot.empty())
          handle = CreateFileW(inSnapshot.wc_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
          wxLogVerbose(changes_text::kRecoveryCantOpenFromSnapshot, file.first, static_cast<int>(GetLastError()));
          rebase.Add(file.first);
          continue;
        }
        const int32_t result = RecheckFileSignature(file.first, handle, writer, manifest, store);
        CloseHandle(handle);
        if (result != 1) rebase.Add(file.first);
      }
      // Reached whenever the snapshot was created, even if some of its files could not be opened
      // or have to be rebased.
      snapshot->Complete();
    }
    // The writes that keep files patchable must reach the journal; when
    // they don't, none of the rechecked files can stay patchable.
    if (!writer.Commit()) rebase = candidates;
    // The flag is cleared only once the new states are stored. If storing fails or an exception
    // ends the work earlier, the flag is left as it was.
    if (rebase.IsEmpty() || store.SetFileStates(rebase, FileStateStore::kStateToSend, false))
      SetRecoverFileStates(false);
  } catch (const FilterLogUpdaterException& e) {
    wxLogError(changes_text::kRecoveryUpdateFailed, e.GetMessage());
  } catch (const wxSQLite3Exception& e) {
    wxLogError(changes_text::kRecoveryDatabaseFailed, e.GetMessage());
  }
}

int32_t RecheckFileSignature(const wxString& path, HANDLE handle, FilterLogUpdater& writer, SqliteManifest& manifest,
                             FileStateStore& store) {
  RdiffSignatureHeader header;
  MemoryBuffer stored;
  if (!LoadRdiffSignature(store, path, header, stored)) return 0;
  const std::unique_ptr<PatchInfo> patch = manifest.GetPatchInfo(path, 0);
  if (!patch) {
    wxLogVerbose(changes_text::kRecoveryMissingPatchLine, path);
    return 0;
  }
  // The stored digests are only usable if they belong to the backup the manifest describes. A
  // single differing value means that blocks would be compared with another backup's content, so
  // the file is rebased.
  if (header.backupTime != patch->GetBackupTime() || header.fileSize != patch->GetFileSize() ||
      header.modificationTime != patch->GetMTime() || header.patchSize != patch->GetPatchSize() ||
      patch->GetHash() != HexString(header.digest, sizeof header.digest)) {
    wxLogVerbose(changes_text::kRecoveryConflictingPatch, path);
    return 0;
  }

  // Only a handle opened here is closed here; the caller's stays open.
  platform::ScopedHandle opened;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    // Sharing only reads makes the open fail while another program has the file open for writing,
    // which leads to the snapshot. Once open, it also keeps new writers out while the digests are
    // computed.
    opened.Reset(CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.Valid()) {
      // Saved before logging, which may itself change the thread's last error.
      const DWORD error = GetLastError();
      wxLogVerbose(changes_text::kRecoveryCantOpen, path, static_cast<int>(error));
      return error == ERROR_SHARING_VIOLATION ? -1 : 0;
    }
    handle = opened.Get();
  }

  int64_t size = 0;
  std::vector<unsigned char> current;
  if (ReadBlockDigests(path, handle, header.blockSize, size, current) == 0) return 0;

  try {
    const int64_t now = static_cast<int64_t>(GetCurrentFileTime());
    const int64_t id = writer.FindFileId(SplitDevicePath(path));
    if (id == -1) return 0;
    const int64_t blockSize = header.blockSize;
    const size_t currentBlocks = current.size() / kRdiffBlockDigestSize;
    const size_t storedBlocks = stored.GetDataLen() / kRdiffBlockDigestSize;
    const unsigned char* storedDigests = static_cast<const unsigned char*>(stored.GetData());
    int64_t offset = 0;
    // Blocks that both signatures have are compared in pairs. With 1024-byte blocks and only the
    // third one changed, a single write from 2048 to 3072 is journaled. The end is capped at the
    // file size, so a partial last block doesn't reach past it.
    for (size_t block = 0; block < currentBlocks && block < storedBlocks; ++block, offset += blockSize) {
      if (std::memcmp(current.data() + block * kRdiffBlockDigestSize, storedDigests + block * kRdiffBlockDigestSize,
                      kRdiffBlockDigestSize) == 0)
        continue;
      if (!writer.AddOperation(id, kChangeWrite, now, offset, std::min(offset + blockSize, size))) return 0;
    }
    // Whatever lies beyond the compared blocks is new. A file that grew from 2560 to 4096 bytes
    // had three blocks, so offset stands at 3072 and one write covers 3072 to 4096.
    if (offset < size && !writer.AddOperation(id, kChangeWrite, now, offset, size)) return 0;
  } catch (const FilterLogUpdaterException& e) {
    wxLogError(changes_text::kRecoveryUpdateFailed, e.GetMessage());
    return 0;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(changes_text::kRecoveryDatabaseFailed, e.GetMessage());
    return 0;
  }
  // The writes are not committed here. The caller commits once for all files, and rebases every
  // candidate if that fails.
  wxLogVerbose(changes_text::kRecoveryNotRebased, path);
  return 1;
}
