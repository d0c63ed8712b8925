/*
 * Registers the process's current pipe client thread in an atomic pointer and fans events out to a
 * mutex-guarded set of listeners, which the connections reach through PostEventToListeners.
 */
#include "uicommon/wxPipeClientThread.h"

#include "uicommon/wxPipeClientConnection.h"

#include <atomic>

namespace {

std::atomic<wxPipeClientThread*> g_currentThread{nullptr};

}  // namespace

wxPipeClientThread::wxPipeClientThread() { g_currentThread = this; }

wxPipeClientThread::~wxPipeClientThread() {
  Shutdown();
  wxPipeClientThread* self = this;
  // Clears the pointer only if it still names this object: if B was constructed after A,
  // destroying A leaves B current. A failed exchange overwrites its first argument, hence the
  // local copy.
  g_currentThread.compare_exchange_strong(self, nullptr);
}

wxPipeClientThread* wxPipeClientThread::GetInstance() { return g_currentThread; }

void wxPipeClientThread::CreateConnection() {
  auto* connection = new wxPipeClientConnection(*this, true);
  connection->Open();
}

void wxPipeClientThread::AddListener(wxEvtHandler* handler) {
  std::lock_guard<std::mutex> lock(m_listenerLock);
  m_listeners.insert(handler);
}

void wxPipeClientThread::RemoveListener(wxEvtHandler* handler) {
  std::lock_guard<std::mutex> lock(m_listenerLock);
  m_listeners.erase(handler);
}

void wxPipeClientThread::PostEventToListeners(wxEvent& event) {
  std::lock_guard<std::mutex> lock(m_listenerLock);
  for (wxEvtHandler* handler : m_listeners) handler->AddPendingEvent(event);
}
