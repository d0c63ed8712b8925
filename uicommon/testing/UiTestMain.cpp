// The main function of a window test program: one X server for the whole
// program (each CTest entry is one program run, so one server a test),
// then the framework with its GUI, and a fresh machine root for each test,
// as every test program of the system has.
#include "platform/system.h"
#include "platform/testing/MachineRootPerTest.h"
#include "uicommon/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

class WindowTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  platform::SetUtf8Locale();
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery) needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  testing_support::XvfbDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no X server for the window tests: %s\n", error.c_str());
    return 1;
  }
  wxApp::SetInstance(new WindowTestApp);
  int frameworkArgc = 1;
  char* frameworkArgv[] = {argv[0], nullptr};
  if (!wxEntryStart(frameworkArgc, frameworkArgv) || !wxTheApp->CallOnInit()) {
    std::fprintf(stderr, "cannot initialise the framework on %s\n", display.GetDisplay().c_str());
    return 1;
  }
  // Log lines go to standard error, as in the other test programs: the GUI
  // target would keep them and show them in a modal box that waits for a
  // click in a later test.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  int result = 0;
  {
    // The tests run the loop themselves while they wait (PumpUntil).
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    ::testing::UnitTest::GetInstance()->listeners().Append(new platform::testing::MachineRootPerTest);
    result = RUN_ALL_TESTS();
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  display.Stop();
  return result;
}
