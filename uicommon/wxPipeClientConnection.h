// The UI's connection to the service: opened, it tells the windows that the
// service is there; every message of interest it receives becomes a
// framework event for the top window and the listeners; when it ends it
// tells them the service has gone and, unless the program is exiting, a new
// connection of this class takes its place and waits for the service.
//
// Everything here runs on the pipe thread, but the destructor, which also
// runs on the UI thread when the thread object is deleted at exit (the
// program has set UiShuttingDown by then).
#pragma once

#include "common/transport/PipeConnection.h"

#include <wx/event.h>

class wxPipeClientThread;

class wxPipeClientConnection : public PipeClientConnection {
 public:
  // `reconnect`: the destructor opens a replacement of this class. A
  // subclass that must be replaced by one of its own class passes false
  // and opens its replacement only after this destructor has posted the
  // disconnected event, so no window sees a connected event before the
  // disconnected one it follows.
  wxPipeClientConnection(wxPipeClientThread& thread, bool reconnect);
  ~wxPipeClientConnection() override;

  // The pipe is open: the connected event, then reading and writing.
  void Start() override;
  // A message of a class the windows handle becomes one event; the others
  // are dropped.
  void OnMessage(PipeMessageBase& message) override;

 protected:
  // A queued copy to the top window, when there is one, and unless the
  // program is exiting, to the listeners.
  void PostEvent(wxEvent& event);
  wxPipeClientThread& GetClientThread() const { return m_clientThread; }

 private:
  wxPipeClientThread& m_clientThread;
  const bool m_reconnect;
};
