// The daemon's end of the change monitor's control device (filter_device.h):
// a SOCK_SEQPACKET socket at run/devices/<name> below the machine root that
// admits one client at a time and hands each request frame to a handler.
//
// The socket file is made with mode 0600 (owned by root, or handed to the
// service's account when that is not root) in a directory only root may
// write. Each connection's peer is checked with SO_PEERCRED: root or the
// service's account is admitted, anyone else gets the open reply
// STATUS_ACCESS_DENIED and is hung up on. A connection that arrives while
// another client holds the device gets STATUS_DEVICE_ALREADY_ATTACHED. The
// handler runs on the server's one thread, so requests are served one at a
// time, in order.
#pragma once

#include "platform/filter_device.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {
namespace filterdevice {

class FilterDeviceServer {
 public:
  using Handler = std::function<FilterReply(const FilterRequest&)>;

  FilterDeviceServer();
  ~FilterDeviceServer();
  FilterDeviceServer(const FilterDeviceServer&) = delete;
  FilterDeviceServer& operator=(const FilterDeviceServer&) = delete;

  // Creates the socket for "\\.\<name>" (or "<name>") and starts serving.
  // ERROR_ALREADY_EXISTS when another server listens on it already (a stale
  // socket file is replaced); other failures as Win32 codes. ERROR_SUCCESS
  // when serving.
  DWORD Start(const std::wstring& deviceName, Handler handler, unsigned serviceUid = 0);
  // Stops serving, hangs up on the client and removes the socket file.
  void Stop();

  // The socket file's Linux path (empty before Start).
  const std::string& SocketPath() const;
  // Whether a client holds the device now.
  bool ClientConnected() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace filterdevice
}  // namespace platform
