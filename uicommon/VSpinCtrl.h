// A spin control for whole numbers whose text takes digits only and whose
// typed value is brought into range when it loses the focus (the schedule
// page's fields).
#pragma once

#include <wx/event.h>
#include <wx/spinctrl.h>

class VSpinCtrl : public wxSpinCtrl {
 public:
  VSpinCtrl() = default;
  VSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
            const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
            long style = wxSP_ARROW_KEYS, int min = 0, int max = 100, int initial = 0,
            const wxString& name = "VSpinCtrl");

  bool Create(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
              long style = wxSP_ARROW_KEYS, int min = 0, int max = 100, int initial = 0,
              const wxString& name = "VSpinCtrl");

  // The value the typed text stands for, brought into [min, max]: a signed
  // decimal number after leading blanks, up to the first other character,
  // 0 without a digit. Only the first 79 characters count.
  static long ParseTyped(const wxString& text);

 private:
  void OnChar(wxKeyEvent& event);
  void OnKillFocus(wxFocusEvent& event);

  wxDECLARE_EVENT_TABLE();
};
