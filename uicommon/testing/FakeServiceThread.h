// The fake service's pipe: server instances of the service's own pipe name
// (in the machine root of PLATFORM_ROOT), each sending the script's snapshot
// to its client first, logging every frame it receives and playing the
// script's replies.
#pragma once

#include "common/transport/AsyncIOObject.h"
#include "common/transport/PipeConnection.h"
#include "common/transport/PipeThread.h"
#include "uicommon/testing/FakeServiceScript.h"

#include <fstream>
#include <string>

class FakeServiceThread : public PipeThread {
 public:
  // Prints kReadyLine to standard output once the first instance waits
  // for its client.
  static constexpr const char* kReadyLine = "fakeservice: ready\n";

  FakeServiceThread(FakeServiceScript script, const std::string& logPath);
  ~FakeServiceThread() override;

  const FakeServiceScript& GetScript() const { return m_script; }
  // On the pipe thread: one JSON line, written through at once so a test
  // reads it while the fake still runs.
  void Log(const PipeMessageBase& message);
  void Answer(PipeConnection& asker, const PipeMessageBase& message);

 protected:
  void CreateConnection() override;

 private:
  FakeServiceScript m_script;
  std::ofstream m_log;
};

class FakeServiceConnection : public PipeConnection {
 public:
  explicit FakeServiceConnection(FakeServiceThread& thread);
  ~FakeServiceConnection() override;

  // Creates one instance and waits for a client on it; false when the
  // instance can't be made (the connection is given up).
  bool Listen();
  void Open() override { Listen(); }
  void Send(const PipeMessageBase& message) override;
  void OnMessage(PipeMessageBase& message) override;

 private:
  void OnConnected(DWORD error);

  FakeServiceThread& m_service;
  AsyncIOObjectNamedPipe* m_pipe;
  bool m_connected = false;
};
