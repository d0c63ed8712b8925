// One end of one pipe instance: reads frames, builds messages and hands
// them to its owner (OnMessage), and writes its queued messages in order.
//
// A connection is reference counted and lives on the heap. Its own
// reference, from construction, stands for the connection being alive;
// every read or write in flight and every scheduled step holds one more.
// The first fatal read or write error (or Close) gives up the own
// reference, once: the connection records that it did, so the pipe
// thread's shutdown never gives it up a second time. The connection is
// destroyed when the last operation in flight has completed, so never while
// one is outstanding.
//
// Everything but the count runs on the pipe thread, the engine's only
// worker; other threads hold connection pointers only as keys
// (PostConnectionMessage) and take no reference.
//
// The pipe is a byte stream: a frame may arrive in pieces, and several
// frames may come in one read. Reads fill a buffer and every whole frame in
// it is taken; a frame cut off by the end of the pipe is a broken one and
// logged as such. Writes carry every frame waiting in the queue (up to
// kWriteBatchBytes) in one operation, in queue order.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "common/transport/AsyncIOObject.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeThread.h"

#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>


class PipeConnection {
 public:
  // The flags of the connection's state.
  static constexpr uint32_t kWaitingForClient = 1;  // a server instance waits for its client
  static constexpr uint32_t kWriteInFlight = 2;
  static constexpr uint32_t kReadInFlight = 4;

  // The room for received bytes: whole frames (12 + at most 4096 bytes)
  // and the start of the next.
  static constexpr size_t kReadBufferSize = 16384;
  // What one write carries at most, unless one frame alone is larger.
  static constexpr size_t kWriteBatchBytes = 65536;
  // A client whose queue holds this many messages while its last write has
  // not completed for kStalledWriteMs has stopped reading, and is dropped,
  // so a stalled client can't make the process grow without end. A client
  // that reads, only slower than a burst comes, may fall further behind, up
  // to kHardQueueLimit.
  static constexpr size_t kMaxQueuedMessages = 16384;
  static constexpr uint64_t kStalledWriteMs = 2000;
  static constexpr size_t kHardQueueLimit = 8 * kMaxQueuedMessages;

  explicit PipeConnection(PipeThread& thread);
  virtual ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Atomic, from any thread; Release deletes the connection at 0. Both
  // return the new count.
  long AddRef();
  long Release();

  // Opens or creates this end of the pipe.
  virtual void Open() = 0;
  // Queues a copy of the message for writing; the caller keeps its own.
  virtual void Send(const PipeMessageBase& message) = 0;
  // Begins reading frames and writing queued messages.
  virtual void Start();
  // A received message, freed when this returns (a handler that keeps data
  // copies it or clones the message).
  virtual void OnMessage(PipeMessageBase& message) = 0;

  // Ends the connection from this side: the own reference goes, queued
  // messages are dropped and the handle is closed, so what is outstanding
  // completes and lets go of its references.
  void Close();

  // False when the read buffer could not be made; such a connection must
  // be given up with Close and not used.
  bool IsUsable() const { return m_readBuffer != nullptr; }
  // True once the own reference is gone.
  bool IsClosing() const { return m_ownReferenceGone; }
  uint32_t GetFlags() const { return m_flags; }
  size_t GetQueuedMessageCount() const { return m_outgoing.size(); }
  PipeThread& GetThread() const { return m_thread; }
  // Unique among the connections of the process's life.
  uint64_t GetSerial() const { return m_serial; }
  PipeConnectionKey GetKey();

 protected:
  // The subclass's overlapped-I/O object (a client's file or a server's
  // pipe instance), owned by the connection.
  void SetIOObject(std::unique_ptr<AsyncIOObjectHandle> object);
  AsyncIOObjectHandle* GetIOObject() const { return m_io.get(); }
  void SetFlags(uint32_t flags) { m_flags |= flags; }
  void ClearFlags(uint32_t flags) { m_flags &= ~flags; }

  // What Send does once the pipe is open: a clone of the message goes into
  // the queue and the next write starts. A connection that is closing
  // drops it; one whose client lets the queue grow past its bound is
  // dropped with a warning.
  void QueueForWriting(const PipeMessageBase& message);
  // Gives up the own reference, once.
  void ReleaseOwnReference();
  // A write completed and nothing more waits to be written: every message
  // queued so far is in the pipe. On the pipe thread.
  virtual void OnWritesDone() {}

 private:
  // Each step below is scheduled with a reference of its own.
  void ReadNext();
  void OnRead(DWORD bytes, DWORD error);
  // Takes every whole frame off the read buffer; false when the connection
  // must end.
  [[nodiscard]] bool TakeFrames();
  void WriteNext();
  void OnWriteComplete(DWORD bytes, DWORD error);
  void ScheduleRead();
  void ScheduleWrite();
  // The reference of an operation that finished well goes on with the
  // next step, unless the connection is closing; then it goes.
  void PassOnReference(void (PipeConnection::*next)());
  // A fatal end: the own reference goes, and the operation's.
  void EndWithOperation();

  std::atomic<long> m_count{1};
  const uint64_t m_serial;
  bool m_ownReferenceGone = false;
  bool m_writesEnded = false;  // the peer is gone: its last messages are still read
  PipeThread& m_thread;
  std::unique_ptr<uint8_t[]> m_readBuffer;
  size_t m_readLength = 0;  // bytes received and not yet taken
  MemoryBuffer m_writeBuffer;
  MemoryBuffer m_frame;
  uint32_t m_flags = 0;
  uint64_t m_writeStartedMs = 0;  // GetTickCount64 when the write in flight began
  std::deque<std::unique_ptr<PipeMessageBase>> m_outgoing;
  std::unique_ptr<AsyncIOObjectHandle> m_io;
};

// The client end: keeps trying to open the service's pipe,
// "\\.\pipe\<product prefix>backup", every 250 ms until it succeeds, for as
// long as it lives. A connection that has ended is not reopened: a client
// that wants to reconnect creates a new connection object.
class PipeClientConnection : public PipeConnection {
 public:
  static constexpr DWORD kRetryMs = 250;

  // Holds one more reference, which the first Open consumes; the creator
  // calls Open exactly once.
  explicit PipeClientConnection(PipeThread& thread);
  ~PipeClientConnection() override;

  void Open() override;
  // Does nothing while the pipe is not open yet: the caller keeps its
  // message.
  void Send(const PipeMessageBase& message) override;
  // Received messages are ignored; clients that expect answers override
  // this.
  void OnMessage(PipeMessageBase& message) override;

  // The pipe's name, formed with the product prefix.
  static wxString GetPipeName();
};
