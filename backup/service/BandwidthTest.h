// The bandwidth test as a run: its own server connection, the queue its
// progress goes to (generic 72, 74 for each piece, 73 with the result) and
// the bandwidth-test semaphore, which it releases at its end.
#pragma once

#include "backup/protocol/ServerConnection.h"
#include "common/foundation/StoppableRun.h"
#include "platform/handles.h"

class BroadcastQueue;

class BandwidthTest : public StoppableRun {
 public:
  // A null queue drops the progress messages.
  BandwidthTest(BroadcastQueue* queue, HANDLE mutex);
  ~BandwidthTest() override;

  // The test's result once it has ended.
  int32_t GetResult() const { return m_result; }

 protected:
  ExitCode Entry() override;

 private:
  ServerConnection m_connection;
  BroadcastQueue* m_queue;
  HANDLE m_mutex;
  int32_t m_result = 0;
};
