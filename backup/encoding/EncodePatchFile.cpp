/*
 * Encodes the changed pages of a file as a patch: a plain text header of page offsets and lengths,
 * then the page data through the cipher, all of it through one Reed-Solomon stream into fragment
 * files. Before that it updates the stored rdiff signature or builds a new one, and that step can
 * add pages to the patch. The source is therefore read up to twice through the same prepare
 * stream, which is rewound between the passes. The header is written before any data, so the page
 * list must be final by then. Progress goes to the queue as estimates that are corrected at the
 * end.
 */
#include "backup/encoding/EncodePatchFile.h"

#include "backup/encoding/CipherOutputChain.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/encoding/EncodingLogTexts.h"
#include "backup/encoding/EncodingResults.h"
#include "backup/encoding/FragmentFiles.h"
#include "backup/encoding/SeekableEFSStream.h"
#include "backup/encoding/wxPrepareFilterInputStream.h"
#include "backup/encoding/wxRsOutputStream.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/OptionsSettings.h"
#include "common/state/PageMap.h"
#include "common/state/RdiffSignature.h"
#include "common/streams/wxMD5OutputStream.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxNullStream.h"
#include "common/streams/wxRDiffFilterInputStream.h"
#include "common/streams/wxWin32InputStream.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"

#include <wx/log.h>
#include <wx/translation.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

// Callers may run without a queue; progress is then dropped.
void Push(BroadcastQueue* queue, int32_t code, int64_t value) {
  if (queue) PushBroadcastMessage(*queue, std::make_unique<PipeMessage>(code, value));
}

// Copies up to `limit` bytes (all with -1); the bytes read, which the page
// map, when there is one, sees too. `failed` tells a read error of the
// source or an output that took less.
int64_t Copy(wxInputStream& source, wxOutputStream& output, int64_t limit, bool& failed,
             PageMapBuilder* map = nullptr) {
  char buffer[4096];
  int64_t copied = 0;
  failed = false;
  while (limit < 0 || copied < limit) {
    const size_t want = limit < 0 ? sizeof buffer : static_cast<size_t>(std::min<int64_t>(sizeof buffer, limit - copied));
    const size_t got = source.Read(buffer, want).LastRead();
    copied += static_cast<int64_t>(got);
    // The map is fed before the write, so it and the returned count include bytes that the output
    // then fails to take.
    if (map) map->Add(buffer, got);
    if (got > 0 && output.Write(buffer, got).LastWrite() != got) {
      failed = true;
      break;
    }
    if (got == 0 || !source.IsOk()) {
      // The end of the source also stops the loop, but only a read error counts as a failure;
      // callers that need an exact length compare the result.
      failed = source.GetLastError() == wxSTREAM_READ_ERROR;
      break;
    }
  }
  return copied;
}

bool WriteText(wxOutputStream& output, const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return output.Write(bytes.data(), bytes.length()).LastWrite() == bytes.length();
}

}  // namespace

