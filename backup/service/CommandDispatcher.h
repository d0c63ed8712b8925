// What the service does with each message a client sends over the pipe. It
// runs on the pipe thread and does no long work there: it changes a
// setting, starts a thread, or hands a stop to the run control's own thread
// (RunOffPipeThread), so every client keeps being served while a run winds
// down.
//
// Who asks comes from the pipe's peer credentials (the connection is
// impersonated). Status, "backup now", stops, the throttle and bandwidth
// values and restores are open to every local user (command 51 records
// its client, and the requests it starts run with no more rights than that
// client's: RestoresThread.h). Account, credential,
// encryption, key-extraction, web-link, data-seed, system-state restore and
// machine-replacement requests need an administrator (uid 0 or a member of
// the administrators group); an ordinary user's request is refused with a
// warning and, where the request has an answer, with service_result::kResultNeedsAdministrator.
#pragma once

#include <functional>

class PipeMessageBase;
class PipeServerConnection;

class CommandDispatcher {
 public:
  // `runRestores` starts the restores thread when there is none (the
  // application's, under its lock).
  explicit CommandDispatcher(std::function<void()> runRestores);

  void OnMessage(PipeServerConnection& connection, PipeMessageBase& message);

 private:
  void OnFirstMessage(PipeServerConnection& connection, const PipeMessageBase& message);

  std::function<void()> m_runRestores;
};
