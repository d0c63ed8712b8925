#include "common/state/RdiffSignature.h"

#include "common/foundation/ByteOrder.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/VolumeTable.h"
#include "common/state/FileStateStore.h"
#include "common/state/PageMap.h"
#include "common/streams/wxMemoryStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// --- The block-size rule -----------------------------------------------------------

// Documents and the system-state backups change in place a little at a time:
// small blocks pay off there. Large local files get large blocks; files read
// over the network or in their raw encrypted form (where a change moves
// more of the bytes) a middle size. A file gets a signature only when it
// holds more than four blocks.
constexpr uint32_t kSmallBlockSize = 65536;
constexpr uint32_t kLocalBlockSize = 4194304;
constexpr uint32_t kRemoteBlockSize = 1048576;
constexpr int64_t kBlocksBeforeSignature = 4;

constexpr const char* kSmallBlockFolders[] = {"\\repair\\backup\\bootablesystemstate",
                                              "\\repair\\backup\\servicestate"};
constexpr const char* kSmallBlockExtensions[] = {".doc", ".xls", ".ppt"};

// The rule's texts are ASCII, so only ASCII letters are folded: the answer
// doesn't depend on the locale's case mapping of other characters.
wxString AsciiLower(const wxString& text) {
  wxString lower;
  lower.reserve(text.length());
  for (const wxUniChar c : text) {
    const wxUniChar::value_type value = c.GetValue();
    lower += (value >= 'A' && value <= 'Z') ? wxUniChar(value - 'A' + 'a') : c;
  }
  return lower;
}

bool TakesSmallBlocks(const wxString& lowerPath) {
  for (const char* folder : kSmallBlockFolders) {
    if (lowerPath.Contains(folder)) return true;
  }
  for (const char* extension : kSmallBlockExtensions) {
    if (lowerPath.EndsWith(extension)) return true;
  }
  return false;
}

// --- The stored layout -----------------------------------------------------------

constexpr size_t kBlockSizeAt = 0;
constexpr size_t kBackupTimeAt = 4;
constexpr size_t kModificationTimeAt = 8;
constexpr size_t kReserved1At = 12;
constexpr size_t kFileSizeAt = 16;
constexpr size_t kPatchSizeAt = 24;
constexpr size_t kDigestAt = 32;
constexpr size_t kReserved2At = 52;
static_assert(kReserved2At + 4 == kRdiffHeaderSize, "the header fields fill its 56 bytes");

void EncodeHeader(const RdiffSignatureHeader& header, unsigned char (&bytes)[kRdiffHeaderSize]) {
  byte_order::StoreLittleEndian32(bytes + kBlockSizeAt, header.blockSize);
  byte_order::StoreLittleEndian32(bytes + kBackupTimeAt, header.backupTime);
  byte_order::StoreLittleEndian32(bytes + kModificationTimeAt, header.modificationTime);
  byte_order::StoreLittleEndian32(bytes + kReserved1At, header.reserved1);
  byte_order::StoreLittleEndian64(bytes + kFileSizeAt, static_cast<uint64_t>(header.fileSize));
  byte_order::StoreLittleEndian64(bytes + kPatchSizeAt, static_cast<uint64_t>(header.patchSize));
  std::memcpy(bytes + kDigestAt, header.digest, kRdiffPatchDigestSize);
  byte_order::StoreLittleEndian32(bytes + kReserved2At, header.reserved2);
}

RdiffSignatureHeader DecodeHeader(const unsigned char (&bytes)[kRdiffHeaderSize]) {
  RdiffSignatureHeader header;
  header.blockSize = byte_order::LoadLittleEndian32(bytes + kBlockSizeAt);
  header.backupTime = byte_order::LoadLittleEndian32(bytes + kBackupTimeAt);
  header.modificationTime = byte_order::LoadLittleEndian32(bytes + kModificationTimeAt);
  header.reserved1 = byte_order::LoadLittleEndian32(bytes + kReserved1At);
  header.fileSize = static_cast<int64_t>(byte_order::LoadLittleEndian64(bytes + kFileSizeAt));
  header.patchSize = static_cast<int64_t>(byte_order::LoadLittleEndian64(bytes + kPatchSizeAt));
  std::memcpy(header.digest, bytes + kDigestAt, kRdiffPatchDigestSize);
  header.reserved2 = byte_order::LoadLittleEndian32(bytes + kReserved2At);
  return header;
}

// No file has a negative size, and a block size of 0 describes no blocks:
// such a header is not one of ours.
bool IsUsableHeader(const RdiffSignatureHeader& header) { return header.blockSize > 0 && header.fileSize >= 0; }

// The number of block digests the header promises: one per started block,
// none for empty content.
uint64_t DigestCount(const RdiffSignatureHeader& header) {
  if (header.fileSize == 0) return 0;
  return (static_cast<uint64_t>(header.fileSize) - 1) / header.blockSize + 1;
}

// --- The stored signature ----------------------------------------------------------

