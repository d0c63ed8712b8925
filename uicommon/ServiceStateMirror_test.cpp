/*
 * Runs a writer thread against a reading loop to show that the mirror's lock keeps a snapshot's
 * fields together.
 */
#include "uicommon/ServiceStateMirror.h"

#include "common/transport/StatePipeMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Gives all three texts and all nine counters the same value, so a field from the other snapshot
// stands out.
StatePipeMessage Snapshot(const char* text, int64_t counter, uint32_t flags) {
  const wxString t = wxString::FromUTF8(text);
  return StatePipeMessage({t, t, t}, std::vector<int64_t>(9, counter), flags);
}

// A window reads its fields in one Read while the pipe thread assigns
// snapshots: it sees one snapshot's fields or the other's, never a mixture.
TEST(ServiceStateMirror, AReaderSeesOneWholeSnapshot) {
  ServiceStateMirror mirror(true);
  const StatePipeMessage first = Snapshot("first", 1, 0x1);
  const StatePipeMessage second = Snapshot("second", 2, 0x2);
  mirror.Assign(first);
  std::atomic<bool> done{false};
  std::thread pipe([&] {
    // Begins with the second snapshot, as the mirror already holds the first, so the very first
    // write is a change.
    for (int i = 0; i < 20000; ++i) mirror.Assign(i % 2 ? first : second);
    done = true;
  });
  int reads = 0;
  int mixed = 0;
  // The second condition forces one read even when the writer finishes before the loop starts.
  while (!done || reads == 0) {
    mirror.Read([&](const ServiceState& state) {
      // This text decides which snapshot is expected; the other two texts, the counters and both
      // flags must then agree with it.
      const bool isFirst = state.GetBackupFileText() == "first";
      const int64_t counter = isFirst ? 1 : 2;
      const wxString text = isFirst ? "first" : "second";
      const bool whole = state.GetTransferText() == text && state.GetRestoreFileText() == text &&
                         state.GetBandwidthTestAmount() == counter && state.GetPrepareTotal() == counter &&
                         state.GetFileTotal() == counter && state.GetSendTotal() == counter &&
                         state.GetRestoreTotal() == counter && state.GetBandwidthTestBytes() == counter &&
                         state.GetPreparedBytes() == counter && state.GetSentBytes() == counter &&
                         state.GetRestoredBytes() == counter &&
                         state.GetFlag(ServiceStateFlag::kBackupRunning) == isFirst &&
                         state.GetFlag(ServiceStateFlag::kRestoreShown) == !isFirst;
      // A plain int will do, since the reader runs on the thread that calls Read.
      if (!whole) ++mixed;
    });
    ++reads;
  }
  pipe.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

}  // namespace
