#include "backup/service/BandwidthTest.h"

#include "backup/protocol/BandwidthTestRequest.h"
#include "common/transport/PipeThread.h"

BandwidthTest::BandwidthTest(BroadcastQueue* queue, HANDLE mutex) : m_queue(queue), m_mutex(mutex) {}

BandwidthTest::~BandwidthTest() { Delete(); }

WorkerThread::ExitCode BandwidthTest::Entry() {
  m_result = RunBandwidthTest(m_connection, m_queue ? BroadcastTo(*m_queue) : PipeMessageSink());
  if (m_mutex) ReleaseSemaphore(m_mutex, 1, nullptr);
  return nullptr;
}
