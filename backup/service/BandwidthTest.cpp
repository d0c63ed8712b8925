#include "backup/service/BandwidthTest.h"

#include "backup/protocol/BandwidthTestRequest.h"
#include "common/transport/PipeThread.h"
#include "platform/scoped.h"

BandwidthTest::BandwidthTest(BroadcastQueue* queue, HANDLE mutex) : m_queue(queue), m_mutex(mutex) {}

BandwidthTest::~BandwidthTest() { Delete(); }

WorkerThread::ExitCode BandwidthTest::Entry() {
  // The starter took the semaphore's count for this test: it goes back
  // however the test ends, so the next test can start.
  const platform::ScopedSemaphoreCount held(m_mutex);
  m_result = RunBandwidthTest(m_connection, m_queue ? BroadcastTo(*m_queue) : PipeMessageSink());
  return nullptr;
}
