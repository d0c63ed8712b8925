// The results of the stream framework's IOStream operations (IOStream.h):
// those that move bytes return the count moved (0 at the end of the data)
// or kResultFailed; the others kResultSuccess or kResultFailed.
#pragma once

namespace streams_result {

constexpr int kResultSuccess = 0;
constexpr int kResultFailed = -1;

}  // namespace streams_result
