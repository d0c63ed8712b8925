// The per-file history details of one backup run, shared by its stages: the
// classification makes a record for every file it hands on, the prepare
// stage sets its flags, patch size and prepare time (and removes the records
// of files that vanished), the upload sets its send flags and time, and the
// run writes them into the history once both stages have ended. Every
// lookup, change and removal while the stages run takes the lock. The
// classification has the details name their files by the run's file set,
// so the set lives until the history is written.
#pragma once

#include "common/state/HistoryStore.h"

#include <mutex>

struct RunDetails {
  HistoryDetailMap map;
  std::mutex lock;
};
