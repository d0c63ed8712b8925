// The result codes the foundation's code returns. The folders above use
// these where they mean the same thing rather than spell them again.
#pragma once

#include <cstdint>

namespace foundation_result {

constexpr int32_t kResultSuccess = 0;
// A run or a request ended because it was asked to stop (by a client,
// unless a stored reason says otherwise).
constexpr int32_t kResultStopped = -9;
// The system's cryptographic provider failed.
constexpr int32_t kResultCryptoProviderFailed = -23;
// A buffer could not grow: no memory.
constexpr int32_t kResultNoMemory = -254;

}  // namespace foundation_result
