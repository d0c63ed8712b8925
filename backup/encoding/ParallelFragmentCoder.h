// The cipher, the Reed-Solomon coding, the digests and the fragment writes
// of a large whole-file encoding, spread over a few threads. The bytes of
// every fragment and every digest are exactly those of the single stream
// the other encodings use (CipherOutputChain into wxRsOutputStream, with
// wxMD5OutputStream in front for the backup hash).
//
// The calling thread reads the source in chunks of kChunkSize bytes (the
// source's filters, progress and stop request run there as before). A chunk is a whole number of AES segments, Blowfish blocks and
// coder blocks, so each one ciphers and codes alone: coder threads cipher
// it (AES segment n of the file under its own vector; Blowfish block by
// block; the padding on the last chunk) and cut it into its twelve
// fragment pieces, the parity of all its whole blocks in one call. Ordered
// threads then take the chunks in file order: one keeps the SHA-0 of the
// encoded data and the MD5 of the plain data, each of the others the SHA-1
// and the writes of four fragments. At most kSlots chunks are in flight, so
// memory stays flat in the file's size (about 3.4 MiB per slot).
//
// Asked for it, the coder threads also digest each chunk's plain pages for
// the file's page map (common/state/PageMap.h): a chunk is whole pages, and
// the data's lane gathers them in file order, so the reading thread pays
// nothing for the map.
//
// Given a taker of the plain bytes (the signature's block digests), one more
// ordered thread hands it each chunk's plain bytes in file order, so that
// digest runs beside the data's rather than on the reading thread.
//
// The extra threads only compute and write to their own fragment streams;
// they never test a stop request. Logging of failures is left to the caller.
#pragma once

#include "common/settings/AesKeySchedule.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "platform/rs.h"

#include <wx/arrstr.h>
#include <wx/stream.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class PageMap;

class ParallelFragmentCoder {
 public:
  // 36,864 bytes (9 AES segments, 8 coder blocks) times 28: about 1 MiB.
  static constexpr size_t kChunkSize = 36864 * 28;
  static constexpr size_t kSlots = 8;
  static constexpr size_t kCoderThreads = 3;

  struct Result {
    // False when the threads could not be started; nothing was read then.
    bool started = false;
    // False when the source ended in a read error (the copy stopped there).
    bool readOk = false;
    // False when the coder or a fragment stream failed.
    bool coded = false;
    // Plain bytes read, and encoded bytes coded into the fragments.
    int64_t plainBytes = 0;
    int64_t total = 0;
    // With `coded`: SHA-0 of the encoded data, SHA-1 of each fragment, and
    // the MD5 of the plain data when asked for (else empty).
    wxString hash;
    wxArrayString fragmentHashes;
    wxString backupHash;
  };

  // Exactly 12 outputs and a coder; at most one key schedule.
  ParallelFragmentCoder(std::vector<std::unique_ptr<wxOutputStream>> outputs, const rs_handle* coder,
                        const BlowfishKeySchedule* blowfish, const AesKeySchedule* aes, bool backupHash);
  ~ParallelFragmentCoder();
  ParallelFragmentCoder(const ParallelFragmentCoder&) = delete;
  ParallelFragmentCoder& operator=(const ParallelFragmentCoder&) = delete;

  // Reads the source to its end (or its first failure), codes it and pads
  // the cipher. Called once; the fragment streams are deleted (their last
  // bytes written out) before it returns. Their failures may log through
  // the framework from the ordered threads (it keeps the log of other
  // threads until its own thread flushes it).
  [[nodiscard]] Result Run(wxInputStream& source);

  // Before Run: keep the page map of the plain data, for a source of about
  // this size. After Run: that map, or null when none was asked for, the
  // run did not code the whole source, a digest failed or the data was too
  // large for a map.
  void MakePageMap(int64_t expectedSize);
  std::unique_ptr<PageMap> TakePageMap();

  // Before Run: every plain byte read goes to `take`, in file order, on an
  // ordered thread of its own (never on the calling thread, and never two
  // calls at once). When the run ends early the taker has seen a prefix of
  // what was read.
  using PlainTaker = std::function<void(const unsigned char* bytes, size_t length)>;
  void TakePlainInOrder(PlainTaker take);

 private:
  struct Shared;
  std::unique_ptr<Shared> m_shared;
};
