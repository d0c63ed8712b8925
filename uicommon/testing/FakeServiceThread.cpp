/*
 * Serves the pipe with one connection object per client. When a client arrives, OnConnected has
 * the next instance made, then sends this client the snapshot; after that each received frame is
 * logged and answered from the script. The connections use the thread's script and log by
 * reference, so the thread has to outlive them.
 */
#include "uicommon/testing/FakeServiceThread.h"

#include "common/transport/PipeMessageCodes.h"
#include "platform/errors.h"
#include "platform/pipes.h"

#include <cstdio>
#include <memory>

FakeServiceThread::FakeServiceThread(FakeServiceScript script, const std::string& logPath)
    : m_script(std::move(script)), m_log(logPath, std::ios::app) {}

FakeServiceThread::~FakeServiceThread() { Shutdown(); }

void FakeServiceThread::CreateConnection() {
  auto* first = new FakeServiceConnection(*this);
  if (!first->Listen()) return;
  std::fputs(kReadyLine, stdout);
  // Standard output into a pipe is buffered, so without the flush a waiting test might not see the
  // line.
  std::fflush(stdout);
}

void FakeServiceThread::Log(const PipeMessageBase& message) {
  m_log << DescribeFrameAsJson(message) << std::endl;
}

void FakeServiceThread::Answer(PipeConnection& asker, const PipeMessageBase& message) {
  const int32_t code = WireCodeOf(message);
  for (const FakeServiceReply& reply : m_script.GetReplies()) {
    if (reply.incomingCode != code) continue;
    for (int i = 0; i < reply.count; ++i) {
      // Made anew for each copy, as the broadcast queue takes its message over.
      std::unique_ptr<PipeMessageBase> answer = m_script.MakeReply(reply);
      if (reply.broadcast) {
        PushBroadcastMessage(GetBroadcastQueue(), std::move(answer));
      } else {
        asker.Send(*answer);
      }
    }
  }
}

FakeServiceConnection::FakeServiceConnection(FakeServiceThread& thread) : PipeConnection(thread), m_service(thread) {
  auto pipe = std::make_unique<AsyncIOObjectNamedPipe>();
  // Taken before the move, which leaves `pipe` null.
  m_pipe = pipe.get();
  SetIOObject(std::move(pipe));
}

FakeServiceConnection::~FakeServiceConnection() {
  if (m_pipe->IsOpen()) DisconnectNamedPipe(m_pipe->GetHandle());
}

bool FakeServiceConnection::Listen() {
  const wxString name = PipeClientConnection::GetPipeName();
  if (!IsUsable() || GetThread().IsShuttingDown() || !m_pipe->Create(name.wc_str(), PIPE_ACCESS_DUPLEX)) {
    std::fprintf(stderr, "fakeservice: no pipe instance (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    ReleaseOwnReference();
    return false;
  }
  // This reference covers the pending connect; OnConnected releases it.
  AddRef();
  SetFlags(kWaitingForClient);
  m_pipe->Connect([this](DWORD error) { OnConnected(error); });
  return true;
}

void FakeServiceConnection::OnConnected(DWORD error) {
  ClearFlags(kWaitingForClient);
  const bool connected = error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED;
  if (connected && !GetThread().IsShuttingDown()) {
    // The next client's instance, through the engine, as the service does.
    auto* next = new FakeServiceConnection(m_service);
    GetThread().GetEngine().InvokeCallback([next] { next->Listen(); });
  }
  // At zero nothing holds the connection any more, so no member may be touched after it.
  if (Release() == 0) return;
  if (!connected) {
    ReleaseOwnReference();
    return;
  }
  // Set before the snapshot goes out, as Send drops messages until then.
  m_connected = true;
  // Holds the connection through Start and Send, in case a reference is released within them.
  AddRef();
  Start();
  Send(*m_service.GetScript().MakeSnapshot());
  Release();
}

void FakeServiceConnection::Send(const PipeMessageBase& message) {
  if (!m_connected || !m_pipe->IsOpen()) return;
  QueueForWriting(message);
}

void FakeServiceConnection::OnMessage(PipeMessageBase& message) {
  // Logged before it is answered, so a test that sees the reply finds the frame in the log.
  m_service.Log(message);
  m_service.Answer(*this, message);
}
