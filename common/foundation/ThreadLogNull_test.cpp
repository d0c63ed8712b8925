#include "common/foundation/ThreadLogNull.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using testing_support::RunOnWorker;

// Installs a capture as the process target for one test.
struct CaptureScope {
  testing_support::CapturingLog capture;
};

TEST(ThreadLogNull, SilencesOnlyTheThreadThatHoldsIt) {
  CaptureScope scope;
  wxLogMessage("before the filter");
  wxLogNullThreadLogSink sink;
  {
    ThreadLogNull quiet;
    wxLogMessage("main while silent");
    // A worker logs while the main thread is silent: it gets through, and at
    // once, without the main thread flushing anything.
    RunOnWorker([] { wxLogMessage("worker while main is silent"); });
    RunOnWorker([] {
      ThreadLogNull workerQuiet;
      wxLogMessage("worker while silent");
    });
  }
  wxLogMessage("main again");
  const std::vector<wxString> expected = {"before the filter", "worker while main is silent", "main again"};
  EXPECT_EQ(scope.capture.Messages(), expected);
}

TEST(ThreadLogNull, NestedScopesKeepTheThreadSilentUntilTheOuterOneEnds) {
  CaptureScope scope;
  wxLogNullThreadLogSink sink;
  {
    ThreadLogNull outer;
    {
      ThreadLogNull inner;
      EXPECT_TRUE(IsThreadLogSilenced());
    }
    EXPECT_TRUE(IsThreadLogSilenced());
    wxLogMessage("still silent");
  }
  EXPECT_FALSE(IsThreadLogSilenced());
  wxLogMessage("heard");
  EXPECT_EQ(scope.capture.Messages(), std::vector<wxString>{"heard"});
}

TEST(ThreadLogNull, RemovingTheFilterRestoresThePreviousTarget) {
  CaptureScope scope;
  {
    wxLogNullThreadLogSink sink;
    EXPECT_EQ(wxLog::GetActiveTarget(), &sink);
  }
  EXPECT_EQ(wxLog::GetActiveTarget(), &scope.capture);
  // Workers still reach the process target with no filter in place.
  RunOnWorker([] { wxLogMessage("worker without filter"); });
  EXPECT_EQ(scope.capture.Messages(), std::vector<wxString>{"worker without filter"});
}

}  // namespace
