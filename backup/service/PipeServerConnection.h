// The service's end of one client's pipe instance.
//
// A connection waits for its client from Open on (Send does nothing
// meanwhile). When its client comes it first has a new instance wait for
// the next client, then starts reading and writing and sends the state
// snapshot, so the first message every client receives is the service's
// whole state, followed by every broadcast taken after it. Received
// messages go to the server thread's handler.
#pragma once

#include "common/transport/AsyncIOObject.h"
#include "common/transport/PipeConnection.h"

#include <wx/string.h>

#include <vector>

class PipeServerThread;

class PipeServerConnection : public PipeConnection {
 public:
  explicit PipeServerConnection(PipeServerThread& thread);
  // Disconnects the instance when its handle is still open.
  ~PipeServerConnection() override;

  // Creates one instance, opens it to the local users and waits for a
  // client on it. When the instance can't be made the connection is given
  // up (deleted).
  void Open() override;
  // Queues a copy once the client has connected; nothing before.
  void Send(const PipeMessageBase& message) override;
  void OnMessage(PipeMessageBase& message) override;

  // The wait for a client completed.
  void OnConnected(DWORD error);

  // The instance's handle, for the client's identity
  // (ImpersonateNamedPipeClient, GetNamedPipeClientProcessId).
  HANDLE GetPipeHandle() const;

  // Set by the command handling on a client's first message.
  bool HasSeenFirstMessage() const { return m_firstMessageSeen; }
  void SetFirstMessageSeen() { m_firstMessageSeen = true; }
  // The client's preferred user-interface languages, as the command
  // handling read them from its profile.
  const std::vector<wxString>& GetPreferredLanguages() const { return m_languages; }
  void SetPreferredLanguages(std::vector<wxString> languages) { m_languages = std::move(languages); }

 private:
  // Has one more instance wait for the next client.
  void OpenNextInstance(DWORD delayMs);

  PipeServerThread& m_server;
  AsyncIOObjectNamedPipe* m_pipe;
  bool m_firstMessageSeen = false;
  std::vector<wxString> m_languages;
};

// Adds an entry for BUILTIN\Users with read and write access to the pipe
// instance's access list, so the programs of ordinary users can reach the
// service. Failures other than a missing Users SID are not reported.
void AllowUsersPipeWrite(HANDLE pipe);
