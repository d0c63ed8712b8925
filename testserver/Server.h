// The server: the TLS listener of the client host ("/client/" over HTTP),
// the TLS listener of the data host (the line protocol), the plain HTTP
// listener of update downloads, all on 127.0.0.1, each connection served on
// a thread of its own until it ends or the server stops.
#pragma once

#include "testserver/Faults.h"
#include "testserver/Fixture.h"
#include "testserver/RequestLog.h"
#include "testserver/Store.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testserver {

class Channel;

struct ServerOptions {
  std::string stateDirectory;
  std::string certificateFile;
  std::string keyFile;
  std::string accountsFile;
  int clientPort = 0;  // 0: a free one
  int dataPort = 0;
  int updatePort = 0;
  int idleSeconds = 600;  // how long a connection may say nothing
  uint64_t protocolVersion = 0x0003000000000000ULL;
};

// What the services of every connection share.
struct ServerContext {
  Store* store;
  Faults* faults;
  RequestLog* log;
  const Fixture* fixture;
  uint64_t protocolVersion;
  int updatePort;
  int clientPort;
};

class Server {
 public:
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int ClientPort() const { return clientPort_; }
  int DataPort() const { return dataPort_; }
  int UpdatePort() const { return updatePort_; }

  // Starts accepting.
  void Start();
  // Ends every connection and joins every thread.
  void Stop();

  // A control line from the standard input (quit is the caller's):
  // "dump", "drop-fragments <i> ...", "fault <...>", "clear-faults".
  // The answer, ending in a line "end".
  std::string Control(const std::string& line);

 private:
  enum class Kind { kClient, kData, kUpdate };
  struct Worker {
    std::thread thread;
    std::shared_ptr<Channel> channel;
    std::atomic<bool> done{false};
  };

  void AcceptLoop(int listener, Kind kind);
  void Serve(Worker* worker, Kind kind, std::string who);
  void Reap(bool all);

  ServerOptions options_;
  Fixture fixture_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RequestLog> log_;
  Faults faults_;
  ServerContext context_;
  SSL_CTX* tls_ = nullptr;
  int listeners_[3] = {-1, -1, -1};
  int clientPort_ = 0, dataPort_ = 0, updatePort_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> acceptors_;
  std::mutex workersLock_;
  std::list<Worker> workers_;
  std::atomic<uint64_t> connections_{0};
};

}  // namespace testserver
