// The control device's socket on the daemon's side: one thread polls the
// listening socket, the client's connection and a stop descriptor.
#include "platform/filter_device_server.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/root.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace filterdevice {

// Serves one client at a time from a background thread. Start prepares the socket file, fills the
// state and launches Run, which polls and passes new connections to Accept and requests to Serve.
// Serve decodes a frame, calls the handler on that same thread and sends the reply, so a slow
// handler delays everything else. While the thread runs, the client descriptor is its own and
// outside callers learn of a client through the atomic flag; Stop wakes and joins the thread
// before it closes anything.
struct FilterDeviceServer::State {
  std::string path;
  Handler handler;
  uid_t serviceUid = 0;
  UniqueFd listener;
  UniqueFd client;
  UniqueFd stop;
  std::thread thread;
  std::atomic<bool> connected{false};

  void Run();
  void Accept();
  // False when the client is to be hung up on.
  bool Serve();
};

namespace {

// MSG_DONTWAIT keeps an opener that doesn't read from holding up the thread; a full buffer counts
// as failure.
bool SendAll(int fd, const std::vector<unsigned char>& frame) {
  for (;;) {
    const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(frame.size());
  }
}

// The path must fit sun_path with its NUL; FilterDeviceSocketPath has checked that.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether a server answers on the socket file now.
bool SomeoneListens(const std::string& path) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!probe.Valid()) return false;
  const sockaddr_un address = AddressOf(path);
  return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

void FilterDeviceServer::State::Accept() {
  // The listener is non-blocking, so a connection that vanished after poll gives an error here and
  // doesn't stall the thread.
  UniqueFd incoming(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!incoming.Valid()) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool known = ::getsockopt(incoming.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                     length == sizeof peer;
  // A serviceUid of 0 admits root alone. Identity is checked before the busy test, so a stranger
  // is told "denied" even while the device is held.
  if (!known || (peer.uid != 0 && peer.uid != serviceUid)) {
    SendAll(incoming.Get(), EncodeOpenReply(kStatusAccessDenied));
    return;
  }
  if (client.Valid()) {
    SendAll(incoming.Get(), EncodeOpenReply(kStatusDeviceAlreadyAttached));
    return;
  }
  // The connection becomes the client only once the success frame is out; if that fails, the
  // device stays free.
  if (!SendAll(incoming.Get(), EncodeOpenReply(kStatusSuccess))) return;
  client = std::move(incoming);
  connected = true;
}

bool FilterDeviceServer::State::Serve() {
  std::vector<unsigned char> frame(kFilterFrameMaxBytes + 1);
  ssize_t got;
  do {
    got = ::recv(client.Get(), frame.data(), frame.size(), MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || static_cast<size_t>(got) > kFilterFrameMaxBytes) return false;
  FilterRequest request;
  if (!DecodeRequest(frame.data(), static_cast<size_t>(got), request)) return false;
  FilterReply reply = handler(request);
  // Never more than the caller's buffer holds.
  if (reply.output.size() > request.outputSize) reply.output.resize(request.outputSize);
  // Encoding after the trim keeps the stated length true: 100 bytes for a 64-byte buffer go out as
  // information 64, with the status unchanged. The client would reject a longer reply.
  const std::vector<unsigned char> out = EncodeReply(reply);
  for (;;) {
    const ssize_t sent = ::send(client.Get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(out.size());
  }
}

void FilterDeviceServer::State::Run() {
  for (;;) {
    // Rebuilt on each pass because the client comes and goes; without one, the third entry is left
    // out of the count.
    pollfd entries[3] = {{stop.Get(), POLLIN, 0}, {listener.Get(), POLLIN, 0}, {client.Get(), POLLIN, 0}};
    const nfds_t count = client.Valid() ? 3 : 2;
    const int ready = ::poll(entries, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop takes precedence over requests still queued.
    if (entries[0].revents) return;
    // The client first: a request that is already queued is served before
    // a new opener is turned away or let in.
    if (count == 3 && entries[2].revents) {
      // A client that sent a request and hung up can show POLLIN together with POLLHUP, so it is
      // dropped only when nothing is left to read or Serve fails.
      if ((entries[2].revents & POLLIN) == 0 || !Serve()) {
        client.Reset();
        connected = false;
      }
    }
    if (entries[1].revents & POLLIN) Accept();
  }
}

FilterDeviceServer::FilterDeviceServer() : state_(new State) {}

FilterDeviceServer::~FilterDeviceServer() { Stop(); }

DWORD FilterDeviceServer::Start(const std::wstring& deviceName, Handler handler, unsigned serviceUid) {
  // A joinable thread means the server is running. Stop joins it, after which Start may be called
  // again.
  if (state_->thread.joinable() || !handler) return ERROR_INVALID_PARAMETER;
  const std::string path = FilterDeviceSocketPath(deviceName);
  if (path.empty()) return GetLastError();
  if (EnsureMachineRootDirectory("run/devices", 0755).empty()) return GetLastError();
  struct stat existing;
  // lstat doesn't follow a symbolic link, so a link counts as a foreign file and is left alone. A
  // dead server's socket file must go, or bind would fail.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return ERROR_ALREADY_EXISTS;
    if (SomeoneListens(path)) return ERROR_ALREADY_EXISTS;
    ::unlink(path.c_str());
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Valid()) return Win32ErrorFromErrno(errno);
  const sockaddr_un address = AddressOf(path);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return Win32ErrorFromErrno(errno);
  // Only root (and the service's account, below) may connect; the peer
  // check stands behind that.
  if (::chmod(path.c_str(), 0600) != 0) {
    // Saved first, since unlink may change errno.
    const int error = errno;
    ::unlink(path.c_str());
    return Win32ErrorFromErrno(error);
  }
  if (serviceUid != 0 && ::chown(path.c_str(), serviceUid, static_cast<gid_t>(-1)) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return Win32ErrorFromErrno(error);
  }
  if (::listen(listener.Get(), 8) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return Win32ErrorFromErrno(error);
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.Valid()) {
    ::unlink(path.c_str());
    return Win32ErrorFromErrno(errno);
  }
  // The state is filled only after each step has succeeded, and before the thread starts, because
  // Run uses these fields at once.
  state_->path = path;
  state_->handler = std::move(handler);
  state_->serviceUid = serviceUid;
  state_->listener = std::move(listener);
  state_->stop = std::move(stop);
  State* state = state_.get();
  state_->thread = std::thread([state] { state->Run(); });
  return ERROR_SUCCESS;
}

void FilterDeviceServer::Stop() {
  if (!state_->thread.joinable()) return;
  const uint64_t one = 1;
  // Makes the eventfd readable, which ends the poll that otherwise waits without limit.
  ssize_t ignored = ::write(state_->stop.Get(), &one, sizeof one);
  (void)ignored;
  // Waits for a handler still at work, so Stop must not be called from the handler. The
  // descriptors are closed only afterwards, as the thread polls them until it ends.
  state_->thread.join();
  state_->client.Reset();
  state_->connected = false;
  state_->listener.Reset();
  state_->stop.Reset();
  struct stat existing;
  if (::lstat(state_->path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(state_->path.c_str());
}

// Empty until a Start succeeds; the path stays set after Stop.
const std::string& FilterDeviceServer::SocketPath() const { return state_->path; }

bool FilterDeviceServer::ClientConnected() const { return state_->connected; }

}  // namespace filterdevice
}  // namespace platform
