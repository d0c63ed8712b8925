// The service's pipe thread: its connections are server instances of the
// service's pipe, two of which wait for clients from the start.
#pragma once

#include "common/transport/PipeThread.h"

#include <functional>

class PipeServerConnection;

class PipeServerThread : public PipeThread {
 public:
  // What the service does with a received message, on the pipe thread; it
  // must not block (long work goes to threads of its own). It may keep the
  // connection's key to answer later through PostConnectionMessage.
  using MessageHandler = std::function<void(PipeServerConnection& connection, PipeMessageBase& message)>;

  explicit PipeServerThread(MessageHandler handler = nullptr);
  ~PipeServerThread() override;

  void HandleMessage(PipeServerConnection& connection, PipeMessageBase& message);

 protected:
  void CreateConnection() override;

 private:
  MessageHandler m_handler;
};
