// The main function of every test program.
//
// Like every program of the system it sets a UTF-8 locale first and brings up
// the framework. Each test then runs in a machine root of its own: a fresh
// directory named by PLATFORM_ROOT, made before the test starts and removed
// after it ends, so no test sees the registry, drives or pipes of another.
#include "platform/system.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>
#include <wx/init.h>

namespace {

class MachineRootPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { root_.reset(new platform::testing::ScopedMachineRoot); }
  void OnTestEnd(const ::testing::TestInfo&) override { root_.reset(); }

 private:
  std::unique_ptr<platform::testing::ScopedMachineRoot> root_;
};

}  // namespace

int main(int argc, char** argv) {
  platform::SetUtf8Locale();
  ::testing::InitGoogleTest(&argc, argv);
  wxInitializer framework;
  if (!framework.IsOk()) {
    fprintf(stderr, "cannot initialise the framework\n");
    return 1;
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new MachineRootPerTest);
  return RUN_ALL_TESTS();
}
