/*
 * Turns the life and traffic of one service connection into events for the UI. Start and the
 * destructor report the connection's two ends, and OnMessage translates what arrives between them;
 * all three hand their event to PostEvent, which queues it for the handlers. The destructor also
 * carries on the chain: a reconnecting connection opens its successor as its last act, after its
 * own disconnected event is queued.
 */
#include "uicommon/wxPipeClientConnection.h"

#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"
#include "common/transport/LoginTokenResultPipeMessage.h"
#include "common/transport/StatePipeMessage.h"
#include "common/transport/UpdatePipeMessage.h"
#include "uicommon/PipeEvents.h"
#include "uicommon/UiShuttingDown.h"
#include "uicommon/wxPipeClientThread.h"

#include <wx/app.h>
#include <wx/window.h>

#include <memory>

namespace {

// The window id of every event the pipe client posts.
constexpr int kEventId = 0;

template <typename M>
std::unique_ptr<M> CloneAs(const PipeMessageBase& message) {
  // The cast is unchecked, so M must be the class that the message's class id names. The clone
  // changes owner from the base pointer to the typed one without a second copy.
  return std::unique_ptr<M>(static_cast<M*>(message.Clone().release()));
}

}  // namespace

wxPipeClientConnection::wxPipeClientConnection(wxPipeClientThread& thread, bool reconnect)
    : PipeClientConnection(thread), m_clientThread(thread), m_reconnect(reconnect) {}

wxPipeClientConnection::~wxPipeClientConnection() {
  m_clientThread.SetServiceConnected(false);
  wxServiceConnectionEvent event(wxServiceConnectionEvent::kDisconnected);
  PostEvent(event);
  // A thread that is shutting down ends every connection: a replacement
  // made then would outlive its engine.
  if (!m_reconnect || UiShuttingDown || m_clientThread.IsShuttingDown()) return;
  // Passing true makes the successor reconnect in its turn, so one broken pipe after another is
  // replaced.
  auto* next = new wxPipeClientConnection(m_clientThread, true);
  next->Open();
}

void wxPipeClientConnection::Start() {
  m_clientThread.SetServiceConnected(true);
  wxServiceConnectionEvent event(wxServiceConnectionEvent::kConnected);
  PostEvent(event);
  // Reading begins last, so no message event can be queued ahead of the connected event.
  PipeConnection::Start();
}

void wxPipeClientConnection::PostEvent(wxEvent& event) {
  wxApp* app = wxTheApp;
  wxWindow* top = app ? app->GetTopWindow() : nullptr;
  // AddPendingEvent queues a clone, so callers may pass an event on their own stack; handlers run
  // later, when the UI thread works through its queue.
  if (top) top->GetEventHandler()->AddPendingEvent(event);
  if (!UiShuttingDown) m_clientThread.PostEventToListeners(event);
}

void wxPipeClientConnection::OnMessage(PipeMessageBase& message) {
  // By the class in memory, not the frame's type code: several codes make
  // the same class.
  switch (message.GetClassId()) {
    case PipeClassId::kPipeMessage: {
      // The event gets its own clone because it is handled after this call, when the caller's
      // message may be gone.
      wxPipeMessageEvent event(CloneAs<PipeMessage>(message), kEventId);
      PostEvent(event);
      break;
    }
    case PipeClassId::kUpdate: {
      wxUpdatePipeMessageEvent event(CloneAs<UpdatePipeMessage>(message), kEventId);
      PostEvent(event);
      break;
    }
    case PipeClassId::kLoginResult: {
      const auto& result = static_cast<const LoginResultPipeMessage&>(message);
      wxLoginResultEvent event(result.GetResult(), result.GetQuota(), result.GetQuotaUsed(),
                               result.GetEncryptionType(), result.GetKeys(), result.GetDownloadedKey());
      PostEvent(event);
      break;
    }
    case PipeClassId::kLoginTokenResult: {
      const auto& result = static_cast<const LoginTokenResultPipeMessage&>(message);
      wxLoginTokenResultEvent event(result.GetResult(), result.GetLink());
      PostEvent(event);
      break;
    }
    case PipeClassId::kState: {
      wxStatePipeMessageEvent event(CloneAs<StatePipeMessage>(message), kEventId);
      PostEvent(event);
      break;
    }
    case PipeClassId::kGetMachinesResult: {
      wxGetMachinesResultEvent event(static_cast<const GetMachinesResultPipeMessage&>(message));
      PostEvent(event);
      break;
    }
    default:
      // The requests the UI itself sends, and classes no window handles.
      break;
  }
}
