// Bounded waits of a window test, on the UI thread: the event loop runs
// (the framework's queued events are handled, GTK's events dispatched)
// until the condition holds or the time is up.
#pragma once

#include <wx/app.h>
#include <wx/evtloop.h>

#include <chrono>
#include <functional>

namespace testing_support {

inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    wxTheApp->ProcessPendingEvents();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
      loop->DispatchTimeout(2);
    }
  }
}

}  // namespace testing_support
