// The reliability tests' pipe clients: recording clients of the service's
// pipe (as testing_support::PipeClientThread makes them) that also hand each
// message to a RunWatch on the pipe thread as it arrives, so that a kill
// timed by the run's progress comes at the message itself.
#pragma once

#include "backup/reliability/testing/RunWatch.h"
#include "common/testing/PipeClients.h"
#include "common/transport/PipeThread.h"

#include <memory>

namespace reliability_testing {

class WatchedPipeClient : public testing_support::RecordingPipeClient {
 public:
  WatchedPipeClient(PipeThread& thread, testing_support::PipeRecorder& recorder, int slot, RunWatch& watch)
      : RecordingPipeClient(thread, recorder, slot, false), m_watch(watch) {}
  void OnMessage(PipeMessageBase& message) override {
    m_watch.OnPipeMessage(message);
    RecordingPipeClient::OnMessage(message);
  }

 private:
  RunWatch& m_watch;
};

// Final: the engine's thread calls CreateConnection as soon as the
// constructor has started it.
class WatchedPipeClients final : public PipeThread {
 public:
  WatchedPipeClients(int clients, RunWatch& watch) : m_clients(clients), m_watch(watch) {
    Create();
    Run();
  }
  ~WatchedPipeClients() override { Shutdown(); }

  testing_support::PipeRecorder& Recorder() { return m_recorder; }
  void SendFrom(int slot, std::unique_ptr<PipeMessageBase> message) {
    PostConnectionMessage(GetConnectionQueue(), m_recorder.Key(slot), std::move(message));
  }

 protected:
  void CreateConnection() override {
    for (int slot = 0; slot < m_clients; ++slot) {
      auto* client = new WatchedPipeClient(*this, m_recorder, slot, m_watch);
      client->Open();
    }
  }

 private:
  testing_support::PipeRecorder m_recorder;
  int m_clients;
  RunWatch& m_watch;
};

}  // namespace reliability_testing
