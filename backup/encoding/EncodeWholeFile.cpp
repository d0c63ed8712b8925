#include "backup/encoding/EncodeWholeFile.h"

#include "backup/encoding/CipherOutputChain.h"
#include "backup/encoding/EncodingLogTexts.h"
#include "backup/encoding/EncodingResults.h"
#include "backup/encoding/FragmentFiles.h"
#include "backup/encoding/ParallelFragmentCoder.h"
#include "backup/encoding/SeekableEFSStream.h"
#include "backup/encoding/wxPrepareFilterInputStream.h"
#include "backup/encoding/wxRsOutputStream.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/OptionsSettings.h"
#include "common/state/PageMap.h"
#include "common/state/PatchInfo.h"
#include "common/state/RdiffSignature.h"
#include "common/streams/wxMD5OutputStream.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxRDiffFilterInputStream.h"
#include "common/streams/wxWin32InputStream.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"

#include <wx/log.h>
#include <wx/translation.h>

#include <atomic>
#include <vector>

namespace {

// Reads of 4 KiB, and of 64 KiB for a file larger than that: each read goes
// down the whole chain of filters, so fewer and larger ones cost less per
// byte, while a small file is not worth the larger buffer. The progress
// filter reports past every 64 KiB either way.
constexpr size_t kCopyChunk = 4096;
constexpr size_t kLargeCopyChunk = 65536;

// Copies the source into the output until the source ends or either fails;
// false when the source ended in a read error or the output did not take
// what it was given. `copied` counts the bytes read; the page map, when
// there is one, sees them too.
bool CopyAll(wxInputStream& source, wxOutputStream& output, int64_t size, int64_t& copied, PageMapBuilder* map) {
  std::vector<char> buffer(size > static_cast<int64_t>(kLargeCopyChunk) ? kLargeCopyChunk : kCopyChunk);
  copied = 0;
  for (;;) {
    const size_t got = source.Read(buffer.data(), buffer.size()).LastRead();
    copied += static_cast<int64_t>(got);
    if (map) map->Add(buffer.data(), got);
    if (got > 0 && output.Write(buffer.data(), got).LastWrite() != got) return false;
    if (got == 0 || !source.IsOk()) return source.GetLastError() != wxSTREAM_READ_ERROR;
  }
}

// What coding the file's data gave, by either way.
using CodedData = ParallelFragmentCoder::Result;

// The data through the cipher into the Reed-Solomon stream on this thread,
// for files below the size worth more threads. 0, or the encoder's result.
int CodeAsOneStream(rs_handle* coder, const wxString& path, int64_t size, FragmentFiles& fragments,
                    wxInputStream& head, const BlowfishKeySchedule* blowfish, const AesKeySchedule* aes,
                    CodedData& coded, std::unique_ptr<PageMap>* pageMap) {
  auto rs = std::make_unique<wxRsOutputStream>(fragments.MakeWriters(), coder);
  if (!rs->IsOk()) {
    wxLogError(wxGetTranslation(encoding_text::kEncoderFailed), path);
    return encoding_result::kResultNoCoder;
  }
  auto cipher = std::make_unique<CipherOutputChain>(*rs, blowfish, aes);
  std::unique_ptr<wxMD5OutputStream> md5;
  if (GetSaveBackupTimeHashes()) md5 = std::make_unique<wxMD5OutputStream>(cipher->Input());
  wxOutputStream& outermost = md5 ? static_cast<wxOutputStream&>(*md5) : cipher->Input();

  std::unique_ptr<PageMapBuilder> map;
  if (pageMap) map = std::make_unique<PageMapBuilder>(size);
  const bool copied = CopyAll(head, outermost, size, coded.plainBytes, map.get());
  if (IsCurrentThreadCancelled()) return encoding_result::kResultStopped;
  // A source that failed to read would otherwise go out as a shorter file
  // that every check below accepts.
  if (!copied && head.GetLastError() == wxSTREAM_READ_ERROR) {
    wxLogError(wxGetTranslation(encoding_text::kReadFailed), path);
    return encoding_result::kResultReadFailed;
  }

  const bool cipherClosed = cipher->Close();
  cipher.reset();
  coded.coded = rs->Close() && cipherClosed;
  coded.hash = rs->GetHash();
  coded.fragmentHashes = rs->GetFragmentHashes();
  coded.total = rs->GetTotal();
  rs.reset();
  if (md5) coded.backupHash = md5->GetHexDigest();
  if (map) *pageMap = map->Finish();
  return 0;
}

// What the threads of a large file coded, as the one stream's result: 0, or
// the encoder's result for a stop or a read failure.
int TakeThreadedResult(const wxString& path, const ParallelFragmentCoder::Result& result, CodedData& coded) {
  if (IsCurrentThreadCancelled()) return encoding_result::kResultStopped;
  if (!result.readOk) {
    wxLogError(wxGetTranslation(encoding_text::kReadFailed), path);
    return encoding_result::kResultReadFailed;
  }
  coded = result;
  return 0;
}

std::atomic<int64_t> parallelEncodingMinimum{2 << 20};

}  // namespace

