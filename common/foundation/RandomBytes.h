// Random bytes from the system's cryptographic provider.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <cstddef>

// Fills the buffer with a random number of random bytes in
// [minimum, maximum) (exactly minimum when maximum is 0 or equal to it).
// 0 on success, -23 when the provider fails, -254 when the buffer can't
// grow.
[[nodiscard]] int GenerateRandomBytes(MemoryBuffer& buffer, size_t minimum, size_t maximum = 0);
