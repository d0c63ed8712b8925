// The raw form of an EFS-encrypted file as a seekable input stream, for the
// encoders: a thread of its own (EFSExportThread) runs the callback-driven
// raw export into a ring of 10 chunks, and reads take the chunks in order.
//
// Reading forwards and seeking within the chunk being read are cheap; a seek
// forwards drops chunks up to the target (a target past the end stops at
// the end of the data), and a seek backwards, before the chunk being read,
// stops the export and runs it again from the first byte. The export starts
// with the first read or seek, not at construction. The length is the
// largest end of a chunk consumed so far (GetExportedSize): the raw size
// once the stream has been read to its end.
//
// The ring and its counts change only under the stream's lock; four
// manual-reset events carry the hand-over: the export thread waits for space
// available or stop, the reader for data available or export finished. A
// failed export is logged once, by the thread, and shows to the reader as a
// read error once the chunks before it are used up.
#pragma once

#include "backup/encoding/EFSRawContext.h"
#include "common/foundation/WorkerThread.h"
#include "platform/types.h"

#include <wx/stream.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class SeekableEFSStream;

class EFSExportThread : public WorkerThread {
 public:
  explicit EFSExportThread(SeekableEFSStream& stream) : m_stream(stream) {}
  ~EFSExportThread() override;

 protected:
  ExitCode Entry() override;

 private:
  static DWORD Callback(LPBYTE data, PVOID self, ULONG length);

  SeekableEFSStream& m_stream;
  uint64_t m_offset = 0;  // where the next chunk starts in the raw stream
};

class SeekableEFSStream : public wxInputStream {
 public:
  static constexpr size_t kSlotCount = 10;

  // The context is deleted with the stream when it owns it.
  SeekableEFSStream(EFSRawContext* context, bool owns);
  // Stops the export, frees the chunks.
  ~SeekableEFSStream() override;
  SeekableEFSStream(const SeekableEFSStream&) = delete;
  SeekableEFSStream& operator=(const SeekableEFSStream&) = delete;

  uint64_t GetPosition() const { return m_position; }
  uint64_t GetExportedSize() const { return m_knownEnd; }

  void EnsureExport();
  void StartExport();
  // Signals the export thread to stop, waits for it and deletes it.
  void StopExport();
  // Empties the ring and puts the position back to 0 for a new export (the
  // known end stays).
  void Reset();

  // How many exports were started, for tests of the restart.
  int GetExportsStarted() const { return m_exportsStarted; }

  wxFileOffset GetLength() const override { return static_cast<wxFileOffset>(m_knownEnd); }
  bool IsSeekable() const override { return true; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override { return static_cast<wxFileOffset>(m_position); }

 private:
  friend class EFSExportThread;

  struct Slot {
    uint64_t position = 0;
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
    uint64_t End() const { return position + length; }
  };

  // The export thread's side: puts one chunk into the ring, waiting for
  // space; false when the stream asked it to stop.
  [[nodiscard]] bool Store(uint64_t position, const unsigned char* bytes, size_t length);
  // The reader's side: drops the oldest chunk (raising the known end to
  // its end), then waits for the next one or the export's end.
  void TakeOldest();
  void WaitForData() const;
  // The oldest chunk, null when the ring is empty.
  const Slot* Oldest();
  bool Filled();

  EFSRawContext* m_context;
  std::unique_ptr<EFSRawContext> m_owned;
  HANDLE m_spaceAvailable;
  HANDLE m_stop;
  HANDLE m_dataAvailable;
  HANDLE m_exportFinished;
  DWORD m_exportResult = 0;
  std::unique_ptr<EFSExportThread> m_thread;
  std::mutex m_lock;
  Slot m_slots[kSlotCount];
  size_t m_head = 0;
  size_t m_count = 0;
  uint64_t m_position = 0;
  uint64_t m_knownEnd = 0;
  int m_exportsStarted = 0;
};

// The stream over the system's raw context of the file at the path. On
// this platform its export fails with ERROR_NOT_SUPPORTED.
std::unique_ptr<SeekableEFSStream> OpenSeekableEFSStream(const wxString& path);
