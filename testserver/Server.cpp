/*
 * Runs one accept loop for each of three listeners and gives every accepted socket a Worker, whose
 * thread runs Serve over a Channel. Acceptors, Reap and Stop share the worker list under
 * workersLock_. Serve marks its worker done at the end, and the thread is joined by the Reap of a
 * later accept or of Stop. The constructor already binds the ports, so they are known before
 * Start. Control acts on the same store and faults that the connections use.
 */
#include "testserver/Server.h"

#include "testserver/Channel.h"
#include "testserver/DataService.h"
#include "testserver/HttpService.h"
#include "testserver/Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <stdexcept>

namespace testserver {

namespace {

// Room for several of the largest records in one read.
constexpr size_t kTlsReadBuffer = 128 * 1024;

int Listen(int port, int& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = sockaddr_in();
  address.sin_family = AF_INET;
  // Loopback only: the server is for tests and the demo on this machine.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // Port 0 makes the system choose a port at bind, so the real number is read back from the socket
  // for the caller.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  bound = ntohs(address.sin_port);
  return fd;
}

}  // namespace

Server::Server(const ServerOptions& options) : options_(options) {
  if (!options_.accountsFile.empty()) fixture_ = LoadFixture(options_.accountsFile);
  store_.reset(new Store(options_.stateDirectory));
  store_->LoadAccounts(fixture_.accounts);
  log_.reset(new RequestLog(options_.stateDirectory + "/requests.log"));
  for (const std::string& fault : fixture_.faults)
    if (!faults_.Add(fault)) throw std::runtime_error("cannot read the fault '" + fault + "'");

  tls_ = SSL_CTX_new(TLS_server_method());
  if (!tls_ || SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(tls_, options_.certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(tls_) != 1)
    throw std::runtime_error("cannot use the certificate " + options_.certificateFile + " and key " + options_.keyFile);
  // An upload's records are read many at a time rather than with two
  // reads each (header, then body): the system calls cost as much as the
  // decryption on a fast upload.
  SSL_CTX_set_read_ahead(tls_, 1);
  SSL_CTX_set_default_read_buffer_len(tls_, kTlsReadBuffer);

  listeners_[0] = Listen(options_.clientPort, clientPort_);
  listeners_[1] = Listen(options_.dataPort, dataPort_);
  listeners_[2] = Listen(options_.updatePort, updatePort_);
  // Built after the listeners, since it copies port numbers that Listen fills in; the objects it
  // points to stay owned by the server.
  context_ = ServerContext{store_.get(), &faults_, log_.get(), &fixture_, options_.protocolVersion, updatePort_,
                           clientPort_};
}

Server::~Server() {
  Stop();
  for (int fd : listeners_)
    if (fd >= 0) ::close(fd);
  SSL_CTX_free(tls_);
}

void Server::Start() {
  acceptors_.emplace_back(&Server::AcceptLoop, this, listeners_[0], Kind::kClient);
  acceptors_.emplace_back(&Server::AcceptLoop, this, listeners_[1], Kind::kData);
  acceptors_.emplace_back(&Server::AcceptLoop, this, listeners_[2], Kind::kUpdate);
}

// The order matters: once the acceptors are joined no worker can be added after the abort, and
// Abort precedes Reap(true) so that its joins don't wait for connections to end by themselves. An
// idle acceptor sees the flag within about 100 ms, its poll's timeout. A second call, as from the
// destructor, finds both lists empty.
void Server::Stop() {
  stopping_ = true;
  for (std::thread& acceptor : acceptors_) acceptor.join();
  acceptors_.clear();
  {
    std::lock_guard<std::mutex> hold(workersLock_);
    for (Worker& worker : workers_)
      if (worker.channel) worker.channel->Abort();
  }
  Reap(true);
}

// Workers leave the list under the lock but are joined outside it, so a slow join doesn't block
// the other acceptors. Splicing moves the list nodes themselves, which keeps the Worker pointer
// held by each thread valid until its join.
void Server::Reap(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> hold(workersLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done) {
        // Taken before the splice, after which the iterator belongs to the other list.
        auto next = std::next(it);
        finished.splice(finished.end(), workers_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (Worker& worker : finished) worker.thread.join();
}

void Server::AcceptLoop(int listener, Kind kind) {
  while (!stopping_) {
    pollfd entry = {listener, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    timeval idle = {options_.idleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    SSL* ssl = nullptr;
    if (kind != Kind::kUpdate) {
      ssl = SSL_new(tls_);
      if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
    }
    Reap(false);
    const char* name = kind == Kind::kClient ? "client" : kind == Kind::kData ? "data" : "update";
    const std::string who = std::string(name) + "#" + std::to_string(++connections_);
    // Held until the thread is stored: a short connection may set done at once, and another
    // acceptor's Reap must not find the worker before its thread can be joined.
    std::lock_guard<std::mutex> hold(workersLock_);
    workers_.emplace_back();
    Worker* worker = &workers_.back();
    worker->channel = std::make_shared<Channel>(fd, ssl);
    worker->thread = std::thread(&Server::Serve, this, worker, kind, who);
  }
}

void Server::Serve(Worker* worker, Kind kind, std::string who) {
  Channel& channel = *worker->channel;
  if (channel.Handshake()) {
    // An exception leaving a thread's function would end the whole process; caught here, it ends
    // this connection alone.
    try {
      if (kind == Kind::kData) ServeData(context_, channel, who);
      else ServeHttp(context_, channel, who, kind == Kind::kUpdate);
    } catch (const std::exception& failure) {
      log_->Write(who, std::string("failed: ") + failure.what());
    }
  } else {
    log_->Write(who, "TLS handshake failed");
  }
  ERR_clear_error();
  channel.Close(true);
  // Set last, so that a Reap that sees it waits just for the thread to return, not for an open
  // connection.
  worker->done = true;
}

std::string Server::Control(const std::string& line) {
  const std::vector<std::string> words = Split(line, ' ');
  std::string answer;
  if (words[0] == "dump") {
    answer = store_->Dump();
  } else if (words[0] == "drop-fragments" && words.size() == 4 && words[1] == "random") {
    // "drop-fragments random <count> <seed>": other numbers for each object.
    const std::optional<int64_t> count = ParseInt(words[2]), seed = ParseInt(words[3]);
    // Both stay 0 when a number can't be read, and the answer is "dropped 0 of 0 objects in 0
    // patterns".
    int objects = 0, patterns = 0;
    const int dropped = count && seed ? store_->DropRandomFragments(static_cast<int>(*count),
                                                                    static_cast<uint32_t>(*seed), objects, patterns)
                                      : 0;
    answer = "dropped " + std::to_string(dropped) + " of " + std::to_string(objects) + " objects in " +
             std::to_string(patterns) + " patterns\n";
  } else if (words[0] == "drop-fragments") {
    // A repeated index counts once, and words that don't parse as numbers are passed over.
    std::set<int> indexes;
    for (size_t i = 1; i < words.size(); ++i)
      if (std::optional<int64_t> index = ParseInt(words[i])) indexes.insert(static_cast<int>(*index));
    answer = "dropped " + std::to_string(store_->DropFragments(indexes)) + "\n";
  } else if (words[0] == "fault") {
    // "fault a b" hands on "a b", from position 6. A bare "fault" has no blank to skip: starting
    // at 5, its length, gives an empty string, where 6 would make substr throw.
    answer = faults_.Add(line.substr(words[0].size() + (words.size() > 1 ? 1 : 0))) ? "ok\n" : "error: not a fault\n";
  } else if (words[0] == "clear-faults") {
    faults_.Clear();
    answer = "ok\n";
  } else {
    answer = "error: unknown command\n";
  }
  return answer + "end\n";
}

}  // namespace testserver
