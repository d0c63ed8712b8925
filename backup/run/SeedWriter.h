// The writer that takes a batch's place on the network when a run seeds its
// data to local seed devices: the send stage hands it every batch instead
// of uploading it. Only what the send stage calls is here; the writer
// itself comes with data seeding.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "backup/run/RunDetails.h"
#include "backup/run/RunResults.h"

#include <cstdint>

class BlowfishKeySchedule;

class SeedWriter {
 public:
  virtual ~SeedWriter() = default;

  // Writes the batch's fragments and its patch list (encrypted under the
  // seed key) to the seed devices and marks the files' details (under
  // their lock) when details are given. 0, foundation_result::kResultStopped or
  // run_result::kResultSeedWriteFailed.
  [[nodiscard]] virtual int32_t WriteBatch(EncodedFileBatch& batch, RunDetails* details,
                                           const BlowfishKeySchedule* seedKey) = 0;
};
