#include "common/transport/PipeConnection.h"

#include "common/foundation/OemResources.h"
#include "common/transport/AsyncIOEngine.h"
#include "common/transport/PipeThread.h"
#include "common/transport/TransportLogTexts.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/system.h"

#include <wx/log.h>

#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr const char* kPipeNameFormat = "\\\\.\\pipe\\%sbackup";

std::atomic<uint64_t> g_nextSerial{1};

}  // namespace

// --- PipeConnection -------------------------------------------------------

PipeConnection::PipeConnection(PipeThread& thread)
    : m_serial(g_nextSerial.fetch_add(1)), m_thread(thread), m_writeBuffer(1024), m_frame(1024) {
  m_thread.AddConnection(this);
  m_readBuffer.reset(new (std::nothrow) uint8_t[kReadBufferSize]);
  if (!m_readBuffer) wxLogError(transport_text::kBufferAllocationFailed);
}

PipeConnection::~PipeConnection() {
  m_thread.RemoveConnection(this);
  m_io.reset();
}

long PipeConnection::AddRef() { return ++m_count; }

long PipeConnection::Release() {
  const long count = --m_count;
  if (count == 0) delete this;
  return count;
}

PipeConnectionKey PipeConnection::GetKey() { return PipeConnectionKey{this, m_serial}; }

void PipeConnection::SetIOObject(std::unique_ptr<AsyncIOObjectHandle> object) { m_io = std::move(object); }

void PipeConnection::ReleaseOwnReference() {
  if (m_ownReferenceGone) return;
  m_ownReferenceGone = true;
  Release();
}

void PipeConnection::PassOnReference(void (PipeConnection::*next)()) {
  if (m_ownReferenceGone) {
    Release();
    return;
  }
  m_thread.GetEngine().InvokeCallback([this, next] { (this->*next)(); });
}

void PipeConnection::EndWithOperation() {
  ReleaseOwnReference();
  Release();
}

void PipeConnection::Close() {
  // Hold the connection while its parts go: the own reference may be the
  // last one.
  AddRef();
  m_outgoing.clear();
  if (m_io) m_io->Close();
  ReleaseOwnReference();
  Release();
}

void PipeConnection::Start() {
  m_flags = 0;
  ScheduleWrite();
  ScheduleRead();
}

void PipeConnection::ScheduleRead() {
  AddRef();
  m_thread.GetEngine().InvokeCallback([this] { ReadNext(); });
}

void PipeConnection::ScheduleWrite() {
  AddRef();
  m_thread.GetEngine().InvokeCallback([this] { WriteNext(); });
}

// --- Reading ---------------------------------------------------------------

void PipeConnection::ReadNext() {
  // The reference this step was scheduled with travels with the read.
  SetFlags(kReadInFlight);
  m_io->Read(m_readBuffer.get() + m_readLength, 0, static_cast<DWORD>(kReadBufferSize - m_readLength),
             [this](DWORD bytes, DWORD error) { OnRead(bytes, error); });
}

void PipeConnection::OnRead(DWORD bytes, DWORD error) {
  ClearFlags(kReadInFlight);
  if (m_ownReferenceGone) {
    Release();
    return;
  }
  if (error == ERROR_SUCCESS && bytes > 0) {
    m_readLength += bytes;
    // The read's reference keeps the connection while its messages are
    // handled, and goes on with the next read.
    if (!TakeFrames()) return EndWithOperation();
    return PassOnReference(&PipeConnection::ReadNext);
  }
  const bool ended = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
                     (error == ERROR_SUCCESS && bytes == 0);
  if (!m_thread.IsShuttingDown()) {
    if (ended) {
      // The end of the pipe between frames is the ordinary end; inside one
      // it is a broken frame.
      if (m_readLength > 0) {
        std::unique_ptr<PipeMessageBase> message;
        wxLogError(GetPipeFrameErrorText(ReadPipeMessageFrame(m_readBuffer.get(), m_readLength, message)));
      }
    } else {
      wxLogError(transport_text::kPipeReadFailed, static_cast<int>(error));
    }
  }
  EndWithOperation();
}

