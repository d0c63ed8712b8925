/*
 * Drives an animated status icon from a timer. The constructor loads the icons and the interval
 * once; Start then runs the timer, whose ticks reach OnTimer through the event table and put up
 * the next frame. Complete and Stop end the ticks and leave a resting icon. Whether the control is
 * animating is recorded nowhere but in the timer itself.
 */
#include "uicommon/ProgressSpinner.h"

#include "common/foundation/OemResources.h"
#include "uicommon/OemUiResources.h"

namespace {

constexpr int kTimerId = 100;
constexpr int kIdleIcon = 2300;
constexpr int kDoneIcon = 2301;
constexpr int kFirstFrameIcon = 2200;
constexpr UINT kFrameIntervalValue = 6001;
constexpr int kDefaultFrameInterval = 250;
constexpr int kIconSide = 16;
const char kControlName[] = "staticBitmap";

wxIcon LoadSpinnerIcon(int id) { return LoadOemIcon(id, kIconSide, kIconSide, false); }

std::vector<wxIcon> LoadFrames() {
  std::vector<wxIcon> frames;
  for (int id = kFirstFrameIcon;; ++id) {
    wxIcon frame = LoadSpinnerIcon(id);
    if (!frame.IsOk()) break;
    frames.push_back(frame);
  }
  return frames;
}

int ReadFrameInterval() {
  // A stored value of -1 cannot be told from a missing one; both give 250.
  const int32_t value = GetOemInt32(kFrameIntervalValue);
  return value == -1 ? kDefaultFrameInterval : value;
}

// A null icon has no size, as on the system whose controls these are: the
// control then takes no room.
wxSize IconSize(const wxIcon& icon) { return icon.IsOk() ? icon.GetSize() : wxSize(0, 0); }

}  // namespace

wxBEGIN_EVENT_TABLE(ProgressSpinner, wxStaticBitmap)
  EVT_TIMER(kTimerId, ProgressSpinner::OnTimer)
wxEND_EVENT_TABLE()

ProgressSpinner::ProgressSpinner(wxWindow* parent, wxWindowID id)
    : m_idleIcon(LoadSpinnerIcon(kIdleIcon)),
      m_doneIcon(LoadSpinnerIcon(kDoneIcon)),
      m_frames(LoadFrames()),
      m_interval(ReadFrameInterval()) {
  // The window is created here, not by the base constructor, because the idle icon must be loaded
  // first.
  Create(parent, id, m_idleIcon, wxDefaultPosition, wxDefaultSize, 0, kControlName);
  // The id must match the EVT_TIMER entry, or no tick reaches OnTimer.
  m_timer.SetOwner(this, kTimerId);
  // Layouts never stretch it.
  SetMinSize(IconSize(m_idleIcon));
  SetMaxSize(IconSize(m_idleIcon));
}

ProgressSpinner::~ProgressSpinner() = default;

void ProgressSpinner::Start() {
  if (m_timer.IsRunning()) return;
  m_frameCounter = 0;
  m_timer.Start(m_interval, wxTIMER_CONTINUOUS);
}

void ProgressSpinner::Complete() {
  if (m_timer.IsRunning()) m_timer.Stop();
  SetIcon(m_doneIcon);
}

void ProgressSpinner::Stop() {
  if (m_timer.IsRunning()) m_timer.Stop();
  SetIcon(m_idleIcon);
}

void ProgressSpinner::OnTimer(wxTimerEvent&) {
  // Also keeps the remainder below from dividing by zero.
  if (m_frames.empty()) return;
  ++m_frameCounter;
  // With four frames, counts 1, 2, 3, 4 show frames 1, 2, 3, 0.
  SetIcon(m_frames[m_frameCounter % m_frames.size()]);
}
