// Tests that need root's rights (other users' tokens and files, the
// machine's registry, mounts) skip themselves when run by anyone else, so a
// developer's unprivileged run still runs the rest.
#pragma once

#include <gtest/gtest.h>

namespace platform {
namespace testing {

// Whether the test process runs with root's rights.
bool RunsAsRoot();

}  // namespace testing
}  // namespace platform

// The first statement of such a test.
#define REQUIRE_ROOT()                                                            \
  do {                                                                            \
    if (!platform::testing::RunsAsRoot()) GTEST_SKIP() << "needs to run as root"; \
  } while (0)