bool PipeConnection::TakeFrames() {
  size_t offset = 0;
  bool intact = true;
  while (offset < m_readLength && !m_ownReferenceGone) {
    std::unique_ptr<PipeMessageBase> message;
    size_t frameLength = 0;
    const PipeFrameResult result =
        ReadPipeMessageFrame(m_readBuffer.get() + offset, m_readLength - offset, message, &frameLength);
    if (result == PipeFrameResult::kBodyTooLong) {
      if (!m_thread.IsShuttingDown()) wxLogError(GetPipeFrameErrorText(result));
      intact = false;
      break;
    }
    // The rest of this frame is still on its way.
    if (result != PipeFrameResult::kFrameRead) break;
    offset += frameLength;
    // A frame that forms no message is dropped; the connection goes on.
    if (message) OnMessage(*message);
  }
  if (offset > 0) {
    std::memmove(m_readBuffer.get(), m_readBuffer.get() + offset, m_readLength - offset);
    m_readLength -= offset;
  }
  return intact;
}

// --- Writing ---------------------------------------------------------------

void PipeConnection::QueueForWriting(const PipeMessageBase& message) {
  if (m_ownReferenceGone || m_writesEnded) return;
  if (m_outgoing.size() >= kMaxQueuedMessages) {
    const uint64_t stalledMs = (m_flags & kWriteInFlight) ? GetTickCount64() - m_writeStartedMs : 0;
    if (stalledMs >= kStalledWriteMs || m_outgoing.size() >= kHardQueueLimit) {
      wxLogWarning(transport_text::kClientNotReading, static_cast<unsigned>(stalledMs),
                   static_cast<unsigned>(m_outgoing.size()));
      Close();
      return;
    }
  }
  m_outgoing.push_back(message.Clone());
  AddRef();
  WriteNext();
}

void PipeConnection::WriteNext() {
  if (Release() == 0) return;
  if ((m_flags & kWriteInFlight) || m_outgoing.empty() || m_ownReferenceGone || m_writesEnded || !m_io) return;
  // Every waiting frame, in order, up to the batch size: the peer reads a
  // byte stream, so one write of many frames reads as those frames.
  m_writeBuffer.SetDataLen(0);
  while (!m_outgoing.empty() && m_writeBuffer.GetDataLen() < kWriteBatchBytes) {
    m_outgoing.front()->Serialize(m_frame);
    m_writeBuffer.AppendData(m_frame.GetData(), m_frame.GetDataLen());
    m_outgoing.pop_front();
  }
  AddRef();
  SetFlags(kWriteInFlight);
  m_writeStartedMs = GetTickCount64();
  m_io->Write(m_writeBuffer.GetData(), 0, static_cast<DWORD>(m_writeBuffer.GetDataLen()),
              [this](DWORD bytes, DWORD error) { OnWriteComplete(bytes, error); });
}

void PipeConnection::OnWriteComplete(DWORD /*bytes*/, DWORD error) {
  ClearFlags(kWriteInFlight);
  if (error != ERROR_SUCCESS) {
    // A peer that closed its end is the ordinary end, not a failure.
    const bool peerGone = error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA;
    if (!m_ownReferenceGone && !m_thread.IsShuttingDown() && !peerGone)
      wxLogError(transport_text::kPipeWriteFailed, static_cast<int>(error));
    if (peerGone && !m_ownReferenceGone) {
      // The peer has closed its end, but what it wrote before closing may
      // still wait unread (a command that writes its message and goes):
      // nothing more is written, and the reads take what is there and end
      // the connection at the pipe's end.
      m_writesEnded = true;
      m_outgoing.clear();
      Release();
      return;
    }
    return EndWithOperation();
  }
  if (m_outgoing.empty()) OnWritesDone();
  PassOnReference(&PipeConnection::WriteNext);
}

// --- PipeClientConnection ---------------------------------------------------

PipeClientConnection::PipeClientConnection(PipeThread& thread) : PipeConnection(thread) {
  SetIOObject(std::make_unique<AsyncIOObjectFile>());
  AddRef();
}

PipeClientConnection::~PipeClientConnection() { GetThread().GetEngine().CancelTimers(this); }

wxString PipeClientConnection::GetPipeName() { return wxString::Format(kPipeNameFormat, GetOemCodeName()); }

void PipeClientConnection::Open() {
  // The reference of this attempt.
  if (Release() == 0) return;
  if (IsClosing()) return;
  const wxString name = GetPipeName();
  if (GetIOObject()->OpenFile(name.wc_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0)) {
    Start();
    return;
  }
  // No service yet, every instance busy, or access denied: try again,
  // quietly, for as long as this connection lives.
  AddRef();
  GetThread().GetEngine().AddTimer(kRetryMs, [this] { Open(); }, this);
}

void PipeClientConnection::Send(const PipeMessageBase& message) {
  if (!GetIOObject()->IsOpen()) return;
  QueueForWriting(message);
}

void PipeClientConnection::OnMessage(PipeMessageBase& /*message*/) {}
