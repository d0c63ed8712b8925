// The last stream of every encoder chain: it cuts the encoded data into
// blocks of 4608 bytes, erasure-codes each through the Reed-Solomon coder
// into 12 fragments and appends fragment i of every block to output stream i
// (the 12 fragment files of one encoded file), hashing the data (SHA-0) and
// each fragment (SHA-1) on the way.
//
// Fragment layout: fragment i is the concatenation, block by block, of the
// coder's i-th buffer for each block. Every block is 4608 bytes except the
// last, coded with its true length (1 to 4607 bytes, no filler), so each
// fragment of n encoded bytes is ceil(n / 9) bytes long (512 per full
// block); no data gives empty fragments.
//
// Whole blocks are coded straight from the writer's memory; only a block that
// straddles two writes is gathered in the stream's block buffer. Flush(true)
// (Close, and the destructor) codes the last, short block and fixes the
// hashes, after which the stream is at its end and does nothing more.
// Every failure leaves the write-error state; what was written to the
// fragments before it stays there and the encoder discards the file.
//
// The 12 output streams are owned (deleted with this stream); the coder
// handle is not (it belongs to the prepare stage and its thread).
#pragma once

#include "common/streams/RunningDigest.h"
#include "platform/rs.h"
#include "platform/sha0.h"

#include <wx/arrstr.h>
#include <wx/stream.h>

#include <cstdint>
#include <memory>
#include <vector>

class wxRsOutputStream : public wxOutputStream {
 public:
  static constexpr size_t kBlockSize = 4608;
  static constexpr size_t kFragmentCount = 12;

  // Starts in the write-error state when the coder is null or there are not
  // exactly 12 outputs.
  wxRsOutputStream(std::vector<std::unique_ptr<wxOutputStream>> outputs, rs_handle* coder);
  ~wxRsOutputStream() override;
  wxRsOutputStream(const wxRsOutputStream&) = delete;
  wxRsOutputStream& operator=(const wxRsOutputStream&) = delete;

  // Codes what the block buffer holds as a short block; with `final` also
  // fixes the hashes and ends the stream. False when the stream was not in
  // the no-error state or the coding failed.
  [[nodiscard]] virtual bool Flush(bool final);

  void Sync() override { Flush(false); }
  [[nodiscard]] bool Close() override { return Flush(true); }
  wxFileOffset GetLength() const override { return m_total; }

  int64_t GetTotal() const { return m_total; }
  // After the final flush: SHA-0 of all data (40 lower-case hex digits),
  // and the SHA-1 of each fragment in fragment order; empty before.
  const wxString& GetHash() const { return m_hash; }
  wxArrayString GetFragmentHashes() const { return m_fragmentHashes; }

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysTell() const override { return m_total; }

 private:
  // Codes one block and writes its fragments; false (write-error state)
  // on a coder or output failure.
  [[nodiscard]] bool CodeBlock(const unsigned char* block, size_t length);

  std::vector<std::unique_ptr<wxOutputStream>> m_outputs;
  rs_handle* m_coder;
  std::unique_ptr<unsigned char[]> m_block;
  size_t m_blockFill = 0;
  platform::Sha0 m_dataDigest;
  std::vector<std::unique_ptr<RunningDigest>> m_fragmentDigests;
  int64_t m_total = 0;
  wxString m_hash;
  wxArrayString m_fragmentHashes;
};
