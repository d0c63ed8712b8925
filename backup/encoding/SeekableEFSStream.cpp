/*
 * Turns an export that pushes its chunks through a callback into a stream the caller pulls from.
 * The export thread copies each chunk into the ring through Store, while OnSysRead and OnSysSeek
 * start the export when needed, wait, work on the oldest slot and release it with TakeOldest.
 * Going back means StopExport, then Reset, then a walk forwards from the first chunk.
 */
#include "backup/encoding/SeekableEFSStream.h"

#include "backup/encoding/EncodingLogTexts.h"
#include "platform/errors.h"
#include "platform/handles.h"

#include <wx/log.h>
#include <wx/translation.h>

#include <algorithm>
#include <cstring>

namespace {

// When both are signalled the wait reports the lower index, so the handle passed first has
// priority.
DWORD WaitForEither(HANDLE first, HANDLE second) {
  const HANDLE handles[2] = {first, second};
  return WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

}  // namespace

// --- The export thread ----------------------------------------------------------

EFSExportThread::~EFSExportThread() {
  if (IsAlive()) Wait();
}

WorkerThread::ExitCode EFSExportThread::Entry() {
  wxLogVerbose(encoding_text::kBeginning);
  const DWORD result = m_stream.m_context->Export(&Callback, this);
  // Stored before the event is set, so a reader woken by it with an empty ring can tell a plain
  // end from a failure.
  m_stream.m_exportResult = result;
  if (result != 0) wxLogError(wxGetTranslation(encoding_text::kExportFailed), static_cast<int>(result));
  SetEvent(m_stream.m_exportFinished);
  return reinterpret_cast<ExitCode>(static_cast<uintptr_t>(result));
}

DWORD EFSExportThread::Callback(LPBYTE data, PVOID self, ULONG length) {
  auto* thread = static_cast<EFSExportThread*>(self);
  // On a stop the rest of the export is drained without being kept.
  if (!thread->m_stream.Store(thread->m_offset, data, length)) return 0;
  thread->m_offset += length;
  return 0;
}

// --- The stream -----------------------------------------------------------------

SeekableEFSStream::SeekableEFSStream(EFSRawContext* context, bool owns)
    : m_context(context),
      m_owned(owns ? context : nullptr),
      m_spaceAvailable(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_dataAvailable(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_exportFinished(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

SeekableEFSStream::~SeekableEFSStream() {
  // The thread uses the context, the ring and the events, so it has to end before any of them
  // goes.
  StopExport();
  Reset();
  for (HANDLE event : {m_spaceAvailable, m_stop, m_dataAvailable, m_exportFinished})
    if (event) CloseHandle(event);
}

void SeekableEFSStream::EnsureExport() {
  if (!m_thread) StartExport();
}

void SeekableEFSStream::StartExport() {
  m_thread = std::make_unique<EFSExportThread>(*this);
  ++m_exportsStarted;
  if (m_thread->Create() != wxTHREAD_NO_ERROR || m_thread->Run() != wxTHREAD_NO_ERROR) {
    // No export: the reader sees an export that ended in failure.
    m_thread.reset();
    m_exportResult = ERROR_NOT_ENOUGH_MEMORY;
    // With no thread running, nothing else would set this event and WaitForData would block
    // forever.
    SetEvent(m_exportFinished);
  }
}

void SeekableEFSStream::StopExport() {
  if (!m_thread) return;
  // The event stays set until Reset, so each later Store returns false too and the wait below
  // lasts until the export has drained.
  SetEvent(m_stop);
  m_thread->Wait();
  m_thread.reset();
}

// Needs the export thread gone: one still running would go on storing chunks at its old offsets.
void SeekableEFSStream::Reset() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (Slot& slot : m_slots) slot = Slot();
  m_head = 0;
  m_count = 0;
  m_position = 0;
  m_exportResult = 0;
  SetEvent(m_spaceAvailable);
  ResetEvent(m_stop);
  ResetEvent(m_dataAvailable);
  ResetEvent(m_exportFinished);
}

bool SeekableEFSStream::Store(uint64_t position, const unsigned char* bytes, size_t length) {
  // The stop comes first: a stopping export keeps nothing more, even when
  // there is room.
  if (WaitForEither(m_stop, m_spaceAvailable) == WAIT_OBJECT_0) return false;
  auto copy = std::make_unique<unsigned char[]>(length);
  if (length > 0) std::memcpy(copy.get(), bytes, length);
  std::lock_guard<std::mutex> lock(m_lock);
  // With the head at 8 and 4 slots filled, the chunk goes into slot 12 % 10 = 2.
  Slot& slot = m_slots[(m_head + m_count) % kSlotCount];
  slot.position = position;
  slot.bytes = std::move(copy);
  slot.length = length;
  if (++m_count == kSlotCount) ResetEvent(m_spaceAvailable);
  SetEvent(m_dataAvailable);
  return true;
}

void SeekableEFSStream::WaitForData() const { WaitForEither(m_dataAvailable, m_exportFinished); }

const SeekableEFSStream::Slot* SeekableEFSStream::Oldest() {
  std::lock_guard<std::mutex> lock(m_lock);
  // The export thread only ever fills slots behind the oldest one, so the
  // oldest stays as it is once it is there.
  return m_count > 0 ? &m_slots[m_head] : nullptr;
}

bool SeekableEFSStream::Filled() { return Oldest() != nullptr; }

void SeekableEFSStream::TakeOldest() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    Slot& slot = m_slots[m_head];
    // The maximum matters after a restart: with 100000 known, dropping a first chunk that ends at
    // 5000 leaves it at 100000.
    m_knownEnd = std::max(m_knownEnd, slot.End());
    slot = Slot();
    m_head = (m_head + 1) % kSlotCount;
    if (--m_count == 0) ResetEvent(m_dataAvailable);
    SetEvent(m_spaceAvailable);
  }
  // After this wait an empty ring means the export is over, so the callers' loops can take a null
  // Oldest as the end.
  WaitForData();
}

size_t SeekableEFSStream::OnSysRead(void* buffer, size_t size) {
  EnsureExport();
  WaitForData();
  const Slot* slot = Oldest();
  if (!slot) {
    m_lasterror = m_exportResult != 0 ? wxSTREAM_READ_ERROR : wxSTREAM_EOF;
    return 0;
  }
  if (m_position < slot->position || m_position >= slot->End()) {
    m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  size_t copied = 0;
  for (;;) {
    // With chunks of 5000 and the position at 4000, a read of 3000 copies 1000 here, then 2000
    // from the next chunk.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - copied, slot->End() - m_position));
    std::memcpy(out + copied, slot->bytes.get() + (m_position - slot->position), n);
    m_position += n;
    copied += n;
    if (m_position < slot->End()) break;  // the request is filled
    TakeOldest();
    slot = Oldest();
    if (!slot) {
      // Bytes already copied count as a good read; the next call finds the ring empty and reports
      // the end or the failure.
      m_lasterror = copied == 0 ? wxSTREAM_EOF : wxSTREAM_NO_ERROR;
      return copied;
    }
    if (copied == size) break;
  }
  m_lasterror = wxSTREAM_NO_ERROR;
  return copied;
}

wxFileOffset SeekableEFSStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  int64_t target = offset;
  if (mode == wxFromCurrent) target = static_cast<int64_t>(m_position) + offset;
  // The known end is 0 until a chunk has been consumed, so a negative offset is refused before
  // that.
  if (mode == wxFromEnd) target = static_cast<int64_t>(m_knownEnd) + offset;
  if (target < 0) return wxInvalidOffset;
  const uint64_t t = static_cast<uint64_t>(target);
  if (t == m_position) return target;

  EnsureExport();
  WaitForData();
  const Slot* slot = Oldest();
  if (slot) {
    if (t >= slot->position && t < slot->End()) {
      m_position = t;
      return target;
    }
    if (t > m_position) {
      // From the first of chunks of 5000, a target of 61234 drops twelve and stops in the one from
      // 60000 to 65000.
      while (slot && !(t >= slot->position && t < slot->End())) {
        TakeOldest();
        slot = Oldest();
      }
      m_position = slot ? t : m_knownEnd;
      return static_cast<wxFileOffset>(m_position);
    }
  } else {
    if (t >= m_knownEnd) {
      m_position = m_knownEnd;
      return static_cast<wxFileOffset>(m_position);
    }
    // After a failed export a seek back is refused instead of running the export again, and the
    // position stays at the known end.
    if (m_exportResult != 0) {
      m_position = m_knownEnd;
      return wxInvalidOffset;
    }
  }
  // Before the chunk being read: the export runs again from its start.
  StopExport();
  Reset();
  // The position is 0 again, so a target of 0 returns at once, without starting the export.
  return OnSysSeek(target, wxFromStart);
}

std::unique_ptr<SeekableEFSStream> OpenSeekableEFSStream(const wxString& path) {
  return std::make_unique<SeekableEFSStream>(new SystemEFSRawContext(path, 0), true);
}