namespace encoding_detail {

uint32_t UnixSeconds(const FILETIME& time) {
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  return ticks < kUnixEpoch ? 0 : static_cast<uint32_t>((ticks - kUnixEpoch) / 10000000ull);
}

int64_t PaddedSize(int64_t size, int64_t block) { return block == 0 ? size : size + block - size % block; }

int64_t GetParallelEncodingMinimum() { return parallelEncodingMinimum.load(); }

void SetParallelEncodingMinimum(int64_t bytes) { parallelEncodingMinimum = bytes; }

int64_t FileSizeOf(const WIN32_FILE_ATTRIBUTE_DATA& attributes) {
  return static_cast<int64_t>((static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow);
}

}  // namespace encoding_detail

bool IsInternalFile(const wxString& path) {
  return path == "simple.map" || path == "client.log" || path == "conf.dat" || path.StartsWith("VSS\\");
}

int EncodeWholeFile(rs_handle* coder, const wxString& path, HANDLE source, const WIN32_FILE_ATTRIBUTE_DATA& attributes,
                    const BlowfishKeySchedule* blowfish, const AesKeySchedule* aes, const uint64_t* prepareTime,
                    BroadcastQueue* queue, uint32_t* crc, std::unique_ptr<EncodedFile>& out,
                    TempDirList* seedTempDirs) {
  using namespace encoding_detail;
  const int64_t block = aes ? 16 : blowfish ? 8 : 0;
  const bool rawEncrypted = (attributes.dwFileAttributes & kFileAttributeEncrypted) != 0;

  // The source chain: the file (or its raw EFS export), the progress
  // filter, the signature filter.
  // The source: the file, or the raw export of an EFS-encrypted one (which
  // this platform never reports).
  std::unique_ptr<wxInputStream> file;
  SeekableEFSStream* efs = nullptr;
  if (rawEncrypted) {
    std::unique_ptr<SeekableEFSStream> raw = OpenSeekableEFSStream(path);
    efs = raw.get();
    file = std::move(raw);
  } else {
    file = std::make_unique<wxWin32InputStream>(source, false);
    file->SeekI(0);
  }
  auto prepare = std::make_unique<wxPrepareFilterInputStream>(*file, queue);

  const int64_t size = FileSizeOf(attributes);
  RdiffSignatureHeader signatureHeader;
  std::unique_ptr<wxMemoryStream> signature;
  std::unique_ptr<wxRDiffFilterInputStream> signatureFilter;
  uint32_t blockSize = 0;
  uint32_t headerLength = 0;
  if (SelectRdiffBlockSize(path, size, &blockSize, rawEncrypted) &&
      CreateRdiffSignatureHeader(path, signatureHeader, signature, headerLength, blockSize)) {
    signatureFilter = std::make_unique<wxRDiffFilterInputStream>(*prepare, static_cast<wxOutputStream&>(*signature),
                                                                 static_cast<int64_t>(blockSize));
  } else {
    signature.reset();
  }
  wxInputStream& head = signatureFilter ? static_cast<wxInputStream&>(*signatureFilter) : *prepare;

  const uint32_t ctime = UnixSeconds(attributes.ftCreationTime);
  const uint32_t mtime = UnixSeconds(attributes.ftLastWriteTime);
  const int32_t recorded = static_cast<int32_t>(attributes.dwFileAttributes & kRecordedAttributesMask);
  int64_t expected = PaddedSize(size, block);

  FragmentFiles fragments;
  if (const int made = fragments.Create(path, (expected + 8) / 9, seedTempDirs)) return made;

  CodedData coded;
  // The page map of what the signature's blocks cover, made beside them.
  const bool mapped = signatureFilter && PageMap::Covers(size);
  std::unique_ptr<PageMap> pageMap;
  bool onThreads = false;
  if (size >= GetParallelEncodingMinimum()) {
    if (!coder) {
      wxLogError(wxGetTranslation(encoding_text::kEncoderFailed), path);
      return encoding_result::kResultNoCoder;
    }
    ParallelFragmentCoder parallel(fragments.MakeWriters(), coder, blowfish, aes, GetSaveBackupTimeHashes());
    if (mapped) parallel.MakePageMap(size);
    // The signature's digests on a thread of their own: the source is read
    // past the filter, which is handed the same bytes in the same order.
    if (signatureFilter) {
      wxRDiffFilterInputStream* filter = signatureFilter.get();
      parallel.TakePlainInOrder([filter](const unsigned char* bytes, size_t length) { filter->AddToBlocks(bytes, length); });
    }
    const ParallelFragmentCoder::Result result = parallel.Run(*prepare);
    onThreads = result.started;
    if (onThreads) {
      if (const int ended = TakeThreadedResult(path, result, coded)) return ended;
      pageMap = parallel.TakePageMap();
    }
  }
  if (!onThreads) {
    if (const int streamed = CodeAsOneStream(coder, path, size, fragments, head, blowfish, aes, coded,
                                             mapped ? &pageMap : nullptr))
      return streamed;
  }
  prepare.reset();
  if (signatureFilter) signatureFilter->Finish();
  signatureFilter.reset();
  const int64_t total = coded.total;
  const int64_t plainBytes = coded.plainBytes;

  if (efs) {
    // The raw export's size is known only now; the scan announced the
    // file's own.
    const int64_t exported = PaddedSize(static_cast<int64_t>(efs->GetExportedSize()), block);
    if (queue) PushBroadcastMessage(*queue, std::make_unique<PipeMessage>(PipeCode::kFileAdded, exported - expected));
    expected = exported;
  }
  file.reset();

  if (const int checked = fragments.CheckSizes(total, path)) return checked;
  // The fragment sizes follow the coded total, so a cipher or coder that
  // lost bytes is caught here: the total must be what was read, padded.
  const int64_t read = PaddedSize(plainBytes, block);
  if (!coded.coded || total != read) {
    wxLogError(wxGetTranslation(encoding_text::kSizesDiffer), path, static_cast<long long>(read), static_cast<long long>(total));
    return encoding_result::kResultCheckFailed;
  }
  // A file that changed its length while it was read is recorded with the
  // length that was encoded.
  if (!efs) expected = total;

  const PatchInfo patch(0, ctime, mtime, expected, -1, coded.hash, total, recorded);
  const bool keepsMap = signature && pageMap && pageMap->GetContentSize() == plainBytes;
  out = MakeEncodedFile(fragments, path, coded.hash, coded.fragmentHashes, patch, prepareTime, crc,
                        std::move(signature), signatureHeader, coded.backupHash);
  if (keepsMap) out->SetPageMap(std::move(pageMap));
  return encoding_result::kResultSuccess;
}
