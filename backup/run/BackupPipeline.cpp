#include "backup/run/BackupPipeline.h"

#include "backup/run/RunLogTexts.h"
#include "platform/handles.h"

#include <wx/log.h>

namespace {

// Waits for the worker's end and gives its result.
int32_t Join(WorkerThread& worker) {
  WorkerThread::ExitCode code = nullptr;
  worker.Wait(&code);
  return ResultOfExitCode(code);
}

}  // namespace

int32_t RunBackupPipeline(HANDLE stopEvent, PrepareList& files, RunDetails& details,
                          const PrepareStageSettings& settings, const SendStageFactory& makeSendStage) {
  // The queue outlives both stages: they are joined (or deleted) first.
  BatchQueue queue;
  auto prepare = std::make_unique<PrepareFilesThread>(files, queue, details, settings.blowfish, settings.aes,
                                                      settings.broadcast, settings.componentFiles,
                                                      settings.seedTempDirs,
                                                      settings.session ? settings.session->GetWriterInfo() : nullptr);
  if (prepare->Create() != wxTHREAD_NO_ERROR) {
    wxLogError(run_text::kNoPrepareThread);
    return run_result::kResultNoThread;
  }
  std::unique_ptr<WorkerThread> send = makeSendStage ? makeSendStage(queue) : nullptr;
  if (!send) {
    wxLogError(run_text::kNoSendThread);
    return run_result::kResultNoThread;
  }

  if (!stopEvent) {
    if (WorkerThread* self = WorkerThread::This()) stopEvent = self->GetStopEvent();
  }
  // Outside a worker nothing stops the run from outside: an event that is
  // never signalled keeps the wait's shape.
  HANDLE neverSignalled = nullptr;
  if (!stopEvent) stopEvent = neverSignalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  prepare->Run();
  send->Run();

  // Slot 0 the run's stop, then the stages still running.
  HANDLE handles[3] = {stopEvent, prepare->GetThreadHandle(), send->GetThreadHandle()};
  WorkerThread* stages[3] = {nullptr, prepare.get(), send.get()};
  DWORD running = 2;
  bool stopped = false;
  int32_t prepareResult = 0;
  int32_t sendResult = 0;
  while (running > 0) {
    const DWORD waited = WaitForMultipleObjects(running + 1, handles, FALSE, INFINITE);
    const DWORD index = waited - WAIT_OBJECT_0;
    if (index == 0) {
      stopped = true;
      for (DWORD i = 1; i <= running; ++i) stages[i]->RequestStop();
      for (DWORD i = 1; i <= running; ++i) Join(*stages[i]);
      break;
    }
    if (index > running) {
      // A failed wait: nothing more can be learnt from the handles, so the
      // stages are stopped as for a stop of the run.
      wxLogError("Failed to wait for the backup stages: %u", static_cast<unsigned>(waited));
      stopped = true;
      for (DWORD i = 1; i <= running; ++i) stages[i]->RequestStop();
      for (DWORD i = 1; i <= running; ++i) Join(*stages[i]);
      break;
    }
    // The stage in that slot ended. The slots say which stage it is: the
    // send stage may end before the prepare stage, which then moves up.
    WorkerThread* ended = stages[index];
    const int32_t result = Join(*ended);
    const bool wasSend = ended == send.get();
    if (wasSend) {
      sendResult = result;
    } else {
      prepareResult = result;
    }
    for (DWORD i = index; i < running; ++i) {
      handles[i] = handles[i + 1];
      stages[i] = stages[i + 1];
    }
    --running;
    // Batches the send stage will never take are not worth preparing.
    if (wasSend && result != 0 && running > 0) stages[1]->RequestStop();
  }

  prepare.reset();
  send.reset();
  if (neverSignalled) CloseHandle(neverSignalled);
  if (stopped) return foundation_result::kResultStopped;
  return sendResult != 0 ? sendResult : prepareResult;
}
