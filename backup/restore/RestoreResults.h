// The results of the restore run and of its batches' downloads. Each code
// is defined here once; the data connection's codes pass through as
// protocol_result's, and the results a requester tells apart from a failed
// batch are state_result's.
#pragma once

#include <cstdint>

namespace restore_result {

// No key opens the data: every key was tried on a file's data and none
// opened it (the file was not placed, its target keeps what it held, and it
// stays to do; the batch's other files were handled as usual), or the
// restore had no key at all. Trying again can't help.
constexpr int32_t kResultNoKey = -8;
// The stop reasons besides a client's: standby and the service's stop.
constexpr int32_t kResultStandbyStop = -29;
constexpr int32_t kResultServiceStop = -30;
// A temporary file could not be given its size before it was written.
constexpr int32_t kResultPresizeFailed = -37;
// A destination share could not be connected.
constexpr int32_t kResultShareFailed = -43;

// A file's placing failed: writing its content, making its folder, or
// moving it into place with its metadata.
constexpr int32_t kResultWriteFailed = static_cast<int32_t>(0xfff00001u);
constexpr int32_t kResultDirectoryFailed = static_cast<int32_t>(0xfff00002u);
constexpr int32_t kResultPlacingFailed = static_cast<int32_t>(0xfff00003u);
// The passes over the skipped files that this result starts are not
// counted.
constexpr int32_t kResultEfsKeyRetry = static_cast<int32_t>(0xfff00005u);
// A file's restored content differed from the hash taken when it was
// backed up (a wrong key whose padding happened to look right, or damaged
// data): the file was not placed and stays to do; the batch's other files
// were handled as usual. A value of its own, apart from the run's "none
// restored" (state_result::kResultNoneRestored), so that the programs
// showing restores can tell the two apart.
constexpr int32_t kResultContentMismatch = static_cast<int32_t>(0xfff00009u);

}  // namespace restore_result