// Returns kResultSuccess or the code of the first step that failed; `out` is set only on success.
// `pages` is the caller's set and grows on the way, so after a failure it may already hold added
// pages. A null `pageSize` means kPatchPageSize, and a `sizeOverride` of -1 takes the size from
// `attributes`.
int EncodePatchFile(rs_handle* coder, const wxString& path, HANDLE source, const WIN32_FILE_ATTRIBUTE_DATA& attributes,
                    const BlowfishKeySchedule* blowfish, const AesKeySchedule* aes, const int64_t* pageSize,
                    ChangedPageSet& pages, const uint64_t* prepareTime, BroadcastQueue* queue,
                    const PatchInfo& previous, uint32_t* crc, std::unique_ptr<EncodedFile>& out, FileStateStore* store,
                    int64_t sizeOverride, std::unique_ptr<PageMap> pageMap) {
  using namespace encoding_detail;
  const int64_t page = pageSize ? *pageSize : kPatchPageSize;
  const int64_t block = aes ? 16 : 8;
  const bool rawEncrypted = (attributes.dwFileAttributes & kFileAttributeEncrypted) != 0;

  std::unique_ptr<wxInputStream> file;
  if (rawEncrypted) {
    file = OpenSeekableEFSStream(path);
  } else {
    file = std::make_unique<wxWin32InputStream>(source, false);
    // The handle comes from the caller, so its position is not relied on.
    file->SeekI(0);
  }
  auto prepare = std::make_unique<wxPrepareFilterInputStream>(*file, queue);
  const int64_t z = sizeOverride != -1 ? sizeOverride : FileSizeOf(attributes);

  // The signature: the stored one to update, else perhaps a new one.
  RdiffSignatureHeader signatureHeader;
  std::unique_ptr<wxMemoryStream> signature;
  uint32_t digestOffset = 0;
  // A page map from the caller is used as it is; without one the load is handed `pageMap` as well.
  // With no store nothing is loaded, and a new signature may be built instead.
  bool updating = false;
  if (store && pageMap)
    updating = LoadRdiffSignatureForUpdate(*store, path, signatureHeader, signature, digestOffset);
  else if (store)
    updating = LoadRdiffSignatureForUpdate(*store, path, signatureHeader, signature, digestOffset, pageMap);
  bool building = false;
  uint32_t blockSize = 0;
  if (!updating) {
    signature.reset();
    // The map belongs with the signature being updated. A new signature gets its own map from the
    // pass below, or none.
    pageMap.reset();
    building = SelectRdiffBlockSize(path, z, &blockSize, rawEncrypted) &&
               CreateRdiffSignatureHeader(path, signatureHeader, signature, digestOffset, blockSize);
    // Without a signature the patch is still encoded; the file just goes out without one.
    if (!building) signature.reset();
  }

  // The read-only pass: a new signature and the backup-time hash need the
  // whole content.
  wxString backupHash;
  const bool hashing = GetSaveBackupTimeHashes();
  if (building || hashing) {
    Push(queue, PipeCode::kPrepareTotalGrew, z);
    wxNullStream sink;
    std::unique_ptr<wxRDiffFilterInputStream> signatureFilter;
    if (building)
      signatureFilter = std::make_unique<wxRDiffFilterInputStream>(*prepare, static_cast<wxOutputStream&>(*signature),
                                                                   static_cast<int64_t>(blockSize));
    std::unique_ptr<wxMD5OutputStream> md5;
    if (hashing) md5 = std::make_unique<wxMD5OutputStream>(static_cast<wxOutputStream&>(sink));
    // The bytes run from prepare through the signature filter, when there is one, and then through
    // the MD5 stream or straight into the sink, so a single read serves both results.
    wxInputStream& from = signatureFilter ? static_cast<wxInputStream&>(*signatureFilter) : *prepare;
    // The new signature's page map from the same bytes as its blocks.
    std::unique_ptr<PageMapBuilder> pages;
    // This `pages` hides the parameter of the same name until the end of the block; the changed
    // page set is not touched here.
    if (building && PageMap::Covers(z)) pages = std::make_unique<PageMapBuilder>(z);
    bool failed = false;
    Copy(from, md5 ? static_cast<wxOutputStream&>(*md5) : static_cast<wxOutputStream&>(sink), -1, failed,
         pages.get());
    // Cancellation is tested before the failure, so a stopped run is not logged as a read error.
    if (IsCurrentThreadCancelled()) return encoding_result::kResultStopped;
    if (failed) {
      wxLogError(wxGetTranslation(encoding_text::kReadFailed), path);
      return encoding_result::kResultReadFailed;
    }
    if (pages) pageMap = pages->Finish();
    if (signatureFilter) signatureFilter->Finish();
    signatureFilter.reset();
    if (md5) backupHash = md5->GetHexDigest();
    // The pass left the stream at its end; the error state must be cleared before seeking back, as
    // the page data is read from the same stream.
    prepare->Reset();
    prepare->SeekI(0);
  }

  const uint32_t ctime = UnixSeconds(attributes.ftCreationTime);
  const uint32_t mtime = UnixSeconds(attributes.ftLastWriteTime);
  const int32_t recorded = static_cast<int32_t>(attributes.dwFileAttributes & kRecordedAttributesMask);
  const int64_t padded = PaddedSize(z, block);

  FragmentFiles fragments;
  const int64_t entryPages = static_cast<int64_t>(pages.size());
  // An estimate: each page with 20 bytes for its header line, and 20 more for the rest, over nine.
  // It counts only the pages known so far, not those added below.
  if (const int made = fragments.Create(path, (entryPages * (page + 20) + 20) / 9, nullptr)) return made;
  auto rs = std::make_unique<wxRsOutputStream>(fragments.MakeWriters(), coder);
  if (!rs->IsOk()) {
    wxLogError(wxGetTranslation(encoding_text::kEncoderFailed), path);
    return encoding_result::kResultNoCoder;
  }

  // The tail pages: whatever lies between the previous end and the new one
  // may have changed. A file that shrank also needs the page that holds
  // its new end, whose padding the stored data does not have.
  int64_t added = 0;
  for (int64_t n = previous.GetFileSize() / page; n <= padded / page + 1; ++n)
    if (pages.insert(n).second) added += page;
  if (padded < previous.GetFileSize() && pages.insert(padded / page).second) added += page;
  if (added > 0) {
    Push(queue, PipeCode::kFileAdded, added);
    // Twelve bytes are sent for every nine coded, rounded up: 4096 added bytes give 456 * 12 =
    // 5472.
    Push(queue, PipeCode::kSendTotalGrew, ((added + 8) / 9) * 12);
  }

  std::vector<int64_t> listed;
  for (int64_t n : pages)
    if (n * page <= padded) listed.push_back(n);

  if (updating) {
    const int64_t b = signatureHeader.blockSize;
    // With blocks of 8192, a size of 20000 gives 19999 / 8192 + 1 = 3 blocks, the last of 3616
    // bytes. An empty file counts as one block.
    const int64_t count = (z - 1) / b + 1;
    std::vector<int64_t> blocks;
    for (int64_t n : listed) {
      const int64_t i = n * page / b;
      // Several pages can lie in one block; the list ascends, so comparing with the last entry is
      // enough to take the block once.
      if (blocks.empty() || blocks.back() != i) blocks.push_back(i);
    }
    if (padded != signatureHeader.fileSize && (blocks.empty() || blocks.back() != count - 1))
      blocks.push_back(count - 1);
    int64_t bytes = 0;
    for (int64_t i : blocks) bytes += i == count - 1 ? z - (count - 1) * b : b;
    Push(queue, PipeCode::kPrepareTotalGrew, bytes);

    // The map's pages are digested again with the blocks they lie in. When
    // the length changed, the pages from the last whole page of either
    // length on change their length or are new: each must be among them.
    const int64_t mappedSize = pageMap ? pageMap->GetContentSize() : z;
    if (pageMap && (b % kPatchPageSize != 0 || !PageMap::Covers(z))) pageMap.reset();
    if (pageMap) pageMap->Resize(z);
    std::vector<int64_t> digested;

    // A block's digest is made again from all of its bytes, and the next
    // runs take the stored data to be what the digest says: every page of
    // the block that differs from what the servers hold must therefore go
    // with the patch, listed or not (a change the monitor did not see, made
    // while it was down). The map tells which pages those are; without it
    // the whole block goes.
    std::set<int64_t> unlisted;
    const auto sendBlock = [&](int64_t i) {
      // With blocks of 8192 and pages of 4096, block 2 adds pages 4 and 5, cut off at the end of
      // the file.
      for (int64_t n = i * b / page; n * page < std::min((i + 1) * b, z); ++n) unlisted.insert(n);
    };
    wxNullStream sink;
    wxOutputStream& signatureOut = static_cast<wxOutputStream&>(*signature);
    auto signatureFilter = std::make_unique<wxRDiffFilterInputStream>(*prepare, signatureOut, b);
    for (int64_t i : blocks) {
      // A cancelled run only leaves the loop here; the check before the header returns the stopped
      // result.
      if (i < 0 || i >= count || IsCurrentThreadCancelled()) break;
      prepare->Reset();
      signatureFilter->Reset();
      signatureFilter->SeekI(i * b);
      // The output is placed on the digest slot of block i before the block is read, so the new
      // digest replaces the old one and the others stay.
      signatureOut.SeekO(digestOffset + i * static_cast<int64_t>(kRdiffBlockDigestSize));
      bool failed = false;
      std::unique_ptr<PageMapBuilder> blockPages;
      if (pageMap) blockPages = std::make_unique<PageMapBuilder>(b);
      const int64_t read = Copy(*signatureFilter, static_cast<wxOutputStream&>(sink), b, failed, blockPages.get());
      if (!pageMap) {
        sendBlock(i);
        continue;
      }
      const std::unique_ptr<PageMap> fresh = blockPages->Finish();
      if (failed || !fresh || read != std::min(b, z - i * b)) {
        // A block that was not read in full can't be compared, and its digests would leave the map
        // wrong. The map is dropped for good, so this block and the ones after it go whole.
        pageMap.reset();
        sendBlock(i);
        continue;
      }
      const size_t first = static_cast<size_t>(i * b / kPatchPageSize);
      for (size_t k = 0; k < fresh->GetPageCount(); ++k) {
        // Pages beyond the old length have no digest to compare with and count as changed. With
        // pages of 4096, an old length of 10000 covers pages 0 to 2.
        if (first + k >= static_cast<size_t>(mappedSize + kPatchPageSize - 1) / kPatchPageSize ||
            !pageMap->HasDigest(first + k, fresh->GetDigests().data() + k * kPageDigestSize))
          unlisted.insert(static_cast<int64_t>(first + k));
      }
      // This must follow the comparison above, as it overwrites the old digests that the
      // comparison reads.
      std::copy(fresh->GetDigests().begin(), fresh->GetDigests().end(), pageMap->DigestsFrom(first));
      digested.push_back(i);
    }
    signatureFilter.reset();
    int64_t extra = 0;
    for (int64_t n : unlisted) {
      // Pages already in the set are listed, so inserting first keeps the list free of duplicates
      // and the announced size right.
      if (n * page > padded || !pages.insert(n).second) continue;
      listed.push_back(n);
      extra += page;
    }
    if (extra > 0) {
      // The added pages were appended at the end, while the header check below refuses offsets
      // that go backwards.
      std::sort(listed.begin(), listed.end());
      Push(queue, PipeCode::kFileAdded, extra);
      Push(queue, PipeCode::kSendTotalGrew, ((extra + 8) / 9) * 12);
    }
    if (pageMap && mappedSize != z) {
      std::sort(digested.begin(), digested.end());
      const int64_t pages = static_cast<int64_t>(pageMap->GetPageCount());
      // Growing from 10000 to 20000 with pages of 4096 checks pages 2 to 4. If the block of one of
      // them was not digested, the map holds a stale or empty entry there and is dropped.
      for (int64_t n = std::min(mappedSize, z) / kPatchPageSize; n < pages && pageMap; ++n) {
        if (!std::binary_search(digested.begin(), digested.end(), n * kPatchPageSize / b)) pageMap.reset();
      }
    }
    // Cuts the signature after the last block's digest, so that a file that shrank keeps none for
    // blocks it no longer has.
    signatureOut.SeekO(digestOffset + count * static_cast<int64_t>(kRdiffBlockDigestSize));
    signature->Truncate();
    prepare->Reset();
    prepare->SeekI(0);
  }

  if (IsCurrentThreadCancelled()) return encoding_result::kResultStopped;
  if (listed.empty()) listed.push_back(padded / page);

  // The header.
  if (!WriteText(*rs, wxString::Format("%d\n", static_cast<int>(listed.size() + 1)))) {
    wxLogError(wxGetTranslation(encoding_text::kBlockHeaderFailed), path);
    return encoding_result::kResultReadFailed;
  }
  int64_t furthest = 0;  // the largest page end so far
  int64_t before = 0;    // the previous page's offset
  int64_t pageBytes = 0;
  for (size_t k = 0; k < listed.size(); ++k) {
    const int64_t offset = listed[k] * page;
    // The last page ends at the padded size: with pages of 4096 and 8200 padded bytes, page 2 has
    // offset 8192 and length 8.
    const int64_t length = std::min(padded, offset + page) - offset;
    const int index = static_cast<int>(k);
    if (length < 0) {
      wxLogError(wxGetTranslation(encoding_text::kNegativeSize), static_cast<long long>(length), index, path);
      return encoding_result::kResultCheckFailed;
    }
    if (offset < 0) {
      wxLogError(wxGetTranslation(encoding_text::kNegativeOffset), static_cast<long long>(offset), index, path);
      return encoding_result::kResultCheckFailed;
    }
    if (offset < before) {
      wxLogError(wxGetTranslation(encoding_text::kBacktracked), index, static_cast<int>(before), path);
      return encoding_result::kResultCheckFailed;
    }
    // A page may start at most where the previous data or the pages before it end, or the result
    // would have a gap. With a previous size of 8192 and pages 0 and 4 of 4096 bytes, offset 16384
    // is refused.
    if (offset > std::max(furthest, previous.GetFileSize())) {
      wxLogError(wxGetTranslation(encoding_text::kTooLarge), static_cast<long long>(offset), index, path,
                 static_cast<long long>(offset), static_cast<int>(furthest),
                 static_cast<long long>(previous.GetFileSize()));
      return encoding_result::kResultCheckFailed;
    }
    if (!WriteText(*rs, wxString::Format("%lld:%d:%lld\n", static_cast<long long>(offset), 0,
                                         static_cast<long long>(length)))) {
      wxLogError(wxGetTranslation(encoding_text::kHeadersFailed), path);
      return encoding_result::kResultCheckFailed;
    }
    furthest = std::max(furthest, offset + length);
    before = offset;
    pageBytes += length;
  }
  if (padded < furthest) {
    wxLogError(wxGetTranslation(encoding_text::kBadTruncate), static_cast<long long>(padded), path);
    return encoding_result::kResultCheckFailed;
  }
  // The closing record, which the count line's extra one stands for, carries the new padded size.
  if (!WriteText(*rs, wxString::Format("%lld:%d:%d\n", static_cast<long long>(padded), 2, 0))) {
    wxLogError(wxGetTranslation(encoding_text::kBlockHeaderFailed), path);
    return encoding_result::kResultReadFailed;
  }
  // Taken before any page data is written, for the size check at the end.
  const int64_t headerBytes = rs->GetTotal();

  if (IsCurrentThreadCancelled()) return encoding_result::kResultStopped;
  auto cipher = std::make_unique<CipherOutputChain>(*rs, blowfish, aes);
  for (int64_t n : listed) {
    const int64_t offset = n * page;
    // A page that starts at the padded end holds nothing: the padding went
    // with the page before it.
    if (offset >= padded) continue;
    prepare->Reset();
    if (prepare->SeekI(offset) != offset) {
      wxLogError(wxGetTranslation(encoding_text::kSeekFailed), path);
      return encoding_result::kResultReadFailed;
    }
    // Pages are ciphered out of sequence, so each sets its own counter. The page number serves as
    // the segment number because both count from the start of the file, which holds for pages of
    // kAesSegmentSize bytes.
    if (cipher->Aes()) cipher->Aes()->SetSegmentCounter(static_cast<uint64_t>(n));
    bool failed = false;
    const int64_t read = Copy(*prepare, cipher->Input(), page, failed);
    if (IsCurrentThreadCancelled()) return encoding_result::kResultStopped;
    if (failed) {
      wxLogError(wxGetTranslation(encoding_text::kReadFailed), path);
      return encoding_result::kResultReadFailed;
    }
    // A short read means the end of the file. For 8200 bytes under AES, page 2 reads 8 and is
    // padded to 16; for exactly 8192 it reads nothing and becomes 16 bytes of padding.
    if (cipher->Aes() && read < page) {
      cipher->Aes()->AddPadding();
      cipher->Aes()->Finish();
    }
  }

  if (IsCurrentThreadCancelled()) return encoding_result::kResultStopped;
  // A cipher or coder that lost bytes leaves the coded total or the
  // fragment sizes short, which the checks below refuse.
  static_cast<void>(cipher->Close(false));
  cipher.reset();
  // The cipher's last bytes go into this stream, so it closes second; its hashes and total are
  // read after that and before it is deleted.
  static_cast<void>(rs->Close());
  const wxString hash = rs->GetHash();
  const wxArrayString fragmentHashes = rs->GetFragmentHashes();
  const int64_t total = rs->GetTotal();
  rs.reset();
  prepare.reset();
  file.reset();
  if (queue) {
    const int64_t announced = PaddedSize(page * static_cast<int64_t>(listed.size()), block);
    // Replaces the estimate for full pages with the real total, so the value can be negative: 8200
    // announced and 7000 coded bytes give 9336 - 10944 = -1608.
    Push(queue, PipeCode::kSendTotalGrew, ((total + 8) / 9) * 12 - ((announced + 8) / 9) * 12);
    PushBroadcastMessage(*queue, std::make_unique<PipeMessage>(PipeCode::kPrepareFullSpeed));
  }

  if (const int checked = fragments.CheckSizes(total, path)) return checked;
  const int64_t reported = pageBytes + headerBytes;
  // The coded total may exceed the header and page bytes by at most 12 and never fall below them:
  // 9000 reported bytes accept totals from 9000 to 9012.
  if (total < reported || reported < total - 12) {
    wxLogError(wxGetTranslation(encoding_text::kSizesDiffer), path, static_cast<long long>(reported), static_cast<long long>(total));
    return encoding_result::kResultCheckFailed;
  }

  const PatchInfo patch(0, ctime, mtime, padded, total, hash, total, recorded);
  // Decided before the signature is moved away in the next statement, which leaves the pointer
  // null.
  const bool keepsMap = signature && pageMap;
  out = MakeEncodedFile(fragments, path, hash, fragmentHashes, patch, prepareTime, crc, std::move(signature),
                        signatureHeader, backupHash);
  if (keepsMap) out->SetPageMap(std::move(pageMap));
  return encoding_result::kResultSuccess;
}
