// The results of the encoders. Each code is defined here once.
#pragma once

#include <cstdint>

namespace encoding_result {

constexpr int32_t kResultSuccess = 0;
constexpr int32_t kResultStopped = -9;
// A fragment size or patch check failed: the file goes whole next time.
constexpr int32_t kResultCheckFailed = 14;
// A fragment file was not made or sized.
constexpr int32_t kResultNoFragmentFile = -37;
// Reading the source, seeking in it or writing the patch header failed.
constexpr int32_t kResultReadFailed = -38;
// No usable Reed-Solomon stream.
constexpr int32_t kResultNoCoder = -254;

}  // namespace encoding_result
