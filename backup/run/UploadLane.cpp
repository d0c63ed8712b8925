#include "backup/run/UploadLane.h"

#include <algorithm>
#include <utility>

namespace {

// How often a lane without a stop event of its own looks for a stop while
// it waits for its turn.
constexpr DWORD kTurnPollMs = 100;

}  // namespace

UploadLane::UploadLane(const ServerConnection& run, const Account& account, EncodedFileBatch batch,
                       BroadcastQueue* broadcast, RunDetails& details)
    : m_account(account),
      m_batch(std::move(batch)),
      m_broadcast(broadcast),
      m_details(details),
      m_turnOpened(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // The same servers by the same ways, and the same rules before every
  // connection; the protocol's version is the lane connection's own.
  m_connection.dataHost = run.dataHost;
  m_connection.dataFallbackHost = run.dataFallbackHost;
  m_connection.clientHost = run.clientHost;
  m_connection.clientFallbackHost = run.clientFallbackHost;
  m_connection.dataPort = run.dataPort;
  m_connection.clientPort = run.clientPort;
  m_connection.preConnectCheck = run.preConnectCheck;
  m_connection.preConnectCheckContext = run.preConnectCheckContext;
  m_connection.preferredLanguages = run.preferredLanguages;
}

UploadLane::~UploadLane() {
  if (IsAlive()) Delete();
  if (m_turnOpened) CloseHandle(m_turnOpened);
}

bool UploadLane::Start() {
  // Without the event the turn could never be told.
  if (!m_turnOpened || Create() != wxTHREAD_NO_ERROR) return false;
  m_started = Run() == wxTHREAD_NO_ERROR;
  return m_started;
}

void UploadLane::OpenTurn() {
  if (m_turnOpened) SetEvent(m_turnOpened);
}

WorkerThread::ExitCode UploadLane::Entry() {
  // A flag left from an attempt that failed later says nothing of this one.
  for (const auto& file : m_batch) file->SetRejected(false);
  m_attempt.uploads = std::make_unique<EncodedUploadBatch>(m_batch);
  const LockedDetailMap details{m_details.map, m_details.lock};
  Turn turn(*this);
  m_attempt.result = UploadBatch(m_connection, m_account.user, m_account.password, m_account.machineId,
                                 m_attempt.uploads->list, m_attempt.sent, m_broadcast, &details, m_account.userText,
                                 nullptr, &turn);
  // A kept connection would only wait for the servers to drop it.
  m_connection.CloseSockets(false);
  return reinterpret_cast<ExitCode>(static_cast<intptr_t>(m_attempt.result));
}

bool UploadLane::Turn::Wait() {
  const HANDLE stop = m_lane.GetStopEvent();
  if (stop) {
    const HANDLE handles[2] = {m_lane.m_turnOpened, stop};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
  }
  while (WaitForSingleObject(m_lane.m_turnOpened, kTurnPollMs) != WAIT_OBJECT_0) {
    if (IsCurrentThreadCancelled()) return false;
  }
  return !IsCurrentThreadCancelled();
}

void UploadLane::AddStatisticsTo(ServerConnection& run) const {
  const ServerConnection& lane = m_connection;
  run.rateMinimum = std::min(run.rateMinimum, lane.rateMinimum);
  run.rateMaximum = std::max(run.rateMaximum, lane.rateMaximum);
  run.rateCount += lane.rateCount;
  run.rateSum += lane.rateSum;
  run.firstAcknowledgementTotal += lane.firstAcknowledgementTotal;
  run.lastAcknowledgementTotal += lane.lastAcknowledgementTotal;
  run.firstAcknowledgementSamples += lane.firstAcknowledgementSamples;
  run.sendWaitTotal += lane.sendWaitTotal;
  run.receiveWaitTotal += lane.receiveWaitTotal;
}