// Room for the ordinary signature; the store grows the buffer for a larger one.
constexpr size_t kSignatureBufferSize = 1024;

// Older versions kept a file's signature in an NTFS alternate data stream of
// the file (the path, ":", the product prefix and ".RDADS"; a temporary one
// ended in ".RDADS.TMP"). This file system has no alternate data streams: a
// name of that form would be some other, ordinary file, so it is never
// opened or deleted, and only the database is read.
std::unique_ptr<wxMemoryStream> OpenStoredSignature(FileStateStore& store, const wxString& path) {
  MemoryBuffer signature(kSignatureBufferSize);
  if (!store.GetRdiffSignature(path, signature)) return nullptr;
  return std::make_unique<wxMemoryStream>(signature);
}

// Reads the magic and the header from the start of the stream, leaving it
// behind the header.
bool ReadSignatureStart(wxInputStream& stream, RdiffSignatureHeader& header) {
  if (stream.SeekI(0) != 0) return false;
  unsigned char magic[kRdiffMagicSize];
  if (stream.Read(magic, sizeof magic).LastRead() != sizeof magic) return false;
  if (byte_order::LoadLittleEndian32(magic) != kRdiffSignatureMagic) return false;
  unsigned char bytes[kRdiffHeaderSize];
  if (stream.Read(bytes, sizeof bytes).LastRead() != sizeof bytes) return false;
  const RdiffSignatureHeader read = DecodeHeader(bytes);
  if (!IsUsableHeader(read)) return false;
  header = read;
  return true;
}

// Reads the block digests that follow the header into the buffer. The
// header's size is the manifest's, which for encrypted content counts the
// cipher's padding (1 to kMaxPadding bytes) that the digests of the plain
// content do not cover: where the padding alone starts a block, the stream
// holds one digest less than that size promises, and that one less is
// taken (the readers count every block beyond the stored digests as
// changed). Any other header that promises more than the stream holds is
// refused before any room is made, so a damaged size never leads to a
// large allocation.
bool ReadDigests(wxMemoryStream& stream, const RdiffSignatureHeader& header, MemoryBuffer& digests) {
  constexpr int64_t kMaxPadding = 16;
  const uint64_t available = static_cast<uint64_t>(stream.GetLength() - stream.TellI()) / kRdiffBlockDigestSize;
  uint64_t count = DigestCount(header);
  if (count > available) {
    RdiffSignatureHeader plain = header;
    plain.fileSize = std::max<int64_t>(0, header.fileSize - kMaxPadding);
    if (header.blockSize <= kMaxPadding || available + 1 != count || DigestCount(plain) != available) return false;
    count = available;
  }
  const size_t bytes = static_cast<size_t>(count * kRdiffBlockDigestSize);
  if (bytes > 0 && stream.Read(digests.GetWriteBuf(bytes), bytes).LastRead() != bytes) return false;
  digests.SetDataLen(bytes);
  return true;
}

// The stored page map of the signature whose stored bytes these are, or
// null. A map stands for the content only while every part of it agrees
// with the signature: the key of these very bytes, the page size, a digest
// per page of its content, and as many signature blocks as that content has.
std::unique_ptr<PageMap> LoadPageMapOf(FileStateStore& store, const wxString& path, const MemoryBuffer& signature,
                                       const RdiffSignatureHeader& header) {
  StoredPageMap stored;
  if (!store.GetPageMap(path, stored)) return nullptr;
  const std::vector<unsigned char> key = SignatureKeyOf(signature.GetData(), signature.GetDataLen());
  if (key.empty() || stored.signatureKey != key || stored.pageSize != kPageMapPageSize ||
      !PageMap::Covers(stored.contentSize) ||
      stored.digests.size() != PageMap::PagesOf(stored.contentSize) * kPageDigestSize) {
    return nullptr;
  }
  RdiffSignatureHeader content = header;
  content.fileSize = stored.contentSize;
  if (signature.GetDataLen() != kRdiffDigestOffset + DigestCount(content) * kRdiffBlockDigestSize) return nullptr;
  return std::make_unique<PageMap>(stored.contentSize, std::move(stored.digests));
}

}  // namespace

bool SelectRdiffBlockSize(const wxString& path, int64_t fileSize, uint32_t* blockSize, bool rawEncrypted) {
  uint32_t selected = kRemoteBlockSize;
  if (TakesSmallBlocks(AsciiLower(path)))
    selected = kSmallBlockSize;
  else if (!rawEncrypted && IsNotUncPath(path))
    selected = kLocalBlockSize;
  if (blockSize != nullptr) *blockSize = selected;
  return fileSize > kBlocksBeforeSignature * static_cast<int64_t>(selected);
}

