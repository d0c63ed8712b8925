#include "backup/service/PipeServerConnection.h"

#include "backup/service/PipeServerThread.h"
#include "backup/service/ServiceLogTexts.h"
#include "common/foundation/SystemErrorLog.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/pipes.h"
#include "platform/security.h"

#include <wx/log.h>

#include <memory>

namespace {

// The instance's open mode: both directions, and the right to change its
// access list (AllowUsersPipeWrite).
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | WRITE_DAC;

// After a failed wait for a client, the next instance waits this long
// first, so an instance that fails at once again and again can't spin.
constexpr DWORD kRetryAfterFailureMs = 1000;

}  // namespace

void AllowUsersPipeWrite(HANDLE pipe) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return;
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size)) {
    wxLogError(service_text::kNoUsersSid);
    LocalFree(descriptor);
    return;
  }
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
  PACL merged = nullptr;
  if (SetEntriesInAclW(1, &entry, dacl, &merged) == ERROR_SUCCESS) {
    SetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged, nullptr);
  }
  LocalFree(merged);
  LocalFree(descriptor);
}

PipeServerConnection::PipeServerConnection(PipeServerThread& thread) : PipeConnection(thread), m_server(thread) {
  auto pipe = std::make_unique<AsyncIOObjectNamedPipe>();
  m_pipe = pipe.get();
  SetIOObject(std::move(pipe));
}

PipeServerConnection::~PipeServerConnection() {
  if (m_pipe->IsOpen()) DisconnectNamedPipe(m_pipe->GetHandle());
}

HANDLE PipeServerConnection::GetPipeHandle() const { return m_pipe->GetHandle(); }

void PipeServerConnection::Open() {
  if (!IsUsable() || GetThread().IsShuttingDown()) {
    ReleaseOwnReference();
    return;
  }
  const wxString name = PipeClientConnection::GetPipeName();
  if (!m_pipe->Create(name.wc_str(), kOpenMode)) {
    LogSystemError(GetLastError(), service_text::kPipeCreateFailed);
    ReleaseOwnReference();
    return;
  }
  AllowUsersPipeWrite(m_pipe->GetHandle());
  AddRef();
  SetFlags(kWaitingForClient);
  m_pipe->Connect([this](DWORD error) { OnConnected(error); });
}

void PipeServerConnection::OpenNextInstance(DWORD delayMs) {
  if (GetThread().IsShuttingDown()) return;
  auto* next = new PipeServerConnection(m_server);
  // Through the engine: a client that came before the connect completes
  // the next instance's wait at once, and a burst of such clients must not
  // nest one wait inside the other without end.
  if (delayMs == 0) {
    GetThread().GetEngine().InvokeCallback([next] { next->Open(); });
  } else {
    GetThread().GetEngine().AddTimer(delayMs, [next] { next->Open(); });
  }
}

void PipeServerConnection::OnConnected(DWORD error) {
  const bool connected = error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED;
  OpenNextInstance(connected ? 0 : kRetryAfterFailureMs);
  ClearFlags(kWaitingForClient);
  if (Release() == 0) return;
  if (!connected) {
    if (!GetThread().IsShuttingDown()) wxLogError(service_text::kPipeConnectFailed, static_cast<int>(error));
    ReleaseOwnReference();
    return;
  }
  // A client that has already gone ends the connection inside Start, and
  // that may take its last reference: this one keeps it alive until the
  // snapshot has been handed over (a closing connection drops it).
  AddRef();
  Start();
  std::unique_ptr<StatePipeMessage> snapshot = GetThread().GetBroadcastQueue().GetSnapshotMessage();
  Send(*snapshot);
  Release();
}

void PipeServerConnection::Send(const PipeMessageBase& message) {
  if ((GetFlags() & kWaitingForClient) || !m_pipe->IsOpen()) return;
  QueueForWriting(message);
}

void PipeServerConnection::OnMessage(PipeMessageBase& message) { m_server.HandleMessage(*this, message); }
