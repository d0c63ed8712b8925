// The main function of every test program.
//
// Like every program of the system it sets a UTF-8 locale first and brings up
// the framework. Each test then runs in a machine root of its own: a fresh
// directory named by PLATFORM_ROOT, made before the test starts and removed
// after it ends, so no test sees the registry, drives or pipes of another.
#include "platform/system.h"
#include "platform/testing/MachineRootPerTest.h"

#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv) {
  platform::SetUtf8Locale();
  ::testing::InitGoogleTest(&argc, argv);
  wxInitializer framework;
  if (!framework.IsOk()) {
    fprintf(stderr, "cannot initialise the framework\n");
    return 1;
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new platform::testing::MachineRootPerTest);
  return RUN_ALL_TESTS();
}