bool CreateRdiffSignatureHeader(const wxString& /*path*/, RdiffSignatureHeader& header,
                                std::unique_ptr<wxMemoryStream>& stream, uint32_t& length, uint32_t blockSize) {
  auto created = std::make_unique<wxMemoryStream>();
  unsigned char magic[kRdiffMagicSize];
  byte_order::StoreLittleEndian32(magic, kRdiffSignatureMagic);
  if (created->Write(magic, sizeof magic).LastWrite() != sizeof magic) return false;

  header = RdiffSignatureHeader();
  header.blockSize = blockSize;
  unsigned char bytes[kRdiffHeaderSize];
  EncodeHeader(header, bytes);
  if (created->Write(bytes, sizeof bytes).LastWrite() != sizeof bytes) return false;

  stream = std::move(created);
  length = kRdiffDigestOffset;
  return true;
}

std::unique_ptr<wxInputStream> OpenRdiffSignature(FileStateStore& store, const wxString& path) {
  return OpenStoredSignature(store, path);
}

bool LoadRdiffSignatureForUpdate(FileStateStore& store, const wxString& path, RdiffSignatureHeader& header,
                                 std::unique_ptr<wxMemoryStream>& stream, uint32_t& length) {
  // The stored signature is a memory stream already: the encoder can write
  // through it without a copy.
  std::unique_ptr<wxMemoryStream> signature = OpenStoredSignature(store, path);
  if (!signature || !ReadSignatureStart(*signature, header)) return false;
  stream = std::move(signature);
  length = kRdiffDigestOffset;
  return true;
}

bool LoadRdiffSignatureForUpdate(FileStateStore& store, const wxString& path, RdiffSignatureHeader& header,
                                 std::unique_ptr<wxMemoryStream>& stream, uint32_t& length,
                                 std::unique_ptr<PageMap>& map) {
  map.reset();
  if (!LoadRdiffSignatureForUpdate(store, path, header, stream, length)) return false;
  map = LoadPageMapOf(store, path, stream->GetSharedBuffer(), header);
  return true;
}

namespace {

// The header and block digests of the stored signature, and its page map
// when one is asked for.
bool LoadHeaderAndDigests(FileStateStore& store, const wxString& path, RdiffSignatureHeader& header,
                          MemoryBuffer& digests, std::unique_ptr<PageMap>* map) {
  if (map) map->reset();
  digests.SetDataLen(0);
  const std::unique_ptr<wxMemoryStream> signature = OpenStoredSignature(store, path);
  if (!signature) return false;
  RdiffSignatureHeader read;
  if (!ReadSignatureStart(*signature, read) || !ReadDigests(*signature, read, digests)) {
    digests.SetDataLen(0);
    return false;
  }
  header = read;
  if (map) *map = LoadPageMapOf(store, path, signature->GetSharedBuffer(), read);
  return true;
}

}  // namespace

bool LoadRdiffSignature(FileStateStore& store, const wxString& path, RdiffSignatureHeader& header,
                        MemoryBuffer& digests, std::unique_ptr<PageMap>& map) {
  return LoadHeaderAndDigests(store, path, header, digests, &map);
}

bool LoadRdiffSignature(FileStateStore& store, const wxString& path, RdiffSignatureHeader& header,
                        MemoryBuffer& digests) {
  return LoadHeaderAndDigests(store, path, header, digests, nullptr);
}

bool SaveRdiffSignature(FileStateStore& store, const wxString& path, const RdiffSignatureHeader& header,
                        std::unique_ptr<wxMemoryStream> stream) {
  return SaveRdiffSignature(store, path, header, std::move(stream), nullptr);
}

bool SaveRdiffSignature(FileStateStore& store, const wxString& path, const RdiffSignatureHeader& header,
                        std::unique_ptr<wxMemoryStream> stream, const PageMap* map) {
  if (!stream) return false;
  unsigned char bytes[kRdiffHeaderSize];
  EncodeHeader(header, bytes);
  // A header that didn't go in whole would store a signature that describes
  // some other patch.
  if (stream->SeekO(kRdiffMagicSize) != static_cast<wxFileOffset>(kRdiffMagicSize) ||
      stream->Write(bytes, sizeof bytes).LastWrite() != sizeof bytes) {
    return false;
  }
  const MemoryBuffer signature = stream->GetSharedBuffer();
  stream.reset();
  StoredPageMap row;
  if (map) {
    row.signatureKey = SignatureKeyOf(signature.GetData(), signature.GetDataLen());
    row.pageSize = kPageMapPageSize;
    row.contentSize = map->GetContentSize();
    row.digests = map->GetDigests();
  }
  const bool keepsMap = map && !row.signatureKey.empty();
  const bool stored = store.SetRdiffSignature(path, signature, keepsMap ? &row : nullptr);
  // The streams of older versions are only cleaned up: the signature is
  // stored whether or not one is left.
  if (stored) static_cast<void>(DeleteRdiffSignatureStreams(path));
  return stored;
}

bool DeleteRdiffSignatureStreams(const wxString& /*path*/) {
  // Signatures beside the file exist only as NTFS alternate data streams,
  // which this file system doesn't have (see OpenStoredSignature): there is
  // never one to delete, and a name of that form is some other file.
  return true;
}
