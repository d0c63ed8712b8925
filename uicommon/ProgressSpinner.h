// A small animated icon that shows the program is waiting for the service:
// it cycles through the branding module's frame icons while an operation
// runs, and shows the idle or the done icon when it rests. Frames, interval
// and icons come from the branding module, so a branding can change the
// animation without a new build:
//   icons 2200, 2201, ... up to the first number that does not load: frames
//   icon 2300: idle; icon 2301: done
//   32-bit value 6001: the frame interval in milliseconds (250 without it)
// All icons are loaded at 16 x 16 when the control is made. A missing icon
// shows nothing; without frames the control keeps its image while it
// animates.
//
// Two states: idle (timer stopped) and animating (timer running). UI
// thread only; the ticks arrive through the window's event loop.
#pragma once

#include <wx/icon.h>
#include <wx/statbmp.h>
#include <wx/timer.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class ProgressSpinner : public wxStaticBitmap {
 public:
  ProgressSpinner(wxWindow* parent, wxWindowID id);
  ~ProgressSpinner() override;

  // Starts animating unless it already does (then the frame counter runs
  // on). The image changes at the first tick, to the second frame.
  void Start();
  // Stop animating and show the done icon, also when idle.
  void Complete();
  // Stop animating and show the idle icon, also when idle.
  void Stop();

  bool IsAnimating() const { return m_timer.IsRunning(); }
  size_t GetFrameCount() const { return m_frames.size(); }
  int GetFrameInterval() const { return m_interval; }

 private:
  void OnTimer(wxTimerEvent& event);

  wxIcon m_idleIcon;
  wxIcon m_doneIcon;
  std::vector<wxIcon> m_frames;
  int m_interval;
  wxTimer m_timer;
  uint64_t m_frameCounter = 0;

  wxDECLARE_EVENT_TABLE();
};
