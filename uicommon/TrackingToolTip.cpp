#include "uicommon/TrackingToolTip.h"

#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

// The room between the tip's border and its text, in pixels.
constexpr int kTextMargin = 3;

}  // namespace

TrackingToolTip::TrackingToolTip(wxWindow* owner) {
  wxPopupWindow* window = new wxPopupWindow(owner, wxBORDER_SIMPLE);
  window->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOBK));
  m_label = new wxStaticText(window, wxID_ANY, wxString());
  m_label->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INFOTEXT));
  wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(m_label, wxSizerFlags().Border(wxALL, kTextMargin));
  window->SetSizer(sizer);
  m_window = window;
}

TrackingToolTip::~TrackingToolTip() { Destroy(); }

void TrackingToolTip::Show(int x, int y, wxString text) {
  if (!m_window) return;
  m_label->SetLabelText(text);
  // The label's size follows its text; the popup follows the label.
  m_label->InvalidateBestSize();
  m_window->GetSizer()->Fit(m_window.get());
  m_window->Move(x, y);
  if (m_active) return;
  // Drawn by the toolkit once the server has mapped it, on its next frame;
  // forcing an update here finds nothing to draw yet.
  m_window->Show();
  m_active = true;
}

bool TrackingToolTip::Hide() {
  if (!m_active) return false;
  m_active = false;
  if (m_window) m_window->Hide();
  return true;
}

void TrackingToolTip::GetDelayTimes(uint32_t* initial, uint32_t* autoPop, uint32_t* reshow) {
  if (initial) *initial = kInitialDelay;
  if (autoPop) *autoPop = kAutoPopDelay;
  if (reshow) *reshow = kReshowDelay;
}

void TrackingToolTip::Destroy() {
  m_active = false;
  if (!m_window) return;
  m_window->Destroy();
  m_window.Release();
}
