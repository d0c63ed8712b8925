// A tooltip its owner drives: it never decides by itself when to appear.
// The owner says when to show it, where (screen coordinates) and with which
// text, and when to hide it; the history list uses it for the short message
// of a failed result next to the mouse pointer. It is a popup window, a
// child of the owner, holding one label.
//
// The owner calls Destroy before deleting the object. Should it not, the
// destructor destroys the popup; a popup the owner's own destruction took
// along is not touched again.
#pragma once

#include <wx/popupwin.h>
#include <wx/string.h>
#include <wx/weakref.h>

#include <cstdint>

class wxStaticText;
class wxWindow;

class TrackingToolTip {
 public:
  // The fixed delays GetDelayTimes reports, in milliseconds: those of the
  // desktop's usual tooltip (a double-click time of 500 ms, the tip kept ten
  // times that long, a fifth of it between tips).
  static constexpr uint32_t kInitialDelay = 500;
  static constexpr uint32_t kAutoPopDelay = 5000;
  static constexpr uint32_t kReshowDelay = 100;

  // Hidden until the first Show.
  explicit TrackingToolTip(wxWindow* owner);
  ~TrackingToolTip();
  TrackingToolTip(const TrackingToolTip&) = delete;
  TrackingToolTip& operator=(const TrackingToolTip&) = delete;

  // Shows the text with the tip's top left corner at the screen point; while
  // shown, only changes the text and moves the tip.
  void Show(int x, int y, wxString text);
  // True when the tip was shown and is hidden now; false (and nothing done)
  // when it was not shown.
  bool Hide();
  bool IsActive() const { return m_active; }

  // Each delay whose out-parameter is given; a null one is skipped.
  static void GetDelayTimes(uint32_t* initial, uint32_t* autoPop, uint32_t* reshow);

  // Destroys the popup; the object then shows nothing.
  void Destroy();

  // The popup and its label, null once destroyed (for tests).
  wxPopupWindow* GetWindow() const { return m_window.get(); }
  wxStaticText* GetLabel() const { return m_window ? m_label : nullptr; }

 private:
  wxWeakRef<wxPopupWindow> m_window;
  wxStaticText* m_label = nullptr;  // a child of the popup
  bool m_active = false;
};
