// fakeservice: a stand-in for the backup service on its real pipe, for the
// windows' tests.
//
//   fakeservice <script file> <log file>
//
// It serves the service's pipe in the machine root of PLATFORM_ROOT, sends
// the script's snapshot to every client on connect, appends every frame it
// receives to the log as one JSON line and plays the script's replies
// (FakeServiceScript.h). It runs until it is ended by a signal; "fakeservice:
// ready" on standard output says its first pipe instance waits.
#include "common/testing/ScopedBranding.h"
#include "platform/system.h"
#include "uicommon/testing/FakeServiceThread.h"

#include <wx/init.h>

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  platform::SetUtf8Locale();
  if (argc != 3) {
    std::fprintf(stderr, "usage: fakeservice <script file> <log file>\n");
    return 2;
  }
  wxInitializer framework;
  if (!framework.IsOk()) {
    std::fprintf(stderr, "fakeservice: cannot initialise the framework\n");
    return 1;
  }
  // The pipe's name carries the product prefix, as the service's does.
  testing_support::ScopedBranding branding;
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  FakeServiceScript script;
  std::string error;
  if (!in || !script.Parse(text.str(), &error)) {
    std::fprintf(stderr, "fakeservice: cannot read the script %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  FakeServiceThread thread(std::move(script), argv[2]);
  if (thread.Create() != wxTHREAD_NO_ERROR || thread.Run() != wxTHREAD_NO_ERROR) {
    std::fprintf(stderr, "fakeservice: cannot start the pipe thread\n");
    return 1;
  }
  thread.Wait();
  return 0;
}
