/*
 * Turns the machine's connectivity into two flags and a broadcast when either changes. The thread
 * first gets its source started, then repeats one round: reset the change event, query, store,
 * wait for the next change or the stop. Only this thread writes the flags, so other threads can
 * read them without a lock.
 */
#include "backup/service/NlaThread.h"

#include "backup/service/ServiceLogTexts.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/network.h"

#include <wx/log.h>

namespace {

// Without a stop event the thread looks for its stop request this often.
constexpr DWORD kStopPollMs = 250;

class MachineNetworkStateSource : public NetworkStateSource {
 public:
  bool Start() override { return m_watch.Start() != FALSE; }
  HANDLE GetChangeEvent() override { return m_watch.GetEvent(); }
  bool Query(DWORD& connectivity) override {
    return platform::GetNetworkConnectivity(&connectivity) == ERROR_SUCCESS;
  }

 private:
  platform::NetworkChangeWatch m_watch;
};

}  // namespace

std::unique_ptr<NetworkStateSource> CreateMachineNetworkStateSource() {
  return std::make_unique<MachineNetworkStateSource>();
}

NlaThread::NlaThread(BroadcastQueue& broadcasts, std::unique_ptr<NetworkStateSource> source)
    : m_broadcasts(broadcasts), m_source(source ? std::move(source) : CreateMachineNetworkStateSource()) {}

// Entry uses the source and the queue reference, so the thread must have ended before the members
// are destroyed.
NlaThread::~NlaThread() {
  if (IsAlive()) Delete();
}

// Logs an error only when it differs from the previous try's: 50, 50 gives one line, but 50,
// access denied, 50 gives two, because the silent refusal is remembered as well.
bool NlaThread::StartSource() {
  DWORD lastFailure = ERROR_SUCCESS;
  while (!TestDestroy()) {
    if (m_source->Start()) return true;
    const DWORD error = GetLastError();
    // A refusal for want of rights is the machine's policy, not news.
    if (error != lastFailure && error != ERROR_ACCESS_DENIED)
      wxLogError(service_text::kNetworkStartFailed, static_cast<int>(error));
    lastFailure = error;
    if (!InterruptibleSleep(kStartRetryMs)) return false;
  }
  return false;
}

// Both flags begin as false, so a first result of "disconnected" would look unchanged; always
// sends it regardless.
void NlaThread::Store(DWORD connectivity, bool always) {
  const bool connected = connectivity != NLM_CONNECTIVITY_DISCONNECTED;
  const bool internet = (connectivity & NLM_CONNECTIVITY_IPV4_INTERNET) != 0;
  if (!always && connected == IsConnected() && internet == IsConnectedToInternet()) return;
  m_connected.store(connected, std::memory_order_relaxed);
  m_internet.store(internet, std::memory_order_relaxed);
  PushBroadcastMessage(m_broadcasts, std::make_unique<PipeMessage>(PipeCode::kNetworkStateChanged,
                                                                   static_cast<int64_t>(connected ? 1 : 0),
                                                                   static_cast<int32_t>(internet ? 1 : 0)));
}

NlaThread::ExitCode NlaThread::Entry() {
  if (!StartSource()) return nullptr;
  HANDLE stop = GetStopEvent();
  HANDLE change = m_source->GetChangeEvent();
  bool first = true;
  while (!TestDestroy()) {
    // Reset before the query: a change during it signals again.
    ResetEvent(change);
    DWORD connectivity = 0;
    // A failed query leaves first as it was, so the first successful one is still broadcast.
    if (!m_source->Query(connectivity)) {
      wxLogError(service_text::kNetworkQueryFailed, static_cast<int>(GetLastError()));
      if (!InterruptibleSleep(kQueryRetryMs)) break;
      continue;
    }
    Store(connectivity, first);
    first = false;

    DWORD result;
    if (stop) {
      const HANDLE handles[2] = {stop, change};
      // When both are signalled the lower index is returned, so the stop wins over a change.
      result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    } else {
      result = WaitForSingleObject(change, kStopPollMs);
      // Shifts the change to index 1, as in the two-handle wait, where 0 means stop. A timeout
      // starts a new round, which tests for the stop and queries again.
      if (result == WAIT_OBJECT_0) result = WAIT_OBJECT_0 + 1;
      if (result == WAIT_TIMEOUT) continue;
    }
    if (result == WAIT_OBJECT_0) break;
    if (result != WAIT_OBJECT_0 + 1) {
      wxLogError(service_text::kNetworkWaitFailed, static_cast<int>(GetLastError()));
      break;
    }
    // The event is reset only after this pause, so changes arriving within it share one query.
    if (!InterruptibleSleep(kSettleMs)) break;
  }
  return nullptr;
}
