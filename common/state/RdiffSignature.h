// Delta signatures: what the client keeps of a file's last sent content so
// that the next run can send only the blocks that changed.
//
// A signature is one byte string, little-endian throughout, kept in the
// rdiff column of the file's file_states row:
//
//   offset  size    field
//   0       4       magic 0x4D524100 (bytes 00 41 52 4D)
//   4       56      header (RdiffSignatureHeader, layout below)
//   60      20 * n  the SHA-0 digest of each block of the file, in order
//
// Header layout (offsets within the header):
//   0 block size (u32), 4 backup time (u32), 8 modification time (u32),
//   12 reserved (u32), 16 file size (i64), 24 patch size (i64),
//   32 digest of the patch (20 raw bytes), 52 reserved (u32).
//
// n = ceil(file size / block size): the last block may be shorter, and a
// signature of empty content has no digests (so a newly created signature,
// 60 bytes with a header that is zero but for the block size, is complete).
//
// The encoders create or load a signature and write its block digests (see
// wxRDiffFilterInputStream); the send stage fills in the header from the
// patch it uploaded and saves it; the loaders let later runs compare the
// header with the manifest. None of these operations logs: the file states
// store logs its own database failures. A short or foreign signature (wrong
// magic, short header, a header no file can have, fewer digest bytes than
// the header promises) counts as no signature.
//
// Returned streams belong to the caller.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class FileStateStore;
class MemoryBuffer;
class PageMap;
class wxInputStream;
class wxMemoryStream;

constexpr uint32_t kRdiffSignatureMagic = 0x4D524100;
constexpr size_t kRdiffMagicSize = 4;
constexpr size_t kRdiffHeaderSize = 56;
// Where the block digests begin: block k's digest is at
// kRdiffDigestOffset + kRdiffBlockDigestSize * k.
constexpr size_t kRdiffDigestOffset = kRdiffMagicSize + kRdiffHeaderSize;
constexpr size_t kRdiffBlockDigestSize = 20;
constexpr size_t kRdiffPatchDigestSize = 20;

// The header's fields; stored and read in the fixed layout above, not as
// this structure's memory.
struct RdiffSignatureHeader {
  uint32_t blockSize = 0;         // bytes per block
  uint32_t backupTime = 0;        // the manifest's backup time of the patch described
  uint32_t modificationTime = 0;  // the file's modification time in that patch (seconds)
  uint32_t reserved1 = 0;
  int64_t fileSize = 0;   // size of the content the digests cover
  int64_t patchSize = 0;  // size of the patch as the manifest records it
  unsigned char digest[kRdiffPatchDigestSize] = {};  // the patch's digest, raw
  uint32_t reserved2 = 0;
};

// Whether a file of this size gets a signature, and the block size its
// path calls for (written to blockSize whenever it is given, whatever the
// answer). rawEncrypted: the file is read in its raw encrypted form.
[[nodiscard]] bool SelectRdiffBlockSize(const wxString& path, int64_t fileSize, uint32_t* blockSize, bool rawEncrypted);

// A new memory stream holding the magic and a header that is zero but for
// the block size; header is set to that header and length to 60. The path
// is not used.
[[nodiscard]] bool CreateRdiffSignatureHeader(const wxString& path, RdiffSignatureHeader& header,
                                              std::unique_ptr<wxMemoryStream>& stream, uint32_t& length,
                                              uint32_t blockSize);

// The file's stored signature as a stream positioned at the magic; null when
// the file has none.
std::unique_ptr<wxInputStream> OpenRdiffSignature(FileStateStore& store, const wxString& path);

// The whole signature in a memory stream positioned behind the header, for
// the encoder to replace block digests through its output side; header is
// the stored header and length 60.
[[nodiscard]] bool LoadRdiffSignatureForUpdate(FileStateStore& store, const wxString& path,
                                               RdiffSignatureHeader& header, std::unique_ptr<wxMemoryStream>& stream,
                                               uint32_t& length);
// The same, with the page map stored for exactly this signature in `map`
// (null when there is none, or the stored one belongs to another).
[[nodiscard]] bool LoadRdiffSignatureForUpdate(FileStateStore& store, const wxString& path,
                                               RdiffSignatureHeader& header, std::unique_ptr<wxMemoryStream>& stream,
                                               uint32_t& length, std::unique_ptr<PageMap>& map);

// The header and all block digests the header promises, in digests. On
// false the digests' length is 0.
[[nodiscard]] bool LoadRdiffSignature(FileStateStore& store, const wxString& path, RdiffSignatureHeader& header,
                                      MemoryBuffer& digests);
// The same, with the page map stored for exactly this signature in `map`
// (null when there is none, or the stored one belongs to another).
[[nodiscard]] bool LoadRdiffSignature(FileStateStore& store, const wxString& path, RdiffSignatureHeader& header,
                                      MemoryBuffer& digests, std::unique_ptr<PageMap>& map);

// Writes the header into the stream (offset 4) and stores the stream's bytes
// as the file's signature. True when the database now holds it; a file
// without a file_states row keeps no signature.
[[nodiscard]] bool SaveRdiffSignature(FileStateStore& store, const wxString& path, const RdiffSignatureHeader& header,
                                      std::unique_ptr<wxMemoryStream> stream);
// The same, and in the same transaction the page map of the content the
// signature describes, tied to the bytes stored (null: the file's stored map
// goes, since it would describe some other content).
[[nodiscard]] bool SaveRdiffSignature(FileStateStore& store, const wxString& path, const RdiffSignatureHeader& header,
                                      std::unique_ptr<wxMemoryStream> stream, const PageMap* map);

// Removes signatures that older versions kept beside the file; true when
// none is left.
[[nodiscard]] bool DeleteRdiffSignatureStreams(const wxString& path);
