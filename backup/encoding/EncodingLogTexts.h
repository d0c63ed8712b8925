// The log texts of the encoding, grouped by the file that writes them.
// They are the system's own lines: a text changes only with what the log's
// readers expect of it.
#pragma once

namespace encoding_text {

// Both encoders, the whole file and the patch (EncodeWholeFile,
// EncodePatchFile).
constexpr const char* kEncoderFailed = "Failed to create file encoder: %s";
constexpr const char* kReadFailed = "Unable to read from file %s.";
constexpr const char* kSizesDiffer = "reported/actual patch size differ for %s (%lld/%lld)";

// The patch's headers and the blocks its index names (EncodePatchFile).
constexpr const char* kBlockHeaderFailed = "Failed to write patch block header: %s";
constexpr const char* kHeadersFailed = "Failed to write patch headers: %s";
constexpr const char* kNegativeSize = "negative size %lld from patch index %d not allowed in %s";
constexpr const char* kNegativeOffset = "negative offset %lld from patch index %d not allowed in %s";
constexpr const char* kBacktracked = "offset from patch index %d backtracked from %d in %s";
constexpr const char* kTooLarge = "too-large patch offset %lld from patch index %d in %s.  offset %lld > max[%d, %lld]";
constexpr const char* kBadTruncate = "invalid truncate offset %lld in %s";
constexpr const char* kSeekFailed = "Unable to seek to block creating patch file %s.";

// The fragment files, made and measured (FragmentFiles).
constexpr const char* kPreallocateFailed = "Failed to pre-allocate %lld bytes of temp file %s";
constexpr const char* kFragmentSizeDiffers = "expected/actual fragment %d size differs for %s (%lld/%lld)";

// The raw encrypted data of an EFS file, read and written
// (wxWin32EFSStream, SeekableEFSStream).
constexpr const char* kEncryptedReadFailed = "Failed to read encrypted data: %d";
constexpr const char* kEncryptedWriteFailed = "Failed to write encrypted data: %d";
constexpr const char* kBeginning = "SeekableEFSStream: Beginning buffered read";
constexpr const char* kExportFailed = "SeekableEFSStream: ReadEncryptedFileRaw failed (%d)";

// The cipher and Reed-Solomon output streams (wxBlowfishOutputStream,
// wxRsOutputStream).
constexpr const char* kParentWriteFailedLog = "wxBlowfishOutputStream: Error writing to underlying stream";
constexpr const char* kCodingFailedLog = "RS Encoding failed!!!";
constexpr const char* kFragmentWriteFailedLog = "wxRsOutputStream: Error writing to underlying stream";

}  // namespace encoding_text
