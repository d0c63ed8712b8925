#include "backup/encoding/FragmentFiles.h"

#include "backup/encoding/EncodingLogTexts.h"
#include "backup/encoding/EncodingResults.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/foundation/VolumeTable.h"
#include "common/streams/Crc32.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxWin32InputStream.h"
#include "common/streams/wxWin32OutputStream.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <wx/log.h>
#include <wx/translation.h>

#include <atomic>
#include <vector>

namespace {

bool SetSize(HANDLE file, int64_t size) {
  LARGE_INTEGER distance;
  distance.QuadPart = size;
  if (!SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) return false;
  distance.QuadPart = 0;
  return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != FALSE;
}

// A fragment file's writer: the Reed-Solomon stream hands each fragment
// 512 bytes per block, which would be one system call each; they are
// gathered here and written 64 KiB at a time, the rest when the writer is
// deleted. A write the file does not take shows in the size check.
class GatheringFragmentWriter : public wxOutputStream {
 public:
  static constexpr size_t kGather = 65536;

  explicit GatheringFragmentWriter(HANDLE file) : m_file(file, false) { m_pending.reserve(kGather); }
  ~GatheringFragmentWriter() override { WritePending(); }

  bool Close() override { return WritePending() && wxOutputStream::Close(); }

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    const auto* bytes = static_cast<const char*>(buffer);
    if (m_pending.size() + size > kGather && !WritePending()) return 0;
    if (size >= kGather) {
      const size_t wrote = static_cast<wxOutputStream&>(m_file).Write(bytes, size).LastWrite();
      if (wrote != size) m_lasterror = wxSTREAM_WRITE_ERROR;
      return wrote;
    }
    m_pending.insert(m_pending.end(), bytes, bytes + size);
    return size;
  }

 private:
  bool WritePending() {
    if (m_pending.empty()) return true;
    const size_t wrote = static_cast<wxOutputStream&>(m_file).Write(m_pending.data(), m_pending.size()).LastWrite();
    const bool ok = wrote == m_pending.size();
    m_pending.clear();
    if (!ok) m_lasterror = wxSTREAM_WRITE_ERROR;
    return ok;
  }

  wxWin32OutputStream m_file;
  std::vector<char> m_pending;
};

std::atomic<int64_t> memoryInUse{0};

// Takes the bytes from the process's budget for fragments in memory; false
// (nothing taken) when they do not fit.
bool ReserveMemory(int64_t bytes) {
  int64_t used = memoryInUse.load();
  do {
    if (used + bytes > FragmentFiles::kMemoryFragmentBudget) return false;
  } while (!memoryInUse.compare_exchange_weak(used, used + bytes));
  return true;
}

// A fragment held in memory: a reader over the buffer its writer filled,
// holding the buffer's share of the budget until it is deleted.
class MemoryFragmentReader : public wxMemoryStream {
 public:
  MemoryFragmentReader(const MemoryBuffer& buffer, int64_t reserved) : wxMemoryStream(buffer), m_reserved(reserved) {}
  ~MemoryFragmentReader() override { memoryInUse -= m_reserved; }
  MemoryFragmentReader(const MemoryFragmentReader&) = delete;
  MemoryFragmentReader& operator=(const MemoryFragmentReader&) = delete;

 private:
  int64_t m_reserved;
};

}  // namespace

int64_t FragmentFiles::MemoryInUse() { return memoryInUse.load(); }

