// The network monitor: keeps two facts current for the whole service,
// whether the machine has any network and whether it has internet
// connectivity, and broadcasts each change to the clients as the generic
// message 79 (value64 = connected, value2 = internet, each 1 or 0).
//
// The facts come from a NetworkStateSource: the machine's own, by default,
// which reads the kernel's links, addresses and routes and is told of their
// changes (connected: some running link with an address; internet: an IPv4
// default route through one; internet over IPv6 alone does not count).
// The first query broadcasts whatever it finds, every later one only what
// changed.
#pragma once

#include "common/foundation/WorkerThread.h"
#include "platform/types.h"

#include <atomic>
#include <memory>

class BroadcastQueue;

// Where the monitor learns the connectivity and hears of its changes.
class NetworkStateSource {
 public:
  virtual ~NetworkStateSource() = default;
  // Starts listening for changes; false, with the last error, when it
  // can't (the monitor tries again later).
  [[nodiscard]] virtual bool Start() = 0;
  // A manual-reset event signalled on each change once started; the
  // monitor resets it before each query.
  virtual HANDLE GetChangeEvent() = 0;
  // The connectivity as NLM_CONNECTIVITY bits; false, with the last error,
  // when it can't be read.
  [[nodiscard]] virtual bool Query(DWORD& connectivity) = 0;
};

// The machine's own source, over the layer's connectivity and change watch.
std::unique_ptr<NetworkStateSource> CreateMachineNetworkStateSource();

class NlaThread : public WorkerThread {
 public:
  // How long a failed start waits before the next try, and a failed query.
  static constexpr DWORD kStartRetryMs = 5000;
  static constexpr DWORD kQueryRetryMs = 1000;
  // How long a burst of change reports settles before the next query.
  static constexpr DWORD kSettleMs = 100;

  // Broadcasts through the pipe server's queue, which must outlive the
  // thread. Without a source the machine's own is used.
  explicit NlaThread(BroadcastQueue& broadcasts, std::unique_ptr<NetworkStateSource> source = nullptr);
  ~NlaThread() override;

  // Read by the scheduler from any thread, without a lock.
  bool IsConnected() const { return m_connected.load(std::memory_order_relaxed); }
  bool IsConnectedToInternet() const { return m_internet.load(std::memory_order_relaxed); }

 protected:
  ExitCode Entry() override;

 private:
  // Waits for the source to start; false when the stop came first.
  [[nodiscard]] bool StartSource();
  void Store(DWORD connectivity, bool always);

  BroadcastQueue& m_broadcasts;
  std::unique_ptr<NetworkStateSource> m_source;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_internet{false};
};
