// An input filter that passes its parent's bytes through unchanged and
// writes the SHA-0 digest (20 bytes) of every block of them to a signature
// stream: the block digests of a delta signature.
//
// Blocks are counted from the bytes read, block size by block size; a digest
// goes out as soon as its block is complete, at the signature stream's
// current position, and the digest of a last, shorter block when the filter
// is finished (Finish, or its end). Data of n bytes thus gives
// ceil(n / block size) digests and empty data none.
//
// Reads never fail because of the signature: a digest that the signature
// stream doesn't take whole shows only in Finish's result. The parent's
// state (end of stream, read error) is the filter's. Length, seek, tell and
// end-of-stream go to the parent; a seek doesn't restart the current block,
// so callers seek only at block boundaries.
//
// Neither the parent nor the signature stream is owned. Finish and the end
// of the filter touch only the signature stream, so the parent may already
// be gone by then; the signature stream must outlive the filter.
#pragma once

#include "common/streams/UnclearedRead.h"
#include "platform/sha0.h"

#include <wx/stream.h>

#include <cstdint>

class wxRDiffFilterInputStream : public UnclearedRead<wxFilterInputStream> {
 public:
  // A block size of 0 or less describes no blocks: the data passes, no
  // digest is written and Finish answers false.
  wxRDiffFilterInputStream(wxInputStream& parent, wxOutputStream& signature, int64_t blockSize);
  ~wxRDiffFilterInputStream() override;
  wxRDiffFilterInputStream(const wxRDiffFilterInputStream&) = delete;
  wxRDiffFilterInputStream& operator=(const wxRDiffFilterInputStream&) = delete;

  // Writes the digest of a pending partial block. True when every digest of
  // the pass so far went to the signature stream whole; may be called again
  // (nothing is pending then).
  [[nodiscard]] virtual bool Finish();

  // Adds bytes to the current block, writing the digest of each block they
  // complete: what each read brings, or the parent's bytes that a caller
  // read past the filter itself (in order, from one thread at a time).
  void AddToBlocks(const unsigned char* bytes, size_t count);

  bool IsSeekable() const override { return m_parent_i_stream->IsSeekable(); }
  bool Eof() const override { return m_parent_i_stream->Eof(); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override;

 private:
  // Writes the digest of the current block and starts the next one.
  void EmitBlock();

  wxOutputStream& m_signature;
  platform::Sha0 m_digest;
  int64_t m_blockBytes = 0;  // bytes of the current block so far
  int64_t m_blockSize;
  bool m_allWritten;  // false once a digest was lost (or the block size is unusable)
};
