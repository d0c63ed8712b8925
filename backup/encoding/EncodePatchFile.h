// The patch encoder: only the changed 4096-byte pages of a file, behind a
// plain-text header that lists them, through the cipher into the
// Reed-Solomon stream and 12 fragment files; the file's signature is kept
// current on the way.
//
// Patch data (the header is ASCII, not encrypted):
//   "<n>\n"                          the number of page lines plus one
//   "<offset>:0:<length>\n"          per page, ascending; the length is the
//                                    page's length in the encrypted data
//   "<padded size>:2:0\n"            the truncate line
//   the pages' encrypted bytes       AES: each page one segment under its
//                                    page number, the last one padded;
//                                    Blowfish: one ECB run padded once
// Applied to the previous version's stored (encrypted) data, each page
// overwrites its range and the result is cut or extended to the padded
// size: the encrypted form of the new content.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "common/state/PageMap.h"
#include "common/state/PatchInfo.h"
#include "platform/files.h"
#include "platform/rs.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <set>

class AesKeySchedule;
class BlowfishKeySchedule;
class BroadcastQueue;
class FileStateStore;

// Page numbers, from the prepare stage; the encoder adds the tail pages.
typedef std::set<int64_t> ChangedPageSet;

constexpr int64_t kPatchPageSize = 4096;

// Encodes the pages of the set (and the tail pages) of the file open on
// `source`. Exactly one key schedule. `pageSize` must point to 4096 (the
// cipher's segment). The signature is the stored one of `store`, updated,
// or a new one when the file has none and keeps one. `sizeOverride`, when
// not -1, is the file's current length.
//
// The page map (common/state/PageMap.h) follows the signature: `pageMap` is
// the map of the stored signature's content as the caller has it (null: the
// one stored for that signature, if any). Every page of each block whose
// digest is made again gets its digest from the same bytes, and the map is
// resized to the file's length; a new signature gets a new map. Where a
// block can't be read whole, or a page at the old or new end was not read
// again, the encoded file gets no map, so the comparison of the next run
// falls back to whole blocks. Nothing is stored here: the send stage stores
// the signature and its map once the servers hold the patch. Results (EncodingResults.h): 0 with
// `out` set; -9 stopped; 14 the patch failed a check (send the file whole
// next time); -37 a fragment file was not made or sized; -38 the source
// could not be read or sought, or the header not written; -254 no usable
// Reed-Solomon stream. On failure no fragment file is left.
[[nodiscard]] int EncodePatchFile(rs_handle* coder, const wxString& path, HANDLE source,
                                  const WIN32_FILE_ATTRIBUTE_DATA& attributes, const BlowfishKeySchedule* blowfish,
                                  const AesKeySchedule* aes, const int64_t* pageSize, ChangedPageSet& pages,
                                  const uint64_t* prepareTime, BroadcastQueue* queue, const PatchInfo& previous,
                                  uint32_t* crc, std::unique_ptr<EncodedFile>& out, FileStateStore* store,
                                  int64_t sizeOverride, std::unique_ptr<PageMap> pageMap = nullptr);