int FragmentFiles::Create(const wxString& sourcePath, int64_t fragmentSize, TempDirList* seedTempDirs) {
  // A seed's fragments go to the seed's own folders as files.
  if (!seedTempDirs && fragmentSize >= 0 && fragmentSize <= kMemoryFragmentLimit) {
    // The encoders write at most the size they asked for; one that wrote
    // more fails the check of the sizes and is dropped at once.
    const int64_t reserved = fragmentSize;
    if (ReserveMemory(reserved * static_cast<int64_t>(EncodedFile::kFragmentCount))) {
      for (size_t i = 0; i < EncodedFile::kFragmentCount; ++i) {
        m_buffers.emplace_back(static_cast<size_t>(reserved));
        m_readers.push_back(std::make_unique<MemoryFragmentReader>(m_buffers.back(), reserved));
      }
      return 0;
    }
  }
  const wxString avoid = SplitDevicePath(sourcePath).device;
  for (size_t i = 0; i < EncodedFile::kFragmentCount; ++i) {
    const wxString name = MakeTempFileName(avoid, false, fragmentSize, seedTempDirs);
    if (name.empty()) return encoding_result::kResultNoFragmentFile;
    HANDLE file = CreateFileW(name.wc_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      // The name MakeTempFileName made stays behind otherwise.
      DeleteFileW(name.wc_str());
      return encoding_result::kResultNoFragmentFile;
    }
    m_readers.push_back(std::make_unique<wxWin32InputStream>(file, true));
    if (!SetSize(file, fragmentSize)) {
      LogSystemError(GetLastError(), wxString::Format(wxGetTranslation(encoding_text::kPreallocateFailed),
                                                      static_cast<long long>(fragmentSize), name));
      return encoding_result::kResultNoFragmentFile;
    }
  }
  return 0;
}

std::vector<std::unique_ptr<wxOutputStream>> FragmentFiles::MakeWriters() const {
  std::vector<std::unique_ptr<wxOutputStream>> writers;
  for (const MemoryBuffer& buffer : m_buffers) writers.push_back(std::make_unique<wxMemoryStream>(buffer));
  if (InMemory()) return writers;
  for (const auto& reader : m_readers) {
    HANDLE file = static_cast<const wxWin32InputStream&>(*reader).GetHandle();
    writers.push_back(std::make_unique<GatheringFragmentWriter>(file));
  }
  return writers;
}

int FragmentFiles::CheckSizes(int64_t total, const wxString& path) {
  const int64_t expected = (total + 8) / 9;
  for (size_t i = 0; i < m_readers.size(); ++i) {
    LARGE_INTEGER size;
    size.QuadPart = -1;
    bool ok = true;
    if (InMemory()) {
      size.QuadPart = static_cast<decltype(size.QuadPart)>(m_buffers[i].GetDataLen());
    } else {
      HANDLE file = static_cast<const wxWin32InputStream&>(*m_readers[i]).GetHandle();
      ok = SetEndOfFile(file) && GetFileSizeEx(file, &size);
    }
    if (!ok || size.QuadPart != expected) {
      wxLogError(wxGetTranslation(encoding_text::kFragmentSizeDiffers), static_cast<int>(i), path,
                 static_cast<long long>(expected), static_cast<long long>(size.QuadPart));
      return encoding_result::kResultCheckFailed;
    }
    m_readers[i]->SeekI(0);
  }
  return 0;
}

EncodedFile::FragmentReaders FragmentFiles::TakeReaders() { return std::move(m_readers); }

std::unique_ptr<EncodedFile> MakeEncodedFile(FragmentFiles& fragments, const wxString& path, const wxString& hash,
                                             const wxArrayString& fragmentHashes, const PatchInfo& patch,
                                             const uint64_t* prepareTime, uint32_t* crc,
                                             std::unique_ptr<wxMemoryStream> signature,
                                             const RdiffSignatureHeader& signatureHeader, const wxString& backupHash) {
  char line[PatchInfo::kTextBufferSize];
  const size_t length = patch.Format(line, false);
  Crc32Update(crc, line, length);
  unsigned char sum[4];
  Crc32ToNetworkOrder(sum, *crc);
  const bool hasSignature = signature != nullptr;
  return std::make_unique<EncodedFile>(path, fragments.TakeReaders(), hash, fragmentHashes, patch,
                                       prepareTime ? *prepareTime : 0, sum, std::move(signature),
                                       hasSignature ? &signatureHeader : nullptr, backupHash);
}
