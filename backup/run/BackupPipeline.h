// The last step of a backup run: the prepare stage and the send stage as two
// worker threads joined by a BatchQueue, and how the run waits for them and
// stops them.
//
// The run waits on its own stop event and on both threads' handles. A stop
// of the run stops both stages (the result is -9, which the run replaces by
// its stop reason). A send stage that fails stops the prepare stage: its
// batches would never be sent. The result is the send stage's code when it
// is not 0, else the prepare stage's. Both threads have ended, and the queue
// with every batch still in it (and their fragment files) is gone, when the
// function returns.
#pragma once

#include "backup/run/BatchQueue.h"
#include "backup/run/PrepareFilesThread.h"
#include "backup/run/RunDetails.h"
#include "backup/run/RunFileLists.h"
#include "backup/run/RunResults.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/FileLocations.h"
#include "platform/types.h"

#include <cstdint>
#include <functional>
#include <memory>

class AesKeySchedule;
class BlowfishKeySchedule;
class BroadcastQueue;

// Makes the send stage over the queue, created (not yet run); its exit code
// is its result. Null when it can't be made.
typedef std::function<std::unique_ptr<WorkerThread>(BatchQueue&)> SendStageFactory;

// What the prepare stage is given besides the list and the details.
struct PrepareStageSettings {
  const BlowfishKeySchedule* blowfish = nullptr;
  const AesKeySchedule* aes = nullptr;
  BroadcastQueue* broadcast = nullptr;
  // The run's snapshot path map: files read through another path.
  ComponentFileMap componentFiles;
  // The seed devices' temporary directories when the run seeds; else null.
  const TempDirList* seedTempDirs = nullptr;
  // The run's snapshot session, none without a snapshot: the stage reads
  // from the snapshot what its writer information maps.
  VssSession* session = nullptr;
};

// Runs both stages to their end. stopEvent: the run's stop event (null: the
// calling worker's own, or none outside a worker).
[[nodiscard]] int32_t RunBackupPipeline(HANDLE stopEvent, PrepareList& files, RunDetails& details,
                                        const PrepareStageSettings& settings, const SendStageFactory& makeSendStage);

// A worker's exit code as a result and back.
[[nodiscard]] inline int32_t ResultOfExitCode(WorkerThread::ExitCode code) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(code));
}
inline WorkerThread::ExitCode ExitCodeOfResult(int32_t result) {
  return reinterpret_cast<WorkerThread::ExitCode>(static_cast<intptr_t>(result));
}
