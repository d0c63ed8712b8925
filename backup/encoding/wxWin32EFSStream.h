// The raw form of an EFS-encrypted file as a framework stream: its export
// copied into an output stream (ExportTo), or an input stream copied into
// its import (ImportFrom), each optionally limited to a byte count. Plain
// reads and writes move nothing: a read leaves the read-error state, a write
// returns 0. Its length is the count moved so far; it can't seek.
//
// Failures of the raw calls are logged ("Failed to read encrypted data: %d",
// "Failed to write encrypted data: %d") and leave the read-error or
// write-error state; the system's ERROR_BAD_FORMAT also sets the bad-format
// flag, by which the restore side knows the data was refused as malformed.
// On this platform the system's raw calls answer ERROR_NOT_SUPPORTED.
#pragma once

#include "backup/encoding/EFSRawContext.h"

#include <wx/stream.h>

#include <cstdint>
#include <memory>

class wxWin32EFSStream : public wxInputStream, public wxOutputStream {
 public:
  static constexpr uint64_t kNoLimit = ~0ull;

  // The context is deleted with the stream when it owns it.
  wxWin32EFSStream(EFSRawContext* context, bool owns);
  ~wxWin32EFSStream() override;
  wxWin32EFSStream(const wxWin32EFSStream&) = delete;
  wxWin32EFSStream& operator=(const wxWin32EFSStream&) = delete;

  // Runs the raw export into the target, at most `limit` bytes.
  void ExportTo(wxOutputStream& target, uint64_t limit = kNoLimit);
  // Runs the raw import from the source, at most `limit` bytes.
  void ImportFrom(wxInputStream& source, uint64_t limit = kNoLimit);

  uint64_t GetMoved() const { return m_moved; }
  bool IsBadFormat() const { return m_badFormat; }

  wxFileOffset GetLength() const override { return static_cast<wxFileOffset>(m_moved); }
  bool IsSeekable() const override { return false; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset, wxSeekMode) override { return wxInvalidOffset; }
  wxFileOffset OnSysTell() const override { return wxInvalidOffset; }

 private:
  static DWORD ExportCallback(LPBYTE data, PVOID self, ULONG length);
  static DWORD ImportCallback(LPBYTE data, PVOID self, PULONG length);
  // The chunk a callback may move of `offered` bytes.
  uint64_t Chunk(uint64_t offered) const;

  EFSRawContext* m_context;
  std::unique_ptr<EFSRawContext> m_owned;
  uint64_t m_moved = 0;
  uint64_t m_limit = kNoLimit;
  wxOutputStream* m_target = nullptr;
  wxInputStream* m_source = nullptr;
  bool m_badFormat = false;
};
