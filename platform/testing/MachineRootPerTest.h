// The test programs' listener that gives each test a machine root of its
// own: made before the test starts and removed after it ends, so no test
// sees the registry, drives or pipes of another.
#pragma once

#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <memory>

namespace platform {
namespace testing {

class MachineRootPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { root_ = std::make_unique<ScopedMachineRoot>(); }
  void OnTestEnd(const ::testing::TestInfo&) override { root_.reset(); }

 private:
  std::unique_ptr<ScopedMachineRoot> root_;
};

}  // namespace testing
}  // namespace platform
