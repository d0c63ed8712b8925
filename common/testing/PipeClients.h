// Pipe clients for tests: a pipe thread whose connections are clients of
// the service's pipe, each recording what it receives, with waits bounded
// in time. A client may reconnect the way the user-interface programs do:
// its destructor makes a new connection of the same slot.
#pragma once

#include "common/transport/PipeConnection.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeThread.h"
#include "common/transport/StatePipeMessage.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// What one received message was: "state <flags>" for the snapshot,
// "<code> <value> <value64> <value2> <text>" for a generic message, "type
// <class id>" for another.
inline std::string Describe(const PipeMessageBase& message) {
  if (message.GetClassId() == PipeClassId::kState) {
    return "state " + std::to_string(static_cast<const StatePipeMessage&>(message).GetFlags());
  }
  if (message.GetClassId() != PipeClassId::kPipeMessage)
    return "type " + std::to_string(static_cast<int>(message.GetClassId()));
  const auto& generic = static_cast<const PipeMessage&>(message);
  return std::to_string(generic.GetCode()) + " " + std::to_string(generic.GetValue()) + " " +
         std::to_string(generic.GetValue64()) + " " + std::to_string(generic.GetValue2()) + " " +
         std::string(generic.GetText().utf8_str());
}

// Everything the clients of one thread saw, by slot, from any thread.
class PipeRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  void Received(int slot, const PipeMessageBase& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages[slot].push_back(Describe(message));
    if (m_messages[slot].size() == 1) m_firstAt[slot] = Clock::now();
    m_changed.notify_all();
  }
  void Started(int slot, const PipeConnectionKey& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keys[slot] = key;
    ++m_starts[slot];
    m_changed.notify_all();
  }
  // `outstanding`: the connection still had a read or a write under way,
  // which must never be.
  void Destroyed(int slot, bool outstanding) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_destroyed[slot];
    if (outstanding) ++m_destroyedBusy;
    m_changed.notify_all();
  }
  int DestroyedWithOperationsOutstanding() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destroyedBusy;
  }

  std::vector<std::string> Messages(int slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages[slot];
  }
  void Forget(int slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages[slot].clear();
  }
  PipeConnectionKey Key(int slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys[slot];
  }
  int Starts(int slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_starts[slot];
  }
  int DestroyedCount(int slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_destroyed[slot];
  }
  Clock::time_point FirstMessageAt(int slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstAt[slot];
  }

  // Waits (at most `patience`) until the condition holds; it runs under the
  // recorder's lock, so it reads the fields directly.
  bool WaitUntil(const std::function<bool(PipeRecorder&)>& condition,
                 std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, patience, [&] { return condition(*this); });
  }
  bool WaitForMessages(int slot, size_t count, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return WaitUntil([&](PipeRecorder& r) { return r.m_messages[slot].size() >= count; }, patience);
  }
  bool WaitForStarts(int slot, int count, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return WaitUntil([&](PipeRecorder& r) { return r.m_starts[slot] >= count; }, patience);
  }
  bool WaitForDestroyed(int slot, int count, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return WaitUntil([&](PipeRecorder& r) { return r.m_destroyed[slot] >= count; }, patience);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int, std::vector<std::string>> m_messages;
  std::map<int, Clock::time_point> m_firstAt;
  std::map<int, PipeConnectionKey> m_keys;
  std::map<int, int> m_starts;
  std::map<int, int> m_destroyed;
  int m_destroyedBusy = 0;
};

// A client connection that records what it receives. With `reconnect` its
// destructor makes and opens a new client of the same slot, as the
// user-interface programs do, unless the thread is shutting down.
class RecordingPipeClient : public PipeClientConnection {
 public:
  RecordingPipeClient(PipeThread& thread, PipeRecorder& recorder, int slot, bool reconnect)
      : PipeClientConnection(thread), m_recorder(recorder), m_slot(slot), m_reconnect(reconnect) {}
  ~RecordingPipeClient() override {
    m_recorder.Destroyed(m_slot, GetIOObject()->IsReading() || GetIOObject()->IsWriting());
    if (m_reconnect && !GetThread().IsShuttingDown()) {
      auto* next = new RecordingPipeClient(GetThread(), m_recorder, m_slot, true);
      next->Open();
    }
  }
  void Start() override {
    m_recorder.Started(m_slot, GetKey());
    PipeClientConnection::Start();
  }
  void OnMessage(PipeMessageBase& message) override { m_recorder.Received(m_slot, message); }

 private:
  PipeRecorder& m_recorder;
  int m_slot;
  bool m_reconnect;
};

// A pipe thread with `clients` recording clients, slots 0 to clients - 1,
// running while the object lives.
class PipeClientThread : public PipeThread {
 public:
  PipeClientThread(int clients, bool reconnect) : m_clients(clients), m_reconnect(reconnect) {
    Create();
    Run();
  }
  ~PipeClientThread() override { Shutdown(); }

  PipeRecorder& Recorder() { return m_recorder; }

  // Sends the message from the calling thread to the client of the slot,
  // through the thread's connection queue.
  void SendFrom(int slot, std::unique_ptr<PipeMessageBase> message) {
    PostConnectionMessage(GetConnectionQueue(), m_recorder.Key(slot), std::move(message));
  }

 protected:
  void CreateConnection() override {
    for (int slot = 0; slot < m_clients; ++slot) {
      auto* client = new RecordingPipeClient(*this, m_recorder, slot, m_reconnect);
      client->Open();
    }
  }

 private:
  PipeRecorder m_recorder;
  int m_clients;
  bool m_reconnect;
};

}  // namespace testing_support
