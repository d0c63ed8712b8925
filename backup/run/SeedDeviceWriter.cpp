/*
 * Stores a batch of encoded files on the seed devices by giving their open fragment files a second
 * name, a hard link, instead of copying the data. The constructor maps volume serial numbers to
 * drives, and WriteBatch uses that map to find the drive whose store can take each fragment.
 * Beside the links it writes an encrypted patch list with a line for each file, which gets its
 * lasting name only after the fragments are linked and the text is written out. The device totals
 * are merged and saved last, so a batch that fails or is stopped adds nothing to them, though
 * fragments linked by then keep their names.
 */
#include "backup/run/SeedDeviceWriter.h"

#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/wxBlowfishOutputStream.h"
#include "backup/protocol/BatchUpload.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/state/PatchInfo.h"
#include "common/streams/wxSHA1OutputStream.h"
#include "common/streams/wxWin32OutputStream.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/links.h"

#include <wx/arrstr.h>
#include <wx/log.h>
#include <wx/stream.h>
#include <wx/tokenzr.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <vector>

namespace {

constexpr const char* kPatchListHead = "USER\n\nFILES\n";
constexpr const char* kPatchListTail = "\n\n";

// A second name for the open file; the Win32 error, ERROR_SUCCESS when made.
DWORD LinkOpenFile(HANDLE file, const wxString& name) {
  // NtSetInformationFile takes names of the NT namespace, where a drive path needs this prefix.
  const std::wstring target = L"\\??\\" + std::wstring(name.wc_str());
  std::vector<unsigned char> buffer(sizeof(FILE_LINK_INFORMATION) + target.size() * sizeof(WCHAR));
  auto* link = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
  // An existing name is left alone and reported as an error, which WriteBatch reads as content
  // already stored.
  link->ReplaceIfExists = FALSE;
  link->RootDirectory = nullptr;
  // The length counts bytes, not characters, and the name carries no terminating null.
  link->FileNameLength = static_cast<ULONG>(target.size() * sizeof(WCHAR));
  std::memcpy(link->FileName, target.data(), link->FileNameLength);
  IO_STATUS_BLOCK status;
  const NTSTATUS result =
      NtSetInformationFile(file, &status, buffer.data(), static_cast<ULONG>(buffer.size()), FileLinkInformation);
  // Translated so that callers can compare with Win32 codes and log it like other system errors.
  return RtlNtStatusToDosError(result);
}

bool MakeDirectory(const wxString& path) {
  // A directory that is already there counts as made, as happens when an earlier batch or run used
  // the same store.
  return CreateDirectoryW(path.wc_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// The volume serial number of a file or directory; false when it can't be
// read.
bool VolumeOf(HANDLE file, DWORD& serial) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return false;
  serial = information.dwVolumeSerialNumber;
  return true;
}

// One line of the patch list.
std::string PatchListLine(const EncodedFile& file) {
  char patch[PatchInfo::kTextBufferSize];
  const size_t length = file.GetPatchInfo().Format(patch, true);
  unsigned char crc[4];
  file.GetCrcBytes(crc);
  char crcText[9];
  std::snprintf(crcText, sizeof crcText, "%02x%02x%02x%02x", crc[0], crc[1], crc[2], crc[3]);
  return std::string(file.GetPath().utf8_str()) + "|" + std::string(patch, length) + ":" + crcText + "\n";
}

}  // namespace

SeedDeviceWriter::SeedDeviceWriter(const SeedDeviceMap& devices, bool continuing)
    : m_devices(devices), m_tempDirs(GetSeedTempDirs(devices)) {
  for (const TempDirEntry& entry : m_tempDirs) {
    // Backup semantics are what lets CreateFileW open a directory; reading attributes is enough to
    // query the volume.
    HANDLE directory = CreateFileW(entry.directory.wc_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A directory that can't be opened adds no volume. Unless another directory covers that
    // volume, WriteBatch fails on a fragment that lies there.
    if (directory == INVALID_HANDLE_VALUE) continue;
    DWORD serial = 0;
    // The key is the serial number because a fragment arrives as a handle, without its path. The
    // value is the root, such as E:\, and the first directory met on a volume decides it.
    if (VolumeOf(directory, serial)) m_volumeDrives.emplace(serial, entry.directory.Left(3));
    CloseHandle(directory);
  }
  // A new seed starts with empty totals, and its first saved batch replaces the stored ones.
  if (!continuing) return;
  for (const TempDirEntry& entry : m_tempDirs) {
    const wxString seedDirectory = GetSeedDirectoryName(entry.directory.Left(3));
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((seedDirectory + "\\patches.*").wc_str(), &found);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const wxArrayString parts = wxStringTokenize(wxString(found.cFileName), ".", wxTOKEN_RET_EMPTY_ALL);
      long long number = 0;
      // The number is compared by value, not as text: with patches.7.x.enc and patches.12.x.enc
      // present, 12 wins and the next list becomes 13. Looking at each device's directory keeps
      // the numbering common to them.
      if (parts.size() > 2 && parts[1].ToLongLong(&number) && number > m_highestPatchList) m_highestPatchList = number;
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  LoadCounts();
}

wxString SeedDeviceWriter::DriveOfFile(HANDLE file) const {
  DWORD serial = 0;
  if (!VolumeOf(file, serial)) return wxString();
  const auto found = m_volumeDrives.find(serial);
  return found == m_volumeDrives.end() ? wxString() : found->second;
}

// Spreads the store over two levels named by the hash's first four characters: ab12... goes to
// dat\ab\12 and is remembered under the key 0xab12. A hash shorter than four characters goes to
// dat\00\00. The dat directory must exist already, since CreateDirectoryW makes only the last
// level of a path.
wxString SeedDeviceWriter::StoreDirectory(const wxString& drive, const wxString& fileHash) {
  const wxString first = fileHash.length() >= 4 ? fileHash.Mid(0, 2) : wxString("00");
  const wxString second = fileHash.length() >= 4 ? fileHash.Mid(2, 2) : wxString("00");
  unsigned long key = 0;
  if (!(first + second).ToULong(&key, 16)) key = 0;
  const wxString dat = GetSeedDirectoryName(drive) + "\\dat";
  const wxString level1 = dat + "\\" + first;
  const wxString level2 = level1 + "\\" + second;
  std::set<uint16_t>& made = m_madeDirectories[drive[0]];
  // The set is kept per drive letter and spares two directory calls for each further fragment of
  // the same prefix.
  if (made.count(static_cast<uint16_t>(key))) return level2;
  for (const wxString& directory : {level1, level2}) {
    if (!MakeDirectory(directory)) {
      LogSystemError(GetLastError(), wxString::Format("Could not create directory '%s'", directory));
      return wxString();
    }
  }
  // Noted only once both levels exist, so that a failed attempt is tried again by the next call.
  made.insert(static_cast<uint16_t>(key));
  return level2;
}

int32_t SeedDeviceWriter::WriteBatch(EncodedFileBatch& batch, RunDetails* details,
                                     const BlowfishKeySchedule* seedKey) {
  if (!seedKey) return run_result::kResultSeedWriteFailed;
  // 1. The patch list's temporary file: nameless once open, so nothing of
  // it stays unless it is linked into place at the end.
  wxString listDevice;
  // MakeTempFileName gets a pointer to the list, so it works on a copy and m_tempDirs stays as the
  // constructor filled it.
  TempDirList dirs = m_tempDirs;
  const wxString temporary = MakeTempFileName("", false, -1, &dirs, &listDevice);
  HANDLE listFile = temporary.empty()
                        ? INVALID_HANDLE_VALUE
                        : CreateFileW(temporary.wc_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                      FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (listFile == INVALID_HANDLE_VALUE) {
    // Without a name no file was opened, so a fixed code is logged. Otherwise the error is read
    // before DeleteFileW can overwrite it.
    const DWORD error = temporary.empty() ? ERROR_PATH_NOT_FOUND : GetLastError();
    if (!temporary.empty()) DeleteFileW(temporary.wc_str());
    LogSystemError(error, wxString::Format("Failed to create patch list file '%s'", temporary));
    return run_result::kResultSeedWriteFailed;
  }
  // 2. The chain: buffer -> SHA-1 of the plain text -> Blowfish -> file.
  wxWin32OutputStream fileStream(listFile, true);
  wxBlowfishOutputStream cipher(static_cast<wxOutputStream&>(fileStream), *seedKey, true);
  wxSHA1OutputStream digest(cipher);
  wxBufferedOutputStream buffered(digest);
  const auto write = [&buffered](const std::string& text) { buffered.Write(text.data(), text.size()); };
  write(kPatchListHead);

  SeedDeviceCountMap counts;
  // 3. Each file's line and fragments.
  for (const std::unique_ptr<EncodedFile>& file : batch) {
    write(PatchListLine(*file));
    HistoryDetail* detail = nullptr;
    std::unique_lock<std::mutex> hold;
    if (details && !IsInternalFile(file->GetPath())) {
      hold = std::unique_lock<std::mutex>(details->lock);
      detail = details->map.Find(file->GetPath());
      // A missing record is only logged: the fragments are still linked, just without flags in the
      // history.
      if (!detail) wxLogError("Unable to find a details entry for %s", file->GetPath());
      hold.unlock();
    }
    // Rounds the division up, so a patch of 10 bytes counts as 2 for each fragment and one of 9 as
    // 1.
    const int64_t fragmentBytes = (file->GetPatchInfo().GetPatchSize() + 8) / 9;
    for (size_t i = 0; i < file->GetFragmentCount(); ++i) {
      HANDLE fragment = file->GetFragmentHandle(i);
      const wxString drive = DriveOfFile(fragment);
      if (drive.empty()) {
        // On no seed device's volume: it can't be linked into a store.
        LogSystemError(ERROR_NOT_SAME_DEVICE, "Failed to create hard link");
        return run_result::kResultSeedWriteFailed;
      }
      const wxString store = StoreDirectory(drive, file->GetHash());
      if (store.empty()) return run_result::kResultSeedWriteFailed;
      // The name joins fragment hash, fragment index and file hash, so the same fragment of the
      // same content meets its own name again and is recognised as a duplicate below.
      const wxString name = wxString::Format("%s\\%s.%d.%s.dat", store, file->GetFragmentHashes()[i],
                                             static_cast<int>(i), file->GetHash());
      const DWORD linked = LinkOpenFile(fragment, name);
      int32_t flag = 0;
      if (linked == ERROR_SUCCESS) {
        flag = history_detail::kSent;
      } else if (linked == ERROR_ALREADY_EXISTS || linked == ERROR_FILE_EXISTS) {
        flag = history_detail::kDuplicateContent;
      } else {
        LogSystemError(linked, "Failed to create hard link");
        return run_result::kResultSeedWriteFailed;
      }
      if (detail) {
        std::lock_guard<std::mutex> flags(details->lock);
        // The flags add up over the fragments: a file with one new and one existing fragment ends
        // with both.
        detail->flags |= flag;
      }
      // Duplicates are counted like new links, so the totals tell what the batches held rather
      // than how many names were created.
      SeedDeviceCounts& count = counts[GetSeedDeviceId(drive, &m_devices)];
      count.fragments += 1;
      count.bytes += fragmentBytes;
    }
    // Checked between files, so a stop never leaves a file with only some of its fragments linked.
    // The list stays without a lasting name and the counts are dropped.
    if (IsCurrentThreadCancelled()) return foundation_result::kResultStopped;
  }
  // 4. The end of the text and of the cipher; a list that did not reach
  // the file whole is not linked.
  write(kPatchListTail);
  // Pushes the buffered text through the digest and the cipher. Without it the checks below could
  // miss a failed write and the digest would lack the end of the text.
  buffered.Sync();
  const bool written = buffered.GetLastError() == wxSTREAM_NO_ERROR && digest.GetLastError() == wxSTREAM_NO_ERROR &&
                       cipher.Close() && static_cast<wxOutputStream&>(fileStream).GetLastError() == wxSTREAM_NO_ERROR && FlushFileBuffers(listFile);
  if (!written) {
    LogSystemError(GetLastError(), wxString::Format("Failed to write patch list file '%s'", temporary));
    return run_result::kResultSeedWriteFailed;
  }
  const wxString sha1 = digest.GetHexDigest();
  // 5. The list's lasting name, on the drive of its temporary file.
  m_highestPatchList += 1;
  // A hard link can't cross volumes, so the list stays on the drive that held its temporary file.
  // The number was raised before linking, so a failed link leaves a gap rather than a number used
  // twice.
  const wxString listName = wxString::Format("%s\\patches.%lld.%s.enc", GetSeedDirectoryName(temporary.Left(3)),
                                             static_cast<long long>(m_highestPatchList), sha1);
  const DWORD linked = LinkOpenFile(listFile, listName);
  if (linked != ERROR_SUCCESS) {
    LogSystemError(linked, wxString::Format("Failed to create hard link for patch file '%s'", temporary));
    return run_result::kResultSeedWriteFailed;
  }
  // 6. The totals.
  MergeCounts(counts);
  return 0;
}

// Adds one batch to the running totals and stores them at once, so that a continued run can pick
// them up through LoadCounts.
void SeedDeviceWriter::MergeCounts(const SeedDeviceCountMap& counts) {
  for (const auto& device : counts) {
    SeedDeviceCounts& total = m_counts[device.first];
    total.fragments += device.second.fragments;
    total.bytes += device.second.bytes;
  }
  SaveCounts();
}

void SeedDeviceWriter::LoadCounts() {
  m_counts.clear();
  for (const wxString& text : GetSeedFragStats()) {
    const wxArrayString parts = wxStringTokenize(text, ":", wxTOKEN_RET_EMPTY_ALL);
    // An entry reads device:fragments:bytes, so X:12:3400 gives device X 12 fragments and 3400
    // bytes. One with another number of parts, or with a count that isn't a number, is passed over
    // and the rest still load.
    if (parts.size() != 3) continue;
    long long fragments = 0;
    long long bytes = 0;
    if (!parts[1].ToLongLong(&fragments) || !parts[2].ToLongLong(&bytes)) continue;
    m_counts[parts[0]] = SeedDeviceCounts{fragments, bytes};
  }
}

// Writes the form LoadCounts reads. A device id containing a colon would split into more than
// three parts and be skipped on loading.
void SeedDeviceWriter::SaveCounts() const {
  wxArrayString stats;
  for (const auto& device : m_counts) {
    stats.push_back(wxString::Format("%s:%lld:%lld", device.first, static_cast<long long>(device.second.fragments),
                                     static_cast<long long>(device.second.bytes)));
  }
  SetSeedFragStats(stats);
}
