#include "backup/service/PipeServerThread.h"

#include "backup/service/PipeServerConnection.h"

#include <utility>

PipeServerThread::PipeServerThread(MessageHandler handler) : m_handler(std::move(handler)) {}

// The worker must be gone before this class's parts are: its connections
// call the handler.
PipeServerThread::~PipeServerThread() { Shutdown(); }

void PipeServerThread::HandleMessage(PipeServerConnection& connection, PipeMessageBase& message) {
  if (m_handler) m_handler(connection, message);
}

void PipeServerThread::CreateConnection() {
  // Two instances wait from the start; each that gets its client has
  // another one wait before it serves.
  for (int i = 0; i < 2; ++i) {
    auto* connection = new PipeServerConnection(*this);
    connection->Open();
  }
}
