#include "uicommon/VSpinCtrl.h"

#include <algorithm>
#include <climits>

namespace {

// The text part is read into a buffer of 80 characters.
constexpr size_t kTypedCharacters = 79;

}  // namespace

wxBEGIN_EVENT_TABLE(VSpinCtrl, wxSpinCtrl)
  EVT_CHAR(VSpinCtrl::OnChar)
  EVT_KILL_FOCUS(VSpinCtrl::OnKillFocus)
wxEND_EVENT_TABLE()

VSpinCtrl::VSpinCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                     const wxSize& size, long style, int min, int max, int initial,
                     const wxString& name) {
  Create(parent, id, value, pos, size, style, min, max, initial, name);
}

bool VSpinCtrl::Create(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                       const wxSize& size, long style, int min, int max, int initial,
                       const wxString& name) {
  // The digits-only rule of the text part is OnChar's: the toolkit's entry
  // would take a sign and separators.
  return wxSpinCtrl::Create(parent, id, value, pos, size, style, min, max, initial, name);
}

long VSpinCtrl::ParseTyped(const wxString& text) {
  const wxString typed = text.Left(kTypedCharacters);
  size_t i = 0;
  while (i < typed.length() && (typed[i] == ' ' || typed[i] == '\t')) ++i;
  bool negative = false;
  if (i < typed.length() && (typed[i] == '+' || typed[i] == '-')) negative = typed[i++] == '-';
  long value = 0;
  for (; i < typed.length() && typed[i] >= '0' && typed[i] <= '9'; ++i) {
    const int digit = static_cast<int>(typed[i].GetValue() - '0');
    // Too many digits saturate: the number the text means lies outside any
    // range the control has.
    if (value > (LONG_MAX - digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

void VSpinCtrl::OnChar(wxKeyEvent& event) {
  const int key = event.GetUnicodeKey();
  // Printable characters other than digits never reach the text; control
  // keys (editing, arrows, Tab) go on to the spin control.
  if (key != WXK_NONE && key >= WXK_SPACE && key != WXK_DELETE && !(key >= '0' && key <= '9'))
    return;
  event.Skip();
}

void VSpinCtrl::OnKillFocus(wxFocusEvent& event) {
  const long typed = ParseTyped(GetTextValue());
  const long clamped = std::clamp(typed, static_cast<long>(GetMin()), static_cast<long>(GetMax()));
  if (clamped != typed) SetValue(static_cast<int>(clamped));
  // The toolkit's entry finishes its own focus handling (the caret, the
  // selection) only when the event goes on.
  event.Skip();
}
