// The restores thread as a part of the service: the restore floor's
// RestoresPart over the process's restore mutex, its current restore run
// (whose agent the run control is told of, so that command 52 and the stop
// sequence can stop it) and the askers the dispatcher records.
#include "backup/restore/RestoresThread.h"
#include "backup/service/RunControl.h"
#include "backup/service/ServicePart.h"

#include <memory>

namespace {

class RestoresServicePart : public ServicePart {
 public:
  RestoresServicePart(HANDLE restoreMutex, RestoreAgentSlot& agents, RestoreAskers& askers, BroadcastQueue* queue)
      : m_part(restoreMutex, agents, askers, queue) {}
  bool Start() override { return m_part.Start(); }
  void Stop() override { m_part.Stop(); }

 private:
  RestoresPart m_part;
};

// The process's current restore run.
RestoreAgentSlot& CurrentRestoreAgent() {
  static RestoreAgentSlot slot(SetRestoreAgent);
  return slot;
}

}  // namespace

std::unique_ptr<ServicePart> CreateRestoresThread(BroadcastQueue* queue) {
  return std::make_unique<RestoresServicePart>(GetRestoreMutex(), CurrentRestoreAgent(), CurrentRestoreAskers(),
                                               queue);
}
