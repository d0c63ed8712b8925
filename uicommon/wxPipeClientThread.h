// The UI end of the service's pipe: a pipe thread that keeps one client
// connection to the service open, and the listeners that receive, besides
// the application's top window, the events its connections post.
//
// There is one per process. Windows that need pipe events register their
// event handler with AddListener and unregister it with RemoveListener, at
// the latest from their destructor; a window that may outlive the thread
// asks GetInstance first.
#pragma once

#include "common/transport/PipeThread.h"

#include <wx/event.h>

#include <atomic>
#include <mutex>
#include <set>

class wxPipeClientThread : public PipeThread {
 public:
  // Becomes the process's current pipe client thread; the application
  // then creates and runs it.
  wxPipeClientThread();
  // Ends the connections while the listener set still exists (a closing
  // connection may post to it), then stops being the current thread.
  ~wxPipeClientThread() override;

  // A handler is in the set once however often it is added; removing one
  // that is not there changes nothing.
  void AddListener(wxEvtHandler* handler);
  // Once this returns the handler receives no further event from the pipe
  // client.
  void RemoveListener(wxEvtHandler* handler);
  // On the pipe thread: a queued copy of the event to every listener.
  void PostEventToListeners(wxEvent& event);

  // The current pipe client thread, or null.
  static wxPipeClientThread* GetInstance();

  // Whether a connection to the service is open: set before its connected
  // event is posted and cleared before its disconnected one, so a window
  // that registers later starts from the state the events would have told
  // it.
  bool IsServiceConnected() const { return m_serviceConnected.load(); }
  void SetServiceConnected(bool connected) { m_serviceConnected.store(connected); }

 protected:
  // A reconnecting wxPipeClientConnection, opened.
  void CreateConnection() override;

 private:
  // Held while posting too, so that RemoveListener waits for a post to a
  // handler it removes. Taken before the framework's queue locks, which
  // AddPendingEvent takes inside.
  std::mutex m_listenerLock;
  std::set<wxEvtHandler*> m_listeners;
  std::atomic<bool> m_serviceConnected{false};
};
