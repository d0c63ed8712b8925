// The whole-file encoder: one open file becomes an EncodedFile, its plain
// content through the cipher into the Reed-Solomon stream and 12 fragment
// files, with a new signature when the file keeps one.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "common/settings/FileLocations.h"
#include "platform/files.h"
#include "platform/rs.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>

class AesKeySchedule;
class BlowfishKeySchedule;
class BroadcastQueue;

// The encrypted attribute: such files are read in their raw EFS form.
constexpr DWORD kFileAttributeEncrypted = 0x4000;
// The attributes a version records: read-only, hidden, system, archive,
// temporary, compressed, not-content-indexed and encrypted.
constexpr DWORD kRecordedAttributesMask = 0x6927;

// Encodes the file open on `source` (the caller's handle, left open; read
// from its start). At most one key schedule; none for the service's own
// files. The CRC register is advanced over the new version's patch line.
// Results (EncodingResults.h): 0 with `out` set; -9 stopped; 14 a fragment
// size check failed; -37 a fragment file was not made or sized; -38 the
// source could not be read; -254 no usable Reed-Solomon stream. On failure
// no fragment file is left.
[[nodiscard]] int EncodeWholeFile(rs_handle* coder, const wxString& path, HANDLE source,
                                  const WIN32_FILE_ATTRIBUTE_DATA& attributes, const BlowfishKeySchedule* blowfish,
                                  const AesKeySchedule* aes, const uint64_t* prepareTime, BroadcastQueue* queue,
                                  uint32_t* crc, std::unique_ptr<EncodedFile>& out, TempDirList* seedTempDirs);

// The service's own files, kept out of the user's file statistics:
// "simple.map", "client.log", "conf.dat" and everything below "VSS\"
// (letter case counts).
bool IsInternalFile(const wxString& path);

// What the encoders share.
namespace encoding_detail {

// Unix seconds of a file time.
uint32_t UnixSeconds(const FILETIME& time);
// The size raised past the next multiple of the cipher block (1 to b bytes
// of padding); the size itself without cipher (b 0).
int64_t PaddedSize(int64_t size, int64_t block);
int64_t FileSizeOf(const WIN32_FILE_ATTRIBUTE_DATA& attributes);

// Files of at least this size (by their attributes; 2 MiB, about two
// chunks) are encoded on a few threads (ParallelFragmentCoder), smaller
// ones as one stream on the calling thread, where more threads would cost
// more than they save. Both give the same bytes; tests lower the size to
// run every case both ways.
int64_t GetParallelEncodingMinimum();
void SetParallelEncodingMinimum(int64_t bytes);

}  // namespace encoding_detail
